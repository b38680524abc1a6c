/*
 * Maps 64-bit partial chunklet hashes to clusters, with the entries spread over numbered cycles of
 * a disk array and a tree telling which cycle owns which hash range. A caller locks the cycle
 * owning its hash, looks up, inserts or deletes under that lock, then unlocks it. The index mutex
 * guards the tree and is taken after a cycle lock, so code holding the mutex only tries for a
 * cycle. Entry counts gather in the cycle cache and are recorded in the tree before its counts are
 * used. Inserts that overfill a cycle split or thin it, and opening checks the tree against the
 * array.
 */
#include "index/sq_index.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_random.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/filetype.h"
#include "index/sq_cycle.h"
#include "index/sq_cycle_cache.h"
#include "index/sq_hybrid_cycle.h"
#include "index/sq_index_cache.h"
#include "index/sq_index_disk_cache.h"
#include "index/sq_index_internal.h"
#include "index/sq_index_mask.h"
#include "index/sq_index_tree.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "platform/plat_os.h"
#include "settings/sq_settings.h"
#include "text/misc.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_index";

namespace {

// Bounds the retries in sq_index_lock_cycle, so that a tree and cache that keep disagreeing end in
// an error instead of an endless loop.
constexpr uint32_t kLockAttempts = 10001;
constexpr uint64_t kBatchBytes = 16777216;


void require_locked(const sq_cycle_lock_t *lock) {
    TL_ASSERT(sq_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
}
void require_unlocked(const sq_cycle_lock_t *lock) {
    TL_ASSERT(!sq_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}


// A free bucket buffer from the slab, or NULL. Each thread starts its search at its
// own place, so that streams rarely meet on a slot.
uint8_t *take_bucket(sq_index_t *index) {
    // Threads draw start values 61 apart: the first begins at 0, the second at 61, the third at
    // 122, each taken modulo the slab size. The search still visits the whole slab, so a start
    // value decides where it begins and not which buffers a thread may get.
    static std::atomic<uint32_t> next_start{0};
    thread_local const uint32_t start = next_start.fetch_add(61, std::memory_order_relaxed);
    for (uint32_t k = 0; k < SQ_INDEX_BUCKET_BUFFERS; ++k) {
        std::atomic<uint8_t *> &slot = index->free_buckets[(start + k) % SQ_INDEX_BUCKET_BUFFERS];
        // The plain load passes over empty slots without writing to them. It is a hint: another
        // thread may empty the slot before the exchange, which then yields NULL, and the search
        // goes on with the next slot.
        if (slot.load(std::memory_order_relaxed) == nullptr)
            continue;
        // The exchange hands the buffer to exactly one thread. Its acquire pairs with the release
        // store in give_back_bucket, so whatever the previous holder wrote is complete before the
        // buffer is used again.
        if (uint8_t *bucket = slot.exchange(nullptr, std::memory_order_acquire))
            return bucket;
    }
    return nullptr;
}

// Works out the slot from the buffer's offset in the slab: a buffer that starts 3 *
// SQ_CYCLE_BUCKET_SIZE bytes into the block goes back to slot 3. As a buffer has one slot of its
// own, two buffers returned at once cannot collide.
void give_back_bucket(sq_index_t *index, uint8_t *bucket) {
    const uwide n = static_cast<uwide>(bucket - index->bucket_block) / SQ_CYCLE_BUCKET_SIZE;
    TL_ASSERT(n < SQ_INDEX_BUCKET_BUFFERS, "Bucket buffer is not from the slab.");
    index->free_buckets[n].store(bucket, std::memory_order_release);
}

// The lock's bucket buffer, taken from the shared ones when its mode reads buckets.
// With every buffer taken it waits for one to come back.
uint8_t *bucket_of(sq_index_t *index, sq_cycle_lock_t *lock) {
    // A lock keeps its first buffer until sq_index_unlock_cycle gives it back, so the bucket read
    // by a lookup is still at hand for an insert under the same lock.
    if (uint8_t *bucket = sq_cycle_lock_get_bucket(lock))
        return bucket;
    const uint32_t mode = sq_cycle_cache_get_mode(lock->cycle);
    // Memory and Compact cycles get no buffer; callers pass the NULL straight on to the cycle
    // cache.
    if (mode == SQ_CACHE_MODE_MEMORY || mode == SQ_CACHE_MODE_COMPACT)
        return nullptr;
    for (;;) {
        if (uint8_t *bucket = take_bucket(index)) {
            // Cleared because the slab buffer may still hold a bucket of another cycle, left by
            // its previous holder.
            memset(bucket, 0, SQ_CYCLE_BUCKET_SIZE);
            sq_cycle_lock_set_bucket(lock, bucket);
            return bucket;
        }
        // Sleeps one millisecond between searches. Buffers return when other locks are released,
        // and the cycle of this lock stays locked during the wait.
        plat_os_sleep_ns(1000000);
    }
}

// Must be called without the index mutex. maintain takes the mutex while it holds a cycle, so
// waiting here for a cycle with the mutex held could deadlock.
void lock_number(sq_index_t *index, uint32_t number, sq_cycle_lock_t *lock) {
    sq_cycle_lock_init(lock, sq_index_cache_check_out(index->cache, number));
}

uint64_t partial_of(const uint8_t *chunklet_hash) { return sq_cycle_lock_partial_hash(chunklet_hash); }

// Records the cycle's entry count in the tree (index mutex held, deferred counts
// recorded first, so that none of this cycle's can overwrite it later).
void record_count(sq_index_t *index, log_t *log, const sq_cycle_cache_t *cycle) {
    sq_index_tree_set_entry_count(index->tree, log, sq_cycle_cache_get_number(cycle),
                                  sq_cycle_cache_get_entry_count(cycle));
}

// Asks whether one more cycle would pass the limit, where 0 means no limit. With room for exactly
// 10 cycles, 9 cycles give (9 + 1) * size, which is not above the limit, so a split may go ahead;
// at 10 cycles the answer is true.
bool at_max_size(const sq_index_t *index) {
    const int64_t max = sq_index_setting(index, SQ_SETTINGS_INDEX_MAX_SIZE);
    TL_ASSERT(max >= 0, "Index is bigger than max size.");
    if (max == 0)
        return false;
    const uint64_t cycles = sq_index_tree_get_cycle_count(index->tree);
    return (cycles + 1) * sq_cycle_get_size(index->settings) > static_cast<uint64_t>(max);
}

// Exact means that no entry has been sifted away and that the largest frequency recorded in the
// states is 1, which gives a frequency mask of 0. Callers hold the index mutex, as sift changes
// the first of these states under it.
bool exact(sq_index_t *index) {
    return sq_states_get(index->states, SQ_STATES_HAS_SIFTED_INDEX) == 0 &&
           sq_states_get(index->states, SQ_STATES_MAX_INDEX_FREQUENCY) == 1;
}

// Thins the checked-out cycle to its threshold (index mutex held on entry, released
// while sifting, held again on return), checks it in and saves it.
errstack_t *sift(sq_index_t *index, log_t *log, sq_cycle_cache_t *cycle, sq_cycle_t *image) {
    // Read while the mutex is still held, since the tree may change once it is released. The cycle
    // itself stays protected by the caller's cycle lock.
    const uint64_t threshold = sq_index_tree_get_split_threshold(index->tree, sq_cycle_cache_get_number(cycle));
    tl_mutex_unlock(index->mutex);
    bool lossy = false;
    // The body runs at least once, even when the image is already at its threshold, and repeats
    // while the count is above it. With a threshold of 1000, an image left at 1100 is sifted again
    // and one left at 1000 is done. A loss in one pass is kept in `lossy` through the later ones.
    do {
        bool flag = false;
        sq_cycle_sift(image, log, index->settings, &index->random, &flag);
        lossy = lossy || flag;
    } while (sq_cycle_get_entry_count(image) > threshold);
    // The image is handed over here and must not be used afterwards. The flush follows only a
    // check-in that succeeded.
    errstack_t *error = sq_cycle_cache_check_in(cycle, sq_index_context(index), image);
    if (error == nullptr)
        error = sq_cycle_cache_flush(cycle, sq_index_context(index));
    // Taken again before the states and the tree are touched, and left held because the caller's
    // tl_mutex_hold will release it. The state is set once, so the notice is logged at the first
    // loss and not at later ones; from then on exact() is false.
    tl_mutex_lock(index->mutex);
    if (lossy && sq_states_get(index->states, SQ_STATES_HAS_SIFTED_INDEX) == 0) {
        sq_states_set(index->states, SQ_STATES_HAS_SIFTED_INDEX, 1);
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Maximum index size reached. Index cycles will now be sifted.");
    }
    // The count is recorded even when check-in or flush failed. No deferred count of this cycle
    // can have arrived while the mutex was free, because deferring one needs the cycle lock that
    // the caller holds.
    record_count(index, log, cycle);
    return error;
}

}  // namespace

namespace {

// Writes a cycle new at the end of the array: the body under a header without mask bits
// first, then the header. A cycle cut short by a crash thus has no mask bits, which
// only a lone cycle can have: open drops it.
errstack_t *write_new_cycle(sq_index_t *index, log_t *log, sq_cycle_t *fresh) {
    const uint32_t bits = sq_cycle_get_mask_bits(fresh);
    const uint64_t prefix = sq_cycle_get_prefix(fresh);
    sq_cycle_set_mask_bits(fresh, 0);
    sq_cycle_set_prefix(fresh, 0);
    errstack_t *error = sq_cycle_write(index->array, log, index->stats, fresh);
    // Restored whether or not the write worked: after a failure sq_index_split merges `fresh` back
    // into the cycle it came from, and that needs its real mask bits and prefix.
    sq_cycle_set_mask_bits(fresh, bits);
    sq_cycle_set_prefix(fresh, prefix);
    // Puts the real header over the blank one, as a write of one bucket size at offset 0 of the
    // block. It is skipped when the body failed, so a header with mask bits does not appear over a
    // body that was not written.
    if (error == nullptr)
        error = sq_wrap_disk_array_write_partial(index->stats, log, index->array, sq_cycle_get_number(fresh), 0,
                                                 fresh->header, SQ_CYCLE_BUCKET_SIZE);
    return error;
}

}  // namespace

// Moves the counts that inserts and deletes left in the cache into the tree. The caller holds the
// index mutex. Run it before setting a count in the tree, or an older deferred count could replace
// the newer one later. Without a cache there is nothing to move.
void sq_index_record_deferred_counts(sq_index_t *index, log_t *log) {
    if (index->cache == nullptr)
        return;
    // The callback captures nothing, so the index and log reach it through the data pointer. The
    // struct lives on this stack frame and is used only during the call.
    struct target_t {
        sq_index_t *index;
        log_t *log;
    } target{index, log};
    sq_index_cache_take_deferred_counts(
        index->cache,
        [](void *data, uint32_t number, uint64_t count) {
            auto *t = static_cast<target_t *>(data);
            sq_index_tree_set_entry_count(t->index->tree, t->log, number, count);
        },
        &target);
}

// Splits a checked-out cycle in two and consumes `image`, on failure as well as on success. Runs
// with the index mutex held and under the cycle's lock: the tree splits the range, the entries are
// shared out between `image` and a new cycle, the new cycle is written and registered, and then
// the old one is checked in.
errstack_t *sq_index_split(sq_index_t *index, log_t *log, sq_cycle_cache_t *cycle, sq_cycle_t *image) {
    sq_index_record_deferred_counts(index, log);
    sq_cycle_t *fresh = sq_cycle_create(index->settings, 0, 0, 0);
    const uint32_t number = sq_index_tree_split_cycle(index->tree, image);
    sq_index_tree_init_cycle(index->tree, fresh, number);
    uint64_t kept = 0;
    uint64_t moved = 0;
    sq_index_tree_redistribute(index->tree, log, image, fresh, &kept, &moved);
    // The tree gets both halves at once, so its total stays right: a cycle of 1000 entries split
    // into 480 kept and 520 moved still counts 1000.
    sq_index_tree_set_entry_count(index->tree, log, sq_cycle_cache_get_number(cycle), kept);
    sq_index_tree_set_entry_count(index->tree, log, number, moved);
    // The cycle carries its own copy of the threshold, which maintain compares without the mutex.
    // It has to follow the tree, or later inserts would be measured against the value from before
    // the split.
    sq_cycle_cache_set_split_threshold(
        cycle, sq_index_tree_get_split_threshold(index->tree, sq_cycle_cache_get_number(cycle)));
    // Written before it is registered, so that a mode that reads it finds it, and
    // before the split cycle is re-headed: until then the split cycle holds every entry.
    errstack_t *error = write_new_cycle(index, log, fresh);
    if (error != nullptr) {
        // Undone: the split cycle takes its range and entries back, so that checking
        // it in never leaves the moved entries nowhere on disk.
        bool lossy = false;
        // The entries come back into `image` first and the tree joins the two ranges after that.
        // The count is then taken from the image itself and not from adding up the two halves.
        sq_cycle_merge(image, fresh, log, index->settings, &index->random, sq_cycle_get_capacity(image) - 1, &lossy);
        const uint32_t kept_number = sq_index_tree_merge(index->tree, image, fresh);
        sq_index_tree_set_entry_count(index->tree, log, kept_number, sq_cycle_get_entry_count(image));
        sq_cycle_cache_set_split_threshold(cycle, sq_index_tree_get_split_threshold(index->tree, kept_number));
        sq_cycle_destroy(fresh);
        return es_keep_first(error, sq_cycle_cache_check_in(cycle, sq_index_context(index), image));
    }
    const uint64_t threshold = sq_index_tree_get_split_threshold(index->tree, number);
    // The cache loads the new cycle from `fresh` but does not take it over, which is why it is
    // destroyed below.
    error = sq_index_cache_add_cycle(index->cache, moved, threshold, true, fresh);
    // Checked in even when registering the new cycle failed: the image must be given up, and
    // sq_index_unlock_cycle asserts that the cycle is no longer checked out. The earlier of the
    // two errors is the one returned.
    errstack_t *check_in = sq_cycle_cache_check_in(cycle, sq_index_context(index), image);
    sq_cycle_destroy(fresh);
    return es_keep_first(error, check_in);
}

namespace {

// After an insert: splits or sifts a cycle grown past its threshold.
errstack_t *maintain(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock) {
    sq_cycle_cache_t *cycle = lock->cycle;
    const uint32_t number = sq_cycle_cache_get_number(cycle);
    // The cycle carries the tree's threshold: at or below it nothing is due but the
    // count, which waits for the next reader of the tree's counts.
    const uint64_t count = sq_cycle_cache_get_entry_count(cycle);
    // The common path, without the index mutex. With a threshold of 1000, a count of 1000 ends
    // here and 1001 goes on. The comparison is safe from other threads because the caller holds
    // the cycle lock.
    if (count <= sq_cycle_cache_get_split_threshold(cycle)) {
        sq_index_cache_defer_count(index->cache, number, count);
        return nullptr;
    }
    tl_mutex_hold hold(index->mutex);
    sq_index_record_deferred_counts(index, log);
    record_count(index, log, cycle);
    const bool hybrid = sq_cycle_cache_get_mode(cycle) == SQ_CACHE_MODE_HYBRID;
    if (!sq_index_tree_needs_split(index->tree, number))
        return nullptr;
    // Restructuring a hybrid cycle means building its image from disk, so it is put off while the
    // write cache is partly filled. With 5 pending new entries and room left, the cycle stays
    // above its threshold, and the inserts that follow come back here until the write cache is
    // full or nearly empty.
    if (hybrid && sq_cycle_cache_is_loaded(cycle) && !sq_hybrid_cycle_may_restructure(&cycle->holder))
        return nullptr;
    sq_cycle_t *image = nullptr;
    if (errstack_t *error = sq_cycle_cache_check_out(cycle, sq_index_context(index), &image))
        return error;
    // A hybrid count is arithmetic, the disk count plus pending new minus pending deleted entries,
    // and can differ from what the image really holds. Once the image is built its own count
    // replaces the estimate, and the split may turn out not to be due. The image must still be
    // checked in then.
    if (!exact(index) && hybrid) {
        sq_index_tree_set_entry_count(index->tree, log, number, sq_cycle_get_entry_count(image));
        if (!sq_index_tree_needs_split(index->tree, number)) {
            log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                                "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
            return sq_cycle_cache_check_in(cycle, sq_index_context(index), image);
        }
    }
    // sift releases the mutex that `hold` took and takes it again before returning, so the hold
    // finds it locked at its end. A split would add a cycle and is therefore ruled out at the size
    // limit.
    if (at_max_size(index))
        return sift(index, log, cycle, image);
    // When the tree refuses to divide this cycle any further, thinning is the remaining way to
    // bring it back to its threshold.
    if (sq_index_tree_may_split(index->tree, number, index->frequency_mask))
        return sq_index_split(index, log, cycle, image);
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                        "Index cycle too deep. Index is either unbalanced or nearly full.");
    return sift(index, log, cycle, image);
}

// ---- Files ------------------------------------------------------------------------------

// Writes `count` empty cycles laid out by the tree, in batches of 16 MiB.
errstack_t *write_empty_cycles(sq_index_t *index, log_t *log, tl_disk_array_t *array, uint32_t count) {
    const uint64_t cycle_size = sq_cycle_get_size(index->settings);
    // At least one cycle per batch, even if a cycle is larger than the batch size. With cycles of
    // 1 MiB a batch is 16.
    const uint64_t batch = kBatchBytes / cycle_size > 0 ? kBatchBytes / cycle_size : 1;
    sq_cycle_buffer_t *buffer = nullptr;
    // Sized to the smaller of batch and count, so a small index does not allocate a full batch.
    if (errstack_t *error = sq_cycle_buffer_create(log, "437E64BB", index->settings,
                                                   batch < count ? batch : count, &buffer))
        return error;
    errstack_t *error = nullptr;
    for (uint32_t first = 0; first < count && error == nullptr;) {
        // The last batch is cut to what remains: 40 cycles in batches of 16 are written as 16, 16
        // and 8. `first` thus ends exactly at `count` and cannot run past it.
        const uint64_t n = count - first < buffer->capacity ? count - first : buffer->capacity;
        for (uint64_t k = 0; k < n; ++k)
            sq_index_tree_init_cycle(index->tree, sq_cycle_buffer_get(buffer, k), first + static_cast<uint32_t>(k));
        error = sq_wrap_disk_array_write_blocks(index->stats, log, array, first, n, buffer->data, nullptr);
        first += static_cast<uint32_t>(n);
    }
    sq_cycle_buffer_destroy(buffer);
    return error;
}

// A fresh data array of `size` bytes and a tree to match.
errstack_t *create_files(sq_index_t *index, log_t *log, uint64_t size) {
    const uint64_t cycle_size = sq_cycle_get_size(index->settings);
    TL_ASSERT(size % cycle_size == 0, "Index size is not a multiple of cycle size.");
    const auto count = static_cast<uint32_t>(size / cycle_size);
    // The array is laid out in runs over several files, so the cycle count must fill whole rounds.
    // With 4 files and 8 cycles per run the unit is 32: 64 cycles are accepted, while 40 would
    // leave the files uneven and are refused.
    const uint64_t unit = uint64_t{sq_index_file_count(index)} * sq_index_cycles_per_run(index);
    if (count == 0 || unit == 0 || count % unit != 0)
        return es_create(10007, "Can not create an unbalanced index.");
    sq_index_tree_build(index->tree, count);
    if (count >= 2) {
        char text[64];
        misc_format_size(uint64_t{count} * cycle_size, text);
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "Creating an index of size %s...", text);
    }
    const std::string prefix = sq_index_data_prefix(index);
    bool directory_created = false;
    if (errstack_t *error = sq_wrap_disk_array_create(index->stats, log, sq_index_affinity(index), prefix.c_str(), SQ_INDEX_DATA_SUFFIX,
                                                      sq_index_file_count(index), sq_index_cycles_per_run(index),
                                                      static_cast<uint32_t>(cycle_size), count, &directory_created))
        return error;
    tl_disk_array_t *array = nullptr;
    bool repaired = false;
    // Opened apart from index->array, with no file growth and without direct I/O, just to fill in
    // the empty cycles. open_files opens the array again with the settings of normal use.
    if (errstack_t *error = sq_wrap_disk_array_open(index->stats, log, &array, sq_index_affinity(index), prefix.c_str(),
                                                    SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index), sq_index_cycles_per_run(index),
                                                    static_cast<uint32_t>(cycle_size), 0, false, &repaired))
        return error;
    errstack_t *error = write_empty_cycles(index, log, array, count);
    // The cycles are flushed before the tree is saved below, so that a saved tree does not
    // describe cycles that have not reached the disk.
    if (error == nullptr)
        error = sq_wrap_disk_array_flush(array);
    // Closed on failure too; the error from writing or flushing has precedence over one from
    // closing.
    error = es_keep_first(error, sq_wrap_disk_array_close(index->stats, log, array));
    if (error != nullptr)
        return error;
    // The store's usage counts the new array as a recount would, so that its disk
    // limit and a verify of its statistics agree from the start.
    sq_statistics_add(index->stats, log, SQ_STAT_DISK, static_cast<int64_t>(uint64_t{count} * cycle_size));
    return sq_index_tree_save(index->tree, log, false);
}

