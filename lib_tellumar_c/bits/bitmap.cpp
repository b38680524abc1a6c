/*
 * Keeps an array of bits in a byte rope, most significant bit first, either plain or in a
 * compressed form named by a type field. Operations check the magic words before using the record,
 * then work on the rope: single-bit calls handle both forms, while clearing everything, resizing
 * and OR accept only the plain one. Loading or storing whole bytes decompresses a compressed
 * bitmap, edits it and compresses it again with the same type. In the plain form the rope has
 * exactly the bytes the size needs, and unused bits of the last byte are kept zero by the code
 * that changes size or copies bytes in.
 */
#include "bits/bitmap.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "bits/tl_bitmap_compress.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "bitmap";

namespace {

using ull = unsigned long long;

// Rounds up without adding 7 first, which would wrap for sizes near the 64-bit limit. 17 bits give
// 2 + 1 = 3 bytes, 16 give 2, and 0 gives 0.
uwide bytes_for(uwide bits) { return bits / 8 + (bits % 8 != 0); }

// Reports the first problem found and returns false, so that callers can leave with a neutral
// result (false, 0 or NULL) if the failure report returns. The NULL test has to come first because
// the others read the record.
bool valid(const bitmap_t *b) {
    if (b == nullptr) {
        TL_FAIL("Bitmap is NULL.");
        return false;
    }
    if (b->magic1 != BITMAP_MAGIC1) {
        TL_FAIL("Bitmap MAG1.");
        return false;
    }
    if (b->magic2 != BITMAP_MAGIC2) {
        TL_FAIL("Bitmap MAG2.");
        return false;
    }
    return true;
}

bool compressed(const bitmap_t *b) { return b->compression != BITMAP_COMPRESS_NULL; }

// A valid bitmap holding bit i; otherwise the failure naming the `verb` ("set", "clear").
bool bit_in_range(const bitmap_t *b, uwide i, const char *verb) {
    if (!valid(b))
        return false;
    // Valid indexes end at size - 1, so an empty bitmap refuses every index.
    if (i >= b->size) {
        TL_FAIL("Bit out of range. Attempt to %s bit %llu of %llu.\n", verb, ull{i}, ull{b->size});
        return false;
    }
    return true;
}

// Bit i in any form; uncompressed bytes are read directly.
bool get(const bitmap_t *b, uwide i) {
    if (!compressed(b))
        return (rope_get_data(&b->bytes)[i / 8] & (0x80u >> (i % 8))) != 0;
    return tl_bitmap_compress_get_bit(b->compression, &b->bytes, i);
}

// Keeps the bits of the last byte past the size clear.
void clear_tail(bitmap_t *b) {
    // With 13 bits, 0xFF00 >> 5 is 0x7F8, cut to 0xF8: the top 5 bits of byte 1 stay and the low 3
    // are cleared. A size that is a multiple of 8 has no unused bits, and the length test skips a
    // rope that does not have the plain length.
    if (b->size % 8 != 0 && rope_get_length(&b->bytes) == bytes_for(b->size))
        rope_get_data(&b->bytes)[b->size / 8] &= static_cast<uint8_t>(0xFF00u >> (b->size % 8));
}

bool uncompressed_only(const bitmap_t *b) {
    if (compressed(b)) {
        TL_FAIL("Not supported on compressed bitmaps.");
        return false;
    }
    return true;
}

// Takes the bytes in whatever form `type` names, without converting them; type, size and bytes
// must belong together. The record's old contents are not released, so it must be fresh storage.
void fill_record(bitmap_t *b, uint32_t type, uwide size, const void *bytes, uwide length) {
    b->magic1 = BITMAP_MAGIC1;
    b->compression = type;
    b->size = size;
    rope_init_bytes(&b->bytes, bytes, length);
    b->magic2 = BITMAP_MAGIC2;
}

// Restores the form a bitmap had before it was decompressed for an edit; for a plain one there is
// nothing to do. If compression fails, the failure is reported with the caller's message and the
// bitmap stays plain with its edited bits intact.
void recompress(bitmap_t *b, uint32_t type, const char *message) {
    if (type != BITMAP_COMPRESS_NULL && !bitmap_compress(b, type))
        TL_FAIL("%s", message);
}

}  // namespace

// ---- Life ---------------------------------------------------------------------

