/*
 * Loads the index on several threads and carries their errors back to the caller. Each worker
 * stores a plain errstack_t, join() raises it on the caller's thread as tl::ErrorStack, and
 * sq_index_load_cycles turns it back into a returned pointer. load() keeps the shared counter on
 * its own stack, so it must not return while a started thread still runs; its normal and error
 * paths both wait. The thread count comes from the key/value parameter, or from the settings when
 * that yields no usable number.
 */
#include "index/sq_index_load.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/errstack.h"
#include "base/tl_error_stack_wrap.h"
#include "base/tl_kvparam.h"
#include "base/tl_progress.h"
#include "files/o_stream.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_index_load";

namespace {

constexpr const char *kThreadsKey = "chunklet_index.load_threads";
constexpr uwide kStackSize = 512 * 1024;
constexpr int32_t kNoValue = 50005;

// One "index_load" thread loading cycles until the counter passes the cycle count.
class LoadWorker {
public:
    LoadWorker(sq_index_t *index, log_t *log, tl_progress_t *progress, std::atomic<uint32_t> *next, uint32_t count)
        : index_(index), log_(log), progress_(progress), next_(next), count_(count) {
        // Started last, since the new thread uses this object at once: the initializer list and
        // the member defaults have already set the fields it reads.
        thread_ = tl_thread_create_with_stack(kStackSize, &LoadWorker::entry, this, "index_load");
        if (thread_ == nullptr) {
            tl::ErrorStack error(50010, "Internal reference #0CC8BA33.");
            error.push("Out of memory or other system resources.");
            error.push("Error launching thread.");
            throw error;
        }
    }
    ~LoadWorker() { join(); }
    // The thread holds a pointer to this object, so its address must not change; load() keeps
    // workers behind unique_ptr so that vector growth does not move them.
    LoadWorker(const LoadWorker &) = delete;
    LoadWorker &operator=(const LoadWorker &) = delete;

    // Waits for the thread; the error that ended it, if any, is raised.
    void join() {
        if (thread_ != nullptr) {
            tl_thread_join(thread_);
            thread_ = nullptr;
        }
        // The exchange clears the field while ownership passes to the exception, so a later join()
        // or drop() finds nothing left to raise or free.
        if (error_ != nullptr)
            throw tl::ErrorStack(std::exchange(error_, nullptr));
    }
    // Waits as join() does but frees the error, for use once another error has been chosen as the
    // result.
    void drop() {
        if (thread_ != nullptr) {
            tl_thread_join(thread_);
            thread_ = nullptr;
        }
        if (error_ != nullptr)
            es_destroy(std::exchange(error_, nullptr));
    }

private:
    static void entry(void *argument) {
        auto *self = static_cast<LoadWorker *>(argument);
        self->error_ = self->run();
    }
    errstack_t *run() {
        for (;;) {
            // Each number goes to exactly one worker. With 3 cycles and 2 workers, 0 to 2 are
            // loaded, and the values 3 and 4 end the threads.
            const uint32_t number = next_->fetch_add(1);
            if (number >= count_)
                return nullptr;
            sq_cycle_lock_t lock{};
            sq_index_lock_cycle_number(index_, number, &lock);
            errstack_t *error = sq_index_load_cycle(index_, log_, &lock);
            // Unlocks after a failed load too, and before the progress call, which can itself
            // return an error and end this worker.
            sq_index_unlock_cycle(index_, log_, &lock);
            if (error == nullptr)
                error = tl_progress_advance_checked(progress_, 1);
            if (error != nullptr)
                return error;
        }
    }

    sq_index_t *index_;
    log_t *log_;
    tl_progress_t *progress_;
    std::atomic<uint32_t> *next_;
    uint32_t count_;
    // Written by the worker thread and read only after tl_thread_join, so it needs no lock.
    errstack_t *error_ = nullptr;
    tl_thread_t *thread_ = nullptr;
};

void load(sq_index_t *index, log_t *log, tl_progress_t *progress, uint32_t threads) {
    std::atomic<uint32_t> next{0};
    const uint32_t count = sq_index_get_cycle_count(index);
    std::vector<std::unique_ptr<LoadWorker>> workers;
    try {
        for (uint32_t t = 0; t < threads; ++t)
            workers.push_back(std::make_unique<LoadWorker>(index, log, progress, &next, count));
        for (auto &worker : workers)
            worker->join();
    } catch (...) {
        // Nothing tells the other workers to stop: drop() waits until they run out of numbers or
        // fail themselves.
        for (auto &worker : workers)
            worker->drop();
        throw;
    }
}

// Registered for the life of the program.
struct Documentation {
    Documentation() { tl::kvparam::register_documentation(&node, sq_index_load_print_documentation); }
    ~Documentation() { tl::kvparam::unregister_documentation(&node); }
    tl::kvparam::DocumentationNode node{};
};
Documentation g_documentation;

}  // namespace

uint32_t sq_index_load_thread_count(log_t *log, const sq_settings *settings) {
    // The fallback with 8 index files is 4 * 8 = 32 threads.
    const uint32_t fallback =
        static_cast<uint32_t>(4 * static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_FILE_COUNT)));
    try {
        return static_cast<uint32_t>(tl::kvparam::get_int(kThreadsKey, 1, 4294967295LL));
    } catch (tl::ErrorStack &error) {
        // An error with code kNoValue selects the fallback silently; other codes log the warning
        // first.
        if (es_get_code(error.get()) != kNoValue)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Failed to parse a valid index load thread count. Defaulting to %u threads. %s",
                                fallback, es_text(error.get(), ES_STYLE_ONE_LINE));
    }
    return fallback;
}

errstack_t *sq_index_load_cycles(sq_index_t *index, log_t *log, tl_observe_t *observe, const sq_settings *settings) {
    if (sq_index_is_loaded(index))
        return nullptr;
    const uint32_t threads = sq_index_load_thread_count(log, settings);
    tl_progress_t *progress = tl_progress_create_printf(log, sq_index_get_cycle_count(index), observe,
                                                        "Loading chunklet index (with %u threads)", threads);
    tl_progress_start(progress);
    errstack_t *result = nullptr;
    try {
        load(index, log, progress, threads);
        tl_progress_finish(progress, nullptr);
        // Reached only when no worker failed, so after an error the flag stays unset and a later
        // call goes through all cycles again.
        sq_index_set_loaded(index, true);
    } catch (tl::ErrorStack &error) {
        result = error.release();
        tl_progress_finish(progress, result);
    }
    tl_progress_destroy(progress);
    return result;
}

void sq_index_load_print_documentation(o_stream_t *stream) {
    o_stream_write_string(stream,
                          "Chunklet Index Configuration (chunklet_index section)\n"
                          "-----------------------------------------------------\n"
                          "load_threads\n"
                          "  The number of threads to use when loading the index.\n");
}
