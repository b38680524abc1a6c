// Read-ahead thread of the cluster header log: reads live entries from the head
// into a circular buffer while the log is in low space, so that the appender
// moves them without waiting for the disk.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "cluster/sq_cluster_header_log.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_cluster_header_log";

namespace {

// A stretch of log slots whose copies lie side by side in the buffer: log slot log_offset + i is
// at buffer slot buffer_slot + i. A run does not wrap in the buffer, because room() stops at the
// buffer's end.
struct run_t {
    uint64_t buffer_slot;
    uint64_t log_offset;
    uint32_t count;
    uint32_t consumed;  // slots examined by the last take
};

// READ means that a run was added, CAUGHT_UP that nothing live is left before the tail. NOTHING
// means that either the first cluster is in flight or the read failed and r->error is set.
enum class fill_result { READ, NOTHING, CAUGHT_UP };

}  // namespace

// Shared by the reader thread and the appender under the log mutex. The runs are contiguous in the
// buffer, so filled is the sum of their counts and write_slot is the slot after the newest run,
// modulo capacity.
struct sq_cluster_header_log_reader_t {
    sq_cluster_cache_t *cache = nullptr;  // changed only while the thread sleeps
    condition_t *condition = nullptr;  // the thread's, bound to the log mutex
    tl_thread_t *thread = nullptr;
    // Set by the thread just before it waits on its own condition. Cleared by the thread on
    // waking, or already by wait_for_moved when it signals, so that true means no wake-up is
    // pending.
    bool sleeping = false;
    bool stop = false;
    log_t *log = nullptr;
    uint64_t entry_size = 0;
    uint64_t min_read = 0;
    uint64_t capacity = 0;  // C
    std::vector<uint32_t> clusters;
    // Per buffer slot: the log slot was written over since it was read, so the copy
    // is not its content any more (taken as dead).
    std::vector<uint8_t> stale;
    // C x E, used circularly slot by slot. Never zero-filled: only slots the thread has
    // read into are ever taken, and the log's default buffer is tens of MiB that a
    // store rarely in low space never touches.
    std::unique_ptr<uint8_t[]> buffer;
    // Counts dead slots inside the runs too, not just live entries.
    uint64_t filled = 0;
    uint64_t write_slot = 0;
    std::deque<run_t> runs;  // oldest first
    // Log slot after the last one read. It can be one past the end of the log, so fill wraps it
    // before searching.
    uint64_t read_position = SQ_CLUSTER_HEADER_LOG_NONE;
    errstack_t *error = nullptr;  // sticky until taken
};

