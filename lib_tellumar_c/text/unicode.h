// Conversions between 8-bit text and 16-bit text (two bytes per character) in
// big-endian or little-endian byte order, and the line-separator swap.
//
// Only characters U+0000 to U+00FF map to 8-bit text (the character is the low
// byte). A 16-bit character above U+00FF, which the operating system may hand us in
// account names or paths, becomes "?" rather than a stray byte such as "/".
//
// The converters that fill a rope append to a destination that must be empty, else
// they assert "Arg.". No locks; the caller owns the ropes.
#pragma once

#include "base/tl_types.h"

struct rope_t;

// Appends for each byte a zero byte and the byte (big-endian), or the byte and a
// zero byte (little-endian).
void uc_to_be16(const void *bytes, uwide length, rope_t *destination);
void uc_to_le16(const void *bytes, uwide length, rope_t *destination);
// Appends the low byte of each character ("?" above U+00FF). An odd length asserts
// "Arg block has odd length.".
void uc_from_be16(const void *bytes, uwide length, rope_t *destination);
void uc_from_le16(const void *bytes, uwide length, rope_t *destination);

// Replace the rope's whole content by its conversion (same rules as above).
void uc_rope_to_be16(rope_t *rope);
void uc_rope_from_be16(rope_t *rope);
void uc_rope_to_le16(rope_t *rope);
void uc_rope_from_le16(rope_t *rope);

// False for an odd length; true when every high (even-indexed) byte is zero.
bool uc_is_ascii_be16(const void *bytes, uwide length);

// Swap the two bytes of every character in place. An odd length asserts
// "Arg block has odd length.".
void uc_be16_to_le16(void *bytes, uwide length);
void uc_le16_to_be16(void *bytes, uwide length);

// Big-endian text, in place: every aligned U+2028 (line separator) becomes U+000A
// (line feed), and back. An odd length asserts "uc_tlf: Arg." / "uc_tls: Arg.".
void uc_tlf(void *bytes, uwide length);
void uc_tls(void *bytes, uwide length);
