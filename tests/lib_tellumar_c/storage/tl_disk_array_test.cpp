/*
 * Checks a disk array that stripes fixed-size blocks over numbered member files, run by run in
 * rotation. The tests create an array on disk, open it into the fixture's shared handle, move data
 * through the block calls and compare the results and raw member files with a layout worked out by
 * hand. Where recovery on open is tested, member files are written, cut or removed while the array
 * is closed, and the next open has to bring them back into line. Close must come before such edits
 * and must clear the handle, since TearDown closes whatever it still holds.
 */
#include "storage/tl_disk_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "files/tl_file_path.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace tl_disk_array_test {

namespace {

constexpr uint32_t kBlock = 512;

class DiskArrayTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        prefix_ = path("arr");
    }
    void TearDown() override {
        // Tests that only create, rename or delete never open the array, and close() resets the
        // handle, so there may be nothing to close here.
        if (array_ != nullptr) {
            EXPECT_TRUE(tl_test::ok(tl_disk_array_close(array_, nullptr, log_)));
        }
        log_destroy(log_);
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    // The made flag is expected only for two or more members; with one file create succeeds but
    // reports false. A failed ASSERT leaves just this helper, not the calling test.
    void create(uint32_t n, uint64_t d, uint64_t blocks = 0) {
        bool made = false;
        ASSERT_TRUE(tl_test::ok(tl_disk_array_create(nullptr, prefix_.c_str(), ".dat", nullptr, n, d, kBlock, blocks,
                                                     &made, log_)));
        EXPECT_EQ(made, n >= 2);
    }
    // Returns whether the open reported a repair. It uses EXPECT because the ASSERT macros return
    // without a value, which a bool method can't do.
    bool open(uint32_t n, uint64_t d) {
        bool repaired = false;
        EXPECT_TRUE(tl_test::ok(tl_disk_array_open(&array_, nullptr, prefix_.c_str(), ".dat", n, d, kBlock, 0, false,
                                                   nullptr, &repaired, log_)));
        return repaired;
    }
    // Clears the handle so that TearDown doesn't close the array twice and a later open() can fill
    // it afresh.
    void close() {
        ASSERT_TRUE(tl_test::ok(tl_disk_array_close(array_, nullptr, log_)));
        array_ = nullptr;
    }
    // Members of a multi-file array are named by a four-digit index inside the prefix directory,
    // so member 1 is 0001.dat. This doesn't fit a single-file array, whose one file is the prefix
    // plus .dat.
    std::string member(uint32_t i) const {
        char name[16];
        snprintf(name, sizeof name, "%04u.dat", i);
        return prefix_ + "/" + name;
    }
    static std::vector<uint8_t> block_of(uint8_t tag) { return std::vector<uint8_t>(kBlock, tag); }
    // Bytes of a member file.
    static std::vector<uint8_t> file_bytes(const std::string &name) {
        // A file that can't be opened yields an empty vector, so a missing member looks the same
        // as an empty one.
        std::ifstream in(name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Writes a file of the given blocks, each filled with its tag.
    static void write_file(const std::string &name, const std::vector<uint8_t> &tags) {
        // Truncation replaces whatever the member held, so the file ends up exactly as long as the
        // tag list. A zero tag gives an all-zero block, which matters when open looks for the end
        // of the data.
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        for (uint8_t t : tags) {
            std::vector<uint8_t> b = block_of(t);
            out.write(reinterpret_cast<const char *>(b.data()), kBlock);
        }
    }

    log_t *log_ = nullptr;
    std::string prefix_;
    tl_disk_array_t *array_ = nullptr;
};

// With runs of two blocks over three files a full round is six blocks. Logical block 7 is in run
// 3, so it falls to file 3 % 3 = 0 and lies there at file block 7 / 6 * 2 + 1 = 3.
TEST_F(DiskArrayTest, StripesRunsOverFiles) {
    create(3, 2);
    EXPECT_FALSE(open(3, 2));
    const uint32_t files[] = {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2};
    const uint64_t blocks[] = {0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3};
    std::vector<uint8_t> data(12 * kBlock);
    for (uint64_t l = 0; l < 12; ++l) {
        uint64_t offset = 0;
        EXPECT_EQ(tl_disk_array_locate_block(array_, l, &offset), files[l]) << l;
        EXPECT_EQ(offset, blocks[l] * kBlock) << l;
        // The returned rope belongs to the caller and has to be destroyed once its string is
        // compared.
        rope_t *p = tl_disk_array_get_block_path(array_, l, &offset);
        EXPECT_EQ(std::string(rope_get_string(p)), member(files[l]));
        rope_destroy(p);
        // Tags start at 1 so that block 0 can't be mistaken for zero fill.
        std::fill(data.begin() + l * kBlock, data.begin() + (l + 1) * kBlock, static_cast<uint8_t>(l + 1));
    }
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 12, data.data())));
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 12u);
    EXPECT_EQ(tl_disk_array_get_size(array_), 12u * kBlock);
    EXPECT_TRUE(tl_test::ok(tl_disk_array_flush(array_)));
    for (uint64_t l = 0; l < 12; ++l) {
        // Each member holds two runs of two blocks, hence four blocks in the file. The byte
        // checked is the first one of the logical block at its hand-computed place.
        std::vector<uint8_t> bytes = file_bytes(member(files[l]));
        ASSERT_EQ(bytes.size(), 4u * kBlock);
        EXPECT_EQ(bytes[blocks[l] * kBlock], l + 1) << l;
    }
    std::vector<uint8_t> back(12 * kBlock);
    bool short_read = false;
    uint64_t got = 0;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 12, &short_read, back.data(), &got)));
    EXPECT_EQ(back, data);
    EXPECT_EQ(got, 12u * kBlock);
    EXPECT_FALSE(short_read);
}

