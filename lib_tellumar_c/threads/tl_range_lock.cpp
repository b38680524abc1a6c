/*
 * Maps ranges of points to stripes of a shared mutex array and remembers in the guard which points
 * are held. Init fixes the mapping; lock takes the first range, extend grows it at either end, and
 * unlock works out the stripes to release from the two end points alone. Those end points must
 * therefore match the mutexes taken.
 */
#include "threads/tl_range_lock.h"

#include "base/assertion.h"
#include "threads/tl_mutex_array.h"

static constexpr const char *AS_MODULE = "tl_range_lock";

void tl_range_lock_init(tl_range_lock_t *guard, tl_mutex_array_t *mutexes, uint64_t size) {
    TL_ASSERT(size > 0, "Range lock space size must be more than zero.");
    if (size == 0)
        size = 1;
    const uint64_t m = tl_mutex_array_count(mutexes);
    // Rounding up keeps the highest stripe below the mutex count. For 100 points on 8 mutexes this
    // gives 13, the shift becomes 4 (16 points a stripe), and the last stripe is 99 >> 4 = 6.
    const uint64_t per_stripe = (size + m - 1) / m;
    uint32_t shift = 0;
    while ((1ULL << shift) < per_stripe)
        ++shift;
    guard->mutexes = mutexes;
    guard->first = TL_RANGE_LOCK_NONE;
    guard->last = TL_RANGE_LOCK_NONE;
    guard->size = size;
    guard->shift = shift;
    guard->last_stripe = (size - 1) >> shift;
}

uint64_t tl_range_lock_stripe(const tl_range_lock_t *guard, uint64_t point) { return point >> guard->shift; }

bool tl_range_lock_is_held(const tl_range_lock_t *guard) { return guard->first != TL_RANGE_LOCK_NONE; }

static void take(tl_range_lock_t *guard, uint64_t from_stripe, uint64_t to_stripe) {
    for (uint64_t s = from_stripe; s <= to_stripe; ++s)
        tl_mutex_array_lock(guard->mutexes, s);
}

void tl_range_lock_lock(tl_range_lock_t *guard, uint64_t a, uint64_t b) {
    TL_ASSERT(!tl_range_lock_is_held(guard), "Must not hold any locks.");
    TL_ASSERT(a < guard->size && b < guard->size && a <= b, "Point must be within range.");
    take(guard, tl_range_lock_stripe(guard, a), tl_range_lock_stripe(guard, b));
    guard->first = a;
    guard->last = b;
}

void tl_range_lock_extend(tl_range_lock_t *guard, uint64_t a, uint64_t b) {
    TL_ASSERT(tl_range_lock_is_held(guard), "Can only \"extend\" if we already hold locks.");
    TL_ASSERT(a <= b, "Range must not wrap.");
    TL_ASSERT(b < guard->size, "Range out of bounds.");
    TL_ASSERT(guard->first <= guard->last, "Cannot extend the range of a wrapped guard.");
    const uint64_t n = guard->size;
    // Adjacency is circular: with 1000 points, a range ending at 999 is followed by one starting
    // at 0.
    const bool follows = a == (guard->last + 1) % n;
    const bool precedes = (b + 1) % n == guard->first;
    TL_ASSERT(follows || precedes, "Range must be adjacent existing locked range.");
    const uint64_t sa = tl_range_lock_stripe(guard, a);
    const uint64_t sb = tl_range_lock_stripe(guard, b);
    TL_ASSERT(sb >= sa, "Lock order violation.");
    const uint64_t held_first = tl_range_lock_stripe(guard, guard->first);
    const uint64_t held_last = tl_range_lock_stripe(guard, guard->last);
    // Only stripes not yet held are taken, still in ascending order.
    for (uint64_t s = sa; s <= sb; ++s)
        if (s < held_first || s > held_last)
            tl_mutex_array_lock(guard->mutexes, s);
    // The extension lies in a stripe already held, so minimum and maximum keep the range
    // unwrapped. With 10 points in one stripe, 5..9 extended by 0..2 becomes 0..9.
    if (sa == held_last && sb == held_last) {
        guard->first = a < guard->first ? a : guard->first;
        guard->last = b > guard->last ? b : guard->last;
    } else if (follows) {
        guard->last = b;
    } else {
        guard->first = a;
    }
}

void tl_range_lock_unlock(tl_range_lock_t *guard) {
    if (!tl_range_lock_is_held(guard))
        return;
    uint64_t s = tl_range_lock_stripe(guard, guard->first);
    uint64_t end = tl_range_lock_stripe(guard, guard->last);
    // A wrapped range whose two ends share or cross a stripe holds every stripe once.
    if (guard->first > guard->last && s <= end) {
        // Here both ends lie in one stripe and the range runs round the whole space. With 64
        // points, shift 4, first 20 and last 18, both ends give stripe 1; the loop would stop
        // after releasing it, so it runs over 0..3 instead.
        s = 0;
        end = guard->last_stripe;
    }
    for (;;) {
        tl_mutex_array_unlock(guard->mutexes, s);
        if (s == end)
            break;
        // Steps past the top for a wrapped range: first 50 and last 10 in that space release
        // stripe 3, then 0.
        s = s == guard->last_stripe ? 0 : s + 1;
    }
    guard->first = TL_RANGE_LOCK_NONE;
    guard->last = TL_RANGE_LOCK_NONE;
}
