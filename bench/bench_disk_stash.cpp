// Disk stash commit latency: one commit of k changed 4 KiB blocks (journal written and
// flushed, then the blocks and the header area written).
//
//   BM_StashCommit/k/m/s/g  m 0: the stash on the temporary directory, every flush a real
//                           fsync; m 1: on /dev/shm (tmpfs), where fsync costs nothing: the
//                           commit's own work without the wait for stable storage.
//                           s 0: `tl_disk_stash_commit`, whose data-file sync runs on the
//                           sync thread (on, as in the storage server) until the next
//                           commit; s 1: the synced commit
//                           (blocks, fsync, header area, fsync before it returns).
//                           g: microseconds the owner spends elsewhere between commits
//                           (asleep, as in a client's round trip), counted in the time
//   BM_RawPattern/k/1      baseline: the same writes (one journal write, k block writes, one
//                          header write) with plain array-file writes and the three fsyncs
//   BM_RawPattern/k/0      the same writes without any fsync
//
// Items are commits; bytes are the user blocks committed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "bench_support.h"
#include "log/log.h"
#include "memory/block.h"
#include "storage/tl_array_file.h"
#include "storage/tl_disk_stash.h"
#include "threads/tl_deferred_sync.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kUser = 84;

// A scratch directory removed at the end of the benchmark.
class Scratch {
public:
    explicit Scratch(bool memory) {
        fs::path base = memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tl_bench_stash_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool ok() const { return !dir_.empty(); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// The error-stack pool is made once, by the first benchmark that runs.
void errors_ready() {
    static bool ready = false;
    if (!ready)
        es_initialise();
    ready = true;
}

bool check(benchmark::State &state, errstack_t *error) {
    if (error == nullptr)
        return true;
    state.SkipWithError(es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
    return false;
}

void BM_StashCommit(benchmark::State &state) {
    errors_ready();
    const auto k = static_cast<uint64_t>(state.range(0));
    const bool synced = state.range(2) == 1;
    const auto gap = std::chrono::microseconds(state.range(3));
    tl_deferred_sync_use_thread(true);
    Scratch scratch(state.range(1) == 1);
    if (!scratch.ok()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string name = scratch.path("stash");
    std::vector<uint8_t> user(kUser, 7);
    block_t header;
    block_init(&header, user.data(), user.size());
    uint64_t header_size = 0;
    if (!check(state, tl_disk_stash_create(nullptr, nullptr, name.c_str(), &header, kBlock, 4, 1000, nullptr,
                                           &header_size, nullptr)))
        return;
    log_t *log = nullptr;
    tl_disk_stash_t *stash = nullptr;
    block_t *user_header = nullptr;
    block_t *journal_header = nullptr;
    bool existed = false, used = false;
    // The open insists on a log object; the benchmark keeps a silent one.
    log = log_create_console("bench");
    if (!check(state, tl_disk_stash_open(nullptr, name.c_str(), false, 64, 0, "bench stash", nullptr, log, &stash,
                                         &user_header, &existed, &used, &journal_header)))
        return;
    block_destroy(user_header);
    block_destroy(journal_header);
    std::vector<uint64_t> blocks(k);
    for (uint64_t &index : blocks)
        tl_disk_stash_allocate(stash, &index);
    const auto data = tl_bench_buffer(kBlock);
    uint64_t round = 0;
    for (auto _ : state) {
        tl_disk_stash_prepare(stash, k);
        block_t place;
        tl_disk_stash_user_header(stash, &place);
        block_mem_fill(block_address(&place), kUser, static_cast<uint8_t>(++round));
        for (uint64_t j = 0; j < k; ++j) {
            tl_disk_stash_set_user_block(stash, j, blocks[j], &place);
            block_mem_copy(block_address(&place), data.data(), kBlock);
        }
        if (!check(state, synced ? tl_disk_stash_commit_synced(stash, nullptr, nullptr)
                                 : tl_disk_stash_commit(stash, nullptr, nullptr)))
            break;
        if (gap.count() != 0)
            std::this_thread::sleep_for(gap);
    }
    tl_disk_stash_close(stash, nullptr);
    log_destroy(log);
    tl_deferred_sync_use_thread(false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * kBlock));
}

void BM_RawPattern(benchmark::State &state) {
    errors_ready();
    const auto k = static_cast<uint64_t>(state.range(0));
    const bool sync = state.range(1) == 1;
    Scratch scratch(false);
    if (!scratch.ok()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    tl_array_file_t *journal = nullptr;
    tl_array_file_t *data = nullptr;
    const std::string jname = scratch.path("raw_journal.dat");
    const std::string dname = scratch.path("raw.dat");
    if (!check(state, tl_array_file_create(jname.c_str(), kBlock, false, false, nullptr, &journal)) ||
        !check(state, tl_array_file_create_file(journal, nullptr, jname.c_str(), kBlock, 0, nullptr, nullptr)) ||
        !check(state, tl_array_file_open(journal, nullptr, false)) ||
        !check(state, tl_array_file_create(dname.c_str(), kBlock, false, false, nullptr, &data)) ||
        !check(state, tl_array_file_create_file(data, nullptr, dname.c_str(), kBlock, 0, nullptr, nullptr)) ||
        !check(state, tl_array_file_open(data, nullptr, false)))
        return;
    // Journal of the same length as the stash's: header part plus k blocks.
    const uint64_t journal_blocks = (8 * k + 107) / kBlock + 2 + k;
    const auto bytes = tl_bench_buffer(journal_blocks * kBlock);
    errstack_t *error = tl_array_file_set_capacity(journal, nullptr, journal_blocks);
    if (error == nullptr)
        error = tl_array_file_set_capacity(data, nullptr, k + 1);
    if (!check(state, error))
        return;
    for (auto _ : state) {
        error = tl_array_file_write_blocks(journal, nullptr, 0, journal_blocks, bytes.data());
        if (error == nullptr && sync)
            error = tl_array_file_flush(journal);
        for (uint64_t j = 0; j < k && error == nullptr; ++j)
            error = tl_array_file_write_blocks(data, nullptr, j + 1, 1, bytes.data() + j * kBlock);
        if (error == nullptr && sync)
            error = tl_array_file_flush(data);
        if (error == nullptr)
            error = tl_array_file_write_blocks(data, nullptr, 0, 1, bytes.data());
        if (error == nullptr && sync)
            error = tl_array_file_flush(data);
        if (!check(state, error))
            break;
    }
    error = es_keep_first(tl_array_file_destroy(journal, nullptr, nullptr), tl_array_file_destroy(data, nullptr, nullptr));
    if (error != nullptr)
        es_destroy(error);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * kBlock));
}

}  // namespace

BENCHMARK(BM_StashCommit)
    ->ArgsProduct({{1, 8, 64}, {0, 1}, {0, 1}, {0}})
    ->ArgsProduct({{1, 8}, {0}, {0, 1}, {500}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_RawPattern)->ArgsProduct({{1, 8, 64}, {1, 0}})->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
