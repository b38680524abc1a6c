/*
 * Keeps one process-wide array of open store pointers and draws on it to win back memory. Library
 * start-up brings up the filters, then the registry, which hooks a callback into the memory
 * library; shutdown takes the registry down before the filters. An opened store is added last and
 * taken out again during its close. When the memory library calls back, control passes through a
 * file-level pointer to the reclaim pass, which reorders the same array that add, remove and the
 * lookups use, under the same mutex.
 */
#include "engine/sq_strathom_registry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_body.h"
#include "containers/array.h"
#include "engine/sq_strathom.h"
#include "engine/sq_wrapper.h"
#include "filters/sq_master_filter.h"
#include "index/sq_cycle_cache.h"
#include "memory/usebanks.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_strathom_registry";

namespace {

sq_strathom_registry process_registry{};
// Set at start for the reclaim callback, which has no argument.
sq_strathom_registry *reclaim_registry = nullptr;

void check_store(const sq_strathom *strathom) { TL_ASSERT(strathom != nullptr, "Strathom pointer is NULL."); }

sq_strathom *store_at(const sq_strathom_registry *registry, uwide i) {
    // The array holds pointers as its elements, so array_get yields the address of a slot and one
    // more dereference gives the store. Callers hold the registry mutex, since reclaim rewrites
    // the slots.
    return *static_cast<sq_strathom **>(array_get(registry->stores, i));
}

}  // namespace

errstack_t *sq_library_initialise() {
    TL_ASSERT(!process_registry.started, "sq_library_initialise: Strathom library is already initialised.");
    // A filter error does not stop the start. It is held until the registry has started, and
    // destroyed if the registry fails too, so the caller receives a single error stack.
    errstack_t *filters = sq_master_filter_initialise();
    // Overwrites the record without freeing anything, so it must come after the assertion that the
    // registry is not started.
    sq_strathom_registry_init(&process_registry);
    errstack_t *error = sq_strathom_registry_start(&process_registry);
    if (error != nullptr) {
        sq_master_filter_finalise();
        if (filters != nullptr)
            es_destroy(filters);
        return error;
    }
    return filters;
}

void sq_library_finalise() {
    TL_ASSERT(process_registry.started, "sq_library_finalise: Strathom library is not initialised.");
    sq_strathom_registry_stop(&process_registry);
    // Stop has already cleared the started flag, so this call only resets the record.
    sq_strathom_registry_finalise(&process_registry);
    sq_master_filter_finalise();
    sq_cluster_body_release_reserve();
}

sq_strathom_registry *sq_strathom_registry_get() { return &process_registry; }

void sq_strathom_registry_init(sq_strathom_registry *registry) { *registry = sq_strathom_registry{}; }

errstack_t *sq_strathom_registry_start(sq_strathom_registry *registry) {
    TL_ASSERT(registry != nullptr, "Strathom registry pointer is NULL.");
    TL_ASSERT(!registry->started, "Strathom registry is already started.");
    // The one step that can return an error comes first: on failure there is no array, no
    // installed callback, and started is still false.
    errstack_t *error = sq_wrap_mutex_create(nullptr, &registry->mutex, TL_MUTEX_RANK_NONE, "strathom mutex");
    if (error != nullptr)
        return error;
    registry->stores = array_create(sizeof(sq_strathom *));
    usebanks_set_reclaim_function(sq_strathom_registry_reclaim_callback);
    reclaim_registry = registry;
    registry->started = true;
    return nullptr;
}

void sq_strathom_registry_stop(sq_strathom_registry *registry) {
    sq_strathom_registry_check(registry);
    // Cleared before anything is torn down, so that the callback returns false from here on
    // instead of reaching a destroyed mutex or array.
    registry->started = false;
    usebanks_set_reclaim_function(nullptr);
    if (reclaim_registry == registry)
        reclaim_registry = nullptr;
    tl_mutex_destroy(registry->mutex);
    registry->mutex = nullptr;
    array_destroy(registry->stores);
    registry->stores = nullptr;
}

void sq_strathom_registry_finalise(sq_strathom_registry *registry) {
    TL_ASSERT(registry != nullptr, "Strathom registry pointer is NULL.");
    // A registry that never started is accepted here, whereas calling stop on it would assert.
    if (registry->started)
        sq_strathom_registry_stop(registry);
    sq_strathom_registry_init(registry);
}

