/*
 * Builds and frees {address, length} descriptors and copies, searches, compares and rewrites the
 * bytes they refer to. A descriptor function passes its blocks through valid(), then hands address
 * and length to a block_mem_ function that works on plain pointers. Because an assertion handler
 * may return, a failed check also ends the call with a neutral result such as 0, false or an empty
 * block. Empty blocks carry a NULL address, so the raw functions must accept NULL when the length
 * is 0. No state is kept between calls.
 */
#include "memory/block.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "block";

namespace {

// The XOR loops copy this many bytes into arrays of four uint64_t (4 * 8 = 32). Change the arrays
// and the inner loop count with it; a larger value alone would write past the arrays.
constexpr uwide kXorStep = 32;

uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// True when [p, p + n) and [q, q + m) share a byte.
bool overlaps(const void *p, uwide n, const void *q, uwide m) {
    // Compared as integers, since the language gives no dependable order to pointers into
    // different objects. With p = 100 and n = 8, q = 104 gives 4 < 8, an overlap; q = 108 gives 8
    // < 8, so ranges that merely touch do not count.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(q);
    return n != 0 && m != 0 && (a < b ? b - a < n : a - b < m);
}

// `block_check` that also tells the caller whether it may go on (an assertion
// handler may return).
bool valid(const block_t *block) {
    if (block == nullptr) {
        TL_FAIL("Passed NULL block object.");
        return false;
    }
    if (block->address != nullptr && block->length == 0) {
        TL_FAIL("Block address is != NULL, but length is 0.");
        return false;
    }
    if (block->address == nullptr && block->length != 0) {
        TL_FAIL("Block length is != 0, but address is NULL.");
        return false;
    }
    return true;
}

// Gives NULL for n = 0, so the pair built from it keeps the rule that an empty block has no
// address.
uint8_t *zeroed_buffer(uwide n) {
    if (n == 0)
        return nullptr;
    auto *bytes = static_cast<uint8_t *>(mem_alloc(n));
    memset(bytes, 0, n);
    return bytes;
}

// Stores the pair unchecked, so a caller must pass an address and a length that already agree.
block_t *new_descriptor(uint8_t *address, uwide length) {
    auto *block = static_cast<block_t *>(mem_alloc(sizeof(block_t)));
    block->address = address;
    block->length = length;
    return block;
}

}  // namespace

// ---- Descriptors ----------------------------------------------------------

void block_init(block_t *block, void *address, uwide length) {
    if (block == nullptr) {
        TL_FAIL("p_block is NULL");
        return;
    }
    // Emptied before the tests so that a rejected pair leaves a valid empty descriptor.
    // block_create relies on this, as its local pair starts uninitialised.
    block->address = nullptr;
    block->length = 0;
    if (address == nullptr && length != 0) {
        TL_FAIL("Length is not 0, but blk_adr is NULL");
        return;
    }
    if (address != nullptr && length == 0) {
        TL_FAIL("blk_adr is not NULL, but length is 0");
        return;
    }
    block->address = static_cast<uint8_t *>(address);
    block->length = length;
}

// Only the pointer is tested, not the pair, so the descriptor may be uninitialised on entry.
void block_alloc(block_t *block, uwide n) {
    if (block == nullptr) {
        TL_FAIL("Passed NULL block object.");
        return;
    }
    block->address = zeroed_buffer(n);
    block->length = n;
}

// For blocks that own their bytes. Clearing both fields keeps the pair valid and leaves no
// dangling address behind.
void block_free_data(block_t *block) {
    if (!valid(block))
        return;
    mem_free(block->address);
    block->address = nullptr;
    block->length = 0;
}

block_t *block_create(void *address, uwide length) {
    block_t pair;
    block_init(&pair, address, length);
    return new_descriptor(pair.address, pair.length);
}

block_t *block_create_zeroed(uwide n) { return new_descriptor(zeroed_buffer(n), n); }

