/*
 * Keeps the in-memory header of one cluster: a table of chunklet rows, a hash table from partial
 * hash to row index, and a few scalar fields with a modified state. Rows enter through the add
 * functions or the loader, which also fill the map, and lookups go from the map back to the row
 * table. Code that adds, moves or drops rows must change both together, or lookups return the
 * wrong row. The last functions verify a serialised header directly from its bytes, without a
 * header object.
 */
#include "cluster/sq_cluster_header.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "engine/sq_states.h"
#include "hash/sf_md5.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cluster_header";

namespace {

constexpr uwide DIGEST = SF_MD5_DIGEST_SIZE;

void check(const sq_cluster_header_t *header) { sq_cluster_header_check(header, TL_CHECK_MEDIUM); }

// Maps a partial hash to `row`; false when the key was already present.
bool map_row(sq_cluster_header_t *header, uint64_t partial, uint32_t row) {
    return hash_table_add(header->partial_hashes, &partial, &row);
}

// For a key that is already in the map: the row index changes while the partial hash stays. In
// that case map_row would report a duplicate.
void remap_row(sq_cluster_header_t *header, uint64_t partial, uint32_t row) {
    hash_table_insert(header->partial_hashes, &partial, &row);
}

bool suspects_by_count(const sq_cluster_header_t *header) {
    // Read from the settings on each call, so a change of the setting affects the next decision
    // without rebuilding the header.
    return sq_settings_get_integer(header->settings, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES) == 1;
}

// Copies slot `from` (row bytes, stored reference count, offset) over slot `to`: the
// row moves unchanged, counts and tallies untouched.
void move_slot(sq_cluster_chunklets_t *t, uint32_t from, uint32_t to) {
    // The index is widened before the multiplication so the byte offset is not computed in 32
    // bits. With an entry size of 40, slot 3 starts at byte 120. The two slots must differ, since
    // memcpy does not allow overlap.
    memcpy(t->rows + static_cast<uwide>(to) * t->entry_size, t->rows + static_cast<uwide>(from) * t->entry_size,
           t->entry_size);
    // Reference counts are kept as 4 raw bytes per row outside the row itself, so slot 3 starts at
    // byte 12.
    memcpy(t->reference_counts + 4 * static_cast<uwide>(to), t->reference_counts + 4 * static_cast<uwide>(from), 4);
    t->body_offsets[to] = t->body_offsets[from];
}

}  // namespace

// ---- Life cycle ----------------------------------------------------------------------

sq_cluster_header_t *sq_cluster_header_create(uint32_t number, sq_settings *settings, sq_states *states) {
    auto *header = static_cast<sq_cluster_header_t *>(mem_alloc(sizeof(sq_cluster_header_t)));
    // Fields that are not assigned below start at zero, among them the generation.
    memset(header, 0, sizeof *header);
    header->magic1 = SQ_CLUSTER_HEADER_MAGIC1;
    // Settings and states are borrowed: destroy does not free them, so they must outlive the
    // header.
    header->settings = settings;
    header->states = states;
    header->signature_type = static_cast<uint32_t>(sq_settings_get_hash_signature_type(settings));
    header->compression_function =
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION));
    // The chunklet table has to exist first, because its capacity sizes the map below.
    header->chunklets = sq_cluster_chunklets_create(settings, states);
    // Sized for the capacity so that it never grows while the cluster fills.
    header->partial_hashes =
        hash_table_create(HASH_TABLE_LINEAR, header->chunklets->capacity, sizeof(uint64_t), sizeof(uint32_t));
    header->magic2 = SQ_CLUSTER_HEADER_MAGIC2;
    sq_cluster_chunklets_reset(header->chunklets);
    header->number = number;
    header->integrity_tag = static_cast<uint32_t>(sq_states_get(states, SQ_STATES_INTEGRITY_TAG));
    header->modified = SQ_CLUSTER_UNMODIFIED;
    return header;
}

