#include "threads/tl_deferred_sync.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "platform/plat_os.h"
#include "platform/plat_thread.h"

static constexpr const char *AS_MODULE = "tl_deferred_sync";

namespace {

constexpr uint32_t MAGIC1 = 0x5D3A91C4;
constexpr uint32_t MAGIC2 = 0xA2C56E3B;

enum state_t : int { IDLE, QUEUED, RUNNING, DONE };

}  // namespace

struct tl_deferred_sync_worker_t;

// A thread serving syncs started apart; it ends after a while without work.
struct tl_deferred_sync_apart_t {
    tl_deferred_sync_worker_t *worker = nullptr;
    plat_thread_handle_t handle = 0;
    bool ended = false;
};

// The sync thread of one process and its queue.
struct tl_deferred_sync_worker_t {
    uint64_t pid = 0;
    tl_deferred_sync_worker_t *previous = nullptr;  // the parent's, kept reachable in a forked child
    std::mutex mutex;
    std::condition_variable wake;  // the thread waits here for work
    std::condition_variable done;  // collectors wait here for their sync
    std::deque<tl_deferred_sync_t *> queue;
    std::vector<uint64_t> running;  // tickets of the syncs being run now, by any thread
    bool thread_started = false;
    bool stop = false;    // the thread ends once the queue is empty
    plat_thread_handle_t handle = 0;
    bool forked = false;  // made in a child of a process whose sync thread ran
    // Syncs started apart, served by threads of their own kept for later ones.
    std::condition_variable wake_apart;
    std::deque<tl_deferred_sync_t *> apart_queue;
    std::list<tl_deferred_sync_apart_t> apart_threads;  // joined once ended
    size_t apart_idle = 0;
};

namespace {

using worker_t = tl_deferred_sync_worker_t;

std::atomic<worker_t *> g_worker{nullptr};
std::atomic<bool> g_use_thread{false};
std::atomic<uint64_t> g_next_ticket{1};  // one numbering for every worker: a forked child's stay apart

}  // namespace

struct tl_deferred_sync_t {
    uint32_t magic1 = MAGIC1;
    std::atomic<int> state{IDLE};  // changed under the worker's mutex once queued
    tl_deferred_sync_worker_t *worker = nullptr;  // the worker it was queued on; NULL when run at start
    tl_deferred_sync_run_t run = nullptr;
    void *argument = nullptr;
    errstack_t *result = nullptr;
    std::atomic<uint64_t> ticket{0};  // from its start on a worker until collected, else 0
    bool apart = false;               // queued on the worker's apart threads
    uint32_t magic2 = MAGIC2;
};

namespace {

void check(const tl_deferred_sync_t *sync) {
    TL_ASSERT(sync != nullptr && sync->magic1 == MAGIC1 && sync->magic2 == MAGIC2, "Deferred sync invalid.");
}

// This process's worker. After fork() the parent's worker (its thread did not come
// along, its mutex may be held for ever) is left alone and a new one made. When the
// parent's thread had run, the new one runs its syncs at once: a thread started after
// a multi-threaded fork is not portable (sanitizers refuse it), and such children are
// short-lived tools and tests.
worker_t *current_worker() {
    const uint64_t pid = plat_os_process_id();
    worker_t *w = g_worker.load(std::memory_order_acquire);
    while (w == nullptr || w->pid != pid) {
        auto *fresh = new worker_t;
        fresh->pid = pid;
        fresh->previous = w;
        fresh->forked = w != nullptr && w->thread_started;
        if (g_worker.compare_exchange_strong(w, fresh, std::memory_order_acq_rel))
            return fresh;
        delete fresh;
    }
    return w;
}

// Runs a sync just taken off the queue (`lock` is the worker's mutex, held again on
// return) and leaves its result for the collector.
void run_taken(worker_t *w, tl_deferred_sync_t *sync, std::unique_lock<std::mutex> &lock) {
    const uint64_t ticket = sync->ticket.load();
    sync->state.store(RUNNING);
    w->running.push_back(ticket);
    lock.unlock();
    errstack_t *result = sync->run(sync->argument);
    lock.lock();
    w->running.erase(std::find(w->running.begin(), w->running.end(), ticket));
    sync->result = result;
    sync->state.store(DONE);
    w->done.notify_all();
}

void serve(void *argument) {
    auto *w = static_cast<worker_t *>(argument);
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return !w->queue.empty() || w->stop; });
        if (w->queue.empty())
            return;
        tl_deferred_sync_t *sync = w->queue.front();
        w->queue.pop_front();
        run_taken(w, sync, lock);
    }
}

