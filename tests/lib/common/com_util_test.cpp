// Text utilities, error texts, version and the daemon's assertion.
#include "com_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log.h"

namespace com_util_test {

namespace fs = std::filesystem;

// The cursor moves behind each delimiter it consumes and becomes null with the last token, so a
// caller can loop until null comes back. A null cursor and a null pointer to the cursor both give
// null.
TEST(ComStrsep, SplitsInPlace) {
    char text[] = "KEY=VALUE==x";
    char *p = text;
    EXPECT_STREQ(com_strsep(&p, "="), "KEY");
    EXPECT_STREQ(p, "VALUE==x");
    EXPECT_STREQ(com_strsep(&p, "="), "VALUE");
    EXPECT_STREQ(com_strsep(&p, "="), "");  // consecutive delimiters give an empty token
    EXPECT_STREQ(com_strsep(&p, "="), "x");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(com_strsep(&p, "="), nullptr);
    EXPECT_EQ(com_strsep(nullptr, "="), nullptr);

    char two[] = "a b\tc";
    // The cursor is null after the first walk and has to be pointed at the new text. Here the
    // delimiter string is a set: a blank or a tab ends a token.
    p = two;
    EXPECT_STREQ(com_strsep(&p, " \t"), "a");
    EXPECT_STREQ(com_strsep(&p, " \t"), "b");
    EXPECT_STREQ(com_strsep(&p, " \t"), "c");
    EXPECT_EQ(p, nullptr);
}

// One empty piece after the last comma is dropped, so "a,," gives "a" and one empty item, not two.
// Text without a single character gives no items, while " \t" gives one empty item.
TEST(ComSplitList, TrimsAndKeepsInnerEmptyItems) {
    using V = std::vector<std::string>;
    struct Case {
        const char *text;
        V items;
    };
    const Case cases[] = {
        {" a , ,b,", {"a", "", "b"}},
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {",", {""}},
        {"a,,", {"a", ""}},
        {" \t", {""}},
        {"a, *", {"a", "*"}},
        {" x y ,z", {"x y", "z"}},
    };
    for (const Case &c : cases) EXPECT_EQ(com_split_list(c.text), c.items) << '"' << c.text << '"';
}

TEST(ComFormat, AnyLength) {
    EXPECT_EQ(com_format("%d-%s", 5, "x"), "5-x");
    EXPECT_EQ(com_format("%s", ""), "");
    // Lengths just below, at and just above 1024, and one far beyond, would reveal a lost last
    // character or a cut at a buffer's edge.
    for (size_t len : {1023u, 1024u, 1025u, 5000u}) {
        std::string big(len, 'q');
        std::string out = com_format("%s", big.c_str());
        EXPECT_EQ(out.size(), len);
        EXPECT_EQ(out, big);
    }
    // The temporary string lives until the full expression ends, so its c_str() stays valid during
    // the call. The number behind it proves that arguments after a long one are still formatted.
    std::string out = com_format("[%s|%d]", std::string(3000, 'z').c_str(), 42);
    EXPECT_EQ(out, "[" + std::string(3000, 'z') + "|42]");
}

TEST(ComSplitAt, SplitsAtTheFirstCharacter) {
    // Both outputs start with old text, so the checks also prove that they are replaced.
    std::string before = "old", after = "old";
    EXPECT_TRUE(com_split_at("host:share:x", ':', before, after));
    EXPECT_EQ(before, "host");
    EXPECT_EQ(after, "share:x");
    // Without the separator the whole text goes to the first output and the second is emptied, not
    // left as it was.
    EXPECT_FALSE(com_split_at("nocolon", ':', before, after));
    EXPECT_EQ(before, "nocolon");
    EXPECT_EQ(after, "");
    EXPECT_TRUE(com_split_at("=v", '=', before, after));
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, "v");
    // The text may be one of the outputs.
    std::string line = "key=value";
    std::string value;
    EXPECT_TRUE(com_split_at(line, '=', line, value));
    EXPECT_EQ(line, "key");
    EXPECT_EQ(value, "value");
}

