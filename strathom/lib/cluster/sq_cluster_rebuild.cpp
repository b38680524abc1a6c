// Header reconstruction from the body: verification of a complete cluster and, when
// it finds corruption, a rebuild of the header from what the body really holds.
//
// The body is parsed as a run of elements from offset 0; where parsing breaks, the
// scan restarts at compressed-element markers, then at the offsets the old header
// remembered, and finally reads stored elements backwards from the end of each gap
// nobody explained. Every element found is hashed and becomes a row; rows are then
// matched with the old header by full hash (reference counts, flags, input lengths),
// the body is packed to close holes, and referenced old rows whose data was not found
// become data placeholders for a later repair.
//
// Everything read from the body is bounded before use: a damaged or hostile body is
// reported as SQ_ERROR_CORRUPT, never an over-read or an assertion.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "bits/tl_bitmap.h"
#include "blob/sq_meta_data.h"
#include "blob/sq_meta_data_array.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "hash/sf_md5.h"
#include "containers/tl_range_list.h"
#include "engine/sq_statistics.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/block.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "text/tl_scanner.h"

static constexpr const char *AS_MODULE = "sq_cluster";

namespace {

constexpr uint32_t MARKER = 0xFFFFFFFF;
constexpr const char *MISSING_TEXT = "BLOB or chunklet data is missing or corrupt.";

// One rebuild: the cluster, its old header and the new one being filled, the
// context's scratch and signature instance, and the bitmap of old rows found.
struct rebuild_t {
    sq_cluster_t *cluster;
    sq_cluster_header_t *old_header;
    sq_cluster_header_t *new_header;  // the cluster's header while the scan runs
    sg_instance *signature;
    uint8_t *scratch;
    uint64_t scratch_size;
    log_t *log;
    tl_bitmap_t *found_old;  // one bit per old row (at least one bit)
    sq_cluster_rebuild_counts_t *counts;
    sq_statistics_t *statistics;
    const uint8_t *body;  // the body buffer
    uint64_t length;      // its length L
    uint32_t max_chunklet;
    uint32_t tenure;
    uint64_t max_body_size;
    uint64_t scanned_bytes;  // serialised bytes of the rows added so far
    bool body_changed;
};

// The error form of every scan failure: code 6, "<text>. Internal reference <ref>.",
// then the common closing entry.
errstack_t *scan_error(const char *text, const char *reference) {
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "%s. Internal reference %s.", text, reference);
    es_push(error, "%s", MISSING_TEXT);
    return error;
}

void rebuild_warning(log_t *log, const char *format, ...) TL_PRINTF(2, 3);
void rebuild_warning(log_t *log, const char *format, ...) {
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    log_vprintf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, format, args);
    va_end(args);
}

void hash_to_hex(const uint8_t *hash, uint64_t width, char *text) {
    static const char digits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < width; i++) {
        text[2 * i] = digits[hash[i] >> 4];
        text[2 * i + 1] = digits[hash[i] & 0xF];
    }
    text[2 * width] = '\0';
}

// Input length of a meta data chunklet: the lengths of its records that are new input
// (flag byte 0). A chunklet that passes the validation but cannot be loaded is taken
// as ordinary data (`*is_meta` false) rather than stopping the process.
uint32_t meta_input_length(const uint8_t *data, uint32_t length, bool *is_meta) {
    sq_meta_data_array_t *array = sq_meta_data_array_create();
    errstack_t *error = sq_meta_data_array_load(array, data, length);
    uint64_t sum = 0;
    if (error != nullptr) {
        es_destroy(error);
        *is_meta = false;
    } else {
        *is_meta = true;
        for (uwide i = 0; i < sq_meta_data_array_get_count(array); i++) {
            const sq_meta_data_t *record = sq_meta_data_array_get(array, i);
            if (sq_meta_data_get_flag(record) == 0) sum += sq_meta_data_get_length(record);
        }
    }
    sq_meta_data_array_destroy(array);
    // The records lie inside the chunklet, so their lengths never exceed it.
    return static_cast<uint32_t>(std::min<uint64_t>(sum, length));
}

