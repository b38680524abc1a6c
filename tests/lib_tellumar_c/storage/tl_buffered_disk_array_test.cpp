/*
 * Checks a view laid over a striped disk array that can rewrite the known head of a unit along
 * with a write, pad the rest of the unit and serve reads from a cache. The fixture creates the
 * array on disk, opens it and puts the view on top; its helpers write and read through the view
 * with one shared set of I/O counters. Tests tell memory from disk by these counters, by reading
 * the member file directly and by changing data behind the view. The view is destroyed before the
 * array under it is closed.
 */
#include "storage/tl_buffered_disk_array.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/tl_disk_array.h"
#include "storage/tl_disk_array_buffer.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "threads/tl_thread.h"

namespace tl_buffered_disk_array_test {

namespace {

constexpr uint32_t kBlock = 512;
// Size in bytes of a fix-up unit, eight blocks: blocks 0 to 7 share the first unit of a
// single-member array and block 8 starts the next.
constexpr uint32_t kUnit = 4096;

// The view and the array are separate objects with separate teardown, view first. Both pointers
// are checked for null, so a test that fails while opening is still cleaned up.
class BufferedDiskArrayTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        iostat_initialise(&io_);
    }
    void TearDown() override {
        // Lifts an injected write fault before anything is torn down, so that it affects neither
        // the close nor the next test.
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
        if (view_ != nullptr)
            tl_buffered_disk_array_destroy(view_);
        if (array_ != nullptr) {
            EXPECT_TRUE(tl_test::ok(tl_disk_array_close(array_, nullptr, log_)));
        }
        iostat_finalise(&io_);
        log_destroy(log_);
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    void open(uint32_t n, uint64_t d, uint32_t cache_blocks, uint32_t fixup) {
        prefix_ = path("arr");
        bool flag = false;
        // Creating makes the array on disk and opening attaches to it, so both calls must be given
        // the same geometry, block size and names.
        ASSERT_TRUE(tl_test::ok(
            tl_disk_array_create(nullptr, prefix_.c_str(), ".dat", nullptr, n, d, kBlock, 0, &flag, log_)));
        ASSERT_TRUE(tl_test::ok(tl_disk_array_open(&array_, nullptr, prefix_.c_str(), ".dat", n, d, kBlock, 0, false,
                                                   nullptr, &flag, log_)));
        // A fixup of 0 makes writes carry only their own blocks.
        view_ = tl_buffered_disk_array_create(array_, cache_blocks, fixup);
    }
    // The single member file of an N = 1 array.
    std::string file() const { return prefix_ + ".dat"; }
    // Reads the file past both the view and the array, showing what has really reached the disk.
    std::vector<uint8_t> file_bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void poke_file(uint64_t offset, uint8_t value) const {
        // Opened for input as well as output, since output alone would truncate the file.
        std::fstream out(file(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        out.put(static_cast<char>(value));
    }
    // `count` blocks, block k filled with tag + k.
    static std::vector<uint8_t> blocks(uint32_t count, uint8_t tag) {
        // The tag rises with the block, so blocks(20, 1) holds 1 to 20 and a misplaced block shows
        // up as a wrong value.
        std::vector<uint8_t> out(uwide{count} * kBlock);
        for (uint32_t k = 0; k < count; ++k)
            memset(out.data() + uwide{k} * kBlock, tag + k, kBlock);
        return out;
    }
    void write(uint32_t flags, uint64_t first, uint32_t count, uint8_t tag) {
        std::vector<uint8_t> data = blocks(count, tag);
        ASSERT_TRUE(tl_test::ok(tl_buffered_disk_array_write_blocks(view_, &io_, flags, first, count, data.data())));
    }
    std::vector<uint8_t> read(uint32_t flags, uint64_t first, uint32_t count) {
        // The filler makes bytes that the read left alone stand out, in particular where zeros are
        // expected.
        std::vector<uint8_t> out(uwide{count} * kBlock, 0xEE);
        bool short_read = false;
        EXPECT_TRUE(tl_test::ok(
            tl_buffered_disk_array_read_blocks(view_, &io_, flags, first, count, &short_read, out.data())));
        EXPECT_FALSE(short_read);
        return out;
    }

    log_t *log_ = nullptr;
    iostat_t io_;
    std::string prefix_;
    tl_disk_array_t *array_ = nullptr;
    tl_buffered_disk_array_t *view_ = nullptr;
};

TEST_F(BufferedDiskArrayTest, WritesAndReadsAcrossMembers) {
    open(3, 2, 0, kUnit);
    write(0, 0, 20, 1);
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 20u);
    EXPECT_EQ(read(0, 0, 20), blocks(20, 1));
    // Block 7 was filled with 1 + 7 = 8, so the expected data starts at tag 8.
    EXPECT_EQ(read(0, 7, 5), blocks(5, 8));
    // The striping agrees with the plain disk array.
    std::vector<uint8_t> direct(20 * kBlock);
    bool short_read = false;
    uint64_t bytes = 0;
    // Reads the same range without the view; equal data means that both place the blocks on the
    // members in the same way.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 20, &short_read, direct.data(), &bytes)));
    EXPECT_EQ(direct, blocks(20, 1));
    EXPECT_EQ(tl_buffered_disk_array_get_capacity(view_), tl_disk_array_get_capacity(array_));
    EXPECT_EQ(tl_buffered_disk_array_get_disk_array(view_), array_);
    ASSERT_TRUE(tl_test::ok(tl_buffered_disk_array_flush(view_)));
}

TEST_F(BufferedDiskArrayTest, ReadsBeyondTheEndAsZeros) {
    open(2, 1, 0, kUnit);
    write(0, 0, 3, 1);
    std::vector<uint8_t> want = blocks(3, 1);
    // Three blocks of data followed by three of zeros. The read helper also checks that this does
    // not count as a short read.
    want.resize(6 * kBlock, 0);
    EXPECT_EQ(read(0, 0, 6), want);
    EXPECT_EQ(read(0, 100, 1), std::vector<uint8_t>(kBlock, 0));
}

TEST_F(BufferedDiskArrayTest, SecondWriteInAUnitTakesItsHeadFromTheFragment) {
    open(1, 1, 0, kUnit);
    write(0, 0, 1, 0x10);
    // The first write into the unit knows nothing of its earlier bytes: blocks only.
    EXPECT_EQ(iostat_get_write_bytes(&io_), kBlock);
    // Someone else's byte in block 0 is overwritten from the view's fragment: the head
    // of the second write comes from memory, not from the disk.
    poke_file(0, 0x99);
    // Reset so that the next figure covers the second write only.
    iostat_reset(&io_);
    write(0, 1, 1, 0x20);
    // One block was passed but two are written: block 0 from the fragment and the new block 1.
    EXPECT_EQ(iostat_get_write_bytes(&io_), 2u * kBlock);
    std::vector<uint8_t> want = blocks(1, 0x10);
    std::vector<uint8_t> second = blocks(1, 0x20);
    want.insert(want.end(), second.begin(), second.end());
    // The poked 0x99 is gone, which proves that the head was not read back from the disk.
    EXPECT_EQ(file_bytes(), want);

    // A write that starts beyond what the fragment knows writes its blocks alone.
    std::vector<uint8_t> other = blocks(6, 0x60);
    // Goes through the plain array, so the view learns nothing of it and its fragment still ends
    // after block 1.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 2, 6, other.data())));
    iostat_reset(&io_);
    // The fragment covers blocks 0 and 1, and blocks 2 and 3 are unknown to it. Joining the head
    // to block 4 would mean inventing the gap, so only one block goes out.
    write(0, 4, 1, 0x30);
    EXPECT_EQ(iostat_get_write_bytes(&io_), kBlock);
    // The next unit starts afresh; a write continuing there takes its head again.
    write(0, 8, 1, 0x40);
    iostat_reset(&io_);
    write(0, 9, 2, 0x50);
    // Block 8 is now the known head of the second unit and is written again together with blocks 9
    // and 10.
    EXPECT_EQ(iostat_get_write_bytes(&io_), 3u * kBlock);
}

TEST_F(BufferedDiskArrayTest, WithoutFixUpOnlyTheBlocksAreWritten) {
    open(1, 1, 0, 0);
    write(0, 0, 1, 1);
    iostat_reset(&io_);
    write(0, 1, 2, 2);
    // Block 0 lies in front of this write and was written by the view, yet it is not repeated.
    EXPECT_EQ(iostat_get_write_bytes(&io_), 2u * kBlock);
    // With neither fix-up nor cache the view holds no buffers beyond its own structure and the
    // fragment list.
    EXPECT_EQ(tl_buffered_disk_array_memory_size(view_),
              sizeof(tl_buffered_disk_array_t) + array_memory_size(view_->fragments));
}

TEST_F(BufferedDiskArrayTest, PaddingStopsAtTheDataEnd) {
    // The array also holds a terminating zero; the length of 2 given below keeps it out of the
    // padding.
    const char pattern[] = "AB";
    open(1, 1, 0, kUnit);
    tl_buffered_disk_array_set_padding(view_, pattern, 2);

    // Extending the file: no padding at all.
    write(TL_BUFFERED_DISK_ARRAY_PAD, 0, 2, 1);
    EXPECT_EQ(file_bytes().size(), 2u * kBlock);

    // Ending inside existing data: padded up to the data end and not beyond it.
    write(0, 2, 4, 3);  // data end 3072
    // Writes block 1 and pads blocks 2 to 5, up to the data end at 3072. The unit itself would go
    // on to 4096.
    write(TL_BUFFERED_DISK_ARRAY_PAD, 1, 1, 7);
    std::vector<uint8_t> bytes = file_bytes();
    ASSERT_EQ(bytes.size(), 6u * kBlock);
    // Block 0 lies before the write and keeps its content, as padding only runs forward.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[kBlock], 7);
    // The checked range starts at an even offset, so the pattern's first byte falls on even
    // positions.
    for (uwide i = 2 * kBlock; i < 6 * kBlock; ++i)
        ASSERT_EQ(bytes[i], pattern[i % 2]) << i;

    // Reaching the unit's end inside the data: the whole tail is padded.
    write(0, 6, 2, 9);  // data end 4096
    // The data end now coincides with the unit's end, so blocks 1 to 7 are padded, including block
    // 1 with its earlier 7.
    write(TL_BUFFERED_DISK_ARRAY_PAD, 0, 1, 5);
    bytes = file_bytes();
    ASSERT_EQ(bytes.size(), 8u * kBlock);
    EXPECT_EQ(bytes[0], 5);
    for (uwide i = kBlock; i < 8 * kBlock; ++i)
        ASSERT_EQ(bytes[i], pattern[i % 2]) << i;
}

TEST_F(BufferedDiskArrayTest, CachedReadsAreServedFromMemory) {
    open(2, 1, 8, kUnit);
    write(0, 0, 16, 1);
    iostat_reset(&io_);
    EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, 0, 1), blocks(1, 1));
    // Kept as the mark to compare with: as long as reads are served from memory this number must
    // not move.
    const uint64_t reads = iostat_get_reads(&io_);
    EXPECT_GT(reads, 0u);
    // One block was asked for, but at least eight were read to fill the cache.
    EXPECT_GE(iostat_get_read_bytes(&io_), 8u * kBlock);
    for (uint64_t l = 1; l < 8; ++l)
        EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, l, 1), blocks(1, static_cast<uint8_t>(1 + l))) << l;
    // Blocks 1 to 7 all came out of the cache without another disk read.
    EXPECT_EQ(iostat_get_reads(&io_), reads);
    uwide with_cache = tl_buffered_disk_array_memory_size(view_);
    EXPECT_GE(with_cache, 8u * kBlock);

    // The ninth block refills the cache; an uncached read never touches it.
    EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, 8, 1), blocks(1, 9));
    EXPECT_GT(iostat_get_reads(&io_), reads);
    const uint64_t after = iostat_get_reads(&io_);
    // Block 9 is read without the cache flag, so the counter must rise whatever the cache holds.
    EXPECT_EQ(read(0, 9, 1), blocks(1, 10));
    EXPECT_GT(iostat_get_reads(&io_), after);

    // A range partly in the cache: the leading cached blocks, then the rest from disk.
    EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, 14, 2), blocks(2, 15));
    // More blocks than the cache holds: read exactly, beyond the end as zeros.
    EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, 20, 10), std::vector<uint8_t>(10 * kBlock, 0));

    // Gives the cache memory back. What stays is the structure, the fragment list and two
    // unit-sized buffers in this two-member array.
    tl_buffered_disk_array_drop_cache(view_);
    EXPECT_LT(tl_buffered_disk_array_memory_size(view_), with_cache);
    EXPECT_EQ(tl_buffered_disk_array_memory_size(view_),
              sizeof(tl_buffered_disk_array_t) + array_memory_size(view_->fragments) + 2u * kUnit);
}

