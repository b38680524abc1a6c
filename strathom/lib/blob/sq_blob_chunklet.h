// BLOB chunklet record: one entry of a BLOB's chunklet list (blob/sq_blob_chunklet_list)
// handed to callers: where a piece of the BLOB starts, which cluster or fill pattern
// holds it, its lengths, flags and hash.
//
// A record has no lock; it belongs to its holder. Broken invariants are assertions
// of module "sq_blob_chunklet": every operation asserts the record ("BLOB chunklet is
// NULL.", "Leading magic.") and every read of an entry field that it is not empty
// ("Chunklet empty.").
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t SQ_BLOB_CHUNKLET_MAGIC = 0x0B8D170A;

// Narrowest hash an entry holds: the partial hash.
constexpr uwide SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH = 8;

// Entry flags.
enum : uint8_t {
    SQ_BLOB_CHUNKLET_META_DATA = 1,
    SQ_BLOB_CHUNKLET_NEWLY_ADDED = 2,
    SQ_BLOB_CHUNKLET_BUDGET_LIMITED = 4,
    SQ_BLOB_CHUNKLET_PATTERN = 8,
    SQ_BLOB_CHUNKLET_HOLE = 16,
};

// One entry (in-memory form); the w - 8 remaining hash bytes follow it.
struct sq_blob_chunklet_entry_t {
    uint64_t offset;              // where the chunklet's unfiltered bytes start in the BLOB
    uint32_t cluster_or_pattern;  // cluster number, or the fill pattern of a pattern entry
    uint32_t length;              // bytes stored (after filtering)
    uint32_t unfiltered_length;   // stretch of the BLOB covered
    uint8_t flags;
    uint64_t partial_hash;        // hash bytes 0 to 7 read little-endian
};

// "BLOB chunklet" in the object-type registry; hash bytes 8 to w - 1 follow the
// record in the same allocation.
struct sq_blob_chunklet_t {
    uint32_t magic;
    uint32_t empty;       // 1 while the record holds no entry
    uint64_t hash_width;  // w, at least 8
    sq_blob_chunklet_entry_t entry;
};

void sq_blob_chunklet_check(const sq_blob_chunklet_t *chunklet);

// A new empty record (the caller destroys it) for hashes of `hash_width` bytes;
// below 8 asserts "Hash width too small.".
sq_blob_chunklet_t *sq_blob_chunklet_create(uwide hash_width);
void sq_blob_chunklet_destroy(sq_blob_chunklet_t *chunklet);

// Fills the record with one entry and marks it not empty: `hash` holds the full
// `hash_width` bytes (the record's width, else "Hash length mismatch."). The list's
// copy-out (`sq_blob_chunklet_list_get`) and producers of single entries use it.
void sq_blob_chunklet_set_entry(sq_blob_chunklet_t *chunklet, uint64_t offset, const void *hash, uwide hash_width,
                                uint32_t cluster_or_pattern, uint32_t length, uint32_t unfiltered_length,
                                uint8_t flags);
// Marks the record empty.
void sq_blob_chunklet_clear(sq_blob_chunklet_t *chunklet);
bool sq_blob_chunklet_is_empty(const sq_blob_chunklet_t *chunklet);
uint64_t sq_blob_chunklet_get_hash_width(const sq_blob_chunklet_t *chunklet);

// Entry fields.
uint64_t sq_blob_chunklet_get_offset(const sq_blob_chunklet_t *chunklet);
uint32_t sq_blob_chunklet_get_length(const sq_blob_chunklet_t *chunklet);
uint32_t sq_blob_chunklet_get_unfiltered_length(const sq_blob_chunklet_t *chunklet);
uint8_t sq_blob_chunklet_get_flags(const sq_blob_chunklet_t *chunklet);
// True when any bit of `mask` is set in the entry flags.
bool sq_blob_chunklet_test_flag(const sq_blob_chunklet_t *chunklet, uint8_t mask);
// The cluster, 0 for a pattern entry; the pattern, 0 unless a pattern entry.
uint32_t sq_blob_chunklet_get_cluster(const sq_blob_chunklet_t *chunklet);
uint32_t sq_blob_chunklet_get_pattern(const sq_blob_chunklet_t *chunklet);
// The hash's first eight bytes as a little-endian u64.
uint64_t sq_blob_chunklet_get_partial_hash(const sq_blob_chunklet_t *chunklet);
// Writes the full hash into `buffer` of `width` bytes (the record's width, else
// "Hash length mismatch.").
void sq_blob_chunklet_get_hash(const sq_blob_chunklet_t *chunklet, void *buffer, uwide width);
// Hash bytes 8 to w - 1 of the record (w - 8 bytes, owned by the record).
const uint8_t *sq_blob_chunklet_rest_of_hash(const sq_blob_chunklet_t *chunklet);
// Both non-empty, with equal pattern flags, cluster-or-pattern values and partial
// hashes (offsets, lengths and the rest of the hash are not compared).
bool sq_blob_chunklet_same_chunklet(const sq_blob_chunklet_t *a, const sq_blob_chunklet_t *b);
