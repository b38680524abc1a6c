/*
 * Keeps a fixed-capacity table of chunklet rows for a cluster and converts it to and from its
 * serialised bytes. Rows in use grow upward from slot 0, while placeholders grow downward from the
 * last slot, and a new row may take over the newest placeholder's slot. Flag counters, tallies of
 * rows with reference count 0 and a cached digest sit beside the rows, so a change to a row has to
 * keep all of them in step. Serialising reuses the digest of unchanged leading rows. Loading
 * checks every row first, then copies the bytes in and rebuilds counters and body offsets.
 */
#include "cluster/sq_cluster_chunklets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "engine/sq_states.h"
#include "hash/sf_md5.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "Cluster_Chunklets";

namespace {

constexpr uwide DIGEST = SF_MD5_DIGEST_SIZE;

// Position in a row of field 1 .. 5.
uint32_t pos(const sq_cluster_chunklets_t *t, uint32_t field) { return t->position[field - 1]; }

// The slot is widened before the multiplication so that the byte offset cannot wrap at 32 bits. A
// slot is a physical place: row i in use is slot i, but placeholder j is slot capacity - 1 - j.
uint8_t *row(const sq_cluster_chunklets_t *t, uint32_t slot) {
    return t->rows + static_cast<uwide>(slot) * t->entry_size;
}

// Stored (not override-aware) reference count of a slot.
uint32_t stored_count(const sq_cluster_chunklets_t *t, uint32_t slot) {
    return en_get_le32(t->reference_counts + 4 * static_cast<uwide>(slot));
}

// Counts are held as little-endian bytes in an array of their own, in the form the serialised part
// uses, so serialising and loading copy them with a plain memcpy.
void store_count(sq_cluster_chunklets_t *t, uint32_t slot, uint32_t count) {
    en_put_le32(t->reference_counts + 4 * static_cast<uwide>(slot), count);
}

// Takes f from 1 upward, because the reference count is not stored in the row. The hash has to be
// reached through its position instead, since the field reader accepts widths of 1 to 4 bytes.
uint32_t field(const sq_cluster_chunklets_t *t, uint32_t slot, uint32_t f) {
    return sq_cluster_chunklets_read_field(row(t, slot) + pos(t, f), t->widths.width[f]);
}

void set_field(sq_cluster_chunklets_t *t, uint32_t slot, uint32_t f, uint32_t value) {
    sq_cluster_chunklets_write_field(row(t, slot) + pos(t, f), t->widths.width[f], value);
}

uint32_t row_flags(const sq_cluster_chunklets_t *t, uint32_t slot) {
    return en_get_le32(row(t, slot) + pos(t, SQ_CLUSTER_FIELD_FLAGS));
}

// The medium strength looks only at the header fields and costs the same for any number of rows,
// so it can open calls that are made once per row.
void check(const sq_cluster_chunklets_t *t) { sq_cluster_chunklets_check(t, TL_CHECK_MEDIUM); }

// Adds (+1) or removes (-1) the counted flag bits of `flags`.
void count_flags(sq_cluster_chunklets_t *t, uint32_t flags, int sign) {
    // Adding static_cast<uint32_t>(-1) wraps around and so subtracts one: 5 + 0xFFFFFFFF gives 4.
    // One expression therefore serves both signs.
    auto adjust = [&](uint32_t bit, uint32_t &counter) {
        if ((flags & bit) != 0)
            counter += static_cast<uint32_t>(sign);
    };
    adjust(SQ_CHUNKLET_FLAG_CORRUPT, t->corrupt_count);
    adjust(SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION, t->skipped_compression_count);
    adjust(SQ_CHUNKLET_FLAG_DEDUPE, t->dedupe_count);
    adjust(SQ_CHUNKLET_FLAG_RECOUNT, t->recount_count);
}

// Counts follow the change from `old_flags` to `new_flags`; a newly set 0x2 marks the
// table newly corrupt.
void change_flags(sq_cluster_chunklets_t *t, uint32_t old_flags, uint32_t new_flags) {
    // A bit set in both values drops out of both masks, so its counter stays put and an already
    // corrupt row does not raise newly_corrupt again.
    count_flags(t, new_flags & ~old_flags, +1);
    count_flags(t, old_flags & ~new_flags, -1);
    if ((new_flags & ~old_flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0)
        t->newly_corrupt = 1;
}

// Puts a row with count 0 into the tally its suspect flag chooses. The two tallies
// together never exceed the rows in use.
void tally_add(sq_cluster_chunklets_t *t, bool suspect, uint32_t length) {
    // The comparison is strict, so the row being added must already be part of t->count and must
    // not be in a tally yet. Callers raise the count, or remove the old tally entry, before they
    // come here.
    TL_ASSERT(static_cast<uint64_t>(t->unreferenced_count) + t->unreferenced_suspect_count < t->count,
              "Unreferenced chunklet count is too high.");
    if (suspect) {
        t->unreferenced_suspect_count++;
        t->unreferenced_suspect_length += length;
    } else {
        t->unreferenced_count++;
        t->unreferenced_length += length;
    }
}

// Takes a row out of its tally. `update_messages` selects the wording of the update
// operation.
void tally_remove(sq_cluster_chunklets_t *t, bool suspect, uint32_t length, bool update_messages) {
    uint32_t &count = suspect ? t->unreferenced_suspect_count : t->unreferenced_count;
    uint64_t &total = suspect ? t->unreferenced_suspect_length : t->unreferenced_length;
    // Both tests come before any change, so a refused removal leaves the count and the total as
    // they were, and neither can wrap below zero.
    if (total < length) {
        if (update_messages)
            TL_FAIL("Unreferenced serialised length is not large enough.");
        else if (suspect)
            TL_FAIL("Unreferenced suspect chunklet length is too low.");
        else
            TL_FAIL("Unreferenced chunklet length is too low.");
        return;
    }
    if (count == 0) {
        if (!update_messages)
            TL_FAIL("Unreferenced chunklet count is too low.");
        else if (suspect)
            TL_FAIL("Unreferenced suspect chunklet count is not large enough.");
        else
            TL_FAIL("Unreferenced chunklet count is not large enough.");
        return;
    }
    count--;
    total -= length;
}

// Packs the five row fields without padding. Widths of 2, 2, 2, 4 and 16 give positions 0, 2, 4, 6
// and 10 and an entry size of 26. Fields may therefore be unaligned and have to be read through
// the byte-wise helpers.
void set_layout(sq_cluster_chunklets_t *t, const sq_settings *settings) {
    sq_cluster_chunklets_widths(settings, &t->widths);
    const uint32_t *w = t->widths.width;
    t->position[0] = 0;
    t->position[1] = w[1];
    t->position[2] = w[1] + w[2];
    t->position[3] = w[1] + w[2] + w[3];
    t->position[4] = w[1] + w[2] + w[3] + w[4];
    t->entry_size = w[1] + w[2] + w[3] + w[4] + w[5];
}

// Empties the table without touching the row bytes, which become meaningless once the counts are
// 0. The reference override is left alone. The cached digest and the hashed prefix go too, because
// they describe the rows just given up.
void zero_counts(sq_cluster_chunklets_t *t) {
    t->count = 0;
    t->placeholder_count = 0;
    t->corrupt_count = 0;
    t->skipped_compression_count = 0;
    t->dedupe_count = 0;
    t->recount_count = 0;
    t->newly_corrupt = 0;
    t->unreferenced_count = 0;
    t->unreferenced_suspect_count = 0;
    t->unreferenced_length = 0;
    t->unreferenced_suspect_length = 0;
    t->main_digest_valid = 0;
    t->rows_hashed = 0;
}

// The serialised rows from row `first` on may have changed (their places included).
void rows_changed(sq_cluster_chunklets_t *t, uint32_t first) {
    t->main_digest_valid = 0;
    // rows_hashed is the length in bytes of the row prefix already fed to the running MD5 context.
    // MD5 cannot be rewound, so a change inside that prefix means starting again. With 26-byte
    // rows and 128 bytes hashed, a change to row 5 (byte 130) keeps the prefix and one to row 4
    // (byte 104) drops it.
    if (uint64_t{first} * t->entry_size < t->rows_hashed)
        t->rows_hashed = 0;
}

// Writes lengths, flags and hash of `entry` into a slot.
void write_row(sq_cluster_chunklets_t *t, uint32_t slot, uint32_t serialised, uint32_t stored, uint32_t input,
               uint32_t flags, const uint8_t *hash) {
    // Only the row bytes change here. Flag counters, tallies, reference count and digest state are
    // the caller's job, and a caller that needs the old flags or length must read them beforehand.
    set_field(t, slot, SQ_CLUSTER_FIELD_SERIALISED_LENGTH, serialised);
    set_field(t, slot, SQ_CLUSTER_FIELD_STORED_LENGTH, stored);
    set_field(t, slot, SQ_CLUSTER_FIELD_INPUT_LENGTH, input);
    en_put_le32(row(t, slot) + pos(t, SQ_CLUSTER_FIELD_FLAGS), flags);
    memcpy(row(t, slot) + pos(t, SQ_CLUSTER_FIELD_HASH), hash, t->widths.width[SQ_CLUSTER_FIELD_HASH]);
}

// The row copy takes the table's hash width in bytes from the returned pointer, so an entry hash
// of another width would not fit the row.
const uint8_t *entry_hash(const sq_cluster_chunklets_t *t, const sq_cluster_chunklet_entry_t *entry) {
    TL_ASSERT(entry->hash.width == t->widths.width[SQ_CLUSTER_FIELD_HASH], "Hash width does not match.");
    return entry->hash.bytes;
}

// Leaves reference_count and body_offset unset, because they are stored outside the row and mean
// different things for rows in use and for placeholders.
void fill_entry(const sq_cluster_chunklets_t *t, uint32_t slot, sq_cluster_chunklet_entry_t *entry) {
    entry->serialised_length = field(t, slot, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
    entry->stored_length = field(t, slot, SQ_CLUSTER_FIELD_STORED_LENGTH);
    entry->input_length = field(t, slot, SQ_CLUSTER_FIELD_INPUT_LENGTH);
    entry->flags = row_flags(t, slot);
    sq_chunklet_hash_init(&entry->hash, row(t, slot) + pos(t, SQ_CLUSTER_FIELD_HASH),
                          t->widths.width[SQ_CLUSTER_FIELD_HASH]);
}

// Clears the counts as well as building the error, so a failed load leaves an empty table and not
// one that is half filled.
[[nodiscard]] errstack_t *corrupt(sq_cluster_chunklets_t *t, const char *what, uint32_t value) {
    zero_counts(t);
    return es_create(SQ_ERROR_CORRUPT, "Serialised chunklet table is corrupt: %s (%u).", what, value);
}

}  // namespace

// ---- Settings-level helpers ------------------------------------------------------

uint32_t sq_cluster_chunklets_field_width(uint32_t largest) {
    if (largest <= 0xFF)
        return 1;
    if (largest <= 0xFFFF)
        return 2;
    if (largest <= 0xFFFFFF)
        return 3;
    return 4;
}

void sq_cluster_chunklets_write_field(uint8_t *destination, uint32_t width, uint32_t value) {
    if (width < 1 || width > 4) {
        TL_FAIL("Unsupported field size.");
        return;
    }
    // The width test comes first because shifting a 32-bit value by 32 bits is undefined. A value
    // that does not fit is reported and the destination keeps its old bytes.
    if (width < 4 && value >> (8 * width) != 0) {
        TL_FAIL("Field is out of bounds.");
        return;
    }
    // Lowest byte first: 0x012345 in a field of width 3 is written as 45 23 01.
    for (uint32_t k = 0; k < width; k++)
        destination[k] = static_cast<uint8_t>(value >> (8 * k));
}

uint32_t sq_cluster_chunklets_read_field(const uint8_t *source, uint32_t width) {
    if (width < 1 || width > 4) {
        TL_FAIL("Unsupported field size.");
        return 0;
    }
    uint32_t value = 0;
    for (uint32_t k = 0; k < width; k++)
        value |= static_cast<uint32_t>(source[k]) << (8 * k);
    return value;
}

// Sizes the table from settings, at least 1 row. A body of 100 mean chunklets gives 100 + 2.33 *
// 10^(0.501 * 2 - 0.37), about 109.98, so 110 rows, or 220 when initial compression is on. A body
// smaller than the mean gives d = 0, whose logarithm is minus infinity; the margin then becomes 0
// and the result is 1.
uint32_t sq_cluster_chunklets_capacity(const sq_settings *settings, sq_states *states) {
    auto body = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE));
    auto mean = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH));
    TL_ASSERT(mean != 0, "Mean chunklet length is zero.");
    if (mean == 0)
        return 1;
    // Rows for the mean chunklets plus a margin growing with their square root.
    double d = static_cast<double>(body / mean);
    double g = d + 2.33 * std::pow(10.0, 0.501 * std::log10(d) - 0.37);
    double capacity = std::trunc(g) + 1.0;
    if (sq_states_get_initial_compression(states, settings) != 0)
        capacity = std::trunc(capacity * 2.0);
    TL_ASSERT(capacity < 4294967295.0, "Chunklets type overflow.");
    // Converting a double that is out of range to uint32_t is undefined, so the result is held at
    // the limit before the cast.
    if (!(capacity < 4294967295.0))
        return 0xFFFFFFFE;
    return static_cast<uint32_t>(capacity);
}

