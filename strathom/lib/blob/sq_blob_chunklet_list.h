// BLOB chunklet list: the ordered entries of one BLOB (offset, cluster or fill
// pattern, lengths, flags, hash) and their on-disk forms.
//
// Hash width w (at least 8) is the header's entry hash width; an extended list
// (header flag "Support non-linear") also keeps the unfiltered length on disk. On
// disk an entry is w + 17 bytes (w + 21 extended), all integers little-endian; a
// segment is a u32 count, the entries and the MD5 of the entry bytes.
//
// A list belongs to one holder and has no lock. Only reading a segment reports errors
// (code 6); every other misuse is an assertion of module "sq_blob_chunklet_list".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "blob/sq_blob_chunklet.h"

struct array_t;
struct block_t;
struct errstack_t;
struct log_t;

constexpr uint32_t SQ_BLOB_CHUNKLET_LIST_MAGIC1 = 0x85DD0F5E;
constexpr uint32_t SQ_BLOB_CHUNKLET_LIST_MAGIC2 = 0xD1F03F05;
constexpr uint32_t SQ_BLOB_CHUNKLET_LIST_DEAD1 = 0x7A22F0A1;
constexpr uint32_t SQ_BLOB_CHUNKLET_LIST_DEAD2 = 0x2E0FC0FA;
// Count and digest around the entries of a segment.
constexpr uwide SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD = 20;

// "BLOB chunklet list" in the object-type registry.
struct sq_blob_chunklet_list_t {
    uint32_t magic1;
    array_t *entries;  // elements of w + 24 bytes
    uint64_t hash_width;
    uint32_t extended;
    uint32_t magic2;
};

// Asserts "BLOB chunklet list is NULL.", "Leading magic.", "Trailing magic.".
void sq_blob_chunklet_list_check(const sq_blob_chunklet_list_t *list);

// An empty list (the caller's); w below 8 asserts "Hash length too short.".
sq_blob_chunklet_list_t *sq_blob_chunklet_list_create(uwide hash_width, bool extended);
// A list that takes over `entries` (element size w + 24, else "Array inconsistent
// with hash width.").
sq_blob_chunklet_list_t *sq_blob_chunklet_list_wrap(uwide hash_width, bool extended, array_t *entries);
sq_blob_chunklet_list_t *sq_blob_chunklet_list_copy(const sq_blob_chunklet_list_t *list);
void sq_blob_chunklet_list_destroy(sq_blob_chunklet_list_t *list);
// Same hash width and equal entries. The unfiltered lengths count only when both
// lists are extended (a plain list does not keep them on disk).
bool sq_blob_chunklet_list_equal(const sq_blob_chunklet_list_t *a, const sq_blob_chunklet_list_t *b);

uint64_t sq_blob_chunklet_list_get_count(const sq_blob_chunklet_list_t *list);
// Grows with zeroed entries or truncates.
void sq_blob_chunklet_list_set_count(sq_blob_chunklet_list_t *list, uint64_t count);
void sq_blob_chunklet_list_set_capacity(sq_blob_chunklet_list_t *list, uint64_t capacity);
uint64_t sq_blob_chunklet_list_get_capacity(const sq_blob_chunklet_list_t *list);
uint64_t sq_blob_chunklet_list_get_hash_width(const sq_blob_chunklet_list_t *list);
bool sq_blob_chunklet_list_is_extended(const sq_blob_chunklet_list_t *list);

// Appends one entry. `hash_width` must be the list's ("Hash width mismatch.", and at
// least 8, "Hash too narrow."); a data entry needs a cluster ("Expecting cluster
// number.") and no pattern ("Expecting no pattern."), a pattern entry (flag 8) no
// cluster ("Expecting no cluster number.").
void sq_blob_chunklet_list_append(sq_blob_chunklet_list_t *list, uint64_t offset, const void *hash,
                                  uwide hash_width, uint32_t cluster, uint32_t pattern, uint32_t length,
                                  uint32_t unfiltered_length, uint8_t flags);
