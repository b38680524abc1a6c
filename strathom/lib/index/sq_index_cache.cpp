/*
 * Holds the index's cycles in a table by number, hands each to one holder at a time and, on
 * request, rolls them from memory or compact mode to hybrid and then to disk mode. A check-out
 * reads the table without the cache mutex and then locks the pool mutex that the number selects;
 * the check-in unlocks it. The cache mutex guards the modes, their counts, the scan position and
 * the memory estimate, and pool mutexes are only tried while it is held, so a busy cycle cannot
 * stall its other users. Entry counts travel separately, through a lock-free list that a reader
 * empties in one go.
 */
#include "index/sq_index_cache.h"

#include <atomic>
#include <bit>
#include <memory>

#include "base/assertion.h"
#include "base/errstack.h"
#include "index/sq_cycle.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "memory/usebanks.h"
#include "platform/plat_os.h"
#include "settings/sq_settings.h"
#include "text/misc.h"
#include "threads/mutex_pool.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_index_cache";

// Named, not anonymous: the cache object holds the table.
namespace sq_index_cache_table {

// Marks a slot without a deferred count. Zero could not serve, because it is passed on as a real
// count.
constexpr uint64_t kNoCount = ~uint64_t{0};

// One cycle's place in the table.
struct slot_t {
    std::atomic<sq_cycle_cache_t *> cycle{nullptr};
    std::atomic<uint64_t> deferred{kNoCount};  // the count its holder left for the tree
    std::atomic<bool> queued{false};           // on the list of deferred counts
    uint64_t next = 0;                         // the list's next number + 1 (0: end)
};

// The cycles by number in segments that never move once published, so that a
// check-out finds its cycle without the cache mutex. Segment s holds kFirst << s
// slots; together they cover every u32 number. Slots are added under the cache mutex.
class cycle_table {
public:
    cycle_table() = default;
    cycle_table(const cycle_table &) = delete;
    cycle_table &operator=(const cycle_table &) = delete;

    // The acquire pairs with the release in `push`: a reader that finds its number below the size
    // also sees the segment and the cycle stored before it.
    uint32_t size() const { return count_.load(std::memory_order_acquire); }

    // Adding kFirst makes the top bit of the sum select the segment and the remaining bits the
    // slot. Number 63 gives 127, so segment 0, slot 63; number 64 gives 128, so segment 1, slot 0;
    // number 200 gives 264, so segment 2, slot 8. The number must have been pushed at some time,
    // or the segment pointer is still null.
    slot_t &at(uint32_t number) {
        const uint64_t v = uint64_t{number} + kFirst;
        const auto s = static_cast<uint32_t>(std::bit_width(v)) - 1 - kFirstBits;
        return segments_[s].load(std::memory_order_acquire)[v - (kFirst << s)];
    }

    // Publishes `cycle` as the next number (cache mutex held).
    void push(sq_cycle_cache_t *cycle) {
        const uint32_t number = count_.load(std::memory_order_relaxed);
        const uint64_t v = uint64_t{number} + kFirst;
        const auto s = static_cast<uint32_t>(std::bit_width(v)) - 1 - kFirstBits;
        // A segment is allocated when its first number is pushed and kept until the table goes, so
        // after a pop the next push finds it in place.
        if (segments_[s].load(std::memory_order_relaxed) == nullptr) {
            owned_[s] = std::make_unique<slot_t[]>(kFirst << s);
            segments_[s].store(owned_[s].get(), std::memory_order_release);
        }
        at(number).cycle.store(cycle, std::memory_order_release);
        // The count goes up last. Raised earlier, it would let a reader pass the size check and
        // load a null cycle or segment.
        count_.store(number + 1, std::memory_order_release);
    }

