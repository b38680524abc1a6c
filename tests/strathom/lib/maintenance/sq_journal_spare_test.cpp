#include "maintenance/sq_journal_spare.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plat_file.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "support/file_faults.h"

namespace sq_journal_spare_test {

namespace {

using tl_test::ok;
using tl_test::read_file;
using tl_test::write_file;

class JournalSpare : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        path_ = path("0000.dat");
        temporary_ = path_ + ".tmp";
    }
    void TearDown() override {
        sq_journal_spare_close(&spare_, temporary_.c_str());
        TempDirTest::TearDown();
    }
    errstack_t *write(const std::vector<uint8_t> &bytes) {
        return sq_journal_spare_write(&spare_, nullptr, nullptr, temporary_.c_str(), path_.c_str(), bytes.data(),
                                      static_cast<uint32_t>(bytes.size()));
    }
    errstack_t *move(bool check) {
        return sq_journal_spare_move(&spare_, nullptr, nullptr, temporary_.c_str(), path_.c_str(), true, check);
    }
    // One whole write: the file, the exchange, the directory.
    void put(const std::vector<uint8_t> &bytes) {
        ASSERT_TRUE(ok(write(bytes)));
        ASSERT_TRUE(ok(move(false)));
        ASSERT_TRUE(plat_file_sync_parent(path_.c_str()));
        sq_journal_spare_moved(&spare_, true);
    }

    sq_journal_spare_t spare_;
    std::string path_, temporary_;
};

const std::vector<uint8_t> kOld(1024, 0x0A), kNew(1536, 0x0B), kNewer(512, 0x0C);

// The journal and its temporary file swap names: each write goes in place into the file
// that held the journal before last, which is cut when longer.
TEST_F(JournalSpare, WritesAlternateBetweenTwoFiles) {
    write_file(path_, kOld);
    put(kNew);
    EXPECT_EQ(read_file(path_), kNew);
    EXPECT_EQ(read_file(temporary_), kOld);
    const uint64_t opens = plat_file_test_calls(PLAT_FILE_OP_OPEN);
    put(kNewer);  // the temporary file's descriptor is not known yet: made afresh
    put(kOld);
    put(kNewer);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_OPEN) - opens, 1u);
    EXPECT_EQ(read_file(path_), kNewer);
    EXPECT_EQ(read_file(temporary_), kOld);
    // Released between writes: the temporary file is opened again and written in place.
    sq_journal_spare_release(&spare_);
    const uint64_t truncations = plat_file_test_calls(PLAT_FILE_OP_TRUNCATE);
    put(kNewer);  // over the 1024 bytes of kOld: cut
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_TRUNCATE) - truncations, 1u);
    EXPECT_EQ(read_file(path_), kNewer);
    EXPECT_EQ(read_file(temporary_), kNewer);
    sq_journal_spare_close(&spare_, temporary_.c_str());
    EXPECT_FALSE(std::filesystem::exists(temporary_));
    EXPECT_EQ(read_file(path_), kNewer);
}

// A move run again (a collector in a forked child repeats what the parent's thread did)
// finds the written file in place and swaps nothing back; without the check a second
// exchange would.
TEST_F(JournalSpare, AMoveRunAgainDoesNotSwapBack) {
    write_file(path_, kOld);
    put(kNew);
    ASSERT_TRUE(ok(write(kNewer)));
    ASSERT_TRUE(ok(move(true)));
    EXPECT_EQ(spare_.moved, SQ_JOURNAL_SPARE_EXCHANGED);
    const uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
    ASSERT_TRUE(ok(move(true)));  // the second run
    EXPECT_EQ(spare_.moved, SQ_JOURNAL_SPARE_FOUND);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME), renames);
    EXPECT_EQ(read_file(path_), kNewer);
    sq_journal_spare_moved(&spare_, true);
    put(kOld);  // the temporary path is made afresh after a found move
    EXPECT_EQ(read_file(path_), kOld);
    EXPECT_EQ(read_file(temporary_), kNewer);
}

// After a name change whose directory sync failed the temporary path may name the
// journal after a crash: the next write syncs the directory before it touches the file,
// and fails without touching it when that sync fails.
TEST_F(JournalSpare, AnUnsureExchangeIsSyncedBeforeTheFileIsWritten) {
    write_file(path_, kOld);
    put(kNew);
    put(kNewer);
    ASSERT_TRUE(ok(write(kOld)));
    ASSERT_TRUE(ok(move(false)));
    sq_journal_spare_moved(&spare_, false);  // its directory sync failed
    EXPECT_TRUE(spare_.unsure);
    const auto before = read_file(temporary_);
    errstack_t *error = tl_test::while_failing(PLAT_FILE_OP_SYNC, EIO, 0, 1, [&] { return write(kNew); });
    EXPECT_FALSE(ok(error));
    EXPECT_EQ(read_file(temporary_), before);
    EXPECT_TRUE(spare_.unsure);
    const uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(write(kNew)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, 2u);  // the directory, then the file
    EXPECT_FALSE(spare_.unsure);
    // An unsure state is left behind at the close: the next load deletes the file.
    sq_journal_spare_moved(&spare_, true);
    spare_.unsure = true;
    sq_journal_spare_close(&spare_, temporary_.c_str());
    EXPECT_TRUE(std::filesystem::exists(temporary_));
}

// With no journal yet there is nothing to exchange with: the file is renamed.
TEST_F(JournalSpare, TheFirstJournalIsRenamedIntoPlace) {
    ASSERT_TRUE(ok(write(kNew)));
    ASSERT_TRUE(ok(move(false)));
    EXPECT_EQ(spare_.moved, SQ_JOURNAL_SPARE_RENAMED);
    EXPECT_FALSE(spare_.exchange_refused);
    sq_journal_spare_moved(&spare_, false);
    EXPECT_FALSE(spare_.unsure);  // nothing was left at the temporary path
    EXPECT_EQ(read_file(path_), kNew);
    EXPECT_FALSE(std::filesystem::exists(temporary_));
}

// A symbolic link put at the temporary path is never written through.
TEST_F(JournalSpare, ALinkAtTheTemporaryPathIsNeverWrittenThrough) {
    const std::string target = path("target");
    write_file(target, {1, 2, 3});
    std::filesystem::create_symlink(target, temporary_);
    EXPECT_FALSE(ok(write(kNew)));
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace

}  // namespace sq_journal_spare_test
