/*
 * Classifies ASCII codes and maps characters to digit values and back for decimal, hexadecimal and
 * base64, by range tests and arithmetic on the character code. The functions keep no state and
 * take the character as an int, so a value outside ASCII simply fails the range tests. The hex and
 * base64 conversions from a character, and base64 from a value, report bad input and then return a
 * fallback.
 */
#include "text/tl_char.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_char";

// Index order is the encoding: tl_char_base64_value computes the same positions by arithmetic, so
// the two must change together.
static constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool tl_char_is_digit(int c) { return c >= '0' && c <= '9'; }
bool tl_char_is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool tl_char_is_lower(int c) { return c >= 'a' && c <= 'z'; }
bool tl_char_is_letter(int c) { return tl_char_is_upper(c) || tl_char_is_lower(c); }
bool tl_char_is_printable(int c) { return c >= 32 && c <= 126; }
bool tl_char_is_blank(int c) { return c == ' ' || c == '\t'; }

int tl_char_to_upper(int c) { return tl_char_is_lower(c) ? c - 'a' + 'A' : c; }
int tl_char_to_lower(int c) { return tl_char_is_upper(c) ? c - 'A' + 'a' : c; }

char tl_char_from_digit(int value) { return static_cast<char>(value + '0'); }
int tl_char_digit_value(int c) { return c - '0'; }

bool tl_char_is_hex_digit(int c, int case_option) {
    const bool upper = c >= 'A' && c <= 'F';
    const bool lower = c >= 'a' && c <= 'f';
    switch (case_option) {
    case TL_HEX_UPPER:
        return tl_char_is_digit(c) || upper;
    case TL_HEX_LOWER:
        return tl_char_is_digit(c) || lower;
    case TL_HEX_ANY_CASE:
        return tl_char_is_digit(c) || upper || lower;
    default:
        TL_FAIL("Bad case options argument.");
        return false;
    }
}

char tl_char_from_hex_value(int value, bool upper_case) {
    if (value < 10)
        return static_cast<char>('0' + value);
    // Value 11 in upper case gives 65 + 11 - 10 = 66, "B".
    return static_cast<char>((upper_case ? 'A' : 'a') + value - 10);
}

int tl_char_hex_value(int c) {
    if (tl_char_is_digit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    TL_FAIL("Bad argument.");
    // 0 is also the value of "0", so the result alone does not reveal bad input.
    return 0;
}

bool tl_char_is_base64_digit(int c) { return tl_char_is_letter(c) || tl_char_is_digit(c) || c == '+' || c == '/'; }

char tl_char_from_base64_value(int value) {
    if (value < 0 || value > 63) {
        TL_FAIL("Argument not in [0,63].");
        return '?';
    }
    return BASE64_ALPHABET[value];
}

// The offsets follow the alphabet's runs: "c" gives 2 + 26 = 28 and "7" gives 7 + 52 = 59.
int tl_char_base64_value(int c) {
    if (tl_char_is_upper(c))
        return c - 'A';
    if (tl_char_is_lower(c))
        return c - 'a' + 26;
    if (tl_char_is_digit(c))
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    TL_FAIL("Argument is not a base64 digit.");
    return 0;
}
