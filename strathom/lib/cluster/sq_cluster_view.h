// Cluster view: one operation's window on the cluster cache. Through it an
// operation checks clusters out and in, finds a cluster in which to store a new
// chunklet (taking cluster numbers from the allocator in batches and testing each
// candidate on its header before loading its body), remembers which clusters it
// modified so that it writes them back together, and reaches the cache's
// cluster-level operations.
//
// Clusters the view takes from the allocator are recorded as open in the session
// journal before anything is stored into them, and as closed when the view gives
// them back; once written back, the journal forgets them.
//
// Concurrency: the threads of one operation may share a view. The modified set and
// the dirty flag are guarded by the "cluster view mutex" (taken before any cluster
// lock, which is then only tried); the allocated set and the current cluster belong
// to the thread that stores. Results: NULL or an error stack owned by the caller.
// Misuse is an assertion of module "sq_cluster_view".
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "base/tl_types.h"
#include "engine/sq_session_journal.h"

#include "cluster/sq_cluster_cache.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_budget_t;
struct sq_cluster_allocator_t;
struct sq_cluster_context_t;
struct sq_cluster_read_request_t;
struct tl_quarantine_event_t;
struct sq_cluster_table_t;
struct sq_cluster_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_mutex_t;

constexpr uint32_t SQ_CLUSTER_VIEW_MAGIC1 = 0x822D442B;
constexpr uint32_t SQ_CLUSTER_VIEW_MAGIC2 = 0xC503E396;
constexpr uint32_t SQ_CLUSTER_VIEW_DEAD1 = 0x7DD2BBD4;
constexpr uint32_t SQ_CLUSTER_VIEW_DEAD2 = 0x3AFC1C69;

// Check-out status of a store candidate.
enum : uint32_t {
    SQ_CLUSTER_VIEW_USABLE = 0,         // room, no such chunklet; returned complete
    SQ_CLUSTER_VIEW_HAS_CHUNKLET = 1,   // holds the full hash; returned complete
    SQ_CLUSTER_VIEW_NOT_REUSABLE = 2,   // cannot take the chunklet, or corrupt
    SQ_CLUSTER_VIEW_COLLISION = 3,      // another chunklet with the same partial hash
    SQ_CLUSTER_VIEW_CHECKOUT_ERROR = 4  // no cluster
};

// "cluster view". Fields belong to this module.
struct sq_cluster_view_t {
    uint32_t magic1;
    sq_cluster_cache_t *cache;           // borrowed
    sq_statistics_t *statistics;         // borrowed; may be NULL
    sq_session_journal *journal;         // borrowed; NULL: nothing is journalled
    sq_cluster_allocator_t *allocator;   // the cache's
    sq_cluster_table_t *table;           // the cache's; may be NULL
    uint64_t modified_capacity;          // grows by doubling
    tl_mutex_t *mutex;                   // "cluster view mutex"
    std::unordered_set<uint32_t> modified;
    uint32_t batch;                      // ClusterAllocateBatchCount_
    array_t *allocated;                  // u32: given by the allocator, open in the journal
    uint32_t current;                    // the cluster being filled, 0 for none
    uint8_t dirty;                       // the modified set may be non-empty
    uint8_t compact;                     // StoreCompactClusters was 1 at creation
    uint8_t reference_verification;      // the online reference verification was busy
    // The cluster the last chunklet reads asked (high half, 0 for none) and how many reads in a
    // row asked it (low half).
    std::atomic<uint64_t> last_reads{0};
    uint32_t magic2;
};

// Asserts "Cluster view is NULL.", "Magic1.", "Magic2.".
void sq_cluster_view_check(const sq_cluster_view_t *view);
// A view on `cache` (borrowed, as are the rest) in `*out`. `journal` may be NULL for
// operations that store nothing.
[[nodiscard]] errstack_t *sq_cluster_view_create(log_t *log, sq_cluster_cache_t *cache, sq_settings *settings,
                                                 sq_statistics_t *statistics, sq_states *states,
                                                 sq_session_journal *journal, sq_cluster_view_t **out);
