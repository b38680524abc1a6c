// Directory listings against the appliance emulator on loopback, 2,000 entries per listing:
//   directory   pgn::Directory::read from offset 0 to the end (attributes wanted), as readdir
//               reads a directory;
//   baseline    the same MI_READ_DIR batches sent directly with miSendRequest, no caching or
//               name checks.
// Items per second are entries delivered per second; the ratio shows what the directory
// object costs over the bare exchanges.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "appliance_server.h"
#include "mi_comm.h"
#include "pgn_context.h"
#include "pgn_directory.h"
#include "xm.h"

namespace {

// Lists one directory of 2,000 files in two ways and counts the entries delivered. The first
// benchmark to run builds the process-wide Setup, which starts the emulator, fills the directory
// through a second Store on the same database and then creates the context. Both benchmarks share
// that context, and a null one tells them that set-up stopped early. Each iteration is a whole
// open, read to the end and close.
constexpr int kEntries = 2000;
constexpr const char *kUser = "bench";
constexpr const char *kShare = "share1";

uint32_t no_initialize(const char *, char **) { return 0; }
uint32_t no_finalize(char **) { return 0; }
const char *no_version() { return "bench"; }
uint32_t no_free(char *message) {
    free(message);
    return 0;
}
const char *no_strerror(uint32_t) { return ""; }
// A listing needs names and attributes only, so these stubs report success and touch no storage.
const pgn::StorageApi kNoStorage{no_initialize, no_finalize, no_version, no_free, no_strerror};

// One emulator with a populated directory and a context logged on to it, for the process.
struct Setup {
    // A failed server start or store open returns before context is assigned, so the benchmarks
    // find it null and skip.
    Setup() {
        // As the daemon's default settings do: no Nagle delay on MI round trips.
        const int on = 1;
        xm_set_option(XM_OPT_NODELAY, &on, sizeof on);
        char templ[] = "/tmp/bench_mi_directory.XXXXXX";
        dir = mkdtemp(templ) != nullptr ? templ : "";
        password = "pw-" + std::to_string(getpid());
        appliance::Options opts;
        // The process id picks the third byte, 1 to 250, which keeps concurrent runs mostly apart:
        // id 1234 gives 1 + 1234 % 250 = 235.
        opts.addr = "127.0." + std::to_string(1 + getpid() % 250) + ".9";
        opts.db_path = dir + "/appliance.db";
        opts.users = {{kUser, password}};
        opts.shares = {kShare};
        opts.exclusive_db = false;  // the listing is filled beside the running server
        server = std::make_unique<appliance::Server>(opts);
        if (server->start() != 0) return;
        appliance::Store side;
        if (side.open(opts.db_path) != 0) return;
        uint64_t ino = 0;
        side.create(std::string(kShare) + ":/d", appliance::KIND_DIR, 0755, 0, 0, "", true, &ino);
        for (int i = 0; i < kEntries; i++) {
            char name[32];
            // Padded to five digits; with the share in front, entry 7 gets the key
            // share1:/d/entry-00007.
            std::snprintf(name, sizeof name, ":/d/entry-%05d", i);
            side.create(kShare + std::string(name), appliance::KIND_FILE, 0644, 0, 0, "", true, &ino);
        }
        context = std::make_unique<pgn::Context>(opts.addr, kShare, kUser, password, false, "", "bench", kNoStorage);
    }
    ~Setup() {
        // The client side goes before the server it is logged on to, and the directory goes last
        // because the server's database lies in it.
        context.reset();
        server.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::string password;
    std::unique_ptr<appliance::Server> server;
    std::unique_ptr<pgn::Context> context;
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_DirectoryListing(benchmark::State &state) {
    Setup &s = setup();
    if (!s.context) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    int64_t entries = 0;
    for (auto _ : state) {
        pgn::Directory dir(s.context.get(), "/d");
        {
            // The inner block drops the lock before the read loop starts; close_locked below runs
            // with it taken again.
            std::lock_guard<std::mutex> lock(dir.mutex);
            if (dir.open() != 0) {
                state.SkipWithError("open failed");
                return;
            }
        }
        for (;;) {
            const char *name = nullptr;
            uint64_t next = 0;
            struct stat st {};
            if (dir.read(&name, &st, &next) != 0 || name == nullptr) break;
            entries++;
        }
        std::lock_guard<std::mutex> lock(dir.mutex);
        (void)dir.close_locked();
    }
    state.SetItemsProcessed(entries);
}
// Wall time, because part of each exchange is spent waiting for the server, which this thread's
// CPU time would leave out.
BENCHMARK(BM_DirectoryListing)->Name("directory")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawBatches(benchmark::State &state) {
    Setup &s = setup();
    if (!s.context) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    auto session = s.context->session();
    std::string path = std::string("generic:/") + kShare + "//d";
    int64_t entries = 0;
    for (auto _ : state) {
        mi_path_req_t open_req{path.data()};
        mi_open_dir_reply_t open_reply{};
        if (miSendRequest(session->ostc(), MI_OPEN_DIR, &open_req, &open_reply) != 0 || open_reply.status != 0) {
            state.SkipWithError("open failed");
            return;
        }
        uint64_t offset = 0;
        for (;;) {
            // Asks for as many entries per batch as the directory object does, so that both sides
            // make comparable round trips.
            mi_read_dir_req_t req{open_reply.handle, offset, uint32_t(pgn::directory_batch_count())};
            mi_read_dir_reply_t reply{};
            const int rc = miSendRequest(session->ostc(), MI_READ_DIR, &req, &reply);
            // Worked out while the reply is still intact, as it is freed below. An empty batch or
            // a next offset of 0 ends the listing, and so does an error.
            const bool done = rc != 0 || reply.status != 0 || reply.entries_len == 0 || reply.next_offset == 0;
            entries += rc == 0 && reply.status == 0 ? reply.entries_len : 0;
            offset = reply.next_offset;
            mi_free_reply(MI_READ_DIR, &reply);
            if (done) break;
        }
        // The handle comes from open_reply, so that reply is freed only after the close.
        mi_dir_handle_req_t close_req{open_reply.handle};
        mi_status_reply_t close_reply{};
        (void)miSendRequest(session->ostc(), MI_CLOSE_DIR, &close_req, &close_reply);
        mi_free_reply(MI_CLOSE_DIR, &close_reply);
        mi_free_reply(MI_OPEN_DIR, &open_reply);
    }
    state.SetItemsProcessed(entries);
}
BENCHMARK(BM_RawBatches)->Name("baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
