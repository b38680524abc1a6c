// Threads and thread-local slots of the host (POSIX threads).
//
// Thread ids are the kernel's thread ids (gettid): unique among live threads of the
// system and never 0. The calling thread's id is cached per thread and renewed in
// the child after fork().
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque handle of a joinable thread.
typedef uint64_t plat_thread_handle_t;

// Entry function of a thread: one pointer argument, no result.
typedef void (*plat_thread_entry_t)(void *argument);

// Longest thread name the system keeps (without the terminator).
constexpr size_t PLAT_THREAD_NAME_MAX = 15;

// Creates a joinable thread running entry(argument) with `stack_size` bytes of stack
// for its frames, the thread's static thread-local storage coming on top (0: the
// system default; small sizes are raised to the system minimum) and the given
// name (NULL or empty: none set; longer names are cut to 15 characters). On success
// stores the handle and returns true; the new thread itself stores its id in `*id`
// before its entry runs and before this returns. False when the system refuses.
// Any thread.
bool plat_thread_create(size_t stack_size, const char *name, plat_thread_entry_t entry, void *argument,
                        plat_thread_handle_t *handle, uint32_t *id);

// Waits without limit for the thread to end and releases its handle. False when the
// system refuses (the handle is then unchanged). Each handle is joined once.
bool plat_thread_join(plat_thread_handle_t handle);

// Ends the calling thread; C++ destructors of its frames run.
[[noreturn]] void plat_thread_exit();

enum plat_thread_priority : uint32_t {
    PLAT_PRIORITY_LOWEST = 0,
    PLAT_PRIORITY_NORMAL = 1,
    PLAT_PRIORITY_HIGHEST = 2,
};

// Best effort: sets the nice value of thread `id` relative to the process's own
// (lowest +5, highest -5). False when the system refuses (raising priority usually
// needs privilege) or the thread has ended.
bool plat_thread_set_priority(uint32_t id, plat_thread_priority priority);

// The calling thread's id; never 0.
uint32_t plat_thread_current_id();

// Copies the calling thread's system name into `buffer` (at least 16 bytes). False
// when the system refuses.
bool plat_thread_current_name(char *buffer, size_t size);

// Stack size of the calling thread in bytes, its static thread-local storage included
// (0 when unknown).
size_t plat_thread_current_stack_size();

// Called in the child after fork() with the forking thread's old and new ids, so a
// module that remembers a thread id can follow it. NULL removes the hook.
typedef void (*plat_thread_fork_hook_t)(uint32_t old_id, uint32_t new_id);
void plat_thread_set_fork_child_hook(plat_thread_fork_hook_t hook);

// Thread-local slots. Each returns false when the system refuses; a fresh slot reads
// NULL on every thread.
bool plat_tls_alloc(uint32_t *slot);
bool plat_tls_free(uint32_t slot);
bool plat_tls_set(uint32_t slot, void *value);
void *plat_tls_get(uint32_t slot);

// Test hook: the next `count` calls of plat_thread_create fail as if the system had
// refused (0 ends the injection). Safe from any thread.
void plat_thread_test_fail_creates(uint32_t count);
