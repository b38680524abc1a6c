// Strathom object: one deduplicating store (a directory tree) in memory. It knows the
// store's layout below its root R (a directory text ending with '/'), holds the
// settings in force and a scratch copy used to validate and write changes, and owns
// the components the engine keeps open for the store. Engine code reaches every
// component through the accessors below and reads settings by number through it.
//
// Layout: R "blobs/", "clusters/", "index/", "admin/" (its presence marks a store:
// "settings.dat", "statistics.dat", "states.dat", "file_lock.txt",
// "disk_reserve.dat"), "quarantine/", "backup/admin/states.dat", "journal/".
//
// Concurrency: the object has no lock. Accessors read fields fixed while the store is
// open; each component carries its own lock. Settings changes are serialised by their
// caller. Results: NULL or an error stack owned by the caller. Misuse (bad object,
// bad strength, skipping validation) is an assertion of module "sq_strathom".
#pragma once

#include <atomic>
#include <cstdint>

#include "time/datetime.h"

struct chunklet_parser_t;
struct errstack_t;
struct file_t;
struct log_t;
struct rope_t;
struct sq_access;
struct sq_cluster_cache_t;
struct sq_chunklet_extractor_t;
struct sq_cluster_table_t;
struct sq_index_t;
struct sq_integrity_t;
struct sq_master_journal_t;
struct sq_pattern_chunklet_matcher;
struct sq_retrieve_queue_t;
struct sq_settings;
struct sq_settings_array;
struct sq_states;
struct sq_statistics_t;
struct sq_store_clusters_t;
struct sq_work_queue_t;
struct tl_observe_t;
struct tl_quarantine_t;
struct tl_thread_t;

constexpr uint32_t SQ_STRATHOM_MAGIC1 = 0xB537D0A7;
constexpr uint32_t SQ_STRATHOM_MAGIC2 = 0x88F01B43;
constexpr uint32_t SQ_STRATHOM_DEAD1 = 0x4AC82F58;
constexpr uint32_t SQ_STRATHOM_DEAD2 = 0x770FE4BC;

// Check strengths of `sq_strathom_check` (both do the same work).
constexpr uint32_t SQ_STRATHOM_CHECK_LIGHT = 0x31EC0A15;
constexpr uint32_t SQ_STRATHOM_CHECK_MEDIUM = 0x31EC0A16;

struct sq_blob_tree_t;
struct sq_blob_t;
struct sq_blob_tag_t;
struct sq_verify_scrub_t;  // maintenance/sq_verify_scrub.h
struct sq_chunklet_filter_t;  // maintenance/sq_chunklet_filter.h

// "strathom" in the object-type registry. Fields belong to this module and to the
// open and close sequence (sq_strathom_store.h).
struct sq_strathom {
    uint32_t magic1;
    bool verbose;
    rope_t *root_path;
    rope_t *blobs_path;
    rope_t *clusters_path;
    rope_t *index_path;
    rope_t *settings_path;
    rope_t *statistics_path;
    rope_t *states_path;
    rope_t *lock_path;
    sq_settings *settings;  // in force
    sq_settings *scratch;   // working copy for validating and writing changes
    sq_states *states;
    uint64_t hash_width;
    sq_access *access;
    file_t *lock_file;  // the locked PID file
    sq_statistics_t *statistics;
    uint32_t compression_function;
    chunklet_parser_t *chunk_parser;
    int hash_signature_type;
    sq_index_t *index;
    sq_store_clusters_t *clusters;  // the cluster cache and what it stands on
    tl_quarantine_t *quarantine;
    sq_blob_tree_t *blob_tree;
    tl_observe_t *observe;
    sq_master_journal_t *master_journal;
    sq_integrity_t *integrity;
    sq_chunklet_extractor_t *chunklet_extractor;
    sq_retrieve_queue_t *retrieve_queue;
    sq_work_queue_t *work_queue;
    sq_verify_scrub_t *verify_scrub;  // the scrub scheduler
    uint64_t base_memory;
    tl_thread_t *background_thread;
    datetime_t opened_time;  // 0 while closed
    sq_pattern_chunklet_matcher *pattern_matcher;
    sq_chunklet_filter_t *chunklet_filter;  // stores without reference counts; NULL otherwise
    // Chunklet bytes stored since the stores last checked for termination and limits;
    // shared by the stores without a lock (it only paces those checks).
    std::atomic<uint64_t> store_check_bytes;
    // The chunklet index lacks entries older than its last save (it was recreated or
    // repaired at open): its save point does not advance until the index links check
    // has put them back.
    bool index_incomplete;
    uint32_t magic2;
};