// Whether cycle `number` on disk has the tree's prefix and mask bits.
errstack_t *matches_tree(sq_index_t *index, log_t *log, uint32_t number, bool *matches) {
    sq_cycle_t *image = sq_cycle_create(index->settings, 0, 0, 0);
    errstack_t *error = sq_cycle_read(index->array, log, index->stats, index->settings, image, number);
    *matches = false;
    // A difference is an answer and not an error: it is logged and leaves `*matches` false. An
    // error is returned just for a cycle that could not be read, and the caller then gives up the
    // comparison.
    if (error == nullptr) {
        const uint64_t tree_prefix = sq_index_tree_get_prefix(index->tree, number);
        const uint64_t tree_bits = sq_index_tree_get_mask_bits(index->tree, number);
        if (sq_cycle_get_prefix(image) != tree_prefix)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask "
                                "0x%llx, index has 0x%llx.",
                                number, static_cast<unsigned long long>(tree_prefix),
                                static_cast<unsigned long long>(sq_cycle_get_prefix(image)));
        else if (sq_cycle_get_mask_bits(image) != tree_bits)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit "
                                "%llu, index has %llu.",
                                number, static_cast<unsigned long long>(tree_bits),
                                static_cast<unsigned long long>(sq_cycle_get_mask_bits(image)));
        else
            *matches = true;
    }
    sq_cycle_destroy(image);
    return error;
}