// A stored element at `element` (body offset `offset`) with `available` bytes behind
// it; `serialised` and `flags` are those of the row it becomes. Adds the row to the
// new header (tenured: the real count is unknown until merged).
errstack_t *scan_stored(rebuild_t *r, const uint8_t *element, uint64_t offset, uint64_t available,
                        uint64_t serialised, uint32_t flags) {
    if (available < 5) return scan_error("Not enough data for element header", "#400BFE3A");
    const uint32_t length = en_get_le32(element);
    if (length == 0 || available < uint64_t(length) + 4 || length > r->max_chunklet) {
        return scan_error("Chunklet data not fully contained in body", "#7011AE5A");
    }
    const uint8_t *data = element + 4;
    uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};
    sg_digest_buffer(r->signature, data, length, hash);

    uint32_t input_length = length;
    flags |= SQ_CHUNKLET_FLAG_RECONSTRUCTED;
    if (sq_meta_data_validate(data, length)) {
        bool is_meta = false;
        const uint32_t meta_length = meta_input_length(data, length, &is_meta);
        if (is_meta) {
            input_length = meta_length;
            flags |= SQ_CHUNKLET_FLAG_META_DATA;
        }
    }

    const bool room = sq_cluster_header_has_room(r->new_header, 1, false) &&
                      r->scanned_bytes + serialised <= r->max_body_size;
    if (room && sq_cluster_header_find_partial_hash(r->new_header, en_get_le64(hash)) == SQ_CLUSTER_NOT_FOUND) {
        sq_cluster_header_add(r->new_header, length, input_length, static_cast<uint32_t>(offset),
                              static_cast<uint32_t>(serialised), hash, flags, r->tenure);
        r->scanned_bytes += serialised;
        return nullptr;
    }
    if (!room) {
        char text[2 * SQ_CHUNKLET_HASH_MAX_WIDTH + 1];
        hash_to_hex(hash, sg_width(r->signature), text);
        rebuild_warning(r->log, "Cluster %u is too full to add chunklet with hash %s.",
                        sq_cluster_get_number(r->cluster), text);
    }
    return scan_error("Cluster header is full", "#39A2FFCA");
}

// A compressed element at body offset `offset` with `available` bytes (marker
// included). `*element_length` is 4 + the block size.
errstack_t *scan_compressed(rebuild_t *r, uint64_t offset, uint64_t available, uint64_t *element_length) {
    if (available < 4) return scan_error("Not enough data for element header", "#111ACBE3");
    const uint8_t *block = r->body + offset + 4;
    const uint64_t block_available = available - 4;
    const uint32_t number = sq_cluster_get_number(r->cluster);

    compress_header header;
    errstack_t *error = compress_header_read(&header, block, block_available, true);
    if (error != nullptr) {
        es_push(error, "Internal reference #AA95791D.");
        es_push(error, "%s", MISSING_TEXT);
        es_set_code(error, SQ_ERROR_CORRUPT);
        return error;
    }
    const uint64_t decompressed = compress_header_uncompressed_length(&header);
    const uint64_t block_size = COMPRESS_HEADER_SIZE + compress_header_compressed_length(&header);
    compress_header_retire(&header);

    // A block that claims more than one chunklet element, or that could not have been
    // written for one, is damage: it must not reach the scratch buffer or a row field.
    if (decompressed > r->scratch_size || block_size > r->max_chunklet) {
        error = es_create(SQ_ERROR_CORRUPT, "Internal reference #AA95791D.");
        es_push(error, "Compressed chunklet in cluster %u is corrupt.", number);
        es_push(error, "%s", MISSING_TEXT);
        return error;
    }

    uwide out = 0;
    error = compress_buffer_decompress(block, block_size, r->scratch, r->scratch_size, &out);
    if (error != nullptr) {
        const int32_t code = es_get_code(error);
        if (code == COMPRESS_ERROR_CORRUPT || code == COMPRESS_ERROR_DECOMPRESS || code == COMPRESS_ERROR_HEADER ||
            code == COMPRESS_ERROR_DESTINATION) {
            es_push(error, "Compressed chunklet in cluster %u is corrupt.", number);
            es_push(error, "%s", MISSING_TEXT);
            es_set_code(error, SQ_ERROR_CORRUPT);
            std::memset(r->scratch, 0, r->scratch_size);
        }
        return error;  // any other code (an algorithm this build cannot decode) abandons the rebuild
    }
    if (out != decompressed) {
        error = es_create(SQ_ERROR_CORRUPT, "Compressed chunklet in cluster %u is corrupt.", number);
        es_push(error, "%s", MISSING_TEXT);
        return error;
    }
    error = scan_stored(r, r->scratch, offset, decompressed, block_size + 4, SQ_CHUNKLET_FLAG_COMPRESSED);
    if (error == nullptr) *element_length = block_size + 4;
    return error;
}

