/*
 * Keeps a table of 64-bit counters addressed by id, which many threads raise and lower at once,
 * and saves it to a file and loads it back. Adds go to a per-thread stripe and reads sum the
 * stripes with the counter's own cell, so a value exists only as that sum. Histogram helpers turn
 * sizes, ratios and times into ids of the same table, and the name table turns ids into text.
 * Changes raise a dirty flag that a save clears before it reads the counters. The operation record
 * at the end is a separate, unsynchronised set of three amounts.
 */
#include "engine/sq_statistics.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>

#include "base/assertion.h"
#include "base/tl_observe.h"
#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "files/file.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "text/tl_string.h"


static constexpr const char *AS_MODULE = "sq_statistics";

namespace {

constexpr const char *kSource = "sq_statistics.cpp";
constexpr uint64_t kMiB = 1048576;
constexpr uwide kDigestSize = 16;
// Compared with the movement of one counter at a time, not with the sum over the four.
constexpr int64_t kSaveTrigger = int64_t{1} << 30;  // 1 GiB of movement
// Position i here belongs to slot i of the table's `snapshot`. The loops over both use a literal
// 4, so adding a trigger means changing the loops and the snapshot array too.
constexpr int32_t kTriggerIds[4] = {SQ_STAT_INPUT_BYTES, SQ_STAT_DATA_BYTES, SQ_STAT_DISK, SQ_STAT_DELETED_BYTES};
// Buckets 0 to 14 of a group are 1 MiB wide each; bucket 15 takes everything from 15 MiB up.
constexpr int32_t kGroupSize = 16;

// One row of the name table: a scalar, or an array of first x (second or 1) ids.
struct name_row_t {
    int32_t first_id;
    const char *name;
    // 0 for a scalar. With both dimensions set, the second one varies fastest.
    int32_t first_dimension;
    int32_t second_dimension;
};

// Rows must stay sorted by first id and without gaps, because a row ends where the next begins:
// the 22 x 10 ids from 178 end at 397, so the next row starts at 398. One name appears twice, as
// an array at 455 and as a scalar at 479; the printed names still differ, since array elements
// carry an index.
constexpr name_row_t kNames[] = {
    {0, "SQ_STAT_INPUT_BYTES", 0, 0},
    {1, "SQ_STAT_INPUT_CHUNKLETS", 0, 0},
    {2, "SQ_STAT_INPUT_BLOBS", 0, 0},
    {3, "SQ_STAT_DATA_BYTES", 0, 0},
    {4, "SQ_STAT_DATA_CHUNKLETS", 0, 0},
    {5, "SQ_STAT_DATA_BLOBS", 0, 0},
    {6, "SQ_STAT_TENURE_BYTES", 0, 0},
    {7, "SQ_STAT_TENURE_CHUNKLETS", 0, 0},
    {8, "SQ_STAT_TENURE_BLOBS", 0, 0},
    {9, "SQ_STAT_DUPLICATE_BYTES", 0, 0},
    {10, "SQ_STAT_DUPLICATE_CHUNKLETS", 0, 0},
    {11, "SQ_STAT_DUPLICATE_BLOBS", 0, 0},
    {12, "SQ_STAT_OPEN_COUNT", 0, 0},
    {13, "SQ_STAT_SEEK_COUNT", 0, 0},
    {14, "SQ_STAT_READ_COUNT", 0, 0},
    {15, "SQ_STAT_WRITE_COUNT", 0, 0},
    {16, "SQ_STAT_RENAME_COUNT", 0, 0},
    {17, "SQ_STAT_DELETE_COUNT", 0, 0},
    {18, "SQ_STAT_READ_BYTES", 0, 0},
    {19, "SQ_STAT_WRITE_BYTES", 0, 0},
    {20, "SQ_STAT_OP_DELETE_BLOB_COUNT", 0, 0},
    {21, "SQ_STAT_OP_QUERY_BLOB_COUNT", 0, 0},
    {22, "SQ_STAT_OP_REPORT_COUNT", 0, 0},
    {23, "SQ_STAT_OP_RETRIEVE_BLOB_COUNT", 0, 0},
    {24, "SQ_STAT_OP_STORE_BLOB_COUNT", 0, 0},
    {25, "SQ_STAT_OP_VERIFY_COUNT", 0, 0},
    {26, "SQ_STAT_OP_VERIFY_BLOB_COUNT", 0, 0},
    {27, "SQ_STAT_READ_CACHE_HITS", 0, 0},
    {28, "SQ_STAT_WRITE_CACHE_HITS", 0, 0},
    {29, "SQ_STAT_CYCLE_READ_COUNT", 0, 0},
    {30, "SQ_STAT_CYCLE_WRITE_COUNT", 0, 0},
    {31, "SQ_STAT_BUCKET_READ_COUNT", 0, 0},
    {32, "SQ_STAT_BUCKET_FAULT_COUNT", 0, 0},
    {33, "SQ_STAT_BUCKET_WRITE_COUNT", 0, 0},
    {34, "SQ_STAT_BITMAP_TEST_COUNT", 0, 0},
    {35, "SQ_STAT_BITMAP_HIT_COUNT", 0, 0},
    {36, "SQ_STAT_CLUSTER_HEADER_GET_REQUESTS", 0, 0},
    {37, "SQ_STAT_CLUSTER_HEADER_READ_IO_COUNT", 0, 0},
    {38, "SQ_STAT_CLUSTER_HEADER_READ_IO_DELAY", 0, 0},
    {39, "SQ_STAT_CLUSTER_BODY_GET_REQUESTS", 0, 0},
    {40, "SQ_STAT_CLUSTER_BODY_READ_IO_COUNT", 0, 0},
    {41, "SQ_STAT_CLUSTER_BODY_READ_IO_DELAY", 0, 0},
    {42, "SQ_STAT_CLUSTER_BODY_RAND_READ_IO_COUNT", 0, 0},
    {43, "SQ_STAT_CLUSTER_BODY_RAND_READ_IO_DELAY", 0, 0},
    {44, "SQ_STAT_MAX_OS_CACHED_DELAY", 0, 0},
    {45, "SQ_STAT_MIN_DISK_READ_DELAY", 0, 0},
    {46, "SQ_STAT_CLUSTER_HEADER_READ_COUNT", 0, 0},
    {47, "SQ_STAT_CLUSTER_HEADER_FAULT_COUNT", 0, 0},
    {48, "SQ_STAT_CLUSTER_HEADER_WRITE_COUNT", 0, 0},
    {49, "SQ_STAT_CLUSTER_HEADER_RUN_READ_COUNT", 0, 0},
    {50, "SQ_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT", 0, 0},
    {51, "SQ_STAT_CLUSTER_BODY_READ_COUNT", 0, 0},
    {52, "SQ_STAT_CLUSTER_BODY_WRITE_COUNT", 0, 0},
    {53, "SQ_STAT_CLUSTER_BODY_RANDOM_READ_COUNT", 0, 0},
    {54, "SQ_STAT_CLUSTER_Q_WAIT", 0, 0},
    {55, "SQ_STAT_CPU_TIME", 0, 0},
    {56, "SQ_STAT_ELAPSED_TIME", 0, 0},
    {57, "SQ_STAT_DISK", 0, 0},
    {58, "SQ_STAT_SYS_INITIAL_TIME", 0, 0},
    {59, "SQ_STAT_INITIAL_SIZE", 0, 0},
    {60, "SQ_STAT_STORE_MATCHED_SPANS", 0, 0},
    {61, "SQ_STAT_STORE_UNKNOWN_SPANS", 0, 0},
    {62, "SQ_STAT_DISK_RESERVE", 0, 0},
    {63, "SQ_STAT_INITIAL_SIZE_RESERVE", 0, 0},
    {64, "SQ_STAT_TRUNCATE_COUNT", 0, 0},
    {65, "SQ_STAT_CLUSTER_BODY_TRUNCATE_COUNT", 0, 0},
    {66, "SQ_STAT_UNCLEAN_SHUTDOWN_COUNT", 0, 0},
    {67, "SQ_STAT_FILTERED_BYTES", 0, 0},
    {68, "SQ_STAT_FILTERED_CHUNKLETS", 0, 0},
    {69, "SQ_STAT_FILTERED_BLOBS", 0, 0},
    {70, "SQ_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT", 0, 0},
    {71, "SQ_STAT_OP_QUERY_ALL_BLOB_COUNT", 0, 0},
    {72, "SQ_STAT_BLOB_HASH_COLLISION_COUNT", 0, 0},
    {73, "SQ_STAT_CHUNKLET_HASH_COLLISION_COUNT", 0, 0},
    {74, "SQ_STAT_CLUSTER_HEADER_RUN_READ_LENGTH", 0, 0},
    {75, "SQ_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH", 0, 0},
    {76, "SQ_STAT_SOURCE_REPLICATE_COUNT", 0, 0},
    {77, "SQ_STAT_TARGET_REPLICATE_COUNT", 0, 0},
    {78, "SQ_STAT_REPLICATION_RESENDS", 0, 0},
    {79, "SQ_STAT_BUCKET_READ_FOUND_COUNT", 0, 0},
    {80, "SQ_STAT_BUCKET_READ_NOT_FOUND_COUNT", 0, 0},
    {81, "SQ_STAT_BUCKET_READ_OVERFLOW_COUNT", 0, 0},
    {82, "SQ_STAT_BUCKET_READ_FULL_COUNT", 0, 0},
    {83, "SQ_STAT_BUCKET_READ_ERROR_COUNT", 0, 0},
    {84, "SQ_STAT_DELETED_BYTES", 0, 0},
    {85, "SQ_STAT_DELETED_CHUNKLETS", 0, 0},
    {86, "SQ_STAT_OP_COMPACT_COUNT", 0, 0},
    {87, "SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES", 0, 0},
    {88, "SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES", 0, 0},
    {89, "SQ_STAT_COMPRESS_TOTAL_CHUNKLETS", 0, 0},
    {90, "SQ_STAT_REMOTE_OPEN_COUNT", 0, 0},
    {91, "SQ_STAT_REMOTE_SEEK_COUNT", 0, 0},
    {92, "SQ_STAT_REMOTE_READ_COUNT", 0, 0},
    {93, "SQ_STAT_REMOTE_READ_BYTES", 0, 0},
    {94, "SQ_STAT_REMOTE_BODY_RANDOM_READ_COUNT", 0, 0},
    {95, "SQ_STAT_STALE_ENTRIES_FOLLOWED", 0, 0},
    {96, "SQ_STAT_STALE_ENTRIES_REMOVED", 0, 0},
    {97, "SQ_STAT_CLUSTER_TABLE_HIT_COUNT", 0, 0},
    {98, "SQ_STAT_CLUSTER_TABLE_READ_COUNT", 0, 0},
    {99, "SQ_STAT_OP_VERIFY_CLUSTER_COUNT", 0, 0},
    {100, "SQ_STAT_REMOTE_REQUEST_MESSAGE_PROCESS_COUNT", 0, 0},
    {101, "SQ_STAT_LOCAL_REQUEST_MESSAGE_PROCESS_COUNT", 0, 0},
    {102, "SQ_STAT_REPLICATE_BLOB_DATA_SENT_SIZE", 0, 0},
    {103, "SQ_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE", 0, 0},
    {104, "SQ_STAT_REPLICATE_CHUNKLETS_SENT", 0, 0},
    {105, "SQ_STAT_REPLICATE_CHUNKLETS_BY_HASH_SENT", 0, 0},
    {106, "SQ_STAT_REPLICATE_CHUNKLETS_WITH_DATA_SENT", 0, 0},
    {107, "SQ_STAT_REPLICATE_CHUNKLETS_DATA_SENT_SIZE", 0, 0},
    {108, "SQ_STAT_REPLICATE_CHUNKLETS_RECEIVED", 0, 0},
    {109, "SQ_STAT_REPLICATE_CHUNKLETS_BY_HASH_RECEIVED", 0, 0},
    {110, "SQ_STAT_REPLICATE_CHUNKLETS_WITH_DATA_RECEIVED", 0, 0},
    {111, "SQ_STAT_REPLICATE_CHUNKLETS_DATA_RECEIVED_SIZE", 0, 0},
    {112, "SQ_STAT_UNIQUE_CLUSTERS_BIN_1_64", 0, 0},
    {113, "SQ_STAT_UNIQUE_CLUSTERS_BIN_65_128", 0, 0},
    {114, "SQ_STAT_UNIQUE_CLUSTERS_BIN_129_256", 0, 0},
    {115, "SQ_STAT_UNIQUE_CLUSTERS_BIN_257_512", 0, 0},
    {116, "SQ_STAT_UNIQUE_CLUSTERS_BIN_513_1024", 0, 0},
    {117, "SQ_STAT_UNIQUE_CLUSTERS_BIN_1025_2048", 0, 0},
    {118, "SQ_STAT_UNIQUE_CLUSTERS_BIN_2049_4096", 0, 0},
    {119, "SQ_STAT_UNIQUE_CLUSTERS_BIN_4097_8192", 0, 0},
    {120, "SQ_STAT_UNIQUE_CLUSTERS_BIN_8193_16384", 0, 0},
    {121, "SQ_STAT_UNIQUE_CLUSTERS_BIN_16385_OR_MORE", 0, 0},
    {122, "SQ_STAT_STORED_CLUSTER_NEW", 0, 0},
    {123, "SQ_STAT_STORED_CLUSTER_EMPTY", 0, 0},
    {124, "SQ_STAT_STORED_CLUSTER_NOT_EMPTY", 0, 0},
    {125, "SQ_STAT_CLUSTER_Q_READ_BODY_TOTAL", 0, 0},
    {126, "SQ_STAT_CLUSTER_Q_READ_HEADERS_TOTAL", 0, 0},
    {127, "SQ_STAT_CLUSTER_Q_READ_RANDOM_TOTAL", 0, 0},
    {128, "SQ_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL", 0, 0},
    {129, "SQ_STAT_CLUSTER_Q_UNALLOCATE_BODY_TOTAL", 0, 0},
    {130, "SQ_STAT_CLUSTER_Q_WRITE_BODY_TOTAL", 0, 0},
    {131, "SQ_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK", 0, 0},
    {132, "SQ_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK", 0, 0},
    {133, "SQ_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK", 0, 0},
    {134, "SQ_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK", 0, 0},
    {135, "SQ_STAT_CLUSTER_Q_UNALLOCATE_BODY_PIGGYBACK", 0, 0},
    {136, "SQ_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK", 0, 0},
    {137, "SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES", 0, 0},
    {138, "SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ", 0, 0},
    {139, "SQ_STAT_BUDGET_DENIED_INDEX_BUCKET_READ", 0, 0},
    {140, "SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE", 0, 0},
    {141, "SQ_STAT_BUDGET_LIMITED_BYTES", 0, 0},
    {142, "SQ_STAT_BUDGET_LIMITED_CHUNKLETS", 0, 0},
    {143, "SQ_STAT_CLUSTER_CACHE2_READ_COUNT", 0, 0},
    {144, "SQ_STAT_CLUSTER_CACHE2_WRITE_COUNT", 0, 0},
    {145, "SQ_STAT_CLUSTER_CACHE2_BLOCK_COUNT", 0, 0},
    {146, "SQ_STAT_CLUSTER_HEADER_REREAD_COUNT", 0, 0},
    {147, "SQ_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT", 0, 0},
    {148, "SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT", 0, 0},
    {149, "SQ_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT", 0, 0},
    {150, "SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT", 0, 0},
    {151, "SQ_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT", 0, 0},
    {152, "SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT", 0, 0},
    {153, "SQ_STAT_ALLOC_NEW_COUNT", 0, 0},
    {154, "SQ_STAT_ALLOC_EXISTING_COUNT", 0, 0},
    {155, "SQ_STAT_UNALLOC_COUNT", 0, 0},
    {156, "SQ_STAT_BULK_ALLOC_COUNT", 0, 0},
    {157, "SQ_STAT_BULK_ALLOC_FILES_COUNT", 0, 0},
    {158, "SQ_STAT_UNALLOC_BYTES", 0, 0},
    {159, "SQ_STAT_ALLOC_BYTES", 0, 0},
    {160, "SQ_STAT_UNUSED_ALLOC_BYTES", 0, 0},
    {161, "SQ_STAT_BUDGET_DENIED_INDEX_LOOKUP", 0, 0},
    {162, "SQ_STAT_BUDGET_LIMITED_BLOBS", 0, 0},
    {163, "SQ_STAT_CHECKOUT_THIN_SUCCESS", 0, 0},
    {164, "SQ_STAT_CHECKOUT_THIN_MATCH", 0, 0},
    {165, "SQ_STAT_CHECKOUT_THIN_NOT_THIN", 0, 0},
    {166, "SQ_STAT_CHECKOUT_THIN_COLLISION", 0, 0},
    {167, "SQ_STAT_CHECKOUT_THIN_ERROR", 0, 0},
    {168, "SQ_STAT_REFERENCE_JOURNAL_SYNC_COUNT", 0, 0},
    {169, "SQ_STAT_REFERENCE_JOURNAL_WRITE_COUNT", 0, 0},
    {170, "SQ_STAT_REFERENCE_JOURNAL_WRITTEN_BLOCK_COUNT", 0, 0},
    {171, "SQ_STAT_REFERENCE_JOURNAL_FULL_BLOCK_COUNT", 0, 0},
    {172, "SQ_STAT_REFERENCE_JOURNAL_USE_COUNT", 0, 0},
    {173, "SQ_STAT_REFERENCE_JOURNAL_FORCED_MERGE_COUNT", 0, 0},
    {174, "SQ_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT", 0, 0},
    {175, "SQ_STAT_REFERENCE_JOURNAL_ROLLOVER_COUNT", 0, 0},
    {176, "SQ_STAT_REFERENCE_JOURNAL_PENDING_REMOVAL_COUNT", 0, 0},
    {177, "SQ_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT", 0, 0},
    {178, "SQ_STAT_FRAGMENTATION", 22, 10},
    {398, "SQ_STAT_FRAGMENTATION_SUMMARY", 10, 0},
    {408, "SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT", 0, 0},
    {409, "SQ_STAT_BLOB_SIZE", 22, 0},
    {431, "SQ_STAT_COMPRESS_INPUT_BYTES", 0, 0},
    {432, "SQ_STAT_COMPRESS_OUTPUT_BYTES", 0, 0},
    {433, "SQ_STAT_COMPRESS_CHUNKLETS", 0, 0},
    {434, "SQ_STAT_SERIALISED_PRE_DATA_BYTES", 0, 0},
    {435, "SQ_STAT_SERIALISED_POST_DATA_BYTES", 0, 0},
    {436, "SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES", 0, 0},
    {437, "SQ_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT", 0, 0},
    {438, "SQ_STAT_CLUSTER_TABLE_DISK_READ_COUNT", 0, 0},
    {439, "SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT", 0, 0},
    {440, "SQ_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT", 0, 0},
    {441, "SQ_STAT_RESURRECTED_CHUNKLETS", 0, 0},
    {442, "SQ_STAT_CLUSTER_COMPACT_COUNT", 0, 0},
    {443, "SQ_STAT_NEGATIVE_COUNT", 0, 0},
    {444, "SQ_STAT_CLUSTER_QUEUE_FULL_COUNT", 0, 0},
    {445, "SQ_STAT_CLUSTER_QUEUE_CONFLICT_COUNT", 0, 0},
    {446, "SQ_STAT_DELETED_CLUSTERS", 0, 0},
    {447, "SQ_STAT_QUARANTINE_DISK", 0, 0},
    {448, "SQ_STAT_CLUSTER_COMPACTED_REUSE_COUNT", 0, 0},
    {449, "SQ_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT", 0, 0},
    {450, "SQ_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT", 0, 0},
    {451, "SQ_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT", 0, 0},
    {452, "SQ_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT", 0, 0},
    {453, "SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_REQUESTS", 0, 0},
    {454, "SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_HITS", 0, 0},
    {455, "SQ_STAT_BLOB_STITCH_COUNT", 8, 0},
    {463, "SQ_STAT_BLOB_STITCH_TIME", 16, 0},
    {479, "SQ_STAT_BLOB_STITCH_COUNT", 0, 0},
    {480, "SQ_STAT_BLOB_STITCH_DEFERRED_COUNT", 0, 0},
    {481, "SQ_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT", 0, 0},
    {482, "SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED", 0, 0},
    {483, "SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED", 0, 0},
    {484, "SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED", 0, 0},
    {485, "SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED", 0, 0},
    {486, "SQ_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL", 0, 0},
    {487, "SQ_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK", 0, 0},
    {488, "SQ_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL", 0, 0},
    {489, "SQ_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL", 0, 0},
    {490, "SQ_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL", 0, 0},
    {491, "SQ_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT", 0, 0},
    {492, "SQ_STAT_CLUSTER_BODY_S3_PUT", 0, 0},
    {493, "SQ_STAT_CLUSTER_BODY_S3_GET", 0, 0},
    {494, "SQ_STAT_CLUSTER_BODY_S3_DELETE", 0, 0},
    {495, "SQ_STAT_CLUSTER_BODY_S3_STUB_REBUILD", 0, 0},
    {496, "SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT", 0, 0},
    {497, "SQ_STAT_CLUSTER_REUSE_REFERENCED", 16, 0},
    {513, "SQ_STAT_CLUSTER_REUSE_TRUNCATE", 16, 0},
    {529, "SQ_STAT_CLUSTER_REUSE_ALLOC_COUNT", 0, 0},
    {530, "SQ_STAT_CLUSTER_USAGE_REFERENCED", 16, 0},
    {546, "SQ_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT", 0, 0},
    {547, "SQ_STAT_CLUSTER_USAGE_TRUNCATED", 16, 0},
    {563, "SQ_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT", 0, 0},
    {564, "SQ_STAT_CLUSTER_USAGE_SERIALSED", 16, 0},
    {580, "SQ_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT", 0, 0},
    {581, "SQ_STAT_LIBERATE_BLOBS_PROCESSED", 0, 0},
    {582, "SQ_STAT_LIBERATE_CLUSTERS_PROCESSED", 0, 0},
    {583, "SQ_STAT_LIBERATE_CLUSTERS_MODIFIED", 0, 0},
    {584, "SQ_STAT_LIBERATE_BYTES_LIBERATED", 0, 0},
    {585, "SQ_STAT_BLOB_TREE_DISK_HEAP_READS", 0, 0},
    {586, "SQ_STAT_BLOB_TREE_DISK_HEAP_WRITES", 0, 0},
    {587, "SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS", 0, 0},
    {588, "SQ_STAT_CLUSTER_QUEUE_WAITERS", 0, 0},
    {589, "SQ_STAT_CLUSTER_QUEUE_BYTES", 0, 0},
    {590, "SQ_STAT_HIGHEST_CLUSTER_NUMBER", 0, 0},
    {591, "SQ_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT", 0, 0},
    {592, "SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED", 0, 0},
    {593, "SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED", 0, 0},
    {SQ_STATISTICS_COUNT, nullptr, 0, 0},
};
// Includes the terminator, whose first id closes the last real row.
constexpr uwide kNameRows = sizeof(kNames) / sizeof(kNames[0]);
// Catches a lost or extra row; the order and the first ids are not checked here.
static_assert(kNameRows == 249, "248 rows and the terminator");

// ---- Cells -------------------------------------------------------------------------

atomic64_t *cell(const sq_statistics_t *table, int32_t id) {
    // array_get asserts ids outside the array (also negative ones, as huge indexes).
    return static_cast<atomic64_t *>(array_get(table->counters, static_cast<uwide>(static_cast<int64_t>(id))));
}

// Adds of the engine's many threads go to stripes, so that streams storing at once do
// not all write the same few cache lines (input, data and serialised bytes are counted
// for every chunklet). A stripe is a block of cells for ids 0 to 593 that starts and
// ends on a cache-line boundary; each thread keeps to one stripe. A counter's value is
// its cell in `counters` plus its cell in every stripe.
constexpr uint32_t kStripes = SQ_STATISTICS_STRIPES;
// Rounds 594 up to 600 cells, so the last six of a stripe are padding that keeps neighbouring
// stripes off the same cache line.
constexpr uwide kStripeCells = (SQ_STATISTICS_COUNT + 7) / 8 * 8;  // whole 64-byte lines
constexpr std::align_val_t kLine{64};

// The cast turns a negative id into a huge number, so one comparison rejects both ends. Ids from
// 594 up exist only after loading a longer file; they have no stripes and live in their own cell
// alone.
bool striped(int32_t id) { return static_cast<uint32_t>(id) < static_cast<uint32_t>(SQ_STATISTICS_COUNT); }

uint32_t thread_stripe() {
    static std::atomic<uint32_t> next{0};
    // Threads are numbered in the order of their first add and keep their stripe for life,
    // whichever table they use. Relaxed order is enough, since nothing else depends on this
    // number. With more threads than stripes some share one, which is why stripe cells are still
    // changed atomically.
    thread_local const uint32_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
}

atomic64_t *stripe_cell(const sq_statistics_t *table, uint32_t stripe, int32_t id) {
    // Stripes lie one after another: id 3 of stripe 2 is cell 2 x 600 + 3 = 1203. The id is not
    // checked, so callers test `striped` first or pass a fixed id.
    return &table->stripes[stripe * kStripeCells + static_cast<uwide>(id)];
}

// The counter's value: its own cell and, for a striped id, every stripe's cell.
int64_t value_of(const sq_statistics_t *table, int32_t id) {
    // Summed as unsigned, so an overflow wraps instead of being undefined. A single cell may well
    // be negative: 5 added by one thread and 3 subtracted by another leave 5 and -3 in two stripes
    // and the value 2. The cells are read one by one, so the sum is exact only while nobody adds.
    uint64_t sum = static_cast<uint64_t>(atomic64_get(cell(table, id)));
    if (striped(id))
        for (uint32_t k = 0; k < kStripes; ++k)
            sum += static_cast<uint64_t>(atomic64_get(stripe_cell(table, k, id)));
    return static_cast<int64_t>(sum);
}

// Sets the counter to `value`: the stripes to 0, its own cell to the value. An add
// racing this lands before (lost) or after (kept), as with a single cell.
void store_value(sq_statistics_t *table, int32_t id, int64_t value) {
    if (striped(id))
        for (uint32_t k = 0; k < kStripes; ++k)
            atomic64_set(stripe_cell(table, k, id), 0);
    atomic64_set(cell(table, id), value);
}

// The bound is the built-in 594, not the table's count, so the extra counters of a longer file can
// be read but not set or added to by the callers of this check.
void assert_id(int32_t id) { TL_ASSERT(id >= 0 && id < SQ_STATISTICS_COUNT, "Invalid statistic %d", id); }

// Writes the flag only when it is clear: every add of every thread comes here, and a
// store to the one shared cell would bounce its cache line between all of them. A save
// clears the flag before it reads the counters, so an add that still sees it set is in
// that save.
void mark_dirty(sq_statistics_t *table) {
    if (atomic32_get(&table->dirty) == 0)
        atomic32_set(&table->dirty, 1);
}

// The id's printed name, or "(unknown stat %llu)" for an id in no row.
void name_or_unknown(int32_t id, char *buffer) {
    // Reached for counters that a longer file brought in, since their ids have no name here. The
    // buffer must hold SQ_STATISTICS_NAME_SIZE characters.
    if (!sq_statistics_array_element_name(id, buffer))
        std::snprintf(buffer, SQ_STATISTICS_NAME_SIZE, "(unknown stat %llu)",
                      static_cast<unsigned long long>(static_cast<uint32_t>(id)));
}

// Marks the counter's first negative result as reported; true for the one caller that
// flipped the bit. The word is changed atomically, so concurrent adds report once.
bool claim_report(sq_statistics_t *table, int32_t id) {
    // Id 443, for example, is bit 59 of word 6.
    auto index = static_cast<uwide>(id);
    if (index >= tl_bitmap_size(table->reported))
        return false;
    uint64_t mask = uint64_t{1} << (index % 64);
    std::atomic_ref<uint64_t> word(tl_bitmap_words(table->reported)[index / 64]);
    // fetch_or returns the word as it was before, so a zero bit there means that this call set it.
    // Clearing the table does not clear these bits: a counter reported once stays silent until
    // loading a longer file replaces the bitmap.
    return (word.fetch_or(mask) & mask) == 0;
}

// Adds delta and reports the counter's first negative result; with `count_transition`
// a crossing from 0 or more to below 0 counts 1 in SQ_STAT_NEGATIVE_COUNT.
//
// An add of 0 or more cannot cross below 0, so it only goes into the thread's stripe;
// unless some counter went negative while no log was there to report it, since an add
// with a log must then still report the counter's negative result. Other adds read the
// counter's whole value after adding (while other threads add to the same counter, the
// value read takes in those that landed in stripes already read).
void add_internal(sq_statistics_t *table, log_t *log, int32_t id, int64_t delta, bool count_transition) {
    int64_t now = 0;
    if (striped(id)) {
        // The add comes first and the value is read afterwards, so the result judged below
        // includes this delta.
        atomic64_add(stripe_cell(table, thread_stripe(), id), delta);
        // The usual way out: an add of 0 or more touches one stripe cell and spares the reading of
        // all stripes.
        if (delta >= 0 && atomic32_get(&table->unreported) == 0)
            return;
        now = value_of(table, id);
    } else {
        now = atomic64_add_fetch(cell(table, id), delta);
    }
    if (now >= 0)
        return;
    // Makes later non-negative adds take the slow path as well, until one that has a log finds the
    // counter negative and can report it. The flag stays up until the whole table is zeroed.
    if (log == nullptr)
        atomic32_set(&table->unreported, 1);
    if (log != nullptr && claim_report(table, id)) {
        char name[SQ_STATISTICS_NAME_SIZE];
        name_or_unknown(id, name);
        log_printf(log, LOG_LEVEL_INFORMATION, kSource, "", __LINE__,
                   "Statistic field %s has become negative when adding %lli; the result was %lli.", name,
                   static_cast<long long>(delta), static_cast<long long>(now));
    }
    // The value before this add, computed unsigned so that extreme deltas wrap. A result of -2
    // after adding -5 means 3 before, so this add crossed zero and counts; -7 after adding -5
    // means -2 before, so it was already negative.
    auto before = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(delta));
    if (count_transition && before >= 0)
        atomic64_add(stripe_cell(table, thread_stripe(), SQ_STAT_NEGATIVE_COUNT), 1);
}