// Callers run this before taking the mutex, because it establishes that there is a mutex to take.
void sq_strathom_registry_check(const sq_strathom_registry *registry) {
    TL_ASSERT(registry != nullptr, "Strathom registry pointer is NULL.");
    TL_ASSERT(registry->started, "Strathom registry is not started.");
    TL_ASSERT(registry->stores != nullptr, "Strathom registry array is NULL.");
    TL_ASSERT(registry->mutex != nullptr, "Strathom registry mutex is NULL.");
}

bool sq_strathom_registry_is_started(const sq_strathom_registry *registry) { return registry->started; }

void sq_strathom_registry_add(sq_strathom_registry *registry, sq_strathom *strathom) {
    sq_strathom_registry_check(registry);
    check_store(strathom);
    tl_mutex_hold hold(registry->mutex);
    // Every failed append asks the store being added for memory and then tries again. Duplicates
    // are not looked for: a store added twice would hold two slots, and remove clears one per
    // call.
    while (!array_try_append(registry->stores, &strathom))
        TL_ASSERT(sq_strathom_release_memory(strathom), "Out of memory.");
}

void sq_strathom_registry_remove(sq_strathom_registry *registry, sq_strathom *strathom) {
    sq_strathom_registry_check(registry);
    check_store(strathom);
    tl_mutex_hold hold(registry->mutex);
    for (uwide i = 0; i < array_get_length(registry->stores); ++i)
        if (store_at(registry, i) == strathom) {
            array_remove(registry->stores, i);
            return;
        }
    TL_ASSERT(false, "Strathom not found.");
}

// Compares addresses only and never looks inside the store. Unlike remove, it answers false for an
// unknown store, so close can ask first and skip the removal for a store whose open failed before
// it was added.
bool sq_strathom_registry_contains(sq_strathom_registry *registry, const sq_strathom *strathom) {
    sq_strathom_registry_check(registry);
    check_store(strathom);
    tl_mutex_hold hold(registry->mutex);
    for (uwide i = 0; i < array_get_length(registry->stores); ++i)
        if (store_at(registry, i) == strathom)
            return true;
    return false;
}

bool sq_strathom_registry_contains_root(sq_strathom_registry *registry, const char *root) {
    sq_strathom_registry_check(registry);
    tl_mutex_hold hold(registry->mutex);
    // Roots match byte for byte, so "/a/b" and "/a/b/" count as different.
    for (uwide i = 0; i < array_get_length(registry->stores); ++i)
        if (strcmp(sq_strathom_get_root(store_at(registry, i)), root) == 0)
            return true;
    return false;
}

bool sq_strathom_registry_reclaim(sq_strathom_registry *registry) {
    sq_strathom_registry_check(registry);
    // Runs before the mutex is taken; if it frees anything, no store is asked and the array keeps
    // its order.
    if (sq_cluster_body_release_reserve() > 0)  // idle blocks first
        return true;
    tl_mutex_hold hold(registry->mutex);
    const uwide count = array_get_length(registry->stores);
    struct Keyed {
        uint32_t memory;
        uint32_t hybrid;
        sq_strathom *store;
    };
    // The counts are read once: a comparison must see the same keys throughout.
    std::vector<Keyed> keyed;
    keyed.reserve(count);
    for (uwide i = 0; i < count; ++i) {
        sq_strathom *store = store_at(registry, i);
        keyed.push_back({sq_strathom_get_index_mode_cycle_count(store, SQ_CACHE_MODE_MEMORY),
                         sq_strathom_get_index_mode_cycle_count(store, SQ_CACHE_MODE_HYBRID), store});
    }
    // Ascending by Memory count, with Hybrid deciding ties. With (Memory, Hybrid) counts A (3,0),
    // B (0,9) and C (3,2), the order becomes B, A, C, and the backward walk below asks C, then A,
    // then B.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return a.memory != b.memory ? a.memory < b.memory : a.hybrid < b.hybrid;
    });
    // The sorted order is written back under the mutex, so slot positions change between calls and
    // an index must not be kept once the mutex is released.
    for (uwide i = 0; i < count; ++i)
        array_set(registry->stores, i, &keyed[i].store);
    // Tests before decrementing, which suits an unsigned index: a count of 2 visits 1 then 0, and
    // a count of 0 visits nothing.
    for (uwide i = count; i-- > 0;)
        if (sq_strathom_release_memory(keyed[i].store))
            return true;
    return false;
}

bool sq_strathom_registry_reclaim_callback() {
    sq_strathom_registry *registry = reclaim_registry;
    // Checked here because reclaim would assert on a registry that is not started; the memory
    // library gets a plain false instead.
    if (registry == nullptr || !registry->started)
        return false;
    return sq_strathom_registry_reclaim(registry);
}