// Makes an existing header ready for another cluster and keeps its two tables allocated. The tag
// is written directly, not through its setter, so the header ends up unmodified. The generation is
// left as it was, as are the signature type and compression function.
void sq_cluster_header_reinitialise(sq_cluster_header_t *header, sq_states *states, uint32_t number) {
    check(header);
    header->integrity_tag = static_cast<uint32_t>(sq_states_get(states, SQ_STATES_INTEGRITY_TAG));
    header->modified = SQ_CLUSTER_UNMODIFIED;
    header->number = number;
    hash_table_clear(header->partial_hashes);
    sq_cluster_chunklets_reset(header->chunklets);
}

// Empties the rows and the map together, since a map entry left behind would point at a row that
// is gone. Number, tag, generation and modified state stay, so a caller that needs a fresh header
// wants reinitialise instead.
void sq_cluster_header_clear(sq_cluster_header_t *header) {
    check(header);
    sq_cluster_chunklets_reset(header->chunklets);
    hash_table_clear(header->partial_hashes);
}

void sq_cluster_header_copy(sq_cluster_header_t *destination, const sq_cluster_header_t *source) {
    check(destination);
    check(source);
    if (destination == source) {
        TL_FAIL("Source and destination are the same!");
        return;
    }
    // The structure assignment below also overwrites the two owned pointers, so they are put aside
    // and restored. Without that, both headers would own the source's tables, destroy would free
    // them twice, and the destination's own tables would leak. Settings and states are borrowed
    // and may be shared.
    hash_table_t *hashes = destination->partial_hashes;
    sq_cluster_chunklets_t *chunklets = destination->chunklets;
    *destination = *source;
    destination->partial_hashes = hashes;
    destination->chunklets = chunklets;
    hash_table_copy(hashes, source->partial_hashes);
    sq_cluster_chunklets_copy(chunklets, source->chunklets);
}

// Frees the two owned tables and then the header. Unlike the context's destroy, a null header
// asserts here before it is ignored. The light check is enough, as it looks at the magics and not
// into the tables.
void sq_cluster_header_destroy(sq_cluster_header_t *header) {
    sq_cluster_header_check(header, TL_CHECK_LIGHT);
    if (header == nullptr)
        return;
    hash_table_destroy(header->partial_hashes);
    sq_cluster_chunklets_destroy(header->chunklets);
    header->magic1 = SQ_CLUSTER_HEADER_DEAD1;
    header->magic2 = SQ_CLUSTER_HEADER_DEAD2;
    mem_free(header);
}

// Each strength includes the weaker ones: light covers the pointer and the magics, medium adds the
// owned tables, full adds the match between map and rows. The functions here use medium on nearly
// every call, so the walk over all rows is left to callers that ask for full.
void sq_cluster_header_check(const sq_cluster_header_t *header, uint32_t strength) {
    TL_ASSERT(strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM || strength == TL_CHECK_FULL,
              "Invalid check strength.");
    if (header == nullptr) {
        TL_FAIL("Cluster Header is NULL.");
        return;
    }
    if (header->magic1 != SQ_CLUSTER_HEADER_MAGIC1) {
        TL_FAIL("Cluster Header MAG1.");
        return;
    }
    if (header->magic2 != SQ_CLUSTER_HEADER_MAGIC2) {
        TL_FAIL("Cluster Header MAG2.");
        return;
    }
    if (strength == TL_CHECK_LIGHT)
        return;
    if (header->partial_hashes == nullptr || header->chunklets == nullptr) {
        TL_FAIL("Cluster Header members missing.");
        return;
    }
    sq_cluster_chunklets_check(header->chunklets, strength);
    if (strength != TL_CHECK_FULL)
        return;
    const sq_cluster_chunklets_t *t = header->chunklets;
    // Equal counts together with every row finding its own index prove a one-to-one match. Three
    // rows and four map entries fail on the count alone, which is how a stale entry shows up. The
    // loop ends at the first mismatch.
    bool consistent = hash_table_count(header->partial_hashes) == t->count;
    for (uint32_t i = 0; consistent && i < t->count; i++) {
        uint64_t partial = sq_cluster_chunklets_get_partial_hash(t, i);
        const void *value = hash_table_find(header->partial_hashes, &partial);
        uint32_t row = 0;
        if (value != nullptr)
            memcpy(&row, value, sizeof row);
        consistent = value != nullptr && row == i;
    }
    TL_ASSERT(consistent, "Partial hash table is inconsistent.");
}