void set_internal(sq_statistics_t *table, log_t *log, int32_t id, int64_t value) {
    // A negative value is stored as 0. Unlike a negative add, each clipping is logged if there is
    // a log, with a stack trace to show who asked for it.
    store_value(table, id, value < 0 ? 0 : value);
    if (value < 0 && log != nullptr) {
        char name[SQ_STATISTICS_NAME_SIZE];
        name_or_unknown(id, name);
        log_stack_trace(log, LOG_LEVEL_INFORMATION);
        log_printf(log, LOG_LEVEL_INFORMATION, kSource, "", __LINE__,
                   "Statistic field %s has been clipped to 0 when attempting to set it to negative value %lli.",
                   name, static_cast<long long>(value));
    }
}

void zero_all(sq_statistics_t *table) {
    // Runs to the table's own count, so counters brought in by a longer file are zeroed too.
    for (uint32_t id = 0; id < table->count; ++id)
        store_value(table, static_cast<int32_t>(id), 0);
    // No counter is negative any more, so non-negative adds may use the short path again. The
    // dirty flag is left to the caller.
    atomic32_set(&table->unreported, 0);
}

// Sets the figures from which `sq_statistics_save_if_changed` measures movement.
void take_snapshot(sq_statistics_t *table) {
    for (int i = 0; i < 4; ++i)
        atomic64_set(&table->snapshot[i], value_of(table, kTriggerIds[i]));
}