void sq_cluster_chunklets_widths(const sq_settings *settings, sq_cluster_chunklets_widths_t *widths) {
    auto maximum = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    auto hash_width = sq_settings_get_hash_width(settings);
    TL_ASSERT(hash_width >= 8 && hash_width <= SQ_CHUNKLET_HASH_MAX_WIDTH, "Unsupported hash width %llu.",
              static_cast<unsigned long long>(hash_width));
    widths->width[SQ_CLUSTER_FIELD_REFERENCE_COUNT] = 4;
    // The serialised length counts 4 bytes more than the chunklet itself, so this field can be
    // wider than the stored length. A maximum of 65535 needs 2 bytes for the stored length, but
    // 65539 needs 3 here.
    widths->width[SQ_CLUSTER_FIELD_SERIALISED_LENGTH] = sq_cluster_chunklets_field_width(maximum + 4);
    widths->width[SQ_CLUSTER_FIELD_STORED_LENGTH] = sq_cluster_chunklets_field_width(maximum);
    widths->width[SQ_CLUSTER_FIELD_INPUT_LENGTH] = sq_cluster_chunklets_field_width(maximum);
    widths->width[SQ_CLUSTER_FIELD_FLAGS] = 4;
    widths->width[SQ_CLUSTER_FIELD_HASH] = static_cast<uint32_t>(hash_width);
}

