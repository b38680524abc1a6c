// Verify driver: examines a local store (clusters, cluster table, BLOB trees, BLOB
// chunklet lists, chunklet index, reference counts, statistics), repairs what it can
// and reports the rest. A request names a set of actions, one bit each; the driver
// runs the selected ones in a fixed order inside operations of the access kind verify
// (so that only one store verify runs at a time) and publishes its progress as
// observations. One BLOB (by tag) is verified beside it; one cluster through
// sq_verify_cluster.h. The recovery verify checks what the journals left open after an
// unclean stop.
//
// Everything runs on the caller's thread, except where an action hands work to verify
// threads, the work queue or the recount threads. In verify loops a corruption finding
// (code 6) is counted and the loop goes on; any other code ends the request. Results:
// NULL or an error stack owned by the caller. Misuse is an assertion of module
// "sq_verify".
#pragma once

#include <cstdint>

#include "low/low_log.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_t;
struct sq_cluster_view_t;
struct sq_master_journal_t;
struct sq_strathom;
struct sq_transaction;
struct tl_observe_t;

// Verify actions.
enum : uint64_t {
    SQ_VERIFY_CLUSTERS = 0x1,
    SQ_VERIFY_BLOB_INDEX = 0x2,
    SQ_VERIFY_BLOB_DATA = 0x4,
    SQ_VERIFY_INDEX_CHUNKLET_REFERENCES = 0x8,
    SQ_VERIFY_INDEX_CLUSTER_REFERENCES = 0x10,
    SQ_VERIFY_CHUNKLET_REFERENCES = 0x20,
    SQ_VERIFY_CLUSTER_TABLE = 0x40,
    SQ_VERIFY_CLUSTERS_FAST = 0x80,
    SQ_VERIFY_INDEX_FAST = 0x100,
    SQ_VERIFY_REPOPULATE_INDEX = 0x200,
    SQ_VERIFY_BLOB_DATA_FAST = 0x400,
    SQ_VERIFY_STATISTICS = 0x800,
    SQ_VERIFY_CLUSTER = 0x1000,
    SQ_VERIFY_CLUSTER_FAST = 0x2000,
    SQ_VERIFY_REFERENCES_ONLINE = 0x4000,
    SQ_VERIFY_REFERENCES_ONLINE_RESUME = 0x10000,
    SQ_VERIFY_ACTIONS_ALL = 0x17FFF,
};

// Depths: fixed action sets with names.
enum : uint64_t {
    SQ_VERIFY_DEPTH_DATA = 71,    // Clusters, BLOB Index, BLOB Data, Cluster Table
    SQ_VERIFY_DEPTH_INDEX = 79,   // Data + Index Chunklet References
    SQ_VERIFY_DEPTH_FULL = 127,   // Index + Index Cluster References + Chunklet References
};

// Whether `actions` may be asked of a store verify: 0, or no bit outside 0x17FFF.
bool sq_verify_actions_valid(uint64_t actions);
// The name of one action bit ("Clusters", ... "Chunklet References Online (resume)");
// NULL for anything else. Static text.
const char *sq_verify_action_name(uint64_t action);
// "Data", "Index", "Full" for exactly 71, 79, 127; NULL otherwise.
const char *sq_verify_depth_name(uint64_t actions);

// A request that a remote peer may send and the driver cannot run: both online
// reference bits, or a cluster list with the resume bit alone. Code 8 with the reason;
// NULL when the request is sound.
[[nodiscard]] errstack_t *sq_verify_check_request(uint64_t actions, const array_t *clusters);

// Joins two results of verify steps: NULL and X give X; a first result of code 5 or 6
// gives way to a second of another code; otherwise the first wins. The loser is freed.
[[nodiscard]] errstack_t *sq_verify_join_errors(errstack_t *first, errstack_t *second);

