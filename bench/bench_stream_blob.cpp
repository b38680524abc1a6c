// StreamBLOB against a storage_server child process over loopback, one whole BLOB per
// iteration on one connection and session:
//   Write/shared:0  command 2: every byte crosses the connection on channel 8;
//   Write/shared:1  command 8: the server takes the bytes from a shared-memory
//                   segment of this process (only key, offset and count cross);
//   Read/0          command 1: every byte comes back on channel 3;
//   Read/1          command 7: the server reads into a segment of this process.
// Each write round stores new bytes (every 4 KiB carries the round number), so
// deduplication does not shorten later rounds; with duplicate:1 every timed round
// stores again the bytes an untimed first store put there (the goal: at least 3x
// the new-data rate). bench_transact's "plain" figure is the transport alone over
// the same kind of connection.
// Bytes per iteration: TL_BENCH_STREAM_MIB (default 1024).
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
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "handle/sq_store_options.h"
#include "net/tl_secure_socket.h"
#include "os/tl_shared_memory.h"
#include "text/rope.h"
#include "trans/sq_trans_stream.h"
#include "trans/sq_trans_transaction.h"

namespace {

constexpr uint64_t PIECE = 4 << 20;

uint64_t prepare() {
    tl_bench_set_up_network();
    const char *text = std::getenv("TL_BENCH_STREAM_MIB");
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 1024;
    return (mib > 0 ? mib : 1) << 20;
}

// A storage_server child with one connected client in a session, and a segment of
// `size` bytes made and mapped here.
struct Bench {
    tl_test::StorageServerChildren children;
    tl_test::StorageServerChildren::Instance instance;
    std::string base;
    std::string config;
    sq_credential_t *credential = nullptr;
    sq_client_t *client = nullptr;
    rope_t *key = nullptr;
    tl_shared_memory_t *segment = nullptr;
    uint8_t *bytes = nullptr;

    bool start(benchmark::State &state, uint64_t size) {
        if (!children.available()) {
            state.SkipWithError("storage_server is not built");
            return false;
        }
        base = tl_bench_temp_path("stream_blob");
        config = tl_test::write_storage_server_config(base, "None");
        instance = children.start(config, true);
        if (instance.port == 0) {
            state.SkipWithError("storage_server did not start");
            return false;
        }
        tl_bench_must(sq_credential_create("", "", &credential));
        client = sq_client_create();
        key = rope_create("");
        return tl_bench_check(sq_client_connect(client, "127.0.0.1", instance.port, "a", credential, SQ_QNP_4, 10000,
                                                false, false, bench_log(), nullptr),
                              state) &&
               tl_bench_check(sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND), state) &&
               tl_bench_check(sq_trans_transaction_start_client(sq_client_get_transaction(client)), state) &&
               tl_bench_check(tl_shared_memory_create("bench", size, 0, TL_SHARED_MEMORY_WINDOWS, key), state) &&
               tl_bench_check(tl_shared_memory_attach(key, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_ALL_ACCESS,
                                                      &segment),
                              state) &&
               (bytes = static_cast<uint8_t *>(tl_shared_memory_get_address(segment))) != nullptr;
    }
    ~Bench() {
        if (segment != nullptr) {
            tl_bench_discard(tl_shared_memory_unmap(segment));
            tl_bench_discard(tl_shared_memory_remove(segment));
            tl_shared_memory_free(segment);
        }
        if (key != nullptr) {
            if (rope_get_length(key) != 0)
                tl_bench_discard(tl_shared_memory_unlink(key));
            rope_destroy(key);
        }
        if (client != nullptr) {
            if (sq_client_is_connected(client))
                tl_bench_discard(sq_client_abort(client));
            sq_client_destroy(client);
        }
        if (instance.port != 0) {
            children.run({"-c", config, "--stop", "--hard"});
            children.wait_exit(instance);
        }
        if (credential != nullptr)
            sq_credential_destroy(credential);
        std::error_code ignored;
        if (!base.empty())
            std::filesystem::remove_all(base, ignored);
    }