// Leaves out the 4-byte reference count, which is serialised apart from the rows. Code that sizes
// a whole table part has to add it per row, as sq_cluster_chunklets_slot_size does.
uint32_t sq_cluster_chunklets_entry_size(const sq_settings *settings) {
    sq_cluster_chunklets_widths_t w;
    sq_cluster_chunklets_widths(settings, &w);
    return w.width[1] + w.width[2] + w.width[3] + w.width[4] + w.width[5];
}

uint32_t sq_cluster_chunklets_slot_size(const sq_settings *settings, sq_states *states) {
    uint64_t capacity = sq_cluster_chunklets_capacity(settings, states);
    // The multiplication runs in 64 bits, so an oversized result reaches the range assertion below
    // without wrapping. With 110 rows of 26 bytes this is 110 * 30 + 200 = 3500, which a unit of
    // 4096 rounds up to 4096.
    uint64_t size = capacity * (4 + sq_cluster_chunklets_entry_size(settings)) + 200;
    auto unit = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE));
    // A unit of 0 or 1 means no rounding, which also keeps 0 away from the division.
    if (unit > 1)
        size = (size + unit - 1) / unit * unit;
    TL_ASSERT(size <= 0xFFFFFFFF, "Cluster header slot size out of range.");
    return static_cast<uint32_t>(size);
}

// ---- Life cycle --------------------------------------------------------------------

namespace {

// A zeroed table of `capacity` rows laid out as `layout` when given, else as the
// settings say.
sq_cluster_chunklets_t *make_table(sq_settings *settings, sq_states *states, uint32_t capacity,
                                   const sq_cluster_chunklets_t *layout) {
    auto *t = static_cast<sq_cluster_chunklets_t *>(mem_alloc(sizeof(sq_cluster_chunklets_t)));
    memset(t, 0, sizeof *t);
    t->magic1 = SQ_CLUSTER_CHUNKLETS_MAGIC1;
    t->settings = settings;
    t->states = states;
    t->capacity = capacity;
    // The field positions and the entry size must belong to the same widths, so the three are
    // taken together from one source.
    if (layout == nullptr) {
        set_layout(t, settings);
    } else {
        t->widths = layout->widths;
        memcpy(t->position, layout->position, sizeof t->position);
        t->entry_size = layout->entry_size;
    }
    uwide rows = t->capacity;
    t->reference_counts = static_cast<uint8_t *>(mem_alloc(rows * 4));
    t->rows = static_cast<uint8_t *>(mem_alloc(rows * t->entry_size));
    t->body_offsets = static_cast<uint32_t *>(mem_alloc(rows * sizeof(uint32_t)));
    memset(t->reference_counts, 0, rows * 4);
    memset(t->rows, 0, rows * t->entry_size);
    memset(t->body_offsets, 0, rows * sizeof(uint32_t));
    t->override_active = 0;
    t->override_value = 0xFFFFFFFF;
    // The second magic is written last, once the buffers and the override are in place, so a table
    // passes sq_cluster_chunklets_check only when it is complete.
    t->magic2 = SQ_CLUSTER_CHUNKLETS_MAGIC2;
    return t;
}

}  // namespace

sq_cluster_chunklets_t *sq_cluster_chunklets_create(sq_settings *settings, sq_states *states) {
    return make_table(settings, states, sq_cluster_chunklets_capacity(settings, states), nullptr);
}

sq_cluster_chunklets_t *sq_cluster_chunklets_duplicate(const sq_cluster_chunklets_t *table) {
    check(table);
    // The copy takes the table's own layout: the settings may have moved on since it
    // was made (a pooled cluster outlives a change of the chunklet-size settings).
    sq_cluster_chunklets_t *copy = make_table(table->settings, table->states, table->capacity, table);
    sq_cluster_chunklets_copy(copy, table);
    return copy;
}

// Copies everything, including the override, the cached digest and the running MD5 context, so the
// destination continues exactly where the source stands. Both tables need the same capacity and
// entry size, because the destination's buffers are reused at their present size.
void sq_cluster_chunklets_copy(sq_cluster_chunklets_t *destination, const sq_cluster_chunklets_t *source) {
    check(destination);
    check(source);
    if (destination == source)
        return;
    TL_ASSERT(destination->capacity == source->capacity && destination->entry_size == source->entry_size,
              "Tables have different layouts.");
    // The struct assignment below overwrites the three buffer pointers as well. Without saving and
    // restoring them, the destination would lose its own buffers and both tables would later free
    // the same ones.
    uint8_t *references = destination->reference_counts;
    uint8_t *rows = destination->rows;
    uint32_t *offsets = destination->body_offsets;
    *destination = *source;
    destination->reference_counts = references;
    destination->rows = rows;
    destination->body_offsets = offsets;
    uwide capacity = source->capacity;
    // The whole capacity is copied, not just the rows in use, because placeholders sit at the far
    // end of the arrays.
    memcpy(references, source->reference_counts, capacity * 4);
    memcpy(rows, source->rows, capacity * source->entry_size);
    memcpy(offsets, source->body_offsets, capacity * sizeof(uint32_t));
}