void bitmap_init(bitmap_t *bitmap, uwide n) {
    bitmap->magic1 = BITMAP_MAGIC1;
    bitmap->compression = BITMAP_COMPRESS_NULL;
    bitmap->size = n;
    const uwide length = bytes_for(n);
    std::memset(rope_init_length(&bitmap->bytes, length), 0, length);
    bitmap->magic2 = BITMAP_MAGIC2;
}

bitmap_t *bitmap_create(uwide n) {
    auto *b = static_cast<bitmap_t *>(mem_alloc(sizeof(bitmap_t)));
    bitmap_init(b, n);
    return b;
}

// Copies the stored bytes as they are, so a compressed bitmap yields a compressed duplicate with
// no decompression. The caller owns the result.
bitmap_t *bitmap_duplicate(const bitmap_t *bitmap) {
    if (!valid(bitmap))
        return nullptr;
    auto *b = static_cast<bitmap_t *>(mem_alloc(sizeof(bitmap_t)));
    fill_record(b, bitmap->compression, bitmap->size, rope_get_data(&bitmap->bytes),
                rope_get_length(&bitmap->bytes));
    return b;
}

// The destination must already be initialised, since its existing rope is overwritten. It takes
// over the source's size and form as well as its bytes.
void bitmap_copy(bitmap_t *destination, const bitmap_t *source) {
    if (!valid(destination) || !valid(source))
        return;
    rope_set_rope(&destination->bytes, &source->bytes);
    destination->compression = source->compression;
    destination->size = source->size;
}

void bitmap_deinit(bitmap_t *bitmap) {
    if (!valid(bitmap))
        return;
    rope_fini(&bitmap->bytes);
    // With dead magic words, later use of this record fails the check in `valid` for as long as
    // the storage exists.
    bitmap->magic1 = BITMAP_DEAD1;
    bitmap->magic2 = BITMAP_DEAD2;
}

void bitmap_destroy(bitmap_t *bitmap) {
    bitmap_check(bitmap, TL_CHECK_FULL);
    // `bitmap_check` gives no result, so the record is tested again before anything in it is
    // released.
    if (!valid(bitmap))
        return;
    bitmap_deinit(bitmap);
    mem_free(bitmap);
}

void bitmap_check(const bitmap_t *bitmap, uint32_t check_strength) {
    if (!valid(bitmap) || check_strength == TL_CHECK_LIGHT)
        return;
    rope_check(&bitmap->bytes, check_strength);
    // Only the plain form has a length that follows from the size; a compressed length depends on
    // the contents.
    if (!compressed(bitmap))
        TL_ASSERT(rope_get_length(&bitmap->bytes) == bytes_for(bitmap->size), "Bitmap length mismatch.");
}

// ---- Accessors ------------------------------------------------------------------

bool bitmap_equal(const bitmap_t *a, const bitmap_t *b) {
    if (!valid(a) || !valid(b))
        return false;
    return rope_equal(&a->bytes, &b->bytes, false);
}

uwide bitmap_size(const bitmap_t *bitmap) { return valid(bitmap) ? bitmap->size : 0; }

// The bytes needed by the plain form, even while the bitmap is compressed; `bitmap_memory_size`
// counts the bytes actually stored plus the record.
uwide bitmap_byte_size(const bitmap_t *bitmap) { return valid(bitmap) ? bytes_for(bitmap->size) : 0; }

uwide bitmap_memory_size(const bitmap_t *bitmap) {
    return valid(bitmap) ? rope_get_length(&bitmap->bytes) + sizeof(bitmap_t) : 0;
}

bool bitmap_is_compressed(const bitmap_t *bitmap) { return valid(bitmap) && compressed(bitmap); }

// ---- Bits -----------------------------------------------------------------------

bool bitmap_set_bit(bitmap_t *bitmap, uwide i) {
    if (!bit_in_range(bitmap, i, "set"))
        return false;
    // The type goes along with the rope, including BITMAP_COMPRESS_NULL, so the same call serves
    // plain and compressed bitmaps.
    return tl_bitmap_compress_mark_bit(bitmap->compression, &bitmap->bytes, i);
}

bool bitmap_test_and_set_bit(bitmap_t *bitmap, uwide i) {
    if (!bit_in_range(bitmap, i, "set"))
        return false;
    return tl_bitmap_compress_set_bit(bitmap->compression, &bitmap->bytes, i);
}