block_t *block_create_copy(const void *address, uwide length) {
    // The length is forced to 0 so that memcpy never reads from NULL. The opposite mismatch needs
    // no correction: copy stays NULL and the result is empty.
    if (address == nullptr && length != 0) {
        TL_FAIL("Block length is != 0, but address is NULL.");
        length = 0;
    }
    if (address != nullptr && length == 0)
        TL_FAIL("Block address is != NULL, but length is 0.");
    uint8_t *copy = nullptr;
    if (length != 0) {
        copy = static_cast<uint8_t *>(mem_alloc(length));
        memcpy(copy, address, length);
    }
    return new_descriptor(copy, length);
}

block_t *block_duplicate(const block_t *block) {
    if (!valid(block))
        return new_descriptor(nullptr, 0);
    return block_create_copy(block->address, block->length);
}

void block_check(const block_t *block) { (void)valid(block); }

uint8_t *block_address(const block_t *block) { return valid(block) ? block->address : nullptr; }

uwide block_length(const block_t *block) { return valid(block) ? block->length : 0; }

bool block_is_empty(const block_t *block) { return !valid(block) || block->length == 0; }

void block_copy(block_t *destination, const block_t *source, uwide n) {
    if (!valid(destination) || !valid(source))
        return;
    // Zero stands for the most that fits both blocks: lengths 8 and 5 give n = 5, which passes
    // both tests below.
    if (n == 0)
        n = std::min(destination->length, source->length);
    if (destination->length < n) {
        TL_FAIL("Destination length too short");
        return;
    }
    if (source->length < n) {
        TL_FAIL("Source length too short");
        return;
    }
    block_mem_move(destination->address, source->address, n);
}

void block_copy_from(block_t *destination, const void *address, uwide n) {
    if (!valid(destination))
        return;
    // Refused even when the destination is empty. The source's size is unknown here, so the caller
    // must vouch for n readable bytes, or for the destination's whole length when n is 0.
    if (address == nullptr) {
        TL_FAIL("Source is NULL");
        return;
    }
    if (n == 0)
        n = destination->length;
    if (destination->length < n) {
        TL_FAIL("Destination length too short");
        return;
    }
    block_mem_move(destination->address, address, n);
}

void block_copy_min(block_t *destination, const block_t *source) {
    if (valid(destination) && valid(source))
        block_mem_move(destination->address, source->address, std::min(destination->length, source->length));
}

bool block_contains(const block_t *block, const void *pointer, uwide size) {
    if (!valid(block))
        return false;
    if (pointer == nullptr) {
        TL_FAIL("Pointer to check is NULL");
        return false;
    }
    if (block->length == 0)
        return false;
    auto start = reinterpret_cast<uintptr_t>(block->address);
    auto p = reinterpret_cast<uintptr_t>(pointer);
    // Testing size first keeps length - size from wrapping, and comparing offsets avoids an
    // overflowing pointer + size. With length 10 and offset 6, size 4 passes (6 <= 6) and size 5
    // fails (6 <= 5). Size 0 at the end address passes.
    return p >= start && size <= block->length && p - start <= block->length - size;
}

bool block_is_end(const block_t *block, const void *pointer) {
    return valid(block) && reinterpret_cast<uintptr_t>(pointer) ==
                               reinterpret_cast<uintptr_t>(block->address) + block->length;
}

void block_destroy(block_t *block) {
    // NULL is tested ahead of valid(), which would assert on it. For a mismatched pair nothing is
    // freed.
    if (block == nullptr || !valid(block))
        return;
    mem_free(block->address);
    mem_free(block);
}

void block_destroy_descriptor(block_t *block) {
    if (valid(block))
        mem_free(block);
}

bool block_has_nul(const block_t *block) { return valid(block) && block_mem_has_nul(block->address, block->length); }

bool block_contains_byte(const block_t *block, uint8_t c) {
    return valid(block) && block_mem_contains_byte(c, block->address, block->length);
}

uwide block_count_byte(const block_t *block, uint8_t c) {
    return valid(block) ? block_mem_count_byte(block->address, block->length, c) : 0;
}

bool block_is_filled(const block_t *block, uint8_t c) {
    return valid(block) && block_mem_is_filled(block->address, block->length, c);
}

uwide block_find_last_byte(const block_t *block, uint8_t c) {
    return valid(block) ? block_mem_find_last_byte(block->address, block->length, c) : 0;
}

