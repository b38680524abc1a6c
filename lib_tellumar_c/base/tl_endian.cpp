/*
 * Reverses the bytes of 4- and 8-byte values for big-endian conversions and leaves little-endian
 * ones untouched, as the machine order is fixed at compile time. The big-endian functions, single
 * and array, share one swap template; the array form walks a byte buffer value by value.
 */
#include "base/tl_endian.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_endian";

static_assert(std::endian::native == std::endian::little, "the byte-order helpers assume a little-endian machine");

namespace {

// memcpy keeps unaligned values well-defined; the compiler makes it one load and a bswap.
template <typename T>
inline void swap_in_place(void *value) {
    T v;
    memcpy(&v, value, sizeof v);
    if constexpr (sizeof(T) == 4)
        v = __builtin_bswap32(v);
    else
        v = __builtin_bswap64(v);
    memcpy(value, &v, sizeof v);
}

template <typename T>
inline void swap_array(void *buffer, uwide length) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    // Rounds down to whole values: 10 bytes of 4-byte values give 8, and the last 2 bytes stay as
    // they were.
    uwide whole = length - length % sizeof(T);
    for (uwide i = 0; i < whole; i += sizeof(T))
        swap_in_place<T>(bytes + i);
}

}  // namespace

bool en_is_big_endian() { return false; }

// Swapping is its own inverse, so both directions share one body: 0x01020304 lies in memory as 04
// 03 02 01 and becomes 01 02 03 04.
void en_nat4_to_be4(void *value) { swap_in_place<uint32_t>(value); }
void en_be4_to_nat4(void *value) { swap_in_place<uint32_t>(value); }
void en_nat8_to_be8(void *value) { swap_in_place<uint64_t>(value); }
void en_be8_to_nat8(void *value) { swap_in_place<uint64_t>(value); }

// Native order is little-endian: nothing to reorder.
void en_nat4_to_le4(void *) {}
void en_le4_to_nat4(void *) {}
void en_nat8_to_le8(void *) {}
void en_le8_to_nat8(void *) {}

void en_array_nat4_to_be4(void *buffer, uwide length) {
    swap_array<uint32_t>(buffer, length);
    TL_ASSERT(length % 4 == 0, "en_array_nat4_to_be4: Length.");
}

void en_array_be4_to_nat4(void *buffer, uwide length) {
    swap_array<uint32_t>(buffer, length);
    TL_ASSERT(length % 4 == 0, "en_array_be4_to_nat4: Length.");
}

void en_array_nat8_to_be8(void *buffer, uwide length) {
    swap_array<uint64_t>(buffer, length);
    TL_ASSERT(length % 8 == 0, "en_array_nat8_to_be8: Length.");
}

void en_array_be8_to_nat8(void *buffer, uwide length) {
    swap_array<uint64_t>(buffer, length);
    TL_ASSERT(length % 8 == 0, "en_array_be8_to_nat8: Length.");
}