TEST_F(BufferedDiskArrayTest, WritesRefreshTheCacheIncludingPadding) {
    const char pattern[] = "xy";
    open(1, 1, 8, kUnit);
    tl_buffered_disk_array_set_padding(view_, pattern, 2);
    write(0, 0, 8, 1);
    (void)read(TL_BUFFERED_DISK_ARRAY_CACHE, 0, 1);
    // From here on a single disk read would show in the counter.
    iostat_reset(&io_);
    // Block 2 is written and blocks 3 to 7 are padded, since the data reaches the unit's end at
    // 4096.
    write(TL_BUFFERED_DISK_ARRAY_PAD, 2, 1, 0x40);
    EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, 2, 1), blocks(1, 0x40));
    // The blocks the padding overwrote read as the padding, from the cache as from disk.
    std::vector<uint8_t> padded(kBlock);
    // A block has an even number of bytes, so every block of padding begins with the pattern's
    // first byte.
    for (uwide i = 0; i < kBlock; ++i)
        padded[i] = static_cast<uint8_t>(pattern[i % 2]);
    EXPECT_EQ(read(TL_BUFFERED_DISK_ARRAY_CACHE, 5, 1), padded);
    // Both reads were answered from memory, so the write must have brought the cache up to date,
    // padding included. Without that the cache would return the old blocks.
    EXPECT_EQ(iostat_get_reads(&io_), 0u);
    EXPECT_EQ(read(0, 5, 1), padded);
}

