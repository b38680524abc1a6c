/*
 * Recounts the store's statistics from what it holds and corrects the live table where it differs.
 * The recount goes into a table of its own: first the sizes of the store's files, then each BLOB
 * header, then the chunklets of each cluster. A copy of the live table taken beforehand shows what
 * changed meanwhile, and that change is added to the recount before the two are compared. The live
 * table is written only after all the counting has succeeded, and is then flushed; an error or a
 * cancel leaves it as it was.
 */
#include "maintenance/sq_verify_statistics.h"

#include <array>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "log/log.h"
#include "index/sq_index.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_master_journal.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "settings/sq_settings_file.h"
#include "storage/tl_quarantine.h"

static constexpr const char *AS_MODULE = "sq_verify_statistics";

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Builds the list of statistics that the recount may overwrite. Each number may appear only once,
// because applying the list adds the change since the start once per entry. The 33 single numbers
// and the 300 from the ranges make 333, which must equal SQ_VERIFY_STATISTICS_COUNT.
std::array<int32_t, SQ_VERIFY_STATISTICS_COUNT> make_ids() {
    std::array<int32_t, SQ_VERIFY_STATISTICS_COUNT> ids{};
    constexpr int32_t head[] = {0,  1,  2,   3,   4,   5,   137, 6,   7,   8,   67,  68,  69,  9,   10,  84, 85,
                                446, 431, 432, 433, 87, 88, 89, 141, 142, 162, 57, 434, 435, 408, 437, 436};
    size_t n = 0;
    for (int32_t id : head)
        ids[n++] = id;
    // Both ends are included, so {178, 397} gives 220 numbers. 408 lies between two ranges because
    // the list above already has it.
    const std::pair<int32_t, int32_t> ranges[] = {{178, 397}, {398, 407}, {409, 430},
                                                  {530, 545}, {547, 562}, {564, 579}};
    for (const auto &[first, last] : ranges)
        for (int32_t id = first; id <= last; ++id)
            ids[n++] = id;
    TL_ASSERT(n == SQ_VERIFY_STATISTICS_COUNT, "Unexpected offset value.");
    return ids;
}

// The getter takes a non-const pointer, while the callers here only read; the cast keeps their
// parameters const.
int64_t setting(const sq_settings *settings, uint64_t number) {
    return sq_settings_get_integer(const_cast<sq_settings *>(settings), number);
}

// The statistics take signed amounts, while sizes and counts are unsigned.
int64_t signed_of(uint64_t value) { return static_cast<int64_t>(value); }

}  // namespace

const int32_t *sq_verify_statistics_ids() {
    // Built once, on the first call, and kept for the life of the program, so the returned pointer
    // stays valid.
    static const std::array<int32_t, SQ_VERIFY_STATISTICS_COUNT> ids = make_ids();
    return ids.data();
}

// Input statistics count a BLOB once for each reference to it. A BLOB of 1000 bytes with 3
// references adds 3000 input bytes, three times its chunklet count and 3 BLOBs.
void sq_verify_add_blob_statistics(const sq_blob_header_t *header, log_t *log, const sq_settings *settings,
                                   sq_statistics_t *table) {
    const uint64_t references = sq_blob_header_get_blob_references(header);
    const uint64_t length = sq_blob_header_get_length(header);
    const uint32_t flags = sq_blob_header_get_flags(header);
    sq_statistics_add_3(table, log, SQ_STAT_INPUT_BYTES, signed_of(references * length), SQ_STAT_INPUT_CHUNKLETS,
                        signed_of(references * sq_blob_header_get_chunklet_count(header)), SQ_STAT_INPUT_BLOBS,
                        signed_of(references));
    // Tenured and budget-limited BLOBs count once each, whatever their references, while filtered
    // ones count once per reference.
    if (signed_of(references) >= setting(settings, SQ_SETTINGS_BLOB_TENURE_THRESHOLD))
        sq_statistics_add(table, log, SQ_STAT_TENURE_BLOBS, 1);
    if ((flags & SQ_BLOB_FLAG_FILTERED) != 0)
        sq_statistics_add(table, log, SQ_STAT_FILTERED_BLOBS, signed_of(references));
    if ((flags & SQ_BLOB_FLAG_BUDGET_LIMITED) != 0)
        sq_statistics_add(table, log, SQ_STAT_BUDGET_LIMITED_BLOBS, 1);
    // The statistics below are kept only for BLOBs with this flag. An amount that applies to every
    // BLOB has to be added above this return.
    if ((flags & SQ_BLOB_FLAG_NEW_STATS) == 0)
        return;
    sq_statistics_add_fragmentation(table, log, length, sq_blob_header_get_unique_clusters(header));
    // The length picks the size bucket, and the bucket grows by the references: 3 references add 3
    // to one bucket.
    sq_statistics_add_3(table, log, sq_statistics_size_bucket_index(length), signed_of(references),
                        SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, signed_of(references * length),
                        SQ_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                        signed_of(references * sq_blob_header_get_non_linear_segments(header)));
}

