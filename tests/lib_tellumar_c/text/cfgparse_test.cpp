/*
 * Checks the configuration text parser by running it over short in-memory texts and then looking
 * at what it left unread. The fixture keeps one stream and one text rope, and its `over` helper
 * loads a new text and returns the stream, so it can be nested in a parser call. The stream
 * position carries over from call to call until `over` is used again, so the order of the checks
 * matters. Reading the remainder empties the stream.
 */
#include "text/cfgparse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "files/i_stream.h"
#include "support/errstack_checks.h"
#include "text/parse.h"
#include "text/rope.h"

namespace cfgparse_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

class CfgparseTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        stream_ = i_stream_create();
        text_ = rope_create(nullptr);
        // Stale text in both ropes shows whether a parse really replaces it, also when it fails.
        name_ = rope_create("old name");
        value_ = rope_create("old value");
    }
    void TearDown() override {
        i_stream_destroy(stream_);
        for (rope_t *r : {text_, name_, value_})
            rope_destroy(r);
        TempDirTest::TearDown();
    }

    // The stream reads from text_, so that rope has to stay in place while parsing goes on.
    // Attaching again restarts the line count at 1.
    i_stream_t *over(const char *text) {
        rope_set_string(text_, text);
        cfgparse_attach_rope(stream_, text_);
        return stream_;
    }

    std::string rest() {
        std::string out;
        // `c` stays an int until it has been compared with IS_END; the cast to char comes
        // afterwards.
        for (int c = i_stream_peek_or_end(stream_); c != IS_END; c = i_stream_advance_peek_or_end(stream_))
            out += static_cast<char>(c);
        return out;
    }

    i_stream_t *stream_ = nullptr;
    rope_t *text_ = nullptr, *name_ = nullptr, *value_ = nullptr;
};

TEST_F(CfgparseTest, ReadFileDropsCarriageReturns) {
    {
        // Binary mode keeps the carriage returns exactly as written on every platform.
        std::ofstream out(path("server.cfg"), std::ios::binary);
        out << "# settings\r\nname value\r\n";
    }
    EXPECT_TRUE(ok(cfgparse_read_file(path("server.cfg").c_str(), text_)));
    EXPECT_STREQ(rope_get_string(text_), "# settings\nname value\n");
    rope_t *missing = rope_create(nullptr);
    errstack_t *error = cfgparse_read_file(path("missing.cfg").c_str(), missing);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NOT_FOUND);
    // The caller owns a returned error and has to destroy it.
    es_destroy(error);
    rope_destroy(missing);
}

TEST_F(CfgparseTest, SkipBlanksPassesCommentsAndBlankLinesButNotTabs) {
    cfgparse_skip_blanks(over("# a comment line\n\n   word"));
    EXPECT_EQ(i_stream_get_line(stream_), 3u);
    EXPECT_EQ(rest(), "word");
    cfgparse_skip_blanks(over("  \tword"));
    EXPECT_EQ(rest(), "\tword");
    cfgparse_skip_blanks(over("#only a comment"));
    EXPECT_EQ(rest(), "");
    // The skip stops at `a`, so the `#` behind it does not start a comment.
    cfgparse_skip_blanks(over("a#b"));
    EXPECT_EQ(rest(), "a#b");
}

TEST_F(CfgparseTest, KeywordAndAlternativesAfterComments) {
    EXPECT_TRUE(ok(cfgparse_keyword(over("# c\n  Begin x"), "Begin", false)));
    EXPECT_EQ(rest(), " x");
    expect_error(cfgparse_keyword(over("\n\nBegun"), "Begin", false), PA_ERROR,
                 {"Expecting \"in\" (to complete \"Begin\") on line 3."});
    EXPECT_TRUE(ok(cfgparse_alt2(over(" # c\nOff"), "On", "Off", true)));
    EXPECT_EQ(rest(), "");
    expect_error(cfgparse_alt2(over("Up"), "On", "Off", true), PA_ERROR, {"Expecting one of \"On\", \"Off\"."});
}

TEST_F(CfgparseTest, NameValueLines) {
    over("# header\n\n  Port    1062  \t\nName  two words \nLonely\n\n");
    EXPECT_TRUE(ok(cfgparse_name_value(stream_, true, name_, value_)));
    EXPECT_STREQ(rope_get_string(name_), "Port");
    EXPECT_STREQ(rope_get_string(value_), "1062");
    EXPECT_EQ(i_stream_peek_or_end(stream_), '\n');  // the line feed stays unread
    // This call first passes the line feed that the previous one left unread.
    EXPECT_TRUE(ok(cfgparse_name_value(stream_, true, name_, value_)));
    EXPECT_STREQ(rope_get_string(name_), "Name");
    EXPECT_STREQ(rope_get_string(value_), "two words");
    expect_error(cfgparse_name_value(stream_, true, name_, value_), PA_ERROR,
                 {"Expecting a value after the name on this line.", "Error on line 5."});
    // A name without a value is still stored, while the old value is emptied.
    EXPECT_STREQ(rope_get_string(name_), "Lonely");
    EXPECT_STREQ(rope_get_string(value_), "");
    // Just line feeds remain after "Lonely", so there is no name to find either.
    expect_error(cfgparse_name_value(stream_, false, name_, value_), PA_ERROR, {"Expecting a name and a value."});
    EXPECT_STREQ(rope_get_string(name_), "");
    // The end of the text ends a line just as a line feed does.
    expect_error(cfgparse_name_value(over("Last"), true, name_, value_), PA_ERROR,
                 {"Expecting a value after the name on this line.", "Error on line 1."});
}

}  // namespace

}  // namespace cfgparse_test
