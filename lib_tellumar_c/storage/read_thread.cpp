#include "storage/read_thread.h"

#include <atomic>

#include "base/assertion.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "read_thread";

namespace {

constexpr uint64_t kIdle = 1;
constexpr uint64_t kLoaded = 0;

// `stop` is written by destroy and read by the worker at the top of its loop; the
// awake variable's mutex orders the rest, the atomic access keeps this read defined.
bool stopping(read_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->stop).load(std::memory_order_acquire) != 0;
}

// The caller may look at `error` while the worker still runs (a wait skips the
// variable for a worker in error): the flag is published after the parked stack.
bool in_error(read_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->error).load(std::memory_order_acquire) != 0;
}

void read_thread_main(void *argument) {
    auto *thread = static_cast<read_thread_t *>(argument);
    if (thread->end_of_file != 0)
        return;
    while (!stopping(thread) && !in_error(thread)) {
        mutex_variable_wait_equal(thread->awake, kLoaded);
        if (stopping(thread))
            break;
        TL_ASSERT(thread->buffer != nullptr, "Buffer is NULL!");
        uint32_t count = 0;
        errstack_t *error =
            sq_wrap_iostat_file_read(nullptr, thread->log, thread->file, thread->buffer, thread->length, &count);
        if (error != nullptr) {
            thread->bytes_read = 0;
            thread->error_stack = error;
            std::atomic_ref<uint8_t>(thread->error).store(1, std::memory_order_release);
        } else {
            thread->bytes_read = count;
            if (count == 0)
                thread->end_of_file = 1;
        }
        // From here on the buffer is the caller's again.
        mutex_variable_set(thread->awake, kIdle);
        if (thread->end_of_file != 0)
            break;
    }
}

}  // namespace

errstack_t *read_thread_create(read_thread_t **out, log_t *log, file_t *file) {
    *out = nullptr;
    auto *thread = static_cast<read_thread_t *>(mem_alloc(sizeof(read_thread_t)));
    *thread = read_thread_t{READ_THREAD_MAGIC1, nullptr, nullptr, log, file, nullptr, 0, 0, 0, 0, 0, nullptr,
                            READ_THREAD_MAGIC2};
    errstack_t *error = sq_wrap_mutex_variable_create_internal(log, kIdle, "read thread awake variable", &thread->awake);
    if (error != nullptr) {
        mem_free(thread);
        return error;
    }
    error = sq_wrap_thread_launch(log, read_thread_main, thread, "read_thread", &thread->thread);
    if (error != nullptr) {
        mutex_variable_destroy(thread->awake);
        mem_free(thread);
        return error;
    }
    *out = thread;
    return nullptr;
}

void read_thread_load(read_thread_t *thread, void *buffer, uint32_t length) {
    read_thread_check(thread);
    TL_ASSERT(mutex_variable_get(thread->awake) == kIdle, "Attempt to load when thread is busy.");
    TL_ASSERT(!in_error(thread), "Attempt to load when thread is in error.");
    TL_ASSERT(thread->end_of_file == 0, "Attempt to load after reaching EOF.");
    thread->buffer = buffer;
    thread->length = length;
    mutex_variable_set(thread->awake, kLoaded);
}

errstack_t *read_thread_wait(read_thread_t *thread, uint64_t *bytes, bool *end_of_file) {
    read_thread_check(thread);
    // A worker in error has ended; its result is already in place.
    if (!in_error(thread))
        mutex_variable_wait_equal(thread->awake, kIdle);
    *bytes = thread->bytes_read;
    *end_of_file = thread->end_of_file != 0;
    errstack_t *error = thread->error_stack;
    thread->error_stack = nullptr;
    return error;
}

void read_thread_destroy(read_thread_t *thread) {
    read_thread_check(thread);
    std::atomic_ref<uint8_t>(thread->stop).store(1, std::memory_order_release);
    mutex_variable_set(thread->awake, kLoaded);
    tl_thread_join(thread->thread);
    mutex_variable_destroy(thread->awake);
    if (thread->error_stack != nullptr)
        es_destroy(thread->error_stack);
    thread->magic1 = READ_THREAD_DEAD1;
    thread->magic2 = READ_THREAD_DEAD2;
    mem_free(thread);
}

void read_thread_check(const read_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "Thread is NULL.");
    TL_ASSERT(thread->magic1 == READ_THREAD_MAGIC1, "Mag1.");
    TL_ASSERT(thread->magic2 == READ_THREAD_MAGIC2, "Mag2.");
}
