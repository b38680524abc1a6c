// Atomic cells: lock-free counters, flags and published pointers shared between
// threads without a mutex.
//
// Each cell is one naturally aligned machine word with no other state. Every
// operation is sequentially consistent; arithmetic wraps. Compare-exchange stores
// `desired` only when the cell holds `expected` and always returns what the cell held
// before: the caller compares that with `expected` to learn whether it succeeded.
#pragma once

#include <atomic>
#include <cstdint>

struct atomic32_t {
    std::atomic<int32_t> value;
};
struct atomic64_t {
    std::atomic<int64_t> value;
};
struct atomic_ptr_t {
    std::atomic<void *> value;
};

static_assert(sizeof(atomic32_t) == 4 && std::atomic<int32_t>::is_always_lock_free);
static_assert(sizeof(atomic64_t) == 8 && std::atomic<int64_t>::is_always_lock_free);
static_assert(sizeof(atomic_ptr_t) == sizeof(void *) && std::atomic<void *>::is_always_lock_free);

inline void atomic32_init(atomic32_t *cell, int32_t value) { cell->value.store(value); }
inline void atomic32_destroy(atomic32_t *) {}
inline void atomic32_set(atomic32_t *cell, int32_t value) { cell->value.store(value); }
inline int32_t atomic32_get(const atomic32_t *cell) { return cell->value.load(); }
inline void atomic32_add(atomic32_t *cell, int32_t n) { cell->value.fetch_add(n); }
// Returns the new value.
inline int32_t atomic32_add_fetch(atomic32_t *cell, int32_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(cell->value.fetch_add(n)) + static_cast<uint32_t>(n));
}
inline void atomic32_decrement(atomic32_t *cell) { cell->value.fetch_sub(1); }
// Returns the new value.
inline int32_t atomic32_decrement_fetch(atomic32_t *cell) {
    return static_cast<int32_t>(static_cast<uint32_t>(cell->value.fetch_sub(1)) - 1u);
}
// Returns the old value.
inline int32_t atomic32_compare_exchange(atomic32_t *cell, int32_t expected, int32_t desired) {
    cell->value.compare_exchange_strong(expected, desired);
    return expected;
}

inline void atomic64_init(atomic64_t *cell, int64_t value) { cell->value.store(value); }
inline void atomic64_destroy(atomic64_t *) {}
inline void atomic64_set(atomic64_t *cell, int64_t value) { cell->value.store(value); }
inline int64_t atomic64_get(const atomic64_t *cell) { return cell->value.load(); }
inline void atomic64_add(atomic64_t *cell, int64_t n) { cell->value.fetch_add(n); }
// Returns the new value.
inline int64_t atomic64_add_fetch(atomic64_t *cell, int64_t n) {
    return static_cast<int64_t>(static_cast<uint64_t>(cell->value.fetch_add(n)) + static_cast<uint64_t>(n));
}
inline void atomic64_decrement(atomic64_t *cell) { cell->value.fetch_sub(1); }
// Returns the new value.
inline int64_t atomic64_decrement_fetch(atomic64_t *cell) {
    return static_cast<int64_t>(static_cast<uint64_t>(cell->value.fetch_sub(1)) - 1u);
}
// Returns the old value.
inline int64_t atomic64_compare_exchange(atomic64_t *cell, int64_t expected, int64_t desired) {
    cell->value.compare_exchange_strong(expected, desired);
    return expected;
}

inline void atomic_ptr_init(atomic_ptr_t *cell, void *value) { cell->value.store(value); }
inline void atomic_ptr_set(atomic_ptr_t *cell, void *value) { cell->value.store(value); }
inline void *atomic_ptr_get(const atomic_ptr_t *cell) { return cell->value.load(); }
// Returns the old value.
inline void *atomic_ptr_compare_exchange(atomic_ptr_t *cell, void *expected, void *desired) {
    cell->value.compare_exchange_strong(expected, desired);
    return expected;
}