// What the store holds in memory (`sq_strathom_memory_estimate`).
struct sq_strathom_memory_t {
    uint64_t total;
    uint64_t index_cache;    // the index's term
    uint64_t cluster_cache;  // the cluster cache's term (headers, bodies, queue, table)
};

// ---- Life and checks ------------------------------------------------------------------

// A new object (the caller's, `sq_strathom_free`) for the root text: paths formatted,
// both settings objects at their defaults, base memory noted, an observe object made
// (failure asserts "Failed to create observe object."). No file is touched.
sq_strathom *sq_strathom_new(const char *root);
// Frees settings, paths, observe object and the record. Components must be closed.
void sq_strathom_free(sq_strathom *strathom);
// Asserts "NULL!", "Mag1.", "Mag2.", the paths ("Root dir.", "BLOBs dir.", "Cluster
// dir.", "Index dir.", "Settings file.", "Lock file.", "States file.", "Statistic
// file."), both settings objects, then "Unknown strength argument.".
void sq_strathom_check(const sq_strathom *strathom, uint32_t strength);
// NULL when `root` names an existing store directory. Code 4 (a root not absolute or
// without its final '/'), 10003 (no directory), 10007 ("Critical files were not found
// in \"%s\"." without "admin", or a failing test).
[[nodiscard]] errstack_t *sq_strathom_check_directory(const char *root);

// ---- Accessors ---------------------------------------------------------------------------

sq_settings *sq_strathom_get_settings(const sq_strathom *strathom);
int64_t sq_strathom_get_setting(const sq_strathom *strathom, uint64_t number);
uint64_t sq_strathom_get_tag_width(const sq_strathom *strathom);
uint64_t sq_strathom_get_hash_width(const sq_strathom *strathom);
int sq_strathom_get_hash_signature_type(const sq_strathom *strathom);
uint32_t sq_strathom_get_compression_function(const sq_strathom *strathom);
bool sq_strathom_is_compressing(const sq_strathom *strathom);
bool sq_strathom_is_verbose(const sq_strathom *strathom);
datetime_t sq_strathom_get_opened_time(const sq_strathom *strathom);
sq_states *sq_strathom_get_states(const sq_strathom *strathom);
sq_statistics_t *sq_strathom_get_statistics(const sq_strathom *strathom);
sq_access *sq_strathom_get_access(const sq_strathom *strathom);
sq_index_t *sq_strathom_get_index(const sq_strathom *strathom);
// The index's cache mode; 0 (Disk) without an index.
uint32_t sq_strathom_get_index_cache_mode(const sq_strathom *strathom);
// Index cycles held in cache mode `mode`; 0 without an index.
uint32_t sq_strathom_get_index_mode_cycle_count(const sq_strathom *strathom, uint32_t mode);
sq_cluster_cache_t *sq_strathom_get_cluster_cache(const sq_strathom *strathom);
// The cluster table in `*out`; code 7 when the store has no cluster cache.
[[nodiscard]] errstack_t *sq_strathom_get_cluster_table(const sq_strathom *strathom, sq_cluster_table_t **out);
tl_quarantine_t *sq_strathom_get_quarantine(const sq_strathom *strathom);
sq_blob_tree_t *sq_strathom_get_blob_tree(const sq_strathom *strathom);
sq_master_journal_t *sq_strathom_get_master_journal(const sq_strathom *strathom);
sq_integrity_t *sq_strathom_get_integrity(const sq_strathom *strathom);
chunklet_parser_t *sq_strathom_get_chunk_parser(const sq_strathom *strathom);
sq_pattern_chunklet_matcher *sq_strathom_get_pattern_matcher(const sq_strathom *strathom);
sq_chunklet_filter_t *sq_strathom_get_chunklet_filter(const sq_strathom *strathom);
sq_chunklet_extractor_t *sq_strathom_get_chunklet_extractor(const sq_strathom *strathom);
sq_retrieve_queue_t *sq_strathom_get_retrieve_queue(const sq_strathom *strathom);
sq_work_queue_t *sq_strathom_get_work_queue(const sq_strathom *strathom);
tl_observe_t *sq_strathom_get_observe(const sq_strathom *strathom);
const char *sq_strathom_get_settings_file(const sq_strathom *strathom);
const char *sq_strathom_get_root(const sq_strathom *strathom);
// Copies the root into the empty `rope` (else asserts "Arg rope.").
void sq_strathom_path(const sq_strathom *strathom, rope_t *rope);
// The healthy instance of `tag` in the BLOB tree (unreadable sub-trees skipped) in
// `*blob` (the caller's), locked with `lock_type`. Not held: code 5 "BLOB %s is not in
// the strathom." naming the tag. On any other error `*blob` is what the tree gave
// (NULL unless it opened an instance before failing).
[[nodiscard]] errstack_t *sq_strathom_find_blob_by_tag(sq_strathom *strathom, const sq_blob_tag_t *tag,
                                                       uint32_t lock_type, log_t *log, sq_blob_t **blob);

