#include "storage/write_thread.h"

#include <atomic>

#include "base/assertion.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "write_thread";

namespace {

constexpr uint64_t kIdle = 1;
constexpr uint64_t kLoaded = 0;

// `stop` is written by destroy and read by the worker between hand-overs; the awake
// variable's mutex orders the rest, the atomic access keeps these reads defined.
bool stopping(write_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->stop).load(std::memory_order_acquire) != 0;
}

// The caller may look at `error` while the worker still runs (a wait skips the
// variable for a worker in error): the flag is published after the parked stack.
bool in_error(write_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->error).load(std::memory_order_acquire) != 0;
}

void write_thread_main(void *argument) {
    auto *thread = static_cast<write_thread_t *>(argument);
    if (stopping(thread))
        return;
    while (!in_error(thread)) {
        mutex_variable_wait_equal(thread->awake, kLoaded);
        if (stopping(thread))
            break;
        TL_ASSERT(thread->buffer != nullptr, "write_thread: Buffer is NULL!");
        errstack_t *error = sq_wrap_iostat_file_write(nullptr, thread->log, thread->file, thread->buffer,
                                                      thread->length);
        if (error != nullptr) {
            thread->error_stack = error;
            std::atomic_ref<uint8_t>(thread->error).store(1, std::memory_order_release);
        }
        // From here on the buffer is the caller's again.
        mutex_variable_set(thread->awake, kIdle);
        if (stopping(thread))
            break;
    }
}

}  // namespace

errstack_t *write_thread_create(write_thread_t **out, log_t *log, file_t *file) {
    *out = nullptr;
    auto *thread = static_cast<write_thread_t *>(mem_alloc(sizeof(write_thread_t)));
    *thread = write_thread_t{WRITE_THREAD_MAGIC1, nullptr, nullptr, log, file, nullptr, 0, 0, 0, nullptr,
                             WRITE_THREAD_MAGIC2};
    errstack_t *error =
        sq_wrap_mutex_variable_create_internal(log, kIdle, "write thread awake variable", &thread->awake);
    if (error != nullptr) {
        mem_free(thread);
        return error;
    }
    error = sq_wrap_thread_launch(log, write_thread_main, thread, "write_thread", &thread->thread);
    if (error != nullptr) {
        mutex_variable_destroy(thread->awake);
        mem_free(thread);
        return error;
    }
    *out = thread;
    return nullptr;
}

void write_thread_write(write_thread_t *thread, const void *buffer, uint32_t length) {
    write_thread_check(thread);
    TL_ASSERT(mutex_variable_get(thread->awake) == kIdle, "write_thread_write: Attempt to write when thread is busy.");
    TL_ASSERT(!in_error(thread), "write_thread_write: Attempt to write when thread is in error.");
    thread->buffer = buffer;
    thread->length = length;
    mutex_variable_set(thread->awake, kLoaded);
}

errstack_t *write_thread_wait(write_thread_t *thread) {
    write_thread_check(thread);
    // A worker in error has ended; its result is already in place.
    if (!in_error(thread))
        mutex_variable_wait_equal(thread->awake, kIdle);
    errstack_t *error = thread->error_stack;
    thread->error_stack = nullptr;
    return error;
}

uint32_t write_thread_get_length(const write_thread_t *thread) {
    write_thread_check(thread);
    return thread->length;
}

void write_thread_destroy(write_thread_t *thread) {
    write_thread_check(thread);
    std::atomic_ref<uint8_t>(thread->stop).store(1, std::memory_order_release);
    mutex_variable_set(thread->awake, kLoaded);
    tl_thread_join(thread->thread);
    mutex_variable_destroy(thread->awake);
    if (thread->error_stack != nullptr)
        es_destroy(thread->error_stack);
    thread->magic1 = WRITE_THREAD_DEAD1;
    thread->magic2 = WRITE_THREAD_DEAD2;
    mem_free(thread);
}

void write_thread_check(const write_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "write_thread_check: Thread is NULL.");
    TL_ASSERT(thread->magic1 == WRITE_THREAD_MAGIC1, "write_thread_check: Mag1.");
    TL_ASSERT(thread->magic2 == WRITE_THREAD_MAGIC2, "write_thread_check: Mag2.");
}