sq_statistics_t *create_with(uint32_t count) {
    auto *table = static_cast<sq_statistics_t *>(mem_alloc(sizeof(sq_statistics_t)));
    table->magic1 = SQ_STATISTICS_MAGIC1;
    table->counters = array_create_length(sizeof(atomic64_t), count);
    // Over-aligned so that each stripe starts on a cache line. Memory obtained this way must be
    // released by the delete that takes the same alignment, as the destroy function does.
    table->stripes = new (kLine) atomic64_t[kStripes * kStripeCells];
    table->reported = tl_bitmap_create(count);
    atomic32_init(&table->dirty, 0);
    atomic32_init(&table->unreported, 0);
    for (auto &snapshot : table->snapshot)
        atomic64_init(&snapshot, 0);
    table->count = count;
    table->magic2 = SQ_STATISTICS_MAGIC2;
    for (uint32_t id = 0; id < count; ++id)
        atomic64_init(cell(table, static_cast<int32_t>(id)), 0);
    // Stripe cells are part of every value, so a cell left without its 0 would shift a counter.
    for (uwide i = 0; i < kStripes * kStripeCells; ++i)
        atomic64_init(&table->stripes[i], 0);
    return table;
}

// ---- Buckets ---------------------------------------------------------------------

uint32_t size_bucket(uint64_t bytes) {
    // Bucket s ends below 2^s MiB: under 1 MiB is 0, exactly 1 MiB is 1, and 3 MiB is 2 because it
    // is not below 2 but below 4. Bucket 20 ends at 1 TiB and 21 takes the rest.
    for (uint32_t s = 0; s <= 20; ++s)
        if (bytes < (kMiB << s))
            return s;
    return 21;
}

