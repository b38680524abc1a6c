// One transaction moving a block of bytes over loopback on one channel, client to
// server, in parcels of 256 KiB (regime 256):
//   plain       no compression, no cipher;
//   fastgzip    the channel compressed with FastGZip (the data compresses about 2:1);
//   aes256      every parcel enciphered with AES-256-CBC;
//   baseline    the same bytes written and read raw over the same kind of connection.
// Bytes per iteration: TL_BENCH_TRANSACT_MIB (default 256). Counters: "overhead" is
// the wire bytes per parcel beyond its data (negative when compression saves more).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "bench_loopback.h"
#include "bench_support.h"
#include "compress/compress.h"
#include "crypto/encrypt.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "net/transact.h"
#include "net/transact_send.h"
#include "threads/tl_thread.h"

namespace {

constexpr uint32_t CHANNEL = 1;
// Both loops step by this amount, and it is also the size of every read and write. It must divide
// the total, which holds because block_bytes returns whole MiB.
constexpr uint64_t PIECE = 1 << 20;

// Unset gives 256, so 256 << 20 = 268,435,456 bytes. A value of 0, or text that does not start
// with a number, parses as 0 and is raised to 1 MiB, so the transfer loops run at least once.
uint64_t block_bytes() {
    const char *text = std::getenv("TL_BENCH_TRANSACT_MIB");
    uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 256;
    return (mib > 0 ? mib : 1) << 20;
}

// Half random, half zero: compressible about 2:1.
std::vector<uint8_t> payload() {
    std::vector<uint8_t> data = tl_bench_buffer(PIECE);
    std::fill(data.begin() + PIECE / 2, data.end(), 0);
    return data;
}

// The error-stack pool and the thread package, once (after the memory banks exist).
void start_up() {
    // Each benchmark function calls this on entry, so the flag keeps the pool and registry from
    // being initialised twice in one run.
    static bool done = false;
    if (!done) {
        es_initialise();
        tl_thread_initialise();
        done = true;
    }
}

// The values double as benchmark arguments: they are registered with Arg and cast back from
// state.range(0).
enum Mode { PLAIN, FASTGZIP, AES256 };

void BM_Transact(benchmark::State &state) {
    start_up();
    const Mode mode = static_cast<Mode>(state.range(0));
    const uint64_t total = block_bytes();
    const std::vector<uint8_t> data = payload();
    TlBenchLoopback connection;
    if (!connection.open(state))
        return;
    transact_t *client = transact_create(connection.client);
    transact_t *server = transact_create(connection.server);
    if (mode == AES256) {
        // Encryption starts between both EOTs of a first transaction and its finish.
        const uint8_t key[32] = {7, 1, 2, 3};
        // One thread drives both sides, so both ends are sent before either side waits for its
        // peer's.
        bool ready = tl_bench_check(transact_end(client), state) &&
                     tl_bench_check(transact_end(server), state) &&
                     tl_bench_check(transact_wait_end(client), state) &&
                     tl_bench_check(transact_wait_end(server), state);
        if (!ready)
            return;
        // Both sides get the same cipher and key before either finishes, so the timed transactions
        // start out enciphered.
        tr_set_encryption(client, CIPHER_AES256_CBC, key, sizeof key);
        tr_set_encryption(server, CIPHER_AES256_CBC, key, sizeof key);
        if (!tl_bench_check(transact_finish(client), state) || !tl_bench_check(transact_finish(server), state))
            return;
    }
    uint64_t parcels = 0;
    uint64_t wire = 0;
    for (auto _ : state) {
        if (mode == FASTGZIP) {
            tr_set_compression(client, CHANNEL, COMPRESS_FAST_GZIP);
            tr_set_decompression(server, CHANNEL);
        }
        transact_set_buffering(client, CHANNEL, TRANSACT_REGIME_256K, 0);
        // These counters run on across transactions, so each iteration adds only its difference.
        // This also keeps the AES set-up transaction out of the overhead figure.
        uint64_t sent_before = transact_send_get_count(client->sender);
        uint64_t written_before = cs_get_bytes_written(connection.client);
        bool received = true;
        // Reading needs its own thread: a block far larger than the socket buffers would otherwise
        // stall the writer with nobody draining the connection. The plain bool is enough because
        // this thread looks at it only after the join.
        std::thread reader([&] {
            std::vector<uint8_t> buffer(PIECE);
            for (uint64_t done = 0; done < total && received; done += PIECE) {
                bool complete = false;
                uint64_t count = 0;
                errstack_t *error = transact_read(server, CHANNEL, buffer.data(), PIECE, &complete, &count);
                received = error == nullptr && complete;
                if (error != nullptr)
                    es_destroy(error);
            }
        });
        bool sent = true;
        for (uint64_t done = 0; done < total && sent; done += PIECE) {
            errstack_t *error = transact_write(client, CHANNEL, data.data(), PIECE);
            sent = error == nullptr;
            if (error != nullptr)
                es_destroy(error);
        }
        // Pushes out what buffering still holds. It has to come before the join, or the reader
        // could wait forever for the last bytes.
        errstack_t *error = transact_flush_channel(client, CHANNEL);
        sent = sent && error == nullptr;
        if (error != nullptr)
            es_destroy(error);
        reader.join();
        // Taken before the transaction is finished, so the traffic of finishing is not counted as
        // parcel overhead.
        parcels += transact_send_get_count(client->sender) - sent_before;
        wire += cs_get_bytes_written(connection.client) - written_before;
        if (!sent || !received || !tl_bench_finish_both(client, server)) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    if (parcels > 0) {
        const double data_bytes = static_cast<double>(state.iterations() * total);
        // For example, 1,024 parcels whose wire total is 30,720 bytes above the data give 30. The
        // data is counted uncompressed, which is why the result can fall below zero.
        state.counters["overhead"] = (static_cast<double>(wire) - data_bytes) / static_cast<double>(parcels);
    }
    // Both were created on the connection's two ends, so they go before it leaves scope.
    transact_destroy(client);
    transact_destroy(server);
}

void BM_RawBaseline(benchmark::State &state) {
    start_up();
    const uint64_t total = block_bytes();
    const std::vector<uint8_t> data = payload();
    TlBenchLoopback connection;
    if (!connection.open(state))
        return;
    for (auto _ : state) {
        bool received = true;
        // Mirrors the threading of BM_Transact so that the two rates compare; a read that returns
        // less than a full piece counts as failure.
        std::thread reader([&] {
            std::vector<uint8_t> buffer(PIECE);
            for (uint64_t done = 0; done < total && received; done += PIECE)
                received = cs_read(connection.server, buffer.data(), PIECE) == static_cast<int64_t>(PIECE);
        });
        bool sent = true;
        for (uint64_t done = 0; done < total && sent; done += PIECE)
            sent = cs_write(connection.client, data.data(), PIECE);
        reader.join();
        if (!sent || !received) {
            state.SkipWithError("raw transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

// Real time is used because the work is split over two threads, and the main thread's CPU time
// would leave out the reader.
BENCHMARK(BM_Transact)->Arg(PLAIN)->Arg(FASTGZIP)->Arg(AES256)->ArgName("mode")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
