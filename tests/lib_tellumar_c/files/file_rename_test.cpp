/*
 * Drives file_rename on real files and directories: plain moves and replacements, names and kinds
 * it refuses, the longest path it takes, and the copy it makes when a move would cross file
 * systems. The calls go through rename_entry, which passes a name as pointer and length. The
 * crossing is simulated by arming one EXDEV failure in the platform layer, and that setting
 * outlives a call, so TearDown clears it. Besides the returned error, the tests look at which
 * names exist afterwards.
 */
#include "files/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "lib_tellumar_c/files/files_fixture.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"

namespace file_rename_test {

using files_test::expect_error;
using files_test::ok;

namespace {

namespace fs = std::filesystem;

class FileRenameTest : public files_test::FilesTest {
protected:
    void TearDown() override {
        // All zeros disarm the rename failure, so one that a test armed and did not use up cannot
        // reach the next test.
        plat_file_test_fail(PLAT_FILE_OP_RENAME, 0, 0, 0, 0);
        FilesTest::TearDown();
    }

    static errstack_t *rename_entry(const std::string &from, const std::string &to, ft_k kind) {
        // Pointer and length keep a NUL inside the name visible to file_rename. A C string would
        // end at it, and the refusal could not be tested.
        return file_rename(from.data(), from.size(), to.data(), to.size(), kind);
    }
};

TEST_F(FileRenameTest, RenamesFilesAndDirectories) {
    put(path("a"), "data");
    put(path("b"), "old");
    EXPECT_TRUE(ok(rename_entry(path("a"), path("b"), FT_FILE)));  // replaces
    EXPECT_FALSE(exists(path("a")));
    EXPECT_EQ(get(path("b")), "data");
    // The inner directory shows that a directory moves with what is in it.
    fs::create_directories(path("d/e"));
    EXPECT_TRUE(ok(rename_entry(path("d"), path("f"), FT_DIRECTORY)));
    EXPECT_TRUE(fs::is_directory(path("f/e")));
    // Same name: nothing done. Other letter case is another name here.
    EXPECT_TRUE(ok(rename_entry(path("b"), path("b"), FT_FILE)));
    // B does not exist yet, so this is a real move and the lower-case name is gone afterwards.
    EXPECT_TRUE(ok(rename_entry(path("b"), path("B"), FT_FILE)));
    EXPECT_TRUE(exists(path("B")));
    EXPECT_FALSE(exists(path("b")));
}

TEST_F(FileRenameTest, Refusals) {
    put(path("a"), "x");
    std::string old_name = path("a");
    // The NUL is counted in the length. The expected messages show the name without it, because
    // printing stops there.
    std::string with_nul = path("n") + std::string(1, '\0');
    expect_error(rename_entry(with_nul, old_name, FT_FILE), -1,
                 {"Old file name contains a NUL (0) byte.",
                  "Error renaming file \"" + path("n") + "\" to \"" + old_name + "\"."});
    expect_error(rename_entry(old_name, with_nul, FT_FILE), -1,
                 {"New file name contains a NUL (0) byte.",
                  "Error renaming file \"" + old_name + "\" to \"" + path("n") + "\"."});
    expect_error(rename_entry(old_name, path("s"), FT_SYMBOLIC_LINK), -1,
                 {"This platform does not support symbolic links.",
                  "Error renaming symbolic link \"" + old_name + "\" to \"" + path("s") + "\"."});
    expect_error(rename_entry(old_name, path("s"), FT_VOLATILE_FILE), -1,
                 {"The renaming of volatile files is not supported.",
                  "Error renaming volatile file \"" + old_name + "\" to \"" + path("s") + "\"."});
    // A missing file gives -1, while a missing directory just below gives TL_ERROR_NOT_FOUND.
    // Callers that look at the code have to know the kind.
    expect_error(rename_entry(path("missing"), path("s"), FT_FILE), -1,
                 {"Rename file system call failed.",
                  "Error renaming file \"" + path("missing") + "\" to \"" + path("s") + "\"."});
    expect_error(rename_entry(path("missing"), path("s"), FT_DIRECTORY), TL_ERROR_NOT_FOUND,
                 {"Rename directory system call failed.",
                  "Error renaming directory \"" + path("missing") + "\" to \"" + path("s") + "\"."});
    EXPECT_ASSERTION((void)rename_entry(old_name, path("s"), 0), "ft_k.");
    // This kind passes the check that refuses 0 and ends the process further on, so it takes a
    // death test. The parentheses are escaped because the text is a regular expression.
    EXPECT_DEATH((void)rename_entry(old_name, path("s"), FT_REGISTRY_VALUE), "Invalid file type for ft_k \\(case\\).");
}

TEST_F(FileRenameTest, LengthLimitIsPathMax) {
    // A name of 4095 characters is accepted: nested directories of 200 characters.
    std::string deep = dir_;
    // A round adds 201 characters and stops while at least 10 remain for the last name. From a
    // start of 20 characters, 20 rounds give 4040, and the last name then has 4095 - 4040 - 1 = 54
    // characters. It can reach 210 at most, below the usual limit of 255 for one name.
    while (deep.size() + 201 < 4095 - 10) {
        deep += "/" + std::string(200, 'd');
        ASSERT_TRUE(fs::create_directory(deep));
    }
    std::string from = deep + "/a";
    put(from, "x");
    std::string to = deep + "/" + std::string(4095 - deep.size() - 1, 'n');
    ASSERT_EQ(to.size(), 4095u);
    EXPECT_TRUE(ok(rename_entry(from, to, FT_FILE)));
    EXPECT_TRUE(exists(to));
    // 4096 characters, which leaves no room for the ending NUL within PATH_MAX.
    std::string too_long = to + "x";
    // One name of the pair is too long in either round, so the first entry has to say which.
    for (auto [from_name, to_name, first] : {std::tuple{to, too_long, "New file name string is too long."},
                                             std::tuple{too_long, to, "Old file name string is too long."}}) {
        errstack_t *error = rename_entry(from_name, to_name, FT_FILE);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), -1);
        std::vector<std::string> all = files_test::entries(error);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], first);
        EXPECT_EQ(all[1].rfind("Error renaming file \"", 0), 0u);  // long names are cut in the entry
        es_destroy(error);
    }
    // The refusals came before the file was touched.
    EXPECT_TRUE(exists(to));
}

TEST_F(FileRenameTest, AcrossFileSystemsCopiesThenDeletes) {
    put(path("a"), std::string(100000, 'q'));
    // Both names are on one file system, so the armed EXDEV is what sends the call into the copy.
    plat_file_test_fail(PLAT_FILE_OP_RENAME, EXDEV, 0, 1, 0);
    EXPECT_TRUE(ok(rename_entry(path("a"), path("b"), FT_FILE)));
    EXPECT_FALSE(exists(path("a")));
    EXPECT_EQ(get(path("b")), std::string(100000, 'q'));

    fs::create_directories(path("d"));
    // A directory is not copied. The call fails with the source in place and no target begun.
    plat_file_test_fail(PLAT_FILE_OP_RENAME, EXDEV, 0, 1, 0);
    expect_error(rename_entry(path("d"), path("e"), FT_DIRECTORY), -1,
                 {"Rename directory across file systems is not supported.",
                  "Error renaming directory \"" + path("d") + "\" to \"" + path("e") + "\"."});
    EXPECT_TRUE(fs::is_directory(path("d")));
    EXPECT_FALSE(exists(path("e")));
}

}  // namespace

}  // namespace file_rename_test
