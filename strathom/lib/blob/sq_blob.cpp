/*
 * Keeps the working copy of one BLOB: its header, a window of its chunklets, and the store, space
 * record and lock behind them. Setters change the header in memory and mark it; sq_blob_save
 * writes the window, then the header, then flushes, and the first write creates the store.
 * Instances of the same BLOB share a record whose change count tells one of them, when it locks,
 * to reload its header. Helpers such as sq_blob_write_header rely on the caller holding the mutex,
 * which sq_blob_hold takes. sq_blob_update_flag shows the order for a stored BLOB: lock, change,
 * save, unlock.
 */
#include "blob/sq_blob.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_internal.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_map.h"
#include "blob/sq_blob_space.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "memory/block.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_blob";

namespace {

uint32_t tenure_threshold(const sq_blob_t *blob) {
    return static_cast<uint32_t>(sq_settings_get_integer(blob->settings, SQ_SETTINGS_BLOB_TENURE_THRESHOLD));
}

uint64_t window_count_of(const sq_blob_t *blob) { return sq_blob_chunklet_list_get_count(blob->window); }

// The two marks serve different checks: `header_modified` makes the next sq_blob_write_header
// write, and `unsaved` makes sq_blob_unlock assert until the change has been saved.
void mark_changed(sq_blob_t *blob) {
    blob->header_modified = 1;
    blob->unsaved = 1;
}

// Stores the two counts when either differs from the header's.
void store_counts(sq_blob_t *blob, uint32_t blob_count, uint32_t chunklet_count) {
    // Equal counts leave the header unmarked, so a saturated or tenured count that does not move
    // costs no header write.
    if (blob_count == blob->header->blob_references && chunklet_count == blob->header->chunklet_references)
        return;
    sq_blob_header_set_reference_counts(blob->header, blob_count, chunklet_count);
    mark_changed(blob);
}

// old + increment, saturated at `tenure` (also on 32-bit overflow).
uint32_t saturated_add(uint32_t old, uint32_t increment, uint32_t tenure) {
    // The sum is taken in 64 bits: 4294967290 + 10 would wrap to 4 in 32 bits and look like a
    // small count instead of saturating.
    const uint64_t sum = uint64_t{old} + increment;
    return sum > tenure ? tenure : static_cast<uint32_t>(sum);
}

// Called with 1 after the first write and -1 after a delete. The two cancel out only if the
// full-hash flag is the same at both times.
void count_blob(sq_blob_t *blob, log_t *log, int64_t delta) {
    if (sq_blob_header_test_flag(blob->header, SQ_BLOB_FLAG_FULL_HASH))
        sq_statistics_add_2(blob->statistics, log, SQ_STAT_DATA_BLOBS, delta, SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES,
                            delta);
    else
        sq_statistics_add(blob->statistics, log, SQ_STAT_DATA_BLOBS, delta);
}

// Takes the record's change count as seen after a lock and reloads the header when
// another holder changed the instance meanwhile.
errstack_t *check_changes(sq_blob_t *blob, log_t *log) {
    // The count is compared for equality only, so it does not matter how many changes were made in
    // between; one reload catches up with all of them.
    const uint32_t current = sq_blob_record_get_change_count(blob->record);
    if (current == blob->changes_seen)
        return nullptr;
    errstack_t *error = sq_blob_reload_unlocked(blob, log);
    // Updated on success only. After a failed reload the old count stays, so the next lock
    // attempts the reload again.
    if (error == nullptr)
        blob->changes_seen = sq_blob_record_get_change_count(blob->record);
    return error;
}

}  // namespace

// Creation sets the second mark last and sq_blob_destroy replaces both, so a half-built or
// destroyed BLOB is caught here.
void sq_blob_check(const sq_blob_t *blob) {
    TL_ASSERT(blob != nullptr, "BLOB is NULL.");
    TL_ASSERT(blob->magic1 == SQ_BLOB_MAGIC1, "BLOB mag1.");
    TL_ASSERT(blob->magic2 == SQ_BLOB_MAGIC2, "BLOB mag2.");
}

// Deletion leaves the object allocated until sq_blob_destroy, so calls that need a live BLOB test
// this separately from the marks.
void sq_blob_check_live(const sq_blob_t *blob) { TL_ASSERT(!blob->deleted, "BLOB is deleted."); }

// ---- Creation and end ---------------------------------------------------------------------

