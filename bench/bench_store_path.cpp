// The store path end to end on one stream: a data set of real files (regular files
// under /usr/lib and /usr/share in path order, TL_BENCH_STORE_MB MiB, default 256)
// cut and hashed by the BLOB parser and stored through the parsed store into a store
// with default settings, as new data and again as data already stored; then read
// back through retrieve streams. The baseline is the BLOB parser alone (cutting
// and MD5). Counters: MB/s (wall) and MB per CPU second (user + sys of the process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_store_parsed.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "log/log.h"
#include "settings/sq_settings.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// A threshold, not a cap: a part is closed only when it has reached this size and another file is
// due, and files are never split. A 30 MiB part that takes a 5 MiB file ends at 35 MiB, and the
// next file opens a new part.
constexpr uint64_t kPart = 32ull << 20;  // bytes per BLOB

// The data set in BLOBs of about kPart bytes.
const std::vector<Bytes> &data_set() {
    // Built by the first call and kept for the whole process, so the benchmarks share the same
    // bytes and the disk is read once. Callers touch it before timing, to keep that reading out of
    // the results.
    static std::vector<Bytes> parts = [] {
        const char *env = std::getenv("TL_BENCH_STORE_MB");
        const uint64_t total = (env != nullptr ? std::strtoull(env, nullptr, 10) : 256) << 20;
        std::vector<fs::path> paths;
        for (const char *root : {"/usr/lib", "/usr/share"}) {
            std::error_code ec;
            // The error_code overloads keep the walk from throwing: a root that cannot be opened
            // gives the end iterator at once, and a failed increment ends the walk of that root
            // only.
            for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
                 it != end && !ec; it.increment(ec)) {
                // Separate from `ec`, so that a failed query on one entry skips that entry without
                // ending the walk.
                std::error_code inner;
                // is_regular_file follows symbolic links, hence the second test; without it a
                // linked file could enter the data set once under each name.
                if (it->is_regular_file(inner) && !it->is_symlink(inner))
                    paths.push_back(it->path());
            }
        }
        // Directory iteration has no specified order. Sorting makes the cut-off at `total` pick
        // the same files on each run over an unchanged tree.
        std::sort(paths.begin(), paths.end());
        std::vector<Bytes> out(1);
        uint64_t collected = 0;
        for (const fs::path &p : paths) {
            // Tested before a file is read, so the last file is taken whole: with 255 MiB
            // collected of 256, a 3 MiB file still goes in and the set ends at 258 MiB.
            if (collected >= total)
                break;
            std::ifstream in(p, std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration. A file
            // that cannot be opened yields no bytes and adds nothing.
            Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (out.back().size() >= kPart)
                out.emplace_back();
            out.back().insert(out.back().end(), bytes.begin(), bytes.end());
            collected += bytes.size();
        }
        return out;
    }();
    return parts;
}

// Sums the real part sizes, because the set can be larger or smaller than the size asked for; the
// rates in report() are based on this.
uint64_t data_bytes() {
    uint64_t total = 0;
    for (const Bytes &b : data_set())
        total += b.size();
    return total;
}

// Covers all threads of the process since it started, so only differences between two calls mean
// anything. Seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 +
// 1300000 / 1e6 = 2.3.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Plain pointers without a destructor: each make_store() must be paired with a close_store(). The
// one transaction serves all the storing and reading of a run.
struct Store {
    sq_strathom *store = nullptr;
    sq_transaction *transaction = nullptr;
};

// The static local makes repeated calls free, so each entry point can call this without knowing
// whether another already has.
void initialise() {
    static bool done = [] {
        es_initialise();
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        return true;
    }();
    (void)done;
}

// A new store with default settings (one per benchmark run).
Store make_store(const char *name) {
    initialise();
    const std::string root = tl_bench_temp_path(name) + "/";
    sq_settings *settings = sq_settings_create();
    tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
    sq_settings_destroy(settings);
    Store s;
    tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &s.store, nullptr));
    tl_bench_must(sq_transaction_start(s.store, bench_log(), &s.transaction));
    return s;
}

// The transaction has to be finished before its store is closed, and the store closed before it is
// freed. The pointers in `s` are not reset, so it must not be used afterwards. Callers do this
// after timed() has returned, which leaves it out of the rates.
void close_store(Store &s) {
    tl_bench_must(sq_transaction_finish(s.transaction, bench_log()));
    tl_bench_must(sq_strathom_close(s.store, true, bench_log()));
    sq_strathom_free(s.store);
}

// Derives the tag from the part's index, low byte first, so retrieve_all() can recompute what
// parse_all() stored under. Index 258 gives 2, 1, then zeros up to the last byte.
Bytes tag_of(const Store &s, size_t index) {
    Bytes tag(sq_strathom_get_tag_width(s.store), 0);
    for (size_t i = 0; i < sizeof(index) && i < tag.size(); ++i)
        tag[i] = static_cast<uint8_t>(index >> (8 * i));
    // Written after the index bytes, so it wins if the tag is short; it also keeps the tag of
    // index 0 from being all zero.
    tag[tag.size() - 1] = 0x5A;
    return tag;
}

