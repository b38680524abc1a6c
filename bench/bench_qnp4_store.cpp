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
#include "bench_support.h"
#include "engine/sq_client.h"
#include "engine/sq_param.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "qnp4/sq_qnp4_client.h"
#include "settings/sq_settings.h"
#include "threads/tl_thread.h"

namespace {

constexpr uint64_t PIECE = 4 << 20;

uint64_t block_bytes() {
    const char *text = std::getenv("TL_BENCH_QNP4_MIB");
    uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 64;
    return (mib > 0 ? mib : 1) << 20;
}

void start_up() {
    [[maybe_unused]] static const bool started = [] {
        es_initialise();
        tl_thread_initialise();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        return true;
    }();
}

bool check(errstack_t *error, benchmark::State &state) {
    if (error == nullptr)
        return true;
    state.SkipWithError(es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
    return false;
}

void discard(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

struct Pair {
    tl_socket_t *listener = nullptr;
    cs_t *client = nullptr;
    cs_t *server = nullptr;
    transact_t *client_transaction = nullptr;
    transact_t *server_transaction = nullptr;

    bool open(benchmark::State &state) {
        if (!check(tl_socket_listen("127.0.0.1", 0, 4, 0, TL_SOCKET_NODELAY, &listener), state))
            return false;
        uint8_t address[PLAT_NET_ADDR_MAX];
        uint32_t length = sizeof address;
        if (plat_socket_local_address(tl_socket_get_os_handle(listener), address, &length) != 0)
            return false;
        const auto port = static_cast<uint16_t>(address[2] << 8 | address[3]);
        if (!check(cs_connect("127.0.0.1", port, 60000, nullptr, nullptr, &client), state) ||
            !check(cs_accept(listener, 60000, nullptr, &server), state))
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
        if (client != nullptr)
            discard(cs_destroy(client));
        if (server != nullptr)
            discard(cs_destroy(server));
        if (listener != nullptr)
            tl_socket_close(listener);
    }
    // Both sides end and finish the transaction (the server on its own thread).
    bool finish() {
        bool server_ok = true;
        std::thread peer([&] {
            server_ok = transact_end(server_transaction) == nullptr &&
                        transact_wait_end(server_transaction) == nullptr &&
                        transact_finish(server_transaction) == nullptr;
        });
        const bool client_ok =
            transact_end(client_transaction) == nullptr && transact_wait_end(client_transaction) == nullptr;
        peer.join();
        return client_ok && server_ok && transact_finish(client_transaction) == nullptr;
    }
};

// One whole store of `data`; false after reporting a failure.
bool store(Pair &pair, sq_client_t *client, tl_test::Qnp4Target &target, const std::vector<uint8_t> &data,
           benchmark::State &state, uint64_t *menus) {
    std::thread server([&] { target.serve(pair.server_transaction); });
    sq_qnp4_client_t *stream = nullptr;
    errstack_t *error = sq_qnp4_client_open(client, 1, false, false, false, 0, nullptr,
                                            SQ_QNP4_CLIENT_BUFFER_CAPACITY, &stream);
    for (uint64_t at = 0; error == nullptr && at < data.size(); at += PIECE) {
        const uint64_t n = std::min<uint64_t>(PIECE, data.size() - at);
        error = sq_qnp4_client_write(stream, data.data() + at, n,
                                     at + n == data.size() ? SQ_QNP4_WRITE_FINISH : SQ_QNP4_WRITE_DATA);
    }
    if (error != nullptr && stream != nullptr && sq_qnp4_client_is_active(stream))
        discard(sq_qnp4_client_cancel(stream));
    if (stream != nullptr)
        sq_qnp4_client_destroy(stream);
    server.join();
    *menus += target.record.menu_flags.size();
    if (!check(error, state))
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
    if (!pair.open(state))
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
    if (!pair.open(state))
        return;
    for (auto _ : state) {
        bool received = true;
        std::thread reader([&] {
            std::vector<uint8_t> buffer(PIECE);
            for (uint64_t done = 0; done < data.size() && received; done += PIECE) {
                bool complete = false;
                uint64_t count = 0;
                errstack_t *error = transact_read(pair.server_transaction, SQ_QNP4_CHANNEL_CHUNKLET, buffer.data(),
                                                  std::min<uint64_t>(PIECE, data.size() - done), &complete, &count);
                received = error == nullptr && complete;
                discard(error);
            }
        });
        errstack_t *error = transact_write(pair.client_transaction, SQ_QNP4_CHANNEL_CHUNKLET, data.data(), data.size());
        if (error == nullptr)
            error = transact_flush_channel(pair.client_transaction, SQ_QNP4_CHANNEL_CHUNKLET);
        reader.join();
        if (!check(error, state) || !received || !pair.finish()) {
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