// Parses elements from `a` towards `b`, the last `padding` bytes being padding.
// Returns where it stopped: the start of the element that failed, or the offset it
// reached. The parse's own error (if any) is kept in `*first` unless one is there.
uint64_t scan_parse(rebuild_t *r, uint64_t a, uint64_t b, uint64_t padding, errstack_t **first) {
    if (b < padding || a >= b - padding) return a;
    const uint64_t end = b - padding;
    while (b - a > 3) {
        const uint32_t h = en_get_le32(r->body + a);
        uint64_t element_length = 0;
        errstack_t *error;
        if (h == MARKER) {
            error = scan_compressed(r, a, b - a, &element_length);
        } else if (h > r->max_chunklet) {
            error = scan_error("Not enough data for chunklet data", "#44B4397D");
        } else {
            error = scan_stored(r, r->body + a, a, b - a, uint64_t(h) + 4, 0);
            element_length = uint64_t(h) + 4;
        }
        if (error != nullptr) {
            *first = es_keep_first(*first, error);
            return a;
        }
        r->counts->found += 1;
        a += element_length;
        if (a >= end) break;
    }
    return a;
}

// Reads stored elements backwards from the end of the gap [s, e): an element of k
// data bytes ends where the next one (or the gap) begins.
errstack_t *scan_backward(rebuild_t *r, uint64_t s, uint64_t e) {
    if (e < s + 5) return nullptr;
    int64_t c = int64_t(e) - 5;
    uint64_t k = 1;
    while (c >= int64_t(s) && k <= r->max_chunklet) {
        if (en_get_le32(r->body + c) == k) {
            errstack_t *error = scan_stored(r, r->body + c, uint64_t(c), k + 4, k + 4, 0);
            if (error != nullptr) return error;
            r->counts->found += 1;
            r->body_changed = true;
            c -= 4;
            k = 0;
        }
        c -= 1;
        k += 1;
    }
    if (k > 1) return scan_error("Data did not get allocated to a chunklet", "#F27EAD1A");
    return nullptr;
}

// Gaps are kept as inclusive ranges in the range list; these take half-open ones.
void gap_add(tl_range_list_t *list, uint64_t s, uint64_t e) {
    if (e > s) tl_range_list_add(list, static_cast<uint32_t>(s), static_cast<uint32_t>(e - 1));
}
void gap_remove(tl_range_list_t *list, uint64_t s, uint64_t e) {
    if (e > s) tl_range_list_remove(list, static_cast<uint32_t>(s), static_cast<uint32_t>(e - 1));
}
std::vector<std::pair<uint64_t, uint64_t>> gap_ranges(const tl_range_list_t *list) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    low_rbtree_node *iterator = nullptr;
    tl_range_list_find(list, 0, &iterator);
    uint32_t first = 0, last = 0;
    while (tl_range_list_next(list, &iterator, &first, &last)) ranges.emplace_back(first, uint64_t(last) + 1);
    return ranges;
}

