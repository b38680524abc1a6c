// Compaction and truncation: rows whose reference count fell to 0 give up their body
// space. Compaction rewrites a complete cluster with only the referenced elements,
// packed from offset 0 in their old order; truncation shortens an incomplete cluster
// whose unreferenced rows all sit at the end, without reading its body. Every dropped
// row becomes a top placeholder that keeps its hash, lengths and flags.
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "hash/signature.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_verify_references_online.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cluster";

namespace {

// Site reference of the body copy's out-of-memory error.
constexpr const char *kBodyCopyReference = "3F6A0C52";

uint64_t partial_hash_of(const uint8_t *hash) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | hash[i];
    return value;
}

sq_cluster_chunklets_t *table_of(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_chunklets(cluster->header);
}

// Suspect rows are judged by their count only when CompactChunkletsWithSuspectReferences is 1.
bool judge_suspects_by_count(const sq_cluster_t *cluster) {
    return sq_settings_get_integer(cluster->settings, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES) == 1;
}

// The count as stored: an active override is not what the row holds.
uint32_t stored_reference_count(const sq_cluster_chunklets_t *table, uint32_t i) {
    return en_get_le32(table->reference_counts + 4 * uwide(i));
}

// What a rewrite of the rows saved, for the statistics and the caller.
struct reclaim_tally {
    uint64_t rows = 0;
    uint64_t bytes = 0;
    uint64_t compressed_rows = 0;
    uint64_t compressed_bytes = 0;
    uint64_t compressed_input = 0;
};

// The old table before a rewrite, and the override that the header reset switches off.
struct old_rows {
    sq_cluster_chunklets_t *table = nullptr;
    uint32_t count = 0;
    uint32_t placeholders = 0;
    bool override_active = false;
    uint32_t override_value = 0;
};

old_rows take_old_rows(sq_cluster_t *cluster) {
    old_rows old;
    old.table = sq_cluster_chunklets_duplicate(table_of(cluster));
    old.count = sq_cluster_chunklets_get_count(old.table);
    old.placeholders = sq_cluster_chunklets_get_placeholder_count(old.table);
    old.override_active = old.table->override_active != 0;
    old.override_value = old.table->override_value;
    return old;
}

