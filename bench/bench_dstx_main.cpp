// The main road's cost: one data set (TL_BENCH_DSTX_MIB MiB, default 64, in BLOBs of
// 16 MiB, half random and half text-like) stored and read back
//   Engine   locally through the BLOB parser and the parsed store (the dedup store
//            path without a wire), with the metadata filter the wire stores ask for:
//            new data, then the same data again;
//   Wire     through the exported interface into a storage_server child on loopback,
//            over QNP4 or StreamBLOB: new data, duplicate data, and retrieval.
// Counters: "MB/s" (wall) and "MB_per_busy_core" (MB over the CPU seconds of this
// program and of the server: the wall time of one fully busy core). Goals: new data
// over the wire within 20% of the engine's figure; duplicate stores at least 3x as
// fast as new ones.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/storage_server_child.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "bench_support.h"
#include "blob/sq_store_parsed.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "dstx2.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "filters/sq_filter.h"
#include "settings/sq_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Also the size of the one output buffer in retrieve_all, which reads each BLOB in a single call,
// so no BLOB of the data set may be larger than this.
constexpr size_t kBlob = 16u << 20;
// What store_all hands over per buffer call: a full BLOB goes out in four pieces, a shorter last
// one in fewer.
constexpr uint64_t kPiece = 4u << 20;

// The data set: BLOBs of kBlob bytes, even ones random, odd ones text-like.
const std::vector<Bytes> &data_set() {
    // Built on the first call and kept for the whole run. The benchmarks call data_set() once
    // before their loops, so that generating the data never falls into a timed section.
    static const std::vector<Bytes> blobs = [] {
        const char *text = std::getenv("TL_BENCH_DSTX_MIB");
        // Zero or text that is not a number becomes 1 MiB, so there is at least one BLOB. With 40,
        // the loop below makes BLOBs of 16, 16 and 8 MiB.
        const uint64_t total = (text != nullptr ? std::max<uint64_t>(1, std::strtoull(text, nullptr, 10)) : 64) << 20;
        std::vector<Bytes> out;
        // A fixed seed gives the same bytes in every run, which keeps results comparable. It must
        // not be zero: the xorshift steps below would then yield zero for ever.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        static const char *const words[] = {"block ", "cluster ", "index ", "tag ", "stash ", "journal\n"};
        for (uint64_t made = 0; made < total; made += kBlob) {
            Bytes blob(std::min<uint64_t>(kBlob, total - made));
            const bool random = out.size() % 2 == 0;
            for (size_t at = 0; at < blob.size();) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                if (random) {
                    const size_t n = std::min<size_t>(8, blob.size() - at);
                    std::memcpy(blob.data() + at, &x, n);
                    at += n;
                } else {
                    // Text is a word picked by x % 6 and then a digit taken from higher bits of x,
                    // such as "tag 7". Both bounds checks are needed, since a word may be cut off
                    // by the end of the BLOB.
                    for (const char *c = words[x % 6]; *c != '\0' && at < blob.size(); ++c) blob[at++] = *c;
                    if (at < blob.size()) blob[at++] = static_cast<uint8_t>('0' + (x >> 8) % 10);
                }
            }
            out.push_back(std::move(blob));
        }
        return out;
    }();
    return blobs;
}

uint64_t data_bytes() {
    uint64_t total = 0;
    for (const Bytes &blob : data_set()) total += blob.size();
    return total;
}

