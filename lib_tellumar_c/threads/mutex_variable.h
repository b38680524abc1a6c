// Mutex variables: an unsigned 64-bit value guarded by its own mutex and condition,
// on which threads wait until the value stands in a relation to a number.
//
// Worker threads use one as their wake-up counter, callers as a count of
// outstanding work. Every operation runs the check first; every change wakes all
// waiters. Safe for concurrent use by any number of threads. Misuse is an
// assertion of module "mutex_variable".
#pragma once

#include <cstdint>

#include "threads/condition.h"
#include "threads/tl_mutex.h"

constexpr uint32_t MUTEX_VARIABLE_MAGIC1 = 0xAC35CFB1;
constexpr uint32_t MUTEX_VARIABLE_MAGIC2 = 0x16686E57;

struct mutex_variable_t {
    uint32_t magic1;  // 0 after destroy
    const char *name; // borrowed; must outlive the variable
    tl_mutex_t mutex; // named with the same name
    condition_t condition;
    uint64_t value;
    uint32_t magic2;  // 0 after destroy
};

// A new variable holding `value`, or NULL when its condition cannot be made. The
// caller destroys it; `name` is borrowed.
mutex_variable_t *mutex_variable_create(uint64_t value, const char *name);
// REQUIRES: nobody waits on the variable.
void mutex_variable_destroy(mutex_variable_t *variable);

void mutex_variable_set(mutex_variable_t *variable, uint64_t value);
// The value, read under the mutex.
uint64_t mutex_variable_get(mutex_variable_t *variable);
// Adds n and returns the value before. Asserts "Addition would result in value
// greater than UWIDE_MAX" when the sum would pass 2^64 - 1.
uint64_t mutex_variable_add(mutex_variable_t *variable, uint64_t n);
uint64_t mutex_variable_increment(mutex_variable_t *variable);
// Asserts "mutex_variable_subtract: Subtraction would result in negative value"
// when n exceeds the value (which then stays).
void mutex_variable_subtract(mutex_variable_t *variable, uint64_t n);
// Asserts "mutex_variable_decrement: Attempted decrement when zero" at 0.
void mutex_variable_decrement(mutex_variable_t *variable);

// Block until value == n, value < n, value > n or value >= n.
void mutex_variable_wait_equal(mutex_variable_t *variable, uint64_t n);
void mutex_variable_wait_below(mutex_variable_t *variable, uint64_t n);
void mutex_variable_wait_above(mutex_variable_t *variable, uint64_t n);
void mutex_variable_wait_at_least(mutex_variable_t *variable, uint64_t n);

// Timed forms: true when the relation holds, false when one wait of `milliseconds`
// ran out first (each wake-up that leaves the relation false restarts the full
// time). A negative time waits without limit and returns true.
bool mutex_variable_wait_equal_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n);
bool mutex_variable_wait_below_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n);
bool mutex_variable_wait_above_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n);
bool mutex_variable_wait_at_least_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n);

// Asserts "mutex_variable_check: NULL" and "mutex_variable_check: Mag1." (either
// magic word wrong).
void mutex_variable_check(const mutex_variable_t *variable);