// Row i of the old table becomes a top placeholder.
void drop_row(sq_cluster_t *cluster, const sq_cluster_chunklet_entry_t &entry, reclaim_tally *tally) {
    sq_cluster_header_add_placeholder(cluster->header, entry.stored_length, entry.input_length, entry.hash.bytes,
                                      entry.flags);
    tally->rows += 1;
    tally->bytes += entry.serialised_length;
    if ((entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0) {
        tally->compressed_rows += 1;
        tally->compressed_bytes += entry.serialised_length;
        tally->compressed_input += uint64_t(entry.stored_length) + SQ_CLUSTER_ELEMENT_HEADER_SIZE;
    }
}

// A referenced row without data goes back at the current data end; false when its
// partial hash is present or the table is full.
bool re_add_data_placeholder(sq_cluster_t *cluster, const sq_cluster_chunklet_entry_t &entry) {
    if (sq_cluster_header_find_partial_hash(cluster->header, partial_hash_of(entry.hash.bytes)) !=
            SQ_CLUSTER_NOT_FOUND ||
        !sq_cluster_header_has_room(cluster->header, 1, false))
        return false;
    sq_cluster_header_add_data_placeholder(cluster->header, entry.stored_length, entry.input_length,
                                           static_cast<uint32_t>(sq_cluster_get_data_end(cluster)), entry.hash.bytes,
                                           entry.flags, entry.reference_count);
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    return true;
}

// The room test and row add of an append, without touching a body (an incomplete
// cluster's body stays on disk).
bool re_add_row(sq_cluster_t *cluster, const sq_cluster_chunklet_entry_t &entry) {
    TL_ASSERT(entry.stored_length <= cluster->max_chunklet_length, "Chunklet is bigger than maximum chunklet length.");
    if (sq_cluster_header_find_partial_hash(cluster->header, partial_hash_of(entry.hash.bytes)) !=
        SQ_CLUSTER_NOT_FOUND)
        return false;
    if (sq_cluster_get_free_bytes(cluster) < entry.serialised_length)
        return false;
    if (!sq_cluster_header_has_room(cluster->header, 1, false))
        return false;
    const uint64_t end = sq_cluster_get_data_end(cluster);
    sq_cluster_header_add(cluster->header, entry.stored_length, entry.input_length, static_cast<uint32_t>(end),
                          entry.serialised_length, entry.hash.bytes, entry.flags, entry.reference_count);
    cluster->body_length = end + entry.serialised_length;
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    return true;
}

// The old top placeholders go back below the ones just made, top slot first; then the
// old table is freed and an override that was active is switched on again.
void finish_rows(sq_cluster_t *cluster, old_rows *old) {
    sq_cluster_chunklet_entry_t entry;
    for (uint32_t j = 0; j < old->placeholders; ++j) {
        sq_cluster_chunklets_get_placeholder(old->table, j, &entry);
        sq_cluster_header_add_placeholder(cluster->header, entry.stored_length, entry.input_length, entry.hash.bytes,
                                          entry.flags);
    }
    sq_cluster_chunklets_destroy(old->table);
    old->table = nullptr;
    if (old->override_active)
        sq_cluster_chunklets_set_reference_override(table_of(cluster), old->override_value);
}

void reclaim_statistics(sq_statistics_t *statistics, log_t *log, const reclaim_tally &tally) {
    if (statistics == nullptr)
        return;
    sq_statistics_add_5(statistics, log, SQ_STAT_DELETED_CHUNKLETS, -int64_t(tally.rows), SQ_STAT_DELETED_BYTES,
                        -int64_t(tally.bytes), SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES, -int64_t(tally.compressed_input),
                        SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, -int64_t(tally.compressed_bytes),
                        SQ_STAT_COMPRESS_TOTAL_CHUNKLETS, -int64_t(tally.compressed_rows));
}

// Row i of the old table with its stored (not overridden) reference count.
void old_entry(const old_rows &old, uint32_t i, sq_cluster_chunklet_entry_t *entry) {
    sq_cluster_chunklets_get(old.table, i, entry);
    entry->reference_count = stored_reference_count(old.table, i);
}

// Whether `hash` is the hash of one of the header's top placeholders.
bool is_placeholder(const sq_cluster_t *cluster, const uint8_t *hash, uint64_t width) {
    const uint32_t count = sq_cluster_header_get_placeholder_count(cluster->header);
    sq_cluster_chunklet_entry_t entry;
    for (uint32_t j = 0; j < count; ++j) {
        sq_cluster_header_get_placeholder(cluster->header, j, &entry);
        if (memcmp(entry.hash.bytes, hash, width) == 0)
            return true;
    }
    return false;
}

// The stored element (u32 length, data) at `element` with `available` bytes, when it
// fits, hashed into `hash`.
bool hash_stored(const sq_cluster_t *cluster, sg_instance *signature, const uint8_t *element, uint64_t available,
                 uint8_t *hash) {
    if (available < 5)
        return false;
    const uint32_t length = en_get_le32(element);
    if (length == 0 || length > cluster->max_chunklet_length || uint64_t(length) + 4 > available)
        return false;
    sg_digest_buffer(signature, element + 4, length, hash);
    return true;
}

// The length of the element at `at` (its u32 length and data, or a compressed block),
// its chunklet hashed into `hash`; 0 when no whole element is there. Every length read
// is bounded by the body.
uint64_t element_at(const sq_cluster_t *cluster, sq_cluster_context_t *context, const uint8_t *body, uint64_t at,
                    uint64_t end, uint8_t *hash) {
    if (end - at < 5)
        return 0;
    sg_instance *signature = sq_cluster_context_get_signature(context);
    const uint8_t *element = body + at;
    if (en_get_le32(element) != 0xFFFFFFFFu) {
        if (!hash_stored(cluster, signature, element, end - at, hash))
            return 0;
        return uint64_t(en_get_le32(element)) + 4;
    }
    const uint8_t *block = element + 4;
    const uint64_t available = end - at - 4;
    compress_header header;
    errstack_t *error = compress_header_read(&header, block, available, true);
    if (error != nullptr) {
        es_destroy(error);
        return 0;
    }
    const uint64_t decompressed = compress_header_uncompressed_length(&header);
    const uint64_t block_size = COMPRESS_HEADER_SIZE + compress_header_compressed_length(&header);
    compress_header_retire(&header);
    uint8_t *scratch = sq_cluster_context_get_buffer(context);
    const uint64_t scratch_size = sq_cluster_context_get_buffer_size(context);
    if (decompressed > scratch_size || block_size > available || block_size > cluster->max_chunklet_length)
        return 0;
    uwide out = 0;
    error = compress_buffer_decompress(block, block_size, scratch, scratch_size, &out);
    if (error != nullptr) {
        es_destroy(error);
        return 0;
    }
    if (out != decompressed || !hash_stored(cluster, signature, scratch, out, hash))
        return 0;
    return block_size + 4;
}

// The length of the element at `at` when it holds one of the chunklets the header keeps
// as top placeholders, else 0.
uint64_t dropped_element(const sq_cluster_t *cluster, sq_cluster_context_t *context, const uint8_t *body,
                         uint64_t at, uint64_t end) {
    uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};
    const uint64_t length = element_at(cluster, context, body, at, end, hash);
    if (length == 0 || !is_placeholder(cluster, hash, sg_width(sq_cluster_context_get_signature(context))))
        return 0;
    return length;
}