// User plus system time of all threads of this process. A running child is not part of
// RUSAGE_SELF, which is why timed() adds the server's time separately.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of a child process from /proc (clock ticks); 0 for none.
double process_cpu_seconds(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program's name in parentheses and may itself hold spaces or
    // brackets, so counting starts after the last closing one. Skipping two characters lands on
    // field 3. A process that is gone gives an empty line and so 0.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Numbered as in the proc documentation: 14 is user time, 15 is system time. Fields before
    // them are read only to be passed over.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times `work`, setting the iteration time and the counters (server CPU from `server`).
template <typename Work>
void timed(benchmark::State &state, pid_t server, Work work) {
    // CPU readings are taken outside the wall clock's span, before it starts and after it stops,
    // so that reading /proc does not count as elapsed time.
    const double client = own_cpu_seconds(), served = process_cpu_seconds(server);
    const auto start = std::chrono::steady_clock::now();
    work();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = own_cpu_seconds() - client + process_cpu_seconds(server) - served;
    // Both benchmarks are registered with UseManualTime, so this is the only time reported for the
    // iteration. Set-up, the untimed first store and clean-up stay out of it.
    state.SetIterationTime(wall);
    // The rates assume that `work` handles the whole data set exactly once. MB means 10^6 bytes:
    // 64 MiB is 67.1 MB, which in 0.5 s gives about 134 MB/s.
    const double mb = static_cast<double>(data_bytes()) / 1e6;
    state.counters["MB/s"] = mb / wall;
    // The CPU clocks are coarse, so a very short run can show no CPU time at all; the counter is
    // then 0 instead of a division by zero.
    state.counters["MB_per_busy_core"] = cpu > 0 ? mb / cpu : 0;
    state.SetBytesProcessed(static_cast<int64_t>(data_bytes()));
}

// ---- Engine: the dedup store path in this process ------------------------------------

struct Engine {
    sq_strathom *store = nullptr;
    sq_transaction *transaction = nullptr;
};

// Creates a store, opens it and starts the one transaction that all BLOBs of the iteration share.
// The process-wide start-up sits in a static initialiser because it must run once, while this
// function runs for each benchmark variant. The caller passes the result to close_engine.
Engine open_engine(const char *name) {
    static const bool started = [] {
        tl_bench_set_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        return true;
    }();
    (void)started;
    const std::string root = tl_bench_temp_path(name) + "/";
    sq_settings *settings = sq_settings_create();
    tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
    sq_settings_destroy(settings);
    Engine e;
    tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &e.store, nullptr));
    tl_bench_must(sq_transaction_start(e.store, bench_log(), &e.transaction));
    return e;
}

// Undoes open_engine in reverse: the transaction belongs to the store, so it finishes before the
// store is closed, and the store object is freed last.
void close_engine(Engine &e) {
    tl_bench_must(sq_transaction_finish(e.transaction, bench_log()));
    tl_bench_must(sq_strathom_close(e.store, true, bench_log()));
    sq_strathom_free(e.store);
}

// Stores the data set once: the parser cuts each BLOB into chunklets, and each chunklet goes
// straight into a parsed store opened for that BLOB. One parser serves all BLOBs, while the parsed
// store is started, finished and destroyed per BLOB.
void engine_store_all(Engine &e) {
    sq_blob_parser *parser = nullptr;
    // The metadata filter, as the wire stores ask for it (DSTX2_FLAG_FILTER_METADATA).
    tl_bench_must(sq_blob_parser_create(sq_strathom_get_settings(e.store), sq_strathom_get_chunk_parser(e.store),
                                        nullptr, false, bench_log(), SQ_FILTER_MODE_AUTO_DETECT, nullptr, &parser));
    const std::vector<Bytes> &blobs = data_set();
    for (size_t i = 0; i < blobs.size(); ++i) {
        sq_store_options_t options{};
        sq_store_options_init(&options);
        sq_parsed_store_t *ps = nullptr;
        tl_bench_must(sq_store_parsed_start(e.transaction, &options, bench_log(), &ps));
        // The parser is reused, so its position is put back to the start for each BLOB.
        sq_blob_parser_set_offset(parser, 0);
        tl_bench_must(sq_blob_parser_start(parser, blobs[i].data(), 0, blobs[i].size(), true));
        sq_parsed_chunklet c{};
        while (sq_blob_parser_next(parser, &c)) tl_bench_must(sq_store_parsed_data(ps, bench_log(), &c));
        benchmark::DoNotOptimize(sq_blob_parser_finish(parser));
        // A made-up tag: the BLOB's index in the first byte, 0x5A in the last, zeros between. The
        // index is cut to one byte, so tags are distinct for the first 256 BLOBs. A second pass
        // over the data set produces the same tags again.
        Bytes tag(sq_strathom_get_tag_width(e.store), 0);
        tag[0] = static_cast<uint8_t>(i);
        tag.back() = 0x5A;
        tl_bench_must(sq_store_parsed_finish(ps, bench_log(), tag.data()));
        sq_store_parsed_destroy(ps, bench_log());
    }
    sq_blob_parser_destroy(parser);
}

