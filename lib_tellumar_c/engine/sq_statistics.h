// Store statistics: the table of 594 numbered signed 64-bit counters that every part
// of the engine adds to (bytes and chunklets taken in, stored and found duplicate,
// file operations, index and cluster activity, histograms of BLOB sizes,
// fragmentation, stitching and cluster reuse), its names, its histogram buckets and
// its file "admin/statistics.dat"; beside it the small record in which one store,
// delete or replicate operation reports its byte counts.
//
// Concurrency: any thread may add, set and read at any time without a lock (every
// counter, the dirty flag and the snapshots are atomic cells). Adds land in one of
// SQ_STATISTICS_STRIPES per-thread stripes and a read sums them, so that many threads
// adding at once do not contend for the same cache lines; once the adds are done every
// read is exact. A save reads the counters one by one while others may still add. Load, clear and destroy REQUIRE
// that nobody else uses the table. The log arguments may be NULL (nothing is then
// reported). Broken preconditions (ids above 593, unknown groups, bad buckets) are
// assertions of module "sq_statistics".
//
// Statistics file, little-endian: u32 counter count N, N u64 counters in id order,
// then the MD5 digest of those 4 + 8N bytes; 8N + 20 bytes in all.
#pragma once

#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"
#include "files/path_syntax.h"
#include "threads/atomic.h"

struct array_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct tl_bitmap_t;
struct tl_observe_t;
struct tl_quarantine_event_t;

