// Cluster header log: the newest serialised header of every cluster, one per
// slot of the disk array "<directory>cluster_headers", written strictly
// forwards and circularly. The cluster header index (owned) maps each cluster
// to the slot of its newest entry and each slot back; a slot the index does not
// map is dead and may be overwritten. Before the tail reaches a live entry, the
// entry is moved: read back from the head and rewritten at the tail together
// with (or instead of) new entries.
//
// Slot layout: 64-byte entry header (sq_cluster_header_log_header.h), then the
// serialised cluster header; the rest of the slot is not interpreted.
//
// Positions: T the next slot to write (state 15), H the first mapped slot at or
// after T (NO_SLOT when nothing is mapped), M the circular length (never
// shrinks), L the slots on disk, N the next time stamp (state 16 = N - 1).
// Available space A is M without H, else the distance from T forwards to H.
//
// Concurrency: one mutex "cluster header log mutex" guards positions, the
// in-flight set and the index calls made here. Appends are serialised by their
// caller (a nested one asserts); disk reads and writes run with the mutex
// released, the in-flight set keeping header reads of the same cluster out
// while its slot is rewritten. Reads of headers may run on any thread
// concurrently with appends.
//
// Results: NULL or an error stack owned by the caller. Misuse is an assertion
// of module "sq_cluster_header_log".
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/tl_types.h"
#include "cluster/sq_cluster_queue.h"

struct errstack_t;
struct log_t;
struct sq_cluster_body_tree_t;
struct sq_cluster_cache_t;
struct sq_cluster_header_index_t;
struct sq_cluster_pool_t;
struct sq_cluster_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_buffered_disk_array_t;
struct tl_disk_array_t;
struct tl_mutex_t;
struct tl_quarantine_t;
struct tl_quarantine_event_t;
struct condition_t;
struct sq_cluster_header_log_reader_t;

constexpr uint32_t SQ_CLUSTER_HEADER_LOG_MAGIC1 = 0x77A78EB8;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_MAGIC2 = 0x0399DA3E;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_DEAD1 = 0x88587147;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_DEAD2 = 0xFC6625C1;
constexpr uint64_t SQ_CLUSTER_HEADER_LOG_NONE = 0xFFFFFFFF;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_REWRITE_MAX = 0xFFFFFFFE;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN = 0xFFFFFFFF;

// States of an entry record (sq_cluster_header_log_item_t::reserved).
enum : uint32_t {
    SQ_CLUSTER_HEADER_LOG_ITEM_NORMAL = 0,
    SQ_CLUSTER_HEADER_LOG_ITEM_NEW = 1,    // cluster the index does not know yet
    SQ_CLUSTER_HEADER_LOG_ITEM_DUMMY = 2,  // padding slot of an index rebuild
};

// "cluster header log" in the object-type registry. Fields belong to this
// module.
struct sq_cluster_header_log_t {
    uint32_t magic1;
    sq_cluster_body_tree_t *bodies;  // borrowed; may be NULL (no body reconstruction)
    sq_cluster_pool_t *pool;         // borrowed
    tl_quarantine_t *quarantine;     // borrowed; may be NULL
    sq_settings *settings;           // borrowed
    sq_states *states;               // borrowed
    sq_statistics_t *statistics;     // borrowed; may be NULL
    bool analysis_pool;
    tl_mutex_t *mutex;  // "cluster header log mutex"
    condition_t *condition;
    bool appending;
    std::unordered_set<uint32_t> in_flight;  // clusters whose slot is being read or written
    sq_cluster_header_index_t *index;        // owned
    uint64_t entry_size;                     // E
    uint64_t log_count;                      // L
    uint64_t max_entries;                    // M
    uint32_t buffer_slots;                   // B
    tl_disk_array_t *array;                  // owned
    tl_buffered_disk_array_t *view;          // owned
    uint32_t low;
    uint32_t critical;
    uint32_t rewrite_ratio;
    uint32_t grades;
    uint32_t settings_changed;  // atomic
    uint32_t max_gap;
    uint64_t tail;        // T
    uint64_t head;        // H
    uint64_t guard;       // G
    uint64_t time_stamp;  // N
    bool roll_over_dump;
    std::string dump_directory;
    uint64_t forensics;  // forensics events collected (also when no quarantine is set); added to atomically
    sq_cluster_header_log_reader_t *reader;  // owned; NULL while no read-ahead thread runs
    // Slots that died since the last flush began. Their disk space is given back once
    // a flush has made the entries that replaced them durable, so that the log's
    // allocation follows its live clusters, not the number of appends.
    std::vector<uint64_t> died;
    // Lists of `died` that a commit's flush made releasable, with the time stamp, tail
    // and M read when that flush began; their space is given back later, off the
    // commit's path (sq_cluster_header_log_release_pending), oldest first.
    struct releasable_t {
        std::vector<uint64_t> slots;
        uint64_t stamp, tail, m;
    };
    std::vector<releasable_t> releasable;
    uint64_t releasable_slots;  // slots in `releasable`
    uint64_t writing_count;  // slots being written at T with the mutex released, 0 when none
    uint32_t magic2;
};

