// The exchange that opens a "QNP4Source" transaction (a client pulls a BLOB), on
// channel 6, and the source's refusal:
// - 601 pull request: BE32 flags (bit 0 skip compression), BE16 highest layout,
//   BE32 pending menus, BE32 chunklets per menu, BE64 compression set, tag field;
//   declared length tag field + 22;
// - 602 pull reply: BE32 flags (bit 0: the BLOB carries header flag 0x20), BE16 the
//   layout chosen; declared length 6;
// - 701 error: a packed error; declared length n (its length word not counted).
//
// Readers never read past the declared body; their refusals are 10031. Error stacks
// returned are the caller's. One thread drives a transaction at a time.
#pragma once

#include <cstdint>

struct errstack_t;
struct sq_blob_tag_t;
struct transact_t;

// What a pull request carries besides its tag.
struct sq_qnp4_pull_request_fields_t {
    uint16_t version;           // highest layout the client speaks
    uint32_t pending_menus;     // the client's limit of outstanding menus
    uint32_t menu_size;         // chunklets per menu
    uint64_t compression_set;   // bit n - 1 for algorithm n
    bool skip_compression;
};

// 601, then flushes the channel.
[[nodiscard]] errstack_t *sq_qnp4_pull_request_write(transact_t *transaction, uint32_t channel,
                                                     const sq_qnp4_pull_request_fields_t *fields,
                                                     const sq_blob_tag_t *tag);
// 601 (another code is "Unexpected command received."); below 23 declared bytes is
// "Not enough bytes in pull request.". `*tag` becomes a new tag (the caller
// destroys it) or NULL for an empty tag field. The skip-compression output is only
// ever set, never cleared.
[[nodiscard]] errstack_t *sq_qnp4_pull_request_read(transact_t *transaction, uint32_t channel,
                                                    sq_qnp4_pull_request_fields_t *fields, sq_blob_tag_t **tag);
// 602, then flushes the channel.
[[nodiscard]] errstack_t *sq_qnp4_pull_reply_write(transact_t *transaction, uint32_t channel, uint16_t version,
                                                   bool flag);
// 602: sets `*version` and `*flag`, and `*agreed` true. 701: returns the source's
// error (its code and text). Any other code: the body is skipped and `*agreed`
// stays false. Short bodies are "Not enough bytes in pull reply." and "Not enough
// bytes in QNP4 error command.".
[[nodiscard]] errstack_t *sq_qnp4_pull_reply_read(transact_t *transaction, uint32_t channel, uint16_t *version,
                                                  bool *flag, bool *agreed);
// 701 carrying `error` (the caller's), queued without a flush.
[[nodiscard]] errstack_t *sq_qnp4_error_write(transact_t *transaction, uint32_t channel, const errstack_t *error);
