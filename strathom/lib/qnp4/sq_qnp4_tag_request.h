// The tag request (code 1, channel 3, source to target): does the target already
// hold this BLOB? Body: BE16 flags (bit 0: the source BLOB is marked corrupt; the
// target then checks every received chunklet's hash in full), tag field, BE64 BLOB
// length, BE32 reference count increment; declared length tag field + 14.
//
// The record lives in caller storage (init / clear) or on the heap (create /
// destroy). Error stacks returned are the caller's. Broken records are assertions
// of module "sq_qnp4_tag_request".
#pragma once

#include <cstdint>

#include "engine/sq_blob_tag.h"

struct errstack_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_TAG_REQUEST_MAGIC1 = 0x257F70DC;
constexpr uint32_t SQ_QNP4_TAG_REQUEST_MAGIC2 = 0xA4DB34AD;

// "QNP 4 tag request" in the object-type registry.
struct sq_qnp4_tag_request_t {
    uint32_t magic1;
    uint16_t flags;
    sq_blob_tag_t tag;
    uint64_t blob_length;
    uint32_t increment;   // references to add when the target holds the BLOB
    uint32_t magic2;
};

// `tag` may be NULL (no tag).
void sq_qnp4_tag_request_init(sq_qnp4_tag_request_t *request, uint16_t flags, const sq_blob_tag_t *tag,
                              uint64_t blob_length, uint32_t increment);
void sq_qnp4_tag_request_clear(sq_qnp4_tag_request_t *request);
sq_qnp4_tag_request_t *sq_qnp4_tag_request_create(uint16_t flags, const sq_blob_tag_t *tag, uint64_t blob_length,
                                                  uint32_t increment);
void sq_qnp4_tag_request_destroy(sq_qnp4_tag_request_t *request);
// Asserts "NULL object.", "Magic 1.", "Magic 2.".
void sq_qnp4_tag_request_check(const sq_qnp4_tag_request_t *request);
// Queued; the caller flushes.
[[nodiscard]] errstack_t *sq_qnp4_tag_request_write(const sq_qnp4_tag_request_t *request, transact_t *transaction,
                                                    uint32_t channel);
// Code 1 required; a body shorter than its fields is 10031 "Incorrect bytes read
// QNP4 message.". Fills `request` (initialised) only on success.
[[nodiscard]] errstack_t *sq_qnp4_tag_request_read(transact_t *transaction, uint32_t channel,
                                                   sq_qnp4_tag_request_t *request);