// Adds up the header and the two tables it owns; the borrowed settings and states are not
// included.
uwide sq_cluster_header_memory_size(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_memory_size(header->chunklets) + hash_table_memory_size(header->partial_hashes) +
           sizeof(sq_cluster_header_t);
}

// ---- State -------------------------------------------------------------------------------

uint32_t sq_cluster_header_get_number(const sq_cluster_header_t *header) {
    check(header);
    return header->number;
}

uint8_t sq_cluster_header_get_modified(const sq_cluster_header_t *header) {
    check(header);
    return header->modified;
}

// Stores the state exactly as given, without the merging and the argument check of mark_modified.
void sq_cluster_header_set_modified_raw(sq_cluster_header_t *header, uint8_t state) {
    check(header);
    header->modified = state;
}

bool sq_cluster_header_is_modified(const sq_cluster_header_t *header) {
    check(header);
    return header->modified != SQ_CLUSTER_UNMODIFIED;
}

void sq_cluster_header_mark_modified(sq_cluster_header_t *header, uint8_t bits) {
    check(header);
    if (bits == SQ_CLUSTER_UNMODIFIED) {
        TL_FAIL("Bad modified type.");
        return;
    }
    // The unmodified mark is removed before the new bits are merged in, so successive calls with
    // different bits accumulate until mark_unmodified resets the state.
    header->modified = static_cast<uint8_t>((header->modified & ~SQ_CLUSTER_UNMODIFIED) | bits);
}

void sq_cluster_header_mark_unmodified(sq_cluster_header_t *header) {
    check(header);
    header->modified = SQ_CLUSTER_UNMODIFIED;
}

uint32_t sq_cluster_header_get_integrity_tag(const sq_cluster_header_t *header) {
    check(header);
    return header->integrity_tag;
}

void sq_cluster_header_set_integrity_tag(sq_cluster_header_t *header, uint32_t tag) {
    check(header);
    // Setting the value it already has must not mark the header modified.
    if (header->integrity_tag == tag)
        return;
    header->integrity_tag = tag;
    sq_cluster_header_mark_modified(header, SQ_CLUSTER_MODIFIED_HEADER);
}

uint64_t sq_cluster_header_get_generation(const sq_cluster_header_t *header) {
    check(header);
    return header->generation;
}

void sq_cluster_header_set_generation(sq_cluster_header_t *header, uint64_t generation) {
    check(header);
    // As with the integrity tag, an equal value leaves the modified state alone.
    if (header->generation == generation)
        return;
    header->generation = generation;
    sq_cluster_header_mark_modified(header, SQ_CLUSTER_MODIFIED_HEADER);
}

uint32_t sq_cluster_header_get_signature_type(const sq_cluster_header_t *header) {
    check(header);
    return header->signature_type;
}

uint32_t sq_cluster_header_get_compression_function(const sq_cluster_header_t *header) {
    check(header);
    return header->compression_function;
}

sq_settings *sq_cluster_header_get_settings(const sq_cluster_header_t *header) {
    check(header);
    return header->settings;
}

sq_states *sq_cluster_header_get_states(const sq_cluster_header_t *header) {
    check(header);
    return header->states;
}

// ---- Lookup ---------------------------------------------------------------------------------

uint32_t sq_cluster_header_find_partial_hash(const sq_cluster_header_t *header, uint64_t partial_hash) {
    check(header);
    const void *value = hash_table_find(header->partial_hashes, &partial_hash);
    if (value == nullptr)
        return SQ_CLUSTER_NOT_FOUND;
    uint32_t row = 0;
    memcpy(&row, value, sizeof row);
    // A row beyond the count means that map and rows have drifted apart. The result is then "not
    // found", so callers may index the table with any other value they get.
    if (row >= header->chunklets->count) {
        TL_FAIL("Out of bounds.");
        return SQ_CLUSTER_NOT_FOUND;
    }
    return row;
}