// The loaded tree agrees with the array: same count, and cycles c / 2 and c - 1 agree.
errstack_t *tree_agrees(sq_index_t *index, log_t *log, uint32_t count, bool *agrees) {
    *agrees = false;
    const uint32_t tree_count = sq_index_tree_get_cycle_count(index->tree);
    if (tree_count != count) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Index data array (%u cycles) and index tree (%u cycles) are out of sync.", count,
                            tree_count);
        return nullptr;
    }
    bool matches = true;
    // Two samples stand for the whole array. Of 10 cycles, numbers 5 and 9 are compared. With 2
    // cycles, 2 / 2 and 2 - 1 name the same cycle, and likewise with 1, so below 3 the second
    // check alone is enough.
    if (count >= 3)
        if (errstack_t *error = matches_tree(index, log, count / 2, &matches))
            return error;
    if (matches && count >= 1)
        if (errstack_t *error = matches_tree(index, log, count - 1, &matches))
            return error;
    *agrees = matches;
    return nullptr;
}

// Truncates the array before trailing cycles without mask bits (never a cycle of a
// tree of two or more): a split cut short before their header was written.
errstack_t *drop_incomplete_cycles(sq_index_t *index, log_t *log, sq_cycle_t *image, uint32_t *count) {
    const uint32_t before = *count;
    // Walks back from the end and stops at the first cycle that has mask bits. If the last 2 of 9
    // cycles have none, the count becomes 7. Cycle 0 is never dropped, because a lone cycle
    // rightly has no mask bits.
    while (*count > 1) {
        if (errstack_t *error = sq_cycle_read(index->array, log, index->stats, index->settings, image, *count - 1))
            return error;
        if (sq_cycle_get_mask_bits(image) != 0)
            break;
        --*count;
    }
    if (*count == before)
        return nullptr;
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Dropping %u incomplete index cycle(s).", before - *count);
    uint64_t freed = 0;
    if (errstack_t *error = sq_wrap_disk_array_truncate(index->stats, log, index->array, *count, &freed))
        return error;
    // `freed` counts cycles, hence the multiplication. The amount leaves the disk usage that
    // create_files and later growth put there.
    sq_statistics_add(index->stats, log, SQ_STAT_DISK,
                      -static_cast<int64_t>(freed * sq_cycle_get_size(index->settings)));
    return sq_wrap_disk_array_flush(index->array);
}

// The entries the tree records over all its cycles.
uint64_t tree_entries(const sq_index_t *index) {
    uint64_t total = 0;
    for (uint32_t n = 0; n < sq_index_tree_get_cycle_count(index->tree); ++n)
        total += sq_index_tree_get_entry_count(index->tree, n);
    return total;
}