// The observation function of "Verify Status": `context` is the `int` status.
// "OK", "Corrupt", "Error"; another value writes "Unavailable" and returns code -1
// "Unknown Verify Status.".
errstack_t *sq_verify_status_text(void *context, char *buffer);
// Rewrites "Verification Completed", "Currently Verifying" and "Verification Pending"
// for the action set with `current` the item now running (0: "Initialising").
void sq_verify_status_update(tl_observe_t *observe, uint64_t actions, uint64_t current);

// A store verify with observations on the transaction's observe object (when it has
// one). `clusters` (u32 numbers, borrowed, may be NULL) and `skip_compact` matter only
// for the reference actions. `*status`: 0 OK, 1 a BLOB was corrupt, 2 the verify
// failed (the error then carries "Error verifying the repository."). An action set that
// `sq_verify_actions_valid` rejects asserts "Unknown verify actions.". REQUIRES: the
// transaction is not in an operation.
[[nodiscard]] errstack_t *sq_verify_pool(sq_transaction *transaction, log_t *log, uint64_t actions,
                                         bool skip_compact, const array_t *clusters, int *status);
// The driver itself (no observations of its own beyond the status texts). Code 10019
// "Repository verify operation is already running." while another store verify runs.
// On success SQ_STATES_UNCLEAN_SHUTDOWN is cleared, but only when the master journal
// has nothing left to recover.
[[nodiscard]] errstack_t *sq_verify_run(sq_transaction *transaction, log_t *log, uint64_t actions,
                                        bool skip_compact, const array_t *clusters, int *status);
// Whether a message a store verify logged at `level` tells of damage found or fixed
// (and so turns an OK status into Corrupt): Warning and above, except the warnings that
// describe the store's surroundings rather than its data (foreign files, deprecated
// settings, caches or an index too small for the load, throttled work, a full volume).
bool sq_verify_message_is_finding(log_level level, const char *message);
// Verifies every stored instance of the tag (tag-width bytes); `*valid` is set when
// at least one is intact. A corrupt BLOB is no error. Errors: 7 on an analysis store,
// 5 for a tag not stored, others with "Error verifying BLOB %s." on top.
[[nodiscard]] errstack_t *sq_verify_blob(sq_transaction *transaction, log_t *log, const uint8_t *tag,
                                         bool *valid);

// The background BLOB pass's check of one opened BLOB: its chunklet list against the
// clusters the cluster table flags corrupt, without statistics. Code 6 when it is
// corrupt.
[[nodiscard]] errstack_t *sq_verify_blob_fast_check(log_t *log, sq_cluster_view_t *view, sq_blob_t *blob);

// After an unclean stop: verifies the clusters and BLOBs the master journal recorded
// (all of them when it asks for a full recovery), removes partially deleted BLOBs,
// writes the modified clusters and runs the integrity check-point, which clears the
// journals and the unclean state. The first failure ends it and leaves both.
// `*status` as for a store verify. REQUIRES: the caller holds the store to itself.
[[nodiscard]] errstack_t *sq_verify_recovery(sq_strathom *strathom, log_t *log, sq_cluster_view_t *view,
                                             sq_master_journal_t *master, tl_observe_t *observe, int *status);
// Brings the "compact" cluster-table flags into line after a settings change.
[[nodiscard]] errstack_t *sq_verify_reuse_table(sq_strathom *strathom, log_t *log, sq_cluster_view_t *view,
                                                tl_observe_t *observe);
// Deletes the BLOBs left with no reference by a delete that was cut short. Code 6 and
// 17 of one BLOB are logged and skipped; 10017 on termination.
[[nodiscard]] errstack_t *sq_verify_remove_partial_blobs(sq_strathom *strathom, log_t *log);
// After a complete store-wide cluster pass: the pass's states (store compact clusters,
// the pending upgrade marks, the cluster table verify state) are brought up to date.
[[nodiscard]] errstack_t *sq_verify_finish_cluster_pass(sq_strathom *strathom, log_t *log);
