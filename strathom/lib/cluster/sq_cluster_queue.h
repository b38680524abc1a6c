// Cluster queue: the write-behind stage between the cluster cache and the disk.
// Header writes are appended to the cluster header log and body writes, truncations,
// allocation shrinks and temporary settles go to the body tree on background threads
// "clu_queue_bg"; callers return once their data is queued. A read of a cluster with
// a write waiting is served from the queued data; a write of a cluster with a write
// waiting merges into it. The queue bounds the bytes it holds (ClusterQueueSize),
// keeps failed writes with their data and retries them, and a flush waits until
// everything queued is on disk. An idle worker does what the header log's syncs left
// for later (giving back space).
//
// One mutex guards the whole queue; disk work runs with it released, and the
// registry keeps every other operation on the same cluster out meanwhile. All
// operations are safe from any thread. Results: NULL or an error stack owned by the
// caller. Misuse is an assertion of module "sq_cluster_queue".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cluster_body_t;
struct sq_cluster_body_tree_t;
struct sq_cluster_queue_t;
struct sq_cluster_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;

// One header to append, the form in which the cluster header log takes them: the
// block is one log entry whose first 64 bytes are left for the entry header.
struct sq_cluster_header_log_item_t {
    uint32_t cluster;
    uint32_t reserved;  // 0
    uint8_t *block;     // mem_alloc'ed, one entry's size
    uint32_t rewrite_count;
    uint32_t flags;
};

// What the queue needs of the cluster header log. Calls come from the queue's
// threads, header appends one at a time in queue order.
class sq_cluster_queue_header_log_t {
public:
    virtual ~sq_cluster_queue_header_log_t() = default;
    // Bytes of one log entry.
    virtual uint64_t entry_size() = 0;
    // The cluster's header serialised into a new block (mem_alloc, the caller's).
    [[nodiscard]] virtual errstack_t *serialise(log_t *log, sq_cluster_t *cluster, uint8_t **block) = 0;
    // A cluster (from the cluster pool, incomplete) rebuilt from a block.
    [[nodiscard]] virtual errstack_t *rebuild(log_t *log, const uint8_t *block, sq_cluster_t **cluster) = 0;
    [[nodiscard]] virtual errstack_t *append(log_t *log, const sq_cluster_header_log_item_t *items, uint64_t count) = 0;
    // The cluster's header as the log holds it.
    [[nodiscard]] virtual errstack_t *read(log_t *log, uint32_t cluster, sq_cluster_t **out) = 0;
    [[nodiscard]] virtual errstack_t *sync(log_t *log) = 0;
    // Work a sync left for later (giving back space), done by an idle worker; true
    // when there was any.
    virtual bool tidy(log_t *log) {
        (void)log;
        return false;
    }
};

// Entry types; names as printed.
enum : uint32_t {
    SQ_CLUSTER_QUEUE_BODY_READ = 0,
    SQ_CLUSTER_QUEUE_HEADER_READ = 1,
    SQ_CLUSTER_QUEUE_BODY_RANDOM = 2,
    SQ_CLUSTER_QUEUE_BODY_TRUNCATE = 3,
    SQ_CLUSTER_QUEUE_HEADER_WRITE = 4,
    SQ_CLUSTER_QUEUE_BODY_WRITE = 5,
    SQ_CLUSTER_QUEUE_BODY_SHRINK = 6,
    SQ_CLUSTER_QUEUE_TEMP_DELETE = 7,
};
const char *sq_cluster_queue_type_name(uint32_t type);

// A queue over `tree` and `header_log` (both borrowed) with ClusterQueueThreadCount
// workers, in `*out`.
[[nodiscard]] errstack_t *sq_cluster_queue_create(log_t *log, sq_cluster_body_tree_t *tree,
                                                  sq_cluster_queue_header_log_t *header_log,
                                                  sq_statistics_t *statistics, sq_settings *settings,
                                                  sq_states *states, sq_cluster_queue_t **out);