// Frees the view. Clusters still allocated assert "Clusters are still allocated.".
void sq_cluster_view_destroy(sq_cluster_view_t *view);

// The cache's check-out (flags of sq_cluster_cache.h).
[[nodiscard]] errstack_t *sq_cluster_view_check_out(sq_cluster_view_t *view, log_t *log, uint32_t number,
                                                    uint32_t flags, sq_cluster_t **out);
[[nodiscard]] errstack_t *sq_cluster_view_check_out_budgeted(sq_cluster_view_t *view, log_t *log,
                                                             sq_blob_budget_t *budget, uint32_t number,
                                                             uint32_t flags, sq_cluster_t **out);
// The cache's check-in; a cluster modified before it joins the modified set.
[[nodiscard]] errstack_t *sq_cluster_view_check_in(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster,
                                                   uint32_t flags);

// A checked-out, complete cluster in which to store the chunklet of `hash` in
// `*out`, or, with `look`, the cluster that already holds it (`*has_chunklet` set).
// Candidates are the allocated clusters, then fresh allocator batches; unusable
// ones are given back as not reusable.
[[nodiscard]] errstack_t *sq_cluster_view_get_store_cluster(sq_cluster_view_t *view, log_t *log,
                                                            const uint8_t *hash, bool look, sq_cluster_t **out,
                                                            bool *has_chunklet);
// Gives a checked-out cluster of the allocated set back as not reusable (written
// back at once, closed in the journal); a modified one joins the modified set.
// "Cluster %u is not in cluster array." when it was not allocated to the view.
[[nodiscard]] errstack_t *sq_cluster_view_release_cluster(sq_cluster_view_t *view, log_t *log,
                                                          sq_cluster_t *cluster);
// Gives every allocated cluster back (the current one to be remembered for a later
// view) and closes them in the journal.
[[nodiscard]] errstack_t *sq_cluster_view_complete(sq_cluster_view_t *view, log_t *log);
// Completes the view (also when nothing was modified: the allocated clusters are
// closed in the session journal), then writes back the modified set and waits until
// it is durable; the journal then forgets those clusters. On failure the clusters
// stay in the modified set.
[[nodiscard]] errstack_t *sq_cluster_view_write_modified(sq_cluster_view_t *view, log_t *log);
// The same in two halves, so that the caller's own durable work runs beside the
// clusters' writes and syncs. The start completes the view (the allocated clusters go
// back to the allocator only at the end, once their writes are over), queues the
// modified set's writes and starts the wait for them and their syncs on a thread of its own
// (tl_deferred_sync_start_apart; run at once when the process keeps no sync thread,
// and never queued behind the other syncs of that thread); it never fails, its
// errors are kept for the end. The end waits, does the rest of the write and returns
// its result, freeing `write`. The view must not be used between the two, and every
// start must be ended.
struct sq_cluster_view_write_t;
sq_cluster_view_write_t *sq_cluster_view_write_modified_start(sq_cluster_view_t *view, log_t *log);
[[nodiscard]] errstack_t *sq_cluster_view_write_modified_end(sq_cluster_view_t *view, log_t *log,
                                                             sq_cluster_view_write_t *write);
// Brings the allocator's reuse state and the cluster-table flags 0x2, 0x4, 0x8 and
// 0x10 in line with the checked-out cluster's header, logging each stale flag at
// Debug. Stops at the first error.
[[nodiscard]] errstack_t *sq_cluster_view_correct_stale_flags(sq_cluster_view_t *view, log_t *log,
                                                              sq_cluster_t *cluster);

// The cache's filter pass over cluster `number`; a cluster it modified joins the
// modified set.
[[nodiscard]] errstack_t *sq_cluster_view_filter(sq_cluster_view_t *view, log_t *log,
                                                 sq_cluster_cache_chunklet_filter_t *filter, uint32_t number,
                                                 sq_statistics_t *statistics, bool keep, bool *inserted);

// Forwarded to the cache's operations on a checked-out cluster (sq_cluster_cache.h).
[[nodiscard]] errstack_t *sq_cluster_view_delete_temporary_body(sq_cluster_view_t *view, log_t *log,
                                                                sq_cluster_t *cluster);