namespace {

// Number of slots that one read may fill in a single piece from write_slot. With capacity 8,
// write_slot 6 and the oldest run at 2, it gives 2 (slots 6 and 7); after those are filled,
// write_slot is 0 and the next piece is again 2, or 0 if min_read is above 2.
uint64_t room(const sq_cluster_header_log_reader_t *r) {
    if (r->filled == r->capacity)
        return 0;
    if (r->filled == 0)
        return r->capacity - r->write_slot;
    const uint64_t s = r->runs.front().buffer_slot;
    // The two positions coincide only when the buffer is full or empty, and both cases have
    // returned above.
    TL_ASSERT(s != r->write_slot, "Read and write shall not overlap.");
    if (s < r->write_slot)
        return r->capacity - r->write_slot;
    // A small hole in front of the oldest run is refused until enough has been removed, which
    // avoids many tiny reads.
    return s - r->write_slot < r->min_read ? 0 : s - r->write_slot;
}

// Distance going forward from one slot to another in a ring of m slots: from 6 to 2 with m = 8 it
// is 2 + 8 - 6 = 4.
uint64_t forward(uint64_t from, uint64_t to, uint64_t m) { return to >= from ? to - from : to + m - from; }

// The second case is a read that ended at the last log slot while the tail has wrapped to 0: both
// mean the same place in the ring.
bool caught_up(const sq_cluster_header_log_t *chl, const sq_cluster_header_log_reader_t *r) {
    return r->read_position == chl->tail || (chl->tail == 0 && r->read_position == chl->log_count);
}

// Fills the first slots of a run from the attached cache, in order, while their
// clusters are cached and clean (a dead slot is zero-filled); `*taken` of them.
errstack_t *take_from_cache(sq_cluster_header_log_reader_t *r, uint64_t d, const uint32_t *clusters, uint64_t l,
                            uint8_t *target, uint64_t *taken) {
    const uint64_t e = r->entry_size;
    for (*taken = 0; *taken < l; ++*taken) {
        uint8_t *slot = target + *taken * e;
        const uint32_t cluster = clusters[*taken];
        if (cluster == 0) {
            memset(slot, 0, e);
            continue;
        }
        bool copied = false;
        // Runs without the log mutex. r->cache cannot change meanwhile, because set_cache waits
        // until the thread sleeps.
        errstack_t *error = sq_cluster_cache_copy_header(r->cache, r->log, cluster, slot + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE,
                                                         e - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE, &copied);
        // A cluster that was not copied ends the loop without an error; fill then reads this slot
        // and the ones after it from the log.
        if (error != nullptr || !copied)
            return error;
        // The cache supplies just the part after the entry header, so the header is built here
        // with the log slot and cluster number that this slot stands for.
        const sq_cluster_header_log_entry_t record{d + *taken, 0, cluster, 0, 0, {}};
        sq_cluster_header_log_write_entry_header(slot, &record);
    }
    return nullptr;
}

// One read of the live slots after the last buffered one. Mutex held on entry
// and exit (released around the read).
fill_result fill(sq_cluster_header_log_t *chl, sq_cluster_header_log_reader_t *r) {
    const uint64_t c = room(r);
    TL_ASSERT(c != 0, "Must be able to read at least 1 cluster.");
    TL_ASSERT(r->write_slot + c <= r->capacity, "Background thread would write past the buffer limit.");
    TL_ASSERT(r->error == nullptr, "Shouldn't call this on error.");
    // An empty buffer restarts at the head, whatever read_position says, so the first buffered
    // slot is the oldest live one.
    uint64_t d = chl->head;
    if (r->filled != 0) {
        const uint64_t from = r->read_position >= chl->max_entries ? 0 : r->read_position;
        // Example with 10 entries, from = 8 and tail = 3: the tail is 5 steps ahead. A hit at slot
        // 1 is 3 steps ahead and is read; a hit at slot 5 is 7 steps ahead, beyond the tail, and
        // means caught up.
        d = sq_cluster_header_index_find_used_slot(chl->index, from);
        // Nothing live between the last read and the tail: the search wrapped
        // into what is already buffered.
        if (d == SQ_CLUSTER_HEADER_LOG_NONE ||
            forward(from, d, chl->max_entries) >= forward(from, chl->tail, chl->max_entries)) {
            r->read_position = chl->tail;
            return fill_result::CAUGHT_UP;
        }
    }
    TL_ASSERT(d != SQ_CLUSTER_HEADER_LOG_NONE, "No valid clusters headers in log.");
    TL_ASSERT(d < chl->log_count, "Log offset is out of range.");
    r->read_position = d;
    uint64_t n = c;
    // A read stays in one piece of the log: up to the tail if that lies ahead, otherwise up to the
    // end of the used slots. The wrapped part is left to the next call.
    const uint64_t end = d < chl->tail ? chl->tail : chl->log_count;
    if (n > end - d)
        n = end - d;
    // Short gaps of dead slots are read through rather than splitting the read. With max_gap 2 and
    // clusters 5, 0, 0, 7, 0, 0, 0 the scan stops at the third trailing zero, and last_valid is 4.
    uint64_t last_valid = 0, gap = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t cluster = sq_cluster_header_index_get_cluster(chl->index, d + i);
        // This snapshot is used after the mutex is released, so that exactly the clusters locked
        // below are unlocked again.
        r->clusters[r->write_slot + i] = cluster;
        if (cluster != 0) {
            last_valid = i + 1;
            gap = 0;
        } else if (++gap > chl->max_gap) {
            break;
        }
    }
    TL_ASSERT(r->clusters[r->write_slot] != 0, "The first log index must have a valid entry.");
    TL_ASSERT(last_valid != 0, "No valid entry is found.");
    // Lock in slot order until a cluster is already in flight (being written or
    // read elsewhere); the run ends after the last valid slot locked.
    const uint32_t *clusters = r->clusters.data() + r->write_slot;
    uint64_t l = 0;
    for (uint64_t i = 0; i < last_valid; ++i) {
        if (clusters[i] != 0) {
            // With clusters 5, 0, 7 and 7 already in flight, l stays 1: the dead slot before the
            // busy cluster is left out as well. All clusters locked here therefore lie within the
            // first l slots.
            if (!chl->in_flight.insert(clusters[i]).second)
                break;
            l = i + 1;
        }
    }
    if (l == 0)
        return fill_result::NOTHING;
    const run_t run{r->write_slot, d, static_cast<uint32_t>(l), 0};
    uint8_t *target = r->buffer.get() + r->write_slot * r->entry_size;
    // The target slots are not part of any run yet, and only this thread moves write_slot, so the
    // appender can take and remove older runs during the read.
    tl_mutex_unlock(chl->mutex);
    uint64_t m = 0;
    errstack_t *error = r->cache == nullptr ? nullptr : take_from_cache(r, d, clusters, l, target, &m);
    // Only what the cache did not supply is read from disk: with l = 6 and m = 4, two slots from
    // log slot d + 4.
    if (error == nullptr && m < l) {
        const uint64_t rest = l - m;
        error = sq_cluster_header_log_read_slots(chl, r->log, d + m, rest, target + m * r->entry_size);
        if (error == nullptr && chl->statistics != nullptr) {
            sq_statistics_add(chl->statistics, r->log, SQ_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(rest));
            if (rest > 1)
                sq_statistics_add(chl->statistics, r->log, SQ_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
        }
    }
    tl_mutex_lock(chl->mutex);
    // Done on failure too, otherwise these clusters would stay in flight for good. The waiters
    // woken by the broadcast cannot look before the mutex is released, so they find the run or the
    // error in place.
    for (uint64_t i = 0; i < l; ++i)
        if (clusters[i] != 0)
            chl->in_flight.erase(clusters[i]);
    condition_broadcast(chl->condition);
    if (error != nullptr) {
        // write_slot and filled are untouched, so the failed slots are not visible to anyone and
        // will be overwritten by a later read.
        r->error = error;
        return fill_result::NOTHING;
    }
    // Marks left from the previous use of these buffer slots would make take_prepared drop the new
    // entries as dead.
    std::fill_n(r->stale.begin() + static_cast<std::ptrdiff_t>(r->write_slot), l, 0);
    r->runs.push_back(run);
    r->filled += l;
    r->write_slot += l;
    if (r->write_slot == r->capacity)
        r->write_slot = 0;
    r->read_position = d + l;
    return fill_result::READ;
}

// Holds the log mutex except while waiting and during the read in fill. Each wake-up fills the
// buffer as far as it can, then the thread sleeps until it is signalled again.
void reader_thread(void *argument) {
    auto *chl = static_cast<sq_cluster_header_log_t *>(argument);
    sq_cluster_header_log_reader_t *r = chl->reader;
    tl_mutex_hold hold(chl->mutex);
    for (;;) {
        // Wakes those who wait for sleeping to become true. They get the mutex only when
        // condition_wait below releases it, and by then the flag is set.
        condition_broadcast(chl->condition);
        if (r->stop)
            return;
        r->sleeping = true;
        condition_wait(r->condition);
        r->sleeping = false;
        // A pending error stops the read-ahead until take_prepared has collected it.
        if (r->error != nullptr || r->stop || chl->head == SQ_CLUSTER_HEADER_LOG_NONE ||
            sq_chl::available(chl) >= chl->low)
            continue;
        while (!r->stop && r->error == nullptr && room(r) != 0 && chl->head != SQ_CLUSTER_HEADER_LOG_NONE) {
            const fill_result result = fill(chl, r);
            // The first cluster wanted is in flight elsewhere: wait for a change in the log, then
            // try again. sleeping stays false here, so the thread still counts as busy.
            if (result == fill_result::NOTHING && r->error == nullptr)
                condition_wait(chl->condition);
            if (result == fill_result::CAUGHT_UP || caught_up(chl, r))
                break;
        }
    }
}

void free_reader(sq_cluster_header_log_reader_t *r) {
    if (r->condition != nullptr)
        condition_destroy(r->condition);
    if (r->error != nullptr)
        es_destroy(r->error);
    delete r;
}

}  // namespace

