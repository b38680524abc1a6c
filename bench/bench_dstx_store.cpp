// Stores through the exported interface (dstx64) into a storage_server child process
// over loopback, one BLOB per iteration on one store context:
//   protocol   0 StreamBLOB (every byte crosses), 1 QNP4 (hashes first, data only for
//              chunklets the server lacks);
//   duplicate  0 fresh random bytes every iteration, 1 the same bytes every iteration.
// Bytes per iteration: TL_BENCH_DSTX_MIB (default 64), given as memory buffers of
// 4 MiB. Counters: "wire_ratio" (bytes sent per BLOB byte), "client_cpu" and
// "server_cpu" (CPU seconds per wall second, so MB/s per busy core is
// bytes_per_second / (client_cpu + server_cpu)).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_dstx_session.h"
#include "bench_support.h"
#include "dstx2.h"

namespace {

// Stores one BLOB per iteration through store_blob, which runs the whole call sequence from start
// to finish and reads the bytes sent from the link statistics. The benchmark brings up a server,
// the library, a session, a store context and a buffer object, and reuses them for the whole run.
// CPU use is sampled before and after the loop, with getrusage for this process and /proc for the
// server, and the differences over the wall time become counters.
constexpr uint64_t kPiece = 4u << 20;

uint64_t blob_bytes() {
    return tl_bench_mib_from_env("TL_BENCH_DSTX_MIB", 64);
}

// RUSAGE_SELF covers all threads of this process but not its children, so the server's time is not
// in it.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of a child process from /proc (clock ticks).
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Field counting starts behind the last ')' since the command name may itself hold blanks or
    // parentheses. For "7 (a b) S 1" the text from close + 2 is "S 1", so the first field read is
    // number 3.
    const size_t close = line.rfind(')');
    // An unreadable file leaves the line empty. npos + 2 would wrap to 1, and substr(1) of an
    // empty string throws, so this case returns 0.
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One BLOB of `data` on `store`; the bytes sent in `*sent`.
bool store_blob(dstx_store *store, dstx_buffer *buffer, std::vector<uint8_t> &data, uint64_t flags, uint8_t *tag,
                uint64_t *sent, benchmark::State &state) {
    char *text = nullptr;
    if (!tl_bench_dstx_ok(dstx2_store_start(store, flags, &text), text, state)) return false;
    // A BLOB of 10 MiB goes out as pieces of 4, 4 and 2 MiB. The one buffer object is detached
    // from a piece before it is attached to the next.
    for (size_t at = 0; at < data.size(); at += kPiece) {
        const uint64_t n = std::min<uint64_t>(kPiece, data.size() - at);
        if (!tl_bench_dstx_ok(dstx2_buffer_attach_memory(buffer, data.data() + at, n, 0, &text), text, state) ||
            !tl_bench_dstx_ok(dstx2_store_buffer(store, buffer, 0, 0, &text), text, state) ||
            !tl_bench_dstx_ok(dstx2_buffer_detach(buffer, 0, &text), text, state))
            return false;
    }
    if (!tl_bench_dstx_ok(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag), &text), text, state) ||
        !tl_bench_dstx_ok(dstx2_store_finish(store, 0, &text), text, state))
        return false;
    dstx2_link_statistics link{};
    if (!tl_bench_dstx_ok(dstx2_store_get_link_statistics(store, 0, &link, &text), text, state)) return false;
    *sent = link.sent_bytes;
    return true;
}

void BM_DstxStore(benchmark::State &state) {
    tl_bench_set_up();
    const bool qnp = state.range(0) != 0;
    const bool duplicate = state.range(1) != 0;
    const uint64_t flags = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT | (qnp ? DSTX2_FLAG_QNP : 0);
    TlBenchDstxServer server;
    TlBenchDstxSession link;
    if (!server.start(qnp ? "dstx_qnp" : "dstx_stream", state)) return;
    if (dstx2_initialize("bench_dstx_store", nullptr) != 0) {
        state.SkipWithError("no library");
        return;
    }
    dstx_store *store = nullptr;
    dstx_buffer *buffer = nullptr;
    char *text = nullptr;
    bool good = link.open(server.instance.port, DSTX2_FLAG_FOREGROUND, state) &&
                tl_bench_dstx_ok(dstx2_store_create(link.session, 0, &store, &text), text, state) &&
                tl_bench_dstx_ok(dstx2_buffer_create(0, &buffer, &text), text, state);
    int32_t width = 0;
    if (good) good = tl_bench_dstx_ok(dstx2_session_get_tag_length(link.session, &width, &text), text, state);
    // The tag is a length byte followed by width bytes: a width of 20 gives 21 bytes with 20 in
    // tag[0]. If setup failed early, width is still 0 and there is still one byte for tag[0].
    std::vector<uint8_t> tag(1 + static_cast<size_t>(width));
    tag[0] = static_cast<uint8_t>(width);
    std::vector<uint8_t> data(blob_bytes());
    uint32_t seed = 1;
    tl_bench_fill_seeded(&data, seed);
    uint64_t sent = 0, wire = 0;
    // Puts the bytes into the store before measuring, so that the first measured iteration is a
    // duplicate too. Its sent bytes are not added to wire.
    if (good && duplicate) good = store_blob(store, buffer, data, flags, tag.data(), &sent, state);
    const double client_before = own_cpu_seconds();
    const double server_before = process_cpu_seconds(server.instance.pid);
    double paused = 0;
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!good) break;
        if (!duplicate) {
            state.PauseTiming();
            const double cpu = own_cpu_seconds();
            tl_bench_fill_seeded(&data, ++seed);
            // Pausing stops the benchmark's timer but not getrusage, so the CPU time of the fill
            // is summed here and taken off client_cpu later.
            paused += own_cpu_seconds() - cpu;
            state.ResumeTiming();
        }
        good = store_blob(store, buffer, data, flags, tag.data(), &sent, state);
        wire += sent;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double client_cpu = own_cpu_seconds() - client_before - paused;
    const double server_cpu = process_cpu_seconds(server.instance.pid) - server_before;
    // Torn down in reverse: the buffer and the store context go before the session they were used
    // on, and the library is finalized last.
    if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
    if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
    link.close();
    (void)dstx2_finalize(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    if (state.iterations() > 0 && wall > 0) {
        // With 64 MiB BLOBs, 16 MiB sent per iteration gives 0.25.
        state.counters["wire_ratio"] = static_cast<double>(wire) / static_cast<double>(state.iterations() * data.size());
        state.counters["client_cpu"] = client_cpu / wall;
        state.counters["server_cpu"] = server_cpu / wall;
    }
}

}  // namespace

// Rates are based on real time, since part of the work runs in the server process, whose CPU time
// the benchmark's own clock does not see.
BENCHMARK(BM_DstxStore)
    ->ArgNames({"qnp", "duplicate"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