// Waits for pending work, stops the workers and frees the queue. Writes still in
// error are dropped with a Warning each, and the result then names them (code of the
// first failure), so that the store's close fails instead of losing data silently.
[[nodiscard]] errstack_t *sq_cluster_queue_destroy(sq_cluster_queue_t *queue, log_t *log);

// Queues the cluster's header. Without `wait` a write that would have to wait fails
// with code 17 "Entry type: header write block.".
[[nodiscard]] errstack_t *sq_cluster_queue_write_header(sq_cluster_queue_t *queue, sq_cluster_t *cluster, bool wait,
                                                        log_t *log);
// Queues `body` (the queue takes it) as the cluster's body; the cluster's body length
// must be the body's ("Cluster size/length mismatch.") and a multiple of the transfer
// size ("Cluster body is improperly sized."). On failure the body is still the
// caller's.
[[nodiscard]] errstack_t *sq_cluster_queue_write_body(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster,
                                                      sq_cluster_body_t *body, bool shrink_allocate, bool safe,
                                                      bool wait);
// Queues the cluster's header, waits until it is appended (doing it on the calling
// thread when it can) and syncs the header log: on return the header is on disk.
[[nodiscard]] errstack_t *sq_cluster_queue_write_header_durably(sq_cluster_queue_t *queue, log_t *log,
                                                                sq_cluster_t *cluster);
// Queues cutting the body file to the cluster's body length.
[[nodiscard]] errstack_t *sq_cluster_queue_truncate_body(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster);
[[nodiscard]] errstack_t *sq_cluster_queue_shrink_allocation(sq_cluster_queue_t *queue, log_t *log,
                                                             sq_cluster_t *cluster);
[[nodiscard]] errstack_t *sq_cluster_queue_delete_temporary(sq_cluster_queue_t *queue, log_t *log,
                                                            sq_cluster_t *cluster);
// The cluster's body into the empty `body`, from a queued write or from disk.
[[nodiscard]] errstack_t *sq_cluster_queue_read_body(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster,
                                                     sq_cluster_body_t *body);
// The cluster with its header in `*out` (the caller's, from the cluster pool).
[[nodiscard]] errstack_t *sq_cluster_queue_read_header(sq_cluster_queue_t *queue, log_t *log, uint32_t cluster,
                                                       sq_cluster_t **out);
// A range of the body; bytes not there read as 0xFE.
[[nodiscard]] errstack_t *sq_cluster_queue_read_range(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster,
                                                      uint64_t offset, uint64_t length, void *destination,
                                                      uint64_t *read);
// True when a write of the cluster is registered.
bool sq_cluster_queue_is_queued(sq_cluster_queue_t *queue, uint32_t cluster);
// Retries every failed write, waits until nothing is pending or active, then returns
// the first failure left or syncs the header log and the body tree.
[[nodiscard]] errstack_t *sq_cluster_queue_flush(sq_cluster_queue_t *queue);
// Waits for the cluster's header writes and syncs the header log while its body writes
// (each synced by the body tree) go on, then waits for those and syncs the body tree: a
// commit waits for the slower sync, not for both in turn. A failed write is retried
// once, then its error is returned.
[[nodiscard]] errstack_t *sq_cluster_queue_flush_cluster(sq_cluster_queue_t *queue, uint32_t cluster);
// The same for every u32 cluster of `clusters` ("Array is not an array of cluster
// numbers."), headers before bodies, stopping at the first error.
[[nodiscard]] errstack_t *sq_cluster_queue_flush_clusters(sq_cluster_queue_t *queue, array_t *clusters);
// Samples the pending and active writes up to `samples` times one second apart; true
// when the last sample is below the first.
bool sq_cluster_queue_is_progressing(sq_cluster_queue_t *queue, uint32_t samples);
// Bytes the queue holds: entries, queued data and the queue record.
uint64_t sq_cluster_queue_memory_size(sq_cluster_queue_t *queue);
