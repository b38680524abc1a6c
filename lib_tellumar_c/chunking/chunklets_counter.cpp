/*
 * Tracks progress through one buffer as two counts, cut and hashed, and lets threads sleep until a
 * count or the end of the cut is reached. All sleepers share one condition, so each wait sits in a
 * loop that tests its own state again after waking. Before sleeping, a waiter lowers a threshold
 * to the count it needs; the update that reaches it puts the mark back and wakes everyone, and
 * those still short register again. Between buffers, a reset lets the other waiters leave before
 * it zeroes the counts.
 */
#include "chunking/chunklets_counter.h"

#include <new>

#include "base/assertion.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "chunklets_counter";

namespace {

// Registers the caller as a waiter. REQUIRES the counter mutex.
void enter(chunklets_counter_t *counter) { ++counter->waiters; }

// Unregisters the caller; a resetter left alone is woken. REQUIRES the counter mutex.
void leave(chunklets_counter_t *counter) {
    // The resetter is counted too, so one remaining waiter means only the resetter is left.
    --counter->waiters;
    if (counter->resetting != 0 && counter->waiters == 1)
        condition_broadcast(counter->condition);
}

// Lowers a threshold to `count` (a count above every reachable one changes nothing).
void lower(uint32_t *threshold, uint64_t count) {
    // With a threshold of 12, a waiter needing 8 lowers it to 8, while one needing 20 leaves it at
    // 12.
    if (count < *threshold)
        *threshold = static_cast<uint32_t>(count);
}

// The count that makes index i present; indices no count reaches map to the mark.
uint64_t count_for(uint64_t i) { return i < CHUNKLETS_COUNTER_NO_THRESHOLD ? i + 1 : CHUNKLETS_COUNTER_NO_THRESHOLD; }

// After a hashed count change: wakes the hash waiters once their smallest count is
// reached. REQUIRES the counter mutex.
void hashed_changed(chunklets_counter_t *counter, uint32_t hashed) {
    // Say two threads wait for counts 5 and 9, so the threshold is 5. At 5 the mark returns and
    // both wake; the first leaves, and the second finds its count missing and lowers the threshold
    // to 9 before sleeping again.
    if (hashed >= counter->hash_threshold) {
        counter->hash_threshold = CHUNKLETS_COUNTER_NO_THRESHOLD;
        condition_broadcast(counter->condition);
    }
}

}  // namespace

errstack_t *chunklets_counter_create(log_t *log, chunklets_counter_t **out) {
    *out = nullptr;
    tl_mutex_t *mutex = nullptr;
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "Chunklets counter mutex.");
    if (error != nullptr) {
        es_push(error, "Error creating chunklets counter.");
        return error;
    }
    condition_t *condition = nullptr;
    error = sq_wrap_condition_create(log, mutex, &condition);
    if (error != nullptr) {
        // The condition is made over the mutex, so the mutex comes first and is the one thing to
        // undo here.
        tl_mutex_destroy(mutex);
        es_push(error, "Error creating chunklets counter.");
        return error;
    }
    auto *counter = new (mem_alloc(sizeof(chunklets_counter_t))) chunklets_counter_t{};
    counter->magic1 = CHUNKLETS_COUNTER_MAGIC1;
    counter->mutex = mutex;
    counter->condition = condition;
    // Both marks must be in place before the reset below, which asserts them; the zeros left by
    // construction would fail.
    counter->parse_threshold = CHUNKLETS_COUNTER_NO_THRESHOLD;
    counter->hash_threshold = CHUNKLETS_COUNTER_NO_THRESHOLD;
    counter->magic2 = CHUNKLETS_COUNTER_MAGIC2;
    // Needs the magic words and the mutex set above, and it is what makes the new counter idle.
    chunklets_counter_reset(counter);
    *out = counter;
    return nullptr;
}

void chunklets_counter_destroy(chunklets_counter_t *counter) {
    chunklets_counter_check(counter);
    TL_ASSERT(counter->waiters == 0, "Destroying chunklets counter with waiters.");
    condition_destroy(counter->condition);
    tl_mutex_destroy(counter->mutex);
    counter->magic1 = CHUNKLETS_COUNTER_DEAD1;
    counter->magic2 = CHUNKLETS_COUNTER_DEAD2;
    counter->~chunklets_counter_t();
    mem_free(counter);
}

void chunklets_counter_check(const chunklets_counter_t *counter) {
    if (counter == nullptr) {
        TL_FAIL("Chunklets counter is NULL.");
        return;
    }
    TL_ASSERT(counter->magic1 == CHUNKLETS_COUNTER_MAGIC1, "Chunklets counter MAG1.");
    TL_ASSERT(counter->magic2 == CHUNKLETS_COUNTER_MAGIC2, "Chunklets counter MAG2.");
}