// Asserts "Cluster header log is NULL.", "Cluster header log MAG1.", "Cluster
// header log MAG2.".
void sq_cluster_header_log_check(const sq_cluster_header_log_t *chl, uint32_t strength);
// Code 9 when the critical threshold is not below the low one, or the buffer is
// smaller than one slot.
[[nodiscard]] errstack_t *sq_cluster_header_log_check_settings(sq_settings *settings, sq_states *states);
// The settings check, then the empty disk array of a new store.
[[nodiscard]] errstack_t *sq_cluster_header_log_create_on_disk(sq_statistics_t *statistics, log_t *log,
                                                               sq_settings *settings, sq_states *states,
                                                               const char *directory);
// Opens the log: finds the true tail and time stamp, opens the index
// (rebuilding what it lacks from the log), makes room when in critical low
// space and reconciles the highest cluster with the body count. Exactly one of
// the result and `*out` is set.
[[nodiscard]] errstack_t *sq_cluster_header_log_open(sq_cluster_body_tree_t *bodies, sq_cluster_pool_t *pool,
                                                     tl_quarantine_t *quarantine, log_t *log, sq_settings *settings,
                                                     sq_states *states, sq_statistics_t *statistics,
                                                     const char *directory, sq_cluster_header_log_t **out);
// Starts the read-ahead thread "CHL_read" (done by open): while the log is in
// low space and an appender wakes it, it reads live entries from the head into
// a buffer of `ClusterHeaderBufferSize`, one disk read per run of slots (dead
// gaps up to `RetrieveMaxGapSize` read through), holding each run's clusters
// in flight. A read error stays pending until the next append returns it.
// Returns once the thread waits for work; code 10009 when it cannot start.
[[nodiscard]] errstack_t *sq_cluster_header_log_start_reader(sq_cluster_header_log_t *chl, log_t *log);
// Lets the read-ahead thread take the headers of clusters that `cache` holds clean
// instead of reading their slots (entries so taken carry rewrite count 0), or stops
// it doing so. Both wait until the thread sleeps; nothing without a thread.
void sq_cluster_header_log_attach_cache(sq_cluster_header_log_t *chl, sq_cluster_cache_t *cache);
void sq_cluster_header_log_detach_cache(sq_cluster_header_log_t *chl);
// Stops and joins the thread and drops what it buffered (a pending error
// included). No append may run concurrently. Does nothing without a thread.
void sq_cluster_header_log_stop_reader(sq_cluster_header_log_t *chl);
// Stops the read-ahead thread, syncs the array, closes index and array and frees the log (in any case).
[[nodiscard]] errstack_t *sq_cluster_header_log_close(sq_cluster_header_log_t *chl, log_t *log);

// Appends `count` entries (blocks stay the caller's). Entries already written
// stay written when a later write fails.
[[nodiscard]] errstack_t *sq_cluster_header_log_append(sq_cluster_header_log_t *chl, log_t *log,
                                                       sq_cluster_header_log_item_t *items, uint64_t count);
// A new E-byte block (mem_alloc, the caller's) with the cluster's serialised
// header at byte 64.
uint8_t *sq_cluster_header_log_make_entry(sq_cluster_header_log_t *chl, sq_cluster_t *cluster);
// A cluster from the pool loaded from the serialised header of `block`. Damage
// (code 6), or a header naming another cluster, is an error, never an
// assertion.
[[nodiscard]] errstack_t *sq_cluster_header_log_parse_entry(sq_cluster_header_log_t *chl, uint32_t cluster,
                                                            const uint8_t *block, sq_cluster_t **out);