// With one file the prefix never becomes a directory; the data goes to the prefix plus the
// extension, and the array has no queue. Writing only block 3 makes the file four blocks long,
// with zeros at its start.
TEST_F(DiskArrayTest, SingleFileHasNoDirectory) {
    create(1, 1);
    EXPECT_FALSE(open(1, 1));
    EXPECT_EQ(array_->queue, nullptr);
    std::vector<uint8_t> b = block_of(7);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 3, 1, b.data())));
    EXPECT_FALSE(std::filesystem::exists(prefix_));
    std::vector<uint8_t> bytes = file_bytes(prefix_ + ".dat");
    ASSERT_EQ(bytes.size(), 4u * kBlock);
    EXPECT_EQ(bytes[3 * kBlock], 7);
    EXPECT_EQ(bytes[0], 0);
}

// Block 10 is in run 5, so it lies in member 2 at file block 2. Writing it alone must also make
// the blocks before it readable as zeros, as the count is the last block plus one.
TEST_F(DiskArrayTest, WritePastEndZeroFillsTheGap) {
    create(3, 2);
    open(3, 2);
    std::vector<uint8_t> b = block_of(0xAB);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 10, 1, b.data())));
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 11u);
    EXPECT_GE(tl_disk_array_get_capacity(array_), 11u);
    // Filled with 0xFF so that the zeros checked below must come from the read and not from the
    // vector.
    std::vector<uint8_t> back(11 * kBlock, 0xFF);
    bool short_read = false;
    uint64_t got = 0;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 11, &short_read, back.data(), &got)));
    for (uwide i = 0; i < 10 * kBlock; ++i)
        ASSERT_EQ(back[i], 0) << i;
    EXPECT_EQ(back[10 * kBlock], 0xAB);
    // Still dense after reopening.
    close();
    // The non-zero block 10 marks the end of the data, so this open must not trim the zero blocks
    // before it.
    open(3, 2);
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 11u);
}