// Path helpers: new ropes (the caller's) formatted from a root text.
rope_t *sq_strathom_settings_path(const char *root);
rope_t *sq_strathom_statistics_path(const char *root);
rope_t *sq_strathom_states_path(const char *root);
rope_t *sq_strathom_disk_reserve_path(const char *root);

// The disk reserve: room the store keeps on its volume in "admin/disk_reserve.dat" so
// that the journals that deletes and compaction write still fit once stores have
// filled the volume. Its size is `DiskReserveSize_`, or while that is 0 room for two
// cluster bodies and the journals (at least 4 MiB). Its blocks are allocated, its
// length stays 0. It is held only while the volume is short: made once the volume's
// free space falls below the watch level (at open, by the stores' checks, after a
// compaction), given back at open or after a compaction that finds the volume has the
// watch level free again.
uint64_t sq_strathom_disk_reserve_size(const sq_settings *settings);
// The free space below which the reserve is held: at least 1 GiB, and room for the
// reserve twice beside all the store may still write after a check (its cluster body
// cache and cluster queue).
uint64_t sq_strathom_disk_reserve_watch(const sq_settings *settings);
// The bytes the volume holds for the reserve are `SQ_STAT_DISK_RESERVE` of `statistics`
// (when given), kept up to date by the calls below; they are not part of
// `SQ_STAT_DISK`, the store's own files, which `MaxDisk` limits.
//
// Makes the reserve of the store at `root` when it is missing and the volume has less
// free than the watch level but room for it twice over; gives it back when the volume
// has the watch level free. Never fails (what went wrong is logged at Notice to `log`,
// which may be NULL).
void sq_strathom_disk_reserve_keep(const char *root, const sq_settings *settings, sq_statistics_t *statistics,
                                   log_t *log);
// Gives the reserve of the store whose journal file is `journal_path` back to the
// volume; true when there was one to give (logged at Warning).
bool sq_strathom_disk_reserve_release(const char *journal_path, sq_statistics_t *statistics, log_t *log);
// True for the codes of a write that found the volume full.
bool sq_strathom_is_out_of_disk(const errstack_t *error);
// Before a delete or a compaction: on a volume with less free space than the reserve,
// the reserve is given back so that the work that frees space has room to run.
void sq_strathom_disk_reserve_make_room(const sq_strathom *s, log_t *log);
// After work that freed space: the reserve is made again when there is room for it.
void sq_strathom_disk_reserve_restore(const sq_strathom *s, log_t *log);
rope_t *sq_strathom_clusters_path(const char *root);
rope_t *sq_strathom_quarantine_path(const char *root);

