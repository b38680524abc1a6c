// Engine library start-up and shutdown, and the process-wide registry of open stores.
// The registry lets the memory library ask open stores to give memory back when an
// allocation would pass the process limit: its reclaim function asks the store with
// the most index cycles held in Memory (then Hybrid) cache mode first.
//
// Concurrency: the registry mutex "strathom mutex" guards the store array in add,
// remove, contains and reclaim; reclaim holds it while stores release memory. Start
// and stop run on one thread with no other registry user. Misuse (starting twice,
// finalising before start, removing an unregistered store) is an assertion of module
// "sq_strathom_registry".
#pragma once

struct array_t;
struct errstack_t;
struct sq_strathom;
struct tl_mutex_t;

// A plain record; one instance serves the process.
struct sq_strathom_registry {
    bool started;
    array_t *stores;  // sq_strathom pointers, not owned
    tl_mutex_t *mutex;
};

// Starts the format filter library and the process registry. Calling it while started
// asserts "sq_library_initialise: Strathom library is already initialised.". Returns
// the registry's error (filter library finalised again, nothing started) or the filter
// library's result (the registry stays started either way); the caller owns it.
[[nodiscard]] errstack_t *sq_library_initialise();
// Stops and clears the registry, then finalises the filter library. Asserts
// "sq_library_finalise: Strathom library is not initialised." when not started.
void sq_library_finalise();
// The process registry (started by `sq_library_initialise`).
sq_strathom_registry *sq_strathom_registry_get();

// Clears the record: not started, no array, no mutex.
void sq_strathom_registry_init(sq_strathom_registry *registry);
// Makes the mutex (code 10009 on failure) and the array, installs the reclaim
// function and marks the registry started. Asserts "Strathom registry is already
// started.".
[[nodiscard]] errstack_t *sq_strathom_registry_start(sq_strathom_registry *registry);
// Clears started, removes the reclaim function, frees mutex and array.
void sq_strathom_registry_stop(sq_strathom_registry *registry);
// Stops a started registry, then clears the record.
void sq_strathom_registry_finalise(sq_strathom_registry *registry);
// Asserts "Strathom registry pointer is NULL.", "Strathom registry is not started.",
// "Strathom registry array is NULL.", "Strathom registry mutex is NULL.".
void sq_strathom_registry_check(const sq_strathom_registry *registry);
bool sq_strathom_registry_is_started(const sq_strathom_registry *registry);
// Appends the store; when memory runs short the store is asked to release some first
// ("Out of memory." when it cannot).
void sq_strathom_registry_add(sq_strathom_registry *registry, sq_strathom *strathom);
// Removes the store; asserts "Strathom not found." when it is not registered.
void sq_strathom_registry_remove(sq_strathom_registry *registry, sq_strathom *strathom);
bool sq_strathom_registry_contains(sq_strathom_registry *registry, const sq_strathom *strathom);
// True when a registered store whose root is `root` is open.
bool sq_strathom_registry_contains_root(sq_strathom_registry *registry, const char *root);
// Sorts the stores by Memory-mode then Hybrid-mode index cycles and asks them, most
// first, to release memory; true at the first that did.
bool sq_strathom_registry_reclaim(sq_strathom_registry *registry);
// The memory library's reclaim function: reclaim on the process registry when it is
// started, else false.
bool sq_strathom_registry_reclaim_callback();
