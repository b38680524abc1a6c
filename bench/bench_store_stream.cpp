// The store stream against the parsed store it writes through: a synthetic data set
// (TL_BENCH_STORE_STREAM_MB MiB, default 128, in BLOBs of 32 MiB; random runs mixed
// with repeated text so that it compresses somewhat) written in 1 MiB pieces through
// a store stream on a local session, as new data and again as data already stored.
// The baseline cuts the same parts with the BLOB parser and stores them through the
// parsed store directly. A whole-BLOB stitch copies a stored part by reference.
// Counter: MB/s (wall).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_store_parsed.h"
#include "blob/sq_store_stream.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Each part has exactly this size. It must stay a multiple of kPiece, because stream_all() copies
// whole pieces and has no case for a shorter last one; now that makes 32 pieces per part.
constexpr uint64_t kPart = 32ull << 20;
constexpr uint64_t kPiece = 1ull << 20;

const std::vector<Bytes> &data_set() {
    static std::vector<Bytes> parts = [] {
        const char *env = std::getenv("TL_BENCH_STORE_STREAM_MB");
        // The size is rounded up to whole parts by the loop below: 100 MiB asked for gives four
        // parts, 128 MiB.
        const uint64_t total = (env != nullptr ? std::strtoull(env, nullptr, 10) : 128) << 20;
        // The fixed seed gives the same bytes on each run, so results can be compared between
        // runs.
        std::mt19937_64 random(42);
        const std::string text = "the quick brown fox jumps over the lazy dog 0123456789 ";
        std::vector<Bytes> out;
        for (uint64_t made = 0; made < total; made += kPart) {
            Bytes part;
            part.reserve(kPart);
            while (part.size() < kPart) {
                // A run is 512 to 8703 bytes long, and the next draw decides between random bytes,
                // which hardly compress, and text, which does.
                const uint64_t run = 512 + random() % 8192;
                if (random() % 2 == 0) {
                    for (uint64_t i = 0; i < run; ++i)
                        part.push_back(static_cast<uint8_t>(random()));
                } else {
                    // Each text run starts at the beginning of the 55-character sentence and wraps
                    // around it.
                    for (uint64_t i = 0; i < run; ++i)
                        part.push_back(static_cast<uint8_t>(text[i % text.size()]));
                }
            }
            // The last run usually goes past the end; this cuts it off. A part at 33554000 bytes
            // that gets a run of 1000 shrinks from 33555000 to 33554432.
            part.resize(kPart);
            out.push_back(std::move(part));
        }
        return out;
    }();
    return parts;
}

// A plain product is enough because data_set() makes each part exactly kPart long; four parts give
// 134217728.
uint64_t data_bytes() { return data_set().size() * kPart; }

void initialise() {
    static bool done = [] {
        es_initialise();
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        // Registers the engine for local handles. It belongs here, ahead of the first
        // sq_handle_create() in Session.
        sq_handle_set_local_engine(&SQ_HANDLE_STRATHOM_ENGINE);
        return true;
    }();
    (void)done;
}

// A new store with default settings opened through a local handle, one session on it.
struct Session {
    // Both are owned by this object and released in its destructor. Pass a Session by reference: a
    // copy would release them a second time.
    sq_handle *handle = nullptr;
    sq_session_handle *session = nullptr;

    // Creates the store on disk first, then reaches it through a handle: connect names the root
    // directory, open opens the store, and only then can a session be made. Any failing step goes
    // to tl_bench_must().
    explicit Session(const char *name) {
        initialise();
        const std::string root = tl_bench_temp_path(name) + "/";
        sq_settings *settings = sq_settings_create();
        tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
        sq_settings_destroy(settings);
        handle = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "bench", nullptr);
        sq_connect_info_t *info = sq_connect_info_create();
        info->type = SQ_HANDLE_LOCAL;
        // Has to be the same path the store was created under, trailing slash included.
        rope_set_string(info->root_directory, root.c_str());
        tl_bench_must(sq_handle_connect(handle, info));
        sq_connect_info_destroy(info);
        tl_bench_must(sq_handle_open(handle, SQ_OPEN_RECOVER_FOREGROUND, 0, bench_log()));
        tl_bench_must(sq_session_handle_create(handle, bench_log(), &session));
    }
    // Undoes the constructor in reverse: the session goes before the handle it was made on, and
    // the handle is closed before it is destroyed. In the benchmarks this runs at the end of the
    // loop body, after the time has been taken.
    ~Session() {
        tl_bench_must(sq_session_handle_destroy(session, bench_log()));
        tl_bench_must(sq_handle_close(handle, true, true, bench_log()));
        sq_handle_destroy(handle);
    }
    sq_strathom *store() const { return sq_session_handle_get_host_strathom(session); }
};

// Every part through a store stream; the tag of the first.
Bytes stream_all(Session &s) {
    // Stays empty until the first part is finished, which is how the loop knows to keep that tag
    // and no later one.
    Bytes first;
    Bytes piece(kPiece);
    for (const Bytes &part : data_set()) {
        sq_store_options_t options{};
        sq_store_options_init(&options);
        const sq_stream_options_t stream_options{SQ_STREAM_FILTER_NONE, nullptr, 0};
        sq_store_stream_t *stream = nullptr;
        tl_bench_must(sq_store_stream_open(s.session, bench_log(), &stream_options, &options, nullptr, &stream));
        for (uint64_t at = 0; at < part.size(); at += kPiece) {
            // Each piece passes through the one 1 MiB buffer, so the stream is never handed a
            // whole part. The copy is inside the timed work and counts in the stream's rate, while
            // parsed_all() hands over the part in place.
            std::copy(part.begin() + static_cast<long>(at), part.begin() + static_cast<long>(at + kPiece),
                      piece.begin());
            tl_bench_must(sq_store_stream_write(stream, bench_log(), piece.data(), kPiece, false));
        }
        Bytes tag(sq_strathom_get_tag_width(s.store()));
        // The tag comes out of the stream here, into a buffer sized to the store's tag width; in
        // parsed_all() the caller makes up the tag instead.
        tl_bench_must(sq_store_stream_finish(stream, bench_log(), tag.data()));
        tl_bench_must(sq_store_stream_destroy(stream, bench_log()));
        if (first.empty())
            first = tag;
    }
    return first;
}

