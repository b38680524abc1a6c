/*
 * Checks the C string helpers: comparison under a case selector, list lookup, in-place edits,
 * number parsing and formatting, splitting, and appending to a fixed buffer. Most tests walk a
 * table of inputs and expected results. The parsers return null for success or a message, and both
 * are turned into a string so that one column covers them. Many outputs are preset to a marker
 * such as 7 or 99, which shows whether a failed call wrote to them. Arrays, pieces and errors
 * handed back are freed by the tests. Splitting into numbers needs the error stack, which a
 * fixture sets up and takes down around each test.
 */
#include "text/tl_string.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace tl_string_test {

namespace {

constexpr uint32_t EXACT = TL_CASE_SENSITIVE;
constexpr uint32_t BLIND = TL_CASE_INSENSITIVE;

// Message text or "" for success, so tables compare plainly.
std::string msg(const char *message) { return message != nullptr ? message : ""; }

// The pieces of a split array, freeing pieces and array.
std::vector<std::string> take_pieces(array_t *pieces) {
    std::vector<std::string> out;
    for (uwide i = 0; i < array_get_length(pieces); i++) {
        // The array stores char pointers, so array_get yields the address of a pointer. Each piece
        // is an allocation of its own and has to be freed before the array that holds the pointers
        // to it.
        char *piece = *static_cast<char **>(array_get(pieces, i));
        out.emplace_back(piece);
        mem_free(piece);
    }
    array_destroy(pieces);
    return out;
}

TEST(TlString, CaseSelectorValues) {
    // Pins the numeric values, so a change to either constant fails here even if the callers still
    // compile.
    EXPECT_EQ(TL_CASE_INSENSITIVE, 0x7A79488Au);
    EXPECT_EQ(TL_CASE_SENSITIVE, 0x727E2EDCu);
}

TEST(TlString, AnyOtherCaseSelectorAsserts) {
    // The values 0 and 1, which a bool argument would turn into, are refused, and so are the
    // values one above each valid selector.
    for (uint32_t bad : {0u, 1u, 0x7A79488Bu, 0x727E2EDDu, 0xFFFFFFFFu}) {
        EXPECT_ASSERTION(tl_string_equal("a", "a", bad), "Invalid case sensitivity argument.");
        EXPECT_ASSERTION(tl_string_compare("a", "a", bad), "Invalid case sensitivity argument.");
        // The selector is tested before anything else, even when the lengths decide.
        EXPECT_ASSERTION(tl_string_has_prefix("abc", "a", bad), "Invalid case sensitivity argument.");
        EXPECT_ASSERTION(tl_string_has_suffix("abc", "a", bad), "Invalid case sensitivity argument.");
        // The list is empty, so there is no piece to compare, and the selector still has to be
        // checked.
        rope_t *list = rope_create("");
        EXPECT_ASSERTION(tl_string_list_contains(list, "a", bad), "Invalid case sensitivity argument.");
        rope_destroy(list);
    }
}

TEST(TlString, Compare) {
    struct Case {
        const char *a;
        const char *b;
        uint32_t selector;
        int expected;
    };
    // Results are exactly -1, 0 or 1, not just any value of the right sign. The exact comparison
    // orders bytes as signed, so 0xE9 counts as -23 and comes before "a"; ignoring case it comes
    // after "z". In the prefix row a bare signed comparison of the terminator 0 with -23 would
    // give 1, so the end of the string has to be handled first.
    const Case cases[] = {
        {"abc", "abd", EXACT, -1},   {"abd", "abc", EXACT, 1},   {"ab", "abc", EXACT, -1},
        {"abc", "ab", EXACT, 1},     {"ABC", "abc", BLIND, 0},   {"ABC", "abc", EXACT, -1},
        {"", "", EXACT, 0},          {"", "a", BLIND, -1},       {"abc", "abc", EXACT, 0},
        {"\xE9", "a", EXACT, -1},    {"\xE9", "z", BLIND, 1},    {"a", "\xE9", EXACT, 1},
        {"ab", "ab\xE9", EXACT, -1},  // a proper prefix first, even before a negative byte
        {"[", "a", BLIND, 1},          // "A" (0x41) orders before "[" (0x5B) ignoring case
        {"[", "a", EXACT, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tl_string_compare(c.a, c.b, c.selector), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(TlString, EqualPrefixSuffix) {
    EXPECT_TRUE(tl_string_equal("Hello", "hELLO", BLIND));
    EXPECT_FALSE(tl_string_equal("Hello", "hELLO", EXACT));
    EXPECT_FALSE(tl_string_equal("Hello", "Hell", BLIND));
    EXPECT_FALSE(tl_string_equal("\xE9", "\xC9", BLIND));  // not an ASCII letter

    struct Case {
        const char *affix;
        const char *text;
        uint32_t selector;
        bool prefix;
        bool suffix;
    };
    // The affix is the first argument and the text the second. An empty affix fits any text here,
    // even an empty one, and "abcd" is longer than "abc" and so fits at neither end.
    const Case cases[] = {
        {"", "abc", EXACT, true, true},      {"", "", EXACT, true, true},      {"ab", "abc", EXACT, true, false},
        {"bc", "abc", EXACT, false, true},   {"AB", "abc", EXACT, false, false}, {"AB", "abc", BLIND, true, false},
        {"BC", "abc", BLIND, false, true},   {"abcd", "abc", BLIND, false, false}, {"abc", "abc", EXACT, true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tl_string_has_prefix(c.affix, c.text, c.selector), c.prefix) << c.affix << "|" << c.text;
        EXPECT_EQ(tl_string_has_suffix(c.affix, c.text, c.selector), c.suffix) << c.affix << "|" << c.text;
    }
}

TEST(TlString, ListContains) {
    struct Case {
        const char *list;
        const char *word;
        uint32_t selector;
        bool expected;
    };
    // Blanks are dropped, the list is cut at commas, and a whole piece has to equal the word. So
    // "bzip2 " matches "bzip2", while the piece "bz" does not, being only its beginning.
    const Case cases[] = {
        {"gzip,bzip2 ,none", "bzip2", EXACT, true},
        {"gzip,bzip2 ,none", "NONE", BLIND, true},
        {"gzip,bzip2 ,none", "NONE", EXACT, false},
        {"gzip,,none", "", EXACT, false},  // the empty piece matches nothing
        {"", "", EXACT, false},
        {"", "gzip", EXACT, false},
        {" g z i p ", "gzip", EXACT, true},  // every blank goes
        {"gzip\t", "gzip", EXACT, false},    // tabs stay
        {"gzip,bz", "bzip2", EXACT, false},
    };
    for (const Case &c : cases) {
        rope_t *list = rope_create(c.list);
        EXPECT_EQ(tl_string_list_contains(list, c.word, c.selector), c.expected) << c.list << " / " << c.word;
        rope_destroy(list);
    }
}

TEST(TlString, InPlaceEdits) {
    struct Case {
        // Lambdas without captures convert to this pointer type, which lets edits that take extra
        // characters share the table with those that take only the text.
        void (*edit)(char *);
        const char *input;
        const char *expected;
    };
    // Blanks here are spaces and tabs; a newline at either end stays. Flattening turns each run of
    // carriage returns and newlines into one fill character, so the four characters between "a"
    // and "b" become a single space. The case edits change ASCII letters only and leave 0xE9 and
    // 0xC9 alone.
    const Case cases[] = {
        {tl_string_to_upper, "aBz1\xE9", "ABZ1\xE9"},
        {tl_string_to_lower, "AbZ1\xC9", "abz1\xC9"},
        {tl_string_strip_leading_blanks, " \t x y ", "x y "},
        {tl_string_strip_leading_blanks, " \t", ""},
        {tl_string_strip_leading_blanks, "\nx", "\nx"},
        {tl_string_strip_trailing_blanks, " x y \t ", " x y"},
        {tl_string_strip_trailing_blanks, "\t ", ""},
        {tl_string_strip_trailing_blanks, "x\n", "x\n"},
        {[](char *t) { tl_string_replace_char(t, 'a', 'o'); }, "banana", "bonono"},
        {[](char *t) { tl_string_replace_first_char(t, 'a', 'o'); }, "banana", "bonana"},
        {[](char *t) { tl_string_remove_char(t, 'a'); }, "banana", "bnn"},
        {[](char *t) { tl_string_remove_char(t, 'a'); }, "aaa", ""},
        {[](char *t) { tl_string_flatten_lines(t, ' '); }, "a\r\n\r\nb\nc", "a b c"},
        {[](char *t) { tl_string_flatten_lines(t, '|'); }, "\n\n\nx\r", "|x|"},
        {[](char *t) { tl_string_flatten_lines(t, ' '); }, "plain", "plain"},
    };
    for (const Case &c : cases) {
        // String literals must not be written to, so each row edits its own copy. The extra 1
        // takes the terminator along, and the copy has no spare room behind it.
        std::vector<char> text(c.input, c.input + strlen(c.input) + 1);
        c.edit(text.data());
        EXPECT_STREQ(text.data(), c.expected) << c.input;
    }
}

TEST(TlString, Queries) {
    EXPECT_TRUE(tl_string_has_char("abc", 'b'));
    EXPECT_FALSE(tl_string_has_char("abc", 'd'));
    EXPECT_EQ(tl_string_count_char("banana", 'a'), 3u);
    EXPECT_EQ(tl_string_count_char("", 'a'), 0u);
    EXPECT_TRUE(tl_string_only_chars_of("", "abc"));
    EXPECT_TRUE(tl_string_only_chars_of("cab", "abc"));
    EXPECT_FALSE(tl_string_only_chars_of("cabd", "abc"));

    const char *text = "hello world";
    // The result points into the searched text itself, so addresses are compared and not
    // characters.
    EXPECT_EQ(tl_string_find_char(text, 'o'), text + 4);
    EXPECT_EQ(tl_string_find_char(text, 'z'), nullptr);
    EXPECT_EQ(tl_string_find(text, "world"), text + 6);
    EXPECT_EQ(tl_string_find(text, "worlds"), nullptr);

    // The letter "h" counts as a vowel, as "hour" shows, while "y" does not. Only lower case is
    // recognised: "apple" passes and "Apple" in the next list fails.
    for (const char *word : {"apple", "egg", "ice", "orange", "umbrella", "hour"})
        EXPECT_TRUE(tl_string_starts_with_vowel(word)) << word;
    for (const char *word : {"Apple", "banana", "yes", "1"})
        EXPECT_FALSE(tl_string_starts_with_vowel(word)) << word;

    EXPECT_EQ(tl_string_length("abc"), 3u);
    // Space (0x20) and "~" (0x7E) are the two ends of the printable ASCII range; 0x7F lies just
    // beyond it.
    EXPECT_TRUE(tl_string_is_printable(" ~abc"));
    EXPECT_FALSE(tl_string_is_printable("a\tb"));
    EXPECT_FALSE(tl_string_is_printable("\x7F"));
    EXPECT_FALSE(tl_string_is_printable("\xE9"));
    // Space, tab, newline, vertical tab, form feed and carriage return make six. The blank after
    // "x" is not leading and is not counted.
    EXPECT_EQ(tl_string_count_leading_space(" \t\n\v\f\rx "), 6u);
    EXPECT_EQ(tl_string_count_leading_space("x"), 0u);
    EXPECT_EQ(tl_string_token_length("abc,def", ','), 3u);
    // A token also ends at a space, so the length is 2 although the separator only comes at index
    // 5. Without either, it runs to the end of the text.
    EXPECT_EQ(tl_string_token_length("ab cd,", ','), 2u);
    EXPECT_EQ(tl_string_token_length("abcdef", ','), 6u);
}

TEST(TlString, QueryAssertions) {
    // An empty string has no first letter to judge, so it is refused with the same message as a
    // null pointer.
    EXPECT_ASSERTION(tl_string_starts_with_vowel(""), "String too small!");
    EXPECT_ASSERTION(tl_string_starts_with_vowel(nullptr), "String too small!");
    EXPECT_ASSERTION(tl_string_length(nullptr), "NULL string!");
    EXPECT_ASSERTION(tl_string_is_printable(nullptr), "NULL string!");
    EXPECT_ASSERTION(tl_string_count_leading_space(nullptr), "NULL string!");
    EXPECT_ASSERTION(tl_string_token_length(nullptr, ','), "NULL string!");
    EXPECT_ASSERTION(tl_string_split(nullptr, ','), "NULL string!");
    double d = 0;
    EXPECT_ASSERTION(tl_string_to_double(nullptr, &d), "NULL string!");
    // The report names the module's source file.
    EXPECT_ASSERTION(tl_string_length(nullptr), "tl_string");
}

TEST(TlString, UnsignedParsers) {
    struct Case {
        const char *text;
        const char *u16;
        const char *u32;
        const char *u64;
    };
    const char *ok = "";
    const char *empty = "Empty decimal constant.";
    const char *bad = "Bad decimal constant.";
    const char *big = "Decimal constant is too large.";
    // The rows sit on both sides of each type's largest value. Taken modulo 2^64,
    // 30000000000000000000 is about 1.16e19, more than the 3e18 held before its last digit, so an
    // overflow test that only looks for a shrinking value would miss it. In the last row 99999
    // already exceeds 16 bits before the "a" is read, while the wider types take all six digits
    // and then meet the "a".
    const Case cases[] = {
        {"0", ok, ok, ok},
        {"65535", ok, ok, ok},
        {"65536", big, ok, ok},
        {"4294967295", big, ok, ok},
        {"4294967296", big, big, ok},
        {"18446744073709551615", big, big, ok},
        {"18446744073709551616", big, big, big},
        {"30000000000000000000", big, big, big},
        {"12a", bad, bad, bad},
        {"", empty, empty, empty},
        {" 1", bad, bad, bad},
        {"+1", bad, bad, bad},
        {"-1", bad, bad, bad},
        {"1 ", bad, bad, bad},
        {"999999a", big, bad, bad},  // the first fault met decides
    };
    for (const Case &c : cases) {
        // The marker 7 is the result of no row, so finding it afterwards means that the parser did
        // not write.
        uint16_t a = 7;
        uint32_t b = 7;
        uint64_t d = 7;
        EXPECT_EQ(msg(tl_string_to_u16(c.text, &a)), c.u16) << c.text;
        EXPECT_EQ(msg(tl_string_to_u32(c.text, &b)), c.u32) << c.text;
        EXPECT_EQ(msg(tl_string_to_u64(c.text, &d)), c.u64) << c.text;
        // The output is written only on success.
        if (*c.u16 != '\0') {
            EXPECT_EQ(a, 7);
        }
        if (*c.u64 != '\0') {
            EXPECT_EQ(d, 7u);
        }
    }
    // The table compares messages only, so the values at the upper limits are checked here.
    uint16_t a = 0;
    uint64_t d = 0;
    EXPECT_EQ(tl_string_to_u16("65535", &a), nullptr);
    EXPECT_EQ(a, 65535);
    EXPECT_EQ(tl_string_to_u64("18446744073709551615", &d), nullptr);
    EXPECT_EQ(d, UINT64_MAX);
}

// std::from_chars over the whole text is an independent model of the digit parsers.
TEST(TlString, ParsersAgreeWithFromChars) {
    std::mt19937_64 random(7);
    const std::string alphabet = "0123456789abcdefABCDEF-+ x";
    for (int round = 0; round < 20000; round++) {
        std::string text;
        const size_t length = random() % 24;
        // Even rounds use the first ten characters, the digits, and so give mostly valid numbers.
        // Odd rounds draw from the whole alphabet and give mostly faulty ones. Up to 23 digits are
        // made, and 2^64 has 20, so overflow occurs too.
        for (size_t i = 0; i < length; i++)
            text.push_back(round % 2 == 0 ? alphabet[random() % 10] : alphabet[random() % alphabet.size()]);
        const char *end = text.data() + text.size();

        uint64_t model = 0;
        auto [dec_end, dec_error] = std::from_chars(text.data(), end, model, 10);
        // from_chars is content with a valid beginning: for "12a" it succeeds with 12 and stops at
        // the "a". Only when it stops at the very end was the whole text a number.
        const bool dec_ok = !text.empty() && dec_error == std::errc() && dec_end == end;
        uint64_t value = 0;
        EXPECT_EQ(tl_string_to_u64(text.c_str(), &value) == nullptr, dec_ok) << text;
        if (dec_ok) {
            EXPECT_EQ(value, model) << text;
        }

        // In base 16 from_chars takes no "0x" prefix, which agrees with the hexadecimal parser
        // under test. The model variable may be left over from the decimal call, but it is read
        // only when this call succeeded.
        auto [hex_end, hex_error] = std::from_chars(text.data(), end, model, 16);
        const bool hex_ok = !text.empty() && hex_error == std::errc() && hex_end == end;
        EXPECT_EQ(tl_string_hex_to_u64(text.c_str(), &value) == nullptr, hex_ok) << text;
        if (hex_ok) {
            EXPECT_EQ(value, model) << text;
        }
    }
}

TEST(TlString, RangeToU32) {
    uint32_t v = 0;
    // The arguments are an offset and a length: four characters from index 2 of "ab1234cd" are
    // "1234".
    EXPECT_EQ(tl_string_range_to_u32("ab1234cd", 2, 4, &v), nullptr);
    EXPECT_EQ(v, 1234u);
    EXPECT_EQ(msg(tl_string_range_to_u32("ab1234cd", 2, 0, &v)), "Empty decimal constant.");
    EXPECT_EQ(msg(tl_string_range_to_u32("ab1234cd", 1, 3, &v)), "Bad decimal constant.");
    // Ten characters from index 1 give 4294967296, one more than 32 bits can hold.
    EXPECT_EQ(msg(tl_string_range_to_u32("x4294967296", 1, 10, &v)), "Decimal constant is too large.");
    // A range reaching past the text stops at its terminator rather than reading on.
    EXPECT_EQ(msg(tl_string_range_to_u32("12", 0, 10, &v)), "Bad decimal constant.");
    // A range that begins beyond the terminator, at index 2 here, counts as a bad constant and not
    // as an empty one.
    EXPECT_EQ(msg(tl_string_range_to_u32("12", 5, 1, &v)), "Bad decimal constant.");
}

TEST(TlString, SignedAndHexParsers) {
    struct I64Case {
        const char *text;
        const char *message;
        int64_t value;
    };
    // Unlike the unsigned parsers, this one accepts a leading blank and either sign; a trailing
    // blank is still an error, and a blank alone is bad, not empty. The negative limit is one
    // larger in size than the positive one, so 9223372036854775808 passes only with a minus.
    const I64Case i64_cases[] = {
        {" -5", "", -5},
        {"+7", "", 7},
        {"9223372036854775807", "", INT64_MAX},
        {"-9223372036854775808", "", INT64_MIN},
        {"9223372036854775808", "Decimal constant is too large.", 0},
        {"-9223372036854775809", "Decimal constant is too large.", 0},
        {"5 ", "Bad decimal constant.", 0},
        {"", "Empty decimal constant.", 0},
        {" ", "Bad decimal constant.", 0},
        {"-", "Bad decimal constant.", 0},
        {"0x10", "Bad decimal constant.", 0},
    };
    for (const I64Case &c : i64_cases) {
        int64_t v = 99;
        EXPECT_EQ(msg(tl_string_to_i64(c.text, &v)), c.message) << c.text;
        // A failing row has to leave the marker 99 in place, so its value column is not used.
        EXPECT_EQ(v, c.message[0] == '\0' ? c.value : 99) << c.text;
    }

    struct HexCase {
        const char *text;
        const char *message;
        uint64_t value;
    };
    // Both letter cases are accepted, but not a "0x" prefix. Sixteen digits fill 64 bits. Counting
    // digits would not be enough to detect overflow, as the row with 20 digits and the value 1
    // shows.
    const HexCase hex_cases[] = {
        {"FFFFFFFFFFFFFFFF", "", UINT64_MAX},
        {"1FFFFFFFFFFFFFFFF", "Hexadecimal constant is too large.", 0},
        {"00000000000000000001", "", 1},  // leading zeros do not overflow
        {"aBcD", "", 0xABCD},
        {"", "Empty hexadecimal constant.", 0},
        {"0x1", "Bad hexadecimal constant.", 0},
        {"12g", "Bad hexadecimal constant.", 0},
    };
    for (const HexCase &c : hex_cases) {
        uint64_t v = 99;
        EXPECT_EQ(msg(tl_string_hex_to_u64(c.text, &v)), c.message) << c.text;
        EXPECT_EQ(v, c.message[0] == '\0' ? c.value : 99u) << c.text;
    }
}

TEST(TlString, EitherBaseParsers) {
    struct Case {
        const char *text;
        const char *message;
        uint64_t value;
    };
    // The prefix "0x" or "0X" selects hexadecimal, and its message then describes what follows the
    // prefix: nothing after "0x" is an empty hexadecimal constant. Anything else goes to the
    // decimal rules, including "0" and "x1". Only a wholly empty text gets the message about a
    // numeric constant.
    const Case cases[] = {
        {"0x1f", "", 31},
        {"0X1F", "", 31},
        {"0x", "Empty hexadecimal constant.", 0},
        {"0", "", 0},
        {"x1", "Bad decimal constant.", 0},
        {"", "Empty numeric constant.", 0},
        {"123", "", 123},
        {"0xFFFFFFFFFFFFFFFF", "", UINT64_MAX},
        {"0x1g", "Bad hexadecimal constant.", 0},
    };
    for (const Case &c : cases) {
        uint64_t v = 99;
        EXPECT_EQ(msg(tl_string_to_u64_or_hex(c.text, &v)), c.message) << c.text;
        if (c.message[0] == '\0') {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }

    int64_t s = 99;
    // Hexadecimal input may fill all 64 bits and is taken as a bit pattern, so sixteen "F" digits
    // read as -1 and do not overflow.
    EXPECT_EQ(tl_string_to_i64_or_hex("0xFFFFFFFFFFFFFFFF", &s), nullptr);
    EXPECT_EQ(s, -1);
    // Decimal input follows the signed rules, with a leading blank and a minus allowed.
    EXPECT_EQ(tl_string_to_i64_or_hex(" -12", &s), nullptr);
    EXPECT_EQ(s, -12);
    EXPECT_EQ(msg(tl_string_to_i64_or_hex("", &s)), "Empty numeric constant.");
    // The marker is set again because the calls above stored -12, which would hide whether the
    // next one writes.
    s = 99;
    EXPECT_EQ(msg(tl_string_to_i64_or_hex("0xZZ", &s)), "Bad hexadecimal constant.");
    EXPECT_EQ(s, 0);  // a failed hexadecimal part sets the output to 0
    s = 99;
    EXPECT_EQ(msg(tl_string_to_i64_or_hex("1x", &s)), "Bad decimal constant.");
    EXPECT_EQ(s, 99);
}

TEST(TlString, Double) {
    struct Case {
        const char *text;
        const char *message;
        double value;
    };
    // A sign or a point without digits counts as 0, and only a minus is taken as a sign;
    // exponents, a plus and blanks are refused. 2^64 is accepted although it no longer fits a
    // 64-bit integer, while ten times that value is too large.
    const Case cases[] = {
        {"-12.5", "", -12.5},
        {"12.", "", 12.0},
        {".25", "", 0.25},
        {"-", "", 0.0},
        {".", "", 0.0},
        {"007", "", 7.0},
        {"18446744073709551616", "", 18446744073709551616.0},
        {"1.2.3", "Multiple decimals in float constant.", 0},
        {"1e5", "Float constant contained invalid character.", 0},
        {"+1", "Float constant contained invalid character.", 0},
        {" 1", "Float constant contained invalid character.", 0},
        {"--1", "Float constant contained invalid character.", 0},
        {"", "Empty float constant.", 0},
        {"184467440737095516160", "Float constant too large.", 0},
        {"18446744073709551617000", "Float constant too large.", 0},
    };
    for (const Case &c : cases) {
        double v = 99;
        EXPECT_EQ(msg(tl_string_to_double(c.text, &v)), c.message) << c.text;
        // EXPECT_DOUBLE_EQ allows for a few units in the last place, so the parser need not round
        // exactly as the compiler does for the literals.
        EXPECT_DOUBLE_EQ(v, c.message[0] == '\0' ? c.value : 99.0) << c.text;
    }
}

TEST(TlString, FromNumbers) {
    // The calls share one buffer and each overwrites the last result, so a result has to be
    // checked before the next call. The longest texts, UINT64_MAX and INT64_MIN, have 20
    // characters each plus the terminator.
    char buffer[TL_STRING_NUMBER_SIZE];
    EXPECT_STREQ(tl_string_from_u64(UINT64_MAX, buffer), "18446744073709551615");
    EXPECT_STREQ(tl_string_from_u64(0, buffer), "0");
    EXPECT_STREQ(tl_string_from_i64(INT64_MIN, buffer), "-9223372036854775808");
    // Compares addresses: the function returns the buffer it was given, which is what allows its
    // use inside an expression.
    EXPECT_EQ(tl_string_from_i64(42, buffer), buffer);
}

TEST(TlString, Extract) {
    uint32_t u32 = 0;
    // The first run of digits, "12", is taken; the later "7" plays no part.
    EXPECT_TRUE(tl_string_extract_u32("ab12cd7e", &u32));
    EXPECT_EQ(u32, 12u);
    u32 = 5;
    EXPECT_FALSE(tl_string_extract_u32("no digits", &u32));
    // Without digits the output keeps its earlier value.
    EXPECT_EQ(u32, 5u);
    EXPECT_FALSE(tl_string_extract_u32("x4294967296 7", &u32));  // the first run decides
    EXPECT_FALSE(tl_string_extract_u32("", &u32));

    uint64_t u64 = 0;
    EXPECT_TRUE(tl_string_extract_u64("size=18446744073709551615.", &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_FALSE(tl_string_extract_u64("size=18446744073709551616.", &u64));

    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    };
    // A minus belongs to the number only when it stands directly before a digit: "a--5" gives -5,
    // while in "- 5" the blank separates them and the result is 5. A number too large for 64 bits
    // fails.
    const Case cases[] = {
        {"value -42 units", true, -42},
        {"x-7y", true, -7},
        {"a--5", true, -5},
        {"12-3", false, 0},  // one run "12-3", not one valid number
        {"- 5", true, 5},
        {"no digits -", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        int64_t v = 0;
        EXPECT_EQ(tl_string_extract_i64(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(TlString, Split) {
    using Pieces = std::vector<std::string>;
    // Separators at the ends or next to each other leave no empty pieces, so ",a,,bc," gives two
    // pieces and not five. A text of separators alone gives none.
    EXPECT_EQ(take_pieces(tl_string_split(",a,,bc,", ',')), (Pieces{"a", "bc"}));
    EXPECT_EQ(take_pieces(tl_string_split(",,,", ',')), Pieces{});
    EXPECT_EQ(take_pieces(tl_string_split("", ',')), Pieces{});
    EXPECT_EQ(take_pieces(tl_string_split("one", ',')), Pieces{"one"});
    EXPECT_EQ(take_pieces(tl_string_split("a b", ' ')), (Pieces{"a", "b"}));
}

class TlStringSplitNumbers : public ::testing::Test {
protected:
    // Sets up the error stack only if nothing has done so yet. TearDown always finalises it, so
    // the next test in this fixture starts with a fresh one.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
    void TearDown() override { es_finalise(); }
};

TEST_F(TlStringSplitNumbers, Parses) {
    array_t *numbers = nullptr;
    errstack_t *error = tl_string_split_numbers(";1;;4294967295;7;", ';', &numbers);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(numbers, nullptr);
    ASSERT_EQ(array_get_length(numbers), 3u);
    // The numbers are stored by value, 4 bytes each, so destroying the array frees everything;
    // there are no separate pieces as with tl_string_split.
    EXPECT_EQ(array_element_size(numbers), 4u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(numbers, 0)), 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(numbers, 1)), 4294967295u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(numbers, 2)), 7u);
    array_destroy(numbers);

    // The earlier array was destroyed above because this call overwrites the pointer. A text with
    // no numbers is a success and yields an empty array, not a null pointer.
    error = tl_string_split_numbers(";;", ';', &numbers);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(array_get_length(numbers), 0u);
    array_destroy(numbers);
}

TEST_F(TlStringSplitNumbers, FailsAtFirstBadPiece) {
    struct Case {
        const char *text;
        const char *first;
        const char *second;
    };
    // The second row has a further fault, "y", behind the oversized number. Only the number is
    // reported, so parsing stops at the first bad piece.
    const Case cases[] = {
        {"1,x,3", "Bad decimal constant.", "Error parsing \"x\"."},
        {"1,4294967296,y", "Decimal constant is too large.", "Error parsing \"4294967296\"."},
    };
    for (const Case &c : cases) {
        // A made-up non-null pointer, never followed. Finding null afterwards proves that the
        // failing call itself cleared the output, so a caller has no array to destroy.
        array_t *numbers = reinterpret_cast<array_t *>(0x1);
        errstack_t *error = tl_string_split_numbers(c.text, ',', &numbers);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(numbers, nullptr);
        EXPECT_EQ(es_get_code(error), TL_ERROR_PARSE);
        // The parser's own message comes first and the entry naming the offending piece is added
        // after it.
        ASSERT_EQ(error->count, 2u);
        EXPECT_STREQ(error->entries[0], c.first);
        EXPECT_STREQ(error->entries[1], c.second);
        es_destroy(error);
    }
    // Destroying each error has to give its frames back; a count above 0 here would mean that one
    // was lost.
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST(TlStringSplitNumbersDeath, NullOut) {
    // A null output stops the process instead of returning an error, so the call runs in a child
    // process, and no error stack is set up for it.
    EXPECT_DEATH((void)tl_string_split_numbers("1", ',', nullptr), "pp_array is NULL.");
}

TEST(TlString, AppendPrintf) {
    struct Case {
        const char *start;
        const char *added;
        bool fits;
        const char *result;
    };
    // Ten bytes hold nine characters and the terminator. After "abc" six more fit; the seventh of
    // "defghij" is dropped and the call returns false, but what did fit stays in the buffer.
    const Case cases[] = {
        {"abc", "def", true, "abcdef"},
        {"abc", "defghi", true, "abcdefghi"},     // exactly fills the 10 bytes
        {"abc", "defghij", false, "abcdefghi"},   // cut to the first nine characters
        {"abcdefghi", "x", false, "abcdefghi"},
        {"", "", true, ""},
    };
    for (const Case &c : cases) {
        char buffer[10] = {};
        strcpy(buffer, c.start);
        EXPECT_EQ(tl_string_append_printf(buffer, sizeof(buffer), "%s", c.added), c.fits) << c.added;
        EXPECT_STREQ(buffer, c.result) << c.added;
    }
    char buffer[10];
    // Fills all ten bytes without a terminator, so the end of the existing text cannot be found
    // within the given size, and the call has to assert.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_ASSERTION(tl_string_append_printf(buffer, sizeof(buffer), "y"),
                     "String is not correctly terminated or incorrectly sized.");
    EXPECT_EQ(buffer[9], 'x');  // nothing written past the end
}

}  // namespace

}  // namespace tl_string_test
