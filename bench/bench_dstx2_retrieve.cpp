// Retrieves through the exported interface from a storage_server child process over
// loopback, one whole BLOB per iteration on one handle and session:
//   stream     dstx2_retrieve_start, one dstx2_retrieve_buffer into memory, finish
//              (StreamBLOB: every byte crosses the connection);
//   colocated  dstx2_retrieve_file with DSTX2_FLAG_COLOCATED (the server writes the
//              file itself beneath its file root: nothing but the request crosses);
//   pieces     dstx2_retrieve_start, dstx2_retrieve_buffer into memory in 20 MiB
//              pieces (how a backup application reads a stream back), finish;
//   file       dstx2_retrieve_file into a file on this side (every byte crosses).
// The BLOB's first half is incompressible, its second half compresses about 2:1.
// Beside them the same BLOB read by the engine's client through its own retrieve
// stream is not repeated here: bench_retrieve_stream has the engine-level figure.
// Bytes per iteration: TL_BENCH_RETRIEVE_MIB (default 64). Counter "client_cpu":
// this program's CPU time over the wall time; "client_faults": its page faults per
// retrieve.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/storage_server_child.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "bench_loopback.h"
#include "bench_network.h"
#include "bench_node_session.h"
#include "bench_support.h"
#include "dstx2.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "net/tl_secure_socket.h"

namespace {

uint64_t prepare() {
    [[maybe_unused]] static const bool started = [] {
        tl_bench_set_up_network();
        return dstx2_initialize("bench_dstx2_retrieve", nullptr) == 0;
    }();
    const char *text = std::getenv("TL_BENCH_RETRIEVE_MIB");
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 64;
    return (mib > 0 ? mib : 1) << 20;
}

// Page faults of this process so far (minor and major).
long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool good(uint32_t status, char *message, benchmark::State &state) {
    if (status == 0) return true;
    state.SkipWithError(message != nullptr ? message : "dstx2 call failed");
    dstx2_free_error_string(message);
    return false;
}

void BM_Dstx2Retrieve(benchmark::State &state) {
    const uint64_t size = prepare();
    const int64_t mode = state.range(0);
    const bool colocated = mode == 1;
    tl_test::StorageServerChildren children;
    if (!children.available()) {
        state.SkipWithError("storage_server is not built");
        return;
    }
    const std::string base = tl_bench_temp_path("dstx2_retrieve");
    const std::string config = tl_test::write_storage_server_config(base, "None");
    std::filesystem::create_directories(base + "/files");
    auto instance = children.start(config, true);
    sq_credential_t *credential = nullptr;
    tl_bench_must(sq_credential_create("", "", &credential));
    std::vector<uint8_t> data = tl_bench_buffer(size);
    // Sixteen letters a byte from the same generator: compressible, not deduplicated.
    for (size_t i = size / 2; i < size; ++i) data[i] = static_cast<uint8_t>('a' + (data[i] & 15));
    std::vector<uint8_t> tag_bytes;
    uint64_t written = 0;
    bool ok = instance.port != 0 &&
              tl_bench_check(tl_test::qnp4_store_into(instance.port, credential, data, bench_log(), &tag_bytes,
                                                      &written),
                             state);
    char *message = nullptr;
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    dstx_retrieve *retrieve = nullptr;
    dstx_buffer *buffer = nullptr;
    dstx_tag *tag = nullptr;
    ok = ok && good(dstx2_handle_create_remote("127.0.0.1", instance.port, 0, DSTX2_SECURITY_NONE, "a", nullptr, 0,
                                               &handle, &message),
                    message, state);
    ok = ok && good(dstx2_connect(handle, 0, &message), message, state);
    ok = ok && good(dstx2_open(handle, 0, &message), message, state);
    ok = ok && good(dstx2_session_create(handle, 0, &session, &message), message, state);
    ok = ok && good(dstx2_session_start(session, 0, &message), message, state);
    ok = ok && good(dstx2_retrieve_create(session, 0, &retrieve, &message), message, state);
    ok = ok && good(dstx2_tag_create(&tag, static_cast<uint32_t>(tag_bytes.size()), &message), message, state);
    if (ok) std::memcpy(reinterpret_cast<uint8_t *>(tag) + 1, tag_bytes.data(), tag_bytes.size());
    ok = ok && good(dstx2_buffer_create(0, &buffer, &message), message, state);
    const std::string target = base + "/files/out";
    const double cpu_before = cpu_seconds();
    const long faults_before = page_faults();
    for (auto _ : state) {
        if (!ok) break;
        if (colocated) {
            ok = good(dstx2_retrieve_file(retrieve, tag, nullptr, target.c_str(), nullptr, 0, DSTX2_FLAG_COLOCATED,
                                          &message),
                      message, state);
            continue;
        }
        if (mode == 3) {
            ok = good(dstx2_retrieve_file(retrieve, tag, nullptr, target.c_str(), nullptr, 0, 0, &message), message,
                      state);
            continue;
        }
        if (mode == 2) {
            constexpr uint64_t kPiece = 20u << 20;
            ok = good(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, &message), message, state) &&
                 good(dstx2_retrieve_start(retrieve, tag, 0, &message), message, state);
            uint64_t total = 0, got = 0, remaining = size;
            while (ok && remaining > 0) {
                ok = good(dstx2_retrieve_buffer(retrieve, buffer, std::min(kPiece, remaining), 0, &got, &remaining,
                                                &message),
                          message, state);
                total += got;
                if (got == 0) break;
            }
            ok = ok && good(dstx2_retrieve_finish(retrieve, 0, &message), message, state) &&
                 good(dstx2_buffer_detach(buffer, 0, &message), message, state);
            if (ok && total != size) {
                state.SkipWithError("short read");
                ok = false;
            }
            continue;
        }
        uint64_t got = 0, remaining = 0;
        ok = good(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, &message), message, state) &&
             good(dstx2_retrieve_start(retrieve, tag, 0, &message), message, state) &&
             good(dstx2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, &message), message, state) &&
             good(dstx2_retrieve_finish(retrieve, 0, &message), message, state) &&
             good(dstx2_buffer_detach(buffer, 0, &message), message, state);
        if (ok && got != size) {
            state.SkipWithError("short read");
            ok = false;
        }
    }
    const double cpu = cpu_seconds() - cpu_before;
    const long faults = page_faults() - faults_before;
    if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
    if (tag != nullptr) (void)dstx2_tag_destroy(tag, nullptr);
    if (retrieve != nullptr) (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
    bench_end_session(handle, session);
    children.run({"-c", config, "--stop", "--hard"});
    children.wait_exit(instance);
    sq_credential_destroy(credential);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["client_cpu"] = benchmark::Counter(cpu, benchmark::Counter::kIsRate);
    state.counters["client_faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_Dstx2Retrieve)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
