/*
 * Keeps counts of a disk heap's activity and prints them as a text report. Callers add to the
 * atomic counters by index, while each recorded data list updates the span distribution, three
 * running totals and a minimum and maximum together. The averages are not stored: the report
 * derives them from the totals when it prints. Each public function that takes a statistics object
 * first checks its two magic numbers, so an object must come from create and must not be used
 * after destroy.
 */
#include "storage/tl_disk_heap_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_types.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_disk_heap_stats";

namespace {

// Entry i describes counter i, so the order must follow the counter enum. The report takes strlen
// of each entry, so a counter added to the enum without a label here would leave a null pointer
// that it then reads.
constexpr const char *kLabels[TL_DHS_COUNTER_COUNT] = {
    "Number of times a header write has been requested",
    "Number of times a header write has been successfully completed",
    "Number of times a header read has occurred",
    "Number of times the backing file has been flushed",
    "Total bytes between first and second block stored during a block array store",
    "Total number of array stores successfully completed",
    "Number of reads, including header block and free lists",
    "Total actual size of all successful disk heap reads",
    "Number of writes, including the header block and free lists",
    "Total actual size of all successful disk heap writes",
    "Number of times a free list has been successfully read",
    "Number of times a free list has been successfully written",
    "Number of times a free list request has been issued",
    "Total number of blocks requested at each free list request",
    "Total number of blocks granted at each free list request",
    "Number of free list requests that could be satisified in full",
    "Number of data lists considered for block span usage",
    "Total number of disk blocks needed to store the data lists",
    "Total number of block spans used to store the data lists",
    "Minimum number block spans used to store data list",
    "Maximum number of block spans used to store data list",
};
constexpr const char *kAverageBlocks = "Average number of disk blocks needed per data list";
constexpr const char *kAverageSpans = "Average number of block spans used per data list";

// The complement of a value never equals that value, so an object carrying these marks cannot pass
// the magic check.
constexpr uint32_t kDead1 = ~TL_DISK_HEAP_STATS_MAGIC1;
constexpr uint32_t kDead2 = ~TL_DISK_HEAP_STATS_MAGIC2;

// Row of a data list of `spans` spans: the row whose label range [2^i, 2^(i+1) - 1]
// holds it, so counts and labels agree (0 spans counts in row 0).
uint32_t row_of(uint64_t spans) {
    uint32_t row = 0;
    // The limit on row sends everything from 128 spans up to the last row. For 5 spans the loop
    // passes 2 and 4 and stops at 8, giving row 2, labelled 4 to 7.
    while (row + 1 < TL_DHS_DISTRIBUTION_ROWS && spans >= (uint64_t{2} << row))
        ++row;
    return row;
}

// Replaces the stored value by `value` while `replace(stored)` holds.
template <typename Replace>
void exchange_while(atomic64_t *cell, int64_t value, Replace replace) {
    int64_t stored = atomic64_get(cell);
    while (replace(stored)) {
        // The exchange returns the value it found, and only a match with `stored` means that the
        // write took place. Otherwise another thread came first and its value is tested afresh. If
        // the maximum is 3 and one thread sets 9 while this one tries 5, the retry sees 9 and
        // leaves it.
        int64_t seen = atomic64_compare_exchange(cell, stored, value);
        if (seen == stored)
            return;
        stored = seen;
    }
}

// Rounds up with integer arithmetic, for a not negative and b above zero: 31 blocks in 3 lists
// give 33 / 3 = 11.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

tl_disk_heap_stats_t *tl_disk_heap_stats_create() {
    auto *stats = static_cast<tl_disk_heap_stats_t *>(mem_alloc(sizeof(tl_disk_heap_stats_t)));
    stats->magic1 = TL_DISK_HEAP_STATS_MAGIC1;
    for (atomic64_t &counter : stats->counters)
        atomic64_init(&counter, 0);
    stats->threshold = TL_DHS_DEFAULT_THRESHOLD;
    std::fill(std::begin(stats->distribution), std::end(stats->distribution), 0u);
    stats->magic2 = TL_DISK_HEAP_STATS_MAGIC2;
    return stats;
}

void tl_disk_heap_stats_destroy(tl_disk_heap_stats_t *stats) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    for (atomic64_t &counter : stats->counters)
        atomic64_destroy(&counter);
    // The marks are overwritten only after the counters are destroyed, as the check at the top
    // needs them intact.
    stats->magic1 = kDead1;
    stats->magic2 = kDead2;
    mem_free(stats);
}

void tl_disk_heap_stats_check(const tl_disk_heap_stats_t *stats, uint32_t depth) {
    (void)depth;
    TL_ASSERT(stats != nullptr, "Disk heap stats is NULL.");
    TL_ASSERT(stats->magic1 == TL_DISK_HEAP_STATS_MAGIC1, "Disk heap stats MAG1.");
    TL_ASSERT(stats->magic2 == TL_DISK_HEAP_STATS_MAGIC2, "Disk heap stats MAG2.");
}