// Returns once the thread sleeps, so a signal sent afterwards finds it waiting and is not lost.
errstack_t *sq_cluster_header_log_start_reader(sq_cluster_header_log_t *chl, log_t *log) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    TL_ASSERT(chl->reader == nullptr, "Cluster header log reader already started.");
    auto *r = new sq_cluster_header_log_reader_t{};
    r->log = log;
    r->entry_size = chl->entry_size;
    r->min_read = sq_chl::slots_of(chl, SQ_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE);
    r->capacity = sq_chl::slots_of(chl, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE);
    if (r->capacity == 0)
        r->capacity = 1;
    r->clusters.assign(r->capacity, 0);
    r->stale.assign(r->capacity, 0);
    r->buffer = std::make_unique_for_overwrite<uint8_t[]>(r->capacity * r->entry_size);
    r->condition = condition_create(chl->mutex);
    if (r->condition == nullptr) {
        free_reader(r);
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Error creating the cluster header log read condition.");
    }
    tl_mutex_hold hold(chl->mutex);
    // Must be set before the thread is created, because reader_thread loads it before taking the
    // mutex.
    chl->reader = r;
    r->thread = tl_thread_create(reader_thread, chl, "CHL_read");
    if (r->thread == nullptr) {
        chl->reader = nullptr;
        free_reader(r);
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Error starting the cluster header log read thread.");
    }
    while (!r->sleeping)
        condition_wait(chl->condition);
    return nullptr;
}

