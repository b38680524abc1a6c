/*
 * Maps 64-bit keys to one or more non-zero 32-bit values in a hash table of fixed size that
 * several threads can use at once. A key's home slot is the key modulo the slot count; an entry
 * that finds it taken goes to the next free slot, wrapping at the end. Put, get and remove first
 * lock the run from the home slot to the first empty one, and iteration locks all slots. Searches
 * stop at an empty slot, so removal closes the gap it makes. The entry count is spread over cells
 * and summed on demand.
 */
#include "cluster/sq_chunklet_map.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "platform/plat_os.h"
#include "threads/tl_mutex_array.h"
#include "threads/tl_range_lock.h"

static constexpr const char *AS_MODULE = "sq_chunklet_map";

namespace {

// Two slots per element so that the 32-bit values need no padding.
struct SlotPair {
    uint64_t even_key;
    uint32_t even_value;
    uint32_t odd_value;
    uint64_t odd_key;
};
// Two separate structs of one key and one value would take 32 bytes with their padding.
static_assert(sizeof(SlotPair) == 24);

constexpr uint32_t COUNTER_MAGIC1 = 0x0C012EA2;
constexpr uint32_t COUNTER_MAGIC2 = 0xF893D4DB;
constexpr uint32_t COUNTER_DEAD1 = 0xF3FED15D;
constexpr uint32_t COUNTER_DEAD2 = 0x076C2B24;

struct alignas(64) CounterCell {
    int64_t value;
};

uint32_t cell_count() {
    static const uint32_t cells = plat_os_hardware_threads();
    return cells;
}

}  // namespace

// Entry counter: one signed 64-bit cell per hardware thread, each on its own line.
struct sq_chunklet_map_counter_t {
    uint32_t magic1;
    std::vector<CounterCell> cells;
    uint32_t magic2;
};

namespace {

// Made with new because the vector inside needs its constructor to run. The starting value can go
// into one cell, since only the sum of the cells has a meaning.
sq_chunklet_map_counter_t *counter_create(int64_t initial) {
    auto *counter = new sq_chunklet_map_counter_t;
    counter->magic1 = COUNTER_MAGIC1;
    counter->cells.assign(cell_count(), CounterCell{0});
    counter->cells[0].value = initial;
    counter->magic2 = COUNTER_MAGIC2;
    return counter;
}

void counter_destroy(sq_chunklet_map_counter_t *counter) {
    counter->magic1 = COUNTER_DEAD1;
    counter->magic2 = COUNTER_DEAD2;
    delete counter;
}

// The thread may move to another CPU after asking for its number, so two threads can meet in one
// cell and the addition has to be atomic. A put on one CPU and the removal on another leave 1 and
// -1 in their cells, which is why the cells are signed.
void counter_add(sq_chunklet_map_counter_t *counter, int64_t delta) {
    CounterCell &cell = counter->cells[plat_os_current_cpu() % counter->cells.size()];
    __atomic_fetch_add(&cell.value, delta, __ATOMIC_RELAXED);
}

// The cells are read one after another and not as a snapshot. While other threads work, the sum
// can miss a put, include the later removal and so fall below zero.
int64_t counter_sum(const sq_chunklet_map_counter_t *counter) {
    int64_t sum = 0;
    for (const CounterCell &cell : counter->cells)
        sum += __atomic_load_n(&cell.value, __ATOMIC_RELAXED);
    return sum;
}

// Slot 5 lies in pair 2 and, being odd, uses the odd half of it.
SlotPair *pair_of(const sq_chunklet_map_t *map, uint64_t slot) {
    return static_cast<SlotPair *>(array_data(map->pairs)) + slot / 2;
}

// Only the value tells whether a slot is empty, with 0 meaning that it is; a key of 0 is an
// ordinary key.
uint32_t value_at(const sq_chunklet_map_t *map, uint64_t slot) {
    const SlotPair *pair = pair_of(map, slot);
    return (slot & 1) != 0 ? pair->odd_value : pair->even_value;
}

uint64_t key_at(const sq_chunklet_map_t *map, uint64_t slot) {
    const SlotPair *pair = pair_of(map, slot);
    return (slot & 1) != 0 ? pair->odd_key : pair->even_key;
}

// Key and value are two plain writes, so the caller must hold the lock on the slot or others could
// see one without the other.
void store(sq_chunklet_map_t *map, uint64_t slot, uint64_t key, uint32_t value) {
    SlotPair *pair = pair_of(map, slot);
    if ((slot & 1) != 0) {
        pair->odd_key = key;
        pair->odd_value = value;
    } else {
        pair->even_key = key;
        pair->even_value = value;
    }
}

// Holds the probe run of a key for the life of the scope.
class RunLock {
public:
    // Locks upwards from the home slot and reads a slot only once its lock is held, until the
    // first empty slot is locked too, since a put may fill that one. With 8 slots, home 6 and
    // slots 6, 7 and 0 taken, the walk releases everything at slot 7, locks 0 and 1, and then adds
    // 6 and 7.
    RunLock(sq_chunklet_map_t *map, uint64_t key) {
        const uint64_t n = map->slots;
        tl_range_lock_init(&guard_, map->mutexes, n);
        const uint64_t home = key % n;
        tl_range_lock_lock(&guard_, home, home);
        uint64_t slot = home;
        while (value_at(map, slot) != 0) {
            if (slot + 1 == n) {
                // Start again at slot 0 rather than take a low stripe after a high one.
                tl_range_lock_unlock(&guard_);
                tl_range_lock_lock(&guard_, 0, 0);
                slot = 0;
                while (value_at(map, slot) != 0) {
                    if (slot + 1 == home) {
                        tl_range_lock_extend(&guard_, slot + 1, n - 1);
                        TL_FAIL("Chunklet map hash table must always have an empty slot.");
                        return;
                    }
                    tl_range_lock_extend(&guard_, slot + 1, slot + 1);
                    ++slot;
                }
                // The table may have changed while no lock was held, so the whole tail is taken
                // whatever it contains now. The caller walks the run again from the home slot.
                tl_range_lock_extend(&guard_, home, n - 1);
                return;
            }
            tl_range_lock_extend(&guard_, slot + 1, slot + 1);
            ++slot;
        }
    }
    ~RunLock() { tl_range_lock_unlock(&guard_); }
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

private:
    tl_range_lock_t guard_{};
};

// Storing 0 would make a used slot read as empty and cut off the entries behind it.
void check_value(uint32_t value, const char *message) {
    TL_ASSERT(value != 0, "Invalid cluster number.");
    TL_ASSERT(value != 0, "%s", message);
}

}  // namespace