bool is_padding(uint8_t byte) { return byte == SQ_CLUSTER_PAD_BYTE || byte == SQ_CLUSTER_COMPACT_FILL_BYTE; }

// Whether the `length` bytes of `body` from `at` on are whole elements of chunklets the
// header keeps as top placeholders, then padding only. `*context` is made when needed.
bool only_dropped_from(const sq_cluster_t *cluster, sq_cluster_context_t **context, const uint8_t *body,
                       uint64_t at, uint64_t length) {
    // The padding written after the last element (0xFE, or 0xFD left by a compaction).
    uint64_t data_end = length;
    while (data_end > at && is_padding(body[data_end - 1]))
        --data_end;
    bool dropped = true;
    while (dropped && at < data_end) {
        if (*context == nullptr)
            *context = sq_cluster_context_create(cluster->settings);
        const uint64_t element = dropped_element(cluster, *context, body, at, length);
        dropped = element != 0;
        at += element;
    }
    return dropped;
}

}  // namespace

bool sq_cluster_body_tail_was_dropped(const sq_cluster_t *cluster, const uint8_t *body, uint64_t length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    const uint64_t at = sq_cluster_get_data_end(cluster);
    if (length <= at)
        return false;
    sq_cluster_context_t *context = nullptr;
    const bool dropped = only_dropped_from(cluster, &context, body, at, length);
    if (context != nullptr)
        sq_cluster_context_destroy(context);
    return dropped;
}

bool sq_cluster_body_redo_rewrite(const sq_cluster_t *cluster, const uint8_t *body, uint64_t length, uint8_t *out,
                                  uint64_t out_length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    const uint64_t data_end = sq_cluster_get_data_end(cluster);
    if (data_end > out_length)
        return false;
    sq_cluster_context_t *context = sq_cluster_context_create(cluster->settings);
    const uint64_t width = sg_width(sq_cluster_context_get_signature(context));
    const sq_cluster_chunklets_t *table = table_of(cluster);
    const uint32_t count = sq_cluster_header_get_count(cluster->header);
    memset(out, SQ_CLUSTER_PAD_BYTE, out_length);
    uint64_t at = 0;
    bool found = true;
    for (uint32_t i = 0; found && i < count; ++i) {
        if (sq_cluster_chunklets_is_data_placeholder(table, i))
            continue;
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(table, i, &entry);
        found = false;
        // The row's element, after any of chunklets the rewrite dropped.
        while (!found && at < length) {
            uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};
            const uint64_t element = element_at(cluster, context, body, at, length, hash);
            if (element == 0)
                break;
            if (memcmp(hash, entry.hash.bytes, width) == 0) {
                if (element != entry.serialised_length || uint64_t(entry.body_offset) + element > data_end)
                    break;
                memcpy(out + entry.body_offset, body + at, element);
                found = true;
            } else if (!is_placeholder(cluster, hash, width)) {
                break;
            }
            at += element;
        }
    }
    found = found && only_dropped_from(cluster, &context, body, at, length);
    sq_cluster_context_destroy(context);
    return found;
}

uint64_t sq_cluster_cut_point(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    if (!sq_cluster_is_truncatable(cluster))
        return UINT64_MAX;
    const uint32_t count = sq_cluster_header_get_count(cluster->header);
    const sq_cluster_chunklets_t *table = table_of(cluster);
    for (uint32_t i = 0; i < count; ++i)
        if (!sq_cluster_header_is_referenced(cluster->header, i))
            return sq_cluster_chunklets_get_offset(table, i);
    return UINT64_MAX;
}