// Scans the whole body buffer, adding every element found to the new header.
errstack_t *scan_body(rebuild_t *r) {
    const uint64_t length = r->length;
    uint64_t padding = 0;
    while (padding < length && r->body[length - 1 - padding] == SQ_CLUSTER_PAD_BYTE) padding++;
    const uint64_t data_end = length - padding;
    errstack_t *first = nullptr;

    // Linear parse, then restart at every compressed-element marker after a break.
    uint64_t x = scan_parse(r, 0, length, padding, &first);
    tl_range_list_t *gaps = tl_range_list_create();
    if (x < data_end) {
        static const uint8_t marker_bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        block_t needle = {const_cast<uint8_t *>(marker_bytes), sizeof marker_bytes};
        tl_scanner_t *scanner = tl_scanner_create_auto(&needle, 1);
        block_t haystack = {const_cast<uint8_t *>(r->body), length};
        uint64_t gap_start = x;
        uint64_t search = x;
        while (search < data_end) {
            tl_scanner_match_t match = {};
            const uint64_t m = tl_scanner_find_one(scanner, &haystack, length, search, &match) ? match.position : length;
            gap_add(gaps, gap_start, m);
            if (m >= data_end) break;
            const uint64_t y = scan_parse(r, m, length, padding, &first);
            if (y == m) {
                search = m + 1;  // nothing parsed here: the gap goes on
            } else {
                gap_start = y;
                search = y;
            }
        }
        tl_scanner_destroy(scanner);
    }

    // (A pass for meta data chunklets would come here: a stored meta data chunklet is
    // an ordinary stored element and is found by the passes around it.)
    tl_range_list_t *remaining = tl_range_list_duplicate(gaps);

    // Old-offset pass: parse at the offsets the old header knew inside each gap.
    const sq_cluster_chunklets_t *old_table = sq_cluster_header_get_chunklets(r->old_header);
    const uint32_t old_count = sq_cluster_header_get_count(r->old_header);
    for (const auto &[s, e] : gap_ranges(gaps)) {
        const uint64_t range_padding = e == length ? padding : 0;
        uint32_t k = 0;
        uint64_t t = s;
        while (t < e) {
            uint64_t w = e;
            for (; k < old_count; k++) {
                const uint64_t o = sq_cluster_chunklets_get_offset(old_table, k);
                const uint64_t z = sq_cluster_chunklets_get_serialised_length(old_table, k);
                if (o >= e) break;
                if (o >= t && z > 0 && o + z <= e) {
                    w = o;
                    break;
                }
            }
            if (w >= e) break;
            const uint64_t y = scan_parse(r, w, e, range_padding, &first);
            gap_remove(remaining, w, y);
            t = y > w ? y : w + 1;
        }
    }

    // Backward pass over what is still unexplained.
    for (const auto &[s, e] : gap_ranges(remaining)) {
        const uint64_t end = e == length ? e - padding : e;
        if (end > s) first = es_keep_first(first, scan_backward(r, s, end));
    }

    tl_range_list_destroy(remaining);
    tl_range_list_destroy(gaps);
    return first;
}

// Raw reference count of row i (an active override is not a row's own count).
uint32_t raw_reference_count(const sq_cluster_chunklets_t *table, uint32_t i) {
    return en_get_le32(table->reference_counts + 4 * uwide(i));
}

// A header for the same cluster holding the scanned rows in body order.
sq_cluster_header_t *sort_rows(rebuild_t *r) {
    sq_cluster_header_t *scanned = r->new_header;
    const sq_cluster_chunklets_t *table = sq_cluster_header_get_chunklets(scanned);
    const uint32_t count = sq_cluster_header_get_count(scanned);
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [table](uint32_t a, uint32_t b) {
        return sq_cluster_chunklets_get_offset(table, a) < sq_cluster_chunklets_get_offset(table, b);
    });
    sq_cluster_header_t *sorted = sq_cluster_header_create(sq_cluster_header_get_number(scanned), scanned->settings,
                                                           scanned->states);
    for (uint32_t i : order) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(table, i, &entry);
        sq_cluster_header_add(sorted, entry.stored_length, entry.input_length, entry.body_offset,
                              entry.serialised_length, entry.hash.bytes, entry.flags, raw_reference_count(table, i));
    }
    return sorted;
}

