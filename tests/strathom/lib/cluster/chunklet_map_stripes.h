// ThreadSanitizer's deadlock detector lets one thread hold at most 64 mutexes and
// stops the process beyond that. A chunklet map holds one mutex per stripe of a run,
// and every stripe while iterating, so long runs on a small map (one slot per stripe)
// or any iteration of a large one go past it. Under TSan, tests that do so give the
// map fewer stripes: races are still detected, only the lock count stays small.
#pragma once

#include "cluster/sq_chunklet_map.h"
#include "threads/tl_mutex_array.h"

namespace chunklet_map_test {

// REQUIRES: no operation on the map in progress.
inline void limit_stripes_under_tsan(sq_chunklet_map_t *map) {
#if defined(__SANITIZE_THREAD__)
    tl_mutex_array_destroy(map->mutexes);
    map->mutexes = tl_mutex_array_create(32);
#else
    (void)map;
#endif
}

}  // namespace chunklet_map_test
