#include "maintenance/sq_verify_references_online.h"

#include "engine/sq_states.h"

const char *sq_verify_references_online_phase_name(uint64_t phase) {
    switch (phase) {
    case SQ_RCVOL_PHASE_IDLE:
        return "Idle";
    case SQ_RCVOL_PHASE_PREPARING:
        return "Preparing pool";
    case SQ_RCVOL_PHASE_REBUILDING:
        return "Rebuilding references";
    case SQ_RCVOL_PHASE_VERIFYING:
        return "Verifying cluster table";
    default:
        return "Unknown";
    }
}

bool sq_verify_references_online_phase_busy(uint64_t phase) {
    return phase == SQ_RCVOL_PHASE_PREPARING || phase == SQ_RCVOL_PHASE_REBUILDING;
}

bool sq_verify_references_online_is_busy(sq_states *states) {
    return sq_verify_references_online_phase_busy(sq_states_get(states, SQ_STATES_RCVOL_PHASE));
}
