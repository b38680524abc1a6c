// Chunklet repair: good data for a row flagged corrupt (or a data placeholder whose
// element is missing), found elsewhere by the maintenance code, is written back into
// the same cluster under the same row, so every BLOB reference keeps pointing at it.
// A plain row is overwritten in place; a data placeholder first gets room at the end
// of the body; a compressed row is re-encoded by rebuilding the cluster in a separate
// cluster object that replaces this one's contents only when it is whole.
//
// Room is checked and the data's hash compared before anything moves, so a failed
// repair leaves the cluster as it was.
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
#include "hash/signature.h"
#include "log/log.h"

// sq_cluster_repair_chunklet does the actual repair, and the entry points after it turn other
// input into its form by decompressing a block or looking a row up by hash. It checks the data,
// finds a place for the element, writes it, and only then clears the corrupt flag and marks header
// and body modified. The row number is passed by pointer because moving a placeholder to the end
// changes it, so callers must go on with the value they get back. Helpers report failure as an
// errstack_t, which ends in repair_failed, so callers see just a bool.
static constexpr const char *AS_MODULE = "sq_cluster";

namespace {

// Reads the stored little-endian count, four bytes per row, so row 3 starts at byte 12. It does
// not consult the table's override fields, so an override value is not carried into a rewritten
// row as its real count.
uint32_t raw_reference_count(const sq_cluster_chunklets_t *table, uint32_t i) {
    uint32_t value;
    std::memcpy(&value, table->reference_counts + 4 * uwide(i), sizeof value);
    en_le4_to_nat4(&value);
    return value;
}

// Takes ownership of `error` and destroys it even when there is no log, so the caller must not use
// it afterwards.
void repair_failed(sq_cluster_t *cluster, log_t *log, errstack_t *error) {
    if (log != nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Failed to repair chunklet in cluster %u. %s",
                   sq_cluster_get_number(cluster), es_text(error, 3));
    }
    es_destroy(error);
}

// Makes room at the end of the body for data placeholder `*row`'s element of
// `size` bytes: the row moves to the last row and gets the element's extent.
errstack_t *make_room(sq_cluster_t *cluster, uint32_t *row, uint32_t size) {
    // Tested before the placeholder moves, so on this return both the table and the caller's row
    // number are unchanged.
    if (sq_cluster_get_free_bytes(cluster) < size) {
        return es_create(SQ_ERROR_RESOURCE_LIMIT,
                         "Cluster body %u does not have space to repair placeholder chunklet.",
                         sq_cluster_get_number(cluster));
    }
    // The current end of data becomes the element's offset. With an end of 1000 and a size of 104,
    // the row gets offset 1000 and the body length becomes 1104.
    const uint64_t end = sq_cluster_get_data_end(cluster);
    sq_cluster_header_move_placeholder_to_end(cluster->header, row);
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_chunklets_get(table, *row, &entry);
    // Replaces the count filled in by the getter with the stored one, because the whole entry is
    // written back below.
    entry.reference_count = raw_reference_count(table, *row);
    entry.body_offset = static_cast<uint32_t>(end);
    entry.serialised_length = size;
    sq_cluster_chunklets_update(table, *row, &entry);
    sq_cluster_set_body_length(cluster, end + size);
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    // The body is sized for the full maximum so that the caller can write the new element at its
    // offset. The element's bytes are not filled in here.
    sq_cluster_body_resize(cluster->body, cluster->max_body_size);
    return nullptr;
}