// 0 and 1 have buckets of their own; after that bucket r holds 2^(r-1) to 2^r - 1. So 2 and 3 give
// 2, 5 gives 3, 255 gives 8, and 256 or more gives 9.
uint32_t ratio_bucket(uint64_t count) {
    if (count <= 1)
        return static_cast<uint32_t>(count);
    for (uint32_t r = 2; r <= 8; ++r)
        if (count <= (uint64_t{1} << r) - 1)
            return r;
    return 9;
}

// Accepts the first id of a 16-bucket group. An id from inside a group is refused, since the
// bucket number is added to it later.
bool is_group(int32_t group) {
    return group == SQ_STAT_CLUSTER_REUSE_REFERENCED || group == SQ_STAT_CLUSTER_REUSE_TRUNCATE ||
           group == SQ_STAT_CLUSTER_USAGE_REFERENCED || group == SQ_STAT_CLUSTER_USAGE_TRUNCATED ||
           group == SQ_STAT_CLUSTER_USAGE_SERIALSED;
}

// Narrower than `is_group`: the two reuse groups are refused, because just the usage groups can be
// set as a whole or have an entry moved between buckets.
void assert_usage_group(int32_t group) {
    TL_ASSERT(group == SQ_STAT_CLUSTER_USAGE_REFERENCED || group == SQ_STAT_CLUSTER_USAGE_TRUNCATED ||
                  group == SQ_STAT_CLUSTER_USAGE_SERIALSED,
              "Illegal cluster usage statistics group %u.", static_cast<unsigned>(group));
}

