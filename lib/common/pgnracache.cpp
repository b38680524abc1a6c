// Write-behind and read-ahead caches over a file's storage IO path.
#include "pgnracache.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "com_util.h"
#include "log.h"

// Work on a helper thread of a cache: one store of the write-behind cache, or one window
// of the read-ahead cache read in pieces whose progress the owner may wait for.
struct pgnracache_job_t {
    std::thread thread;
    // Window reads: the back end this job reads through.
    read_ahead_cb_t read_cb = nullptr;
    void *cookie = nullptr;
    int status = 0;  // of the finished work; read after the join
    // A window being read (offset UINT64_MAX: none): `ready` bytes of it are in `into`.
    uint8_t *into = nullptr;
    uint64_t offset = UINT64_MAX;
    std::mutex mutex;  // guards ready and done
    std::condition_variable progress;
    uint64_t ready = 0;
    bool done = true;
    bool ended_short = false;  // the back end gave less than asked: the image ends there
    // Set by the owner when the rest of the window is not wanted: the read ends after the
    // piece in progress, keeping what came in.
    std::atomic<bool> stop{false};

    // ENOMEM when no thread could be started (the work is then not done).
    int start(std::function<int()> work) {
        status = 0;
        try {
            thread = std::thread([this, work = std::move(work)] { status = work(); });
        } catch (const std::exception &) {
            return ENOMEM;
        }
        return 0;
    }
    int wait() {
        if (thread.joinable()) thread.join();
        return status;
    }
    // Window reads: the helper thread publishes its progress, the owner waits for it.
    void publish(uint64_t bytes, bool finished) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready = bytes;
            done = finished;
        }
        progress.notify_all();
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    // Bytes ready once at least `need` are or the read has ended; *finished tells which.
    uint64_t wait_for(uint64_t need, bool *finished) {
        std::unique_lock<std::mutex> lock(mutex);
        progress.wait(lock, [&] { return ready >= need || done; });
        *finished = done;
        return ready;
    }
};

// Blocks of random reads: block-aligned runs of the image, at most PGNRACACHE_RANDOM_BUDGET
// bytes together, found by offset (a few hundred of them: a scan of a list per read cost more
// than the rest of the cache) and dropped oldest first. Runs may overlap: a run is read from
// a block no run held, up to the end of the read.
struct pgnracache_blocks_t {
    struct Block {
        uint64_t offset;
        uint64_t length;  // short where the image ends
        std::unique_ptr<uint8_t[]> data;
    };
    std::list<Block> list;  // newest first
    std::map<uint64_t, std::list<Block>::iterator> by_offset;
    uint64_t bytes = 0;  // the blocks' lengths together