sq_blob_t *sq_blob_create(const sq_settings *settings, sq_statistics_t *statistics, sq_blob_space_t *space,
                          sq_blob_bplus_tree_t *sub_tree, sq_blob_header_t *header, sq_blob_store_t *store) {
    // The BLOB takes over `header` and `store`, which sq_blob_destroy disposes of. Settings,
    // statistics, space and sub-tree are borrowed and must outlive it.
    sq_blob_header_check(header);
    auto *blob = static_cast<sq_blob_t *>(mem_alloc(sizeof(sq_blob_t)));
    // Zeroing gives the starting state: not written, not deleted, nothing modified, no record and
    // no prepared write.
    memset(blob, 0, sizeof *blob);
    blob->magic1 = SQ_BLOB_MAGIC1;
    blob->settings = settings;
    blob->statistics = statistics;
    blob->header = header;
    // The entry width comes from the header, so flags that influence it must be set before this
    // point.
    const uint64_t hash_width = sq_blob_header_get_entry_hash_width(header, settings);
    blob->window_capacity = sq_blob_chunklet_list_batch_count(
        hash_width, 0, static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE)));
    blob->window = sq_blob_chunklet_list_create(
        hash_width, sq_blob_header_test_flag(header, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR));
    // A BLOB never needs more room than its chunklets: reserving the whole window
    // (ChunkletBufferSize, 1 MiB by default) for each small BLOB a restore opens or a
    // backup stores maps and unmaps that much per file. A stored BLOB reserves what it
    // holds; a new one grows its window as chunklets come and reserves the whole of it
    // only once it fills (see prepare_window).
    const uint64_t known =
        sq_blob_header_get_chunklet_count(header) + sq_blob_header_get_metadata_chunklet_count(header);
    // With 10 known chunklets and a window capacity of 500, room for 10 is reserved. With none
    // known, nothing is reserved here.
    if (known != 0)
        sq_blob_chunklet_list_set_capacity(blob->window, std::min(known, blob->window_capacity));
    blob->space = space;
    blob->sub_tree = sub_tree;
    blob->store = store;
    blob->tag_width = header->tag_width;
    // A tag width of 0 still allocates one byte, so `held_tag` is a real allocation that can be
    // freed like any other.
    blob->held_tag = static_cast<uint8_t *>(mem_alloc(blob->tag_width == 0 ? 1 : blob->tag_width));
    // `held_tag` is the tag under which the space record is referenced and locked. It is kept
    // apart from the header's tag because sq_blob_set_tag can change that one long before the
    // store follows.
    memcpy(blob->held_tag, header->tag, blob->tag_width);
    blob->lock_type = SQ_BLOB_LOCK_UNLOCKED;
    blob->map = sq_blob_map_create();
    tl_mutex_init(&blob->mutex, "BLOB struct mutex", TL_MUTEX_RANK_NONE);
    link_init(&blob->filter_link);
    blob->magic2 = SQ_BLOB_MAGIC2;
    return blob;
}

sq_blob_t *sq_blob_create_new(const sq_settings *settings, sq_statistics_t *statistics, log_t *log,
                              sq_blob_space_t *space, sq_blob_bplus_tree_t *sub_tree, uint64_t hash_width,
                              bool non_linear) {
    sq_blob_header_t *header = sq_blob_header_create(settings);
    // A hash width of 0 leaves the choice to the setting; any other width decides alone, and the
    // setting is not read.
    const bool full = hash_width > SQ_BLOB_CHUNKLET_MIN_HASH_WIDTH ||
                      (hash_width == 0 && sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_STORES_FULL_HASH) == 1);
    if (full)
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_FULL_HASH, true, log);
    if (non_linear)
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR, true, log);
    // All flags are set before sq_blob_create, which reads the header to shape the window. The
    // partial flag also lets sq_blob_save accept holes and makes early flushes use the zero tag.
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, true, log);
    return sq_blob_create(settings, statistics, space, sub_tree, header, nullptr);
}

sq_blob_t *sq_blob_open(const sq_settings *settings, sq_statistics_t *statistics, sq_blob_space_t *space,
                        sq_blob_record_t *record, uint32_t lock_type, sq_blob_bplus_tree_t *sub_tree,
                        sq_blob_header_t *header, sq_blob_store_t *store) {
    TL_ASSERT(sub_tree != nullptr, "NULL BLOB B+ tree object.");
    TL_ASSERT(space != nullptr, "NULL BLOB space object.");
    TL_ASSERT(record != nullptr, "NULL BLOB record.");
    TL_ASSERT(header != nullptr, "NULL BLOB BLOB header.");
    TL_ASSERT(store != nullptr, "NULL BLOB store object.");
    sq_blob_lock_check_type(lock_type);
    sq_blob_t *blob = sq_blob_create(settings, statistics, space, sub_tree, header, store);
    // The caller hands over one reference on `record` and, unless `lock_type` is unlocked, a lock
    // already taken. sq_blob_destroy gives both back.
    blob->record = record;
    blob->lock_type = lock_type;
    blob->written = 1;
    // Taken as the baseline: later locks reload the header only if the record's count has moved on
    // from here.
    blob->changes_seen = sq_blob_record_get_change_count(record);
    return blob;
}

void sq_blob_destroy(sq_blob_t *blob) {
    sq_blob_check(blob);
    TL_ASSERT(blob->header != nullptr, "NULL BLOB header object.");
    blob->magic1 = SQ_BLOB_DEAD1;
    sq_blob_map_destroy(blob->map);
    // A BLOB that was never written has no record, hence neither a lock nor a reference to return.
    if (blob->record != nullptr) {
        if (blob->lock_type != SQ_BLOB_LOCK_UNLOCKED)
            sq_blob_space_unlock(blob->space, blob->record, blob->held_tag, blob->lock_type);
        // The lock goes before the reference, and both need `held_tag`, so the tag is freed only
        // afterwards.
        sq_blob_space_release(blob->space, blob->record, blob->held_tag);
    }
    mem_free(blob->held_tag);
    // Covers a first write that was prepared but never carried out; sq_blob_write_header clears
    // the pointer when it uses one.
    sq_blob_prepared_discard(blob->prepared, blob->sub_tree != nullptr ? blob->sub_tree->log : nullptr);
    sq_blob_header_destroy(blob->header);
    if (blob->store != nullptr)
        sq_blob_store_close(blob->store);
    sq_blob_chunklet_list_destroy(blob->window);
    tl_mutex_deinit(&blob->mutex);
    blob->magic2 = SQ_BLOB_DEAD2;
    mem_free(blob);
}