// ---- Counter ids ----------------------------------------------------------------
// One constant per row of the name table; an array's constant is its first id. The
// scalar at 479 shares its printed name with the array at 455.
enum : int32_t {
    SQ_STAT_INPUT_BYTES = 0,
    SQ_STAT_INPUT_CHUNKLETS = 1,
    SQ_STAT_INPUT_BLOBS = 2,
    SQ_STAT_DATA_BYTES = 3,
    SQ_STAT_DATA_CHUNKLETS = 4,
    SQ_STAT_DATA_BLOBS = 5,
    SQ_STAT_TENURE_BYTES = 6,
    SQ_STAT_TENURE_CHUNKLETS = 7,
    SQ_STAT_TENURE_BLOBS = 8,
    SQ_STAT_DUPLICATE_BYTES = 9,
    SQ_STAT_DUPLICATE_CHUNKLETS = 10,
    SQ_STAT_DUPLICATE_BLOBS = 11,
    SQ_STAT_OPEN_COUNT = 12,
    SQ_STAT_SEEK_COUNT = 13,
    SQ_STAT_READ_COUNT = 14,
    SQ_STAT_WRITE_COUNT = 15,
    SQ_STAT_RENAME_COUNT = 16,
    SQ_STAT_DELETE_COUNT = 17,
    SQ_STAT_READ_BYTES = 18,
    SQ_STAT_WRITE_BYTES = 19,
    SQ_STAT_OP_DELETE_BLOB_COUNT = 20,
    SQ_STAT_OP_QUERY_BLOB_COUNT = 21,
    SQ_STAT_OP_REPORT_COUNT = 22,
    SQ_STAT_OP_RETRIEVE_BLOB_COUNT = 23,
    SQ_STAT_OP_STORE_BLOB_COUNT = 24,
    SQ_STAT_OP_VERIFY_COUNT = 25,
    SQ_STAT_OP_VERIFY_BLOB_COUNT = 26,
    SQ_STAT_READ_CACHE_HITS = 27,
    SQ_STAT_WRITE_CACHE_HITS = 28,
    SQ_STAT_CYCLE_READ_COUNT = 29,
    SQ_STAT_CYCLE_WRITE_COUNT = 30,
    SQ_STAT_BUCKET_READ_COUNT = 31,
    SQ_STAT_BUCKET_FAULT_COUNT = 32,
    SQ_STAT_BUCKET_WRITE_COUNT = 33,
    SQ_STAT_BITMAP_TEST_COUNT = 34,
    SQ_STAT_BITMAP_HIT_COUNT = 35,
    SQ_STAT_CLUSTER_HEADER_GET_REQUESTS = 36,
    SQ_STAT_CLUSTER_HEADER_READ_IO_COUNT = 37,
    SQ_STAT_CLUSTER_HEADER_READ_IO_DELAY = 38,
    SQ_STAT_CLUSTER_BODY_GET_REQUESTS = 39,
    SQ_STAT_CLUSTER_BODY_READ_IO_COUNT = 40,
    SQ_STAT_CLUSTER_BODY_READ_IO_DELAY = 41,
    SQ_STAT_CLUSTER_BODY_RAND_READ_IO_COUNT = 42,
    SQ_STAT_CLUSTER_BODY_RAND_READ_IO_DELAY = 43,
    SQ_STAT_MAX_OS_CACHED_DELAY = 44,
    SQ_STAT_MIN_DISK_READ_DELAY = 45,
    SQ_STAT_CLUSTER_HEADER_READ_COUNT = 46,
    SQ_STAT_CLUSTER_HEADER_FAULT_COUNT = 47,
    SQ_STAT_CLUSTER_HEADER_WRITE_COUNT = 48,
    SQ_STAT_CLUSTER_HEADER_RUN_READ_COUNT = 49,
    SQ_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT = 50,
    SQ_STAT_CLUSTER_BODY_READ_COUNT = 51,
    SQ_STAT_CLUSTER_BODY_WRITE_COUNT = 52,
    SQ_STAT_CLUSTER_BODY_RANDOM_READ_COUNT = 53,
    SQ_STAT_CLUSTER_Q_WAIT = 54,
    SQ_STAT_CPU_TIME = 55,
    SQ_STAT_ELAPSED_TIME = 56,
    SQ_STAT_DISK = 57,
    SQ_STAT_SYS_INITIAL_TIME = 58,
    SQ_STAT_INITIAL_SIZE = 59,
    SQ_STAT_STORE_MATCHED_SPANS = 60,
    SQ_STAT_STORE_UNKNOWN_SPANS = 61,
    SQ_STAT_DISK_RESERVE = 62,
    SQ_STAT_INITIAL_SIZE_RESERVE = 63,
    SQ_STAT_TRUNCATE_COUNT = 64,
    SQ_STAT_CLUSTER_BODY_TRUNCATE_COUNT = 65,
    SQ_STAT_UNCLEAN_SHUTDOWN_COUNT = 66,
    SQ_STAT_FILTERED_BYTES = 67,
    SQ_STAT_FILTERED_CHUNKLETS = 68,
    SQ_STAT_FILTERED_BLOBS = 69,
    SQ_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT = 70,
    SQ_STAT_OP_QUERY_ALL_BLOB_COUNT = 71,
    SQ_STAT_BLOB_HASH_COLLISION_COUNT = 72,
    SQ_STAT_CHUNKLET_HASH_COLLISION_COUNT = 73,
    SQ_STAT_CLUSTER_HEADER_RUN_READ_LENGTH = 74,
    SQ_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH = 75,
    SQ_STAT_SOURCE_REPLICATE_COUNT = 76,
    SQ_STAT_TARGET_REPLICATE_COUNT = 77,
    SQ_STAT_REPLICATION_RESENDS = 78,
    SQ_STAT_BUCKET_READ_FOUND_COUNT = 79,
    SQ_STAT_BUCKET_READ_NOT_FOUND_COUNT = 80,
    SQ_STAT_BUCKET_READ_OVERFLOW_COUNT = 81,
    SQ_STAT_BUCKET_READ_FULL_COUNT = 82,
    SQ_STAT_BUCKET_READ_ERROR_COUNT = 83,
    SQ_STAT_DELETED_BYTES = 84,
    SQ_STAT_DELETED_CHUNKLETS = 85,
    SQ_STAT_OP_COMPACT_COUNT = 86,
    SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES = 87,
    SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES = 88,
    SQ_STAT_COMPRESS_TOTAL_CHUNKLETS = 89,
    SQ_STAT_REMOTE_OPEN_COUNT = 90,
    SQ_STAT_REMOTE_SEEK_COUNT = 91,
    SQ_STAT_REMOTE_READ_COUNT = 92,
    SQ_STAT_REMOTE_READ_BYTES = 93,
    SQ_STAT_REMOTE_BODY_RANDOM_READ_COUNT = 94,
    SQ_STAT_STALE_ENTRIES_FOLLOWED = 95,
    SQ_STAT_STALE_ENTRIES_REMOVED = 96,
    SQ_STAT_CLUSTER_TABLE_HIT_COUNT = 97,
    SQ_STAT_CLUSTER_TABLE_READ_COUNT = 98,
    SQ_STAT_OP_VERIFY_CLUSTER_COUNT = 99,
    SQ_STAT_REMOTE_REQUEST_MESSAGE_PROCESS_COUNT = 100,
    SQ_STAT_LOCAL_REQUEST_MESSAGE_PROCESS_COUNT = 101,
    SQ_STAT_REPLICATE_BLOB_DATA_SENT_SIZE = 102,
    SQ_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE = 103,
    SQ_STAT_REPLICATE_CHUNKLETS_SENT = 104,
    SQ_STAT_REPLICATE_CHUNKLETS_BY_HASH_SENT = 105,
    SQ_STAT_REPLICATE_CHUNKLETS_WITH_DATA_SENT = 106,
    SQ_STAT_REPLICATE_CHUNKLETS_DATA_SENT_SIZE = 107,
    SQ_STAT_REPLICATE_CHUNKLETS_RECEIVED = 108,
    SQ_STAT_REPLICATE_CHUNKLETS_BY_HASH_RECEIVED = 109,
    SQ_STAT_REPLICATE_CHUNKLETS_WITH_DATA_RECEIVED = 110,
    SQ_STAT_REPLICATE_CHUNKLETS_DATA_RECEIVED_SIZE = 111,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_1_64 = 112,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_65_128 = 113,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_129_256 = 114,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_257_512 = 115,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_513_1024 = 116,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_1025_2048 = 117,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_2049_4096 = 118,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_4097_8192 = 119,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_8193_16384 = 120,
    SQ_STAT_UNIQUE_CLUSTERS_BIN_16385_OR_MORE = 121,
    SQ_STAT_STORED_CLUSTER_NEW = 122,
    SQ_STAT_STORED_CLUSTER_EMPTY = 123,
    SQ_STAT_STORED_CLUSTER_NOT_EMPTY = 124,
    SQ_STAT_CLUSTER_Q_READ_BODY_TOTAL = 125,
    SQ_STAT_CLUSTER_Q_READ_HEADERS_TOTAL = 126,
    SQ_STAT_CLUSTER_Q_READ_RANDOM_TOTAL = 127,
    SQ_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL = 128,
    SQ_STAT_CLUSTER_Q_UNALLOCATE_BODY_TOTAL = 129,
    SQ_STAT_CLUSTER_Q_WRITE_BODY_TOTAL = 130,
    SQ_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK = 131,
    SQ_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK = 132,
    SQ_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK = 133,
    SQ_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK = 134,
    SQ_STAT_CLUSTER_Q_UNALLOCATE_BODY_PIGGYBACK = 135,
    SQ_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK = 136,
    SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES = 137,
    SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ = 138,
    SQ_STAT_BUDGET_DENIED_INDEX_BUCKET_READ = 139,
    SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE = 140,
    SQ_STAT_BUDGET_LIMITED_BYTES = 141,
    SQ_STAT_BUDGET_LIMITED_CHUNKLETS = 142,
    SQ_STAT_CLUSTER_CACHE2_READ_COUNT = 143,
    SQ_STAT_CLUSTER_CACHE2_WRITE_COUNT = 144,
    SQ_STAT_CLUSTER_CACHE2_BLOCK_COUNT = 145,
    SQ_STAT_CLUSTER_HEADER_REREAD_COUNT = 146,
    SQ_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT = 147,
    SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT = 148,
    SQ_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT = 149,
    SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT = 150,
    SQ_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT = 151,
    SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT = 152,
    SQ_STAT_ALLOC_NEW_COUNT = 153,
    SQ_STAT_ALLOC_EXISTING_COUNT = 154,
    SQ_STAT_UNALLOC_COUNT = 155,
    SQ_STAT_BULK_ALLOC_COUNT = 156,
    SQ_STAT_BULK_ALLOC_FILES_COUNT = 157,
    SQ_STAT_UNALLOC_BYTES = 158,
    SQ_STAT_ALLOC_BYTES = 159,
    SQ_STAT_UNUSED_ALLOC_BYTES = 160,
    SQ_STAT_BUDGET_DENIED_INDEX_LOOKUP = 161,
    SQ_STAT_BUDGET_LIMITED_BLOBS = 162,
    SQ_STAT_CHECKOUT_THIN_SUCCESS = 163,
    SQ_STAT_CHECKOUT_THIN_MATCH = 164,
    SQ_STAT_CHECKOUT_THIN_NOT_THIN = 165,
    SQ_STAT_CHECKOUT_THIN_COLLISION = 166,
    SQ_STAT_CHECKOUT_THIN_ERROR = 167,
    SQ_STAT_REFERENCE_JOURNAL_SYNC_COUNT = 168,
    SQ_STAT_REFERENCE_JOURNAL_WRITE_COUNT = 169,
    SQ_STAT_REFERENCE_JOURNAL_WRITTEN_BLOCK_COUNT = 170,
    SQ_STAT_REFERENCE_JOURNAL_FULL_BLOCK_COUNT = 171,
    SQ_STAT_REFERENCE_JOURNAL_USE_COUNT = 172,
    SQ_STAT_REFERENCE_JOURNAL_FORCED_MERGE_COUNT = 173,
    SQ_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT = 174,
    SQ_STAT_REFERENCE_JOURNAL_ROLLOVER_COUNT = 175,
    SQ_STAT_REFERENCE_JOURNAL_PENDING_REMOVAL_COUNT = 176,
    SQ_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT = 177,
    SQ_STAT_FRAGMENTATION = 178,  // [22][10]
    SQ_STAT_FRAGMENTATION_SUMMARY = 398,  // [10]
    SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT = 408,
    SQ_STAT_BLOB_SIZE = 409,  // [22]
    SQ_STAT_COMPRESS_INPUT_BYTES = 431,
    SQ_STAT_COMPRESS_OUTPUT_BYTES = 432,
    SQ_STAT_COMPRESS_CHUNKLETS = 433,
    SQ_STAT_SERIALISED_PRE_DATA_BYTES = 434,
    SQ_STAT_SERIALISED_POST_DATA_BYTES = 435,
    SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES = 436,
    SQ_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT = 437,
    SQ_STAT_CLUSTER_TABLE_DISK_READ_COUNT = 438,
    SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT = 439,
    SQ_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT = 440,
    SQ_STAT_RESURRECTED_CHUNKLETS = 441,
    SQ_STAT_CLUSTER_COMPACT_COUNT = 442,
    SQ_STAT_NEGATIVE_COUNT = 443,
    SQ_STAT_CLUSTER_QUEUE_FULL_COUNT = 444,
    SQ_STAT_CLUSTER_QUEUE_CONFLICT_COUNT = 445,
    SQ_STAT_DELETED_CLUSTERS = 446,
    SQ_STAT_QUARANTINE_DISK = 447,
    SQ_STAT_CLUSTER_COMPACTED_REUSE_COUNT = 448,
    SQ_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT = 449,
    SQ_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT = 450,
    SQ_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT = 451,
    SQ_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT = 452,
    SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_REQUESTS = 453,
    SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_HITS = 454,
    SQ_STAT_BLOB_STITCH_COUNT = 455,  // [8]
    SQ_STAT_BLOB_STITCH_TIME = 463,  // [16]
    SQ_STAT_BLOB_STITCH_COUNT_TOTAL = 479,  // printed as "SQ_STAT_BLOB_STITCH_COUNT"
    SQ_STAT_BLOB_STITCH_DEFERRED_COUNT = 480,
    SQ_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT = 481,
    SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED = 482,
    SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED = 483,
    SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED = 484,
    SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED = 485,
    SQ_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL = 486,
    SQ_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK = 487,
    SQ_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL = 488,
    SQ_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL = 489,
    SQ_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL = 490,
    SQ_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT = 491,
    SQ_STAT_CLUSTER_BODY_S3_PUT = 492,
    SQ_STAT_CLUSTER_BODY_S3_GET = 493,
    SQ_STAT_CLUSTER_BODY_S3_DELETE = 494,
    SQ_STAT_CLUSTER_BODY_S3_STUB_REBUILD = 495,
    SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT = 496,
    SQ_STAT_CLUSTER_REUSE_REFERENCED = 497,  // [16]
    SQ_STAT_CLUSTER_REUSE_TRUNCATE = 513,  // [16]
    SQ_STAT_CLUSTER_REUSE_ALLOC_COUNT = 529,
    SQ_STAT_CLUSTER_USAGE_REFERENCED = 530,  // [16]
    SQ_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT = 546,
    SQ_STAT_CLUSTER_USAGE_TRUNCATED = 547,  // [16]
    SQ_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT = 563,
    SQ_STAT_CLUSTER_USAGE_SERIALSED = 564,  // [16]
    SQ_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT = 580,
    SQ_STAT_LIBERATE_BLOBS_PROCESSED = 581,
    SQ_STAT_LIBERATE_CLUSTERS_PROCESSED = 582,
    SQ_STAT_LIBERATE_CLUSTERS_MODIFIED = 583,
    SQ_STAT_LIBERATE_BYTES_LIBERATED = 584,
    SQ_STAT_BLOB_TREE_DISK_HEAP_READS = 585,
    SQ_STAT_BLOB_TREE_DISK_HEAP_WRITES = 586,
    SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS = 587,
    SQ_STAT_CLUSTER_QUEUE_WAITERS = 588,
    SQ_STAT_CLUSTER_QUEUE_BYTES = 589,
    SQ_STAT_HIGHEST_CLUSTER_NUMBER = 590,
    SQ_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT = 591,
    SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED = 592,
    SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED = 593,
};