[[nodiscard]] errstack_t *sq_cluster_view_complete_cluster(sq_cluster_view_t *view, log_t *log,
                                                           sq_cluster_t *cluster);
// Compaction, also dropping the freed chunklets from the cache index when it holds any.
[[nodiscard]] errstack_t *sq_cluster_view_compact(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster,
                                                  uint64_t *freed, bool *done);
[[nodiscard]] errstack_t *sq_cluster_view_verify_cluster(sq_cluster_view_t *view, log_t *log,
                                                         sq_cluster_context_t *context, sq_cluster_t *cluster,
                                                         bool full, bool *rebuilt);
[[nodiscard]] errstack_t *sq_cluster_view_get_chunklets(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster,
                                                        uint64_t request_value, void *extractor_context,
                                                        sq_cluster_read_request_t *requests, uint32_t count);
// The cluster's header log entry (and the log around it) into `event`.
[[nodiscard]] errstack_t *sq_cluster_view_attach_log_entry(sq_cluster_view_t *view, log_t *log,
                                                           tl_quarantine_event_t *event, uint32_t number);
// Forwarded getters.
uint64_t sq_cluster_view_index_lookup(sq_cluster_view_t *view, const uint8_t *hash, array_t *clusters);
uint64_t sq_cluster_view_index_get_size(sq_cluster_view_t *view);
uint32_t sq_cluster_view_get_cluster_count(sq_cluster_view_t *view);
uint32_t sq_cluster_view_get_highest_cluster(sq_cluster_view_t *view);
// Notes that chunklets of cluster `number` are about to be read through the view: true
// when the two reads before asked the same cluster. Consecutive BLOBs a tree's backup
// stored together share their clusters; a retrieve that meets the cluster of the ones
// before loads its whole body into the cache's body cache instead of reading one more
// stretch of it. Two in a row are not enough: small reads at random places of one large
// BLOB meet the cluster before once in as many reads as the BLOB has clusters, and each
// such load would read a whole body for one chunklet.
bool sq_cluster_view_note_read(sq_cluster_view_t *view, uint32_t number);
uint32_t sq_cluster_view_get_counts(sq_cluster_view_t *view, uint64_t *pool_size, bool *index_in_use);
void sq_cluster_view_get_memory_usage(sq_cluster_view_t *view, sq_cluster_cache_memory_t *usage);
// Bytes on disk of the cluster table, the header log and its index.
uint64_t sq_cluster_view_get_disk_size(sq_cluster_view_t *view);
// The cluster's header log slot (SQ_CLUSTER_HEADER_LOG_NONE when unknown); without a
// header log the slot is 0 and an error says so.
[[nodiscard]] errstack_t *sq_cluster_view_get_log_offset(sq_cluster_view_t *view, uint32_t number, uint64_t *slot);

// Cluster-table flag test: any (`all` false) or every flag of `flags`.
[[nodiscard]] errstack_t *sq_cluster_view_test_table_flags(sq_cluster_view_t *view, uint32_t number, uint8_t flags,
                                                           bool all, bool *result);
bool sq_cluster_view_reference_verification_busy(const sq_cluster_view_t *view);
sq_cluster_cache_t *sq_cluster_view_get_cluster_cache(const sq_cluster_view_t *view);
// Clusters in the modified set now (for reports and tests).
uint64_t sq_cluster_view_get_modified_count(sq_cluster_view_t *view);

// The cache seen by the session journal: a cluster is written when the cache says
// so, and writing out a set of clusters writes them back and waits for them.
class sq_cluster_view_journal_clusters_t final : public sq_session_journal_clusters_t {
public:
    explicit sq_cluster_view_journal_clusters_t(sq_cluster_cache_t *cache) : cache_(cache) {}
    bool is_active() override { return true; }
    bool is_written(uint32_t cluster) override;
    [[nodiscard]] errstack_t *write_out(log_t *log, const array_t *clusters) override;

private:
    sq_cluster_cache_t *cache_;
};
