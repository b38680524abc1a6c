/*
 * Walks a store's BLOBs one call at a time, over either the engine's iterator or a queue of
 * records fetched in batches. Creation sets exactly one of `local` and `start`, and that choice
 * steers the check, the next call and the destruction. On the remote path a call pops the queue,
 * refills it from `start` when it is empty and the listing is not exhausted, verifies the tag
 * widths, drops an entry equal to `start`, and then stores the tag it returns as the new `start`.
 * A popped record no longer belongs to the queue, so freeing a batch destroys just the records
 * still waiting.
 */
#include "handle/sq_handle_query_iterator.h"

#include <cstring>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_attributes.h"
#include "blob/sq_query.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_misc.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "trans/sq_trans_query.h"

static constexpr const char *AS_MODULE = "sq_handle_query_iterator";

namespace {

bool is_local(const sq_session_handle *session) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    return false;
}

// The new iterator has neither `local` nor `start`, a state that sq_handle_query_iterator_check
// rejects, so the creating function must set one of them before the iterator is used.
sq_handle_query_iterator *make(sq_session_handle *session) {
    auto *iterator = static_cast<sq_handle_query_iterator *>(mem_alloc(sizeof(sq_handle_query_iterator)));
    *iterator = sq_handle_query_iterator{};
    iterator->magic = SQ_HANDLE_QUERY_ITERATOR_MAGIC1;
    iterator->magic2 = SQ_HANDLE_QUERY_ITERATOR_MAGIC2;
    iterator->session = session;
    return iterator;
}

// Begins at `next` because pop has already given the earlier records away: with 5 records and
// `next` at 3, records 3 and 4 are destroyed, and starting at 0 would free the others twice.
// Resetting `next` lets the following batch be read from its first record.
void free_batch(sq_handle_query_iterator *iterator) {
    for (uwide i = iterator->next; i < array_get_length(iterator->batch); ++i)
        sq_blob_attributes_destroy(*static_cast<sq_blob_attributes_t **>(array_get(iterator->batch, i)));
    array_destroy(iterator->batch);
    iterator->batch = nullptr;
    iterator->next = 0;
}

// The next queued record (the caller's), or NULL.
sq_blob_attributes_t *pop(sq_handle_query_iterator *iterator) {
    if (iterator->batch == nullptr || iterator->next >= array_get_length(iterator->batch))
        return nullptr;
    return *static_cast<sq_blob_attributes_t **>(array_get(iterator->batch, iterator->next++));
}

// Consumes the record: it is destroyed last, after the tag bytes and the attributes have been read
// from it.
void output(sq_blob_attributes_t *record, rope_t *tag, uint32_t *references, uint64_t *length, uint32_t *flags,
            uint32_t summary[3], uint64_t *extra) {
    const sq_blob_tag_t *bytes = sq_blob_attributes_get_tag(record);
    rope_set_bytes(tag, sq_blob_tag_get_data(bytes), sq_blob_tag_get_length(bytes));
    *references = sq_blob_attributes_get_reference_count(record);
    *length = sq_blob_attributes_get_length(record);
    *flags = sq_blob_attributes_get_flags(record);
    sq_blob_attributes_get_cluster_statistics(record, &summary[0], &summary[1], &summary[2]);
    *extra = sq_blob_attributes_get_store_order(record);
    sq_blob_attributes_destroy(record);
}

// Tags of a batch come from the server: each must have the session's tag width.
errstack_t *check_widths(sq_handle_query_iterator *iterator) {
    const uint64_t width = sq_session_handle_get_tag_length(iterator->session);
    for (uwide i = 0; i < array_get_length(iterator->batch); ++i) {
        const auto *record = *static_cast<sq_blob_attributes_t *const *>(array_get(iterator->batch, i));
        // Kept in a variable because free_batch destroys the record before the error message is
        // built.
        const uint64_t got = sq_blob_tag_get_length(sq_blob_attributes_get_tag(record));
        // One tag of the wrong width discards the whole batch, matching records included, so
        // nothing from it can be popped by a later call.
        if (got != width) {
            free_batch(iterator);
            return es_create(SQ_ERROR_NETWORK, "The server listed a BLOB tag of %llu bytes; the session's are %llu.",
                             static_cast<unsigned long long>(got), static_cast<unsigned long long>(width));
        }
    }
    return nullptr;
}

// The lengths are compared first, so memcmp does not run past the end of a shorter rope.
bool same(const rope_t *a, const rope_t *b) {
    return rope_get_length(a) == rope_get_length(b) &&
           std::memcmp(rope_get_data(a), rope_get_data(b), rope_get_length(a)) == 0;
}

}  // namespace

void sq_handle_query_iterator_check(const sq_handle_query_iterator *iterator) {
    TL_ASSERT(iterator != nullptr, "Handle query iterator is NULL.");
    TL_ASSERT(iterator->magic == SQ_HANDLE_QUERY_ITERATOR_MAGIC1, "Handle query iterator Mag1.");
    TL_ASSERT(iterator->magic2 == SQ_HANDLE_QUERY_ITERATOR_MAGIC2, "Handle query iterator Mag2.");
    // `start` doubles as the mark of a remote iterator, so it must stay non-NULL for as long as
    // the iterator lives, even when the rope is empty.
    const bool remote = iterator->start != nullptr;
    TL_ASSERT(iterator->local != nullptr || remote, "sq_handle_query_iterator_check: Null iterator.");
    TL_ASSERT(iterator->local == nullptr || !remote, "sq_handle_query_iterator_check: Query iterator is mixed.");
}