TEST_F(BufferedDiskArrayTest, FailedWriteDropsTheCacheAndKeepsTheFragments) {
    open(1, 1, 8, kUnit);
    write(0, 0, 1, 1);
    (void)read(TL_BUFFERED_DISK_ARRAY_CACHE, 0, 1);
    // Makes sure that there is a cache to lose; otherwise the check after the failure would prove
    // nothing.
    ASSERT_NE(view_->cache, nullptr);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    std::vector<uint8_t> data = blocks(1, 2);
    // Called directly because the write helper insists on success.
    errstack_t *error = tl_buffered_disk_array_write_blocks(view_, &io_, 0, 1, 1, data.data());
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    // After a failed write the content on disk is uncertain, so cached blocks may no longer match
    // it and are given up.
    EXPECT_EQ(view_->cache, nullptr);
    const auto *f = static_cast<const tl_buffered_disk_array_fragment_t *>(array_get(view_->fragments, 0));
    EXPECT_EQ(f->offset, 0u);
    // The fragment still describes the first, successful write: 512 bytes from offset 0. Had the
    // failed block been added, a later write would put it on disk as a known head.
    EXPECT_EQ(f->length, kBlock);
    EXPECT_EQ(f->bytes[0], 1);
}

TEST_F(BufferedDiskArrayTest, WriteVectorWritesPiecesAsOneRange) {
    open(2, 2, 0, kUnit);
    std::vector<uint8_t> all = blocks(7, 0x21);
    // The second piece has no blocks and must be skipped without ending the list. The others add
    // up to 2 + 4 + 1 = 7 blocks.
    tl_buffered_disk_array_piece_t pieces[] = {
        {all.data(), 2}, {all.data() + 2 * kBlock, 0}, {all.data() + 2 * kBlock, 4}, {all.data() + 6 * kBlock, 1}};
    ASSERT_TRUE(tl_test::ok(tl_buffered_disk_array_write_vector(view_, &io_, 0, 3, pieces, 4)));
    EXPECT_EQ(read(0, 3, 7), all);
    // The range starts at block 3, so it ends at 3 + 7 = 10, although blocks 0 to 2 were never
    // written.
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 10u);
}