// Takes reference counts, flags and input lengths of the rows the old header knew.
void merge_rows(rebuild_t *r) {
    sq_cluster_chunklets_t *table = sq_cluster_header_get_chunklets(r->new_header);
    const sq_cluster_chunklets_t *old_table = sq_cluster_header_get_chunklets(r->old_header);
    const uint32_t count = sq_cluster_header_get_count(r->new_header);
    for (uint32_t i = 0; i < count; i++) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(table, i, &entry);
        const uint32_t j = sq_cluster_header_find_chunklet(r->old_header, entry.hash.bytes);
        if (j == SQ_CLUSTER_NOT_FOUND) {
            r->counts->unknown += 1;
            if (r->statistics != nullptr) {
                sq_statistics_add_2(r->statistics, r->log, SQ_STAT_TENURE_CHUNKLETS, 1, SQ_STAT_TENURE_BYTES,
                                    entry.input_length);
            }
            continue;
        }
        tl_bitmap_set_bit(r->found_old, j);
        sq_cluster_chunklet_entry_t old_entry;
        sq_cluster_chunklets_get(old_table, j, &old_entry);
        uint32_t flags;
        if ((entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0) {
            flags = (old_entry.flags & ~uint32_t(SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION |
                                                 SQ_CHUNKLET_FLAG_INCOMPRESSIBLE)) |
                    SQ_CHUNKLET_FLAG_COMPRESSED;
        } else {
            flags = old_entry.flags & ~uint32_t(SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_COMPRESSED);
        }
        flags = (flags & ~uint32_t(SQ_CHUNKLET_FLAG_META_DATA)) | (entry.flags & SQ_CHUNKLET_FLAG_META_DATA);
        entry.flags = flags;
        entry.input_length = old_entry.input_length;
        entry.reference_count = raw_reference_count(old_table, j);
        sq_cluster_chunklets_update(table, i, &entry);
    }
}

// Packs the elements from offset 0 in row order and rounds the body.
void close_holes(rebuild_t *r) {
    sq_cluster_t *cluster = r->cluster;
    sq_cluster_chunklets_t *table = sq_cluster_header_get_chunklets(r->new_header);
    uint8_t *body = sq_cluster_body_get_data(cluster->body);
    const uint64_t buffer_length = sq_cluster_body_get_length(cluster->body);
    const uint32_t count = sq_cluster_header_get_count(r->new_header);
    uint64_t o = 0;
    for (uint32_t i = 0; i < count; i++) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(table, i, &entry);
        TL_ASSERT(entry.body_offset >= o || entry.serialised_length == 0,
                  "Illegal serialised offset, serialised offset %u, offset %u.", entry.body_offset,
                  static_cast<uint32_t>(o));
        if (entry.body_offset != o) {
            std::memmove(body + o, body + entry.body_offset, entry.serialised_length);
            r->body_changed = true;
            entry.body_offset = static_cast<uint32_t>(o);
            entry.reference_count = raw_reference_count(table, i);
            sq_cluster_chunklets_set(table, i, &entry);
        }
        o += entry.serialised_length;
    }
    // Nothing of the old layout may stay behind the data: a later scan would take it
    // for elements.
    if (buffer_length > o) std::memset(body + o, SQ_CLUSTER_PAD_BYTE, buffer_length - o);
    sq_cluster_set_body_length(cluster, o);
    sq_cluster_round_body(cluster);
}

// Old rows the body did not hold: referenced ones come back as data placeholders.
// Returns the number of old rows missing.
uint32_t add_missing_rows(rebuild_t *r) {
    const sq_cluster_chunklets_t *old_table = sq_cluster_header_get_chunklets(r->old_header);
    const uint32_t old_count = sq_cluster_header_get_count(r->old_header);
    const uint32_t number = sq_cluster_get_number(r->cluster);
    uint32_t missing = 0;
    for (uint32_t j = 0; j < old_count; j++) {
        if (tl_bitmap_test_bit(r->found_old, j)) continue;
        missing++;
        if (!sq_cluster_header_is_referenced(r->old_header, j)) continue;
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(old_table, j, &entry);
        if (sq_cluster_header_find_partial_hash(r->new_header, en_get_le64(entry.hash.bytes)) == SQ_CLUSTER_NOT_FOUND &&
            sq_cluster_header_has_room(r->new_header, 1, false)) {
            sq_cluster_header_add_data_placeholder(r->new_header, entry.stored_length, entry.input_length,
                                                   static_cast<uint32_t>(sq_cluster_get_data_end(r->cluster)),
                                                   entry.hash.bytes, entry.flags, raw_reference_count(old_table, j));
            sq_cluster_header_mark_modified(r->new_header, SQ_CLUSTER_MODIFIED_HEADER);
        } else {
            rope_t *text = sq_cluster_chunklets_hash_text(old_table, j);
            rebuild_warning(r->log, "Cluster %u is too full to add placeholder chunklet with hash %s.", number,
                            rope_get_string(text));
            rope_destroy(text);
        }
    }
    return missing;
}

