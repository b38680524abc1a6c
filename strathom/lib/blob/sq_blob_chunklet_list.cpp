/*
 * Keeps the entries of a list in one array of fixed-size elements and converts them to and from a
 * packed disk form. Entries come in through append, through range copies from another list or
 * through read_entries, and go out by value, into a chunklet record or into a segment. The element
 * size follows from the hash width, so the two are checked against each other when a list is made
 * and widths are compared before entries move between lists. Writing and reading share one byte
 * layout, which the entry check in deserialise also relies on, so these places must change
 * together.
 */
#include "blob/sq_blob_chunklet_list.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "hash/sf_md5.h"
#include "memory/block.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_blob_chunklet_list";

namespace {

// In-memory element: this fixed part, then the partial hash (8 bytes) and the
// remaining w - 8 hash bytes, w + 24 bytes in all.
struct fixed_t {
    uint64_t offset;
    uint32_t cluster_or_pattern;
    uint32_t length;
    uint32_t unfiltered_length;
    uint8_t flags;
    // Must be zero: sq_blob_chunklet_list_equal compares the whole struct with memcmp, these bytes
    // included.
    uint8_t pad[3];
};
// 8 + 4 + 4 + 4 + 1 + 3 bytes, so the compiler adds no hidden padding and the hash starts directly
// behind the flags and pad.
static_assert(sizeof(fixed_t) == 24);

// For a hash width of 16 an element takes 40 bytes.
uwide element_size(uwide hash_width) { return hash_width + sizeof(fixed_t); }

uint8_t *element(const sq_blob_chunklet_list_t *list, uint64_t index) {
    return static_cast<uint8_t *>(array_get(list->entries, index));
}

// Copies instead of casting because an element need not be aligned for fixed_t: with a hash width
// of 20 the elements are 44 bytes, so element 1 starts at byte 44, which is no multiple of 8.
// Changes to the result do not reach the list; append and read_entries copy theirs back.
fixed_t fixed_of(const uint8_t *entry) {
    fixed_t fixed;
    memcpy(&fixed, entry, sizeof fixed);
    return fixed;
}

// Hash bytes in their natural order at `entry` + 24 (the partial hash is stored
// little-endian, which is the natural order of its eight bytes).
uint8_t *hash_of(uint8_t *entry) { return entry + sizeof(fixed_t); }

void check_same_width(const sq_blob_chunklet_list_t *a, const sq_blob_chunklet_list_t *b) {
    TL_ASSERT(a->hash_width == b->hash_width, "Hash width mismatch.");
}

// Count 0 still demands one entry at `first`. With 5 entries, first 4 and count 0 needs 5 and
// passes, while first 5 and count 0 needs 6 and asserts; an empty source therefore asserts too.
void check_range(const sq_blob_chunklet_list_t *source, uint64_t first, uint64_t count) {
    uint64_t needed = first + std::max<uint64_t>(count, 1);
    TL_ASSERT(sq_blob_chunklet_list_get_count(source) >= needed, "Too few elements in array to copy.");
}

}  // namespace

void sq_blob_chunklet_list_check(const sq_blob_chunklet_list_t *list) {
    if (list == nullptr) {
        TL_FAIL("BLOB chunklet list is NULL.");
        return;
    }
    if (list->magic1 != SQ_BLOB_CHUNKLET_LIST_MAGIC1)
        TL_FAIL("Leading magic.");
    else if (list->magic2 != SQ_BLOB_CHUNKLET_LIST_MAGIC2)
        TL_FAIL("Trailing magic.");
}

// The array is adopted, not copied: from here on it belongs to the list, and destroying the list
// destroys it.
sq_blob_chunklet_list_t *sq_blob_chunklet_list_wrap(uwide hash_width, bool extended, array_t *entries) {
    TL_ASSERT(hash_width >= SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH, "Hash length too short.");
    TL_ASSERT(array_element_size(entries) == element_size(hash_width), "Array inconsistent with hash width.");
    auto *list = static_cast<sq_blob_chunklet_list_t *>(mem_alloc(sizeof(sq_blob_chunklet_list_t)));
    list->magic1 = SQ_BLOB_CHUNKLET_LIST_MAGIC1;
    list->entries = entries;
    list->hash_width = hash_width;
    list->extended = extended ? 1 : 0;
    list->magic2 = SQ_BLOB_CHUNKLET_LIST_MAGIC2;
    return list;
}