void chunklets_counter_reset(chunklets_counter_t *counter) {
    chunklets_counter_check(counter);
    tl_mutex_lock(counter->mutex);
    // The resetter registers itself, so other threads are present exactly while the waiter count
    // is above 1.
    enter(counter);
    counter->resetting = 1;
    // Nothing here ends the waits of others: their counts must be reached or the cut must end.
    // With two waiters and the resetter the count is 3; the first to leave makes it 2 and wakes
    // nobody, the second makes it 1 and broadcasts.
    while (counter->waiters > 1)
        condition_wait(counter->condition);
    // Whoever satisfies a waiter puts the mark back before the broadcast, so with every other
    // waiter gone both thresholds should hold it again.
    TL_ASSERT(counter->parse_threshold == CHUNKLETS_COUNTER_NO_THRESHOLD, "Parse count waiter exists.");
    TL_ASSERT(counter->hash_threshold == CHUNKLETS_COUNTER_NO_THRESHOLD, "Hash count waiter exists.");
    TL_ASSERT(counter->idle_waiters == 0, "Idle waiters exist.");
    counter->parsed.store(0, std::memory_order_release);
    counter->hashed.store(0, std::memory_order_release);
    counter->idle = 1;
    counter->resetting = 0;
    --counter->waiters;
    tl_mutex_unlock(counter->mutex);
}

void chunklets_counter_set_idle(chunklets_counter_t *counter, bool idle) {
    tl_mutex_lock(counter->mutex);
    counter->idle = idle ? 1 : 0;
    // Threads waiting for a parsed count are among the idle waiters. They must be woken here,
    // since the index they want may never be cut, and their threshold is dropped because none of
    // them will sleep for it again.
    if (idle && counter->idle_waiters != 0) {
        counter->parse_threshold = CHUNKLETS_COUNTER_NO_THRESHOLD;
        condition_broadcast(counter->condition);
    }
    tl_mutex_unlock(counter->mutex);
}

void chunklets_counter_add_parsed(chunklets_counter_t *counter, uint32_t n) {
    tl_mutex_lock(counter->mutex);
    TL_ASSERT(counter->idle == 0, "Incrementing parse count while parser is idle.");
    const uint32_t before = counter->parsed.load(std::memory_order_relaxed);
    // The top value is the no-threshold mark: counts stay below it.
    TL_ASSERT(n < CHUNKLETS_COUNTER_NO_THRESHOLD - before, "Parse count overflow.");
    // From 0xFFFFFFF0 the check above admits n up to 14, which gives 0xFFFFFFFE, so the sum
    // neither wraps nor equals the mark.
    const uint32_t parsed = before + n;
    counter->parsed.store(parsed, std::memory_order_release);
    // Compared with >= because one call may add several chunklets and jump past the threshold:
    // from 6, adding 4 satisfies a waiter for 8.
    if (parsed >= counter->parse_threshold) {
        counter->parse_threshold = CHUNKLETS_COUNTER_NO_THRESHOLD;
        condition_broadcast(counter->condition);
    }
    tl_mutex_unlock(counter->mutex);
}

void chunklets_counter_add_hashed(chunklets_counter_t *counter, uint32_t n) {
    tl_mutex_lock(counter->mutex);
    const uint32_t before = counter->hashed.load(std::memory_order_relaxed);
    // Written as a subtraction so that a large n cannot wrap the sum; it relies on the hashed
    // count never being above the parsed count.
    TL_ASSERT(n <= counter->parsed.load(std::memory_order_relaxed) - before,
              "Hashed count greater than parsed count.");
    const uint32_t hashed = before + n;
    counter->hashed.store(hashed, std::memory_order_release);
    hashed_changed(counter, hashed);
    tl_mutex_unlock(counter->mutex);
}

void chunklets_counter_raise_hashed(chunklets_counter_t *counter, uint32_t count) {
    tl_mutex_lock(counter->mutex);
    TL_ASSERT(count <= counter->parsed.load(std::memory_order_relaxed), "Hashed count greater than parsed count.");
    // If a report of 128 arrives before one of 64, the second changes nothing and the count stays
    // at 128.
    if (count > counter->hashed.load(std::memory_order_relaxed)) {
        counter->hashed.store(count, std::memory_order_release);
        hashed_changed(counter, count);
    }
    tl_mutex_unlock(counter->mutex);
}

