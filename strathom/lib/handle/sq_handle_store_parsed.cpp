/*
 * Wraps one engine parsed store in a checked handle and forwards operations on ready-cut chunklets
 * to it. Members that reach the store pass through one gate that validates the handle and the
 * session type; when the gate refuses, they return a neutral value. Opening ties a session to a
 * newly started parsed store, and closing destroys that store and marks the handle dead before
 * freeing it. The look-up of chunklets at a stream position is the exception to plain forwarding:
 * it is worked out here from the BLOB's records. The handle keeps no progress of its own, so the
 * order of calls is the parsed store's.
 */
#include "handle/sq_handle_store_parsed.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_handle_store_parsed";

namespace {

// True for a handle of a local session; a remote one asserts "Remote handle is not
// supported.", any other type word "Invalid handle type.".
bool local(const sq_handle_store_parsed *handle) {
    // The check comes first because the next line already reads through the handle.
    sq_handle_store_parsed_check(handle);
    const uint32_t type = sq_session_handle_get_type(handle->session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    // Reached only for a session that is not local. For an unknown type word this assertion holds
    // and the failure after it reports the problem.
    TL_ASSERT(type != SQ_SESSION_HANDLE_REMOTE, "Remote handle is not supported.");
    TL_FAIL("Invalid handle type.");
    return false;
}

// The offset of chunklet `number` of `blob` into `*offset` (record scratch given).
errstack_t *offset_of(sq_blob_t *blob, uint64_t number, log_t *log, sq_blob_chunklet_t *record, uint64_t *offset) {
    // The record is the caller's, so on success it holds the whole chunklet as well as yielding
    // the offset. On an error `*offset` is left as it was.
    errstack_t *error = sq_blob_get_chunklet(blob, number, log, record);
    if (error == nullptr)
        *offset = sq_blob_chunklet_get_offset(record);
    return error;
}

}  // namespace

// The two magic words are the first and last fields, so damage running in from either end of the
// struct shows up, and a closed handle shows its dead values. The store pointer is tested last,
// once the words around it have matched.
void sq_handle_store_parsed_check(const sq_handle_store_parsed *handle) {
    TL_ASSERT(handle != nullptr, "Store parsed handle Is NULL.");
    // Keeps the field reads below from going through NULL when the assertion returns.
    if (handle == nullptr)
        return;
    TL_ASSERT(handle->magic == SQ_HANDLE_STORE_PARSED_MAGIC1, "Store parsed handle mag1.");
    TL_ASSERT(handle->magic2 == SQ_HANDLE_STORE_PARSED_MAGIC2, "Store parsed handle mag2.");
    TL_ASSERT(handle->store != nullptr, "Store parsed handle is NULL.");
}

errstack_t *sq_handle_store_parsed_open(sq_session_handle *session, const sq_store_options_t *options, log_t *log,
                                        sq_handle_store_parsed **out) {
    *out = nullptr;
    // The type is tested before the store is started, so a refused session has no store operation
    // begun on it.
    const uint32_t type = sq_session_handle_get_type(session);
    if (type != SQ_SESSION_HANDLE_TYPE_LOCAL) {
        TL_ASSERT(type != SQ_SESSION_HANDLE_REMOTE, "Remote handle is not supported.");
        TL_FAIL("Invalid handle type.");
        return nullptr;
    }
    sq_parsed_store_t *store = nullptr;
    // Starting comes before the allocation, so a failed start leaves no handle to free.
    if (errstack_t *error = sq_store_parsed_start(sq_session_handle_get_transaction(session), options, log, &store))
        return error;
    // The lines below assign all four fields, so nothing depends on what the new block contains. A
    // field added to the struct needs its own assignment here.
    auto *handle = static_cast<sq_handle_store_parsed *>(mem_alloc(sizeof(sq_handle_store_parsed)));
    handle->magic = SQ_HANDLE_STORE_PARSED_MAGIC1;
    handle->session = session;
    handle->store = store;
    handle->magic2 = SQ_HANDLE_STORE_PARSED_MAGIC2;
    *out = handle;
    return nullptr;
}

errstack_t *sq_handle_store_parsed_close(sq_handle_store_parsed *handle, log_t *log) {
    if (local(handle))
        sq_store_parsed_destroy(handle->store, log);
    // The pointer and both magic words are overwritten before the block is freed, so a stale
    // handle fails the check for as long as the memory is not reused.
    handle->store = nullptr;
    handle->magic = SQ_HANDLE_STORE_PARSED_DEAD1;
    handle->magic2 = SQ_HANDLE_STORE_PARSED_DEAD2;
    mem_free(handle);
    return nullptr;
}

errstack_t *sq_handle_store_parsed_cancel(sq_handle_store_parsed *handle, log_t *log) {
    // Cancelling ends the store but frees nothing here; the handle must still be closed.
    return local(handle) ? sq_store_parsed_cancel(handle->store, log) : nullptr;
}

errstack_t *sq_handle_store_parsed_match(sq_handle_store_parsed *handle, log_t *log,
                                         const sq_parsed_chunklet *chunklet, bool *found, uint32_t *cluster) {
    *found = false;
    // `*found` was cleared before the gate, so it is defined even on a refusal. `*cluster` is not
    // written here; read it only when `*found` is true.
    return local(handle) ? sq_store_parsed_match(handle->store, log, chunklet, found, cluster) : nullptr;
}

errstack_t *sq_handle_store_parsed_data(sq_handle_store_parsed *handle, log_t *log, sq_parsed_chunklet *chunklet) {
    return local(handle) ? sq_store_parsed_data(handle->store, log, chunklet) : nullptr;
}

errstack_t *sq_handle_store_parsed_data_array(sq_handle_store_parsed *handle, log_t *log, array_t *chunklets) {
    return local(handle) ? sq_store_parsed_data_array(handle->store, log, chunklets) : nullptr;
}

errstack_t *sq_handle_store_parsed_hash(sq_handle_store_parsed *handle, log_t *log, sq_parsed_chunklet *chunklet,
                                        bool *stored) {
    *stored = false;
    return local(handle) ? sq_store_parsed_hash(handle->store, log, chunklet, 0, stored) : nullptr;
}

errstack_t *sq_handle_store_parsed_from_cluster(sq_handle_store_parsed *handle, log_t *log,
                                                sq_parsed_chunklet *chunklet, uint32_t cluster, bool allow_missing,
                                                bool *corrupt) {
    *corrupt = false;
    if (!local(handle))
        return nullptr;
    return sq_store_parsed_in_cluster(handle->store, log, chunklet, cluster, allow_missing, corrupt);
}

void sq_handle_store_parsed_set_offset(sq_handle_store_parsed *handle, uint64_t offset) {
    if (local(handle))
        sq_store_parsed_set_offset(handle->store, offset);
}

uint64_t sq_handle_store_parsed_get_offset(const sq_handle_store_parsed *handle) {
    return local(handle) ? sq_store_parsed_get_offset(handle->store) : 0;
}

errstack_t *sq_handle_store_parsed_flush(sq_handle_store_parsed *handle, log_t *log) {
    return local(handle) ? sq_store_parsed_flush(handle->store, log) : nullptr;
}

bool sq_handle_store_parsed_find_hole(sq_handle_store_parsed *handle, uint64_t offset, uint64_t *start,
                                      uint64_t *length) {
    // A refusal skips the store call and leaves `*start` and `*length` untouched, so they mean
    // something only after a true result.
    return local(handle) && sq_store_parsed_find_hole(handle->store, offset, start, length);
}

uint32_t sq_handle_store_parsed_get_blob_flags(sq_handle_store_parsed *handle) {
    return local(handle) ? sq_store_parsed_get_flags(handle->store) : 0;
}

uint64_t sq_handle_store_parsed_get_length(const sq_handle_store_parsed *handle) {
    return local(handle) ? sq_store_parsed_get_length(handle->store) : 0;
}

uint64_t sq_handle_store_parsed_get_chunklet_count(sq_handle_store_parsed *handle) {
    return local(handle) ? sq_store_parsed_get_chunklet_count(handle->store) : 0;
}

sq_blob_t *sq_handle_store_parsed_get_blob(sq_handle_store_parsed *handle) {
    return local(handle) ? sq_store_parsed_get_blob(handle->store) : nullptr;
}

void sq_handle_store_parsed_set_blob_flag(sq_handle_store_parsed *handle, log_t *log, uint32_t flag, bool value) {
    if (local(handle))
        sq_store_parsed_set_blob_flag(handle->store, log, flag, value);
}

errstack_t *sq_handle_store_parsed_get_chunklets_at(sq_handle_store_parsed *handle, log_t *log, uint64_t position,
                                                    uint64_t index, bool *found, bool *more,
                                                    sq_blob_chunklet_t *record) {
    *found = false;
    *more = false;
    if (!local(handle))
        return nullptr;
    sq_blob_t *blob = sq_store_parsed_get_blob(handle->store);
    // There is no BLOB once the store has finished or been cancelled. The end is exclusive: with a
    // length of 100, position 99 is looked up and position 100 finds nothing.
    if (blob == nullptr || position >= sq_blob_get_length(blob))
        return nullptr;
    uint64_t number = 0;
    uint64_t inner = 0;
    if (errstack_t *error = sq_blob_find_offset(blob, position, log, &number, &inner))
        return error;
    // Zero-extent records (meta data) come before the data record at their offset.
    const uint64_t count = sq_blob_get_chunklet_count(blob);
    // Suppose the search gives number 4 and inner 0, and records 4, 5 and 6 all start at the
    // position, the first two with zero extent. Index 0 and 1 then return records 4 and 5 with
    // `*more` true, index 2 returns record 6 with `*more` false, and index 3 reaches record 7,
    // whose offset differs, and finds nothing.
    const uint64_t wanted = number + index;
    // A non-zero inner offset means the position lies inside a chunklet, not at its start, and
    // such a position finds nothing.
    if (inner != 0 || wanted >= count)
        return nullptr;
    uint64_t offset = 0;
    if (errstack_t *error = offset_of(blob, wanted, log, record, &offset))
        return error;
    // The record has been filled by now even though it belongs to a later offset, so callers must
    // look at `*found` before using it.
    if (offset != position)
        return nullptr;
    *found = true;
    // Zero extent, not zero stored bytes: a META_DATA record stores its records' bytes.
    if (wanted + 1 < count && sq_blob_chunklet_get_unfiltered_length(record) == 0) {
        // The peek at the following record uses a scratch record of the same hash width, because
        // reading into `record` would overwrite the result.
        sq_blob_chunklet_t *next = sq_blob_chunklet_create(sq_blob_chunklet_get_hash_width(record));
        uint64_t next_offset = 0;
        errstack_t *error = offset_of(blob, wanted + 1, log, next, &next_offset);
        // Freed before the error is examined, so both outcomes release it. `*found` is already
        // true if the peek failed, so the error has to be tested first.
        sq_blob_chunklet_destroy(next);
        if (error != nullptr)
            return error;
        *more = next_offset == position;
    }
    return nullptr;
}

errstack_t *sq_handle_store_parsed_chunklet_at_offset(sq_handle_store_parsed *handle, log_t *log, uint64_t offset,
                                                      uint64_t n, bool *found, bool *more,
                                                      sq_blob_chunklet_t *record) {
    *found = false;
    *more = false;
    if (!local(handle))
        return nullptr;
    // Here the parsed store does the search itself. `n` counts from 1, whereas `index` in the
    // function above counts from 0.
    return sq_store_parsed_chunklet_at_offset(handle->store, log, offset, n, found, more, record);
}

void sq_handle_store_parsed_get_operation_statistics(const sq_handle_store_parsed *handle,
                                                     sq_operation_statistics_t *record) {
    // `record` is not cleared on a refusal and keeps what the caller had in it.
    if (local(handle))
        sq_store_parsed_get_statistics(handle->store, record);
}

void sq_handle_store_parsed_get_summary(sq_handle_store_parsed *handle, sq_store_parsed_summary_t *summary) {
    if (local(handle))
        sq_store_parsed_get_summary(handle->store, summary);
}

errstack_t *sq_handle_store_parsed_finish(sq_handle_store_parsed *handle, log_t *log, const void *tag) {
    // The tag is an input here: the caller has already worked it out. The handle outlives the call
    // and still needs closing.
    return local(handle) ? sq_store_parsed_finish(handle->store, log, tag) : nullptr;
}

bool sq_handle_store_parsed_has_ended(const sq_handle_store_parsed *handle) {
    return local(handle) && sq_store_parsed_is_ended(handle->store);
}

sq_session_handle *sq_handle_store_parsed_get_session(const sq_handle_store_parsed *handle) {
    // Uses the plain check instead of the local gate, since handing back the pointer does not
    // depend on the session type. The session stays the property of whoever opened it.
    sq_handle_store_parsed_check(handle);
    return handle->session;
}
