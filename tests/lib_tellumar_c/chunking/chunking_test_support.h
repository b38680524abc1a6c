// Shared helpers of the chunk parser tests: a fast deterministic byte generator and
// a walk that cuts a whole buffer into chunklets.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "chunking/chunklet_parser.h"

namespace chunking_test {

// splitmix64: fast, well mixed, reproducible.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    void fill(uint8_t *out, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v = next();
            memcpy(out + i, &v, 8);
        }
        if (i < n) {
            uint64_t v = next();
            memcpy(out + i, &v, n - i);
        }
    }
};

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> bytes(n);
    Rng(seed).fill(bytes.data(), n);
    return bytes;
}

// The lengths of the chunklets that `parser` cuts the n bytes at `data` into.
inline std::vector<uint64_t> cut_all(chunklet_parser_t *parser, const uint8_t *data, uint64_t n) {
    std::vector<uint64_t> lengths;
    uint64_t at = 0;
    while (at < n) {
        uint64_t length = chunklet_parser_parse(parser, data + at, n - at);
        if (length == 0 || length > n - at)
            break;  // the caller's expectations report it
        lengths.push_back(length);
        at += length;
    }
    return lengths;
}

// A parser object of `function` with the three lengths set in the settings order.
inline chunklet_parser_t *make_parser(chunklet_parse_function function, uint64_t minimum, uint64_t expected,
                                      uint64_t maximum) {
    chunklet_parser_t *parser = chunklet_parser_create(function);
    chunklet_parser_set_minimum(parser, minimum);
    chunklet_parser_set_maximum(parser, maximum);
    chunklet_parser_set_expected(parser, expected);
    return parser;
}

}  // namespace chunking_test