// ---- Header reads ---------------------------------------------------------------------------

#define SQ_BLOB_READ(name, type, expression, live) \
    type name(sq_blob_t *blob) {                    \
        sq_blob_hold hold(blob);                       \
        if (live)                                   \
            sq_blob_check_live(blob);               \
        return expression;                          \
    }

// Each getter reads under the mutex, but the value can be out of date as soon as it returns. Those
// with `live` false also work on a deleted BLOB. sq_blob_copy_header returns a copy that the
// caller must destroy.
SQ_BLOB_READ(sq_blob_get_flags, uint32_t, blob->header->flags, false)
SQ_BLOB_READ(sq_blob_get_reference_count, uint32_t, blob->header->blob_references, true)
SQ_BLOB_READ(sq_blob_get_chunklet_reference_count, uint32_t, blob->header->chunklet_references, true)
SQ_BLOB_READ(sq_blob_get_serial_number, uint32_t, blob->header->serial, true)
SQ_BLOB_READ(sq_blob_get_length, uint64_t, blob->header->length, true)
SQ_BLOB_READ(sq_blob_get_chunklet_count, uint64_t, blob->header->chunklet_count, true)
SQ_BLOB_READ(sq_blob_get_metadata_chunklet_count, uint64_t, blob->header->metadata_chunklet_count, true)
SQ_BLOB_READ(sq_blob_get_metadata_length, uint64_t, blob->header->metadata_length, true)
SQ_BLOB_READ(sq_blob_get_non_linear_segment_count, uint64_t, blob->header->non_linear_segments, false)
SQ_BLOB_READ(sq_blob_get_sequence_number, uint64_t, blob->header->sequence, false)
SQ_BLOB_READ(sq_blob_get_unique_clusters, uint32_t, blob->header->unique_clusters, false)
SQ_BLOB_READ(sq_blob_get_lowest_cluster, uint32_t, blob->header->lowest_cluster, false)
SQ_BLOB_READ(sq_blob_get_highest_cluster, uint32_t, blob->header->highest_cluster, false)
SQ_BLOB_READ(sq_blob_get_tag_length, uint64_t, blob->tag_width, false)
SQ_BLOB_READ(sq_blob_is_written, bool, blob->written != 0, false)
SQ_BLOB_READ(sq_blob_is_deleted, bool, blob->deleted != 0, false)
SQ_BLOB_READ(sq_blob_get_lock_type, uint32_t, blob->lock_type, false)
SQ_BLOB_READ(sq_blob_get_sub_tree, sq_blob_bplus_tree_t *, blob->sub_tree, false)
SQ_BLOB_READ(sq_blob_copy_header, sq_blob_header_t *, sq_blob_header_copy(blob->header), false)
SQ_BLOB_READ(sq_blob_get_sub_tree_number, uint32_t, sq_blob_bplus_tree_get_number(blob->sub_tree), false)
SQ_BLOB_READ(sq_blob_sub_tree_is_corrupt, bool, sq_blob_bplus_tree_is_corrupt(blob->sub_tree), false)
SQ_BLOB_READ(sq_blob_get_hash_width, uint64_t, sq_blob_chunklet_list_get_hash_width(blob->window), false)
SQ_BLOB_READ(sq_blob_get_window_capacity, uint64_t, blob->window_capacity, false)
SQ_BLOB_READ(sq_blob_get_window_reserve, uint64_t, sq_blob_chunklet_list_get_capacity(blob->window), false)
SQ_BLOB_READ(sq_blob_get_window_start, uint64_t, blob->window_start, false)

#undef SQ_BLOB_READ

bool sq_blob_test_flag(sq_blob_t *blob, uint32_t flag) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    return sq_blob_header_test_flag(blob->header, flag);
}

void sq_blob_get_tag(sq_blob_t *blob, sq_blob_tag_t *tag) {
    sq_blob_hold hold(blob);
    // Gives the header's tag, which can differ from `held_tag` between sq_blob_set_tag and the
    // next header write.
    sq_blob_tag_set(tag, blob->header->tag, blob->tag_width);
}

uint64_t sq_blob_get_tag_prefix(sq_blob_t *blob) {
    sq_blob_hold hold(blob);
    uint64_t prefix = 0;
    // The first tag byte becomes the most significant, so prefixes compare as numbers in the byte
    // order of the tags. Short tags are padded with zeros: the bytes 12 34 (hex) give
    // 0x1234000000000000.
    for (uint64_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < blob->tag_width ? blob->header->tag[i] : 0);
    return prefix;
}

int64_t sq_blob_get_store_order(sq_blob_t *blob) {
    sq_blob_hold hold(blob);
    // -1 stands for a BLOB without a place in a store, either because it was never written or
    // because its store is gone after a delete.
    if (!blob->written || blob->store == nullptr)
        return -1;
    return static_cast<int64_t>(sq_blob_store_get_address(blob->store));
}

void sq_blob_flags_to_text(uint32_t flags, rope_t *rope) { sq_blob_header_flags_text(flags, rope); }

void sq_blob_print(sq_blob_t *blob, o_stream_t *stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                   uint32_t unique, bool verbose) {
    sq_blob_hold hold(blob);
    // A BLOB without a sub-tree is printed with number 0.
    const uint32_t number = blob->sub_tree != nullptr ? sq_blob_bplus_tree_get_number(blob->sub_tree) : 0;
    sq_blob_header_print(blob->header, stream, newly_added, lowest, highest, unique, number, verbose);
}

