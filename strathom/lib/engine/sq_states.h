// States: the small set of numbered 64-bit values that the engine itself changes
// while a store runs (counters, sequence numbers, upgrade and verification markers,
// log positions, flags), held in memory under one mutex ("sq_states_mutex") and kept
// in the states file R + "admin/states.dat" with a backup copy at R +
// "backup/admin/states.dat".
//
// States file, little-endian: u32 count c, c u64 values in state-number order, the
// MD5 digest of those 4 + 8c bytes; 8c + 20 bytes (364 for the 43 states). A file of
// an older program holds fewer (states it lacks keep their defaults); one of a newer
// program more (kept and written back, each logged as invalid).
//
// Concurrency: every operation takes the states mutex for its own work; none may be
// called while the caller holds it. Out-of-range numbers and counter overflows are
// broken invariants: assertions of module "sq_states". Error stacks returned are the
// caller's.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_settings;
struct sq_statistics_t;
struct tl_mutex_t;
struct tl_quarantine_event_t;

constexpr uint32_t SQ_STATES_MAGIC1 = 0xE86EDB42;
constexpr uint32_t SQ_STATES_MAGIC2 = 0xDE3946EC;
constexpr uint32_t SQ_STATES_DEAD1 = 0x179124BD;
constexpr uint32_t SQ_STATES_DEAD2 = 0x21C6B913;

// Number of states this program knows; a file may hold more.
constexpr uint32_t SQ_STATES_COUNT = 44;
// Largest states file that is read.
constexpr uint32_t SQ_STATES_FILE_MAXIMUM = 102400;
// BLOB sequence numbers the states file holds ahead of the last one given.
constexpr uint64_t SQ_STATES_BLOB_SEQUENCE_RESERVE = 4096;
// Value of a state that has not been recorded yet (states 12 and 26).
constexpr uint64_t SQ_STATES_NOT_RECORDED = 0x7FFFFFFFFFFFFFFF;
// Value of SQ_STATES_CLUSTER_TABLE_VERIFY that requests a cluster table verify.
constexpr uint64_t SQ_STATES_CLUSTER_TABLE_VERIFY_REQUESTED = 0x287456AA;

// Check strengths of `sq_states_check`.
constexpr uint32_t SQ_STATES_CHECK_POINTER = 0x31EC0A15;
constexpr uint32_t SQ_STATES_CHECK_MEMBERS = 0x31EC0A16;
constexpr uint32_t SQ_STATES_CHECK_DEEP = 0x31EC0A17;

enum : uint32_t {
    SQ_STATES_HAS_SIFTED_INDEX = 0,
    SQ_STATES_UNCLEAN_SHUTDOWN = 1,
    SQ_STATES_REPOPULATE_INDEX_CLUSTER = 2,
    SQ_STATES_INTEGRITY_TAG = 3,
    SQ_STATES_UPGRADE_CLUSTER_HEADER_STATE = 4,
    SQ_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT = 5,
    SQ_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT = 6,
    SQ_STATES_CLUSTER_TABLE_UPGRADING_VERSION = 7,
    SQ_STATES_MAX_CLUSTER_RUN_SIZE = 8,
    SQ_STATES_MIN_INDEX_FREQUENCY = 9,
    SQ_STATES_MAX_INDEX_FREQUENCY = 10,
    SQ_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC = 11,
    SQ_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
    SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER = 13,
    SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET = 14,
    SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET = 15,
    SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP = 16,
    SQ_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE = 17,
    SQ_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS = 18,
    SQ_STATES_REFERENCE_JOURNAL_TAIL_OFFSET = 19,
    SQ_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET = 20,
    SQ_STATES_REFERENCE_COUNTS_SUSPECT = 21,
    SQ_STATES_CLUSTER_CACHE2_INDEX_AGE = 22,
    SQ_STATES_MASTER_JOURNAL_COUNT = 23,
    SQ_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED = 24,
    SQ_STATES_BLOB_REFERENCE_COUNTS_INVALID = 25,
    SQ_STATES_STORE_COMPACT_CLUSTERS = 26,
    SQ_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG = 27,
    SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES = 28,
    SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS = 29,
    SQ_STATES_CLUSTER_TABLE_VERIFY = 30,
    SQ_STATES_BLOB_TREE_SUB_TREE_COUNT = 31,
    SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME = 32,
    SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME = 33,
    SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME = 34,
    SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME = 35,
    SQ_STATES_COMPACT_DISABLED = 36,
    SQ_STATES_RCVOL_PHASE = 37,
    SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
    SQ_STATES_CLUSTER_BODY_EPOCH = 39,
    SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS = 40,
    SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY = 41,
    // 1 while an online reference verify batch may have counts on disk whose BLOBs
    // still ask to be counted: a resume must prepare the pool again. Stores written
    // before it existed read it as 0.
    SQ_STATES_RCVOL_BATCH_IN_PROGRESS = 42,
    // The cluster header log's next time stamp when the last complete save of the
    // chunklet index began: only entries written from it on can hold chunklets that the
    // saved index lacks, so after an unclean stop only their clusters are re-indexed.
    // 0 (stores written before it existed): not known, every cluster is looked at.
    SQ_STATES_INDEX_SAVED_TIME_STAMP = 43,
};

