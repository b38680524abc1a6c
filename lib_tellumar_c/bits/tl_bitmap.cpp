/*
 * Keeps a bitmap of a given size in 64-bit words allocated together with their record, and sets,
 * counts, searches, shifts and converts its bits. Public calls on an existing bitmap check the
 * record and range, then use helpers such as fill_range, search_up and count_set_between, which
 * rely on those checks. Bits of the last word past the size stay 0, which whole-word counting and
 * comparing depend on, so operations that could put bits there end by clearing them. Bit i counts
 * from the least significant end of its word, while byte images run from the most significant end
 * of each byte; loading and storing convert.
 */
#include "bits/tl_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_cpu_features.h"
#include "bits/tl_bit.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_bitmap";

static_assert(std::endian::native == std::endian::little, "byte images are assembled from little-endian words");

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uwide kWordBits = 64;

uwide words_for(uwide bits) { return bits / kWordBits + (bits % kWordBits != 0 ? 1 : 0); }
uwide word_count(const tl_bitmap_t *b) { return b->word_bytes / sizeof(uint64_t); }
// The one must be 64 bits wide, because shifting a 32-bit int by 32 or more is undefined.
uint64_t bit_of(uwide i) { return uint64_t{1} << (i % kWordBits); }

// Bits lo … 63 of a word (lo < 64).
uint64_t mask_from(uwide lo) { return kAllOnes << lo; }
// Bits 0 … hi − 1 of a word (hi ≤ 64).
uint64_t mask_below(uwide hi) { return hi >= kWordBits ? kAllOnes : (uint64_t{1} << hi) - 1; }

// Keeps the invariant that bits past the size are 0.
void clear_tail(tl_bitmap_t *b) {
    // A size of 70 leaves 6 bits in word 1, kept by the mask 0x3F. A size that is a multiple of 64
    // has no partial word, and size / 64 would then index past the last word.
    if (b->size % kWordBits != 0)
        tl_bitmap_words(b)[b->size / kWordBits] &= mask_below(b->size % kWordBits);
}

// The record check every operation starts with; false after a failed assertion.
bool valid(const tl_bitmap_t *b) {
    if (b == nullptr) {
        TL_FAIL("Bitmap is NULL.");
        return false;
    }
    if (b->magic != TL_BITMAP_MAGIC) {
        TL_FAIL("Bitmap magic is wrong.");
        return false;
    }
    return true;
}

// Includes the record check, so callers need no valid() of their own. The message differs per
// operation and is passed as an argument of "%s", not as the format.
bool bit_inside(const tl_bitmap_t *b, uwide i, const char *message) {
    if (!valid(b))
        return false;
    if (i >= b->size) {
        TL_FAIL("%s", message);
        return false;
    }
    return true;
}

// The range assertions: start must lie inside (even for n = 0), start + n must not
// pass the size (written without the overflowing sum).
bool range_inside(const tl_bitmap_t *b, uwide start, uwide n, const char *first_message, const char *last_message) {
    if (!valid(b))
        return false;
    if (start >= b->size) {
        TL_FAIL("%s", first_message);
        return false;
    }
    // The subtraction cannot wrap because start is below the size by now. With size 100 and start
    // 90, n = 10 passes and n = 11 fails.
    if (n > b->size - start) {
        TL_FAIL("%s", last_message);
        return false;
    }
    return true;
}

bool range_ok(const tl_bitmap_t *b, uwide start, uwide n) {
    return range_inside(b, start, n, "First bit not in bitmap.", "Last bit not in bitmap.");
}

tl_bitmap_t *allocate(uwide bits) {
    // Storage is rounded up to whole words so that loops can work a word at a time: 70 bits take 2
    // words, 16 bytes.
    uwide bytes = words_for(bits) * sizeof(uint64_t);
    auto *b = static_cast<tl_bitmap_t *>(mem_alloc(sizeof(tl_bitmap_t) + bytes));
    b->magic = TL_BITMAP_MAGIC;
    b->size = bits;
    b->word_bytes = bytes;
    // The processor's ability is noted in the record, so each count only has to test a field.
    b->popcount = (tl_cpu_features() & TL_CPU_FEATURE_POPCNT) != 0 ? 1 : 0;
    // Callers depend on the zeroing: a new bitmap starts clear, its tail obeys the invariant, and
    // a copy into a larger bitmap leaves the added words 0.
    memset(tl_bitmap_words(b), 0, bytes);
    return b;
}