// Number of counters of a new table; also the id that ends a list of pairs and the
// "not found" result of a name look-up.
constexpr int32_t SQ_STATISTICS_COUNT = 594;
constexpr int32_t SQ_STAT_END = SQ_STATISTICS_COUNT;

// Buffer size of `sq_statistics_array_element_name`: 127 characters and a NUL.
constexpr uwide SQ_STATISTICS_NAME_SIZE = 128;

// Largest statistics file that a load reads; the rest of a longer file is ignored.
constexpr uint32_t SQ_STATISTICS_FILE_MAXIMUM = 102400;

// The statistics file's path relative to the store directory.
inline constexpr char SQ_STATISTICS_FILE_NAME[] = {'a', 'd', 'm', 'i', 'n', PATH_SEPARATOR, 's', 't', 'a', 't',
                                                   'i', 's', 't', 'i', 'c', 's', '.', 'd', 'a', 't', '\0'};

constexpr uint32_t SQ_STATISTICS_MAGIC1 = 0xDE7F821A;
constexpr uint32_t SQ_STATISTICS_MAGIC2 = 0xB521DE33;
constexpr uint32_t SQ_STATISTICS_DEAD1 = 0x21807DE5;
constexpr uint32_t SQ_STATISTICS_DEAD2 = 0x4ADE21CC;

