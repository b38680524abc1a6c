/*
 * Exercises a bitmap kept on disk as fixed-length runs: one file holds the runs with a 16-byte
 * digest after the bits of each, and a companion file holds one 8-byte set-bit count per run plus
 * its own digest. The tests write runs through an in-memory bitmap, close, sometimes damage a file
 * directly, then reopen and compare counts and bits. Sizes follow from that layout: a 64-bit run
 * takes 8 + 16 = 24 data bytes and 8 count bytes. Opening is where the repairs happen, so damage
 * to the counts or to the file's tail is done between a close and the next open.
 */
#include "storage/tl_disk_bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/errstack.h"
#include "bits/tl_bitmap.h"
#include "platform/plat_file.h"
#include "storage/tl_array_file.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace tl_disk_bitmap_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using ::testing::HasSubstr;

// Gives the tests a bitmap in a temporary directory and direct access to its two files. Tests
// close what they open themselves, since no teardown here does it.
class DiskBitmapTest : public tl_test::TempDirTest {
protected:
    // Opens the bitmap "bm" with run length `bits`.
    tl_disk_bitmap_t *open(uint64_t bits, bool default_value, bool *created = nullptr) {
        // Stays null if the create call fails. The expectation below does not stop the test, so a
        // caller that uses the pointer at once relies on the create having worked.
        tl_disk_bitmap_t *bitmap = nullptr;
        bool made = false, trimmed = false;
        uint64_t bytes = 0;
        EXPECT_TRUE(ok(tl_disk_bitmap_create(name().c_str(), bits, default_value, false, nullptr, nullptr, &bitmap,
                                             &made, &trimmed, &bytes)));
        // The trimmed flag is not handed back, which is why the test for a partial last run calls
        // the create function directly.
        if (created != nullptr)
            *created = made;
        // A new bitmap has no runs, so its 16 bytes are the digest of an empty counts file. The
        // size is checked for new bitmaps alone.
        if (made) {
            EXPECT_EQ(bytes, 16u);
        }
        return bitmap;
    }
    void close(tl_disk_bitmap_t *bitmap) { EXPECT_TRUE(ok(tl_disk_bitmap_destroy(bitmap, nullptr, nullptr))); }
    std::string name() const { return path("bm"); }
    std::string data() const { return path("bm.dat"); }
    std::string counts() const { return path("bm_counts.dat"); }