// "states" in the object-type registry.
struct sq_states {
    uint32_t magic1;
    array_t *values;    // u64 per state number, owned
    uint32_t count;     // 43, or more when a longer file was read
    bool dirty;         // the values differ from the file
    // A value other than the header log's position hints (states 14 to 16) differs
    // from the file: a commit must write it. The hints are recovered from the log's
    // slots at open, so they alone wait for the next flush or close.
    bool commit_dirty;
    // State 13 as the file holds or is to hold it: a number given past it moves it
    // SQ_STATES_BLOB_SEQUENCE_RESERVE ahead, so the numbers given up to it need no
    // write, and a store reopened after a crash never gives one twice.
    uint64_t sequence_reserved;
    tl_mutex_t *mutex;  // "sq_states_mutex"; guards values, count and dirty
    uint32_t magic2;
};

// A new object (the caller's, `sq_states_destroy`): 43 states at their defaults,
// clean. Never fails.
sq_states *sq_states_create();
// Frees the values, the mutex and the object. NULL is ignored.
void sq_states_destroy(sq_states *states);
// Asserts "States is NULL.", "States MAG1.", "States MAG2." (every strength), then
// "States array." and "States mutex." (SQ_STATES_CHECK_MEMBERS and above). Another
// strength asserts "Invalid check strength.".
void sq_states_check(const sq_states *states, uint32_t strength);

// The value of state `number`; above 42 asserts "State out of range." (then 0).
uint64_t sq_states_get(sq_states *states, uint32_t number);
// Stores the value; marks the object dirty only when the value changes. Above 42
// asserts "State out of range.".
void sq_states_set(sq_states *states, uint32_t number, uint64_t value);
// Whether the values differ from the file.
bool sq_states_is_dirty(sq_states *states);
// Whether a value that a commit must make durable differs from the file: any state
// but the header log's position hints (14, 15, 16), which the log's open finds again
// from its slots, and but BLOB sequence numbers still below the one the file reserves.
bool sq_states_is_commit_dirty(sq_states *states);
// Whether state `number` is only a hint that the open recovers (14, 15, 16).
bool sq_states_is_recovered_hint(uint32_t number);
// Number of values held (43 or more).
uint32_t sq_states_count(sq_states *states);

// State 12; while not yet recorded it becomes the settings' CompressionFunction (dirty).
uint32_t sq_states_get_initial_compression(sq_states *states, const sq_settings *settings);
// State 26; while not yet recorded it becomes 1 when StoreCompactClusters is not 0,
// else 0 (dirty). True when it is 1.
bool sq_states_get_store_compact_clusters(sq_states *states, const sq_settings *settings);
// Adds 1 to state 39 (dirty) and returns it; 0 asserts "Invalid cluster body epoch
// number found (possible overflow).".
uint64_t sq_states_next_cluster_body_epoch(sq_states *states);
// Adds 1 to state 13 (dirty) and returns it; one past the reserved run reserves the
// next (a commit then writes the file). A result not positive as a signed number
// asserts "Invalid BLOB sequenece number found (possible overflow).".
uint64_t sq_states_next_blob_sequence(sq_states *states);
// Returns state 31 and adds 1 to it (dirty); a value above 0xFFFFFFFF asserts "Next
// sub-tree ID is out of range.".
uint32_t sq_states_next_sub_tree_id(sq_states *states);

// The state's name; above 42 asserts "State value is unknown." (then "").
const char *sq_states_name(uint32_t number);
// The number of the state named `text` ignoring case, or -1.
int32_t sq_states_number_from_name(const char *text);
// NULL, or code 8: "State field %d is invalid." above 42; "State \"%s\" contains
// invalid value (%lld). Should contain a boolean (0/1) value." for a boolean state
// (24, 25, 28, 29, 40, 42) above 1.
[[nodiscard]] errstack_t *sq_states_validate_value(uint32_t number, uint64_t value);

// 8 x count + 20.
uwide sq_states_file_size(sq_states *states);
// A new rope (the caller's) in the file format, made under the mutex. Asserts
// "Serialised states size is incorrect." when the length comes out wrong.
rope_t *sq_states_serialise(sq_states *states);
// Writes the file at `path` when `force` is set or the object is dirty (through a
// file beside it and a rename, so a crash leaves the old or the new file whole);
// success clears both dirty flags. State 13 is written as the reserved sequence
// number (a value set with `sq_states_set` as it stands). Failure: the file layer's code with "Error writing
// states to states file." on top.
[[nodiscard]] errstack_t *sq_states_write(sq_states *states, log_t *log, sq_statistics_t *stats, const char *path,
                                          bool force);
// Loads the file at `path`, falling back to its backup (which then replaces a
// damaged main file) unless `read_only`. With no valid copy every state returns to
// its default and the result is code 10007 "Unable to read the states files."; a
// copy that passes its digest but not the layout gives code 6 "States file length is
// %llu. Expected %llu." with "The states file \"%s\" is invalid." and defaults.
[[nodiscard]] errstack_t *sq_states_read(sq_states *states, log_t *log, sq_statistics_t *stats, const char *path,
                                         bool read_only);
// Copies the states file at `path` over its backup and adds the backup's growth to
// SQ_STAT_DISK. NULL without copying when `path` has no "admin/states.dat" part.
[[nodiscard]] errstack_t *sq_states_backup(log_t *log, sq_statistics_t *stats, const char *path);
// Attaches the serialised states to a quarantine event as "serialized states".
[[nodiscard]] errstack_t *sq_states_dump_to_quarantine(sq_states *states, tl_quarantine_event_t *event, log_t *log);

// The backup path of `path`: the first "admin/states.dat" that starts a path
// component replaced by "backup/admin/states.dat"; NULL when there is none. A new
// rope, the caller's.
rope_t *sq_states_backup_path(const char *path);