// Stripes of counters 0 to 593 that threads add to (a thread keeps to one).
constexpr uint32_t SQ_STATISTICS_STRIPES = 16;

// "statistics" in the object-type registry. Fields belong to this module.
struct sq_statistics_t {
    uint32_t magic1;
    array_t *counters;        // atomic64_t cells, one per id, `count` long
    atomic64_t *stripes;      // SQ_STATISTICS_STRIPES blocks of cells for ids 0 to 593
    tl_bitmap_t *reported;    // bit set once a counter's first negative result was logged
    atomic32_t dirty;         // 1 when a counter changed since the last save, load or clear
    atomic32_t unreported;    // 1 once a counter went negative with no log to report it
    atomic64_t snapshot[4];   // counters 0, 3, 57 and 84 at the last save or load
    uint32_t count;           // 594 at creation, never below; grows only by a load
    uint32_t magic2;
};

// One {id, value} record of `sq_statistics_add_list` and `sq_statistics_add_array`.
struct sq_statistics_pair_t {
    int32_t id;
    int64_t value;
};

// ---- The table ------------------------------------------------------------------------

// A new table of 594 zero counters, clean; free it with `sq_statistics_destroy`.
sq_statistics_t *sq_statistics_create();
void sq_statistics_destroy(sq_statistics_t *table);

