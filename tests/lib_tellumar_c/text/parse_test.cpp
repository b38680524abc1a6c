/*
 * These tests drive the pa_ parsers through a shared fixture that feeds text to one input stream
 * and then reads back whatever the parser left unconsumed. The first half covers parsers that take
 * characters from the stream. The second half covers field readers that take their value from a
 * rope, store it in a slot and use the stream for the line number in messages. Failures come back
 * as error stacks whose entries are compared word for word, so any change to a message has to be
 * repeated here.
 */
#include "text/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/i_stream.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "text/tl_char.h"

namespace parse_test {

using tl_test::entries;
using tl_test::expect_error;
using tl_test::ok;

namespace {

// Owns what a test needs beyond its own locals: the stream, the text behind it and the slots. Each
// test gets a fresh fixture, but over() can be called many times in one test and then restarts the
// same stream, including its line count.
class ParseTest : public ::testing::Test {
protected:
    // The error stack module outlives a single test, so it is initialised just when no earlier
    // test has done so.
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        stream_ = i_stream_create();
    }
    // A slot that no call has filled still holds null, and it goes to rope_destroy like the
    // others.
    void TearDown() override {
        i_stream_destroy(stream_);
        for (rope_t *r : slots_)
            rope_destroy(r);
    }

    // Attaches the stream to `text` (kept alive by the fixture).
    i_stream_t *over(const std::string &text) {
        // Callers pass temporaries that die at the end of their statement, while rest() reads the
        // stream later. The text is therefore copied into the fixture first, and the stream is
        // attached to that copy.
        text_ = text;
        i_stream_attach_buffer(stream_, text_.data(), text_.size());
        return stream_;
    }

    // The rest of the input, consumed.
    std::string rest() {
        std::string out;
        // Peeks before the first advance, so the character at which a parser stopped is part of
        // the result.
        for (int c = i_stream_peek_or_end(stream_); c != IS_END; c = i_stream_advance_peek_or_end(stream_))
            out += static_cast<char>(c);
        return out;
    }

    // A slot the fixture frees.
    rope_t **slot() {
        // The returned address holds until the next slot() call, because push_back may move the
        // vector's storage. Use it up before asking for another.
        slots_.push_back(nullptr);
        return &slots_.back();
    }

