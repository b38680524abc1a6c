/*
 * Exercises the file and directory helpers against a real directory tree on disk: status queries,
 * name handling, creation, deletion, copying, size totals and listings. Tests build their input
 * with standard library or POSIX calls, run the helper under test, then check the disk and the
 * returned error stack, which is null on success. Failures that are hard to provoke for real are
 * injected through the platform layer's test hooks. These hooks are process-wide state, so one
 * left armed would leak into later tests; the fixture's teardown disarms most of them.
 */
#include "files/filemisc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "files/dirpath.h"
#include "files/dirread.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "lib_tellumar_c/files/files_fixture.h"
#include "platform/plat_dir.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace filemisc_test {

using files_test::expect_error;
using files_test::ok;

namespace {

namespace fs = std::filesystem;

// Adds a standard sample tree, a recursive listing and a delete shorthand to the shared files
// fixture, and switches off injected failures after each test.
class FileMiscTest : public files_test::FilesTest {
protected:
    // Hooks are cleared before the base teardown, so that it runs without injected errors. All
    // directory operations are covered, but only RENAME and WRITE among the file operations: a
    // test that arms another one, such as MKDIR, has to disarm it itself.
    void TearDown() override {
        for (uint32_t op = 0; op < PLAT_DIR_OP_COUNT; ++op)
            plat_dir_test_fail(static_cast<plat_dir_op>(op), 0, 0, 0);
        plat_file_test_fail(PLAT_FILE_OP_RENAME, 0, 0, 0, 0);
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
        FilesTest::TearDown();
    }

    // A small tree: t/a.txt, t/sub/b.bin, t/sub/deep/c, t/empty/.
    std::string make_tree(const std::string &name) {
        // The returned path has no final '/', so callers append one where a helper demands it. The
        // file sizes are 5, 3000 and 1 bytes, and the total size test depends on them; the two
        // copy tests and the deletion tests also rely on this exact shape.
        std::string root = path(name);
        fs::create_directories(root + "/sub/deep");
        fs::create_directories(root + "/empty");
        put(root + "/a.txt", "alpha");
        put(root + "/sub/b.bin", std::string(3000, 'b'));
        put(root + "/sub/deep/c", "c");
        return root;
    }

