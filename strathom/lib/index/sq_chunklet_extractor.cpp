/*
 * Extracts a run of chunklet requests either on the asking thread or across a pool of workers.
 * sq_chunklet_extractor_get_data builds a Job on its own stack, submit lists a shared handle to it
 * in the queue, and the workers claim batches through the job's atomic counter. When the queue and
 * the last worker let go of their handles, the job finishes and wakes the asking thread, which
 * takes over the error if there is one. The pool is resized in changed, under the threads mutex.
 * Where locks nest, the order is threads mutex, queue mutex, job mutex.
 */
#include "index/sq_chunklet_extractor.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_error_stack_wrap.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_context.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "platform/plat_os.h"
#include "files/o_stream.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_chunklet_extractor";

namespace {

constexpr const char *kThreadCountKey = "chunklet_extractor.thread_count";
constexpr int32_t kNoValue = 50005;  // TL_ERROR_NOT_FOUND
constexpr const char *kShutDown = "The thread pool working on this job has been shut down.";

// One get-data call; lives on the asking thread's stack. Handles are shared
// references whose last release finishes the job.
struct Job {
    log_t *log;
    sq_cluster_header_t *header;
    uint64_t argument;
    const uint8_t *body;
    uint64_t offset;
    uint64_t length;
    sq_cluster_read_request_t *requests;
    uint64_t first;
    uint64_t count;
    uint64_t batch = 1;  // requests a worker takes at once
    // Next unclaimed request, counted from first. It can run past count because a claim adds a
    // whole batch: with count 100 and batch 32 the claims return 0, 32, 64 and 96, and a fifth
    // returns 128, which tells the worker that nothing is left.
    std::atomic<uint64_t> next{0};
    // Requests extracted without error, added after each successful batch.
    std::atomic<uint64_t> done{0};
    tl_mutex_t mutex;  // "chunklet extractor job"
    condition_t condition;
    errstack_t *error = nullptr;
    bool finished = false;

    Job() {
        tl_mutex_init(&mutex, "chunklet extractor job", TL_MUTEX_RANK_NONE);
        condition_init(&condition, &mutex);
    }
    ~Job() {
        condition_deinit(&condition);
        tl_mutex_deinit(&mutex);
        if (error != nullptr)
            es_destroy(error);
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    // Keeps the first error and hands out no further items.
    void fail(errstack_t *failure) {
        tl_mutex_hold hold(&mutex);
        if (error == nullptr) {
            error = failure;
            // Later claims now get an index of at least count, so the workers drop the job and the
            // queue unlists it. Batches claimed earlier still run to their end, and an error of
            // theirs is destroyed in the branch below.
            next.store(count);
        } else {
            es_destroy(failure);
        }
    }
    // Runs as the deleter of the shared handle, so no worker is inside a batch any more and done
    // has its final value. A job with unclaimed requests keeps a handle in the queue, so a worker
    // that stops early cannot finish it too soon.
    void finish() {
        tl_mutex_hold hold(&mutex);
        TL_ASSERT(error != nullptr || done.load() == count, "Job must either be in error or complete.");
        TL_ASSERT(!finished, "Job must not already have been finished.");
        finished = true;
        condition_broadcast(&condition);
    }
};

using JobHandle = std::shared_ptr<Job>;

// Requests `item` and up to `batch - 1` after it.
errstack_t *extract_batch(Job &job, uint64_t item, sq_cluster_context_t *context, uint64_t *taken) {
    *taken = std::min(job.batch, job.count - item);
    return sq_cluster_header_get_chunklets_data(job.header, job.log, job.argument, context, job.body, job.offset,
                                                job.length, job.requests + job.first + item,
                                                static_cast<uint32_t>(*taken));
}

// Requests per worker turn: enough for the batched hash checks to keep their lanes
// busy, few enough that the workers share a long job. The checks digest two groups of
// sixteen chunklets side by side and refill a lane as its chunklet ends: a turn of at
// least 32 (when the job has them) runs both groups, and one of 64 refills them, where
// sixteen left the longest chunklets of a turn running alone on one to three lanes. A
// short job is then shared by fewer workers: hashing it costs less in all.
uint64_t batch_for(uint64_t count, uint64_t workers) {
    constexpr uint64_t CHECK_BATCH_LEAST = 32;
    constexpr uint64_t CHECK_BATCH = 64;
    // With 1000 requests and 8 workers the share of 125 is cut to 64; with 100 and 4 the share of
    // 25 is raised to 32; with 10 and 4 the lower bound is the count itself, so one worker takes
    // all 10.
    return std::clamp<uint64_t>(count / std::max<uint64_t>(workers, 1), std::min(count, CHECK_BATCH_LEAST),
                                CHECK_BATCH);
}

// A job of at most this many bytes to deliver costs more to hand to a worker and wait
// for (a wake-up on each side) than to extract: the asking thread does it. A restore
// of small files asks for a few chunklets per BLOB.
constexpr uint64_t CALLER_JOB_BYTES = 131072;

// Adds up destination capacities and stops once the limit is passed, so a long list is not walked
// to its end. A sum of exactly 131072 is still small, and so is an empty list.
bool small_job(const sq_cluster_read_request_t *requests, uint64_t count) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count && bytes <= CALLER_JOB_BYTES; ++i)
        bytes += requests[i].capacity;
    return bytes <= CALLER_JOB_BYTES;
}

