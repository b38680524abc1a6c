/*
 * Drives a registry store kept on disk, in which a hive is a directory under a configurable root,
 * the parts of a key are nested directories and a value is one file. The tests write through the
 * setters, then read back through the getters or look at the files directly, so they pin down both
 * the interface and the layout. Failures come back as error stacks, compared by code and by
 * one-line text. The root directory is state shared by the whole store, so the fixture sets it
 * before each test and resets it afterwards.
 */
#include "os/win_reg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_tellumar_c/os/os_fixture.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace win_reg_test {

using os_test::entries;
using os_test::expect_error;
using os_test::ok;

namespace {

class WinRegTest : public os_test::OsTest {
protected:
    void SetUp() override {
        os_test::OsTest::SetUp();
        // The path lives in a member, so the pointer handed to the store stays valid for the whole
        // test.
        root_ = path("registry");
        win_reg_set_directory(root_.c_str());
    }
    void TearDown() override {
        // Null drops the override and brings back the default directory, so a later user of the
        // store does not inherit this test's path.
        win_reg_set_directory(nullptr);
        os_test::OsTest::TearDown();
    }

    // The string value, or the error's one-line text prefixed by "error ".
    static std::string get_string(win_reg_root_t root, const char *key, const char *value) {
        rope_t *rope = rope_create(nullptr);
        errstack_t *error = win_reg_get_string(root, key, value, rope);
        // The rope's own length is used, so the result does not depend on a terminating NUL. The
        // error text is copied into the string before the error is destroyed below.
        std::string out = error == nullptr ? std::string(rope_get_string(rope), rope_get_length(rope))
                                           : std::string("error ") + es_text(error, ES_STYLE_ONE_LINE);
        if (error != nullptr)
            es_destroy(error);
        rope_destroy(rope);
        return out;
    }

    static uint32_t mode_of(const std::string &file) {
        struct stat status;
        // lstat looks at the entry itself, so a symbolic link in the store would not be reported
        // with its target's mode.
        EXPECT_EQ(lstat(file.c_str(), &status), 0) << file;
        // The mask drops the file type bits: a directory with st_mode 040700 compares as 0700.
        return status.st_mode & 0777;
    }

    std::string root_;
};

TEST_F(WinRegTest, StringAndNumberRoundTrip) {
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Name", "hello world")));
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Name"), "hello world");
    // An empty string is a stored value and reads back as "", not as the error of a missing value.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Empty", "")));
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Empty"), "");

    // The top bit is set, so a detour through a signed or narrower type would show in the number
    // read back.
    EXPECT_TRUE(ok(win_reg_set_number(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Types", 0xDEADBEEF)));
    uint32_t number = 0;
    EXPECT_TRUE(ok(win_reg_get_number(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Types", &number)));
    EXPECT_EQ(number, 0xDEADBEEFu);

    // Overwriting keeps one value; hives are separate.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Name", "second")));
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "Software\\Strathom\\Test", "Name"), "second");
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 when the text
    // begins with "error ", npos otherwise.
    EXPECT_EQ(get_string(WIN_REG_CURRENT_USER, "Software\\Strathom\\Test", "Name").rfind("error ", 0), 0u);

    // Values directly under the hive (the empty key).
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_USERS, "", "Top", "level")));
    EXPECT_EQ(get_string(WIN_REG_USERS, "", "Top"), "level");
}

TEST_F(WinRegTest, StoreLayoutIsPrivate) {
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "A\\B", "V", "x")));
    // One set call made this whole chain, so the private mode must hold on each level and not just
    // on the last directory.
    for (const std::string &dir : {root_, root_ + "/HKEY_LOCAL_MACHINE", root_ + "/HKEY_LOCAL_MACHINE/A",
                                   root_ + "/HKEY_LOCAL_MACHINE/A/B"})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(root_ + "/HKEY_LOCAL_MACHINE/A/B/V"), 0600u);
    // Nothing but the value is left in the key (no temporary files).
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(root_ + "/HKEY_LOCAL_MACHINE/A/B"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"V"});
}