    // Unpublishes the last cycle (cache mutex held); its slot stays for a later push.
    sq_cycle_cache_t *pop() {
        // The table must not be empty: the unsigned count would wrap.
        const uint32_t number = count_.load(std::memory_order_relaxed) - 1;
        count_.store(number, std::memory_order_release);
        slot_t &slot = at(number);
        // Drops a count that was left for the removed cycle. `queued` stays as it is, because the
        // slot may still be linked in the list; clearing it here would let a later cycle with this
        // number link the slot a second time.
        slot.deferred.store(kNoCount, std::memory_order_relaxed);
        return slot.cycle.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    static constexpr uint32_t kFirstBits = 6;
    static constexpr uint64_t kFirst = uint64_t{1} << kFirstBits;
    // The highest number, 2^32 - 1, plus 64 needs 33 bits and so falls into segment 33 - 1 - 6 =
    // 26, which makes 27 segments.
    static constexpr uint32_t kSegments = 33 - kFirstBits;

    std::atomic<uint32_t> count_{0};
    std::atomic<slot_t *> segments_[kSegments]{};
    std::unique_ptr<slot_t[]> owned_[kSegments];
};

}  // namespace sq_index_cache_table

struct sq_index_cache_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // "index cache mutex": every field below except the pool, the table and the list
    mutex_pool_t *pool;  // "index cache mutex pool"
    sq_cycle_context_t context;
    // Shared by all write-backs of a roll-over, which is sound because they run under the cache
    // mutex.
    sq_cycle_t *scratch;  // an empty cycle for write-backs before a roll-over
    // The mode given to added cycles and to cycles that are rolled. It equals `source_mode` until
    // the roll-over out of that mode begins.
    uint32_t new_mode;
    // The mode the roll-over is emptying; it moves on to hybrid and then disk as the stages end.
    uint32_t source_mode;
    // Where the next walk starts. Cycles below it were visited in this pass and need no second
    // look until it is set back to 0.
    uint32_t scan;
    uint8_t report_memory_to_hybrid;
    uint8_t report_hybrid_to_disk;
    // Lets a check-out see without the cache mutex that there is nothing to log. A stale value
    // only delays a report.
    std::atomic<bool> reports_waiting;  // either report flag is set
    sq_index_cache_table::cycle_table cycles;
    std::atomic<uint64_t> deferred_head;  // the list of deferred counts: first number + 1
    // Cycles per mode. Whoever adds, removes or rolls a cycle adjusts it under the cache mutex; a
    // count that would drop below zero asserts.
    uint32_t mode_counts[SQ_CACHE_MODE_COUNT];
    uint8_t estimate_valid;
    sq_cycle_memory_estimate_t estimate;
    uint32_t magic2;
};

namespace {

// A configured count below 1 still gives one mutex, which all cycles then share.
uint32_t pool_size(const sq_settings *settings) {
    const int64_t count = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_MUTEX_COUNT);
    return count < 1 ? 1u : static_cast<uint32_t>(count);
}

// Logs one roll-over report in the words the memory banks' state calls for.
void log_rollover(log_t *log, const char *from, const char *to) {
    // Without initialised memory banks the status counts as OK, which logs the "Unknown reason"
    // text. A status other than the three handled below logs nothing.
    const uint32_t status = usebanks_is_initialised() ? usebanks_last_failure_reason() : MEM_STATUS_OK;
    if (status == MEM_STATUS_SOFT) {
        char limit[64];
        misc_format_size(usebanks_get_memory_limit(), limit);
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Running low on memory. Rolling index cache mode from %s to %s mode. Encountered "
                            "self-imposed limit (%s).",
                            from, to, limit);
    } else if (status == MEM_STATUS_HARD) {
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Running low on memory. Rolling index cache mode from %s to %s mode. Malloc() call "
                            "failed. DSTX is within its memory budget but the machine has run out of memory.",
                            from, to);
    } else if (status == MEM_STATUS_OK) {
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Running low on memory. Rolling index cache mode from %s to %s mode. Unknown reason.",
                            from, to);
    }
}

// Takes the waiting reports under the cache mutex (held on entry and on return) and
// logs them with it released.
void report_rollovers(sq_index_cache_t *cache) {
    const bool to_hybrid = cache->report_memory_to_hybrid != 0;
    const bool to_disk = cache->report_hybrid_to_disk != 0;
    if (!to_hybrid && !to_disk)
        return;
    // Cleared before the mutex is released, so that no other thread logs the same report again.
    cache->report_memory_to_hybrid = 0;
    cache->report_hybrid_to_disk = 0;
    cache->reports_waiting.store(false, std::memory_order_relaxed);
    tl_mutex_unlock(cache->mutex);
    if (to_hybrid)
        log_rollover(cache->context.log, "memory", "hybrid");
    if (to_disk)
        log_rollover(cache->context.log, "hybrid", "disk");
    tl_mutex_lock(cache->mutex);
}

