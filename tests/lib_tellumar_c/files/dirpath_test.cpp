/*
 * Tests a directory path that is held as an absolute root plus a stack of relative components. A
 * caller sets the root, pushes and pops components, and then renders the path into an empty rope
 * in one of several forms. The validators and the normaliser work on plain text and return null or
 * a complaint, whereas wrong use of the path object raises an assertion. Small helpers turn rope
 * results and null complaints into strings that can be compared directly.
 */
#include "files/dirpath.h"

#include <gtest/gtest.h>

#include <string>

#include "memory/block.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace dirpath_test {

namespace {

// The rope has to start empty for rendering. Its text is copied into the result before the rope
// that owns it is destroyed.
std::string full(const dirpath_t *dirpath) {
    rope_t *rope = rope_create(nullptr);
    dirpath_get_full(dirpath, rope);
    std::string text = rope_get_string(rope);
    rope_destroy(rope);
    return text;
}

// Returns the rope's text and hands the complaint back through the pointer. When the text is
// refused the result is an empty string.
std::string normalised(const std::string &text, const char **complaint) {
    rope_t *rope = rope_create(nullptr);
    *complaint = dirpath_normalise_directory(text.data(), text.size(), rope);
    std::string result = rope_get_string(rope);
    rope_destroy(rope);
    return result;
}

// Gives a null complaint a visible text, so a row that expects no complaint fails with a readable
// message.
const char *str(const char *text) { return text == nullptr ? "(valid)" : text; }

// The same text goes through all three validators, since what is a good root is a bad name. A root
// is checked at its start before its end: "/a" gets as far as the complaint about the ending. A
// backslash and "..." are ordinary in names.
TEST(DirpathTest, Validations) {
    struct row_t {
        const char *text;
        const char *root, *name, *file;
    };
    const row_t rows[] = {
        {"", "Path must be non-empty.", "Directory name is empty.", "Filename is empty."},
        {"/", nullptr, "Directory name contains a '/'.", "Filename contains a '/'."},
        {"/a/b/", nullptr, "Directory name contains a '/'.", "Filename contains a '/'."},
        {"a/", "Path must start with \"/\".", "Directory name contains a '/'.", "Filename contains a '/'."},
        {"/a", "Path must end with '/'.", "Directory name contains a '/'.", "Filename contains a '/'."},
        {".", "Path must start with \"/\".", "Directory name is \".\".", "Filename is \".\"."},
        {"..", "Path must start with \"/\".", "Directory name is \"..\".", "Filename is \"..\"."},
        {"a\\b", "Path must start with \"/\".", nullptr, nullptr},
        {"...", "Path must start with \"/\".", nullptr, nullptr},
    };
    for (const row_t &row : rows) {
        uwide n = std::char_traits<char>::length(row.text);
        EXPECT_STREQ(str(dirpath_validate_root(row.text, n)), str(row.root)) << row.text;
        EXPECT_STREQ(str(dirpath_validate_name(row.text, n)), str(row.name)) << row.text;
        EXPECT_STREQ(str(dirpath_validate_file_name(row.text, n)), str(row.file)) << row.text;
    }
    // The length is given by hand because the text has a NUL inside; measuring it as in the loop
    // would stop after one character.
    EXPECT_STREQ(str(dirpath_validate_name("a\0b", 3)), "Directory name contains a NUL (0) byte.");
}

TEST(DirpathTest, PushPopAndRender) {
    dirpath_t *dirpath = dirpath_create();
    dirpath_set_root(dirpath, "/r/s/", 5);
    // Components of the root are counted apart from the pushed ones: "/r/s/" has two, and the
    // relative depth starts from zero.
    EXPECT_EQ(dirpath_get_root_depth(dirpath), 2u);
    dirpath_push(dirpath, "a", 1);
    dirpath_push(dirpath, "bc", 2);
    EXPECT_EQ(dirpath_get_depth(dirpath), 2u);
    EXPECT_EQ(full(dirpath), "/r/s/a/bc/");
    block_t block;
    // Components are numbered from 1, so 2 is the last one pushed. The block gives an address and
    // a length, and the string is built from both rather than relying on a terminator.
    dirpath_get_component(dirpath, 2, &block);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block.address), block.length), "bc");
    dirpath_get_root(dirpath, &block);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block.address), block.length), "/r/s/");

    rope_t *rope = rope_create(nullptr);
    dirpath_get_relative(dirpath, rope);
    EXPECT_STREQ(rope_get_string(rope), "a/bc/");
    // Cleared between renderings, because a rope that already holds text is refused.
    rope_clear(rope);
    dirpath_get_full_no_separator(dirpath, rope);
    EXPECT_STREQ(rope_get_string(rope), "/r/s/a/bc");
    rope_clear(rope);
    dirpath_get_file(dirpath, "f.txt", 5, rope);
    EXPECT_STREQ(rope_get_string(rope), "/r/s/a/bc/f.txt");
    rope_clear(rope);
    // With false, the root is replaced by "#", which gives a display text that does not reveal
    // where the root lies.
    dirpath_get_display(dirpath, false, rope);
    EXPECT_STREQ(rope_get_string(rope), "#/a/bc/");
    rope_clear(rope);
    dirpath_get_display(dirpath, true, rope);
    EXPECT_STREQ(rope_get_string(rope), "/r/s/a/bc/");
    rope_clear(rope);

    dirpath_pop(dirpath);
    EXPECT_EQ(full(dirpath), "/r/s/a/");
    dirpath_clear_relative(dirpath);
    EXPECT_EQ(full(dirpath), "/r/s/");
    dirpath_set_root(dirpath, "/", 1);
    EXPECT_EQ(dirpath_get_root_depth(dirpath), 0u);
    dirpath_get_full_no_separator(dirpath, rope);
    // Taking the only slash away from the root "/" would leave an empty name, so "/." is produced,
    // which names the same directory.
    EXPECT_STREQ(rope_get_string(rope), "/.");
    rope_destroy(rope);
    dirpath_destroy(dirpath);
}

