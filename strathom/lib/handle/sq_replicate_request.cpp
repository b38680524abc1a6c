/*
 * Keeps the record of one BLOB to replicate, from creation through lookup to destruction. A new
 * request has an empty target tag, outcome 0 and no error; the code that runs the exchange fills
 * these in, and the accessors here read them back. Both magics are checked before a request is
 * read or freed.
 */
#include "handle/sq_replicate_request.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_replicate_request";

void sq_replicate_request_check(const sq_replicate_request *request) {
    TL_ASSERT(request != nullptr, "NULL replicate request.");
    TL_ASSERT(request->magic == SQ_REPLICATE_REQUEST_MAGIC1, "MAG1 replicate request.");
    TL_ASSERT(request->magic2 == SQ_REPLICATE_REQUEST_MAGIC2, "MAG2 replicate request.");
}

sq_replicate_request *sq_replicate_request_create(const void *tag, uint64_t tag_length, uint64_t compression_mask,
                                                  int32_t skip_compression, int32_t update_references,
                                                  int32_t pattern_chunklets) {
    // Each field is given a value below, so nothing depends on mem_alloc returning cleared memory.
    auto *request = static_cast<sq_replicate_request *>(mem_alloc(sizeof(sq_replicate_request)));
    request->magic = SQ_REPLICATE_REQUEST_MAGIC1;
    sq_blob_tag_init(&request->source, tag, tag_length);
    sq_blob_tag_init(&request->target, nullptr, 0);
    request->compression_mask = compression_mask;
    request->skip_compression = skip_compression;
    request->update_references = update_references;
    request->pattern_chunklets = pattern_chunklets;
    request->outcome = 0;
    request->error = nullptr;
    request->magic2 = SQ_REPLICATE_REQUEST_MAGIC2;
    return request;
}

void sq_replicate_request_destroy(sq_replicate_request *request) {
    sq_replicate_request_check(request);
    // The request owns its error; callers of sq_replicate_request_get_error hold copies, which
    // stay valid after this.
    if (request->error != nullptr)
        es_destroy(request->error);
    sq_blob_tag_finalise(&request->source);
    sq_blob_tag_finalise(&request->target);
    // While the freed block has not been reused, a check through a stale pointer finds 0x966288D7
    // where 0x699D7728 belongs and asserts.
    request->magic = SQ_REPLICATE_REQUEST_DEAD1;
    request->magic2 = SQ_REPLICATE_REQUEST_DEAD2;
    mem_free(request);
}

bool sq_replicate_request_started(const sq_replicate_request *request) {
    sq_replicate_request_check(request);
    return request->outcome != 0;
}

const sq_blob_tag_t *sq_replicate_request_get_source_tag(const sq_replicate_request *request) {
    sq_replicate_request_check(request);
    return &request->source;
}

// Points into the request, so writing through it sets the request's target; it must not be used
// after destroy.
sq_blob_tag_t *sq_replicate_request_get_target_tag(sq_replicate_request *request) {
    sq_replicate_request_check(request);
    return &request->target;
}

errstack_t *sq_replicate_request_get_error(const sq_replicate_request *request) {
    sq_replicate_request_check(request);
    return request->error != nullptr ? es_copy(request->error) : nullptr;
}

int32_t sq_replicate_request_get_pattern_chunklets(const sq_replicate_request *request) {
    sq_replicate_request_check(request);
    return request->pattern_chunklets;
}

// Linear scan in array order: with two requests for the same source tag the earlier one wins, and
// entries after a match are not checked.
sq_replicate_request *sq_replicate_request_find(const array_t *requests, const sq_blob_tag_t *tag) {
    for (uwide i = 0; i < array_get_length(requests); ++i) {
        // The elements are pointers, so array_get yields the address of a pointer, hence the extra
        // dereference.
        auto *request = *static_cast<sq_replicate_request *const *>(array_get(requests, i));
        sq_replicate_request_check(request);
        if (sq_blob_tag_equal(&request->source, tag))
            return request;
    }
    return nullptr;
}