// ---- Little-endian fields ------------------------------------------------------------

void put_u32(uint8_t *at, uint32_t value) {
    // Lowest byte first whatever the host's order, so the file can move between machines:
    // 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void put_u64(uint8_t *at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t get_u32(const uint8_t *at) {
    uint32_t value = 0;
    // Starts at the highest byte, which lies last, and shifts it up as the lower ones follow.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}
uint64_t get_u64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

}  // namespace

// ---- The table -------------------------------------------------------------------------

sq_statistics_t *sq_statistics_create() { return create_with(SQ_STATISTICS_COUNT); }

// The check comes first, and the dead magic words go in before the memory is freed, so a stale
// pointer that still sees them fails the check. No other thread may be using the table by now.
void sq_statistics_destroy(sq_statistics_t *table) {
    sq_statistics_check(table);
    array_destroy(table->counters);
    ::operator delete[](table->stripes, kLine);
    tl_bitmap_destroy(table->reported);
    table->magic1 = SQ_STATISTICS_DEAD1;
    table->magic2 = SQ_STATISTICS_DEAD2;
    mem_free(table);
}

void sq_statistics_check(const sq_statistics_t *table) {
    // The pointer is tested before the magic words are read through it.
    TL_ASSERT(table != nullptr, "Pointer is NULL.");
    TL_ASSERT(table->magic1 == SQ_STATISTICS_MAGIC1, "Mag1.");
    TL_ASSERT(table->magic2 == SQ_STATISTICS_MAGIC2, "Mag2.");
}

// Copies values, not structure. The copy gets the built-in 594 counters even if the source has
// more, and each value lands whole in its own cell while the new stripes stay 0. Negative values
// become 0 without a log entry. The copy starts dirty and with a zero snapshot, so its first
// movement test measures from 0.
sq_statistics_t *sq_statistics_copy_table(const sq_statistics_t *table) {
    sq_statistics_check(table);
    sq_statistics_t *copy = sq_statistics_create();
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id) {
        int64_t value = value_of(table, id);
        atomic64_set(cell(copy, id), value < 0 ? 0 : value);
    }
    mark_dirty(copy);
    return copy;
}

int64_t sq_statistics_get(const sq_statistics_t *table, int32_t id) {
    sq_statistics_check(table);
    // Bounded by the table's count, so counters that came from a longer file can be read.
    TL_ASSERT(id >= 0 && static_cast<uint32_t>(id) < table->count, "Invalid statistic %d", id);
    return value_of(table, id);
}

// For callers that cannot use a value below some limit: with a floor of 0, a counter at -3 reads
// as 0.
int64_t sq_statistics_get_at_least(const sq_statistics_t *table, int32_t id, int64_t floor) {
    int64_t value = sq_statistics_get(table, id);
    return value > floor ? value : floor;
}

void sq_statistics_set(sq_statistics_t *table, log_t *log, int32_t id, int64_t value) {
    sq_statistics_check(table);
    assert_id(id);
    set_internal(table, log, id, value);
    // Raised after the change. Raised before it, a save could clear the flag and read the old
    // value in between, and the new value would then sit in a table that looks unchanged.
    mark_dirty(table);
}

namespace {

// The fixed-count adds: every id is asserted before any counter changes.
void add_pairs(sq_statistics_t *table, log_t *log, std::initializer_list<sq_statistics_pair_t> pairs) {
    sq_statistics_check(table);
    for (const sq_statistics_pair_t &pair : pairs)
        assert_id(pair.id);
    // The pairs are added one after another, not as one step: another thread can see the first
    // without the second. The same id may occur twice; both deltas count.
    for (const sq_statistics_pair_t &pair : pairs)
        add_internal(table, log, pair.id, pair.value, true);
    mark_dirty(table);
}

}  // namespace

// This and the numbered forms below hand their pairs to `add_pairs`, which checks the table once
// and raises the flag once for the whole set.
void sq_statistics_add(sq_statistics_t *table, log_t *log, int32_t id, int64_t delta) {
    add_pairs(table, log, {{id, delta}});
}

void sq_statistics_add_2(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1,
                         int32_t id2, int64_t delta2) {
    add_pairs(table, log, {{id1, delta1}, {id2, delta2}});
}

void sq_statistics_add_3(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1,
                         int32_t id2, int64_t delta2, int32_t id3, int64_t delta3) {
    add_pairs(table, log, {{id1, delta1}, {id2, delta2}, {id3, delta3}});
}

void sq_statistics_add_4(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1,
                         int32_t id2, int64_t delta2, int32_t id3, int64_t delta3, int32_t id4, int64_t delta4) {
    add_pairs(table, log, {{id1, delta1}, {id2, delta2}, {id3, delta3}, {id4, delta4}});
}

void sq_statistics_add_5(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1,
                         int32_t id2, int64_t delta2, int32_t id3, int64_t delta3, int32_t id4, int64_t delta4,
                         int32_t id5, int64_t delta5) {
    add_pairs(table, log, {{id1, delta1}, {id2, delta2}, {id3, delta3}, {id4, delta4}, {id5, delta5}});
}

void sq_statistics_add_6(sq_statistics_t *table, log_t *log, int32_t id1, int64_t delta1,
                         int32_t id2, int64_t delta2, int32_t id3, int64_t delta3, int32_t id4, int64_t delta4,
                         int32_t id5, int64_t delta5, int32_t id6, int64_t delta6) {
    add_pairs(table, log, {{id1, delta1}, {id2, delta2}, {id3, delta3}, {id4, delta4}, {id5, delta5}, {id6, delta6}});
}

void sq_statistics_subtract(sq_statistics_t *table, log_t *log, int32_t id, int64_t value) {
    // Negated as unsigned, so the smallest 64-bit value wraps to itself instead of overflowing.
    sq_statistics_add(table, log, id, static_cast<int64_t>(0 - static_cast<uint64_t>(value)));
}

namespace {

// Walks a terminated list: all ids and the terminator are asserted before any add.
void add_list(sq_statistics_t *table, log_t *log, const sq_statistics_pair_t *pairs, bool negate) {
    sq_statistics_check(table);
    TL_ASSERT(pairs != nullptr, "Pointer is NULL.");
    const sq_statistics_pair_t *end = pairs;
    // The length is known only from the terminator, so a list without one would be read past its
    // end. A list holding nothing but the terminator adds nothing, yet still marks the table
    // dirty.
    for (; end->id != SQ_STAT_END; ++end)
        assert_id(end->id);
    // A nonzero value beside the end marker points to a badly built list, and it is found before
    // any counter has moved.
    TL_ASSERT(end->value == 0, "Terminating value should be 0.");
    for (const sq_statistics_pair_t *pair = pairs; pair != end; ++pair) {
        auto value = static_cast<uint64_t>(pair->value);
        add_internal(table, log, pair->id, static_cast<int64_t>(negate ? 0 - value : value), true);
    }
    mark_dirty(table);
}

}  // namespace

// Adding a list and then subtracting the same one brings each counter back to where it was,
// provided nothing else changed it.
void sq_statistics_add_list(sq_statistics_t *table, log_t *log, const sq_statistics_pair_t *pairs) {
    add_list(table, log, pairs, false);
}

void sq_statistics_subtract_list(sq_statistics_t *table, log_t *log, const sq_statistics_pair_t *pairs) {
    add_list(table, log, pairs, true);
}

// The length comes from the array, so no terminator is expected. The ids are not looked at
// beforehand: one outside the table asserts when its turn comes, after the earlier pairs have been
// added.
void sq_statistics_add_array(sq_statistics_t *table, log_t *log, const array_t *array) {
    sq_statistics_check(table);
    // The elements are read through a cast, so a different element size would misplace each pair
    // after the first.
    TL_ASSERT(array_element_size(array) == sizeof(sq_statistics_pair_t), "Invalid statistic array.");
    uwide length = array_get_length(array);
    for (uwide i = 0; i < length; ++i) {
        const auto *pair = static_cast<const sq_statistics_pair_t *>(array_get(array, i));
        add_internal(table, log, pair->id, pair->value, true);
    }
    mark_dirty(table);
}