// The chunklet index's save point: call `sq_strathom_index_save_begins` before a save
// of the index and pass what it returned to `sq_strathom_index_saved` once the save
// succeeded. Every cluster header written before the save began is then covered by the
// saved index (a chunklet is indexed before a header holding it is written), so after
// an unclean stop only the clusters of later header log entries need re-indexing
// (SQ_STATES_INDEX_SAVED_TIME_STAMP).
uint64_t sq_strathom_index_save_begins(const sq_strathom *s);
void sq_strathom_index_saved(sq_strathom *s, uint64_t begun);
// The index links check has run over every cluster: the index is whole again.
void sq_strathom_index_complete(sq_strathom *s);

// ---- Settings, limits and memory ---------------------------------------------------------

// NULL or the first complaint about `updated` as a change of the settings in force:
// create-time settings (code -1), field checks, tenure thresholds (-1), cluster header
// log minimums (9), the change rules (9). Compression notices are logged only.
[[nodiscard]] errstack_t *sq_strathom_validate_new_settings(sq_strathom *strathom, log_t *log,
                                                            const sq_settings *updated);
// The local change: validates the array applied to the settings in force, notes a
// cluster fat change, writes the settings file and logs the change report. The
// settings in force stay as they are (the file takes effect at the next open). A
// false `validate` asserts "Attempting to skip settings validation checks in non-debug
// build.". Invalid settings: code 9, "The settings provided are invalid.", "Error
// updating settings.".
[[nodiscard]] errstack_t *sq_strathom_update_settings(sq_strathom *strathom, const sq_settings_array *array,
                                                      log_t *log, bool validate);
[[nodiscard]] errstack_t *sq_strathom_update_settings_validated(sq_strathom *strathom,
                                                                const sq_settings_array *array, log_t *log);
// A client's change: as the local one, but a change of any setting that is not a
// run-time one (INIFilePath included: it names a file the server reads) fails with
// code 7 "%s can only be changed locally."; on success the change takes effect at once
// (run-time settings applied).
[[nodiscard]] errstack_t *sq_strathom_set_settings_remote(sq_strathom *strathom, const sq_settings_array *array,
                                                          log_t *log);
// Extra parameters, the work queue throttle, the scrub scheduler's types, then the
// cluster cache's header capacity and body budget (whose result is returned).
[[nodiscard]] errstack_t *sq_strathom_apply_runtime_settings(sq_strathom *strathom, log_t *log);
// Loads the key/value parameter file named by INIFilePath (a relative name is taken
// below `root`); nothing when empty; a missing file only logs a Warning.
[[nodiscard]] errstack_t *sq_strathom_load_extra_parameters(log_t *log, const char *root,
                                                            const sq_settings *settings);
// Code -1 when `updated` raises ChunkletTenureThreshold_ or BLOBTenureThreshold_
// (the chunklet complaint first).
[[nodiscard]] errstack_t *sq_strathom_check_tenure_thresholds(const sq_strathom *strathom,
                                                              const sq_settings *updated);
// A changed ClusterFatChunkletPercent_ requests a cluster table verify (state 30).
void sq_strathom_note_cluster_fat_change(const sq_settings *current, const sq_settings *updated,
                                         sq_states *states, log_t *log);
// NULL, or code 10013 when the store's disk usage has reached MaxDisk (0: no limit), or
// code 10014 when the volume has no disk reserve and no more than twice its size free:
// that room is for the deletes and compaction that free space. On a volume with less
// free than the reserve's watch level and no reserve, it makes the reserve (logged to
// `log`, which may be NULL). Stores call it when they start and once per MiB.
[[nodiscard]] errstack_t *sq_strathom_check_disk_limit(const sq_strathom *strathom, log_t *log);
void sq_strathom_memory_estimate(const sq_strathom *strathom, sq_strathom_memory_t *memory);
// Asks the index, then the cluster cache, to give memory back; true when one did.
// Must not take the registry mutex (it runs under it).
bool sq_strathom_release_memory(sq_strathom *strathom);