// ---- Counting -------------------------------------------------------------

__attribute__((target("popcnt"))) uwide popcount_hardware(const uint64_t *w, uwide count) {
    // The target attribute lets the compiler emit the popcnt instruction here whatever the rest of
    // the file is built for. It may therefore run only where the processor has it, which
    // popcount() decides from the record's field.
    uwide total = 0;
    for (uwide i = 0; i < count; ++i)
        total += static_cast<uwide>(__builtin_popcountll(w[i]));
    return total;
}

uwide popcount_portable(const uint64_t *w, uwide count) {
    uwide total = 0;
    for (uwide i = 0; i < count; ++i)
        total += tl_bit_popcount64(w[i]);
    return total;
}

uwide popcount(const tl_bitmap_t *b, const uint64_t *w, uwide count) {
    return b->popcount != 0 ? popcount_hardware(w, count) : popcount_portable(w, count);
}

// Set bits in [start, end), start < end ≤ size. The partial end words are masked
// and counted as one-word runs, so both paths count the same bits.
uwide count_set_between(const tl_bitmap_t *b, uwide start, uwide end) {
    const uint64_t *w = tl_bitmap_words(b);
    uwide first = start / kWordBits;
    // Uses the last bit, end − 1, so that an end on a word boundary does not reach into the next
    // word. For end = 128 this gives word 1, and the tail mask then covers all 64 bits.
    uwide last = (end - 1) / kWordBits;
    uint64_t head = w[first] & mask_from(start % kWordBits);
    if (first == last) {
        head &= mask_below((end - 1) % kWordBits + 1);
        return popcount(b, &head, 1);
    }
    // For start 60 and end 130, the head holds bits 60 to 63, word 1 is counted whole and the tail
    // holds bits 128 and 129, so 4 + 64 + 2 = 70 bits are looked at. When the end words are
    // neighbours, the middle run has 0 words.
    uint64_t tail = w[last] & mask_below((end - 1) % kWordBits + 1);
    return popcount(b, &head, 1) + popcount(b, w + first + 1, last - first - 1) + popcount(b, &tail, 1);
}

// ---- Searching ------------------------------------------------------------

// Lowest bit equal to `value` in [start, end), start < end ≤ size. Words are
// inverted when a clear bit is sought; the clear bits past the size then become
// candidates, which the end limit rejects.
bool search_up(const tl_bitmap_t *b, bool value, uwide start, uwide end, uwide *bit) {
    const uint64_t *w = tl_bitmap_words(b);
    const uint64_t flip = value ? 0 : kAllOnes;
    uwide last = (end - 1) / kWordBits;
    uint64_t word = (w[start / kWordBits] ^ flip) & mask_from(start % kWordBits);
    for (uwide i = start / kWordBits;;) {
        if (word != 0) {
            // With 70 bits all set and a clear bit sought, the inverted word 1 has its lowest 1 at
            // bit 6, so `found` is 70 and is rejected. The search can stop there, as later
            // candidates lie higher still. On failure `*bit` is not written.
            uwide found = i * kWordBits + static_cast<uwide>(std::countr_zero(word));
            if (found >= end)
                return false;
            *bit = found;
            return true;
        }
        if (++i > last)
            return false;
        word = w[i] ^ flip;
    }
}

// Highest bit equal to `value` below `end` (1 ≤ end ≤ size).
bool search_down(const tl_bitmap_t *b, bool value, uwide end, uwide *bit) {
    const uint64_t *w = tl_bitmap_words(b);
    const uint64_t flip = value ? 0 : kAllOnes;
    uwide i = (end - 1) / kWordBits;
    // The mask removes everything from `end` up, including the tail that inversion turns into
    // ones, so a hit needs no further test against the limit.
    uint64_t word = (w[i] ^ flip) & mask_below((end - 1) % kWordBits + 1);
    for (;;) {
        // The highest 1 is found from the leading zeros: 0x50 in word 0 has 57 of them, giving bit
        // 63 − 57 = 6.
        if (word != 0) {
            *bit = i * kWordBits + kWordBits - 1 - static_cast<uwide>(std::countl_zero(word));
            return true;
        }
        // Tested before the decrement because i is unsigned and would wrap below 0.
        if (i == 0)
            return false;
        --i;
        word = w[i] ^ flip;
    }
}