// Needs no cache mutex. The pointer stays usable only while the cycle is not removed, which the
// caller has to ensure.
sq_cycle_cache_t *cycle_at(sq_index_cache_t *cache, uint32_t number) {
    TL_ASSERT(number < cache->cycles.size(), "Cycle number too high.");
    return cache->cycles.at(number).cycle.load(std::memory_order_acquire);
}

// Logs waiting roll-over reports, if any, without holding up a check-out: when the
// cache mutex is busy they wait for the next one.
void report_waiting(sq_index_cache_t *cache) {
    if (!cache->reports_waiting.load(std::memory_order_relaxed) || !tl_mutex_try_lock(cache->mutex))
        return;
    report_rollovers(cache);
    tl_mutex_unlock(cache->mutex);
}

bool is_rollable(uint32_t mode) {
    return mode == SQ_CACHE_MODE_HYBRID || mode == SQ_CACHE_MODE_MEMORY || mode == SQ_CACHE_MODE_COMPACT;
}

// Whether a cycle in `mode` moves while the roll-over's source is `source`.
bool moves(uint32_t source, uint32_t mode) {
    // The hybrid stage also takes memory and compact cycles that the earlier stage left behind
    // because they were busy or could not be written back. They go straight to the new-cycle mode,
    // without a stop in hybrid.
    if (source == SQ_CACHE_MODE_HYBRID)
        return is_rollable(mode);
    return (source == SQ_CACHE_MODE_MEMORY || source == SQ_CACHE_MODE_COMPACT) && mode == source;
}

// Must count the same modes that `moves` accepts for the source, or a sweep would give up early or
// walk for nothing.
uint32_t candidate_count(const sq_index_cache_t *cache) {
    const uint32_t *n = cache->mode_counts;
    switch (cache->source_mode) {
    case SQ_CACHE_MODE_MEMORY:
        return n[SQ_CACHE_MODE_MEMORY];
    case SQ_CACHE_MODE_COMPACT:
        return n[SQ_CACHE_MODE_COMPACT];
    default:
        return n[SQ_CACHE_MODE_HYBRID] + n[SQ_CACHE_MODE_MEMORY] + n[SQ_CACHE_MODE_COMPACT];
    }
}

// Moves cycle `cycle` (its mutex held) to the new-cycle mode. A failed write-back
// leaves it as it is: unloading would drop its pending entries.
bool roll_cycle(sq_index_cache_t *cache, sq_cycle_cache_t *cycle) {
    // Kept because setting the mode changes `cycle->mode`, while the count to lower is that of the
    // old mode.
    const uint32_t from = cycle->mode;
    TL_ASSERT(is_rollable(from), "Can't rollover cycle.");
    if (errstack_t *error = sq_cycle_cache_write_back(cycle, &cache->context, cache->scratch)) {
        log_printf_optional(cache->context.log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Index cycle %u could not be written back; it keeps its cache mode.",
                            cycle->holder.number);
        es_destroy(error);
        return false;
    }
    sq_cycle_cache_set_mode(cycle, cache->new_mode);
    TL_ASSERT(cache->mode_counts[from] > 0, "The index cache mode count is wrong.");
    --cache->mode_counts[from];
    ++cache->mode_counts[cache->new_mode];
    cache->estimate_valid = 0;
    return true;
}

// One walk from the scan position; true at the first moved cycle.
bool move_one(sq_index_cache_t *cache) {
    bool skipped = false;
    for (uint32_t n = cache->scan; n < cache->cycles.size(); ++n) {
        // Only tried, since the cache mutex is held: waiting here would block its other users
        // until the cycle's holder checks in.
        if (!mutex_pool_try_lock(cache->pool, n)) {
            skipped = true;
            continue;
        }
        sq_cycle_cache_t *cycle = cycle_at(cache, n);
        const bool moved = moves(cache->source_mode, cycle->mode) && roll_cycle(cache, cycle);
        mutex_pool_unlock(cache->pool, n);
        // The scan position stops at the first busy cycle so that the next walk tries it again.
        // With the scan at 5, cycle 5 free but not movable, cycle 6 busy and cycle 7 moved, the
        // position ends at 6.
        if (!skipped)
            cache->scan = n + 1;
        if (moved)
            return true;
    }
    return false;
}