// Lengths are compared before bytes, so the raw comparison stays inside both blocks. Two empty
// blocks are equal.
bool block_equal(const block_t *a, const block_t *b) {
    return valid(a) && valid(b) && a->length == b->length && block_mem_equal(a->address, b->address, a->length);
}

int tl_block_binary_compare(const block_t *a, const block_t *b) {
    if (!valid(a) || !valid(b))
        return 0;
    return block_mem_compare(a->address, a->length, b->address, b->length);
}

int block_compare_case(const block_t *a, const block_t *b, bool ignore_case) {
    if (!valid(a) || !valid(b))
        return 0;
    return ignore_case ? block_mem_compare_nocase(a->address, a->length, b->address, b->length)
                       : block_mem_compare(a->address, a->length, b->address, b->length);
}

int block_compare_numeric(const block_t *a, const block_t *b) {
    if (!valid(a) || !valid(b))
        return 0;
    return block_mem_compare_numeric(a->address, a->length, b->address, b->length);
}

void block_fill(block_t *block, uint8_t c) {
    if (valid(block))
        block_mem_fill(block->address, block->length, c);
}

void block_zero(block_t *block) { block_fill(block, 0); }

void block_xor(block_t *destination, const block_t *source) {
    if (valid(destination) && valid(source))
        block_mem_xor(destination->address, source->address, std::min(destination->length, source->length));
}

void block_swap(block_t *a, block_t *b) {
    if (!valid(a) || !valid(b))
        return;
    if (a->length != b->length) {
        TL_FAIL("Different sized blocks.");
        return;
    }
    // block_mem_swap would report the block as overlapping itself. Two empty blocks also stop
    // here, both addresses being NULL.
    if (a->address != b->address)  // a block exchanged with itself stays as it is
        block_mem_swap(a->address, b->address, a->length);
}

void block_concatenate(block_t *destination, const rope_t *const *ropes, uwide count) {
    if (!valid(destination))
        return;
    uwide offset = 0;
    for (uwide i = 0; i < count; ++i) {
        uwide n = rope_get_length(ropes[i]);
        // offset never exceeds the length, so this subtraction cannot wrap, while offset + n
        // could. For a 10-byte block and ropes of 4, 5 and 3 bytes, the third finds 3 > 1: nine
        // bytes stay written and the last is untouched.
        if (n > destination->length - offset) {
            TL_FAIL("Block too small");
            return;
        }
        block_mem_copy(destination->address + offset, rope_get_data(ropes[i]), n);
        offset += n;
    }
}

// ---- Raw ranges -----------------------------------------------------------

void block_mem_move(void *destination, const void *source, uwide n) {
    // The C standard does not allow NULL here even for zero bytes, and empty blocks pass NULL. The
    // guards in the next two functions have the same reason.
    if (n != 0)
        memmove(destination, source, n);
}

void block_mem_copy(void *destination, const void *source, uwide n) {
    if (n != 0)
        memcpy(destination, source, n);
}

void block_mem_fill(void *address, uwide n, uint8_t c) {
    if (n != 0)
        memset(address, c, n);
}

void block_mem_fill_pattern(void *address, uwide n, const void *pattern, uwide m) {
    if (m == 0) {
        TL_FAIL("Sequence length must be greater than zero.");
        return;
    }
    if (n == 0)
        return;
    auto *bytes = static_cast<uint8_t *>(address);
    uwide filled = std::min(n, m);
    memmove(bytes, pattern, filled);
    // Double the filled prefix: it always holds whole copies of the pattern.
    while (filled < n) {
        // The step never exceeds the filled prefix, so source and target are disjoint and memcpy
        // is allowed. With n = 10 and m = 3 the prefix grows from 3 to 6 to 10, the last step
        // being min(6, 4) = 4.
        uwide step = std::min(filled, n - filled);
        memcpy(bytes + filled, bytes, step);
        filled += step;
    }
}

