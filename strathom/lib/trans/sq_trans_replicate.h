// "ReplicateBLOB": a storage server replicates one of its BLOBs to the target server
// of its remote connection, or pulls one from it, over QNP4. Error channels 0 and 1.
//
// Client to server: 0 the name (ended), 1 the source tag (raw bytes, at most 32),
// 2 "RequestObservation" when observations are wanted, 3 "DontUpdateRefcounts"
// (flag 1), 4 "DontCompress" (flag 2), 5 "Yes"/"No" (flag 4, skip compaction on the
// target), 6 "Yes"/"No" (flag 8, pull). Server to client: the error reply, then on
// success 2 the tag on the target and 3 the server's observation records when they
// were asked for.
//
// A tag longer than 32 bytes on either side is a protocol error (10031). A lost
// onward connection is reported as 10029 and ends the client's connection too.
// Client half on the caller's thread, server half on the connection's; error stacks
// returned are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_tag_t;
struct sq_client_t;
struct sq_session_handle;
struct tl_observe_t;
struct transact_t;

// Flag word of the client half.
enum : uint32_t {
    SQ_REPLICATE_DONT_UPDATE_REFERENCES = 0x1,
    SQ_REPLICATE_DONT_COMPRESS = 0x2,
    SQ_REPLICATE_SKIP_COMPACTION = 0x4,
    SQ_REPLICATE_PULL = 0x8,
};

// `target_tag` (initialised) receives the tag on the target; `observe` (may be NULL)
// asks for the server's observations and receives them.
[[nodiscard]] errstack_t *sq_trans_replicate_blob_client(transact_t *transaction, uint32_t flags,
                                                         const sq_blob_tag_t *source, sq_blob_tag_t *target_tag,
                                                         tl_observe_t *observe);
// 0, or 2 when the connection must end (a lost onward connection, a malformed tag).
int32_t sq_trans_replicate_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                       sq_client_t *remote);