// Rebuilds the tree from the cycle headers, registering and loading every cycle, then
// re-heads the cycles whose range the repair changed. `recorded`: the entries the
// loaded tree counted (0 when none loaded).
errstack_t *rebuild_tree(sq_index_t *index, log_t *log, uint32_t count, uint64_t recorded) {
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Rebuilding index tree...");
    index->repaired_at_open = true;
    // Starts over from a tree of one cycle, dropping whatever was loaded. The caller must have
    // read the recorded entries before this point.
    sq_index_tree_build(index->tree, 1);
    sq_cycle_t *image = sq_cycle_create(index->settings, 0, 0, 0);
    // The count before dropping, kept to notice below that drop_incomplete_cycles shortened the
    // array.
    const uint32_t found = count;
    errstack_t *error = drop_incomplete_cycles(index, log, image, &count);
    // Entries are lost when cycles are dropped or re-headed, or when the cycles hold
    // fewer than the tree counted (damaged or emptied data); a tree that was merely
    // older than its cycles (a stop before it was saved) loses nothing.
    if (count != found)
        index->rebuilt = 1;
    uint64_t held = 0;
    for (uint32_t n = 0; n < count && error == nullptr; ++n) {
        error = sq_cycle_read(index->array, log, index->stats, index->settings, image, n);
        if (error != nullptr)
            break;
        const uint64_t entries = sq_cycle_get_entry_count(image);
        held += entries;
        // The headers are placed in the tree as they were found, even where ranges clash or leave
        // gaps. sq_index_tree_rebuild sorts that out after the last cycle is in.
        sq_index_tree_place_cycle(index->tree, n, sq_cycle_get_mask_bits(image), sq_cycle_get_prefix(image), entries);
        // Loads the cycle into the cache from `image`, which stays with this function and is used
        // again for the next cycle.
        error = sq_index_cache_add_cycle(index->cache, entries, sq_index_tree_threshold_of(index->settings, n), true,
                                         image);
    }
    sq_cycle_destroy(image);
    // If the tree counted 1000 entries and the cycles hold 950, entries are missing and the index
    // counts as rebuilt. At 1010 the tree was simply out of date. A `recorded` of 0 can never set
    // the flag.
    if (held < recorded)
        index->rebuilt = 1;
    if (error == nullptr) {
        // Returns the numbers of the cycles whose range no longer fits their header. They are
        // corrected one by one below, after the tree itself has been saved.
        array_t *changed = sq_index_tree_rebuild(index->tree, log);
        if (array_get_length(changed) != 0)
            index->rebuilt = 1;
        error = sq_index_tree_save(index->tree, log, true);
        for (uwide i = 0; error == nullptr && i < array_get_length(changed); ++i) {
            const uint32_t number = *static_cast<const uint32_t *>(array_get(changed, i));
            sq_cycle_lock_t lock{};
            lock_number(index, number, &lock);
            sq_cycle_t *object = nullptr;
            error = sq_cycle_cache_check_out(lock.cycle, sq_index_context(index), &object);
            if (error == nullptr) {
                // The header takes its number and range from the repaired tree before
                // sq_index_tree_repair_cycle runs, so that the entries are judged by the new range
                // and not by the old one.
                sq_cycle_set_number(object, number);
                sq_cycle_set_mask_bits(object, sq_index_tree_get_mask_bits(index->tree, number));
                sq_cycle_set_prefix(object, sq_index_tree_get_prefix(index->tree, number));
                {
                    tl_mutex_hold hold(index->mutex);
                    // 0xFFFFFFFF is the largest uint32_t, so no cluster number lies above the
                    // limit and no entry is rejected for its cluster.
                    sq_index_tree_repair_cycle(index->tree, log, object, exact(index), 0xFFFFFFFF);
                }
                error = sq_cycle_cache_check_in(lock.cycle, sq_index_context(index), object);
            }
            // Reached whether the check-out worked or not, so that the loop leaves no cycle
            // locked.
            sq_index_unlock_cycle(index, log, &lock);
        }
        array_destroy(changed);
    }
    // The loop above put the cycles into the cache with their data, so no separate loading pass is
    // needed. When the saved tree is used instead, the cycles are registered empty and this flag
    // is left alone.
    index->loaded = 1;
    return error;
}

// The cache goes first because its context points at both the disk cache and the array; the array
// goes last. Nothing is saved here, so sq_index_destroy calls sq_index_save beforehand. The
// pointers are cleared as a mark that the files are closed, and an error already in `*error` is
// kept.
void close_files(sq_index_t *index, log_t *log, errstack_t **error) {
    if (index->cache != nullptr)
        sq_index_cache_destroy(index->cache);
    index->cache = nullptr;
    if (index->disk_cache != nullptr)
        *error = es_keep_first(*error, sq_index_disk_cache_destroy(index->disk_cache, log));
    index->disk_cache = nullptr;
    *error = es_keep_first(*error, sq_wrap_disk_array_close(index->stats, log, index->array));
    index->array = nullptr;
}

}  // namespace

errstack_t *sq_index_open_array(sq_index_t *index, log_t *log, bool *repaired) {
    const std::string prefix = sq_index_data_prefix(index);
    return sq_wrap_disk_array_open(index->stats, log, &index->array, sq_index_affinity(index), prefix.c_str(),
                                   SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index), sq_index_cycles_per_run(index),
                                   static_cast<uint32_t>(sq_cycle_get_size(index->settings)),
                                   static_cast<uint64_t>(sq_index_setting(index, SQ_SETTINGS_INDEX_FILE_GROWTH)),
                                   sq_index_setting(index, SQ_SETTINGS_DIRECT_IO) == 1, repaired);
}

void sq_index_reset_cache(sq_index_t *index, log_t *log) {
    // The old cache may still hold deferred counts. They move to the tree before it is destroyed,
    // since the new cache takes its entry counts from the tree. The inner block frees the mutex
    // before the cache is torn down.
    if (index->cache != nullptr) {
        {
            tl_mutex_hold hold(index->mutex);
            sq_index_record_deferred_counts(index, log);
        }
        sq_index_cache_destroy(index->cache);
    }
    const sq_cycle_context_t context{log, index->settings, index->stats, index->disk_cache, index->array};
    index->cache = sq_index_cache_create(&context, index->mode);
    const uint32_t count = sq_index_tree_get_cycle_count(index->tree);
    // No number is passed for a cycle without an image, so its number follows from the order of
    // adding: the loop must run upwards from 0 without gaps.
    for (uint32_t n = 0; n < count; ++n)
        if (errstack_t *error =
                sq_index_cache_add_cycle(index->cache, sq_index_tree_get_entry_count(index->tree, n),
                                         sq_index_tree_get_split_threshold(index->tree, n), false, nullptr))
            es_destroy(error);  // nothing is loaded: adding cannot fail
}

namespace {

// Opens the array, the disk cache and the cycle cache in that order, as each later one is given
// the earlier ones. Then either the saved tree is accepted or a new one is built from the cycle
// headers. On an error everything opened so far is closed again.
errstack_t *open_files(sq_index_t *index, log_t *log) {
    bool repaired = false;
    if (errstack_t *error = sq_index_open_array(index, log, &repaired))
        return error;
    if (repaired) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The index data array is missing or damaged. Recreating...");
        index->rebuilt = 1;
        index->repaired_at_open = true;
    }
    const uint64_t blocks = sq_wrap_disk_array_get_block_count(index->array);
    // Cycle numbers are 32 bits wide, so a block count of 4294967296 or more is cut to 4294967295
    // and the rest of the array is left out with a warning.
    uint32_t count = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
    if (blocks > 0xFFFFFFFFull)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Too many cycles found in the index.");
    errstack_t *error = nullptr;
    // An index has at least one cycle. An empty array gets cycle 0 without mask bits or prefix,
    // which covers the whole hash range.
    if (count == 0) {
        sq_cycle_t *first = sq_cycle_create(index->settings, 0, 0, 0);
        error = sq_cycle_write(index->array, log, index->stats, first);
        sq_cycle_destroy(first);
        count = 1;
    }
    if (error == nullptr)
        error = sq_index_disk_cache_create(index->settings, index->stats, log, index->directory.c_str(),
                                           &index->disk_cache);
    if (error == nullptr) {
        const sq_cycle_context_t context{log, index->settings, index->stats, index->disk_cache, index->array};
        // Created empty for rebuild_tree, which adds the cycles as it reads them. If the tree
        // agrees, sq_index_reset_cache replaces this cache with one that lists the tree's cycles.
        index->cache = sq_index_cache_create(&context, index->mode);
        bool loaded = false;
        error = sq_index_tree_load(index->tree, log, &loaded);
        bool agrees = false;
        if (error == nullptr && loaded)
            error = tree_agrees(index, log, count, &agrees);
        if (error == nullptr && agrees) {
            sq_index_reset_cache(index, log);
        } else if (error == nullptr) {
            // tree_entries is evaluated before the call starts, while the loaded tree is still
            // there; inside, rebuild_tree resets it. A tree that failed to load gives 0, which
            // switches the check for lost entries off.
            error = rebuild_tree(index, log, count, loaded ? tree_entries(index) : 0);
        }
    }
    if (error != nullptr)
        close_files(index, log, &error);
    return error;
}

}  // namespace