bool block_mem_is_pattern(const void *address, uwide n, const void *pattern, uwide m) {
    if (m == 0) {
        TL_FAIL("Sequence length must be greater than zero.");
        return false;
    }
    if (n == 0)
        return true;
    const auto *bytes = static_cast<const uint8_t *>(address);
    // A range shorter than the pattern is held against the pattern's start only. For n = 7 and m =
    // 3, bytes 0-2 are compared with the pattern, then bytes 3-6 with bytes 0-3.
    uwide first = std::min(n, m);
    if (memcmp(bytes, pattern, first) != 0)
        return false;
    // With the first copy matching, a repetition equals itself shifted by m.
    return n <= m || memcmp(bytes + m, bytes, n - m) == 0;
}

bool block_mem_is_filled(const void *address, uwide n, uint8_t c) {
    const auto *bytes = static_cast<const uint8_t *>(address);
    // If the first byte is c and each byte equals its successor, all are c. For n = 1 the memcmp
    // covers zero bytes and yields 0.
    return n == 0 || (bytes[0] == c && memcmp(bytes, bytes + 1, n - 1) == 0);
}

bool block_mem_has_nul(const void *address, uwide n) { return n != 0 && memchr(address, 0, n) != nullptr; }

bool block_mem_contains_byte(uint8_t c, const void *address, uwide n) {
    return n != 0 && memchr(address, c, n) != nullptr;
}

uwide block_mem_count_byte(const void *address, uwide n, uint8_t c) {
    const auto *bytes = static_cast<const uint8_t *>(address);
    return static_cast<uwide>(std::count(bytes, bytes + n, c));
}

uwide block_mem_find_byte(const void *address, uwide n, uint8_t c) {
    if (n == 0)
        return 0;
    const auto *found = static_cast<const uint8_t *>(memchr(address, c, n));
    return found != nullptr ? static_cast<uwide>(found - static_cast<const uint8_t *>(address)) : n;
}

uwide block_mem_find_last_byte(const void *address, uwide n, uint8_t c) {
    if (n == 0)
        return 0;
    const auto *found = static_cast<const uint8_t *>(memrchr(address, c, n));
    return found != nullptr ? static_cast<uwide>(found - static_cast<const uint8_t *>(address)) : n;
}

int64_t block_mem_skip_back(const void *address, uwide n, uint8_t c) {
    const auto *bytes = static_cast<const uint8_t *>(address);
    // Decrementing inside the test lets the unsigned index reach 0 and stop before the body sees a
    // wrapped value. For bytes 7, 9, 0, 0 and c = 0 the result is 1, so result + 1 is the length
    // without the trailing run.
    for (uwide i = n; i-- > 0;)
        if (bytes[i] != c)
            return static_cast<int64_t>(i);
    return -1;
}

bool block_mem_equal(const void *a, const void *b, uwide n) { return n == 0 || memcmp(a, b, n) == 0; }

int block_mem_compare(const void *a, uwide n, const void *b, uwide m) {
    uwide common = std::min(n, m);
    // memcmp promises only the sign of its result, hence the mapping to -1 and 1. Length decides
    // only when the common part is equal, so "ab" comes before "abc".
    int order = common == 0 ? 0 : memcmp(a, b, common);
    if (order != 0)
        return order < 0 ? -1 : 1;
    return n < m ? -1 : (n > m ? 1 : 0);
}

// Folding to lower case changes the order against characters between Z and a: 'Z' (90) precedes
// '_' (95) in block_mem_compare but follows it here as 'z' (122). Do not mix the two orders on
// sorted data.
int block_mem_compare_nocase(const void *a, uwide n, const void *b, uwide m) {
    const auto *x = static_cast<const uint8_t *>(a);
    const auto *y = static_cast<const uint8_t *>(b);
    uwide common = std::min(n, m);
    for (uwide i = 0; i < common; ++i) {
        uint8_t p = ascii_lower(x[i]);
        uint8_t q = ascii_lower(y[i]);
        if (p != q)
            return p < q ? -1 : 1;
    }
    return n < m ? -1 : (n > m ? 1 : 0);
}

