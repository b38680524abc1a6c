/*
 * Exercises replacing a file by staging the new bytes in "<path>.new", syncing them, renaming the
 * stage over the target and syncing the directory. The fixture derives both paths from its
 * temporary directory, and the tests go through replace() and then compare the target's contents,
 * the stage's absence and the report. Failures are produced by arming a fault on one platform file
 * operation. An armed fault outlasts the call that arms it, so it has to be cleared before later
 * file work can be relied on.
 */
#include "files/tl_safe_replace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/errstack.h"
#include "lib_tellumar_c/files/files_fixture.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"

namespace tl_safe_replace_test {

using files_test::entries;
using files_test::expect_error;
using files_test::ok;

namespace {

class SafeReplaceTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();  // the temporary directory exists from here on
        target_ = path("states.dat");
        staged_ = target_ + ".new";
    }
    void TearDown() override {
        // Disarms the four operations these tests can fail, before the base class cleans up.
        // DirectorySyncFailureAfterTheRename leaves its fault to be cleared here.
        for (plat_file_op op : {PLAT_FILE_OP_OPEN, PLAT_FILE_OP_WRITE, PLAT_FILE_OP_SYNC, PLAT_FILE_OP_RENAME})
            plat_file_test_fail(op, 0, 0, 0, 0);
        FilesTest::TearDown();
    }

    // Returns the error stack, null on success. The target is read at call time, so a test may
    // point target_ elsewhere first; staged_ does not follow such a change.
    errstack_t *replace(const std::string &bytes, tl_safe_replace_report_t *report = nullptr) {
        return tl_safe_replace(target_.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), report);
    }

    std::string target_;
    std::string staged_;
};

TEST_F(SafeReplaceTest, CreatesAndReplaces) {
    tl_safe_replace_report_t report{};
    ASSERT_TRUE(ok(replace("first", &report)));
    EXPECT_EQ(get(target_), "first");
    EXPECT_EQ(report.written, 5u);
    EXPECT_TRUE(report.renamed);
    EXPECT_FALSE(exists(staged_));

    // A longer "<path>.new" left by an earlier crash is emptied, not overwritten in part.
    put(staged_, std::string(100, 'x'));
    ASSERT_TRUE(ok(replace("second", nullptr)));
    // Without the emptying, the six new bytes would be followed by 94 of the 100 old 'x'
    // characters.
    EXPECT_EQ(get(target_), "second");
    EXPECT_FALSE(exists(staged_));

    ASSERT_TRUE(ok(replace("", &report)));
    EXPECT_EQ(get(target_), "");
    EXPECT_TRUE(exists(target_));
    // The report still held 5 from the first call, so 0 shows that it is filled in anew.
    EXPECT_EQ(report.written, 0u);
}

TEST_F(SafeReplaceTest, SyncsTheDataAndTheDirectory) {
    put(target_, "old");
    // The counters run on across calls, so the test compares differences, with the starting values
    // taken after put().
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
    ASSERT_TRUE(ok(replace("new")));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, 2u);  // the file, then its directory
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, 1u);
}

// Every failure before the rename completes leaves the old file and no "<path>.new".
TEST_F(SafeReplaceTest, FailureKeepsTheOldFile) {
    const std::string bytes(1000, 'n');
    struct Case {
        plat_file_op op;
        int error;
        uint32_t partial;
        int32_t code;
        uint32_t written;
        // Expected true in the rename row although the target keeps its old contents: it tells
        // that the rename was reached, not that it succeeded.
        bool renamed;
        std::string last;
    };
    // Built inside the test because the messages contain paths that exist only after SetUp().
    const Case cases[] = {
        {PLAT_FILE_OP_OPEN, EACCES, 0, TL_ERROR_GENERAL, 0, false, "Error opening file \"" + staged_ + "\"."},
        {PLAT_FILE_OP_WRITE, EIO, 100, TL_ERROR_GENERAL, 100, false,
         "Error writing file - intended to write 1000 bytes but wrote 100 bytes to file \"" + staged_ + "\"."},
        {PLAT_FILE_OP_WRITE, ENOSPC, 0, TL_ERROR_DISK_FULL, 0, false, "Error writing to file \"" + staged_ + "\"."},
        {PLAT_FILE_OP_SYNC, EIO, 0, TL_ERROR_GENERAL, 1000, false, "Error syncing file \"" + staged_ + "\"."},
        {PLAT_FILE_OP_RENAME, EACCES, 0, TL_ERROR_GENERAL, 1000, true,
         "Error renaming file from \"" + staged_ + "\" to \"" + target_ + "\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        put(target_, "old contents");
        plat_file_test_fail(c.op, c.error, 0, 1, c.partial);
        tl_safe_replace_report_t report{};
        errstack_t *error = replace(bytes, &report);
        // Disarmed before the first assertion, so neither an early exit nor the file checks below
        // run with the fault set.
        plat_file_test_fail(c.op, 0, 0, 0, 0);
        ASSERT_NE(error, nullptr);
        if (c.op == PLAT_FILE_OP_RENAME) {
            EXPECT_EQ(entries(error).at(entries(error).size() - 2), "Internal reference #5BD2D47A.");
        }
        expect_error(error, c.code, {c.last});
        EXPECT_EQ(report.written, c.written);
        EXPECT_EQ(report.renamed, c.renamed);
        EXPECT_EQ(get(target_), "old contents");
        EXPECT_FALSE(exists(staged_));
    }
}

// The rename itself happened; only making it durable failed. The new bytes are in
// place and reported as not durable.
TEST_F(SafeReplaceTest, DirectorySyncFailureAfterTheRename) {
    put(target_, "old");
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 1, 1, 0);  // the file's sync passes
    tl_safe_replace_report_t report{};
    // The text is the same as for a failed rename; only the target's contents tell the two cases
    // apart.
    expect_error(replace("new", &report), TL_ERROR_GENERAL,
                 {"Error renaming file from \"" + staged_ + "\" to \"" + target_ + "\"."});
    EXPECT_TRUE(report.renamed);
    EXPECT_EQ(get(target_), "new");
    EXPECT_FALSE(exists(staged_));
}

TEST_F(SafeReplaceTest, MissingDirectoryIsAnError) {
    target_ = path("absent/states.dat");
    // The expected name is built from target_, since staged_ still names the stage in the existing
    // directory.
    expect_error(replace("x"), TL_ERROR_NOT_FOUND, {"Error opening file \"" + target_ + ".new\"."});
    EXPECT_FALSE(exists(target_));
}

TEST_F(SafeReplaceTest, NullPathAsserts) {
    // Called directly because replace() passes target_.c_str(), which cannot be null.
    EXPECT_ASSERTION((void)tl_safe_replace(nullptr, "x", 1, nullptr), "NULL path.");
}

}  // namespace

}  // namespace tl_safe_replace_test
