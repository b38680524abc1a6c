/*
 * Starts named system threads and gives each one its own exception state. A creator fills a heap
 * record framed by magic words, the new thread attaches, calls the entry function and cleans up,
 * and the join frees the record. The attached states hang off one thread-local key that exists
 * from the first initialise to the last finalise, so create, attach and detach belong inside that
 * span. The main thread is known by its system id alone and is answered with a static state.
 */
#include "threads/tl_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/tl_sanitizer.h"

#if TL_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "net/tl_secure_socket.h"
#include "threads/except.h"
#include "threads/tl_thread_key.h"

static constexpr const char *AS_MODULE = "tl_thread";

namespace {

// A plain counter, so nested initialise and finalise calls must stay on one thread. Only the steps
// from 0 to 1 and back to 0 touch the key and the main id.
uwide g_init_count = 0;
// The main thread's id; 0 while none is recorded (system ids are never 0).
std::atomic<uint32_t> g_main_id{0};
// Holds each attached thread's own exception state; NULL outside initialise/finalise.
std::atomic<tl_thread_key_t *> g_key{nullptr};

ex_state_t g_main_state_record = {EX_STATE_MAGIC1, nullptr, nullptr, 0, EX_STATE_MAGIC2};
ex_state_t *g_main_state = &g_main_state_record;

// After fork() the forking thread carries on under a new id; the main thread stays main.
void follow_fork(uint32_t old_id, uint32_t new_id) {
    // The exchange needs a variable it can overwrite, and it succeeds only when the forking thread
    // was main. With main 100, a fork by thread 100 that continues as 200 stores 200; a fork by
    // thread 101 leaves 100 in place.
    uint32_t expected = old_id;
    g_main_id.compare_exchange_strong(expected, new_id);
}

void record_main(uint32_t id) {
    // The hook is set before the id is published, so a fork straight after the store already finds
    // it.
    plat_thread_set_fork_child_hook(follow_fork);
    g_main_id.store(id);
}

// Records `id` as main when none is recorded yet.
bool is_main(uint32_t id) {
    uint32_t main = g_main_id.load();
    if (main == 0) {
        plat_thread_set_fork_child_hook(follow_fork);
        // Two threads may both have read 0. One wins the exchange; the other gets the winner's id
        // written into `main`, so the comparison below is right for it too.
        if (g_main_id.compare_exchange_strong(main, id))
            return true;
    }
    return main == id;
}

bool legal_name_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Releases what the thread holds of the library; safe to run twice.
void thread_end() {
    // Runs first, while the thread still holds its own exception state; after the detach
    // tl_thread_context falls back to the main state.
    tl_secure_socket_thread_end();
    tl_thread_detach();
    tl_thread_key_thread_end();
}

void tl_thread_start(void *parameter) {
    auto *thread = static_cast<tl_thread_t *>(parameter);
    // Must come before the entry function, or exceptions raised there would use the main thread's
    // state.
    tl_thread_attach();
    thread->function(thread->argument);
    // An entry function that returns instead of calling tl_thread_exit would leave
    // its exception state behind.
    thread_end();
}

tl_thread_t *create_va(uwide stack_size, tl_thread_function_t function, void *argument, const char *format,
                       va_list args) TL_PRINTF(4, 0);

tl_thread_t *create_va(uwide stack_size, tl_thread_function_t function, void *argument, const char *format,
                       va_list args) {
    char name[TL_THREAD_NAME_SIZE] = "";
    if (format != nullptr)
        vsnprintf(name, sizeof name, format, args);
    // Only the cut name is tested: "net_worker_1" passes, "net-worker" fails at the hyphen. If the
    // failure handler returns, the loop goes on and the thread is still created.
    for (const char *p = name; *p != '\0'; ++p)
        if (!legal_name_character(*p))
            TL_FAIL("Illegal characters in thread name: '%s'.", name);

    auto *thread = static_cast<tl_thread_t *>(mem_alloc(sizeof(tl_thread_t)));
    thread->magic1 = TL_THREAD_MAGIC1;
    thread->id = 0;
    thread->handle = 0;
    memcpy(thread->name, name, sizeof name);
    thread->function = function;
    thread->argument = argument;
    thread->magic2 = TL_THREAD_MAGIC2;
    // The function and argument must already be in the record, since the new thread may read them
    // before this call returns. After a refusal no thread uses the record, so it is freed here.
    if (!plat_thread_create(stack_size, thread->name, tl_thread_start, thread, &thread->handle, &thread->id)) {
        mem_free(thread);
        return nullptr;
    }
    return thread;
}

}  // namespace

void tl_thread_initialise() {
    if (g_init_count == UWIDE_MAX) {  // a handler that returns must not wrap the counter to 0
        TL_FAIL("Thread pkg init count overflow.");
        return;
    }
    if (g_init_count == 0) {
        // Stores unconditionally, so it replaces an id that an earlier tl_thread_is_main or
        // tl_thread_context call recorded.
        record_main(plat_thread_current_id());
        g_key.store(tl_thread_key_create(nullptr));
    }
    ++g_init_count;
}

