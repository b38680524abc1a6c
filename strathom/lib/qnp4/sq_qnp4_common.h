// QNP4 message fields: what every QNP4 message shares. The frame (BE32 code, BE32
// declared body length), the BLOB tag field (u8 length n <= 32, then n bytes), the
// chunklet check record (menus and chunklet replies) and reference record (chunklet
// requests), the packed error inside a body, skipping unread bytes, accepting a
// received chunklet, the tally of a menu reply and the observation of operation
// statistics.
//
// Readers go through a body cursor that knows how many declared bytes are left, so
// that nothing a peer sends makes a reader read past its message, write past a
// 32-byte tag or hash buffer, or allocate for a count the body cannot hold: such
// input is error 10031 (SQ_ERROR_PROTOCOL) before any allocation or copy. Two
// quirks of the format are honoured: a packed error counts as its own length word's
// value n although it occupies n + 4 bytes, and before layout 3 every chunklet
// record counts two bytes more than it occupies.
//
// Writers only queue bytes on a channel (and say so when they flush); every function
// returning an error stack gives it to the caller. Nothing here keeps state or
// takes a lock; one thread drives a transaction at a time. Broken preconditions are
// assertions of module "sq_qnp4_common".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tl_types.h"

struct errstack_t;
struct sq_blob_tag_t;
struct sq_operation_statistics_t;
struct sq_parsed_chunklet;
struct tl_observe_t;
struct transact_t;

// Message codes.
enum : uint32_t {
    SQ_QNP4_TAG_REQUEST = 1,
    SQ_QNP4_TAG_REPLY = 2,
    SQ_QNP4_MENU_REQUEST_OLD = 101,
    SQ_QNP4_MENU_REPLY = 103,
    SQ_QNP4_MENU_REQUEST = 104,
    SQ_QNP4_CHUNKLET_REQUEST_OLD = 201,
    SQ_QNP4_CHUNKLET_REPLY_OLD = 202,
    SQ_QNP4_CHUNKLET_REQUEST = 203,
    SQ_QNP4_CHUNKLET_REPLY = 204,
    SQ_QNP4_CANCEL_REQUEST = 301,
    SQ_QNP4_CANCEL_REPLY = 302,
    SQ_QNP4_SERVER_HELLO = 401,
    SQ_QNP4_CLIENT_ANSWER = 402,
    SQ_QNP4_STITCH_REQUEST = 501,
    SQ_QNP4_STITCH_REPLY = 502,
    SQ_QNP4_PULL_REQUEST = 601,
    SQ_QNP4_PULL_REPLY = 602,
    SQ_QNP4_ERROR = 701,
};

// Channels of a QNP4 transaction.
enum : uint32_t {
    SQ_QNP4_CHANNEL_TAG = 3,       // tag requests and replies
    SQ_QNP4_CHANNEL_MENU = 4,      // menus, menu replies, cancels, stitches
    SQ_QNP4_CHANNEL_CHUNKLET = 5,  // chunklet requests and replies
    SQ_QNP4_CHANNEL_HELLO = 6,     // options exchange, pulls, 701
};

// Message layouts: the highest this side speaks, and the first that counts chunklet
// records exactly (codes 104, 203, 204).
constexpr uint32_t SQ_QNP4_LAYOUT_HIGHEST = 5;
constexpr uint32_t SQ_QNP4_LAYOUT_EXACT = 3;

// Bytes of the frame.
constexpr uint32_t SQ_QNP4_HEADER_SIZE = 8;
// Widest tag and chunklet hash on the wire.
constexpr uint32_t SQ_QNP4_WIDTH_MAX = 32;
// Longest error text a packed error inside a QNP4 body may carry (an error stack's
// text is far shorter: 20 entries of at most 255 characters).
constexpr uint32_t SQ_QNP4_ERROR_TEXT_MAX = 65536;
// Least bytes a record occupies: a check record with an empty hash, a reference
// record with an empty hash (both with their length word).
constexpr uint32_t SQ_QNP4_CHECK_RECORD_MIN = 21;
constexpr uint32_t SQ_QNP4_REFERENCE_RECORD_MIN = 16;