    // Every entry below `root`, relative, sorted; directories end with '/'.
    static std::vector<std::string> listing(const std::string &root) {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            std::string relative = fs::relative(entry.path(), root).string();
            // is_directory() follows links, so the second condition is needed to keep a link to a
            // directory from being marked as a directory.
            if (entry.is_directory() && !entry.is_symlink())
                relative += "/";
            names.push_back(relative);
        }
        // The iteration order of a directory is unspecified; sorting lets two listings be compared
        // with a plain ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Passes pointer and length, as the helper takes them, and hands back its error stack for the
    // caller to check and release.
    static errstack_t *remove_entry(const std::string &name, ft_k kind) {
        return file_delete(name.data(), name.size(), kind);
    }
};

// ---- Existence, kind, status -----------------------------------------------------------

TEST_F(FileMiscTest, IsDirectory) {
    // Starts as true, and is true again before the query for the missing path, so the false seen
    // there must have been written by the call.
    bool flag = true;
    EXPECT_TRUE(ok(file_is_directory(dir_.c_str(), &flag)));
    EXPECT_TRUE(flag);
    // A missing path is a normal answer, false without error, whereas an existing non-directory
    // below is reported as an error.
    EXPECT_TRUE(ok(file_is_directory(path("missing").c_str(), &flag)));
    EXPECT_FALSE(flag);
    put(path("f"), "x");
    std::string file = path("f");
    expect_error(file_is_directory(file.c_str(), &flag), TL_ERROR_PARSE,
                 {"File \"" + file + "\" is not a directory."});
    // This variant folds the outcomes into one bool: a plain file gives false here instead of an
    // error.
    EXPECT_TRUE(file_is_existing_directory(dir_.c_str()));
    EXPECT_FALSE(file_is_existing_directory(file.c_str()));
    // The directory does exist, but a stat failure other than "not found" leaves the question
    // open, so it must surface as an error and not as false.
    plat_dir_test_fail(PLAT_DIR_OP_STAT, EACCES, 0, 1);
    expect_error(file_is_directory(dir_.c_str(), &flag), TL_ERROR_GENERAL,
                 {"Error identifying presence of \"" + dir_ + "\"."});
}

TEST_F(FileMiscTest, SymbolicLinksAreSeenNotFollowed) {
    put(path("target"), "x");
    // The link is made with the system call because the library's own creation function reports
    // that it is unsupported, as the last check shows.
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    bool is_link = false;
    EXPECT_TRUE(ok(file_is_symbolic_link(path("link").c_str(), &is_link)));
    EXPECT_TRUE(is_link);
    EXPECT_TRUE(ok(file_is_symbolic_link(path("target").c_str(), &is_link)));
    EXPECT_FALSE(is_link);
    EXPECT_TRUE(ok(file_is_symbolic_link(path("none").c_str(), &is_link)));
    EXPECT_FALSE(is_link);
    expect_error(file_create_symbolic_link("a", "b"), TL_ERROR_UNSUPPORTED, {"Symbolic link not supported."});
}

TEST_F(FileMiscTest, TimesAndStatus) {
    uint64_t creation = 0, written = 0, accessed = 0;
    EXPECT_FALSE(file_get_times(path("missing").c_str(), false, &creation, &written, &accessed));
    put(path("f"), "12345");
    // A null output pointer is accepted for a time the caller does not want.
    ASSERT_TRUE(file_get_times(path("f").c_str(), false, &creation, &written, nullptr));
    // File times are compared as nanoseconds since the Unix epoch, so whole seconds are scaled by
    // 10^9.
    uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 1000000000ull;
    // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
    // Either can be larger: a file written at 10.7 s is ahead of a clock reading cut down to 10 s.
    // The tolerance is 5 seconds.
    EXPECT_LT(written > now ? written - now : now - written, 5000000000ull);
    EXPECT_NE(creation, 0u);

    std::string name = path("f");
    file_status_t status;
    EXPECT_TRUE(ok(file_stat(name.data(), name.size(), true, &status)));
    EXPECT_EQ(status.size, 5);
    EXPECT_TRUE(S_ISREG(status.mode));
    uint64_t size = 0;
    EXPECT_TRUE(ok(file_get_size_by_name(name.data(), name.size(), false, &size)));
    EXPECT_EQ(size, 5u);
    // The part before the NUL names an existing file. Code that treated the name as a C string
    // would stat that file and succeed; the length has to be honoured and the NUL refused. The
    // message quotes the name only up to the NUL.
    std::string with_nul = name + std::string(1, '\0') + "x";
    expect_error(file_stat(with_nul.data(), with_nul.size(), true, &status), TL_ERROR_PARSE,
                 {"Nul found in file name \"" + name + "\"."});
    std::string missing = path("missing");
    expect_error(file_stat(missing.data(), missing.size(), true, &status), TL_ERROR_NOT_FOUND,
                 {"Can't stat file \"" + missing + "\"."});
    EXPECT_TRUE(file_stat_raw(name.c_str(), true, &status));
    EXPECT_ASSERTION(file_stat_raw(name.c_str(), true, nullptr), "buffer is NULL.");
    EXPECT_ASSERTION(dirread_stat(nullptr, true, &status), "File name is NULL.");
}

TEST_F(FileMiscTest, PrintStatus) {
    put(path("f"), "abc");
    o_stream_t *stream = o_stream_create();
    rope_t *text = rope_create(nullptr);
    // Output to the stream ends up in the rope, but it may sit in the stream's buffer until the
    // flush below, so the rope is read only after that.
    os_att_rope(stream, text);
    EXPECT_TRUE(ok(file_print_status(path("f").c_str(), nullptr, false, stream)));
    o_stream_flush(stream);
    std::string printed = rope_get_string(text);
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" test. The device number that follows varies by machine and is left out.
    EXPECT_EQ(printed.rfind("File \"" + path("f") + "\":\n  st_dev:   ", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n  st_size:  3\n"), std::string::npos) << printed;
    // The mode is printed in octal, where a regular file begins with 100, as in 100644. The
    // permission digits depend on the umask and are not compared.
    EXPECT_NE(printed.find("\n  st_mode:  100"), std::string::npos) << printed;
    // Error entries are listed from the innermost cause to the outermost context.
    expect_error(file_print_status(path("none").c_str(), nullptr, false, stream), TL_ERROR_NOT_FOUND,
                 {"Error calling stat() on file \"" + path("none") + "\".",
                  "Error printing status for \"" + path("none") + "\"."});
    o_stream_destroy(stream);
    rope_destroy(text);
}

TEST_F(FileMiscTest, NamesAndSeparators) {
    struct row_t {
        const char *name;
        bool compressed;
    };
    // The extension is matched without regard to case, needs something before its dot (".gz" alone
    // does not count), and is taken from the last path component, so "dir.zip/x" is not
    // compressed.
    const row_t rows[] = {{"a.ZIP", true}, {"x.tar.gz", true}, {".gz", false}, {"gz", false},
                          {"a.txt", false}, {"a.mpv2", true},  {"a.", false},   {"dir.zip/x", false}};
    for (const row_t &row : rows) {
        rope_t *rope = rope_create(row.name);
        EXPECT_EQ(file_name_is_compressed(rope), row.compressed) << row.name;
        rope_destroy(rope);
    }
    bool same = true;
    EXPECT_TRUE(ok(file_same_name("a/B", "a/B", &same)));
    EXPECT_TRUE(same);
    EXPECT_TRUE(ok(file_same_name("a/B", "a/b", &same)));
    EXPECT_FALSE(same);  // names are case-sensitive here

    // A path made only of separators keeps one, so "///" becomes "/" and the root never turns into
    // an empty name. Only the first element spells out std::pair; it fixes the element type for
    // the rest of the list.
    for (auto [in, out] : {std::pair{"/a/b//", "/a/b"}, {"/", "/"}, {"///", "/"}, {"a/", "a"}, {"", ""}}) {
        rope_t *rope = rope_create(in);
        rope_strip_trailing_separators(rope);
        EXPECT_STREQ(rope_get_string(rope), out) << in;
        rope_destroy(rope);
    }
}

// ---- Creating and deleting ------------------------------------------------------------

TEST_F(FileMiscTest, CreateFileKeepsExistingContents) {
    std::string name = path("f");
    EXPECT_TRUE(ok(file_create(name.data(), name.size(), FT_FILE)));
    EXPECT_TRUE(exists(name));
    put(name, "keep");
    // Creating a file that already exists succeeds and must not truncate it. Directories differ:
    // the second creation below fails with TL_ERROR_EXISTS.
    EXPECT_TRUE(ok(file_create(name.data(), name.size(), FT_FILE)));
    EXPECT_EQ(get(name), "keep");
    std::string directory = path("d");
    EXPECT_TRUE(ok(file_create(directory.data(), directory.size(), FT_DIRECTORY)));
    EXPECT_TRUE(fs::is_directory(directory));
    expect_error(file_create(directory.data(), directory.size(), FT_DIRECTORY), TL_ERROR_EXISTS,
                 {"Error creating directory \"" + directory + "\"."});
    expect_error(file_create(name.data(), name.size(), FT_SYMBOLIC_LINK), -1,
                 {"This platform does not support symbolic links."});
    expect_error(file_create(name.data(), name.size(), FT_SOCKET), -1, {"The creation of sockets is not supported."});
    // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
    // end after "a".
    std::string with_nul("a\0b", 3);
    expect_error(file_create(with_nul.data(), with_nul.size(), FT_FILE), -1,
                 {"File name contains a NUL (0) byte."});
    // The parent directory does not exist, and the system's own error text is embedded in the
    // message.
    expect_error(file_create(path("no/such").c_str(), path("no/such").size(), FT_FILE), -1,
                 {"Could not create file. Error was \"No such file or directory\"."});
    EXPECT_ASSERTION((void)file_create(name.data(), name.size(), 9), "ft_k.");
    // An out-of-range kind raises an assertion that can be captured, but this one ends the
    // process, so it needs a death test, which runs the call in a child process. The expected text
    // is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH((void)file_create(name.data(), name.size(), FT_REGISTRY_KEY), "ft_k \\(case\\).");
}

TEST_F(FileMiscTest, CreateDirectoryPath) {
    rope_t *wanted = rope_create((path("x/y/z") + "/").c_str());
    EXPECT_TRUE(ok(file_create_directory_path(wanted)));
    EXPECT_TRUE(fs::is_directory(path("x/y/z")));
    EXPECT_TRUE(ok(file_create_directory_path(wanted)));  // existing: nothing to do
    rope_destroy(wanted);

    put(path("x/file"), "in the way");
    // A file sits where a parent directory is needed. The first entry names that obstacle, the
    // second the directory that was asked for; when the path itself is the file, as in the next
    // case, only the first entry appears.
    std::string blocked = path("x/file/deeper") + "/";
    rope_t *rope = rope_create(blocked.c_str());
    expect_error(file_create_directory_path(rope), TL_ERROR_PARSE,
                 {"File \"" + path("x/file") + "/\" is not a directory.",
                  "Unable to create directory \"" + blocked + "\"."});
    rope_set_string(rope, (path("x/file") + "/").c_str());  // the path itself is a file
    expect_error(file_create_directory_path(rope), TL_ERROR_PARSE,
                 {"File \"" + path("x/file") + "/\" is not a directory."});
    rope_set_string(rope, path("x").c_str());  // no final '/', even for an existing directory
    expect_error(file_create_directory_path(rope), -1,
                 {"Invalid directory name \"" + path("x") + "\". Path must end with '/'."});
    rope_set_string(rope, (path("m/n") + "/").c_str());
    // Creating "m/n/" takes two mkdir calls: "m" succeeds and "m/n" fails. ENOSPC is translated to
    // TL_ERROR_DISK_FULL, and the checks below show that the parent already made is kept, not
    // rolled back.
    plat_file_test_fail(PLAT_FILE_OP_MKDIR, ENOSPC, 1, 1, 0);  // the second mkdir fails
    expect_error(file_create_directory_path(rope), TL_ERROR_DISK_FULL,
                 {"Error creating directory \"" + path("m/n") + "\"."});
    // Needed here because the teardown does not clear MKDIR.
    plat_file_test_fail(PLAT_FILE_OP_MKDIR, 0, 0, 0, 0);
    EXPECT_TRUE(fs::is_directory(path("m")));
    EXPECT_FALSE(exists(path("m/n")));
    rope_destroy(rope);
}

TEST_F(FileMiscTest, CreateDirectoryPathRelative) {
    std::string cwd = fs::current_path().string();
    // The working directory belongs to the whole process, so it is restored at the end. The checks
    // in between are EXPECT and not ASSERT, since an early return would leave later tests running
    // in this directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    rope_t *rope = rope_create("r1/r2/");
    EXPECT_TRUE(ok(file_create_directory_path(rope)));
    EXPECT_TRUE(fs::is_directory(path("r1/r2")));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    rope_destroy(rope);
}

TEST_F(FileMiscTest, DeleteTreeRemovesEverything) {
    // Any number of trailing separators must be tolerated. Each round rebuilds the tree under the
    // same name, so it relies on the previous round having removed it.
    for (const char *suffix : {"", "/", "///"}) {
        std::string root = make_tree("t");
        ASSERT_TRUE(ok(remove_entry(root + suffix, FT_DIRECTORY))) << suffix;
        EXPECT_FALSE(exists(root)) << suffix;
    }
    expect_error(remove_entry(path("t"), FT_DIRECTORY), TL_ERROR_NOT_FOUND,
                 {"Error opening directory file (or empty device)."});
    put(path("f"), "x");
    EXPECT_TRUE(ok(remove_entry(path("f"), FT_FILE)));
    expect_error(remove_entry(path("f"), FT_FILE), TL_ERROR_NOT_FOUND, {"Error deleting file \"" + path("f") + "\"."});
    expect_error(remove_entry("/", FT_DIRECTORY), -1, {"Directory name is empty."});
    // "t" no longer exists at this point, yet the complaint is about "..": the name is refused
    // before the directory is looked up.
    expect_error(remove_entry(path("t/.."), FT_DIRECTORY), -1, {"Directory name is \"..\"."});
}

TEST_F(FileMiscTest, DeleteTreeNeverFollowsLinks) {
    std::string outside = make_tree("outside");
    std::string root = path("t");
    fs::create_directories(root);
    // One link to a directory and one to a file, both leading out of the tree. Deleting the tree
    // must remove the links themselves and leave their targets alone.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/a.txt").c_str(), (root + "/to_file").c_str()), 0);
    EXPECT_TRUE(ok(remove_entry(root, FT_DIRECTORY)));
    EXPECT_FALSE(exists(root));
    // The same rule for the starting point: when the path to delete is itself a link, only the
    // link goes.
    ASSERT_EQ(symlink(outside.c_str(), path("top_link").c_str()), 0);
    EXPECT_TRUE(ok(remove_entry(path("top_link"), FT_DIRECTORY)));
    EXPECT_FALSE(exists(path("top_link")));
    // The full listing proves that neither deletion reached through a link into the outside tree.
    EXPECT_EQ(listing(outside), (std::vector<std::string>{"a.txt", "empty/", "sub/", "sub/b.bin", "sub/deep/",
                                                          "sub/deep/c"}));
}

TEST_F(FileMiscTest, DeleteTreeStopsAtFirstError) {
    std::string root = make_tree("t");
    // Only the first rmdir fails. Had the deletion carried on after it, later removals would have
    // worked; the root still being there shows that it stopped.
    plat_dir_test_fail(PLAT_DIR_OP_RMDIR, EBUSY, 0, 1);
    errstack_t *error = remove_entry(root, FT_DIRECTORY);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), -1);
    std::vector<std::string> all = files_test::entries(error);
    ASSERT_EQ(all.size(), 2u);
    // Which subdirectory is removed first depends on the order the system lists them in, so only
    // the fixed start of the message is compared.
    EXPECT_EQ(all[1].rfind("Error removing directory \"", 0), 0u);
    es_destroy(error);
    EXPECT_TRUE(exists(root));
}

// ---- Copying ---------------------------------------------------------------------------

TEST_F(FileMiscTest, CopyFile) {
    // 0x80000 is 524288, so this makes 1048593 bytes: two full stretches of that size and a short
    // tail of 17. The injected failure at the end lets one write through, so the data must also be
    // long enough to need a second.
    std::string data(0x80000 * 2 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    put(path("src"), data);
    // Twice the length of the source, so leftovers would show up in the comparison if the old
    // contents were not dropped.
    put(path("dst"), std::string(data.size() * 2, 'x'));  // emptied first
    std::string from = path("src"), to = path("dst");
    EXPECT_TRUE(ok(file_copy(from.data(), from.size(), to.data(), to.size())));
    EXPECT_EQ(get(to), data);
    std::string with_nul("a\0", 2);
    expect_error(file_copy(with_nul.data(), 2, to.data(), to.size()), -1, {"Source filename contains a nul."});
    expect_error(file_copy(from.data(), from.size(), with_nul.data(), 2), -1,
                 {"Destination filename contains a nul."});
    std::string missing = path("missing");
    expect_error(file_copy(missing.data(), missing.size(), to.data(), to.size()), -1,
                 {"Error opening file \"" + missing + "\"."});
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 1, 1, 100);
    expect_error(file_copy(from.data(), from.size(), to.data(), to.size()), -1,
                 {"Error writing copy destination file \"" + to + "\"."});
}

TEST_F(FileMiscTest, CopyTree) {
    std::string source = make_tree("src");
    // The link text is relative, so it resolves inside whichever tree holds the link. The copy
    // must carry the same text over, which the last two checks confirm, rather than copy the file
    // it points to.
    ASSERT_EQ(symlink("a.txt", (source + "/link").c_str()), 0);
    std::string destination = path("dst");
    EXPECT_TRUE(ok(file_copy_tree(source.data(), source.size(), destination.data(), destination.size())));
    EXPECT_EQ(listing(destination), listing(source));
    EXPECT_EQ(get(destination + "/sub/b.bin"), std::string(3000, 'b'));
    EXPECT_TRUE(fs::is_symlink(destination + "/link"));
    EXPECT_EQ(fs::read_symlink(destination + "/link").string(), "a.txt");
}

TEST_F(FileMiscTest, CopyTreeRefusals) {
    std::string source = make_tree("src");
    std::string existing = path("existing");
    fs::create_directories(existing);
    put(path("file"), "x");
    auto copy = [](const std::string &from, const std::string &to) {
        return file_copy_tree(from.data(), from.size(), to.data(), to.size());
    };
    expect_error(copy(source, existing), TL_ERROR_EXISTS, {"Destination path " + existing + " already exists."});
    // The trailing separator is ignored when the paths are compared. The destination exists as
    // well, so this also fixes the order of checks: copying onto itself is reported ahead of
    // "already exists".
    expect_error(copy(source + "/", source), -1, {"Can't copy " + source + " to itself"});
    expect_error(copy(path("none"), path("dst")), TL_ERROR_NOT_FOUND,
                 {"Source path " + path("none") + " does not exist."});
    expect_error(copy(path("file"), path("dst")), TL_ERROR_PARSE,
                 {"File \"" + path("file") + "\" is not a directory."});
    // An existing destination is refused either way, but a file gives a different error from the
    // directory case above.
    expect_error(copy(source, path("file")), TL_ERROR_PARSE, {"File \"" + path("file") + "\" is not a directory."});
    // The destination does not exist yet, but it would lie inside the source, so the copy could
    // run into its own output.
    expect_error(copy(source, source + "/sub/inner"), -1,
                 {"Can't copy " + source + " into itself (" + source + "/sub/inner)"});
    // A link as the source is refused even though it leads to a valid directory; links inside the
    // tree are copied as links.
    ASSERT_EQ(symlink(source.c_str(), path("src_link").c_str()), 0);
    expect_error(copy(path("src_link"), path("dst")), TL_ERROR_PARSE,
                 {"File \"" + path("src_link") + "\" is not a directory."});
    // None of the refusals may leave a partly made destination behind.
    EXPECT_FALSE(exists(path("dst")));
}

TEST_F(FileMiscTest, FailedCopyTreeLeavesNoDestination) {
    std::string source = make_tree("src");
    std::string destination = path("dst");
    // The sample files are small, so one write each is enough, and letting one write pass makes
    // the next file fail. By then the destination is partly filled, and the copy has to clean it
    // up before returning.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 1, 1, 0);  // the second file fails
    errstack_t *error = file_copy_tree(source.data(), source.size(), destination.data(), destination.size());
    ASSERT_NE(error, nullptr);
    // The failing file depends on the listing order, so the text is searched for the fixed part of
    // the message. It is copied into a std::string before the error is destroyed.
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Error writing copy destination file"),
              std::string::npos);
    es_destroy(error);
    EXPECT_FALSE(exists(destination));
}

