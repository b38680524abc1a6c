// Listing every BLOB of a store: the remote query iterator over "QueryAllBLOBs" in
// batches of 1,024 against the server half on a loopback connection, and the local
// query iterator on the same store as the baseline. The store holds
// TL_BENCH_QUERY_BLOBS small BLOBs (default 100,000), stored once per program run.
// Counter: entries/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_store_stream.h"
#include "engine/sq_client.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_query_iterator.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "trans/sq_trans_query.h"

namespace {

// An unset variable gives 100,000. Text that does not start with a number parses as 0, which
// leaves the store empty and makes a listing end at its first call.
uint64_t blob_count() {
    const char *env = std::getenv("TL_BENCH_QUERY_BLOBS");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : 100000;
}

// One store with the BLOBs, opened through a local handle, and a session on it.
struct Store {
    // The session is opened on the handle, so the handle has to stay alive as long as the session
    // is used.
    sq_handle *handle = nullptr;
    sq_session_handle *session = nullptr;

    // The order matters: the libraries come up first, the store is created on disk, and only then
    // is a handle connected to it, opened and given a session, which fill() needs. Each step that
    // returns an error goes through tl_bench_must.
    Store() {
        es_initialise();
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        sq_handle_set_local_engine(&SQ_HANDLE_STRATHOM_ENGINE);
        // The same string is used to create the store and to connect to it, so both steps name one
        // directory.
        const std::string root = tl_bench_temp_path("listing") + "/";
        sq_settings *settings = sq_settings_create();
        tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
        sq_settings_destroy(settings);
        handle = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "bench", nullptr);
        sq_connect_info_t *info = sq_connect_info_create();
        info->type = SQ_HANDLE_LOCAL;
        rope_set_string(info->root_directory, root.c_str());
        tl_bench_must(sq_handle_connect(handle, info));
        sq_connect_info_destroy(info);
        tl_bench_must(sq_handle_open(handle, SQ_OPEN_RECOVER_FOREGROUND, 0, bench_log()));
        tl_bench_must(sq_session_handle_create(handle, bench_log(), &session));
        fill();
    }
    // Each BLOB: 64 bytes unique by their counter.
    void fill() {
        // The stream options and store options are set up once and reused for every BLOB.
        const sq_stream_options_t stream_options{SQ_STREAM_FILTER_NONE, nullptr, 0};
        sq_store_options_t options{};
        sq_store_options_init(&options);
        std::vector<uint8_t> data = tl_bench_buffer(64);
        std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session));
        for (uint64_t i = 0; i < blob_count(); ++i) {
            // The counter goes into the first eight bytes, lowest byte first, and the other 56
            // stay the same. For i = 300 (0x12C), data[0] is 0x2C, data[1] is 0x01 and data[2] to
            // data[7] are 0. Distinct contents keep the BLOBs from being duplicates of each other.
            for (int b = 0; b < 8; ++b)
                data[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
            sq_store_stream_t *stream = nullptr;
            // Each BLOB has its own stream, taken through open, write, finish and destroy. Finish
            // receives the tag buffer, which is reused for the next BLOB because the tags are not
            // needed later.
            tl_bench_must(sq_store_stream_open(session, bench_log(), &stream_options, &options, nullptr, &stream));
            tl_bench_must(sq_store_stream_write(stream, bench_log(), data.data(), data.size(), false));
            tl_bench_must(sq_store_stream_finish(stream, bench_log(), tag.data()));
            tl_bench_must(sq_store_stream_destroy(stream, bench_log()));
        }
    }
};

// The first caller pays for building and filling the store. Both benchmarks call this before their
// timed loops, so that cost is not measured, and both list the same BLOBs.
Store &store() {
    static Store *made = new Store();  // lives to the end of the program
    return *made;
}

// Lists through `iterator` to the end; the entries seen.
uint64_t drain(sq_handle_query_iterator *iterator) {
    rope_t *tag = rope_create("");
    uint64_t entries = 0;
    for (;;) {
        uint32_t references = 0, flags = 0, summary[3];
        uint64_t length = 0, extra = 0;
        tl_bench_must(
            sq_handle_query_iterator_next(iterator, bench_log(), tag, &references, &length, &flags, summary, &extra));
        // The end is an entry with an empty tag and zero references together; either one alone
        // does not stop the loop. The end marker is not counted, so listing 1,000 entries takes
        // 1,001 calls.
        if (rope_get_length(tag) == 0 && references == 0)
            break;
        ++entries;
    }
    rope_destroy(tag);
    return entries;
}