// Appends the entry of a non-empty record of the same hash width ("Hash width mismatch.").
void sq_blob_chunklet_list_append_chunklet(sq_blob_chunklet_list_t *list, const sq_blob_chunklet_t *record);
// Copies entry `index` into `record` (same hash width) and marks it not empty.
void sq_blob_chunklet_list_get(const sq_blob_chunklet_list_t *list, uint64_t index, sq_blob_chunklet_t *record);
uint64_t sq_blob_chunklet_list_get_offset(const sq_blob_chunklet_list_t *list, uint64_t index);
uint32_t sq_blob_chunklet_list_get_length(const sq_blob_chunklet_list_t *list, uint64_t index);
uint32_t sq_blob_chunklet_list_get_unfiltered_length(const sq_blob_chunklet_list_t *list, uint64_t index);
// Writes the full hash of entry `index` ("Hash pointer is NULL.", "Hash length mismatch.").
void sq_blob_chunklet_list_get_hash(const sq_blob_chunklet_list_t *list, uint64_t index, void *buffer,
                                    uwide hash_width);
// Appends (inserts at `index`) `count` entries of `source` from `first`; count 0 means
// to the end. The source must hold first + max(count, 1) entries ("Too few elements
// in array to copy.") of the same hash width ("Hash width mismatch.").
void sq_blob_chunklet_list_append_range(sq_blob_chunklet_list_t *list, const sq_blob_chunklet_list_t *source,
                                        uint64_t first, uint64_t count);
void sq_blob_chunklet_list_insert_range(sq_blob_chunklet_list_t *list, uint64_t index,
                                        const sq_blob_chunklet_list_t *source, uint64_t first, uint64_t count);
void sq_blob_chunklet_list_remove_range(sq_blob_chunklet_list_t *list, uint64_t index, uint64_t count);
// An empty record of the list's hash width (the caller's).
sq_blob_chunklet_t *sq_blob_chunklet_list_new_chunklet(const sq_blob_chunklet_list_t *list);

// w + 21 extended, else w + 17.
uwide sq_blob_chunklet_list_entry_disk_size(uwide hash_width, bool extended);
// count x entry disk size.
uwide sq_blob_chunklet_list_disk_size(const sq_blob_chunklet_list_t *list);
// max(1, memory / (w + 24)), capped at `maximum` (0: no cap): the entries a BLOB
// keeps in memory before it writes a segment.
uint64_t sq_blob_chunklet_list_batch_count(uwide hash_width, uint64_t maximum, uint64_t memory);
uint64_t sq_blob_chunklet_list_batch_count_of(const sq_blob_chunklet_list_t *list, uint64_t maximum,
                                              uint64_t memory);

// Writes every entry in the on-disk form at `*cursor` and advances it.
void sq_blob_chunklet_list_write_entries(const sq_blob_chunklet_list_t *list, uint8_t **cursor);
// Sets the count to `count` and reads that many entries at `*cursor`, advancing it
// (the caller has checked the bytes are there).
void sq_blob_chunklet_list_read_entries(sq_blob_chunklet_list_t *list, uint64_t count, const uint8_t **cursor);
// A segment of every entry into `segment` (an empty descriptor; receives a new
// allocation, the caller's: block_free_data).
void sq_blob_chunklet_list_serialise(const sq_blob_chunklet_list_t *list, block_t *segment);
// Fills the empty list ("Chunklet list not empty.") from a segment. NULL, or code 6
// (the caller's): "BLOB chunklet list too small." under 20 bytes, "BLOB chunklet list
// checksum failed." for a size or digest mismatch, "BLOB chunklet list entry %llu has
// no cluster." for a data entry of cluster 0; the list stays empty on error.
[[nodiscard]] errstack_t *sq_blob_chunklet_list_deserialise(sq_blob_chunklet_list_t *list, const block_t *segment,
                                                            log_t *log);