// Up to IndexSweepCount_ walks, sleeping IndexSweepDelay_ ms (without the cache mutex)
// between them.
bool sweep(sq_index_cache_t *cache) {
    const int64_t attempts = sq_settings_get_integer(cache->context.settings, SQ_SETTINGS_INDEX_SWEEP_COUNT);
    const int64_t delay = sq_settings_get_integer(cache->context.settings, SQ_SETTINGS_INDEX_SWEEP_DELAY);
    for (int64_t attempt = 0; attempt < attempts; ++attempt) {
        if (candidate_count(cache) == 0)
            return false;
        if (move_one(cache))
            return true;
        // The walk reached the end without a move, so the next one starts over and also revisits
        // cycles whose write-back failed.
        cache->scan = 0;
        // No sleep follows the last walk, as nothing would be tried after it.
        if (attempt + 1 < attempts) {
            tl_mutex_unlock(cache->mutex);
            plat_os_sleep_ns(static_cast<uint64_t>(delay) * 1000000u);
            tl_mutex_lock(cache->mutex);
        }
    }
    return false;
}

}  // namespace

sq_index_cache_t *sq_index_cache_create(const sq_cycle_context_t *context, uint32_t mode) {
    TL_ASSERT(mode < SQ_CACHE_MODE_COUNT, "Unknown index cache mode.");
    // The braces zero the fields not set below, so the scan starts at cycle 0, the mode counts are
    // empty and the estimate is invalid.
    auto *cache = new sq_index_cache_t{};
    cache->magic1 = SQ_INDEX_CACHE_MAGIC1;
    cache->mutex = tl_mutex_create("index cache mutex", false, TL_MUTEX_RANK_NONE);
    cache->pool = mutex_pool_create(pool_size(context->settings), TL_MUTEX_RANK_NONE, "index cache mutex pool");
    // The context is copied, but the log and settings it points to are used later and must outlive
    // the cache.
    cache->context = *context;
    cache->scratch = sq_cycle_create(context->settings, 0, 0, 0);
    cache->new_mode = mode;
    cache->source_mode = mode;
    cache->magic2 = SQ_INDEX_CACHE_MAGIC2;
    return cache;
}

// Takes no lock, so no other thread may use the cache and no cycle may be checked out.
void sq_index_cache_destroy(sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    while (cache->cycles.size() > 0)
        sq_cycle_cache_destroy(cache->cycles.pop());
    sq_cycle_destroy(cache->scratch);
    mutex_pool_destroy(cache->pool);
    tl_mutex_destroy(cache->mutex);
    cache->magic1 = SQ_INDEX_CACHE_DEAD1;
    cache->magic2 = SQ_INDEX_CACHE_DEAD2;
    delete cache;
}

void sq_index_cache_check(const sq_index_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "sq_index_cache_check: NULL.");
    TL_ASSERT(cache->magic1 == SQ_INDEX_CACHE_MAGIC1, "sq_index_cache_check: Mag1.");
    TL_ASSERT(cache->magic2 == SQ_INDEX_CACHE_MAGIC2, "sq_index_cache_check: Mag2.");
}

const sq_cycle_context_t *sq_index_cache_get_context(const sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    return &cache->context;
}

// Waits until the cycle's pool mutex is free. Numbers can share a mutex, so the wait may be for
// the holder of another cycle. The cycle must not be removed during the wait, because its pointer
// is read beforehand.
sq_cycle_cache_t *sq_index_cache_check_out(sq_index_cache_t *cache, uint32_t number) {
    sq_index_cache_check(cache);
    sq_cycle_cache_t *cycle = cycle_at(cache, number);
    // Logged before the pool mutex is taken, so that the cycle is not held during log output.
    report_waiting(cache);
    mutex_pool_lock(cache->pool, number);
    return cycle;
}

// Returns null when the pool mutex is busy, which can also be due to another cycle that shares it.
// A number that is too high asserts here as well.
sq_cycle_cache_t *sq_index_cache_try_check_out(sq_index_cache_t *cache, uint32_t number) {
    sq_index_cache_check(cache);
    sq_cycle_cache_t *cycle = cycle_at(cache, number);
    report_waiting(cache);
    return mutex_pool_try_lock(cache->pool, number) ? cycle : nullptr;
}