// A capacity of 100 gives (400 + 2) / 3 = 134 slots, so a table filled to its capacity still has
// 34 empty ones to end the searches.
uint64_t sq_chunklet_map_slot_count(uint64_t capacity) {
    // ceil(c / 0.75) in integers: ceil(4c / 3).
    uint64_t slots = (capacity * 4 + 2) / 3;
    // Reached only for capacity 0, where 2 / 3 gives 0. The added slot keeps the modulo by the
    // slot count valid.
    if (slots == capacity)
        slots += 1;
    return slots;
}

void sq_chunklet_map_check(const sq_chunklet_map_t *map, uint32_t strength) {
    if (map == nullptr) {
        TL_FAIL("Chunklet map is NULL.");
        return;
    }
    TL_ASSERT(map->magic1 == SQ_CHUNKLET_MAP_MAGIC1, "Chunklet map MAG1.");
    TL_ASSERT(map->magic2 == SQ_CHUNKLET_MAP_MAGIC2, "Chunklet map MAG2.");
    if (strength == TL_CHECK_FULL) {
        array_check(map->pairs, strength);
        TL_ASSERT(array_element_size(map->pairs) == sizeof(SlotPair), "Element size mismatch.");
    }
}

errstack_t *sq_chunklet_map_create(uint64_t capacity, log_t *log, sq_chunklet_map_t **out) {
    *out = nullptr;
    auto *map = static_cast<sq_chunklet_map_t *>(mem_alloc(sizeof(sq_chunklet_map_t)));
    memset(map, 0, sizeof *map);
    map->magic1 = SQ_CHUNKLET_MAP_MAGIC1;
    // Marked dead until the pair array is ready, so that a half-built map does not pass the check.
    map->magic2 = SQ_CHUNKLET_MAP_DEAD2;
    map->slots = sq_chunklet_map_slot_count(capacity);
    map->mutexes = tl_mutex_array_create(SQ_CHUNKLET_MAP_MUTEXES);
    map->counter = counter_create(0);
    // Rounded up, as an odd slot count needs half of one more pair: 3 slots take 2 pairs, and the
    // last odd half stays unused.
    const uint64_t elements = (map->slots + 1) / 2;
    errstack_t *error = sq_wrap_array_create(log, "DB64CA84", sizeof(SlotPair), static_cast<uwide>(elements),
                                             &map->pairs);
    if (error != nullptr) {
        counter_destroy(map->counter);
        tl_mutex_array_destroy(map->mutexes);
        map->magic1 = SQ_CHUNKLET_MAP_DEAD1;
        mem_free(map);
        return error;
    }
    TL_ASSERT(array_element_size(map->pairs) == sizeof(SlotPair), "Element size mismatch.");
    // The cleared values are what make all slots empty, so this must come before the map is handed
    // out.
    memset(array_data(map->pairs), 0, static_cast<size_t>(elements * sizeof(SlotPair)));
    map->magic2 = SQ_CHUNKLET_MAP_MAGIC2;
    *out = map;
    return nullptr;
}