    // A block holding offset o, or end().
    std::list<Block>::iterator holding(uint64_t o) {
        auto it = by_offset.upper_bound(o);
        // A run starts at most PGNRACACHE_RANDOM_RUN bytes before the offsets it holds.
        while (it != by_offset.begin()) {
            --it;
            if (o - it->first >= PGNRACACHE_RANDOM_RUN) break;
            if (o - it->first < it->second->length) return it->second;
        }
        return list.end();
    }
    // The block holding offset o, made the newest; null when none.
    Block *find(uint64_t o) {
        const auto it = holding(o);
        if (it == list.end()) return nullptr;
        list.splice(list.begin(), list, it);
        return &list.front();
    }
    // Adds the newest block (taking `data`), dropping the oldest ones past the budget and one
    // at the same offset (two readers may have read it at once); null when memory ran out
    // (`data` then stays the caller's).
    Block *add(uint64_t offset, uint64_t length, std::unique_ptr<uint8_t[]> &data) {
        if (const auto same = by_offset.find(offset); same != by_offset.end()) {
            bytes -= same->second->length;
            list.erase(same->second);
            by_offset.erase(same);
        }
        while (!list.empty() && bytes + length > PGNRACACHE_RANDOM_BUDGET) {
            bytes -= list.back().length;
            by_offset.erase(list.back().offset);
            list.pop_back();
        }
        try {
            list.push_front({offset, length, nullptr});
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        try {
            by_offset.emplace(offset, list.begin());
        } catch (const std::bad_alloc &) {
            list.pop_front();
            return nullptr;
        }
        list.front().data = std::move(data);
        bytes += length;
        return &list.front();
    }
    void clear() {
        list.clear();
        by_offset.clear();
        bytes = 0;
    }
};

// The back ends random reads choose from: [0] the first, [1] the second (while usable), then
// the added ones; each with the region it read last and the read count at that time.
// The added ones serve nothing else, so a read through one of them may run without the owner's
// lock (read_ahead_cache_read_unlocking): it is then `busy`, and `released` is signalled when
// it is done.
struct pgnracache_random_t {
    struct BackEnd {
        read_ahead_cb_t cb = nullptr;  // the added ones'; the first two's are the cache's
        void *cookie = nullptr;
        uint64_t region = UINT64_MAX;
        uint64_t used = 0;
        bool failed = false;
        bool busy = false;
    };
    std::vector<BackEnd> ends = std::vector<BackEnd>(2);
    uint64_t reads = 0;
    uint32_t out = 0;      // reads running without the owner's lock
    uint32_t waiting = 0;  // reads waiting for an added back end (the lock let go meanwhile)
    uint32_t quiescing = 0;  // owners waiting in read_ahead_cache_quiesce
    std::condition_variable released;
};

namespace {

constexpr const char *kReadName = "read_ahead_cache_read_gp";
// Reads this close to the end of the previous one count as sequential: the kernel's
// concurrent read-ahead requests may arrive slightly out of order.
constexpr uint64_t kSequentialSlack = 1 << 20;

// The background store: waits for the one in flight, whose failure sticks.
int wait_background(write_behind_cache_t *cache) {
    if (cache->job == nullptr) return cache->failed;
    if (const int rc = cache->job->wait(); rc != 0 && cache->failed == 0) {
        PGN_LOG(PGN_LOG_ERROR, "Write Behind Cache: a background store failed: %s\n", std::strerror(rc));
        cache->failed = rc;
    }
    cache->job->status = 0;
    return cache->failed;
}

// ---- The memory all caches share ----------------------------------------------------------

std::atomic<uint64_t> g_memory_limit{pgnracache_default_memory_limit()};
std::atomic<uint64_t> g_memory_held{0};

// Takes `bytes` of the shared memory if the caches stay within the limit with them, or
// whatever they hold when `anyway` (a cache's smallest buffers). False: nothing taken.
bool take_memory(uint64_t bytes, bool anyway = false) {
    uint64_t held = g_memory_held.load(std::memory_order_relaxed);
    do {
        if (!anyway && held + bytes > g_memory_limit.load(std::memory_order_relaxed)) return false;
    } while (!g_memory_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

std::atomic<int64_t> g_last_trim_ms{0};

// Memory given back: when the caches hold none, the heap's free pages go back to the system
// (at most once a second: a trim walks every arena). glibc serves windows from its heaps once
// it has freed a few, and kept 780 MB after 300 files read at once were closed.
void give_memory(uint64_t bytes) {
    if (bytes == 0 || g_memory_held.fetch_sub(bytes, std::memory_order_relaxed) != bytes) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = g_last_trim_ms.load(std::memory_order_relaxed);
    if (now - last < 1000 || !g_last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    malloc_trim(0);
}

// The smallest buffer a write-behind run starts with; it doubles as the run grows.
constexpr uint64_t kFirstWriteBuffer = PGNRACACHE_MIN_RUN;

// Grows the buffer (keeping the held bytes) to hold at least `need` bytes, at most the cache's
// size, as far as the shared memory allows. *limit is the run the buffer may hold now: the
// cache's size, or, when the memory is taken, the buffer it has (the first one at least).
// 0 or ENOMEM (the buffer and what it holds unchanged).
int reserve(write_behind_cache_t *cache, uint64_t need, uint64_t *limit) {
    *limit = cache->size;
    if (cache->capacity >= need) return 0;
    const uint64_t grown = cache->capacity > cache->size / 2 ? cache->size : 2 * cache->capacity;
    uint64_t capacity = std::min(cache->size, std::max({need, grown, kFirstWriteBuffer}));
    if (!take_memory(capacity - cache->capacity)) {
        if (cache->capacity > 0) {
            *limit = cache->capacity;
            return 0;
        }
        capacity = std::min(cache->size, kFirstWriteBuffer);
        take_memory(capacity, true);
        *limit = capacity;
    }
    auto *bigger = static_cast<uint8_t *>(std::realloc(cache->buffer, capacity));
    if (bigger == nullptr) {
        give_memory(capacity - cache->capacity);
        PGN_LOG(PGN_LOG_ERROR, "Write Behind Cache: no memory for a buffer of %llu bytes\n",
                (unsigned long long)capacity);
        return ENOMEM;
    }
    cache->buffer = bigger;
    cache->capacity = capacity;
    return 0;
}

// Gives both buffers back (nothing may be held or in flight).
void release_buffers(write_behind_cache_t *cache) {
    std::free(cache->buffer);
    std::free(cache->spare);
    give_memory(cache->capacity + cache->spare_capacity);
    cache->buffer = cache->spare = nullptr;
    cache->capacity = cache->spare_capacity = 0;
}

// Stores the held run on this thread. On failure the bytes the callback reported taken leave
// the run (the rest stays held for a retry).
int store_run(write_behind_cache_t *cache) {
    cache->taken = 0;
    const int rc = cache->write_cb(cache->buffer, cache->start_offset, cache->fill, cache->cookie);
    const uint64_t taken = std::min(cache->taken, cache->fill);
    cache->taken = 0;
    if (rc == 0) {
        cache->start_offset = cache->end_offset = cache->start_offset + cache->fill;
        cache->fill = 0;
        return 0;
    }
    if (taken > 0) {
        std::memmove(cache->buffer, cache->buffer + taken, cache->fill - taken);
        cache->fill -= taken;
        cache->start_offset += taken;
    }
    return rc;
}

// Writes the held bytes through the callback; on success the cache is empty at their end.
int write_held(write_behind_cache_t *cache) {
    if (cache->fill == 0) return 0;
    if (cache->job != nullptr) {
        // Hands the held run to the helper thread once the store before it is done.
        if (const int rc = wait_background(cache); rc != 0) return rc;
        uint8_t *full = cache->buffer;
        const uint64_t offset = cache->start_offset, length = cache->fill;
        const int started = cache->job->start(
            [cache, full, offset, length] { return cache->write_cb(full, offset, length, cache->cookie); });
        if (started == 0) {
            cache->storing_start = offset;
            cache->storing_end = offset + length;
            cache->buffer = cache->spare;
            cache->spare = full;
            std::swap(cache->capacity, cache->spare_capacity);
            cache->start_offset = cache->end_offset = offset + length;
            cache->fill = 0;
            return 0;
        }
        // No thread: store on this one.
    }
    return store_run(cache);
}

// Bytes a window read asks the back end for at a time: the reader may use each piece as soon
// as it is in. A window the reader waits for starts with a small piece, doubled up to the
// full size, so that the first read does not wait for a whole piece.
constexpr uint64_t kWindowPiece = 2 << 20;
constexpr uint64_t kFirstPiece = PGNRACACHE_INLINE_READ;

// Starts reading the window of `size` bytes at `at` into `into` on `job`'s thread.
// False when no thread could be started.
bool start_window(read_ahead_cache_t *cache, pgnracache_job_t *job, uint8_t *into, uint64_t at) {
    job->into = into;
    job->offset = at;
    job->ready = 0;
    job->done = false;
    job->stop.store(false, std::memory_order_relaxed);
    job->ended_short = false;
    const uint64_t size = std::min(cache->size, UINT64_MAX - at);
    const uint64_t first = into == cache->buffer ? kFirstPiece : kWindowPiece;
    const int rc = job->start([job, into, at, size, first] {
        uint64_t done = 0, piece = first;
        int status = 0;
        while (done < size && !job->stop.load(std::memory_order_relaxed)) {
            const uint64_t want = std::min(piece, size - done);
            piece = std::min(2 * piece, kWindowPiece);
            uint64_t got = 0;
            status = job->read_cb(into + done, at + done, want, job->cookie, &got);
            if (status != 0) break;
            done += got;
            if (got < want) {  // the image ends here
                job->ended_short = true;
                break;
            }
            if (done < size) job->publish(done, false);
        }
        job->publish(done, true);
        return status;
    });
    if (rc != 0) {
        job->offset = UINT64_MAX;
        job->done = true;
    }
    return rc == 0;
}

bool busy(const pgnracache_job_t *job) { return job != nullptr && job->offset != UINT64_MAX; }

// The job reading the current window in place (the window then starts where it reads), or
// null.
pgnracache_job_t *current_job(const read_ahead_cache_t *cache) {
    for (pgnracache_job_t *job : {cache->job, cache->job2, cache->job3})
        if (busy(job) && job->into == cache->buffer) {
            COM_ASSERT(job->offset == cache->start_offset, "read-ahead window moved while read");
            return job;
        }
    return nullptr;
}

// The job holding (or reading) the prefetched window in the spare buffer, or null.
pgnracache_job_t *prefetch_job(const read_ahead_cache_t *cache) {
    for (pgnracache_job_t *job : {cache->job, cache->job2, cache->job3})
        if (busy(job) && job->into == cache->spare) return job;
    return nullptr;
}

// The job holding (or reading) the window after the prefetched one, in spare2, or null.
pgnracache_job_t *prefetch2_job(const read_ahead_cache_t *cache) {
    if (cache->spare2 == nullptr) return nullptr;
    for (pgnracache_job_t *job : {cache->job, cache->job2, cache->job3})
        if (busy(job) && job->into == cache->spare2) return job;
    return nullptr;
}

bool second_usable(const read_ahead_cache_t *cache) { return cache->job2 != nullptr && cache->second_failed == 0; }
bool third_usable(const read_ahead_cache_t *cache) { return cache->job3 != nullptr && cache->third_failed == 0; }

// Ends one job's work: a window read in place becomes the plain current window (its status
// returned), a prefetched one stays for take_prefetched unless `drop`. With `stop` the read
// ends after its piece in progress.
int settle_job(read_ahead_cache_t *cache, pgnracache_job_t *job, bool drop, bool stop = false) {
    if (!busy(job)) return 0;
    if (stop || (drop && job->into != cache->buffer)) job->stop.store(true, std::memory_order_relaxed);
    const int rc = job->wait();
    if (job->into == cache->buffer) {
        cache->end_offset = cache->start_offset + job->ready;
        if (rc == 0 && job->ended_short) cache->image_end = cache->end_offset;
        job->offset = UINT64_MAX;
    } else if (drop) {
        job->offset = UINT64_MAX;
    }
    return rc;
}

// settle_job for both jobs; the status of the window read in place.
int settle(read_ahead_cache_t *cache, bool drop, bool stop = false) {
    if (cache == nullptr) return 0;
    int rc = 0;
    for (pgnracache_job_t *job : {cache->job, cache->job2, cache->job3}) {
        const bool in_place = busy(job) && job->into == cache->buffer;
        const int status = settle_job(cache, job, drop, stop);
        if (in_place) rc = status;
    }
    return rc;
}

// Makes the prefetched window the current one when it starts at o (it may still be read);
// false otherwise, a prefetch of another range being dropped.
bool take_prefetched(read_ahead_cache_t *cache, uint64_t o) {
    pgnracache_job_t *job = prefetch_job(cache);
    if (job == nullptr) {
        settle_job(cache, prefetch2_job(cache), true);  // the window after one that was dropped
        return false;
    }
    if (job->offset != o) {
        settle_job(cache, job, true);
        settle_job(cache, prefetch2_job(cache), true);
        return false;
    }
    // The current window's buffer becomes the spare (or, with a second prefetched window
    // behind, the buffer that window moves out of): its read ends first.
    settle_job(cache, current_job(cache), false, true);
    if (cache->spare2 != nullptr) {
        uint8_t *freed = cache->buffer;
        cache->buffer = cache->spare;
        cache->spare = cache->spare2;  // a window read into spare2 is now the prefetched one
        cache->spare2 = freed;
    } else {
        std::swap(cache->buffer, cache->spare);
    }
    cache->start_offset = cache->end_offset = o;
    return true;
}

// Starts reading the window after the prefetched one into spare2 through a free back end,
// the third preferred: three windows then come in at once. Nothing without a usable third
// back end, a prefetched window, or a free job.
void start_prefetch2(read_ahead_cache_t *cache) {
    if (!third_usable(cache) || prefetch2_job(cache) != nullptr) return;
    const pgnracache_job_t *first = prefetch_job(cache);
    if (first == nullptr || first->offset > UINT64_MAX - 2 * cache->size) return;
    if (first->offset + cache->size >= cache->size_hint) return;  // past the known end
    pgnracache_job_t *free_job = nullptr;
    if (!busy(cache->job3)) {
        free_job = cache->job3;
    } else if (second_usable(cache) && !busy(cache->job2)) {
        free_job = cache->job2;
    } else if (!busy(cache->job)) {
        free_job = cache->job;
    }
    if (free_job != nullptr) start_window(cache, free_job, cache->spare2, first->offset + cache->size);
}

// Starts reading the window after the current one. With one back end only once the current
// window is in whole; with a second one while it still comes in, the two reads side by side.
// Nothing when the image ends in the current window, or no job is free.
void start_prefetch(read_ahead_cache_t *cache) {
    if (cache->job == nullptr || cache->eof) return;
    pgnracache_job_t *current = current_job(cache);
    // A window read in place that has come in whole ends here, not at the read that first
    // needs its end: the next window then follows it at once.
    if (current != nullptr && current->finished()) {
        settle_job(cache, current, false);
        current = nullptr;
    }
    if (prefetch_job(cache) != nullptr) {
        start_prefetch2(cache);
        return;
    }
    if (cache->start_offset > UINT64_MAX - 2 * cache->size) return;
    if (cache->start_offset + cache->size >= cache->size_hint) return;  // past the known end
    pgnracache_job_t *free_job = nullptr;
    if (second_usable(cache) && !busy(cache->job2)) {
        free_job = cache->job2;
    } else if (!busy(cache->job)) {
        free_job = cache->job;
    }
    if (free_job == nullptr && third_usable(cache) && !busy(cache->job3)) free_job = cache->job3;
    if (free_job == nullptr || (current == nullptr && cache->end_offset - cache->start_offset != cache->size) ||
        (current != nullptr && !second_usable(cache) && !third_usable(cache)))
        return;
    start_window(cache, free_job, cache->spare, cache->start_offset + cache->size);
    start_prefetch2(cache);
}

// Fills the missing offset o of a prefetching cache: from the window read in place (waiting
// for the piece that holds o), from a prefetched window starting at o, or from a new window
// read in place. 0 with *eof set when the image ends at o; else 0 once o is in the window, or
// the back end's status. A window the second back end failed to read is read again through
// the first, which alone is used from then on.
int fill_prefetching(read_ahead_cache_t *cache, uint64_t o, bool *eof) {
    *eof = false;
    for (;;) {
        pgnracache_job_t *job = current_job(cache);
        if (job != nullptr && o >= cache->start_offset && o - cache->start_offset < cache->size) {
            bool finished = false;
            const uint64_t ready = job->wait_for(o - cache->start_offset + 1, &finished);
            cache->end_offset = cache->start_offset + ready;
            if (finished) {
                const int rc = settle_job(cache, job, false);
                if (o < cache->end_offset) return 0;
                if (rc != 0 && job == cache->job2) {
                    PGN_LOG(PGN_LOG_WARNING, "%s: the second read-ahead connection failed (%s); reading through "
                            "the first alone\n", kReadName, std::strerror(rc));
                    cache->second_failed = 1;
                    continue;
                }
                if (rc != 0 && job == cache->job3) {
                    PGN_LOG(PGN_LOG_WARNING, "%s: the third read-ahead connection failed (%s); reading through "
                            "the others\n", kReadName, std::strerror(rc));
                    cache->third_failed = 1;
                    continue;
                }
                if (rc != 0) return rc;
                *eof = true;  // the window ended short: the image ends there
                return 0;
            }
            return 0;
        }
        if (job != nullptr) settle_job(cache, job, false, true);  // the reader moved elsewhere
        // At or past the size the owner knows, or where a window came back short: nothing to
        // ask for.
        if (o >= cache->size_hint || o == cache->image_end) {
            *eof = true;
            return 0;
        }
        if (take_prefetched(cache, o)) continue;
        settle(cache, true, true);
        cache->start_offset = cache->end_offset = o;
        // The rest of a small image: read here, without a helper thread. Fewer bytes than
        // asked mean the image ends there.
        if (o < cache->size_hint && cache->size_hint - o <= std::min(PGNRACACHE_INLINE_READ, cache->size)) {
            const uint64_t want = cache->size_hint - o;
            uint64_t got = 0;
            if (const int rc = cache->read_cb(cache->buffer, o, want, cache->cookie, &got); rc != 0) return rc;
            cache->end_offset = o + got;
            if (got < want) cache->image_end = cache->end_offset;
            *eof = got == 0;
            return 0;
        }
        if (!start_window(cache, cache->job, cache->buffer, o)) {
            // No thread: read on this one.
            uint64_t got = 0;
            if (const int rc = cache->read_cb(cache->buffer, o, cache->size, cache->cookie, &got); rc != 0) return rc;
            cache->end_offset = o + got;
            *eof = got == 0;
            return 0;
        }
    }
}

// True when a block of random reads holds offset o.
bool block_holds(const read_ahead_cache_t *cache, uint64_t o) {
    return cache->blocks != nullptr && cache->blocks->holding(o) != cache->blocks->list.end();
}

// Reads one block of random reads through an added back end without the owner's lock (see
// read_ahead_cache_read_unlocking). Only the added back ends serve here: the first two also
// store and read windows, under the lock. The choice: a free one that reads the region
// already; else one not used yet (a region read by several readers at once so gets a back
// end per reader); else, when a busy one reads the region, that one once it is free (moving
// a back end to another region restarts its retrieve, which costs the storage server a
// reload of the BLOB's chunk list, several times what waiting for one block costs); else a
// free one whose region another back end keeps open too (a spare: moving it closes no
// region), else the free one that read longest ago. All busy: the read waits for one. A back
// end that fails is not used again and the block is read through another added one; with
// none left the failure is the read's (the first back end may be storing by then). *tried
// tells whether an added back end was there to try.
int read_block_unlocked(read_ahead_cache_t *cache, uint8_t *into, uint64_t base, uint64_t size, uint64_t *got,
                        std::unique_lock<std::mutex> &lock, bool *tried) {
    pgnracache_random_t *r = cache->random;
    auto &ends = r->ends;
    const uint64_t region = base / cache->random_region;
    const auto any_usable = [&] {
        return std::any_of(ends.begin() + 2, ends.end(), [](const auto &e) { return !e.failed; });
    };
    // Another usable added back end keeps end i's region open.
    const auto shared = [&](size_t i) {
        for (size_t j = 2; j < ends.size(); j++)
            if (j != i && !ends[j].failed && ends[j].region == ends[i].region) return true;
        return false;
    };
    *tried = false;
    int rc = 0;
    while (any_usable()) {
        size_t which = ends.size(), unused = ends.size(), oldest = ends.size(), spare = ends.size();
        bool region_busy = false;
        for (size_t i = 2; i < ends.size() && which == ends.size(); i++) {
            if (ends[i].failed) continue;
            if (ends[i].busy) {
                region_busy = region_busy || ends[i].region == region;
            } else if (ends[i].region == region) {
                which = i;
            } else if (ends[i].region == UINT64_MAX) {
                if (unused == ends.size()) unused = i;
            } else if (oldest == ends.size() || ends[i].used < ends[oldest].used) {
                oldest = i;
            }
        }
        if (which == ends.size()) which = unused;
        if (which == ends.size() && !region_busy) {
            for (size_t i = 2; i < ends.size(); i++)
                if (!ends[i].failed && !ends[i].busy && shared(i) &&
                    (spare == ends.size() || ends[i].used < ends[spare].used))
                    spare = i;
            which = spare != ends.size() ? spare : oldest;
        }
        if (which == ends.size()) {
            r->waiting++;
            r->released.wait(lock);
            // A quiesce waits for the waiting ones too. Only the last one tells it: waiters
            // waking each other would spin while the back ends stay busy.
            if (--r->waiting == 0 && r->quiescing > 0) r->released.notify_all();
            continue;
        }
        *tried = true;
        auto &e = ends[which];
        e.region = region;
        e.used = ++r->reads;
        e.busy = true;
        r->out++;
        const read_ahead_cb_t cb = e.cb;
        void *cookie = e.cookie;
        lock.unlock();
        *got = 0;
        rc = cb(into, base, size, cookie, got);
        lock.lock();
        // `ends` does not change size once reads are made: e is still the same entry.
        e.busy = false;
        r->out--;
        if (rc == 0) {
            r->released.notify_all();
            return 0;
        }
        PGN_LOG(PGN_LOG_WARNING, "%s: random-read connection %zu failed (%s); its reads go through the others\n",
                kReadName, which, std::strerror(rc));
        e.failed = true;
        e.region = UINT64_MAX;
        r->released.notify_all();  // a reader waiting for an added one may have none left
    }
    *got = 0;
    return rc;
}

// Reads one block of random reads through the back end chosen by its region (see
// read_ahead_cache_set_random_region): the one that read the region last, else the one that
// read longest ago. A block a back end other than the first fails to read is read again
// through the first; the failed one is not used again. With the owner's lock given, the
// added back ends serve without it (read_block_unlocked) while any of them works.
int read_block(read_ahead_cache_t *cache, uint8_t *into, uint64_t base, uint64_t size, uint64_t *got,
               std::unique_lock<std::mutex> *lock) {
    pgnracache_random_t *r = cache->random;
    if (cache->random_region == 0 || r == nullptr) return cache->read_cb(into, base, size, cache->cookie, got);
    if (lock != nullptr) {
        bool tried = false;
        const int rc = read_block_unlocked(cache, into, base, size, got, *lock, &tried);
        if (tried) return rc;
    }
    auto &ends = r->ends;
    const auto usable = [&](size_t i) { return i == 0 || (i == 1 ? second_usable(cache) : !ends[i].failed); };
    const uint64_t region = base / cache->random_region;
    size_t which = ends.size();
    for (size_t i = 0; i < ends.size() && which == ends.size(); i++)
        if (usable(i) && ends[i].region == region) which = i;
    if (which == ends.size()) {
        // Ties go to the earlier one (connections are made at first use), and the first is
        // taken only when it read longest ago: it reads the windows too.
        for (size_t i = 1; i < ends.size(); i++)
            if (usable(i) && (which == ends.size() || ends[i].used < ends[which].used)) which = i;
        if (which == ends.size() || ends[0].used < ends[which].used) which = 0;
    }
    ends[which].region = region;
    ends[which].used = ++r->reads;
    if (which == 0) return cache->read_cb(into, base, size, cache->cookie, got);
    const read_ahead_cb_t cb = which == 1 ? cache->job2->read_cb : ends[which].cb;
    void *cookie = which == 1 ? cache->job2->cookie : ends[which].cookie;
    const int rc = cb(into, base, size, cookie, got);
    if (rc == 0) return 0;
    if (which == 1) {
        PGN_LOG(PGN_LOG_WARNING, "%s: the second read-ahead connection failed (%s); reading through the first alone\n",
                kReadName, std::strerror(rc));
        cache->second_failed = 1;
    } else {
        PGN_LOG(PGN_LOG_WARNING, "%s: random-read connection %zu failed (%s); its reads go through the first\n",
                kReadName, which, std::strerror(rc));
        ends[which].failed = true;
    }
    ends[which].region = UINT64_MAX;
    ends[0].region = region;
    *got = 0;
    return cache->read_cb(into, base, size, cache->cookie, got);
}

// A random read: n bytes at o from the blocks around them; the blocks it misses are read as
// one run through a back end (helper work is stopped first: the first two back ends serve one
// caller at a time), so that a read costs one retrieve of about its own length. With the
// owner's lock given, the run may come in without it (read_block): it is kept as a block only
// when no write or truncation came meanwhile, else it serves this read alone (the read then
// ran beside the change, and either contents are its answer). *read is short only where the
// image ends. The back end's status, or ENOMEM.
int read_random(read_ahead_cache_t *cache, uint8_t *p, uint64_t o, uint64_t n, uint64_t *read,
                std::unique_lock<std::mutex> *lock) {
    if (cache->blocks == nullptr) cache->blocks = new (std::nothrow) pgnracache_blocks_t;
    if (cache->blocks == nullptr) return ENOMEM;
    while (n > 0) {
        const pgnracache_blocks_t::Block *block = cache->blocks->find(o);
        pgnracache_blocks_t::Block own{};
        if (block == nullptr) {
            settle(cache, true, true);
            const uint64_t base = o - o % PGNRACACHE_RANDOM_BLOCK;
            // From o's block to the end of the block of the last byte wanted, at most a run.
            const uint64_t last = std::min(o + (std::min(n, PGNRACACHE_RANDOM_RUN) - 1),
                                           UINT64_MAX - PGNRACACHE_RANDOM_BLOCK);
            const uint64_t size = std::min(last - last % PGNRACACHE_RANDOM_BLOCK + PGNRACACHE_RANDOM_BLOCK - base,
                                           PGNRACACHE_RANDOM_RUN);
            std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
            if (data == nullptr) return ENOMEM;
            uint64_t got = 0;
            const uint64_t generation = cache->generation;
            if (const int rc = read_block(cache, data.get(), base, size, &got, lock); rc != 0) return rc;
            if (o - base >= got) break;  // the image ends before o
            if (cache->generation == generation) block = cache->blocks->add(base, got, data);
            if (block == nullptr) {  // a write came meanwhile, or no memory to keep it
                own = {base, got, std::move(data)};
                block = &own;
            }
        }
        const uint64_t inner = o - block->offset;
        const uint64_t k = std::min(n, block->length - inner);
        std::memcpy(p, block->data.get() + inner, k);
        *read += k;
        o += k;
        p += k;
        n -= k;
        // A block that ends off the grid ends where the image does.
        if (n > 0 && (block->offset + block->length) % PGNRACACHE_RANDOM_BLOCK != 0) break;
    }
    return 0;
}

// The blocks go, and a block of a read running without the owner's lock is not kept.
void drop_blocks(read_ahead_cache_t *cache) {
    if (cache == nullptr) return;
    cache->generation++;
    if (cache->blocks != nullptr) cache->blocks->clear();
}

// A read served by blocks rather than windows: far from the previous read and outside the
// window (and the window being read in place), or in a block already read.
bool random_read(const read_ahead_cache_t *cache, uint64_t o, uint64_t n) {
    if (n == 0 || cache->has_read == 0) return false;
    const bool in_window = (o >= cache->start_offset && o < cache->end_offset) ||
                           (current_job(cache) != nullptr && o >= cache->start_offset &&
                            o - cache->start_offset < cache->size);
    if (in_window) return false;
    const uint64_t gap = o > cache->last_end ? o - cache->last_end : cache->last_end - o;
    if (gap > kSequentialSlack || block_holds(cache, o)) return true;
    return cache->random_streak >= PGNRACACHE_RANDOM_STREAK && o != cache->last_end;
}

// The window buffers, at the first read: the current window's, the prefetched one's with
// prefetch, and the one after it with a third back end (one added later comes with the read
// after). Their size is the cache's, or for a file the owner knows to be smaller, the power of
// two that holds it (PGNRACACHE_MIN_WINDOW at the least): the many small files a backup reads
// at once then leave the shared memory to the large ones. Past the shared limit it is halved
// as far as it takes (to PGNRACACHE_MIN_WINDOW at the least); it stays the cache's window
// size, also when the file grows. 0 or ENOMEM (no window added).
int allocate_windows(read_ahead_cache_t *cache) {
    uint8_t **const buffers[] = {&cache->buffer, &cache->spare, &cache->spare2};
    const bool wanted[] = {true, cache->job != nullptr, cache->job3 != nullptr};
    uint64_t missing = 0;
    for (size_t i = 0; i < 3; i++) missing += wanted[i] && *buffers[i] == nullptr ? 1 : 0;
    if (missing == 0) return 0;
    uint64_t size = cache->size;
    if (cache->buffer == nullptr) {
        if (cache->size_hint < size) size = std::max(PGNRACACHE_MIN_WINDOW, std::bit_ceil(cache->size_hint));
        size = std::min(size, cache->size);
        bool taken = take_memory(missing * size);
        for (; !taken && size / 2 >= PGNRACACHE_MIN_WINDOW; taken = take_memory(missing * size)) size /= 2;
        if (!taken) take_memory(missing * size, true);
        if (size < cache->size)
            PGN_LOG(PGN_LOG_DEBUG, "%s: windows of %llu bytes: the caches hold %llu of %llu bytes\n", kReadName,
                    (unsigned long long)size, (unsigned long long)pgnracache_memory_held(),
                    (unsigned long long)pgnracache_memory_limit());
        cache->size = size;
    } else {
        take_memory(missing * size, true);  // the window size is set
    }
    bool made[3] = {};
    for (size_t i = 0; i < 3; i++) {
        if (!wanted[i] || *buffers[i] != nullptr) continue;
        *buffers[i] = static_cast<uint8_t *>(std::malloc(size));
        made[i] = *buffers[i] != nullptr;
        if (made[i]) continue;
        PGN_LOG(PGN_LOG_ERROR, "%s: no memory for a window of %llu bytes\n", kReadName, (unsigned long long)size);
        for (size_t j = 0; j < i; j++) {
            if (!made[j]) continue;
            std::free(*buffers[j]);
            *buffers[j] = nullptr;
        }
        give_memory(missing * size);
        return ENOMEM;
    }
    cache->windows_held += missing * size;
    return 0;
}

void log_read_failure(uint64_t o, uint64_t n, int rc) {
    PGN_LOG(PGN_LOG_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadName, (long long)o,
            (long long)n, rc);
    PGN_LOG(PGN_LOG_ERROR, "%s: retval=%d\n", kReadName, rc);
}

}  // namespace

write_behind_cache_t *write_behind_cache_create(uint64_t size, write_behind_cb_t cb, void *cookie) {
    auto *cache = new (std::nothrow) write_behind_cache_t{cb, cookie, nullptr, size, 0, 0, 0, nullptr, nullptr, 0, 0, 0};
    if (cache == nullptr) {
        PGN_LOG(PGN_LOG_ERROR, "Failed to initialize Write Behind Cache: %s\n", std::strerror(ENOMEM));
        return nullptr;
    }
    return cache;
}

namespace {

// Both caches: waits for the helper thread's work, then frees buffers and record.
template <typename Cache>
void free_cache(Cache *cache) {
    if (cache == nullptr) return;
    if (cache->job != nullptr) cache->job->wait();
    delete cache->job;
    std::free(cache->spare);
    std::free(cache->buffer);
    delete cache;
}

// Both caches: a second buffer and the helper thread's job, once.
template <typename Cache>
int start_job(Cache *cache) {
    if (cache == nullptr) return EINVAL;
    if (cache->job != nullptr) return 0;
    // The second buffer comes with its first use.
    cache->job = new (std::nothrow) pgnracache_job_t;
    if (cache->job == nullptr) return ENOMEM;
    if constexpr (std::is_same_v<Cache, read_ahead_cache_t>) {
        cache->job->read_cb = cache->read_cb;
        cache->job->cookie = cache->cookie;
    }
    return 0;
}

}  // namespace

void write_behind_cache_free(write_behind_cache_t *cache) {
    if (cache == nullptr) return;
    const uint64_t held = cache->capacity + cache->spare_capacity;
    free_cache(cache);
    give_memory(held);
}

int write_behind_cache_start_background(write_behind_cache_t *cache) { return start_job(cache); }

int write_behind_cache_wait(write_behind_cache_t *cache) { return cache != nullptr ? wait_background(cache) : 0; }

read_ahead_cache_t *read_ahead_cache_create(uint64_t size, read_ahead_cb_t cb, void *cookie) {
    auto *cache = new (std::nothrow) read_ahead_cache_t{cb, cookie, nullptr, size, 0, 0, 0, nullptr, nullptr, 0};
    if (cache == nullptr) {
        PGN_LOG(PGN_LOG_ERROR, "Failed to initialize Read Ahead Cache: %s\n", std::strerror(ENOMEM));
        return nullptr;
    }
    return cache;
}

void read_ahead_cache_free(read_ahead_cache_t *cache) {
    if (cache == nullptr) return;
    settle(cache, true, true);
    const uint64_t held = cache->windows_held;
    delete cache->job2;
    delete cache->job3;
    std::free(cache->spare2);
    delete cache->blocks;
    delete cache->random;
    free_cache(cache);
    give_memory(held);
}

int read_ahead_cache_start_prefetch(read_ahead_cache_t *cache) { return start_job(cache); }

void read_ahead_cache_wait(read_ahead_cache_t *cache) { settle(cache, false); }

void read_ahead_cache_stop(read_ahead_cache_t *cache) { settle(cache, false, true); }

uint64_t read_ahead_cache_random_bytes(const read_ahead_cache_t *cache) {
    return cache != nullptr && cache->blocks != nullptr ? cache->blocks->bytes : 0;
}

void read_ahead_cache_set_random_region(read_ahead_cache_t *cache, uint64_t bytes) {
    if (cache == nullptr) return;
    cache->random_region = bytes;
    if (cache->random == nullptr) cache->random = new (std::nothrow) pgnracache_random_t;
}

int read_ahead_cache_add_random_back_end(read_ahead_cache_t *cache, read_ahead_cb_t cb, void *cookie) {
    if (cache == nullptr || cb == nullptr) return EINVAL;
    if (cache->random == nullptr) cache->random = new (std::nothrow) pgnracache_random_t;
    if (cache->random == nullptr) return ENOMEM;
    auto &ends = cache->random->ends;
    if (ends.size() >= PGNRACACHE_RANDOM_BACK_ENDS) return ENOSPC;
    try {
        ends.push_back({cb, cookie});
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

int read_ahead_cache_add_back_end(read_ahead_cache_t *cache, read_ahead_cb_t cb, void *cookie) {
    if (cache == nullptr || cache->job == nullptr || cb == nullptr) return EINVAL;
    if (cache->job3 != nullptr) return EEXIST;
    if (cache->job2 != nullptr) {
        // The third: its own buffer for the window after the prefetched one, allocated with
        // the cache's first read.
        cache->job3 = new (std::nothrow) pgnracache_job_t;
        if (cache->job3 == nullptr) return ENOMEM;
        cache->job3->read_cb = cb;
        cache->job3->cookie = cookie;
        return 0;
    }
    cache->job2 = new (std::nothrow) pgnracache_job_t;
    if (cache->job2 == nullptr) return ENOMEM;
    cache->job2->read_cb = cb;
    cache->job2->cookie = cookie;
    return 0;
}

int write_behind_cache_write_gp(write_behind_cache_t *cache, const void *data, uint64_t o, uint64_t n) {
    if (cache == nullptr) return EINVAL;
    // Bytes of a failed background store are gone: nothing more is taken.
    if (cache->failed != 0) return cache->failed;
    const auto *p = static_cast<const uint8_t *>(data);
    if (o != cache->end_offset) {
        if (const int rc = write_held(cache); rc != 0) return rc;
        cache->fill = 0;
        cache->start_offset = cache->end_offset = o;
    }
    if (n > cache->size) {
        // Larger than the cache: no copy, straight through after the held bytes.
        if (const int rc = write_held(cache); rc != 0) return rc;
        if (const int rc = wait_background(cache); rc != 0) return rc;
        if (const int rc = cache->write_cb(p, o, n, cache->cookie); rc != 0) return rc;
        cache->start_offset = cache->end_offset = o + n;
        return 0;
    }
    if (n == 0) return EINVAL;
    // Runs of the cache's size; of the buffer it has while the shared memory is taken.
    while (n > 0) {
        uint64_t limit = 0;
        if (const int rc = reserve(cache, std::min(cache->size, cache->fill + n), &limit); rc != 0) return rc;
        if (cache->fill == limit) {
            if (const int rc = write_held(cache); rc != 0) return rc;
            continue;
        }
        const uint64_t part = std::min(n, limit - cache->fill);
        std::memcpy(cache->buffer + cache->fill, p, part);
        cache->fill += part;
        cache->end_offset += part;
        p += part;
        n -= part;
        if (cache->fill == limit) {
            if (const int rc = write_held(cache); rc != 0) return rc;
        }
    }
    return 0;
}

int write_behind_cache_flush(write_behind_cache_t *cache) {
    if (cache == nullptr) return 0;
    if (const int rc = wait_background(cache); rc != 0) return rc;
    // The last run is stored on this thread: the caller waits for it anyway.
    if (cache->fill > 0) {
        if (const int rc = cache->job == nullptr ? write_held(cache) : store_run(cache); rc != 0) return rc;
    }
    release_buffers(cache);
    return 0;
}

void write_behind_cache_taken(write_behind_cache_t *cache, uint64_t n) {
    if (cache != nullptr) cache->taken = n;
}

uint64_t write_behind_cache_held(const write_behind_cache_t *cache) { return cache != nullptr ? cache->fill : 0; }

uint64_t pgnracache_default_memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const uint64_t eighth = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 8 : 0;
    return std::clamp<uint64_t>(eighth, 256ull << 20, 1ull << 30);
}

void pgnracache_set_memory_limit(uint64_t bytes) { g_memory_limit.store(bytes, std::memory_order_relaxed); }

uint64_t pgnracache_memory_limit() { return g_memory_limit.load(std::memory_order_relaxed); }

uint64_t pgnracache_memory_held() { return g_memory_held.load(std::memory_order_relaxed); }

namespace {

int read_ahead(read_ahead_cache_t *cache, void *buffer, uint64_t o, uint64_t n, uint64_t *read,
               std::unique_lock<std::mutex> *lock) {
    if (cache == nullptr) return EINVAL;
    *read = 0;
    if (const int rc = allocate_windows(cache); rc != 0) return rc;
    auto *p = static_cast<uint8_t *>(buffer);
    const uint64_t asked = o;
    bool by_blocks = false;  // served by the blocks of random reads
    if (!(cache->eof && o >= cache->end_offset)) {
        if (n > cache->size) {
            // Larger than the cache: straight into the caller's buffer, the window untouched.
            settle(cache, false);  // the back end serves one caller at a time
            if (const int rc = cache->read_cb(p, o, n, cache->cookie, read); rc != 0) {
                log_read_failure(o, n, rc);
                return rc;
            }
        } else if (random_read(cache, asked, n)) {
            by_blocks = true;
            if (const int rc = read_random(cache, p, o, n, read, lock); rc != 0) {
                log_read_failure(o, n, rc);
                return rc;
            }
        } else {
            if (o < cache->start_offset) {
                settle(cache, false);  // a window read in place ends before it is dropped
                PGN_LOG(PGN_LOG_TRACE,
                        "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                        kReadName, (long long)o, (long long)cache->start_offset, (long long)cache->end_offset,
                        (long long)n, unsigned(cache->eof));
                cache->eof = 0;
                cache->start_offset = cache->end_offset = 0;
            }
            if (n == 0) {
                PGN_LOG(PGN_LOG_ERROR, "%s: retval=%d\n", kReadName, EINVAL);
                return EINVAL;
            }
            for (;;) {
                PGN_LOG(PGN_LOG_TRACE, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                        kReadName, (long long)o, (long long)cache->start_offset, (long long)cache->end_offset,
                        (long long)n, unsigned(cache->eof));
                if ((o < cache->start_offset || o >= cache->end_offset) && cache->job != nullptr) {
                    bool at_end = false;
                    if (const int rc = fill_prefetching(cache, o, &at_end); rc != 0) {
                        log_read_failure(o, cache->size, rc);
                        return rc;
                    }
                    if (!at_end) continue;
                    cache->eof = 1;
                    break;
                }
                if (o < cache->start_offset || o >= cache->end_offset) {
                    uint64_t got = 0;
                    if (const int rc = cache->read_cb(cache->buffer, o, cache->size, cache->cookie, &got); rc != 0) {
                        log_read_failure(o, cache->size, rc);
                        return rc;
                    }
                    cache->start_offset = o;
                    cache->end_offset = o + got;
                    if (got > 0) continue;
                    cache->eof = 1;
                    break;
                }
                const uint64_t k = std::min(n, cache->end_offset - o);
                std::memcpy(p, cache->buffer + (o - cache->start_offset), k);
                *read += k;
                if (k == n || cache->eof) break;
                n -= k;
                o += k;
                p += k;
            }
        }
    }
    PGN_LOG(PGN_LOG_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", kReadName,
            (long long)cache->start_offset, (long long)cache->end_offset, (long long)*read, unsigned(cache->eof));
    const uint64_t gap = asked > cache->last_end ? asked - cache->last_end : cache->last_end - asked;
    const bool sequential = gap <= kSequentialSlack;
    cache->last_end = asked + *read;
    cache->has_read = 1;
    if (by_blocks) {
        if (cache->random_streak < UINT32_MAX) cache->random_streak++;
    } else {
        cache->random_streak = 0;
    }
    // Reads among the blocks of random reads fetch no window: the one after the current
    // window lies elsewhere.
    if (sequential && !by_blocks) start_prefetch(cache);
    return 0;
}

}  // namespace

int read_ahead_cache_read_gp(read_ahead_cache_t *cache, void *buffer, uint64_t o, uint64_t n, uint64_t *read) {
    return read_ahead(cache, buffer, o, n, read, nullptr);
}

int read_ahead_cache_read_unlocking(read_ahead_cache_t *cache, void *buffer, uint64_t o, uint64_t n, uint64_t *read,
                                   std::unique_lock<std::mutex> &lock) {
    return read_ahead(cache, buffer, o, n, read, &lock);
}

uint32_t read_ahead_cache_unlocked_reads(const read_ahead_cache_t *cache) {
    return cache != nullptr && cache->random != nullptr ? cache->random->out + cache->random->waiting : 0;
}

void read_ahead_cache_quiesce(read_ahead_cache_t *cache, std::unique_lock<std::mutex> &lock) {
    if (cache == nullptr || cache->random == nullptr) return;
    pgnracache_random_t *r = cache->random;
    r->quiescing++;
    r->released.wait(lock, [r] { return r->out == 0 && r->waiting == 0; });
    r->quiescing--;
}

void read_ahead_cache_set_size_hint(read_ahead_cache_t *cache, uint64_t size) {
    if (cache != nullptr) cache->size_hint = size;
}

void read_ahead_cache_invalidate_for_write(read_ahead_cache_t *cache, uint64_t o, uint64_t n) {
    settle(cache, true, true);
    drop_blocks(cache);
    if (cache != nullptr) cache->image_end = cache->size_hint = UINT64_MAX;
    if (cache == nullptr || n == 0 || o > UINT64_MAX - n || cache->start_offset >= o + n) return;
    if (o >= cache->end_offset || o + n < cache->end_offset) {
        cache->start_offset = cache->end_offset = 0;
    } else {
        cache->end_offset = o;
    }
    cache->eof = 0;
}

void read_ahead_cache_invalidate_for_truncate(read_ahead_cache_t *cache, uint64_t z) {
    settle(cache, true, true);
    drop_blocks(cache);
    if (cache != nullptr) cache->image_end = cache->size_hint = UINT64_MAX;
    if (cache == nullptr || z == UINT64_MAX || cache->start_offset == UINT64_MAX) return;
    cache->eof = 0;
    if (z < cache->end_offset) {
        cache->end_offset = z;
    } else {
        cache->start_offset = cache->end_offset = 0;
    }
}
