// A scope hold of a tl_mutex_t: locked by the constructor, unlocked by the destructor
// (also when an exception leaves the scope).
#pragma once

#include "threads/tl_mutex.h"

class tl_mutex_hold {
public:
    explicit tl_mutex_hold(tl_mutex_t *mutex) : mutex_(mutex) { tl_mutex_lock(mutex_); }
    ~tl_mutex_hold() { tl_mutex_unlock(mutex_); }
    tl_mutex_hold(const tl_mutex_hold &) = delete;
    tl_mutex_hold &operator=(const tl_mutex_hold &) = delete;

private:
    tl_mutex_t *mutex_;
};