    // Stores `size` bytes from `data` (or, with `shared`, from the segment); the tag.
    bool store(benchmark::State &state, const uint8_t *data, uint64_t size, bool shared, std::vector<uint8_t> *tag) {
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        sq_trans_stream_t *stream = nullptr;
        if (!tl_bench_check(sq_trans_stream_open(client, SQ_TRANS_STREAM_CREATE_BLOB, SQ_TRANS_STREAM_WRITE_ONLY,
                                                 &attributes, &options, 1, nullptr, bench_log(), &stream),
                            state))
            return false;
        bool ok = true;
        for (uint64_t at = 0; ok && at < size; at += PIECE) {
            const uint64_t n = std::min(PIECE, size - at);
            ok = tl_bench_check(shared ? sq_trans_stream_write_from_segment(stream, rope_get_string(key),
                                                                            TL_SHARED_MEMORY_WINDOWS, at, n)
                                       : sq_trans_stream_write_memory(stream, data + at, n),
                                state);
        }
        tag->resize(stream->tag_width);
        if (!sq_trans_stream_is_closed(stream))
            ok = tl_bench_check(sq_trans_stream_finish(stream, tag->data()), state) && ok;
        sq_trans_stream_destroy(stream, bench_log());
        return ok;
    }
};

// Every 4 KiB of the block carries the round, so each round stores new chunklets.
void mark_round(uint8_t *data, uint64_t size, uint64_t round) {
    for (uint64_t at = 0; at + 8 <= size; at += 4096)
        std::memcpy(data + at, &round, 8);
}

void BM_StreamBlobWrite(benchmark::State &state) {
    const uint64_t size = prepare();
    const bool shared = state.range(0) != 0;
    const bool duplicate = state.range(1) != 0;
    Bench bench;
    bool ok = bench.start(state, size);
    std::vector<uint8_t> data = tl_bench_buffer(size);
    if (ok && shared)
        std::memcpy(bench.bytes, data.data(), size);
    uint64_t round = 0;
    std::vector<uint8_t> tag;
    if (ok && duplicate) {
        mark_round(shared ? bench.bytes : data.data(), size, ++round);
        ok = bench.store(state, data.data(), size, shared, &tag);
    }
    for (auto _ : state) {
        if (!ok)
            break;
        if (!duplicate) {
            state.PauseTiming();
            mark_round(shared ? bench.bytes : data.data(), size, ++round);
            state.ResumeTiming();
        }
        ok = bench.store(state, data.data(), size, shared, &tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_StreamBlobRead(benchmark::State &state) {
    const uint64_t size = prepare();
    const bool shared = state.range(0) != 0;
    Bench bench;
    bool ok = bench.start(state, size);
    std::vector<uint8_t> data = tl_bench_buffer(size);
    std::vector<uint8_t> tag;
    ok = ok && bench.store(state, data.data(), size, false, &tag);
    std::vector<uint8_t> out(shared ? 0 : size);
    for (auto _ : state) {
        if (!ok)
            break;
        sq_trans_stream_t *stream = nullptr;
        ok = tl_bench_check(sq_trans_stream_open(bench.client, SQ_TRANS_STREAM_OPEN_BLOB, SQ_TRANS_STREAM_READ_ONLY,
                                                 nullptr, nullptr, 0, tag.data(), bench_log(), &stream),
                            state);
        if (!ok)
            break;
        uint64_t total = 0;
        while (ok && total < size) {
            const uint64_t n = std::min(PIECE, size - total);
            uint64_t count = 0;
            ok = tl_bench_check(shared ? sq_trans_stream_read_to_segment(stream, rope_get_string(bench.key),
                                                                         TL_SHARED_MEMORY_WINDOWS, total, n, &count)
                                       : sq_trans_stream_read_memory(stream, out.data() + total, n, &count),
                                state);
            if (ok && count == 0) {
                state.SkipWithError("short read");
                ok = false;
            }
            total += count;
        }
        if (!sq_trans_stream_is_closed(stream))
            ok = tl_bench_check(sq_trans_stream_finish(stream, nullptr), state) && ok;
        sq_trans_stream_destroy(stream, bench_log());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_StreamBlobWrite)
    ->ArgNames({"shared", "duplicate"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StreamBlobRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