// The link is part of the BLOB's own memory, so it must be off every list before sq_blob_destroy
// frees the BLOB. The mutex is not taken here, so callers need their own protection for the list.
link_t *sq_blob_get_filter_link(sq_blob_t *blob) {
    sq_blob_check(blob);
    return &blob->filter_link;
}

// ---- Changes ----------------------------------------------------------------------------------

void sq_blob_set_flag(sq_blob_t *blob, log_t *log, uint32_t flag, bool value) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // Setting a flag to the value it already has leaves the BLOB unmarked, so a following save has
    // nothing to write.
    if (sq_blob_header_test_flag(blob->header, flag) == value)
        return;
    sq_blob_header_set_flag(blob->header, flag, value, log);
    mark_changed(blob);
}

void sq_blob_set_tag(sq_blob_t *blob, const void *tag) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // Changes the header only. The record reference moves to the new tag in sq_blob_write_header,
    // which for a written BLOB demands that it be unlocked by then.
    sq_blob_header_set_tag(blob->header, tag);
    mark_changed(blob);
}

void sq_blob_set_references(sq_blob_t *blob, log_t *log, uint32_t blob_count, uint32_t chunklet_count) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    const uint32_t tenure = tenure_threshold(blob);
    const uint32_t old = blob->header->blob_references;
    // The statistic counts BLOBs at or above the threshold, so only a crossing changes it. With a
    // threshold of 100, going from 99 to 100 adds one, 100 to 150 nothing, and 100 to 99 takes one
    // away.
    if (old < tenure && blob_count >= tenure)
        sq_statistics_add(blob->statistics, log, SQ_STAT_TENURE_BLOBS, 1);
    else if (old >= tenure && blob_count < tenure)
        sq_statistics_add(blob->statistics, log, SQ_STAT_TENURE_BLOBS, -1);
    store_counts(blob, blob_count, chunklet_count);
}

void sq_blob_add_references(sq_blob_t *blob, log_t *log, uint32_t blob_increment, uint32_t chunklet_increment) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    const uint32_t tenure = tenure_threshold(blob);
    const uint32_t old = blob->header->blob_references;
    // Counts stop at the threshold: 98 + 5 with a threshold of 100 gives 100. From then on
    // sq_blob_subtract_references leaves the count alone, since the true number is no longer
    // known.
    const uint32_t blobs = saturated_add(old, blob_increment, tenure);
    const uint32_t chunklets = saturated_add(blob->header->chunklet_references, chunklet_increment, tenure);
    // Adding can cross the threshold upwards only, so unlike sq_blob_set_references there is no
    // case that takes one away.
    if (old < tenure && blobs >= tenure)
        sq_statistics_add(blob->statistics, log, SQ_STAT_TENURE_BLOBS, 1);
    store_counts(blob, blobs, chunklets);
}

void sq_blob_subtract_references(sq_blob_t *blob, uint32_t blob_decrement, uint32_t chunklet_decrement) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    const uint32_t tenure = tenure_threshold(blob);
    uint32_t blobs = blob->header->blob_references;
    uint32_t chunklets = blob->header->chunklet_references;
    // Checked for tenured counts too, although those are not reduced below.
    TL_ASSERT(blob_decrement <= blobs, "Attempting to set BLOB reference count to less than zero [1].");
    TL_ASSERT(chunklet_decrement <= chunklets, "Attempting to set BLOB reference count to less than zero [2].");
    // Each count is judged on its own, so one may stay fixed while the other drops. A tenured BLOB
    // count never falls here, which is why the tenure statistic needs no update.
    if (blobs < tenure)
        blobs -= blob_decrement;
    if (chunklets < tenure)
        chunklets -= chunklet_decrement;
    store_counts(blob, blobs, chunklets);
}

void sq_blob_set_cluster_statistics(sq_blob_t *blob, log_t *log, uint32_t unique, uint32_t lowest,
                                    uint32_t highest) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    sq_blob_header_t *header = blob->header;
    if (header->unique_clusters != unique || header->lowest_cluster != lowest || header->highest_cluster != highest) {
        sq_blob_header_set_cluster_statistics(header, unique, lowest, highest);
        mark_changed(blob);
    }
    // Runs after the header update, because it reads the unique cluster count back from the
    // header.
    sq_statistics_add_fragmentation(blob->statistics, log, header->length, header->unique_clusters);
    // The flag records that this BLOB is part of the fragmentation statistics; sq_blob_delete
    // takes its share out only when it is set.
    if (!sq_blob_header_test_flag(header, SQ_BLOB_FLAG_NEW_STATS)) {
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_NEW_STATS, true, log);
        mark_changed(blob);
    }
}

void sq_blob_set_sequence_from_states(sq_blob_t *blob, sq_states *states) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    const uint64_t sequence = sq_states_next_blob_sequence(states);
    // The signed view rejects both 0 and values with the top bit set.
    TL_ASSERT(static_cast<int64_t>(sequence) > 0, "Invalid BLOB sequence number detected.");
    if (blob->header->sequence != sequence) {
        sq_blob_header_set_sequence(blob->header, sequence);
        mark_changed(blob);
    }
}

void sq_blob_next_sequence_tag(sq_blob_t *blob, uint8_t *tag) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    sq_blob_bplus_tree_next_sequence_tag(blob->sub_tree, tag);
}

// ---- Writing ----------------------------------------------------------------------------------

