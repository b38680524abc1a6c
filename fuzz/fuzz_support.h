// Shared by every fuzz target: the requirement check, and for targets over files the
// start-up and a file writer.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "memory/usebanks.h"

// A broken expectation: says which, then aborts (libFuzzer keeps the input).
inline void fuzz_require_at(bool condition, const char *what, int line) {
    if (condition)
        return;
    std::fprintf(stderr, "Requirement failed at line %d: %s\n", line, what);
    std::abort();
}
#define require(condition) fuzz_require_at((condition), #condition, __LINE__)

// Initialises the memory banks, error stacks and metrics; returns a new temporary
// directory "/tmp/<name>_XXXXXX/" (with the separator).
inline std::string fuzz_start(const char *name) {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_metrics_initialise();
    std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    return pattern + "/";
}

// Replaces the file at `path` by `bytes`.
inline void fuzz_write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    require(f != nullptr);
    if (!bytes.empty())
        require(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
}