struct JobQueue {
    // Changed under the queue mutex but read without it by get_data as a quick test; submit tests
    // it again under the mutex.
    std::atomic<uint8_t> accepting{1};
    tl_mutex_t *mutex = nullptr;  // "chunklet extractor queue"
    condition_t *condition = nullptr;
    std::deque<JobHandle> jobs;
};

// The running thread keeps the raw pointer it was launched with, so a Worker must not move: the
// extractor holds it by unique_ptr, and growing the vector moves only the pointers. Each worker
// has a cluster context of its own.
struct Worker {
    sq_cluster_context_t *context = nullptr;
    std::atomic<bool> stop{false};
    JobQueue *queue = nullptr;
    tl_thread_t *thread = nullptr;
};

uint32_t hardware_threads() {
    static const uint32_t count = plat_os_hardware_threads();
    return count;
}

void worker_main(void *argument);

}  // namespace

struct sq_chunklet_extractor_t final : public tl::kvparam::Subscriber, public sq_cluster_cache_extractor_t {
    uint32_t magic1 = SQ_CHUNKLET_EXTRACTOR_MAGIC1;
    log_t *log = nullptr;
    sq_settings *settings = nullptr;
    bool owns_settings = false;  // the store's settings are only borrowed
    tl_mutex_t *threads_mutex = nullptr;  // "chunklet extractor threads mutex"
    std::vector<std::unique_ptr<Worker>> workers;
    // Only tunes the batch size in get_data, so a value that lags behind a resize does no harm,
    // and asking threads need not wait while a resize joins workers.
    std::atomic<uint64_t> worker_count{0};  // workers.size(), read without the threads mutex
    JobQueue queue;
    // Set after the initial workers are made, which keeps the thread count notice for later
    // changes.
    bool constructed = false;
    uint32_t magic2 = SQ_CHUNKLET_EXTRACTOR_MAGIC2;

    void changed() override;
    errstack_t *extract(log_t *log_arg, sq_cluster_header_t *header, uint64_t request_value, void *context,
                        const uint8_t *buffer, uint64_t offset, uint64_t length, sq_cluster_read_request_t *requests,
                        uint32_t first, uint32_t count) override {
        return sq_chunklet_extractor_get_data(this, log_arg, header, request_value,
                                              static_cast<sq_cluster_context_t *>(context), buffer, offset, length,
                                              requests, first, count);
    }

    uint64_t wanted_threads();
    void shut_queue_down();
    void destroy_worker(std::unique_ptr<Worker> &worker);
    void submit(Job &job);
};

