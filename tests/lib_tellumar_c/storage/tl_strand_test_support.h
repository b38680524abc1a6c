// Shared fixture of the strand system tests: a system in a temporary directory, keys
// made from numbers, strands made from byte vectors, and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "log/log.h"
#include "memory/block.h"
#include "storage/tl_strand.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "threads/tl_thread.h"

namespace strand_test {

using Bytes = std::vector<uint8_t>;

// At least 4 is needed here, since make_key writes the number into bytes 0 to 3 and leaves the
// remainder as filler.
constexpr uint32_t kKeyWidth = 8;
constexpr uint32_t kUserWidth = 4;
constexpr uint32_t kNodeSize = 1024;
constexpr uint32_t kHeapBlock = 256;
constexpr int32_t kHeapGrowth = 64;
constexpr const char *kName = "strands";

// Gives repeatable test data from a 32-bit generator that relies on unsigned wrap-around: the same
// `n` and `seed` return the same bytes, so a test can rebuild what it wrote. Seed 0 works too: x
// starts at 1, becomes 1103527590, and bits 16 to 23 give a first byte of 0xC6.
inline Bytes pattern(uint64_t n, uint32_t seed) {
    Bytes bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// A key whose first four bytes are `n` big-endian (numeric order is key order).
inline Bytes make_key(uint32_t n) {
    // The bytes after the number are the same in each key, so they never decide a comparison.
    Bytes key(kKeyWidth, 0x5A);
    // Shifts of 24, 16, 8 and 0 put the high byte first: 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i)
        key[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return key;
}

// Only the low 16 bits of `n` count, so 7 and 65543 both give 07 00 EE 11. The length must stay
// equal to kUserWidth.
inline Bytes make_user(uint32_t n) { return Bytes{uint8_t(n), uint8_t(n >> 8), 0xEE, 0x11}; }

// A descriptor of the vector's bytes (not owned).
inline block_t view(const Bytes &bytes) { return block_t{const_cast<uint8_t *>(bytes.data()), bytes.size()}; }

// `parts` as the blocks of a strand's segments, one each (the caller destroys the array).
inline array_t *blocks_of(const std::vector<Bytes> &parts) {
    // The elements are descriptors that point into `parts`, so `parts` must outlive the array and
    // stay unmodified while it is in use.
    array_t *blocks = array_create(sizeof(block_t));
    for (const auto &p : parts) {
        block_t b = view(p);
        array_append(blocks, &b);
    }
    return blocks;
}

// Null and zero-length blocks both become an empty vector, and their address is not touched.
inline Bytes bytes_of(const block_t *block) {
    return block == nullptr || block->length == 0 ? Bytes{} : Bytes(block->address, block->address + block->length);
}

inline Bytes concat(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Starts each test with a log but no strand system; a test calls create_and_open, or create_system
// and open_system separately, before it makes strands.
class StrandTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
    }
    void TearDown() override {
        // The system closes first because closing takes log_, and the directory that holds it is
        // given up last.
        close_system();
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    // A failed ASSERT returns from this helper alone and does not stop the calling test.
    void create_system(uint32_t user_width = kUserWidth) {
        uint64_t size = 0;
        ASSERT_TRUE(tl_test::ok(tl_strand_system_create(dir_.c_str(), nullptr, nullptr, kName, kKeyWidth, user_width,
                                                        kNodeSize, kHeapBlock, kHeapGrowth, 0, nullptr, nullptr, log_,
                                                        &size)));
        EXPECT_GT(size, 0u);
    }
    // Hands the error back unchecked, so that a test can also examine an open that is meant to
    // fail.
    errstack_t *open_system() {
        return tl_strand_system_open(&system_, dir_.c_str(), nullptr, kName, kKeyWidth, "test strands", 16, 16,
                                     kHeapBlock, kHeapGrowth, 0, nullptr, nullptr, log_);
    }
    void create_and_open() {
        create_system();
        ASSERT_TRUE(tl_test::ok(open_system()));
    }
    void close_system() {
        // Makes a second call harmless: a test may close the system itself, reopen it or not, and
        // TearDown still works.
        if (system_ == nullptr)
            return;
        uint64_t size = 0;
        EXPECT_TRUE(tl_test::ok(tl_strand_system_close(system_, log_, &size)));
        system_ = nullptr;
    }

    // A new strand from `parts` (one segment each).
    tl_strand_t *make(uint32_t key_number, const std::vector<Bytes> &parts, uint32_t user = 7, bool flush = true) {
        array_t *blocks = blocks_of(parts);
        Bytes key = make_key(key_number);
        Bytes ud = make_user(user);
        // `k` and `u` point into `key` and `ud`, which therefore stay alive as locals until the
        // create call has returned.
        block_t k = view(key);
        block_t u = view(ud);
        tl_strand_t *strand = nullptr;
        errstack_t *error = tl_strand_create(system_, flush, &k, &u, blocks, log_, &strand);
        array_destroy(blocks);
        // EXPECT is used because ASSERT does not compile in a function that returns a value.
        EXPECT_TRUE(tl_test::ok(error));
        return strand;
    }

    errstack_t *open(uint32_t key_number, tl_strand_t **strand) {
        Bytes key = make_key(key_number);
        block_t k = view(key);
        return tl_strand_open(system_, &k, log_, strand);
    }

    // Every byte of the strand, through read_all.
    errstack_t *read_all(tl_strand_t *strand, Bytes *out) {
        // Holds pointers to blocks, unlike the array from blocks_of, which holds the descriptors
        // themselves. The blocks belong to this function, which copies and then destroys each one.
        array_t *blocks = array_create(sizeof(block_t *));
        errstack_t *error = tl_strand_read_all(strand, log_, blocks, nullptr);
        // Old content goes even when the read fails; blocks delivered before an error are still
        // collected and freed.
        out->clear();
        for (uwide i = 0; i < array_get_length(blocks); ++i) {
            block_t *b = *static_cast<block_t **>(array_get(blocks, i));
            Bytes part = bytes_of(b);
            out->insert(out->end(), part.begin(), part.end());
            block_destroy(b);
        }
        array_destroy(blocks);
        return error;
    }

    // The offset map as pairs.
    static std::vector<std::pair<uint64_t, uint64_t>> map_of(const tl_strand_t *strand) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (uwide i = 0; i < array_get_length(strand->map); ++i) {
            auto *e = static_cast<const tl_strand_map_entry_t *>(array_get(strand->map, i));
            out.emplace_back(e->offset, e->address);
        }
        return out;
    }

    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    // Null means that no system is open; close_system depends on this.
    tl_strand_system_t *system_ = nullptr;
};

}  // namespace strand_test
