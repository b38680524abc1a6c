// Recursive-descent building blocks over an input stream (prefix `pa_`): expect a
// keyword, a character, a line end or one of several keywords, read decimal and
// hexadecimal numbers, skip white space or past a text, and the field readers of a
// configuration record (each field may appear once).
//
// Line suffix flag (`no_line`): when false, messages end with " on line %llu" (the
// stream's current line); when true they carry no line. The number and address
// field readers read the flag the other way: when true they add the separate entry
// "Parsing error on line %llu." to their error stack, when false nothing.
//
// Every failure is a new error stack with code -1 that the caller owns; what was
// consumed stays consumed. No lock: the stream belongs to the calling thread.
// Broken preconditions are assertions of module "parse".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct i_stream_t;
struct rope_t;

// Code of every error stack made by the text parsing helpers.
constexpr int32_t PA_ERROR = -1;

// Consumes `keyword` when the stream continues with it. Otherwise "Expecting \"%s\"
// (to complete \"%s\")%s." (the unmatched rest, the keyword, the suffix); the
// characters that matched stay consumed.
[[nodiscard]] errstack_t *pa_keyword(i_stream_t *stream, const char *keyword, bool no_line);
// Consumes `c` when it is next, else "Expecting \"%c\"%s.".
[[nodiscard]] errstack_t *pa_char(i_stream_t *stream, char c, bool no_line);
// Consumes a line feed when it is next, else "Expecting \"%c\"." with the line feed.
[[nodiscard]] errstack_t *pa_newline(i_stream_t *stream);

// Reads one of `count` keywords (2 to 10; else asserts "pa_alt: Too few
// alternatives." / "pa_alt: Too many alternatives.") and stores its 1-based index
// in `*index`. At each position the first keyword in array order that is complete
// wins, so a keyword that is a prefix of another wins once read. Failure: "Expecting
// one of " and each keyword in double quotes separated by ", ", the suffix and ".".
[[nodiscard]] errstack_t *pa_alt(i_stream_t *stream, uwide count, const char *const *keywords, bool no_line,
                                 uwide *index);
[[nodiscard]] errstack_t *pa_alt2(i_stream_t *stream, const char *keyword1, const char *keyword2, bool no_line,
                                  uwide *index);
[[nodiscard]] errstack_t *pa_alt3(i_stream_t *stream, const char *keyword1, const char *keyword2,
                                  const char *keyword3, bool no_line, uwide *index);

// Reads decimal digits (at most `digits` when not 0, then exactly that many) into
// `*out`, which is written on success only. Messages: "Expecting a decimal
// digit%s.", "Decimal number is too large (>=2^32)%s.", "Not enough decimal digits
// (expecting %llu digits)%s.".
[[nodiscard]] errstack_t *pa_decimal(i_stream_t *stream, uwide digits, bool no_line, uint64_t *out);
// The same for hexadecimal digits of `hex_case` (TL_HEX_UPPER, TL_HEX_LOWER or
// TL_HEX_ANY_CASE of text/tl_char.h; another value asserts "Bad case argument.").
// Messages: "Expecting %s hexadecimal digit%s." ("an upper case", "a lower case",
// "a mixed case"), "Hexadecimal number is too large (>=2^32)%s.", "Too few
// hexadecimal digits. Expecting %s hexadecimal digits)%s." ("(upper case)", ...).
[[nodiscard]] errstack_t *pa_hexadecimal(i_stream_t *stream, uwide digits, int hex_case, bool no_line,
                                         uint64_t *out);

// Consumes blanks and line feeds (not tabs).
void pa_skip_white(i_stream_t *stream);
// Consumes characters up to and including the first occurrence of `text`; true
// when found (at once for an empty text), false at the end of the stream.
bool pa_skip_past(i_stream_t *stream, const char *text);

// ---- Field readers ------------------------------------------------------------------
// `slot` is the caller's record field: NULL until the field has been read, then a
// rope owned by the caller. Each reader first stores a copy of `value` into an empty
// slot, and fails with "Error%s, field has already appeared in this record." when
// the slot is already set (before looking at the value). The number and address
// readers give that message without the suffix and add the line entry instead.

[[nodiscard]] errstack_t *pa_field_once(i_stream_t *stream, bool no_line, rope_t **slot, const rope_t *value);
// "Yes" gives true, "No" false (case ignored); else "Error%s, field must have a
// value of either \"Yes\" or \"No\".".
[[nodiscard]] errstack_t *pa_field_yes_no(i_stream_t *stream, bool no_line, rope_t **slot, bool *out,
                                          const rope_t *value);
// An unsigned 32-bit decimal; the parser's message becomes the entry.
[[nodiscard]] errstack_t *pa_field_unsigned(i_stream_t *stream, bool no_line, rope_t **slot, uint32_t *out,
                                            const rope_t *value);
// As `pa_field_unsigned`; "Unlimited" (case ignored) gives 0xFFFFFFFF.
[[nodiscard]] errstack_t *pa_field_unsigned_or_unlimited(i_stream_t *stream, bool no_line, rope_t **slot,
                                                         uint32_t *out, const rope_t *value);
// "*" or a text made only of "0123456789abcdefABCDEF:./"; else "Invalid IP address%s.".
[[nodiscard]] errstack_t *pa_field_address_pattern(i_stream_t *stream, bool no_line, rope_t **slot,
                                                   const rope_t *value);
// A value holding "." must be a well-formed IPv4 address filter and one holding ":"
// a well-formed IPv6 filter (checked by matching the loopback address against it);
// the matcher's error is returned. A value with neither passes.
[[nodiscard]] errstack_t *pa_field_ip_address(i_stream_t *stream, bool no_line, rope_t **slot,
                                              const rope_t *value);
