#include "text/tl_string_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace tl_string_helpers_test {

namespace {

TEST(TlStringHelpers, Format) {
    EXPECT_EQ(tl::string::format("%s-%d", "a", 42), "a-42");
    EXPECT_EQ(tl::string::format("%s", ""), "");
    // Around the local buffer's edge and well past it.
    for (size_t n : {1022u, 1023u, 1024u, 1025u, 5000u}) {
        const std::string long_text(n, 'x');
        EXPECT_EQ(tl::string::format("%s", long_text.c_str()), long_text) << n;
        EXPECT_EQ(tl::string::format("<%s>", long_text.c_str()), "<" + long_text + ">") << n;
    }
}

TEST(TlStringHelpers, AppendSeparated) {
    std::string list;
    tl::string::append_separated(list, "a", ", ");
    EXPECT_EQ(list, "a");
    tl::string::append_separated(list, "b", ", ");
    tl::string::append_separated(list, "", ", ");
    tl::string::append_separated(list, "c", ", ");
    EXPECT_EQ(list, "a, b, , c");
}

TEST(TlStringHelpers, QuoteAndUnquote) {
    struct Case {
        std::string plain;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"word", "\"word\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"\\", "\"\\\\\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tl::string::quote(c.plain), c.quoted);
        EXPECT_EQ(tl::string::unquote(c.quoted), c.plain);
    }
}

TEST(TlStringHelpers, UnquoteEdges) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"\"word\" and more", "word"},  // what follows the closing quote is dropped
        {"plain text", "plain text"},   // no opening quote: unchanged
        {"\"", "\""},                   // shorter than two characters: unchanged
        {"", ""},
        {"x\"y\"", "x\"y\""},
        {"\"open", "open"},             // no closing quote: up to the end
        {"\"a\\nb\"", "anb"},           // a backslash takes the next character literally
        {"\"ends\\", "ends\\"},         // a lone backslash at the end survives
    };
    for (const Case &c : cases)
        EXPECT_EQ(tl::string::unquote(c.input), c.expected) << c.input;
}

}  // namespace

}  // namespace tl_string_helpers_test