// The cycle carries its own number, which selects the mutex that the check-out locked.
void sq_index_cache_check_in(sq_index_cache_t *cache, sq_cycle_cache_t *cycle) {
    sq_index_cache_check(cache);
    mutex_pool_unlock(cache->pool, sq_cycle_cache_get_number(cycle));
}

errstack_t *sq_index_cache_add_cycle(sq_index_cache_t *cache, uint64_t entry_count, uint64_t split_threshold,
                                     bool load, sq_cycle_t *image) {
    sq_index_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    // Comes first because it can release the cache mutex for a while; a number or mode read before
    // it could be outdated.
    report_rollovers(cache);
    const auto number = static_cast<uint32_t>(cache->cycles.size());
    sq_cycle_cache_t *cycle = sq_cycle_cache_create(cache->new_mode, number, entry_count, split_threshold);
    ++cache->mode_counts[cache->new_mode];
    cache->estimate_valid = 0;
    cache->cycles.push(cycle);
    // The cycle is already published and counted, so a failed load returns its error but leaves
    // the cycle in the cache.
    return load ? sq_cycle_cache_load(cycle, &cache->context, image) : nullptr;
}

// Does not lock the cycle's pool mutex: the caller must make sure that nobody holds the last cycle
// or is waiting for it, since it is destroyed here.
void sq_index_cache_remove_last_cycle(sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    TL_ASSERT(cache->cycles.size() > 0, "There are no cycles in the index cache.");
    sq_cycle_cache_t *cycle = cache->cycles.pop();
    TL_ASSERT(cache->mode_counts[cycle->mode] > 0, "The index cache mode count is wrong.");
    --cache->mode_counts[cycle->mode];
    sq_cycle_cache_destroy(cycle);
    cache->estimate_valid = 0;
    // Keeps the scan position within the table. With 10 cycles and the scan at 10, removing one
    // sets it to 9, so that the next cycle added as number 9 is still visited.
    if (cache->scan > cache->cycles.size())
        cache->scan = static_cast<uint32_t>(cache->cycles.size());
}

uint32_t sq_index_cache_get_cycle_count(sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    return cache->cycles.size();
}

// Leaves a cycle's entry count for the next taker without a global lock. A later count replaces
// one not yet taken: after 5 and then 7 the taker records just 7.
void sq_index_cache_defer_count(sq_index_cache_t *cache, uint32_t number, uint64_t count) {
    sq_index_cache_check(cache);
    TL_ASSERT(number < cache->cycles.size(), "Cycle number too high.");
    sq_index_cache_table::slot_t &slot = cache->cycles.at(number);
    // Stored before `queued` is tested. When the slot turns out to be queued already, the taker
    // that clears the flag still finds this count.
    slot.deferred.store(count, std::memory_order_release);
    if (slot.queued.exchange(true, std::memory_order_acq_rel))
        return;
    // Pushed once until taken, so the list never sees a slot twice; taking it whole
    // leaves no ABA to fear.
    uint64_t head = cache->deferred_head.load(std::memory_order_relaxed);
    // A failed exchange reloads `head`, so the link is rewritten on each try. Deferring cycle 3
    // and then 8 on an empty list leaves the head at 9, slot 8 linking to 4 and slot 3 to 0.
    do
        slot.next = head;
    while (!cache->deferred_head.compare_exchange_weak(head, uint64_t{number} + 1, std::memory_order_release,
                                                       std::memory_order_relaxed));
}

// Passes each waiting count to `record`, last queued first, with no lock taken here. Concurrent
// takers get separate lists, but a cycle's older count may then be recorded after a newer one, so
// callers that need the newest to win must not overlap.
void sq_index_cache_take_deferred_counts(sq_index_cache_t *cache, sq_index_cache_count_fn record, void *data) {
    sq_index_cache_check(cache);
    uint64_t next = cache->deferred_head.exchange(0, std::memory_order_acquire);
    while (next != 0) {
        const auto number = static_cast<uint32_t>(next - 1);
        sq_index_cache_table::slot_t &slot = cache->cycles.at(number);
        // Read before `queued` is cleared: from then on another thread may queue the slot again
        // and overwrite the link.
        next = slot.next;
        // Cleared before the count is taken: a count deferred after this queues the slot again.
        slot.queued.store(false, std::memory_order_release);
        const uint64_t count = slot.deferred.exchange(sq_index_cache_table::kNoCount, std::memory_order_acq_rel);
        // The count can be missing when the cycle was removed, or when an earlier take already
        // collected it while its holder was still queueing the slot.
        if (count != sq_index_cache_table::kNoCount && number < cache->cycles.size())
            record(data, number, count);
    }
}