errstack_t *sq_index_save(sq_index_t *index, log_t *log, bool allow_disk_cache) {
    // A copy, so that clearing the disk cache or changing the log below affects this save and not
    // the context other threads use.
    sq_cycle_context_t context = *sq_index_context(index);
    const uint32_t count = sq_index_cache_get_cycle_count(index->cache);
    // Parking pays off in hybrid mode, so at least half of the cycles must be in it. Of 100
    // cycles, 50 hybrid ones give 2 * 50 >= 100 and parking is allowed; with 49 it is not. Without
    // a disk cache in the context, a hybrid flush writes its pending entries into the disk cycle.
    const bool use_disk_cache = allow_disk_cache && sq_index_setting(index, SQ_SETTINGS_INDEX_DISK_CACHE) == 1 &&
                                2 * sq_index_cache_get_mode_cycle_count(index->cache, SQ_CACHE_MODE_HYBRID) >= count;
    if (!use_disk_cache)
        context.disk_cache = nullptr;
    context.log = log;
    errstack_t *error = nullptr;
    // One cycle is held at a time, so other threads can go on working with the rest. A cycle split
    // off meanwhile has a number past `count` and is not visited, but sq_index_split has already
    // written it. The first failing flush ends the loop.
    for (uint32_t n = 0; n < count && error == nullptr; ++n) {
        sq_cycle_cache_t *cycle = sq_index_cache_check_out(index->cache, n);
        error = sq_cycle_cache_flush(cycle, &context);
        sq_index_cache_check_in(index->cache, cycle);
    }
    // Run even after a failed flush, so that the cycles already written reach the disk. The tree
    // comes last: one that is older than its cycles can be rebuilt from them without loss.
    error = es_keep_first(error, sq_wrap_disk_array_flush(index->array));
    if (index->disk_cache != nullptr)
        error = es_keep_first(error, sq_index_disk_cache_sync(index->disk_cache));
    tl_mutex_hold hold(index->mutex);
    sq_index_record_deferred_counts(index, log);
    return es_keep_first(error, sq_index_tree_save(index->tree, log, true));
}

// ---- Life -----------------------------------------------------------------------------------

errstack_t *sq_index_create(sq_index_t **out, log_t *log, sq_statistics_t *stats, sq_states *states,
                            const char *directory, const sq_settings *settings, uint32_t mode) {
    (void)log;
    TL_ASSERT(directory != nullptr && directory[0] != '\0', "Directory is empty.");
    TL_ASSERT(mode < SQ_CACHE_MODE_COUNT, "Unknown mode.");
    const int64_t frequency = sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY);
    // A power of 2 shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused. The mask made from the frequency below relies on this.
    TL_ASSERT(frequency >= 1 && frequency <= 256 && (frequency & (frequency - 1)) == 0,
              "Index frequency must be a power of 2.");
    auto *index = new sq_index_t{};
    index->magic1 = SQ_INDEX_MAGIC1;
    index->stats = stats;
    index->states = states;
    index->settings = settings;
    index->directory = directory;
    index->mode = mode;
    index->log = log;
    index->tree = sq_index_tree_create(stats, settings, directory);
    // Starts at 1 because 0 marks an empty owner_route_t. Ids are not reused, so a route
    // remembered for a destroyed index cannot match a new one that happens to get the same
    // address.
    static std::atomic<uint64_t> next_id{1};
    index->id = next_id.fetch_add(1, std::memory_order_relaxed);
    // A fixed seed, so the sequence of random numbers starts the same for every index object.
    tl_random_init(&index->random, 42);
    const auto f = static_cast<uint64_t>(frequency);
    // The states keep the widest range of frequencies used so far, with 0 meaning not set yet.
    // After runs with 4 and then 16 the largest is 16 and the smallest 4; a later run with 2
    // lowers the smallest to 2 and leaves 16 in place.
    const uint64_t most = sq_states_get(states, SQ_STATES_MAX_INDEX_FREQUENCY);
    if (most == 0 || most < f)
        sq_states_set(states, SQ_STATES_MAX_INDEX_FREQUENCY, f);
    const uint64_t least = sq_states_get(states, SQ_STATES_MIN_INDEX_FREQUENCY);
    if (least == 0 || least > f)
        sq_states_set(states, SQ_STATES_MIN_INDEX_FREQUENCY, f);
    // For a frequency of 8 the mask is 7, the lowest three bits; for 1 it is 0.
    index->frequency_mask = f - 1;
    index->bucket_block = static_cast<uint8_t *>(
        mem_aligned_alloc(uwide{SQ_INDEX_BUCKET_BUFFERS} * SQ_CYCLE_BUCKET_SIZE, SQ_CYCLE_BUCKET_SIZE));
    // The slab starts with its buffers in their own slots, buffer i in slot i. give_back_bucket
    // keeps that pairing by working out the slot from the address.
    index->free_buckets = std::make_unique<std::atomic<uint8_t *>[]>(SQ_INDEX_BUCKET_BUFFERS);
    for (uint32_t i = 0; i < SQ_INDEX_BUCKET_BUFFERS; ++i)
        index->free_buckets[i].store(index->bucket_block + uwide{i} * SQ_CYCLE_BUCKET_SIZE, std::memory_order_relaxed);
    index->mutex = tl_mutex_create("index object mutex", false, 17);
    index->magic2 = SQ_INDEX_MAGIC2;
    *out = index;
    return nullptr;
}

// Brings the directory, the data array and the tree to a usable state, then opens them. `size`
// matters only when the data array has to be created, which is also when `*created` becomes true.
// The index must not be open already, as index->array is set anew.
errstack_t *sq_index_open(sq_index_t *index, log_t *log, uint64_t size, bool *created) {
    sq_index_check(index);
    *created = false;
    index->log = log;
    bool present = false;
    if (errstack_t *error = sq_wrap_directory_exists(index->stats, log, true, index->directory.c_str(), &present))
        return error;
    if (!present) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index directory is missing. Recreating...");
        if (errstack_t *error = sq_wrap_path_create(index->stats, log, true, index->directory.c_str(),
                                                    index->directory.size(), FT_DIRECTORY))
            return es_push_or_create(error, 10007, "Error creating directory \"%s\".", index->directory.c_str());
    }
    const std::string prefix = sq_index_data_prefix(index);
    const std::string reorder = sq_index_reorder_prefix(index);
    bool data = false;
    bool leftover = false;
    if (errstack_t *error =
            sq_wrap_disk_array_exists(index->stats, log, prefix.c_str(), SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index), &data))
        return error;
    if (errstack_t *error =
            sq_wrap_disk_array_exists(index->stats, log, reorder.c_str(), SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index), &leftover))
        return error;
    // With both arrays present the regular one is still whole, so the reordered copy can go. If
    // just the copy exists it is the sole holder of the entries, and it is renamed instead of
    // being replaced by an empty index.
    if (data && leftover) {
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Removing temporary disk array left by a previous index reorder operation.");
        if (errstack_t *error =
                sq_wrap_disk_array_delete(index->stats, log, reorder.c_str(), SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index)))
            return error;
    } else if (leftover) {
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "Moving reordered index disk array into place.");
        if (errstack_t *error = sq_wrap_disk_array_rename(reorder.c_str(), prefix.c_str(), SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index)))
            return error;
        // The copy is ordered, but a tree saved before the reorder numbers cycles otherwise.
        sq_index_tree_build(index->tree, 1);
        // A saved tree of one cycle does not match an array of several, so tree_agrees says no and
        // open_files rebuilds the tree from the cycle headers.
        if (errstack_t *error = sq_index_tree_save(index->tree, log, false))
            return error;
        data = true;
    } else if (!data) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index data file(s) are missing.");
    }
    if (!data) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Recreating index data array...");
        // The new array starts empty, so losses by sifting in the old one no longer count.
        // Otherwise exact() would stay false for good.
        sq_states_set(index->states, SQ_STATES_HAS_SIFTED_INDEX, 0);
        if (errstack_t *error = create_files(index, log, size))
            return error;
        *created = true;
        index->rebuilt = 1;
        index->repaired_at_open = true;
    }
    if (errstack_t *error = open_files(index, log))
        return error;
    return sq_index_apply_size_limits(index, log);
}

bool sq_index_was_rebuilt(const sq_index_t *index) {
    sq_index_check(index);
    return index->rebuilt != 0;
}
bool sq_index_was_repaired_at_open(const sq_index_t *index) { return index->repaired_at_open; }

