// Mutex variables: a value, its mutex and one condition on which every change is
// broadcast; waiters re-test their relation after each wake.
#include "threads/mutex_variable.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"

// Keeps an unsigned counter that threads change and block on. Each public call first runs the
// check on the magic words and then takes the variable's own mutex, so the value is read and
// written only under it once the variable is created. Changes go through set, add, subtract and
// decrement, which store the new value and broadcast before unlocking. The eight wait functions
// all pass a relation and a time to one shared loop, which sleeps on the condition those
// broadcasts wake.
static constexpr const char *AS_MODULE = "mutex_variable";

namespace {

// Waits until `holds(value, n)`; with `milliseconds` >= 0 gives up when one wait runs
// out of time. True when the relation holds.
template <typename Relation>
bool wait_for(mutex_variable_t *variable, int32_t milliseconds, uint64_t n, Relation holds) {
    mutex_variable_check(variable);
    bool result = true;
    tl_mutex_lock(&variable->mutex);
    // The relation is tested before the first wait, so a value that already fits returns true
    // without sleeping, even with a time of 0.
    while (!holds(variable->value, n)) {
        if (milliseconds < 0) {
            condition_wait(&variable->condition);
        } else if (!condition_wait_timeout(&variable->condition, static_cast<uint64_t>(milliseconds))) {
            result = false;
            break;
        }
    }
    tl_mutex_unlock(&variable->mutex);
    return result;
}

constexpr auto EQUAL = [](uint64_t value, uint64_t n) { return value == n; };
// With n = 0 this can never hold, since the value is unsigned; an untimed wait on it would not
// return.
constexpr auto BELOW = [](uint64_t value, uint64_t n) { return value < n; };
constexpr auto ABOVE = [](uint64_t value, uint64_t n) { return value > n; };
// Suits counters that move in steps: if an add takes the value from 3 to 6, a waiter for 5 is
// released here, while EQUAL would stay false.
constexpr auto AT_LEAST = [](uint64_t value, uint64_t n) { return value >= n; };

}  // namespace

mutex_variable_t *mutex_variable_create(uint64_t value, const char *name) {
    auto *variable = static_cast<mutex_variable_t *>(mem_alloc(sizeof(mutex_variable_t)));
    variable->name = name;
    tl_mutex_init(&variable->mutex, name, TL_MUTEX_RANK_NONE);
    // The condition is tied to the mutex here, which is why the mutex is set up first and the
    // waits pass no mutex.
    condition_init(&variable->condition, &variable->mutex);
    variable->value = value;
    variable->magic1 = MUTEX_VARIABLE_MAGIC1;
    variable->magic2 = MUTEX_VARIABLE_MAGIC2;
    return variable;
}

void mutex_variable_destroy(mutex_variable_t *variable) {
    mutex_variable_check(variable);
    // Reverse order of creation: the condition refers to the mutex, so it goes first.
    condition_deinit(&variable->condition);
    tl_mutex_deinit(&variable->mutex);
    variable->magic1 = 0;
    variable->magic2 = 0;
    mem_free(variable);
}

void mutex_variable_set(mutex_variable_t *variable, uint64_t value) {
    mutex_variable_check(variable);
    tl_mutex_lock(&variable->mutex);
    variable->value = value;
    // Waiters with different relations share this one condition, so waking a single thread could
    // pick one whose relation is still false and leave a satisfied one asleep.
    condition_broadcast(&variable->condition);
    tl_mutex_unlock(&variable->mutex);
}

uint64_t mutex_variable_get(mutex_variable_t *variable) {
    mutex_variable_check(variable);
    tl_mutex_lock(&variable->mutex);
    // The copy is taken under the mutex, but another thread may change the value as soon as it is
    // released.
    uint64_t value = variable->value;
    tl_mutex_unlock(&variable->mutex);
    return value;
}

