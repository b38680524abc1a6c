// Server-to-server replication between two storage_server child processes on
// loopback: a client on the source server has it connect onward ("RemoteConnect",
// "OpenRemoteSession") and replicate one BLOB per iteration with "ReplicateBLOB":
//   mode 0 (push, new)        BLOBs the source holds (stored untimed beforehand):
//                             every chunklet's data crosses to the target;
//   mode 1 (push, duplicate)  one BLOB the target already holds: settled by tag;
//   mode 2 (pull, new)        the source pulls BLOBs the target holds.
// Beside them, the baseline: the same bytes stored straight into the target by the
// QNP4 client store stream. Bytes per iteration: TL_BENCH_REPLICATE_MIB (default 32).
#include <benchmark/benchmark.h>

#include <chrono>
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
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "net/tl_secure_socket.h"
#include "trans/sq_trans_remote_connect.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_transaction.h"

namespace {

uint64_t prepare() {
    tl_bench_set_up_network();
    return tl_bench_mib_from_env("TL_BENCH_REPLICATE_MIB", 32);
}

// Two servers, their stores made with --create, stopped at destruction.
struct ServerPair {
    tl_test::StorageServerChildren children;
    std::string base;
    std::string configs[2];
    tl_test::StorageServerChildren::Instance instances[2];

    ServerPair() : base(tl_bench_temp_path("replicate")) {
        for (int i = 0; i < 2; ++i) {
            configs[i] = tl_test::write_storage_server_config(base + "/" + std::to_string(i), "None");
            instances[i] = children.start(configs[i], true);
        }
    }
    ~ServerPair() {
        for (int i = 0; i < 2; ++i) {
            children.run({"-c", configs[i], "--stop", "--hard"});
            children.wait_exit(instances[i]);
        }
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    bool up() const { return children.available() && instances[0].port != 0 && instances[1].port != 0; }
};

// A client on the source with an open remote session on the target.
errstack_t *open_chain(sq_client_t *client, uint16_t source, uint16_t target, const sq_credential_t *credential) {
    errstack_t *error = sq_client_connect(client, "127.0.0.1", source, "a", credential, SQ_QNP_4, 10000, false, false,
                                          bench_log(), nullptr);
    if (error == nullptr)
        error = sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND);
    transact_t *transaction = sq_client_get_transaction(client);
    if (error == nullptr)
        error = sq_trans_transaction_start_client(transaction);
    if (error == nullptr)
        error = sq_trans_remote_connect_client(transaction, "a", "127.0.0.1", target, "None", "", "QNP4", nullptr,
                                               nullptr);
    if (error == nullptr)
        error = sq_trans_open_remote_session_client(transaction);
    return error;
}

errstack_t *replicate(sq_client_t *client, const std::vector<uint8_t> &tag, uint32_t flags) {
    sq_blob_tag_t source;
    sq_blob_tag_t target;
    sq_blob_tag_init(&source, tag.data(), tag.size());
    sq_blob_tag_init(&target, nullptr, 0);
    errstack_t *error =
        sq_trans_replicate_blob_client(sq_client_get_transaction(client), flags, &source, &target, nullptr);
    sq_blob_tag_finalise(&source);
    sq_blob_tag_finalise(&target);
    return error;
}

// BLOBs replicated per run (stored before the chain opens: a store's close is refused
// while another connection holds the store).
constexpr int ROUNDS = 6;

// mode 0: push of new data, 1: push of a BLOB the target holds, 2: pull of new data.
void BM_ReplicateBlob(benchmark::State &state) {
    const uint64_t size = prepare();
    const int mode = static_cast<int>(state.range(0));
    ServerPair servers;
    if (!servers.up()) {
        state.SkipWithError("storage_server is not built or did not start");
        return;
    }
    sq_credential_t *credential = nullptr;
    tl_bench_must(sq_credential_create("", "", &credential));
    std::vector<uint8_t> data(size);
    std::vector<std::vector<uint8_t>> tags(mode == 1 ? 1 : ROUNDS);
    uint64_t written = 0;
    const uint16_t holder = servers.instances[mode == 2 ? 1 : 0].port;
    bool good = true;
    for (size_t i = 0; good && i < tags.size(); ++i) {
        tl_bench_fill_seeded(&data, 100 + static_cast<uint32_t>(i));
        good = tl_bench_check(tl_test::qnp4_store_into(holder, credential, data, bench_log(), &tags[i], &written),
                              state);
    }
    sq_client_t *client = sq_client_create();
    if (good)
        good = tl_bench_check(open_chain(client, servers.instances[0].port, servers.instances[1].port, credential),
                              state);
    if (good && mode == 1)
        good = tl_bench_check(replicate(client, tags[0], 0), state);
    size_t next = 0;
    for (auto _ : state) {
        if (!good)
            break;
        const std::vector<uint8_t> &tag = tags[mode == 1 ? 0 : next++];
        const auto start = std::chrono::steady_clock::now();
        good = tl_bench_check(replicate(client, tag, mode == 2 ? uint32_t{SQ_REPLICATE_PULL} : 0u), state);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (sq_client_is_connected(client))
        if (errstack_t *dropped = sq_client_abort(client))
            es_destroy(dropped);
    sq_client_destroy(client);
    sq_credential_destroy(credential);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The baseline: the same bytes stored straight into one server over QNP4.
void BM_DirectQnp4Store(benchmark::State &state) {
    const uint64_t size = prepare();
    ServerPair servers;
    if (!servers.up()) {
        state.SkipWithError("storage_server is not built or did not start");
        return;
    }
    sq_credential_t *credential = nullptr;
    tl_bench_must(sq_credential_create("", "", &credential));
    std::vector<uint8_t> data(size);
    std::vector<uint8_t> tag;
    uint64_t written = 0;
    uint32_t seed = 200;
    bool good = true;
    for (auto _ : state) {
        if (!good)
            break;
        tl_bench_fill_seeded(&data, ++seed);
        const auto start = std::chrono::steady_clock::now();
        good = tl_bench_check(
            tl_test::qnp4_store_into(servers.instances[1].port, credential, data, bench_log(), &tag, &written), state);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    sq_credential_destroy(credential);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_ReplicateBlob)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(ROUNDS)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_DirectQnp4Store)->Iterations(ROUNDS)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