// Saves if the files are open, then frees everything even when saving failed, and returns the
// first error. NULL is accepted. No cycle may be locked and no other thread may use the index,
// since the cache and the mutex are destroyed here.
errstack_t *sq_index_destroy(sq_index_t *index, log_t *log) {
    if (index == nullptr)
        return nullptr;
    sq_index_check(index);
    errstack_t *error = nullptr;
    if (index->array != nullptr)
        error = sq_index_save(index, log, true);
    close_files(index, log, &error);
    tl_mutex_destroy(index->mutex);
    mem_aligned_free(index->bucket_block);
    sq_index_tree_destroy(index->tree);
    // Overwritten before the delete, so that sq_index_check can catch a late use of the object as
    // long as the memory has not been reused.
    index->magic1 = SQ_INDEX_DEAD1;
    index->magic2 = SQ_INDEX_DEAD2;
    delete index;
    return error;
}

errstack_t *sq_index_flush(sq_index_t *index, log_t *log) {
    sq_index_check(index);
    return sq_index_save(index, log, true);
}

// ---- Locks ------------------------------------------------------------------------------------

namespace {

// Each thread remembers which cycle owned the hashes it last locked, by their top
// bits, with the tree layout it learnt that under: while the layout stays, the cycle
// still owns every hash under the leaf's prefix, and the index mutex is not needed to
// find it.
struct owner_route_t {
    // Routes are kept per thread and shared by the indexes that thread uses, so the owner's id is
    // part of the match.
    uint64_t index_id;  // 0: empty
    uint64_t layout;
    uint64_t prefix;
    uint32_t mask_bits;
    uint32_t cycle;
};
constexpr uint32_t kRouteBits = 8;
thread_local owner_route_t remembered_routes[1u << kRouteBits];

// The top 8 bits select one of 256 slots: a hash starting with the byte 0xA7 uses slot 167. Ranges
// that share a slot push each other out, which costs a search in the tree and nothing more.
owner_route_t &owner_route_slot(uint64_t hash) { return remembered_routes[hash >> (64 - kRouteBits)]; }

// A slot can hold a range narrower than its 256th of the hashes, so sharing the top bits is not
// enough: the hash, cut to the route's mask bits, must equal the route's prefix.
bool route_covers(const owner_route_t &route, uint64_t hash) {
    return sq_index_mask_prefix(hash, route.mask_bits) == route.prefix;
}

// The remembered owner of `hash`, when the layout has not moved since.
bool remembered_owner(const sq_index_t *index, uint64_t hash, uint32_t *number, uint64_t *layout) {
    const owner_route_t &route = owner_route_slot(hash);
    if (route.index_id != index->id || !route_covers(route, hash))
        return false;
    // The layout is read without the mutex, so the answer holds for this moment. Callers compare
    // the layout again once they have the cycle, and for that they get the value back in
    // `*layout`.
    const uint64_t now = sq_index_tree_get_layout(index->tree);
    if (route.layout != now)
        return false;
    *number = route.cycle;
    *layout = now;
    return true;
}

// Finds the owner in the tree (index mutex held) and remembers it.
uint32_t find_and_remember_owner(sq_index_t *index, uint64_t hash, uint64_t *layout) {
    // Owner and layout are read under the same hold of the mutex and so belong together. Whatever
    // route the slot held before is overwritten.
    const uint32_t number = sq_index_tree_find_cycle(index->tree, hash);
    *layout = sq_index_tree_get_layout(index->tree);
    owner_route_slot(hash) = owner_route_t{index->id, *layout, sq_index_tree_get_prefix(index->tree, number),
                               sq_index_tree_get_mask_bits(index->tree, number), number};
    return number;
}

}  // namespace

// Finds the owner of the hash, waits for that cycle, and then makes sure it is still the owner. On
// success the lock is held and the caller must release it with sq_index_unlock_cycle; on an error
// nothing is locked.
errstack_t *sq_index_lock_cycle(sq_index_t *index, log_t *log, const uint8_t *chunklet_hash, sq_cycle_lock_t *lock) {
    sq_index_check(index);
    require_unlocked(lock);
    const uint64_t hash = partial_of(chunklet_hash);
    for (uint32_t attempt = 0; attempt < kLockAttempts; ++attempt) {
        uint32_t number = 0;
        uint64_t layout = 0;
        if (!remembered_owner(index, hash, &number, &layout)) {
            tl_mutex_hold hold(index->mutex);
            number = find_and_remember_owner(index, hash, &layout);
        }
        // The cycle may be split while this thread waits for it. Once it is held its range stays
        // put, because maintain splits a cycle under that cycle's own lock.
        lock_number(index, number, lock);
        // No leaf moved since the owner was found: it still owns the hash.
        if (sq_index_tree_get_layout(index->tree) == layout)
            return nullptr;
        // The layout also moves when some other cycle splits, so the tree is asked about this one.
        // If cycle 5 gave half its range to cycle 12 meanwhile, a hash now in 12 makes this false;
        // the lock on 5 is dropped and the next round searches afresh, since the remembered route
        // no longer has the current layout.
        bool owns = false;
        {
            tl_mutex_hold hold(index->mutex);
            owns = sq_index_tree_owns(index->tree, number, hash);
        }
        if (owns)
            return nullptr;
        sq_index_unlock_cycle(index, log, lock);
    }
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "The index tree cycle map is causing problems.");
    return es_create(10007, "The index tree cycle map is causing problems.");
}

// The form that does not wait: false means that the cycle or the index mutex was busy, not that
// the hash is absent. The lock is left untouched in that case.
bool sq_index_try_lock_cycle(sq_index_t *index, const uint8_t *chunklet_hash, sq_cycle_lock_t *lock) {
    sq_index_check(index);
    require_unlocked(lock);
    const uint64_t hash = partial_of(chunklet_hash);
    uint32_t number = 0;
    uint64_t layout = 0;
    if (remembered_owner(index, hash, &number, &layout)) {
        sq_cycle_cache_t *cycle = sq_index_cache_try_check_out(index->cache, number);
        if (cycle == nullptr)
            return false;
        if (sq_index_tree_get_layout(index->tree) == layout) {
            sq_cycle_lock_init(lock, cycle);
            return true;
        }
        // The layout moved between finding the owner and getting the cycle. Instead of testing
        // ownership, the cycle is handed back and the owner is searched under the mutex.
        sq_index_cache_check_in(index->cache, cycle);
    }
    if (!tl_mutex_try_lock(index->mutex))
        return false;
    number = find_and_remember_owner(index, hash, &layout);
    // Taken while the mutex is still held, so no split can move the hash between the search and
    // the check-out; no second look at the layout is needed. Trying instead of waiting keeps this
    // clear of a deadlock with maintain.
    sq_cycle_cache_t *cycle = sq_index_cache_try_check_out(index->cache, number);
    tl_mutex_unlock(index->mutex);
    if (cycle == nullptr)
        return false;
    sq_cycle_lock_init(lock, cycle);
    return true;
}

void sq_index_lock_cycle_number(sq_index_t *index, uint32_t number, sq_cycle_lock_t *lock) {
    sq_index_check(index);
    require_unlocked(lock);
    lock_number(index, number, lock);
}

bool sq_index_try_lock_cycle_number(sq_index_t *index, uint32_t number, sq_cycle_lock_t *lock) {
    sq_index_check(index);
    require_unlocked(lock);
    sq_cycle_cache_t *cycle = sq_index_cache_try_check_out(index->cache, number);
    if (cycle == nullptr)
        return false;
    sq_cycle_lock_init(lock, cycle);
    return true;
}

bool sq_index_lock_owns(sq_index_t *index, const sq_cycle_lock_t *lock, const uint8_t *chunklet_hash) {
    sq_index_check(index);
    require_locked(lock);
    tl_mutex_hold hold(index->mutex);
    return sq_index_tree_owns(index->tree, sq_cycle_cache_get_number(lock->cycle), partial_of(chunklet_hash));
}