// Sorts every chunklet of one cluster into the sums by its flags and reference count. The caller
// must keep the cluster checked out during the call. A chunklet can enter several sums, so they do
// not add up to a total.
void sq_verify_add_cluster_statistics(sq_cluster_t *cluster, log_t *log, const sq_settings *settings,
                                      sq_statistics_t *table) {
    // As an unsigned number a negative setting becomes a huge threshold, which in practice no
    // reference count reaches.
    const uint64_t tenure = static_cast<uint64_t>(setting(settings, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD));
    // Local sums: one interlocked add per statistic and cluster.
    std::array<int64_t, SQ_STATISTICS_COUNT> sums{};
    const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
    for (uint32_t row = 0; row < rows; ++row) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, row, &entry);
        const uint64_t references = sq_cluster_get_reference_count(cluster, row);
        const int64_t input = entry.input_length;
        const int64_t stored = entry.stored_length;
        const bool compressed = (entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0;
        // Counted before the test for references, so these totals include deleted chunklets; the
        // other compression sums further down cover only referenced ones.
        if (compressed) {
            sums[SQ_STAT_COMPRESS_TOTAL_CHUNKLETS] += 1;
            sums[SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES] += stored + 4;
            sums[SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES] += stored;
        }
        if ((entry.flags & SQ_CHUNKLET_FLAG_REVERIFY) != 0) {
            sums[SQ_STAT_DUPLICATE_CHUNKLETS] += 1;
            sums[SQ_STAT_DUPLICATE_BYTES] += input;
        }
        // Tenure goes first: a meta-data chunklet at or above the threshold counts as tenured and
        // not as filtered. Filtered amounts are multiplied by the references, so 500 bytes with 4
        // references add 2000, and none add 0.
        if (references >= tenure) {
            sums[SQ_STAT_TENURE_CHUNKLETS] += 1;
            sums[SQ_STAT_TENURE_BYTES] += input;
        } else if ((entry.flags & SQ_CHUNKLET_FLAG_META_DATA) != 0) {
            sums[SQ_STAT_FILTERED_CHUNKLETS] += signed_of(references);
            sums[SQ_STAT_FILTERED_BYTES] += input * signed_of(references);
        }
        if (references == 0) {
            sums[SQ_STAT_DELETED_CHUNKLETS] += 1;
            sums[SQ_STAT_DELETED_BYTES] += stored;
            // An assignment and not an addition: the cluster counts as one however many of its
            // chunklets are deleted. The `continue` keeps such chunklets out of the data sums.
            sums[SQ_STAT_DELETED_CLUSTERS] = 1;
            continue;
        }
        // Data is counted once per stored chunklet, however often it is referenced: 1000 bytes
        // with 5 references add 1000 here. The repeated use shows up in the input statistics,
        // which come from the BLOB headers.
        sums[SQ_STAT_DATA_CHUNKLETS] += 1;
        sums[SQ_STAT_DATA_BYTES] += input;
        if ((entry.flags & SQ_CHUNKLET_FLAG_BUDGET_LIMITED) != 0) {
            sums[SQ_STAT_BUDGET_LIMITED_CHUNKLETS] += 1;
            sums[SQ_STAT_BUDGET_LIMITED_BYTES] += input;
        }
        // The two serialised sums differ only through compressed chunklets. Two chunklets with a
        // stored length of 996, one of them compressed to a serialised length of 400, give 2000
        // before and 1400 after.
        sums[SQ_STAT_SERIALISED_PRE_DATA_BYTES] += stored + 4;
        if (compressed) {
            sums[SQ_STAT_COMPRESS_CHUNKLETS] += 1;
            sums[SQ_STAT_COMPRESS_INPUT_BYTES] += stored + 4;
            sums[SQ_STAT_COMPRESS_OUTPUT_BYTES] += entry.serialised_length;
            sums[SQ_STAT_SERIALISED_POST_DATA_BYTES] += entry.serialised_length;
        } else {
            sums[SQ_STAT_SERIALISED_POST_DATA_BYTES] += stored + 4;
        }
    }
    sums[SQ_STAT_DISK] += signed_of(sq_cluster_get_recorded_body_size(cluster));
    // The index into the sums is the statistic's number. Sums that stayed 0 need no call.
    for (size_t id = 0; id < sums.size(); ++id)
        if (sums[id] != 0)
            sq_statistics_add(table, log, static_cast<int32_t>(id), sums[id]);
    // These three take one count per cluster and not bytes; the byte value is passed along to
    // place the cluster within its group.
    sq_statistics_add_to_group(table, log, SQ_STAT_CLUSTER_USAGE_REFERENCED, sq_cluster_get_live_bytes(cluster), 1);
    sq_statistics_add_to_group(table, log, SQ_STAT_CLUSTER_USAGE_TRUNCATED,
                               sq_cluster_get_last_referenced_end(cluster), 1);
    sq_statistics_add_to_group(table, log, SQ_STAT_CLUSTER_USAGE_SERIALSED, sq_cluster_get_data_end(cluster), 1);
}