namespace {

// Without a job the worker picks one under the queue mutex; with one it claims batches without
// that mutex. The stop flag is read between batches, so a worker being removed completes the batch
// it has claimed, and its handle goes when the function returns.
void worker_main(void *argument) {
    auto *worker = static_cast<Worker *>(argument);
    JobQueue *queue = worker->queue;
    JobHandle job;
    while (!worker->stop.load()) {
        if (!job) {
            tl_mutex_hold hold(queue->mutex);
            // A single wait is enough: after any wake-up, also a spurious one, the outer loop
            // comes back and tests the stop flag and the queue again.
            if (queue->jobs.empty() && !worker->stop.load())
                condition_wait(queue->condition);
            while (!worker->stop.load() && !queue->jobs.empty()) {
                JobHandle &front = queue->jobs.front();
                if (front->next.load() < front->count) {
                    job = front;  // left listed: other workers take from it too
                    break;
                }
                // Nothing is left to claim, though other workers may still be extracting from this
                // job. If this was the last handle, finish takes the job mutex inside the queue
                // mutex.
                queue->jobs.pop_front();
            }
            continue;
        }
        const uint64_t item = job->next.fetch_add(job->batch);
        if (item >= job->count) {
            // This may be the last handle. The asking thread then wakes and its Job goes off the
            // stack, so the job must not be touched after the reset.
            job.reset();
            continue;
        }
        uint64_t taken = 0;
        errstack_t *error = extract_batch(*job, item, worker->context, &taken);
        if (error == nullptr)
            job->done.fetch_add(taken);
        else
            job->fail(error);
    }
}

}  // namespace

// Either way of failing to read the parameter gives the hardware thread count; a missing value
// does so silently, any other error with a warning.
uint64_t sq_chunklet_extractor_t::wanted_threads() {
    try {
        return static_cast<uint64_t>(tl::kvparam::get_int(kThreadCountKey, 0, INT64_MAX));
    } catch (tl::ErrorStack &error) {
        if (es_get_code(error.get()) != kNoValue)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Unable to determine new chunklet extractor thread count. %s",
                                es_text(error.get(), ES_STYLE_ONE_LINE));
    }
    return hardware_threads();
}

void sq_chunklet_extractor_t::shut_queue_down() {
    std::deque<JobHandle> released;
    {
        tl_mutex_hold hold(queue.mutex);
        queue.accepting.store(0);
        // finish accepts a job with unclaimed requests only when it has an error, so the jobs are
        // failed before their handles go. On this error code get_data does the job itself.
        for (JobHandle &job : queue.jobs)
            job->fail(es_create(SQ_ERROR_UNAVAILABLE, "%s", kShutDown));
        released.swap(queue.jobs);
    }
    // Released outside the queue mutex: a last handle finishes its job.
}

// Waits for the worker's current batch to end. Both callers hold the threads mutex, which the
// worker never takes, so the join cannot block on it. The unique_ptr is left empty for the caller
// to remove from the vector.
void sq_chunklet_extractor_t::destroy_worker(std::unique_ptr<Worker> &worker) {
    worker->stop.store(true);
    {
        // The broadcast is made under the queue mutex: a worker that read stop as false just
        // before is by then waiting, so it cannot miss the wake-up.
        tl_mutex_hold hold(queue.mutex);
        condition_broadcast(queue.condition);
    }
    TL_ASSERT(worker->thread != nullptr, "Thread already joined.");
    tl_thread_join(worker->thread);
    worker->thread = nullptr;
    sq_cluster_context_destroy(worker->context);
    worker.reset();
}