sq_blob_chunklet_list_t *sq_blob_chunklet_list_create(uwide hash_width, bool extended) {
    // Tested ahead of wrap, which asserts the same, so that no array is created for a bad width.
    if (hash_width < SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH) {
        TL_FAIL("Hash length too short.");
        return nullptr;
    }
    return sq_blob_chunklet_list_wrap(hash_width, extended, array_create(element_size(hash_width)));
}

sq_blob_chunklet_list_t *sq_blob_chunklet_list_copy(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    // The array is duplicated because each list destroys its own; a shared one would be destroyed
    // twice.
    return sq_blob_chunklet_list_wrap(list->hash_width, list->extended != 0, array_duplicate(list->entries));
}

void sq_blob_chunklet_list_destroy(sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    // Marked dead before the memory is released, so the words no longer match what
    // sq_blob_chunklet_list_check expects.
    list->magic1 = SQ_BLOB_CHUNKLET_LIST_DEAD1;
    list->magic2 = SQ_BLOB_CHUNKLET_LIST_DEAD2;
    array_destroy(list->entries);
    mem_free(list);
}

bool sq_blob_chunklet_list_equal(const sq_blob_chunklet_list_t *a, const sq_blob_chunklet_list_t *b) {
    sq_blob_chunklet_list_check(a);
    sq_blob_chunklet_list_check(b);
    // The widths must agree before the loop, since it uses the width of `a` to compare the hashes
    // of both.
    if (a->hash_width != b->hash_width || array_get_length(a->entries) != array_get_length(b->entries))
        return false;
    // The unfiltered length exists only in extended lists: a plain list read back from
    // disk has 0 there whatever it held when written, and still holds the same entries.
    const bool unfiltered = a->extended != 0 && b->extended != 0;
    for (uwide i = 0, n = array_get_length(a->entries); i < n; ++i) {
        const uint8_t *x = element(a, i), *y = element(b, i);
        fixed_t fx = fixed_of(x), fy = fixed_of(y);
        // Clears the local copies only; the lists keep their values.
        if (!unfiltered)
            fx.unfiltered_length = fy.unfiltered_length = 0;
        // Compares all 24 fixed bytes at once, which works because append and read_entries build
        // them from a zeroed struct. All flag bits count here, unlike in
        // sq_blob_chunklet_same_chunklet.
        if (memcmp(&fx, &fy, sizeof fx) != 0 || memcmp(x + sizeof(fixed_t), y + sizeof(fixed_t), a->hash_width) != 0)
            return false;
    }
    return true;
}

uint64_t sq_blob_chunklet_list_get_count(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    return array_get_length(list->entries);
}

// An entry added by growing has flags 0 and cluster 0, thus a data entry without a cluster.
// Deserialise refuses a segment that holds one, so such entries have to be filled before the list
// is serialised.
void sq_blob_chunklet_list_set_count(sq_blob_chunklet_list_t *list, uint64_t count) {
    sq_blob_chunklet_list_check(list);
    array_resize(list->entries, count);
}

void sq_blob_chunklet_list_set_capacity(sq_blob_chunklet_list_t *list, uint64_t capacity) {
    sq_blob_chunklet_list_check(list);
    array_set_min_capacity(list->entries, capacity);
}

uint64_t sq_blob_chunklet_list_get_capacity(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    return array_get_min_capacity(list->entries);
}

uint64_t sq_blob_chunklet_list_get_hash_width(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    return list->hash_width;
}

bool sq_blob_chunklet_list_is_extended(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    return list->extended != 0;
}

void sq_blob_chunklet_list_append(sq_blob_chunklet_list_t *list, uint64_t offset, const void *hash,
                                  uwide hash_width, uint32_t cluster, uint32_t pattern, uint32_t length,
                                  uint32_t unfiltered_length, uint8_t flags) {
    sq_blob_chunklet_list_check(list);
    TL_ASSERT(hash_width == list->hash_width, "Hash width mismatch.");
    TL_ASSERT(hash_width >= SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH, "Hash too narrow.");
    // Zeroed as a whole so that the pad bytes are defined for the comparison in
    // sq_blob_chunklet_list_equal.
    fixed_t fixed{};
    fixed.offset = offset;
    // Both values go into one field and the pattern flag decides which: flags 9 (8 + 1) with
    // cluster 0 and pattern 7 stores 7. A pattern of 0 is allowed, a data entry of cluster 0 is
    // not.
    if ((flags & SQ_BLOB_CHUNKLET_PATTERN) == 0) {
        TL_ASSERT(cluster != 0, "Expecting cluster number.");
        TL_ASSERT(pattern == 0, "Expecting no pattern.");
        fixed.cluster_or_pattern = cluster;
    } else {
        TL_ASSERT(cluster == 0, "Expecting no cluster number.");
        fixed.cluster_or_pattern = pattern;
    }
    fixed.length = length;
    fixed.unfiltered_length = unfiltered_length;
    fixed.flags = flags;
    uwide index = array_get_length(list->entries);
    array_resize(list->entries, index + 1);
    // Fetched after the resize, because the slot does not exist before it.
    uint8_t *entry = element(list, index);
    memcpy(entry, &fixed, sizeof fixed);
    memcpy(hash_of(entry), hash, hash_width);
}

