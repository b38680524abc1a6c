// The store against restic on the same data. Data set: regular files under /usr in
// path order, TL_BENCH_RESTIC_MB MiB (default 64; 1024 for the published figures),
// concatenated into 8 part files (v1); v2 is the same with small edits made
// deterministically from each file's position: 1% of the files get 100 bytes
// inserted in their middle, 0.5% are left out, 0.5% appear a second time with one
// byte in front.
//
// BM_Store/streams:N/compression:C, on one new store with default settings but for its
// compression function C (7: LZJB, the default, run on the storing thread; 0: none) and
// its index made at an eighth of the data set's size (IndexMinSize; see index_min_size),
// N streams storing the part files at once (each its own transaction, BLOB parser and
// parsed store): v1 (new data), v1 again (already stored), v2; the store directory's
// growth over v2; v2 read back through retrieve streams into files; with one stream
// also buffered reads, asynchronous requests and random reads of v2. BM_Restic/streams:N: restic (fixed
// password, its cache in the run's directory) backs up v1, v1 again and v2 (N = 1: one
// process over the directory; N = 8: one process per part file at once), the
// repository's growth over v2, and a restore of v2 into files. BM_Parser/threads:N:
// the BLOB parser alone (cutting and MD5) over v1. BM_NewData/streams:N/compression:C:
// the BLOB parser alone and the store of v1 into a new store, N streams each, in
// alternating rounds (parser, store, parser, store, ...; TL_BENCH_ROUNDS, default 2),
// and the store's rate as a share of the parser's: "store_vs_parser_MBps" (wall) and
// "store_vs_parser_per_cpu_s" (the steadier one on a loaded machine). Every figure in
// MB/s (MB = 10^6 B, wall) and MB per CPU second (user + sys of the process and its
// waited children).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "bench_retrieve_requests.h"
#include "bench_support.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "blob/sq_store_parsed.h"
#include "chunking/chunklet_parser.h"
#include "compress/compress.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
constexpr int kParts = 8;
constexpr const char *kPassword = "tl-bench-restic-password";

uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One read into a buffer of the file's size, as a backup program reads: a stream
// iterator growing a vector would cost more than the store being measured.
Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return {};
    return bytes;
}

void append(std::FILE *out, const Bytes &b) {
    if (!b.empty() && std::fwrite(b.data(), 1, b.size(), out) != b.size())
        std::abort();
}

struct DataSet {
    std::string v1;  // directories holding part_0 .. part_7
    std::string v2;
    uint64_t v1_bytes = 0;
    uint64_t v2_bytes = 0;
};

std::string part_name(int k) { return "part_" + std::to_string(k); }

// Made once per run, in the run's temporary directory.
const DataSet &data_set() {
    static DataSet set = [] {
        const char *env = std::getenv("TL_BENCH_RESTIC_MB");
        const uint64_t total = (env != nullptr ? std::strtoull(env, nullptr, 10) : 64) << 20;
        const std::vector<fs::path> paths = tl_bench_usr_files();
        DataSet d;
        d.v1 = tl_bench_temp_path("v1");
        d.v2 = tl_bench_temp_path("v2");
        fs::create_directories(d.v1);
        fs::create_directories(d.v2);
        const uint64_t per_part = total / kParts + 1;
        int part = -1;
        uint64_t in_part = per_part;
        std::FILE *out1 = nullptr;
        std::FILE *out2 = nullptr;
        for (size_t j = 0; j < paths.size() && d.v1_bytes < total; ++j) {
            Bytes bytes = read_file(paths[j]);
            if (bytes.empty())
                continue;
            if (in_part >= per_part && part + 1 < kParts) {
                if (out1 != nullptr) {
                    std::fclose(out1);
                    std::fclose(out2);
                }
                ++part;
                in_part = 0;
                out1 = std::fopen((d.v1 + "/" + part_name(part)).c_str(), "wb");
                out2 = std::fopen((d.v2 + "/" + part_name(part)).c_str(), "wb");
                if (out1 == nullptr || out2 == nullptr)
                    std::abort();
            }
            append(out1, bytes);
            d.v1_bytes += bytes.size();
            in_part += bytes.size();
            const uint64_t pick = mix(j) % 1000;
            if (pick < 10) {  // 100 bytes inserted in the middle
                Bytes inserted(100);
                for (size_t i = 0; i < inserted.size(); ++i)
                    inserted[i] = static_cast<uint8_t>(mix(j * 131 + i));
                bytes.insert(bytes.begin() + static_cast<long>(bytes.size() / 2), inserted.begin(), inserted.end());
            } else if (pick < 15) {  // left out
                continue;
            }
            append(out2, bytes);
            d.v2_bytes += bytes.size();
            if (pick >= 15 && pick < 20) {  // a copy with a byte in front
                Bytes copy(1, static_cast<uint8_t>(j));
                copy.insert(copy.end(), bytes.begin(), bytes.end());
                append(out2, copy);
                d.v2_bytes += copy.size();
            }
        }
        if (out1 != nullptr) {
            std::fclose(out1);
            std::fclose(out2);
        }
        for (int k = part + 1; k < kParts; ++k) {  // too little data: empty parts
            std::fclose(std::fopen((d.v1 + "/" + part_name(k)).c_str(), "wb"));
            std::fclose(std::fopen((d.v2 + "/" + part_name(k)).c_str(), "wb"));
        }
        return d;
    }();
    return set;
}

