// Retrieve stream requests: one asynchronous read of a retrieve stream, naming a BLOB
// offset, a length and the stream buffer the data goes to, and carrying back the
// bytes delivered or the error. The retrieve stream gives each issued request a token
// and owns it until its wait hands it back.
//
// A request is plain caller storage used by one thread at a time (the stream's mutex
// orders the hand-over). Misuse is an assertion of module "sq_retrieve_stream_request".
#pragma once

#include <cstdint>

struct errstack_t;
struct sq_stream_buffer_t;

constexpr uint32_t SQ_RETRIEVE_STREAM_REQUEST_MAGIC1 = 0xBBD6FB06;
constexpr uint32_t SQ_RETRIEVE_STREAM_REQUEST_MAGIC2 = 0x7F0BB463;
constexpr uint32_t SQ_RETRIEVE_STREAM_REQUEST_DEAD1 = 0x442904F9;
constexpr uint32_t SQ_RETRIEVE_STREAM_REQUEST_DEAD2 = 0x80F44B9C;

// "retrieve stream request" in the object-type registry. Fields belong to this module.
struct sq_retrieve_stream_request_t {
    uint32_t magic1;
    sq_stream_buffer_t *buffer;  // borrowed
    uint64_t stream_offset;
    uint64_t request_length;
    uint64_t token;              // 0 until issued
    errstack_t *error;           // owned
    uint64_t length;             // bytes delivered
    uint64_t user_data;
    uint32_t magic2;
};

// Asserts "Retrieve stream request is NULL.", "Retrieve stream request magic 1.",
// "Retrieve stream request magic 2.".
void sq_retrieve_stream_request_check(const sq_retrieve_stream_request_t *request);

// A new request (the caller's) with every field 0.
sq_retrieve_stream_request_t *sq_retrieve_stream_request_create();
// Frees the error and the record; the stream buffer stays.
void sq_retrieve_stream_request_destroy(sq_retrieve_stream_request_t *request);

void sq_retrieve_stream_request_set_buffer(sq_retrieve_stream_request_t *request, sq_stream_buffer_t *buffer);
void sq_retrieve_stream_request_set_stream_offset(sq_retrieve_stream_request_t *request, uint64_t offset);
void sq_retrieve_stream_request_set_request_length(sq_retrieve_stream_request_t *request, uint64_t length);
void sq_retrieve_stream_request_set_token(sq_retrieve_stream_request_t *request, uint64_t token);
void sq_retrieve_stream_request_set_length(sq_retrieve_stream_request_t *request, uint64_t length);
void sq_retrieve_stream_request_set_user_data(sq_retrieve_stream_request_t *request, uint64_t user_data);
// Takes over `error` (may be NULL), freeing one stored before.
void sq_retrieve_stream_request_set_error(sq_retrieve_stream_request_t *request, errstack_t *error);

sq_stream_buffer_t *sq_retrieve_stream_request_get_buffer(const sq_retrieve_stream_request_t *request);
uint64_t sq_retrieve_stream_request_get_stream_offset(const sq_retrieve_stream_request_t *request);
uint64_t sq_retrieve_stream_request_get_request_length(const sq_retrieve_stream_request_t *request);
uint64_t sq_retrieve_stream_request_get_token(const sq_retrieve_stream_request_t *request);
uint64_t sq_retrieve_stream_request_get_length(const sq_retrieve_stream_request_t *request);
uint64_t sq_retrieve_stream_request_get_user_data(const sq_retrieve_stream_request_t *request);
// A copy of the stored error (the caller's), or NULL; the request keeps its own.
[[nodiscard]] errstack_t *sq_retrieve_stream_request_get_error(const sq_retrieve_stream_request_t *request);
// The stored error's code, 0 when there is none.
int32_t sq_retrieve_stream_request_get_error_code(const sq_retrieve_stream_request_t *request);