// Up to 64 bits from bit `pos` (count ≥ 1, pos + count ≤ size), bit pos lowest.
uint64_t bits_at(const tl_bitmap_t *b, uwide pos, uwide count) {
    const uint64_t *w = tl_bitmap_words(b);
    uwide shift = pos % kWordBits;
    uint64_t value = w[pos / kWordBits] >> shift;
    // The next word is read only when the bits cross into it. With shift 0 the left shift would be
    // by 64, which is undefined, and without a crossing the next word may not exist. For pos 60
    // and count 10, 4 bits come from word 0 and 6 from word 1.
    if (shift != 0 && shift + count > kWordBits)
        value |= w[pos / kWordBits + 1] << (kWordBits - shift);
    return value & mask_below(count);
}

// Reverses the bit order inside each byte of a word.
uint64_t reverse_byte_bits(uint64_t x) {
    // Swaps neighbouring bits, then pairs, then the halves of each byte: 0x16 becomes 0x29, 0x86
    // and finally 0x68. A second call restores the word, so loading and storing both use it.
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    return ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
}

bool image_ok(const tl_bitmap_t *b, const void *image, uwide count) {
    if (!valid(b))
        return false;
    // The count must match exactly, because the copy loops work out the length of the last partial
    // word from it.
    if (count != tl_bitmap_byte_size(b)) {
        TL_FAIL("Bitmap size mismatch.");
        return false;
    }
    if (image == nullptr && count != 0) {
        TL_FAIL("Byte image is NULL.");
        return false;
    }
    return true;
}

void fill_range(tl_bitmap_t *b, uwide start, uwide n, bool value) {
    // Must leave before start + n − 1 is formed, which would wrap for start 0 and n 0. Setting all
    // bits of an empty bitmap arrives here that way.
    if (n == 0)
        return;
    uint64_t *w = tl_bitmap_words(b);
    uwide last_bit = start + n - 1;
    uwide first = start / kWordBits;
    uwide last = last_bit / kWordBits;
    auto apply = [&](uwide i, uint64_t mask) { w[i] = value ? (w[i] | mask) : (w[i] & ~mask); };
    if (first == last) {
        // With both ends in one word the two masks are combined, so neighbouring bits on either
        // side survive: start 3 and n 4 touch bits 3 to 6.
        apply(first, mask_from(start % kWordBits) & mask_below(last_bit % kWordBits + 1));
        return;
    }
    apply(first, mask_from(start % kWordBits));
    // Whole words between the ends need no mask. For start 60 and n 200 the last bit is 259 in
    // word 4, so words 1 to 3 are filled, 24 bytes.
    memset(w + first + 1, value ? 0xFF : 0, (last - first - 1) * sizeof(uint64_t));
    apply(last, mask_below(last_bit % kWordBits + 1));
}

}  // namespace

// ---- Life ------------------------------------------------------------------

tl_bitmap_t *tl_bitmap_create(uwide n) { return allocate(n); }

tl_bitmap_t *tl_bitmap_duplicate(const tl_bitmap_t *bitmap) {
    if (!valid(bitmap))
        return nullptr;
    tl_bitmap_t *copy = allocate(bitmap->size);
    // Both records have the same size and so the same number of words; the zero tail is copied
    // along with them.
    memcpy(tl_bitmap_words(copy), tl_bitmap_words(bitmap), bitmap->word_bytes);
    return copy;
}

tl_bitmap_t *tl_bitmap_resize_copy(const tl_bitmap_t *bitmap, uwide n) {
    if (!valid(bitmap))
        return nullptr;
    tl_bitmap_t *copy = allocate(n);
    // Copies only the words both bitmaps have; when growing, the rest stay 0 from allocate().
    memcpy(tl_bitmap_words(copy), tl_bitmap_words(bitmap), std::min(copy->word_bytes, bitmap->word_bytes));
    // Shrinking from 100 to 70 bits keeps word 1, which still carries the old bits 70 to 99 until
    // they are cleared here.
    clear_tail(copy);
    return copy;
}