double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Bytes allocated on disk under `root`.
uint64_t disk_usage(const std::string &root) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end && !ec; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

// Runs `work` and puts "<name>_MBps" and "<name>_MB_per_cpu_s" for `bytes` into the
// counters; returns the wall seconds.
template <typename Work>
double phase(benchmark::State &state, const std::string &name, uint64_t bytes, Work work) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    work();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mb = static_cast<double>(bytes) / 1e6;
    state.counters[name + "_MBps"] = mb / wall;
    state.counters[name + "_MB_per_cpu_s"] = mb / std::max(cpu_seconds() - cpu, 1e-9);
    return wall;
}

// Runs `work(k)` for the 8 parts on `streams` threads (part k on thread k % streams).
template <typename Work>
void on_parts(int streams, Work work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < streams; ++t)
        threads.emplace_back([&, t] {
            for (int k = t; k < kParts; k += streams)
                work(k, t);
        });
    for (auto &t : threads)
        t.join();
}

// ---- The store ---------------------------------------------------------------------------

void initialise() {
    static bool done = [] {
        tl_bench_set_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        return true;
    }();
    (void)done;
}

Bytes tag_of(sq_strathom *store, int version, int part) {
    Bytes tag(sq_strathom_get_tag_width(store), 0x5A);
    tag[0] = static_cast<uint8_t>(version);
    tag[1] = static_cast<uint8_t>(part);
    return tag;
}

// Parses the part file (with a transaction, stores it as a BLOB and commits).
void store_part(sq_strathom *store, sq_transaction *transaction, const std::string &path, const Bytes &tag) {
    const Bytes bytes = read_file(path);
    sq_blob_parser *parser = nullptr;
    tl_bench_must(sq_blob_parser_create(sq_strathom_get_settings(store), sq_strathom_get_chunk_parser(store), nullptr,
                                        false, bench_log(), 1, nullptr, &parser));
    sq_parsed_store_t *ps = nullptr;
    if (transaction != nullptr) {
        sq_store_options_t options{};
        sq_store_options_init(&options);
        tl_bench_must(sq_store_parsed_start(transaction, &options, bench_log(), &ps));
    }
    tl_bench_must(sq_blob_parser_start(parser, bytes.data(), 0, bytes.size(), true));
    sq_parsed_chunklet c{};
    while (sq_blob_parser_next(parser, &c)) {
        if (ps != nullptr)
            tl_bench_must(sq_store_parsed_data(ps, bench_log(), &c));
    }
    benchmark::DoNotOptimize(sq_blob_parser_finish(parser));
    sq_blob_parser_destroy(parser);
    if (ps != nullptr) {
        tl_bench_must(sq_store_parsed_finish(ps, bench_log(), tag.data()));
        sq_store_parsed_destroy(ps, bench_log());
        tl_bench_must(sq_transaction_commit(transaction, bench_log()));
    }
}

// Reads the BLOB back through a retrieve stream into the file `path`.
void retrieve_part(sq_transaction *transaction, const Bytes &tag, const std::string &path) {
    constexpr uint64_t kRead = 4ull << 20;
    sq_retrieve_stream_t *stream = nullptr;
    tl_bench_must(sq_retrieve_stream_open(transaction, bench_log(), tag.data(), tag.size(),
                                          SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream));
    Bytes buffer(kRead);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        std::abort();
    const uint64_t length = sq_retrieve_stream_get_length(stream);
    for (uint64_t done = 0, read = 0; done < length; done += read) {
        tl_bench_must(sq_retrieve_stream_read(stream, bench_log(), buffer.data(), std::min(kRead, length - done), &read));
        if (read == 0 || std::fwrite(buffer.data(), 1, read, out) != read)
            std::abort();
    }
    std::fclose(out);
    sq_retrieve_stream_close(stream);
}

