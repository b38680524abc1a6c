// Arithmetic and text conversions: sizes with 1024-based unit suffixes and durations
// with time suffixes (parsed and printed), hexadecimal text to and from bytes,
// padding, rounding and ceiling division with self-checks, circular ranges, primes,
// a hexadecimal dump and the names of ASCII control characters.
//
// Parsers return NULL on success or a constant message text (static, never freed)
// and set their output to 0 on failure. Formatting functions write into a caller
// buffer of MISC_BUFFER_SIZE bytes, allocate nothing and return the buffer. Nothing
// here takes a lock. Hexadecimal text produced here is upper case, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/tl_types.h"

struct o_stream_t;
struct rope_t;

constexpr size_t MISC_BUFFER_SIZE = 30;

// Parser message texts besides the decimal ones of tl_string.h.
extern const char *const MISC_SIZE_TOO_LARGE;      // "Size is too large after applying suffix."
extern const char *const MISC_SIZE_TOO_SMALL;      // "Size is too small after applying suffix."
extern const char *const MISC_TIME_TOO_LARGE;      // "Time is too large after applying suffix."
extern const char *const MISC_TIME_TOO_SMALL;      // "Time is too small after applying suffix."
extern const char *const MISC_OUTPUT_TOO_SMALL;    // "Output buffer too small."
extern const char *const MISC_HEX_ODD_LENGTH;      // "Expecting an even number of hexadecimal digits."
extern const char *const MISC_HEX_BAD_DIGIT;       // "Value must consist only of hexadecimal digits."

// ---- Sizes and durations --------------------------------------------------
// Size suffixes (any case): K/KB 2^10, M/MB 2^20, G/GB 2^30, T/TB 2^40, P/PB 2^50,
// B 1. Time suffixes (any case): s/sec 1, m/min 60, h/hr 3600, d/day 86400.

// Decimal number with an optional size suffix; without one it is multiplied by
// `default_unit` (nonzero).
const char *misc_parse_size(const char *text, uint64_t default_unit, uint64_t *out);
// As above with unit 1, signed (leading white space and a sign allowed).
const char *misc_parse_size_signed(const char *text, int64_t *out);
// Decimal number of seconds with an optional time suffix.
const char *misc_parse_time(const char *text, uint64_t *out);
const char *misc_parse_time_signed(const char *text, int64_t *out);
// Removes a recognised time suffix from `rope` and stores its factor (1 when none).
void misc_time_suffix_factor(rope_t *rope, uint64_t *factor);

// "%llu" and the largest unit letter that leaves at least 10 units, or " bytes"
// below 10240 ("10239 bytes", "10K", "1024P").
char *misc_format_size(uint64_t bytes, char *buffer);
// The same choice with the value shifted right; a negative value prints in bytes.
char *misc_format_size_approx(int64_t bytes, char *buffer);
// New rope owned by the caller: "%llu" below 10240, else `misc_format_size`.
rope_t *misc_size_to_rope(uint64_t bytes);
// The largest unit dividing the value exactly ("3G", "1536M", "1025", "0").
char *misc_format_exact_size(uint64_t bytes, char *buffer);
char *misc_format_exact_size_signed(int64_t bytes, char *buffer);
// The largest time unit dividing the value exactly ("2h", "90s", "3d", "0s").
char *misc_format_time(uint64_t seconds, char *buffer);
char *misc_format_time_signed(int64_t seconds, char *buffer);

// ---- Hexadecimal text -----------------------------------------------------

// Writes 2 * count characters, no terminator. A buffer shorter than that asserts
// "Output buffer too short.".
void misc_bintohex_buffer(const void *bytes, uwide count, char *buffer, uwide buffer_length);
// Decodes pairs of digits of either case into `buffer`; NULL or a message text
// (the buffer is untouched on failure).
const char *misc_hextobin_buffer(const char *text, uwide text_length, void *buffer, uwide buffer_length);
// Sets the rope to the hexadecimal text of the bytes.
void misc_bintohex(const void *bytes, uwide count, rope_t *rope);
// Decodes into the empty `rope` (a non-empty one asserts "misc_hextobin: Argument
// rope is not empty."); NULL or the message of `misc_hextobin_buffer`, after which
// the rope is left empty.
const char *misc_hextobin(const char *text, uwide text_length, rope_t *rope);

// Writes "%s  %08llx  %s\n" (prefix, offset, hexadecimal text) to `stream` for each
// chunk of at most 32 bytes, the offset advancing by the chunk, then one "\n".
// Reuses one rope for all lines. A NULL prefix prints as empty.
void misc_hex_dump(o_stream_t *stream, const char *prefix, uint64_t offset, const void *bytes, uwide count);
// The same into any sink with the shape of an output stream's write callback.
typedef void (*misc_write_t)(void *context, const void *data, uint64_t length);
void misc_hex_dump_to(misc_write_t write, void *context, const char *prefix, uint64_t offset,
                      const void *bytes, uwide count);

// ---- Arithmetic -----------------------------------------------------------

// Bytes to add to a to reach the next multiple of b (0 when a is one). b = 0 asserts
// "misc.calcpad: Arg.".
uint64_t calcpad(uint64_t a, uint64_t b);
// a / b rounded up; b must not be 0.
uint64_t misc_divide_round_up(uint64_t a, uint64_t b);
// The largest multiple of b not above a; b must not be 0.
uint64_t misc_round_down(uint64_t a, uint64_t b);
// The smallest multiple of b not below a; one past 2^64 - 1 asserts "Number smaller
// than expected.". b must not be 0.
uint64_t misc_round_up(uint64_t a, uint64_t b);
// low <= a <= high; when high < low the range wraps (a >= low or a <= high).
bool misc_in_circular_range(uint64_t a, uint64_t low, uint64_t high);

size_t calcpad_size(size_t a, size_t b);
size_t misc_divide_round_up_size(size_t a, size_t b);
size_t misc_round_down_size(size_t a, size_t b);
size_t misc_round_up_size(size_t a, size_t b);
bool misc_in_circular_range_size(size_t a, size_t low, size_t high);

// True when start, 2 * start, 4 * start, ... reaches `value` before passing `bound`.
// A start of 0 or a doubling that would wrap answers false.
bool misc_in_doubling_series(uint64_t start, uint64_t bound, uint64_t value);
// Trial division; every value below 4 (0 and 1 included) answers true.
bool misc_is_prime(uint64_t n);
// n when prime, else the nearest odd prime (the one above wins a tie; candidates
// below 4 are taken as they are).
uint64_t misc_find_nearest_prime(uint64_t n);
// Decimal digits of n: 1 for 0, 20 for the largest values.
uint32_t misc_decimal_digits(uint64_t n);
double misc_log2(double x);
int misc_sign(int32_t n);
// a when `selector` is 1, otherwise b.
uint64_t misc_select(uint64_t selector, uint64_t a, uint64_t b);
// Value of 1 to 23 octal digits, all consumed; all ones for another length, a
// conversion error or unconsumed bytes.
uint64_t misc_octal_to_u64(const char *bytes, uwide length);
// "NUL" .. "US" for 0 to 31, "DEL" for 127, "" for any other code.
const char *misc_control_char_name(int code);