    i_stream_t *stream_ = nullptr;
    // Backing store of the attached stream; each over() replaces it, so an earlier input is gone
    // by then.
    std::string text_;
    std::vector<rope_t *> slots_ = std::vector<rope_t *>();
};

TEST_F(ParseTest, Keyword) {
    // With false as the last argument the message ends in the line number, with true it does not;
    // the error cases below show both.
    EXPECT_TRUE(ok(pa_keyword(over("Server x"), "Server", false)));
    EXPECT_EQ(rest(), " x");
    // The matched characters stay consumed; the suffix names the current line.
    expect_error(pa_keyword(over("\nServe!"), "\nServer", false), PA_ERROR,
                 {"Expecting \"r\" (to complete \" Server\") on line 2."});
    EXPECT_EQ(rest(), "!");
    // The input ends after "Se", and the message names the unmatched tail "rver".
    expect_error(pa_keyword(over("Se"), "Server", true), PA_ERROR,
                 {"Expecting \"rver\" (to complete \"Server\")."});
    // An empty keyword is complete before anything is read, so even the end of input is no error.
    EXPECT_TRUE(ok(pa_keyword(over(""), "", false)));
}

TEST_F(ParseTest, CharAndNewline) {
    EXPECT_TRUE(ok(pa_char(over("=1"), '=', false)));
    EXPECT_EQ(rest(), "1");
    expect_error(pa_char(over("x"), '=', false), PA_ERROR, {"Expecting \"=\" on line 1."});
    // The end of input is reported in the same words as a wrong character.
    expect_error(pa_char(over(""), '=', true), PA_ERROR, {"Expecting \"=\"."});
    EXPECT_TRUE(ok(pa_newline(over("\nA"))));
    EXPECT_EQ(i_stream_get_line(stream_), 2u);
    EXPECT_EQ(rest(), "A");
    // The line feed of the message becomes a blank in the error stack.
    expect_error(pa_newline(over("A")), PA_ERROR, {"Expecting \" \"."});
}

TEST_F(ParseTest, Alternatives) {
    // The index counts from 1 in the order of the arguments, so "No" gives 2.
    uwide index = 0;
    EXPECT_TRUE(ok(pa_alt2(over("No"), "Yes", "No", true, &index)));
    EXPECT_EQ(index, 2u);
    expect_error(pa_alt2(over("Maybe"), "Yes", "No", false, &index), PA_ERROR,
                 {"Expecting one of \"Yes\", \"No\" on line 1."});
    // A keyword that is a prefix of another wins once complete.
    EXPECT_TRUE(ok(pa_alt2(over("ab"), "a", "ab", true, &index)));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(rest(), "b");
    EXPECT_TRUE(ok(pa_alt2(over("ab"), "ab", "a", true, &index)));
    EXPECT_EQ(index, 2u);  // "a" is complete first
    // After "ab" both "abd" and "abc" are still possible; the "c" rules out the first, which
    // leaves index 2.
    EXPECT_TRUE(ok(pa_alt3(over("abc!"), "abd", "abc", "b", true, &index)));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(rest(), "!");
    // The input ends with two candidates half matched. The message lists all three, even "b",
    // which the first character had ruled out.
    expect_error(pa_alt3(over("ab"), "abd", "abc", "b", true, &index), PA_ERROR,
                 {"Expecting one of \"abd\", \"abc\", \"b\"."});
    // One keyword more than pa_alt accepts, so the same array serves the largest legal count, 10,
    // and the first illegal one, 11.
    const char *eleven[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    EXPECT_TRUE(ok(pa_alt(over("j"), 10, eleven, true, &index)));
    EXPECT_EQ(index, 10u);
    // es_destroy takes the returned stack, so nothing is left over if the assertion does not fire.
    EXPECT_ASSERTION(es_destroy(pa_alt(over("a"), 1, eleven, true, &index)), "pa_alt: Too few alternatives.");
    EXPECT_ASSERTION(es_destroy(pa_alt(over("a"), 11, eleven, true, &index)), "pa_alt: Too many alternatives.");
}

// A digit count of 0 reads as many digits as there are; any other count must be met exactly, and
// further digits stay in the input, as "45" does after three digits of "12345".
TEST_F(ParseTest, Decimal) {
    struct Case {
        const char *input;
        uwide digits;
        const char *error;  // NULL: parses
        uint64_t value;
        const char *rest;
    } cases[] = {
        {"123x", 0, nullptr, 123, "x"},
        {"12345", 3, nullptr, 123, "45"},
        {"4294967295", 0, nullptr, 4294967295u, ""},
        {"0007", 0, nullptr, 7, ""},
        {"x", 0, "Expecting a decimal digit on line 1.", 0, "x"},
        {"", 0, "Expecting a decimal digit on line 1.", 0, ""},
        {"12x", 3, "Not enough decimal digits (expecting 3 digits) on line 1.", 0, "x"},
        {"4294967296", 0, "Decimal number is too large (>=2^32) on line 1.", 0, ""},
        {"99999999999999999999999", 0, "Decimal number is too large (>=2^32) on line 1.", 0, "9999999999999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // 42 is no expected result, so finding it afterwards proves that a failed parse left the
        // output alone.
        uint64_t value = 42;
        errstack_t *error = pa_decimal(over(c.input), c.digits, false, &value);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(value, c.value);
        } else {
            expect_error(error, PA_ERROR, {c.error});
            EXPECT_EQ(value, 42u);
        }
        // Shows where reading stopped. In the long row of nines that is after ten digits:
        // 999999999 still fits below 2^32, 9999999999 does not, and the digits after it stay
        // unread.
        EXPECT_EQ(rest(), c.rest);
    }
}

// The case argument decides which letters count as digits. A letter of the wrong case ends the
// number just as "g" does, so "ABc" with four upper case digits wanted has two digits and is too
// short.
TEST_F(ParseTest, Hexadecimal) {
    struct Case {
        const char *input;
        uwide digits;
        int hex_case;
        const char *error;
        uint64_t value;
    } cases[] = {
        {"ff", 0, TL_HEX_ANY_CASE, nullptr, 255},
        {"fF", 0, TL_HEX_ANY_CASE, nullptr, 255},
        {"FF", 0, TL_HEX_UPPER, nullptr, 255},
        {"ffFF", 0, TL_HEX_LOWER, nullptr, 255},
        {"FFFFFFFF", 0, TL_HEX_UPPER, nullptr, 0xFFFFFFFFu},
        {"abcd1", 4, TL_HEX_LOWER, nullptr, 0xabcd},
        {"ff", 0, TL_HEX_UPPER, "Expecting an upper case hexadecimal digit.", 0},
        {"FF", 0, TL_HEX_LOWER, "Expecting a lower case hexadecimal digit.", 0},
        {"g", 0, TL_HEX_ANY_CASE, "Expecting a mixed case hexadecimal digit.", 0},
        {"100000000", 0, TL_HEX_ANY_CASE, "Hexadecimal number is too large (>=2^32).", 0},
        {"ABc", 4, TL_HEX_UPPER, "Too few hexadecimal digits. Expecting (upper case) hexadecimal digits).", 0},
        {"ab", 3, TL_HEX_LOWER, "Too few hexadecimal digits. Expecting (lower case) hexadecimal digits).", 0},
        {"aB", 3, TL_HEX_ANY_CASE, "Too few hexadecimal digits. Expecting (mixed case) hexadecimal digits).", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        uint64_t value = 42;
        errstack_t *error = pa_hexadecimal(over(c.input), c.digits, c.hex_case, true, &value);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(value, c.value);
        } else {
            expect_error(error, PA_ERROR, {c.error});
        }
    }
    uint64_t value = 0;
    // A case argument outside the known ones is a caller's mistake and asserts, instead of
    // returning an error stack.
    EXPECT_ASSERTION(es_destroy(pa_hexadecimal(over("1"), 0, 7, true, &value)), "Bad case argument.");
}

TEST_F(ParseTest, SkipWhiteStopsAtATab) {
    // Blanks and line feeds are skipped in any mixture, but the tab ends the run and stays in the
    // input.
    pa_skip_white(over(" \n \n\tx"));
    EXPECT_EQ(rest(), "\tx");
    pa_skip_white(over(""));
    EXPECT_EQ(rest(), "");
}

// On success the input stands just behind the text; on failure it has been read to its end. An
// empty text is found at once and consumes nothing.
TEST_F(ParseTest, SkipPast) {
    struct Case {
        const char *input, *text;
        bool found;
        const char *rest;
    } cases[] = {
        {"abc END rest", "END", true, " rest"},
        {"xyz", "END", false, ""},
        {"xyz", "", true, "xyz"},
        // A false start that overlaps the occurrence must not hide it.
        {"aab!", "ab", true, "!"},
        {"ababac.", "abac", true, "."},
        {"EENDx", "END", true, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // In "ababac." the search for "abac" fails at the second "b" with "aba" matched. It must
        // fall back to the prefix "ab" instead of starting afresh, or the occurrence at offset 2
        // is missed.
        EXPECT_EQ(pa_skip_past(over(c.input), c.text), c.found);
        EXPECT_EQ(rest(), c.rest);
    }
}

TEST_F(ParseTest, FieldOnceRefusesASecondValue) {
    rope_t *value = rope_create("v1");
    rope_t **s = slot();
    EXPECT_TRUE(ok(pa_field_once(over("\n\n"), false, s, value)));
    ASSERT_NE(*s, nullptr);
    // The slot has to own a rope of its own: value is changed and destroyed below, while TearDown
    // destroys the slot's rope.
    EXPECT_STREQ(rope_get_string(*s), "v1");
    expect_error(pa_field_once(stream_, false, s, value), PA_ERROR,
                 {"Error on line 1, field has already appeared in this record."});
    // Another reader on the same slot reports the duplicate before the value.
    bool flag = false;
    rope_set_string(value, "garbage");
    expect_error(pa_field_yes_no(stream_, true, s, &flag, value), PA_ERROR,
                 {"Error, field has already appeared in this record."});
    uint32_t number = 0;
    // With true, this reader puts the line into a second entry behind the cause, whereas
    // pa_field_yes_no above leaves it out altogether.
    expect_error(pa_field_unsigned(stream_, true, s, &number, value), PA_ERROR,
                 {"Error, field has already appeared in this record.", "Parsing error on line 1."});
    rope_destroy(value);
}

TEST_F(ParseTest, FieldYesNo) {
    over("");
    struct Case {
        const char *value;
        bool ok, result;
    } cases[] = {{"Yes", true, true}, {"yES", true, true}, {"no", true, false}, {"N", false, false},
                 {"", false, false},  {"Yes ", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        rope_t *value = rope_create(c.value);
        // Starts as the opposite of the expected answer, so a reader that reports success without
        // storing anything is caught.
        bool result = !c.result;
        errstack_t *error = pa_field_yes_no(stream_, false, slot(), &result, value);
        // Case is ignored, but the whole value has to match: the abbreviation "N" and the trailing
        // blank in "Yes " are both refused.
        if (c.ok) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(result, c.result);
        } else {
            expect_error(error, PA_ERROR,
                         {"Error on line 1, field must have a value of either \"Yes\" or \"No\"."});
        }
        rope_destroy(value);
    }
}

TEST_F(ParseTest, FieldUnsigned) {
    over("\n\n\n");
    rope_t *value = rope_create(nullptr);
    struct Case {
        const char *value;
        bool unlimited;
        const char *error;
        uint32_t result;
    } cases[] = {
        {"17", false, nullptr, 17},
        {"4294967295", false, nullptr, 0xFFFFFFFFu},
        {"Unlimited", false, "Bad decimal constant.", 0},
        {"uNLIMITED", true, nullptr, 0xFFFFFFFFu},
        {"unlimited", true, nullptr, 0xFFFFFFFFu},
        {"4294967296", true, "Decimal constant is too large.", 0},
        {"", false, "Empty decimal constant.", 0},
        {"-1", true, "Bad decimal constant.", 0},
    };
    // Each row gets a new slot, since a used one would fail as a duplicate. "Unlimited" in any
    // case yields 0xFFFFFFFF, the same number as a written 4294967295, and only where the reader
    // permits the word.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        rope_set_string(value, c.value);
        uint32_t result = 5;
        errstack_t *error = c.unlimited ? pa_field_unsigned_or_unlimited(stream_, true, slot(), &result, value)
                                        : pa_field_unsigned(stream_, true, slot(), &result, value);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(result, c.result);
        } else {
            expect_error(error, PA_ERROR, {c.error, "Parsing error on line 1."});
            EXPECT_EQ(result, 5u);
        }
    }
    // Without the flag no line entry is added.
    rope_set_string(value, "x");
    uint32_t result = 0;
    errstack_t *error = pa_field_unsigned(stream_, false, slot(), &result, value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error), std::vector<std::string>{"Bad decimal constant."});
    // The stack still belongs to the test after entries() has read it.
    es_destroy(error);
    rope_destroy(value);
}