TEST_F(DiskArrayTest, MergesBatchesIntoOneCallPerMember) {
    create(2, 4);
    open(2, 4);
    tl_disk_array_call_t calls[8];
    // The 40 blocks give each member 20, split into a batch of 16 from file block 0 and one of 4
    // from file block 16. Within a batch each member needs one call, even though its 16 blocks are
    // four separate runs in the caller's data.
    ASSERT_EQ(tl_disk_array_plan(array_, 0, 40, calls, 8), 4u);
    const tl_disk_array_call_t want[] = {{0, 0, 0, 16}, {0, 1, 0, 16}, {1, 0, 16, 4}, {1, 1, 16, 4}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].batch, want[i].batch) << i;
        EXPECT_EQ(calls[i].file, want[i].file) << i;
        EXPECT_EQ(calls[i].first, want[i].first) << i;
        EXPECT_EQ(calls[i].blocks, want[i].blocks) << i;
    }
    // Tags step by 3 from 1 to 118, so each block is distinct and a run copied to the wrong place
    // shows up.
    std::vector<uint8_t> data(40 * kBlock);
    for (uwide i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i / kBlock * 3 + 1);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 40, data.data())));
    std::vector<uint8_t> back(40 * kBlock);
    bool short_read = false;
    uint64_t got = 0;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 40, &short_read, back.data(), &got)));
    EXPECT_EQ(back, data);
    // Blocks 3 and 8 both lie in member 0 (file blocks 3 and 4) and merge into one call.
    ASSERT_EQ(tl_disk_array_plan(array_, 3, 6, calls, 8), 2u);
    EXPECT_EQ(calls[0].file, 0u);
    EXPECT_EQ(calls[0].first, 3u);
    EXPECT_EQ(calls[0].blocks, 2u);
    // Blocks 4 to 7 are the whole first run of member 1, so they start at file block 0.
    EXPECT_EQ(calls[1].file, 1u);
    EXPECT_EQ(calls[1].first, 0u);
    EXPECT_EQ(calls[1].blocks, 4u);
}

TEST_F(DiskArrayTest, MissingMemberIsRecreatedAndExtended) {
    create(3, 2);
    open(3, 2);
    std::vector<uint8_t> data(12 * kBlock, 0x11);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 12, data.data())));
    close();
    std::filesystem::remove(member(1));
    // Starts out true so that the false below must have been set by the call. One missing member
    // is enough for the array to count as not existing, and that is a result, not an error.
    bool exists = true;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_exists(prefix_.c_str(), ".dat", 3, nullptr, log_, &exists)));
    EXPECT_FALSE(exists);
    // Open succeeds with a member gone and reports a repair. The old data is not restored: logical
    // blocks 2, 3, 8 and 9 lay in this member and are zeros from now on.
    EXPECT_TRUE(open(3, 2));
    // Members 0 and 2 hold two runs each, so member 1 is extended by two runs of zeros.
    EXPECT_EQ(file_bytes(member(1)), std::vector<uint8_t>(4 * kBlock, 0));
    // Member 2 still holds blocks 10 and 11, so the end of the array stays at 12.
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 12u);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_exists(prefix_.c_str(), ".dat", 3, nullptr, log_, &exists)));
    EXPECT_TRUE(exists);
}

// A member that cannot be looked at or opened fails the open with the disk's error
// (members opened before it are closed again); once the disk works the array opens
// with its data.
TEST_F(DiskArrayTest, AMemberThatFailsToOpenFailsTheOpenWithItsError) {
    create(3, 2);
    open(3, 2);
    const std::vector<uint8_t> data(12 * kBlock, 0x5a);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 12, data.data())));
    close();
    // Counts the rounds in which the injected error made the open fail. A round may pass without
    // that if open makes too few calls of the kind, so only three of the six rounds are required
    // to fail.
    int failed = 0;
    for (plat_file_op op : {PLAT_FILE_OP_OPEN, PLAT_FILE_OP_STAT}) {
        for (uint32_t skip = 0; skip < 3; ++skip) {
            SCOPED_TRACE(testing::Message() << "op " << op << ", skip " << skip);
            // The skip value moves the failure on to a later call of the same kind, so open is
            // interrupted at different points.
            plat_file_test_fail(op, EIO, skip, 1, 0);
            bool repaired = false;
            errstack_t *error = tl_disk_array_open(&array_, nullptr, prefix_.c_str(), ".dat", 3, 2, kBlock, 0, false,
                                                   nullptr, &repaired, log_);
            // Switched off before anything else touches the disk, since the checks below need a
            // working open.
            plat_file_test_fail(op, 0, 0, 0, 0);
            if (error != nullptr) {
                ++failed;
                // A failed open must leave no handle behind, or TearDown would try to close it.
                EXPECT_EQ(array_, nullptr);
                EXPECT_EQ(es_get_code(error), os_error_to_code(EIO)) << es_text(error, ES_STYLE_ONE_LINE);
                es_destroy(error);
                array_ = nullptr;
            } else {
                // The injected failure did not stop this open, so the handle is live and must be
                // closed before the next open overwrites it.
                close();
            }
            // The following open must still find all 12 blocks, which shows that a failed attempt
            // neither cut nor rewrote a member.
            open(3, 2);
            std::vector<uint8_t> back(data.size());
            bool short_read = false;
            uint64_t got = 0;
            ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 12, &short_read, back.data(), &got)));
            EXPECT_EQ(back, data);
            close();
        }
    }
    EXPECT_GE(failed, 3);
}

