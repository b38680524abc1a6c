/*
 * Matches and converts input one character at a time, looking only at the next character of the
 * stream and advancing once it has been accepted. Because nothing is pushed back, a failed call
 * leaves the stream at the character it could not use. The number readers share one digit loop and
 * differ in the digit test and messages. The field readers work on a value that has already been
 * read: they claim the caller's slot first, then check or convert the text, and use the stream
 * only for the line number in messages. A null result means success throughout.
 */
#include "text/parse.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/i_stream.h"
#include "net/tl_net_addr.h"
#include "text/rope.h"
#include "text/tl_char.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "parse";

namespace {

constexpr uwide ALT_MAX = 10;
// Numbers must stay below this bound, so 4294967295 is accepted and 4294967296 is refused,
// although the result is stored in 64 bits.
constexpr uint64_t NUMBER_LIMIT = uint64_t{1} << 32;

// The line suffix of a message: " on line %llu" unless `no_line`.
struct Suffix {
    // The longest text is 9 characters of wording, 20 digits and the terminator, 30 bytes in all,
    // so it is not truncated.
    char text[48];
    Suffix(const i_stream_t *stream, bool no_line) {
        text[0] = '\0';
        if (!no_line)
            std::snprintf(text, sizeof text, " on line %llu",
                          static_cast<unsigned long long>(i_stream_get_line(stream)));
    }
};

// Builds a new one-entry stack with code PA_ERROR from a printf-style format. Text that is not a
// literal goes in through "%s", so that a percent sign in it is not read as a conversion.
errstack_t *fail(const char *format, ...) TL_PRINTF(1, 2);
errstack_t *fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *stack = es_vcreate(PA_ERROR, format, args);
    va_end(args);
    return stack;
}

// The separate line entry of the number and address field readers.
errstack_t *with_line_entry(i_stream_t *stream, bool add_line, errstack_t *stack) {
    // A null stack passes through unchanged, so success never gains a line entry.
    if (stack != nullptr && add_line)
        es_push(stack, "Parsing error on line %llu.", static_cast<unsigned long long>(i_stream_get_line(stream)));
    return stack;
}

// Decimal digits belong to every case. A `hex_case` other than upper or lower accepts both;
// `pa_hexadecimal` rejects unknown values before calling this.
bool is_hex_of_case(int c, int hex_case) {
    if (tl_char_is_digit(c))
        return true;
    bool upper = c >= 'A' && c <= 'F';
    bool lower = c >= 'a' && c <= 'f';
    if (hex_case == TL_HEX_UPPER)
        return upper;
    if (hex_case == TL_HEX_LOWER)
        return lower;
    return upper || lower;
}