// Asserts "Pointer is NULL.", "Mag1.", "Mag2." in this order.
void sq_statistics_check(const sq_statistics_t *table);

// A new table of 594 counters holding the source's counters 0 to 593, negatives read
// as 0; the copy is dirty. The caller destroys it.
sq_statistics_t *sq_statistics_copy_table(const sq_statistics_t *table);

// The counter's value as it is (possibly negative). REQUIRES: 0 <= id < count.
int64_t sq_statistics_get(const sq_statistics_t *table, int32_t id);
// The larger of the counter's value and `floor`, compared as signed.
int64_t sq_statistics_get_at_least(const sq_statistics_t *table, int32_t id, int64_t floor);

// Stores `value`, or 0 for a negative value (logged with a stack trace at
// Information when a log is given); sets dirty. Asserts "Invalid statistic %d" for
// an id outside 0 to 593.
void sq_statistics_set(sq_statistics_t *table, log_t *log, int32_t id, int64_t value);

// Adds `delta` (one interlocked add; no lock, no allocation) and sets dirty. A counter
// that goes negative keeps its value; its first negative result is logged once per
// table at Information, and every crossing below 0 counts 1 in SQ_STAT_NEGATIVE_COUNT.
// Asserts "Invalid statistic %d" for an id outside 0 to 593 (all ids before any add).
void sq_statistics_add(sq_statistics_t *table, log_t *log, int32_t id, int64_t delta);
void sq_statistics_add_2(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1, int32_t id2,
                         int64_t delta2);