// Gives the cycle back, then uses the moment to delete the stale entries gathered under the lock,
// and finally returns the bucket buffer. The image must have been checked in before.
void sq_index_unlock_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock) {
    sq_index_check(index);
    require_locked(lock);
    TL_ASSERT(!sq_cycle_cache_is_checked_out(lock->cycle), "Cycle is still checked out.");
    // Comes before the stale entries are handled, because an entry may belong to this very cycle
    // and the attempt to check it out below would fail while it is held.
    sq_index_cache_check_in(index->cache, lock->cycle);
    array_t *stale = sq_cycle_lock_get_stale_entries(lock);
    const uwide count = stale != nullptr ? array_get_length(stale) : 0;
    uint64_t deleted = 0;
    for (uwide i = 0; i < count; ++i) {
        const auto *entry = static_cast<const sq_index_entry_t *>(array_get(stale, i));
        // Cleaning up must not make an unlock wait, so an entry is passed over when the mutex or
        // its cycle is busy. It then stays in the index.
        if (!tl_mutex_try_lock(index->mutex))
            continue;
        // The owner is looked up afresh for the entry's hash, as the cycle may have been split
        // since the entry was noted.
        const uint32_t number = sq_index_tree_find_cycle(index->tree, entry->hash);
        sq_cycle_cache_t *cycle = sq_index_cache_try_check_out(index->cache, number);
        tl_mutex_unlock(index->mutex);
        if (cycle == nullptr)
            continue;
        sq_cycle_lock_t other{};
        sq_cycle_lock_init(&other, cycle);
        uint8_t bytes[8];
        // Turns the number back into hash bytes, low byte first, because sq_index_delete takes a
        // chunklet hash: 0x0102 becomes 02 01 followed by six zeros. Eight bytes suffice, since
        // sq_index_delete uses the hash just to take its partial hash.
        for (int b = 0; b < 8; ++b)
            bytes[b] = static_cast<uint8_t>(entry->hash >> (8 * b));
        // A failed delete does not make the unlock fail: the error is dropped and the entry is not
        // counted.
        if (errstack_t *error = sq_index_delete(index, log, &other, bytes, entry->cluster))
            es_destroy(error);
        else
            ++deleted;
        // The nested call also gives back the bucket buffer that the delete may have taken for
        // `other`.
        sq_index_unlock_cycle(index, log, &other);
    }
    // `stale` belongs to the lock and is read here, so this has to stay above
    // sq_cycle_lock_release. A count above 0 implies that element 0 exists.
    if (deleted > 0)
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "Deleted %llu stale index entries referencing cluster %u et. al.",
                            static_cast<unsigned long long>(deleted),
                            static_cast<const sq_index_entry_t *>(array_get(stale, 0))->cluster);
    if (uint8_t *bucket = sq_cycle_lock_get_bucket(lock))
        give_back_bucket(index, bucket);
    sq_cycle_lock_release(lock);
    TL_ASSERT(!sq_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}

errstack_t *sq_index_load_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock) {
    sq_index_check(index);
    require_locked(lock);
    (void)log;
    // Loading replaces the cycle's cached data, which must not happen while a caller works on a
    // checked-out image of it. The NULL image below makes the cycle cache fetch the data itself.
    TL_ASSERT(!sq_cycle_cache_is_checked_out(lock->cycle), "Cycle is checked out.");
    return sq_cycle_cache_load(lock->cycle, sq_index_context(index), nullptr);
}

// ---- Lookups and changes ------------------------------------------------------------------------

errstack_t *sq_index_lookup(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, const uint8_t *chunklet_hash,
                            sq_index_match_fn match, void *match_data, uint32_t *result, uint32_t *cluster) {
    // Answers from what is quickly at hand and may leave `*result` undetermined;
    // sq_index_lookup_full then gives the complete answer under the same lock.
    sq_index_check(index);
    require_locked(lock);
    TL_ASSERT(match != nullptr, "Missing match function.");
    (void)log;
    *result = SQ_INDEX_LOOKUP_UNDETERMINED;
    *cluster = SQ_CLUSTER_NONE;
    const uint64_t hash = partial_of(chunklet_hash);
    const uint32_t mode = sq_cycle_cache_get_mode(lock->cycle);
    // Remembers the hash and its home bucket in the lock. sq_index_insert_at_lookup compares this
    // hash to decide whether it may use the place the lookup found.
    lock->context = sq_cycle_lookup_context_t{hash, sq_cycle_home_bucket_from_settings(index->settings, hash)};
    // Only Extended mode may take a buffer, and perhaps wait for one. The other modes pass the
    // buffer the lock already has, or NULL, so that a quick lookup is not held up.
    uint8_t *bucket = mode == SQ_CACHE_MODE_EXTENDED ? bucket_of(index, lock) : sq_cycle_lock_get_bucket(lock);
    errstack_t *error = sq_cycle_cache_quick_lookup(lock->cycle, sq_index_context(index), chunklet_hash, hash, match,
                                                    match_data, result, cluster, &lock->context, bucket);
    // A Disk cycle read no bucket: an insert at this lookup must not write the buffer.
    if (mode == SQ_CACHE_MODE_DISK)
        lock->context.hash = 0;
    return error;
}

namespace {

// The complete lookup (`disk_only` false) or the deep one of the on-disk cycle.
errstack_t *search(sq_index_t *index, sq_cycle_lock_t *lock, sq_blob_budget_t *budget, const uint8_t *chunklet_hash,
                   sq_index_match_fn match, void *match_data, uint8_t *matched, uint32_t *cluster, bool disk_only) {
    sq_index_check(index);
    require_locked(lock);
    TL_ASSERT(match != nullptr, "Missing match function.");
    *matched = 0;
    *cluster = SQ_CLUSTER_NONE;
    const uint64_t hash = partial_of(chunklet_hash);
    // Replaces the context of an earlier lookup, so an insert at lookup can only follow the last
    // hash searched under this lock.
    lock->context = sq_cycle_lookup_context_t{hash, sq_cycle_home_bucket_from_settings(index->settings, hash)};
    bool found = false;
    // Both ways hand over the lock's buffer and context, leaving the bucket read and its position
    // ready for an insert at lookup. Work on the buckets is charged to `budget`.
    errstack_t *error =
        disk_only ? sq_cycle_cache_disk_lookup(lock->cycle, sq_index_context(index), budget, chunklet_hash, hash, match,
                                               match_data, &found, cluster, &lock->context, bucket_of(index, lock))
                  : sq_cycle_cache_lookup(lock->cycle, sq_index_context(index), budget, chunklet_hash, hash, match,
                                          match_data, &found, cluster, &lock->context, bucket_of(index, lock));
    *matched = found ? 1 : 0;
    return error;
}

}  // namespace

errstack_t *sq_index_lookup_full(sq_index_t *index, log_t *, sq_cycle_lock_t *lock, sq_blob_budget_t *budget,
                                 const uint8_t *chunklet_hash, sq_index_match_fn match, void *match_data,
                                 uint8_t *matched, uint32_t *cluster) {
    return search(index, lock, budget, chunklet_hash, match, match_data, matched, cluster, false);
}

errstack_t *sq_index_lookup_budgeted(sq_index_t *index, log_t *, sq_cycle_lock_t *lock, sq_blob_budget_t *budget,
                                     const uint8_t *chunklet_hash, sq_index_match_fn match, void *match_data,
                                     uint8_t *matched, uint32_t *cluster) {
    return search(index, lock, budget, chunklet_hash, match, match_data, matched, cluster, true);
}

// The entry is in the cycle before maintain runs, so an error from here does not prove that the
// insert failed: it may come from the split or sift that followed.
errstack_t *sq_index_insert(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, uint32_t cluster,
                            const uint8_t *chunklet_hash) {
    sq_index_check(index);
    require_locked(lock);
    if (errstack_t *error = sq_cycle_cache_insert(lock->cycle, sq_index_context(index), cluster, partial_of(chunklet_hash),
                                                  bucket_of(index, lock)))
        return error;
    return maintain(index, log, lock);
}

errstack_t *sq_index_insert_at_lookup(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, uint32_t cluster,
                                      const uint8_t *chunklet_hash) {
    sq_index_check(index);
    require_locked(lock);
    // Stale entries are deleted at unlock, so this pair is still in the index. Taking it off the
    // stale list is all that is needed; inserting it would add a second copy, and leaving it
    // listed would delete it at unlock.
    if (sq_cycle_lock_has_stale(lock, chunklet_hash, cluster)) {
        sq_cycle_lock_remove_stale(lock, chunklet_hash, cluster);
        return nullptr;
    }
    const uint64_t hash = partial_of(chunklet_hash);
    // Without a lookup of this hash that read its bucket, the pair is inserted by probing.
    errstack_t *error =
        lock->context.hash == hash
            ? sq_cycle_cache_insert_at_lookup(lock->cycle, sq_index_context(index), &lock->context, cluster, hash,
                                              bucket_of(index, lock))
            : sq_cycle_cache_insert(lock->cycle, sq_index_context(index), cluster, hash, bucket_of(index, lock));
    if (error != nullptr)
        return error;
    return maintain(index, log, lock);
}

// Removes one pair of hash and cluster. The new count is deferred and not set in the tree, so no
// index mutex is needed, and the cycle is neither split nor merged.
errstack_t *sq_index_delete(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, const uint8_t *chunklet_hash,
                            uint32_t cluster) {
    sq_index_check(index);
    require_locked(lock);
    if (errstack_t *error = sq_cycle_cache_delete(lock->cycle, sq_index_context(index), cluster, partial_of(chunklet_hash),
                                                  bucket_of(index, lock), false))
        return error;
    (void)log;
    sq_index_cache_defer_count(index->cache, sq_cycle_cache_get_number(lock->cycle),
                               sq_cycle_cache_get_entry_count(lock->cycle));
    return nullptr;
}

