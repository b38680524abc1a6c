// Block compression throughput: compress and decompress MB/s of every algorithm on
// 64 KiB of text, random bytes, zeros and a mix of the three, with memcpy and plain
// zlib (`compress2` / `uncompress`) as baselines in the same run. The "ratio"
// counter is body size / source size.
//
// The "Dispatcher/" rows run the same data through the block dispatcher
// (`compress_buffer_compress` / `compress_buffer_decompress`), header, CRCs and
// stored fallback included, for every algorithm id that compresses; their "ratio" is
// block size / source size and "stored" is 1 when the dispatcher fell back to a
// stored copy. The memcpy rows are the floor for the stored path.
//
// With BENCH_COMPRESS_TREE=ROOT and BENCH_COMPRESS_LIST=LIST (paths relative to ROOT,
// one a line), the "Chunklets/" rows compress the distinct chunklets of those files,
// cut by the store's default chunk parser, one call per chunklet as a cluster
// compresses them (at most BENCH_COMPRESS_TREE_MB, default 64, of chunklets). There
// "ratio" is the coder's output over the chunklet bytes, a chunklet that does not
// shrink counted at its own length.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <set>

#include "bench_support.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "settings/sq_settings.h"
#include "compress/cf_bzip2.h"
#include "compress/cf_lzjb.h"
#include "compress/cf_null.h"
#include "compress/cf_rlc.h"
#include "compress/cf_toofast.h"
#include "compress/cf_zlib.h"
#include "compress/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;
using compress_fn = bool (*)(const void *, uwide, void *, uwide, uwide *);
using decompress_fn = bool (*)(const void *, uwide, void *, uwide);

// The rows are registered in main by crossing tables of coders and dispatcher ids with four
// generated data sets. The compress runners time the call itself and keep the last size for the
// ratio; the decompress runners compress beforehand and time only the way back. A coder answers
// with true or false, the dispatcher with null or an error. The chunklet rows share one set of
// chunklets, read from disk when a row first asks for it and held in memory from then on.
constexpr size_t kLength = 64 << 10;

// Gives every coder one shape. The compress function gets the room available and reports the size
// it used, or returns false when it has no result; the decompress function is told how many bytes
// to expect and reports only success or failure.
struct Algorithm {
    const char *name;
    compress_fn compress;
    decompress_fn decompress;
};

// Plain zlib at level 1, as the baseline for the wrappers.
bool zlib_plain_compress(const void *s, uwide n, void *d, uwide cap, uwide *out) {
    // size goes in as the room at d and comes back as the number of bytes written; compress2
    // returns an error when the room is too small.
    uLongf size = cap;
    if (compress2(static_cast<Bytef *>(d), &size, static_cast<const Bytef *>(s), n, 1) != Z_OK)
        return false;
    *out = size;
    return true;
}
bool zlib_plain_decompress(const void *b, uwide n, void *d, uwide expected) {
    // Again size starts as the room available, so a stream that holds more than the expected
    // length is reported as a failure.
    uLongf size = expected;
    return uncompress(static_cast<Bytef *>(d), &size, static_cast<const Bytef *>(b), n) == Z_OK;
}
// The capacity is ignored, so a caller must offer at least n bytes; every runner here does.
bool memcpy_compress(const void *s, uwide n, void *d, uwide, uwide *out) {
    std::memcpy(d, s, n);
    *out = n;
    return true;
}
bool memcpy_decompress(const void *b, uwide n, void *d, uwide) {
    std::memcpy(d, b, n);
    return true;
}

// The lambdas registered in main keep references to these entries, which works because the table
// lasts as long as the program. GZip and FastGZip differ only in how they compress and share one
// decompressor.
const Algorithm kAlgorithms[] = {
    {"memcpy", memcpy_compress, memcpy_decompress},
    {"zlib_level1", zlib_plain_compress, zlib_plain_decompress},
    {"RLC", cf_rlc_block_compress, cf_rlc_block_decompress},
    {"GZip", cf_zlib_gzip_compress, cf_zlib_decompress},
    {"FastGZip", cf_zlib_fast_gzip_compress, cf_zlib_decompress},
    {"BZip2", cf_bzip2_compress, cf_bzip2_decompress},
    {"Null", cf_null_compress, cf_null_decompress},
    {"LZJB", cf_lzjb_compress, cf_lzjb_decompress},
    {"Toofast", cf_toofast_compress, cf_toofast_decompress},
};