void sq_blob_note_change(sq_blob_t *blob) {
    // Tells other instances to reload, while storing the new count here keeps this instance from
    // reloading its own change. Without a written record there is nobody to tell.
    if (blob->written && blob->record != nullptr)
        blob->changes_seen = sq_blob_record_bump_change_count(blob->record);
}

void sq_blob_advance_window(sq_blob_t *blob) {
    // The window must hold chunklets that follow on from `window_start`. With start 1000 and 500
    // entries just written, it becomes an empty window starting at 1500.
    blob->window_start += sq_blob_chunklet_list_get_count(blob->window);
    sq_blob_chunklet_list_set_count(blob->window, 0);
    blob->chunklets_modified = 0;
}

errstack_t *sq_blob_write_header(sq_blob_t *blob, bool defer, bool force, log_t *log) {
    // An unwritten BLOB always goes on, since its first write must create the store even if no
    // setter was called.
    if (blob->written && !blob->header_modified && !force)
        return nullptr;
    sq_blob_header_t *header = blob->header;
    sq_blob_record_t *taken = nullptr;
    // Three cases follow: the same tag updates the header in place, a changed tag replaces it and
    // moves the record reference, and a BLOB not yet written gets its store.
    if (blob->written && sq_blob_tag_bytes_equal(header->tag, blob->held_tag, blob->tag_width)) {
        errstack_t *error = sq_blob_store_update_header(blob->store, header, defer, log);
        // A deferred write keeps the mark, so sq_blob_unlock asserts until sq_blob_save or a
        // header write that is not deferred clears it.
        blob->unsaved = defer ? 1 : 0;
        if (error != nullptr)
            return error;
    } else if (blob->written) {
        // The lock belongs to the old tag's record. Swapping the record under it would make a
        // later unlock act on a record that was never locked.
        TL_ASSERT(blob->lock_type == SQ_BLOB_LOCK_UNLOCKED, "Changing the tag of a locked BLOB.");
        blob->unsaved = 0;
        // The new record is referenced before the store changes, so a failure only has to drop it
        // again, with the old record and `held_tag` still in place.
        taken = sq_blob_space_reference(blob->space, header->tag);
        errstack_t *error = sq_blob_store_replace_header(blob->store, header, log);
        if (error != nullptr) {
            sq_blob_space_release(blob->space, taken, header->tag);
            return error;
        }
        // Must come before `held_tag` is overwritten below, because the old reference is returned
        // under the old tag.
        sq_blob_space_release(blob->space, blob->record, blob->held_tag);
    } else {
        TL_ASSERT(blob->store == nullptr, "Attempt to recreate BLOB store.");
        TL_ASSERT(blob->record == nullptr, "BLOB tag has a record, but not written to disk yet.");
        blob->unsaved = 0;
        taken = sq_blob_space_reference(blob->space, header->tag);
        // Whatever the window holds goes in together with the header; null says there are no
        // chunklets yet.
        const sq_blob_chunklet_list_t *first = window_count_of(blob) != 0 ? blob->window : nullptr;
        sq_blob_prepared_t *prepared = blob->prepared;
        // The prepared write is handed on and forgotten before the call, so neither a retry nor
        // sq_blob_destroy uses it a second time, whatever the result.
        blob->prepared = nullptr;
        bool left = false;
        errstack_t *error =
            sq_blob_bplus_tree_store_prepared(blob->sub_tree, header, first, prepared, log, &blob->store, &left);
        if (error != nullptr) {
            // Keeps what the sub-tree reported through `left` on failure, when the BLOB itself
            // still counts as not written.
            blob->record_left = left ? 1 : 0;
            sq_blob_space_release(blob->space, taken, header->tag);
            return error;
        }
        // The window's chunklets went in with the header, so the window moves on; otherwise the
        // next flush would write them again.
        sq_blob_advance_window(blob);
        count_blob(blob, log, 1);
    }
    // Null after an update in place, where record, tag and change count stay as they are.
    if (taken != nullptr) {
        memcpy(blob->held_tag, header->tag, blob->tag_width);
        blob->record = taken;
        blob->changes_seen = sq_blob_record_get_change_count(taken);
    }
    // The sub-tree gives the header the serial of the strand it now lives in.
    blob->written = 1;
    blob->header_modified = 0;
    return nullptr;
}

errstack_t *sq_blob_prepare_first_write(sq_blob_t *blob, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // A second call does nothing, and neither does a call after the first write, so callers need
    // not keep track.
    if (blob->written || blob->prepared != nullptr)
        return nullptr;
    const sq_blob_chunklet_list_t *first = window_count_of(blob) != 0 ? blob->window : nullptr;
    return sq_blob_bplus_tree_prepare(blob->sub_tree, blob->header, first, log, &blob->prepared);
}

bool sq_blob_set_commit_gate(sq_blob_t *blob, sq_blob_commit_gate_t gate, void *argument) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // The gate hangs on the prepared write, so sq_blob_prepare_first_write must have run first;
    // false tells the caller that nothing was attached.
    if (blob->written || blob->prepared == nullptr)
        return false;
    sq_blob_prepared_set_gate(blob->prepared, gate, argument);
    return true;
}