uint64_t mutex_variable_add(mutex_variable_t *variable, uint64_t n) {
    mutex_variable_check(variable);
    // The overflow test reads the value under the mutex, so that a concurrent change
    // cannot slip between test and addition.
    tl_mutex_lock(&variable->mutex);
    uint64_t before = variable->value;
    // Compares against the room left because before + n would wrap. With before = UWIDE_MAX - 2, n
    // = 2 is accepted and reaches UWIDE_MAX, while n = 3 is refused.
    if (n > UWIDE_MAX - before) {
        // The mutex is released before the failure is raised; the value stays as it was and no
        // waiter is woken.
        tl_mutex_unlock(&variable->mutex);
        TL_FAIL("Addition would result in value greater than UWIDE_MAX");
        return before;
    }
    variable->value = before + n;
    condition_broadcast(&variable->condition);
    tl_mutex_unlock(&variable->mutex);
    return before;
}

uint64_t mutex_variable_increment(mutex_variable_t *variable) { return mutex_variable_add(variable, 1); }

void mutex_variable_subtract(mutex_variable_t *variable, uint64_t n) {
    mutex_variable_check(variable);
    tl_mutex_lock(&variable->mutex);
    // Taking away the whole value is allowed: from 5, n = 5 leaves 0 and n = 6 is refused.
    if (n > variable->value) {
        tl_mutex_unlock(&variable->mutex);
        TL_FAIL("mutex_variable_subtract: Subtraction would result in negative value");
        return;
    }
    variable->value -= n;
    condition_broadcast(&variable->condition);
    tl_mutex_unlock(&variable->mutex);
}

void mutex_variable_decrement(mutex_variable_t *variable) {
    mutex_variable_check(variable);
    tl_mutex_lock(&variable->mutex);
    // Tested under the same lock as the decrement, so two threads that both see 1 cannot both take
    // it; the second finds 0 and fails.
    if (variable->value == 0) {
        tl_mutex_unlock(&variable->mutex);
        TL_FAIL("mutex_variable_decrement: Attempted decrement when zero");
        return;
    }
    variable->value--;
    condition_broadcast(&variable->condition);
    tl_mutex_unlock(&variable->mutex);
}

// The time of -1 selects the unlimited wait, whose result can only be true, so it is dropped here
// and in the three functions below.
void mutex_variable_wait_equal(mutex_variable_t *variable, uint64_t n) { wait_for(variable, -1, n, EQUAL); }
void mutex_variable_wait_below(mutex_variable_t *variable, uint64_t n) { wait_for(variable, -1, n, BELOW); }
void mutex_variable_wait_above(mutex_variable_t *variable, uint64_t n) { wait_for(variable, -1, n, ABOVE); }
void mutex_variable_wait_at_least(mutex_variable_t *variable, uint64_t n) { wait_for(variable, -1, n, AT_LEAST); }

bool mutex_variable_wait_equal_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n) {
    return wait_for(variable, milliseconds, n, EQUAL);
}
bool mutex_variable_wait_below_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n) {
    return wait_for(variable, milliseconds, n, BELOW);
}
bool mutex_variable_wait_above_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n) {
    return wait_for(variable, milliseconds, n, ABOVE);
}
bool mutex_variable_wait_at_least_timeout(mutex_variable_t *variable, int32_t milliseconds, uint64_t n) {
    return wait_for(variable, milliseconds, n, AT_LEAST);
}

void mutex_variable_check(const mutex_variable_t *variable) {
    if (variable == nullptr) {
        TL_FAIL("mutex_variable_check: NULL");
        // Returns before the magic words are read through the null pointer.
        return;
    }
    // Read without the mutex, as only create and destroy write these words. They sit at the two
    // ends of the struct, so damage to either end fails the same assertion.
    TL_ASSERT(variable->magic1 == MUTEX_VARIABLE_MAGIC1 && variable->magic2 == MUTEX_VARIABLE_MAGIC2,
              "mutex_variable_check: Mag1.");
}