uint32_t sq_cluster_header_find_chunklet(const sq_cluster_header_t *header, const uint8_t *hash) {
    // Builds the map key from the first 8 bytes of the hash, lowest byte first: a hash starting 01
    // 02 followed by six zero bytes gives 0x0201. The caller's hash must therefore have at least 8
    // readable bytes.
    uint64_t partial = 0;
    for (int k = 7; k >= 0; k--)
        partial = partial << 8 | hash[k];
    uint32_t row = sq_cluster_header_find_partial_hash(header, partial);
    if (row == SQ_CLUSTER_NOT_FOUND)
        return row;
    // The comparison covers the smaller of the signature's width and the width stored in a row, so
    // it does not run past the stored hash. The caller's buffer must hold that many bytes.
    uwide width = sg_width_of_type(static_cast<int>(header->signature_type));
    if (width > sq_cluster_chunklets_get_hash_width(header->chunklets))
        width = sq_cluster_chunklets_get_hash_width(header->chunklets);
    // A matching partial hash is only a candidate. Two hashes may share their first 8 bytes and
    // differ later, and the map holds one row per partial hash, so a difference here means the
    // chunklet is absent.
    if (memcmp(sq_cluster_chunklets_get_hash(header->chunklets, row), hash, width) != 0)
        return SQ_CLUSTER_NOT_FOUND;
    return row;
}

// ---- Rows -------------------------------------------------------------------------------------

void sq_cluster_header_add(sq_cluster_header_t *header, uint32_t stored_length, uint32_t input_length,
                           uint32_t body_offset, uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                           uint32_t reference_count) {
    check(header);
    sq_cluster_chunklets_t *t = header->chunklets;
    // The new row takes the index equal to the old count, so it must be read before the add: with
    // three rows present, the new one is mapped to 3.
    uint32_t row = t->count;
    sq_cluster_chunklets_add(t, reference_count, stored_length, input_length, body_offset, serialised_length, flags,
                             hash);
    // The key is read back from the stored row, so the map agrees with what the table holds.
    // Partial hashes must be unique within a cluster, and a second row with the same one asserts.
    if (!map_row(header, sq_cluster_chunklets_get_partial_hash(t, row), row))
        TL_FAIL("Chunklet already present in map.");
}

void sq_cluster_header_add_data_placeholder(sq_cluster_header_t *header, uint32_t stored_length,
                                            uint32_t input_length, uint32_t body_offset, const uint8_t *hash,
                                            uint32_t flags, uint32_t reference_count) {
    // A data placeholder is an ordinary row that takes no space in the body: its serialised length
    // is 0, it is marked corrupt and it cannot be compacted. As it goes through add, it is counted
    // and can be found by its hash.
    sq_cluster_header_add(header, stored_length, input_length, body_offset, 0, hash,
                          (flags & ~SQ_CHUNKLET_FLAG_COMPACTED) | SQ_CHUNKLET_FLAG_CORRUPT, reference_count);
}

void sq_cluster_header_add_placeholder(sq_cluster_header_t *header, uint32_t stored_length, uint32_t input_length,
                                       const uint8_t *hash, uint32_t flags) {
    check(header);
    // This kind of placeholder goes to the chunklet table alone and gets no map entry, so the find
    // functions do not return it.
    sq_cluster_chunklets_add_placeholder(header->chunklets, stored_length, input_length, flags, hash);
}

void sq_cluster_header_get_row(const sq_cluster_header_t *header, uint32_t i, sq_cluster_chunklet_entry_t *entry) {
    check(header);
    sq_cluster_chunklets_get(header->chunklets, i, entry);
}

void sq_cluster_header_get_placeholder(const sq_cluster_header_t *header, uint32_t j,
                                       sq_cluster_chunklet_entry_t *entry) {
    check(header);
    sq_cluster_chunklets_get_placeholder(header->chunklets, j, entry);
}

sq_cluster_chunklets_t *sq_cluster_header_get_chunklets(const sq_cluster_header_t *header) {
    check(header);
    return header->chunklets;
}

uint32_t sq_cluster_header_get_count(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_get_count(header->chunklets);
}

uint32_t sq_cluster_header_get_capacity(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_get_capacity(header->chunklets);
}

