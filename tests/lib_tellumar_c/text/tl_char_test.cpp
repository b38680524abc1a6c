/*
 * Checks character classes, case mapping and digit conversion against the C library and against
 * alphabets written out in full. Characters travel as `int`, so bytes above 127 are tried both as
 * positive values and as the negative ones a signed char gives. Hex and base64 conversions are run
 * in both directions over their whole value range, which shows that each pair is inverse. Class
 * tests answer false for a foreign character, whereas asking for its hex or base64 value asserts.
 */
#include "text/tl_char.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/assertion.h"
#include "support/assert_capture.h"

namespace tl_char_test {

namespace {

// The C library's classes in the "C" locale are an independent model for ASCII.
TEST(TlChar, ClassesMatchTheCLocaleForAscii) {
    for (int c = 0; c < 128; c++) {
        // The C functions may return any non-zero value for true, so `!= 0` reduces them to a bool
        // before the comparison.
        EXPECT_EQ(tl_char_is_digit(c), isdigit(c) != 0) << c;
        EXPECT_EQ(tl_char_is_letter(c), isalpha(c) != 0) << c;
        EXPECT_EQ(tl_char_is_upper(c), isupper(c) != 0) << c;
        EXPECT_EQ(tl_char_is_lower(c), islower(c) != 0) << c;
        EXPECT_EQ(tl_char_is_printable(c), isprint(c) != 0) << c;
        EXPECT_EQ(tl_char_is_blank(c), isblank(c) != 0) << c;
        EXPECT_EQ(tl_char_to_upper(c), toupper(c)) << c;
        EXPECT_EQ(tl_char_to_lower(c), tolower(c)) << c;
        EXPECT_EQ(tl_char_is_hex_digit(c, TL_HEX_ANY_CASE), isxdigit(c) != 0) << c;
    }
}

TEST(TlChar, HighBytesBelongToNoClass) {
    for (int c = 128; c < 256; c++) {
        // For example, 200 becomes 200 - 256 = -56. An implementation indexing a table directly
        // with that would read in front of it.
        const int as_char = static_cast<signed char>(c);  // a plain char passed as int
        for (int v : {c, as_char}) {
            EXPECT_FALSE(tl_char_is_digit(v));
            EXPECT_FALSE(tl_char_is_letter(v));
            EXPECT_FALSE(tl_char_is_printable(v));
            EXPECT_FALSE(tl_char_is_blank(v));
            EXPECT_FALSE(tl_char_is_base64_digit(v));
            EXPECT_EQ(tl_char_to_upper(v), v);
            EXPECT_EQ(tl_char_to_lower(v), v);
        }
    }
}

TEST(TlChar, Digits) {
    EXPECT_EQ(tl_char_from_digit(7), '7');
    EXPECT_EQ(tl_char_digit_value('7'), 7);
    // 'a' is 97, so the result is 49: callers must check for a digit first.
    EXPECT_EQ(tl_char_digit_value('a'), 'a' - 48);  // no range check
}

TEST(TlChar, HexDigits) {
    struct Case {
        int c;
        bool upper;
        bool lower;
        bool any;
    };
    const Case cases[] = {
        {'a', false, true, true}, {'A', true, false, true}, {'5', true, true, true},
        {'g', false, false, false}, {'F', true, false, true}, {'f', false, true, true},
    };
    for (const Case &c : cases) {
        // The cast makes a failure print the character instead of its number.
        EXPECT_EQ(tl_char_is_hex_digit(c.c, TL_HEX_UPPER), c.upper) << char(c.c);
        EXPECT_EQ(tl_char_is_hex_digit(c.c, TL_HEX_LOWER), c.lower) << char(c.c);
        EXPECT_EQ(tl_char_is_hex_digit(c.c, TL_HEX_ANY_CASE), c.any) << char(c.c);
    }
    // Pins the numeric values of the options, so renumbering them fails here.
    EXPECT_EQ(TL_HEX_UPPER, 23);
    EXPECT_EQ(TL_HEX_LOWER, 45);
    EXPECT_EQ(TL_HEX_ANY_CASE, 109);

    const std::string upper = "0123456789ABCDEF";
    const std::string lower = "0123456789abcdef";
    for (int v = 0; v < 16; v++) {
        EXPECT_EQ(tl_char_from_hex_value(v, true), upper[v]);
        EXPECT_EQ(tl_char_from_hex_value(v, false), lower[v]);
        // Reading a digit needs no case option: 'A' and 'a' both give 10.
        EXPECT_EQ(tl_char_hex_value(upper[v]), v);
        EXPECT_EQ(tl_char_hex_value(lower[v]), v);
    }
}

TEST(TlChar, HexAssertions) {
    EXPECT_ASSERTION(tl_char_is_hex_digit('a', 0), "Bad case options argument.");
    // Should the handler return, the test answers false.
    as_set_handler([](const char *) { return 0; });
    EXPECT_FALSE(tl_char_is_hex_digit('a', 24));
    as_set_handler(nullptr);
    EXPECT_ASSERTION(tl_char_hex_value('g'), "Bad argument.");
    EXPECT_ASSERTION(tl_char_hex_value('g'), "tl_char");
}

TEST(TlChar, Base64) {
    // The position is the value: 'A' is 0, 'a' 26, '0' 52, '+' 62 and '/' 63.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int v = 0; v < 64; v++) {
        EXPECT_EQ(tl_char_from_base64_value(v), alphabet[v]);
        EXPECT_EQ(tl_char_base64_value(alphabet[v]), v);
    }
    int digits = 0;
    for (int c = 0; c < 256; c++)
        digits += tl_char_is_base64_digit(c) ? 1 : 0;
    // The loop above accepted 64 different characters, so a count of 64 leaves room for no others.
    EXPECT_EQ(digits, 64);
    EXPECT_FALSE(tl_char_is_base64_digit('='));
    // 64 and -1 lie just outside the two ends of the range.
    EXPECT_ASSERTION(tl_char_from_base64_value(64), "Argument not in [0,63].");
    EXPECT_ASSERTION(tl_char_from_base64_value(-1), "Argument not in [0,63].");
    EXPECT_ASSERTION(tl_char_base64_value('='), "Argument is not a base64 digit.");
}

}  // namespace

}  // namespace tl_char_test