// The other read modes over the v2 BLOBs, one stream at a time: buffered reads of
// 1 MiB, asynchronous requests of 1 MiB and 16 MiB (eight in flight), and random reads
// of 4 KiB to 1 MiB ("random_reads_per_s").
void retrieve_modes(benchmark::State &state, sq_strathom *store, sq_transaction *transaction, uint64_t bytes) {
    sq_settings_set_integer(sq_strathom_get_settings(store), SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 64);
    auto each_part = [&](uint32_t mode, auto read) {
        for (int k = 0; k < kParts; ++k) {
            const Bytes tag = tag_of(store, 2, k);
            sq_retrieve_stream_t *stream = nullptr;
            tl_bench_must(
                sq_retrieve_stream_open(transaction, bench_log(), tag.data(), tag.size(), mode, nullptr, &stream));
            read(stream, sq_retrieve_stream_get_length(stream));
            sq_retrieve_stream_close(stream);
        }
    };
    phase(state, "retrieve_v2_buffered_1MiB", bytes, [&] {
        each_part(SQ_RETRIEVE_STREAM_BUFFERED, [](sq_retrieve_stream_t *stream, uint64_t length) {
            Bytes buffer(1 << 20);
            for (uint64_t done = 0, read = 0; done < length; done += read) {
                tl_bench_must(sq_retrieve_stream_read(stream, bench_log(), buffer.data(), buffer.size(), &read));
                if (read == 0)
                    std::abort();
            }
        });
    });
    for (const uint64_t size : {uint64_t{1} << 20, uint64_t{16} << 20}) {
        phase(state, "retrieve_v2_requests_" + std::to_string(size >> 20) + "MiB", bytes, [&] {
            each_part(SQ_RETRIEVE_STREAM_UNBUFFERED, [size](sq_retrieve_stream_t *stream, uint64_t length) {
                TlBenchRequestReader(stream, size).read(length);
            });
        });
    }
    constexpr int kReads = 200;  // per part
    const auto start = std::chrono::steady_clock::now();
    each_part(SQ_RETRIEVE_STREAM_UNBUFFERED, [](sq_retrieve_stream_t *stream, uint64_t length) {
        Bytes buffer(1 << 20);
        uint64_t x = length;
        for (int i = 0; i < kReads && length > buffer.size(); ++i) {
            x = mix(x);
            const uint64_t size = 4096 + x % (buffer.size() - 4096);
            const uint64_t offset = mix(x + 1) % (length - size);
            uint64_t read = 0;
            tl_bench_must(sq_retrieve_stream_read_at(stream, bench_log(), offset, buffer.data(), size, &read));
            if (read != size)
                std::abort();
        }
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["random_reads_per_s"] = kParts * kReads / wall;
}

void check_restored(const std::string &from, const std::string &to) {
    for (int k = 0; k < kParts; ++k)
        if (read_file(from + "/" + part_name(k)) != read_file(to + "/" + part_name(k)))
            std::abort();
}

// The BLOB parser alone over the part files in `dir`, on `threads` threads.
void parse_parts(const std::string &dir, int threads, sq_settings *settings, chunklet_parser_t *object) {
    on_parts(threads, [&](int k, int) {
        const Bytes bytes = read_file(dir + "/" + part_name(k));
        sq_blob_parser *parser = nullptr;
        tl_bench_must(sq_blob_parser_create(settings, object, nullptr, false, bench_log(), 1, nullptr, &parser));
        tl_bench_must(sq_blob_parser_start(parser, bytes.data(), 0, bytes.size(), true));
        sq_parsed_chunklet c{};
        while (sq_blob_parser_next(parser, &c))
            benchmark::DoNotOptimize(c.hash.bytes[0]);
        benchmark::DoNotOptimize(sq_blob_parser_finish(parser));
        sq_blob_parser_destroy(parser);
    });
}

void BM_Parser(benchmark::State &state) {
    const DataSet &d = data_set();
    initialise();
    const int threads = static_cast<int>(state.range(0));
    sq_settings *settings = sq_settings_create();
    chunklet_parser_t *object = sq_settings_create_parser(settings);
    for (auto _ : state) {
        const double wall = phase(state, "parse", d.v1_bytes, [&] { parse_parts(d.v1, threads, settings, object); });
        state.SetIterationTime(wall);
    }
    chunklet_parser_destroy(object);
    sq_settings_destroy(settings);
}

// The index's size at creation for the store's named configuration: an eighth of the
// data set in whole cycles (128 MiB for 1 GiB), as an installation sizes its index for
// the data it expects (TL_BENCH_INDEX_MIN_MB overrides; 0: the default). A new store's
// default index has two cycles, and streams storing at once queue on their locks until
// inserts have split it.
int64_t index_min_size(const sq_settings *settings) {
    if (const char *env = std::getenv("TL_BENCH_INDEX_MIN_MB"))
        return std::strtoll(env, nullptr, 10) << 20;
    const auto cycle = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_SIZE));
    const uint64_t eighth = data_set().v1_bytes / 8;
    return static_cast<int64_t>(std::max<uint64_t>(1, (eighth + cycle - 1) / cycle) * cycle);
}

