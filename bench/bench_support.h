// Shared parts of the benchmark programs: the main, which sets up the memory banks
// every module allocates from, runs the selected benchmarks, then finalises the
// banks; and the reproducible input buffers.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "memory/usebanks.h"
#include "threads/tl_thread.h"

// A log that keeps only errors, made once per program.
inline log_t *bench_log() {
    static log_t *log = [] {
        log_t *made = log_create(nullptr, nullptr, nullptr);
        log_set_level(made, 0xFF, LOG_LEVEL_ERROR);
        return made;
    }();
    return log;
}

// `length` reproducible pseudo-random bytes (xorshift32), the same in every program.
inline std::vector<uint8_t> tl_bench_buffer(size_t length) {
    std::vector<uint8_t> data(length);
    uint32_t x = 2463534242u;
    for (uint8_t &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return data;
}

// Bytes a benchmark moves: the MiB count in the environment variable `name`, or
// `default_mib` (at least 1 MiB).
inline uint64_t tl_bench_mib_from_env(const char *name, uint64_t default_mib) {
    const char *text = std::getenv(name);
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : default_mib;
    return (mib > 0 ? mib : 1) << 20;
}

// Fills `data` with xorshift64 bytes that differ for every `seed` (new data that
// neither deduplicates nor compresses).
inline void tl_bench_fill_seeded(std::vector<uint8_t> *data, uint32_t seed) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i + 8 <= data->size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data->data() + i, &x, 8);
    }
}

// The regular files under /usr in path order (symbolic links and unreadable folders
// left out): the real-data sets of the store benchmarks.
inline std::vector<std::filesystem::path> tl_bench_usr_files() {
    namespace fs = std::filesystem;
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr", fs::directory_options::skip_permission_denied, ec), end;
         it != end && !ec; it.increment(ec)) {
        std::error_code inner;
        if (it->is_regular_file(inner) && !it->is_symlink(inner))
            paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The program run's temporary directory (under TMPDIR), made on first use; empty
// until then.
inline std::string &tl_bench_temp_dir() {
    static std::string dir;
    return dir;
}

// `name` inside one temporary directory made for this program run (under TMPDIR).
inline std::string tl_bench_temp_path(const char *name) {
    std::string &dir = tl_bench_temp_dir();
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tl_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
    }
    return dir + "/" + name;
}

inline int tl_bench_main(int argc, char **argv) {
    if (!usebanks_initialise(0, UINT64_MAX)) {
        std::fprintf(stderr, "Unable to set up the memory banks.\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!tl_bench_temp_dir().empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tl_bench_temp_dir(), ignored);
    }
    usebanks_finalise();
    return 0;
}

// A benchmark cannot go on after an error: prints it and aborts.
inline void tl_bench_must(errstack_t *error) {
    if (error != nullptr) {
        es_print(error);
        std::abort();
    }
}

// The error-stack pool and the thread registry, once, after the memory banks exist.
inline void tl_bench_set_up() {
    static bool done = [] {
        es_initialise();
        tl_thread_initialise();
        return true;
    }();
    (void)done;
}
