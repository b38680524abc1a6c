// The tag reply (code 2, channel 3, target to source): the answer to a tag request.
// Body: tag field (the requested tag), BE16 result, packed error; declared length
// tag field + 2 + the packed error counted as n.
//
// The record lives in caller storage (init / clear) or on the heap (create /
// destroy) and owns its carried error. Error stacks returned are the caller's.
// Broken records are assertions of module "sq_qnp4_tag_reply".
#pragma once

#include <cstdint>

#include "engine/sq_blob_tag.h"

struct errstack_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_TAG_REPLY_MAGIC1 = 0x2EA6B14B;
constexpr uint32_t SQ_QNP4_TAG_REPLY_MAGIC2 = 0x4E194F4F;
constexpr uint32_t SQ_QNP4_TAG_REPLY_DEAD1 = 0xD1594EB4;
constexpr uint32_t SQ_QNP4_TAG_REPLY_DEAD2 = 0xB1E6B0B0;

// Results.
enum : uint16_t {
    SQ_QNP4_TAG_HELD = 1,              // the target holds the BLOB (or stored it empty)
    SQ_QNP4_TAG_ABSENT = 2,            // send the data
    SQ_QNP4_TAG_CORRUPT = 3,           // held but marked corrupt: send the data
    SQ_QNP4_TAG_ERROR = 4,             // the packed error carries it
    SQ_QNP4_TAG_HELD_INCREMENTED = 5,  // held, reference count increment applied
    SQ_QNP4_TAG_HELD_UNCHANGED = 6,    // held, reference count left unchanged
};

// "QNP 4 tag reply" in the object-type registry.
struct sq_qnp4_tag_reply_t {
    uint32_t magic1;
    sq_blob_tag_t tag;
    uint16_t result;
    errstack_t *error;   // owned
    uint32_t magic2;
};

// Takes `error` over; `tag` may be NULL.
void sq_qnp4_tag_reply_init(sq_qnp4_tag_reply_t *reply, const sq_blob_tag_t *tag, uint16_t result,
                            errstack_t *error);
void sq_qnp4_tag_reply_clear(sq_qnp4_tag_reply_t *reply);
sq_qnp4_tag_reply_t *sq_qnp4_tag_reply_create(const sq_blob_tag_t *tag, uint16_t result, errstack_t *error);
void sq_qnp4_tag_reply_destroy(sq_qnp4_tag_reply_t *reply);
// Asserts "NULL object.", "Magic 1.", "Magic 2.".
void sq_qnp4_tag_reply_check(const sq_qnp4_tag_reply_t *reply);
// Queued; the caller flushes.
[[nodiscard]] errstack_t *sq_qnp4_tag_reply_write(const sq_qnp4_tag_reply_t *reply, transact_t *transaction,
                                                  uint32_t channel);
// Code 2 required; a body shorter than its fields is 10031. Replaces the content of
// `reply` (initialised) on success; on failure it holds no error.
[[nodiscard]] errstack_t *sq_qnp4_tag_reply_read(transact_t *transaction, uint32_t channel,
                                                 sq_qnp4_tag_reply_t *reply);
