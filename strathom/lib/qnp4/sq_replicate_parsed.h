// Sending one stored BLOB to a QNP4 target: the BLOB is opened for parsed retrieval,
// its chunklets go out as menus of hashes on channel 4 (up to the pending bound
// before the first reply is read), the target's chunklet requests on channel 5 are
// served from the store's clusters by a chunklet server, and each menu reply is
// reconciled with the menu it answers. The reply to the finish menu names the BLOB's
// tag on the target, which becomes the replicate request's target tag.
//
// Runs on the thread that drives the transaction. Error stacks returned are the
// caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_replicate_request;
struct sq_session_handle;
struct tl_observe_t;
struct transact_t;

// Sends the request's source BLOB of the local `session` over `transaction` with
// message layout `version`, `menu_size` chunklets per menu and at most
// `pending_menus` unanswered. `buffer_size` bounds the chunklet data read ahead;
// `source_flag` marks the menus with the source BLOB's flag 0x20. On success the
// request's target tag is set. On failure before the finish menu went out the
// target is told with a cancel request carrying the error. `observe` may be NULL.
[[nodiscard]] errstack_t *sq_replicate_parsed(sq_session_handle *session, transact_t *transaction, uint32_t version,
                                              uint32_t menu_size, uint32_t pending_menus, uint64_t buffer_size,
                                              sq_replicate_request *request, bool source_flag, log_t *log,
                                              tl_observe_t *observe);