void sq_blob_chunklet_list_append_chunklet(sq_blob_chunklet_list_t *list, const sq_blob_chunklet_t *record) {
    sq_blob_chunklet_list_check(list);
    TL_ASSERT(sq_blob_chunklet_get_hash_width(record) == list->hash_width, "Hash width mismatch.");
    uint8_t hash[64];
    sq_blob_chunklet_get_hash(record, hash, list->hash_width);
    uint8_t flags = sq_blob_chunklet_get_flags(record);
    // The record's getters return 0 for whichever of cluster and pattern does not apply, which is
    // just what the assertions in append ask for, so no case distinction is needed here.
    sq_blob_chunklet_list_append(list, sq_blob_chunklet_get_offset(record), hash, list->hash_width,
                                 sq_blob_chunklet_get_cluster(record), sq_blob_chunklet_get_pattern(record),
                                 sq_blob_chunklet_get_length(record), sq_blob_chunklet_get_unfiltered_length(record),
                                 flags);
}

void sq_blob_chunklet_list_get(const sq_blob_chunklet_list_t *list, uint64_t index, sq_blob_chunklet_t *record) {
    sq_blob_chunklet_list_check(list);
    TL_ASSERT(sq_blob_chunklet_get_hash_width(record) == list->hash_width, "Hash width mismatch.");
    uint8_t *entry = element(list, index);
    fixed_t fixed = fixed_of(entry);
    // The record keeps cluster and pattern in one field as well, so the value passes through
    // unsplit. set_entry takes the hash in natural byte order and forms the partial hash itself.
    sq_blob_chunklet_set_entry(record, fixed.offset, hash_of(entry), list->hash_width, fixed.cluster_or_pattern,
                               fixed.length, fixed.unfiltered_length, fixed.flags);
}

uint64_t sq_blob_chunklet_list_get_offset(const sq_blob_chunklet_list_t *list, uint64_t index) {
    sq_blob_chunklet_list_check(list);
    return fixed_of(element(list, index)).offset;
}

uint32_t sq_blob_chunklet_list_get_length(const sq_blob_chunklet_list_t *list, uint64_t index) {
    sq_blob_chunklet_list_check(list);
    return fixed_of(element(list, index)).length;
}

uint32_t sq_blob_chunklet_list_get_unfiltered_length(const sq_blob_chunklet_list_t *list, uint64_t index) {
    sq_blob_chunklet_list_check(list);
    return fixed_of(element(list, index)).unfiltered_length;
}

void sq_blob_chunklet_list_get_hash(const sq_blob_chunklet_list_t *list, uint64_t index, void *buffer,
                                    uwide hash_width) {
    sq_blob_chunklet_list_check(list);
    TL_ASSERT(buffer != nullptr, "Hash pointer is NULL.");
    TL_ASSERT(hash_width == list->hash_width, "Hash length mismatch.");
    memcpy(buffer, hash_of(element(list, index)), hash_width);
}

// Works in three steps: copy the wanted entries aside, open a gap of `count` elements at `index`,
// then fill it. An index equal to the current count appends, which is how
// sq_blob_chunklet_list_append_range uses it.
void sq_blob_chunklet_list_insert_range(sq_blob_chunklet_list_t *list, uint64_t index,
                                        const sq_blob_chunklet_list_t *source, uint64_t first, uint64_t count) {
    sq_blob_chunklet_list_check(list);
    sq_blob_chunklet_list_check(source);
    check_same_width(list, source);
    check_range(source, first, count);
    // With 5 source entries and first 2 this gives 3; check_range has made sure that it is at
    // least 1.
    if (count == 0)
        count = array_get_length(source->entries) - first;
    // For a list A B C, inserting its own entries 1 and 2 at index 0 must give B C A B C. Opening
    // the gap first would move B and C away from the positions they are read from.
    array_t *slice = array_slice(source->entries, first, count);  // the source may be the list itself
    array_insert_zeroed(list->entries, index, count);
    // One copy serves for fixed parts and hashes together, since both arrays have the same element
    // size.
    memcpy(element(list, index), array_data(slice), count * element_size(list->hash_width));
    array_destroy(slice);
}