void sq_statistics_add_io_stats(sq_statistics_t *table, log_t *log, const iostat_t *iostat) {
    sq_statistics_check(table);
    // No figures is a valid call: nothing is added and the table is not marked dirty.
    if (iostat == nullptr)
        return;
    iostat_check(iostat);
    auto add = [&](int32_t id, uint64_t value) { add_internal(table, log, id, static_cast<int64_t>(value), true); };
    // The open counter takes the figure that the source calls "other".
    add(SQ_STAT_OPEN_COUNT, iostat_get_other(iostat));
    add(SQ_STAT_READ_COUNT, iostat_get_reads(iostat));
    add(SQ_STAT_READ_BYTES, iostat_get_read_bytes(iostat));
    add(SQ_STAT_SEEK_COUNT, iostat_get_seeks(iostat));
    add(SQ_STAT_WRITE_COUNT, iostat_get_writes(iostat));
    add(SQ_STAT_WRITE_BYTES, iostat_get_write_bytes(iostat));
    add(SQ_STAT_ALLOC_NEW_COUNT, iostat_get_new_allocations(iostat));
    add(SQ_STAT_ALLOC_EXISTING_COUNT, iostat_get_existing_allocations(iostat));
    add(SQ_STAT_ALLOC_BYTES, iostat_get_allocation_bytes(iostat));
    add(SQ_STAT_UNALLOC_COUNT, iostat_get_unallocations(iostat));
    add(SQ_STAT_UNALLOC_BYTES, iostat_get_unallocation_bytes(iostat));
    add_internal(table, log, SQ_STAT_UNUSED_ALLOC_BYTES, iostat_get_unused_allocation_bytes(iostat), true);
    mark_dirty(table);
}

void sq_statistics_add_and_io_stats(sq_statistics_t *table, log_t *log, int32_t id, int64_t delta,
                                    const iostat_t *iostat) {
    // Counted whether or not there are I/O figures; the second call ignores a NULL.
    sq_statistics_add(table, log, id, delta);
    sq_statistics_add_io_stats(table, log, iostat);
}

void sq_statistics_clear(sq_statistics_t *table) {
    sq_statistics_check(table);
    // Zeroing does not set the dirty flag, and a flag left from earlier adds is dropped next, so a
    // cleared table counts as having nothing to save. The snapshot keeps the old figures: if it
    // held 5 GiB of input, the next movement test sees a fall of 5 GiB and saves.
    zero_all(table);
    atomic32_set(&table->dirty, 0);
}

bool sq_statistics_is_dirty(const sq_statistics_t *table) {
    sq_statistics_check(table);
    return atomic32_get(&table->dirty) != 0;
}

// ---- Histograms -------------------------------------------------------------------------

int32_t sq_statistics_size_bucket_index(uint64_t bytes) {
    // 3 MiB falls into bucket 2, giving id 409 + 2 = 411.
    return SQ_STAT_BLOB_SIZE + static_cast<int32_t>(size_bucket(bytes));
}

// The grid has one row of ten ratio buckets per size bucket. For 3 MiB and a ratio of 5 this is
// 178 + 10 x 2 + 3 = 201, the element printed as [2][3].
int32_t sq_statistics_fragmentation_id(uint64_t bytes, uint64_t ratio) {
    return SQ_STAT_FRAGMENTATION + static_cast<int32_t>(10 * size_bucket(bytes) + ratio_bucket(ratio));
}

// The same ratio buckets without the size: a ratio of 5 gives 398 + 3 = 401.
int32_t sq_statistics_fragmentation_summary_id(uint64_t ratio) {
    return SQ_STAT_FRAGMENTATION_SUMMARY + static_cast<int32_t>(ratio_bucket(ratio));
}

namespace {

// The three amounts of one BLOB. The ratio of a BLOB of no whole MiB is 0 for adding
// and removing alike, so a removal undoes exactly the elements its addition counted.
void fragmentation(sq_statistics_t *table, log_t *log, uint64_t bytes, uint64_t clusters, bool remove) {
    // Rounded up by the remainder and not by adding to `bytes`, which could overflow. The result
    // is 0 only for an empty BLOB, and the test below then avoids a division by zero.
    uint64_t mib = bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
    // Whole clusters per MiB, rounded down. A BLOB of 2.5 MiB in 16 clusters counts as 3 MiB with
    // a ratio of 5.
    uint64_t ratio = mib != 0 ? clusters / mib : 0;
    auto sign = [remove](uint64_t value) {
        return static_cast<int64_t>(remove ? 0 - value : value);
    };
    // For that BLOB the grid element 201 moves by 1, the summary element 401 by 3 (its MiB, not a
    // count of BLOBs) and the cluster sum 408 by 16.
    sq_statistics_add_3(table, log, sq_statistics_fragmentation_id(bytes, ratio), sign(1),
                        sq_statistics_fragmentation_summary_id(ratio), sign(mib),
                        SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, sign(clusters));
}

}  // namespace

void sq_statistics_add_fragmentation(sq_statistics_t *table, log_t *log, uint64_t bytes, uint64_t clusters) {
    fragmentation(table, log, bytes, clusters, false);
}

// Must be given the same size and cluster count as the earlier addition; other figures would lower
// other elements and could turn them negative.
void sq_statistics_remove_fragmentation(sq_statistics_t *table, log_t *log, uint64_t bytes, uint64_t clusters) {
    fragmentation(table, log, bytes, clusters, true);
}

// The bucket is the position of the highest set bit, capped at 7. A count of 5 stops at bucket 2,
// because 5 >> 3 is 0, and gives id 457; 128 and more share bucket 7. A count of 0 has no bucket.
int32_t sq_statistics_stitch_count_id(uint64_t count) {
    TL_ASSERT(count != 0, "Invalid count.");
    int32_t bucket = 0;
    while (bucket < 7 && (count >> (bucket + 1)) != 0)
        ++bucket;
    return SQ_STAT_BLOB_STITCH_COUNT + bucket;
}

void sq_statistics_stitch_count_bounds(uint32_t bucket, uint64_t *lower, uint64_t *upper) {
    // The inverse of the bucket choice above, with both ends included: bucket 2 spans 4 to 7, and
    // bucket 7 is open from 128 up.
    TL_ASSERT(bucket <= 7, "Invalid bucket number.");
    *lower = uint64_t{1} << bucket;
    *upper = bucket == 7 ? UWIDE_MAX : (uint64_t{2} << bucket) - 1;
}

int32_t sq_statistics_stitch_time_id(uint64_t microseconds) {
    // Works in units of an eighth of a second, and each further bucket doubles the span. 300,000
    // microseconds are 2 units, which take two halvings to reach 0, so the bucket is 2 and the id
    // 465. Anything under one unit stays in bucket 0.
    uint64_t units = microseconds / 125000;
    int32_t bucket = 0;
    while (bucket < 15 && units != 0) {
        ++bucket;
        units >>= 1;
    }
    return SQ_STAT_BLOB_STITCH_TIME + bucket;
}

void sq_statistics_stitch_time_bounds(uint32_t bucket, uint64_t *lower, uint64_t *upper) {
    TL_ASSERT(bucket <= 15, "Invalid bucket number.");
    // Handled apart because the formula below would shift by -1. From bucket 1 on the lower end
    // doubles: bucket 2 spans 250,000 to 499,999, and bucket 15 is open from 2,048 seconds up.
    if (bucket == 0) {
        *lower = 0;
        *upper = 124999;
        return;
    }
    *lower = uint64_t{125000} << (bucket - 1);
    *upper = bucket == 15 ? UWIDE_MAX : (uint64_t{250000} << (bucket - 1)) - 1;
}

int32_t sq_statistics_cluster_reuse_bucket(int32_t group, uint64_t bytes) {
    TL_ASSERT(is_group(group), "Illegal cluster reuse and usage statistics group %u.", static_cast<unsigned>(group));
    // Large sizes are caught before the division, so the bucket number cannot run into the next
    // group's ids. 5.5 MiB gives bucket 5; 15 MiB and 16 MiB both give 15.
    if (bytes > 16 * kMiB - 1)
        return group + kGroupSize - 1;
    return group + static_cast<int32_t>(bytes >> 20);
}

// Takes any of the five groups, and a negative delta removes entries. Update counters are not
// touched here.
void sq_statistics_add_to_group(sq_statistics_t *table, log_t *log, int32_t group, uint64_t bytes, int64_t delta) {
    sq_statistics_add(table, log, sq_statistics_cluster_reuse_bucket(group, bytes), delta);
}

// Puts the same value into all sixteen buckets; it does not spread it over them. The matching
// update counter keeps its figure.
void sq_statistics_set_usage_group(sq_statistics_t *table, log_t *log, int32_t group, int64_t value) {
    assert_usage_group(group);
    for (int32_t i = 0; i < kGroupSize; ++i)
        sq_statistics_set(table, log, group + i, value);
}

