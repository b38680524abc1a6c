// Mutex spaces: a set of mutexes looked up by a fixed-size lock name, created on
// demand, reference-counted while in use and recycled into a pool of spare records
// every clean-up threshold unlocks.
//
// Members are plain `tl_mutex_t` (MUTEX_SPACE_PLAIN) or `mutex_shared_t`
// (MUTEX_SPACE_SHARED). The name table is read under the shared space lock and
// changed under the exclusive one; a member is never taken while the space lock is
// held. Safe for concurrent use. Misuse is an assertion of module "mutex_space".
#pragma once

#include <cstdint>

#include "threads/atomic.h"
#include "threads/mutex_shared.h"

struct rope_t;
struct hash_table_t;
struct object_pool_t;

constexpr uint32_t MUTEX_SPACE_MAGIC1 = 0xC04122AF;
constexpr uint32_t MUTEX_SPACE_MAGIC2 = 0x9B3E2CC1;
constexpr uint32_t MUTEX_SPACE_DEAD1 = 0x3FBEDD50;
constexpr uint32_t MUTEX_SPACE_DEAD2 = 0x64C1D33E;
constexpr uint32_t MUTEX_SPACE_RECORD_MAGIC = 0x505C382F;
constexpr uint32_t MUTEX_SPACE_RECORD_DEAD = 0xAFA3C7D0;

constexpr int32_t MUTEX_SPACE_DEFAULT_THRESHOLD = 100;

// Member kinds.
enum : uint8_t {
    MUTEX_SPACE_PLAIN = 0,
    MUTEX_SPACE_SHARED = 1,
};

// One member: in the table under one lock name, or spare with reference count 0.
struct mutex_space_record_t {
    uint32_t magic;
    atomic32_t references;
    void *member;  // tl_mutex_t or mutex_shared_t, after the space's kind
};

struct mutex_space_t {
    uint32_t magic1;
    mutex_shared_t *space_lock;  // "<name> main mutex"; guards the table
    uint64_t lock_name_size;     // bytes of every lock name, >= 4
    int32_t rank;                // handed to every member
    rope_t *main_name;           // "<name> main mutex"
    rope_t *member_name;         // "<name> mutex space shared mutex", every member's name
    hash_table_t *table;         // lock name -> mutex_space_record_t pointer (linear kind)
    atomic32_t unlock_counter;   // unlocks since the last clean-up
    int32_t cleanup_threshold;   // > 0
    object_pool_t *spares;       // records not in the table
    uint8_t kind;
    uint32_t magic2;
};

// A new space whose lock names are `lock_name_size` bytes, with room for
// `expected` names and `expected + threshold` spare records, or NULL when a part
// cannot be made. The caller destroys it. Asserts "Unknown mutex space kind.",
// "Lockname_size must be at least 4." and "Cleanup threshold must be greater than
// zero.".
mutex_space_t *mutex_space_create_with_threshold(const char *name, uint64_t lock_name_size, uint64_t expected,
                                                 int32_t rank, uint8_t kind, int32_t threshold);
// As above with threshold MUTEX_SPACE_DEFAULT_THRESHOLD.
mutex_space_t *mutex_space_create(const char *name, uint64_t lock_name_size, uint64_t expected, int32_t rank,
                                  uint8_t kind);
// REQUIRES: no lock of the space is held.
void mutex_space_destroy(mutex_space_t *space);

// Locks the member of `lock_name` (lock_name_size bytes), creating it on demand. A
// shared space locks in `mode`; a plain space ignores the mode.
void mutex_space_lock(mutex_space_t *space, uint32_t mode, const void *lock_name);
// As lock, but false at once when the member is held in a conflicting way.
bool mutex_space_try_lock(mutex_space_t *space, uint32_t mode, const void *lock_name);
// Releases a hold taken in `mode`; every threshold-th unlock removes the names not
// in use and returns their records to the spares.
void mutex_space_unlock(mutex_space_t *space, uint32_t mode, const void *lock_name);
// Adds n spare records and sizes the table for n entries; false when a member
// cannot be made.
bool mutex_space_reserve(mutex_space_t *space, uint64_t n);

// Asserts "NULL.", "Magic1.", "Magic2." in this order.
void mutex_space_check(const mutex_space_t *space);
// Debugging check; no effect in this build.
void mutex_space_assert_held(const mutex_space_t *space, uint32_t mode, const void *lock_name);