errstack_t *sq_blob_flush_chunklets(sq_blob_t *blob, log_t *log) {
    if (!blob->chunklets_modified)
        return nullptr;
    if (!blob->written) {
        errstack_t *error = nullptr;
        // A flush before the final save creates the store under the zero tag, while the real tag
        // waits in `saved`.
        if (sq_blob_header_test_flag(blob->header, SQ_BLOB_FLAG_PARTIAL)) {
            // A BLOB still being stored lives under the zero tag until its final save.
            uint8_t saved[SQ_BLOB_TAG_MAX];
            memcpy(saved, blob->header->tag, blob->tag_width);
            uint8_t zero[SQ_BLOB_TAG_MAX] = {};
            sq_blob_header_set_tag(blob->header, zero);
            error = sq_blob_write_header(blob, false, false, log);
            sq_blob_header_set_tag(blob->header, saved);
            // Restored after a failure as well. The mark makes the next sq_blob_write_header run;
            // it then finds a header tag that differs from the zero `held_tag` and takes the
            // replace path.
            blob->header_modified = 1;
        } else {
            error = sq_blob_write_header(blob, false, false, log);
        }
        if (error != nullptr)
            return error;
    }
    // After a first write just above, the window is already stored and empty, so this step applies
    // to BLOBs that were written before.
    if (blob->chunklets_modified && sq_blob_chunklet_list_get_count(blob->window) != 0) {
        errstack_t *error = sq_blob_store_write_chunklets(blob->store, blob->window_start, blob->window, log);
        if (error != nullptr)
            return error;
        sq_blob_advance_window(blob);
    }
    blob->chunklets_modified = 0;
    return nullptr;
}

errstack_t *sq_blob_flush_window(sq_blob_t *blob, log_t *log) {
    // Remembered before the flush, because a first write sets `written` and takes its change count
    // from the new record itself; only a BLOB stored earlier has to announce a change.
    const bool written = blob->written;
    errstack_t *error = sq_blob_flush_chunklets(blob, log);
    if (written)
        sq_blob_note_change(blob);
    return error;
}

namespace {

// Makes the BLOB's own changes durable: a shared flush of the sub-tree up to its last
// change, rather than up to everything other BLOBs changed since, which their own
// saves flush.
errstack_t *flush_own(sq_blob_t *blob, log_t *log) {
    if (blob->store == nullptr)
        return sq_blob_bplus_tree_flush(blob->sub_tree, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log);
    return sq_blob_store_flush(blob->store, log);
}

}  // namespace

errstack_t *sq_blob_save(sq_blob_t *blob, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // Cleared before any work, so sq_blob_unlock does not assert after a failed save and the
    // caller can still give the lock back.
    blob->unsaved = 0;
    if (blob->written && !blob->header_modified && !blob->chunklets_modified)
        return nullptr;
    // Holes are tolerated while a BLOB is partial or cancelled; any other must be complete before
    // it is saved.
    if (!sq_blob_header_test_flag(blob->header, SQ_BLOB_FLAG_PARTIAL) &&
        !sq_blob_header_test_flag(blob->header, SQ_BLOB_FLAG_CANCELLED))
        TL_ASSERT(!sq_blob_has_hole(blob), "BLOB has holes.");
    // The order matters: the chunklets come first and may create the store, the header then
    // describes what is stored, and the flush covers both. Each step is skipped once one has
    // failed.
    errstack_t *error = sq_blob_flush_chunklets(blob, log);
    if (error == nullptr)
        error = sq_blob_write_header(blob, false, false, log);
    if (error == nullptr)
        error = flush_own(blob, log);
    // Also done after an error, since some of the writes may have reached the store and other
    // instances must then reload.
    sq_blob_note_change(blob);
    return error;
}

errstack_t *sq_blob_update_header(sq_blob_t *blob, bool defer, bool force, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    TL_ASSERT(blob->written, "Attempt to update header for BLOB which was never written.");
    // This path writes no chunklets, so pending ones must be flushed first or the stored header
    // could describe chunklets that are not there.
    TL_ASSERT(!blob->chunklets_modified, "Attempt to update header for BLOB with modified chunklet list.");
    errstack_t *error = sq_blob_write_header(blob, defer, force, log);
    // A deferred update is left unflushed, and the caller has to see to its durability later.
    if (error == nullptr && !defer)
        error = flush_own(blob, log);
    sq_blob_note_change(blob);
    return error;
}

// ---- Reload, delete ---------------------------------------------------------------------------

errstack_t *sq_blob_reload_unlocked(sq_blob_t *blob, log_t *log) {
    TL_ASSERT(blob->header != nullptr, "NULL BLOB header object.");
    TL_ASSERT(blob->written, "Attempt to reload a BLOB that doesn't exist on disk.");
    sq_blob_check_live(blob);
    // Searches under the tag the stored BLOB is known by, not the header's, which may hold a new
    // tag that was never written.
    block_t key{blob->held_tag, blob->tag_width};
    sq_blob_bplus_tree_iterator_t *walk = nullptr;
    sq_blob_store_t *found = nullptr;
    errstack_t *error =
        sq_blob_bplus_tree_iterator_create(blob->sub_tree, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log, &walk);
    while (error == nullptr && !sq_blob_bplus_tree_iterator_at_end(walk)) {
        // Several BLOBs can share the tag; the serial number picks out this one.
        if (sq_blob_bplus_tree_iterator_get_serial(walk) == blob->header->serial) {
            error = sq_blob_bplus_tree_iterator_open_store(walk, log, &found);
            break;
        }
        error = sq_blob_bplus_tree_iterator_next(walk, log);
    }
    if (walk != nullptr)
        sq_blob_bplus_tree_iterator_destroy(walk);
    if (error != nullptr)
        return error;
    // The walk ended without a match. The old store and header are untouched at this point, so the
    // BLOB can still be destroyed normally.
    if (found == nullptr)
        return es_create(5, "BLOB has been deleted.");
    if (blob->store != nullptr) {
        // The new store takes over from the old one before that is closed, as afterwards there
        // would be nothing left to inherit from.
        sq_blob_store_inherit(found, blob->store);
        sq_blob_store_close(blob->store);
    }
    sq_blob_header_destroy(blob->header);
    blob->store = found;
    blob->header = sq_blob_store_copy_header(found);
    // Header changes that were not written are lost here: the old header was destroyed and the
    // stored one takes its place.
    blob->header_modified = 0;
    blob->changes_seen = sq_blob_record_get_change_count(blob->record);
    return nullptr;
}