void tl_bitmap_destroy(tl_bitmap_t *bitmap) {
    if (!valid(bitmap))
        return;
    bitmap->magic = TL_BITMAP_DEAD;
    mem_free(bitmap);
}

uwide tl_bitmap_size(const tl_bitmap_t *bitmap) { return valid(bitmap) ? bitmap->size : 0; }

uwide tl_bitmap_byte_size(const tl_bitmap_t *bitmap) {
    return valid(bitmap) ? bitmap->size / 8 + (bitmap->size % 8 != 0 ? 1 : 0) : 0;
}

uwide tl_bitmap_memory_size(const tl_bitmap_t *bitmap) {
    return valid(bitmap) ? bitmap->word_bytes + sizeof(tl_bitmap_t) : 0;
}

// ---- Single bits ------------------------------------------------------------

void tl_bitmap_set_bit(tl_bitmap_t *bitmap, uwide i) {
    if (bit_inside(bitmap, i, "Set bit not in bitmap."))
        tl_bitmap_words(bitmap)[i / kWordBits] |= bit_of(i);
}

void tl_bitmap_clear_bit(tl_bitmap_t *bitmap, uwide i) {
    if (bit_inside(bitmap, i, "Cleared bit not in bitmap."))
        tl_bitmap_words(bitmap)[i / kWordBits] &= ~bit_of(i);
}

bool tl_bitmap_test_bit(const tl_bitmap_t *bitmap, uwide i) {
    // A refused index also answers false, just like a clear bit, so the result alone cannot tell
    // the two apart.
    return bit_inside(bitmap, i, "Tested bit not in bitmap.") && (tl_bitmap_words(bitmap)[i / kWordBits] & bit_of(i)) != 0;
}

bool tl_bitmap_test_and_set(tl_bitmap_t *bitmap, uwide i) {
    if (!bit_inside(bitmap, i, "Tested bit not in bitmap."))
        return false;
    // The test and the change are separate plain accesses to this word, not one atomic step, so
    // threads sharing a bitmap need a lock around the call.
    uint64_t &word = tl_bitmap_words(bitmap)[i / kWordBits];
    bool was = (word & bit_of(i)) != 0;
    word |= bit_of(i);
    return was;
}

bool tl_bitmap_test_and_clear(tl_bitmap_t *bitmap, uwide i) {
    if (!bit_inside(bitmap, i, "Tested bit not in bitmap."))
        return false;
    uint64_t &word = tl_bitmap_words(bitmap)[i / kWordBits];
    bool was = (word & bit_of(i)) != 0;
    word &= ~bit_of(i);
    return was;
}

bool tl_bitmap_flip_bit(tl_bitmap_t *bitmap, uwide i) {
    if (!bit_inside(bitmap, i, "Tested bit not in bitmap."))
        return false;
    uint64_t &word = tl_bitmap_words(bitmap)[i / kWordBits];
    bool was = (word & bit_of(i)) != 0;
    word ^= bit_of(i);
    return was;
}

// ---- Ranges and whole bitmaps -------------------------------------------------

void tl_bitmap_set_range(tl_bitmap_t *bitmap, uwide start, uwide n) {
    if (range_ok(bitmap, start, n))
        fill_range(bitmap, start, n, true);
}

void tl_bitmap_clear_range(tl_bitmap_t *bitmap, uwide start, uwide n) {
    if (range_ok(bitmap, start, n))
        fill_range(bitmap, start, n, false);
}

void tl_bitmap_set_all(tl_bitmap_t *bitmap) {
    // Goes through fill_range instead of filling all words with ones, because that would also set
    // the tail past the size.
    if (valid(bitmap))
        fill_range(bitmap, 0, bitmap->size, true);
}

void tl_bitmap_clear_all(tl_bitmap_t *bitmap) {
    if (valid(bitmap))
        memset(tl_bitmap_words(bitmap), 0, bitmap->word_bytes);
}

