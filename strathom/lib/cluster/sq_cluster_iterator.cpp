/*
 * Hands out cluster numbers one at a time, with 0 as the end mark, from a given array, from the
 * header log or from a cluster table's flags. The log source works in two phases: it first follows
 * the log's slots from the head, then sweeps a bitmap for numbers not yet seen. That bitmap is
 * shared by both phases and keeps a number from being returned twice. The log mutex is taken for
 * single steps and not for the whole iteration, so the log may change between calls. Callers
 * create an iterator, call next until it gives 0 and then destroy it.
 */
#include "cluster/sq_cluster_iterator.h"

#include "base/assertion.h"
#include "bits/bitmap2.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "maintenance/sq_master_journal.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_iterator";

namespace {

constexpr uwide kSegment = 1024;

// Under the log mutex: room for every number up to the larger highest.
void grow_seen(sq_cluster_header_log_iterator_t *it) {
    // The index can gain higher numbers during the iteration, so this is repeated before the
    // bitmap is used. With 1200 in the index and 1000 given at creation the bitmap gets 1201 bits,
    // as bit 0 is there too; it does not shrink.
    uint64_t highest = sq_cluster_header_index_get_highest_cluster(it->chl->index);
    if (it->highest > highest)
        highest = it->highest;
    if (bitmap2_size(it->seen) < highest + 1)
        bitmap2_resize(it->seen, highest + 1);
}

// The range from guard to tail includes both ends and may wrap: with guard 90 and tail 10, slots
// 95 and 5 are inside and 50 is not. Without a guard no slot is inside.
bool in_guarded_range(const sq_cluster_header_log_t *chl, uint64_t slot) {
    const uint64_t g = chl->guard, t = chl->tail;
    if (g == SQ_CLUSTER_HEADER_LOG_NONE)
        return false;
    return g <= t ? slot >= g && slot <= t : slot >= g || slot <= t;
}

// One step of the walk through the log; 0 when the walk ends.
uint32_t walk_step(sq_cluster_header_log_iterator_t *it) {
    sq_cluster_header_log_t *chl = it->chl;
    tl_mutex_hold hold(chl->mutex);
    const uint64_t s = it->next_slot;
    // The saved position is used only while it lies in the guarded range. Otherwise the walk
    // starts at the head, and a position past the last used slot wraps to 0.
    uint64_t slot = s == SQ_CLUSTER_HEADER_LOG_NONE || !in_guarded_range(chl, s)
                        ? chl->head
                        : sq_cluster_header_index_find_used_slot(chl->index, s >= chl->log_count ? 0 : s);
    if (slot == SQ_CLUSTER_HEADER_LOG_NONE)
        return 0;
    const uint32_t cluster = sq_cluster_header_index_get_cluster(chl->index, slot);
    TL_ASSERT(cluster != 0, "Invalid cluster number.");
    it->next_slot = static_cast<uint32_t>(slot + 1);
    // Needed before the bit test, since this cluster may be higher than any number known at the
    // previous step.
    grow_seen(it);
    // A number met again means that the walk has come round or restarted over known entries.
    // Ending here loses nothing, because the sweep picks up what was missed.
    if (bitmap2_test_bit(it->seen, cluster))
        return 0;
    bitmap2_set_bit(it->seen, cluster);
    return cluster;
}

}  // namespace

// highest is a lower bound for the numbers covered, as the index may know higher ones. all_numbers
// makes the sweep also return numbers that have no slot in the log.
sq_cluster_header_log_iterator_t *sq_cluster_header_log_iterator_create(sq_cluster_header_log_t *chl, uint32_t highest,
                                                                        bool all_numbers) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    auto *it = new sq_cluster_header_log_iterator_t{};
    it->magic1 = SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1;
    it->chl = chl;
    it->highest = highest;
    it->next_slot = 0xFFFFFFFF;
    it->walking = 1;
    it->all_numbers = all_numbers ? 1 : 0;
    it->seen = bitmap2_create(1, kSegment);
    it->magic2 = SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2;
    {
        tl_mutex_hold hold(chl->mutex);
        grow_seen(it);
    }
    // 0 is the end mark and not a cluster, so the sweep must not find it as an unseen number.
    bitmap2_set_bit(it->seen, 0);
    return it;
}

