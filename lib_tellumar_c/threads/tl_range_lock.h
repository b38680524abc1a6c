// Range locks: a guard over a space of N points striped onto a mutex array of M
// mutexes. Point p belongs to stripe p >> s, s the smallest shift with 2^s >=
// ceil(N / M). A guard holds one range of points [first, last], which may wrap
// (first > last: first .. N-1 and 0 .. last); it takes the stripes of a lock or an
// extension in ascending order, which is what keeps overlapping guards free of
// deadlock. A guard belongs to one thread; misuse is an assertion of module
// "tl_range_lock".
#pragma once

#include <cstdint>

struct tl_mutex_array_t;

constexpr uint64_t TL_RANGE_LOCK_NONE = ~0ULL;

struct tl_range_lock_t {
    tl_mutex_array_t *mutexes;  // borrowed
    uint64_t first;             // first held point, TL_RANGE_LOCK_NONE when nothing is held
    uint64_t last;              // last held point, TL_RANGE_LOCK_NONE when nothing is held
    uint64_t size;              // N
    uint32_t shift;             // s
    uint64_t last_stripe;       // (N - 1) >> s
};

// A guard over `size` points holding nothing. Asserts "Range lock space size must
// be more than zero.".
void tl_range_lock_init(tl_range_lock_t *guard, tl_mutex_array_t *mutexes, uint64_t size);
// Takes the stripes of a .. b (a <= b) in ascending order. Asserts "Must not hold any
// locks." and "Point must be within range.".
void tl_range_lock_lock(tl_range_lock_t *guard, uint64_t a, uint64_t b);
// Grows the held (unwrapped) range by the adjacent range [a, b], taking only the
// stripes not yet held; asserts the messages of its contract on misuse ("Lock order
// violation." when b's stripe is below a's).
void tl_range_lock_extend(tl_range_lock_t *guard, uint64_t a, uint64_t b);
// Releases every held stripe; nothing when nothing is held.
void tl_range_lock_unlock(tl_range_lock_t *guard);
uint64_t tl_range_lock_stripe(const tl_range_lock_t *guard, uint64_t point);
bool tl_range_lock_is_held(const tl_range_lock_t *guard);
