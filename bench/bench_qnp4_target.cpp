// QNP4 stores into a storage_server child process over loopback, one whole BLOB per
// iteration, each in a connection and session of its own:
//   new        fresh random bytes every iteration (every chunklet's data crosses and
//              is decompressed, hash-checked and stored by the target);
//   duplicate  the same bytes every iteration (hashes only: matched and stored by
//              reference).
// Bytes per iteration: TL_BENCH_QNP4_MIB (default 64). The program serves a store
// made with --create (default settings). Counter "wire_ratio": client bytes on the
// wire per BLOB byte.
#include <benchmark/benchmark.h>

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
#include "bench_support.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "net/tl_secure_socket.h"

namespace {

// Bytes per store: TL_BENCH_QNP4_MIB MiB (default 64); once per program the pool,
// threads, parameters and the socket layer.
uint64_t prepare() {
    tl_bench_set_up_network();
    return tl_bench_mib_from_env("TL_BENCH_QNP4_MIB", 64);
}

void BM_Qnp4TargetStore(benchmark::State &state) {
    const uint64_t size = prepare();
    const bool duplicate = state.range(0) != 0;
    tl_test::StorageServerChildren children;
    if (!children.available()) {
        state.SkipWithError("storage_server is not built");
        return;
    }
    const std::string base = tl_bench_temp_path("qnp4_target");
    const std::string config = tl_test::write_storage_server_config(base, "None");
    auto instance = children.start(config, true);
    sq_credential_t *credential = nullptr;
    tl_bench_must(sq_credential_create("", "", &credential));
    std::vector<uint8_t> data(size);
    uint32_t seed = 1;
    tl_bench_fill_seeded(&data, seed);
    std::vector<uint8_t> tag;
    uint64_t written = 0;
    bool good = instance.port != 0;
    if (good && duplicate)
        good = tl_bench_check(tl_test::qnp4_store_into(instance.port, credential, data, bench_log(), &tag, &written),
                              state);
    uint64_t wire = 0;
    for (auto _ : state) {
        if (!good)
            break;
        if (!duplicate) {
            state.PauseTiming();
            tl_bench_fill_seeded(&data, ++seed);
            state.ResumeTiming();
        }
        good = tl_bench_check(tl_test::qnp4_store_into(instance.port, credential, data, bench_log(), &tag, &written),
                              state);
        wire += written;
    }
    children.run({"-c", config, "--stop", "--hard"});
    children.wait_exit(instance);
    sq_credential_destroy(credential);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    if (state.iterations() > 0)
        state.counters["wire_ratio"] =
            static_cast<double>(wire) / static_cast<double>(state.iterations() * data.size());
}

}  // namespace

BENCHMARK(BM_Qnp4TargetStore)->ArgName("duplicate")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
