/*
 * Implements comparisons, in-place edits, searches, number parsing, formatting and splitting for
 * NUL-terminated texts. File-local helpers carry the shared rules: is_exact reduces a case
 * selector to a flag, check_text replaces NULL by an empty text after asserting, and
 * parse_unsigned does the digit and range checks of the unsigned decimal parsers. A parser returns
 * nullptr for success or a constant message, so the extraction and splitting functions built on
 * top only test that pointer. No state is kept between calls.
 */
#include "text/tl_string.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_string";

// The extern declarations in the header give these constants external linkage; a const pointer
// defined at namespace scope without one would be private to this file.
const char *const TL_STRING_EMPTY_DECIMAL = "Empty decimal constant.";
const char *const TL_STRING_BAD_DECIMAL = "Bad decimal constant.";
const char *const TL_STRING_DECIMAL_TOO_LARGE = "Decimal constant is too large.";
const char *const TL_STRING_EMPTY_NUMERIC = "Empty numeric constant.";
const char *const TL_STRING_EMPTY_HEX = "Empty hexadecimal constant.";
const char *const TL_STRING_BAD_HEX = "Bad hexadecimal constant.";
const char *const TL_STRING_HEX_TOO_LARGE = "Hexadecimal constant is too large.";
const char *const TL_STRING_EMPTY_FLOAT = "Empty float constant.";
const char *const TL_STRING_FLOAT_MULTIPLE_DOTS = "Multiple decimals in float constant.";
const char *const TL_STRING_FLOAT_BAD_CHAR = "Float constant contained invalid character.";
const char *const TL_STRING_FLOAT_TOO_LARGE = "Float constant too large.";

namespace {

// True for the exact selector, false for the case-blind one; any other value asserts
// (and, should the handler return, compares exactly).
bool is_exact(uint32_t case_selector) {
    if (case_selector == TL_CASE_SENSITIVE)
        return true;
    if (case_selector == TL_CASE_INSENSITIVE)
        return false;
    TL_FAIL("Invalid case sensitivity argument.");
    return true;
}

// The cast makes a byte such as 0xE9 arrive as 233, not as -23 where plain char is signed.
int upper_byte(char c) { return tl_char_to_upper(static_cast<unsigned char>(c)); }

bool chars_equal(char a, char b, bool exact) { return exact ? a == b : upper_byte(a) == upper_byte(b); }

// Looks for no terminator, so the caller must first prove that both sides hold n bytes. With n
// equal to 0 the answer is true, which is how an empty prefix or suffix matches.
bool bytes_equal(const char *a, const char *b, uwide n, bool exact) {
    for (uwide i = 0; i < n; i++) {
        if (!chars_equal(a[i], b[i], exact))
            return false;
    }
    return true;
}

// blank, tab, LF, VT, FF, CR
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

const char *check_text(const char *text) {
    TL_ASSERT(text != nullptr, "NULL string!");
    // Should the assertion handler return, callers carry on with an empty text instead of reading
    // through a null pointer.
    return text != nullptr ? text : "";
}

// Unsigned decimal of the `count` bytes at `digits`, at most `max`.
const char *parse_unsigned(const char *digits, uwide count, uint64_t max, uint64_t *out) {
    if (count == 0)
        return TL_STRING_EMPTY_DECIMAL;
    uint64_t value = 0;
    for (uwide i = 0; i < count; i++) {
        if (!tl_char_is_digit(digits[i]))
            return TL_STRING_BAD_DECIMAL;
        const uint64_t digit = static_cast<uint64_t>(digits[i] - '0');
        // Tests before multiplying, so value * 10 + digit can neither wrap nor pass max. With max
        // 65535 and value 6553, digit 5 gives (65535 - 5) / 10 = 6553 and is accepted, while digit
        // 6 gives 6552 and is refused. The subtraction needs max to be at least 9. The scan stops
        // at the first problem, so "70000x" against 65535 is too large, not badly formed.
        if (value > (max - digit) / 10)
            return TL_STRING_DECIMAL_TOO_LARGE;
        value = value * 10 + digit;
    }
    *out = value;
    return nullptr;
}

const char *parse_unsigned_text(const char *text, uint64_t max, uint64_t *out) {
    text = check_text(text);
    return parse_unsigned(text, strlen(text), max, out);
}

// Bounds of the first run of characters accepted by `in_run`, or false when none.
template <typename InRun>
bool first_run(const char *text, InRun in_run, uwide *start, uwide *count) {
    // The predicate gets a pointer rather than a character so that it can look one byte ahead. It
    // is called only on a non-NUL byte, hence p[1] is at worst the terminator. For "ab12c3" and
    // digits the result is start 2, count 2.
    uwide i = 0;
    while (text[i] != '\0' && !in_run(text + i))
        i++;
    if (text[i] == '\0')
        return false;
    uwide end = i;
    while (text[end] != '\0' && in_run(text + end))
        end++;
    *start = i;
    *count = end - i;
    return true;
}

bool digit_at(const char *p) { return tl_char_is_digit(*p); }

// Only the first run counts: for "x99999999999 7" with the 32-bit limit the answer is false, and
// the 7 is not tried. NULL is an ordinary false here, without an assertion.
bool extract_unsigned(const char *text, uint64_t max, uint64_t *out) {
    if (text == nullptr)
        return false;
    uwide start = 0;
    uwide count = 0;
    if (!first_run(text, digit_at, &start, &count))
        return false;
    return parse_unsigned(text + start, count, max, out) == nullptr;
}

}  // namespace

