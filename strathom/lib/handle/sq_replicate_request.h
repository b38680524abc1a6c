// A replicate request: one BLOB to copy to another store over QNP4. The caller makes it
// with the source tag and what the target server accepts; the QNP4 exchange fills the
// target tag, the outcome and the error. Used by one thread at a time. Misuse is an
// assertion of module "sq_replicate_request".
#pragma once

#include <cstdint>

#include "engine/sq_blob_tag.h"

struct array_t;
struct errstack_t;

constexpr uint32_t SQ_REPLICATE_REQUEST_MAGIC1 = 0x699D7728;
constexpr uint32_t SQ_REPLICATE_REQUEST_MAGIC2 = 0xE7F17F54;
constexpr uint32_t SQ_REPLICATE_REQUEST_DEAD1 = 0x966288D7;
constexpr uint32_t SQ_REPLICATE_REQUEST_DEAD2 = 0x180E80AB;

struct sq_replicate_request {
    uint32_t magic;
    sq_blob_tag_t source;        // the BLOB to replicate
    sq_blob_tag_t target;        // its tag on the target, set by the exchange
    uint64_t compression_mask;   // the complement of the target's compression set
    int32_t skip_compression;
    int32_t update_references;   // references the target adds to a BLOB it holds: 1, or 0 to leave them
    int32_t pattern_chunklets;   // the target takes pattern chunklets
    int32_t outcome;             // 0 until the exchange started; 2: the target matched it whole
    errstack_t *error;           // the exchange's, owned
    uint32_t magic2;
};

// A new request (the caller's; `sq_replicate_request_destroy`); a tag longer than 32
// bytes asserts as a tag does.
sq_replicate_request *sq_replicate_request_create(const void *tag, uint64_t tag_length, uint64_t compression_mask,
                                                  int32_t skip_compression, int32_t update_references,
                                                  int32_t pattern_chunklets);
// Frees the request and its error.
void sq_replicate_request_destroy(sq_replicate_request *request);
// Asserts "NULL replicate request.", "MAG1 replicate request.", "MAG2 replicate request.".
void sq_replicate_request_check(const sq_replicate_request *request);
// The outcome is not 0.
bool sq_replicate_request_started(const sq_replicate_request *request);
const sq_blob_tag_t *sq_replicate_request_get_source_tag(const sq_replicate_request *request);
sq_blob_tag_t *sq_replicate_request_get_target_tag(sq_replicate_request *request);
// A copy of the error (the caller's), or NULL.
[[nodiscard]] errstack_t *sq_replicate_request_get_error(const sq_replicate_request *request);
int32_t sq_replicate_request_get_pattern_chunklets(const sq_replicate_request *request);
// The first request of `requests` (sq_replicate_request * elements, each checked) whose
// source tag equals `tag`, or NULL.
sq_replicate_request *sq_replicate_request_find(const array_t *requests, const sq_blob_tag_t *tag);
