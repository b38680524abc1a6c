// Chunklet hash: the fixed-capacity digest that identifies a chunklet. Up to 32
// digest bytes, left-aligned, with the bytes beyond the width kept zero. Used
// embedded in other records (parsed chunklets, BLOB chunklet records) and on its own
// on the heap. Its serialised form is one width byte followed by exactly `width`
// digest bytes.
//
// A record has no lock; it belongs to its holder. Every operation checks the record
// first (`sq_chunklet_hash_check` at TL_CHECK_MEDIUM). Broken invariants (NULL records, wrong magic
// words, widths above 32, wrong serialised buffer lengths) are assertions of module
// "sq_chunklet_hash".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;

constexpr uint32_t SQ_CHUNKLET_HASH_MAGIC1 = 0xD1FDEAF2;
constexpr uint32_t SQ_CHUNKLET_HASH_MAGIC2 = 0x87B764D2;
constexpr uint32_t SQ_CHUNKLET_HASH_DEAD1 = 0x2E02150D;
constexpr uint32_t SQ_CHUNKLET_HASH_DEAD2 = 0x78489B2D;

// Widest digest a chunklet hash holds, in bytes.
constexpr uwide SQ_CHUNKLET_HASH_MAX_WIDTH = 32;

// "Chunklet hash" in the object-type registry.
struct sq_chunklet_hash {
    uint32_t magic1;
    uint8_t bytes[SQ_CHUNKLET_HASH_MAX_WIDTH];  // bytes beyond `width` are zero
    uint64_t width;                             // 0 to 32
    uint32_t magic2;
};

// Asserts "Chunklet hash is NULL.", "Incorrect starting magic number.", "Incorrect
// end magic number." in this order; from TL_CHECK_MEDIUM (what every operation here
// runs) also the width ("Chunklet hash width larger than maximum hash width."). Other
// strengths assert "Invalid check strength.".
void sq_chunklet_hash_check(const sq_chunklet_hash *hash, uint32_t strength);

// A new record (the caller frees it with `sq_chunklet_hash_free`) of `width` bytes
// copied from `bytes`, zeros when `bytes` is NULL. Every operation that sets a width
// asserts it is at most 32: "Chunklet hash width larger than maximum hash width.".
sq_chunklet_hash *sq_chunklet_hash_create(const void *bytes, uwide width);
// The same in caller storage: sets both magic words, zeroes the 32 bytes, sets the
// width and copies `width` bytes when given.
void sq_chunklet_hash_init(sq_chunklet_hash *hash, const void *bytes, uwide width);
// A new record with the same width and bytes; the caller frees it.
sq_chunklet_hash *sq_chunklet_hash_copy(const sq_chunklet_hash *hash);
// Replaces width and bytes (zeros when `bytes` is NULL); a smaller width first clears
// the old bytes, so the bytes beyond the new width are zero. `bytes` may point into
// the record itself.
void sq_chunklet_hash_set(sq_chunklet_hash *hash, const void *bytes, uwide width);

// True when the widths are equal and the first `width` bytes agree.
bool sq_chunklet_hash_equal(const sq_chunklet_hash *a, const sq_chunklet_hash *b);
// The 32-byte digest area (owned by the record), the width, and the quick key: the
// first eight bytes read as a little-endian u64.
const uint8_t *sq_chunklet_hash_bytes(const sq_chunklet_hash *hash);
uint64_t sq_chunklet_hash_width(const sq_chunklet_hash *hash);
uint64_t sq_chunklet_hash_key(const sq_chunklet_hash *hash);

// Width + 1.
uwide sq_chunklet_hash_serialised_size(const sq_chunklet_hash *hash);
// Writes the width byte and the digest bytes; `*written` becomes width + 1. A
// destination length other than width + 1 asserts "Unexpected serialised length.".
void sq_chunklet_hash_serialise(const sq_chunklet_hash *hash, void *destination, uwide destination_length,
                                uwide *written);
// Initialises `hash` (caller storage) from a serialised form and sets `*consumed` to
// width + 1. NULL, or a new stack (the caller's) with code -1: "Internal reference
// #79EC6EB3" and "Given buffer is too small for deserialized chunklet object, need to
// increase buffer size." when the buffer is empty or shorter than width + 1;
// "Chunklet hash width %llu is larger than the maximum 32." for a width byte above
// 32. `hash` and `*consumed` are untouched on failure.
[[nodiscard]] errstack_t *sq_chunklet_hash_deserialise(sq_chunklet_hash *hash, const void *buffer,
                                                       uwide buffer_length, uwide *consumed);

// Stamps the invalid magic pair on an embedded record (caller storage).
void sq_chunklet_hash_clear(sq_chunklet_hash *hash);
// Stamps the invalid magic pair and frees a created record.
void sq_chunklet_hash_free(sq_chunklet_hash *hash);
