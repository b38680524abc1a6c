/*
 * Tests aligned allocation built on top of the plain allocator. An aligned address lies inside a
 * larger underlying block, with a header just in front that records the magic, size, offset and
 * alignment; the tests read that header directly and use the offset to get back to the underlying
 * block. Byte patterns show whether contents survive a resize, and the byte count of the default
 * bank shows whether anything is left allocated. A limit on the allocator forces failures, so a
 * test that sets it has to lift it again.
 */
#include "memory/mem_aligned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "memory/mem_thin.h"
#include "support/assert_capture.h"

namespace mem_aligned_test {

namespace {

// The 32-byte header in front of every aligned address.
struct Header {
    // Two 32-bit and three 64-bit fields make 32 bytes without padding, so the struct matches the
    // header byte for byte.
    uint32_t magic;
    uint32_t unused;
    uint64_t size;
    uint64_t offset;
    uint64_t alignment;
};

Header header_of(const void *aligned) {
    Header h;
    // Copied instead of read through a `Header` pointer, because with an alignment of 2 the header
    // need not be aligned for 64-bit fields.
    std::memcpy(&h, static_cast<const char *>(aligned) - 32, sizeof h);
    return h;
}

uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void fill(void *p, uwide n, unsigned seed) {
    // The value depends on the position, and neighbouring bytes differ by 31 modulo 256, so
    // contents moved by one byte are noticed.
    for (uwide i = 0; i < n; ++i)
        static_cast<unsigned char *>(p)[i] = static_cast<unsigned char>(i * 31 + seed);
}

bool holds(const void *p, uwide n, unsigned seed) {
    for (uwide i = 0; i < n; ++i)
        if (static_cast<const unsigned char *>(p)[i] != static_cast<unsigned char>(i * 31 + seed))
            return false;
    return true;
}

uint64_t bank_bytes() { return mem_bank_bytes_allocated(mem_get_default_bank()); }

}  // namespace

TEST(MemAlignedTest, OnlyThe20PowersOfTwoAreAllowed) {
    // Valid alignments run from 2^1 to 2^20. The list has 0 and 1 below that range, 2^21 and 2^40
    // above it, and values within it that are no powers of two.
    for (uwide alignment : {uwide{0}, uwide{1}, uwide{3}, uwide{6}, uwide{48}, uwide{2097152}, uwide{1} << 40}) {
        EXPECT_ASSERTION(mem_aligned_alloc(10, alignment), "Invalid alignment.");
        EXPECT_ASSERTION(mem_aligned_try_alloc_large(10, alignment), "Invalid alignment.");
    }
    EXPECT_EQ(bank_bytes(), 0u);
}

TEST(MemAlignedTest, BlockIsAlignedPastItsHeaderInsideTheUnderlyingBlock) {
    const uwide sizes[] = {0, 1, 31, 4096, 100000};
    for (int shift = 1; shift <= 20; ++shift) {
        const uwide alignment = uwide{1} << shift;
        for (uwide size : sizes) {
            void *p = mem_aligned_alloc(size, alignment);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(address(p) % alignment, 0u) << alignment;
            const Header h = header_of(p);
            EXPECT_EQ(h.magic, MEM_ALIGNED_MAGIC);
            EXPECT_EQ(h.size, size);
            EXPECT_EQ(h.alignment, alignment);
            EXPECT_GE(h.offset, 32u);
            // This bound keeps the data inside the underlying block. For size 100 and alignment 64
            // that block has 196 bytes; the largest offset is 96, and 96 + 100 ends exactly there.
            EXPECT_LE(h.offset, alignment + 32);
            // The underlying block starts `offset` bytes before and holds size + alignment + 32.
            const void *base = static_cast<const char *>(p) - h.offset;
            EXPECT_EQ(mem_block_size(base), size + alignment + 32);
            EXPECT_EQ(mem_aligned_size(p), size);
            fill(p, size, 7);  // the whole size is writable (checked under the sanitizers)
            mem_aligned_free(p);
        }
    }
    EXPECT_EQ(bank_bytes(), 0u);
}

TEST(MemAlignedTest, LargeFormsMarkTheUnderlyingBlock) {
    void *p = mem_aligned_alloc_large(5000, 4096);
    void *q = mem_aligned_try_alloc_large(5000, 4096);
    ASSERT_NE(q, nullptr);
    // The mark belongs to the underlying block, so the offset has to be subtracted first.
    EXPECT_TRUE(mem_block_is_large(static_cast<char *>(p) - header_of(p).offset));
    EXPECT_TRUE(mem_block_is_large(static_cast<char *>(q) - header_of(q).offset));
    mem_aligned_realloc(&p, 9000);
    // The resize may have moved the block, so the header is read again through the updated
    // pointer.
    EXPECT_TRUE(mem_block_is_large(static_cast<char *>(p) - header_of(p).offset));
    mem_aligned_free(p);
    mem_aligned_free(q);
}

TEST(MemAlignedTest, ResizeKeepsAlignmentAndContents) {
    // Growing and shrinking in turn; at large alignments the heap's moves give the
    // block new remainders, so both the in-place and the moving path are taken.
    const uwide sizes[] = {100, 5000, 70, 300000, 4096, 1, 2000000, 64};
    for (uwide alignment : {uwide{2}, uwide{16}, uwide{64}, uwide{4096}, uwide{65536}, uwide{1} << 20}) {
        void *p = mem_aligned_alloc(10, alignment);
        uwide old_size = 10;
        fill(p, old_size, 3);
        for (uwide size : sizes) {
            mem_aligned_realloc(&p, size);
            ASSERT_EQ(address(p) % alignment, 0u) << alignment << " " << size;
            // Only the shorter of the two sizes can survive: 10 bytes when growing from 10 to 100,
            // 70 when shrinking from 5000 to 70.
            EXPECT_TRUE(holds(p, std::min(old_size, size), 3)) << alignment << " " << old_size << "->" << size;
            EXPECT_EQ(mem_aligned_size(p), size);
            EXPECT_EQ(header_of(p).alignment, alignment);
            // Refills the whole new size, so the next round has a known pattern over `old_size`
            // bytes.
            fill(p, size, 3);
            old_size = size;
        }
        mem_aligned_free(p);
    }
    EXPECT_EQ(bank_bytes(), 0u);
}

TEST(MemAlignedTest, FailedTryResizeLeavesTheBlockAsItWas) {
    void *p = mem_aligned_alloc(200, 256);
    fill(p, 200, 9);
    void *const kept = p;
    const uint64_t before = bank_bytes();
    // Limits the allocator to what is in use now, so a request for more fails.
    mem_thin_set_limit(before);
    EXPECT_FALSE(mem_aligned_try_realloc(&p, 100000));
    EXPECT_EQ(p, kept);
    EXPECT_EQ(mem_aligned_size(p), 200u);
    EXPECT_TRUE(holds(p, 200, 9));
    EXPECT_EQ(bank_bytes(), before);
    EXPECT_EQ(mem_aligned_try_alloc(1, 8), nullptr);
    // Lifted so that the same resize can now succeed and later tests are not held to the limit.
    mem_thin_set_limit(UINT64_MAX);
    EXPECT_TRUE(mem_aligned_try_realloc(&p, 100000));
    EXPECT_TRUE(holds(p, 200, 9));
    mem_aligned_free(p);
}

TEST(MemAlignedTest, SizesNearTheTopAreRefusedNotWrapped) {
    // Adding alignment and header would wrap: UWIDE_MAX - 40 + 64 + 32 comes out as 55, and a tiny
    // block would pass for a huge one.
    EXPECT_EQ(mem_aligned_try_alloc(UWIDE_MAX - 40, 64), nullptr);
    EXPECT_EQ(mem_aligned_try_alloc_large(UWIDE_MAX, 2), nullptr);
    EXPECT_ASSERTION(mem_aligned_alloc(UWIDE_MAX - 100, 4096), "Out of memory.");
    void *p = mem_aligned_alloc(10, 64);
    EXPECT_FALSE(mem_aligned_try_realloc(&p, UWIDE_MAX - 50));
    EXPECT_EQ(mem_aligned_size(p), 10u);
    mem_aligned_free(p);
}

TEST(MemAlignedTest, BlocksWithoutTheHeaderMagicAreRefused) {
    // A plain block whose first 32 bytes stand where an aligned header would be.
    char *plain = static_cast<char *>(mem_alloc(64));
    // Zeroing gives the place of the magic a known wrong value, and the 32 bytes read before
    // `fake` stay inside the allocation.
    std::memset(plain, 0, 64);
    void *fake = plain + 32;
    EXPECT_ASSERTION(mem_aligned_size(fake), "Not an aligned memory block.");
    EXPECT_ASSERTION(mem_aligned_free(fake), "Not an aligned memory block.");
    EXPECT_ASSERTION(mem_aligned_realloc(&fake, 10), "Not an aligned memory block.");
    EXPECT_ASSERTION(mem_aligned_try_realloc(&fake, 10), "Not an aligned memory block.");
    void *none = nullptr;
    // Resizing null is refused, it does not act as an allocation; freeing null is accepted.
    EXPECT_ASSERTION(mem_aligned_realloc(&none, 10), "Not an aligned memory block.");
    mem_aligned_free(nullptr);
    mem_free(plain);
}

TEST(MemAlignedTest, UsableSizeIsTheRequestOnTheThinAllocator) {
    EXPECT_EQ(mem_aligned_usable_size(100, 64), 100u);
    EXPECT_EQ(mem_aligned_usable_size(0, 4096), 0u);
    // The request comes back unchanged even where adding the alignment and header would overflow.
    EXPECT_EQ(mem_aligned_usable_size(UWIDE_MAX - 3, 8), UWIDE_MAX - 3);
}

}  // namespace mem_aligned_test
