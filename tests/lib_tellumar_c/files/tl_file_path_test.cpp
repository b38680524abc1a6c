/*
 * Checks a path value that keeps short text in its own inline buffer and longer text on the heap,
 * and the operations that build, split, inspect and normalise it. Tests hold values through a
 * scope guard that initialises and finalises them; one test does this by hand to look at
 * heap-created and finalised values. Most operations change the path in place, so results are read
 * back as strings afterwards. Some tests read or alter the structure's fields directly to see the
 * storage rules and set off the integrity checks.
 */
#include "files/tl_file_path.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"

namespace tl_file_path_test {

namespace {

// A path value in caller storage for the life of the scope.
struct Path {
    // A null text gives an empty path, which lets tests declare one and fill it later.
    explicit Path(const char *text = nullptr) { tl_file_path_initialise(&value, text); }
    ~Path() { tl_file_path_finalise(&value); }
    // Returns a copy, so the string stays valid when the path changes or is finalised.
    std::string text() const { return tl_file_path_get(&value); }
    tl_file_path_t value;
};

std::string canonical(const char *text) {
    Path path(text);
    tl_file_path_canonicalise(&path.value);
    return path.text();
}

TEST(TlFilePathTest, InlineBufferMovesToHeapAt1024) {
    // 1023 characters and the NUL fill the inline buffer exactly, so no heap memory is used yet
    // and allocated stays 0.
    Path path(std::string(1023, 'a').c_str());
    EXPECT_EQ(tl_file_path_get_length(&path.value), 1023u);
    EXPECT_EQ(path.value.heap, nullptr);
    EXPECT_EQ(path.value.allocated, 0u);
    tl_file_path_append_text(&path.value, "b");
    ASSERT_NE(path.value.heap, nullptr);
    // 1024 characters and the NUL need 1025 bytes, which is rounded up to the next multiple of
    // 512, that is 3 times 512.
    EXPECT_EQ(path.value.allocated, 1536u);
    // Once the text is on the heap, the inline copy is emptied, so only one buffer holds text.
    EXPECT_EQ(path.value.inline_buffer[0], '\0');
    EXPECT_EQ(path.text(), std::string(1023, 'a') + "b");
    tl_file_path_append_text(&path.value, std::string(511, 'c').c_str());  // 1535 + NUL fits
    EXPECT_EQ(path.value.allocated, 1536u);
    // This brings the text to 1536 characters, and with the NUL 1537 bytes no longer fit, so the
    // buffer grows by another 512 to 2048.
    tl_file_path_append_text(&path.value, "d");
    EXPECT_EQ(path.value.allocated, 2048u);
    tl_file_path_clear(&path.value);
    EXPECT_EQ(path.value.allocated, 2048u);  // buffers never shrink
    tl_file_path_check(&path.value, TL_CHECK_FULL);
}

TEST(TlFilePathTest, AppendPrependAndSeparators) {
    Path path;
    EXPECT_EQ(tl_file_path_append_component(&path.value, "/srv"), 4u);
    // A separator is put in between because the path doesn't end with one; append_directory also
    // adds one behind its text.
    tl_file_path_append_component(&path.value, "store");
    tl_file_path_append_directory(&path.value, "data");
    EXPECT_EQ(path.text(), "/srv/store/data/");
    EXPECT_TRUE(tl_file_path_ends_with_separator(&path.value));
    // An empty component changes nothing, not even the separators.
    tl_file_path_append_component(&path.value, "");
    EXPECT_EQ(path.text(), "/srv/store/data/");
    // Appends the formatted text as it stands; the slash before "0007.dat" is the one already
    // there.
    tl_file_path_append_printf(&path.value, "%04u.dat", 7u);
    EXPECT_EQ(path.text(), "/srv/store/data/0007.dat");
    tl_file_path_add_separator(&path.value);
    // The second call finds the separator in place and adds no other.
    tl_file_path_add_separator(&path.value);
    EXPECT_EQ(path.text(), "/srv/store/data/0007.dat/");

    Path relative("b");
    tl_file_path_prepend(&relative.value, "a/");
    // A null prefix is allowed and leaves the path alone, while a null path asserts.
    tl_file_path_prepend(&relative.value, nullptr);
    EXPECT_EQ(relative.text(), "a/b");
    // The component brings its own slash, so no second one is inserted.
    tl_file_path_append_component(&relative.value, "/c");
    EXPECT_EQ(relative.text(), "a/b/c");
    EXPECT_ASSERTION(tl_file_path_prepend(nullptr, "x"), "NULL file path supplied.");
    EXPECT_ASSERTION(tl_file_path_append_text(nullptr, "x"), "File path is NULL.");
}

TEST(TlFilePathTest, Compose) {
    Path path("old");
    // The old content is discarded. The separator and the dot are added here because the parts
    // lack them; the next call supplies both and gets the same result, so neither is doubled.
    tl_file_path_compose(&path.value, "/d", "name", "ext");
    EXPECT_EQ(path.text(), "/d/name.ext");
    tl_file_path_compose(&path.value, "/d/", "name", ".ext");
    EXPECT_EQ(path.text(), "/d/name.ext");
    tl_file_path_compose(&path.value, nullptr, "name", nullptr);
    EXPECT_EQ(path.text(), "name");
    // Empty parts are treated like null ones: no separator and no dot appear for them.
    tl_file_path_compose(&path.value, "", "n", "");
    EXPECT_EQ(path.text(), "n");
    EXPECT_ASSERTION(tl_file_path_compose(&path.value, "", nullptr, ""),
                     "All path components are NULL or empty strings. This is certainly wrong.");
}

TEST(TlFilePathTest, SplitLast) {
    struct row_t {
        const char *text, *rest, *last;
    };
    // The cut comes after the last separator, not counting one that ends the text, so "/a/b/"
    // gives "/a/" and "b/". Rest and last put together always give the row's text again. A lone
    // "/" goes entirely to the last part.
    const row_t rows[] = {
        {"/a/b/", "/a/", "b/"}, {"name", "", "name"}, {"/a/b", "/a/", "b"},
        {"/a", "/", "a"},       {"/", "", "/"},       {"", "", ""},
        {"a/", "", "a/"},       {"x/y", "x/", "y"},
    };
    for (const row_t &row : rows) {
        Path path(row.text);
        // Starts with other text to show that the result replaces it, even when the last part is
        // empty.
        Path last("junk");
        tl_file_path_split_last(&path.value, &last.value);
        EXPECT_EQ(path.text(), row.rest) << row.text;
        EXPECT_EQ(last.text(), row.last) << row.text;
    }
    Path dropped("/a/b");
    // Without a destination, the last part is simply cut off.
    tl_file_path_split_last(&dropped.value, nullptr);
    EXPECT_EQ(dropped.text(), "/a/");
}

TEST(TlFilePathTest, ExtensionAndEquality) {
    Path path("/a.d/file.tar.gz");
    Path extension;
    tl_file_path_get_extension(&path.value, &extension.value);
    EXPECT_EQ(extension.text(), ".gz");
    Path plain("/a.d/file");
    tl_file_path_get_extension(&plain.value, &extension.value);
    EXPECT_EQ(extension.text(), ".d/file");  // the search does not stop at separators
    Path none("file");
    // No dot means an empty result, and the ".d/file" left from the call before must be gone.
    tl_file_path_get_extension(&none.value, &extension.value);
    EXPECT_EQ(extension.text(), "");
    Path same("/a.d/file");
    EXPECT_TRUE(tl_file_path_equal(&plain.value, &same.value));
    EXPECT_TRUE(tl_file_path_equal(&plain.value, &plain.value));
    EXPECT_FALSE(tl_file_path_equal(&plain.value, &path.value));
}

TEST(TlFilePathTest, AbsoluteRootAndDepth) {
    struct row_t {
        const char *text;
        bool absolute;
        uint32_t depth;
    };
    // A root alone, or one followed by "." or ".." as a component, does not count as absolute, but
    // "/.x" does since that is an ordinary name. Depth counts the components of an absolute path,
    // so "/a/b" has 2 and "a/b" has 0.
    const row_t rows[] = {
        {"/", false, 0},     {"/..", false, 0},   {"/../x", false, 0}, {"/./x", false, 0},
        {"/x", true, 1},     {"/.x", true, 1},    {"/a/b", true, 2},   {"a/b", false, 0},
        {"//srv/share/x", true, 3}, {"", false, 0},
    };
    for (const row_t &row : rows) {
        Path path(row.text);
        EXPECT_EQ(tl_file_path_is_absolute(&path.value), row.absolute) << row.text;
        EXPECT_EQ(tl_file_path_get_depth(&path.value), row.depth) << row.text;
    }
    EXPECT_TRUE(tl_file_path_has_drive("/", 1));
    EXPECT_FALSE(tl_file_path_has_drive("a/", 2));
    // Both a server and a share part are needed, so "//s" is refused; a server part of "1" is
    // refused as well.
    EXPECT_TRUE(tl_file_path_is_unc("//s/x", 5));
    EXPECT_FALSE(tl_file_path_is_unc("//s", 3));
    EXPECT_FALSE(tl_file_path_is_unc("//1/x", 5));
    EXPECT_ASSERTION(tl_file_path_has_drive(nullptr, 0), "NULL string supplied.");
    EXPECT_ASSERTION(tl_file_path_is_unc(nullptr, 0), "NULL string supplied.");
}

TEST(TlFilePathTest, Canonicalise) {
    struct row_t {
        const char *text, *result;
    };
    // A ".." removes the name before it: "/a/b/../../c" loses b, then a, and leaves "/c". With no
    // name left to remove it stays, so "/a/../../x" ends as "/../x". It is also kept at the very
    // end of the text, as in "/a/..". Repeated slashes become one, except for the leading pair of
    // a server path; "//a" has no share and so loses one.
    const row_t rows[] = {
        {"/a/../b", "/b"},
        {"/a/./b", "/a/b"},
        {"/a//b", "/a/b"},
        {"/a///b/", "/a/b/"},
        {"/a/b/../../c", "/c"},
        {"/a/b/c/../d/./e", "/a/b/d/e"},
        {"/../x", "/../x"},        // never climbs above the root
        {"/a/../../x", "/../x"},
        {"a/../b", "b"},
        {"../../x", "../../x"},    // ".." is not cancelled by ".."
        {"//srv/share//x", "//srv/share/x"},
        {"//a", "/a"},
        {"/a/..", "/a/.."},
        {"a\\..\\b", "a\\..\\b"},  // '\' is a name character here
        {"", ""},
    };
    for (const row_t &row : rows)
        EXPECT_EQ(canonical(row.text), row.result) << row.text;
}

TEST(TlFilePathTest, CurrentDirectoryAndMakeAbsolute) {
    Path current;
    tl_file_path_set_current_directory(&current.value);
    std::string cwd = current.text();
    ASSERT_FALSE(cwd.empty());
    EXPECT_EQ(cwd.back(), '/');
    Path relative("x/y");
    tl_file_path_make_absolute(&relative.value);
    // The directory already ends with a slash, so the relative text follows it directly.
    EXPECT_EQ(relative.text(), cwd + "x/y");
    Path absolute("/q");
    tl_file_path_make_absolute(&absolute.value);
    EXPECT_EQ(absolute.text(), "/q");
}

TEST(TlFilePathTest, Validity) {
    EXPECT_TRUE(tl_file_path_text_is_valid("/a/b.c"));
    // One fault each: empty, a leading dash, a leading space, a trailing dot, a control character,
    // and bytes outside ASCII.
    for (const char *bad : {"", "-x", " x", "x.", "a\tb", "caf\xc3\xa9"})
        EXPECT_FALSE(tl_file_path_text_is_valid(bad)) << bad;
    Path path("ok");
    EXPECT_TRUE(tl_file_path_is_valid(&path.value));
    EXPECT_ASSERTION(tl_file_path_text_is_valid(nullptr), "NULL path supplied.");
}

TEST(TlFilePathTest, RemoveChars) {
    char text[] = "abcdef";
    // Removes 2 characters from index 1, the "bc", moves the rest up with its NUL, and returns the
    // new length 4.
    EXPECT_EQ(tl_file_path_remove_chars(text, 6, 1, 2), 4u);
    EXPECT_STREQ(text, "adef");
    EXPECT_ASSERTION(tl_file_path_remove_chars(text, 4, 1, 0), "Attempt to remove no characters.");
    // The text now has 4 characters, so index 4 is already one past the last.
    EXPECT_ASSERTION(tl_file_path_remove_chars(text, 4, 4, 1), "Attempt to remove chars not in string.");
    EXPECT_ASSERTION(tl_file_path_remove_chars(nullptr, 4, 0, 1), "NULL path supplied.");
}

TEST(TlFilePathTest, HeapValueAndChecks) {
    tl_file_path_t *path = tl_file_path_create("/x");
    // 2000 characters and the NUL take 2001 bytes, which gives an allocation of 2048.
    tl_file_path_set(path, std::string(2000, 'z').c_str());
    EXPECT_EQ(tl_file_path_get_length(path), 2000u);
    tl_file_path_check(path, TL_CHECK_FULL);
    // 700 is not a multiple of 512, and even the light check notices that.
    path->allocated = 700;
    EXPECT_ASSERTION(tl_file_path_check(path, TL_CHECK_LIGHT),
                     "File path dynamic, but allocated chars not multiple of growth.");
    // The true size is put back first, so that the next check can fail only on the length.
    path->allocated = 2048;
    path->length = 5;
    // The full check measures the text and finds 2000 characters instead of the stored 5.
    EXPECT_ASSERTION(tl_file_path_check(path, TL_CHECK_FULL), "File path stored length disagrees with reality.");
    // The fields must be correct again before the path is destroyed.
    path->length = 2000;
    tl_file_path_destroy(path);
    EXPECT_ASSERTION(tl_file_path_initialise(nullptr, "x"), "File path is NULL.");
    tl_file_path_t dead;
    tl_file_path_initialise(&dead, "x");
    tl_file_path_finalise(&dead);
    EXPECT_EQ(dead.magic1, TL_FILE_PATH_DEAD1);
    // Finalising replaced the magic number, so the value is refused until it is initialised again.
    EXPECT_ASSERTION(tl_file_path_get(&dead), "File path magic number mismatch.");
}

}  // namespace

}  // namespace tl_file_path_test
