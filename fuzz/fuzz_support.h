// Shared by every fuzz target: the requirement check.
#pragma once

#include <cstdio>
#include <cstdlib>

// A broken expectation: says which, then aborts (libFuzzer keeps the input).
inline void fuzz_require_at(bool condition, const char *what, int line) {
    if (condition)
        return;
    std::fprintf(stderr, "Requirement failed at line %d: %s\n", line, what);
    std::abort();
}
#define require(condition) fuzz_require_at((condition), #condition, __LINE__)