uint32_t sq_cluster_header_get_placeholder_count(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_get_placeholder_count(header->chunklets);
}

uint32_t sq_cluster_header_get_corrupt_count(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_get_corrupt_count(header->chunklets);
}

bool sq_cluster_header_has_room(const sq_cluster_header_t *header, uint32_t k, bool reclaim) {
    check(header);
    return sq_cluster_chunklets_has_room(header->chunklets, k, reclaim);
}

void sq_cluster_header_set_flag(sq_cluster_header_t *header, uint32_t i, uint32_t bit, bool set) {
    check(header);
    if (i >= header->chunklets->count) {
        TL_FAIL("Chunklet is out of bounds.");
        return;
    }
    uint32_t flags = sq_cluster_chunklets_get_flags(header->chunklets, i);
    // `bit` may hold several bits. With flags 0x3 and bit 0x2, clearing gives 0x1, while setting
    // leaves 0x3 and so does not mark the header modified.
    uint32_t wanted = set ? flags | bit : flags & ~bit;
    if (wanted != flags)
        sq_cluster_header_mark_modified(header, SQ_CLUSTER_MODIFIED_HEADER);
    sq_cluster_chunklets_set_flags(header->chunklets, i, wanted);
}

void sq_cluster_header_move_placeholder_to_end(sq_cluster_header_t *header, uint32_t *index) {
    check(header);
    sq_cluster_chunklets_t *t = header->chunklets;
    uint32_t i = *index;
    uint32_t n = t->count;
    if (i >= n) {
        TL_FAIL("Chunklet index out of range.");
        return;
    }
    if (!sq_cluster_chunklets_is_data_placeholder(t, i)) {
        TL_FAIL("Not a placeholder chunklet.");
        return;
    }
    // Already last, nothing to move. Past this point there are at least two rows, so n - 2 below
    // cannot wrap.
    if (i == n - 1)
        return;
    // The mark is taken off for the duration of the move and put back at the end, so that
    // reordering rows neither raises nor loses it.
    bool newly_corrupt = sq_cluster_chunklets_test_and_clear_newly_corrupt(t);
    // The placeholder's slot is saved aside, the rows after it move down one slot.
    uint8_t saved_row[4 * 4 + 4 + SQ_CHUNKLET_HASH_MAX_WIDTH];
    uint8_t saved_count[4];
    // The local buffer is sized for the widest hash; a wider row would overrun it in the copy
    // below.
    TL_ASSERT(t->entry_size <= sizeof saved_row, "Row too wide.");
    memcpy(saved_row, t->rows + static_cast<uwide>(i) * t->entry_size, t->entry_size);
    memcpy(saved_count, t->reference_counts + 4 * static_cast<uwide>(i), 4);
    // Runs upwards, so each slot is read before it is overwritten. With n = 4 and i = 1, row 2
    // moves to slot 1 and row 3 to slot 2, leaving slot 3 for the placeholder. Each moved row is
    // mapped again at once, with the key read from its new slot.
    for (uint32_t k = i; k + 1 < n; k++) {
        move_slot(t, k + 1, k);
        remap_row(header, sq_cluster_chunklets_get_partial_hash(t, k), k);
    }
    // The placeholder now sits at the end of the data.
    uint32_t end = t->body_offsets[n - 2] + sq_cluster_chunklets_get_serialised_length(t, n - 2);
    memcpy(t->rows + static_cast<uwide>(n - 1) * t->entry_size, saved_row, t->entry_size);
    memcpy(t->reference_counts + 4 * static_cast<uwide>(n - 1), saved_count, 4);
    // Row n - 2 is now the last one before the placeholder. If it starts at 300 and is 50 bytes
    // long, the placeholder gets offset 350.
    t->body_offsets[n - 1] = end;
    // Slots below i were not touched, so i is the first row reported as changed.
    sq_cluster_chunklets_rows_changed(t, i);
    remap_row(header, sq_cluster_chunklets_get_partial_hash(t, n - 1), n - 1);
    *index = n - 1;
    sq_cluster_chunklets_set_newly_corrupt(t, newly_corrupt);
}

