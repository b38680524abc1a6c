/*
 * Implements set operations on algorithm ids as plain bit arithmetic on a 64-bit mask. Add, remove
 * and contains turn an id into its bit through one shared function that holds the range checks,
 * while union, difference and the text form work on raw masks and accept bits that have no known
 * id.
 */
#include "compress/tl_compress_set.h"

#include "base/assertion.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_compress_set";

namespace {

constexpr uint32_t LAST_KNOWN = 10;
constexpr unsigned SET_BITS = 64;

// Ids 1, 2, 3, 4, 6, 7, 9 and 10: everything but the name-only 5 and 8.
constexpr tl_compress_set_t SUPPORTED = 0x36F;

// Names by bit (bit n − 1 is algorithm n); NULL where the bit has none.
const char *const BIT_NAMES[LAST_KNOWN] = {
    "COMPRESS_RLC", "COMPRESS_GZIP", "COMPRESS_BZIP2", "COMPRESS_FAST_GZIP", nullptr,
    "COMPRESS_NULL", "COMPRESS_LZ_JB", nullptr, "COMPRESS_TOOFAST", "COMPRESS_PLAYBACK_LZ_JB",
};

// Id 7 gives 1 << 6, which is 0x40. The 0 returned for an id outside 1 to 64 avoids an invalid
// shift; with it add and remove leave the set unchanged and contains is false.
tl_compress_set_t bit_of(uint32_t n) {
    TL_ASSERT(n >= 1, "Not a compression algorithm.");
    TL_ASSERT(n <= SET_BITS, "Compress set too small for algorithm.");
    TL_ASSERT(n <= LAST_KNOWN, "Not a known compression algorithm.");
    if (n < 1 || n > SET_BITS)
        return 0;  // only when the assertion handler returns
    return tl_compress_set_t{1} << (n - 1);
}

}  // namespace

tl_compress_set_t tl_compress_set_supported() { return SUPPORTED; }

tl_compress_set_t tl_compress_set_union(tl_compress_set_t a, tl_compress_set_t b) { return a | b; }

tl_compress_set_t tl_compress_set_difference(tl_compress_set_t a, tl_compress_set_t b) { return a & ~b; }

tl_compress_set_t tl_compress_set_add(tl_compress_set_t set, uint32_t n) { return set | bit_of(n); }

tl_compress_set_t tl_compress_set_remove(tl_compress_set_t set, uint32_t n) { return set & ~bit_of(n); }

bool tl_compress_set_contains(tl_compress_set_t set, uint32_t n) { return (set & bit_of(n)) != 0; }

rope_t *tl_compress_set_to_text(tl_compress_set_t set) {
    rope_t *text = rope_create("COMPRESS_NONE");
    // Visits all 64 bits, so unknown members show up too. The number printed is the bit, not the
    // id: 0x11 gives "COMPRESS_NONE,COMPRESS_RLC,UNKNOWN(4)", where bit 4 belongs to id 5.
    for (unsigned bit = 0; bit < SET_BITS; ++bit) {
        if ((set & (tl_compress_set_t{1} << bit)) == 0)
            continue;
        const char *name = bit < LAST_KNOWN ? BIT_NAMES[bit] : nullptr;
        if (name != nullptr)
            rope_append_printf(text, ",%s", name);
        else
            rope_append_printf(text, ",UNKNOWN(%hhu)", static_cast<unsigned char>(bit));
    }
    return text;
}