// The threads mutex is held throughout, so two changes cannot interleave. Going from 8 to 3 joins
// the last five workers one by one, while queued jobs stay for the other three; only a change to
// zero closes the queue.
void sq_chunklet_extractor_t::changed() {
    tl_mutex_hold hold(threads_mutex);
    const uint64_t wanted = wanted_threads();
    const uint64_t current = workers.size();
    if (wanted == current)
        return;
    if (wanted < current) {
        // With no worker left nobody would let go of the queued jobs, so the queue is closed and
        // emptied before the workers are joined.
        if (wanted == 0)
            shut_queue_down();
        while (workers.size() > wanted) {
            destroy_worker(workers.back());
            workers.pop_back();
        }
    } else {
        {
            tl_mutex_hold queue_hold(queue.mutex);
            queue.accepting.store(1);
        }
        while (workers.size() < wanted) {
            auto worker = std::make_unique<Worker>();
            worker->context = sq_cluster_context_create(settings);
            worker->queue = &queue;
            errstack_t *error =
                sq_wrap_thread_launch(log, worker_main, worker.get(), "chunklet_extractor", &worker->thread);
            if (error != nullptr) {
                // A Worker does not free its context itself, so it would leak when the unique_ptr
                // goes.
                sq_cluster_context_destroy(worker->context);
                log_printf_optional(log, LOG_LEVEL_ERROR, AS_MODULE,
                                    "Failed to increase chunklet extractor thread count from %zu to %zu. %s",
                                    static_cast<size_t>(current), static_cast<size_t>(wanted),
                                    es_text(error, ES_STYLE_ONE_LINE));
                es_destroy(error);
                break;
            }
            workers.push_back(std::move(worker));
        }
    }
    worker_count.store(workers.size());
    if (constructed && workers.size() != current)
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "Chunklet extractor thread count changed from %llu to %llu.",
                            static_cast<unsigned long long>(current), static_cast<unsigned long long>(wanted));
}

void sq_chunklet_extractor_t::submit(Job &job) {
    tl_mutex_hold hold(queue.mutex);
    // shut_queue_down closes and empties the queue under this same mutex, so no job can slip in
    // after it was emptied.
    if (queue.accepting.load() == 0)
        throw tl::ErrorStack(SQ_ERROR_UNAVAILABLE, "%s", kShutDown);
    // The caller keeps no handle: the job finishes when the queue and the workers let go.
    queue.jobs.emplace_back(&job, [](Job *finished) { finished->finish(); });
    if (job.count == 1)
        condition_signal(queue.condition);
    else
        condition_broadcast(queue.condition);
}

void sq_chunklet_extractor_check(const sq_chunklet_extractor_t *extractor) {
    TL_ASSERT(extractor != nullptr, "Chunklet extractor is nullptr.");
    TL_ASSERT(extractor->magic1 == SQ_CHUNKLET_EXTRACTOR_MAGIC1, "Chunklet extractor MAG1.");
    TL_ASSERT(extractor->magic2 == SQ_CHUNKLET_EXTRACTOR_MAGIC2, "Chunklet extractor MAG2.");
}

sq_chunklet_extractor_t *sq_chunklet_extractor_create(log_t *log, sq_settings *settings) {
    auto *extractor = new (std::nothrow) sq_chunklet_extractor_t();
    if (extractor == nullptr)
        return nullptr;
    extractor->log = log;
    extractor->settings = settings;
    extractor->threads_mutex = tl_mutex_create("chunklet extractor threads mutex", false, TL_MUTEX_RANK_NONE);
    extractor->queue.mutex = tl_mutex_create("chunklet extractor queue", false, TL_MUTEX_RANK_NONE);
    extractor->queue.condition = condition_create(extractor->queue.mutex);
    // Runs changed before it returns, so the log, settings, mutexes and condition must be in place
    // by now.
    tl::kvparam::subscribe(extractor);  // makes the initial workers
    extractor->constructed = true;
    return extractor;
}

void sq_chunklet_extractor_destroy(sq_chunklet_extractor_t *extractor) {
    if (extractor == nullptr)
        return;
    sq_chunklet_extractor_check(extractor);
    // Unsubscribed before the workers go, so that a parameter load does not start new ones in a
    // pool being emptied.
    tl::kvparam::unsubscribe(extractor);
    extractor->magic1 = SQ_CHUNKLET_EXTRACTOR_DEAD1;
    {
        tl_mutex_hold hold(extractor->threads_mutex);
        for (auto &worker : extractor->workers)
            extractor->destroy_worker(worker);
        extractor->workers.clear();
    }
    extractor->magic2 = SQ_CHUNKLET_EXTRACTOR_DEAD2;
    extractor->queue.jobs.clear();
    condition_destroy(extractor->queue.condition);
    tl_mutex_destroy(extractor->queue.mutex);
    tl_mutex_destroy(extractor->threads_mutex);
    delete extractor;
}