// How long a thread serving syncs started apart waits for the next before it ends.
constexpr auto kApartIdle = std::chrono::seconds(2);

void serve_apart(void *argument) {
    auto *self = static_cast<tl_deferred_sync_apart_t *>(argument);
    worker_t *w = self->worker;
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->apart_idle += 1;
        w->wake_apart.wait_for(lock, kApartIdle, [w] { return !w->apart_queue.empty() || w->stop; });
        w->apart_idle -= 1;
        if (w->apart_queue.empty()) {
            self->ended = true;  // joined by the next start apart or by turning the thread off
            return;
        }
        tl_deferred_sync_t *sync = w->apart_queue.front();
        w->apart_queue.pop_front();
        run_taken(w, sync, lock);
    }
}

constexpr size_t kApartThreadsMax = 16;

}  // namespace

void tl_deferred_sync_use_thread(bool use) {
    static std::mutex toggling;  // one caller at a time joins the thread
    std::lock_guard<std::mutex> one(toggling);
    worker_t *w = current_worker();
    std::unique_lock<std::mutex> lock(w->mutex);
    g_use_thread.store(use);
    if (use || (!w->thread_started && w->apart_threads.empty()))
        return;
    w->stop = true;
    w->wake.notify_all();
    w->wake_apart.notify_all();
    const bool started = w->thread_started;
    const plat_thread_handle_t handle = w->handle;
    std::list<tl_deferred_sync_apart_t> apart;
    apart.swap(w->apart_threads);
    lock.unlock();
    if (started) {
        const bool joined = plat_thread_join(handle);
        TL_ASSERT(joined, "Unable to join the sync thread.");
    }
    for (const tl_deferred_sync_apart_t &each : apart) {
        const bool joined = plat_thread_join(each.handle);
        TL_ASSERT(joined, "Unable to join a sync thread.");
    }
    lock.lock();
    w->thread_started = false;
    w->stop = false;
}

tl_deferred_sync_t *tl_deferred_sync_create() { return new tl_deferred_sync_t; }

void tl_deferred_sync_destroy(tl_deferred_sync_t *sync) {
    if (sync == nullptr)
        return;
    check(sync);
    errstack_t *error = tl_deferred_sync_collect(sync);
    if (error != nullptr)
        es_destroy(error);
    sync->magic1 = ~MAGIC1;
    sync->magic2 = ~MAGIC2;
    delete sync;
}

namespace {

// Checks a sync about to start and records what it runs: this process's worker.
worker_t *take_start(tl_deferred_sync_t *sync, tl_deferred_sync_run_t run, void *argument) {
    check(sync);
    TL_ASSERT(sync->state.load() == IDLE, "Sync already started.");
    TL_ASSERT(run != nullptr, "NULL sync function.");
    sync->run = run;
    sync->argument = argument;
    return current_worker();
}

// Runs a sync on the caller's thread when no thread serves it (`lock`, the worker's
// mutex, is given up first).
void run_now(tl_deferred_sync_t *sync, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    sync->worker = nullptr;
    sync->result = sync->run(sync->argument);
    sync->state.store(DONE);
}

}  // namespace