TEST_F(ParseTest, FieldAddressPattern) {
    over("");
    // Acceptance depends on the characters, not on a complete address: "ABCDEF:0123:." and the
    // empty value pass as well.
    for (const char *good : {"*", "10.1.0.0/16", "fe80::/10", "ABCDEF:0123:.", ""}) {
        rope_t *value = rope_create(good);
        EXPECT_TRUE(ok(pa_field_address_pattern(stream_, true, slot(), value))) << good;
        rope_destroy(value);
    }
    // "*" is valid when it stands alone, not doubled or in place of a number. Commas, blanks and
    // letters beyond F are refused too.
    for (const char *bad : {"**", "10.*.0.0", "host.example", "1.2.3.4,5.6.7.8", " 1.2.3.4"}) {
        rope_t *value = rope_create(bad);
        expect_error(pa_field_address_pattern(stream_, false, slot(), value), PA_ERROR,
                     {"Invalid IP address on line 1."});
        rope_destroy(value);
    }
}

TEST_F(ParseTest, FieldIpAddressStoresTheValueAndPassesWellFormedFilters) {
    over("");
    // Wildcards inside an address, comma lists and a plain "name" pass here, although the pattern
    // reader above refuses such values.
    for (const char *text : {"*", "10.1.*.0/16", "fe80::/10", "127.0.0.1,::1", "name"}) {
        rope_t *value = rope_create(text);
        rope_t **s = slot();
        EXPECT_TRUE(ok(pa_field_ip_address(stream_, true, s, value))) << text;
        ASSERT_NE(*s, nullptr);
        EXPECT_STREQ(rope_get_string(*s), text);
        // The second call gets the very same value, so the filled slot alone causes the error.
        expect_error(pa_field_ip_address(stream_, true, s, value), PA_ERROR,
                     {"Error, field has already appeared in this record.", "Parsing error on line 1."});
        rope_destroy(value);
    }
}

}  // namespace

}  // namespace parse_test
