// Access control of an open store: every operation takes an access lock whose mode
// says whether it reads or writes and whether it needs the store to itself, and
// whose kind marks the two maintenance operations that run once at a time (compact
// and verify). Incompatible requests wait or fail at once with code 10019. An
// access waiter lets a thread wait until every lock granted before it started
// waiting has been released, without blocking new locks.
//
// Concurrency: every operation on an `sq_access` is safe from several threads; the
// counters change only under its "access mutex". Lock order: the access mutex, then
// a waiter's own mutex. Broken invariants are assertions of module "sq_access".
#pragma once

#include <cstdint>

#include "containers/link.h"

struct condition_t;
struct errstack_t;
struct log_t;
struct tl_mutex_t;

constexpr uint32_t SQ_ACCESS_MAGIC1 = 0xD45BC68B;
constexpr uint32_t SQ_ACCESS_MAGIC2 = 0xEF5DE000;
constexpr uint32_t SQ_ACCESS_DEAD1 = 0x2BA43974;
constexpr uint32_t SQ_ACCESS_DEAD2 = 0x10A21FFF;
constexpr uint32_t SQ_ACCESS_LOCK_MAGIC1 = 0xD97D840D;
constexpr uint32_t SQ_ACCESS_LOCK_MAGIC2 = 0xE48347F8;
constexpr uint32_t SQ_ACCESS_LOCK_DEAD1 = 0x26827BF2;
constexpr uint32_t SQ_ACCESS_LOCK_DEAD2 = 0x1B7CB807;
constexpr uint32_t SQ_ACCESS_WAITER_MAGIC1 = 0xB283FDBD;
constexpr uint32_t SQ_ACCESS_WAITER_MAGIC2 = 0xACA8ED6F;
constexpr uint32_t SQ_ACCESS_WAITER_DEAD1 = 0x4D7C0242;
constexpr uint32_t SQ_ACCESS_WAITER_DEAD2 = 0x53571290;

// Access modes.
enum : uint32_t {
    SQ_ACCESS_SHARED_READ = 0,      // one shared reader
    SQ_ACCESS_SHARED_WRITE = 1,     // one shared reader and one shared writer
    SQ_ACCESS_EXCLUSIVE_WRITE = 2,  // the exclusive writer (shared readers may run beside it)
    SQ_ACCESS_EXCLUSIVE_READ = 3,   // the exclusive reader and writer: the store to itself
};

// Access kinds.
enum : uint32_t {
    SQ_ACCESS_KIND_NONE = 0,
    SQ_ACCESS_KIND_COMPACT = 1,  // at most one at a time
    SQ_ACCESS_KIND_VERIFY = 2,   // at most one at a time
};

// How `sq_access_begin` treats an incompatible request.
enum : uint32_t {
    SQ_ACCESS_WAIT = 0,
    SQ_ACCESS_TRY = 1,
};

// "strathom access waiter". Lives inside one `sq_access_wait` call.
struct sq_access_waiter {
    uint32_t magic1;
    uint64_t sequence_limit;  // locks numbered above this do not count
    uint64_t remaining;       // earlier locks not yet released
    condition_t *condition;   // owned, bound to `mutex`
    tl_mutex_t *mutex;        // owned, "access mutex" (the waiter's own)
    link_t link;              // place in the access control's waiter list
    uint32_t magic2;
};

// "strathom access lock": one granted lock.
struct sq_access_lock {
    uint32_t magic1;
    uint32_t mode;
    uint32_t kind;
    uint64_t sequence;  // the first lock of an access control gets 1
    uint32_t magic2;
};

// "strathom access": the access control of one open store.
struct sq_access {
    uint32_t magic1;
    log_t *log;               // borrowed
    tl_mutex_t *mutex;        // owned, "access mutex"; guards every member below
    condition_t *condition;   // owned, broadcast on every release
    uint64_t shared_readers;  // locks of modes 0 and 1 held
    uint64_t shared_writers;  // locks of mode 1 held
    bool exclusive_reader;    // a mode-3 lock is held
    bool exclusive_writer;    // a mode-2 or mode-3 lock is held
    bool verify_running;
    bool compact_running;
    uint64_t last_sequence;   // number of the most recent lock
    uint64_t granted;         // locks held
    link_t waiters;           // registered access waiters
    uint32_t magic2;
};

// True for mode 0, false for 1 to 3; another value asserts "Unknown access mode.".
bool sq_access_mode_is_read_only(uint32_t mode);

// NULL and a new access control in `*out` (all counts 0), or code 10009 when its
// mutex or condition cannot be made. `log` is borrowed and may be NULL.
[[nodiscard]] errstack_t *sq_access_create(sq_access **out, log_t *log);
// Frees it. Any lock still held asserts "Access still locked.".
void sq_access_destroy(sq_access *access);
// Grants a lock of `mode` and `kind` into `*lock` (the caller ends it with
// `sq_access_end`). `how` SQ_ACCESS_WAIT waits until compatible; SQ_ACCESS_TRY fails
// at once with code 10019 and the reason, granting nothing.
[[nodiscard]] errstack_t *sq_access_begin(sq_access *access, uint32_t mode, uint32_t kind, uint32_t how,
                                          sq_access_lock **lock);
// Releases and destroys `lock`, wakes blocked requesters and notifies waiters.
// Releasing what was not granted asserts ("No shared read operation running.", ...).
void sq_access_end(sq_access *access, sq_access_lock *lock);
// Returns once every lock granted before the call has been released (at once when
// none is held); later locks do not count. NULL or a waiter creation error.
[[nodiscard]] errstack_t *sq_access_wait(sq_access *access, log_t *log);
// Asserts "NULL.", "Mag1.", "Mag2.".
void sq_access_check(const sq_access *access);

// A new lock record (the caller's); `sq_access_lock_destroy` frees it.
sq_access_lock *sq_access_lock_create(uint32_t mode, uint32_t kind, uint64_t sequence);
void sq_access_lock_destroy(sq_access_lock *lock);
uint32_t sq_access_lock_get_mode(const sq_access_lock *lock);
uint32_t sq_access_lock_get_kind(const sq_access_lock *lock);
uint64_t sq_access_lock_get_sequence(const sq_access_lock *lock);
// Asserts "NULL.", "Mag1.", "Mag2.".
void sq_access_lock_check(const sq_access_lock *lock);

// NULL and a new waiter in `*waiter`, which must hold NULL on entry (else asserts
// "Null access waiter check."), or code 10009.
[[nodiscard]] errstack_t *sq_access_waiter_create(uint64_t sequence_limit, uint64_t remaining, log_t *log,
                                                  sq_access_waiter **waiter);
// Blocks while locks remain.
void sq_access_waiter_wait(sq_access_waiter *waiter);
// One lock numbered `sequence` has been released; counts it when it is not above the
// limit and wakes the waiter when none remains.
void sq_access_waiter_notify(sq_access_waiter *waiter, uint64_t sequence);
uint64_t sq_access_waiter_get_remaining(sq_access_waiter *waiter);
void sq_access_waiter_destroy(sq_access_waiter *waiter);
// Asserts "access_waiter is NULL.", "Access waiter MAG1.", "Access waiter MAG2.".
void sq_access_waiter_check(const sq_access_waiter *waiter);
