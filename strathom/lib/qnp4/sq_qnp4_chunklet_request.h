// The chunklet request (channel 5, target to source): the entries of a menu whose
// data the target needs. Code 203 from layout 3 on, 201 before. Body: BE16 flags,
// tag field, BE32 count, count chunklet reference records; declared length 6 + tag
// field + records (each its counted size for the layout).
//
// The record lives in caller storage (init / clear) or on the heap (create /
// destroy). Error stacks returned are the caller's. Broken records are assertions
// of module "sq_qnp4_chunklet_request".
#pragma once

#include <cstdint>
#include <vector>

#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "qnp4/sq_qnp4_common.h"

struct errstack_t;
struct log_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_CHUNKLET_REQUEST_MAGIC1 = 0xEA2C3574;
constexpr uint32_t SQ_QNP4_CHUNKLET_REQUEST_MAGIC2 = 0xBA4B5541;

// Request flags on the wire.
enum : uint16_t {
    SQ_QNP4_CHUNKLET_REQUEST_BIT0 = 0x1,
    SQ_QNP4_CHUNKLET_REQUEST_BIT1 = 0x2,
    SQ_QNP4_CHUNKLET_REQUEST_COMPRESSED = 0x4,  // the source may send compressed data
};

// "QNP 4 chunklet request" in the object-type registry.
struct sq_qnp4_chunklet_request_t {
    uint32_t magic1;
    bool bit1;
    bool bit0;
    bool compressed;                          // compressed chunklets enabled
    sq_blob_tag_t tag;
    std::vector<sq_parsed_chunklet> entries;  // named by hash, length and filter word
    uint32_t magic2;
};

void sq_qnp4_chunklet_request_init(sq_qnp4_chunklet_request_t *request);
void sq_qnp4_chunklet_request_clear(sq_qnp4_chunklet_request_t *request);
sq_qnp4_chunklet_request_t *sq_qnp4_chunklet_request_create();
void sq_qnp4_chunklet_request_destroy(sq_qnp4_chunklet_request_t *request);
// Asserts "NULL object.", "Magic 1.", "Magic 2.".
void sq_qnp4_chunklet_request_check(const sq_qnp4_chunklet_request_t *request);

// Lists, from `start` on, every entry of `entries` whose outcome is not MATCHED
// (`outcomes` has one per entry, else asserts "Menus replies match request."),
// flushes the channel and sets `*count` to the number listed. Flags: bit 0 from
// `bit0`, bit 2 from `compressed`. Logs "Chunklet request write [%u]" at Debug_1.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_request_write(transact_t *transaction, uint32_t channel, uint32_t layout,
                                                         bool bit0, bool compressed, const sq_blob_tag_t *tag,
                                                         const std::vector<sq_parsed_chunklet> &entries,
                                                         const std::vector<sq_qnp4_outcome_t> &outcomes,
                                                         size_t start, log_t *log, uint32_t *count);
// Reads a whole request (code 201 or 203) into `request` (initialised; replaced).
// A count of 0, or one the body cannot hold, is 10031 before any allocation. Logs
// "Chunklet request read [%u]" at Debug_1.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_request_read(transact_t *transaction, uint32_t channel, log_t *log,
                                                        sq_qnp4_chunklet_request_t *request);