int block_mem_compare_numeric(const void *a, uwide n, const void *b, uwide m) {
    const auto *x = static_cast<const uint8_t *>(a);
    const auto *y = static_cast<const uint8_t *>(b);
    // The longer string's extra leading bytes face the shorter one's zero padding.
    if (n > m) {
        // A nonzero byte in the extra part makes the longer number larger whatever follows.
        // Otherwise that part is skipped: for 00 01 02 against 01 03 the 00 is dropped, and 01 02
        // against 01 03 gives -1.
        if (!block_mem_is_filled(x, n - m, 0))
            return 1;
        x += n - m;
    } else if (m > n) {
        if (!block_mem_is_filled(y, m - n, 0))
            return -1;
        y += m - n;
    }
    return block_mem_compare(x, std::min(n, m), y, std::min(n, m));
}

void block_mem_xor(void *destination, const void *source, uwide n) {
    auto *d = static_cast<uint8_t *>(destination);
    const auto *s = static_cast<const uint8_t *>(source);
    uwide i = 0;
    // Overlapping ranges, a range XORed with itself included, go to the byte loop from i = 0.
    // There a source byte may already have been changed by an earlier step, whereas a 32-byte step
    // loads its whole source before storing.
    if (!overlaps(d, n, s, n)) {
        for (; n - i >= kXorStep; i += kXorStep) {
            uint64_t x[4], y[4];
            memcpy(x, d + i, kXorStep);
            memcpy(y, s + i, kXorStep);
            for (int k = 0; k < 4; ++k)
                x[k] ^= y[k];
            memcpy(d + i, x, kXorStep);
        }
    }
    for (; i < n; ++i)
        d[i] ^= s[i];
}

void block_mem_xor_into(void *destination, const void *a, const void *b, uwide n) {
    auto *d = static_cast<uint8_t *>(destination);
    const auto *p = static_cast<const uint8_t *>(a);
    const auto *q = static_cast<const uint8_t *>(b);
    uwide i = 0;
    // Only the destination is tested against each source; a and b are just read and may overlap
    // each other. Writing over a in place uses the byte loop.
    if (!overlaps(d, n, p, n) && !overlaps(d, n, q, n)) {
        for (; n - i >= kXorStep; i += kXorStep) {
            uint64_t x[4], y[4];
            memcpy(x, p + i, kXorStep);
            memcpy(y, q + i, kXorStep);
            for (int k = 0; k < 4; ++k)
                x[k] ^= y[k];
            memcpy(d + i, x, kXorStep);
        }
    }
    for (; i < n; ++i)
        d[i] = p[i] ^ q[i];
}

void block_mem_swap(void *a, void *b, uwide n) {
    if (overlaps(a, n, b, n)) {
        TL_FAIL("Overlapping argument blocks.");
        return;
    }
    auto *x = static_cast<uint8_t *>(a);
    std::swap_ranges(x, x + n, static_cast<uint8_t *>(b));
}

void block_mem_rotate(void *a, void *b, void *c) {
    auto *first = static_cast<uint8_t *>(a);
    auto *middle = static_cast<uint8_t *>(b);
    auto *last = static_cast<uint8_t *>(c);
    if (reinterpret_cast<uintptr_t>(first) > reinterpret_cast<uintptr_t>(middle) ||
        reinterpret_cast<uintptr_t>(middle) > reinterpret_cast<uintptr_t>(last)) {
        TL_FAIL("Args out of order.");
        return;
    }
    // Block-swap rotation: each swap puts one range in its final place.
    uwide p = static_cast<uwide>(middle - first);
    uwide q = static_cast<uwide>(last - middle);
    // Ends when either range is empty. For ab|cde, p = 2 and q = 3 swap ab with de, giving decab
    // with ab final; then p = 2 and q = 1 swap d with c, giving cedab; then p = q = 1 swap e with
    // d, giving cdeab.
    while (first != middle && q != 0) {
        if (p == q) {
            block_mem_swap(first, middle, p);
            return;
        }
        if (p < q) {
            // The swapped pieces start q > p bytes apart here and p > q bytes apart in the other
            // branch, so the overlap assertion in block_mem_swap cannot fire.
            block_mem_swap(first, last - p, p);
            last -= p;
        } else {
            block_mem_swap(first, middle, q);
            first += q;
        }
        p = static_cast<uwide>(middle - first);
        q = static_cast<uwide>(last - middle);
    }
}
