// ASCII character classes, case changes and digit mapping (decimal, hexadecimal,
// RFC 4648 base64). Bytes 0x80 to 0xFF belong to no class. All functions are pure
// and safe from any thread.
#pragma once

#include "base/tl_types.h"

// Case option of `tl_char_is_hex_digit`; any other value asserts
// "Bad case options argument." (and the test answers false).
enum : int {
    TL_HEX_UPPER = 23,      // digits and "A" to "F"
    TL_HEX_LOWER = 45,      // digits and "a" to "f"
    TL_HEX_ANY_CASE = 109,  // digits and both letter ranges
};

bool tl_char_is_digit(int c);      // "0" to "9"
bool tl_char_is_letter(int c);     // "A" to "Z" or "a" to "z"
bool tl_char_is_upper(int c);      // "A" to "Z"
bool tl_char_is_lower(int c);      // "a" to "z"
bool tl_char_is_printable(int c);  // code 32 to 126
bool tl_char_is_blank(int c);      // blank or tab only

// ASCII case change; other values come back unchanged.
int tl_char_to_upper(int c);
int tl_char_to_lower(int c);

// value + 48 and c - 48, without a range check.
char tl_char_from_digit(int value);
int tl_char_digit_value(int c);

bool tl_char_is_hex_digit(int c, int case_option);
// 0-15 to a digit or a letter of the chosen case (no range check).
char tl_char_from_hex_value(int value, bool upper_case);
// "0"-"9", "A"-"F", "a"-"f" to 0-15; any other character asserts "Bad argument.".
int tl_char_hex_value(int c);

// RFC 4648 base64 alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"); "=" is not a digit.
bool tl_char_is_base64_digit(int c);
// 0-63 to its digit; another value asserts "Argument not in [0,63].".
char tl_char_from_base64_value(int value);
// The inverse; a non-digit asserts "Argument is not a base64 digit.".
int tl_char_base64_value(int c);
