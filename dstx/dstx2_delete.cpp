// Delete exports: a context that removes references to BLOBs one tag at a time,
// sums the operation statistics each delete reports, and flushes the store's BLOB tree
// ("Blob Tree All") when it is finished.
#include "blob/sq_delete.h"
#include "dstx2_operation.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_features.h"
#include "engine/sq_statistics.h"
#include "handle/sq_handle_delete.h"
#include "handle/sq_session_flush.h"
#include "handle/sq_session_handle.h"
#include "maintenance/sq_flush.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// Runs deletes as rounds on one context: create enters the session's operation, start opens a
// round with a zeroed sum, finish flushes the tree and closes it, and destroy leaves the session
// and frees the memory. A finished context can be started again. The calls on an existing context
// pass through on_delete, which checks the context before the work runs, and the ones between
// create and destroy then hold the context's mutex. Statistics depend on the sum being valid and
// not on a round being open, so they can still be read after finish.
struct dstx_delete {
    // The first and last fields hold fixed values that check() compares, so an overwrite that
    // alters either end is noticed before the pointers between them are used.
    uint32_t magic1;
    uint8_t started;
    uint32_t invalid_statistics;  // deletes whose server reported no valid statistics
    tl_mutex_t *mutex;            // "DSTX Delete"
    dstx_handle *handle;
    dstx_session *session;
    sq_operation_statistics_t sum;  // valid once a start reset it
    uint32_t magic2;
};

namespace {

constexpr uint32_t kDeleteMagic1 = 0xDAA538F7;
constexpr uint32_t kDeleteMagic2 = 0xEBDD937D;
// Each dead value is the bitwise complement of its live one (0xDAA538F7 becomes 0x255AC708), so a
// context marked dead differs from a live one in every bit of both fields.
constexpr uint32_t kDeleteDead1 = 0x255AC708;
constexpr uint32_t kDeleteDead2 = 0x14226C82;

// Returns 0 for a usable context. The null test has to come first because the magic test reads
// through the pointer.
uint32_t check(const char *name, const dstx_delete *del, char **text) {
    if (del == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL delete context passed.", name);
    if (del->magic1 != kDeleteMagic1 || del->magic2 != kDeleteMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted delete context passed.", name);
    return 0;
}

// The context check is part of the work handed to the frame, so library state and flags are judged
// first: a call with refused flags and a null context reports the flags.
template <typename Work>
uint32_t on_delete(const char *name, dstx_delete *del, uint64_t flags, uint64_t mask, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, mask, [&]() -> uint32_t {
        if (uint32_t status = check(name, del, text)) return status;
        return work();
    });
}

uint32_t not_started(const char *name, char **text) {
    return dstx2_api_refuse(text, DSTX2_STATUS_NOT_STARTED, "%s() failed: Delete not started.", name);
}

}  // namespace

extern "C" uint32_t dstx2_delete_create(dstx_session *session, uint64_t flags, dstx_delete **p_dstx_delete,
                                        char **message) {
    static constexpr const char *kName = "dstx2_delete_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        // Tested before the session is entered, so a null out pointer leaves no operation that
        // would have to be left again.
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_delete, "p_dstx_delete", message)) return status;
        // Paired with dstx2_operation_leave in destroy. A refusal must return here, before
        // session->handle is read below.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        // The initialiser below fills the fields by position, so a field added to the struct needs
        // its value at the same place in this list.
        auto *del = static_cast<dstx_delete *>(mem_alloc(sizeof(dstx_delete)));
        *del = dstx_delete{kDeleteMagic1, 0, 0, tl_mutex_create("DSTX Delete", false, TL_MUTEX_RANK_NONE), session->handle,
                           session, {}, kDeleteMagic2};
        sq_operation_statistics_init(&del->sum);  // not valid: never started
        *p_dstx_delete = del;
        return 0;
    });
}

extern "C" uint32_t dstx2_delete_start(dstx_delete *del, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_delete_start";
    return on_delete(kName, del, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(del->mutex);
        // A second start without a finish is refused; otherwise it would wipe the sum of the round
        // in progress.
        if (del->started != 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Delete already started.", kName);
        // Marks the sum valid as well as zeroing it. Totals of an earlier round are lost here, so
        // they have to be read before the context is started again.
        sq_operation_statistics_set(&del->sum, 0, 0, 0);
        del->started = 1;
        return 0;
    });
}

