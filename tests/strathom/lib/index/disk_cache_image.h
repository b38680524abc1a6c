// An independent encoder of "index_cache.dat" files (OpenSSL MD5 for the digests), for
// the index disk cache tests, its crash test and its fuzz seeds.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "support/file_bytes.h"

namespace index_fixture {

struct DiskCacheImage {
    using Pair = std::pair<uint64_t, uint32_t>;
    uint32_t slot_size;
    std::vector<uint8_t> bytes;

    static void put(uint8_t *at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            at[i] = static_cast<uint8_t>(value >> (8 * i));
    }

    DiskCacheImage(uint32_t version, uint32_t entries_per_slot, uint32_t flag = 1)
        : slot_size(12 * entries_per_slot + 44), bytes(slot_size, 0) {
        put(&bytes[0], version, 4);
        put(&bytes[4], flag, 4);
        put(&bytes[8], slot_size, 4);
        put(&bytes[12], entries_per_slot, 4);
        const std::vector<uint8_t> digest = tl_test::openssl_md5(bytes.data(), 144);
        std::copy(digest.begin(), digest.end(), bytes.begin() + 144);
    }

    // Appends the slot of cycle `number` (slots must be appended in order).
    void slot(uint32_t number, const std::vector<Pair> &fresh, const std::vector<Pair> &gone) {
        std::vector<uint8_t> block(slot_size, 0);
        put(&block[0], number, 4);
        put(&block[4], fresh.size(), 4);
        put(&block[8], gone.size(), 4);
        const std::vector<uint8_t> digest = tl_test::openssl_md5(block.data(), 28);
        std::copy(digest.begin(), digest.end(), block.begin() + 28);
        size_t at = 44;
        for (const auto *list : {&fresh, &gone})
            for (const Pair &p : *list) {
                put(&block[at], p.first, 8);
                put(&block[at + 8], p.second, 4);
                at += 12;
            }
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
};

}  // namespace index_fixture
