// The commit cost of small BLOBs: stores through the exported interface (dstx64, QNP4)
// into a storage_server child over loopback, one BLOB of fresh random bytes per
// iteration, from 1 or 4 sessions side by side (each its own thread and context).
// Every BLOB is durable when its finish returns, so the time per iteration is the
// commit's. Counters, per stored BLOB, from the server's /proc/PID/io: "wchar" (bytes
// the server handed to write calls) and "write_bytes" (bytes it sent to the disk); from
// its /proc/PID/stat, "server_cpu_us" (user and system time of all its threads).
// The store lives in the system's temporary directory (TMPDIR): on a disk, not
// tmpfs, for syncs that cost what they cost. Syncs per BLOB: run under
// `strace -f -c -e trace=fsync,fdatasync -p <server>`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_dstx_session.h"
#include "bench_support.h"
#include "dstx2.h"

namespace {

constexpr uint64_t kBlobBytes = 4096;

// "wchar" and "write_bytes" of process `pid`.
void process_io(pid_t pid, uint64_t *wchar, uint64_t *write_bytes) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    *wchar = *write_bytes = 0;
    while (io >> key >> value) {
        if (key == "wchar:") *wchar = value;
        if (key == "write_bytes:") *write_bytes = value;
    }
}

// User and system seconds of process `pid`, all its threads.
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name (which may hold blanks) start at its closing ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    uint64_t user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One BLOB of `data` on `store`; false with the benchmark skipped on failure.
bool store_blob(dstx_store *store, dstx_buffer *buffer, std::vector<uint8_t> &data, std::vector<uint8_t> &tag,
                benchmark::State &state) {
    char *text = nullptr;
    return tl_bench_dstx_ok(dstx2_store_start(store, DSTX2_FLAG_QNP, &text), text, state) &&
           tl_bench_dstx_ok(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, &text), text, state) &&
           tl_bench_dstx_ok(dstx2_store_buffer(store, buffer, 0, 0, &text), text, state) &&
           tl_bench_dstx_ok(dstx2_buffer_detach(buffer, 0, &text), text, state) &&
           tl_bench_dstx_ok(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &text), text,
                            state) &&
           tl_bench_dstx_ok(dstx2_store_finish(store, 0, &text), text, state);
}

struct Sender {
    TlBenchDstxSession link;
    dstx_store *store = nullptr;
    dstx_buffer *buffer = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(kBlobBytes);
    std::vector<uint8_t> tag;
    uint32_t seed = 0;

    bool open(uint16_t port, uint32_t first_seed, benchmark::State &state) {
        char *text = nullptr;
        int32_t width = 0;
        seed = first_seed;
        if (!link.open(port, DSTX2_FLAG_FOREGROUND, state) ||
            !tl_bench_dstx_ok(dstx2_store_create(link.session, 0, &store, &text), text, state) ||
            !tl_bench_dstx_ok(dstx2_buffer_create(0, &buffer, &text), text, state) ||
            !tl_bench_dstx_ok(dstx2_session_get_tag_length(link.session, &width, &text), text, state))
            return false;
        tag.assign(1 + static_cast<size_t>(width), 0);
        tag[0] = static_cast<uint8_t>(width);
        return true;
    }
    bool store_next(benchmark::State &state) {
        tl_bench_fill_seeded(&data, ++seed);
        return store_blob(store, buffer, data, tag, state);
    }
    ~Sender() {
        if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
        link.close();
    }
};

// Each iteration stores one BLOB in every session at once.
void BM_DstxSmallBlobs(benchmark::State &state) {
    tl_bench_set_up();
    const auto sessions = static_cast<size_t>(state.range(0));
    TlBenchDstxServer server;
    if (!server.start("dstx_small_blobs", state)) return;
    if (dstx2_initialize("bench_dstx_small_blobs", nullptr) != 0) {
        state.SkipWithError("no library");
        return;
    }
    {
        std::vector<Sender> senders(sessions);
        bool good = true;
        for (size_t s = 0; s < sessions && good; ++s)
            good = senders[s].open(server.instance.port, static_cast<uint32_t>(s) << 24, state);
        // One BLOB each first: the store's files exist before the measured stores.
        for (size_t s = 0; s < sessions && good; ++s)
            good = senders[s].store_next(state);
        uint64_t wchar_before = 0, bytes_before = 0;
        process_io(server.instance.pid, &wchar_before, &bytes_before);
        const double cpu_before = process_cpu_seconds(server.instance.pid);
        for (auto _ : state) {
            if (!good) break;
            if (sessions == 1) {
                good = senders[0].store_next(state);
                continue;
            }
            std::atomic<bool> all{true};
            std::vector<std::thread> threads;
            for (size_t s = 1; s < sessions; ++s)
                threads.emplace_back([&, s] {
                    if (!senders[s].store_next(state)) all = false;
                });
            if (!senders[0].store_next(state)) all = false;
            for (std::thread &t : threads) t.join();
            good = all;
        }
        uint64_t wchar_after = 0, bytes_after = 0;
        process_io(server.instance.pid, &wchar_after, &bytes_after);
        const double cpu = process_cpu_seconds(server.instance.pid) - cpu_before;
        const double blobs = static_cast<double>(state.iterations() * sessions);
        if (blobs > 0) {
            state.counters["wchar"] = static_cast<double>(wchar_after - wchar_before) / blobs;
            state.counters["write_bytes"] = static_cast<double>(bytes_after - bytes_before) / blobs;
            state.counters["server_cpu_us"] = cpu * 1e6 / blobs;
            state.counters["blobs_per_second"] = benchmark::Counter(blobs, benchmark::Counter::kIsRate);
        }
    }
    (void)dstx2_finalize(nullptr);
}

}  // namespace

BENCHMARK(BM_DstxSmallBlobs)->ArgNames({"sessions"})->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
