// "ReplicateBLOBV2": the source server copies a stored BLOB, or a range of a file of
// its own, to the target server of its remote connection ("RemoteConnect"), as a
// BLOB there. Error channels 0 and 1.
//
// Client to server: 0 the name (ended), 1 source kind "BLOB" or "File", 2 the source
// (tag bytes or file name), 3 offset, 4 length (BE64), 5 direct "Yes"/"No", 6 block
// size (BE32), 7 modification time (BE64), 8 target kind, 9 target file name, 10
// target offset, 11 target direct, 12 target block size, 16 target second flag, 13
// "RequestObservation", 14 "DontUpdateRefcounts", 15 "DontCompress", 17 skip
// deduplication, 18 attribute word (BE32, low 16 bits kept), 19 check data, 20
// filter data type (BE32), 21 store with QNP4, 22 skip compaction. Server to client:
// the error reply, then on success with a BLOB target 3 the new tag, and 4 the
// observation records when they were asked for.
//
// A source file resolves beneath the virtual server's FileWriteRoot (never "..", a
// symbolic link out of it, "-", a FIFO, socket or device, nor anything under
// SQRootDir); a refusal names only what the client sent. BLOB to BLOB over the
// retired protocol is refused with its own text; file targets are not offered by
// this server (code 7). A source kind other than the two names is a malformed
// request: the connection ends.
//
// Server half on the connection's thread; client half on the caller's. Error stacks
// returned are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_client_t;
struct sq_file_description_t;
struct sq_session_handle;
struct sq_store_attributes_t;
struct sq_store_options_t;
struct sq_virtual_server;
struct tl_observe_t;
struct transact_t;

// Kinds of source and target.
enum : uint32_t {
    SQ_REPLICATE_KIND_BLOB = 1,
    SQ_REPLICATE_KIND_FILE = 2,
};

// The client half. `source` describes the file (or the BLOB's range), `tag` the
// source BLOB (BLOB kind; `tag_length` bytes), `target` the target file or NULL.
// `new_tag` (may be NULL) receives the new BLOB's tag; `observe` (may be NULL) asks
// for the server's observations and receives them. A kind other than the two
// asserts "Unknown source replicate_blob_v2 type.".
[[nodiscard]] errstack_t *sq_trans_replicate_blob_v2_client(
    transact_t *transaction, uint32_t source_kind, const sq_file_description_t *source, const void *tag,
    uint64_t tag_length, const sq_store_attributes_t *attributes, const sq_store_options_t *options,
    uint32_t target_kind, const sq_file_description_t *target, bool dont_update_references, bool qnp4,
    rope_t *new_tag, tl_observe_t *observe);

// The server half: 0, or 2 when the connection ends (a lost target connection, then
// reported as 10029, or a malformed request).
int32_t sq_trans_replicate_blob_v2_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                          const sq_virtual_server *server, sq_client_t *remote);