void BM_EngineStore(benchmark::State &state) {
    const bool duplicate = state.range(0) != 0;
    (void)data_set();
    for (auto _ : state) {
        Engine e = open_engine(duplicate ? "engine_again" : "engine_new");
        // The untimed first pass puts the data into the store, in the same transaction, so that
        // the timed pass below meets only content already stored.
        if (duplicate) engine_store_all(e);
        // Server 0 makes process_cpu_seconds return 0, leaving only this process's CPU time.
        timed(state, 0, [&] { engine_store_all(e); });
        close_engine(e);
    }
}

// ---- Wire: the exported interface against the storage server on loopback ------------------

enum Mode : int64_t { kNew = 0, kDuplicate = 1, kRetrieve = 2 };

// On failure this frees `text`, so the caller must not touch it again. Callers chain the calls
// with && and stop at the first failure, which also keeps the first error as the one reported.
bool ok(uint32_t status, char *text, benchmark::State &state) {
    if (status == 0) return true;
    state.SkipWithError(text != nullptr ? text : dstx2_strerror(status));
    if (text != nullptr) dstx2_free_error_string(text);
    return false;
}

struct Remote {
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    // Length of a tag in bytes, without the length byte that precedes it.
    int32_t width = 0;
};

// Stores the data set once and leaves the tags in `tags`, where entry i belongs to BLOB i;
// retrieve_all relies on that order. One store object and one buffer object are reused for all
// BLOBs.
bool store_all(Remote &r, uint64_t flags, std::vector<Bytes> *tags, benchmark::State &state) {
    char *text = nullptr;
    dstx_store *store = nullptr;
    dstx_buffer *buffer = nullptr;
    bool good = ok(dstx2_store_create(r.session, 0, &store, &text), text, state) &&
                ok(dstx2_buffer_create(0, &buffer, &text), text, state);
    tags->clear();
    for (const Bytes &blob : data_set()) {
        if (!good) break;
        good = ok(dstx2_store_start(store, flags, &text), text, state);
        for (size_t at = 0; good && at < blob.size(); at += kPiece) {
            const uint64_t n = std::min<uint64_t>(kPiece, blob.size() - at);
            // The buffer is pointed at the BLOB's own memory, so no copy is made here. It is
            // detached after each piece so that it can be attached to the next one.
            good = ok(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(blob.data()) + at, n, 0, &text), text,
                      state) &&
                   ok(dstx2_store_buffer(store, buffer, 0, 0, &text), text, state) &&
                   ok(dstx2_buffer_detach(buffer, 0, &text), text, state);
        }
        // A tag is a length byte followed by that many bytes: a width of 20 needs 21 bytes with
        // tag[0] = 20. The length is set before the call that fills in the tag.
        Bytes tag(1 + static_cast<size_t>(r.width));
        tag[0] = static_cast<uint8_t>(r.width);
        good = good && ok(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &text), text, state) &&
               ok(dstx2_store_finish(store, 0, &text), text, state);
        tags->push_back(std::move(tag));
    }
    // Either object may be null if creation failed above. Clean-up results are ignored, so they
    // cannot replace an earlier error.
    if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
    if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
    return good;
}

// Reads back each BLOB by its tag and compares it with the data set. The comparison runs inside
// the timed section, so its cost is part of the retrieval figure.
bool retrieve_all(Remote &r, const std::vector<Bytes> &tags, benchmark::State &state) {
    char *text = nullptr;
    dstx_retrieve *retrieve = nullptr;
    dstx_buffer *buffer = nullptr;
    bool good = ok(dstx2_retrieve_create(r.session, 0, &retrieve, &text), text, state) &&
                ok(dstx2_buffer_create(0, &buffer, &text), text, state);
    Bytes out(kBlob);
    for (size_t i = 0; good && i < tags.size(); ++i) {
        uint64_t got = 0, remaining = 0;
        good = ok(dstx2_buffer_attach_memory(buffer, out.data(), out.size(), 0, &text), text, state) &&
               ok(dstx2_retrieve_start(retrieve, reinterpret_cast<const dstx_tag *>(tags[i].data()), 0, &text), text,
                  state) &&
               ok(dstx2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, &text), text, state) &&
               ok(dstx2_retrieve_finish(retrieve, 0, &text), text, state) &&
               ok(dstx2_buffer_detach(buffer, 0, &text), text, state);
        // The size is compared first, so memcmp runs only over a length that both buffers have.
        if (good && (got != data_set()[i].size() || std::memcmp(out.data(), data_set()[i].data(), got) != 0)) {
            state.SkipWithError("retrieved bytes differ");
            good = false;
        }
    }
    if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
    if (retrieve != nullptr) (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
    return good;
}