void sq_statistics_add_3(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1, int32_t id2,
                         int64_t delta2, int32_t id3, int64_t delta3);
void sq_statistics_add_4(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1, int32_t id2,
                         int64_t delta2, int32_t id3, int64_t delta3, int32_t id4, int64_t delta4);
void sq_statistics_add_5(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1, int32_t id2,
                         int64_t delta2, int32_t id3, int64_t delta3, int32_t id4, int64_t delta4, int32_t id5,
                         int64_t delta5);
void sq_statistics_add_6(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1, int32_t id2,
                         int64_t delta2, int32_t id3, int64_t delta3, int32_t id4, int64_t delta4, int32_t id5,
                         int64_t delta5, int32_t id6, int64_t delta6);
// Adds minus `value`.
void sq_statistics_subtract(sq_statistics_t *table, log_t *log, int32_t id, int64_t value);

// Add (or subtract) each record of `pairs` up to the record whose id is SQ_STAT_END;
// that record's value must be 0 ("Terminating value should be 0.").
void sq_statistics_add_list(sq_statistics_t *table, log_t *log, const sq_statistics_pair_t *pairs);
void sq_statistics_subtract_list(sq_statistics_t *table, log_t *log, const sq_statistics_pair_t *pairs);
// Adds every `sq_statistics_pair_t` element of `array` (no terminator).
void sq_statistics_add_array(sq_statistics_t *table, log_t *log, const array_t *array);

// Adds the counters of `iostat` to counters 12, 14, 18, 13, 15, 19, 153, 154, 159,
// 155, 158 and 160 in this order (the extension counters are not carried); a NULL
// `iostat` adds nothing. The second form adds `delta` to `id` first.
void sq_statistics_add_io_stats(sq_statistics_t *table, log_t *log, const iostat_t *iostat);
void sq_statistics_add_and_io_stats(sq_statistics_t *table, log_t *log, int32_t id, int64_t delta,
                                    const iostat_t *iostat);