// The old header's top placeholders (chunklets compacted away) stay known, top slot
// first, unless their chunklet turned up in the body.
void keep_old_placeholders(rebuild_t *r) {
    const uint32_t placeholders = sq_cluster_header_get_placeholder_count(r->old_header);
    for (uint32_t j = 0; j < placeholders; j++) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_header_get_placeholder(r->old_header, j, &entry);
        if (sq_cluster_header_find_chunklet(r->new_header, entry.hash.bytes) != SQ_CLUSTER_NOT_FOUND) continue;
        sq_cluster_header_add_placeholder(r->new_header, entry.stored_length, entry.input_length, entry.hash.bytes,
                                          entry.flags);
    }
}

// The rebuild proper (the cluster is complete). NULL, a code-6 error alongside a
// usable new header, or another error with the old header restored.
errstack_t *rebuild(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics, sq_cluster_context_t *context,
                    sq_cluster_rebuild_counts_t *counts) {
    sq_cluster_header_t *old_header = cluster->header;
    const uint32_t number = sq_cluster_header_get_number(old_header);
    const uint8_t old_state = sq_cluster_header_get_modified(old_header);
    const uint32_t old_count = sq_cluster_header_get_count(old_header);

    rebuild_t r = {};
    r.cluster = cluster;
    r.old_header = old_header;
    r.new_header = sq_cluster_header_create(number, cluster->settings, cluster->states);
    r.signature = sq_cluster_context_get_signature(context);
    r.scratch = sq_cluster_context_get_buffer(context);
    r.scratch_size = sq_cluster_context_get_buffer_size(context);
    r.log = log;
    r.found_old = tl_bitmap_create(std::max<uwide>(1, sq_cluster_header_get_count(old_header)));
    r.counts = counts;
    r.statistics = statistics;
    r.body = sq_cluster_body_get_data(cluster->body);
    r.length = sq_cluster_body_get_length(cluster->body);
    r.max_chunklet = static_cast<uint32_t>(cluster->max_chunklet_length);
    r.tenure = static_cast<uint32_t>(
        sq_settings_get_integer(cluster->settings, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD));
    r.max_body_size = cluster->max_body_size;

    cluster->header = r.new_header;
    errstack_t *result = nullptr;
    if (r.length > 0xFFFFFFFFull) {
        // Row offsets are 32-bit: such a body cannot be described by any header.
        result = es_create(SQ_ERROR_CORRUPT, "Cluster body %u of %llu bytes is too large to rebuild.", number,
                           static_cast<unsigned long long>(r.length));
        es_push(result, "%s", MISSING_TEXT);
    } else {
        result = scan_body(&r);
    }
    if (result != nullptr && es_get_code(result) != SQ_ERROR_CORRUPT) {
        cluster->header = old_header;
        sq_cluster_header_destroy(r.new_header);
        tl_bitmap_destroy(r.found_old);
        return result;
    }

    sq_cluster_header_t *sorted = sort_rows(&r);
    sq_cluster_header_destroy(r.new_header);
    r.new_header = sorted;
    cluster->header = sorted;
    // The header keeps the cluster's identity over the rebuild.
    sorted->integrity_tag = old_header->integrity_tag;
    sorted->generation = old_header->generation;

    merge_rows(&r);
    close_holes(&r);
    const uint32_t missing = add_missing_rows(&r);
    counts->missing += static_cast<int32_t>(missing);
    if (missing > 0) result = es_keep_first(result, scan_error("No data for chunklet", "#D2DC47A0"));
    keep_old_placeholders(&r);

    sq_cluster_chunklets_t *old_table = sq_cluster_header_get_chunklets(old_header);
    if (old_table->override_active) {
        sq_cluster_chunklets_set_reference_override(sq_cluster_header_get_chunklets(sorted), old_table->override_value);
    }
    sq_cluster_header_update_newly_corrupt(sorted, old_header);
    sq_cluster_header_destroy(old_header);
    tl_bitmap_destroy(r.found_old);

    // Whatever the old header still had to write stays to be written.
    sq_cluster_header_set_modified_raw(sorted, old_state);
    sq_cluster_header_mark_modified(sorted, r.body_changed ? SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY
                                                           : SQ_CLUSTER_MODIFIED_HEADER);
    cluster->verified = 0;

    if (result != nullptr) {
        rebuild_warning(log,
                        "Cluster header %u was partially reconstructed. Cluster header contains %u chunklets. "
                        "Cluster body contains %u chunklets. %u chunklets were added to the header. %u chunklets "
                        "from the header were not found in the body.",
                        number, old_count, uint32_t(counts->found),
                        uint32_t(counts->unknown), missing);
    }
    return result;
}

}  // namespace