// Rebuilds the cluster with row `r` holding new data, compressed again or stored
// plain as an add decides; every other element is copied byte for byte.
errstack_t *rebuild_with_row(sq_cluster_t *cluster, log_t *log, uint32_t r, const void *data, uint32_t length) {
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    // The newly-corrupt mark is remembered and cleared up front, so that its earlier state can be
    // settled after the rebuild, whatever happens to it in between.
    const bool was_newly_corrupt = sq_cluster_chunklets_test_and_clear_newly_corrupt(table);
    sq_cluster_t *fresh = sq_cluster_create(sq_cluster_get_number(cluster), true, cluster->settings, cluster->states);
    sq_cluster_set_recorded_body_size(fresh, sq_cluster_get_recorded_body_size(cluster));

    const uint8_t *body = sq_cluster_body_get_bytes(cluster->body);
    const uint64_t buffer_length = sq_cluster_body_get_length(cluster->body);
    const uint32_t count = sq_cluster_get_chunklet_count(cluster);
    errstack_t *error = nullptr;
    // Rows are added in their existing order, so that row numbers held elsewhere keep their
    // meaning. The first error ends the loop while the cluster's own rows are still in place.
    for (uint32_t i = 0; i < count && error == nullptr; i++) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(table, i, &entry);
        const uint32_t references = raw_reference_count(table, i);
        if (i == r) {
            // The compressed flag is removed because the add chooses the encoding anew. The other
            // flags, the hash, the input length and the stored reference count carry over.
            if (!sq_cluster_add_stored_unchecked(fresh, SQ_CLUSTER_OWN_COMPRESSION, data, length, entry.input_length,
                                                 entry.hash.bytes, entry.flags & ~uint32_t(SQ_CHUNKLET_FLAG_COMPRESSED),
                                                 references)) {
                error = es_create(SQ_ERROR_INTERNAL, "Internal reference #44869596.");
            }
        } else if (uint64_t(entry.body_offset) + entry.serialised_length > buffer_length) {
            // The bound is computed in 64 bits so a damaged offset cannot wrap past it. In a
            // buffer of 1000 bytes, offset 900 with length 100 still fits, and length 101 ends the
            // rebuild.
            error = es_create(SQ_ERROR_CORRUPT, "Chunklet %u lies beyond the body of cluster %u.", i,
                              sq_cluster_get_number(cluster));
        } else if (!sq_cluster_add_element(fresh, body + entry.body_offset, entry.stored_length, entry.input_length,
                                           entry.serialised_length, entry.hash.bytes, entry.flags, references)) {
            error = es_create(SQ_ERROR_INTERNAL, "Internal reference #9435737A.");
        }
    }

    if (error == nullptr) {
        // What the copy would otherwise take from the fresh object: the header's
        // identity and pending writes, the added-byte counters, compacted placeholders
        // and an active reference-count override.
        sq_cluster_header_t *fresh_header = fresh->header;
        for (uint32_t j = 0; j < sq_cluster_get_placeholder_count(cluster); j++) {
            sq_cluster_chunklet_entry_t entry;
            sq_cluster_chunklets_get_placeholder(table, j, &entry);
            sq_cluster_header_add_placeholder(fresh_header, entry.stored_length, entry.input_length, entry.hash.bytes,
                                              entry.flags);
        }
        fresh_header->integrity_tag = cluster->header->integrity_tag;
        fresh_header->generation = cluster->header->generation;
        // These values have to be read before sq_cluster_copy, which replaces the contents they
        // come from.
        const uint8_t state = sq_cluster_header_get_modified(cluster->header);
        const bool override_active = table->override_active != 0;
        const uint32_t override_value = table->override_value;
        uint64_t pre = 0, post = 0;
        sq_cluster_get_added_bytes(cluster, &pre, &post);

        // Up to this call the rebuild has worked on the separate object, so an earlier error needs
        // no undoing of rows or body.
        error = sq_cluster_copy(cluster, log, fresh);
        if (error == nullptr) {
            // Puts back the writes that were already pending. sq_cluster_repair_chunklet adds the
            // header and body marks for the repair itself.
            sq_cluster_header_set_modified_raw(cluster->header, state);
            cluster->added_pre = pre;
            cluster->added_post = post;
            if (override_active) sq_cluster_chunklets_set_reference_override(table, override_value);
        }
    }
    // A mark that was not set before is cleared again, so the rebuild does not report new
    // corruption. One that was set is restored if the rebuild failed.
    if (!was_newly_corrupt) {
        sq_cluster_chunklets_test_and_clear_newly_corrupt(table);
    } else if (error != nullptr) {
        sq_cluster_chunklets_set_newly_corrupt(table, true);
    }
    sq_cluster_destroy(fresh);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return error;
}