errstack_t *sq_blob_reload(sq_blob_t *blob, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    return sq_blob_reload_unlocked(blob, log);
}

errstack_t *sq_blob_delete(sq_blob_t *blob, log_t *log) {
    sq_blob_hold hold(blob);
    sq_blob_check_live(blob);
    // Uses the header's length and cluster count, so it removes the amounts that the header holds
    // now.
    if (sq_blob_header_test_flag(blob->header, SQ_BLOB_FLAG_NEW_STATS))
        sq_statistics_remove_fragmentation(blob->statistics, log, blob->header->length,
                                           blob->header->unique_clusters);
    sq_blob_prepared_discard(blob->prepared, log);
    blob->prepared = nullptr;
    errstack_t *error = nullptr;
    if (blob->store != nullptr) {
        bool deleted = false;
        error = sq_blob_store_delete(blob->store, log, &deleted);
        // Cleared whether or not the delete worked, so sq_blob_destroy does not close the store
        // again.
        blob->store = nullptr;
        // With the store gone, its own flush is no longer available, so the sub-tree's data is
        // flushed instead.
        if (error == nullptr)
            error = sq_blob_bplus_tree_flush(blob->sub_tree, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log);
        sq_blob_note_change(blob);
        // Only a BLOB that had a store was counted by its first write, so only such a BLOB is
        // taken off the statistic, and only after a delete that succeeded.
        if (error == nullptr)
            count_blob(blob, log, -1);
    }
    // Set after a failure too: from here on the BLOB accepts only calls that do not require it to
    // be live, such as sq_blob_destroy.
    blob->deleted = 1;
    return error;
}

// ---- Locks ------------------------------------------------------------------------------------

errstack_t *sq_blob_lock(sq_blob_t *blob, log_t *log, uint32_t lock_type) {
    sq_blob_hold hold(blob);
    TL_ASSERT(blob->lock_type == SQ_BLOB_LOCK_UNLOCKED, "BLOB is already locked for %s.",
              sq_blob_lock_type_name(blob->lock_type));
    TL_ASSERT(lock_type != SQ_BLOB_LOCK_UNLOCKED, "lock_type indicate to unlock the BLOB, use unlock function.");
    sq_blob_check_live(blob);
    TL_ASSERT(blob->record != nullptr, "Locking a BLOB that is not written to disk yet.");
    // Copied because the mutex is released below, after which `held_tag` may no longer be read
    // without it.
    uint8_t tag[SQ_BLOB_TAG_MAX];
    memcpy(tag, blob->held_tag, blob->tag_width);
    sq_blob_record_t *record = blob->record;
    // Waiting for the lock can take long, and holding the mutex meanwhile would block every other
    // call on this BLOB. It is taken again before the BLOB's fields are touched.
    tl_mutex_unlock(&blob->mutex);
    sq_blob_space_lock(blob->space, record, tag, lock_type);
    tl_mutex_lock(&blob->mutex);
    blob->lock_type = lock_type;
    // Another holder may have changed the stored BLOB before this lock was granted, so the header
    // is brought up to date before the caller sees it.
    errstack_t *error = check_changes(blob, log);
    // A failed reload gives the lock back, so an error always means that the BLOB is not locked.
    if (error != nullptr) {
        sq_blob_space_unlock(blob->space, record, tag, lock_type);
        blob->lock_type = SQ_BLOB_LOCK_UNLOCKED;
    }
    return error;
}

errstack_t *sq_blob_try_lock(sq_blob_t *blob, log_t *log, uint32_t lock_type, bool *locked) {
    sq_blob_hold hold(blob);
    TL_ASSERT(lock_type != SQ_BLOB_LOCK_UNLOCKED, "lock_type indicate to unlock the BLOB, use unlock function.");
    TL_ASSERT(blob->lock_type == SQ_BLOB_LOCK_UNLOCKED, "BLOB is already locked for %s.",
              sq_blob_lock_type_name(blob->lock_type));
    TL_ASSERT(locked != nullptr, "NULL p_is_locked.");
    sq_blob_check_live(blob);
    TL_ASSERT(blob->written && blob->record != nullptr, "Locking a BLOB that is not written to disk yet.");
    *locked = sq_blob_space_try_lock(blob->space, blob->record, blob->held_tag, lock_type);
    // Not getting the lock is no error: the caller gets null and must look at `*locked`.
    if (!*locked)
        return nullptr;
    blob->lock_type = lock_type;
    errstack_t *error = check_changes(blob, log);
    if (error != nullptr) {
        sq_blob_space_unlock(blob->space, blob->record, blob->held_tag, lock_type);
        blob->lock_type = SQ_BLOB_LOCK_UNLOCKED;
        *locked = false;
    }
    return error;
}

