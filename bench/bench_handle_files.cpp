// Whole-file copies through a remote session over loopback against the scripted
// StreamBLOB peer (tests/support/stream_blob_peer.h), which keeps the BLOB in memory:
//   store_file         a local file stored as one BLOB (read-ahead thread, two buffers);
//   retrieve_file/0    a BLOB retrieved to a file without the final hash check;
//   retrieve_file/1    the same with the hash thread digesting every buffer (MD5 tags);
//   local_store_file   the file stored through a local session into a store in the
//                      temporary directory, new data every iteration;
//   local_retrieve_file/0, /1  that BLOB retrieved to a file locally, without and with
//                      the final hash check;
//   baseline_write     the same bytes written to the file with one plain write per MiB;
//   baseline_read      the file read back the same way.
// Bytes per iteration: TL_BENCH_FILES_MIB (default 64), random data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/stream_blob_peer.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "bench_loopback.h"
#include "bench_support.h"
#include "engine/sq_client.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_param.h"
#include "engine/sq_statistics.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle.h"
#include "hash/signature.h"
#include "memory/mem_huge_pool.h"
#include "handle/sq_handle_retrieve.h"
#include "handle/sq_handle_store.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

namespace {

// Times whole-file stores and retrievals through a remote and a local session, with plain stdio
// writes and reads of the same size for comparison. The remote benchmarks build a Remote each and
// run the scripted peer's serve on a second thread for the length of one call, joined before the
// result is looked at. The local ones share the single store behind local(), so what one of them
// stores is still there for the next. start_up runs before either kind of session is made; the
// baselines need neither.
uint64_t file_bytes() {
    const char *text = std::getenv("TL_BENCH_FILES_MIB");
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 64;
    return (mib > 0 ? mib : 1) << 20;
}

// The initialiser of a function-local static runs once per process, so the benchmarks can call
// this freely and later calls do nothing.
void start_up() {
    [[maybe_unused]] static const bool started = [] {
        tl_bench_set_up();
        (void)mem_huge_pool_initialise();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        return true;
    }();
}

// A loopback pair whose client end is a remote session (tags: the data's MD5).
struct Remote : TlBenchLoopback {
    // All pointers start null, so the destructor also works after open() failed and start()
    // returned early.
    transact_t *client_transaction = nullptr;
    transact_t *server_transaction = nullptr;
    sq_client_t *connection = nullptr;
    sq_session_handle session{};

    bool start(benchmark::State &state) {
        if (!open(state))
            return false;
        client_transaction = transact_create(client);
        server_transaction = transact_create(server);
        transact_set_channel_count(client_transaction, 32);
        transact_set_channel_count(server_transaction, 32);
        sq_settings *settings = sq_settings_create();
        sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 0);
        connection = sq_client_create_connected(client, client_transaction, nullptr, nullptr, nullptr, 0, settings);
        // The session handle is filled in by hand because the connection already exists: the type
        // says remote, and client points at the connection made above, which this struct keeps and
        // destroys.
        session.magic = SQ_SESSION_HANDLE_MAGIC1;
        session.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        session.type = SQ_SESSION_HANDLE_REMOTE;
        session.client = connection;
        return true;
    }
    ~Remote() {
        // The client object goes first, with its borrowed pointers cleared, while the transactions
        // still exist. The transactions follow, and the loopback base outlasts both, since a base
        // class is destroyed after this body has run.
        if (connection != nullptr) {
            connection->transaction = nullptr;  // the pair owns both
            connection->connection = nullptr;
            connection->connected = 0;
            sq_client_destroy(connection);
        }
        if (client_transaction != nullptr)
            transact_destroy(client_transaction);
        if (server_transaction != nullptr)
            transact_destroy(server_transaction);
    }
};

// "wb" empties an existing file, so the same path can be written again in each round. There is no
// sync: fclose hands the data to the system without waiting for the disk. With no State at hand to
// report to, a failed open ends the process.
void write_whole(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    // Pieces of 1 MiB, the last one shorter if need be: 2.5 MiB go out as 1, 1 and 0.5 MiB.
    for (size_t at = 0; at < data.size(); at += 1 << 20)
        std::fwrite(data.data() + at, 1, std::min<size_t>(1 << 20, data.size() - at), file);
    std::fclose(file);
}