// Parses every part; with a store, stores each as a BLOB.
void parse_all(Store *s) {
    initialise();
    const sq_settings *settings = s != nullptr ? sq_strathom_get_settings(s->store) : nullptr;
    // Fallbacks for the run without a store. They are set up on the first call, after
    // initialise(), and live until the process ends.
    static sq_settings *own = sq_settings_create();
    static chunklet_parser_t *own_parser = sq_settings_create_parser(own);
    chunklet_parser_t *object = s != nullptr ? sq_strathom_get_chunk_parser(s->store) : own_parser;
    sq_blob_parser *parser = nullptr;
    tl_bench_must(sq_blob_parser_create(settings != nullptr ? settings : own, object, nullptr, false, bench_log(), 1,
                                        nullptr, &parser));
    const std::vector<Bytes> &parts = data_set();
    for (size_t i = 0; i < parts.size(); ++i) {
        sq_parsed_store_t *ps = nullptr;
        if (s != nullptr) {
            sq_store_options_t options{};
            sq_store_options_init(&options);
            tl_bench_must(sq_store_parsed_start(s->transaction, &options, bench_log(), &ps));
        }
        // One parser serves all parts, so its offset goes back to 0 to have each part cut as a
        // BLOB of its own.
        sq_blob_parser_set_offset(parser, 0);
        tl_bench_must(sq_blob_parser_start(parser, parts[i].data(), 0, parts[i].size(), true));
        sq_parsed_chunklet c{};
        while (sq_blob_parser_next(parser, &c)) {
            if (ps != nullptr)
                tl_bench_must(sq_store_parsed_data(ps, bench_log(), &c));
        }
        benchmark::DoNotOptimize(sq_blob_parser_finish(parser));
        if (ps != nullptr) {
            // The temporary returned by tag_of() lives until the end of this full expression, so
            // the pointer stays valid during the call.
            tl_bench_must(sq_store_parsed_finish(ps, bench_log(), tag_of(*s, i).data()));
            sq_store_parsed_destroy(ps, bench_log());
        }
    }
    sq_blob_parser_destroy(parser);
}

// Reads every BLOB back through a retrieve stream, in reads of 4 MiB.
void retrieve_all(Store &s) {
    const std::vector<Bytes> &parts = data_set();
    constexpr uint64_t kRead = 4ull << 20;
    Bytes buffer;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Bytes tag = tag_of(s, i);
        sq_retrieve_stream_t *stream = nullptr;
        tl_bench_must(sq_retrieve_stream_open(s.transaction, bench_log(), tag.data(), tag.size(),
                                              SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream));
        buffer.resize(sq_retrieve_stream_get_length(stream));
        // Advances by what was actually read, so short reads are fine. With full reads a 35 MiB
        // BLOB takes eight of 4 MiB and one of 3 MiB.
        for (uint64_t done = 0, read = 0; done < buffer.size(); done += read) {
            tl_bench_must(sq_retrieve_stream_read(stream, bench_log(), buffer.data() + done,
                                                  std::min(kRead, buffer.size() - done), &read));
            // Without progress the loop would never end.
            if (read == 0)
                std::abort();
        }
        sq_retrieve_stream_close(stream);
        // Compares length and content with the source. This runs inside the timed work, so its
        // cost is part of the retrieval rate.
        if (buffer != parts[i])
            std::abort();
    }
}

// MB here means 10^6 bytes: 256 MiB is 268.4 MB, which in 2 s gives 134.2 MB/s.
void report(benchmark::State &state, double wall, double cpu) {
    const double mb = static_cast<double>(data_bytes()) / 1e6;
    state.counters["MB/s"] = mb / wall;
    state.counters["MB_per_cpu_s"] = mb / cpu;
    state.SetBytesProcessed(static_cast<int64_t>(data_bytes()));
}

// Hands the measured wall time to the library through SetIterationTime, which is why the
// benchmarks are registered with UseManualTime. The counters are overwritten on each call, not
// added up, which suits the single iteration they run.
template <typename Work>
void timed(benchmark::State &state, Work work) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    work();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    report(state, wall, cpu_seconds() - cpu);
}

void BM_ParserAlone(benchmark::State &state) {
    (void)data_set();
    for (auto _ : state)
        timed(state, [] { parse_all(nullptr); });
}

// New data, then the same data again, then retrieval, each timed on its own.
void BM_StoreNew(benchmark::State &state) {
    (void)data_set();
    for (auto _ : state) {
        Store s = make_store("new");
        timed(state, [&] { parse_all(&s); });
        close_store(s);
    }
}

// `work` timed on a store that holds the data set already.
template <typename Work>
void on_filled_store(benchmark::State &state, const char *name, Work work) {
    (void)data_set();
    for (auto _ : state) {
        // Filling the store is preparation; the reported time comes from timed() alone.
        state.PauseTiming();
        Store s = make_store(name);
        parse_all(&s);
        state.ResumeTiming();
        timed(state, [&] { work(s); });
        close_store(s);
    }
}

// The second pass repeats both the bytes and the tags of the first, since tag_of() depends only on
// the index.
void BM_StoreAgain(benchmark::State &state) {
    on_filled_store(state, "again", [](Store &s) { parse_all(&s); });
}

void BM_Retrieve(benchmark::State &state) {
    on_filled_store(state, "retrieve", [](Store &s) { retrieve_all(s); });
}

BENCHMARK(BM_ParserAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreNew)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreAgain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retrieve)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