TEST_F(WinRegTest, TypeMismatches) {
    EXPECT_TRUE(ok(win_reg_set_number(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Count", 5)));
    rope_t *rope = rope_create(nullptr);
    expect_error(win_reg_get_string(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Count", rope), -1,
                 {"Error querying registry key HKEY_LOCAL_MACHINE\\Software\\Test value Count: expected a string."});
    // A failed read leaves nothing behind in the caller's rope.
    EXPECT_TRUE(rope_is_empty(rope));
    rope_destroy(rope);

    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Text", "a long text value")));
    // 9 is a marker: the failed read below must leave the output as it was.
    uint32_t number = 9;
    errstack_t *error = win_reg_get_number(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Text", &number);
    ASSERT_NE(error, nullptr);
    // A single entry means that the mismatch is reported by itself, with no lower-level error
    // stacked beneath it.
    EXPECT_EQ(entries(error).size(), 1u);
    expect_error(error, -1, {"Error querying registry key HKEY_LOCAL_MACHINE\\Software\\Test value Text: expected a number."});
    EXPECT_EQ(number, 9u);

    // Setting a value of another type replaces it.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Count", "now text")));
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Count"), "now text");
    EXPECT_TRUE(ok(win_reg_set_number(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Text", 3)));
    EXPECT_TRUE(ok(win_reg_get_number(WIN_REG_LOCAL_MACHINE, "Software\\Test", "Text", &number)));
    EXPECT_EQ(number, 3u);
}

TEST_F(WinRegTest, MissingKeysAndValues) {
    rope_t *rope = rope_create(nullptr);
    expect_error(win_reg_get_string(WIN_REG_LOCAL_MACHINE, "Software\\Nothing", "V", rope), 50005,
                 {"Error accessing registry key HKEY_LOCAL_MACHINE\\Software\\Nothing to get value V."});
    // Now the key exists, so the next failure comes from the value lookup. The code stays 50005,
    // but the text changes from "accessing" the key to "querying" the value.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Software\\Something", "V", "x")));
    expect_error(win_reg_get_string(WIN_REG_LOCAL_MACHINE, "Software\\Something", "W", rope), 50005,
                 {"Error querying registry key HKEY_LOCAL_MACHINE\\Software\\Something value W."});
    // A subkey is not a value.
    expect_error(win_reg_get_string(WIN_REG_LOCAL_MACHINE, "Software", "Something", rope), 50000,
                 {"Error querying registry key HKEY_LOCAL_MACHINE\\Software value Something."});
    rope_destroy(rope);
}

TEST_F(WinRegTest, OverlongStringCannotBeRead) {
    std::string big(WIN_REG_STRING_MAX, 'b');  // with its NUL one byte over the limit
    // The limit applies to reading only: the overlong value is written without an error.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "K", "Big", big.c_str())));
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "K", "Big").rfind("error ", 0), 0u);
    // One character less gives WIN_REG_STRING_MAX - 1 characters plus the NUL, exactly the limit,
    // and the value reads back whole.
    big.pop_back();
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "K", "Big", big.c_str())));
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "K", "Big"), big);
}

TEST_F(WinRegTest, DeleteKey) {
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "App\\Source", "EventMessageFile", "lib.so")));
    EXPECT_TRUE(ok(win_reg_set_number(WIN_REG_LOCAL_MACHINE, "App\\Source", "TypesSupported", 7)));
    // A key with subkeys stays.
    expect_error(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, "App"), 50000,
                 {"Error deleting registry key HKEY_LOCAL_MACHINE\\App"});
    // The refused delete must not have removed anything below the key on its way to failing.
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "App\\Source", "EventMessageFile"), "lib.so");

    // A key without subkeys goes together with its values, here two of them.
    EXPECT_TRUE(ok(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, "App\\Source")));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/HKEY_LOCAL_MACHINE/App/Source"));
    rope_t *rope = rope_create(nullptr);
    expect_error(win_reg_get_string(WIN_REG_LOCAL_MACHINE, "App\\Source", "EventMessageFile", rope), 50005,
                 {"Error accessing registry key HKEY_LOCAL_MACHINE\\App\\Source to get value EventMessageFile."});
    rope_destroy(rope);
    // With the subkey gone, the call that gave 50000 above succeeds. Repeating it finds no key and
    // gives 50005.
    EXPECT_TRUE(ok(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, "App")));
    expect_error(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, "App"), 50005,
                 {"Error deleting registry key HKEY_LOCAL_MACHINE\\App"});
    // The empty key stands for the hive itself. Values may be stored there, but it cannot be
    // deleted, and the text ends in the separator because no key name follows it.
    expect_error(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, ""), 50002,
                 {"Error deleting registry key HKEY_LOCAL_MACHINE\\"});
}