void sq_statistics_move_usage(sq_statistics_t *table, log_t *log, int32_t group, int32_t update_id,
                              uint64_t old_bytes, uint64_t new_bytes) {
    assert_usage_group(group);
    // Only membership is checked, so pairing the update counter with the right group is up to the
    // caller.
    TL_ASSERT(update_id == SQ_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT ||
                  update_id == SQ_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT ||
                  update_id == SQ_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT,
              "Illegal cluster usage statistics count stat %u.", static_cast<unsigned>(update_id));
    if (old_bytes == new_bytes)
        return;
    int32_t old_id = sq_statistics_cluster_reuse_bucket(group, old_bytes);
    int32_t new_id = sq_statistics_cluster_reuse_bucket(group, new_bytes);
    // A change within one bucket, such as 1 MiB to 1.5 MiB, is no move and does not count as an
    // update.
    if (old_id == new_id)
        return;
    // From 1.5 MiB to 3 MiB in the group at 530, id 531 loses one, 533 gains one and the update
    // counter rises by one. The group's total stays the same.
    sq_statistics_add_3(table, log, old_id, -1, new_id, 1, update_id, 1);
}

// ---- Names ------------------------------------------------------------------------------

bool sq_statistics_array_element_name(int32_t id, char *buffer) {
    // On false the buffer is left as it was.
    if (id < 0 || id >= SQ_STATISTICS_COUNT)
        return false;
    // Stops one row early because the body reads the following row; the terminator is used only as
    // that neighbour.
    for (uwide row = 0; row + 1 < kNameRows; ++row) {
        const name_row_t &entry = kNames[row];
        if (id < entry.first_id || id >= kNames[row + 1].first_id)
            continue;
        // Twice the allowed size, so that an overlong name trips the assertion below instead of
        // being cut off unnoticed.
        char text[2 * SQ_STATISTICS_NAME_SIZE];
        int32_t index = id - entry.first_id;
        // The distance to the next row decides whether an index is printed. A row of one id prints
        // its bare name.
        if (kNames[row + 1].first_id - entry.first_id == 1) {
            std::snprintf(text, sizeof(text), "%s", entry.name);
        } else if (entry.second_dimension > 0) {
            // Splits the flat index into both dimensions: id 201 is index 23 of the grid from 178,
            // hence row 2 and column 3. The assertion fails if the dimensions and the next row's
            // first id disagree.
            TL_ASSERT(index < entry.first_dimension * entry.second_dimension, "Element is out of range.");
            std::snprintf(text, sizeof(text), "%s[%i][%d]", entry.name, index / entry.second_dimension,
                          index % entry.second_dimension);
        } else {
            TL_ASSERT(index < entry.first_dimension, "Element is out of range.");
            std::snprintf(text, sizeof(text), "%s[%i]", entry.name, index);
        }
        TL_ASSERT(std::strlen(text) < SQ_STATISTICS_NAME_SIZE, "Statistic name too long: %s", text);
        std::memcpy(buffer, text, std::strlen(text) + 1);
        return true;
    }
    return false;
}

// The width of the longest printed name, for lining up a report. It formats each name anew on each
// call, so fetch it once per report and not per line.
uwide sq_statistics_name_width() {
    uwide width = 0;
    char name[SQ_STATISTICS_NAME_SIZE];
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id) {
        if (!sq_statistics_array_element_name(id, name))
            continue;
        uwide length = std::strlen(name);
        if (length > width)
            width = length;
    }
    return width;
}

// Expects the full printed name in any letter case; an array element needs its index, as in
// "SQ_STAT_BLOB_SIZE[2]". The bare array name matches nothing, except where a scalar has the same
// name: the one at 455 and 479 finds 479. SQ_STAT_END means that no name matched.
int32_t sq_statistics_id_by_name(const char *text) {
    int32_t found = SQ_STAT_END;
    char name[SQ_STATISTICS_NAME_SIZE];
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        if (sq_statistics_array_element_name(id, name) && tl_string_equal(name, text, TL_CASE_INSENSITIVE))
            found = id;
    return found;
}

// ---- Persistence --------------------------------------------------------------------------

uwide sq_statistics_serialized_size(const sq_statistics_t *table) {
    sq_statistics_check(table);
    // For 594 counters this is 4752 + 4 + 16 = 4772 bytes.
    return 8 * static_cast<uwide>(table->count) + 4 + kDigestSize;
}

// The image is the counter count, the values in id order and a digest. Each value is the full sum
// over the stripes, so the file knows nothing of stripes and their number can change freely.
// Negative values keep their bit pattern and come back negative. The caller destroys the rope.
rope_t *sq_statistics_serialise(const sq_statistics_t *table) {
    uwide size = sq_statistics_serialized_size(table);
    rope_t *image = rope_create_length(size);
    uint8_t *data = rope_get_data(image);
    put_u32(data, table->count);
    for (uint32_t id = 0; id < table->count; ++id)
        put_u64(data + 4 + 8 * static_cast<uwide>(id),
                static_cast<uint64_t>(value_of(table, static_cast<int32_t>(id))));
    // Covers the count and the values, and is written right behind them.
    sf_md5_digest_buffer(data, size - kDigestSize, data + size - kDigestSize);
    return image;
}

errstack_t *sq_statistics_save(sq_statistics_t *table, log_t *log, const rope_t *path) {
    // The save counts itself first, so the file already contains its own write. These adds also
    // raise the dirty flag, so they have to come before it is cleared.
    sq_statistics_check(table);
    // The file's own open, write and counter bytes (without count and digest).
    sq_statistics_add_3(table, log, SQ_STAT_OPEN_COUNT, 1, SQ_STAT_WRITE_COUNT, 1, SQ_STAT_WRITE_BYTES,
                        8 * static_cast<int64_t>(table->count));
    // Cleared before the counters are read: an add racing the save then leaves the
    // table dirty instead of being lost from the next save.
    atomic32_set(&table->dirty, 0);
    rope_t *image = sq_statistics_serialise(table);
    uint32_t written = 0;
    // Written beside the file and renamed over it, so that a full disk or a crash
    // during the write leaves the previous file whole rather than a truncated one
    // (the store would then start from zero figures). Not synced, as before: the
    // file is rewritten at every commit, and a lost rename only leaves the previous
    // figures. FILE_TRUNC: a longer leftover must not keep a tail that would spoil the
    // digest.
    rope_t *staged = rope_create_printf("%s.new", rope_get_string(path));
    // Sessions committing at once save at once: one at a time, so that none renames
    // a file another is still writing.
    static std::mutex saving;
    // One lock for the whole process, whatever the table or path. It is held until a failed write
    // has been cleaned up, since the name of the side file is the same for each save to that path
    // and the removal could otherwise hit another thread's file.
    std::unique_lock<std::mutex> one_at_a_time(saving);
    errstack_t *error = file_write_all(rope_get_string(staged), FILE_BINARY | FILE_TRUNC, false,
                                       rope_get_data(image), static_cast<uint32_t>(rope_get_length(image)), &written);
    // Renamed only after a complete write; after a failed one the previous file stays in place.
    if (error == nullptr && os_file_move_unsynced(rope_get_string(staged), rope_get_string(path)) != 0) {
        error = es_create_os("Internal reference #4E0B7C31.");
        es_push(error, "Error renaming file from \"%s\" to \"%s\".", rope_get_string(staged), rope_get_string(path));
    }
    // Leaves no partial side file behind. The result is ignored because the file may not exist and
    // the first error is the one to report.
    if (error != nullptr)
        (void)plat_file_remove(rope_get_string(staged));
    one_at_a_time.unlock();
    rope_destroy(staged);
    rope_destroy(image);
    if (error != nullptr) {
        // The flag was cleared before the write, so it must be raised again or the figures would
        // look saved.
        mark_dirty(table);
        es_push(error, "Error writing statistics file.");
        // Replaces whatever code the file layer gave, so callers see one code for a failed save;
        // the cause remains in the text.
        es_set_code(error, SQ_ERROR_STORE_IO);
        return error;
    }
    // Taken on success, so movement is measured from here on.
    take_snapshot(table);
    return nullptr;
}

errstack_t *sq_statistics_save_if_changed(sq_statistics_t *table, log_t *log, const rope_t *path) {
    sq_statistics_check(table);
    for (int i = 0; i < 4; ++i) {
        int64_t now = value_of(table, kTriggerIds[i]);
        int64_t then = atomic64_get(&table->snapshot[i]);
        // The distance in either direction, in unsigned arithmetic so that it cannot overflow. A
        // fall counts as well: from 3 GiB down to 1.5 GiB is 1.5 GiB of movement and triggers a
        // save.
        uint64_t moved = now >= then ? static_cast<uint64_t>(now) - static_cast<uint64_t>(then)
                                     : static_cast<uint64_t>(then) - static_cast<uint64_t>(now);
        if (moved >= static_cast<uint64_t>(kSaveTrigger)) {
            // Renewed before the save, so that other threads calling meanwhile see little movement
            // and do not all save as well.
            take_snapshot(table);
            return sq_statistics_save(table, log, path);
        }
    }
    return nullptr;
}