// Menu outcome words (kept by the target, one per menu entry).
enum : uint32_t {
    SQ_QNP4_OUTCOME_MATCHED = 0x0522AFDA,       // the target holds it (value: cluster)
    SQ_QNP4_OUTCOME_NEEDED = 0x0C2C63FE,        // no copy: data needed (initial outcome)
    SQ_QNP4_OUTCOME_NEEDED_SEEN = 0x07A8114F,   // the matcher's budget was spent: data needed
    SQ_QNP4_OUTCOME_MATCHED_DATA = 0x01406CC0,  // a copy in a cluster flagged corrupt: data needed
};

struct sq_qnp4_outcome_t {
    uint32_t word;   // SQ_QNP4_OUTCOME_*
    uint32_t value;  // cluster number for matched entries, else 0
};

// A reader's view of one message body: the transaction, the channel and the
// declared bytes not yet accounted for.
struct sq_qnp4_body_t {
    transact_t *transaction;
    uint32_t channel;
    uint64_t left;
};

// ---- Frame and skipping ---------------------------------------------------------------

[[nodiscard]] errstack_t *sq_qnp4_header_write(transact_t *transaction, uint32_t channel, uint32_t code,
                                               uint32_t length);
// Reads the frame; the code is not checked.
[[nodiscard]] errstack_t *sq_qnp4_header_read(transact_t *transaction, uint32_t channel, uint32_t *code,
                                              uint32_t *length);
// Reads and drops `count` bytes; 0 does nothing; a negative count is 10031
// "Incorrect bytes read QNP4 message.", and so is a channel ending early.
[[nodiscard]] errstack_t *sq_qnp4_skip(transact_t *transaction, uint32_t channel, int64_t count);
// The "Unexpected command received." refusal (10031).
[[nodiscard]] errstack_t *sq_qnp4_unexpected_command(uint32_t code);

// ---- Body cursor ------------------------------------------------------------------------

void sq_qnp4_body_init(sq_qnp4_body_t *body, transact_t *transaction, uint32_t channel, uint64_t declared);
// Reads the frame and opens its body; a code other than `code` and `other` (pass
// the same twice for one code) is "Unexpected command received." (10031) and the
// body stays unread. `*received` is the code read (may be NULL).
[[nodiscard]] errstack_t *sq_qnp4_body_open(sq_qnp4_body_t *body, transact_t *transaction, uint32_t channel,
                                            uint32_t code, uint32_t other, uint32_t *received);
