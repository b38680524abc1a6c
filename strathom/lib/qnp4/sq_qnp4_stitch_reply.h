// The stitch reply (502, channel 4, target to source): BE64 bytes stitched, BE16
// flags (bit 0: the source BLOB is flagged corrupt), packed error (n = 4, code 0 on
// success). Declared length n + 10: the packed error's length word is not counted,
// so the body occupies n + 14 bytes.
//
// The reply object is created by its reader (or the target before writing) and
// destroyed by whoever holds it; it owns its error stack. Error stacks returned are
// the caller's; all refusals of the reader are 10031. Broken objects are assertions
// of module "sq_qnp4_stitch_reply".
#pragma once

#include <cstdint>

struct errstack_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_STITCH_REPLY_MAGIC1 = 0x0AF730A0;
constexpr uint32_t SQ_QNP4_STITCH_REPLY_MAGIC2 = 0x6E91650C;
constexpr uint32_t SQ_QNP4_STITCH_REPLY_DEAD1 = 0xF508CF5F;
constexpr uint32_t SQ_QNP4_STITCH_REPLY_DEAD2 = 0x916E9AF3;

// "QNP 4 stitch reply" in the object-type registry.
struct sq_qnp4_stitch_reply_t {
    uint32_t magic1;
    uint64_t bytes;      // bytes copied into the new BLOB
    bool flag;           // the source BLOB is flagged corrupt
    errstack_t *error;   // owned; NULL when the stitch succeeded
    uint32_t magic2;
};

// A new reply (the caller destroys it) that takes `error` over.
sq_qnp4_stitch_reply_t *sq_qnp4_stitch_reply_create(uint64_t bytes, bool flag, errstack_t *error);
// Checks, stamps the dead magic words, frees the error stack and the reply.
void sq_qnp4_stitch_reply_destroy(sq_qnp4_stitch_reply_t *reply);
// Asserts "NULL object.", "Magic 1.", "Magic 2." in this order.
void sq_qnp4_stitch_reply_check(const sq_qnp4_stitch_reply_t *reply);
// 502 (queued, no flush); `error` stays the caller's.
[[nodiscard]] errstack_t *sq_qnp4_stitch_reply_write(uint64_t bytes, bool flag, const errstack_t *error,
                                                     transact_t *transaction, uint32_t channel);
// Reads a whole 502 into a new reply (`*reply`, the caller's; NULL on failure). A
// declared length below 14 fails before any field is read ("The package size %u is
// too small. Should at least be %u."); an error record the body cannot hold is
// "The package size %u is too small.".
[[nodiscard]] errstack_t *sq_qnp4_stitch_reply_read(sq_qnp4_stitch_reply_t **reply, transact_t *transaction,
                                                    uint32_t channel);