// Each iteration gets its own server process, directory and session, so no variant finds data left
// by another. The library itself is started once before the loop and finalised after it, when all
// handles are gone.
void BM_Wire(benchmark::State &state) {
    const bool qnp = state.range(0) != 0;
    const Mode mode = static_cast<Mode>(state.range(1));
    const uint64_t flags = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT | (qnp ? DSTX2_FLAG_QNP : 0);
    (void)data_set();
    tl_bench_set_up();
    tl_test::StorageServerChildren children;
    if (!children.available()) {
        state.SkipWithError("storage_server is not built");
        return;
    }
    if (dstx2_initialize("bench_dstx_main", nullptr) != 0) {
        state.SkipWithError("the library did not start");
        return;
    }
    for (auto _ : state) {
        // Both arguments are part of the name, such as "wire_1_2" for QNP with retrieval, which
        // keeps the variants' directories apart.
        const std::string base = tl_bench_temp_path(("wire_" + std::to_string(state.range(0)) + "_" +
                                                     std::to_string(state.range(1)))
                                                        .c_str());
        const std::string config = tl_test::write_storage_server_config(base, "None");
        auto instance = children.start(config, true);
        Remote r;
        char *text = nullptr;
        // Each step needs the one before it, and && stops at the first failure. Whatever was
        // created by then stays in `r` for the clean-up below.
        bool good = instance.port != 0 &&
                    ok(dstx2_handle_create_remote("127.0.0.1", instance.port, 0, DSTX2_SECURITY_NONE, "a", nullptr, 0,
                                                  &r.handle, &text),
                       text, state) &&
                    ok(dstx2_connect(r.handle, 0, &text), text, state) &&
                    ok(dstx2_open(r.handle, DSTX2_FLAG_FOREGROUND, &text), text, state) &&
                    ok(dstx2_session_create(r.handle, 0, &r.session, &text), text, state) &&
                    ok(dstx2_session_start(r.session, 0, &text), text, state) &&
                    ok(dstx2_session_get_tag_length(r.session, &r.width, &text), text, state);
        std::vector<Bytes> tags;
        // Untimed preparation: a duplicate run needs the content to be there already, and a
        // retrieval run needs both the content and its tags.
        if (good && mode != kNew) good = store_all(r, flags, &tags, state);
        if (good)
            timed(state, instance.pid, [&] {
                good = mode == kRetrieve ? retrieve_all(r, tags, state) : store_all(r, flags, &tags, state);
            });
        // The session goes before the handle it was created from. Null means that step was never
        // reached.
        if (r.session != nullptr) {
            (void)dstx2_session_finish(r.session, 0, nullptr);
            (void)dstx2_session_destroy(r.session, 0, nullptr);
        }
        if (r.handle != nullptr) {
            (void)dstx2_disconnect(r.handle, 0, nullptr);
            (void)dstx2_handle_destroy(r.handle, 0, nullptr);
        }
        // The server is told to stop and waited for before its directory is removed, as it keeps
        // its store there.
        children.run({"-c", config, "--stop", "--hard"});
        children.wait_exit(instance);
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
        // Left only here, after the clean-up, so that a failed iteration also stops its server and
        // removes its files.
        if (!good) break;
    }
    (void)dstx2_finalize(nullptr);
}

}  // namespace

// One iteration per variant, because each one builds a store and passes over the whole data set.
BENCHMARK(BM_EngineStore)->ArgName("duplicate")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);
// The product gives six runs: three modes with QNP, then the same three without.
BENCHMARK(BM_Wire)
    ->ArgNames({"qnp", "mode"})  // mode 0 new, 1 duplicate, 2 retrieve
    ->ArgsProduct({{1, 0}, {kNew, kDuplicate, kRetrieve}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
