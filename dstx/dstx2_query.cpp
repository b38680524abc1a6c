// Query exports: the attributes of a list of BLOBs, and the enumeration context that
// walks every BLOB of the store through the handle layer's query iterator (in batches
// of "QueryAllBLOBs" on a remote session).
#include <cstring>

#include "dstx2_operation.h"
#include "handle/sq_handle_query.h"
#include "handle/sq_handle_query_iterator.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"

// Context of one enumeration. It keeps its session in operation from create to destroy, while
// start and finish may alternate any number of times in between. `iterator` is set exactly while
// `started` is 1.
struct dstx_query {
    uint32_t magic1;
    uint8_t started;
    tl_mutex_t *mutex;  // "DSTX Query"
    dstx_handle *handle;
    dstx_session *session;
    sq_handle_query_iterator *iterator;  // while started
    uint32_t magic2;
};

namespace {

// The first pair marks a live context and the second a destroyed one. They sit at both ends of the
// structure, so an overwrite at either end is noticed by check().
constexpr uint32_t kQueryMagic1 = 0x8EB5BB94;
constexpr uint32_t kQueryMagic2 = 0xEAE16136;
constexpr uint32_t kQueryDead1 = 0x714A446B;
constexpr uint32_t kQueryDead2 = 0x151E9EC9;
// Preset for the extra value before a lookup; finding it unchanged afterwards means that no value
// was supplied.
constexpr uint64_t kNoExtra = UINT64_MAX;

uint32_t check(const char *name, const dstx_query *query, char **text) {
    if (query == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL query context passed.", name);
    if (query->magic1 != kQueryMagic1 || query->magic2 != kQueryMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted query context passed.", name);
    return 0;
}

// The frame of the context's exports: flags, the context check, then `work`.
template <typename Work>
uint32_t on_query(const char *name, dstx_query *query, uint64_t flags, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(name, query, text)) return status;
        return work();
    });
}

// Leaves the tag, which is the caller's input, and `extra_value` as they are.
void clear(dstx2_blob_attributes *record) {
    record->length = 0;
    record->reference_count = 0;
    record->flag = 0;
}

}  // namespace

// Looks the records up one by one and stops at the first error. Records before the failing one
// keep their results, and those after it are not touched, not even cleared. A count of 0 succeeds,
// but `records` must still not be NULL.
extern "C" uint32_t dstx2_query_blob_attr(dstx_session *session, dstx2_blob_attributes *records, uint32_t count,
                                          uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_query_blob_attr";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_session_started(kName, session, message)) return status;
        if (records == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: A NULL pointer was encountered.", kName);
        for (uint32_t i = 0; i < count; ++i) {
            dstx2_blob_attributes *record = &records[i];
            clear(record);
            if (uint32_t status = dstx2_operation_check_tag(kName, session, record->tag, message)) return status;
            uint32_t references = 0, flag_word = 0, summary[3];
            uint64_t length = 0, extra = kNoExtra;
            errstack_t *error = sq_handle_query_blob(session->session_handle, session->handle->log,
                                                     DSTX2_TAG_BYTES(record->tag), DSTX2_TAG_LENGTH(record->tag),
                                                     &references, &length, &flag_word, summary, &extra);
            if (error != nullptr) return dstx2_api_status_from(error, kName, message);
            // A BLOB without references is no error: its record stays cleared, and a
            // `reference_count` of 0 tells the caller so.
            if (references == 0) continue;
            record->length = length;
            record->reference_count = references;
            // Only the lowest bit of the flag word is passed on.
            record->flag = flag_word & 1;
            if (extra != kNoExtra) record->extra_value = extra;
        }
        return 0;
    });
}

extern "C" uint32_t dstx2_query_blobs_create(dstx_session *session, uint64_t flags, dstx_query **p_dstx_query,
                                             char **message) {
    static constexpr const char *kName = "dstx2_query_blobs_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_query, "p_dstx_query", message)) return status;
        // Entered only after the output pointer has been checked, so a refused call cannot leave
        // the session in operation. From here on the context owns that state, and
        // dstx2_query_blobs_destroy gives it back.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *query = static_cast<dstx_query *>(mem_alloc(sizeof(dstx_query)));
        *query = dstx_query{kQueryMagic1, 0, tl_mutex_create("DSTX Query", false, TL_MUTEX_RANK_NONE), session->handle,
                            session, nullptr, kQueryMagic2};
        *p_dstx_query = query;
        return 0;
    });
}

