// Index cache: owns the cycle cache of every index cycle, the pool of mutexes through
// which callers hold cycles (cycle n uses mutex n mod IndexMutexCount_), the count of
// cycles per cache mode and the roll-over that moves cycles to cheaper modes (Memory or
// Compact to Hybrid, Hybrid to Disk) one per request when memory runs low.
//
// Concurrency: the cache mutex guards adding and removing cycles, the modes, the
// counters, the scan position, the report flags and the memory estimate; it is held
// briefly and never while waiting for a cycle's mutex. Published cycles never move, so
// check-out finds its cycle without the cache mutex and takes only the cycle's mutex.
// A caller owns a cycle from check-out to check-in.
// Mutexes are shared modulo the pool size and are not recursive: a thread must never
// hold two cycles whose numbers are congruent modulo the pool size (locking the second
// asserts "Attempt to lock locked mutex ..."). Results are NULL or a new error stack
// owned by the caller. Misuse is an assertion of module "sq_index_cache".
#pragma once

#include <cstdint>

#include "index/sq_cycle_cache.h"
#include "index/sq_cycle_mode.h"

struct errstack_t;
struct sq_cycle_t;
struct sq_index_cache_t;

constexpr uint32_t SQ_INDEX_CACHE_MAGIC1 = 0xD8F12032;
constexpr uint32_t SQ_INDEX_CACHE_MAGIC2 = 0xE2840497;
constexpr uint32_t SQ_INDEX_CACHE_DEAD1 = 0x270EDFCD;
constexpr uint32_t SQ_INDEX_CACHE_DEAD2 = 0x1D7BFB68;

// A new empty cache over `context` (copied; its log, settings, statistics, disk cache
// and array must outlive the cache) whose cycles start in `mode` (0..4). The caller's.
sq_index_cache_t *sq_index_cache_create(const sq_cycle_context_t *context, uint32_t mode);
// Destroys every cycle cache (none may be checked out) and the cache. No cycle held.
void sq_index_cache_destroy(sq_index_cache_t *cache);
// Asserts "sq_index_cache_check: NULL.", "sq_index_cache_check: Mag1.", "sq_index_cache_check: Mag2.".
void sq_index_cache_check(const sq_index_cache_t *cache);
// The context every cycle operation of this cache takes.
const sq_cycle_context_t *sq_index_cache_get_context(const sq_index_cache_t *cache);

// Holds cycle `number` ("Cycle number too high.") until check-in, waiting as long as
// needed; logs waiting roll-over reports first.
sq_cycle_cache_t *sq_index_cache_check_out(sq_index_cache_t *cache, uint32_t number);
// As check-out, but NULL at once when the cycle's mutex is busy (roll-over reports
// wait for a later check-out when the cache mutex is busy).
sq_cycle_cache_t *sq_index_cache_try_check_out(sq_index_cache_t *cache, uint32_t number);
void sq_index_cache_check_in(sq_index_cache_t *cache, sq_cycle_cache_t *cycle);

// Appends the next cycle in the new-cycle mode; with `load` it is loaded at once (with
// `image` when given). The cycle is added also when the load fails; the load's error
// is returned.
[[nodiscard]] errstack_t *sq_index_cache_add_cycle(sq_index_cache_t *cache, uint64_t entry_count,
                                                   uint64_t split_threshold, bool load, sq_cycle_t *image);
// Destroys the last cycle cache ("There are no cycles in the index cache."), which
// nobody holds.
void sq_index_cache_remove_last_cycle(sq_index_cache_t *cache);
uint32_t sq_index_cache_get_cycle_count(sq_index_cache_t *cache);
// Leaves the entry count of cycle `number` (held by the caller) for the index tree to
// record later, so that an insert below the split threshold takes no global mutex.
// A later count of the same cycle replaces one not yet taken. Lock-free.
void sq_index_cache_defer_count(sq_index_cache_t *cache, uint32_t number, uint64_t count);
// Calls `record` once for each cycle with a deferred count (the latest one) and
// forgets them. The caller serialises takers (the index holds its mutex).
using sq_index_cache_count_fn = void (*)(void *data, uint32_t number, uint64_t count);
void sq_index_cache_take_deferred_counts(sq_index_cache_t *cache, sq_index_cache_count_fn record, void *data);

// The new-cycle mode.
uint32_t sq_index_cache_get_mode(sq_index_cache_t *cache);
// The mode whose cycles the roll-over moves now.
uint32_t sq_index_cache_get_source_mode(sq_index_cache_t *cache);
// Cycles in `mode` (above 4 asserts "sq_index_cache_get_mode_cycle_count: Unknown index cache mode.").
uint32_t sq_index_cache_get_mode_cycle_count(sq_index_cache_t *cache, uint32_t mode);

// Moves at most one cycle to a cheaper mode; true when one moved. Cycles busy in other
// threads are skipped and retried after IndexSweepDelay_ ms (the cache mutex is released
// while sleeping), up to IndexSweepCount_ attempts. A cycle whose write-back fails keeps
// its mode and pending entries.
bool sq_index_cache_release_memory(sq_index_cache_t *cache);
// Adds the memory the cycles hold (recomputed when it can have changed, taking each
// cycle's mutex in turn: the caller holds no cycle).
void sq_index_cache_estimate_memory(sq_index_cache_t *cache, sq_cycle_memory_estimate_t *estimate);