void tl_disk_heap_stats_add(tl_disk_heap_stats_t *stats, uint32_t index, int64_t amount) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    TL_ASSERT(index < TL_DHS_COUNTER_COUNT, "Counter index out of range.");
    atomic64_add(&stats->counters[index], amount);
}

int64_t tl_disk_heap_stats_get(const tl_disk_heap_stats_t *stats, uint32_t index) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    TL_ASSERT(index < TL_DHS_COUNTER_COUNT, "Counter index out of range.");
    return atomic64_get(&stats->counters[index]);
}

uint32_t tl_disk_heap_stats_get_distribution(const tl_disk_heap_stats_t *stats, uint32_t row) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    TL_ASSERT(row < TL_DHS_DISTRIBUTION_ROWS, "Row out of range.");
    return stats->distribution[row];
}

void tl_disk_heap_stats_record_data_list(tl_disk_heap_stats_t *stats, uint64_t blocks, uint64_t spans) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    // A list of exactly the threshold is recorded: with the default of 10, a list of 9 blocks
    // changes nothing, not even the minimum or maximum.
    if (blocks < stats->threshold)
        return;
    // This increment is not atomic, so two overlapping calls could lose a count. That is why
    // callers must serialise recording although the counters below are atomic.
    ++stats->distribution[row_of(spans)];
    atomic64_add(&stats->counters[TL_DHS_DATA_LISTS], 1);
    atomic64_add(&stats->counters[TL_DHS_DATA_LIST_BLOCKS], static_cast<int64_t>(blocks));
    atomic64_add(&stats->counters[TL_DHS_DATA_LIST_SPANS], static_cast<int64_t>(spans));
    const auto s = static_cast<int64_t>(spans);
    // A stored 0 means no minimum yet; without that test the initial 0 would stay below every real
    // span count and never be replaced.
    exchange_while(&stats->counters[TL_DHS_MIN_SPANS], s,
                   [s](int64_t stored) { return stored == 0 || stored > s; });
    exchange_while(&stats->counters[TL_DHS_MAX_SPANS], s, [s](int64_t stored) { return stored < s; });
}

void tl_disk_heap_stats_report(const tl_disk_heap_stats_t *stats, o_stream_t *out) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    o_stream_printf(out, "DISK HEAP STATISTICS\n--------------------\n");
    // The column is as wide as the longest label, averages included, so the equals signs line up.
    // The width is an int because the `*` in the format takes one.
    int width = static_cast<int>(std::max(strlen(kAverageBlocks), strlen(kAverageSpans)));
    for (const char *label : kLabels)
        width = std::max(width, static_cast<int>(strlen(label)));
    for (uint32_t i = 0; i < TL_DHS_COUNTER_COUNT; ++i)
        o_stream_printf(out, "%-*s = %lld\n", width, kLabels[i],
                        static_cast<long long>(atomic64_get(&stats->counters[i])));
    // The list count is loaded once, so the zero test and both divisions use the same value even
    // while other threads record. The totals are loaded separately and may already include a newer
    // list, so averages printed during recording are approximate.
    int64_t lists = atomic64_get(&stats->counters[TL_DHS_DATA_LISTS]);
    int64_t blocks = 0;
    int64_t spans = 0;
    if (lists > 0) {
        blocks = ceil_div(atomic64_get(&stats->counters[TL_DHS_DATA_LIST_BLOCKS]), lists);
        spans = ceil_div(atomic64_get(&stats->counters[TL_DHS_DATA_LIST_SPANS]), lists);
    }
    o_stream_printf(out, "%-*s = %lld\n", width, kAverageBlocks, static_cast<long long>(blocks));
    o_stream_printf(out, "%-*s = %lld\n", width, kAverageSpans, static_cast<long long>(spans));
    tl_disk_heap_stats_report_distribution(stats, out);
}

void tl_disk_heap_stats_report_distribution(const tl_disk_heap_stats_t *stats, o_stream_t *out) {
    tl_disk_heap_stats_check(stats, TL_CHECK_LIGHT);
    o_stream_printf(out, "\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n"
                         "-------------------------------------------\n\n");
    o_stream_printf(out, "%12s %18s\n", "Block Spans", "Data list count");
    o_stream_printf(out, "-------------------------------\n");
    for (uint32_t i = 0; i < TL_DHS_DISTRIBUTION_ROWS; ++i) {
        // Row i starts at 2^i spans and ends just below the next row's start: i = 3 prints 8 to
        // 15. The last row has no upper end and prints a dash, matching the way row_of collects
        // all larger counts there.
        const uint32_t a = 1u << i;
        char label[32];
        if (i + 1 < TL_DHS_DISTRIBUTION_ROWS)
            snprintf(label, sizeof label, "%4u to %3u", a, 2 * a - 1);
        else
            snprintf(label, sizeof label, "%4u to %3s", a, "-");
        o_stream_printf(out, "%12s %18u\n", label, stats->distribution[i]);
    }
    o_stream_printf(out, "\n");
}