uint64_t sq_cluster_header_log_get_entry_size(const sq_settings *settings, sq_states *states);
// Returns once every slot written so far is durable; with `flush_index` the
// index's pending records are written and synced too.
[[nodiscard]] errstack_t *sq_cluster_header_log_flush(sq_cluster_header_log_t *chl, log_t *log, bool flush_index);
// The flush a commit waits for: the slots are made durable, and the space of the slots
// that died before it is left for sq_cluster_header_log_release_pending (given back
// at once only when many are waiting).
[[nodiscard]] errstack_t *sq_cluster_header_log_flush_slots(sq_cluster_header_log_t *chl, log_t *log);
// Gives back the space the commits' flushes left to give back; true when there was any.
bool sq_cluster_header_log_release_pending(sq_cluster_header_log_t *chl, log_t *log);
void sq_cluster_header_log_settings_changed(sq_cluster_header_log_t *chl);
uint32_t sq_cluster_header_log_get_cluster_count(sq_cluster_header_log_t *chl);
uint32_t sq_cluster_header_log_get_highest_cluster(sq_cluster_header_log_t *chl);
uint64_t sq_cluster_header_log_get_offset(sq_cluster_header_log_t *chl, uint32_t cluster);
uint64_t sq_cluster_header_log_get_disk_size(sq_cluster_header_log_t *chl);
// Bytes held in memory: the slots buffered by the read-ahead thread plus the
// index's maps.
uint64_t sq_cluster_header_log_get_memory_usage(sq_cluster_header_log_t *chl);
sq_cluster_header_index_t *sq_cluster_header_log_get_index(sq_cluster_header_log_t *chl);
// Member file path and byte position of the cluster's slot; false when unknown.
// Asserts "Invalid cluster number." for 0.
bool sq_cluster_header_log_locate_entry(sq_cluster_header_log_t *chl, uint32_t cluster, std::string *path,
                                        uint64_t *position);
// ClusterHeaderVersion_ (2); anything else asserts.
int64_t sq_cluster_header_log_check_version(const sq_settings *settings);

// Available space and the rewrite factor, for callers that report or test the
// space rules; both under the log mutex.
uint64_t sq_cluster_header_log_available(sq_cluster_header_log_t *chl);
uint32_t sq_cluster_header_log_rewrite_factor(sq_cluster_header_log_t *chl, uint64_t available);

// Reads `count` consecutive slots from `first` into `buffer` (count x E bytes).
[[nodiscard]] errstack_t *sq_cluster_header_log_read_slots(sq_cluster_header_log_t *chl, log_t *log, uint64_t first,
                                                           uint64_t count, void *buffer);
// The clusters (ascending, each once) of the entries written from time stamp `since`
// on, found by reading those entries back from the tail; `*complete` is false when
// they cannot be told that way (`since` 0 or ahead of the log, more entries than the
// log holds, or a slot that does not hold the entry expected while a cluster's newest
// entry lives there), and the caller must then look at every cluster. Slots whose
// clusters were written again later hold nothing the caller needs: they may read empty.
[[nodiscard]] errstack_t *sq_cluster_header_log_clusters_since(sq_cluster_header_log_t *chl, log_t *log,
                                                               uint64_t since, std::vector<uint32_t> *clusters,
                                                               bool *complete);
// The cluster's header (a pool cluster, incomplete, the caller's), repaired
// from its body when the slot is missing or corrupt; an unknown cluster without
// a body reads as empty.
[[nodiscard]] errstack_t *sq_cluster_header_log_read_cluster(sq_cluster_header_log_t *chl, log_t *log, uint32_t cluster,
                                                             sq_cluster_t **out);
// The same, then the body: the cluster comes back complete. With `repair` a body
// whose length disagrees with the header has the header rebuilt from it (as a
// repairing read of the cluster cache does) instead of failing with code 6.
[[nodiscard]] errstack_t *sq_cluster_header_log_read_cluster_with_body(sq_cluster_header_log_t *chl, log_t *log,
                                                                       uint32_t cluster, bool repair,
                                                                       sq_cluster_t **out);
// Captures a forensics event (settings, states, statistics, the entry and a
// slice of the log around the slot); failures are logged at Warning and
// dropped.
void sq_cluster_header_log_collect_forensics(sq_cluster_header_log_t *chl, log_t *log, const char *description,
                                             uint32_t cluster, uint64_t slot, const uint8_t *entry);
// Adds the store's serialised settings, states and statistics (each may be NULL) to a
// forensics event. NULL, or the first failure (the caller's).
[[nodiscard]] errstack_t *sq_cluster_header_log_attach_store_state(tl_quarantine_event_t *event, sq_settings *settings,
                                                                   sq_states *states, sq_statistics_t *statistics,
                                                                   log_t *log);
// Adds the cluster's current slot to an existing event as "original cluster
// header log entry for cluster %u" (0 bytes, with a note, when the index does
// not know the cluster), and with `slice` the log region around the slot. The
// slot is read without repair, holding the cluster in flight.
[[nodiscard]] errstack_t *sq_cluster_header_log_attach_to_quarantine(sq_cluster_header_log_t *chl,
                                                                     tl_quarantine_event_t *event, uint32_t cluster,
                                                                     bool slice, log_t *log);