errstack_t *sq_handle_query_iterator_create(sq_session_handle *session, log_t *log, sq_handle_query_iterator **out) {
    *out = nullptr;
    sq_handle_query_iterator *iterator = make(session);
    // For a remote session the empty rope does two jobs: it marks the iterator as remote and makes
    // the first request begin at the first tag.
    if (is_local(session))
        iterator->local = sq_query_iterator_create(sq_session_handle_get_transaction(session), log);
    else
        iterator->start = rope_create("");
    *out = iterator;
    return nullptr;
}

errstack_t *sq_handle_query_iterator_create_from_tag(sq_session_handle *session, log_t *log, rope_t *start,
                                                     sq_handle_query_iterator **out) {
    *out = nullptr;
    // The engine's iterator is made before the handle, so a refused start tag returns with `*out`
    // still NULL and nothing to release. The caller still owns `start` after this branch, whereas
    // the remote branch stores the rope itself and destruction frees it.
    if (is_local(session)) {
        sq_query_iterator_t *local = nullptr;
        if (errstack_t *error =
                sq_query_iterator_create_from(sq_session_handle_get_transaction(session), log, start, &local))
            return error;
        *out = make(session);
        (*out)->local = local;
        return nullptr;
    }
    *out = make(session);
    (*out)->start = start;
    return nullptr;
}

errstack_t *sq_handle_query_iterator_next(sq_handle_query_iterator *iterator, log_t *log, rope_t *tag,
                                          uint32_t *references, uint64_t *length, uint32_t *flags,
                                          uint32_t summary[3], uint64_t *extra) {
    sq_handle_query_iterator_check(iterator);
    rope_set_bytes(tag, "", 0);
    *references = 0;
    *length = 0;
    *flags = 0;
    summary[0] = summary[1] = summary[2] = 0;
    *extra = UINT64_MAX;
    if (iterator->local != nullptr) {
        uint32_t unique = 0, lowest = 0, highest = 0;
        errstack_t *error = sq_query_iterator_next(iterator->local, log, tag, references, length, flags, &unique,
                                                   &lowest, &highest, extra);
        summary[0] = unique;
        summary[1] = lowest;
        summary[2] = highest;
        // An engine error takes precedence; the termination check runs only after a successful
        // step.
        return error != nullptr ? error : sq_misc_termination_check();
    }
    sq_blob_attributes_t *record = pop(iterator);
    // Reaching this with a batch present means all its records were popped, so free_batch has only
    // the array itself left to release.
    if (record == nullptr && !iterator->exhausted) {
        if (iterator->batch != nullptr)
            free_batch(iterator);
        iterator->batch = array_create(sizeof(sq_blob_attributes_t *));
        errstack_t *error = sq_trans_query_all_blobs_client(
            sq_client_get_transaction(sq_session_handle_get_client(iterator->session)), iterator->start,
            SQ_TRANS_QUERY_BATCH, iterator->batch);
        // A short batch is the last one. With a batch size of 4 and the BLOBs A, B, C and D, the
        // first batch is full, so a second is asked from D; it holds D alone, which sets
        // `exhausted`, and D is dropped below as a repeat, leaving the empty tag that ends the
        // listing.
        if (array_get_length(iterator->batch) != SQ_TRANS_QUERY_BATCH)
            iterator->exhausted = true;
        if (error == nullptr)
            error = check_widths(iterator);
        // After a failure no later call sends another request.
        if (error != nullptr) {
            iterator->exhausted = true;
            return error;
        }
        record = pop(iterator);
    }
    if (record != nullptr)
        output(record, tag, references, length, flags, summary, extra);
    // As long as `start` is empty nothing can match, since a tag found here has a length above 0.
    // A matching entry gives way to the next record of the same batch, and if there is none the
    // tag stays empty.
    if (rope_get_length(tag) != 0 && same(tag, iterator->start)) {
        // A batch starts with the tag the previous one ended with.
        rope_set_bytes(tag, "", 0);
        *references = 0;
        *length = 0;
        record = pop(iterator);
        if (record != nullptr)
            output(record, tag, references, length, flags, summary, extra);
    }
    // Updated for every tag returned, so the next request continues from the right place whenever
    // the queue runs dry. The empty tag at the end is not stored, because an empty `start` would
    // mean the first tag again.
    if (rope_get_length(tag) != 0)
        rope_set_bytes(iterator->start, rope_get_data(tag), rope_get_length(tag));
    return sq_misc_termination_check();
}

void sq_handle_query_iterator_destroy(sq_handle_query_iterator *iterator) {
    // NULL is an assertion here, not a silent no-op.
    sq_handle_query_iterator_check(iterator);
    if (iterator->local != nullptr)
        sq_query_iterator_destroy(iterator->local);
    if (iterator->batch != nullptr)
        free_batch(iterator);
    if (iterator->start != nullptr)
        rope_destroy(iterator->start);
    iterator->session = nullptr;
    // Overwriting both magics makes a later check fail if the handle is used again while the freed
    // memory still holds these values.
    iterator->magic = SQ_HANDLE_QUERY_ITERATOR_DEAD1;
    iterator->magic2 = SQ_HANDLE_QUERY_ITERATOR_DEAD2;
    mem_free(iterator);
}
