// Replicating one BLOB of a session's store to another server. A local session pushes
// (or pulls) it over QNP4 on the target client, in one "QNP4Server" (or "QNP4Source")
// transaction that the caller's open target session carries; a remote session has its
// server do it with "ReplicateBLOB" over the server's own remote connection (the
// `target` argument is then not used). Every session that is not local is treated
// as remote. Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_tag_t;
struct sq_client_t;
struct sq_session_handle;
struct tl_observe_t;

[[nodiscard]] errstack_t *sq_handle_replicate_blob(sq_session_handle *session, sq_client_t *target, log_t *log,
                                                   const sq_blob_tag_t *source, sq_blob_tag_t *target_tag,
                                                   tl_observe_t *observe, bool update_references,
                                                   bool skip_compression, bool skip_compaction);
// Code 7 "Replicate pull feature is not supported by remote server." before any
// exchange when the server that would pull lacks the feature.
[[nodiscard]] errstack_t *sq_handle_replicate_blob_pull(sq_session_handle *session, sq_client_t *target, log_t *log,
                                                        const sq_blob_tag_t *source, sq_blob_tag_t *target_tag,
                                                        tl_observe_t *observe, bool update_references,
                                                        bool skip_compression, bool skip_compaction);
// The QNP4 replication of a local session. The source tag must have the store's tag
// width (10000); one settings identity on both sides is code 7 "The source and
// destination strathoms must not be the same."; a target connection that did not
// agree on QNP4 is code 7. On success `target_tag` holds the BLOB's tag on the
// target. Without `update_references` a target that already holds the BLOB keeps its
// reference count (a BLOB it lacks is stored with one reference all the same). A
// target without settings asserts "NULL remote settings.".
[[nodiscard]] errstack_t *sq_handle_replicate(sq_session_handle *session, sq_client_t *target, log_t *log,
                                              const sq_blob_tag_t *source, sq_blob_tag_t *target_tag,
                                              tl_observe_t *observe, bool pull, bool update_references,
                                              bool skip_compression, bool skip_compaction);