void sq_verify_disk_statistic(sq_strathom *store, log_t *log, sq_cluster_view_t *view, sq_statistics_t *table) {
    // The store's own files; each cluster's body adds its size as it is counted. A part
    // that cannot say its size counts 0 rather than failing the recount.
    uint64_t bytes = sq_cluster_view_get_disk_size(view) + 50;
    // Without a store only the view's size and the constant are counted.
    if (store != nullptr) {
        if (sq_statistics_t *live = sq_strathom_get_statistics(store))
            bytes += sq_statistics_serialized_size(live);
        if (sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store)) {
            uint64_t size = 0;
            if (errstack_t *error = sq_blob_tree_get_size(tree, &size))
                es_destroy(error);
            else
                bytes += size;
        }
        if (sq_index_t *index = sq_strathom_get_index(store))
            bytes += sq_index_get_disk_size(index);
        if (sq_master_journal_t *master = sq_strathom_get_master_journal(store))
            bytes += sq_master_journal_get_size(master);
        if (tl_quarantine_t *quarantine = sq_strathom_get_quarantine(store))
            bytes += tl_quarantine_get_usage(quarantine);
        bytes += 2 * sq_settings_serialised_size(sq_strathom_get_settings(store));
        if (sq_states *states = sq_strathom_get_states(store))
            bytes += 2 * sq_states_file_size(states);
    }
    // An add and not a set, because the cluster recount adds to the same statistic; either may run
    // first.
    sq_statistics_add(table, log, SQ_STAT_DISK, signed_of(bytes));
}

// Visits the clusters the iterator yields, up to the highest one in the view, and holds at most
// one checked out at a time. What was added to the table before a failure stays there, so the
// caller must discard the table on an error.
errstack_t *sq_verify_chunklet_statistics(sq_strathom *store, log_t *log, tl_observe_t *observe,
                                          sq_cluster_view_t *view, sq_statistics_t *table) {
    sq_cluster_cache_t *cache = sq_cluster_view_get_cluster_cache(view);
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_all(sq_cluster_cache_get_header_log(cache),
                                                                     sq_cluster_view_get_highest_cluster(view));
    uint64_t total = 0;
    // A failure here is not returned at once: the loop is skipped and the clean-up at the end
    // still runs.
    errstack_t *error = sq_cluster_iterator_get_count(iterator, &total);
    tl_progress_t *progress = sq_progress_create(log, "Verifying chunklet statistics", total, observe);
    sq_progress_start(progress);
    uint64_t position = 0;
    const sq_settings *settings = sq_strathom_get_settings(store);
    while (error == nullptr) {
        uint32_t number = 0;
        error = sq_cluster_iterator_next(iterator, &number);
        // Number 0 marks the end of the iteration and is not a cluster.
        if (error != nullptr || number == 0)
            break;
        sq_cluster_t *cluster = nullptr;
        error = sq_cluster_view_check_out(view, log, number, SQ_CLUSTER_CACHE_NO_REFRESH, &cluster);
        if (error != nullptr)
            break;
        sq_verify_add_cluster_statistics(cluster, log, settings, table);
        // The cluster goes back before the progress call, which can end the loop on a cancel; in
        // the other order a cancelled run would leave it checked out.
        error = sq_cluster_view_check_in(view, log, cluster, 0);
        if (error == nullptr)
            error = sq_progress_update_cancellable(progress, ++position);
    }
    // The single way out, for success, failure and cancel alike; the progress is told how the run
    // ended before it is destroyed.
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    sq_cluster_iterator_destroy(iterator);
    return error;
}

