// Push replication through the exported interface between two storage_server child
// processes on loopback: a replicate context on a session of the source server,
// started towards the target server, pushes one BLOB per iteration:
//   again 0  a BLOB of new data (stored on the source untimed beforehand): every
//            chunklet's data crosses to the target;
//   again 1  the same BLOB once more: the target knows its chunklets.
// Counters from the context's link statistics: "wire_bytes" sent by the source server
// per BLOB, beside the BLOB's size in the bytes rate. Bytes per BLOB:
// TL_BENCH_DSTX2_REPLICATE_MIB (default 32; 1024 for the GiB figure).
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
#include "bench_node_session.h"
#include "bench_support.h"
#include "dstx2.h"
#include "engine/sq_param.h"
#include "net/tl_secure_socket.h"

namespace {

// The static initialiser runs the network and library set-up once per process, however often the
// benchmark function is entered. The return value is used as a byte count.
uint64_t prepare() {
    [[maybe_unused]] static const bool started = [] {
        tl_bench_set_up_network();
        return dstx2_initialize("bench_dstx2_replicate", nullptr) == 0;
    }();
    return tl_bench_mib_from_env("TL_BENCH_DSTX2_REPLICATE_MIB", 32);
}

// Turns a library status into a bool, so that calls can be chained with && and stop at the first
// failure. On failure the run is marked as skipped, and the message is released only after
// SkipWithError has read it.
bool good(uint32_t status, char *message, benchmark::State &state) {
    if (status == 0) return true;
    state.SkipWithError(message != nullptr ? message : "dstx2 call failed");
    dstx2_free_error_string(message);
    return false;
}

// Makes every 4 KiB of `data` new for round `round`.
void vary(std::vector<uint8_t> &data, uint64_t round) {
    // An 8-byte stamp at each 4096-byte step is much cheaper than generating the buffer again; 32
    // MiB takes 8192 stamps. The bound leaves out a tail too short to hold a whole stamp.
    for (size_t at = 0; at + sizeof round <= data.size(); at += 4096) std::memcpy(data.data() + at, &round, sizeof round);
}

// Owns one connection to a server and the session on it. If open stops halfway, the members not
// yet made stay null and the destructor ends what exists.
struct Remote {
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;

