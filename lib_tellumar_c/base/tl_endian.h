// Byte order: in-place conversion of 4- and 8-byte values and arrays between the
// machine's ("native") order, little-endian on this platform, and big- or
// little-endian order. Network integers and several file headers are big-endian.
//
// Pointers need not be aligned. No state; safe from any thread on distinct buffers.
// Broken preconditions are assertions of module "tl_endian".
#pragma once

#include "base/tl_types.h"

// False: this platform is little-endian.
bool en_is_big_endian();

// Reorder one value in place.
void en_nat4_to_be4(void *value);
void en_be4_to_nat4(void *value);
void en_nat4_to_le4(void *value);
void en_le4_to_nat4(void *value);
void en_nat8_to_be8(void *value);
void en_be8_to_nat8(void *value);
void en_nat8_to_le8(void *value);
void en_le8_to_nat8(void *value);

// Convert every whole value of the `length` bytes of `buffer`. A length that is not
// a multiple of the value size asserts "<function name>: Length." (for example
// "en_array_nat4_to_be4: Length."); the whole values are still converted.
void en_array_nat4_to_be4(void *buffer, uwide length);
void en_array_be4_to_nat4(void *buffer, uwide length);
void en_array_nat8_to_be8(void *buffer, uwide length);
void en_array_be8_to_nat8(void *buffer, uwide length);

// The low `bytes` (1..8) bytes of `value` written to / read from `bytes` unaligned
// bytes in little- or big-endian order: the field codec of on-disk headers.
inline void en_put_le(uint8_t *out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t en_get_le(const uint8_t *in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}
inline void en_put_be(uint8_t *out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}
inline uint64_t en_get_be(const uint8_t *in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}
inline uint32_t en_get_le32(const uint8_t *in) { return static_cast<uint32_t>(en_get_le(in, 4)); }
inline uint64_t en_get_le64(const uint8_t *in) { return en_get_le(in, 8); }
inline void en_put_le32(uint8_t *out, uint32_t value) { en_put_le(out, value, 4); }
inline void en_put_le64(uint8_t *out, uint64_t value) { en_put_le(out, value, 8); }