// Expects a character that `is_hex_of_case` has accepted; for example 'B' gives 1 + 10 = 11. Other
// characters give a meaningless number.
int hex_value(int c) {
    if (tl_char_is_digit(c))
        return c - '0';
    return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// Reads digits of one base; `digit_of` answers -1 for a character that is not one.
template <typename DigitOf>
errstack_t *read_number(i_stream_t *stream, uwide digits, uint64_t base, DigitOf digit_of, uint64_t *out,
                        const char *too_large, const Suffix &suffix, bool *short_read) {
    // `*out` is written only at the end, so both the overflow and the short read leave the
    // caller's value alone.
    uint64_t value = 0;
    uwide count = 0;
    *short_read = false;
    for (;;) {
        // With `digits` 2 and the input "1234" the loop stops here with the value 12 and leaves
        // "34" in the stream. With `digits` 0 only a non-digit or the end of the stream stops it.
        if (digits != 0 && count == digits)
            break;
        int c = i_stream_peek_or_end(stream);
        int digit = c == IS_END ? -1 : digit_of(c);
        if (digit < 0)
            break;
        // The digit is consumed before the limit check, so the one that makes the number too large
        // is already gone from the stream when the error returns.
        i_stream_advance(stream);
        ++count;
        value = value * base + static_cast<uint64_t>(digit);
        // Checked at each digit, so a long run cannot wrap the 64-bit value.
        if (value >= NUMBER_LIMIT)
            return fail(too_large, suffix.text);
    }
    // A short read is reported through the flag and a null result, because the wording of that
    // error differs between the decimal and hexadecimal callers.
    if (digits != 0 && count < digits) {
        *short_read = true;
        return nullptr;
    }
    *out = value;
    return nullptr;
}

// Claims the slot by storing a copy of the value. The copy is made before any caller validates the
// text, so a field with a bad value still counts as seen and a second one is reported as a repeat.
errstack_t *once(i_stream_t *stream, bool no_line, rope_t **slot, const rope_t *value) {
    TL_ASSERT(slot != nullptr && value != nullptr, "NULL argument.");
    if (*slot != nullptr) {
        Suffix suffix(stream, no_line);
        return fail("Error%s, field has already appeared in this record.", suffix.text);
    }
    *slot = rope_copy(value);
    return nullptr;
}

// Shared by both unsigned readers. The duplicate error is made with the suffix switched off, since
// the line is given by the separate entry that `with_line_entry` adds when `no_line` is true.
errstack_t *unsigned_value(i_stream_t *stream, bool no_line, rope_t **slot, uint32_t *out, const rope_t *value,
                           bool unlimited) {
    if (errstack_t *error = once(stream, true, slot, value))
        return with_line_entry(stream, no_line, error);
    const char *text = rope_get_string(value);
    if (unlimited && tl_string_equal(text, "Unlimited", TL_CASE_INSENSITIVE)) {
        *out = 0xFFFFFFFFu;
        return nullptr;
    }
    // Converts into a local first, so `*out` keeps its old value when the text is not a valid
    // number.
    uint32_t number = 0;
    if (const char *message = tl_string_to_u32(text, &number))
        return with_line_entry(stream, no_line, fail("%s", message));
    *out = number;
    return nullptr;
}

// The matcher's verdict on `filter` for the loopback address of one family.
errstack_t *check_filter(const char *loopback, int32_t family, const char *filter) {
    tl_net_addr_t *address = nullptr;
    if (errstack_t *error = tl_net_addr_resolve(loopback, family, false, &address))
        return error;
    bool matched = false;
    errstack_t *error = tl_net_addr_match_filter(address, filter, &matched);
    // The address is released on both outcomes of the match, before the matcher's error is handed
    // on.
    tl_net_addr_destroy(address);
    return error;  // only the well-formedness matters, not the match
}

}  // namespace

errstack_t *pa_keyword(i_stream_t *stream, const char *keyword, bool no_line) {
    TL_ASSERT(keyword != nullptr, "NULL keyword.");
    if (keyword == nullptr)
        return fail("Expecting a keyword.");
    for (const char *k = keyword; *k != '\0'; ++k) {
        // The keyword byte is compared as unsigned, because a plain char may be signed and a byte
        // from 0x80 up would then compare as a negative number.
        if (i_stream_peek_or_end(stream) != static_cast<unsigned char>(*k)) {
            Suffix suffix(stream, no_line);
            // `k` points at the first unmatched character: for keyword "xref" and input "xrab" the
            // message asks for "ef" to complete "xref", and "xr" stays consumed.
            return fail("Expecting \"%s\" (to complete \"%s\")%s.", k, keyword, suffix.text);
        }
        i_stream_advance(stream);
    }
    return nullptr;
}

errstack_t *pa_char(i_stream_t *stream, char c, bool no_line) {
    if (i_stream_peek_or_end(stream) != static_cast<unsigned char>(c)) {
        Suffix suffix(stream, no_line);
        return fail("Expecting \"%c\"%s.", c, suffix.text);
    }
    i_stream_advance(stream);
    return nullptr;
}

errstack_t *pa_newline(i_stream_t *stream) {
    // Takes no line flag, so the suffix in the message is always empty.
    if (i_stream_peek_or_end(stream) != '\n')
        return fail("Expecting \"%c\"%s.", '\n', "");
    i_stream_advance(stream);
    return nullptr;
}