void tl_bitmap_insert_bit(tl_bitmap_t *bitmap, uwide i, bool value) {
    // An index equal to the size is refused too, so a bit can be inserted before an existing one
    // but not appended.
    if (!bit_inside(bitmap, i, "Insert bit outside bitmap."))
        return;
    uint64_t *w = tl_bitmap_words(bitmap);
    uwide at = i / kWordBits;
    // In bit i's word the bits below i stay; the rest move up and bit i takes the value.
    uint64_t keep = mask_below(i % kWordBits);
    // Read before the word is overwritten: its bit 63 is shifted out and becomes bit 0 of the next
    // word.
    uint64_t carry = w[at] >> (kWordBits - 1);
    // With low bits 1011, i = 1 and value false, bit 0 stays, the upper 101 moves up by one and
    // bit 1 is left 0, giving 10101.
    w[at] = (w[at] & keep) | ((w[at] & ~keep) << 1) | (value ? bit_of(i) : 0);
    for (uwide k = at + 1; k < word_count(bitmap); ++k) {
        // Saves this word's top bit before the shift loses it. The carry left after the last word
        // is dropped, since the size does not grow.
        uint64_t next = w[k] >> (kWordBits - 1);
        w[k] = (w[k] << 1) | carry;
        carry = next;
    }
    clear_tail(bitmap);  // drops the bit pushed past the size
}

void tl_bitmap_or(tl_bitmap_t *destination, const tl_bitmap_t *source) {
    if (!valid(destination) || !valid(source))
        return;
    uint64_t *d = tl_bitmap_words(destination);
    const uint64_t *s = tl_bitmap_words(source);
    // The sizes may differ. Destination words beyond the source keep their bits, and source words
    // beyond the destination are ignored.
    uwide common = std::min(word_count(destination), word_count(source));
    for (uwide k = 0; k < common; ++k)
        d[k] |= s[k];
    clear_tail(destination);  // a larger source must not reach past our size
}

bool tl_bitmap_copy(tl_bitmap_t *destination, const tl_bitmap_t *source) {
    if (destination == nullptr) {
        TL_FAIL("Dest bitmap cannot be NULL.");
        return false;
    }
    if (source == nullptr) {
        TL_FAIL("Source bitmap cannot be NULL.");
        return false;
    }
    if (!valid(destination) || !valid(source))
        return false;
    // Compares storage, not sizes: bitmaps of 65 and 128 bits both take 16 bytes and can be
    // copied, while 64 and 65 cannot. A mismatch returns false without an assertion and changes
    // nothing.
    if (destination->word_bytes != source->word_bytes)
        return false;
    // memmove also allows a bitmap to be copied onto itself. The source's zero tail arrives
    // together with its size, so no clearing is needed afterwards.
    memmove(tl_bitmap_words(destination), tl_bitmap_words(source), source->word_bytes);
    destination->size = source->size;
    return true;
}

bool tl_bitmap_equal(const tl_bitmap_t *a, const tl_bitmap_t *b) {
    if (!valid(a) || !valid(b))
        return false;
    // Equal sizes mean equal word counts, so reading a->word_bytes from both is in bounds. The
    // zero tails let whole words be compared without masking the last one.
    return a->size == b->size && memcmp(tl_bitmap_words(a), tl_bitmap_words(b), a->word_bytes) == 0;
}

bool tl_bitmap_range_equal(const tl_bitmap_t *a, const tl_bitmap_t *b, uwide first_a, uwide first_b, uwide n) {
    if (!range_inside(a, first_a, n, "First bit not in bitmap1.", "Last bit not in bitmap1.") ||
        !range_inside(b, first_b, n, "First bit not in bitmap2.", "Last bit not in bitmap2."))
        return false;
    for (uwide k = 0; k < n; k += kWordBits) {
        // Compares up to 64 bits at a time, so 150 bits go as 64, 64 and 22. bits_at() realigns
        // each piece, which lets the two ranges start at different offsets within a word. With n =
        // 0 the loop does not run and the answer is true.
        uwide count = std::min(kWordBits, n - k);
        if (bits_at(a, first_a + k, count) != bits_at(b, first_b + k, count))
            return false;
    }
    return true;
}

// ---- Counting -----------------------------------------------------------------

uwide tl_bitmap_count_set(const tl_bitmap_t *bitmap) {
    if (!valid(bitmap))
        return 0;
    // Counts whole words with no mask for the last one; a stray bit past the size would be
    // counted.
    return popcount(bitmap, tl_bitmap_words(bitmap), word_count(bitmap));
}