Bytes make_text(size_t n, std::mt19937_64 &gen) {
    static const char *const words[] = {"the ", "chunklet ", "store ", "of ", "backup ", "data\n",
                                        "cluster ", "a ", "header ", "index ", "log ", "2026-12-13 "};
    Bytes out;
    // Whole words are added until there are at least n bytes, so the last one can run over the
    // end; the resize below cuts it off.
    while (out.size() < n)
        for (const char *w = words[gen() % 12]; *w != '\0'; ++w)
            out.push_back(static_cast<uint8_t>(*w));
    out.resize(n);
    return out;
}

Bytes make_data(const std::string &kind) {
    // The fixed seed makes the data the same in every run. The kind named zeros matches none of
    // the branches and returns the buffer as it was created.
    std::mt19937_64 gen(1);
    Bytes data(kLength, 0);
    if (kind == "text")
        return make_text(kLength, gen);
    if (kind == "random") {
        for (auto &b : data)
            b = static_cast<uint8_t>(gen());
    } else if (kind == "mixed") {  // 4 KiB pieces of text, random and zeros in turn
        // The text is drawn first from the same generator, and the random pieces carry on from
        // where it stopped, so changing the order would change the data.
        const Bytes text = make_text(kLength, gen);
        for (size_t i = 0; i < kLength; ++i) {
            // Offset 5,000 is in piece 1 and random, while 12,288 begins piece 3, which is text
            // again. The 16 pieces of 64 KiB come to 6 of text, 5 of random bytes and 5 of zeros.
            const size_t piece = (i / 4096) % 3;
            data[i] = piece == 0 ? text[i] : piece == 1 ? static_cast<uint8_t>(gen()) : 0;
        }
    }
    return data;
}