TEST_F(DiskArrayTest, OpenDropsTrailingZeroBlocksAndCompletesHalfRuns) {
    create(3, 2);
    // Member 0: runs 0 and 3 (blocks 0,1,6,7) with block 7 all zeros.
    // Member 1: one full run and a half-written second run of one block.
    // Member 2: one run.
    write_file(member(0), {1, 2, 7, 0});
    write_file(member(1), {3, 4, 9});
    write_file(member(2), {5, 6});
    // An uneven tail like this one is accepted without being reported as a repair.
    EXPECT_FALSE(open(3, 2));
    // The winner is member 1 (two runs, later member wins), kept length 3: member 0
    // keeps two runs, member 1 three blocks, member 2 one run.
    EXPECT_EQ(file_bytes(member(0)).size(), 4u * kBlock);
    EXPECT_EQ(file_bytes(member(1)).size(), 3u * kBlock);
    EXPECT_EQ(file_bytes(member(2)).size(), 2u * kBlock);
    // The zero block 7 is kept because logical block 8, tagged 9 in member 1, comes after it. The
    // count is therefore 8 + 1 = 9.
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 9u);
    close();

    // Trailing zero blocks of the last run are dropped.
    write_file(member(0), {1, 2, 7, 0});
    write_file(member(1), {3, 4, 0, 0});
    write_file(member(2), {5, 6, 0, 0});
    open(3, 2);
    // The last non-zero block is logical block 6, tagged 7 in member 0, as blocks 7 to 11 are all
    // zeros. That leaves 7 blocks and cuts the members to 3, 2 and 2.
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 7u);
    EXPECT_EQ(file_bytes(member(0)).size(), 3u * kBlock);
    EXPECT_EQ(file_bytes(member(1)).size(), 2u * kBlock);
    EXPECT_EQ(file_bytes(member(2)).size(), 2u * kBlock);
}

TEST_F(DiskArrayTest, PartialLastBlockIsPaddedWithZeros) {
    create(2, 1);
    write_file(member(0), {1, 2});
    {
        // Member 1 gets one full block and 100 bytes of a second. The inner scope closes the
        // stream, so the bytes are in the file before open reads it.
        std::ofstream out(member(1), std::ios::binary | std::ios::trunc);
        std::vector<uint8_t> b = block_of(3);
        out.write(reinterpret_cast<const char *>(b.data()), kBlock);
        out.write(reinterpret_cast<const char *>(b.data()), 100);
    }
    // Filling the block up to 512 bytes is reported as a repair. The completed block is logical
    // block 3, which gives a count of 4.
    EXPECT_TRUE(open(2, 1));
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 4u);
    std::vector<uint8_t> bytes = file_bytes(member(1));
    ASSERT_EQ(bytes.size(), 2u * kBlock);
    // Byte 99 is the last one written and byte 100 the first one added, so the old data is kept
    // right up to the padding.
    EXPECT_EQ(bytes[kBlock + 99], 3);
    EXPECT_EQ(bytes[kBlock + 100], 0);
}

