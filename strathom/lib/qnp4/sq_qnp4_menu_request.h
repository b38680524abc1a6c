// The menu request (channel 4, source to target): a run of chunklet check records
// that the target matches against its store. Code 104 from layout 3 on, 101 before.
// Body: BE16 flags, BE32 position (index in the BLOB of the first entry), BE32
// count, BE64 BLOB length (bytes given so far; the whole length in a tag or finish
// menu), tag field, count check records. Declared length 18 + tag field + records
// (each its counted size for the layout).
//
// The record lives in caller storage (init / clear) or on the heap (create /
// destroy) and belongs to its holder; its entries point at data the holder keeps.
// Error stacks returned are the caller's. Broken records are assertions of module
// "sq_qnp4_menu_request".
#pragma once

#include <cstdint>
#include <vector>

#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"

struct errstack_t;
struct log_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_MENU_REQUEST_MAGIC1 = 0x69BBFA24;
constexpr uint32_t SQ_QNP4_MENU_REQUEST_MAGIC2 = 0x33D5120C;

// Menu flags.
enum : uint16_t {
    SQ_QNP4_MENU_FIRST = 0x01,                 // first menu of a store stream
    SQ_QNP4_MENU_FINISH = 0x02,                // last menu: the target finishes the BLOB
    SQ_QNP4_MENU_SKIP_COMPRESSION = 0x04,      // store the chunklets uncompressed
    SQ_QNP4_MENU_COMPRESSED_CHUNKLETS = 0x08,  // the source may send compressed data
    SQ_QNP4_MENU_STORE = 0x10,                 // the menu belongs to a store
    SQ_QNP4_MENU_SOURCE_FLAG = 0x20,           // the source BLOB's flag 0x20 (layouts below 5)
    SQ_QNP4_MENU_TAG = 0x40,                   // the BLOB is complete: fix its tag
};

// "QNP 4 menu request" in the object-type registry.
struct sq_qnp4_menu_request_t {
    uint32_t magic1;
    uint16_t flags;
    uint32_t position;
    std::vector<sq_parsed_chunklet> entries;
    sq_blob_tag_t tag;     // length 0: none
    uint64_t blob_length;
    uint32_t magic2;
};

// Fills a record in caller storage with no entries. Finish and tag together assert
// "Conflicting menu flags."; `tag` may be NULL.
void sq_qnp4_menu_request_init(sq_qnp4_menu_request_t *menu, uint16_t flags, uint32_t position,
                               uint64_t blob_length, const sq_blob_tag_t *tag);
// Drops the entries and stamps the dead magic words.
void sq_qnp4_menu_request_clear(sq_qnp4_menu_request_t *menu);
sq_qnp4_menu_request_t *sq_qnp4_menu_request_create(uint16_t flags, uint32_t position, uint64_t blob_length,
                                                    const sq_blob_tag_t *tag);
void sq_qnp4_menu_request_destroy(sq_qnp4_menu_request_t *menu);
// Asserts "NULL menu request.", "MAG1 menu request.", "MAG2 menu request.".
void sq_qnp4_menu_request_check(const sq_qnp4_menu_request_t *menu);

bool sq_qnp4_menu_request_is_first(const sq_qnp4_menu_request_t *menu);
bool sq_qnp4_menu_request_is_finish(const sq_qnp4_menu_request_t *menu);
bool sq_qnp4_menu_request_skips_compression(const sq_qnp4_menu_request_t *menu);
bool sq_qnp4_menu_request_compressed_chunklets(const sq_qnp4_menu_request_t *menu);
bool sq_qnp4_menu_request_is_store(const sq_qnp4_menu_request_t *menu);
bool sq_qnp4_menu_request_source_flag(const sq_qnp4_menu_request_t *menu);
bool sq_qnp4_menu_request_is_tag(const sq_qnp4_menu_request_t *menu);

// The declared body length of the menu for `layout`.
uint64_t sq_qnp4_menu_request_length(const sq_qnp4_menu_request_t *menu, uint32_t layout);
// Writes the menu (code 104 from layout 3 on, else 101) and flushes the channel;
// `*chunklet_bytes` (may be NULL) receives the stored lengths of its entries. Logs
// "Menu request write [%u at %llu]" at Debug_1 (`log` may be NULL).
[[nodiscard]] errstack_t *sq_qnp4_menu_request_write(const sq_qnp4_menu_request_t *menu, uint32_t layout,
                                                     transact_t *transaction, uint32_t channel, log_t *log,
                                                     uint64_t *chunklet_bytes);
// Reads the body of a menu whose frame the caller read (`code` 101 or 104,
// `declared` bytes) into `menu` (initialised; its previous content is replaced).
// Refusals, before any allocation for the entries: a count the body cannot hold
// and finish with tag are 10031; a count of 0 without finish or tag is 10022
// "Inconsistent QNP4 menu state. No flag set on empty menu.". On failure the menu
// holds no entries. Logs "Menu request read [%u at %u]" at Debug_1.
[[nodiscard]] errstack_t *sq_qnp4_menu_request_read(transact_t *transaction, uint32_t channel, uint32_t code,
                                                    uint32_t declared, log_t *log, sq_qnp4_menu_request_t *menu);