errstack_t *sq_blob_change_lock(sq_blob_t *blob, log_t *log, uint32_t old_type, uint32_t new_type) {
    sq_blob_hold hold(blob);
    TL_ASSERT(old_type == blob->lock_type, "Lock type mismatch, expected \"%s\", got \"%s\".",
              sq_blob_lock_type_name(old_type), sq_blob_lock_type_name(blob->lock_type));
    TL_ASSERT(old_type != SQ_BLOB_LOCK_UNLOCKED, "old_lock_type indicates BLOB is not locked.");
    TL_ASSERT(new_type != SQ_BLOB_LOCK_UNLOCKED, "new_lock_type indicates to unlock the BLOB.");
    sq_blob_check_live(blob);
    uint8_t tag[SQ_BLOB_TAG_MAX];
    memcpy(tag, blob->held_tag, blob->tag_width);
    sq_blob_record_t *record = blob->record;
    tl_mutex_unlock(&blob->mutex);
    // The change is not atomic. Between the two calls another holder can take the lock and alter
    // the BLOB, so anything read under the old lock must be checked again.
    sq_blob_space_unlock(blob->space, record, tag, old_type);
    sq_blob_space_lock(blob->space, record, tag, new_type);
    tl_mutex_lock(&blob->mutex);
    blob->lock_type = new_type;
    // Unlike in sq_blob_lock, an error here leaves the BLOB locked with `new_type`, and the caller
    // still has to unlock it.
    return check_changes(blob, log);
}

void sq_blob_unlock(sq_blob_t *blob) {
    sq_blob_hold hold(blob);
    TL_ASSERT(!blob->unsaved, "Unlocking a BLOB with modification not being saved.");
    TL_ASSERT(blob->lock_type != SQ_BLOB_LOCK_UNLOCKED, "BLOB is not locked.");
    // Takes the count while the lock is still held, so the next lock reloads only if someone
    // changed the BLOB after this point.
    blob->changes_seen = sq_blob_record_get_change_count(blob->record);
    sq_blob_space_unlock(blob->space, blob->record, blob->held_tag, blob->lock_type);
    blob->lock_type = SQ_BLOB_LOCK_UNLOCKED;
}

// ---- Compare, quarantine ----------------------------------------------------------------------

errstack_t *sq_blob_compare(sq_blob_t *blob, sq_blob_t *other, log_t *log, bool *identical) {
    TL_ASSERT(identical != nullptr, "Parameter is NULL.");
    *identical = false;
    // Working on copies means the two mutexes are taken one after the other, never together, so
    // two threads comparing the same pair in opposite order cannot deadlock here.
    sq_blob_header_t *mine = sq_blob_copy_header(blob);
    sq_blob_header_t *theirs = sq_blob_copy_header(other);
    const bool same = sq_blob_header_same_blob(mine, theirs);
    const uint64_t count = mine->chunklet_count;
    TL_ASSERT(!same || count == theirs->chunklet_count, "BLOBs should have same chunklet count here.");
    sq_blob_header_destroy(mine);
    sq_blob_header_destroy(theirs);
    if (!same)
        return nullptr;
    // Matching headers are not enough, so the chunklets are compared pair by pair up to the first
    // difference. With no chunklets, matching headers alone make the BLOBs identical.
    for (uint64_t i = 0; i < count; ++i) {
        bool equal = false;
        errstack_t *error = sq_blob_compare_chunklet_pair(blob, other, i, log, &equal);
        if (error != nullptr)
            return error;
        // Returns null with `*identical` still false, because a difference is a result and not an
        // error.
        if (!equal)
            return nullptr;
    }
    *identical = true;
    return nullptr;
}

errstack_t *sq_blob_quarantine(tl_quarantine_event_t *event, sq_blob_t *blob, log_t *log) {
    sq_blob_hold hold(blob);
    errstack_t *error = sq_blob_header_quarantine(blob->header, event, "working copy", log);
    if (blob->store != nullptr) {
        // The store is attached even if attaching the header failed, so the event collects as much
        // as possible.
        error = es_keep_first(error, sq_blob_store_quarantine(event, blob->store, log));
    } else {
        // Two hex digits for each tag byte, and the terminator.
        char text[2 * SQ_BLOB_TAG_MAX + 1];
        sq_blob_tag_bytes_to_hex(blob->header->tag, blob->tag_width, text);
        rope_t *message = rope_create("");
        rope_printf(message,
                    "No BLOB store for %s -> BLOB has never been written to disk -> No disk blocks to attach.",
                    text);
        error = es_keep_first(error, tl_quarantine_event_attach(event, log, rope_get_string(message),
                                                                rope_get_string(message),
                                                                static_cast<uint32_t>(rope_get_length(message))));
        rope_destroy(message);
    }
    return error;
}

errstack_t *sq_blob_update_flag(sq_blob_t *blob, log_t *log, uint32_t flag, bool value) {
    // A first look without the BLOB lock saves locking and writing when nothing would change. This
    // function takes no hold itself, since each call below takes the mutex on its own.
    if (sq_blob_test_flag(blob, flag) == value)
        return nullptr;
    if (errstack_t *error = sq_blob_lock(blob, log, SQ_BLOB_LOCK_WRITE))
        return error;
    // The lock may have reloaded the header, so the flag is tested again inside; if another holder
    // has already set it, the save finds nothing to write.
    sq_blob_set_flag(blob, log, flag, value);
    // The unlock follows whether or not this succeeds, so the lock is not left behind on an error.
    errstack_t *error = sq_blob_save(blob, log);
    sq_blob_unlock(blob);
    return error;
}