errstack_t *sq_cluster_compact(sq_cluster_t *cluster, sq_statistics_t *statistics, uint64_t *reclaimed,
                               log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cannot compact an incomplete cluster.");
    sq_cluster_body_t *copy = nullptr;
    errstack_t *error = sq_cluster_body_duplicate(cluster->body, log, kBodyCopyReference, &copy);
    if (error != nullptr)
        return error;
    old_rows old = take_old_rows(cluster);
    const bool newly_corrupt = sq_cluster_chunklets_test_and_clear_newly_corrupt(old.table);
    const uint64_t recorded = cluster->recorded_body_size;

    sq_cluster_header_clear(cluster->header);
    cluster->body_length = 0;
    uint8_t *data = sq_cluster_body_get_data(cluster->body);
    if (data != nullptr)
        memset(data, SQ_CLUSTER_COMPACT_FILL_BYTE, sq_cluster_body_get_length(cluster->body));

    const bool judge = judge_suspects_by_count(cluster);
    const uint8_t *old_body = sq_cluster_body_get_bytes(copy);
    reclaim_tally tally;
    sq_cluster_chunklet_entry_t entry;
    for (uint32_t i = 0; i < old.count; ++i) {
        old_entry(old, i, &entry);
        if (!sq_cluster_chunklets_is_referenced(old.table, i, judge)) {
            drop_row(cluster, entry, &tally);
        } else if (!sq_cluster_chunklets_is_data_placeholder(old.table, i)) {
            const bool added = sq_cluster_add_element(cluster, old_body + entry.body_offset, entry.stored_length,
                                                      entry.input_length, entry.serialised_length, entry.hash.bytes,
                                                      entry.flags, entry.reference_count);
            TL_ASSERT(added, "Can't re-add chunklet.");
        } else {
            const bool added = re_add_data_placeholder(cluster, entry);
            TL_ASSERT(added, "Failed to add placeholder chunklet.");
        }
    }
    finish_rows(cluster, &old);
    sq_cluster_chunklets_set_newly_corrupt(table_of(cluster), newly_corrupt);
    sq_cluster_body_destroy(copy);

    cluster->recorded_body_size = recorded;
    // A body already on disk is rewritten as a whole.
    sq_cluster_mark_modified(cluster, recorded != 0 ? SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY |
                                                          SQ_CLUSTER_MODIFIED_BODY_REWRITTEN
                                                    : SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY);
    reclaim_statistics(statistics, log, tally);
    if (reclaimed != nullptr)
        *reclaimed = tally.bytes;
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    return nullptr;
}

void sq_cluster_truncate(sq_cluster_t *cluster, sq_statistics_t *statistics, uint64_t *reclaimed, log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(sq_cluster_is_truncatable(cluster), "Not truncation.");
    TL_ASSERT(!sq_cluster_is_complete(cluster), "Cluster is complete.");
    old_rows old = take_old_rows(cluster);
    const uint64_t recorded = cluster->recorded_body_size;
    sq_cluster_header_clear(cluster->header);
    cluster->body_length = 0;

    const bool judge = judge_suspects_by_count(cluster);
    bool dropped_before = false;
    reclaim_tally tally;
    sq_cluster_chunklet_entry_t entry;
    for (uint32_t i = 0; i < old.count; ++i) {
        old_entry(old, i, &entry);
        if (!sq_cluster_chunklets_is_referenced(old.table, i, judge)) {
            dropped_before = true;
            drop_row(cluster, entry, &tally);
            continue;
        }
        TL_ASSERT(!dropped_before, "Cluster cannot be truncated!");
        // The kept rows form a prefix, so they keep their body offsets.
        if (sq_cluster_chunklets_is_data_placeholder(old.table, i)) {
            sq_cluster_header_add_data_placeholder(cluster->header, entry.stored_length, entry.input_length,
                                                   static_cast<uint32_t>(sq_cluster_get_data_end(cluster)),
                                                   entry.hash.bytes, entry.flags, entry.reference_count);
        } else {
            const bool added = re_add_row(cluster, entry);
            TL_ASSERT(added, "Can't re-add chunklet!");
        }
    }
    finish_rows(cluster, &old);
    cluster->recorded_body_size = recorded;
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    reclaim_statistics(statistics, log, tally);
    if (reclaimed != nullptr)
        *reclaimed = tally.bytes;
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
}

errstack_t *sq_cluster_compact_or_truncate(sq_cluster_t *cluster, sq_statistics_t *statistics, uint64_t *reclaimed,
                                           log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    if (sq_cluster_is_complete(cluster))
        return sq_cluster_compact(cluster, statistics, reclaimed, log);
    // Without its body an incomplete cluster can only lose unreferenced rows at its end.
    TL_ASSERT(sq_cluster_is_truncatable(cluster), "Cannot truncate.");
    sq_cluster_truncate(cluster, statistics, reclaimed, log);
    return nullptr;
}

bool sq_cluster_is_truncatable(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    if ((sq_cluster_header_get_modified(cluster->header) & SQ_CLUSTER_MODIFIED_BODY) != 0)
        return false;
    const uint32_t count = sq_cluster_header_get_count(cluster->header);
    bool unreferenced_seen = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!sq_cluster_header_is_referenced(cluster->header, i))
            unreferenced_seen = true;
        else if (unreferenced_seen)
            return false;
    }
    return unreferenced_seen;
}

bool sq_cluster_must_defer_compaction(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return sq_cluster_chunklets_get_recount_count(table_of(cluster)) > 0 &&
           sq_verify_references_online_is_busy(cluster->states);
}
