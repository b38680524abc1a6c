// Journal and work queue costs.
//
// BM_JournalAddOpenClusters: the latency of `sq_journal_add_open_clusters` (one open
// entry, one full rewrite of the journal through a synced temporary file and a rename)
// as the journal grows towards JournalFileSize_ (512 KiB), on a real disk (TMPDIR) and
// on /dev/shm. BM_RawRewrite is the baseline: the same bytes written with plain POSIX
// calls, synced and renamed, without serialising or digests.
// BM_WorkQueueRun: the queue's overhead per run of a trivial job with 1 and 8 workers;
// BM_DirectCall is the baseline of calling the run function in a loop.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/tl_metrics.h"
#include "bench_support.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_journal.h"
#include "maintenance/sq_work_queue.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

// Entries before the measured ones: 0, about 64 KiB and about 500 KiB of journal.
constexpr int64_t kFills[] = {0, 4480, 35000};

// Chooses between the temporary directory and a directory on /dev/shm that all in-memory files of
// this process share.
std::string journal_path(bool memory, const char *name) {
    if (!memory)
        return tl_bench_temp_path(name);
    // Made on the first in-memory request only. `mkdtemp` replaces the X characters in place, so
    // the pattern must be a writable array.
    static std::string dir = [] {
        char pattern[] = "/dev/shm/tl_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        return std::string(pattern);
    }();
    return dir + "/" + name;
}

struct Quiet {
    sq_settings *settings = sq_settings_create();
    sq_statistics_t *statistics = sq_statistics_create();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    Quiet() {
        tl_bench_set_up();
        // The static runs its initialiser once per process, although every benchmark run
        // constructs a Quiet.
        static bool metrics = [] {
            tl_metrics_initialise();
            return true;
        }();
        (void)metrics;
        // Silenced so that writing log messages does not add to the measured times.
        log_set_level(log, LOG_FACILITY_STREAM, LOG_LEVEL_SILENCE);
    }
    ~Quiet() {
        log_destroy(log);
        sq_statistics_destroy(statistics);
        sq_settings_destroy(settings);
    }
};

void BM_JournalAddOpenClusters(benchmark::State &state) {
    Quiet q;
    const bool memory = state.range(0) != 0;
    const std::string path = journal_path(memory, "journal.dat");
    // The library may call this function several times, so a journal left by an earlier call is
    // removed first.
    std::remove(path.c_str());
    sq_journal_t *journal = nullptr;
    tl_bench_must(sq_journal_open(path.c_str(), q.log, q.settings, q.statistics, false, &journal));
    array_t *numbers = array_create(sizeof(uint32_t));
    // The numbers 0 to fill - 1 go in with one call, which costs one rewrite instead of one per
    // entry.
    for (uint32_t n = 0; n < static_cast<uint32_t>(state.range(1)); ++n)
        array_append(numbers, &n);
    tl_bench_must(sq_journal_add_open_clusters(journal, q.log, numbers));
    array_t *one = array_create(sizeof(uint32_t));
    // Starts just past the prepared numbers, so no measured entry is a duplicate: after a fill of
    // 4480 the first is 4480.
    uint32_t next = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        array_clear(one);
        array_append(one, &next);
        ++next;
        tl_bench_must(sq_journal_add_open_clusters(journal, q.log, one));
    }
    state.counters["journal_KiB"] = static_cast<double>(sq_journal_get_size(journal)) / 1024.0;
    // The journal grows with each iteration; its final size is used for every rewrite, which
    // slightly overstates the bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sq_journal_get_size(journal)));
    array_destroy(one);
    array_destroy(numbers);
    tl_bench_must(sq_journal_close(journal, q.log, true));
}