void chunklets_counter_wait_idle(chunklets_counter_t *counter, bool all_hashed) {
    chunklets_counter_check(counter);
    tl_mutex_lock(counter->mutex);
    enter(counter);
    while (counter->idle == 0) {
        // Raised only around the sleep, which releases the mutex, so that
        // chunklets_counter_set_idle can tell whether a broadcast is needed.
        ++counter->idle_waiters;
        condition_wait(counter->condition);
        --counter->idle_waiters;
    }
    if (all_hashed) {
        // Idle: the parsed count stays as it is until the next buffer.
        for (;;) {
            const uint32_t parsed = counter->parsed.load(std::memory_order_relaxed);
            if (counter->hashed.load(std::memory_order_relaxed) == parsed)
                break;
            // Asks for the full parsed count, so hash updates short of it do not wake this thread
            // on its own account. An empty buffer has 0 of 0 hashed and never gets here.
            lower(&counter->hash_threshold, parsed);
            condition_wait(counter->condition);
        }
    }
    // The wait for hashes releases the mutex, so another buffer could have been started meanwhile;
    // that would show here as a counter no longer idle.
    TL_ASSERT(counter->idle != 0 && (!all_hashed || counter->hashed.load(std::memory_order_relaxed) ==
                                                        counter->parsed.load(std::memory_order_relaxed)),
              "Postconditions violated.");
    leave(counter);
    tl_mutex_unlock(counter->mutex);
}

bool chunklets_counter_wait_parsed(chunklets_counter_t *counter, uint64_t i) {
    // The acquire load pairs with the release store of the count, so what the cutting thread wrote
    // before counting chunklet i is visible without the mutex.
    if (i < counter->parsed.load(std::memory_order_acquire))
        return true;
    chunklets_counter_check(counter);
    tl_mutex_lock(counter->mutex);
    enter(counter);
    bool found = true;
    while (i >= counter->parsed.load(std::memory_order_relaxed)) {
        // Tested only after the count, so a chunklet cut just before the end is still found: with
        // 10 cut and the counter idle, index 9 gives true and index 10 false.
        if (counter->idle != 0) {
            found = false;
            break;
        }
        // An index no count can reach leaves the threshold alone; the end of the cut
        // wakes the waiter all the same.
        lower(&counter->parse_threshold, count_for(i));
        // Counting as an idle waiter is what gets this thread woken when the cut ends short of
        // index i.
        ++counter->idle_waiters;
        condition_wait(counter->condition);
        --counter->idle_waiters;
    }
    leave(counter);
    tl_mutex_unlock(counter->mutex);
    return found;
}

// Unlike chunklets_counter_wait_parsed, this loop does not look at the idle state, so the end of
// the cut does not release a thread waiting for an index that was never cut.
void chunklets_counter_wait_hashed(chunklets_counter_t *counter, uint64_t i) {
    if (i < counter->hashed.load(std::memory_order_acquire))
        return;
    chunklets_counter_check(counter);
    TL_ASSERT(i < CHUNKLETS_COUNTER_NO_THRESHOLD, "Chunklet index out of range.");
    tl_mutex_lock(counter->mutex);
    enter(counter);
    while (i >= counter->hashed.load(std::memory_order_relaxed)) {
        // Repeated on every round, because the wake-up that ended the last sleep may have put the
        // mark back.
        lower(&counter->hash_threshold, count_for(i));
        condition_wait(counter->condition);
    }
    leave(counter);
    tl_mutex_unlock(counter->mutex);
}

bool chunklets_counter_ready(chunklets_counter_t *counter, uint64_t i, bool with_next) {
    const uint64_t hashed = counter->hashed.load(std::memory_order_acquire);
    const uint64_t parsed = counter->parsed.load(std::memory_order_acquire);
    // With 5 cut and 4 hashed, index 3 is ready even with its successor, as 4 < 5, while index 4
    // fails the next test for want of its hash.
    if (i < hashed && (!with_next || i + 1 < parsed))
        return true;
    if (i < parsed && i >= hashed)
        return false;  // its hash is still to come
    // Chunklet i is hashed but i + 1 not cut, or i itself not cut: only the end of the
    // cut answers without a wait.
    chunklets_counter_check(counter);
    // The idle flag is a plain field, not an atomic like the counts, so it is read under the
    // mutex. The lock is held just for that read and never for a wait on the condition.
    tl_mutex_lock(counter->mutex);
    const bool ended = counter->idle != 0;
    tl_mutex_unlock(counter->mutex);
    return ended;
}

uint32_t chunklets_counter_parsed(const chunklets_counter_t *counter) {
    return counter->parsed.load(std::memory_order_acquire);
}

// Loading in the other order could pair an old parsed count with a newer hashed one, such as 5 cut
// and 7 hashed, if work went on between the two loads.
void chunklets_counter_counts(const chunklets_counter_t *counter, uint32_t *parsed, uint32_t *hashed) {
    *hashed = counter->hashed.load(std::memory_order_acquire);
    *parsed = counter->parsed.load(std::memory_order_acquire);
}
