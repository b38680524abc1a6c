// One QNP4 store over loopback per iteration: the client store stream against the
// scripted target (tests/support/qnp4_target.h), which asks for every chunklet it
// has not seen and checks each one's hash:
//   new        the target has seen nothing (every chunklet's data crosses);
//   duplicate  the target has seen every chunklet (hashes only);
//   baseline   the same bytes written raw on one channel of a transaction.
// Bytes per iteration: TL_BENCH_QNP4_MIB (default 64), random (incompressible) data,
// default store settings (16 KiB mean chunklets, LZJB, MD5, BLOBTag 1). Counters:
// "menus" per second and "wire_per_chunklet", the client's bytes on the wire per
// chunklet of the BLOB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../tests/support/qnp4_target.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "bench_loopback.h"
#include "bench_support.h"
#include "engine/sq_client.h"
#include "engine/sq_param.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_client.h"
#include "settings/sq_settings.h"

namespace {

constexpr uint64_t WRITE_SIZE = 4 << 20;

uint64_t block_bytes() {
    const char *text = std::getenv("TL_BENCH_QNP4_MIB");
    uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 64;
    return (mib > 0 ? mib : 1) << 20;
}

void start_up() {
    [[maybe_unused]] static const bool started = [] {
        tl_bench_set_up();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        return true;
    }();
}

// A loopback pair with one transaction on each end.
struct Pair : TlBenchLoopback {
    transact_t *client_transaction = nullptr;
    transact_t *server_transaction = nullptr;

    bool start(benchmark::State &state) {
        if (!open(state))
            return false;
        client_transaction = transact_create(client);
        server_transaction = transact_create(server);
        return true;
    }
    ~Pair() {
        if (client_transaction != nullptr)
            transact_destroy(client_transaction);
        if (server_transaction != nullptr)
            transact_destroy(server_transaction);
    }
    bool finish() { return tl_bench_finish_both(client_transaction, server_transaction); }
};

// One whole store of `data`; false after reporting a failure.
bool store(Pair &pair, sq_client_t *client, tl_test::Qnp4Target &target, const std::vector<uint8_t> &data,
           benchmark::State &state, uint64_t *menus) {
    std::thread server([&] { target.serve(pair.server_transaction); });
    sq_qnp4_client_t *stream = nullptr;
    errstack_t *error = sq_qnp4_client_open(client, 1, false, false, false, 0, nullptr,
                                            SQ_QNP4_CLIENT_BUFFER_CAPACITY, &stream);
    for (uint64_t at = 0; error == nullptr && at < data.size(); at += WRITE_SIZE) {
        const uint64_t n = std::min<uint64_t>(WRITE_SIZE, data.size() - at);
        error = sq_qnp4_client_write(stream, data.data() + at, n,
                                     at + n == data.size() ? SQ_QNP4_WRITE_FINISH : SQ_QNP4_WRITE_DATA);
    }
    if (error != nullptr && stream != nullptr && sq_qnp4_client_is_active(stream))
        tl_bench_discard(sq_qnp4_client_cancel(stream));
    if (stream != nullptr)
        sq_qnp4_client_destroy(stream);
    server.join();
    *menus += target.record.menu_flags.size();
    if (!tl_bench_check(error, state))
        return false;
    if (target.record.error != nullptr || target.record.bad_hashes != 0) {
        state.SkipWithError("the target failed");
        return false;
    }
    return pair.finish();
}

void BM_Qnp4Store(benchmark::State &state) {
    start_up();
    const bool duplicate = state.range(0) != 0;
    const std::vector<uint8_t> data = tl_bench_buffer(block_bytes());
    Pair pair;
    if (!pair.start(state))
        return;
    sq_client_t *client =
        sq_client_create_connected(nullptr, pair.client_transaction, nullptr, nullptr, nullptr, 0, sq_settings_create());
    tl_test::Qnp4Target target;
    uint64_t menus = 0;
    uint64_t chunklets = 0;
    uint64_t wire = 0;
    bool good = !duplicate || store(pair, client, target, data, state, &menus);
    menus = 0;
    for (auto _ : state) {
        if (!good)
            break;
        if (!duplicate)
            target.seen.clear();
        const uint64_t before = cs_get_bytes_written(pair.client);
        good = store(pair, client, target, data, state, &menus);
        wire += cs_get_bytes_written(pair.client) - before;
        for (uint32_t count : target.record.menu_counts)
            chunklets += count;
    }
    client->transaction = nullptr;  // the pair owns it
    client->connected = 0;
    sq_client_destroy(client);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["menus"] = benchmark::Counter(static_cast<double>(menus), benchmark::Counter::kIsRate);
    if (chunklets > 0)
        state.counters["wire_per_chunklet"] = static_cast<double>(wire) / static_cast<double>(chunklets);
}

// The same bytes written raw on one channel, read by the server: what a store costs
// without chunking, hashing or negotiation.
void BM_Qnp4Baseline(benchmark::State &state) {
    start_up();
    const std::vector<uint8_t> data = tl_bench_buffer(block_bytes());
    Pair pair;
    if (!pair.start(state))
        return;
    for (auto _ : state) {
        bool received = true;
        std::thread reader([&] {
            std::vector<uint8_t> buffer(WRITE_SIZE);
            for (uint64_t done = 0; done < data.size() && received; done += WRITE_SIZE) {
                bool complete = false;
                uint64_t count = 0;
                errstack_t *error = transact_read(pair.server_transaction, SQ_QNP4_CHANNEL_CHUNKLET, buffer.data(),
                                                  std::min<uint64_t>(WRITE_SIZE, data.size() - done), &complete, &count);
                received = error == nullptr && complete;
                tl_bench_discard(error);
            }
        });
        errstack_t *error = transact_write(pair.client_transaction, SQ_QNP4_CHANNEL_CHUNKLET, data.data(), data.size());
        if (error == nullptr)
            error = transact_flush_channel(pair.client_transaction, SQ_QNP4_CHANNEL_CHUNKLET);
        reader.join();
        if (!tl_bench_check(error, state) || !received || !pair.finish()) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Qnp4Store)->ArgName("duplicate")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qnp4Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
