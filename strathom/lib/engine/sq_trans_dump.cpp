#include "engine/sq_trans_dump.h"

#include <cstdint>
#include <cstring>

#include "net/transact.h"

[[maybe_unused]] static constexpr const char *AS_MODULE = "sq_trans_dump";

namespace {
// Parcels taken per poll: a peer that keeps sending must not hold the dump here.
constexpr int POLL_PARCELS_MAX = 64;
// Longest cancel text read.
constexpr uint64_t CANCEL_TEXT_MAX = 255;
}  // namespace

bool sq_trans_dump_poll_cancel(transact_t *transaction) {
    if (transact_has_error(transaction))
        return true;
    try {
        for (int i = 0; i < POLL_PARCELS_MAX && !transact_peer_ended(transaction); ++i) {
            if (!tr_receive_pending(transaction))
                break;
        }
    } catch (const tl::TransactError &) {
        return true;
    }
    if (transact_has_error(transaction))
        return true;
    uint64_t available = transact_get_available(transaction, SQ_TRANS_DUMP_CANCEL_CHANNEL);
    if (available == 0)
        return false;
    char text[CANCEL_TEXT_MAX + 1];
    uint64_t n = transact_read_available(transaction, SQ_TRANS_DUMP_CANCEL_CHANNEL, text,
                                         available < CANCEL_TEXT_MAX ? available : CANCEL_TEXT_MAX);
    text[n] = '\0';
    return std::strcmp(text, "Cancel") == 0;
}