// Trimming stops at the first character that is neither blank nor tab: " \nx\n " loses its outer
// blanks but keeps both line feeds.
TEST(ComTrim, BlanksAndTabsOnly) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"\t\t\t", ""}, {"", ""}, {"  a b  ", "a b"}, {"\ta\t", "a"}, {"x", "x"}, {" \nx\n ", "\nx\n"},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        com_trim(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(PgnErrorText, EveryKindOfCode) {
    EXPECT_STREQ(pgn_error_text(-723), "XCOMM_ERR_DROPPED");
    EXPECT_STREQ(pgn_error_text(-714), "XCOMM_ERR_BUSY");
    EXPECT_STREQ(pgn_error_text(-1), "undefined");
    EXPECT_STREQ(pgn_error_text(0x21e0001f), "MI_STS_ENOSPC");
    EXPECT_STREQ(pgn_error_text(0x21e00000), "MI_STS_BASE");
    // This code lies inside the status range but has no name of its own, so it gets a fixed text
    // instead of the system's.
    EXPECT_STREQ(pgn_error_text(0x21e003fe), "UNKNOWN server error");
    // MI_STS_ECMNMAX is outside the status range: the system's text for that number.
    EXPECT_STREQ(pgn_error_text(0x21e003ff), strerror(0x21e003ff));
    EXPECT_STREQ(pgn_error_text(ENOENT), strerror(ENOENT));
    EXPECT_STREQ(pgn_error_text(0), strerror(0));
    // The text of one call stays readable while another code is looked up.
    const char *a = pgn_error_text(ENOSPC);
    // The copy is taken before the second lookup; comparing the pointer's text with itself would
    // pass even if that lookup had overwritten it.
    std::string copy = a;
    (void)pgn_error_text(-723);
    EXPECT_EQ(copy, a);
}

TEST(SfsVersion, Text) { EXPECT_STREQ(sfs_version_string(), "10.0.0-4674"); }

TEST(ComAssert, LogsAndAborts) {
    std::string tmpl = (fs::temp_directory_path() / "comassertXXXXXX").string();
    // mkdtemp() replaces the X characters in place, which is why it gets the string's own writable
    // memory.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    pgn_logger_t *log = pgn_log_open(dir.string());
    ASSERT_NE(log, nullptr);
    // The default logger has to be set before the death tests, whose child processes inherit it.
    pgn_log_set_default(log);

    // The statement runs in a child process, so its abort does not end this test, and what the
    // child wrote to the log file can be read here afterwards. The empty pattern accepts whatever
    // the child printed.
    EXPECT_DEATH(com_assert_failed("/src/pgn_file.cpp", "close", 77, "missing record %d", 3), "");
    EXPECT_DEATH(COM_ASSERT(1 + 1 == 3, "arithmetic"), "");

    pgn_log_close(log);
    std::ifstream in(dir / "kestovafs0.log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The line's prefix carries only the base name of the source file, while the "In" line below
    // keeps the full path.
    EXPECT_NE(text.find("pgn_file.cpp:77 ******** An assertion failed! ********\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("*** In close at /src/pgn_file.cpp:77\n"), std::string::npos);
    // The message line has no line feed of its own.
    EXPECT_NE(text.find("*** missing record 3ERROR\t"), std::string::npos);
    // The body of a TEST is a method called TestBody, which is therefore the function name
    // reported for COM_ASSERT.
    EXPECT_NE(text.find("*** In TestBody at "), std::string::npos);
    EXPECT_NE(text.find("*** arithmetic"), std::string::npos);
    fs::remove_all(dir);
}

// A null format has to be accepted: the process must still abort when there is no message to
// print.
TEST(ComAssert, WithoutMessageOrLog) {
    EXPECT_DEATH(com_assert_failed("f.cpp", "fn", 1, nullptr), "");
}

}  // namespace com_util_test