errstack_t *sq_verify_blob_statistics(sq_strathom *store, log_t *log, tl_observe_t *observe,
                                      sq_statistics_t *table) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    // A store without a BLOB tree has nothing to count, which is a success and not an error.
    if (tree == nullptr)
        return nullptr;
    sq_blob_iterator_t *iterator = sq_blob_tree_iterate_from(tree, nullptr, SQ_BLOB_LOCK_WRITE);
    tl_progress_t *progress =
        sq_progress_create(log, "Verifying BLOB statistics", sq_blob_iterator_get_total(iterator), observe);
    sq_progress_start(progress);
    const sq_settings *settings = sq_strathom_get_settings(store);
    std::vector<uint8_t> previous;
    uint64_t position = 0;
    errstack_t *error = nullptr;
    while (error == nullptr) {
        sq_blob_t *blob = nullptr;
        error = sq_blob_iterator_next(iterator, log, &blob);
        if (error != nullptr || blob == nullptr)
            break;
        const sq_blob_header_t *header = blob->header;
        const uint8_t *tag = sq_blob_header_get_tag(header);
        // The tag is copied because its header goes away with the BLOB at the end of this turn,
        // while the comparison needs it in the next one.
        const std::vector<uint8_t> current(tag, tag + sq_blob_header_get_tag_width(header));
        // Counts runs of equal tags, which relies on the iterator returning BLOBs with the same
        // tag one after another. Tags A, A, B give 2 data BLOBs, although all three go through the
        // per-header counting below. The test for position 0 makes sure the first BLOB counts even
        // if its tag is empty, like the initial `previous`.
        if (position == 0 || current != previous) {
            sq_statistics_add(table, log, SQ_STAT_DATA_BLOBS, 1);
            if ((sq_blob_header_get_flags(header) & SQ_BLOB_FLAG_FULL_HASH) != 0)
                sq_statistics_add(table, log, SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES, 1);
            previous = current;
        }
        sq_verify_add_blob_statistics(header, log, settings, table);
        // Freed before the progress call, so a cancel leaks no BLOB. The header must not be used
        // after this.
        sq_blob_destroy(blob);
        error = sq_progress_update_cancellable(progress, ++position);
    }
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    sq_blob_iterator_destroy(iterator);
    return error;
}

errstack_t *sq_verify_statistics(sq_strathom *store, log_t *log, tl_observe_t *observe, sq_cluster_view_t *view) {
    sq_statistics_t *live = sq_strathom_get_statistics(store);
    // Taken before any counting starts, so that the difference between the live table and this
    // copy covers the whole recount.
    sq_statistics_t *start = sq_statistics_copy_table(live);
    sq_statistics_t *collected = sq_statistics_create();
    log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "Verifying statistics...");
    sq_verify_disk_statistic(store, log, view, collected);
    errstack_t *error = sq_verify_blob_statistics(store, log, observe, collected);
    if (error == nullptr)
        error = sq_verify_chunklet_statistics(store, log, observe, view, collected);
    // A partial recount would replace good values with values that are too low, so it is applied
    // only when both walks finished. A failed flush is returned, but the live table keeps its
    // corrections.
    if (error == nullptr) {
        sq_verify_apply_statistics(log, start, live, collected);
        error = sq_flush(store, SQ_FLUSH_STATISTICS, false, log, false);
    }
    sq_statistics_destroy(collected);
    sq_statistics_destroy(start);
    return error;
}

// Returns how many statistics were wrong. The collected table is changed on the way: it ends up
// holding the corrected values, so applying it a second time would add the change since the start
// twice.
uint64_t sq_verify_apply_statistics(log_t *log, const sq_statistics_t *start, sq_statistics_t *live,
                                    sq_statistics_t *collected) {
    const int32_t *ids = sq_verify_statistics_ids();
    uint64_t wrong = 0;
    for (size_t i = 0; i < SQ_VERIFY_STATISTICS_COUNT; ++i) {
        const int32_t id = ids[i];
        // The recount plus what the live table gained meanwhile. With 100 at the start, 110 now
        // and 95 counted, the target is 95 + 110 - 100 = 105, and the live value is 5 too high.
        const int64_t target = sq_statistics_get_at_least(collected, id, 0) + sq_statistics_get_at_least(live, id, 0) -
                               sq_statistics_get_at_least(start, id, 0);
        sq_statistics_set(collected, log, id, target);
        // Read back from the table, so the comparison uses the value as the table holds it and not
        // the computed one.
        const int64_t stored = sq_statistics_get(collected, id);
        const int64_t current = sq_statistics_get(live, id);
        if (stored == current)
            continue;
        char name[SQ_STATISTICS_NAME_SIZE] = "SQ_STAT_???";
        sq_statistics_array_element_name(id, name);
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Statistic %s was %lld should be %lld. Fixed.", name,
                            static_cast<long long>(current), static_cast<long long>(stored));
        ++wrong;
    }
    // When everything agrees, the live table is not written at all.
    if (wrong == 0)
        return 0;
    // One wrong value is enough to set every listed statistic, where the correct ones get the
    // value they already had. Statistics outside the list are left alone.
    for (size_t i = 0; i < SQ_VERIFY_STATISTICS_COUNT; ++i)
        sq_statistics_set(live, log, ids[i], sq_statistics_get(collected, ids[i]));
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "%llu statistics were incorrect. Fixed.",
                        static_cast<unsigned long long>(wrong));
    return wrong;
}