// ---- Totals ------------------------------------------------------------------------------

TEST_F(FileMiscTest, TotalSize) {
    std::string root = make_tree("t") + "/";
    dirpath_t *dirpath = dirpath_create();
    dirpath_set_root(dirpath, root.data(), root.size());
    uint64_t total = 0;
    EXPECT_TRUE(ok(dirpath_total_size(dirpath, nullptr, &total)));
    // Only file contents count: 5 + 3000 + 1 = 3006. Directories, including the empty one, add
    // nothing.
    EXPECT_EQ(total, 5u + 3000u + 1u);
    // The walk moves the path object down and up again, so it has to be back at its root
    // afterwards. The same is required below after a walk that fails partway.
    EXPECT_EQ(dirpath_get_depth(dirpath), 0u);
    // The first open, of the root itself, is let through; the next one fails.
    plat_dir_test_fail(PLAT_DIR_OP_OPEN, EACCES, 1, 1);  // a subdirectory cannot be listed
    errstack_t *error = dirpath_total_size(dirpath, nullptr, &total);
    EXPECT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_EQ(dirpath_get_depth(dirpath), 0u);
    uint64_t blocks = 1;
    expect_error(dirpath_total_blocks(dirpath, nullptr, &blocks), -1,
                 {"file_length_in_blocks is not implemented in this platform"});
    dirpath_destroy(dirpath);
}

