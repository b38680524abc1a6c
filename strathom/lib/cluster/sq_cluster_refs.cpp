// Reference counts of a cluster's rows: the sticky tenure ceiling, the suspect marking
// that absorbs a decrement below zero, and the statistics that follow every count
// crossing zero or the tenure threshold.
#include "base/assertion.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

// Changes to a row's reference count meet in set_count, which posts the statistics for the change,
// stores the new count and marks the header modified. The increment and decrement functions read
// the current count first, compare it with the threshold from the settings and hand the resulting
// count back to the caller. The sq_cluster_* functions at the end check the cluster and then work
// on its header. Doubt about the counts is kept in two places that are set together: a flag on the
// rows and one entry in the states object.
static constexpr const char *AS_MODULE = "sq_cluster";

namespace {

sq_cluster_chunklets_t *table_of(const sq_cluster_header_t *header) {
    return sq_cluster_header_get_chunklets(header);
}

// Rows are numbered from zero, so a row equal to the count already fails, and an empty cluster
// accepts no row.
void require_row(const sq_cluster_header_t *header, uint32_t row) {
    const uint32_t count = sq_cluster_header_get_count(header);
    TL_ASSERT(row < count, "Chunklet number (%u) must be less than the number of chunklets (%u).", row, count);
}

// ChunkletTenureThreshold_ as a u32 count: values beyond the u32 range mean "never".
uint32_t tenure_threshold(const sq_cluster_header_t *header) {
    // A threshold of 0 passes through unchanged. Every count then satisfies count >= threshold, so
    // increments and decrements both return without changing anything.
    const int64_t value =
        sq_settings_get_integer(sq_cluster_header_get_settings(header), SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD);
    if (value < 0 || value > int64_t(UINT32_MAX))
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// Statistics of row `row`'s count changing from `old_count` to `new_count`.
void count_change_statistics(const sq_cluster_header_t *header, sq_statistics_t *statistics, log_t *log,
                             uint32_t row, uint32_t old_count, uint32_t new_count,
                             sq_operation_statistics_t *operation) {
    const sq_cluster_chunklets_t *table = table_of(header);
    const int64_t input = sq_cluster_chunklets_get_input_length(table, row);
    const uint32_t threshold = tenure_threshold(header);
    // Only a crossing of the threshold is counted, not each change above or below it. With a
    // threshold of 10, going from 9 to 10 adds one chunklet and its input length, 10 to 9 takes
    // them away again, and 3 to 4 does neither.
    if (old_count < threshold && new_count >= threshold)
        sq_statistics_add_2(statistics, log, SQ_STAT_TENURE_CHUNKLETS, 1, SQ_STAT_TENURE_BYTES, input);
    else if (old_count >= threshold && new_count < threshold)
        sq_statistics_add_2(statistics, log, SQ_STAT_TENURE_CHUNKLETS, -1, SQ_STAT_TENURE_BYTES, -input);
    // The rest applies only when a row dies or comes back. A change from 3 to 2 stops here, while
    // 1 to 0 and 0 to 1 go on.
    if ((old_count == 0) == (new_count == 0))
        return;

    const uint32_t flags = sq_cluster_chunklets_get_flags(table, row);
    // The 4 is the length prefix stored in front of an element, so a stored length of 100 gives
    // 104 bytes before compression. The serialised length is what the element occupies in the
    // body.
    const int64_t pre = int64_t(sq_cluster_chunklets_get_stored_length(table, row)) + 4;
    const int64_t post = sq_cluster_chunklets_get_serialised_length(table, row);
    const bool budget = (flags & SQ_CHUNKLET_FLAG_BUDGET_LIMITED) != 0;
    const bool compressed = (flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0;
    const bool duplicate = (flags & SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED) != 0;
    // The signs describe a row coming back to life: live totals rise and deleted totals fall.
    // Subtracting the same list describes its death, so a new entry needs the sign for the revival
    // case and must stand before SQ_STAT_END.
    const sq_statistics_pair_t list[] = {
        {SQ_STAT_BUDGET_LIMITED_CHUNKLETS, budget ? 1 : 0},
        {SQ_STAT_BUDGET_LIMITED_BYTES, budget ? input : 0},
        {SQ_STAT_COMPRESS_CHUNKLETS, compressed ? 1 : 0},
        {SQ_STAT_COMPRESS_INPUT_BYTES, compressed ? pre : 0},
        {SQ_STAT_COMPRESS_OUTPUT_BYTES, compressed ? post : 0},
        {SQ_STAT_DATA_CHUNKLETS, 1},
        {SQ_STAT_DATA_BYTES, input},
        {SQ_STAT_DELETED_CHUNKLETS, -1},
        {SQ_STAT_DELETED_BYTES, -post},
        {SQ_STAT_DUPLICATE_CHUNKLETS, duplicate ? 1 : 0},
        {SQ_STAT_DUPLICATE_BYTES, duplicate ? input : 0},
        {SQ_STAT_SERIALISED_PRE_DATA_BYTES, pre},
        {SQ_STAT_SERIALISED_POST_DATA_BYTES, post},
        {SQ_STAT_END, 0},
    };
    if (new_count == 0) {
        // The chunklet dies: the deleted statistics grow by what the others lose.
        sq_statistics_subtract_list(statistics, log, list);
        if (operation != nullptr)
            sq_operation_statistics_add(operation, 0, uint64_t(pre), uint64_t(post));
    } else {
        sq_statistics_add_list(statistics, log, list);
        sq_statistics_add(statistics, log, SQ_STAT_RESURRECTED_CHUNKLETS, 1);
    }
}

// The byte totals for `operation` are added inside count_change_statistics, so they are recorded
// only when `statistics` is given as well.
void set_count(sq_cluster_header_t *header, sq_statistics_t *statistics, log_t *log, uint32_t row,
               uint32_t new_count, sq_operation_statistics_t *operation) {
    sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t current = sq_cluster_chunklets_get_reference_count(table, row);
    if (operation != nullptr)
        sq_operation_statistics_add(operation, 0, 0, 0);
    // An unchanged count must not mark the header modified, as that flag stands for a pending
    // write.
    if (new_count == current)
        return;
    if (statistics != nullptr)
        count_change_statistics(header, statistics, log, row, current, new_count, operation);
    sq_cluster_chunklets_set_reference_count(table, row, new_count);
    sq_cluster_header_mark_modified(header, SQ_CLUSTER_MODIFIED_HEADER);
}

}  // namespace

// One bad count casts doubt on the whole cluster, so every row gets the flag, not just the one
// that failed.
void sq_cluster_header_mark_suspect(sq_cluster_header_t *header, log_t *log) {
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    const sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t count = sq_cluster_chunklets_get_count(table);
    for (uint32_t i = 0; i < count; ++i)
        if (!sq_cluster_chunklets_test_flags(table, i, SQ_CHUNKLET_FLAG_SUSPECT))
            sq_cluster_header_set_flag(header, i, SQ_CHUNKLET_FLAG_SUSPECT, true);
    sq_states *states = sq_cluster_header_get_states(header);
    // The state entry makes the warning appear once: while it is already 1, marking further
    // clusters that share these states logs nothing.
    if (sq_states_get(states, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 1) {
        sq_states_set(states, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Cluster chunklet reference counts are now untrusted. It is possible data loss has already "
                       "occurred and there is a risk of future data loss until a \"chunklet_references\" or "
                       "\"chunklet_references_online\" verify is completed.");
    }
}

// Stores an absolute count without looking at the tenure threshold, so unlike a decrement it can
// also lower the count of a tenured row.
void sq_cluster_header_set_reference_count(sq_cluster_header_t *header, sq_statistics_t *statistics, log_t *log,
                                           uint32_t row, uint32_t count) {
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    require_row(header, row);
    set_count(header, statistics, log, row, count, nullptr);
}

// Returns the count now in force, which may be less than the current count plus the increment
// because it stops at the threshold.
uint32_t sq_cluster_header_increment_reference_count(sq_cluster_header_t *header, sq_statistics_t *statistics,
                                                     log_t *log, uint32_t row, uint32_t increment) {
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    require_row(header, row);
    const uint32_t current = sq_cluster_chunklets_get_reference_count(table_of(header), row);
    const uint32_t threshold = tenure_threshold(header);
    if (current >= threshold)
        return current;
    // The sum is taken in 64 bits so it cannot wrap. With the threshold at 4294967295, a count of
    // 4294967290 plus 10 gives 4294967300 and is held at 4294967295, where 32 bits would have
    // given 4.
    const uint64_t sum = uint64_t(current) + increment;
    const uint32_t new_count = sum >= threshold ? threshold : static_cast<uint32_t>(sum);
    if (new_count == current)
        return current;
    set_count(header, statistics, log, row, new_count, nullptr);
    return new_count;
}

uint32_t sq_cluster_header_decrement_reference_count(log_t *log, sq_cluster_header_t *header,
                                                     sq_statistics_t *statistics, uint32_t row, uint32_t decrement,
                                                     sq_operation_statistics_t *operation, bool *suspect_flagged) {
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    require_row(header, row);
    // Cleared before the early return for tenured rows, so the caller never reads a stale value.
    if (suspect_flagged != nullptr)
        *suspect_flagged = false;
    sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t current = sq_cluster_chunklets_get_reference_count(table, row);
    if (operation != nullptr)
        sq_operation_statistics_add(operation, 0, 0, 0);
    // A tenured row no longer has an exact count, since increments stopped at the threshold, so it
    // cannot be counted down either.
    if (current >= tenure_threshold(header))
        return current;
    uint32_t new_count = 0;
    // With a count of 2 and a decrement of 3, new_count stays 0 instead of wrapping to 4294967295.
    // The row then goes through set_count like any other row that reaches zero.
    if (current < decrement) {
        if (log != nullptr) {
            rope_t *hash = sq_cluster_chunklets_hash_text(table, row);
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Cluster %u contains a chunklet with hash %s, whose reference count was too low. Reference "
                       "count was %u, decrement was %u. Flagged as suspect.",
                       sq_cluster_header_get_number(header), rope_get_string(hash), current, decrement);
            rope_destroy(hash);
        }
        if (suspect_flagged != nullptr)
            *suspect_flagged = true;
        // A row already marked suspect skips the pass over the whole cluster, but the caller is
        // still told through suspect_flagged.
        if (!sq_cluster_chunklets_test_flags(table, row, SQ_CHUNKLET_FLAG_SUSPECT))
            sq_cluster_header_mark_suspect(header, log);
    } else {
        new_count = current - decrement;
    }
    set_count(header, statistics, log, row, new_count, operation);
    return new_count;
}

// Goes straight to the chunklet table, so the row has to be checked here.
uint32_t sq_cluster_get_reference_count(const sq_cluster_t *cluster, uint32_t row) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    require_row(cluster->header, row);
    return sq_cluster_chunklets_get_reference_count(table_of(cluster->header), row);
}

void sq_cluster_set_reference_count(sq_cluster_t *cluster, sq_statistics_t *statistics, log_t *log, uint32_t row,
                                    uint32_t count) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_header_set_reference_count(cluster->header, statistics, log, row, count);
}

uint32_t sq_cluster_increment_reference_count(sq_cluster_t *cluster, sq_statistics_t *statistics, log_t *log,
                                              uint32_t row, uint32_t increment) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return sq_cluster_header_increment_reference_count(cluster->header, statistics, log, row, increment);
}

// The suspect marking reaches every row of this cluster's header, even though the caller names
// only one.
uint32_t sq_cluster_decrement_reference_count(log_t *log, sq_cluster_t *cluster, sq_statistics_t *statistics,
                                              uint32_t row, uint32_t decrement,
                                              sq_operation_statistics_t *operation, bool *suspect_flagged) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return sq_cluster_header_decrement_reference_count(log, cluster->header, statistics, row, decrement, operation,
                                                       suspect_flagged);
}
