// Disk heap statistics: the 21 counters that one disk heap keeps of its file operations,
// free-list traffic and the spread of data lists over block spans, and the text report
// that the heap's dumps and the strand system print.
//
// Counters are atomic: any number of threads may add and read at once. The distribution
// counts are plain and change only in `tl_disk_heap_stats_record_data_list`, which the
// heap's stores call serialised. Reports read counter by counter without a lock. Misuse
// is an assertion of module "tl_disk_heap_stats".
#pragma once

#include <cstdint>

#include "threads/atomic.h"

struct o_stream_t;

constexpr uint32_t TL_DISK_HEAP_STATS_MAGIC1 = 0x4F226DAC;
constexpr uint32_t TL_DISK_HEAP_STATS_MAGIC2 = 0xF0430384;

// Counter indices, in report order.
enum : uint32_t {
    TL_DHS_HEADER_WRITE_REQUESTS = 0,   // each header write, before writing
    TL_DHS_HEADER_WRITES = 1,           // each header write that succeeded
    TL_DHS_HEADER_READS = 2,            // each successful file read at offset 0
    TL_DHS_FLUSHES = 3,                 // each successful flush
    TL_DHS_ARRAY_STORE_GAP_BYTES = 4,   // second data list's address minus the first's
    TL_DHS_ARRAY_STORES = 5,            // successful array stores of two or more blocks
    TL_DHS_READS = 6,                   // each successful file read
    TL_DHS_READ_BYTES = 7,
    TL_DHS_WRITES = 8,                  // each successful write
    TL_DHS_WRITE_BYTES = 9,
    TL_DHS_FREE_LIST_READS = 10,        // free-list spans read without error
    TL_DHS_FREE_LIST_WRITES = 11,
    TL_DHS_FREE_LIST_REQUESTS = 12,     // each allocation
    TL_DHS_BLOCKS_REQUESTED = 13,
    TL_DHS_BLOCKS_GRANTED = 14,
    TL_DHS_REQUESTS_IN_FULL = 15,       // allocations whose chosen run held enough blocks
    TL_DHS_DATA_LISTS = 16,             // recorded data lists (see record_data_list)
    TL_DHS_DATA_LIST_BLOCKS = 17,
    TL_DHS_DATA_LIST_SPANS = 18,
    TL_DHS_MIN_SPANS = 19,              // 0 until a data list is recorded
    TL_DHS_MAX_SPANS = 20,
    TL_DHS_COUNTER_COUNT = 21,
};

// Rows of the distribution table; row i counts data lists of 2^i to 2^(i+1) - 1 spans,
// the last row those of 128 spans and more.
constexpr uint32_t TL_DHS_DISTRIBUTION_ROWS = 8;
// Data lists of fewer blocks than this are not recorded.
constexpr uint32_t TL_DHS_DEFAULT_THRESHOLD = 10;

// "disk heap stats" in the object-type registry. Fields belong to this module.
struct tl_disk_heap_stats_t {
    uint32_t magic1;
    atomic64_t counters[TL_DHS_COUNTER_COUNT];
    uint32_t threshold;
    uint32_t distribution[TL_DHS_DISTRIBUTION_ROWS];
    uint32_t magic2;
};

// A new object, every count 0 and threshold 10; the caller destroys it.
tl_disk_heap_stats_t *tl_disk_heap_stats_create();
void tl_disk_heap_stats_destroy(tl_disk_heap_stats_t *stats);
// Asserts "Disk heap stats is NULL.", "Disk heap stats MAG1.", "Disk heap stats MAG2.";
// every depth checks the same (the object has no member objects).
void tl_disk_heap_stats_check(const tl_disk_heap_stats_t *stats, uint32_t depth);

// Atomic add / load of counter `index` (asserts "Counter index out of range." at 21+).
void tl_disk_heap_stats_add(tl_disk_heap_stats_t *stats, uint32_t index, int64_t amount);
int64_t tl_disk_heap_stats_get(const tl_disk_heap_stats_t *stats, uint32_t index);
// Distribution row `row` (asserts "Row out of range." at 8+).
uint32_t tl_disk_heap_stats_get_distribution(const tl_disk_heap_stats_t *stats, uint32_t row);

// Records a stored data list of `blocks` blocks in `spans` spans (every store calls it
// at its end, successful or not); lists below the threshold are not recorded. Callers
// serialise recording.
void tl_disk_heap_stats_record_data_list(tl_disk_heap_stats_t *stats, uint64_t blocks, uint64_t spans);

// Prints the whole report (counters, averages, distribution) / the distribution table.
void tl_disk_heap_stats_report(const tl_disk_heap_stats_t *stats, o_stream_t *out);
void tl_disk_heap_stats_report_distribution(const tl_disk_heap_stats_t *stats, o_stream_t *out);
