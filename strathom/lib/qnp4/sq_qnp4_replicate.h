// The replication source's step for one BLOB over an open QNP4 transaction: settle
// the BLOB by its tag when the target already holds it (content-derived tags only),
// otherwise send its chunklets with `sq_replicate_parsed`. Used by the server half of
// "QNP4Source" (a client pulls) and by a store pushing a BLOB through the QNP4 client.
//
// Every outcome is left in the replicate request: its state (outcome field, below)
// and its error. Runs on the thread that drives the transaction.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_tag_t;
struct sq_replicate_request;
struct sq_session_handle;
struct tl_observe_t;
struct transact_t;

// States a replication leaves in the request's outcome.
enum : int32_t {
    SQ_REPLICATE_NOT_STARTED = 0,
    SQ_REPLICATE_STARTED = 1,
    SQ_REPLICATE_SETTLED_BY_TAG = 2,     // the target already held the BLOB
    SQ_REPLICATE_FAILED_BEFORE_MENUS = 3,
    SQ_REPLICATE_SENDING_MENUS = 4,
    SQ_REPLICATE_SENT = 5,               // menus sent, the target stored the BLOB
    SQ_REPLICATE_FAILED_SENDING = 6,
};

// What the source knows of the BLOB it sends.
struct sq_qnp_blob_properties_t {
    char tag_text[65];
    uint32_t reference_count;
    uint64_t length;
    uint32_t flags;   // BLOB header flags: bit 0 possibly corrupt, bit 5 passed on
    bool transient;   // the look-up's failure was a passing condition
};

// Looks the BLOB `tag` of the local `session` up (in an operation of its own) and
// fills `*properties`. Code 5 when it is not held; a tag of another width is code 5
// too, without a look-up.
[[nodiscard]] errstack_t *sq_qnp_blob_properties_get(sq_session_handle *session, log_t *log,
                                                     const sq_blob_tag_t *tag, sq_qnp_blob_properties_t *properties);

// Replicates the request's source BLOB to the target at the other end of
// `transaction`. `observe` may be NULL.
void sq_qnp4_replicate(sq_session_handle *session, transact_t *transaction, uint32_t version,
                       sq_replicate_request *request, uint32_t menu_size, uint32_t pending_menus,
                       const sq_qnp_blob_properties_t *properties, uint64_t buffer_size, tl_observe_t *observe,
                       log_t *log);
// One tag request and its reply on channel 3: true when the target settled the BLOB.
// A reply naming another tag is 10031 "Unexpected BLOB tag.", a status outside 1 to
// 6 is 10031 "Invalid replicate tag result."; errors go into the request.
bool sq_qnp4_replicate_tag(sq_session_handle *session, transact_t *transaction, sq_replicate_request *request,
                           uint64_t blob_length, bool source_corrupt, tl_observe_t *observe, log_t *log);