void sq_blob_chunklet_list_append_range(sq_blob_chunklet_list_t *list, const sq_blob_chunklet_list_t *source,
                                        uint64_t first, uint64_t count) {
    sq_blob_chunklet_list_insert_range(list, sq_blob_chunklet_list_get_count(list), source, first, count);
}

void sq_blob_chunklet_list_remove_range(sq_blob_chunklet_list_t *list, uint64_t index, uint64_t count) {
    sq_blob_chunklet_list_check(list);
    array_remove_range(list->entries, index, count);
}

sq_blob_chunklet_t *sq_blob_chunklet_list_new_chunklet(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    return sq_blob_chunklet_create(list->hash_width);
}

uwide sq_blob_chunklet_list_entry_disk_size(uwide hash_width, bool extended) {
    // 8 bytes offset, 4 cluster or pattern, 4 length and 1 flags make 17; the unfiltered length
    // adds 4. The pad bytes are not stored.
    return hash_width + (extended ? 21 : 17);
}

uwide sq_blob_chunklet_list_disk_size(const sq_blob_chunklet_list_t *list) {
    sq_blob_chunklet_list_check(list);
    return array_get_length(list->entries) *
           sq_blob_chunklet_list_entry_disk_size(list->hash_width, list->extended != 0);
}

uint64_t sq_blob_chunklet_list_batch_count(uwide hash_width, uint64_t maximum, uint64_t memory) {
    // Counts with the size in memory, not on disk. For hash width 16 an element is 40 bytes, so
    // 100 bytes of memory give 2 entries; 30 bytes would give 0 and are raised to 1, so that a
    // batch can always make progress.
    uint64_t count = std::max<uint64_t>(1, memory / element_size(hash_width));
    return maximum != 0 ? std::min(count, maximum) : count;
}

uint64_t sq_blob_chunklet_list_batch_count_of(const sq_blob_chunklet_list_t *list, uint64_t maximum,
                                              uint64_t memory) {
    sq_blob_chunklet_list_check(list);
    return sq_blob_chunklet_list_batch_count(list->hash_width, maximum, memory);
}

// The caller provides sq_blob_chunklet_list_disk_size bytes at the cursor. For hash width 16 an
// entry has its offset at byte 0, hash at 8, cluster or pattern at 24, length at 28, flags at 32
// and, if extended, the unfiltered length at 33.
void sq_blob_chunklet_list_write_entries(const sq_blob_chunklet_list_t *list, uint8_t **cursor) {
    sq_blob_chunklet_list_check(list);
    const uwide w = list->hash_width;
    uint8_t *out = *cursor;
    for (uwide i = 0, n = array_get_length(list->entries); i < n; ++i) {
        uint8_t *entry = element(list, i);
        fixed_t fixed = fixed_of(entry);
        en_put_le(out, fixed.offset, 8);
        memcpy(out + 8, hash_of(entry), w);
        en_put_le(out + 8 + w, fixed.cluster_or_pattern, 4);
        en_put_le(out + 12 + w, fixed.length, 4);
        out[16 + w] = fixed.flags;
        out += 17 + w;
        // Comes last so that the first w + 17 bytes are laid out alike in plain and extended
        // lists.
        if (list->extended != 0) {
            en_put_le(out, fixed.unfiltered_length, 4);
            out += 4;
        }
    }
    *cursor = out;
}