// A new store with default settings but for its compression function and the index's
// size at creation.
sq_strathom *new_store(const std::string &root, int64_t compression) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION, compression);
    if (const int64_t size = index_min_size(settings); size > 0)
        sq_settings_set_integer(settings, SQ_SETTINGS_INDEX_MIN_SIZE, size);
    tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
    sq_settings_destroy(settings);
    sq_strathom *store = nullptr;
    tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &store, nullptr));
    return store;
}

void BM_Store(benchmark::State &state) {
    const DataSet &d = data_set();
    initialise();
    const int streams = static_cast<int>(state.range(0));
    const int64_t compression = state.range(1);
    for (auto _ : state) {
        const std::string root = tl_bench_temp_path(("store_" + std::to_string(streams)).c_str()) + "/";
        sq_strathom *store = new_store(root, compression);
        std::vector<sq_transaction *> transactions(static_cast<size_t>(streams));
        for (sq_transaction *&t : transactions)
            tl_bench_must(sq_transaction_start(store, bench_log(), &t));
        auto store_version = [&](const std::string &dir, int version) {
            on_parts(streams, [&](int k, int t) {
                store_part(store, transactions[static_cast<size_t>(t)], dir + "/" + part_name(k),
                           tag_of(store, version, k));
            });
        };
        double wall = phase(state, "v1", d.v1_bytes, [&] { store_version(d.v1, 1); });
        wall += phase(state, "v1_again", d.v1_bytes, [&] { store_version(d.v1, 1); });
        const uint64_t before = disk_usage(root);
        wall += phase(state, "v2", d.v2_bytes, [&] { store_version(d.v2, 2); });
        state.counters["v2_growth_MB"] = static_cast<double>(disk_usage(root) - before) / 1e6;
        const std::string out = tl_bench_temp_path(("store_out_" + std::to_string(streams)).c_str());
        fs::create_directories(out);
        wall += phase(state, "retrieve_v2", d.v2_bytes, [&] {
            on_parts(streams, [&](int k, int t) {
                retrieve_part(transactions[static_cast<size_t>(t)], tag_of(store, 2, k), out + "/" + part_name(k));
            });
        });
        check_restored(d.v2, out);
        fs::remove_all(out);
        if (streams == 1)
            retrieve_modes(state, store, transactions[0], d.v2_bytes);
        for (sq_transaction *t : transactions)
            tl_bench_must(sq_transaction_finish(t, bench_log()));
        tl_bench_must(sq_strathom_close(store, true, bench_log()));
        sq_strathom_free(store);
        fs::remove_all(root);
        state.SetIterationTime(wall);
    }
}

