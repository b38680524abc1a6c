// Text toolkit for NUL-terminated 8-bit texts: comparisons with a case selector,
// in-place edits, queries, number parsers and formatting, first-number extraction,
// splitting and a bounded printf append.
//
// Character classes are ASCII only: bytes 0x80 to 0xFF are never letters, digits
// or blanks. Nothing here takes a lock; the functions touch only their arguments.
// Unless an operation says otherwise it allocates nothing.
//
// Number parsers return NULL on success or one of the constant message texts below
// (static, never freed); the output is written only on success (the one exception is
// `tl_string_to_i64_or_hex`). Callers that report a failure wrap the text into an
// error stack, usually with code TL_ERROR_PARSE.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "text/tl_char.h"

struct array_t;
struct errstack_t;
struct rope_t;

// Case selector taken by every text comparison. Any other value is the assertion
// "Invalid case sensitivity argument.".
enum : uint32_t {
    TL_CASE_INSENSITIVE = 0x7A79488A,  // ASCII letters compare after upper-casing
    TL_CASE_SENSITIVE = 0x727E2EDC,    // bytes compare exactly
};

// Size of the caller buffer of `tl_string_from_u64` and `tl_string_from_i64`.
constexpr size_t TL_STRING_NUMBER_SIZE = 30;

// Parser message texts.
extern const char *const TL_STRING_EMPTY_DECIMAL;       // "Empty decimal constant."
extern const char *const TL_STRING_BAD_DECIMAL;         // "Bad decimal constant."
extern const char *const TL_STRING_DECIMAL_TOO_LARGE;   // "Decimal constant is too large."
extern const char *const TL_STRING_EMPTY_NUMERIC;       // "Empty numeric constant."
extern const char *const TL_STRING_EMPTY_HEX;           // "Empty hexadecimal constant."
extern const char *const TL_STRING_BAD_HEX;             // "Bad hexadecimal constant."
extern const char *const TL_STRING_HEX_TOO_LARGE;       // "Hexadecimal constant is too large."
extern const char *const TL_STRING_EMPTY_FLOAT;         // "Empty float constant."
extern const char *const TL_STRING_FLOAT_MULTIPLE_DOTS; // "Multiple decimals in float constant."
extern const char *const TL_STRING_FLOAT_BAD_CHAR;      // "Float constant contained invalid character."
extern const char *const TL_STRING_FLOAT_TOO_LARGE;     // "Float constant too large."

// ---- Comparisons ----------------------------------------------------------
// Each checks its case selector before anything else.

// True when a and b have the same length and equal characters.
bool tl_string_equal(const char *a, const char *b, uint32_t case_selector);
// -1, 0 or 1 in lexicographic order; a proper prefix orders first. Exact mode
// compares bytes as signed 8-bit values; ignoring case, the ASCII upper-case forms
// compare as unsigned bytes.
int tl_string_compare(const char *a, const char *b, uint32_t case_selector);
// True when `text` begins (ends) with `prefix` (`suffix`); an empty one matches,
// one longer than the text does not.
bool tl_string_has_prefix(const char *prefix, const char *text, uint32_t case_selector);
bool tl_string_has_suffix(const char *suffix, const char *text, uint32_t case_selector);
// True when a piece of the comma-separated `list` equals `word`. Blanks (not tabs)
// are removed from each piece and empty pieces are skipped. Allocates a temporary
// rope per piece.
bool tl_string_list_contains(const rope_t *list, const char *word, uint32_t case_selector);

// ---- In-place edits -------------------------------------------------------

void tl_string_to_upper(char *text);
void tl_string_to_lower(char *text);
// Every (only the first) occurrence of `from` becomes `to`.
void tl_string_replace_char(char *text, char from, char to);
void tl_string_replace_first_char(char *text, char from, char to);
// Removes every occurrence of `c`; the rest closes up.
void tl_string_remove_char(char *text, char c);
// Removes leading (trailing) blanks and tabs.
void tl_string_strip_leading_blanks(char *text);
void tl_string_strip_trailing_blanks(char *text);
// Each maximal run of CR and LF characters becomes one `replacement`.
void tl_string_flatten_lines(char *text, char replacement);

// ---- Queries --------------------------------------------------------------