// NULL is accepted and ignored. No lock is taken, so the caller must see to it that no other
// thread still uses the map.
void sq_chunklet_map_destroy(sq_chunklet_map_t *map) {
    if (map == nullptr)
        return;
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    array_destroy(map->pairs);
    counter_destroy(map->counter);
    tl_mutex_array_destroy(map->mutexes);
    map->magic1 = SQ_CHUNKLET_MAP_DEAD1;
    map->magic2 = SQ_CHUNKLET_MAP_DEAD2;
    mem_free(map);
}

uint64_t sq_chunklet_map_put(sq_chunklet_map_t *map, uint64_t key, uint32_t value) {
    bool added = false;
    return sq_chunklet_map_put_ex(map, key, value, &added);
}

// Returns how many entries of the key it passed, including an equal pair. If key 5 holds the
// values 1 and 2 in that order, putting 3 returns 2 with added true, putting 2 returns 2 with
// added false, and putting 1 returns 1 because the walk stops there.
uint64_t sq_chunklet_map_put_ex(sq_chunklet_map_t *map, uint64_t key, uint32_t value, bool *added) {
    *added = false;
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    check_value(value, "Must not put the \"empty slot\" value.");
    RunLock run(map, key);
    const uint64_t n = map->slots;
    uint64_t slot = key % n;
    uint64_t same = 0;
    for (uint64_t step = 0; step < n; ++step, slot = slot + 1 == n ? 0 : slot + 1) {
        const uint32_t stored = value_at(map, slot);
        if (stored == 0) {
            // An equal pair would have been met before this slot, because removals leave no gap
            // within a run. The lock held since before the search keeps another thread from adding
            // the same pair meanwhile.
            store(map, slot, key, value);
            counter_add(map->counter, 1);
            *added = true;
            return same;
        }
        if (key_at(map, slot) == key) {
            ++same;
            if (stored == value)
                return same;
        }
    }
    TL_FAIL("Chunklet map hash table is full.");
    return same;
}

// Values are appended in slot order behind what the array already holds, and the return value
// counts only the new ones.
uint64_t sq_chunklet_map_get(sq_chunklet_map_t *map, uint64_t key, array_t *values) {
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    TL_ASSERT(array_element_size(values) == sizeof(uint32_t), "Element size mismatch.");
    // Reading needs the lock too, because a removal moves entries between slots and a search in
    // the middle of it could meet one twice.
    RunLock run(map, key);
    const uint64_t n = map->slots;
    uint64_t slot = key % n;
    uint64_t found = 0;
    for (uint64_t step = 0; step < n; ++step, slot = slot + 1 == n ? 0 : slot + 1) {
        const uint32_t stored = value_at(map, slot);
        if (stored == 0)
            return found;
        if (key_at(map, slot) == key) {
            array_append(values, &stored);
            ++found;
        }
    }
    TL_FAIL("Chunklet map hash table is full.");
    return found;
}