TEST_F(BufferedDiskArrayTest, OneMemberBufferIsOneRequest) {
    open(2, 4, 0, 0);
    tl_disk_array_buffer_t *buffer = tl_disk_array_buffer_create(array_, 4, 4, 4096, 0);
    // The bitmap has a bit for each member that takes part; blocks 4 to 7 lie on member 1 alone.
    EXPECT_EQ(bitmap_count_set(tl_disk_array_buffer_get_io_bitmap(buffer)), 1u);
    EXPECT_TRUE(bitmap_test_bit(tl_disk_array_buffer_get_io_bitmap(buffer), 1));
    tl_disk_array_buffer_destroy(buffer);
    write(0, 4, 4, 1);
    // All four blocks go out as a single write because they are adjacent on one member.
    EXPECT_EQ(iostat_get_writes(&io_), 1u);
    EXPECT_EQ(read(0, 4, 4), blocks(4, 1));
}

TEST_F(BufferedDiskArrayTest, Misuse) {
    open(1, 1, 0, kUnit);
    std::vector<uint8_t> data = blocks(1, 1);
    bool short_read = false;
    // Each flag is valid in one direction only: padding for writes, caching for reads.
    EXPECT_ASSERTION((void)tl_buffered_disk_array_read_blocks(view_, nullptr, TL_BUFFERED_DISK_ARRAY_PAD, 0, 1,
                                                              &short_read, data.data()),
                     "Invalid flags value (1).");
    EXPECT_ASSERTION((void)tl_buffered_disk_array_write_blocks(view_, nullptr, TL_BUFFERED_DISK_ARRAY_CACHE, 0, 1,
                                                               data.data()),
                     "Invalid flags value (2).");
    // Asking for padding is refused until a sequence has been set, and this view has none.
    EXPECT_ASSERTION(
        (void)tl_buffered_disk_array_write_blocks(view_, nullptr, TL_BUFFERED_DISK_ARRAY_PAD, 0, 1, data.data()),
        "If padding, pad sequence must be non-NULL.");
    EXPECT_ASSERTION(tl_buffered_disk_array_set_padding(view_, nullptr, 1), "Padding sequence must not be NULL.");
    EXPECT_ASSERTION(tl_buffered_disk_array_set_padding(view_, "x", 0), "Sequence length must not be zero.");
    EXPECT_ASSERTION(tl_buffered_disk_array_check(nullptr, TL_CHECK_LIGHT), "Buffered disk array is NULL.");
    // The magic numbers are spoiled in a copy, so the real view stays intact for TearDown.
    tl_buffered_disk_array_t copy = *view_;
    copy.magic1 = 0;
    EXPECT_ASSERTION(tl_buffered_disk_array_check(&copy, TL_CHECK_LIGHT), "Buffered disk array MAG1.");
    // Restored first, as the check would otherwise stop at MAG1 again and never reach MAG2.
    copy.magic1 = TL_BUFFERED_DISK_ARRAY_MAGIC1;
    copy.magic2 = 0;
    EXPECT_ASSERTION(tl_buffered_disk_array_check(&copy, TL_CHECK_LIGHT), "Buffered disk array MAG2.");
    tl_buffered_disk_array_check(view_, TL_CHECK_FULL);
}

}  // namespace

}  // namespace tl_buffered_disk_array_test