// The baseline: every part cut by the BLOB parser and stored through the parsed store.
void parsed_all(Session &s) {
    // Belongs to the session; it is used here but neither started nor finished.
    sq_transaction *transaction = sq_session_handle_get_transaction(s.session);
    sq_blob_parser *parser = nullptr;
    // Takes the settings and the chunk parser from the store itself, so the cutting follows the
    // store's own configuration.
    tl_bench_must(sq_blob_parser_create(sq_strathom_get_settings(s.store()), sq_strathom_get_chunk_parser(s.store()),
                                        nullptr, false, bench_log(), 1, nullptr, &parser));
    uint8_t index = 0;
    for (const Bytes &part : data_set()) {
        sq_store_options_t options{};
        sq_store_options_init(&options);
        sq_parsed_store_t *ps = nullptr;
        tl_bench_must(sq_store_parsed_start(transaction, &options, bench_log(), &ps));
        sq_blob_parser_set_offset(parser, 0);
        tl_bench_must(sq_blob_parser_start(parser, part.data(), 0, part.size(), true));
        sq_parsed_chunklet c{};
        // Each chunklet is handed to the store before the next call fills `c` again.
        while (sq_blob_parser_next(parser, &c))
            tl_bench_must(sq_store_parsed_data(ps, bench_log(), &c));
        benchmark::DoNotOptimize(sq_blob_parser_finish(parser));
        Bytes tag(sq_strathom_get_tag_width(s.store()), 0xA5);
        // Counts from 1 in the first byte, with 0xA5 in the rest. The count starts over on each
        // call, so a second pass uses the same tags again. One byte tells up to 256 parts apart,
        // which is 8 GiB of data.
        tag[0] = ++index;
        tl_bench_must(sq_store_parsed_finish(ps, bench_log(), tag.data()));
        sq_store_parsed_destroy(ps, bench_log());
    }
    sq_blob_parser_destroy(parser);
}

// The caller gives the byte count because the work differs: the whole data set in on_store(), a
// single part in the stitch. 128 MiB in 0.5 s comes out as 268.4 MB/s.
template <typename Work>
void timed(benchmark::State &state, uint64_t bytes, Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / wall;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// `work` timed on a new store; with `again`, on one that holds the data set already.
template <typename Work>
void on_store(benchmark::State &state, const char *name, bool again, Work work) {
    (void)data_set();
    for (auto _ : state) {
        state.PauseTiming();
        Session s(name);
        // The same work runs once untimed, so the timed pass meets only data the store has already
        // been given.
        if (again)
            work(s);
        state.ResumeTiming();
        timed(state, data_bytes(), [&] { work(s); });
    }
}

void BM_ParsedStoreNew(benchmark::State &state) { on_store(state, "parsed_new", false, parsed_all); }
void BM_ParsedStoreAgain(benchmark::State &state) { on_store(state, "parsed_again", true, parsed_all); }
// The lambda drops the tag that stream_all() returns, which only the stitch needs.
void BM_StoreStreamNew(benchmark::State &state) {
    on_store(state, "stream_new", false, [](Session &s) { stream_all(s); });
}
void BM_StoreStreamAgain(benchmark::State &state) {
    on_store(state, "stream_again", true, [](Session &s) { stream_all(s); });
}

// One stored part copied whole by reference into a new BLOB (no chunklet data read).
void BM_WholeBlobStitch(benchmark::State &state) {
    (void)data_set();
    for (auto _ : state) {
        state.PauseTiming();
        Session s("stitch");
        // Stores the whole data set, though only the first part is copied, so the source lies in a
        // store filled like that of the other stream runs.
        const Bytes source = stream_all(s);
        state.ResumeTiming();
        // Only one part is copied, hence kPart and not data_bytes().
        timed(state, kPart, [&] {
            sq_store_options_t options{};
            sq_store_options_init(&options);
            const sq_stream_options_t stream_options{SQ_STREAM_FILTER_NONE, nullptr, 0};
            sq_store_stream_t *stream = nullptr;
            tl_bench_must(sq_store_stream_open(s.session, bench_log(), &stream_options, &options, nullptr, &stream));
            uint64_t stored = 0;
            bool corrupt = false;
            tl_bench_must(
                sq_store_stream_write_blob(stream, bench_log(), source.data(), false, 0, 0, &stored, &corrupt));
            // One more byte is written after the copied part. It is not in the kPart given to
            // timed(), so the rate leaves it out.
            uint8_t end = 1;
            tl_bench_must(sq_store_stream_write(stream, bench_log(), &end, 1, true));
            Bytes tag(sq_strathom_get_tag_width(s.store()));
            tl_bench_must(sq_store_stream_finish(stream, bench_log(), tag.data()));
            tl_bench_must(sq_store_stream_destroy(stream, bench_log()));
        });
    }
}

// Manual time makes the library report what timed() measured. With one iteration each benchmark
// works on a single store, and the counters, which timed() overwrites, describe exactly that run.
BENCHMARK(BM_ParsedStoreNew)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreStreamNew)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsedStoreAgain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreStreamAgain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeBlobStitch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