void tl_deferred_sync_start(tl_deferred_sync_t *sync, tl_deferred_sync_run_t run, void *argument) {
    worker_t *w = take_start(sync, run, argument);
    std::unique_lock<std::mutex> lock(w->mutex);
    if (!w->thread_started && !w->forked && g_use_thread.load() && !w->stop) {
        uint32_t id = 0;
        w->thread_started = plat_thread_create(0, "stash_sync", serve, w, &w->handle, &id);
    }
    if (!w->thread_started || w->stop) {
        run_now(sync, lock);
        return;
    }
    sync->worker = w;
    sync->ticket.store(g_next_ticket.fetch_add(1));
    sync->state.store(QUEUED);
    w->queue.push_back(sync);
    w->wake.notify_one();
}

void tl_deferred_sync_start_apart(tl_deferred_sync_t *sync, tl_deferred_sync_run_t run, void *argument) {
    worker_t *w = take_start(sync, run, argument);
    std::unique_lock<std::mutex> lock(w->mutex);
    bool served = !w->forked && g_use_thread.load() && !w->stop;
    for (auto it = w->apart_threads.begin(); served && it != w->apart_threads.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        const bool joined = plat_thread_join(it->handle);  // it has returned: no wait
        TL_ASSERT(joined, "Unable to join a sync thread.");
        it = w->apart_threads.erase(it);
    }
    if (served && w->apart_idle <= w->apart_queue.size() && w->apart_threads.size() < kApartThreadsMax) {
        tl_deferred_sync_apart_t &fresh = w->apart_threads.emplace_back();
        fresh.worker = w;
        uint32_t id = 0;
        if (!plat_thread_create(0, "sync_apart", serve_apart, &fresh, &fresh.handle, &id))
            w->apart_threads.pop_back();
    }
    served = served && !w->apart_threads.empty();
    if (!served) {
        run_now(sync, lock);
        return;
    }
    sync->worker = w;
    sync->apart = true;
    sync->state.store(QUEUED);
    w->apart_queue.push_back(sync);
    w->wake_apart.notify_one();
}

bool tl_deferred_sync_pending(const tl_deferred_sync_t *sync) {
    check(sync);
    return sync->state.load() != IDLE;
}

errstack_t *tl_deferred_sync_collect(tl_deferred_sync_t *sync) {
    check(sync);
    if (sync->state.load() == IDLE)
        return nullptr;
    worker_t *w = sync->worker;
    if (w != nullptr && w->pid != plat_os_process_id()) {
        // Started by the parent of this forked process: what its thread did is unknown.
        if (sync->state.load() != DONE)
            sync->result = sync->run(sync->argument);
    } else if (w != nullptr) {
        std::unique_lock<std::mutex> lock(w->mutex);
        if (sync->state.load() == QUEUED) {
            std::deque<tl_deferred_sync_t *> &queue = sync->apart ? w->apart_queue : w->queue;
            queue.erase(std::find(queue.begin(), queue.end(), sync));
            run_taken(w, sync, lock);
        } else {
            w->done.wait(lock, [sync] { return sync->state.load() == DONE; });
        }
    }
    errstack_t *result = sync->result;
    sync->result = nullptr;
    sync->worker = nullptr;
    sync->ticket.store(0);
    sync->apart = false;
    sync->state.store(IDLE);
    return result;
}

uint64_t tl_deferred_sync_ticket(const tl_deferred_sync_t *sync) {
    check(sync);
    return sync->ticket.load();
}

void tl_deferred_sync_await(uint64_t ticket) {
    if (ticket == 0)
        return;
    worker_t *w = current_worker();
    std::unique_lock<std::mutex> lock(w->mutex);
    // A queued sync stays valid while queued: its collector takes it off under this
    // mutex first, and waits for it once another thread runs it.
    const auto queued = std::find_if(w->queue.begin(), w->queue.end(),
                                     [ticket](const tl_deferred_sync_t *s) { return s->ticket.load() == ticket; });
    if (queued != w->queue.end()) {
        tl_deferred_sync_t *sync = *queued;
        w->queue.erase(queued);
        run_taken(w, sync, lock);
        return;
    }
    w->done.wait(lock, [w, ticket] {
        return std::find(w->running.begin(), w->running.end(), ticket) == w->running.end();
    });
}