bool bitmap_clear_bit(bitmap_t *bitmap, uwide i) {
    if (!bit_in_range(bitmap, i, "clear"))
        return false;
    return tl_bitmap_compress_clear_bit(bitmap->compression, &bitmap->bytes, i);
}

bool bitmap_test_bit(const bitmap_t *bitmap, uwide i) {
    if (!valid(bitmap))
        return false;
    if (i >= bitmap->size) {
        TL_FAIL("Bit out of range.");
        return false;
    }
    return get(bitmap, i);
}

// The range is not checked up front. With 8 bits, start 6 and n 4, bits 6 and 7 may already be set
// when bit 8 is refused. A count of 0 does nothing.
void bitmap_set_range(bitmap_t *bitmap, uwide start, uwide n) {
    for (uwide k = 0; k < n; ++k)
        if (!bitmap_set_bit(bitmap, start + k))
            return;
}

void bitmap_clear_range(bitmap_t *bitmap, uwide start, uwide n) {
    for (uwide k = 0; k < n; ++k)
        if (!bitmap_clear_bit(bitmap, start + k))
            return;
}

void bitmap_clear_all(bitmap_t *bitmap) {
    if (!valid(bitmap) || !uncompressed_only(bitmap))
        return;
    rope_zero(&bitmap->bytes);
}

void bitmap_resize(bitmap_t *bitmap, uwide n) {
    if (!valid(bitmap) || !uncompressed_only(bitmap) || n == bitmap->size)
        return;
    const uwide old_length = rope_get_length(&bitmap->bytes);
    const uwide length = bytes_for(n);
    if (length < old_length) {
        rope_truncate(&bitmap->bytes, length);
    } else if (length > old_length) {
        rope_extend(&bitmap->bytes, length - old_length);
        // New bytes are zeroed here so that added bits read as clear. Going from 10 to 20 bits
        // adds byte 2; going from 10 to 13 stays within 2 bytes and skips both branches.
        std::memset(rope_get_data(&bitmap->bytes) + old_length, 0, length - old_length);
    }
    // Growing: the old last byte's bits past the old size are already clear.
    // Shrinking: clear the bits now past the size, so that equal bits mean equal bytes.
    bitmap->size = n;
    clear_tail(bitmap);
}

uwide bitmap_count_set(const bitmap_t *bitmap) {
    // An empty bitmap is answered here because size - 1 would wrap to the largest 64-bit value.
    if (!valid(bitmap) || bitmap->size == 0)
        return 0;
    return bitmap_count_set_range(bitmap, 0, bitmap->size - 1);
}

// Both ends are included, so first = last counts a single bit.
uwide bitmap_count_set_range(const bitmap_t *bitmap, uwide first, uwide last) {
    if (!valid(bitmap))
        return 0;
    if (first > last || last >= bitmap->size) {
        TL_FAIL("Bit out of range. First: %llu Last: %llu Length: %llu.\n", ull{first}, ull{last},
                ull{bitmap->size});
        return 0;
    }
    uwide count = 0;
    for (uwide i = first;; ++i) {
        count += get(bitmap, i) ? 1 : 0;
        if (i == last)
            break;
    }
    return count;
}

// Finds the lowest and highest set bits: with bits 3, 7 and 9 set, the results are 3 and 9. If no
// bit is set, neither output is written, so the caller must give them starting values it can
// recognise.
void bitmap_set_bounds(const bitmap_t *bitmap, uint32_t *first, uint32_t *last) {
    if (!valid(bitmap))
        return;
    // The outputs are 32 bits wide, so larger indexes would be cut off.
    if (bitmap->size >= (uwide{1} << 32)) {
        TL_FAIL("Bitmap too large.");
        return;
    }
    bool found = false;
    for (uwide i = 0; i < bitmap->size; ++i) {
        if (!get(bitmap, i))
            continue;
        if (!found)
            *first = static_cast<uint32_t>(i);
        *last = static_cast<uint32_t>(i);
        found = true;
    }
}

// `*bit` is left untouched when no bit has the value, and that is the only sign of a failed
// search.
void bitmap_find_first(const bitmap_t *bitmap, bool value, uwide *bit) {
    if (!valid(bitmap))
        return;
    for (uwide i = 0; i < bitmap->size; ++i) {
        if (get(bitmap, i) == value) {
            *bit = i;
            return;
        }
    }
}