// The data must be the row's chunklet: its digest equals the row's hash.
errstack_t *check_data(sq_cluster_t *cluster, uint32_t row, const void *data, uint32_t length) {
    // The signature is obtained from this context, so the context is released only after the
    // digest and its width have been used.
    sq_cluster_context_t *context = sq_cluster_context_create(cluster->settings);
    sg_instance *signature = sq_cluster_context_get_signature(context);
    uint8_t digest[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};
    sg_digest_buffer(signature, data, length, digest);
    const uint64_t width = sg_width(signature);
    // Only the signature's own width is compared, since the digest buffer is sized for the widest
    // hash.
    const bool same =
        std::memcmp(digest, sq_cluster_chunklets_get_hash(sq_cluster_get_chunklets(cluster), row), width) == 0;
    sq_cluster_context_destroy(context);
    if (same) return nullptr;
    return es_create(SQ_ERROR_CORRUPT, "Repair data does not match the hash of chunklet %u.", row);
}

}  // namespace

// Answers whether a repair would find room, without changing the cluster. Only a plain data
// placeholder needs extra space at the end of the body; other rows get yes at once, being
// overwritten in place or rebuilt. For comparison, the repair itself asks for the data length plus
// 4.
int sq_cluster_check_room(sq_cluster_t *cluster, uint32_t row, uint64_t element_size) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    TL_ASSERT(row < sq_cluster_chunklets_get_count(table), "Chunklet is out of bounds.");
    if (!sq_cluster_chunklets_is_data_placeholder(table, row) ||
        sq_cluster_chunklets_test_flags(table, row, SQ_CHUNKLET_FLAG_COMPRESSED)) {
        return SQ_CLUSTER_ROOM_YES;
    }
    if (sq_cluster_get_free_bytes(cluster) >= element_size) return SQ_CLUSTER_ROOM_YES;
    // Compaction can win back only what is not live. With a maximum of 1000, 50 bytes free and an
    // element of 104, 850 live bytes give 954 and compaction helps, while 900 give 1004 and it
    // cannot.
    if (cluster->max_body_size < element_size + sq_cluster_get_live_bytes(cluster)) return SQ_CLUSTER_ROOM_NONE;
    return SQ_CLUSTER_ROOM_AFTER_COMPACTION;
}

// `length` is the stored length without the 4-byte prefix, and `*row` may differ on return if the
// row was a placeholder.
bool sq_cluster_repair_chunklet(sq_cluster_t *cluster, log_t *log, uint32_t *row, const void *data,
                                uint32_t length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    TL_ASSERT(row != nullptr && *row < sq_cluster_chunklets_get_count(table), "Chunklet is out of bounds.");
    TL_ASSERT(length == sq_cluster_chunklets_get_stored_length(table, *row), "Length is different!");
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    const uint32_t flags = sq_cluster_chunklets_get_flags(table, *row);
    const bool compressed = (flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0;

    // Comes before any move or write, so data that does not match costs nothing but the log entry.
    errstack_t *error = check_data(cluster, *row, data, length);
    if (error != nullptr) {
        repair_failed(cluster, log, error);
        return false;
    }

    if (sq_cluster_chunklets_is_data_placeholder(table, *row)) {
        if (compressed) {
            // No room is reserved here because the rebuild gives the element its place when it
            // adds the row to the fresh cluster.
            sq_cluster_header_move_placeholder_to_end(cluster->header, row);
        } else {
            // The extra 4 bytes are for the length prefix written in front of the data.
            error = make_room(cluster, row, length + 4);
            if (error != nullptr) {
                repair_failed(cluster, log, error);
                return false;
            }
        }
    }

    if (compressed) {
        error = rebuild_with_row(cluster, log, *row, data, length);
        if (error != nullptr) {
            repair_failed(cluster, log, error);
            return false;
        }
        table = sq_cluster_get_chunklets(cluster);
    } else {
        // The overwrite must fill exactly the old extent, otherwise it would run into the next
        // element or leave old bytes behind. A placeholder has just been given this size by
        // make_room.
        TL_ASSERT(sq_cluster_chunklets_get_serialised_length(table, *row) == length + 4,
                  "Unexpected serialised length.");
        // Looked up only now, because make_room may have changed the row number, the offset and
        // the size of the body buffer.
        uint8_t *element = sq_cluster_body_get_data(cluster->body) + sq_cluster_chunklets_get_offset(table, *row);
        uint32_t prefix = length;
        // The prefix is little-endian on every platform, so a length of 100 is stored as the bytes
        // 64 00 00 00 in hexadecimal.
        en_nat4_to_le4(&prefix);
        std::memcpy(element, &prefix, 4);
        std::memcpy(element + 4, data, length);
    }

    // Cleared last, so a repair that fails on the way leaves the row marked corrupt.
    sq_cluster_header_set_flag(cluster->header, *row, SQ_CHUNKLET_FLAG_CORRUPT, false);
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY);
    // An earlier verification covered the old contents, so it no longer counts once the body has
    // changed.
    cluster->verified = 0;

    if (log != nullptr) {
        const uint32_t number = sq_cluster_get_number(cluster);
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Repaired chunklet in cluster %u.", number);
        if (sq_cluster_count_corrupt(cluster) == 0) {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Repaired all referenced chunklets in cluster %u.", number);
        }
    }
    return true;
}