TEST(DirpathTest, MisuseAsserts) {
    dirpath_t *dirpath = dirpath_create();
    EXPECT_ASSERTION(dirpath_pop(dirpath), "Zero length path.");
    EXPECT_ASSERTION(dirpath_set_root(dirpath, "r/", 2), "Illegal absolute path.");
    EXPECT_ASSERTION(dirpath_get_component(dirpath, 1, nullptr), "Index is out of range.");
    rope_t *rope = rope_create(nullptr);
    // No valid root has been set so far, and an absolute path cannot be rendered without one.
    EXPECT_ASSERTION(dirpath_get_full(dirpath, rope), "Absolute path is empty.");
    dirpath_set_root(dirpath, "/", 1);
    EXPECT_ASSERTION(dirpath_get_file(dirpath, "..", 2, rope), "Bad block arg.");
    // The push itself accepts "..". The component is caught when the path is rendered.
    dirpath_push(dirpath, "..", 2);
    EXPECT_ASSERTION(dirpath_get_full(dirpath, rope), "Bad relative path.");
    rope_set_string(rope, "x");
    EXPECT_ASSERTION(dirpath_get_relative(dirpath, rope), "Argument rope is non-empty.");
    rope_destroy(rope);
    dirpath_destroy(dirpath);
}

TEST(DirpathTest, ThousandthComponentFailsTheCheck) {
    dirpath_t *dirpath = dirpath_create();
    // 999 components are the most that dirpath_check accepts; the next one makes it 1000.
    for (int i = 0; i < 999; ++i)
        dirpath_push(dirpath, "d", 1);
    dirpath_check(dirpath);
    // The death test runs its statement in a child process, so the path here keeps its 999
    // components and can be destroyed normally.
    EXPECT_DEATH(
        {
            dirpath_push(dirpath, "d", 1);
            dirpath_check(dirpath);
        },
        "Relative path is too deep.");
    dirpath_destroy(dirpath);
}

TEST(DirpathTest, BrokenRecordsFailTheCheck) {
    dirpath_t *dirpath = dirpath_create();
    dirpath_push(dirpath, "abc", 3);
    EXPECT_ASSERTION(dirpath_check(nullptr), "Pointer is NULL!");
    // The fields are overwritten directly to reach states that pushes and pops do not produce. A
    // depth of 2 runs past the single stored component, and a depth of 0 leaves "abc" over at the
    // end.
    dirpath->depth = 2;  // more components claimed than stored
    EXPECT_ASSERTION(dirpath_check(dirpath), "Relpath ptr too high.");
    dirpath->depth = 0;
    EXPECT_ASSERTION(dirpath_check(dirpath), "Relpath ptr (post).");
    // The right depth is put back first, so that the marker is the one thing wrong in the next
    // check.
    dirpath->depth = 1;
    dirpath->magic2 = 1;
    EXPECT_ASSERTION(dirpath_check(dirpath), "Bad magic2.");
    // Repaired so that dirpath_destroy is given an intact record.
    dirpath->magic2 = DIRPATH_MAGIC2;
    dirpath_destroy(dirpath);
}

TEST(DirpathTest, RootContains) {
    EXPECT_TRUE(dirpath_root_contains("/a/", 3, "/a/b/", 5));
    EXPECT_TRUE(dirpath_root_contains("/", 1, "/a/", 3));
    // The order matters: the first root must be the outer one. A longer first path cannot contain
    // a shorter second one.
    EXPECT_FALSE(dirpath_root_contains("/a/b/", 5, "/a/", 3));
    EXPECT_FALSE(dirpath_root_contains("/A/", 3, "/a/b/", 5));  // names are case-sensitive
    EXPECT_ASSERTION(dirpath_root_contains("", 0, "/a/", 3), "Arg1.0");
    EXPECT_ASSERTION(dirpath_root_contains("/a/", 3, "a/", 2), "Arg2.");
}

TEST(DirpathTest, NormaliseDirectory) {
    const char *complaint = nullptr;
    EXPECT_EQ(normalised("/a/b", &complaint), "/a/b/");
    EXPECT_EQ(complaint, nullptr);
    EXPECT_EQ(normalised("/x.d;3", &complaint), "/x.d;3/");
    EXPECT_EQ(complaint, nullptr);
    // The input is expected without a final slash, which the function adds itself. With one
    // already there, the last name is empty and the text is refused.
    EXPECT_EQ(normalised("/a/b/", &complaint), "");
    EXPECT_STREQ(complaint, "Directory name is empty.");
    EXPECT_EQ(normalised("a/b", &complaint), "");
    EXPECT_STREQ(complaint, "Path must start with \"/\".");
    EXPECT_EQ(normalised("/a/..", &complaint), "");
    EXPECT_STREQ(complaint, "Directory name is \"..\".");
    rope_t *rope = rope_create("x");
    EXPECT_ASSERTION(dirpath_normalise_directory("/a", 2, rope), "Rope.");
    rope_destroy(rope);
}

}  // namespace

}  // namespace dirpath_test