// Searches upwards with both ends included; as in `bitmap_find_first`, `*bit` keeps its old value
// when nothing is found.
void bitmap_find_in_range(const bitmap_t *bitmap, bool value, uwide first, uwide last, uwide *bit) {
    if (!valid(bitmap))
        return;
    if (first > last || last >= bitmap->size) {
        TL_FAIL("Bit out of range. First: %llu Last: %llu Length: %llu.\n", ull{first}, ull{last},
                ull{bitmap->size});
        return;
    }
    for (uwide i = first;; ++i) {
        if (get(bitmap, i) == value) {
            *bit = i;
            return;
        }
        if (i == last)
            return;
    }
}

void bitmap_find(const bitmap_t *bitmap, bool value, uwide first, uwide last, uwide *bit) {
    bitmap_find_in_range(bitmap, value, first, last, bit);
}

// Returns the lowest run of `n` equal bits by counting neighbours and starting over at each
// mismatch. For bits 0 1 0 1 1, value true and n = 2, the count reaches 2 at i = 4, so `*first` is
// 4 + 1 - 2 = 3. `*first` is written only when true is returned.
bool bitmap_find_run(const bitmap_t *bitmap, bool value, uwide n, uwide *first) {
    if (!valid(bitmap) || n == 0)
        return false;
    uwide run = 0;
    for (uwide i = 0; i < bitmap->size; ++i) {
        if (get(bitmap, i) != value) {
            run = 0;
            continue;
        }
        if (++run == n) {
            *first = i + 1 - n;
            return true;
        }
    }
    return false;
}

void bitmap_or(bitmap_t *destination, const bitmap_t *source) {
    if (!valid(destination) || !valid(source))
        return;
    if (compressed(destination) || compressed(source)) {
        TL_FAIL("Not supported on compressed bitmaps.");
        return;
    }
    // Only the common bytes are combined: the destination keeps its size, and its bytes beyond a
    // shorter source stay as they are.
    const uwide length = std::min(rope_get_length(&destination->bytes), rope_get_length(&source->bytes));
    uint8_t *to = rope_get_data(&destination->bytes);
    const uint8_t *from = rope_get_data(&source->bytes);
    for (uwide k = 0; k < length; ++k)
        to[k] |= from[k];
    // A longer source must not leave bits past the destination's size.
    clear_tail(destination);
}

// ---- Compression --------------------------------------------------------------------

bool bitmap_compress(bitmap_t *bitmap, uint32_t type) {
    if (!valid(bitmap))
        return false;
    if (compressed(bitmap)) {
        TL_FAIL("Bitmap is already compressed.");
        return false;
    }
    const uwide length = rope_get_length(&bitmap->bytes);
    // One spare byte: a zero-length scratch block still has an address.
    auto *scratch = static_cast<uint8_t *>(mem_alloc(length + 1));
    uwide out = 0;
    const bool done =
        compress_bitmap_compress(type, rope_get_data(&bitmap->bytes), length, scratch, length, &out);
    if (done) {
        rope_set_bytes(&bitmap->bytes, scratch, out);
        bitmap->compression = type;
    }
    mem_free(scratch);
    return done;
}

void bitmap_decompress(bitmap_t *bitmap) {
    if (!valid(bitmap))
        return;
    if (!compressed(bitmap)) {
        TL_FAIL("Bitmap is not compressed.");
        return;
    }
    // A NULL here has already been reported and leaves the bitmap compressed, which is why
    // `bitmap_load_rope` and `bitmap_store_bytes` test the form again after calling this.
    rope_t *bytes = bitmap_get_bytes(bitmap);
    if (bytes == nullptr)
        return;
    rope_destroy_into(bytes, &bitmap->bytes);
    bitmap->compression = BITMAP_COMPRESS_NULL;
}

// ---- Bytes --------------------------------------------------------------------------

rope_t *bitmap_get_bytes(const bitmap_t *bitmap) {
    if (!valid(bitmap))
        return nullptr;
    if (!compressed(bitmap))
        return rope_copy(&bitmap->bytes);
    const uwide length = bytes_for(bitmap->size);
    rope_t *bytes = rope_create_length(length);
    // Cleared first so that bytes the decompression does not write read as zero bits.
    std::memset(rope_get_data(bytes), 0, length);
    if (!compress_block(bitmap->compression, rope_get_data(&bitmap->bytes), rope_get_length(&bitmap->bytes),
                        rope_get_data(bytes), length)) {
        TL_FAIL("Error decompressing bitmap.");
        rope_destroy(bytes);
        return nullptr;
    }
    return bytes;
}

