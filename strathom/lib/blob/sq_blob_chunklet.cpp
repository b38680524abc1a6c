/*
 * Holds one chunklet entry in a heap record whose hash is split: the first eight bytes become a
 * 64-bit integer, the others sit behind the struct in the same allocation. A record is created
 * empty for one hash width, filled by set_entry, emptied by clear and may be filled again until
 * destroy frees it. Reads of entry fields go through check_entry, so they need a set_entry since
 * the last create or clear. set_entry packs the hash and get_hash unpacks it, and both refuse a
 * width other than the record's.
 */
#include "blob/sq_blob_chunklet.h"

#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_blob_chunklet";

namespace {

// Hash bytes 8 to w - 1, stored right after the record.
uint8_t *rest_of(sq_blob_chunklet_t *chunklet) { return reinterpret_cast<uint8_t *>(chunklet + 1); }
const uint8_t *rest_of(const sq_blob_chunklet_t *chunklet) {
    return reinterpret_cast<const uint8_t *>(chunklet + 1);
}

// Checks the record and that it holds an entry.
void check_entry(const sq_blob_chunklet_t *chunklet) {
    sq_blob_chunklet_check(chunklet);
    TL_ASSERT(chunklet->empty == 0, "Chunklet empty.");
}

}  // namespace

void sq_blob_chunklet_check(const sq_blob_chunklet_t *chunklet) {
    if (chunklet == nullptr) {
        TL_FAIL("BLOB chunklet is NULL.");
        return;
    }
    TL_ASSERT(chunklet->magic == SQ_BLOB_CHUNKLET_MAGIC, "Leading magic.");
}

sq_blob_chunklet_t *sq_blob_chunklet_create(uwide hash_width) {
    // Tested before the subtraction below, which needs at least 8 to give a valid size.
    if (hash_width < SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH) {
        TL_FAIL("Hash width too small.");
        return nullptr;
    }
    // Width 16 leaves 8 bytes behind the struct, width 8 leaves none.
    const uwide rest = hash_width - SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH;
    auto *chunklet = static_cast<sq_blob_chunklet_t *>(mem_alloc(sizeof(sq_blob_chunklet_t) + rest));
    memset(chunklet, 0, sizeof(sq_blob_chunklet_t) + rest);
    chunklet->magic = SQ_BLOB_CHUNKLET_MAGIC;
    chunklet->empty = 1;
    chunklet->hash_width = hash_width;
    return chunklet;
}

void sq_blob_chunklet_destroy(sq_blob_chunklet_t *chunklet) {
    sq_blob_chunklet_check(chunklet);
    chunklet->magic = 0;  // the type has no dead magic word of its own
    mem_free(chunklet);
}

void sq_blob_chunklet_set_entry(sq_blob_chunklet_t *chunklet, uint64_t offset, const void *hash, uwide hash_width,
                                uint32_t cluster_or_pattern, uint32_t length, uint32_t unfiltered_length,
                                uint8_t flags) {
    sq_blob_chunklet_check(chunklet);
    // Tested before a field is written, so a mismatch leaves the previous entry as it was.
    if (hash_width != chunklet->hash_width) {
        TL_FAIL("Hash length mismatch.");
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(hash);
    uint64_t partial = 0;
    // Goes from byte 7 down so that byte 0 ends up lowest whatever the machine's byte order: bytes
    // 01 02 03 04 05 06 07 08 give 0x0807060504030201.
    for (int i = 7; i >= 0; --i)
        partial = partial << 8 | bytes[i];
    chunklet->entry.offset = offset;
    chunklet->entry.cluster_or_pattern = cluster_or_pattern;
    chunklet->entry.length = length;
    chunklet->entry.unfiltered_length = unfiltered_length;
    chunklet->entry.flags = flags;
    chunklet->entry.partial_hash = partial;
    memcpy(rest_of(chunklet), bytes + SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH, hash_width - SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH);
    chunklet->empty = 0;
}

// Changes the flag alone: the old field values and hash bytes stay in memory until set_entry
// overwrites them, and check_entry keeps the field getters away from them meanwhile.
void sq_blob_chunklet_clear(sq_blob_chunklet_t *chunklet) {
    sq_blob_chunklet_check(chunklet);
    chunklet->empty = 1;
}

bool sq_blob_chunklet_is_empty(const sq_blob_chunklet_t *chunklet) {
    sq_blob_chunklet_check(chunklet);
    return chunklet->empty != 0;
}

uint64_t sq_blob_chunklet_get_hash_width(const sq_blob_chunklet_t *chunklet) {
    sq_blob_chunklet_check(chunklet);
    return chunklet->hash_width;
}

uint64_t sq_blob_chunklet_get_offset(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return chunklet->entry.offset;
}

uint32_t sq_blob_chunklet_get_length(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return chunklet->entry.length;
}

uint64_t sq_blob_chunklet_get_partial_hash(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return chunklet->entry.partial_hash;
}

void sq_blob_chunklet_get_hash(const sq_blob_chunklet_t *chunklet, void *buffer, uwide width) {
    check_entry(chunklet);
    if (width != chunklet->hash_width) {
        TL_FAIL("Hash length mismatch.");
        return;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t partial = chunklet->entry.partial_hash;
    // Undoes the packing of set_entry by giving out the lowest byte first, so 0x0807060504030201
    // becomes 01 02 03 04 05 06 07 08 again.
    for (uwide i = 0; i < SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH; ++i, partial >>= 8)
        out[i] = static_cast<uint8_t>(partial);
    memcpy(out + SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH, rest_of(chunklet), width - SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH);
}

uint32_t sq_blob_chunklet_get_unfiltered_length(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return chunklet->entry.unfiltered_length;
}

uint8_t sq_blob_chunklet_get_flags(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return chunklet->entry.flags;
}

bool sq_blob_chunklet_test_flag(const sq_blob_chunklet_t *chunklet, uint8_t mask) {
    check_entry(chunklet);
    return (chunklet->entry.flags & mask) != 0;
}

// Cluster and pattern share one field and the pattern flag says which it holds: a stored 5 reads
// as cluster 5 without the flag and as cluster 0 with it.
uint32_t sq_blob_chunklet_get_cluster(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return (chunklet->entry.flags & SQ_BLOB_CHUNKLET_PATTERN) != 0 ? 0 : chunklet->entry.cluster_or_pattern;
}

uint32_t sq_blob_chunklet_get_pattern(const sq_blob_chunklet_t *chunklet) {
    check_entry(chunklet);
    return (chunklet->entry.flags & SQ_BLOB_CHUNKLET_PATTERN) != 0 ? chunklet->entry.cluster_or_pattern : 0;
}

// Also works on an empty record: the bytes are zero after create and those of the last entry after
// clear. The pointer dies with the record, and a later set_entry changes the bytes under it.
const uint8_t *sq_blob_chunklet_rest_of_hash(const sq_blob_chunklet_t *chunklet) {
    sq_blob_chunklet_check(chunklet);
    return rest_of(chunklet);
}

bool sq_blob_chunklet_same_chunklet(const sq_blob_chunklet_t *a, const sq_blob_chunklet_t *b) {
    check_entry(a);
    check_entry(b);
    // The XOR leaves the bits that differ and the mask keeps only the pattern bit: flags 1 and 3
    // agree here, 1 and 9 do not. Without this test cluster 5 and pattern 5 would compare as
    // equal.
    return ((a->entry.flags ^ b->entry.flags) & SQ_BLOB_CHUNKLET_PATTERN) == 0 &&
           a->entry.cluster_or_pattern == b->entry.cluster_or_pattern &&
           a->entry.partial_hash == b->entry.partial_hash;
}