    static void patch(const std::string &file, uint64_t offset, char byte) {
        // Opening for both input and output keeps the rest of the file. With output alone the
        // stream would truncate it, and the test would see a short file instead of one changed
        // byte.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(byte);
    }
    static void write_file(const std::string &file, const std::string &bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the caller opens the bitmap again.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
};

TEST_F(DiskBitmapTest, NewBitmapGrowsDefaultRunsOnRead) {
    bool created = false;
    tl_disk_bitmap_t *bitmap = open(32768, false, &created);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_TRUE(created);
    // 32768 bits are 4096 bytes, and the 16-byte digest makes 4112. The run_bits call below goes
    // the other way, and gives 0 for a block too small to hold even the digest.
    EXPECT_EQ(tl_array_file_get_block_size(bitmap->data), 4112u);
    EXPECT_EQ(tl_disk_bitmap_run_bits(4112), 32768u);
    EXPECT_EQ(tl_disk_bitmap_run_bits(15), 0u);
    EXPECT_EQ(tl_disk_bitmap_get_run_count(bitmap), 0u);
    EXPECT_EQ(tl_disk_bitmap_get_disk_size(bitmap), 16u);

    tl_bitmap_t *run = tl_bitmap_create(32768);
    // A stray bit is set beforehand so that the count of 0 after the read proves the buffer was
    // overwritten with the default, not merely left as created.
    tl_bitmap_set_bit(run, 5);
    uint64_t grown = 0;
    EXPECT_TRUE(ok(tl_disk_bitmap_read_run(bitmap, run, 3, nullptr, nullptr, &grown)));
    // Reading run 3 of an empty bitmap creates runs 0 to 3. Each adds 4112 data bytes and an
    // 8-byte count, so growth is 4 * 4120 = 16480; with the 16-byte counts digest the disk size
    // becomes 16496.
    EXPECT_EQ(grown, 4u * 4120u);
    EXPECT_EQ(tl_bitmap_count_set(run), 0u);
    EXPECT_EQ(tl_disk_bitmap_get_run_count(bitmap), 4u);
    EXPECT_EQ(tl_disk_bitmap_get_disk_size(bitmap), 4u * 4112u + 4u * 8u + 16u);
    EXPECT_TRUE(ok(tl_disk_bitmap_read_run(bitmap, run, 3, nullptr, nullptr, &grown)));
    // The second read finds run 3 present, so the growth must be set back to 0 rather than keep
    // the 16480 of the call before.
    EXPECT_EQ(grown, 0u);
    tl_bitmap_destroy(run);
    close(bitmap);
    EXPECT_EQ(std::filesystem::file_size(counts()), 4u * 8u + 16u);
}

TEST_F(DiskBitmapTest, DefaultSetRunsAndCountsPersist) {
    tl_disk_bitmap_t *bitmap = open(64, true);
    tl_bitmap_t *run = tl_bitmap_create(64);
    // The first and last bits of the run are used, so a slip at either end of the 64 bits would
    // show in the count or after the reopen.
    tl_bitmap_set_bit(run, 0);
    tl_bitmap_set_bit(run, 63);
    uint64_t grown = 0;
    EXPECT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 0, nullptr, &grown)));
    // A write does not report the run it appends itself, just the default runs it has to put in
    // front. The read of run 1 below does include that run: 8 bits bytes, 16 digest bytes and 8
    // count bytes, 32 in all.
    EXPECT_EQ(grown, 0u);
    EXPECT_TRUE(ok(tl_disk_bitmap_read_run(bitmap, run, 1, nullptr, nullptr, &grown)));
    EXPECT_EQ(grown, 8u + 16u + 8u);
    EXPECT_EQ(tl_bitmap_count_set(run), 64u);
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 1), 64u);
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 0), 2u);
    // A run past the end counts 0 even though the default here is all bits set, because a run that
    // does not exist yet has no count and asking does not create it.
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 9), 0u);
    // Writing run 4 fills runs 2 and 3 with the default.
    EXPECT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 4, nullptr, &grown)));
    EXPECT_EQ(grown, 2u * 32u);
    close(bitmap);

    // Starts as true so that the check below fails if the open leaves the flag unset.
    bool created = true;
    bitmap = open(64, true, &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(tl_disk_bitmap_get_run_count(bitmap), 5u);
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 0), 2u);
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 3), 64u);
    EXPECT_TRUE(ok(tl_disk_bitmap_read_run(bitmap, run, 0, nullptr, nullptr, &grown)));
    EXPECT_TRUE(tl_bitmap_test_bit(run, 0));
    EXPECT_TRUE(tl_bitmap_test_bit(run, 63));
    EXPECT_FALSE(tl_bitmap_test_bit(run, 1));
    tl_bitmap_destroy(run);
    close(bitmap);
}

TEST_F(DiskBitmapTest, FlippedByteIsReportedAndRepairedByRebuild) {
    tl_disk_bitmap_t *bitmap = open(64, false);
    tl_bitmap_t *run = tl_bitmap_create(64);
    // The last argument is a length, so bits 0 to 9 are set and the count is 10. The byte patched
    // later lies outside them.
    tl_bitmap_set_range(run, 0, 10);
    uint64_t grown = 0;
    for (uint64_t n = 0; n < 3; ++n)
        ASSERT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, n, nullptr, &grown)));
    // The runs have to be in the file before it is patched from outside, otherwise a later write
    // could replace the changed byte.
    ASSERT_TRUE(ok(tl_disk_bitmap_flush(bitmap, nullptr, nullptr)));
    patch(data(), 2 * 24 + 3, 0x55);  // a byte inside run 2's bits
    errstack_t *error = tl_disk_bitmap_read_run(bitmap, run, 2, nullptr, nullptr, &grown);
    expect_error(error, 50014,
                 {"Disk bitmap \"" + data() + "\" run 2 is corrupt with \"checksum mismatch\"."});

    // The engine wrapper maps the code and names its site.
    error = sq_wrap_disk_bitmap_read_run(nullptr, nullptr, "1234ABCD", bitmap, run, 2, &grown);
    expect_error(error, 6, {"Disk bitmap \"" + data() + "\" run 2 is corrupt with \"checksum mismatch\".",
                            "Internal reference #1234ABCD."});
    close(bitmap);

    // Without a counts file the open has to count the bits of the runs themselves. That pass meets
    // the bad digest of run 2 and resets the run, while the intact run 0 keeps its 10.
    std::filesystem::remove(counts());
    bitmap = open(64, false);
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 0), 10u);
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 2), 0u);  // reset to the default
    EXPECT_TRUE(ok(tl_disk_bitmap_read_run(bitmap, run, 2, nullptr, nullptr, &grown)));
    EXPECT_EQ(tl_bitmap_count_set(run), 0u);
    tl_bitmap_destroy(run);
    close(bitmap);
}