errstack_t *sq_cluster_header_load_rows(sq_cluster_header_t *header, const uint8_t *part, uwide length,
                                        uint32_t count, uint32_t placeholder_count) {
    check(header);
    // Cleared before the load, so that a failed load does not leave old partial hashes pointing
    // into replaced rows.
    hash_table_clear(header->partial_hashes);
    errstack_t *error = sq_cluster_chunklets_load(header->chunklets, part, length, count, placeholder_count);
    if (error != nullptr)
        return error;
    const sq_cluster_chunklets_t *t = header->chunklets;
    // The map is not part of the serialised rows and is rebuilt from them. After success, row i is
    // found under its own partial hash, as the full check demands.
    for (uint32_t i = 0; i < t->count; i++) {
        if (!map_row(header, sq_cluster_chunklets_get_partial_hash(t, i), i)) {
            // Rows from disk that share a partial hash: the header cannot be used.
            sq_cluster_header_clear(header);
            return es_create(SQ_ERROR_CORRUPT, "Chunklet already present in map.");
        }
    }
    return nullptr;
}

// ---- Decisions over the rows ---------------------------------------------------------------

bool sq_cluster_header_is_referenced(const sq_cluster_header_t *header, uint32_t i) {
    check(header);
    return sq_cluster_chunklets_is_referenced(header->chunklets, i, suspects_by_count(header));
}

uint32_t sq_cluster_header_get_unreferenced_count(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_get_unreferenced_count(header->chunklets, !suspects_by_count(header));
}

uint64_t sq_cluster_header_get_unreferenced_length(const sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_get_unreferenced_length(header->chunklets, !suspects_by_count(header));
}

uint8_t sq_cluster_header_get_summary(const sq_cluster_header_t *header) {
    // Sets one bit for each condition that holds for at least one row. A cluster with one
    // unreferenced and one corrupt row, and nothing else of note, gives 0x02 | 0x10 = 0x12. The
    // values match those of the cluster flags; 0x01 and 0x20 are not derived from rows and stay
    // clear.
    check(header);
    const sq_cluster_chunklets_t *t = header->chunklets;
    uint8_t summary = 0;
    if (sq_cluster_header_get_unreferenced_count(header) != 0)
        summary |= 0x02;
    if (t->skipped_compression_count != 0)
        summary |= 0x04;
    if (t->dedupe_count != 0)
        summary |= 0x08;
    if (t->corrupt_count != 0)
        summary |= 0x10;
    if (t->recount_count != 0)
        summary |= 0x40;
    return summary;
}

array_t *sq_cluster_header_unreferenced_hashes(const sq_cluster_header_t *header) {
    check(header);
    const sq_cluster_chunklets_t *t = header->chunklets;
    uwide width = sq_cluster_chunklets_get_hash_width(t);
    // The count is only a starting capacity. Rows that are not indexed are left out below, so the
    // array's own length is what counts. The array is new and passes to the caller.
    array_t *hashes = array_create_min_capacity(width, sq_cluster_header_get_unreferenced_count(header));
    for (uint32_t i = 0; i < t->count; i++) {
        if (!sq_cluster_header_is_referenced(header, i) &&
            !sq_cluster_chunklets_test_flags(t, i, SQ_CHUNKLET_FLAG_NOT_INDEXED))
            array_append(hashes, sq_cluster_chunklets_get_hash(t, i));
    }
    return hashes;
}

uint64_t sq_cluster_header_last_referenced_end(const sq_cluster_header_t *header) {
    check(header);
    const sq_cluster_chunklets_t *t = header->chunklets;
    // The opposite sense of is_referenced: with the default setting a suspect row with
    // count 0 does not end the search.
    bool judge = !suspects_by_count(header);
    // Searches from the last row back. The index is tested before it is decremented, so row 0 is
    // still visited and an empty table goes straight to the 0 below.
    for (uint32_t i = t->count; i-- > 0;) {
        // The first hit gives the end of the data still in use. With rows at 0 (100 bytes) and 100
        // (50 bytes), the result is 150 if the second is referenced and 100 if only the first is.
        // The sum is made in 64 bits, so it cannot wrap.
        if (sq_cluster_chunklets_is_referenced(t, i, judge))
            return static_cast<uint64_t>(sq_cluster_chunklets_get_offset(t, i)) +
                   sq_cluster_chunklets_get_serialised_length(t, i);
    }
    return 0;
}