uint64_t sq_chunklet_map_remove(sq_chunklet_map_t *map, uint64_t key, uint32_t value) {
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    check_value(value, "Cannot remove the \"empty slot\" value.");
    RunLock run(map, key);
    const uint64_t n = map->slots;
    uint64_t hole = key % n;
    for (uint64_t step = 0;; ++step, hole = hole + 1 == n ? 0 : hole + 1) {
        if (step == n || value_at(map, hole) == 0)
            return 0;
        if (value_at(map, hole) == value && key_at(map, hole) == key)
            break;
    }
    // Emptying the slot alone would stop later searches too early. With 8 slots, the keys 3, 4 and
    // 11 sit in slots 3, 4 and 5. After key 3 is removed, key 4 stays because slot 4 is its home,
    // while key 11, whose home is 3, moves from slot 5 into slot 3.
    store(map, hole, 0, 0);
    // Backward shift: pull later entries of the run into the hole unless their home
    // lies cyclically within (hole, slot].
    for (uint64_t slot = hole + 1 == n ? 0 : hole + 1; value_at(map, slot) != 0;
         slot = slot + 1 == n ? 0 : slot + 1) {
        const uint64_t moved_key = key_at(map, slot);
        const uint64_t home = moved_key % n;
        // Both distances count forwards from the hole, and adding n first keeps the unsigned
        // subtraction from wrapping. A home distance of 0 means the hole is the entry's own home,
        // so it may move there.
        const uint64_t home_distance = (home + n - hole) % n;
        const uint64_t slot_distance = (slot + n - hole) % n;
        if (home_distance != 0 && home_distance <= slot_distance)
            continue;
        store(map, hole, moved_key, value_at(map, slot));
        store(map, slot, 0, 0);
        // The slot just vacated is the next gap to close, and the walk goes on behind it up to the
        // empty slot that ends the run.
        hole = slot;
    }
    counter_add(map->counter, -1);
    return 1;
}

// Takes no lock, so the result is an estimate while other threads change the map, and a passing
// negative sum is reported as 0.
uint64_t sq_chunklet_map_count(sq_chunklet_map_t *map) {
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    const int64_t sum = counter_sum(map->counter);
    return sum < 0 ? 0 : static_cast<uint64_t>(sum);
}

void sq_chunklet_map_iterate(sq_chunklet_map_t *map, void *context, sq_chunklet_map_count_fn count_fn,
                             sq_chunklet_map_entry_fn entry_fn) {
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    tl_range_lock_t guard{};
    tl_range_lock_init(&guard, map->mutexes, map->slots);
    // There is at least one slot, so the subtraction cannot wrap. The callbacks run with this lock
    // held, and puts, gets and removals of other threads wait until the walk is over.
    tl_range_lock_lock(&guard, 0, map->slots - 1);
    if (count_fn != nullptr) {
        // Puts and removals change the counter while they hold their run, so with all slots locked
        // the sum agrees with the entries that follow.
        const int64_t sum = counter_sum(map->counter);
        count_fn(context, sum < 0 ? 0 : static_cast<uint64_t>(sum));
    }
    for (uint64_t slot = 0; slot < map->slots; ++slot) {
        TL_ASSERT(slot <= map->slots, "Iterator must not be further than one past end.");
        const uint32_t value = value_at(map, slot);
        // The entry callback ends the walk by returning false; leaving by break still reaches the
        // unlock.
        if (value != 0 && !entry_fn(context, key_at(map, slot), value))
            break;
    }
    tl_range_lock_unlock(&guard);
}

uint64_t sq_chunklet_map_memory_size(sq_chunklet_map_t *map) {
    sq_chunklet_map_check(map, TL_CHECK_MEDIUM);
    return array_memory_size(map->pairs) + sizeof(sq_chunklet_map_t);
}

// Makes an array of the needed length and frees it again, so that the prediction uses the same
// measure as the size of a real map. If that array cannot be had, the bare pairs are counted:
// capacity 100 needs 134 slots, thus 67 pairs or 1608 bytes, plus the map struct.
uint64_t sq_chunklet_map_predict_memory_size(uint64_t capacity) {
    const uint64_t elements = (sq_chunklet_map_slot_count(capacity) + 1) / 2;
    array_t *pairs = array_try_create_length(sizeof(SlotPair), static_cast<uwide>(elements));
    if (pairs == nullptr)
        return elements * sizeof(SlotPair) + sizeof(sq_chunklet_map_t);
    const uint64_t size = array_memory_size(pairs) + sizeof(sq_chunklet_map_t);
    array_destroy(pairs);
    return size;
}