TEST_F(DiskBitmapTest, DamagedCountsFilesAreRebuilt) {
    tl_disk_bitmap_t *bitmap = open(64, false);
    tl_bitmap_t *run = tl_bitmap_create(64);
    // Sets bits 8 to 14. Writing them as run 1 of an empty bitmap also creates run 0 with the
    // default, so the right counts are 0 and 7.
    tl_bitmap_set_range(run, 8, 7);
    uint64_t grown = 0;
    ASSERT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 1, nullptr, &grown)));
    close(bitmap);

    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"20 bytes, not a multiple of 8", std::string(20, '\0')},
        {"empty", ""},
        {"shorter than a digest", std::string(8, 'x')},
        {"digest mismatch", std::string(16 + 16, '\x01')},
        // Claims far more counts than there are runs: refused before it is read.
        {"more counts than runs", std::string(16 + 8 * 4096, '\x7f')},
    };
    // Every case must end in the same counts, recomputed from the untouched data file. The digest
    // mismatch case has the correct size of 32 bytes, so nothing but its content can give it away.
    for (const Case &c : cases) {
        write_file(counts(), c.bytes);
        bitmap = open(64, false);
        ASSERT_NE(bitmap, nullptr) << c.what;
        EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 0), 0u) << c.what;
        EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 1), 7u) << c.what;
        EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 2), 0u) << c.what;
        close(bitmap);
        // After the close the file is back to two counts and a digest, 32 bytes, whatever length
        // the damaged one had. The next case therefore starts from a sound bitmap.
        EXPECT_EQ(std::filesystem::file_size(counts()), 2u * 8u + 16u) << c.what;
    }
    tl_bitmap_destroy(run);
}

TEST_F(DiskBitmapTest, PartialLastRunIsTrimmed) {
    tl_disk_bitmap_t *bitmap = open(64, false);
    tl_bitmap_t *run = tl_bitmap_create(64);
    uint64_t grown = 0;
    ASSERT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 1, nullptr, &grown)));
    close(bitmap);
    // Two runs take 48 bytes, so this lengthens the file to 53 and leaves 5 bytes of a third run.
    // The open must cut those off and keep both whole runs.
    std::filesystem::resize_file(data(), 2 * 24 + 5);

    tl_disk_bitmap_t *reopened = nullptr;
    bool created = true, trimmed = false;
    uint64_t bytes = 1;
    ASSERT_TRUE(ok(tl_disk_bitmap_create(name().c_str(), 64, false, false, nullptr, nullptr, &reopened, &created,
                                         &trimmed, &bytes)));
    EXPECT_FALSE(created);
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(tl_disk_bitmap_get_run_count(reopened), 2u);
    EXPECT_TRUE(ok(tl_disk_bitmap_truncate(reopened, 1, nullptr)));
    EXPECT_EQ(tl_disk_bitmap_get_run_count(reopened), 1u);
    tl_bitmap_destroy(run);
    close(reopened);
}

TEST_F(DiskBitmapTest, Rename) {
    uint64_t bytes = 0;
    ASSERT_TRUE(ok(tl_disk_bitmap_create_files(name().c_str(), nullptr, nullptr, &bytes)));
    EXPECT_EQ(bytes, 16u);
    std::string other = path("other");
    ASSERT_TRUE(ok(tl_disk_bitmap_create_files(other.c_str(), nullptr, nullptr, &bytes)));
    // Preset to true, so the refused rename has to clear it. A refusal must also leave the source
    // files in place.
    bool renamed = true;
    expect_error(tl_disk_bitmap_rename(name().c_str(), other.c_str(), nullptr, nullptr, true, &renamed), -1,
                 {"Disk bitmaps [" + name() + "] and [" + other + "] both exist."});
    EXPECT_FALSE(renamed);
    EXPECT_TRUE(std::filesystem::exists(data()));

    ASSERT_TRUE(ok(tl_disk_bitmap_delete_files(other.c_str())));
    EXPECT_FALSE(std::filesystem::exists(path("other.dat")));
    ASSERT_TRUE(ok(tl_disk_bitmap_rename(name().c_str(), other.c_str(), nullptr, nullptr, true, &renamed)));
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(std::filesystem::exists(path("other_counts.dat")));
    bool present = true;
    ASSERT_TRUE(ok(tl_disk_bitmap_exists(name().c_str(), nullptr, nullptr, &present)));
    EXPECT_FALSE(present);
    std::string none = path("none");
    expect_error(tl_disk_bitmap_rename(none.c_str(), name().c_str(), nullptr, nullptr, true, &renamed), -1,
                 {"No disk bitmap named [" + none + "] or [" + name() + "] exists."});
}

