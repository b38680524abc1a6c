// The menu reply (code 103, channel 4, target to source): which entries of a menu
// the target holds. Body: BE16 flags (bit 0: the answered menu's finish flag; such a
// reply carries a tag or an error), packed error, BE32 position, BE32 count, count x
// {u8 outcome (1 matched, else 0), BE64 value}, tag field, three BE64 operation
// statistics (input, unique before and after compression). Declared length 34 + 9 x
// count + tag field + the packed error counted as n.
//
// The record lives in caller storage (init / clear) or on the heap (create /
// destroy); it owns its carried error. Error stacks returned are the caller's.
// Broken records are assertions of module "sq_qnp4_menu_reply".
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "qnp4/sq_qnp4_common.h"

struct errstack_t;
struct log_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_MENU_REPLY_MAGIC1 = 0x0BC0F16D;
constexpr uint32_t SQ_QNP4_MENU_REPLY_MAGIC2 = 0x6647632B;
constexpr uint32_t SQ_QNP4_MENU_REPLY_DEAD1 = 0xF43F0E92;
constexpr uint32_t SQ_QNP4_MENU_REPLY_DEAD2 = 0x99B89CD4;

// "QNP 4 menu reply" in the object-type registry.
struct sq_qnp4_menu_reply_t {
    uint32_t magic1;
    bool finish;                              // answers a finish menu
    uint32_t position;                        // echo of the menu's position
    std::vector<sq_qnp4_outcome_t> outcomes;  // one per entry answered
    sq_blob_tag_t tag;                        // length 0: none
    errstack_t *error;                        // owned; the menu's failure
    sq_operation_statistics_t statistics;     // valid only when the peer sent them
    uint32_t magic2;
};

// Fills a record in caller storage with `count` outcomes NEEDED (value 0); takes
// `error` over; `tag` may be NULL. A finish reply without a tag or an error asserts
// "Missing BLOB tag.".
void sq_qnp4_menu_reply_init(sq_qnp4_menu_reply_t *reply, bool finish, uint32_t position, uint32_t count,
                             const sq_blob_tag_t *tag, errstack_t *error);
// Frees the carried error and stamps the dead magic words.
void sq_qnp4_menu_reply_clear(sq_qnp4_menu_reply_t *reply);
sq_qnp4_menu_reply_t *sq_qnp4_menu_reply_create(bool finish, uint32_t position, uint32_t count,
                                                const sq_blob_tag_t *tag, errstack_t *error);
void sq_qnp4_menu_reply_destroy(sq_qnp4_menu_reply_t *reply);
// Asserts "NULL menu reply.", "MAG1 menu reply.", "MAG2 menu reply.".
void sq_qnp4_menu_reply_check(const sq_qnp4_menu_reply_t *reply);

// The declared body length.
uint64_t sq_qnp4_menu_reply_length(const sq_qnp4_menu_reply_t *reply);
// Writes the reply (statistics as zeros when not valid) and flushes the channel.
// Logs "Menu reply write [%llu at %llu]" at Debug_1.
[[nodiscard]] errstack_t *sq_qnp4_menu_reply_write(const sq_qnp4_menu_reply_t *reply, transact_t *transaction,
                                                   uint32_t channel, log_t *log);
// Reads a whole reply into `reply` (initialised; its content is replaced). Code 103
// required; a count the body cannot hold and a finish reply with neither tag nor
// error are 10031 (before any allocation for the count). The statistics are read,
// and marked valid, only when 24 bytes of the body remain. On failure logs "Error
// reading menu reply" at Debug and the reply holds no outcomes and no error.
[[nodiscard]] errstack_t *sq_qnp4_menu_reply_read(transact_t *transaction, uint32_t channel, log_t *log,
                                                  sq_qnp4_menu_reply_t *reply);