TEST_F(WinRegTest, NamesNeverLeaveTheRoot) {
    struct row_t {
        const char *key;
        const char *value;
    };
    // The rows cover dot names, a slash inside a name, and empty parts made by a doubled, leading
    // or trailing backslash. The last five have the valid key "a", so only the value name can be
    // the reason for refusal.
    const row_t rows[] = {
        {"..", "V"},       {"a\\..\\..\\b", "V"}, {"a/b", "V"}, {"a\\\\b", "V"}, {"\\a", "V"},
        {"a\\", "V"},      {".", "V"},            {"a", ".."},  {"a", "../x"},   {"a", ""},
        {"a", "."},        {"a", "x/y"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(std::string(row.key) + " | " + row.value);
        // The error quotes the key exactly as it was passed, with no cleaning up of the bad parts.
        std::string hive_key = std::string("HKEY_CURRENT_USER\\") + row.key;
        expect_error(win_reg_set_string(WIN_REG_CURRENT_USER, row.key, row.value, "x"), 50002,
                     {"Error accessing or creating registry key " + hive_key + " to set value " + row.value + "."});
        expect_error(win_reg_set_number(WIN_REG_CURRENT_USER, row.key, row.value, 1), 50002,
                     {"Error accessing or creating registry key " + hive_key + " to set value " + row.value + "."});
        rope_t *rope = rope_create(nullptr);
        expect_error(win_reg_get_string(WIN_REG_CURRENT_USER, row.key, row.value, rope), 50002,
                     {"Error accessing registry key " + hive_key + " to get value " + row.value + "."});
        rope_destroy(rope);
    }
    // Nothing was written anywhere, inside or outside the root.
    EXPECT_FALSE(std::filesystem::exists(path("b")));
    EXPECT_FALSE(std::filesystem::exists(path("x")));
    // Several rows begin with the valid part "a". Its absence shows that key and value names are
    // checked in full before the first directory is made.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/HKEY_CURRENT_USER/a"));
    expect_error(win_reg_delete_key(WIN_REG_CURRENT_USER, "..\\.."), 50002,
                 {"Error deleting registry key HKEY_CURRENT_USER\\..\\.."});
}

TEST_F(WinRegTest, SymbolicLinksInsideTheStoreAreNotFollowed) {
    std::filesystem::create_directories(path("outside"));
    // This write also creates the hive directory, which must exist before links can be placed in
    // it.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Real", "V", "x")));
    std::filesystem::create_directory_symlink(path("outside"), root_ + "/HKEY_LOCAL_MACHINE/Link");
    // The explicit length 11 (4 + 6 + 1 bytes) is needed because the data contains NULs, at which
    // a plain literal would be cut off.
    std::ofstream(path("outside/V"), std::ios::binary) << std::string("\x01\0\0\0secret\0", 11);
    std::filesystem::create_symlink(path("outside/V"), root_ + "/HKEY_LOCAL_MACHINE/Real/W");

    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "Link", "V").rfind("error ", 0), 0u);
    EXPECT_EQ(get_string(WIN_REG_LOCAL_MACHINE, "Real", "W").rfind("error ", 0), 0u);
    // Any error will do here, so its code is not compared and the test destroys it itself.
    errstack_t *error = win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Link\\Deeper", "V", "x");
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_FALSE(std::filesystem::exists(path("outside/Deeper")));
    // Real holds the value V and the link W, and both have to go for the key to be removed.
    EXPECT_TRUE(ok(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, "Real")));
    EXPECT_TRUE(std::filesystem::exists(path("outside/V")));  // the link went, not its target
    // A link in the place of a key gives the same code as a key that does not exist.
    expect_error(win_reg_delete_key(WIN_REG_LOCAL_MACHINE, "Link"), 50005,
                 {"Error deleting registry key HKEY_LOCAL_MACHINE\\Link"});
    EXPECT_TRUE(std::filesystem::exists(path("outside/V")));
}