errstack_t *sq_statistics_load(sq_statistics_t *table, log_t *log, const rope_t *path) {
    sq_statistics_check(table);
    auto *buffer = static_cast<uint8_t *>(mem_alloc(SQ_STATISTICS_FILE_MAXIMUM));
    uint32_t length = 0;
    errstack_t *error = file_read_all(rope_get_string(path), SQ_STATISTICS_FILE_MAXIMUM, 0, buffer, &length);
    // A new store has no file yet, so this is no error: the caller gets NULL and the counters are
    // not touched.
    if (error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND) {
        es_destroy(error);
        mem_free(buffer);
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, kSource, "", __LINE__,
                       "The statistics file is missing. Resetting statistics...");
        return nullptr;
    }
    // Anything shorter than the digest cannot be verified. A read error is passed on to the
    // caller; a file that is merely too short gives NULL.
    if (error != nullptr || length < kDigestSize) {
        mem_free(buffer);
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, kSource, "", __LINE__,
                       "The statistics file is too small. Resetting statistics...");
        return error;
    }

    // The load counts its own open and read. The file's values are added later and not set, so
    // these figures survive on top of them.
    add_internal(table, log, SQ_STAT_OPEN_COUNT, 1, false);
    add_internal(table, log, SQ_STAT_READ_COUNT, 1, false);
    add_internal(table, log, SQ_STAT_READ_BYTES, length, false);
    mark_dirty(table);

    uwide body = length - kDigestSize;
    // Checked before the count or any value is used. The subtraction above cannot wrap, because
    // shorter files have already been turned away.
    if (!sf_md5_matches(buffer, body, buffer + body)) {
        mem_free(buffer);
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, kSource, "", __LINE__,
                       "Statistics file checksum mismatch. Resetting statistics...");
        // Also drops the figures this load has just added, and the next line drops the dirty flag
        // they raised.
        zero_all(table);
        atomic32_set(&table->dirty, 0);
        return nullptr;
    }

    // The count is trusted only as far as the bytes before the digest hold its values:
    // this also bounds the table's growth by the 102,400-byte buffer.
    uint64_t count = body >= 4 ? get_u32(buffer) : 0;
    // Divides instead of multiplying the count, so a huge count cannot overflow its way past the
    // test. A body of 4756 bytes has room for (4756 - 4) / 8 = 594 values.
    if (body < 4 || count > (body - 4) / 8) {
        mem_free(buffer);
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, kSource, "", __LINE__,
                       "The statistics file is too small. Resetting statistics...");
        zero_all(table);
        atomic32_set(&table->dirty, 0);
        return nullptr;
    }

    // A file with more counters than this build knows keeps them: the table grows, and the next
    // save writes them back. The array and the bitmap are replaced without a lock, so no other
    // thread may use the table during a load.
    if (count > table->count) {
        tl_bitmap_destroy(table->reported);
        table->reported = tl_bitmap_create(count);
        uwide old_count = table->count;
        array_resize(table->counters, count);
        // The new cells must hold 0 before the values are added to them. The count is raised last,
        // once they exist.
        for (uwide id = old_count; id < count; ++id)
            atomic64_init(cell(table, static_cast<int32_t>(id)), 0);
        table->count = static_cast<uint32_t>(count);
    }
    // Adds to what the table holds, so loading into one that already has figures sums both.
    // Crossings are not counted here: a saved -5 added to 0 would look like a fresh crossing at
    // each load.
    for (uint64_t id = 0; id < count; ++id)
        add_internal(table, log, static_cast<int32_t>(id), static_cast<int64_t>(get_u64(buffer + 4 + 8 * id)),
                     false);
    mem_free(buffer);

    // A file of fewer counters: the next save grows it by the difference.
    uwide full = sq_statistics_serialized_size(table);
    // A file of 500 counters has 4020 bytes and the full one 4772, so the disk figure is raised by
    // 752.
    if (length < full)
        add_internal(table, log, SQ_STAT_DISK, static_cast<int64_t>(full - length), false);

    // What was just loaded needs no saving, although the load's own reads are in it. The snapshot
    // starts from the loaded values; otherwise they would count as movement.
    atomic32_set(&table->dirty, 0);
    take_snapshot(table);
    return nullptr;
}

errstack_t *sq_statistics_quarantine_dump(sq_statistics_t *table, tl_quarantine_event_t *event, log_t *log) {
    // Attaches the same image that a save would write, digest included, without changing a counter
    // or the dirty flag.
    rope_t *image = sq_statistics_serialise(table);
    errstack_t *error = tl_quarantine_event_attach(event, log, "serialized statistics", rope_get_data(image),
                                                   static_cast<uint32_t>(rope_get_length(image)));
    rope_destroy(image);
    return error;
}

// ---- Operation statistics ------------------------------------------------------------------

void sq_operation_statistics_init(sq_operation_statistics_t *record) {
    TL_ASSERT(record != nullptr, "Pointer is NULL.");
    *record = sq_operation_statistics_t{SQ_OPERATION_STATISTICS_MAGIC1, 0, 0, 0, 0, SQ_OPERATION_STATISTICS_MAGIC2};
}

// A record must have been through init before any of the functions below accept it.
void sq_operation_statistics_check(const sq_operation_statistics_t *record) {
    TL_ASSERT(record != nullptr, "Pointer is NULL.");
    TL_ASSERT(record->magic1 == SQ_OPERATION_STATISTICS_MAGIC1, "Mag1.");
    TL_ASSERT(record->magic2 == SQ_OPERATION_STATISTICS_MAGIC2, "Mag2.");
}

void sq_operation_statistics_set(sq_operation_statistics_t *record, uint64_t input, uint64_t unique_before,
                                 uint64_t unique_after) {
    sq_operation_statistics_check(record);
    // Replaces earlier amounts, whereas the add form builds on them. Both make the record valid,
    // even with amounts of 0.
    record->input_bytes = input;
    record->unique_bytes_before_compression = unique_before;
    record->unique_bytes_after_compression = unique_after;
    record->valid = 1;
}

void sq_operation_statistics_add(sq_operation_statistics_t *record, uint64_t input, uint64_t unique_before,
                                 uint64_t unique_after) {
    sq_operation_statistics_check(record);
    record->input_bytes += input;
    record->unique_bytes_before_compression += unique_before;
    record->unique_bytes_after_compression += unique_after;
    record->valid = 1;
}

void sq_operation_statistics_copy(sq_operation_statistics_t *to, const sq_operation_statistics_t *from) {
    sq_operation_statistics_check(to);
    sq_operation_statistics_check(from);
    // The magic words are not copied, as both records have just been checked for them.
    to->valid = from->valid;
    to->input_bytes = from->input_bytes;
    to->unique_bytes_before_compression = from->unique_bytes_before_compression;
    to->unique_bytes_after_compression = from->unique_bytes_after_compression;
}

void sq_operation_statistics_accumulate(sq_operation_statistics_t *to, const sq_operation_statistics_t *from) {
    sq_operation_statistics_check(to);
    sq_operation_statistics_check(from);
    to->input_bytes += from->input_bytes;
    to->unique_bytes_before_compression += from->unique_bytes_before_compression;
    to->unique_bytes_after_compression += from->unique_bytes_after_compression;
    // Validity is only ever gained here: an invalid source leaves a valid target valid, though its
    // amounts are added all the same.
    if (from->valid != 0)
        to->valid = 1;
}

void sq_operation_statistics_from_observe(sq_operation_statistics_t *record, tl_observe_t *observe) {
    sq_operation_statistics_check(record);
    // Withdrawn first, so that each early return below leaves a record marked invalid. Its old
    // amounts remain and must not be used then.
    record->valid = 0;
    tl_observe_value_t entry;
    tl_observe_get_value(observe, "Operation stats are valid", 0, &entry);
    if (!tl_string_equal(entry.value, "Yes", TL_CASE_INSENSITIVE))
        return;
    // The order matches the arguments of the set call at the end.
    const char *descriptions[3] = {"Input bytes", "Unique bytes pre-compression", "Unique bytes post-compression"};
    uint64_t values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        tl_observe_get_value(observe, descriptions[i], 0, &entry);
        // Parsed into a local array, so a bad second or third number cannot leave the record with
        // a mixture of old and new amounts.
        if (tl_string_to_u64(entry.value, &values[i]) != nullptr)
            return;
    }
    sq_operation_statistics_set(record, values[0], values[1], values[2]);
}