bool sq_cluster_header_test_and_clear_newly_corrupt(sq_cluster_header_t *header) {
    check(header);
    return sq_cluster_chunklets_test_and_clear_newly_corrupt(header->chunklets);
}

void sq_cluster_header_update_newly_corrupt(sq_cluster_header_t *header, sq_cluster_header_t *older) {
    check(header);
    check(older);
    // Takes the mark away from the older header, so the same finding is not reported from both. If
    // it was set, it passes on as it is and the scan below is skipped.
    bool newly = sq_cluster_chunklets_test_and_clear_newly_corrupt(older->chunklets);
    const sq_cluster_chunklets_t *t = header->chunklets;
    for (uint32_t i = 0; !newly && i < t->count; i++) {
        if (!sq_cluster_chunklets_test_flags(t, i, SQ_CHUNKLET_FLAG_CORRUPT))
            continue;
        // Rows are matched by partial hash and not by index, because the two headers may hold them
        // in a different order. A corrupt row counts as new when the older header lacks it or has
        // it without the corrupt flag; one that was corrupt before does not.
        uint32_t before = sq_cluster_header_find_partial_hash(older, sq_cluster_chunklets_get_partial_hash(t, i));
        if (before == SQ_CLUSTER_NOT_FOUND ||
            !sq_cluster_chunklets_test_flags(older->chunklets, before, SQ_CHUNKLET_FLAG_CORRUPT))
            newly = true;
    }
    // Written in either case, so a mark that this header already had is replaced by the result.
    sq_cluster_chunklets_set_newly_corrupt(header->chunklets, newly);
}

// ---- Serialised header ----------------------------------------------------------------------------

uint32_t sq_cluster_header_slot_size(const sq_settings *settings, sq_states *states) {
    return sq_cluster_chunklets_slot_size(settings, states);
}

bool sq_cluster_header_rows_intact(const sq_settings *settings, sq_states *states, const uint8_t *serialised,
                                   uwide length) {
    // The slot size includes the log entry header, which is not part of the serialised bytes
    // passed in.
    const uwide expected = sq_cluster_header_slot_size(settings, states) - SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE;
    // The length tests must come first: they stop the evaluation before the row count is read from
    // a buffer that is too short. The digest of the summary is not looked at here, unlike in
    // check_serialised.
    return length == expected && length >= SQ_CLUSTER_SERIALISED_SUMMARY_SIZE &&
           sq_cluster_chunklets_verify_serialised(serialised + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                                  length - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                                  en_get_le32(serialised + SQ_CLUSTER_SERIALISED_COUNT), nullptr);
}

uint32_t sq_cluster_header_check_serialised(const sq_settings *settings, sq_states *states,
                                            const uint8_t *serialised, uwide length, const char **failed_part) {
    // The digest is the last field of the summary and covers all bytes before it, so both
    // constants have to change together.
    static_assert(SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST + DIGEST == SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                  "Invalid header summary size.");
    const char *failed = nullptr;
    uwide expected = sq_cluster_header_slot_size(settings, states) - SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE;
    // The summary is verified before the rows because the row count comes from it. A wrong length
    // is also reported as "header summary", and the rows are then not examined. Otherwise the row
    // check names the part that failed, if any.
    if (length != expected || length < SQ_CLUSTER_SERIALISED_SUMMARY_SIZE ||
        !sf_md5_matches(serialised, SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST,
                        serialised + SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST))
        failed = "header summary";
    else
        sq_cluster_chunklets_verify_serialised(serialised + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                               length - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                               en_get_le32(serialised + SQ_CLUSTER_SERIALISED_COUNT), &failed);
    if (failed_part != nullptr)
        *failed_part = failed;
    // The number is read only after every part has passed. On success the caller's failed_part is
    // null; on failure the result is 0.
    return failed == nullptr ? en_get_le32(serialised + SQ_CLUSTER_SERIALISED_NUMBER) : 0;
}
