/*
 * Checks how file names are split into path, ident, extension and version, joined again, merged,
 * made absolute and invented for temporary files. Results come back in ropes that the caller
 * creates and destroys; the getters insist on an empty rope, hence the clearing between calls. Two
 * helpers copy such results into plain strings so that the table tests can compare them. Some
 * tests depend on the working directory of the process, and the one that changes it puts it back
 * at the end.
 */
#include "files/pathname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <string>

#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace pathname_test {

namespace {

// The four parts in field order, put together, give the original text; separators, dots and
// semicolons stay with the part they introduce or end.
struct parts_t {
    std::string path, ident, exten, vers;
};

// Besides splitting, joins the parts again and compares with the input, so each table row checks
// both directions. The parts are copied to strings before the ropes that hold them are destroyed.
parts_t parse(const std::string &text, char pnip = PN_WITH_PATH) {
    pnf_t *pnf = pnf_create();
    pnf_parse(pnf, text.data(), text.size(), pnip);
    parts_t parts{rope_get_string(pnf->pnf_path), rope_get_string(pnf->pnf_ident), rope_get_string(pnf->pnf_exten),
                  rope_get_string(pnf->pnf_vers)};
    rope_t *joined = rope_create(nullptr);
    pnf_join(pnf, joined);
    EXPECT_EQ(std::string(rope_get_string(joined)), text) << "join gives back the text";
    rope_destroy(joined);
    pnf_destroy(pnf);
    return parts;
}

// The rope starts as the base and is changed in place: parts present in over replace those of the
// base, and the others stay.
std::string merged(const std::string &base, const std::string &over) {
    rope_t *rope = rope_create(base.c_str());
    pathname_merge_string(rope, over.c_str());
    std::string result = rope_get_string(rope);
    rope_destroy(rope);
    return result;
}

TEST(PathnameTest, ParseSplitsFourParts) {
    struct row_t {
        const char *text;
        char pnip;
        parts_t parts;
    };
    // A version needs a final semicolon followed by digits or by nothing: ";12" and ";" count,
    // while ";v1" stays in the ident. The extension starts at the last dot after the path, so
    // "archive.tar.gz" gives ".gz" and the dot in "a.b/c" belongs to the path. Without path
    // splitting the slash is an ordinary ident character.
    const row_t rows[] = {
        {"dir/name.ext;12", PN_WITH_PATH, {"dir/", "name", ".ext", ";12"}},
        {"name;v1", PN_WITH_PATH, {"", "name;v1", "", ""}},
        {"archive.tar.gz;3", PN_WITH_PATH, {"", "archive.tar", ".gz", ";3"}},
        {"/a/b/.profile", PN_WITH_PATH, {"/a/b/", "", ".profile", ""}},
        {"/a/b/", PN_WITH_PATH, {"/a/b/", "", "", ""}},
        {"x;", PN_WITH_PATH, {"", "x", "", ";"}},
        {"a.b/c", PN_WITH_PATH, {"a.b/", "c", "", ""}},
        {"a/b.c", PN_WITHOUT_PATH, {"", "a/b", ".c", ""}},
        {"back\\slash.txt", PN_WITH_PATH, {"", "back\\slash", ".txt", ""}},
        {"", PN_WITH_PATH, {"", "", "", ""}},
    };
    for (const row_t &row : rows) {
        parts_t got = parse(row.text, row.pnip);
        EXPECT_EQ(got.path, row.parts.path) << row.text;
        EXPECT_EQ(got.ident, row.parts.ident) << row.text;
        EXPECT_EQ(got.exten, row.parts.exten) << row.text;
        EXPECT_EQ(got.vers, row.parts.vers) << row.text;
    }
}

TEST(PathnameTest, ParseMisuseAsserts) {
    pnf_t *pnf = pnf_create();
    EXPECT_ASSERTION(pnf_parse(pnf, "x", 1, 'x'), "pnip argument is not legal.");
    pnf_parse(pnf, "a/b", 3, PN_WITH_PATH);
    // The first parse left "a/" in the path part. A pnf takes only one parse while its parts are
    // filled.
    EXPECT_ASSERTION(pnf_parse(pnf, "a/b", 3, PN_WITH_PATH), "pnf_path  is non-empty.");
    pnf_destroy(pnf);
}

TEST(PathnameTest, GettersAndPith) {
    const std::string text = "/d/name.ext;7";
    rope_t *rope = rope_create(nullptr);
    pathname_get_path(text.data(), text.size(), rope);
    EXPECT_STREQ(rope_get_string(rope), "/d/");
    rope_clear(rope);
    pathname_get_name(text.data(), text.size(), rope);
    EXPECT_STREQ(rope_get_string(rope), "name.ext;7");
    rope_clear(rope);
    // The ident pith keeps everything up to the end of the ident, path included, and drops ".c;2".
    pathname_get_pith("a/b.c;2", 7, PN_PITH_IDENT, rope);
    EXPECT_STREQ(rope_get_string(rope), "a/b");
    // The name pith covers the whole text, so all 7 characters count.
    EXPECT_EQ(pathname_get_pith_length("a/b.c;2", 7, PN_PITH_NAME), 7u);
    EXPECT_ASSERTION(pathname_get_path("x", 1, rope), "Argument rope is not empty.");
    EXPECT_ASSERTION(pathname_get_pith("x", 1, PN_PITH_NAME, rope), "Argument rope is non-empty.");
    // The rope is emptied first, so that the bad kind is the only fault left in the next call.
    rope_clear(rope);
    EXPECT_ASSERTION(pathname_get_pith("x", 1, 3, rope), "Bad pith kind.");
    rope_destroy(rope);
}

TEST(PathnameTest, MergeReplacesGivenParts) {
    EXPECT_EQ(merged("/dir/old.txt", ".log"), "/dir/old.log");
    EXPECT_EQ(merged("/dir/old.txt", "/x/"), "/x/old.txt");
    // "new" supplies only an ident, so the directory, the extension and even the version come from
    // the base.
    EXPECT_EQ(merged("/dir/old.txt;2", "new"), "/dir/new.txt;2");
    EXPECT_EQ(merged("", "a/b.c"), "a/b.c");
}

TEST(PathnameTest, RelativeAbsoluteAndPredicates) {
    EXPECT_FALSE(pathname_is_relative("/x"));
    EXPECT_TRUE(pathname_is_relative("x/y"));
    EXPECT_TRUE(pathname_is_relative(""));
    rope_t *absolute = pathname_absolute("/a/b");
    EXPECT_STREQ(rope_get_string(absolute), "/a/b");
    rope_destroy(absolute);

    rope_t *current = rope_create(nullptr);
    ASSERT_TRUE(pathname_get_current_directory(current));
    std::string cwd = rope_get_string(current);
    ASSERT_FALSE(cwd.empty());
    EXPECT_EQ(cwd.front(), '/');
    // The directory comes back with its closing slash, which is why the checks below can simply
    // put the relative name behind it.
    EXPECT_EQ(cwd.back(), '/');
    absolute = pathname_absolute("rel/x");
    EXPECT_EQ(std::string(rope_get_string(absolute)), cwd + "rel/x");
    rope_destroy(absolute);

    rope_t *applied = rope_create("file.txt");
    EXPECT_TRUE(pathname_apply_current_directory(applied));
    EXPECT_EQ(std::string(rope_get_string(applied)), cwd + "file.txt");
    // An absolute name is left as it is, and the call still answers true.
    rope_set_string(applied, "/else/file.txt");
    EXPECT_TRUE(pathname_apply_current_directory(applied));
    EXPECT_STREQ(rope_get_string(applied), "/else/file.txt");
    rope_destroy(applied);
    rope_destroy(current);

    EXPECT_FALSE(pathname_has_name(nullptr));
    EXPECT_FALSE(pathname_has_name("/a/"));
    // The ident is empty here, but the version text after the last slash is enough to count as a
    // name.
    EXPECT_TRUE(pathname_has_name("/a/;1"));
    EXPECT_TRUE(pathname_has_slash("a/b"));
    EXPECT_FALSE(pathname_has_slash("a\\b"));
    // Only the directory parts are compared: "/a/" is the start of "/a/b/", but not the other way
    // round. A first name without a directory answers false instead of matching everything.
    EXPECT_TRUE(pathname_path_begins_with("/a/x", "/a/b/y"));
    EXPECT_FALSE(pathname_path_begins_with("/a/b/x", "/a/y"));
    EXPECT_FALSE(pathname_path_begins_with("x", "/a/y"));
    EXPECT_FALSE(pathname_path_begins_with(nullptr, "/a/y"));
}

class PathnameTempTest : public tl_test::TempDirTest {};

TEST_F(PathnameTempTest, TemporaryNameSkipsOpenableNames) {
    rope_t *saved = rope_create(nullptr);
    ASSERT_TRUE(pathname_get_current_directory(saved));
    // The temporary names are looked up in the working directory, so the test moves into its own
    // empty one to know which names are taken.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const char *name : {"tmpf0001.tmp", "tmpf0002.tmp"})
        fclose(fopen(name, "w"));
    // Exactly enough for the 12 characters of a name such as "tmpf0003.tmp" and the NUL.
    char buffer[13];
    EXPECT_EQ(pathname_make_temporary_name(buffer), buffer);
    EXPECT_STREQ(buffer, "tmpf0003.tmp");
    EXPECT_EQ(pathname_make_temporary_name(nullptr), nullptr);
    // The working directory belongs to the whole process, so later tests would otherwise run in
    // the temporary one.
    ASSERT_EQ(chdir(rope_get_string(saved)), 0);
    rope_destroy(saved);
}

}  // namespace

}  // namespace pathname_test