extern "C" uint32_t dstx2_delete_blob(dstx_delete *del, const dstx_tag *tag, int32_t reference_count, uint64_t flags,
                                      char **message) {
    static constexpr const char *kName = "dstx2_delete_blob";
    return on_delete(kName, del, flags, DSTX2_FLAG_SKIP_COMPACT | DSTX2_FLAG_NO_WAIT, message, [&]() -> uint32_t {
        // Held until the store has answered, so deletes on one context run one after another and
        // the sum needs no other protection.
        tl_mutex_hold hold(del->mutex);
        if (del->started == 0) return not_started(kName, message);
        if (uint32_t status = dstx2_operation_check_tag(kName, del->session, tag, message)) return status;
        // Must precede the cast to uint32_t, which would turn -1 into 4294967295 references.
        if (reference_count < 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: The reference count must not be negative.", kName);
        sq_blob_tag_t *blob = sq_blob_tag_create(DSTX2_TAG_BYTES(tag), DSTX2_TAG_LENGTH(tag));
        // The last byte is the inverse of its flag: no flags give 0 and 1, DSTX2_FLAG_NO_WAIT
        // alone gives 0 and 0, and both flags give 1 and 0.
        const sq_delete_request_t request{blob, static_cast<uint32_t>(reference_count),
                                          static_cast<uint8_t>((flags & DSTX2_FLAG_SKIP_COMPACT) != 0 ? 1 : 0),
                                          static_cast<uint8_t>((flags & DSTX2_FLAG_NO_WAIT) != 0 ? 0 : 1)};
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        sq_session_handle *session = del->session->session_handle;
        // A count of 0 does not mean "remove nothing": it selects the call that removes all
        // references.
        errstack_t *error = reference_count != 0
                                ? sq_handle_delete_blob(session, del->handle->log, &request, &statistics)
                                : sq_handle_delete_blob_all(session, del->handle->log, &request, &statistics);
        // Released on success and failure alike, and only after the call that reads the request
        // has returned.
        sq_blob_tag_destroy(blob);
        // A failed delete changes neither the sum nor the count of invalid reports.
        if (error == nullptr) {
            if (statistics.valid != 0)
                sq_operation_statistics_accumulate(&del->sum, &statistics);
            else
                ++del->invalid_statistics;
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_delete_get_operation_statistics(dstx_delete *del, uint64_t flags,
                                                          dstx2_operation_statistics *p_operation_statistics,
                                                          char **message) {
    static constexpr const char *kName = "dstx2_delete_get_operation_statistics";
    return on_delete(kName, del, flags, 0, message, [&]() -> uint32_t {
        // Has to pass before the struct is zeroed below. From then on a refusal leaves zeros with
        // the caller, not old numbers.
        if (uint32_t status =
                dstx2_api_check_parameter(kName, p_operation_statistics, "p_operation_statistics", message))
            return status;
        *p_operation_statistics = dstx2_operation_statistics{0, 0, 0};
        tl_mutex_hold hold(del->mutex);
        sq_session_handle *session = del->session->session_handle;
        // Only a remote session depends on what its server supports; other session types skip this
        // test.
        if (sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE &&
            !sq_session_handle_has_server_feature(session, SQ_SERVER_FEATURES_DELETE_OPERATION_STATISTICS))
            return dstx2_api_status_from(es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported."), kName,
                                         message);
        if (del->sum.valid == 0) return not_started(kName, message);
        // One delete without valid numbers makes the sum incomplete: after three deletes of which
        // one reported none, the sum covers two, and the query fails instead of returning that
        // partial total.
        if (del->invalid_statistics != 0)
            return dstx2_api_status_from(
                es_create(SQ_ERROR_BUSY, "Operation statistics have been reported as invalid by the server."), kName,
                message);
        *p_operation_statistics = dstx2_operation_statistics{del->sum.input_bytes, del->sum.unique_bytes_before_compression,
                                                             del->sum.unique_bytes_after_compression};
        return 0;
    });
}

extern "C" uint32_t dstx2_delete_finish(dstx_delete *del, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_delete_finish";
    return on_delete(kName, del, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(del->mutex);
        if (del->started == 0) return not_started(kName, message);
        // The false argument is the one dstx2_flush fills from DSTX2_FLAG_EMPTY, so the tree is
        // written out here without being emptied.
        errstack_t *error =
            sq_session_flush(del->session->session_handle, SQ_FLUSH_BLOB_TREE_ALL, false, del->handle->log);
        // Cleared whether or not the flush failed. To repeat a failed flush through this context,
        // the caller has to start it again, which zeroes the sum.
        del->started = 0;
        return dstx2_api_status_from(error, kName, message);
    });
}

// Takes no lock, since the mutex itself is destroyed here: no other call may be using the context.
// It does not flush either, so finish has to come first if the tree is to be written out.
extern "C" uint32_t dstx2_delete_destroy(dstx_delete *del, uint64_t flags, char **message) {
    return on_delete("dstx2_delete_destroy", del, flags, 0, message, [&]() -> uint32_t {
        // Needs del->session, so it must run before the context is released.
        dstx2_operation_leave(del->session);
        tl_mutex_destroy(del->mutex);
        del->magic1 = kDeleteDead1;
        del->magic2 = kDeleteDead2;
        mem_free(del);
        return 0;
    });
}
