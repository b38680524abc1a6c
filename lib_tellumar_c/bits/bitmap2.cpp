/*
 * Maps a bit index onto a growable array of equally sized tl_bitmap_t segments and passes the work
 * to the matching segment. An index is checked against the whole bitmap's size first, because the
 * last segment may hold more bits than the size admits. Creating, resizing and destroying share
 * one helper that adds or removes segments at the end of the array. Searches walk the segments
 * upwards and turn a hit inside a segment back into an index of the whole bitmap. Spare bits past
 * the size are kept clear, and growing relies on that.
 */
#include "bits/bitmap2.h"

#include <algorithm>

#include "base/assertion.h"
#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "bitmap2";

namespace {

using ull = unsigned long long;

// A failed check raises the assertion and returns false, after which the caller leaves without
// using the record. NULL has to be tested first because the magic words are read through the
// pointer.
bool valid(const bitmap2_t *b) {
    if (b == nullptr) {
        TL_FAIL("Bitmap2 is NULL.");
        return false;
    }
    if (b->magic1 != BITMAP2_MAGIC1) {
        TL_FAIL("Bitmap2 MAG1.");
        return false;
    }
    if (b->magic2 != BITMAP2_MAGIC2) {
        TL_FAIL("Bitmap2 MAG2.");
        return false;
    }
    return true;
}

uwide segment_bits(const bitmap2_t *b) { return b->segment_bytes * 8; }

// Rounds up by testing the remainder; adding per_segment − 1 before dividing could overflow near
// UWIDE_MAX.
uwide segments_for(uwide bits, uwide per_segment) {
    return bits / per_segment + (bits % per_segment != 0 ? 1 : 0);
}

// The array elements are segment pointers, so array_get yields the address of a pointer and one
// dereference gives the segment. Callers keep `index` below the array length.
tl_bitmap_t *segment(const bitmap2_t *b, uwide index) {
    return *static_cast<tl_bitmap_t **>(array_get(b->segments, index));
}

// Grows or shrinks the segment array to `count` segments.
void set_segment_count(bitmap2_t *b, uwide count) {
    uwide length = array_get_length(b->segments);
    // Shrinking works from the end, and a segment is destroyed before its pointer is removed,
    // since the array is where that pointer is kept.
    while (length > count) {
        --length;
        tl_bitmap_destroy(segment(b, length));
        array_remove(b->segments, length);
    }
    for (; length < count; ++length) {
        tl_bitmap_t *fresh = tl_bitmap_create(segment_bits(b));
        array_append(b->segments, &fresh);
    }
}

}  // namespace

bitmap2_t *bitmap2_create(uwide n, uwide segment_bytes) {
    // A zero segment would divide by zero; a huge one would overflow its bit count.
    if (segment_bytes == 0 || segment_bytes > UWIDE_MAX / 8) {
        TL_FAIL("Segment size is out of range.");
        return nullptr;
    }
    auto *b = static_cast<bitmap2_t *>(mem_alloc(sizeof(bitmap2_t)));
    b->magic1 = BITMAP2_MAGIC1;
    b->size = n;
    b->segments = array_create(sizeof(tl_bitmap_t *));
    b->segment_bytes = segment_bytes;
    b->magic2 = BITMAP2_MAGIC2;
    // The record must be filled in before this call, which reads `segments` and `segment_bytes`.
    // With n = 100 and 8-byte segments, the bits need 13 bytes and so 2 segments.
    set_segment_count(b, segments_for(n / 8 + (n % 8 != 0 ? 1 : 0), segment_bytes));
    return b;
}

void bitmap2_destroy(bitmap2_t *bitmap) {
    if (!valid(bitmap))
        return;
    // The segments go first, while the array still holds their pointers, then the array, then the
    // record.
    set_segment_count(bitmap, 0);
    array_destroy(bitmap->segments);
    bitmap->segments = nullptr;
    bitmap->size = 0;
    bitmap->segment_bytes = 0;
    bitmap->magic1 = BITMAP2_DEAD1;
    bitmap->magic2 = BITMAP2_DEAD2;
    mem_free(bitmap);
}

void bitmap2_set_bit(bitmap2_t *bitmap, uwide i) {
    if (!valid(bitmap))
        return;
    if (i >= bitmap->size) {
        TL_FAIL("Bit out of range. Attempt to set bit %llu of %llu.\n", static_cast<ull>(i), static_cast<ull>(bitmap->size));
        return;
    }
    // With 8-byte segments (64 bits), bit 70 lands in segment 1 at bit 6.
    tl_bitmap_set_bit(segment(bitmap, i / segment_bits(bitmap)), i % segment_bits(bitmap));
}