// ---- Listings ----------------------------------------------------------------------------

TEST_F(FileMiscTest, ListingYieldsEntriesWithoutDots) {
    std::string root = make_tree("t") + "/";
    // Points to a directory but must be reported with a kind other than FT_DIRECTORY, so it
    // appears below without a final '/'.
    ASSERT_EQ(symlink((root + "sub").c_str(), (root + "sub_link").c_str()), 0);
    dirread_t *listing = dirread_create();
    ASSERT_TRUE(ok(dirread_open(listing, root.data(), root.size())));
    std::vector<std::string> seen;
    rope_t *name = rope_create(nullptr);
    for (;;) {
        bool end = false;
        ft_k kind = 0;
        // dirread_next requires an empty rope, as the assertion check further down shows, so the
        // name is cleared before each call.
        rope_clear(name);
        ASSERT_TRUE(ok(dirread_next(listing, name, &end, false, &kind)));
        if (end)
            break;
        seen.push_back(std::string(rope_get_string(name)) + (kind == FT_DIRECTORY ? "/" : ""));
    }
    std::sort(seen.begin(), seen.end());
    // The listing covers one level only: the contents of "sub" are absent, as are "." and "..".
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "empty/", "sub/", "sub_link"}));
    bool end = false;
    ft_k kind = 0;
    // No clearing is needed here, since the call that reported the end left the rope empty.
    ASSERT_TRUE(ok(dirread_next(listing, name, &end, false, &kind)));  // stays at the end
    EXPECT_TRUE(end);
    rope_set_string(name, "x");
    EXPECT_ASSERTION((void)dirread_next(listing, name, &end, false, &kind), " Argument rope is non-empty.");
    EXPECT_TRUE(ok(dirread_close(listing)));
    EXPECT_ASSERTION((void)dirread_close(listing), "Incorrect open status.");
    // Opened again after closing.
    ASSERT_TRUE(ok(dirread_open(listing, (root + "empty/").c_str(), root.size() + 6)));
    rope_clear(name);
    ASSERT_TRUE(ok(dirread_next(listing, name, &end, false, &kind)));
    EXPECT_TRUE(end);
    dirread_destroy(listing);  // closes the open listing
    rope_destroy(name);
}

