// The deferred-sync thread for a scope of a test: on as the storage server runs it, off
// (joined) again however the scope ends, so that no later test meets it.
#pragma once

#include "threads/tl_deferred_sync.h"

namespace tl_test {

struct SyncThreadOn {
    SyncThreadOn() { tl_deferred_sync_use_thread(true); }
    ~SyncThreadOn() { tl_deferred_sync_use_thread(false); }
    SyncThreadOn(const SyncThreadOn &) = delete;
    SyncThreadOn &operator=(const SyncThreadOn &) = delete;
};

}  // namespace tl_test