void bitmap2_clear_bit(bitmap2_t *bitmap, uwide i) {
    if (!valid(bitmap))
        return;
    if (i >= bitmap->size) {
        TL_FAIL("Bit out of range. Attempt to clear bit %llu of %llu.\n", static_cast<ull>(i),
                static_cast<ull>(bitmap->size));
        return;
    }
    tl_bitmap_clear_bit(segment(bitmap, i / segment_bits(bitmap)), i % segment_bits(bitmap));
}

bool bitmap2_test_bit(const bitmap2_t *bitmap, uwide i) {
    if (!valid(bitmap))
        return false;
    if (i >= bitmap->size) {
        TL_FAIL("Bit out of range.");
        return false;
    }
    return tl_bitmap_test_bit(segment(bitmap, i / segment_bits(bitmap)), i % segment_bits(bitmap));
}

uwide bitmap2_size(const bitmap2_t *bitmap) { return valid(bitmap) ? bitmap->size : 0; }

void bitmap2_resize(bitmap2_t *bitmap, uwide n) {
    if (!valid(bitmap) || n == bitmap->size)
        return;
    const uwide per_segment = segment_bits(bitmap);
    set_segment_count(bitmap, segments_for(n, per_segment));
    // Bits dropped by a shrink must not come back set when the bitmap grows again.
    if (n % per_segment != 0) {
        // With 64-bit segments and n = 70, segment 1 stays and its bits 6 to 63 are cleared. When
        // n is a multiple of the segment size there is no partial segment, and index n /
        // per_segment would lie past the array.
        uwide from = n % per_segment;
        tl_bitmap_clear_range(segment(bitmap, n / per_segment), from, per_segment - from);
    }
    bitmap->size = n;
}

bool bitmap2_find(const bitmap2_t *bitmap, bool value, uwide start, uwide *bit) {
    if (!valid(bitmap))
        return false;
    if (bit == nullptr) {
        TL_FAIL("p_bit is NULL.");
        return false;
    }
    *bit = UWIDE_MAX;
    if (start >= bitmap->size) {
        TL_FAIL("Bit out of range. Start: %llu Length: %llu.\n", static_cast<ull>(start), static_cast<ull>(bitmap->size));
        return false;
    }
    const uwide per_segment = segment_bits(bitmap);
    const uwide count = array_get_length(bitmap->segments);
    for (uwide s = start / per_segment; s < count; ++s) {
        const uwide base = s * per_segment;
        // Only the first segment visited starts part way in: with 64-bit segments and start = 70,
        // segment 1 is searched from bit 6 and segment 2 from bit 0.
        const uwide offset = s == start / per_segment ? start - base : 0;
        // The last segment may extend past the size; its spare bits are not searched.
        const uwide limit = std::min(per_segment, bitmap->size - base);
        if (offset >= limit) {
            TL_FAIL("Unexpected underflow error.");
            return false;
        }
        uwide hit = 0;
        // The segment reports its own bit index, not a distance from `offset`, so adding `base` is
        // enough: bit 6 of segment 1 becomes 70.
        if (tl_bitmap_find_next(segment(bitmap, s), value, offset, limit - offset, &hit)) {
            *bit = base + hit;
            return true;
        }
    }
    return false;
}

bool bitmap2_find_first(const bitmap2_t *bitmap, bool value, uwide *bit) {
    if (!valid(bitmap))
        return false;
    // An empty bitmap has no bit 0 to start from; it simply holds no match.
    if (bitmap->size == 0) {
        if (bit == nullptr) {
            TL_FAIL("p_bit is NULL.");
            return false;
        }
        *bit = UWIDE_MAX;
        return false;
    }
    return bitmap2_find(bitmap, value, 0, bit);
}

bool bitmap2_find_next(const bitmap2_t *bitmap, bool value, uwide start, uwide *bit) {
    return bitmap2_find(bitmap, value, start, bit);
}

uwide bitmap2_memory_size(const bitmap2_t *bitmap) {
    if (!valid(bitmap))
        return 0;
    uwide total = array_memory_size(bitmap->segments) + sizeof(bitmap2_t);
    for (uwide s = 0; s < array_get_length(bitmap->segments); ++s)
        total += tl_bitmap_memory_size(segment(bitmap, s));
    return total;
}