// Runs all keywords in parallel, position by position, and drops those that disagree with the
// input. This needs one character of lookahead and no backtracking, even when keywords share a
// beginning.
errstack_t *pa_alt(i_stream_t *stream, uwide count, const char *const *keywords, bool no_line, uwide *index) {
    TL_ASSERT(count >= 2, "pa_alt: Too few alternatives.");
    TL_ASSERT(count <= ALT_MAX, "pa_alt: Too many alternatives.");
    TL_ASSERT(keywords != nullptr && index != nullptr, "NULL argument.");
    // `candidate` has ALT_MAX entries, so a larger count must not get past this point.
    if (count < 2 || count > ALT_MAX || keywords == nullptr || index == nullptr)
        return fail("Expecting one of the alternatives.");
    bool candidate[ALT_MAX];
    for (uwide k = 0; k < count; ++k)
        candidate[k] = true;
    for (uwide i = 0;; ++i) {
        // Completion is tested before the next character is peeked, so what follows the keyword
        // stays unread. Given "ab" and "abc", the input "abc" yields "ab" and leaves "c". An empty
        // keyword wins at once, and of two equal keywords the earlier one wins.
        for (uwide k = 0; k < count; ++k) {
            if (candidate[k] && std::strlen(keywords[k]) == i) {
                *index = k + 1;
                return nullptr;
            }
        }
        int c = i_stream_peek_or_end(stream);
        bool any = false;
        if (c != IS_END) {
            for (uwide k = 0; k < count; ++k) {
                // A candidate still in play is longer than i (checked above).
                if (candidate[k] && static_cast<unsigned char>(keywords[k][i]) != c)
                    candidate[k] = false;
                any = any || candidate[k];
            }
        }
        // Reached with no candidate left or at the end of the stream. The character that ruled out
        // the last candidates has not been consumed.
        if (!any) {
            Suffix suffix(stream, no_line);
            std::string message = "Expecting one of ";
            for (uwide k = 0; k < count; ++k) {
                if (k > 0)
                    message += ", ";
                message += '"';
                message += keywords[k];
                message += '"';
            }
            message += suffix.text;
            message += '.';
            return fail("%s", message.c_str());
        }
        i_stream_advance(stream);
    }
}

errstack_t *pa_alt2(i_stream_t *stream, const char *keyword1, const char *keyword2, bool no_line, uwide *index) {
    const char *const keywords[] = {keyword1, keyword2};
    return pa_alt(stream, 2, keywords, no_line, index);
}

errstack_t *pa_alt3(i_stream_t *stream, const char *keyword1, const char *keyword2, const char *keyword3,
                    bool no_line, uwide *index) {
    const char *const keywords[] = {keyword1, keyword2, keyword3};
    return pa_alt(stream, 3, keywords, no_line, index);
}

errstack_t *pa_decimal(i_stream_t *stream, uwide digits, bool no_line, uint64_t *out) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    Suffix suffix(stream, no_line);
    int c = i_stream_peek_or_end(stream);
    // The first digit is checked here because the digit loop accepts an empty run: with `digits` 0
    // it would report success with the value 0.
    if (c == IS_END || !tl_char_is_digit(c))
        return fail("Expecting a decimal digit%s.", suffix.text);
    bool short_read = false;
    auto digit_of = [](int ch) { return tl_char_is_digit(ch) ? ch - '0' : -1; };
    if (errstack_t *error = read_number(stream, digits, 10, digit_of, out,
                                        "Decimal number is too large (>=2^32)%s.", suffix, &short_read))
        return error;
    if (short_read)
        return fail("Not enough decimal digits (expecting %llu digits)%s.", static_cast<unsigned long long>(digits),
                    suffix.text);
    return nullptr;
}

errstack_t *pa_hexadecimal(i_stream_t *stream, uwide digits, int hex_case, bool no_line, uint64_t *out) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    const char *article;
    const char *bracketed;
    // Validates the case and picks its wording before the stream is touched, so a bad argument
    // consumes nothing.
    switch (hex_case) {
    case TL_HEX_UPPER:
        article = "an upper case";
        bracketed = "(upper case)";
        break;
    case TL_HEX_LOWER:
        article = "a lower case";
        bracketed = "(lower case)";
        break;
    case TL_HEX_ANY_CASE:
        article = "a mixed case";
        bracketed = "(mixed case)";
        break;
    default:
        TL_FAIL("Bad case argument.");
        return fail("Bad case argument.");
    }
    Suffix suffix(stream, no_line);
    int c = i_stream_peek_or_end(stream);
    if (c == IS_END || !is_hex_of_case(c, hex_case))
        return fail("Expecting %s hexadecimal digit%s.", article, suffix.text);
    bool short_read = false;
    // The case rule applies to each digit: when reading upper case, "1Fa" gives 0x1F and stops
    // before the "a".
    auto digit_of = [hex_case](int ch) { return is_hex_of_case(ch, hex_case) ? hex_value(ch) : -1; };
    if (errstack_t *error = read_number(stream, digits, 16, digit_of, out,
                                        "Hexadecimal number is too large (>=2^32)%s.", suffix, &short_read))
        return error;
    if (short_read)
        return fail("Too few hexadecimal digits. Expecting %s hexadecimal digits)%s.", bracketed, suffix.text);
    return nullptr;
}

void pa_skip_white(i_stream_t *stream) {
    for (int c = i_stream_peek_or_end(stream); c == ' ' || c == '\n'; c = i_stream_peek_or_end(stream))
        i_stream_advance(stream);
}