errstack_t *sq_cluster_verify_or_rebuild(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics,
                                         sq_cluster_context_t *context, sq_cluster_rebuild_counts_t *counts,
                                         bool full, bool skip_verification) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_context_t *local_context = nullptr;
    if (context == nullptr) context = local_context = sq_cluster_context_create(cluster->settings);
    sq_cluster_rebuild_counts_t local_counts = {};
    if (counts == nullptr) counts = &local_counts;

    errstack_t *result = nullptr;
    if (sq_cluster_is_complete(cluster) && !sq_cluster_context_is_analysis(context)) {
        bool rebuild_needed = skip_verification;
        if (!skip_verification) {
            errstack_t *error = sq_cluster_verify_chunklets(cluster, log, context, full);
            // A rewrite's header over the older body of the same (rounded) length:
            // finished from that body, then checked again, rather than rebuilt.
            if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT && sq_cluster_redo_rewrite(cluster, log)) {
                es_destroy(error);
                error = sq_cluster_verify_chunklets(cluster, log, context, full);
            }
            if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
                es_destroy(error);
                rebuild_needed = true;
            } else if (error != nullptr) {
                sq_cluster_context_destroy(local_context);
                return error;
            }
        }
        if (rebuild_needed) {
            result = rebuild(cluster, log, statistics, context, counts);
            if (result != nullptr && es_get_code(result) != SQ_ERROR_CORRUPT) {
                sq_cluster_context_destroy(local_context);
                return result;
            }
        }
    }
    sq_cluster_context_destroy(local_context);
    cluster->verified = 1;
    return result;
}

errstack_t *sq_cluster_verify(sq_cluster_t *cluster, log_t *log, sq_cluster_context_t *context, bool full) {
    sq_cluster_rebuild_counts_t counts = {};
    errstack_t *result = sq_cluster_verify_or_rebuild(cluster, log, nullptr, context, &counts, full, false);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    return result;
}