TEST_F(DiskArrayTest, TruncateFreesBlocks) {
    create(3, 2);
    open(3, 2);
    std::vector<uint8_t> data(12 * kBlock, 0x22);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 12, data.data())));
    // Preset to 99 so that the zero below must be written by the call.
    uint64_t freed = 99;
    // Truncating to the capacity, which is no less than the block count, frees nothing.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_truncate(array_, nullptr, tl_disk_array_get_capacity(array_), &freed)));
    EXPECT_EQ(freed, 0u);
    // Going from 12 blocks to 7 drops 5. The 7 are one full round of six, two per member, plus
    // block 6 in member 0, which gives the sizes 3, 2 and 2 below.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_truncate(array_, nullptr, 7, &freed)));
    EXPECT_EQ(freed, 5u);
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 7u);
    EXPECT_EQ(file_bytes(member(0)).size(), 3u * kBlock);
    EXPECT_EQ(file_bytes(member(1)).size(), 2u * kBlock);
    EXPECT_EQ(file_bytes(member(2)).size(), 2u * kBlock);
    // Shares of 7 blocks: 3, 2, 2.
    EXPECT_EQ(tl_disk_array_file_share(array_, 7, 0), 3u);
    EXPECT_EQ(tl_disk_array_file_share(array_, 7, 1), 2u);
    EXPECT_EQ(tl_disk_array_file_share(array_, 7, 2), 2u);
    close();
    open(3, 2);
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 7u);
}

TEST_F(DiskArrayTest, ReadBeyondMemberDataIsZeros) {
    create(2, 1);
    open(2, 1);
    std::vector<uint8_t> b = block_of(5);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 1, b.data())));
    // Block 1 lies in member 1, which has capacity but no data.
    std::vector<uint8_t> back(2 * kBlock, 0xEE);
    bool short_read = false;
    uint64_t got = 0;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 2, &short_read, back.data(), &got)));
    // Absent data within the capacity is supplied as zeros and isn't a short read. The 0xEE fill
    // shows that the zeros were really stored by the call.
    EXPECT_FALSE(short_read);
    EXPECT_EQ(back[0], 5);
    EXPECT_EQ(back[kBlock], 0);
    EXPECT_EQ(back[2 * kBlock - 1], 0);
}

TEST_F(DiskArrayTest, PartialBlockIo) {
    create(2, 1);
    open(2, 1);
    const char text[] = "hello";
    // Five bytes go to offset 10 of block 3, which is member 1's second file block, so they land
    // at byte 512 + 10 of that file.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_partial(array_, nullptr, 3, 10, text, 5)));
    // Blocks 0 to 2 are zero-filled; block 3 is a partial last block of member 1 and
    // counts once a later open completes it.
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 3u);
    // The sixth byte stays zero and ends the string for the comparison.
    char back[6] = {};
    bool short_read = false;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_partial(array_, nullptr, 3, 10, &short_read, back, 5)));
    EXPECT_STREQ(back, "hello");
    // Offset 510 plus 5 bytes ends at 515, past the 512-byte block, and partial I/O may not cross
    // into the next one.
    EXPECT_ASSERTION((void)tl_disk_array_write_partial(array_, nullptr, 0, kBlock - 2, text, 5),
                     "Attempt to write outside single block.");
    EXPECT_ASSERTION((void)tl_disk_array_read_partial(array_, nullptr, 0, kBlock - 2, &short_read, back, 5),
                     "Attempt to read outside block.");
}

TEST_F(DiskArrayTest, ZeroBlocksWithoutExtendKeepsLength) {
    create(2, 1);
    open(2, 1);
    std::vector<uint8_t> data(4 * kBlock, 0x33);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 4, data.data())));
    // The range starts at block 2 and runs past block 3, the last one written. With extension off,
    // member 0 keeps its two blocks instead of growing to cover the rest.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_zero_blocks(array_, nullptr, 2, 6, false)));
    EXPECT_EQ(file_bytes(member(0)).size(), 2u * kBlock);
    std::vector<uint8_t> back(4 * kBlock);
    bool short_read = false;
    uint64_t got = 0;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_blocks(array_, nullptr, 0, 4, &short_read, back.data(), &got)));
    // Block 1 lies just before the range and must keep its data.
    EXPECT_EQ(back[kBlock], 0x33);
    EXPECT_EQ(back[2 * kBlock], 0);
    EXPECT_EQ(back[3 * kBlock], 0);
}