extern "C" uint32_t dstx2_query_blobs_start(dstx_query *query, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_query_blobs_start";
    return on_query(kName, query, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(query->mutex);
        if (query->started != 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Query already started.", kName);
        errstack_t *error =
            sq_handle_query_iterator_create(query->session->session_handle, query->handle->log, &query->iterator);
        // If the iterator cannot be created the context stays unstarted, so next is refused and
        // start can be tried again.
        if (error == nullptr) query->started = 1;
        return dstx2_api_status_from(error, kName, message);
    });
}

// Delivers one BLOB per call. The caller must set the tag's length in the record beforehand, since
// it is checked against the store's width before anything is written.
extern "C" uint32_t dstx2_query_blobs_next(dstx_query *query, dstx2_blob_attributes *record, uint64_t flags,
                                           char **message) {
    static constexpr const char *kName = "dstx2_query_blobs_next";
    return on_query(kName, query, flags, message, [&]() -> uint32_t {
        if (record == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: A NULL pointer was encountered.", kName);
        if (uint32_t status = dstx2_operation_check_tag(kName, query->session, record->tag, message)) return status;
        tl_mutex_hold hold(query->mutex);
        if (query->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Query not started.", kName);
        // Writing begins one byte into the tag, so the byte in front of it stays as the caller set
        // it.
        auto *bytes = reinterpret_cast<uint8_t *>(record->tag) + 1;
        std::memset(bytes, 0, DSTX2_TAG_LENGTH(record->tag));
        record->length = 0;
        record->reference_count = 0;
        record->extra_value = 0;
        rope_t *tag = rope_create("");
        uint32_t references = 0, flag_word = 0, summary[3];
        uint64_t length = 0, extra = kNoExtra;
        errstack_t *error = sq_handle_query_iterator_next(query->iterator, query->handle->log, tag, &references,
                                                          &length, &flag_word, summary, &extra);
        // Without an error and with 0 references nothing was delivered: the tag bytes, length and
        // reference count stay zero, and that is how the caller can tell.
        if (error == nullptr && references > 0) {
            // Bounded by the width of the caller's tag. A shorter tag from the iterator is
            // followed by the zeros written above: 20 bytes into a width of 24 leave 4 zero bytes.
            std::memcpy(bytes, rope_get_data(tag), std::min<uint64_t>(rope_get_length(tag), DSTX2_TAG_LENGTH(record->tag)));
            record->length = length;
            record->reference_count = references;
            record->extra_value = extra;
            record->flag = flag_word & 1;
        }
        rope_destroy(tag);
        return dstx2_api_status_from(error, kName, message);
    });
}

// Ends the walk but not the context: the session stays in operation, and a new start begins with a
// fresh iterator.
extern "C" uint32_t dstx2_query_blobs_finish(dstx_query *query, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_query_blobs_finish";
    return on_query(kName, query, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(query->mutex);
        if (query->started == 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Query not started.", kName);
        sq_handle_query_iterator_destroy(query->iterator);
        query->iterator = nullptr;
        query->started = 0;
        return 0;
    });
}

// The context's mutex is destroyed here and so is not taken; no other call may be using the
// context at this time.
extern "C" uint32_t dstx2_query_blobs_destroy(dstx_query *query, uint64_t flags, char **message) {
    return on_query("dstx2_query_blobs_destroy", query, flags, message, [&]() -> uint32_t {
        // A context destroyed while started gives its iterator back too.
        if (query->iterator != nullptr) sq_handle_query_iterator_destroy(query->iterator);
        // Needs the session pointer, so it comes before the context is freed. The session has to
        // outlive its query contexts for the same reason.
        dstx2_operation_leave(query->session);
        tl_mutex_destroy(query->mutex);
        // Replaces the live pair before the memory is given back, so a block that still holds
        // these values fails check().
        query->magic1 = kQueryDead1;
        query->magic2 = kQueryDead2;
        mem_free(query);
        return 0;
    });
}
