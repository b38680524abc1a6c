// A group sync: callers that need the same thing made durable (a file's writes, a
// directory's entries, a B+ tree's changes) share one sync call. Each caller counts
// its changes once they are done (`tl_sync_group_t::changed`) and then asks for a
// sync that covers them; whoever finds no sync running leads one for everybody, the
// others wait for it. A caller returns only after a sync that began after its
// changes returned: true when that sync succeeded, false when it failed (every caller
// waiting for a failed sync is told so; a caller that comes later runs a fresh one).
// A sync already done since the caller's last change is not repeated.
//
// Changes may also be announced while on their way (`arriving`, then `arrived` once
// counted or given up): a leader that holds what keeps changes out can let those
// announced before it in first (`arrivals_mark`, `await_arrivals`), so that they
// share its sync instead of each finding it running and needing the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

class tl_sync_group_t {
public:
    // Counts a change that is complete; the result is a ticket covering it and every
    // change counted before.
    uint64_t changed() { return changes_.fetch_add(1) + 1; }
    // A ticket covering every change counted so far.
    uint64_t ticket() const { return changes_.load(); }

    // Makes the changes up to `ticket` durable with `run` (a callable returning true
    // on success), run by this caller or shared with another's. A `run` that takes a
    // `uint64_t &` gets the ticket its sync covers (the changes counted when it was
    // called) and may raise it to `ticket()` once it holds what keeps further changes
    // out (the lock under which they are made and counted), so that changes made
    // while it waited for that are covered too.
    template <typename Run>
    bool sync(uint64_t ticket, Run &&run) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t failures_seen = failures_;
        for (;;) {
            if (synced_ >= ticket)
                return true;
            // A sync that began after our changes failed while we waited.
            if (failures_ != failures_seen && failed_start_ >= ticket)
                return false;
            if (!running_)
                break;
            done_.wait(lock);
        }
        running_ = true;
        uint64_t start = changes_.load();
        lock.unlock();
        bool ok = false;
        if constexpr (std::is_invocable_v<Run, uint64_t &>)
            ok = run(start);
        else
            ok = run();
        lock.lock();
        running_ = false;
        if (ok) {
            if (start > synced_)
                synced_ = start;
        } else {
            failed_start_ = start;
            failures_ += 1;
        }
        done_.notify_all();
        return ok;
    }

    // A sync run outside `sync`, holding what keeps changes out, succeeded and covered
    // the changes up to `covered`: callers waiting for those return, and later callers
    // with no newer change need not run one.
    void note_synced(uint64_t covered) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (covered > synced_)
            synced_ = covered;
        done_.notify_all();
    }

    // A change on its way. Every call is matched by one `arrived`.
    void arriving() {
        std::lock_guard<std::mutex> lock(arrivals_mutex_);
        arrivals_begun_ += 1;
    }
    // The change announced by `arriving` is counted, or will not be made.
    void arrived() {
        std::lock_guard<std::mutex> lock(arrivals_mutex_);
        arrivals_ended_ += 1;
        arrived_.notify_all();
    }
    // A mark for the changes on their way now, 0 when there are none.
    uint64_t arrivals_mark() {
        std::lock_guard<std::mutex> lock(arrivals_mutex_);
        return arrivals_begun_ > arrivals_ended_ ? arrivals_begun_ : 0;
    }
    // Waits until as many changes have arrived as were announced at `mark` (those
    // announced later are not waited for). The caller must not hold anything those
    // changes need on their way.
    void await_arrivals(uint64_t mark) {
        std::unique_lock<std::mutex> lock(arrivals_mutex_);
        arrived_.wait(lock, [&] { return arrivals_ended_ >= mark; });
    }

private:
    // Starts at 1: a new group owes a sync for whatever came before it.
    std::atomic<uint64_t> changes_{1};
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    uint64_t synced_ = 0;
    uint64_t failed_start_ = 0;
    uint64_t failures_ = 0;
    std::mutex arrivals_mutex_;
    std::condition_variable arrived_;
    uint64_t arrivals_begun_ = 0;
    uint64_t arrivals_ended_ = 0;
};