TEST_F(DiskArrayTest, RenameAndDelete) {
    create(2, 1);
    std::string other = path("other");
    ASSERT_TRUE(tl_test::ok(tl_disk_array_rename(prefix_.c_str(), other.c_str(), ".dat", 2)));
    bool exists = false;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_exists(other.c_str(), ".dat", 2, nullptr, log_, &exists)));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_delete(other.c_str(), ".dat", 2, nullptr, log_)));
    EXPECT_FALSE(std::filesystem::exists(other));
    // Deleting an array that is already gone succeeds, so a delete can be repeated.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_delete(other.c_str(), ".dat", 2, nullptr, log_)));

    // The rename freed the prefix, so it can be reused for a single-file array, where rename and
    // delete act on one file instead of a directory.
    create(1, 1);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_rename(prefix_.c_str(), other.c_str(), ".dat", 1)));
    EXPECT_TRUE(std::filesystem::exists(other + ".dat"));
    ASSERT_TRUE(tl_test::ok(tl_disk_array_delete(other.c_str(), ".dat", 1, nullptr, log_)));
    EXPECT_FALSE(std::filesystem::exists(other + ".dat"));
}

TEST_F(DiskArrayTest, DeleteRemovesLinkNotTarget) {
    create(2, 1);
    std::string link = path("link");
    std::filesystem::create_directory_symlink(prefix_, link);
    // A trailing slash normally makes a path resolve to the link's target, so delete has to act on
    // the link itself in spite of it.
    ASSERT_TRUE(tl_test::ok(tl_disk_array_delete((link + "/").c_str(), ".dat", 2, nullptr, log_)));
    // symlink_status doesn't follow the link, so this tells whether the link itself is gone. The
    // member is then looked up through the original prefix to show that the target was left alone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_TRUE(std::filesystem::exists(member(0)));
}

TEST_F(DiskArrayTest, ArgumentAssertions) {
    bool flag = false;
    // Apart from the first argument the values match a create that succeeds in other tests, so it
    // is the first argument that is refused.
    EXPECT_ASSERTION((void)tl_disk_array_create("ABCDE", prefix_.c_str(), ".dat", nullptr, 2, 1, kBlock, 0, &flag,
                                                log_),
                     "Invalid arguments.");
    EXPECT_ASSERTION((void)tl_disk_array_create("", prefix_.c_str(), ".dat", nullptr, 2, 1, kBlock, 0, &flag, log_),
                     "Invalid arguments.");
    EXPECT_ASSERTION((void)tl_disk_array_create(nullptr, prefix_.c_str(), ".dat", nullptr, 0, 1, kBlock, 0, &flag,
                                                log_),
                     "Not enough files.");
    // A single file leaves nothing to rotate over, so a run length of 2 is refused.
    EXPECT_ASSERTION((void)tl_disk_array_open(&array_, nullptr, prefix_.c_str(), ".dat", 1, 2, kBlock, 0, false,
                                              nullptr, &flag, log_),
                     "blocks_per_run can't be set if max_file_count is 1");
    EXPECT_ASSERTION((void)tl_disk_array_open(&array_, nullptr, prefix_.c_str(), ".dat", 257, 1, kBlock, 0, false,
                                              nullptr, &flag, log_),
                     "Maximum files greater than allowed.");
    EXPECT_ASSERTION((void)tl_disk_array_open(nullptr, nullptr, prefix_.c_str(), ".dat", 2, 1, kBlock, 0, false,
                                              nullptr, &flag, log_),
                     "NULL handle.");
    EXPECT_ASSERTION(tl_disk_array_check(nullptr, TL_CHECK_LIGHT), "NULL.");
}

TEST_F(DiskArrayTest, CreateReservesWholeRuns) {
    bool made = false;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_create(nullptr, prefix_.c_str(), ".dat", nullptr, 3, 2, kBlock, 10, &made,
                                                 log_)));
    EXPECT_TRUE(made);
    EXPECT_FALSE(open(3, 2));
    // Asking for 10 blocks up front doesn't lengthen the members: the files are empty and the
    // count stays 0 until something is written.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(file_bytes(member(i)).empty()) << i;
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 0u);
}