void BM_StoreFile(benchmark::State &state) {
    start_up();
    const std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string path = tl_bench_temp_path("store_source");
    write_whole(path, data);
    Remote remote;
    if (!remote.start(state))
        return;
    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    sq_store_options_t options;
    sq_store_options_init(&options);
    sq_file_description_t source;
    sq_file_description_init(&source, path.c_str());
    for (auto _ : state) {
        // A new peer in each iteration holds nothing from the round before. Its tag is a fixed 16
        // bytes, not a hash of the data, and matches the size of the tag buffer below.
        tl_test::StreamBlobPeer peer;
        peer.tag.assign(16, 1);
        // The peer has to be serving while sq_handle_store_file runs, as both ends of the exchange
        // are in this process and the call occupies the current thread.
        std::thread server([&] { peer.serve(remote.server_transaction); });
        uint8_t tag[16];
        uint64_t bytes_read = 0;
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        errstack_t *error = sq_handle_store_file(&remote.session, bench_log(), nullptr, &source, &attributes, &options,
                                                 false, false, false, nullptr, tag, &bytes_read, nullptr, &statistics);
        // Joined before the error check: returning with a joinable std::thread would call
        // std::terminate, and the thread uses peer by reference.
        server.join();
        if (!tl_bench_check(error, state))
            return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_RetrieveFile(benchmark::State &state) {
    start_up();
    const bool verify = state.range(0) != 0;
    tl_test::StreamBlobPeer peer;
    peer.blob = tl_bench_buffer(file_bytes());
    std::vector<uint8_t> tag(16);
    {
        // The tag has to be the real digest of the BLOB, because with verify on the received bytes
        // are hashed and checked against it. It is computed once, outside the timed loop.
        sg_instance *md5 = sg_create(9);
        sg_add_bytes(md5, peer.blob.data(), peer.blob.size());
        sg_retrieve_to(md5, tag.data());
        sg_destroy(md5);
    }
    const std::string path = tl_bench_temp_path("retrieve_target");
    Remote remote;
    if (!remote.start(state))
        return;
    sq_file_description_t target;
    sq_file_description_init(&target, path.c_str());
    // From the second iteration on the target already exists, so the description asks for
    // truncation.
    target.truncate = true;
    for (auto _ : state) {
        std::thread server([&] { peer.serve(remote.server_transaction); });
        errstack_t *error = sq_handle_retrieve_file(&remote.session, bench_log(), nullptr, tag.data(), tag.size(),
                                                    &target, verify, nullptr);
        server.join();
        if (!tl_bench_check(error, state))
            return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * peer.blob.size()));
}

// One store in the temporary directory, opened through a local handle, and a session.
struct Local {
    // There is no destructor: the one Local is the static in local(), and its handle and session
    // stay open until the process ends.
    sq_handle *handle = nullptr;
    sq_session_handle *session = nullptr;

    // The steps build on one another: process-wide initialisation, the engine for local handles,
    // the store on disk, then a handle that is connected, opened and given a session. Errors go to
    // tl_bench_must, as this constructor has no State to report them to.
    Local() {
        start_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        sq_handle_set_local_engine(&SQ_HANDLE_STRATHOM_ENGINE);
        const std::string root = tl_bench_temp_path("local_store") + "/";
        tl_bench_must(sq_strathom_create_store(root.c_str(), nullptr, bench_log()));
        handle = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "bench", nullptr);
        sq_connect_info_t *info = sq_connect_info_create();
        info->type = SQ_HANDLE_LOCAL;
        rope_set_string(info->root_directory, root.c_str());
        tl_bench_must(sq_handle_connect(handle, info));
        sq_connect_info_destroy(info);
        tl_bench_must(sq_handle_open(handle, SQ_OPEN_RECOVER_FOREGROUND, 0, bench_log()));
        tl_bench_must(sq_session_handle_create(handle, bench_log(), &session));
    }
    // Stores the file at `path`; its tag.
    std::vector<uint8_t> store(const std::string &path, benchmark::State &state) {
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        sq_file_description_t source;
        sq_file_description_init(&source, path.c_str());
        // The length is asked of the session, unlike the 16 bytes fixed for the remote case. An
        // empty vector is the sign of failure that both callers test.
        std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session));
        uint64_t bytes_read = 0;
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        if (!tl_bench_check(sq_handle_store_file(session, bench_log(), nullptr, &source, &attributes, &options, false,
                                                 false, false, nullptr, tag.data(), &bytes_read, nullptr,
                                                 &statistics),
                            state))
            tag.clear();
        return tag;
    }
};

Local &local() {
    static Local store;
    return store;
}

void BM_LocalStoreFile(benchmark::State &state) {
    Local &store = local();
    std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string path = tl_bench_temp_path("local_source");
    uint64_t round = 0;
    for (auto _ : state) {
        // New data each time: a byte of every 4 KiB changes, so every chunklet does.
        state.PauseTiming();
        // The step grows with the round: a byte of 10 becomes 11, 13 and 16 in rounds 1 to 3. In
        // 64 MiB the loop below visits 16384 bytes.
        ++round;
        for (size_t at = 0; at < data.size(); at += 4096)
            data[at] = static_cast<uint8_t>(data[at] + round);
        write_whole(path, data);
        state.ResumeTiming();
        if (store.store(path, state).empty())
            return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_LocalRetrieveFile(benchmark::State &state) {
    Local &store = local();
    const bool verify = state.range(0) != 0;
    const std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string source = tl_bench_temp_path("local_retrieve_source");
    write_whole(source, data);
    // One store before the loop gives the tag that all the timed retrievals use.
    const std::vector<uint8_t> tag = store.store(source, state);
    if (tag.empty())
        return;
    sq_file_description_t target;
    const std::string path = tl_bench_temp_path("local_retrieve_target");
    sq_file_description_init(&target, path.c_str());
    target.truncate = true;
    for (auto _ : state) {
        if (!tl_bench_check(sq_handle_retrieve_file(store.session, bench_log(), nullptr, tag.data(), tag.size(),
                                                    &target, verify, nullptr),
                            state))
            return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_BaselineWrite(benchmark::State &state) {
    const std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string path = tl_bench_temp_path("baseline");
    for (auto _ : state)
        write_whole(path, data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The file is written just before the loop, so the reads are likely served from the page cache
// rather than the disk.
void BM_BaselineRead(benchmark::State &state) {
    const std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string path = tl_bench_temp_path("baseline_read");
    write_whole(path, data);
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        FILE *file = std::fopen(path.c_str(), "rb");
        // A short read ends the loop. The size is a whole number of MiB, so 64 MiB take 64 full
        // reads and a last one that returns 0.
        while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
        }
        std::fclose(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

// Wall time is used because the work is spread over several threads, and the CPU time of the
// calling thread would leave part of it out.
BENCHMARK(BM_StoreFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RetrieveFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalStoreFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalRetrieveFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineRead)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