uint32_t sq_cluster_header_log_iterator_next(sq_cluster_header_log_iterator_t *it) {
    TL_ASSERT(it != nullptr, "NULL iterator.");
    TL_ASSERT(it->chl != nullptr, "Cluster header log object is NULL.");
    TL_ASSERT(it->magic1 == SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1, "Mag1.");
    TL_ASSERT(it->magic2 == SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2, "Mag2.");
    if (it->walking) {
        const uint32_t cluster = walk_step(it);
        if (cluster != 0)
            return cluster;
        // The walk is not resumed; from here on each call continues the sweep.
        it->walking = 0;
    }
    // The largest 32-bit value in last marks the sweep as finished, so further calls return 0 at
    // once.
    while (it->last != 0xFFFFFFFF) {
        {
            tl_mutex_hold hold(it->chl->mutex);
            grow_seen(it);
        }
        uwide bit = 0;
        // Looks for the next clear bit from last on. With five bits of which 0, 1 and 3 are set,
        // the sweep finds 2 and then 4; if 2 has no log slot and all_numbers is off, only 4 is
        // returned.
        if (!bitmap2_find(it->seen, false, it->last, &bit)) {
            it->last = 0xFFFFFFFF;
            return 0;
        }
        TL_ASSERT(bit <= 0xFFFFFFFFULL, "Cluster number is out of range.");
        // Set before the slot check, so that a skipped number is not found again by the next
        // search.
        bitmap2_set_bit(it->seen, bit);
        it->last = static_cast<uint32_t>(bit);
        if (it->all_numbers ||
            sq_cluster_header_index_get_slot(it->chl->index, it->last) != SQ_CLUSTER_HEADER_INDEX_NO_SLOT)
            return it->last;
    }
    return 0;
}

// An upper limit rather than an exact count: the highest number covered, without bit 0. It
// includes numbers already returned and those without a log slot, and can grow during the
// iteration.
uint64_t sq_cluster_header_log_iterator_get_count(sq_cluster_header_log_iterator_t *it) {
    return bitmap2_size(it->seen) - 1;
}

void sq_cluster_header_log_iterator_destroy(sq_cluster_header_log_iterator_t *it) {
    bitmap2_destroy(it->seen);
    // Overwriting the marks before the delete makes it likelier that a stale pointer fails the
    // asserts.
    it->magic1 = SQ_CLUSTER_HEADER_LOG_ITERATOR_DEAD1;
    it->magic2 = SQ_CLUSTER_HEADER_LOG_ITERATOR_DEAD2;
    delete it;
}

// The light check looks at the two marks alone; other strengths also check the source object of
// the flag and log types.
void sq_cluster_iterator_check(const sq_cluster_iterator_t *iterator, uint32_t strength) {
    TL_ASSERT(iterator != nullptr, "Cluster_Iterator is NULL.");
    TL_ASSERT(iterator->magic1 == SQ_CLUSTER_ITERATOR_MAGIC1, "Cluster_Iterator MAG1.");
    TL_ASSERT(iterator->magic2 == SQ_CLUSTER_ITERATOR_MAGIC2, "Cluster_Iterator MAG2.");
    if (strength == TL_CHECK_LIGHT)
        return;
    if (iterator->type == SQ_CLUSTER_ITERATOR_FLAG) {
        TL_ASSERT(iterator->table != nullptr, "Cluster table iterator is NULL.");
    } else if (iterator->type == SQ_CLUSTER_ITERATOR_LOG) {
        const sq_cluster_header_log_iterator_t *walk = iterator->walk;
        TL_ASSERT(walk != nullptr, "NULL iterator.");
        TL_ASSERT(walk->chl != nullptr, "Cluster header log object is NULL.");
        TL_ASSERT(walk->magic1 == SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1, "Mag1.");
        TL_ASSERT(walk->magic2 == SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2, "Mag2.");
    }
}

namespace {

// The source pointers start out null and each creator sets just one, which is how destroy knows
// what to free.
sq_cluster_iterator_t *make(uint32_t type, uint32_t highest) {
    auto *iterator = new sq_cluster_iterator_t{};
    iterator->magic1 = SQ_CLUSTER_ITERATOR_MAGIC1;
    iterator->type = type;
    iterator->highest = highest;
    iterator->magic2 = SQ_CLUSTER_ITERATOR_MAGIC2;
    return iterator;
}

}  // namespace

// The iterator takes over the array and destroys it at the end, so the caller must not free it.
sq_cluster_iterator_t *sq_cluster_iterator_create_for_array(uint32_t highest, array_t *numbers) {
    TL_ASSERT(array_element_size(numbers) == sizeof(uint32_t), "Not an array of cluster numbers.");
    sq_cluster_iterator_t *iterator = make(SQ_CLUSTER_ITERATOR_ARRAY, highest);
    iterator->numbers = numbers;
    return iterator;
}

// Returns clusters that have a slot in the header log.
sq_cluster_iterator_t *sq_cluster_iterator_create_all(sq_cluster_header_log_t *chl, uint32_t highest) {
    sq_cluster_iterator_t *iterator = make(SQ_CLUSTER_ITERATOR_LOG, highest);
    iterator->walk = sq_cluster_header_log_iterator_create(chl, highest, false);
    return iterator;
}

