// Scoped holding of a tl_mutex_t.
#pragma once

#include "threads/tl_mutex.h"

// Holds a mutex for its scope, also when an exception leaves the scope.
class MutexHold {
public:
    explicit MutexHold(tl_mutex_t *mutex) : mutex_(mutex) { tl_mutex_lock(mutex_); }
    ~MutexHold() { tl_mutex_unlock(mutex_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    tl_mutex_t *mutex_;
};