// Every counter to 0, clean. REQUIRES: no concurrent users.
void sq_statistics_clear(sq_statistics_t *table);
bool sq_statistics_is_dirty(const sq_statistics_t *table);

// ---- Histograms -----------------------------------------------------------------------
// MiB is 1,048,576 bytes.

// 409 + s for the smallest s in 0 to 20 with bytes < 2^s MiB, else 430.
int32_t sq_statistics_size_bucket_index(uint64_t bytes);
// 178 + 10 x size bucket(bytes) + ratio bucket(ratio): ratio 0 and 1 are buckets 0
// and 1, then the smallest r in 2 to 8 with ratio <= 2^r - 1, else 9.
int32_t sq_statistics_fragmentation_id(uint64_t bytes, uint64_t ratio);
// 398 + ratio bucket(ratio).
int32_t sq_statistics_fragmentation_summary_id(uint64_t ratio);
// Count (or uncount) a BLOB of `bytes` stored in `clusters` clusters: +1 to its
// fragmentation element, +ceil(bytes / MiB) to its summary element and +clusters to
// SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT.
void sq_statistics_add_fragmentation(sq_statistics_t *table, log_t *log, uint64_t bytes, uint64_t clusters);
void sq_statistics_remove_fragmentation(sq_statistics_t *table, log_t *log, uint64_t bytes, uint64_t clusters);

// 455 + bucket, bucket i holding [2^i, 2^(i+1) - 1] and bucket 7 128 and more.
// Asserts "Invalid count." for 0.
int32_t sq_statistics_stitch_count_id(uint64_t count);
// Bounds of a stitch count bucket (the last upper bound is UWIDE_MAX). Asserts
// "Invalid bucket number." above 7.
void sq_statistics_stitch_count_bounds(uint32_t bucket, uint64_t *lower, uint64_t *upper);
// 463 + bucket: bucket 0 below 125000 microseconds, bucket i (1 to 14) from
// 125000 x 2^(i-1), bucket 15 from 125000 x 2^14.
int32_t sq_statistics_stitch_time_id(uint64_t microseconds);
// Bounds of a stitch time bucket. Asserts "Invalid bucket number." above 15.
void sq_statistics_stitch_time_bounds(uint32_t bucket, uint64_t *lower, uint64_t *upper);

// Cluster reuse and usage groups are the 16-element arrays at 497, 513, 530, 547 and
// 564. Returns group + (bytes >> 20), at most group + 15. Asserts "Illegal cluster
// reuse and usage statistics group %u." for another group.
int32_t sq_statistics_cluster_reuse_bucket(int32_t group, uint64_t bytes);
// Adds `delta` to the group's element for `bytes`.
void sq_statistics_add_to_group(sq_statistics_t *table, log_t *log, int32_t group, uint64_t bytes, int64_t delta);
// Sets all 16 elements of a usage group (530, 547, 564; else "Illegal cluster usage
// statistics group %u.") to `value`.
void sq_statistics_set_usage_group(sq_statistics_t *table, log_t *log, int32_t group, int64_t value);
// Moves one unit from the element of `old_bytes` to that of `new_bytes` and counts
// the move in `update_id` (546, 563 or 580; else "Illegal cluster usage statistics
// count stat %u."); nothing when both fall in one element.
void sq_statistics_move_usage(sq_statistics_t *table, log_t *log, int32_t group, int32_t update_id,
                              uint64_t old_bytes, uint64_t new_bytes);

// ---- Names ----------------------------------------------------------------------------

// Writes the id's name ("SQ_STAT_..." with "[i]" or "[i][j]" for array elements) into
// `buffer` of SQ_STATISTICS_NAME_SIZE bytes and returns true; false (buffer
// untouched) when the id is in no row. Safe from any thread.
bool sq_statistics_array_element_name(int32_t id, char *buffer);
// The length of the longest name of ids 0 to 593.
uwide sq_statistics_name_width();
// The id whose name equals `text` ignoring case, SQ_STAT_END when none.
int32_t sq_statistics_id_by_name(const char *text);