TEST_F(DiskArrayTest, DamagedBlockIsQuarantinedWithItsRun) {
    create(2, 2);
    open(2, 2);
    std::vector<uint8_t> data(12 * kBlock);
    for (uint64_t l = 0; l < 12; ++l)
        std::fill(data.begin() + l * kBlock, data.begin() + (l + 1) * kBlock, static_cast<uint8_t>(l + 1));
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 12, data.data())));
    // Damage logical block 5 (member 0, file block 3) on disk.
    {
        // Opened for both reading and writing so that the file isn't truncated. Only byte 7 of
        // file block 3 changes, from the tag 6 to 0xBD.
        std::fstream file(member(0), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(3 * kBlock + 7);
        file.put(static_cast<char>(0xBD));
    }
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(tl_test::ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 20, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(tl_test::ok(tl_quarantine_event_create(quarantine, log_, "index damage", &event)));
    const std::string directory = tl_file_path_get(&event->directory);

    // Logical block, the member's blocks attached (one before the run, the run and one
    // after it, clipped to the member's data) and the block's place among them.
    struct {
        // Block 5 is in run 2, at file blocks 2 and 3 of member 0, so file blocks 1 to 4 are
        // attached and file block 3 is at place 3 - 1 = 2. Block 9 is file block 5, the member's
        // last, so nothing can follow and the range stops at 5.
        uint64_t block;
        uint32_t file;
        uint64_t first;
        uint64_t last;
        uint64_t skip;
    } cases[] = {{5, 0, 1, 4, 2}, {0, 0, 0, 2, 0}, {9, 0, 3, 5, 2}, {7, 1, 1, 4, 2}};
    // Attachments are numbered from 00 in the order of the calls, and each leaves a .dat file with
    // the blocks and a .txt file with the description.
    int capture = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        ASSERT_TRUE(tl_test::ok(tl_disk_array_quarantine_block(array_, event, c.block, "Bad entry.", log_)));
        char name[16];
        snprintf(name, sizeof name, "%02d-attach", capture++);
        std::vector<uint8_t> attached = file_bytes(directory + name + ".dat");
        std::vector<uint8_t> source = file_bytes(member(c.file));
        ASSERT_EQ(attached.size(), (c.last - c.first + 1) * kBlock);
        EXPECT_TRUE(std::equal(attached.begin(), attached.end(), source.begin() + c.first * kBlock));
        // The extraction command picks the block as it lies on disk.
        uint64_t at = 0;
        // The byte offset the array gives must agree with first plus skip, as the extraction
        // command counts whole blocks from the start of the attachment.
        EXPECT_EQ(tl_disk_array_locate_block(array_, c.block, &at), c.file);
        EXPECT_TRUE(std::equal(attached.begin() + c.skip * kBlock, attached.begin() + (c.skip + 1) * kBlock,
                               source.begin() + at));
        std::vector<uint8_t> text = file_bytes(directory + name + ".txt");
        std::string description = "Bad entry.\nBlocks " + std::to_string(c.first) + " through " +
                                  std::to_string(c.last) + " of size 512 from file " + member(c.file) +
                                  "\nCommand to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=512 "
                                  "count=1 skip=" + std::to_string(c.skip);
        EXPECT_EQ(std::string(text.begin(), text.end()),
                  "Attaching \"" + description + "\" for event \"index damage\".\n");
    }
    // The damaged byte travelled with block 5.
    std::vector<uint8_t> first = file_bytes(directory + "00-attach.dat");
    // Block 5 was attached first and lies two blocks in, so its damaged byte is at 2 * 512 + 7.
    EXPECT_EQ(first[2 * kBlock + 7], 0xBD);
    // The event was created from the quarantine, so it is destroyed first.
    tl_quarantine_event_destroy(event, log_, nullptr);
    tl_quarantine_destroy(quarantine);
}

}  // namespace

}  // namespace tl_disk_array_test