// Each reads one field of the body. A field the declared bytes left cannot hold is
// 10031 "Incorrect bytes read QNP4 message." and nothing is read.
[[nodiscard]] errstack_t *sq_qnp4_body_u8(sq_qnp4_body_t *body, uint8_t *value);
[[nodiscard]] errstack_t *sq_qnp4_body_be16(sq_qnp4_body_t *body, uint16_t *value);
[[nodiscard]] errstack_t *sq_qnp4_body_be32(sq_qnp4_body_t *body, uint32_t *value);
[[nodiscard]] errstack_t *sq_qnp4_body_be64(sq_qnp4_body_t *body, uint64_t *value);
// `n` bytes into `buffer` (NULL drops them); fewer arriving is 10031 `short_text`.
[[nodiscard]] errstack_t *sq_qnp4_body_bytes(sq_qnp4_body_t *body, void *buffer, uint64_t n, const char *short_text);
// Accounts for `n` declared bytes that are not on the wire (the two bytes per record
// that layouts before 3 count in excess); more than are left is 10031.
[[nodiscard]] errstack_t *sq_qnp4_body_reserve(sq_qnp4_body_t *body, uint64_t n);
// 10031 "Incorrect bytes read QNP4 message." unless `count` items of at least
// `item_size` bytes each fit in the bytes left: called before allocating for a count.
[[nodiscard]] errstack_t *sq_qnp4_body_hold(const sq_qnp4_body_t *body, uint64_t count, uint64_t item_size);
// Room to reserve for `count` items read one by one: never more than a small
// first batch, so memory follows the bytes that really arrive, not a peer's claim.
size_t sq_qnp4_reserve_hint(uint64_t count);
// Skips every declared byte left.
[[nodiscard]] errstack_t *sq_qnp4_body_finish(sq_qnp4_body_t *body);
// A tag field into `tag` (initialised by the caller; set to the bytes read, length 0
// for an absent tag). A length byte above 32 is 10031 before any tag byte is read;
// fewer bytes arriving is 10031 "Timeout waiting BLOB tag.".
[[nodiscard]] errstack_t *sq_qnp4_body_tag(sq_qnp4_body_t *body, sq_blob_tag_t *tag);
// A packed error counted as n: `*error` becomes the carried error (NULL for code 0;
// the caller's) and `*counted` n. A record too short for its code, longer than the
// body or with a text above SQ_QNP4_ERROR_TEXT_MAX is 10031 before any allocation.
[[nodiscard]] errstack_t *sq_qnp4_body_error(sq_qnp4_body_t *body, errstack_t **error, uint32_t *counted);

// ---- Tag field --------------------------------------------------------------------------

// Tag length + 1; 1 for NULL or an empty tag.
uint32_t sq_qnp4_tag_size(const sq_blob_tag_t *tag);
// Appends the tag field to `out` (the byte 0 for NULL).
void sq_qnp4_tag_put(std::vector<uint8_t> *out, const sq_blob_tag_t *tag);
[[nodiscard]] errstack_t *sq_qnp4_tag_write(transact_t *transaction, uint32_t channel, const sq_blob_tag_t *tag);
// Reads a tag field of a message whose declared bytes are not known: the length into
// `*length` and the bytes into `buffer` (32 bytes). A length above 32 is 10031
// before any tag byte is read; a short read 10031 "Timeout waiting BLOB tag.".
[[nodiscard]] errstack_t *sq_qnp4_tag_read(transact_t *transaction, uint32_t channel, uint8_t *buffer,
                                           uint32_t *length);

// Initialises `tag` (caller storage) as a copy of `source`; empty for NULL.
void sq_qnp4_tag_init_copy(sq_blob_tag_t *tag, const sq_blob_tag_t *source);
// Frees `*error` when set and clears it.
void sq_qnp4_error_drop(errstack_t **error);

// ---- Packing helpers for writers ------------------------------------------------------------

void sq_qnp4_put_be16(std::vector<uint8_t> *out, uint16_t value);
void sq_qnp4_put_be32(std::vector<uint8_t> *out, uint32_t value);
void sq_qnp4_put_be64(std::vector<uint8_t> *out, uint64_t value);
// The frame of a message.
void sq_qnp4_put_header(std::vector<uint8_t> *out, uint32_t code, uint32_t length);
// Sends what `out` holds on the channel (queued; no flush).
[[nodiscard]] errstack_t *sq_qnp4_send(transact_t *transaction, uint32_t channel, const std::vector<uint8_t> &out);
// The same, then flushes the channel.
[[nodiscard]] errstack_t *sq_qnp4_send_flush(transact_t *transaction, uint32_t channel,
                                             const std::vector<uint8_t> &out);
// Appends the packed error record of `error` (n = 4 and code 0 for NULL; else code,
// text length and the wire text). Returns n, the size a QNP4 body counts.
uint32_t sq_qnp4_error_put(std::vector<uint8_t> *out, const errstack_t *error);
// The n that `sq_qnp4_error_put` would write.
uint32_t sq_qnp4_error_size(const errstack_t *error);