// The log behind the cluster queue's header-log seam.
class sq_cluster_header_log_adapter_t final : public sq_cluster_queue_header_log_t {
public:
    explicit sq_cluster_header_log_adapter_t(sq_cluster_header_log_t *chl) : chl_(chl) {}
    uint64_t entry_size() override;
    [[nodiscard]] errstack_t *serialise(log_t *log, sq_cluster_t *cluster, uint8_t **block) override;
    [[nodiscard]] errstack_t *rebuild(log_t *log, const uint8_t *block, sq_cluster_t **cluster) override;
    [[nodiscard]] errstack_t *append(log_t *log, const sq_cluster_header_log_item_t *items, uint64_t count) override;
    [[nodiscard]] errstack_t *read(log_t *log, uint32_t cluster, sq_cluster_t **out) override;
    [[nodiscard]] errstack_t *sync(log_t *log) override;
    bool tidy(log_t *log) override;

private:
    sq_cluster_header_log_t *chl_;
};

// ---- Internal: shared by the log's source files
// ---------------------------------
namespace sq_chl {
// Slots of a setting's size, rounded up.
uint64_t slots_of(sq_cluster_header_log_t *chl, int setting);
uint64_t available(const sq_cluster_header_log_t *chl);
void update_max_entries(sq_cluster_header_log_t *chl, uint64_t new_clusters);
// Rolls T over to 0 when it reached M (under the mutex).
void roll_over(sq_cluster_header_log_t *chl, log_t *log);
// Writes `moved` entries then `fresh` ones as one run at T; the mutex is held
// on entry and exit (released around the disk write).
[[nodiscard]] errstack_t *write_run(sq_cluster_header_log_t *chl, log_t *log, sq_cluster_header_log_item_t *items,
                                    uint64_t moved, uint64_t count, bool lock_clusters);
// Reads up to `limit` candidate slots from the head (gap rule), prepares the
// live ones for their move into `items` (blocks point into `buffer`). `*dead`
// counts slots met dead. Mutex held on entry and exit.
[[nodiscard]] errstack_t *take_from_head(sq_cluster_header_log_t *chl, log_t *log, uint64_t limit,
                                         std::vector<uint8_t> &buffer, std::vector<sq_cluster_header_log_item_t> &items,
                                         bool lock_clusters);
// Moves entries from the head until A reaches `target` (or nothing is mapped).
[[nodiscard]] errstack_t *move_until(sq_cluster_header_log_t *chl, log_t *log, uint64_t target, bool lock_clusters,
                                     bool count_critical);
void lock_clusters(sq_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t count);
// Prepares the buffered slot at log offset `slot` for its rewrite; false when
// the slot died meanwhile (mutex held).
bool prepare_slot(sq_cluster_header_log_t *chl, log_t *log, uint64_t slot, uint8_t *block,
                  sq_cluster_header_log_item_t *item);
// With the read-ahead thread (all under the mutex): wakes it and waits until
// it buffered something or went back to sleep.
[[nodiscard]] errstack_t *wait_for_moved(sq_cluster_header_log_t *chl, log_t *log);
// Up to `limit` prepared entries (blocks point into the thread's buffer) and
// `*dead` slots met dead, oldest first; the thread's pending error instead.
[[nodiscard]] errstack_t *take_prepared(sq_cluster_header_log_t *chl, log_t *log, uint64_t limit,
                                        std::vector<sq_cluster_header_log_item_t> &items, uint64_t *dead);
// Drops the first `count` buffered slots once written (or found dead).
void remove_prepared(sq_cluster_header_log_t *chl, uint64_t count);
// Before slots [first, first + count) are written over: their buffered copies are
// no longer their content and are taken as dead from now on (mutex held). Without
// this a copy buffered before its slot died, the head passed it and the tail
// reused it would be moved as the slot's new cluster.
void forget_prepared(sq_cluster_header_log_t *chl, uint64_t first, uint64_t count);
// Gives back the disk space of the slots in `died` that are still dead and were not
// written since the list was taken, when N, T and M were `stamp`, `tail` and
// `max_entries`; called after a flush that began after they died (mutex held).
void release_dead(sq_cluster_header_log_t *chl, log_t *log, const std::vector<uint64_t> &died, uint64_t stamp,
                  uint64_t tail, uint64_t max_entries);
// True for a slot that holds nothing: never written, or its space given back.
bool slot_is_empty(const uint8_t *block, uint64_t entry_size);
// Slots the read-ahead thread holds buffered, 0 without a thread (mutex held).
uint64_t buffered_slots(const sq_cluster_header_log_t *chl);
// Moves buffered entries until A reaches the low threshold or nothing is
// mapped; returns the first error.
[[nodiscard]] errstack_t *critical_handler(sq_cluster_header_log_t *chl, log_t *log);
void unlock_clusters(sq_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t count);
}  // namespace sq_chl