void tl_thread_finalise() {
    if (g_init_count == 0) {
        TL_FAIL("Thread pkg init unmatched with finalise.");
        return;
    }
    if (--g_init_count == 0) {
        // The exchange empties g_key before the key is freed, so a later lookup meets NULL instead
        // of a freed record. Threads must have detached by then, because destroying the key does
        // not release their states.
        tl_thread_key_destroy(g_key.exchange(nullptr));
        g_main_id.store(0);
    }
}

tl_thread_t *tl_thread_create(tl_thread_function_t function, void *argument, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tl_thread_t *thread = create_va(TL_THREAD_DEFAULT_STACK, function, argument, format, args);
    va_end(args);
    return thread;
}

tl_thread_t *tl_thread_create_with_stack(uwide stack_size, tl_thread_function_t function, void *argument,
                                         const char *format, ...) {
    va_list args;
    va_start(args, format);
    tl_thread_t *thread = create_va(stack_size, function, argument, format, args);
    va_end(args);
    return thread;
}

tl_thread_t *tl_thread_create_v(uwide stack_size, tl_thread_function_t function, void *argument,
                                const char *format, va_list args) {
    return create_va(stack_size, function, argument, format, args);
}

void tl_thread_exit() {
    // The exit does not return to tl_thread_start, so the clean-up there is not reached and has to
    // happen here.
    thread_end();
    plat_thread_exit();
}

void tl_thread_join(tl_thread_t *thread) {
    tl_thread_check(thread);
    plat_thread_join(thread->handle);
    // The dead words are the bitwise complements of the live ones, so a record marked this way
    // fails tl_thread_check.
    thread->magic1 = TL_THREAD_DEAD1;
    thread->magic2 = TL_THREAD_DEAD2;
    mem_free(thread);
}

bool tl_thread_set_priority(tl_thread_t *thread, uint64_t priority) {
    // Tested on the full 64-bit value, so the cast below only sees priorities that exist.
    if (priority > PLAT_PRIORITY_HIGHEST) {
        TL_FAIL("Unknown thread priority.");
        return false;
    }
    tl_thread_check(thread);
    return plat_thread_set_priority(thread->id, static_cast<plat_thread_priority>(priority));
}

const char *tl_thread_name(tl_thread_t *thread) {
    tl_thread_check(thread);
    // Points into the record, so it is valid only until the join.
    return thread->name;
}

uint32_t tl_thread_id(tl_thread_t *thread) {
    tl_thread_check(thread);
    return thread->id;
}

uint32_t tl_thread_current_id() { return plat_thread_current_id(); }

bool tl_thread_id_equal(uint32_t first, uint32_t second) { return first == second; }

bool tl_thread_is_main() { return is_main(plat_thread_current_id()); }

void tl_thread_check(const tl_thread_t *thread) {
    if (thread == nullptr) {
        TL_FAIL("Thread is NULL!");
        return;
    }
    TL_ASSERT(thread->magic1 == TL_THREAD_MAGIC1, "Mag1 failed.");
    TL_ASSERT(thread->magic2 == TL_THREAD_MAGIC2, "Mag2 failed.");
}

void tl_thread_attach() {
    if (g_main_state == nullptr) {
        TL_FAIL("Main thread exception not initialised.");
        return;
    }
    tl_thread_key_t *key = g_key.load();
    // A thread that is already attached keeps its state. Without a key this lookup asserts and
    // yields NULL.
    if (tl_thread_key_get(key) != nullptr)
        return;
    auto *state = static_cast<ex_state_t *>(mem_alloc(sizeof(ex_state_t)));
    state->magic1 = EX_STATE_MAGIC1;
    state->top = nullptr;
    state->message = nullptr;
    state->info = 0;
    state->magic2 = EX_STATE_MAGIC2;
#if TL_ADDRESS_SANITIZER
    // Held only through the thread's key, which LeakSanitizer does not scan: a leak
    // check while the thread runs (a fuzzer checks after inputs) would report it.
    __lsan_ignore_object(state);
#endif
    tl_thread_key_set(key, state);
}

void tl_thread_detach() {
    tl_thread_key_t *key = g_key.load();
    auto *state = static_cast<ex_state_t *>(tl_thread_key_get(key));
    if (state == nullptr)
        return;
    // The slot is emptied before the record is freed, so a second detach finds NULL and stops.
    tl_thread_key_set(key, nullptr);
    state->magic1 = EX_STATE_DEAD1;
    state->magic2 = EX_STATE_DEAD2;
    state->top = nullptr;
    mem_free(state);
}

ex_state_t *tl_thread_context() {
    // Tested first, so the main thread gets its state without needing the key.
    if (is_main(plat_thread_current_id()))
        return g_main_state;
    auto *state = static_cast<ex_state_t *>(tl_thread_key_get(g_key.load()));
    return state != nullptr ? state : g_main_state;
}