// Replaces what the list held. Neither flags nor clusters are judged here;
// sq_blob_chunklet_list_deserialise does that before it calls.
void sq_blob_chunklet_list_read_entries(sq_blob_chunklet_list_t *list, uint64_t count, const uint8_t **cursor) {
    sq_blob_chunklet_list_check(list);
    const uwide w = list->hash_width;
    array_resize(list->entries, count);
    const uint8_t *in = *cursor;
    for (uwide i = 0; i < count; ++i) {
        uint8_t *entry = element(list, i);
        // Zeroed for each entry: a plain list has no unfiltered length to read and must end up
        // with 0, and the pad bytes must be 0 for comparisons.
        fixed_t fixed{};
        fixed.offset = en_get_le(in, 8);
        memcpy(hash_of(entry), in + 8, w);
        fixed.cluster_or_pattern = static_cast<uint32_t>(en_get_le(in + 8 + w, 4));
        fixed.length = static_cast<uint32_t>(en_get_le(in + 12 + w, 4));
        fixed.flags = in[16 + w];
        in += 17 + w;
        if (list->extended != 0) {
            fixed.unfiltered_length = static_cast<uint32_t>(en_get_le(in, 4));
            in += 4;
        }
        memcpy(entry, &fixed, sizeof fixed);
    }
    *cursor = in;
}

void sq_blob_chunklet_list_serialise(const sq_blob_chunklet_list_t *list, block_t *segment) {
    sq_blob_chunklet_list_check(list);
    uwide entries = sq_blob_chunklet_list_disk_size(list);
    // Exactly the size needed: 3 plain entries of hash width 16 take 3 x 33 = 99 bytes, plus 4 for
    // the count and 16 for the digest, 119 in all. The assertion at the end checks that the cursor
    // arrives there.
    block_alloc(segment, entries + SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD);
    uint8_t *cursor = segment->address;
    en_put_le(cursor, array_get_length(list->entries), 4);
    cursor += 4;
    sq_blob_chunklet_list_write_entries(list, &cursor);
    // Covers the entries but not the count in front of them; a wrong count is found on reading by
    // comparing it with the segment size. The cursor stands right behind the entries, where the
    // digest belongs.
    sf_md5_digest_buffer(segment->address + 4, entries, cursor);
    cursor += SF_MD5_DIGEST_SIZE;
    TL_ASSERT(cursor == segment->address + segment->length, "Invalid serialisation.");
}

// Checks size, count, digest and clusters on the raw bytes first and touches the list only after
// all have passed, which is why it is still empty after an error.
errstack_t *sq_blob_chunklet_list_deserialise(sq_blob_chunklet_list_t *list, const block_t *segment, log_t *log) {
    (void)log;
    sq_blob_chunklet_list_check(list);
    TL_ASSERT(array_get_length(list->entries) == 0, "Chunklet list not empty.");
    // Has to precede the computation of `body`, which subtracts the same 20 bytes.
    if (segment->length < SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD)
        return es_create(SQ_ERROR_CORRUPT, "BLOB chunklet list too small.");
    const uwide entry_size = sq_blob_chunklet_list_entry_disk_size(list->hash_width, list->extended != 0);
    const uint64_t count = en_get_le(segment->address, 4);
    const uwide body = segment->length - SQ_BLOB_CHUNKLET_SEGMENT_OVERHEAD;
    // The size tests come first, so the digest is computed only for a plausible segment. A plain
    // segment of 119 bytes at hash width 16 has a body of 99, hence 3 entries; read as extended,
    // 99 is no multiple of 37 and is refused. An empty list has body 0 and count 0 and passes both
    // size tests.
    if (body % entry_size != 0 || body / entry_size != count ||
        !sq_wrap_checksum_check(segment->address + 4, body, segment->address + 4 + body))
        return es_create(SQ_ERROR_CORRUPT, "BLOB chunklet list checksum failed.");
    // A data entry without a cluster would reach the append assertion of whoever
    // copies it on: refuse it here as corruption.
    const uint8_t *in = segment->address + 4;
    for (uint64_t i = 0; i < count; ++i, in += entry_size) {
        const uwide w = list->hash_width;
        // Flags at 16 + w and cluster at 8 + w, as write_entries places them. A pattern entry may
        // hold 0, so it is exempt.
        if ((in[16 + w] & SQ_BLOB_CHUNKLET_PATTERN) == 0 && en_get_le(in + 8 + w, 4) == 0)
            return es_create(SQ_ERROR_CORRUPT, "BLOB chunklet list entry %llu has no cluster.",
                             static_cast<unsigned long long>(i));
    }
    // Starts over from the first entry, since the loop above has moved `in` to the end.
    const uint8_t *cursor = segment->address + 4;
    sq_blob_chunklet_list_read_entries(list, count, &cursor);
    TL_ASSERT(cursor == segment->address + 4 + body, "Bad deserialisation.");
    return nullptr;
}