// Signals both conditions, since the thread may be asleep on its own one or waiting on the log's
// for a cluster in flight.
void sq_cluster_header_log_stop_reader(sq_cluster_header_log_t *chl) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    sq_cluster_header_log_reader_t *r = chl->reader;
    if (r == nullptr)
        return;
    {
        tl_mutex_hold hold(chl->mutex);
        r->stop = true;
        condition_signal(r->condition);
        condition_broadcast(chl->condition);
    }
    // The mutex must be free here: the thread needs it to return from its wait and see stop.
    tl_thread_join(r->thread);
    tl_mutex_hold hold(chl->mutex);
    chl->reader = nullptr;
    free_reader(r);
}

namespace {

// Once this returns, the thread no longer uses the previous cache. Without a reader nothing is
// stored, so an attach has an effect only after the start.
void set_cache(sq_cluster_header_log_t *chl, sq_cluster_cache_t *cache) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(chl->mutex);
    sq_cluster_header_log_reader_t *r = chl->reader;
    if (r == nullptr)
        return;
    while (!r->sleeping)
        condition_wait(chl->condition);
    r->cache = cache;
}

}  // namespace

void sq_cluster_header_log_attach_cache(sq_cluster_header_log_t *chl, sq_cluster_cache_t *cache) {
    set_cache(chl, cache);
}

void sq_cluster_header_log_detach_cache(sq_cluster_header_log_t *chl) { set_cache(chl, nullptr); }

