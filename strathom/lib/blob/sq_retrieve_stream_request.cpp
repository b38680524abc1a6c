/*
 * Keeps the record that carries one asynchronous read between its issuer and the serving thread.
 * Every function except create checks the magic words at both ends of the record before touching a
 * field. Nothing here locks, so threads sharing a request must order their access themselves. Just
 * the stored error is owned: it is freed on replacement and on destroy, while the buffer pointer
 * is merely carried.
 */
#include "blob/sq_retrieve_stream_request.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_retrieve_stream_request";

void sq_retrieve_stream_request_check(const sq_retrieve_stream_request_t *request) {
    TL_ASSERT(request != nullptr, "Retrieve stream request is NULL.");
    TL_ASSERT(request->magic1 == SQ_RETRIEVE_STREAM_REQUEST_MAGIC1, "Retrieve stream request magic 1.");
    TL_ASSERT(request->magic2 == SQ_RETRIEVE_STREAM_REQUEST_MAGIC2, "Retrieve stream request magic 2.");
}

sq_retrieve_stream_request_t *sq_retrieve_stream_request_create() {
    auto *request = static_cast<sq_retrieve_stream_request_t *>(mem_alloc(sizeof(sq_retrieve_stream_request_t)));
    std::memset(request, 0, sizeof(*request));
    // The magic words go in after the zero fill, which would otherwise wipe them and make the next
    // check assert.
    request->magic1 = SQ_RETRIEVE_STREAM_REQUEST_MAGIC1;
    request->magic2 = SQ_RETRIEVE_STREAM_REQUEST_MAGIC2;
    return request;
}

void sq_retrieve_stream_request_destroy(sq_retrieve_stream_request_t *request) {
    sq_retrieve_stream_request_check(request);
    // Dead values replace the magic words, so a later use of the pointer asserts for as long as
    // the memory has not been reused.
    request->magic1 = SQ_RETRIEVE_STREAM_REQUEST_DEAD1;
    if (request->error != nullptr)
        es_destroy(request->error);
    request->error = nullptr;
    request->magic2 = SQ_RETRIEVE_STREAM_REQUEST_DEAD2;
    mem_free(request);
}

// Generates a setter and getter for fields that are plain copies. The error has its own functions
// below because it is owned and must be freed or copied.
#define SQ_REQUEST_FIELD(name, type, field)                                                   \
    void sq_retrieve_stream_request_set_##name(sq_retrieve_stream_request_t *request, type value) { \
        sq_retrieve_stream_request_check(request);                                           \
        request->field = value;                                                              \
    }                                                                                        \
    type sq_retrieve_stream_request_get_##name(const sq_retrieve_stream_request_t *request) { \
        sq_retrieve_stream_request_check(request);                                           \
        return request->field;                                                               \
    }

SQ_REQUEST_FIELD(buffer, sq_stream_buffer_t *, buffer)
SQ_REQUEST_FIELD(stream_offset, uint64_t, stream_offset)
SQ_REQUEST_FIELD(request_length, uint64_t, request_length)
SQ_REQUEST_FIELD(token, uint64_t, token)
SQ_REQUEST_FIELD(length, uint64_t, length)
SQ_REQUEST_FIELD(user_data, uint64_t, user_data)

#undef SQ_REQUEST_FIELD

void sq_retrieve_stream_request_set_error(sq_retrieve_stream_request_t *request, errstack_t *error) {
    sq_retrieve_stream_request_check(request);
    // The old error is freed before the new one is stored, so the pointer passed in must not be
    // the one already held.
    if (request->error != nullptr)
        es_destroy(request->error);
    request->error = error;
}

errstack_t *sq_retrieve_stream_request_get_error(const sq_retrieve_stream_request_t *request) {
    sq_retrieve_stream_request_check(request);
    // The caller gets a copy because destroying the request, or setting another error, frees the
    // stored one.
    return request->error != nullptr ? es_copy(request->error) : nullptr;
}

int32_t sq_retrieve_stream_request_get_error_code(const sq_retrieve_stream_request_t *request) {
    sq_retrieve_stream_request_check(request);
    return request->error != nullptr ? es_get_code(request->error) : 0;
}