// Hands out the bitmap's own rope, not a copy: writes through it change the bitmap, and the caller
// must not destroy it. Whoever writes must keep the length and leave the unused last bits zero.
rope_t *bitmap_get_rope(bitmap_t *bitmap) {
    if (!valid(bitmap))
        return nullptr;
    TL_ASSERT(!compressed(bitmap), "Bitmap is compressed.");
    return &bitmap->bytes;
}

void bitmap_load_rope(bitmap_t *bitmap, const rope_t *rope) {
    if (!valid(bitmap))
        return;
    // Saved now because `bitmap_decompress` resets the type, and it is needed to compress again at
    // the end.
    const uint32_t type = bitmap->compression;
    if (compressed(bitmap))
        bitmap_decompress(bitmap);
    if (compressed(bitmap))
        return;
    uwide count = bytes_for(bitmap->size);
    uint8_t *to = rope_get_data(&bitmap->bytes);
    // The size never changes: a longer rope is cut off and a shorter one is filled up with zeros.
    // For 20 bits (3 bytes) and a 2-byte rope, byte 2 is zeroed and bytes 0 and 1 are copied.
    if (rope_get_length(rope) < count) {
        std::memset(to + rope_get_length(rope), 0, count - rope_get_length(rope));
        count = rope_get_length(rope);
    }
    std::memcpy(to, rope_get_data(rope), count);
    clear_tail(bitmap);
    recompress(bitmap, type, "Failed to recompress bitmap.");
}

void bitmap_store_bytes(bitmap_t *bitmap, uwide first_bit, const rope_t *rope) {
    if (!valid(bitmap))
        return;
    if (first_bit % 8 != 0) {
        TL_FAIL("First bit invalid, not multiple of 8.");
        return;
    }
    const uwide length = bytes_for(bitmap->size);
    // The start is tested first so that the subtraction cannot wrap. With 20 bits (3 bytes) and
    // first_bit 16, one byte fits at offset 2, while two bytes are refused.
    if (first_bit / 8 > length || rope_get_length(rope) > length - first_bit / 8) {
        TL_FAIL("Attempt to store past end of bitmap.");
        return;
    }
    const uint32_t type = bitmap->compression;
    if (compressed(bitmap))
        bitmap_decompress(bitmap);
    if (compressed(bitmap))
        return;
    std::memcpy(rope_get_data(&bitmap->bytes) + first_bit / 8, rope_get_data(rope), rope_get_length(rope));
    clear_tail(bitmap);
    recompress(bitmap, type, "Failed to recompress bitmap");
}

// ---- Diagnostics --------------------------------------------------------------------

void bitmap_dump(const bitmap_t *bitmap, o_stream_t *stream, const char *title) {
    if (!valid(bitmap) || bitmap->size == 0)
        return;
    bitmap_dump_range(bitmap, stream, title, 0, bitmap->size - 1);
}

// The size in the heading is the number of bits dumped, not the bitmap's size: 10 to 19 prints 10.
void bitmap_dump_range(const bitmap_t *bitmap, o_stream_t *stream, const char *title, uwide first, uwide last) {
    if (!valid(bitmap))
        return;
    if (first > last || last >= bitmap->size) {
        TL_FAIL("Bit out of range. First: %llu Last: %llu Length: %llu.\n", ull{first}, ull{last},
                ull{bitmap->size});
        return;
    }
    o_stream_printf(stream, "Bitmap Dump, first=%llu last=%llu size=%llu\n", ull{first}, ull{last},
                    ull{last - first + 1});
    if (title != nullptr)
        o_stream_printf(stream, "%s\n", title);
    for (uwide i = first;; ++i) {
        o_stream_printf(stream, "%d", get(bitmap, i) ? 1 : 0);
        // Lines break by absolute bit index, so later lines start at multiples of 70 wherever the
        // dump began. Starting at bit 60, the first line holds only bits 60 to 69.
        if (i != 0 && i % 70 == 69)
            o_stream_printf(stream, "\n");
        if (i == last)
            break;
    }
    o_stream_printf(stream, "\n");
}