uint32_t sq_index_cache_get_mode(sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    return cache->new_mode;
}

uint32_t sq_index_cache_get_source_mode(sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    return cache->source_mode;
}

uint32_t sq_index_cache_get_mode_cycle_count(sq_index_cache_t *cache, uint32_t mode) {
    sq_index_cache_check(cache);
    TL_ASSERT(mode < SQ_CACHE_MODE_COUNT, "sq_index_cache_get_mode_cycle_count: Unknown index cache mode.");
    tl_mutex_hold hold(cache->mutex);
    return cache->mode_counts[mode];
}

// Moves at most one cycle per call and returns whether it did. With two cycles in memory mode,
// calls one and two move them to hybrid, calls three and four to disk, and the fifth returns false
// and sets the source to disk, after which calls do nothing.
bool sq_index_cache_release_memory(sq_index_cache_t *cache) {
    sq_index_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    bool moved = false;
    if (cache->source_mode == SQ_CACHE_MODE_MEMORY || cache->source_mode == SQ_CACHE_MODE_COMPACT) {
        // True only on the first call of the stage, so the mode change is reported once.
        if (cache->new_mode == cache->source_mode) {
            cache->new_mode = SQ_CACHE_MODE_HYBRID;
            cache->report_memory_to_hybrid = 1;
            cache->reports_waiting.store(true, std::memory_order_relaxed);
        }
        moved = sweep(cache);
        if (moved)
            return true;
        // The stage also ends when the walks ran out on busy cycles; the hybrid stage below picks
        // those up. The scan restarts at 0 because cycles already passed are candidates again.
        cache->source_mode = SQ_CACHE_MODE_HYBRID;
        cache->scan = 0;
    }
    if (cache->source_mode == SQ_CACHE_MODE_HYBRID) {
        if (cache->new_mode == SQ_CACHE_MODE_HYBRID) {
            cache->new_mode = SQ_CACHE_MODE_DISK;
            cache->report_hybrid_to_disk = 1;
            cache->reports_waiting.store(true, std::memory_order_relaxed);
        }
        moved = sweep(cache);
        if (!moved) {
            cache->source_mode = SQ_CACHE_MODE_DISK;
            cache->scan = 0;
        }
    }
    return moved;
}

// Adds to `*estimate` instead of overwriting it, so the caller sets the starting values. The
// caller must hold no cycle, as a stale estimate makes this check out every cycle in turn.
void sq_index_cache_estimate_memory(sq_index_cache_t *cache, sq_cycle_memory_estimate_t *estimate) {
    sq_index_cache_check(cache);
    tl_mutex_lock(cache->mutex);
    const bool compressed_bitmaps =
        sq_settings_get_integer(cache->context.settings, SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION) != 0;
    // A single compact cycle, or a hybrid one with bitmap compression configured, makes each call
    // walk the cycles again; otherwise the stored sums serve until a cycle is added, removed or
    // rolled.
    const bool stale = cache->estimate_valid == 0 || cache->mode_counts[SQ_CACHE_MODE_COMPACT] > 0 ||
                       (cache->mode_counts[SQ_CACHE_MODE_HYBRID] > 0 && compressed_bitmaps);
    if (stale) {
        const uint32_t count = cache->cycles.size();
        // Released for the walk, because checking out waits for cycle mutexes and that must not
        // happen under the cache mutex.
        tl_mutex_unlock(cache->mutex);
        sq_cycle_memory_estimate_t sums{};
        for (uint32_t n = 0; n < count; ++n) {
            sq_cycle_cache_t *cycle = sq_index_cache_check_out(cache, n);
            sq_cycle_cache_estimate_memory(cycle, &cache->context, &sums);
            sq_index_cache_check_in(cache, cycle);
        }
        tl_mutex_lock(cache->mutex);
        cache->estimate = sums;
        cache->estimate_valid = 1;
    }
    estimate->total += cache->estimate.total;
    estimate->cycle_data += cache->estimate.cycle_data;
    tl_mutex_unlock(cache->mutex);
}