TEST_F(WinRegTest, UnknownRoot) {
    EXPECT_STREQ(win_reg_root_name(0x12345678), "Unknown");
    expect_error(win_reg_set_string(0x12345678, "K", "V", "x"), 50002,
                 {"Error accessing or creating registry key Unknown\\K to set value V."});
    // "Unknown" is text for messages and must not become a directory name.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/Unknown"));
}

TEST_F(WinRegTest, RootNames) {
    struct row_t {
        win_reg_root_t root;
        const char *name;
    };
    const row_t rows[] = {
        {WIN_REG_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},         {WIN_REG_CURRENT_USER, "HKEY_CURRENT_USER"},
        {WIN_REG_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},       {WIN_REG_USERS, "HKEY_USERS"},
        {WIN_REG_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"}, {WIN_REG_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
        {WIN_REG_DYN_DATA, "HKEY_DYN_DATA"},                 {WIN_REG_PERFORMANCE_TEXT, "HKEY_PERFORMANCE_TEXT"},
        {WIN_REG_PERFORMANCE_NLSTEXT, "HKEY_PERFORMANCE_NLSTEXT"},
    };
    // The names matter beyond messages, since the store uses them as the directory names of the
    // hives.
    for (const row_t &row : rows)
        EXPECT_STREQ(win_reg_root_name(row.root), row.name);
}

TEST_F(WinRegTest, DefaultRootFollowsTheConfigurationDirectory) {
    // SetUp has set an explicit directory, which would hide the default.
    win_reg_set_directory(nullptr);
    char buffer[WIN_REG_PATH_SIZE];
    setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
    EXPECT_EQ(std::string(win_reg_get_directory(buffer)), path("config") + "/strathom/registry");
    // Without XDG_CONFIG_HOME the path is built from HOME, with .config added.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", path("home").c_str(), 1);
    EXPECT_EQ(std::string(win_reg_get_directory(buffer)), path("home") + "/.config/strathom/registry");
    // A write and a read show that the store really works in the default directory and does not
    // merely report it.
    EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_CURRENT_USER, "K", "V", "in home")));
    EXPECT_EQ(get_string(WIN_REG_CURRENT_USER, "K", "V"), "in home");
    EXPECT_TRUE(std::filesystem::exists(path("home") + "/.config/strathom/registry/HKEY_CURRENT_USER/K/V"));
    win_reg_set_directory(root_.c_str());
    EXPECT_EQ(std::string(win_reg_get_directory(buffer)), root_);
}

TEST_F(WinRegTest, ConcurrentWritersLeaveAWholeValue) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            // Each writer repeats its own letter, 'a' to 'd', so a mixture of two writes can be
            // recognised.
            std::string text(1000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i)
                EXPECT_TRUE(ok(win_reg_set_string(WIN_REG_LOCAL_MACHINE, "Shared\\Key", "V", text.c_str())));
        });
    // Joining first ensures that the read below sees the final state, whichever writer came last.
    for (std::thread &writer : writers)
        writer.join();
    std::string value = get_string(WIN_REG_LOCAL_MACHINE, "Shared\\Key", "V");
    // The size check must stop the test, because value[0] is used next. It also catches an error
    // text or a value cut short.
    ASSERT_EQ(value.size(), 1000u);
    EXPECT_EQ(value, std::string(1000, value[0]));
}

TEST_F(WinRegTest, NullOutputsAssert) {
    // This test stores nothing under K, so the assertion does not depend on the value being there.
    EXPECT_ASSERTION((void)win_reg_get_string(WIN_REG_LOCAL_MACHINE, "K", "V", nullptr), "Rope must not be NULL.");
    EXPECT_ASSERTION((void)win_reg_get_number(WIN_REG_LOCAL_MACHINE, "K", "V", nullptr), "Number must not be NULL.");
}

}  // namespace

}  // namespace win_reg_test