void run_compress(benchmark::State &state, const Algorithm &a, const Bytes &source) {
    // For 64 KiB this is 132,096 bytes, which leaves a coder room to make its input longer, so a
    // ratio above 1 can show up.
    Bytes body(source.size() * 2 + 1024);
    uwide size = 0;
    bool ok = true;
    for (auto _ : state) {
        ok = a.compress(source.data(), source.size(), body.data(), body.size(), &size);
        benchmark::DoNotOptimize(body.data());
    }
    // Both values come from the last pass. A coder that gave no result is shown as 1.0, as if the
    // data had been kept uncompressed.
    state.counters["ratio"] = ok ? static_cast<double>(size) / static_cast<double>(source.size()) : 1.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void run_decompress(benchmark::State &state, const Algorithm &a, const Bytes &source) {
    Bytes body(source.size() * 2 + 1024);
    uwide size = 0;
    // Compressed once, outside the timing. A coder that gives no result for this data leaves
    // nothing to decompress, so the row is skipped with a message.
    if (!a.compress(source.data(), source.size(), body.data(), body.size(), &size)) {
        state.SkipWithError("does not shrink");
        return;
    }
    Bytes out(source.size());
    for (auto _ : state) {
        if (!a.decompress(body.data(), size, out.data(), out.size())) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

const uint32_t kDispatcherIds[] = {COMPRESS_NONE,  COMPRESS_RLC,   COMPRESS_GZIP,    COMPRESS_BZIP2,
                                   COMPRESS_FAST_GZIP, COMPRESS_NULL, COMPRESS_LZ_JB, COMPRESS_TOOFAST,
                                   COMPRESS_PLAYBACK_LZ_JB};

void run_dispatcher_compress(benchmark::State &state, uint32_t id, const Bytes &source) {
    Bytes block(source.size() * 2 + 1024);
    uwide size = 0;
    for (auto _ : state) {
        // Success is a null return here, the opposite sense of the coders' bool.
        if (compress_buffer_compress(id, 2, source.data(), source.size(), block.data(), block.size(), &size) !=
            nullptr) {
            state.SkipWithError("compression failed");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(source.size());
    // A zero in the second byte of the block is taken as the mark of a stored copy.
    state.counters["stored"] = block[1] == 0 ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void run_dispatcher_decompress(benchmark::State &state, uint32_t id, const Bytes &source) {
    Bytes block(source.size() * 2 + 1024);
    uwide size = 0;
    // The block is built once with the same arguments as in the compress runner, so both rows of a
    // pair deal with the same kind of block.
    if (compress_buffer_compress(id, 2, source.data(), source.size(), block.data(), block.size(), &size) !=
        nullptr) {
        state.SkipWithError("compression failed");
        return;
    }
    Bytes out(source.size());
    uwide length = 0;
    for (auto _ : state) {
        if (compress_buffer_decompress(block.data(), size, out.data(), out.size(), &length) != nullptr) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["stored"] = block[1] == 0 ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// The distinct chunklets of the files named by the environment, cut on first use
// (the parser needs the memory banks that the benchmark main sets up).
const std::vector<Bytes> &tree_chunklets() {
    // The initialiser runs once, so only the first row that asks pays for reading and cutting the
    // files, and it does so before its timed loop.
    static const std::vector<Bytes> chunklets = [] {
        std::vector<Bytes> out;
        const char *root = std::getenv("BENCH_COMPRESS_TREE");
        const char *list = std::getenv("BENCH_COMPRESS_LIST");
        const char *mb = std::getenv("BENCH_COMPRESS_TREE_MB");
        // The shift turns MiB into bytes: 64 becomes 67,108,864. Text that is not a number reads
        // as 0, which leaves the set of chunklets empty.
        const uint64_t limit = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 64) << 20;
        tl_bench_set_up();
        sq_settings *settings = sq_settings_create();
        chunklet_parser_t *object = sq_settings_create_parser(settings);
        // Remembers only the digests of the chunklets met so far, which is enough to recognise a
        // repeat without comparing contents.
        std::set<std::array<uint8_t, 16>> seen;
        std::ifstream names(list);
        std::string name;
        uint64_t total = 0;
        // The limit is tested before each file and each chunklet, so the last one taken may go
        // past it. The total grows only with distinct chunklets, and repeats do not use it up.
        while (total < limit && std::getline(names, name)) {
            std::ifstream file(std::string(root) + "/" + name, std::ios::binary);
            // The whole file is read into memory. One that cannot be opened gives no bytes and is
            // passed over just like an empty one.
            const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (bytes.empty())
                continue;
            sq_blob_parser *parser = nullptr;
            tl_bench_must(sq_blob_parser_create(settings, object, nullptr, false, bench_log(), 1, nullptr, &parser));
            tl_bench_must(sq_blob_parser_start(parser, bytes.data(), 0, bytes.size(), true));
            sq_parsed_chunklet c{};
            while (total < limit && sq_blob_parser_next(parser, &c)) {
                const auto *data = static_cast<const uint8_t *>(c.data);
                std::array<uint8_t, 16> digest{};
                unsigned size = 0;
                EVP_Digest(data, c.length, digest.data(), &size, EVP_md5(), nullptr);
                // The insert reports true only for a digest not seen before. The bytes are copied,
                // because the file buffer they came from is gone after this round of the loop.
                if (seen.insert(digest).second) {
                    out.emplace_back(data, data + c.length);
                    total += c.length;
                }
            }
            (void)sq_blob_parser_finish(parser);
            // Each file gets a parser of its own, while the chunklet parser behind them is shared
            // and is destroyed only after the last file.
            sq_blob_parser_destroy(parser);
        }
        chunklet_parser_destroy(object);
        sq_settings_destroy(settings);
        return out;
    }();
    return chunklets;
}

void run_chunklets_compress(benchmark::State &state, const Algorithm &a) {
    const std::vector<Bytes> &chunklets = tree_chunklets();
    Bytes body;
    uint64_t bytes = 0;
    uint64_t output = 0;
    for (auto _ : state) {
        // Both sums start again with each pass, so the ratio describes one pass and the byte count
        // is multiplied by the iterations at the end.
        bytes = 0;
        output = 0;
        for (const Bytes &c : chunklets) {
            body.resize(c.size() + 1024);
            uwide size = 0;
            // The room offered is the chunklet's own length, not the larger buffer, so output that
            // would be longer than the input does not count as a result.
            const bool ok = a.compress(c.data(), c.size(), body.data(), c.size(), &size);
            bytes += c.size();
            output += ok ? size : c.size();
            benchmark::DoNotOptimize(body.data());
        }
    }
    // An empty set of chunklets would otherwise divide zero by zero.
    state.counters["ratio"] = bytes == 0 ? 0.0 : static_cast<double>(output) / static_cast<double>(bytes);
    state.counters["chunklets"] = static_cast<double>(chunklets.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void run_chunklets_decompress(benchmark::State &state, const Algorithm &a) {
    const std::vector<Bytes> &chunklets = tree_chunklets();
    // Runs parallel to the chunklets: body i belongs to chunklet i, and an empty body marks one
    // that the coder did not compress.
    std::vector<Bytes> bodies;
    uint64_t bytes = 0;
    for (const Bytes &c : chunklets) {
        Bytes body(c.size() + 1024);
        uwide size = 0;
        if (a.compress(c.data(), c.size(), body.data(), c.size(), &size)) {
            body.resize(size);
            bodies.push_back(std::move(body));
            // Only chunklets that will be decompressed are counted, so the MB/s figure leaves out
            // the ones skipped in the loop.
            bytes += c.size();
        } else {
            // The empty entry keeps the two vectors in step; without it the later bodies would be
            // matched with the wrong chunklets.
            bodies.emplace_back();
        }
    }
    Bytes out;
    for (auto _ : state) {
        for (size_t i = 0; i < chunklets.size(); ++i) {
            if (bodies[i].empty())
                continue;
            // The coder is told the expected length through the size of out, so it is set to that
            // of the original chunklet each time.
            out.resize(chunklets[i].size());
            if (!a.decompress(bodies[i].data(), bodies[i].size(), out.data(), out.size())) {
                state.SkipWithError("decompression failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char **argv) {
    // The registered lambdas keep pointers to these buffers, so all four are added before the
    // first address is taken; growing the vector later would move its elements.
    static std::vector<std::pair<std::string, Bytes>> data;
    for (const char *kind : {"text", "random", "zeros", "mixed"})
        data.emplace_back(kind, make_data(kind));
    for (const Algorithm &a : kAlgorithms) {
        for (const auto &[kind, bytes] : data) {
            // C++17 does not let a lambda capture a structured binding, so a plain pointer to the
            // bytes is captured by value.
            const Bytes *source = &bytes;
            benchmark::RegisterBenchmark((std::string("Compress/") + a.name + "/" + kind).c_str(),
                                         [&a, source](benchmark::State &s) { run_compress(s, a, *source); });
            benchmark::RegisterBenchmark((std::string("Decompress/") + a.name + "/" + kind).c_str(),
                                         [&a, source](benchmark::State &s) { run_decompress(s, a, *source); });
        }
    }
    for (const uint32_t id : kDispatcherIds) {
        for (const auto &[kind, bytes] : data) {
            const Bytes *source = &bytes;
            const std::string name = std::string(compress_name(id)) + "/" + kind;
            benchmark::RegisterBenchmark(("Dispatcher/Compress/" + name).c_str(),
                                         [id, source](benchmark::State &s) { run_dispatcher_compress(s, id, *source); });
            // The id is captured by value because the loop variable is gone by the time the
            // benchmark runs.
            benchmark::RegisterBenchmark(("Dispatcher/Decompress/" + name).c_str(), [id, source](benchmark::State &s) {
                run_dispatcher_decompress(s, id, *source);
            });
        }
    }
    // Both variables are required here because tree_chunklets uses them without testing them
    // again.
    if (std::getenv("BENCH_COMPRESS_TREE") != nullptr && std::getenv("BENCH_COMPRESS_LIST") != nullptr) {
        // The fast coders and zlib's fastest level; bzip2 and level 6 take minutes here.
        for (const Algorithm &a : kAlgorithms) {
            const std::string name = a.name;
            if (name != "LZJB" && name != "Toofast" && name != "FastGZip" && name != "memcpy")
                continue;
            // Registering a row does not touch the files; they are read when one of these rows
            // first runs.
            benchmark::RegisterBenchmark(("Chunklets/Compress/" + name).c_str(),
                                         [&a](benchmark::State &s) { run_chunklets_compress(s, a); });
            benchmark::RegisterBenchmark(("Chunklets/Decompress/" + name).c_str(),
                                         [&a](benchmark::State &s) { run_chunklets_decompress(s, a); });
        }
    }
    // This comes last because only benchmarks registered by then can be selected and run.
    return tl_bench_main(argc, argv);
}
