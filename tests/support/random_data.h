// Incompressible test data: the words of a 64-bit generator from `seed` (a length
// that is not a multiple of 8 ends in zero bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tl_test {

inline std::vector<uint8_t> random_data(size_t length, uint64_t seed) {
    std::vector<uint8_t> data(length);
    std::mt19937_64 generator(seed);
    for (size_t i = 0; i + 8 <= length; i += 8) {
        const uint64_t word = generator();
        std::memcpy(data.data() + i, &word, 8);
    }
    return data;
}

}  // namespace tl_test