// A flush or sync whose counts did not change since their last write leaves the counts
// file alone: no write and no sync of it (a store's commit flushes every flag's bitmap).
// A changed count is written, and what was written is what a reopen reads.
TEST_F(DiskBitmapTest, CountsFileIsWrittenOnlyWhenACountChanged) {
    tl_disk_bitmap_t *bitmap = open(64, false);
    tl_bitmap_t *run = tl_bitmap_create(64);
    tl_bitmap_set_bit(run, 3);
    uint64_t grown = 0;
    ASSERT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 0, nullptr, &grown)));
    // Brings both files up to date first, so that the call counts taken next start from a state
    // with nothing left to write or sync.
    ASSERT_TRUE(ok(tl_disk_bitmap_sync(bitmap, nullptr, nullptr)));

    // Nothing changed: no write at all, and (nothing written since the last sync) no sync.
    uint64_t writes = plat_file_test_calls(PLAT_FILE_OP_WRITE);
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    EXPECT_TRUE(ok(tl_disk_bitmap_flush(bitmap, nullptr, nullptr)));
    EXPECT_TRUE(ok(tl_disk_bitmap_sync(bitmap, nullptr, nullptr)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_WRITE), writes);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);

    // Other bits, the same count: the run is written, the counts are not (any write
    // would fail here), and only the data file is synced.
    tl_bitmap_clear_bit(run, 3);
    tl_bitmap_set_bit(run, 4);
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 0, nullptr, &grown)));
    // Pushes the run out while writes still work. After this a counts write is the one thing the
    // injected failure could hit, so a successful sync shows that none was tried.
    ASSERT_TRUE(ok(tl_array_file_flush(bitmap->data)));
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1000, 0);
    errstack_t *error = tl_disk_bitmap_sync(bitmap, nullptr, nullptr);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    EXPECT_TRUE(ok(error));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs + 1);

    // A changed count is written: with writes failing the flush reports it, and once
    // they work again the count reaches the disk.
    tl_bitmap_set_bit(run, 9);
    ASSERT_TRUE(ok(tl_disk_bitmap_write_run(bitmap, run, 0, nullptr, &grown)));
    ASSERT_TRUE(ok(tl_array_file_flush(bitmap->data)));
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1000, 0);
    error = tl_disk_bitmap_flush(bitmap, nullptr, nullptr);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    EXPECT_FALSE(ok(error));
    // The failed flush must leave the counts marked as changed; if it had marked them written,
    // this sync would skip them.
    EXPECT_TRUE(ok(tl_disk_bitmap_sync(bitmap, nullptr, nullptr)));
    tl_bitmap_destroy(run);
    close(bitmap);

    bitmap = open(64, false);
    // Bits 4 and 9 are set by now, giving 2. A count lost in the failed flush would read as 1.
    EXPECT_EQ(tl_disk_bitmap_get_count(bitmap, 0), 2u);
    close(bitmap);
}

TEST_F(DiskBitmapTest, Misuse) {
    using tl_test::assertion_of;
    tl_disk_bitmap_t *bitmap = nullptr;
    bool created = false, trimmed = false;
    uint64_t bytes = 0;
    EXPECT_THAT(assertion_of([&] {
                    (void)tl_disk_bitmap_create(name().c_str(), 12, false, false, nullptr, nullptr, &bitmap,
                                                &created, &trimmed, &bytes);
                }),
                HasSubstr("run_length not byte aligned."));
    // 0x800000000 bits are 2^32 bytes, one more than 32 bits can hold. The next case is 0xFFFFFFFF
    // bytes, which fits alone but not once the 16 digest bytes are added.
    EXPECT_THAT(assertion_of([&] {
                    (void)tl_disk_bitmap_create(name().c_str(), 0x800000000ull, false, false, nullptr, nullptr,
                                                &bitmap, &created, &trimmed, &bytes);
                }),
                HasSubstr("run_length too large."));
    // R + 16 must fit the array file's 32-bit block size.
    EXPECT_THAT(assertion_of([&] {
                    (void)tl_disk_bitmap_create(name().c_str(), 0x7FFFFFFF8ull, false, false, nullptr, nullptr,
                                                &bitmap, &created, &trimmed, &bytes);
                }),
                HasSubstr("run_length too large."));
    bitmap = open(64, false);
    // Twice the run length of the bitmap opened above, to show that a buffer must match the run
    // size exactly.
    tl_bitmap_t *wrong = tl_bitmap_create(128);
    uint64_t grown = 0;
    EXPECT_THAT(assertion_of([&] { (void)tl_disk_bitmap_read_run(bitmap, wrong, 0, nullptr, nullptr, &grown); }),
                HasSubstr("Bitmap wrong size."));
    EXPECT_THAT(assertion_of([&] { (void)tl_disk_bitmap_write_run(bitmap, nullptr, 0, nullptr, &grown); }),
                HasSubstr("Bitmap is NULL."));
    tl_bitmap_destroy(wrong);
    close(bitmap);
}

}  // namespace

}  // namespace tl_disk_bitmap_test