    // The steps depend on each other in this order: handle, connect, open, session, session start.
    // The first that fails ends the chain.
    bool open(int32_t port, benchmark::State &state) {
        char *message = nullptr;
        return good(dstx2_handle_create_remote("127.0.0.1", port, 0, DSTX2_SECURITY_NONE, "a", nullptr, 0, &handle,
                                               &message),
                    message, state) &&
               good(dstx2_connect(handle, 0, &message), message, state) &&
               good(dstx2_open(handle, 0, &message), message, state) &&
               good(dstx2_session_create(handle, 0, &session, &message), message, state) &&
               good(dstx2_session_start(session, 0, &message), message, state);
    }
    ~Remote() { bench_end_session(handle, session); }
};

// Measures pushes from one server to another. The source session carries the replicate context,
// the target handle says where it pushes, and the feeder session stores the BLOBs to be pushed.
void BM_Dstx2ReplicatePush(benchmark::State &state) {
    const uint64_t size = prepare();
    const bool again = state.range(0) != 0;
    tl_test::StorageServerChildren children;
    if (!children.available()) {
        state.SkipWithError("storage_server is not built");
        return;
    }
    // Each variant has its own directory, with one subdirectory per server.
    const std::string base = tl_bench_temp_path(again ? "dstx2_replicate_again" : "dstx2_replicate_new");
    const std::string source_config = tl_test::write_storage_server_config(base + "/source", "None");
    const std::string target_config = tl_test::write_storage_server_config(base + "/target", "None");
    auto source_server = children.start(source_config, true);
    auto target_server = children.start(target_config, true);
    std::vector<uint8_t> data = tl_bench_buffer(size);
    char *message = nullptr;
    // A port of 0 counts as a failed start. From here on ok guards each step, so after a failure
    // the rest is passed over but the clean-up at the end still runs.
    bool ok = source_server.port != 0 && target_server.port != 0;
    {
        // These live in an inner scope so that their sessions and handles end before the servers
        // are told to stop.
        Remote source;
        Remote target;
        Remote feeder;
        dstx_replicate *replicate = nullptr;
        ok = ok && source.open(source_server.port, state) && target.open(target_server.port, state) &&
             feeder.open(source_server.port, state);
        ok = ok && good(dstx2_replicate_create(source.session, 0, &replicate, &message), message, state);
        ok = ok && good(dstx2_replicate_start(replicate, target.handle, 0, &message), message, state);
        std::vector<uint8_t> source_tag;
        // A tag is one length byte followed by that many bytes, so a length of 32 needs 33.
        std::vector<uint8_t> target_tag(33, 0);
        target_tag[0] = 32;
        // New data goes in through a second handle on the source server.
        auto store_round = [&](uint64_t round) {
            // Changes the shared buffer in place, so a new round number gives new content without
            // a second buffer of this size.
            vary(data, round);
            dstx_store *store = nullptr;
            dstx_buffer *buffer = nullptr;
            std::vector<uint8_t> tag(33, 0);
            tag[0] = 32;
            bool stored = good(dstx2_store_create(feeder.session, 0, &store, &message), message, state) &&
                          good(dstx2_store_start(store, DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT, &message),
                               message, state) &&
                          good(dstx2_buffer_create(0, &buffer, &message), message, state) &&
                          good(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, &message), message,
                               state) &&
                          good(dstx2_store_buffer(store, buffer, 0, 0, &message), message, state);
            int32_t width = 0;
            // The session decides how long its tags are. The vector must be resized before the tag
            // is fetched, because dstx2_store_tag receives only a pointer; a width of 32 gives 33
            // bytes.
            stored = stored && good(dstx2_session_get_tag_length(feeder.session, &width, &message), message, state);
            tag.resize(1 + static_cast<size_t>(width));
            tag[0] = static_cast<uint8_t>(width);
            stored = stored &&
                     good(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &message), message,
                          state) &&
                     good(dstx2_store_finish(store, 0, &message), message, state);
            // Reached on success and failure alike; a pointer is still null if the chain stopped
            // before making its object.
            if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
            if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
            // Leaves the tag where push picks it up, so a push sends the BLOB of the latest round.
            source_tag = tag;
            return stored;
        };
        auto push = [&] {
            return good(dstx2_replicate_blob(replicate, reinterpret_cast<dstx_tag *>(source_tag.data()),
                                             reinterpret_cast<dstx_tag *>(target_tag.data()), 0, &message),
                        message, state);
        };
        // The repeated variant stores and pushes its BLOB once before timing, so that the target
        // already holds it when the loop begins.
        if (ok && again) ok = store_round(0) && push();
        // Taken after that first push, so its traffic stays out of the counters.
        dstx2_link_statistics before{};
        if (ok) ok = good(dstx2_replicate_get_link_statistics(replicate, 0, &before, &message), message, state);
        // Round 0 belongs to the untimed push above; the new-data variant stamps 1, 2, 3 and so
        // on, one per iteration.
        uint64_t round = 1;
        for (auto _ : state) {
            if (!ok) break;
            if (!again) {
                // Storing on the source is preparation, so the clock runs only for the push.
                state.PauseTiming();
                ok = store_round(round++);
                if (!ok) break;  // skipped with the error: timing stays paused
                state.ResumeTiming();
            }
            ok = ok && push();
        }
        dstx2_link_statistics after{};
        if (ok && good(dstx2_replicate_get_link_statistics(replicate, 0, &after, &message), message, state) &&
            state.iterations() > 0) {
            // The statistics are running totals, so the difference is divided by the iterations:
            // 1,000 before and 7,000 after 3 pushes gives 2,000 per BLOB. The check above rules
            // out division by zero.
            const double n = static_cast<double>(state.iterations());
            state.counters["wire_bytes"] = static_cast<double>(after.sent_bytes - before.sent_bytes) / n;
            state.counters["pre_dedup_bytes"] = static_cast<double>(after.pre_dedup_bytes - before.pre_dedup_bytes) / n;
        }
        // The context was made on the source session, so it is finished and destroyed while that
        // session still exists.
        if (replicate != nullptr) {
            (void)dstx2_replicate_finish(replicate, 0, nullptr);
            (void)dstx2_replicate_destroy(replicate, 0, nullptr);
        }
    }
    // Both servers are told to stop before either is waited for, and their directory is removed
    // only after both waits.
    children.run({"-c", source_config, "--stop", "--hard"});
    children.run({"-c", target_config, "--stop", "--hard"});
    children.wait_exit(source_server);
    children.wait_exit(target_server);
    // With an error code, a failed removal does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    // Counts the BLOB's full size, not what crossed the wire, so the repeated variant can show a
    // rate far above its real traffic.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

// Much of the work happens in the server processes, which this process's CPU time would not show,
// so wall time is used.
BENCHMARK(BM_Dstx2ReplicatePush)->ArgName("again")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