bool tl_string_has_char(const char *text, char c);
uint64_t tl_string_count_char(const char *text, char c);
// True when every character of `text` occurs in `set`; an empty text answers true.
bool tl_string_only_chars_of(const char *text, const char *set);
// First occurrence of `c` (of `sought`) in `text`, or NULL. `c` may not be NUL.
const char *tl_string_find_char(const char *text, char c);
char *tl_string_find_char(char *text, char c);
const char *tl_string_find(const char *text, const char *sought);
char *tl_string_find(char *text, const char *sought);
// True when the first character is one of "aeiouh" (lower case only), for the choice
// between "A" and "An". A NULL or empty text asserts "String too small!".
bool tl_string_starts_with_vowel(const char *text);
// Length in bytes. NULL asserts "NULL string!" (as do the next three).
uwide tl_string_length(const char *text);
// True when every byte lies in 32 to 126.
bool tl_string_is_printable(const char *text);
// Number of leading blank, tab, LF, VT, FF and CR characters.
uint32_t tl_string_count_leading_space(const char *text);
// Index of the first `separator` or white-space character, or the length.
uwide tl_string_token_length(const char *text, char separator);

// ---- Number parsers (NULL or a message text) ------------------------------

// Decimal digits only, nothing else, within the type's range.
const char *tl_string_to_u16(const char *text, uint16_t *out);
const char *tl_string_to_u32(const char *text, uint32_t *out);
const char *tl_string_to_u64(const char *text, uint64_t *out);
// The `count` bytes of `text` from `start` as decimal digits; count 0 is
// "Empty decimal constant.". The bytes must lie within the text.
const char *tl_string_range_to_u32(const char *text, uwide start, uwide count, uint32_t *out);
// What strtoll in base 10 accepts (leading white space, a sign, digits), and the
// whole text must be consumed.
const char *tl_string_to_i64(const char *text, int64_t *out);
// Hexadecimal digits of either case, no prefix.
const char *tl_string_hex_to_u64(const char *text, uint64_t *out);
// "0x"/"0X" followed by hexadecimal digits, or decimal as the plain parsers; an
// empty text is "Empty numeric constant.". The signed form takes a hexadecimal
// value's 64 bits as the result and sets *out to 0 when the hexadecimal part fails.
const char *tl_string_to_u64_or_hex(const char *text, uint64_t *out);
const char *tl_string_to_i64_or_hex(const char *text, int64_t *out);
// Optional leading "-", then digits with at most one "." (no "+", exponent or
// blanks). NULL asserts "NULL string!".
const char *tl_string_to_double(const char *text, double *out);

// ---- Formatting and extraction --------------------------------------------

// Writes "%llu" ("%lld") of `value` into `buffer` of TL_STRING_NUMBER_SIZE bytes
// and returns the buffer.
char *tl_string_from_u64(uint64_t value, char *buffer);
char *tl_string_from_i64(int64_t value, char *buffer);
// True when `text` holds a run of decimal digits and the first such run is a valid
// value; *out is written only then. Never asserts on the text.
bool tl_string_extract_u32(const char *text, uint32_t *out);
bool tl_string_extract_u64(const char *text, uint64_t *out);
// As above for the first run of characters each a digit or a "-" followed by a digit,
// converted as `tl_string_to_i64`.
bool tl_string_extract_i64(const char *text, int64_t *out);

// ---- Splitting and appending ----------------------------------------------

// New array (element width 8) of new texts: the non-empty pieces between the
// separators, in order. The caller frees each piece with `mem_free` and the array
// with `array_destroy`. NULL text asserts "NULL string!".
array_t *tl_string_split(const char *text, char separator);
// Splits as `tl_string_split` and parses each piece as an unsigned 32-bit decimal
// into a new array (element width 4) stored in *out, which the caller destroys.
// On failure returns an error stack (code TL_ERROR_PARSE: the parser's message,
// then "Error parsing \"<piece>\".") owned by the caller, and *out stays NULL.
// A NULL `out` asserts "pp_array is NULL.".
[[nodiscard]] errstack_t *tl_string_split_numbers(const char *text, char separator, array_t **out);
// Appends the formatted text after the current text of `buffer` (`size` bytes,
// terminator included), cutting it to fit; always terminates. True when the whole
// text fitted. A current length above `size` asserts "String is not correctly
// terminated or incorrectly sized.".
bool tl_string_append_printf(char *buffer, uwide size, const char *format, ...) TL_PRINTF(3, 4);
