// Whole-file copies through a remote session over loopback against the scripted
// StreamBLOB peer (tests/support/stream_blob_peer.h), which keeps the BLOB in memory:
//   store_file         a local file stored as one BLOB (read-ahead thread, two buffers);
//   retrieve_file/0    a BLOB retrieved to a file without the final hash check;
//   retrieve_file/1    the same with the hash thread digesting every buffer (MD5 tags);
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
#include "bench_loopback.h"
#include "bench_support.h"
#include "engine/sq_client.h"
#include "engine/sq_param.h"
#include "engine/sq_statistics.h"
#include "handle/sq_file_description.h"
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

namespace {

uint64_t file_bytes() {
    const char *text = std::getenv("TL_BENCH_FILES_MIB");
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 64;
    return (mib > 0 ? mib : 1) << 20;
}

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
        session.magic = SQ_SESSION_HANDLE_MAGIC1;
        session.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        session.type = SQ_SESSION_HANDLE_REMOTE;
        session.client = connection;
        return true;
    }
    ~Remote() {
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

void write_whole(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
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
        tl_test::StreamBlobPeer peer;
        peer.tag.assign(16, 1);
        std::thread server([&] { peer.serve(remote.server_transaction); });
        uint8_t tag[16];
        uint64_t bytes_read = 0;
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        errstack_t *error = sq_handle_store_file(&remote.session, bench_log(), nullptr, &source, &attributes, &options,
                                                 false, false, false, nullptr, tag, &bytes_read, nullptr, &statistics);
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

void BM_BaselineWrite(benchmark::State &state) {
    const std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string path = tl_bench_temp_path("baseline");
    for (auto _ : state)
        write_whole(path, data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_BaselineRead(benchmark::State &state) {
    const std::vector<uint8_t> data = tl_bench_buffer(file_bytes());
    const std::string path = tl_bench_temp_path("baseline_read");
    write_whole(path, data);
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        FILE *file = std::fopen(path.c_str(), "rb");
        while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
        }
        std::fclose(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_StoreFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RetrieveFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineRead)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