void BM_NewData(benchmark::State &state) {
    const DataSet &d = data_set();
    initialise();
    const int streams = static_cast<int>(state.range(0));
    const int64_t compression = state.range(1);
    const char *env = std::getenv("TL_BENCH_ROUNDS");
    const int rounds = std::max(1, env != nullptr ? std::atoi(env) : 2);
    sq_settings *settings = sq_settings_create();
    chunklet_parser_t *object = sq_settings_create_parser(settings);
    struct Totals {
        double wall = 0;
        double cpu = 0;
    } parse, store;
    auto timed = [](Totals &totals, auto work) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        work();
        totals.cpu += cpu_seconds() - cpu;
        totals.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            timed(parse, [&] { parse_parts(d.v1, streams, settings, object); });
            const std::string root = tl_bench_temp_path(("new_data_" + std::to_string(streams)).c_str()) + "/";
            sq_strathom *s = new_store(root, compression);
            std::vector<sq_transaction *> transactions(static_cast<size_t>(streams));
            for (sq_transaction *&t : transactions)
                tl_bench_must(sq_transaction_start(s, bench_log(), &t));
            timed(store, [&] {
                on_parts(streams, [&](int k, int t) {
                    store_part(s, transactions[static_cast<size_t>(t)], d.v1 + "/" + part_name(k), tag_of(s, 1, k));
                });
            });
            for (sq_transaction *t : transactions)
                tl_bench_must(sq_transaction_finish(t, bench_log()));
            tl_bench_must(sq_strathom_close(s, true, bench_log()));
            sq_strathom_free(s);
            fs::remove_all(root);
        }
        state.SetIterationTime(store.wall);
    }
    const double mb = static_cast<double>(d.v1_bytes) / 1e6 * rounds;
    state.counters["parse_MBps"] = mb / parse.wall;
    state.counters["parse_MB_per_cpu_s"] = mb / std::max(parse.cpu, 1e-9);
    state.counters["store_MBps"] = mb / store.wall;
    state.counters["store_MB_per_cpu_s"] = mb / std::max(store.cpu, 1e-9);
    state.counters["store_vs_parser_MBps"] = parse.wall / store.wall;
    state.counters["store_vs_parser_per_cpu_s"] = parse.cpu / std::max(store.cpu, 1e-9);
    chunklet_parser_destroy(object);
    sq_settings_destroy(settings);
}

// ---- restic ------------------------------------------------------------------------------

void shell(const std::string &command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

void BM_Restic(benchmark::State &state) {
    const DataSet &d = data_set();
    if (std::system("restic version >/dev/null 2>&1") != 0) {
        state.SkipWithError("restic is not installed");
        return;
    }
    const int streams = static_cast<int>(state.range(0));
    const std::string repo = tl_bench_temp_path(("restic_" + std::to_string(streams)).c_str());
    const std::string env = "RESTIC_PASSWORD=" + std::string(kPassword) + " RESTIC_REPOSITORY=" + repo +
                            " RESTIC_CACHE_DIR=" + tl_bench_temp_path("restic_cache") + " ";
    // One process over the directory, or one per part file at once.
    auto backup = [&](const std::string &dir) {
        if (streams == 1) {
            shell(env + "restic backup -q " + dir + " >/dev/null");
            return;
        }
        std::string all = "(";
        for (int k = 0; k < kParts; ++k)
            all += env + "restic backup -q " + dir + "/" + part_name(k) + " >/dev/null & ";
        shell(all + "wait)");
    };
    for (auto _ : state) {
        shell(env + "restic init -q >/dev/null");
        double wall = phase(state, "v1", d.v1_bytes, [&] { backup(d.v1); });
        wall += phase(state, "v1_again", d.v1_bytes, [&] { backup(d.v1); });
        const uint64_t before = disk_usage(repo);
        wall += phase(state, "v2", d.v2_bytes, [&] { backup(d.v2); });
        state.counters["v2_growth_MB"] = static_cast<double>(disk_usage(repo) - before) / 1e6;
        const std::string out = tl_bench_temp_path(("restic_out_" + std::to_string(streams)).c_str());
        wall += phase(state, "restore_v2", d.v2_bytes, [&] {
            if (streams == 1) {
                shell(env + "restic restore -q latest --path " + d.v2 + " --target " + out + " >/dev/null");
                return;
            }
            std::string all = "(";
            for (int k = 0; k < kParts; ++k)
                all += env + "restic restore -q latest --path " + d.v2 + "/" + part_name(k) + " --target " + out +
                       " >/dev/null & ";
            shell(all + "wait)");
        });
        check_restored(d.v2, out + d.v2);
        fs::remove_all(out);
        fs::remove_all(repo);
        state.SetIterationTime(wall);
    }
}

BENCHMARK(BM_Parser)->ArgName("threads")->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Store)
    ->ArgNames({"streams", "compression"})
    ->ArgsProduct({{1, 8}, {COMPRESS_LZ_JB, COMPRESS_NONE}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_NewData)
    ->ArgNames({"streams", "compression"})
    ->ArgsProduct({{1, 8}, {COMPRESS_LZ_JB, COMPRESS_NONE}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Restic)->ArgName("streams")->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