uwide tl_bitmap_count_set_range(const tl_bitmap_t *bitmap, uwide start, uwide n) {
    // An empty range has to leave here, since count_set_between() needs start < end.
    if (!range_ok(bitmap, start, n) || n == 0)
        return 0;
    return count_set_between(bitmap, start, start + n);
}

uwide tl_bitmap_count_range(const tl_bitmap_t *bitmap, bool value, uwide start, uwide n) {
    if (!range_ok(bitmap, start, n))
        return 0;
    uwide set = tl_bitmap_count_set_range(bitmap, start, n);
    // Clear bits are what remains of the range: 3 set bits among 10 leave 7.
    return value ? set : n - set;
}

void tl_bitmap_count_if_set(const tl_bitmap_t *bitmap, uwide i, uwide *counter) {
    if (counter == nullptr) {
        TL_FAIL("p_count cannot be NULL.");
        return;
    }
    if (tl_bitmap_test_bit(bitmap, i))
        ++*counter;
}

void tl_bitmap_count_if_clear(const tl_bitmap_t *bitmap, uwide i, uwide *counter) {
    if (counter == nullptr) {
        TL_FAIL("p_count cannot be NULL.");
        return;
    }
    // This cannot be written as the negation of tl_bitmap_test_bit, because a refused index also
    // gives false there and would be counted as clear.
    if (bit_inside(bitmap, i, "Tested bit not in bitmap.") && (tl_bitmap_words(bitmap)[i / kWordBits] & bit_of(i)) == 0)
        ++*counter;
}

// ---- Searching ----------------------------------------------------------------

bool tl_bitmap_find_next(const tl_bitmap_t *bitmap, bool value, uwide start, uwide n, uwide *bit) {
    if (bit == nullptr) {
        TL_FAIL("p_bit is NULL.");
        return false;
    }
    if (!range_ok(bitmap, start, n) || n == 0)
        return false;
    // The hit is an index in the whole bitmap, not a distance from `start`, and `*bit` is left
    // alone when there is none.
    return search_up(bitmap, value, start, start + n, bit);
}

bool tl_bitmap_find_in(const tl_bitmap_t *bitmap, bool value, uwide start, uwide n, uwide *bit) {
    return tl_bitmap_find_next(bitmap, value, start, n, bit);
}

bool tl_bitmap_find_first(const tl_bitmap_t *bitmap, bool value, uwide *bit) {
    if (bit == nullptr) {
        TL_FAIL("p_bit is NULL.");
        return false;
    }
    // An empty bitmap has no match and must not reach search_up(), which would work out its last
    // word from end − 1.
    if (!valid(bitmap) || bitmap->size == 0)
        return false;
    return search_up(bitmap, value, 0, bitmap->size, bit);
}

bool tl_bitmap_find_last(const tl_bitmap_t *bitmap, bool value, uwide *bit) {
    if (bit == nullptr) {
        TL_FAIL("p_bit is NULL.");
        return false;
    }
    if (!valid(bitmap) || bitmap->size == 0)
        return false;
    return search_down(bitmap, value, bitmap->size, bit);
}

bool tl_bitmap_find_run(const tl_bitmap_t *bitmap, bool value, uwide n, uwide *first) {
    if (first == nullptr) {
        TL_FAIL("p_first_bit is NULL.");
        return false;
    }
    if (!valid(bitmap))
        return false;
    const uwide size = bitmap->size;
    uwide position = 0;
    uwide i = 0;
    // Each pass finds the start i of a run and then k, the first differing bit after it, so the
    // run is k − i long.
    while (position < size && search_up(bitmap, value, position, size, &i)) {
        // Every later run starts further on, so none can be long enough either.
        if (size - i < n)
            return false;
        uwide k = 0;
        // With no differing bit after i the run reaches the end of the bitmap, and the test above
        // has already shown that size − i is enough. The i + 1 test comes first because
        // search_up() needs a non-empty range.
        if (i + 1 >= size || !search_up(bitmap, !value, i + 1, size, &k) || k - i >= n) {
            *first = i;
            return true;
        }
        // The short run ends at k, so no start before k can do. For bits 1, 1, 0, 1, 1, 1 and a
        // run of 3 ones, the first pass gives i = 0 and k = 2, the second i = 3, which is the
        // answer.
        position = k;
    }
    return false;
}