namespace {

// The rows of `damaged`, a serialised header whose summary still checks but one of its
// two row digests not, name chunklets the cluster held. One the rebuilt `cluster`
// lacks lost its data with the header: it comes back as a corrupt data placeholder so
// that the loss is reported and a repair can restore it from a copy. With intact
// reference counts only referenced rows come back, with their counts; with intact rows
// but damaged counts every row does, with count 1, as a copy may still be referenced.
// The damaged rows lend nothing but hashes, lengths and checked counts; rows that break
// the row rules are left out rather than the whole table. Returns the placeholders added.
uint32_t keep_lost_rows(sq_cluster_t *cluster, log_t *log, uint32_t number, const uint8_t *damaged, uwide length) {
    const char *failed = nullptr;
    if (damaged == nullptr ||
        sq_cluster_header_check_serialised(cluster->settings, cluster->states, damaged, length, &failed) != 0 ||
        failed == nullptr)
        return 0;
    // A damaged summary with intact rows: the slot was chosen for `number`, and the
    // rows and counts check by their own digests.
    const bool summary_only = std::strcmp(failed, "header summary") == 0 &&
                              sq_cluster_header_rows_intact(cluster->settings, cluster->states, damaged, length);
    if (!summary_only && en_get_le32(damaged + SQ_CLUSTER_SERIALISED_NUMBER) != number)
        return 0;
    const uint8_t *part = damaged + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE;
    const uwide part_length = length - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE;
    const uint64_t references = 4ULL * en_get_le32(damaged + SQ_CLUSTER_SERIALISED_COUNT);
    const bool counted = summary_only || std::strcmp(failed, "chunklet main") == 0;
    if (!counted && (std::strcmp(failed, "chunklet reference") != 0 || part_length < 2 * SF_MD5_DIGEST_SIZE ||
                     references + SF_MD5_DIGEST_SIZE > part_length - SF_MD5_DIGEST_SIZE ||
                     !sf_md5_matches(part + references + SF_MD5_DIGEST_SIZE,
                                     part_length - SF_MD5_DIGEST_SIZE - (references + SF_MD5_DIGEST_SIZE),
                                     part + part_length - SF_MD5_DIGEST_SIZE)))
        return 0;
    sq_cluster_header_t *old = sq_cluster_header_create(number, cluster->settings, cluster->states);
    const uint32_t count = en_get_le32(damaged + SQ_CLUSTER_SERIALISED_COUNT);
    const uint32_t placeholders = en_get_le32(damaged + SQ_CLUSTER_SERIALISED_PLACEHOLDERS);
    errstack_t *error = sq_cluster_header_load_rows(old, part, part_length, count, placeholders);
    if (error != nullptr && counted) {
        // A damaged row does not spoil the others: what they name is still known.
        es_destroy(error);
        std::vector<uint8_t> salvaged(part_length);
        uint32_t kept = 0;
        uint32_t kept_placeholders = 0;
        const uint32_t dropped = sq_cluster_chunklets_salvage(sq_cluster_header_get_chunklets(old), part, part_length,
                                                              count, placeholders, salvaged.data(), &kept,
                                                              &kept_placeholders);
        error = dropped == UINT32_MAX
                    ? es_create(SQ_ERROR_CORRUPT, "Serialised chunklet table is corrupt.")
                    : sq_cluster_header_load_rows(old, salvaged.data(), part_length, kept, kept_placeholders);
    }
    uint32_t added = 0;
    if (error != nullptr) {
        es_destroy(error);
        sq_cluster_header_destroy(old);
        return 0;
    }
    const sq_cluster_chunklets_t *table = sq_cluster_header_get_chunklets(old);
    for (uint32_t j = 0; j < sq_cluster_header_get_count(old); j++) {
        if (counted && !sq_cluster_header_is_referenced(old, j))
            continue;
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get(table, j, &entry);
        if (sq_cluster_header_find_partial_hash(cluster->header, en_get_le64(entry.hash.bytes)) !=
                SQ_CLUSTER_NOT_FOUND ||
            !sq_cluster_header_has_room(cluster->header, 1, false))
            continue;
        sq_cluster_header_add_data_placeholder(cluster->header, entry.stored_length, entry.input_length,
                                               static_cast<uint32_t>(sq_cluster_get_data_end(cluster)),
                                               entry.hash.bytes, 0, counted ? raw_reference_count(table, j) : 1);
        added++;
    }
    sq_cluster_header_destroy(old);
    if (added > 0) {
        sq_cluster_header_mark_modified(cluster->header, SQ_CLUSTER_MODIFIED_HEADER);
        rebuild_warning(log, "Cluster %u lost the data of %u referenced chunklets its damaged header lists.", number,
                        added);
    }
    return added;
}

}  // namespace

errstack_t *sq_cluster_reconstruct_header(log_t *log, uint32_t number, sq_cluster_body_t *body,
                                          sq_cluster_t *cluster, sq_statistics_t *statistics,
                                          const uint8_t *damaged, uwide damaged_length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    // An empty header for the number expects no body, so completion with repair
    // rebuilds from every element the body holds.
    sq_cluster_reset(cluster, number, false);
    sq_cluster_rebuild_counts_t counts = {};
    errstack_t *error = sq_cluster_complete(cluster, log, statistics, body, true, &counts);
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        return error;
    }
    if (log != nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster header %u was reconstructed. Cluster contains %u chunklets.", number,
                   uint32_t(counts.found));
    }
    keep_lost_rows(cluster, log, number, damaged, damaged_length);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    cluster->verified = 0;
    return nullptr;
}