// Creating and destroying the iterator is part of the timed work, as in the loopback benchmark, so
// the two figures compare like with like.
void BM_LocalQueryIterator(benchmark::State &state) {
    Store &s = store();
    uint64_t entries = 0;
    for (auto _ : state) {
        sq_handle_query_iterator *iterator = nullptr;
        tl_bench_must(sq_handle_query_iterator_create(s.session, bench_log(), &iterator));
        entries += drain(iterator);
        sq_handle_query_iterator_destroy(iterator);
    }
    state.SetItemsProcessed(static_cast<int64_t>(entries));
}

// The calling thread plays the client and a second thread the server, which answers from the same
// local session that the baseline lists. The client side is wrapped in a handle and session marked
// remote, so the same iterator calls and drain() work over the connection.
void BM_QueryAllBLOBsLoopback(benchmark::State &state) {
    Store &s = store();
    TlBenchLoopback pair;
    if (!pair.open(state))
        return;
    transact_t *client = transact_create(pair.client);
    transact_t *server = transact_create(pair.server);
    // The server's loop: one listing batch per transaction until the client goes away.
    std::thread serving([server, &s] {
        // The exception is the normal way out of the endless loop. It has to be caught inside the
        // thread, since one that leaves a thread's function terminates the program.
        try {
            for (;;) {
                // The request is awaited to its end and then read off channel 0, but the name is
                // not compared with anything: each transaction is answered as a listing. One byte
                // of the array is held back, so the name stays zero-terminated.
                tr_wait_channel_end(server, 0);
                char name[32] = {};
                (void)transact_read_available(server, 0, name, sizeof name - 1);
                (void)sq_trans_query_all_blobs_server(server, bench_log(), s.session);
            }
        } catch (const tl::TransactError &) {
        }
    });
    // The client gets a copy of the session's settings, so it works with the store's own values
    // while the session keeps its object.
    sq_settings *settings = sq_settings_create();
    sq_settings_copy(sq_session_handle_get_settings(s.session), settings);
    sq_client_t *wrapper = sq_client_create_connected(pair.client, client, nullptr, nullptr, nullptr, 0, settings);
    // The handle and session are filled in by hand on the stack rather than created by the
    // library. The braces zero every field not set here, and both point at the same client. They
    // are never passed to a destroy function.
    sq_handle remote_handle{};
    remote_handle.magic = SQ_HANDLE_MAGIC1;
    remote_handle.magic2 = SQ_HANDLE_MAGIC2;
    remote_handle.type = SQ_HANDLE_REMOTE;
    remote_handle.client = wrapper;
    sq_session_handle remote{};
    remote.magic = SQ_SESSION_HANDLE_MAGIC1;
    remote.magic2 = SQ_SESSION_HANDLE_MAGIC2;
    remote.type = SQ_SESSION_HANDLE_REMOTE;
    remote.handle = &remote_handle;
    remote.client = wrapper;
    uint64_t entries = 0;
    for (auto _ : state) {
        sq_handle_query_iterator *iterator = nullptr;
        tl_bench_must(sq_handle_query_iterator_create(&remote, bench_log(), &iterator));
        entries += drain(iterator);
        sq_handle_query_iterator_destroy(iterator);
    }
    state.SetItemsProcessed(static_cast<int64_t>(entries));
    // The transaction and connection are detached first because both are destroyed separately
    // below; otherwise destroying the client could release them too.
    wrapper->transaction = nullptr;
    wrapper->connection = nullptr;
    wrapper->connected = 0;
    sq_client_destroy(wrapper);
    transact_destroy(client);
    tl_bench_discard(cs_destroy(pair.client));  // the server's wait fails and its loop ends
    // The pair must not keep a pointer to the connection just destroyed.
    pair.client = nullptr;
    // Joining before the connection is closed would wait forever, as the loop ends only on a
    // failure. The server's transaction is destroyed after the join because the thread uses it
    // until then.
    serving.join();
    transact_destroy(server);
}

}  // namespace

BENCHMARK(BM_LocalQueryIterator)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time includes the server thread's share and the waits on the connection, which the client
// thread's CPU time would leave out.
BENCHMARK(BM_QueryAllBLOBsLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