void BM_RawRewrite(benchmark::State &state) {
    const bool memory = state.range(0) != 0;
    const std::string path = journal_path(memory, "raw.dat");
    const std::string temporary = path + ".tmp";
    // Sizes the file in 512-byte blocks to match the journal: a fill of 0 gives 2 blocks, 4480
    // gives 130 (65 KiB) and 35000 gives 1002 (501 KiB).
    const size_t blocks = static_cast<size_t>(state.range(1)) / 35 + 2;
    const std::vector<uint8_t> bytes = tl_bench_buffer(blocks * 512);
    const std::string dir = path.substr(0, path.rfind('/'));
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The order matters: the data is synced before the rename, or a crash could leave the
        // final name on an incomplete file. A short write also aborts.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
            std::abort();
        // Syncing the directory makes the rename itself durable.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd < 0 || ::fsync(dfd) != 0)
            std::abort();
        ::close(dfd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Gives six runs, two places times three fills. Both benchmarks use it, so each journal figure has
// its baseline.
void journal_args(benchmark::internal::Benchmark *b) {
    for (int64_t memory : {0, 1})
        for (int64_t fill : kFills)
            b->Args({memory, fill});
}

// Real time, because waiting for a sync uses hardly any CPU time.
BENCHMARK(BM_JournalAddOpenClusters)->Apply(journal_args)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRewrite)->Apply(journal_args)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A job that counts its runs and completes after `limit` of them.
struct Counter {
    // Atomic, so that the count stays right when several workers run the job at once.
    std::atomic<int64_t> runs{0};
    int64_t limit = 0;
};

uint32_t count_run(void *object, log_t *) {
    auto *c = static_cast<Counter *>(object);
    // `fetch_add` returns the old value, so adding 1 gives this run's own number: with a limit of
    // 3 the runs return CONTINUE, CONTINUE, COMPLETED. The `>=` lets runs beyond the limit report
    // completion too.
    return c->runs.fetch_add(1) + 1 >= c->limit ? SQ_WORK_STATUS_COMPLETED : SQ_WORK_STATUS_CONTINUE;
}
errstack_t *no_progress(void *, uint64_t *done, uint64_t *remaining) {
    *done = *remaining = 0;
    return nullptr;
}
int never_equal(void *, void *) { return 1; }
void no_merge(void *, void *) {}
// The Counter lives on the benchmark's stack, so there is nothing to free.
void no_destroy(void *, log_t *) {}

void BM_WorkQueueRun(benchmark::State &state) {
    Quiet q;
    // Set before the queue is created, since the queue receives the settings there.
    sq_settings_set_integer(q.settings, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, state.range(0));
    sq_work_queue_t *queue = nullptr;
    tl_bench_must(sq_work_queue_create(q.settings, q.statistics, q.log, &queue));
    constexpr int64_t kRuns = 20000;
    for (auto _ : state) {
        Counter counter;
        counter.limit = kRuns;
        const uint64_t job = sq_work_queue_add_custom(queue, "BENCH", "bench", SQ_WORK_PRIORITY_NORMAL, &counter,
                                                      count_run, never_equal, no_merge, no_progress, no_destroy,
                                                      true, q.log);
        sq_work_queue_wait_job(queue, job, q.log);
        // Other workers may still be inside `count_run` when the job is reported done. Spinning
        // until none is active keeps `counter` alive for them, as it goes out of scope right
        // after.
        while (sq_work_queue_active_count(queue) != 0) {
        }
    }
    // Counts runs, not jobs, so the cost of adding and awaiting a job is spread over 20000 runs.
    state.SetItemsProcessed(state.iterations() * kRuns);
    // The queue is ended and destroyed before `q` releases the log, settings and statistics it was
    // given.
    sq_work_queue_terminate(queue, q.log);
    sq_work_queue_destroy(queue);
}

void BM_DirectCall(benchmark::State &state) {
    constexpr int64_t kRuns = 20000;
    for (auto _ : state) {
        Counter counter;
        counter.limit = kRuns;
        // Calls the same function as the queue's job, on one thread: 19999 calls continue and the
        // 20000th ends the loop.
        while (count_run(&counter, nullptr) != SQ_WORK_STATUS_COMPLETED) {
        }
        benchmark::DoNotOptimize(counter.runs.load());
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}

BENCHMARK(BM_WorkQueueRun)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