// ---- Chunklet records -------------------------------------------------------------------

// Counted size of the check record (its length word's value + 2 from layout 3 on,
// + 4 before) and of the reference record.
uint32_t sq_qnp4_check_record_size(const sq_parsed_chunklet *chunklet);
uint32_t sq_qnp4_check_record_size_old(const sq_parsed_chunklet *chunklet);
uint32_t sq_qnp4_reference_record_size(const sq_parsed_chunklet *chunklet);
uint32_t sq_qnp4_reference_record_size_old(const sq_parsed_chunklet *chunklet);
// The record's counted size for `layout`.
uint32_t sq_qnp4_check_record_counted(const sq_parsed_chunklet *chunklet, uint32_t layout);
uint32_t sq_qnp4_reference_record_counted(const sq_parsed_chunklet *chunklet, uint32_t layout);
// Data bytes that follow a check record in a chunklet reply: compressed length when
// compressed, else length.
uint32_t sq_qnp4_chunklet_stored_length(const sq_parsed_chunklet *chunklet);

// Append the records. A META_DATA chunklet with an unfiltered length asserts
// "Unfiltered length is incorrect.".
void sq_qnp4_check_record_put(std::vector<uint8_t> *out, const sq_parsed_chunklet *chunklet);
void sq_qnp4_reference_record_put(std::vector<uint8_t> *out, const sq_parsed_chunklet *chunklet);
[[nodiscard]] errstack_t *sq_qnp4_check_record_write(transact_t *transaction, uint32_t channel,
                                                     const sq_parsed_chunklet *chunklet);
[[nodiscard]] errstack_t *sq_qnp4_reference_record_write(transact_t *transaction, uint32_t channel,
                                                         const sq_parsed_chunklet *chunklet);
// Read one record of a body (before layout 3 the caller reserves the two excess
// bytes) into `chunklet`, keeping its data pointer; `*consumed` is the bytes taken.
// A hash width above 32 and a record length too small for its fields or larger than
// the body are 10031 before the hash is read; a short hash is 10031 "Timeout waiting
// for chunklet hash."; a record breaking the parsed-chunklet rules fails with that
// validation's error. `chunklet` is untouched on failure.
[[nodiscard]] errstack_t *sq_qnp4_check_record_read(sq_qnp4_body_t *body, sq_parsed_chunklet *chunklet,
                                                    uint64_t *consumed);
[[nodiscard]] errstack_t *sq_qnp4_reference_record_read(sq_qnp4_body_t *body, sq_parsed_chunklet *chunklet,
                                                        uint64_t *consumed);

// ---- Chunklets and menus ------------------------------------------------------------------

// Checks a chunklet received in a chunklet reply against the one asked for and
// completes `expected` (flags 0x1C and 0x01, compressed length, a META_DATA
// chunklet's input length, data pointer), then validates it. Errors are 10031:
// "Incompatible hashes during replicate.", "Received chunklet missing chunklet
// data.", "Incompatible chunklet compressed lengths during replication.",
// "Incompatible chunklet lengths during replication.", or the validation's error.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_accept(const sq_parsed_chunklet *received, sq_parsed_chunklet *expected);
// Adds to `*matched` the MATCHED outcomes and to `*covered` every entry's stored
// length. Lists of different lengths assert "Menus replies match request.".
void sq_qnp4_menu_reply_tally(const std::vector<sq_parsed_chunklet> &chunklets,
                              const std::vector<sq_qnp4_outcome_t> &outcomes, uint64_t *matched, uint64_t *covered);
// Sets "Operation stats are valid" ("Yes"/"No") and, when valid, "Input bytes",
// "Unique bytes pre-compression", "Unique bytes post-compression". A NULL observe
// object asserts "NULL observe object.".
void sq_qnp4_observe_operation_statistics(tl_observe_t *observe, const sq_operation_statistics_t *statistics);