bool pa_skip_past(i_stream_t *stream, const char *text) {
    TL_ASSERT(text != nullptr, "NULL text.");
    if (text == nullptr)
        return false;
    const uwide n = std::strlen(text);
    if (n == 0)
        return true;
    // Knuth-Morris-Pratt over the forward-only stream: a character that breaks a
    // partial match is compared again against the longest prefix still matching,
    // so an occurrence that overlaps a false start ("ab" in "aab") is found.
    std::vector<uwide> fallback(n, 0);
    // `fallback[i]` becomes the length of the longest proper prefix of `text` that also ends at
    // position i; for "aab" the table is 0, 1, 0.
    for (uwide i = 1, k = 0; i < n; ++i) {
        while (k > 0 && text[i] != text[k])
            k = fallback[k - 1];
        if (text[i] == text[k])
            ++k;
        fallback[i] = k;
    }
    uwide matched = 0;
    for (;;) {
        int c = i_stream_peek_or_end(stream);
        if (c == IS_END)
            return false;
        i_stream_advance(stream);
        // With "aab" and input "aaab", the third "a" breaks a match of 2, falls back to 1 and
        // extends it to 2 again, and the "b" then completes it. `matched` is below n here, since
        // reaching n returns, so the index stays in range.
        while (matched > 0 && static_cast<unsigned char>(text[matched]) != c)
            matched = fallback[matched - 1];
        if (static_cast<unsigned char>(text[matched]) == c)
            ++matched;
        if (matched == n)
            return true;
    }
}

errstack_t *pa_field_once(i_stream_t *stream, bool no_line, rope_t **slot, const rope_t *value) {
    return once(stream, no_line, slot, value);
}

errstack_t *pa_field_yes_no(i_stream_t *stream, bool no_line, rope_t **slot, bool *out, const rope_t *value) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    // The slot is filled even when the text turns out to be neither answer; `*out` is then left as
    // it was.
    if (errstack_t *error = once(stream, no_line, slot, value))
        return error;
    const char *text = rope_get_string(value);
    if (tl_string_equal(text, "Yes", TL_CASE_INSENSITIVE)) {
        *out = true;
        return nullptr;
    }
    if (tl_string_equal(text, "No", TL_CASE_INSENSITIVE)) {
        *out = false;
        return nullptr;
    }
    Suffix suffix(stream, no_line);
    return fail("Error%s, field must have a value of either \"Yes\" or \"No\".", suffix.text);
}

errstack_t *pa_field_unsigned(i_stream_t *stream, bool no_line, rope_t **slot, uint32_t *out,
                              const rope_t *value) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    return unsigned_value(stream, no_line, slot, out, value, false);
}

errstack_t *pa_field_unsigned_or_unlimited(i_stream_t *stream, bool no_line, rope_t **slot, uint32_t *out,
                                           const rope_t *value) {
    TL_ASSERT(out != nullptr, "NULL argument.");
    return unsigned_value(stream, no_line, slot, out, value, true);
}

errstack_t *pa_field_address_pattern(i_stream_t *stream, bool no_line, rope_t **slot, const rope_t *value) {
    if (errstack_t *error = once(stream, no_line, slot, value))
        return error;
    const char *text = rope_get_string(value);
    // Apart from the lone "*", only the set of characters is tested, not their arrangement;
    // `pa_field_ip_address` is the reader that checks the form.
    if (std::strcmp(text, "*") == 0 || tl_string_only_chars_of(text, "0123456789abcdefABCDEF:./"))
        return nullptr;
    Suffix suffix(stream, no_line);
    return fail("Invalid IP address%s.", suffix.text);
}

errstack_t *pa_field_ip_address(i_stream_t *stream, bool no_line, rope_t **slot, const rope_t *value) {
    if (errstack_t *error = once(stream, true, slot, value))
        return with_line_entry(stream, no_line, error);
    const char *text = rope_get_string(value);
    // The two tests are independent: a value containing both "." and ":" goes through the IPv4
    // check first and then the IPv6 one, and the first error ends the call.
    if (tl_string_has_char(text, '.')) {
        if (errstack_t *error = check_filter("127.0.0.1", TL_NET_FAMILY_IPV4, text))
            return with_line_entry(stream, no_line, error);
    }
    if (tl_string_has_char(text, ':')) {
        if (errstack_t *error = check_filter("::1", TL_NET_FAMILY_IPV6, text))
            return with_line_entry(stream, no_line, error);
    }
    return nullptr;
}
