// The stitch request (501, channel 4, source to target): copy a byte range of a
// BLOB the target already holds into the BLOB being stored. Body: BE16 flags (bit 0:
// a source BLOB flagged corrupt may be used), tag field, BE64 offset, BE64 length;
// declared length tag field + 18.
//
// The request record lives in the reader's storage for one stitch and needs no
// destroy. Error stacks returned are the caller's; all refusals of the reader are
// 10031. Broken records are assertions of module "sq_qnp4_stitch_request".
#pragma once

#include <cstdint>

#include "engine/sq_blob_tag.h"

struct errstack_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_STITCH_REQUEST_MAGIC1 = 0x464BACF5;
constexpr uint32_t SQ_QNP4_STITCH_REQUEST_MAGIC2 = 0xBA5AE316;

// "QNP 4 stitch request" in the object-type registry.
struct sq_qnp4_stitch_request_t {
    uint32_t magic1;
    bool flag;             // a source BLOB flagged corrupt may be used
    sq_blob_tag_t source;  // the BLOB to copy from
    uint64_t offset;
    uint64_t length;
    uint32_t magic2;
};

// Fills a request in caller storage; a source tag above 32 bytes asserts.
void sq_qnp4_stitch_request_init(sq_qnp4_stitch_request_t *request, bool flag, const sq_blob_tag_t *source,
                                 uint64_t offset, uint64_t length);
// Asserts "NULL object.", "Magic 1.", "Magic 2." in this order.
void sq_qnp4_stitch_request_check(const sq_qnp4_stitch_request_t *request);
// 501 (queued, no flush).
[[nodiscard]] errstack_t *sq_qnp4_stitch_request_write(bool flag, const sq_blob_tag_t *source, uint64_t offset,
                                                       uint64_t length, transact_t *transaction, uint32_t channel);
// The body of a 501 whose frame the caller read (`declared` bytes). Below 19 is "The
// package size %u is too small. Should at least be %u."; a tag field the body cannot
// hold with its fields is "The package size %u is too small.".
[[nodiscard]] errstack_t *sq_qnp4_stitch_request_read(sq_qnp4_stitch_request_t *request, transact_t *transaction,
                                                      uint32_t channel, uint32_t declared);