TEST_F(FileMiscTest, ListingErrors) {
    dirread_t *listing = dirread_create();
    std::string no_separator = dir_;
    expect_error(dirread_open(listing, no_separator.data(), no_separator.size()), -1,
                 {"Directory path invalid (does not end with a /)."});
    expect_error(dirread_open(listing, "", 0), -1, {"Directory path invalid (does not end with a /)."});
    // The last byte is '/', so the name passes the separator check and gets as far as the NUL
    // check.
    std::string with_nul("/a\0/", 4);
    expect_error(dirread_open(listing, with_nul.data(), with_nul.size()), -1,
                 {"Directory name contains a NUL (0) byte."});
    std::string missing = path("missing/");
    expect_error(dirread_open(listing, missing.data(), missing.size()), TL_ERROR_NOT_FOUND,
                 {"Error opening directory file (or empty device)."});
    std::string root = make_tree("t") + "/";
    ASSERT_TRUE(ok(dirread_open(listing, root.data(), root.size())));
    // Armed only after the open, which reads an entry itself and would otherwise use up the
    // failure.
    plat_dir_test_fail(PLAT_DIR_OP_READ, EIO, 0, 1);
    rope_t *name = rope_create(nullptr);
    bool end = false;
    ft_k kind = 0;
    // The first entry was read when opening; the next system read fails.
    for (errstack_t *error = nullptr; error == nullptr;) {
        rope_clear(name);
        error = dirread_next(listing, name, &end, false, &kind);
        ASSERT_FALSE(end);
        if (error != nullptr)
            expect_error(error, -1, {"Error obtaining next filename within directory."});
        else
            continue;
        break;
    }
    plat_dir_test_fail(PLAT_DIR_OP_CLOSE, EIO, 0, 1);
    expect_error(dirread_close(listing), -1, {"Error closing directory."});
    dirread_destroy(listing);
    rope_destroy(name);
    EXPECT_ASSERTION(dirread_check(nullptr, false), "Argument is NULL!");
}

}  // namespace

}  // namespace filemisc_test