namespace sq_chl {

// Called with the log mutex held and a reader started. Wakes the thread even if entries are
// buffered, so that it reads on ahead, but blocks only when there is nothing to take.
errstack_t *wait_for_moved(sq_cluster_header_log_t *chl, log_t *log) {
    sq_cluster_header_log_reader_t *r = chl->reader;
    if (r->sleeping) {
        condition_signal(r->condition);
        // Cleared here, not just by the thread, since the loop below would otherwise see the old
        // value and give up before the thread has run.
        r->sleeping = false;
    }
    if (r->filled != 0 || r->error != nullptr)
        return nullptr;
    // Also ends when the thread goes back to sleep without data. An error is left in place for
    // take_prepared to return.
    while (r->filled == 0 && r->error == nullptr && !r->sleeping)
        condition_wait(chl->condition);
    if (chl->statistics != nullptr)
        sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
    return nullptr;
}

// Examines slots from the oldest on and leaves them buffered; the caller passes items plus dead to
// remove_prepared afterwards. With limit 2 and slots live, dead, live, dead it yields 2 items and
// 1 dead, and the last slot is not examined.
errstack_t *take_prepared(sq_cluster_header_log_t *chl, log_t *log, uint64_t limit,
                          std::vector<sq_cluster_header_log_item_t> &items, uint64_t *dead) {
    sq_cluster_header_log_reader_t *r = chl->reader;
    items.clear();
    *dead = 0;
    if (r->error != nullptr) {
        // Ownership passes to the caller, and clearing the field lets the thread read again.
        errstack_t *error = r->error;
        r->error = nullptr;
        return error;
    }
    for (run_t &run : r->runs) {
        run.consumed = 0;
        while (run.consumed < run.count && items.size() < limit) {
            sq_cluster_header_log_item_t item{};
            uint8_t *block = r->buffer.get() + (run.buffer_slot + run.consumed) * r->entry_size;
            if (r->stale[run.buffer_slot + run.consumed] == 0 &&
                prepare_slot(chl, log, run.log_offset + run.consumed, block, &item))
                items.push_back(item);
            else
                ++*dead;
            ++run.consumed;
        }
        if (items.size() >= limit)
            break;
    }
    return nullptr;
}

// Drops the oldest slots. With runs of 3 and 5 and count 4, the first run goes and the second
// starts one slot later with 4 left.
void remove_prepared(sq_cluster_header_log_t *chl, uint64_t count) {
    sq_cluster_header_log_reader_t *r = chl->reader;
    TL_ASSERT(count <= r->filled, "Not enough data to remove.");
    r->filled -= count;
    while (count != 0) {
        run_t &run = r->runs.front();
        // A run used up exactly is removed too, so no empty run stays at the front, where room()
        // looks for the oldest slot.
        if (run.count <= count) {
            count -= run.count;
            r->runs.pop_front();
            continue;
        }
        run.buffer_slot += count;
        run.log_offset += count;
        run.count -= static_cast<uint32_t>(count);
        run.consumed = 0;
        count = 0;
    }
}

// Marks the buffered copies of log slots first to first + count - 1 as stale. A run over slots 10
// to 13 and a range of 5 from slot 12 overlap in 12 and 13, buffer slots +2 and +3. The slots stay
// counted in filled until they are removed as dead.
void forget_prepared(sq_cluster_header_log_t *chl, uint64_t first, uint64_t count) {
    sq_cluster_header_log_reader_t *r = chl->reader;
    if (r == nullptr)
        return;
    for (const run_t &run : r->runs) {
        const uint64_t from = run.log_offset > first ? run.log_offset : first;
        const uint64_t to = run.log_offset + run.count < first + count ? run.log_offset + run.count : first + count;
        for (uint64_t slot = from; slot < to; ++slot)
            r->stale[run.buffer_slot + (slot - run.log_offset)] = 1;
    }
}

uint64_t buffered_slots(const sq_cluster_header_log_t *chl) {
    return chl->reader == nullptr ? 0 : chl->reader->filled;
}

// Moves live entries from the head to the tail until enough of the log is available again or it
// has no live entry.
errstack_t *critical_handler(sq_cluster_header_log_t *chl, log_t *log) {
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Invoking cluster header log critical low space handler.");
    std::vector<sq_cluster_header_log_item_t> items;
    while (chl->head != SQ_CLUSTER_HEADER_LOG_NONE && available(chl) < chl->low) {
        roll_over(chl, log);
        const uint64_t a = available(chl);
        // One write must not pass the end of the log: with 100 entries, tail 95 and 20 available,
        // w is 5.
        const uint64_t to_end = chl->max_entries - chl->tail;
        // A completely full log (head = tail) moves entries over their own slots.
        const uint64_t w = a == 0 ? to_end : (a < to_end ? a : to_end);
        errstack_t *error = wait_for_moved(chl, log);
        uint64_t dead = 0;
        if (error == nullptr)
            error = take_prepared(chl, log, w, items, &dead);
        if (error != nullptr)
            return error;
        if (chl->statistics != nullptr)
            sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
        if (!items.empty()) {
            error = write_run(chl, log, items.data(), items.size(), items.size(), true);
            if (error != nullptr)
                return error;
        }
        // Comes after the write, so a failed write leaves the entries buffered. It also runs when
        // all slots were dead, which keeps the loop advancing.
        remove_prepared(chl, items.size() + dead);
    }
    return nullptr;
}

}  // namespace sq_chl