// ---- Comparisons ----------------------------------------------------------

bool tl_string_equal(const char *a, const char *b, uint32_t case_selector) {
    const bool exact = is_exact(case_selector);
    // Different lengths need no separate check: the shorter text's NUL meets a character of the
    // longer one and the pair differs. Reaching NUL in a after an equal pair means both texts
    // ended together.
    for (;; a++, b++) {
        if (!chars_equal(*a, *b, exact))
            return false;
        if (*a == '\0')
            return true;
    }
}

int tl_string_compare(const char *a, const char *b, uint32_t case_selector) {
    const bool exact = is_exact(case_selector);
    for (;; a++, b++) {
        // The end is tested apart from the bytes so that a proper prefix orders first
        // even against the negative bytes of exact mode.
        if (*a == '\0' || *b == '\0')
            return *a == *b ? 0 : (*a == '\0' ? -1 : 1);
        int x;
        int y;
        // The explicit signed char gives the same order on platforms where plain char is unsigned:
        // 0xE9 is -23 and sorts before "a". Ignoring case it is 233 and sorts after. Folding
        // upwards also moves letters against punctuation: "_" (95) precedes "a" (97) in exact mode
        // but follows its folded form "A" (65).
        if (exact) {
            x = static_cast<signed char>(*a);
            y = static_cast<signed char>(*b);
        } else {
            x = upper_byte(*a);
            y = upper_byte(*b);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
}

bool tl_string_has_prefix(const char *prefix, const char *text, uint32_t case_selector) {
    const bool exact = is_exact(case_selector);
    const uwide n = strlen(prefix);
    // strnlen looks at no more than n bytes of the text and yields n only if the text is at least
    // that long, which is what bytes_equal requires.
    return strnlen(text, n) == n && bytes_equal(prefix, text, n, exact);
}

bool tl_string_has_suffix(const char *suffix, const char *text, uint32_t case_selector) {
    const bool exact = is_exact(case_selector);
    const uwide n = strlen(suffix);
    const uwide length = strlen(text);
    // The length test must come first; with a longer suffix, text + length - n would point before
    // the text.
    return n <= length && bytes_equal(suffix, text + length - n, n, exact);
}

bool tl_string_list_contains(const rope_t *list, const char *word, uint32_t case_selector) {
    const bool exact = is_exact(case_selector);
    const char *data = reinterpret_cast<const char *>(rope_get_data(list));
    const uwide length = rope_get_length(list);
    rope_t piece;
    rope_init_string(&piece, nullptr);
    bool found = false;
    // Walks the pieces between commas. For "a, b" (length 4) they are bytes 0 to 1 and 2 to 4,
    // then start becomes 5 and the loop ends. The bound is <= because a trailing comma leaves
    // start equal to length, which yields one last empty piece.
    for (uwide start = 0; start <= length && !found;) {
        const void *comma = memchr(data + start, ',', length - start);
        const uwide end = comma != nullptr ? static_cast<uwide>(static_cast<const char *>(comma) - data) : length;
        rope_set_bytes(&piece, data + start, end - start);
        rope_remove_char(&piece, ' ');
        // Blanks inside a piece are gone too, so "a b" matches the word "ab", and an empty word is
        // never found. Passing the selector rebuilt from the flag keeps an invalid one, already
        // reported above, from asserting again for each piece.
        if (!rope_is_empty(&piece))
            found = tl_string_equal(rope_get_string(&piece), word, exact ? TL_CASE_SENSITIVE : TL_CASE_INSENSITIVE);
        start = end + 1;
    }
    // A match ends the loop through its condition rather than a return, so the rope is released on
    // both outcomes.
    rope_fini(&piece);
    return found;
}

// ---- In-place edits -------------------------------------------------------

void tl_string_to_upper(char *text) {
    for (; *text != '\0'; text++)
        *text = static_cast<char>(tl_char_to_upper(static_cast<unsigned char>(*text)));
}

void tl_string_to_lower(char *text) {
    for (; *text != '\0'; text++)
        *text = static_cast<char>(tl_char_to_lower(static_cast<unsigned char>(*text)));
}

void tl_string_replace_char(char *text, char from, char to) {
    for (; *text != '\0'; text++) {
        if (*text == from)
            *text = to;
    }
}

void tl_string_replace_first_char(char *text, char from, char to) {
    for (; *text != '\0'; text++) {
        if (*text == from) {
            *text = to;
            return;
        }
    }
}

void tl_string_remove_char(char *text, char c) {
    // The write position never passes the read position, so each byte is read before it can be
    // overwritten.
    char *out = text;
    for (; *text != '\0'; text++) {
        if (*text != c)
            *out++ = *text;
    }
    *out = '\0';
}

void tl_string_strip_leading_blanks(char *text) {
    uwide skip = 0;
    while (tl_char_is_blank(text[skip]))
        skip++;
    // The regions overlap, hence memmove; the extra byte carries the terminator along.
    if (skip > 0)
        memmove(text, text + skip, strlen(text + skip) + 1);
}

void tl_string_strip_trailing_blanks(char *text) {
    uwide length = strlen(text);
    // The length test comes first so that a text of blanks alone shrinks to empty without reading
    // before its start.
    while (length > 0 && tl_char_is_blank(text[length - 1]))
        length--;
    text[length] = '\0';
}

void tl_string_flatten_lines(char *text, char replacement) {
    char *out = text;
    while (*text != '\0') {
        // A run of at least one byte is replaced by exactly one, so the result cannot outgrow the
        // text: "a\r\n\nb" with a blank becomes "a b".
        if (is_line_break(*text)) {
            while (is_line_break(*text))
                text++;
            *out++ = replacement;
        } else {
            *out++ = *text++;
        }
    }
    *out = '\0';
}

// ---- Queries --------------------------------------------------------------

bool tl_string_has_char(const char *text, char c) { return c != '\0' && strchr(text, c) != nullptr; }

uint64_t tl_string_count_char(const char *text, char c) {
    uint64_t count = 0;
    for (; *text != '\0'; text++)
        count += *text == c ? 1 : 0;
    return count;
}

bool tl_string_only_chars_of(const char *text, const char *set) { return text[strspn(text, set)] == '\0'; }

// strchr would find the terminator when asked for NUL; the test turns that case into nullptr.
const char *tl_string_find_char(const char *text, char c) { return c != '\0' ? strchr(text, c) : nullptr; }

char *tl_string_find_char(char *text, char c) { return c != '\0' ? strchr(text, c) : nullptr; }

// An empty `sought` matches at once, so the result is then `text` itself.
const char *tl_string_find(const char *text, const char *sought) { return strstr(text, sought); }

char *tl_string_find(char *text, const char *sought) { return strstr(text, sought); }

bool tl_string_starts_with_vowel(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        TL_FAIL("String too small!");
        return false;
    }
    // Empty texts have to be turned away above, because strchr also matches the terminator of the
    // set and a NUL first character would answer true.
    return strchr("aeiouh", text[0]) != nullptr;
}

uwide tl_string_length(const char *text) { return strlen(check_text(text)); }

bool tl_string_is_printable(const char *text) {
    for (text = check_text(text); *text != '\0'; text++) {
        if (!tl_char_is_printable(static_cast<unsigned char>(*text)))
            return false;
    }
    return true;
}

uint32_t tl_string_count_leading_space(const char *text) {
    text = check_text(text);
    uint32_t count = 0;
    while (is_space(text[count]))
        count++;
    return count;
}

uwide tl_string_token_length(const char *text, char separator) {
    text = check_text(text);
    uwide i = 0;
    // White space ends a token as well as the separator does: "ab cd,ef" with a comma gives 2.
    while (text[i] != '\0' && text[i] != separator && !is_space(text[i]))
        i++;
    return i;
}

// ---- Number parsers -------------------------------------------------------

const char *tl_string_to_u16(const char *text, uint16_t *out) {
    // Parsed in 64 bits and narrowed only after the range check, so "65536" is refused instead of
    // wrapping to 0.
    uint64_t value = 0;
    const char *message = parse_unsigned_text(text, UINT16_MAX, &value);
    if (message == nullptr)
        *out = static_cast<uint16_t>(value);
    return message;
}

const char *tl_string_to_u32(const char *text, uint32_t *out) {
    uint64_t value = 0;
    const char *message = parse_unsigned_text(text, UINT32_MAX, &value);
    if (message == nullptr)
        *out = static_cast<uint32_t>(value);
    return message;
}

const char *tl_string_to_u64(const char *text, uint64_t *out) { return parse_unsigned_text(text, UINT64_MAX, out); }

const char *tl_string_range_to_u32(const char *text, uwide start, uwide count, uint32_t *out) {
    text = check_text(text);
    // Answered before the position is checked, so a count of 0 gives the empty message even for a
    // start beyond the text. A start equal to the length passes the next test, and the digit check
    // then rejects the terminator.
    if (count == 0)
        return TL_STRING_EMPTY_DECIMAL;
    // A range that starts past the terminator would read beyond the text: refuse it.
    if (strnlen(text, start) < start)
        return TL_STRING_BAD_DECIMAL;
    // parse_unsigned stops at the terminator (not a digit), so the range never over-reads.
    uint64_t value = 0;
    const char *message = parse_unsigned(text + start, count, UINT32_MAX, &value);
    if (message == nullptr)
        *out = static_cast<uint32_t>(value);
    return message;
}

const char *tl_string_to_i64(const char *text, int64_t *out) {
    text = check_text(text);
    if (text[0] == '\0')
        return TL_STRING_EMPTY_DECIMAL;
    char *end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow of this text.
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    const int error = errno;
    // end == text means that no digits were found, as in "-". Tested before the range, so a number
    // that is both too long and followed by other characters is reported as badly formed.
    if (error == EINVAL || end == text || *end != '\0')
        return TL_STRING_BAD_DECIMAL;
    if (error == ERANGE)
        return TL_STRING_DECIMAL_TOO_LARGE;
    *out = value;
    return nullptr;
}

const char *tl_string_hex_to_u64(const char *text, uint64_t *out) {
    text = check_text(text);
    if (text[0] == '\0')
        return TL_STRING_EMPTY_HEX;
    uint64_t value = 0;
    for (; *text != '\0'; text++) {
        if (!tl_char_is_hex_digit(static_cast<unsigned char>(*text), TL_HEX_ANY_CASE))
            return TL_STRING_BAD_HEX;
        // A larger value has a bit set in its top four, which the shift would lose. Sixteen F
        // digits still pass; leading zeros do not count against the limit.
        if (value > (UINT64_MAX >> 4))
            return TL_STRING_HEX_TOO_LARGE;
        value = (value << 4) | static_cast<uint64_t>(tl_char_hex_value(static_cast<unsigned char>(*text)));
    }
    *out = value;
    return nullptr;
}

namespace {

bool has_hex_prefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

}  // namespace

const char *tl_string_to_u64_or_hex(const char *text, uint64_t *out) {
    text = check_text(text);
    if (text[0] == '\0')
        return TL_STRING_EMPTY_NUMERIC;
    // For "0x" alone the hexadecimal parser sees an empty text, so the message is the empty
    // hexadecimal one, not the numeric one.
    return has_hex_prefix(text) ? tl_string_hex_to_u64(text + 2, out) : tl_string_to_u64(text, out);
}

const char *tl_string_to_i64_or_hex(const char *text, int64_t *out) {
    text = check_text(text);
    if (text[0] == '\0')
        return TL_STRING_EMPTY_NUMERIC;
    // The prefix is recognised only at the very start. "-0x10" therefore goes to the decimal
    // parser, which stops at the "x" and reports a bad constant.
    if (!has_hex_prefix(text))
        return tl_string_to_i64(text, out);
    uint64_t value = 0;
    const char *message = tl_string_hex_to_u64(text + 2, &value);
    *out = message == nullptr ? static_cast<int64_t>(value) : 0;
    return message;
}

const char *tl_string_to_double(const char *text, double *out) {
    text = check_text(text);
    if (text[0] == '\0')
        return TL_STRING_EMPTY_FLOAT;
    // The sign is kept apart and applied at the end, so the digits build up a magnitude and the
    // limit is the same in both directions.
    double sign = 1.0;
    if (*text == '-') {
        sign = -1.0;
        text++;
    }
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    double value = 0.0;
    double place = 1.0;
    bool fraction = false;
    for (; *text != '\0'; text++) {
        // After the point each digit weighs a tenth of the one before. For "2.5" the value is 2,
        // place drops to 0.1, the 5 adds 0.5, and the result is 2.5.
        if (fraction) {
            if (*text == '.')
                return TL_STRING_FLOAT_MULTIPLE_DOTS;
            place /= 10.0;
        } else if (*text == '.') {
            fraction = true;
            continue;
        }
        if (!tl_char_is_digit(*text))
            return TL_STRING_FLOAT_BAD_CHAR;
        double amount = static_cast<double>(*text - '0');
        if (fraction) {
            amount *= place;
        } else {
            // Checked before the multiplication by ten; the sum is checked again below once the
            // digit is known. Both tests use >, so the limit itself is not refused.
            if (value > kLimit / 10.0)
                return TL_STRING_FLOAT_TOO_LARGE;
            value *= 10.0;
        }
        if (value + amount > kLimit)
            return TL_STRING_FLOAT_TOO_LARGE;
        value += amount;
    }
    *out = sign * value;
    return nullptr;
}

// ---- Formatting and extraction --------------------------------------------

char *tl_string_from_u64(uint64_t value, char *buffer) {
    // The longest result has 20 digits, 21 bytes with the terminator, and fits the buffer size.
    // The cast matches %llu whatever type uint64_t is on the platform.
    snprintf(buffer, TL_STRING_NUMBER_SIZE, "%llu", static_cast<unsigned long long>(value));
    return buffer;
}

char *tl_string_from_i64(int64_t value, char *buffer) {
    snprintf(buffer, TL_STRING_NUMBER_SIZE, "%lld", static_cast<long long>(value));
    return buffer;
}

bool tl_string_extract_u32(const char *text, uint32_t *out) {
    uint64_t value = 0;
    if (!extract_unsigned(text, UINT32_MAX, &value))
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool tl_string_extract_u64(const char *text, uint64_t *out) { return extract_unsigned(text, UINT64_MAX, out); }

bool tl_string_extract_i64(const char *text, int64_t *out) {
    if (text == nullptr)
        return false;
    // Reading p[1] is within bounds because p[0] is then "-", not the terminator. A minus between
    // digits joins the run: "a-12b" gives -12, but "5-3" is one run that the parser rejects, so
    // the answer is false.
    const auto in_run = [](const char *p) { return tl_char_is_digit(p[0]) || (p[0] == '-' && tl_char_is_digit(p[1])); };
    uwide start = 0;
    uwide count = 0;
    if (!first_run(text, in_run, &start, &count))
        return false;
    // The run may end in the middle of the text, while the parser insists on consuming everything
    // up to a terminator, so it works on a copy of just the run.
    rope_t run;
    rope_init_bytes(&run, text + start, count);
    int64_t value = 0;
    const bool ok = tl_string_to_i64(rope_get_string(&run), &value) == nullptr;
    rope_fini(&run);
    if (ok)
        *out = value;
    return ok;
}

// ---- Splitting and appending ----------------------------------------------

array_t *tl_string_split(const char *text, char separator) {
    text = check_text(text);
    array_t *pieces = array_create(sizeof(char *));
    while (*text != '\0') {
        const char *end = text;
        while (*end != '\0' && *end != separator)
            end++;
        const uwide length = static_cast<uwide>(end - text);
        // Adjacent, leading and trailing separators produce empty pieces, which are dropped:
        // ",a,,b," gives "a" and "b".
        if (length > 0) {
            char *piece = static_cast<char *>(mem_alloc(length + 1));
            memcpy(piece, text, length);
            piece[length] = '\0';
            array_append(pieces, &piece);
        }
        // Steps over a separator but stays on the terminator, which ends the outer loop without
        // reading past the text.
        text = *end != '\0' ? end + 1 : end;
    }
    return pieces;
}

errstack_t *tl_string_split_numbers(const char *text, char separator, array_t **out) {
    TL_ASSERT(out != nullptr, "pp_array is NULL.");
    if (out == nullptr)
        return es_create(TL_ERROR_INVALID_ARGUMENT, "pp_array is NULL.");
    *out = nullptr;
    array_t *pieces = tl_string_split(text, separator);
    array_t *numbers = array_create(sizeof(uint32_t));
    errstack_t *error = nullptr;
    const uwide count = array_get_length(pieces);
    for (uwide i = 0; i < count; i++) {
        char *piece = *static_cast<char **>(array_get(pieces, i));
        // After the first error the loop goes on without parsing, because the remaining pieces
        // still have to be freed. The error reported is thus that of the first bad piece.
        if (error == nullptr) {
            uint32_t value = 0;
            const char *message = tl_string_to_u32(piece, &value);
            if (message == nullptr) {
                array_append(numbers, &value);
            } else {
                error = es_create(TL_ERROR_PARSE, "%s", message);
                es_push(error, "Error parsing \"%s\".", piece);
            }
        }
        mem_free(piece);
    }
    array_destroy(pieces);
    if (error != nullptr) {
        // The numbers gathered before the error are discarded, so the caller gets either the
        // complete array or only the error.
        array_destroy(numbers);
        return error;
    }
    *out = numbers;
    return nullptr;
}

bool tl_string_append_printf(char *buffer, uwide size, const char *format, ...) {
    // Without a terminator inside the buffer there is no room to terminate either.
    const uwide length = strnlen(buffer, size);
    // A size of 0 ends up here as well, since length and size are then both 0.
    if (length >= size) {
        TL_FAIL("String is not correctly terminated or incorrectly sized.");
        return false;
    }
    const uwide space = size - length;
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(buffer + length, space, format, args);
    va_end(args);
    // A failed format may have left partial output, so the old end of the text is restored.
    if (written < 0)
        buffer[length] = '\0';
    // `written` leaves out the terminator but `space` includes it, hence the strict comparison.
    // With size 8 and "abc" in the buffer, space is 5: "defg" fits, while "defgh" is cut to "defg"
    // and answers false.
    return written >= 0 && static_cast<uwide>(written) < space;
}
