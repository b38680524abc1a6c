// Named threads and the per-thread exception state.
//
// A `tl_thread_t` runs an entry function with one pointer argument on a thread with
// a name of at most 15 characters and a stack of 512 KiB unless the creator asks
// for another size. Every thread that runs library code holds an exception state
// (except.h) while attached; the thread that initialises the package is the main
// thread, whose state is a static record. Misuse is an assertion (module
// "tl_thread").
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"
#include "platform/plat_thread.h"

struct ex_state_t;

constexpr uint32_t TL_THREAD_MAGIC1 = 0x45DFE1B3;
constexpr uint32_t TL_THREAD_MAGIC2 = 0x56DF31A5;
constexpr uint32_t TL_THREAD_DEAD1 = 0xBA201E4C;
constexpr uint32_t TL_THREAD_DEAD2 = 0xA920CE5A;

constexpr uwide TL_THREAD_DEFAULT_STACK = 0x80000;  // 512 KiB
constexpr size_t TL_THREAD_NAME_SIZE = 16;           // 15 characters and a terminator

typedef void (*tl_thread_function_t)(void *argument);

// Owned by the creator from create to join; fields are the module's.
struct tl_thread_t {
    uint32_t magic1;
    uint32_t id;                       // system id of the thread
    plat_thread_handle_t handle;
    char name[TL_THREAD_NAME_SIZE];    // empty when the creator gave none
    tl_thread_function_t function;
    void *argument;                    // owned by the creator
    uint32_t magic2;
};

// Package nesting counter, raised and lowered by library start-up and shutdown on one
// thread. The first initialise records the caller as the main thread and creates the
// key of the exception states; the last finalise destroys it and forgets the main
// thread. Overflow asserts "Thread pkg init count overflow."; a finalise without
// initialise asserts "Thread pkg init unmatched with finalise.".
void tl_thread_initialise();
void tl_thread_finalise();

// Starts a thread running function(argument), attached to the library, named by the
// printf format (NULL: no name) cut to 15 characters. Returns the new record (the
// caller joins it) or NULL, with nothing leaked, when the system refuses. Each
// character of the cut name that is not a digit, ASCII letter or underscore asserts
// "Illegal characters in thread name: '%s'.". The package must be initialised.
tl_thread_t *tl_thread_create(tl_thread_function_t function, void *argument, const char *format, ...)
    TL_PRINTF(3, 4);
tl_thread_t *tl_thread_create_with_stack(uwide stack_size, tl_thread_function_t function, void *argument,
                                         const char *format, ...) TL_PRINTF(4, 5);
tl_thread_t *tl_thread_create_v(uwide stack_size, tl_thread_function_t function, void *argument,
                                const char *format, va_list args) TL_PRINTF(4, 0);

// Ends the calling library thread: TLS clean-up, detach, key hook, exit with code 0.
[[noreturn]] void tl_thread_exit();

// Waits without limit for the thread to end, then frees the record.
void tl_thread_join(tl_thread_t *thread);

// Priority 0 (lowest), 1 (normal) or 2 (highest); returns the system's success flag
// (best effort: raising priority usually needs privilege). Above 2 asserts
// "Unknown thread priority.".
bool tl_thread_set_priority(tl_thread_t *thread, uint64_t priority);

const char *tl_thread_name(tl_thread_t *thread);
uint32_t tl_thread_id(tl_thread_t *thread);
uint32_t tl_thread_current_id();
bool tl_thread_id_equal(uint32_t first, uint32_t second);
// True on the main thread; records the caller as main when none is recorded yet.
bool tl_thread_is_main();

// Asserts "Thread is NULL!", "Mag1 failed.", "Mag2 failed." in this order.
void tl_thread_check(const tl_thread_t *thread);

// Gives the calling thread its own exception state unless it holds one already.
// Asserts "Main thread exception not initialised." without a main state.
void tl_thread_attach();
// Frees the calling thread's own exception state, if any.
void tl_thread_detach();
// The calling thread's exception state: on the main thread always the static main
// state; elsewhere the thread's own, or the main state when it has none. Records the
// caller as main when none is recorded yet.
ex_state_t *tl_thread_context();
