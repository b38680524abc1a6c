// Online verification of reference counts (RCVOL): its persistent phase, kept in the
// state SQ_STATES_RCVOL_PHASE. Only the phase queries live here so far; the other
// engine parts ask them to hold back while the counts are being rebuilt.
// Stateless apart from the states object's own lock; any thread.
#pragma once

#include <cstdint>

struct sq_states;

enum : uint64_t {
    SQ_RCVOL_PHASE_IDLE = 0x56A6D861,
    SQ_RCVOL_PHASE_PREPARING = 0x1D9EFADA,
    SQ_RCVOL_PHASE_REBUILDING = 0x0BF1F11A,
    SQ_RCVOL_PHASE_VERIFYING = 0x7A3E682B,
};

// "Idle", "Preparing pool", "Rebuilding references", "Verifying cluster table", or
// "Unknown" for another value. Static text.
const char *sq_verify_references_online_phase_name(uint64_t phase);
// True for the Preparing and Rebuilding phases.
bool sq_verify_references_online_phase_busy(uint64_t phase);
// True while the store's phase is Preparing or Rebuilding.
bool sq_verify_references_online_is_busy(sq_states *states);