// Returns every number from 1 up to the highest, including those without a log slot; log entries
// still come first, in log order.
sq_cluster_iterator_t *sq_cluster_iterator_create_all_numbers(sq_cluster_header_log_t *chl, uint32_t highest) {
    sq_cluster_iterator_t *iterator = make(SQ_CLUSTER_ITERATOR_ALL_NUMBERS, highest);
    iterator->walk = sq_cluster_header_log_iterator_create(chl, highest, true);
    return iterator;
}

sq_cluster_iterator_t *sq_cluster_iterator_create_for_flag(sq_cluster_table_t *table, uint32_t highest,
                                                           uint8_t flags) {
    sq_cluster_iterator_t *iterator = make(SQ_CLUSTER_ITERATOR_FLAG, highest);
    iterator->table = sq_cluster_table_iterator_create(table, flags);
    return iterator;
}

// If the master journal needs recovery, all clusters in the log are visited, otherwise just those
// it lists as recovered. That list then belongs to the iterator.
sq_cluster_iterator_t *sq_cluster_iterator_create_for_recovery(sq_cluster_header_log_t *chl, uint32_t highest,
                                                               sq_master_journal_t *master) {
    if (sq_master_journal_needs_recovery(master))
        return sq_cluster_iterator_create_all(chl, highest);
    return sq_cluster_iterator_create_for_array(highest, sq_master_journal_recovered_clusters(master));
}

// Gives 0 at the end and on error, and keeps giving 0 without an error on later calls.
errstack_t *sq_cluster_iterator_next(sq_cluster_iterator_t *iterator, uint32_t *number) {
    sq_cluster_iterator_check(iterator, TL_CHECK_MEDIUM);
    *number = 0;
    if (iterator->ended)
        return nullptr;
    uint32_t cluster = 0;
    errstack_t *error = nullptr;
    switch (iterator->type) {
        case SQ_CLUSTER_ITERATOR_ARRAY:
            if (iterator->position < array_get_length(iterator->numbers)) {
                cluster = *static_cast<const uint32_t *>(array_get(iterator->numbers, iterator->position++));
                // A 0 ends the iteration below, so a number above highest stops it just as the end
                // of the array does.
                if (cluster > iterator->highest)
                    cluster = 0;
            }
            break;
        case SQ_CLUSTER_ITERATOR_LOG:
        case SQ_CLUSTER_ITERATOR_ALL_NUMBERS:
            cluster = sq_cluster_header_log_iterator_next(iterator->walk);
            break;
        case SQ_CLUSTER_ITERATOR_FLAG:
            error = sq_cluster_table_iterator_next(iterator->table, &cluster);
            if (error != nullptr)
                cluster = 0;
            break;
        default:
            TL_FAIL("Unknown iterator type.");
    }
    if (cluster == 0)
        iterator->ended = 1;
    *number = cluster;
    return error;
}

// For an array this is its full length, not what remains; for the two log types it is the upper
// limit taken from the bitmap. An error from the table comes with a count of 0.
errstack_t *sq_cluster_iterator_get_count(sq_cluster_iterator_t *iterator, uint64_t *count) {
    sq_cluster_iterator_check(iterator, TL_CHECK_MEDIUM);
    TL_ASSERT(count != nullptr, "Count pointer is NULL");
    switch (iterator->type) {
        case SQ_CLUSTER_ITERATOR_ARRAY:
            *count = array_get_length(iterator->numbers);
            break;
        case SQ_CLUSTER_ITERATOR_LOG:
        case SQ_CLUSTER_ITERATOR_ALL_NUMBERS:
            *count = sq_cluster_header_log_iterator_get_count(iterator->walk);
            break;
        case SQ_CLUSTER_ITERATOR_FLAG: {
            errstack_t *error = sq_cluster_table_iterator_get_count(iterator->table, count);
            if (error != nullptr)
                *count = 0;
            return error;
        }
        default:
            *count = 0;
    }
    return nullptr;
}

// False for the all-numbers type, although that one walks the log as well.
bool sq_cluster_iterator_is_log_type(const sq_cluster_iterator_t *iterator) {
    return iterator->type == SQ_CLUSTER_ITERATOR_LOG;
}

// Frees the source together with the iterator, including an array passed in at creation.
void sq_cluster_iterator_destroy(sq_cluster_iterator_t *iterator) {
    sq_cluster_iterator_check(iterator, TL_CHECK_LIGHT);
    if (iterator->numbers != nullptr)
        array_destroy(iterator->numbers);
    if (iterator->walk != nullptr)
        sq_cluster_header_log_iterator_destroy(iterator->walk);
    if (iterator->table != nullptr)
        sq_cluster_table_iterator_destroy(iterator->table);
    iterator->magic1 = SQ_CLUSTER_ITERATOR_DEAD1;
    iterator->magic2 = SQ_CLUSTER_ITERATOR_DEAD2;
    delete iterator;
}
