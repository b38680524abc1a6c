// The chunklets counter: how many chunklets of the current buffer are cut (parsed)
// and how many have their digest stored (hashed), with waits on both.
//
// The counter is idle when the cutting of the current buffer is finished or none
// started. Counts, thresholds and waiter bookkeeping sit under "Chunklets counter
// mutex." and one condition; the counts are also read without it, atomically. A
// count change wakes the waiters only when it reaches the smallest count one of them
// asked for (the threshold), so cutting and hashing rarely broadcast. Safe for any
// number of threads. Broken invariants are assertions of module "chunklets_counter".
#pragma once

#include <atomic>
#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

struct condition_t;
struct log_t;
struct tl_mutex_t;

constexpr uint32_t CHUNKLETS_COUNTER_MAGIC1 = 0xAEBB9453;
constexpr uint32_t CHUNKLETS_COUNTER_MAGIC2 = 0xBF375A03;
constexpr uint32_t CHUNKLETS_COUNTER_DEAD1 = 0x51446BAC;
constexpr uint32_t CHUNKLETS_COUNTER_DEAD2 = 0x40C8A5FC;

// Threshold value meaning that no waiter asked for a count.
constexpr uint32_t CHUNKLETS_COUNTER_NO_THRESHOLD = 0xFFFFFFFF;

struct chunklets_counter_t {
    uint32_t magic1;
    std::atomic<uint32_t> hashed;  // chunklets whose digest is stored
    std::atomic<uint32_t> parsed;  // chunklets cut
    tl_mutex_t *mutex;             // "Chunklets counter mutex."
    condition_t *condition;
    uint8_t idle;                  // cutting of the current buffer finished, or none started
    uint64_t idle_waiters;         // threads waiting on idle or on a parsed count
    uint32_t parse_threshold;      // smallest parsed count a waiter needs
    uint32_t hash_threshold;       // smallest hashed count a waiter needs
    uint64_t waiters;              // threads inside a wait (a resetter included)
    uint8_t resetting;
    uint32_t magic2;
};

// A new counter, reset and so idle, into `*out` (the caller destroys it). When the
// condition cannot be made the mutex is destroyed and the error gets "Error creating
// chunklets counter."; `*out` is then NULL.
[[nodiscard]] errstack_t *chunklets_counter_create(log_t *log, chunklets_counter_t **out);
// REQUIRES: no waiters.
void chunklets_counter_destroy(chunklets_counter_t *counter);
// Asserts "Chunklets counter is NULL.", "Chunklets counter MAG1.", "Chunklets counter
// MAG2." in order.
void chunklets_counter_check(const chunklets_counter_t *counter);

// Waits until every other waiter has left, then zeroes both counts and makes the
// counter idle. Asserts "Parse count waiter exists.", "Hash count waiter exists.",
// "Idle waiters exist." when waiter state is left behind.
void chunklets_counter_reset(chunklets_counter_t *counter);
// Busy (false) while a buffer is cut; idle (true) wakes the idle waiters.
void chunklets_counter_set_idle(chunklets_counter_t *counter, bool idle);
// Counts n more chunklets cut. Asserts "Incrementing parse count while parser is
// idle." on an idle counter and "Parse count overflow." past 2^32 - 2.
void chunklets_counter_add_parsed(chunklets_counter_t *counter, uint32_t n);
// Counts n more chunklets hashed ("Hashed count greater than parsed count." when the
// result would pass the parsed count).
void chunklets_counter_add_hashed(chunklets_counter_t *counter, uint32_t n);
// Raises the hashed count to `count` when it is lower (hash threads report the length
// of the hashed prefix this way; stale reports do nothing).
void chunklets_counter_raise_hashed(chunklets_counter_t *counter, uint32_t count);

// Waits until idle and, with `all_hashed`, until hashed = parsed. Asserts
// "Postconditions violated." when woken in any other state.
void chunklets_counter_wait_idle(chunklets_counter_t *counter, bool all_hashed);
// True once chunklet i is cut (at once, without the lock, when it is); false when the
// cutting finished without reaching it.
bool chunklets_counter_wait_parsed(chunklets_counter_t *counter, uint64_t i);
// Waits until chunklet i's hash is counted (hashed > i). The caller makes sure it
// will be: chunklet i must be cut or be going to be.
void chunklets_counter_wait_hashed(chunklets_counter_t *counter, uint64_t i);

// Whether chunklet i's hash, and with `with_next` whether chunklet i + 1 is cut or the
// cut ended before it, are there now: the waits for them would return at once.
bool chunklets_counter_ready(chunklets_counter_t *counter, uint64_t i, bool with_next);

uint32_t chunklets_counter_parsed(const chunklets_counter_t *counter);
// Both counts; the hashed count is read first, so it never exceeds the parsed count
// read with it.
void chunklets_counter_counts(const chunklets_counter_t *counter, uint32_t *parsed, uint32_t *hashed);