// ---- Persistence ----------------------------------------------------------------------

// 8 x count + 20: the length of the table's file image.
uwide sq_statistics_serialized_size(const sq_statistics_t *table);
// A new rope (the caller destroys it) holding the file image.
rope_t *sq_statistics_serialise(const sq_statistics_t *table);

// Counts the file's own open, write and 8 x count bytes, then writes the image to
// `path` (created when missing, not synced). On success the table is clean and the
// trigger snapshot taken; a failure is code 10007 with "Error writing statistics
// file." on top, the caller owns it, and the table stays dirty.
[[nodiscard]] errstack_t *sq_statistics_save(sq_statistics_t *table, log_t *log, const rope_t *path);
// Saves (after a new snapshot) when one of the counters 0, 3, 57 and 84 has moved
// by 2^30 or more from its snapshot; otherwise NULL without writing.
[[nodiscard]] errstack_t *sq_statistics_save_if_changed(sq_statistics_t *table, log_t *log, const rope_t *path);
// Loads the file at `path` (at most SQ_STATISTICS_FILE_MAXIMUM bytes) into a fresh
// table and counts the file's own open, read and bytes. A missing, short or damaged
// file (digest mismatch, or a count of more values than the bytes read hold) is no
// error: one Warning line and every counter 0. A failure to read a present file is
// returned (the caller owns it). A file of more counters grows the table; one of
// fewer adds the next save's growth to SQ_STAT_DISK. REQUIRES: no concurrent users.
[[nodiscard]] errstack_t *sq_statistics_load(sq_statistics_t *table, log_t *log, const rope_t *path);

// Attaches the file image to a quarantine event as "serialized statistics" and
// returns that call's result (the caller owns it).
[[nodiscard]] errstack_t *sq_statistics_quarantine_dump(sq_statistics_t *table, tl_quarantine_event_t *event,
                                                        log_t *log);

// ---- Operation statistics --------------------------------------------------------------

constexpr uint32_t SQ_OPERATION_STATISTICS_MAGIC1 = 0x45A967BB;
constexpr uint32_t SQ_OPERATION_STATISTICS_MAGIC2 = 0x92E1A442;

// "statistics operation" in the object-type registry: the byte counts of one store,
// delete or replicate operation, kept in the caller's storage. Not thread-safe.
struct sq_operation_statistics_t {
    uint32_t magic1;
    uint32_t valid;             // 1 once a value was set or added
    uint64_t input_bytes;
    uint64_t unique_bytes_before_compression;
    uint64_t unique_bytes_after_compression;
    uint32_t magic2;
};

// Magic words, all zero, not valid.
void sq_operation_statistics_init(sq_operation_statistics_t *record);
// Asserts "Pointer is NULL.", "Mag1.", "Mag2." in this order.
void sq_operation_statistics_check(const sq_operation_statistics_t *record);
// Store / add the three values and mark the record valid.
void sq_operation_statistics_set(sq_operation_statistics_t *record, uint64_t input, uint64_t unique_before,
                                 uint64_t unique_after);
void sq_operation_statistics_add(sq_operation_statistics_t *record, uint64_t input, uint64_t unique_before,
                                 uint64_t unique_after);
// Copies all four fields.
void sq_operation_statistics_copy(sq_operation_statistics_t *to, const sq_operation_statistics_t *from);
// Adds the three values; marks `to` valid only when `from` is valid.
void sq_operation_statistics_accumulate(sq_operation_statistics_t *to, const sq_operation_statistics_t *from);
// Reads "Operation stats are valid" (must be "Yes" ignoring case), "Input bytes",
// "Unique bytes pre-compression" and "Unique bytes post-compression" from `observe`;
// the record is valid only when all three parse as unsigned decimal numbers.
void sq_operation_statistics_from_observe(sq_operation_statistics_t *record, tl_observe_t *observe);