bool sq_index_skips_hash(const sq_index_t *index, const uint8_t *chunklet_hash) {
    sq_index_check(index);
    return sq_cycle_hash_is_skipped(index->frequency_mask, partial_of(chunklet_hash));
}

// Hands the caller an image to work on. It must go back through sq_index_check_in_cycle before the
// unlock, which asserts that nothing is checked out.
errstack_t *sq_index_check_out_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, sq_cycle_t **cycle) {
    sq_index_check(index);
    require_locked(lock);
    if (errstack_t *error = sq_cycle_cache_check_out(lock->cycle, sq_index_context(index), cycle))
        return error;
    // Building a hybrid image applies the pending entries, which shows the real count. The tree
    // takes it in place of the estimate, after the deferred counts so that an older one cannot
    // overwrite it.
    if (sq_cycle_cache_get_mode(lock->cycle) == SQ_CACHE_MODE_HYBRID) {
        tl_mutex_hold hold(index->mutex);
        sq_index_record_deferred_counts(index, log);
        sq_index_tree_set_entry_count(index->tree, log, sq_cycle_cache_get_number(lock->cycle),
                                      sq_cycle_get_entry_count(*cycle));
    }
    return nullptr;
}

errstack_t *sq_index_check_in_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, sq_cycle_t *cycle) {
    sq_index_check(index);
    require_locked(lock);
    (void)log;
    return sq_cycle_cache_check_in(lock->cycle, sq_index_context(index), cycle);
}

// Checks the cycle out, lets the tree repair the image by the cycle's range, and checks it in
// again even if nothing changed. When check-in fails, `*repaired` still tells what was done to the
// image and not what reached the disk.
errstack_t *sq_index_repair_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, uint32_t highest_cluster,
                                  bool *repaired) {
    sq_index_check(index);
    require_locked(lock);
    *repaired = false;
    sq_cycle_t *image = nullptr;
    if (errstack_t *error = sq_cycle_cache_check_out(lock->cycle, sq_index_context(index), &image))
        return error;
    {
        // The mutex covers the repair, which reads the tree and the states behind exact(), and is
        // released before check-in so that other threads do not wait for the write.
        tl_mutex_hold hold(index->mutex);
        sq_index_record_deferred_counts(index, log);
        *repaired = sq_index_tree_repair_cycle(index->tree, log, image, exact(index), highest_cluster);
    }
    return sq_cycle_cache_check_in(lock->cycle, sq_index_context(index), image);
}

// Works on an image the caller has checked out and leaves the check-in to the caller. The rehash
// runs without the index mutex, since the cycle lock already protects the image; the mutex is
// taken for the new count.
void sq_index_rehash_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, sq_cycle_t *cycle) {
    sq_index_check(index);
    require_locked(lock);
    TL_ASSERT(sq_cycle_get_number(cycle) == sq_cycle_cache_get_number(lock->cycle), "Lock/cycle mismatch.");
    const uint64_t count = sq_cycle_rehash(cycle, log, index->settings);
    tl_mutex_hold hold(index->mutex);
    sq_index_record_deferred_counts(index, log);
    sq_index_tree_set_entry_count(index->tree, log, sq_cycle_get_number(cycle), count);
}

// ---- Queries ------------------------------------------------------------------------------------

uint32_t sq_index_get_cycle_count(sq_index_t *index) {
    sq_index_check(index);
    tl_mutex_hold hold(index->mutex);
    return sq_index_tree_get_cycle_count(index->tree);
}

uint64_t sq_index_get_bucket_count(sq_index_t *index) {
    // Widened to 64 bits before multiplying, so that many cycles with many buckets do not wrap at
    // 32 bits.
    return uint64_t{sq_index_get_cycle_count(index)} * sq_cycle_bucket_count_from_settings(index->settings);
}

uint64_t sq_index_get_entry_count(sq_index_t *index) {
    sq_index_check(index);
    tl_mutex_hold hold(index->mutex);
    // Inserts and deletes leave their counts in the cache, so without this step the total would
    // miss the latest changes.
    sq_index_record_deferred_counts(index, index->log);
    return sq_index_tree_get_total_entries(index->tree);
}

uint64_t sq_index_get_size(sq_index_t *index) {
    return uint64_t{sq_index_get_cycle_count(index)} * sq_cycle_get_size(index->settings);
}

// Adds up the data array, the saved form of the tree and the disk cache. Before the index is
// opened the array and disk cache count as 0.
uint64_t sq_index_get_disk_size(sq_index_t *index) {
    sq_index_check(index);
    tl_mutex_hold hold(index->mutex);
    uint64_t bytes = index->array != nullptr ? sq_wrap_disk_array_get_size(index->array) : 0;
    bytes += sq_index_tree_get_serialised_size(index->tree);
    if (index->disk_cache != nullptr)
        bytes += sq_index_disk_cache_get_size(index->disk_cache);
    return bytes;
}

// For callers without the index mutex; maintain already holds it and calls at_max_size directly.
bool sq_index_is_at_max_size(sq_index_t *index) {
    sq_index_check(index);
    tl_mutex_hold hold(index->mutex);
    return at_max_size(index);
}

bool sq_index_is_exact(sq_index_t *index) {
    sq_index_check(index);
    tl_mutex_hold hold(index->mutex);
    return exact(index);
}

bool sq_index_is_loaded(const sq_index_t *index) {
    sq_index_check(index);
    // The acquire pairs with the release in sq_index_set_loaded: a thread that sees the flag set
    // also sees what the loading thread wrote before setting it.
    return __atomic_load_n(&index->loaded, __ATOMIC_ACQUIRE) != 0;
}

void sq_index_set_loaded(sq_index_t *index, bool loaded) {
    sq_index_check(index);
    __atomic_store_n(&index->loaded, loaded ? 1 : 0, __ATOMIC_RELEASE);
}

// Polls the flag with a pause in between. An error from the pause ends the wait early, so the
// index counts as loaded only when NULL is returned.
errstack_t *sq_index_wait_loaded(const sq_index_t *index) {
    while (!sq_index_is_loaded(index))
        if (errstack_t *error = ms_pause(1000))
            return error;
    return nullptr;
}

uint32_t sq_index_get_mode_cycle_count(sq_index_t *index, uint32_t mode) {
    sq_index_check(index);
    return sq_index_cache_get_mode_cycle_count(index->cache, mode);
}

uint32_t sq_index_get_cache_mode(sq_index_t *index) {
    sq_index_check(index);
    return sq_index_cache_get_mode(index->cache);
}

// False means that no memory was released, which includes an index whose files are not open.
bool sq_index_roll_cache_mode(sq_index_t *index) {
    sq_index_check(index);
    return index->cache != nullptr && sq_index_cache_release_memory(index->cache);
}

void sq_index_get_memory_usage(sq_index_t *index, sq_index_memory_usage_t *usage) {
    sq_index_check(index);
    *usage = sq_index_memory_usage_t{};
    // Cache and tree are handed the same estimate in turn. The cache is asked before the mutex is
    // taken, so the two parts may be from slightly different moments.
    sq_cycle_memory_estimate_t estimate{};
    if (index->cache != nullptr)
        sq_index_cache_estimate_memory(index->cache, &estimate);
    uint32_t cycles = 0;
    {
        tl_mutex_hold hold(index->mutex);
        usage->tree = sq_index_tree_estimate_memory(index->tree, &estimate);
        cycles = sq_index_tree_get_cycle_count(index->tree);
    }
    usage->total = estimate.total;
    usage->cycle_data = estimate.cycle_data;
    // The average over the cycles, rounded down: 1000000 bytes in 8 cycles give 125000. A tree
    // without cycles gives 0 instead of a division by zero.
    usage->per_cycle = cycles > 0 ? usage->total / cycles : 0;
}

// The tree still belongs to the index. Its counts are current as of this call, while later inserts
// and deletes are deferred again; the mutex is free once the pointer is returned.
sq_index_tree_t *sq_index_get_tree(sq_index_t *index) {
    sq_index_check(index);
    tl_mutex_hold hold(index->mutex);
    sq_index_record_deferred_counts(index, index->log);
    return index->tree;
}

sq_index_cache_t *sq_index_get_cache(sq_index_t *index) {
    sq_index_check(index);
    return index->cache;
}

void sq_index_check(const sq_index_t *index) {
    TL_ASSERT(index != nullptr, "Index is null.");
    TL_ASSERT(index->magic1 == SQ_INDEX_MAGIC1, "Index mag1.");
    TL_ASSERT(index->magic2 == SQ_INDEX_MAGIC2, "Index mag2.");
}