// Accepts the element in compressed form. Decompressed, it holds the 4-byte prefix followed by the
// data, so the expected size is length + 4 and the data starts at scratch + 4.
bool sq_cluster_repair_chunklet_from_block(sq_cluster_t *cluster, log_t *log, uint32_t *row, const void *block,
                                           uint32_t block_size, uint32_t length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_context_t *context = sq_cluster_context_create(cluster->settings);
    uint8_t *scratch = sq_cluster_context_get_buffer(context);
    uwide out = 0;
    errstack_t *error = nullptr;
    if (block_size < 4) {
        error = es_create(SQ_ERROR_CORRUPT, "Compressed chunklet in cluster %u is corrupt.",
                          sq_cluster_get_number(cluster));
    } else {
        error = compress_buffer_decompress(block, block_size, scratch, sq_cluster_context_get_buffer_size(context),
                                           &out);
    }
    bool repaired = false;
    if (error != nullptr) {
        // A block that cannot be decompressed is dropped without a log entry, and so is one of the
        // wrong size. The caller learns of both only through the false result.
        es_destroy(error);
    } else if (out == uwide(length) + 4) {
        repaired = sq_cluster_repair_chunklet(cluster, log, row, scratch + 4, length);
    }
    // The scratch buffer belongs to the context and the repair reads from it, so the context must
    // outlive that call.
    sq_cluster_context_destroy(context);
    return repaired;
}

bool sq_cluster_repair_chunklet_compressed(sq_cluster_t *cluster, log_t *log, uint32_t *row, const void *block,
                                           uint32_t block_size, uint32_t length) {
    return sq_cluster_repair_chunklet_from_block(cluster, log, row, block, block_size, length);
}

// Finds the row by hash because compaction may have renumbered it since the caller last looked.
// Both `row` and `repaired` are written on every path, so neither may be null.
void sq_cluster_repair_by_hash(sq_cluster_t *cluster, log_t *log, uint32_t *row, const uint8_t *hash,
                               const void *data, uint32_t length, bool *repaired) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    const uint32_t found = sq_cluster_find_chunklet(cluster, hash);
    if (found == SQ_CLUSTER_NOT_FOUND) {
        if (log != nullptr) {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Failed to repair chunklet in cluster %u. The corrupt chunklet went missing after "
                       "compaction. Internal reference #%s.",
                       sq_cluster_get_number(cluster), "1CACE048");
        }
        *repaired = false;
        *row = SQ_CLUSTER_NOT_FOUND;
        return;
    }
    // A row that is present without the corrupt flag counts as repaired, and the supplied data is
    // not looked at.
    if (!sq_cluster_chunklets_test_flags(sq_cluster_get_chunklets(cluster), found, SQ_CHUNKLET_FLAG_CORRUPT)) {
        *repaired = true;
        *row = found;
        return;
    }
    // The repair works on a local copy because it may move the row. The caller gets the final
    // number on success and SQ_CLUSTER_NOT_FOUND on failure, even though the row still exists
    // then.
    uint32_t index = found;
    *repaired = sq_cluster_repair_chunklet(cluster, log, &index, data, length);
    *row = *repaired ? index : SQ_CLUSTER_NOT_FOUND;
}