errstack_t *sq_chunklet_extractor_get_data(sq_chunklet_extractor_t *extractor, log_t *log,
                                           sq_cluster_header_t *header, uint64_t extraction_argument,
                                           sq_cluster_context_t *context, const uint8_t *body, uint64_t offset,
                                           uint64_t length, sq_cluster_read_request_t *requests, uint64_t first,
                                           uint64_t count) {
    sq_chunklet_extractor_check(extractor);
    const uint64_t start = tl_metrics_now();
    errstack_t *result = nullptr;
    // With count 0 small_job is true as well, and since both paths require requests the result is
    // NULL.
    bool by_caller = extractor->queue.accepting.load() == 0 || small_job(requests + first, count);
    if (!by_caller && count > 0) {
        Job job;
        job.log = log;
        job.header = header;
        job.argument = extraction_argument;
        job.body = body;
        job.offset = offset;
        job.length = length;
        job.requests = requests;
        job.first = first;
        job.count = count;
        job.batch = batch_for(count, extractor->worker_count.load());
        try {
            extractor->submit(job);
            // The hold ends with the try block, before the Job's destructor deinitialises the
            // mutex. The wait may not be cut short: workers use this stack object through their
            // handles until finished is set.
            tl_mutex_hold hold(&job.mutex);
            while (!job.finished)
                condition_wait(&job.condition);
            result = job.error;
            // Ownership of the error moves to the result; left here, the Job's destructor would
            // destroy it.
            job.error = nullptr;
        } catch (tl::ErrorStack &error) {
            result = error.release();
        }
        // The pool went away under the job: do it all here.
        if (result != nullptr && es_get_code(result) == SQ_ERROR_UNAVAILABLE) {
            // Requests the workers had already extracted are extracted again into the same
            // destinations.
            es_destroy(result);
            result = nullptr;
            by_caller = true;
        }
    }
    if (by_caller && count > 0)
        result = sq_cluster_header_get_chunklets_data(header, log, extraction_argument, context, body, offset,
                                                      length, requests + first, static_cast<uint32_t>(count));
    tl_metrics_record_since("chunklet extractor get data", start);
    return result;
}

uint64_t sq_chunklet_extractor_get_thread_count(sq_chunklet_extractor_t *extractor) {
    sq_chunklet_extractor_check(extractor);
    tl_mutex_hold hold(extractor->threads_mutex);
    return extractor->workers.size();
}

sq_cluster_cache_extractor_t *sq_chunklet_extractor_as_cache_extractor(sq_chunklet_extractor_t *extractor) {
    sq_chunklet_extractor_check(extractor);
    // The conversion to the second base class may change the address, so the result must not be
    // reinterpreted as a pointer to the extractor.
    return extractor;
}

void sq_chunklet_extractor_print_documentation(o_stream_t *stream) {
    o_stream_write_string(stream,
                          "Chunklet Extractor Configuration (chunklet_extractor section)\n"
                          "-------------------------------------------------------------\n"
                          "thread_count\n"
                          "  The number of threads to use when extracting chunklet data from cluster\n"
                          "  body data after disk read I/O has taken place. By default, this is the\n"
                          "  number of concurrently executing CPU threads supported on this system.\n"
                          "  Pass zero to disable threads.\n");
}

namespace {

// Registered for the life of the program.
struct Documentation {
    Documentation() { tl::kvparam::register_documentation(&node, sq_chunklet_extractor_print_documentation); }
    ~Documentation() { tl::kvparam::unregister_documentation(&node); }
    tl::kvparam::DocumentationNode node{};
};
Documentation g_documentation;

}  // namespace
