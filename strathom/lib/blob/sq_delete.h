// Delete: lowers the reference counts of a stored BLOB. When a stored copy of the tag
// loses its last reference, the reference counts of all its chunklets are lowered in
// their clusters (in sorted batches, each cluster checked out once per batch) and the
// copy leaves the BLOB tree. Clusters in which a chunklet's count reached 0 are
// compacted at once unless the caller asks otherwise; their dropped chunklets leave
// the chunklet index.
//
// Chunklets missing from their clusters and corrupt chunklet lists do not fail a
// request: they are logged and skipped. Counts found too low and hash
// inconsistencies go to a chunklet quarantine. A hard termination between two
// chunklets stops the walk with code 10017 and leaves a new BLOB flagged "Cancelled"
// that holds exactly the chunklets whose references were not yet dropped.
//
// Concurrency: a request runs on the caller's thread and holds the tag's Delete lock
// (excluding readers, writers and other deleters of the tag) for its whole length;
// clusters are checked out one at a time through the transaction's cluster view and
// index cycles are locked only around the copy lookups, with no cluster held.
// Results: NULL or a new error stack owned by the caller. Misuse is an assertion of
// module "sq_delete".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_t;
struct sq_blob_tag_t;
struct sq_cluster_view_t;
struct sq_operation_statistics_t;
struct sq_session_journal;
struct sq_strathom;
struct sq_transaction;

// Metric names (the metrics registry must exist).
constexpr const char *SQ_DELETE_REFERENCES_METRIC = "delete BLOB references";
constexpr const char *SQ_DELETE_UPDATE_METRIC = "delete BLOB (update BLOB refcount)";
constexpr const char *SQ_DELETE_ALL_METRIC = "delete BLOB (all references)";
constexpr const char *SQ_DELETE_RANGE_METRIC = "delete chunklets range";
constexpr const char *SQ_DELETE_BUFFER_METRIC = "delete buffer chunklets";

// What the handle layer asks for.
struct sq_delete_request_t {
    const sq_blob_tag_t *tag;  // borrowed
    uint32_t count;            // references to delete; 0 in the all-references form
    uint8_t no_compaction;     // leave emptied clusters for a later compaction
    uint8_t wait;              // wait for the tag's lock instead of failing with 10019
};

// Deletes `request->count` references (not 0: "Reference count is zero.") of the
// tag, taking them from its copies in turn. Codes: 17 while compaction is disabled
// (unless no_compaction), 10019 "BLOB is in use by another operation." when the tag
// is locked and the request does not wait, 5 for a tag that is not stored, 8 when
// more references are asked for than the tag has. A tenured tag changes nothing and
// succeeds. `statistics` (the operation's, may be NULL) gains the bytes deleted.
[[nodiscard]] errstack_t *sq_delete_blob_references(sq_transaction *transaction, log_t *log,
                                                    const sq_delete_request_t *request,
                                                    sq_operation_statistics_t *statistics);
// Deletes every reference of every copy of the tag. Codes as above (no code 17 or 8).
[[nodiscard]] errstack_t *sq_delete_blob_all(sq_transaction *transaction, log_t *log,
                                             const sq_delete_request_t *request,
                                             sq_operation_statistics_t *statistics);
// Takes back the chunklet references of `blob`, whose store was cancelled: every
// chunklet's count is lowered by `chunklet_decrement`, the last chunklet first when
// `reverse`. The statistics of the chunklets are taken back as well.
[[nodiscard]] errstack_t *sq_delete_cancel_store(sq_strathom *strathom, sq_cluster_view_t *view,
                                                 sq_session_journal *journal, sq_transaction *transaction,
                                                 sq_blob_t *blob, uint32_t blob_references,
                                                 uint32_t chunklet_decrement, bool no_compaction, bool reverse,
                                                 log_t *log);
// Lowers by `chunklet_decrement` the counts of chunklets `first` to `end` - 1 of
// `blob` (pattern chunklets hold none), in batches of DeleteBufferSize bytes of sort
// records. Nothing when ReferenceCounting is 0. A reverse range must start at 0.
// With `apply_statistics`, or when an error ended the range, the input statistics of
// the chunklets walked (times `blob_references`) are taken from the store's and the
// statistics flushed. `statistics` may be NULL.
[[nodiscard]] errstack_t *sq_delete_chunklets_range(sq_strathom *strathom, sq_cluster_view_t *view,
                                                    sq_session_journal *journal, sq_transaction *transaction,
                                                    sq_blob_t *blob, uint64_t first, uint64_t end,
                                                    uint32_t blob_references, uint32_t chunklet_decrement,
                                                    bool no_compaction, bool reverse, bool apply_statistics,
                                                    sq_operation_statistics_t *statistics, log_t *log);