bool tl_bitmap_set_extent(const tl_bitmap_t *bitmap, uwide *first, uwide *count) {
    if (first == nullptr) {
        TL_FAIL("p_first_bit is NULL.");
        return false;
    }
    if (count == nullptr) {
        TL_FAIL("p_count cannot be NULL.");
        return false;
    }
    // Results go into locals first, so the outputs stay unwritten when no bit is set. Set bits 5
    // and 9 give first 5 and count 5, the clear bits between them included.
    uwide low = 0, high = 0;
    if (!valid(bitmap) || bitmap->size == 0 || !search_up(bitmap, true, 0, bitmap->size, &low))
        return false;
    // The result can be ignored: the upward search has just found a set bit, so this one finds one
    // too.
    search_down(bitmap, true, bitmap->size, &high);
    *first = low;
    *count = high - low + 1;
    return true;
}

// ---- Byte image ----------------------------------------------------------------

void tl_bitmap_load_bytes(tl_bitmap_t *bitmap, const void *bytes, uwide count) {
    if (!image_ok(bitmap, bytes, count))
        return;
    uint64_t *w = tl_bitmap_words(bitmap);
    const auto *in = static_cast<const uint8_t *>(bytes);
    for (uwide k = 0; k < word_count(bitmap); ++k) {
        uint64_t word = 0;  // the missing bytes of a last partial word are 0
        // For 70 bits the image has 9 bytes: word 0 takes 8 and word 1 only the last one, so
        // nothing is read past the image.
        memcpy(&word, in + k * sizeof word, std::min<uwide>(sizeof word, count - k * sizeof word));
        // An image byte 0x80 becomes 0x01, which makes the first bit of the image bit 0 of the
        // word.
        w[k] = reverse_byte_bits(word);
    }
    clear_tail(bitmap);  // an image with stray bits past the size must not break the invariant
}

void tl_bitmap_store_bytes(const tl_bitmap_t *bitmap, void *buffer, uwide count) {
    if (!image_ok(bitmap, buffer, count))
        return;
    const uint64_t *w = tl_bitmap_words(bitmap);
    auto *out = static_cast<uint8_t *>(buffer);
    for (uwide k = 0; k < word_count(bitmap); ++k) {
        uint64_t word = reverse_byte_bits(w[k]);
        // The last word is cut to the bytes still due, so exactly `count` bytes are written; 70
        // bits end with a single byte from word 1.
        memcpy(out + k * sizeof word, &word, std::min<uwide>(sizeof word, count - k * sizeof word));
    }
}

// ---- Dumps ---------------------------------------------------------------------

void tl_bitmap_dump_rope(const tl_bitmap_t *bitmap, rope_t *out, const char *title) {
    if (!valid(bitmap))
        return;
    // Handled apart because the range check refuses start 0 in an empty bitmap. The title is not
    // written in this case.
    if (bitmap->size == 0) {
        rope_append_string(out, "Bitmap Dump, size=0\n");
        return;
    }
    tl_bitmap_dump_range_rope(bitmap, out, title, 0, bitmap->size);
}

void tl_bitmap_dump_range_rope(const tl_bitmap_t *bitmap, rope_t *out, const char *title, uwide first, uwide n) {
    if (!range_ok(bitmap, first, n))
        return;
    rope_append_printf(out, "Bitmap Dump, first=%llu size=%llu\n", static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(n));
    if (title != nullptr)
        rope_append_printf(out, "%s\n", title);
    // Digits are gathered in a buffer: a rope resizes on every append.
    char line[4096];
    size_t used = 0;
    for (uwide i = first; i < first + n; ++i) {
        line[used++] = tl_bitmap_test_bit(bitmap, i) ? '1' : '0';
        // Lines break by the bit's own index, not by how many were written: 20 bits from bit 60
        // put 60 to 69 on the first line and 70 to 79 on the second.
        if (i != 0 && i % 70 == 69)
            line[used++] = '\n';
        // One pass adds up to two characters, so the buffer is emptied once fewer than two places
        // are left. That also leaves room for the newline after the loop.
        if (used + 2 > sizeof line) {
            rope_append_bytes(out, line, used);
            used = 0;
        }
    }
    line[used++] = '\n';
    rope_append_bytes(out, line, used);
}