// Makes the table ready for reuse without allocating. Old row bytes stay behind, out of reach
// through the counts, until new rows overwrite them.
void sq_cluster_chunklets_reset(sq_cluster_chunklets_t *table) {
    sq_cluster_chunklets_check(table, TL_CHECK_LIGHT);
    zero_counts(table);
    table->override_active = 0;
    table->override_value = 0xFFFFFFFF;
}

void sq_cluster_chunklets_destroy(sq_cluster_chunklets_t *table) {
    sq_cluster_chunklets_check(table, TL_CHECK_LIGHT);
    if (table == nullptr)
        return;
    mem_free(table->reference_counts);
    mem_free(table->rows);
    mem_free(table->body_offsets);
    // The dead values make a later check through a stale pointer fail for as long as the memory
    // has not been reused.
    table->magic1 = SQ_CLUSTER_CHUNKLETS_DEAD1;
    table->magic2 = SQ_CLUSTER_CHUNKLETS_DEAD2;
    mem_free(table);
}

// Strength sets the cost: light tests the pointer and the two magics, medium adds the bounds of
// the counts, and full walks the rows in use and compares every flag counter and tally with what
// it finds.
void sq_cluster_chunklets_check(const sq_cluster_chunklets_t *table, uint32_t strength) {
    TL_ASSERT(strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM || strength == TL_CHECK_FULL,
              "Invalid check strength.");
    if (table == nullptr) {
        TL_FAIL("Cluster_Chunklets is NULL.");
        return;
    }
    if (table->magic1 != SQ_CLUSTER_CHUNKLETS_MAGIC1) {
        TL_FAIL("Cluster_Chunklets MAG1.");
        return;
    }
    if (table->magic2 != SQ_CLUSTER_CHUNKLETS_MAGIC2) {
        TL_FAIL("Cluster_Chunklets MAG2.");
        return;
    }
    if (strength == TL_CHECK_LIGHT)
        return;
    TL_ASSERT(static_cast<uint64_t>(table->count) + table->placeholder_count <= table->capacity,
              "Invalid chunklet count.");
    TL_ASSERT(table->unreferenced_count <= table->count, "Unreferenced chunklet count exceeds chunklet count.");
    if (strength != TL_CHECK_FULL)
        return;
    uint32_t flags_seen[4] = {};
    uint32_t unreferenced[2] = {};
    uint64_t lengths[2] = {};
    for (uint32_t i = 0; i < table->count; i++) {
        uint32_t flags = row_flags(table, i);
        flags_seen[0] += (flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0;
        flags_seen[1] += (flags & SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION) != 0;
        flags_seen[2] += (flags & SQ_CHUNKLET_FLAG_DEDUPE) != 0;
        flags_seen[3] += (flags & SQ_CHUNKLET_FLAG_RECOUNT) != 0;
        // The stored count is used and not the override, because the tallies are kept from stored
        // counts. Placeholders lie outside this loop: they carry the corrupt flag but are not part
        // of corrupt_count.
        if (stored_count(table, i) == 0) {
            int k = (flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0 ? 1 : 0;
            unreferenced[k]++;
            lengths[k] += field(table, i, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
        }
    }
    TL_ASSERT(flags_seen[0] == table->corrupt_count && flags_seen[1] == table->skipped_compression_count &&
                  flags_seen[2] == table->dedupe_count && flags_seen[3] == table->recount_count &&
                  unreferenced[0] == table->unreferenced_count &&
                  unreferenced[1] == table->unreferenced_suspect_count && lengths[0] == table->unreferenced_length &&
                  lengths[1] == table->unreferenced_suspect_length,
              "Chunklet counts are inconsistent.");
}

// ---- Rows ----------------------------------------------------------------------------

void sq_cluster_chunklets_add(sq_cluster_chunklets_t *table, uint32_t reference_count, uint32_t stored_length,
                              uint32_t input_length, uint32_t body_offset, uint32_t serialised_length,
                              uint32_t flags, const uint8_t *hash) {
    // Appends a row in use. A full table refuses it, as does the compacted flag, which is reserved
    // for placeholders. Placeholders do not block an append; they give way to it.
    check(table);
    if (table->count >= table->capacity) {
        TL_FAIL("Chunklet array is full.");
        return;
    }
    if ((flags & SQ_CHUNKLET_FLAG_COMPACTED) != 0) {
        TL_FAIL("Must not set compacted flag.");
        return;
    }
    // A full table gives the newest placeholder's slot to the new row.
    if (table->count + table->placeholder_count >= table->capacity)
        table->placeholder_count--;
    // When placeholders were in the way, the freed slot is exactly this one. With capacity 10, 6
    // rows and 4 placeholders in slots 9 to 6, the count drops to 3 placeholders and the row goes
    // into slot 6. The count must rise before tally_add, whose assertion includes the new row.
    uint32_t i = table->count++;
    store_count(table, i, reference_count);
    table->body_offsets[i] = body_offset;
    if ((flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0)
        table->newly_corrupt = 1;
    count_flags(table, flags, +1);
    write_row(table, i, serialised_length, stored_length, input_length, flags, hash);
    if (reference_count == 0)
        tally_add(table, (flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0, serialised_length);
    rows_changed(table, i);  // the placeholders follow the rows in use
}

void sq_cluster_chunklets_add_placeholder(sq_cluster_chunklets_t *table, uint32_t stored_length,
                                          uint32_t input_length, uint32_t flags, const uint8_t *hash) {
    // Records a chunklet that has no data here. It is optional information: a full table drops it
    // silently, and a later row may push it out. Neither the corrupt counter nor newly_corrupt is
    // touched, although the corrupt flag is set.
    check(table);
    if (table->count + table->placeholder_count >= table->capacity)
        return;
    uint32_t slot = table->capacity - table->placeholder_count - 1;
    // Compacted and corrupt together are the mark sq_cluster_chunklets_load demands of each
    // placeholder. The two compression flags are cleared because there are no stored bytes for
    // them to describe.
    flags = (flags & ~(SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION)) |
            SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_COMPACTED;
    set_field(table, slot, SQ_CLUSTER_FIELD_STORED_LENGTH, stored_length);
    set_field(table, slot, SQ_CLUSTER_FIELD_INPUT_LENGTH, input_length);
    en_put_le32(row(table, slot) + pos(table, SQ_CLUSTER_FIELD_FLAGS), flags);
    memcpy(row(table, slot) + pos(table, SQ_CLUSTER_FIELD_HASH), hash, table->widths.width[SQ_CLUSTER_FIELD_HASH]);
    table->placeholder_count++;
    rows_changed(table, table->count);  // the newest placeholder is serialised first
}

// The reference count given out follows the override. An entry read while the override is active
// and then written back by set or update would make the override value the stored count.
void sq_cluster_chunklets_get(const sq_cluster_chunklets_t *table, uint32_t i, sq_cluster_chunklet_entry_t *entry) {
    check(table);
    if (i >= table->count) {
        TL_FAIL("Chunklet is out of bounds.");
        return;
    }
    entry->reference_count = sq_cluster_chunklets_get_reference_count(table, i);
    entry->body_offset = table->body_offsets[i];
    fill_entry(table, i, entry);
}

void sq_cluster_chunklets_get_placeholder(const sq_cluster_chunklets_t *table, uint32_t j,
                                          sq_cluster_chunklet_entry_t *entry) {
    check(table);
    if (j >= table->placeholder_count) {
        TL_FAIL("Chunklet is out of bounds.");
        return;
    }
    // Placeholder 0 is the oldest and lies in the last slot. The serialised length of the slot was
    // never written for the placeholder, so whatever fill_entry read there is replaced by 0 below.
    fill_entry(table, table->capacity - 1 - j, entry);
    entry->reference_count = 0;
    entry->body_offset = 0;
    entry->serialised_length = 0;
}

// Overwrites a row but leaves the flag counters, tallies and newly_corrupt as they were, so these
// still describe the previous row. sq_cluster_chunklets_update is the form that adjusts them.
void sq_cluster_chunklets_set(sq_cluster_chunklets_t *table, uint32_t i, const sq_cluster_chunklet_entry_t *entry) {
    check(table);
    if (i >= table->count) {
        TL_FAIL("Chunklet is out of bounds.");
        return;
    }
    write_row(table, i, entry->serialised_length, entry->stored_length, entry->input_length, entry->flags,
              entry_hash(table, entry));
    store_count(table, i, entry->reference_count);
    table->body_offsets[i] = entry->body_offset;
    rows_changed(table, i);
}

void sq_cluster_chunklets_update(sq_cluster_chunklets_t *table, uint32_t i,
                                 const sq_cluster_chunklet_entry_t *entry) {
    check(table);
    if (i >= table->count) {
        TL_FAIL("Chunklet is out of bounds.");
        return;
    }
    // The tallies describe the stored counts, so the decisions use them too.
    uint32_t old_count = stored_count(table, i);
    // The old length and flags have to be read before write_row replaces them, since they say
    // which tally the row is in and how many bytes to take off.
    uint32_t old_length = field(table, i, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
    uint32_t old_flags = row_flags(table, i);
    write_row(table, i, entry->serialised_length, entry->stored_length, entry->input_length, entry->flags,
              entry_hash(table, entry));
    store_count(table, i, entry->reference_count);
    table->body_offsets[i] = entry->body_offset;
    change_flags(table, old_flags, entry->flags);
    // The old entry leaves its tally before the new one joins. In a table where every row has
    // count 0, the opposite order would trip the limit in tally_add.
    if (old_count == 0)
        tally_remove(table, (old_flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0, old_length, true);
    if (entry->reference_count == 0)
        tally_add(table, (entry->flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0, entry->serialised_length);
    rows_changed(table, i);
}

void sq_cluster_chunklets_set_flags(sq_cluster_chunklets_t *table, uint32_t i, uint32_t flags) {
    uint32_t old_flags = row_flags(table, i);
    change_flags(table, old_flags, flags);
    en_put_le32(row(table, i) + pos(table, SQ_CLUSTER_FIELD_FLAGS), flags);
    // Flags affect the tallies only through the suspect bit, and only for a row with stored count
    // 0. Such a row moves from one tally to the other with its length unchanged, removal first so
    // that the total stays within the row count.
    if (stored_count(table, i) == 0 && ((old_flags ^ flags) & SQ_CHUNKLET_FLAG_SUSPECT) != 0) {
        uint32_t length = field(table, i, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
        bool now_suspect = (flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0;
        tally_remove(table, !now_suspect, length, false);
        tally_add(table, now_suspect, length);
    }
    rows_changed(table, i);
}

// Only a step between zero and non-zero moves the row into or out of a tally; going from 3 to 2
// changes the count alone. The main digest stays valid, because reference counts are covered by a
// separate digest computed on each serialisation.
void sq_cluster_chunklets_set_reference_count(sq_cluster_chunklets_t *table, uint32_t i, uint32_t count) {
    uint32_t old_count = stored_count(table, i);
    store_count(table, i, count);
    bool suspect = (row_flags(table, i) & SQ_CHUNKLET_FLAG_SUSPECT) != 0;
    uint32_t length = field(table, i, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
    if (old_count != 0 && count == 0)
        tally_add(table, suspect, length);
    else if (old_count == 0 && count != 0)
        tally_remove(table, suspect, length, false);
}

// Makes every row report the same reference count to readers of
// sq_cluster_chunklets_get_reference_count. Stored counts, tallies and serialised bytes are not
// affected. The off value is tested before the range, so it is accepted whatever its size.
void sq_cluster_chunklets_set_reference_override(sq_cluster_chunklets_t *table, uint64_t value) {
    check(table);
    if (value == SQ_CLUSTER_REFERENCE_OVERRIDE_OFF) {
        table->override_active = 0;
        table->override_value = 0xFFFFFFFF;
        return;
    }
    if (value > 0xFFFFFFFF) {
        TL_FAIL("Reference count override must be within the UINT32 range.");
        return;
    }
    table->override_active = 1;
    table->override_value = static_cast<uint32_t>(value);
}

// ---- Accessors -------------------------------------------------------------------------

const uint8_t *sq_cluster_chunklets_get_hash(const sq_cluster_chunklets_t *table, uint32_t i) {
    return row(table, i) + pos(table, SQ_CLUSTER_FIELD_HASH);
}

// Reads the first 8 hash bytes as a little-endian number, so bytes 01 02 followed by six zeros
// give 0x0201. The width assertion in sq_cluster_chunklets_widths asks for at least 8 hash bytes.
uint64_t sq_cluster_chunklets_get_partial_hash(const sq_cluster_chunklets_t *table, uint32_t i) {
    const uint8_t *h = sq_cluster_chunklets_get_hash(table, i);
    uint64_t value = 0;
    for (int k = 7; k >= 0; k--)
        value = value << 8 | h[k];
    return value;
}

uint32_t sq_cluster_chunklets_get_flags(const sq_cluster_chunklets_t *table, uint32_t i) {
    return row_flags(table, i);
}

// All the given bits must be set, not just one of them; a mask of 0 is true for any row.
bool sq_cluster_chunklets_test_flags(const sq_cluster_chunklets_t *table, uint32_t i, uint32_t flags) {
    return (row_flags(table, i) & flags) == flags;
}

uint32_t sq_cluster_chunklets_get_reference_count(const sq_cluster_chunklets_t *table, uint32_t i) {
    return table->override_active != 0 ? table->override_value : stored_count(table, i);
}

uint32_t sq_cluster_chunklets_get_offset(const sq_cluster_chunklets_t *table, uint32_t i) {
    return table->body_offsets[i];
}

uint32_t sq_cluster_chunklets_get_serialised_length(const sq_cluster_chunklets_t *table, uint32_t i) {
    return field(table, i, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
}

uint32_t sq_cluster_chunklets_get_stored_length(const sq_cluster_chunklets_t *table, uint32_t i) {
    return field(table, i, SQ_CLUSTER_FIELD_STORED_LENGTH);
}

uint32_t sq_cluster_chunklets_get_input_length(const sq_cluster_chunklets_t *table, uint32_t i) {
    return field(table, i, SQ_CLUSTER_FIELD_INPUT_LENGTH);
}

// Applies to rows with a serialised length of at least 4. A data placeholder has length 0, for
// which the unsigned subtraction would wrap.
uint32_t sq_cluster_chunklets_get_element_data_length(const sq_cluster_chunklets_t *table, uint32_t i) {
    return sq_cluster_chunklets_get_serialised_length(table, i) - 4;
}

uint32_t sq_cluster_chunklets_get_element_length(const sq_cluster_chunklets_t *table, uint32_t i) {
    return sq_cluster_chunklets_get_stored_length(table, i) + 4;
}

// This is a row in use whose data takes no bytes in the body, unlike the placeholders at the end
// of the table, which lie beyond the row count.
bool sq_cluster_chunklets_is_data_placeholder(const sq_cluster_chunklets_t *table, uint32_t i) {
    return sq_cluster_chunklets_get_serialised_length(table, i) == 0 &&
           (row_flags(table, i) & SQ_CHUNKLET_FLAG_CORRUPT) != 0;
}

uint32_t sq_cluster_chunklets_get_compressed_serialised_length(const sq_cluster_chunklets_t *table, uint32_t i) {
    check(table);
    TL_ASSERT((row_flags(table, i) & SQ_CHUNKLET_FLAG_COMPRESSED) != 0, "Chunklet is not compressed.");
    return sq_cluster_chunklets_get_serialised_length(table, i);
}

rope_t *sq_cluster_chunklets_hash_text(const sq_cluster_chunklets_t *table, uint32_t i) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    char text[2 * SQ_CHUNKLET_HASH_MAX_WIDTH + 1];
    uint32_t width = table->widths.width[SQ_CLUSTER_FIELD_HASH];
    const uint8_t *h = sq_cluster_chunklets_get_hash(table, i);
    // Two digits per byte, high half first, so a hash of 16 bytes gives 32 characters. The buffer
    // is sized for the largest hash width plus the terminator.
    for (uint32_t k = 0; k < width; k++) {
        text[2 * k] = HEX[h[k] >> 4];
        text[2 * k + 1] = HEX[h[k] & 0xF];
    }
    text[2 * width] = '\0';
    return rope_create(text);
}

uint32_t sq_cluster_chunklets_get_hash_width(const sq_cluster_chunklets_t *table) {
    return table->widths.width[SQ_CLUSTER_FIELD_HASH];
}

uint32_t sq_cluster_chunklets_get_entry_size(const sq_cluster_chunklets_t *table) { return table->entry_size; }

// ---- Counts ----------------------------------------------------------------------------------

uint32_t sq_cluster_chunklets_get_count(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->count;
}

uint32_t sq_cluster_chunklets_get_capacity(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->capacity;
}

uint32_t sq_cluster_chunklets_get_placeholder_count(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->placeholder_count;
}

uint32_t sq_cluster_chunklets_get_corrupt_count(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->corrupt_count;
}

uint32_t sq_cluster_chunklets_get_skipped_compression_count(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->skipped_compression_count;
}

uint32_t sq_cluster_chunklets_get_dedupe_count(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->dedupe_count;
}

uint32_t sq_cluster_chunklets_get_recount_count(const sq_cluster_chunklets_t *table) {
    check(table);
    return table->recount_count;
}

uint32_t sq_cluster_chunklets_get_unreferenced_count(const sq_cluster_chunklets_t *table, bool non_suspect_only) {
    check(table);
    return table->unreferenced_count + (non_suspect_only ? 0 : table->unreferenced_suspect_count);
}

uint64_t sq_cluster_chunklets_get_unreferenced_length(const sq_cluster_chunklets_t *table, bool non_suspect_only) {
    check(table);
    return table->unreferenced_length + (non_suspect_only ? 0 : table->unreferenced_suspect_length);
}

// Reading clears the mark, so each newly found corruption is reported to one caller only. Later
// corrupt flags raise it again.
bool sq_cluster_chunklets_test_and_clear_newly_corrupt(sq_cluster_chunklets_t *table) {
    check(table);
    bool value = table->newly_corrupt != 0;
    table->newly_corrupt = 0;
    return value;
}

// Needed when row bytes were altered without the functions here: otherwise the next serialisation
// would write the new rows under the digest of the old ones.
void sq_cluster_chunklets_rows_changed(sq_cluster_chunklets_t *table, uint32_t first) {
    check(table);
    rows_changed(table, first);
}

void sq_cluster_chunklets_set_newly_corrupt(sq_cluster_chunklets_t *table, bool value) {
    check(table);
    table->newly_corrupt = value ? 1 : 0;
}

// ---- Decisions -------------------------------------------------------------------------------

bool sq_cluster_chunklets_is_referenced(const sq_cluster_chunklets_t *table, uint32_t i,
                                        bool judge_suspects_by_count) {
    // By default a suspect row passes as referenced even with count 0, so it is not given up on
    // the strength of a count alone.
    if (!judge_suspects_by_count && (row_flags(table, i) & SQ_CHUNKLET_FLAG_SUSPECT) != 0)
        return true;
    return sq_cluster_chunklets_get_reference_count(table, i) != 0;
}

// Placeholders are not counted, since sq_cluster_chunklets_add lets new rows replace them.
// Reclaiming credits only unreferenced rows that are not suspect. With capacity 110, 108 rows and
// k = 5, 113 rows do not fit; with 4 of them reclaimable the need is 109 and they do.
bool sq_cluster_chunklets_has_room(const sq_cluster_chunklets_t *table, uint32_t k, bool reclaim) {
    check(table);
    int64_t needed = static_cast<int64_t>(table->count) + k;
    if (reclaim) {
        TL_ASSERT(table->unreferenced_count <= table->count, "Too many unreferenced chunklets.");
        needed -= table->unreferenced_count;
    }
    return static_cast<int64_t>(table->capacity) >= needed;
}

uwide sq_cluster_chunklets_memory_size(const sq_cluster_chunklets_t *table) {
    check(table);
    // The 8 bytes per row are the 4-byte reference count and the 4-byte body offset, which are
    // kept in arrays outside the row.
    return static_cast<uwide>(table->capacity) * (table->entry_size + 8) + sizeof(sq_cluster_chunklets_t);
}

// Adds to the flag counters and tallies without clearing them, so they must be zero and the row
// count already set. Body offsets become the running sum of serialised lengths: lengths 100, 50
// and 70 give 0, 100 and 150. Corrupt flags found here are counted but do not raise newly_corrupt.
void sq_cluster_chunklets_recount(sq_cluster_chunklets_t *table) {
    uint64_t offset = 0;
    for (uint32_t i = 0; i < table->count; i++) {
        table->body_offsets[i] = static_cast<uint32_t>(offset);
        uint32_t length = field(table, i, SQ_CLUSTER_FIELD_SERIALISED_LENGTH);
        offset += length;
        uint32_t flags = row_flags(table, i);
        count_flags(table, flags, +1);
        if (stored_count(table, i) == 0)
            tally_add(table, (flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0, length);
    }
}

// ---- Serialised table part -------------------------------------------------------------------

void sq_cluster_chunklets_serialise(sq_cluster_chunklets_t *table, uint8_t *part, uwide length) {
    // Writes reference counts, their digest, rows in use, placeholders, a zero fill and, in the
    // last bytes, the main digest over rows and fill. With 2 rows, 1 placeholder and 26-byte
    // entries, the counts end at 8, their digest at 24 and the rows at 102.
    check(table);
    uwide n = table->count;
    uwide p = table->placeholder_count;
    uwide rows_start = 4 * n + DIGEST;
    uwide rows_end = rows_start + (n + p) * table->entry_size;
    // The first test keeps length - DIGEST from wrapping in the second, and nothing is written
    // unless all of it fits.
    if (length < DIGEST || rows_end > length - DIGEST) {
        TL_FAIL("Wrote too much data.");
        return;
    }
    memcpy(part, table->reference_counts, 4 * n);
    sf_md5_digest_buffer(part, 4 * n, part + 4 * n);
    memcpy(part + rows_start, table->rows, n * table->entry_size);
    // The placeholders already lie together at the end of the array, so one copy takes them,
    // newest first. With none of them the source is the end of the array and no bytes are copied.
    memcpy(part + rows_start + n * table->entry_size, row(table, table->capacity - static_cast<uint32_t>(p)),
           p * table->entry_size);
    memset(part + rows_end, 0, length - DIGEST - rows_end);
    // The digest also covers the zero fill, so it belongs to one part length. Successive calls
    // must use the same length for a digest that is still valid to match.
    if (table->main_digest_valid == 0) {
        // Only the blocks from the first changed row on are hashed again: a cluster
        // filled by small BLOBs has its header written once per BLOB.
        const uint8_t *rows = part + rows_start;
        const uwide total = length - DIGEST - rows_start;
        // Only whole MD5 blocks made up entirely of rows in use are kept in the running context.
        // Five rows of 26 bytes are 130 bytes, of which 128 count as stable. Placeholders and fill
        // shift whenever a row is appended, so they are never part of it.
        const uwide stable = n * table->entry_size / SF_MD5_BLOCK_SIZE * SF_MD5_BLOCK_SIZE;
        if (table->rows_hashed == 0 || table->rows_hashed > stable) {
            sf_md5_context_init(&table->rows_context);
            table->rows_hashed = 0;
        }
        if (stable > table->rows_hashed) {
            sf_md5_update(&table->rows_context, rows + table->rows_hashed, stable - table->rows_hashed);
            table->rows_hashed = static_cast<uint32_t>(stable);
        }
        // Finishing an MD5 context uses it up, so the tail goes into a copy and rows_context stays
        // open to be continued after the next appended row.
        sf_md5_context_t rest = table->rows_context;
        sf_md5_update(&rest, rows + table->rows_hashed, total - table->rows_hashed);
        sf_md5_final(&rest, table->main_digest);
        table->main_digest_valid = 1;
    }
    memcpy(part + length - DIGEST, table->main_digest, DIGEST);
}

bool sq_cluster_chunklets_verify_serialised(const uint8_t *part, uwide length, uint32_t count,
                                            const char **failed_part) {
    // Checks the two digests only; whether the rows make sense is left to
    // sq_cluster_chunklets_load. The bounds are tested before any hashing, in 64 bits, so a wild
    // count cannot lead outside the part. The reference digest is tried first, and failed_part is
    // set to null on success.
    const char *failed = nullptr;
    uint64_t references = 4ULL * count;
    if (length < 2 * DIGEST || references + DIGEST > length - DIGEST ||
        !sf_md5_matches(part, references, part + references))
        failed = "chunklet reference";
    else if (!sf_md5_matches(part + references + DIGEST, length - DIGEST - (references + DIGEST),
                             part + length - DIGEST))
        failed = "chunklet main";
    if (failed_part != nullptr)
        *failed_part = failed;
    return failed == nullptr;
}

namespace {

// Whether row `k` of `rows` (a row in use when `in_use`) keeps the row rules.
bool row_is_sound(const sq_cluster_chunklets_t *table, const uint8_t *r, bool in_use, uint64_t maximum) {
    const uint32_t *w = table->widths.width;
    const uint32_t serialised = sq_cluster_chunklets_read_field(r, w[1]);
    const uint32_t stored = sq_cluster_chunklets_read_field(r + table->position[1], w[2]);
    const uint32_t flags = en_get_le32(r + table->position[3]);
    if (stored > maximum)
        return false;
    // A placeholder has to carry both flags, and its serialised length is not judged, because
    // sq_cluster_chunklets_add_placeholder never writes that field.
    if (!in_use)
        return (flags & (SQ_CHUNKLET_FLAG_COMPACTED | SQ_CHUNKLET_FLAG_CORRUPT)) ==
               (SQ_CHUNKLET_FLAG_COMPACTED | SQ_CHUNKLET_FLAG_CORRUPT);
    // A serialised length of 0 is allowed for a row without data, but 1 to 3 could not even hold
    // the 4-byte length word.
    return (flags & SQ_CHUNKLET_FLAG_COMPACTED) == 0 &&
           ((flags & SQ_CHUNKLET_FLAG_COMPRESSED) == 0 || (flags & SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION) == 0) &&
           (serialised == 0 || serialised >= 4);
}

}  // namespace

uint32_t sq_cluster_chunklets_salvage(const sq_cluster_chunklets_t *table, const uint8_t *part, uwide length,
                                      uint32_t count, uint32_t placeholder_count, uint8_t *out, uint32_t *kept,
                                      uint32_t *kept_placeholders) {
    // Copies the rows that pass the same per-row rules as sq_cluster_chunklets_load into `out`,
    // closing the gaps. The table only supplies layout, capacity and settings and is not changed.
    // Returns the number of dropped rows, or UINT32_MAX when the counts do not fit the table or
    // the part.
    check(table);
    *kept = 0;
    *kept_placeholders = 0;
    const uint64_t n = count;
    const uint64_t p = placeholder_count;
    const uint64_t rows_start = 4 * n + DIGEST;
    if (n + p > table->capacity || length < DIGEST || rows_start + (n + p) * table->entry_size > length - DIGEST)
        return UINT32_MAX;
    const auto maximum =
        static_cast<uint64_t>(sq_settings_get_integer(table->settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    const uint8_t *rows = part + rows_start;
    // Holds the original row numbers in ascending order: first the n_kept rows in use, then the
    // placeholders. With 4 rows of which row 1 is bad, plus 1 good placeholder, it is 0, 2, 3, 4
    // with n_kept = 3, and one row is reported as dropped.
    std::vector<uint64_t> sound;
    for (uint64_t k = 0; k < n; k++)
        if (row_is_sound(table, rows + k * table->entry_size, true, maximum))
            sound.push_back(k);
    const uint64_t n_kept = sound.size();
    for (uint64_t k = n; k < n + p; k++)
        if (row_is_sound(table, rows + k * table->entry_size, false, maximum))
            sound.push_back(k);
    // The kept layout is never longer than the original one.
    memset(out, 0, length);
    // Fewer reference counts move the start of the rows forward: with 3 of 4 rows kept it is 4 * 3
    // + 16 = 28, not 32. Both digest places in `out` stay zero, and computing them is left to the
    // caller.
    uint8_t *out_rows = out + 4 * n_kept + DIGEST;
    for (uint64_t i = 0; i < sound.size(); i++) {
        // Only rows in use have a reference count, and it must move together with its row to keep
        // the two arrays matched.
        if (i < n_kept)
            memcpy(out + 4 * i, part + 4 * sound[i], 4);
        memcpy(out_rows + i * table->entry_size, rows + sound[i] * table->entry_size, table->entry_size);
    }
    *kept = static_cast<uint32_t>(n_kept);
    *kept_placeholders = static_cast<uint32_t>(sound.size() - n_kept);
    return static_cast<uint32_t>(n + p - sound.size());
}

errstack_t *sq_cluster_chunklets_load(sq_cluster_chunklets_t *table, const uint8_t *part, uwide length,
                                      uint32_t count, uint32_t placeholder_count) {
    // Replaces the contents of the table, which is empty after any error. Digests are not compared
    // here; sq_cluster_chunklets_verify_serialised does that. The reference override stays as it
    // was set.
    check(table);
    zero_counts(table);
    uint64_t n = count;
    uint64_t p = placeholder_count;
    // The sum is taken in 64 bits, so two large counts cannot wrap to a small one and pass. This
    // bound also protects the copies into the table's arrays further down.
    if (n + p > table->capacity)
        return corrupt(table, "more rows than the table holds", count + placeholder_count);
    uint64_t rows_start = 4 * n + DIGEST;
    uint64_t rows_end = rows_start + (n + p) * table->entry_size;
    if (length < DIGEST || rows_end > length - DIGEST)
        return corrupt(table, "rows overrun the serialised header", count + placeholder_count);

    // Check every row before any of it is taken: bytes from disk must not reach the
    // assertions of the table or the cluster.
    auto maximum = static_cast<uint64_t>(sq_settings_get_integer(table->settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    const uint32_t *w = table->widths.width;
    const uint8_t *rows = part + rows_start;
    uint64_t data_end = 0;
    for (uint64_t k = 0; k < n + p; k++) {
        const uint8_t *r = rows + k * table->entry_size;
        uint32_t serialised = sq_cluster_chunklets_read_field(r, w[1]);
        uint32_t stored = sq_cluster_chunklets_read_field(r + table->position[1], w[2]);
        uint32_t flags = en_get_le32(r + table->position[3]);
        auto index = static_cast<uint32_t>(k);
        if (stored > maximum)
            return corrupt(table, "chunklet longer than the maximum chunklet length", index);
        if (k < n) {
            if ((flags & SQ_CHUNKLET_FLAG_COMPACTED) != 0)
                return corrupt(table, "row in use flagged as compacted", index);
            if ((flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0 && (flags & SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION) != 0)
                return corrupt(table, "row flagged compressed and skipped compression", index);
            if (serialised != 0 && serialised < 4)
                return corrupt(table, "element shorter than its length word", index);
            // Summed in 64 bits because sq_cluster_chunklets_recount later narrows each running
            // offset to 32 bits; the limit after the loop makes sure none of them is cut.
            data_end += serialised;
        } else if ((flags & (SQ_CHUNKLET_FLAG_COMPACTED | SQ_CHUNKLET_FLAG_CORRUPT)) !=
                   (SQ_CHUNKLET_FLAG_COMPACTED | SQ_CHUNKLET_FLAG_CORRUPT)) {
            return corrupt(table, "placeholder without its flags", index);
        }
    }
    if (data_end > 0xFFFFFFFF)
        return corrupt(table, "rows overrun a 32-bit body", count);

    memcpy(table->reference_counts, part, 4 * n);
    table->count = count;
    table->placeholder_count = placeholder_count;
    memcpy(table->rows, rows, n * table->entry_size);
    // Serialised placeholders come newest first, which is their order in memory as well. With
    // capacity 10 and 3 of them they fill slots 7 to 9, and the next placeholder goes into slot 6.
    memcpy(row(table, table->capacity - placeholder_count), rows + n * table->entry_size, p * table->entry_size);
    // Relies on zero_counts having run above and on table->count being set, since the tallies are
    // checked against it.
    sq_cluster_chunklets_recount(table);
    // The stored main digest is kept for the next write only when that write gives
    // the same bytes: a fill that is not zero (the writer always zeroes it) would be
    // written as zeros under a digest taken over the old fill.
    const uint8_t *fill = rows + (n + p) * table->entry_size;
    const uint8_t *fill_end = part + length - DIGEST;
    const bool zero_fill = std::all_of(fill, fill_end, [](uint8_t byte) { return byte == 0; });
    memcpy(table->main_digest, fill_end, DIGEST);
    table->main_digest_valid = zero_fill ? 1 : 0;
    // The running MD5 context has seen none of the loaded rows, so the first digest after a change
    // must hash them from the start.
    table->rows_hashed = 0;
    return nullptr;
}
