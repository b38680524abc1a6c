/*
 * Builds and maintains one cluster: a header holding a table of chunklet rows, and a body holding
 * their serialised elements back to back. Appends check for room, add the row at the data end,
 * open the body to its full size, then write the element, compressing it through a scratch buffer
 * when wanted. A cluster starts with or without a body; completing attaches one after settling any
 * disagreement with the header's length, and detaching hands it back. Room, reuse and fullness
 * answers are all derived from the rows, not from the padded body length. Changes clear the
 * verified mark.
 */
#include "cluster/sq_cluster.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_verify_references_online.h"
#include "memory/mem_thin.h"
#include "platform/plat_memory.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_cluster";

namespace {

// Version of the compress header written into compressed elements.
constexpr uint32_t kCompressHeaderVersion = 2;
// An append changes both parts: a row in the header and an element in the body.
constexpr uint8_t kModifiedAdded = SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY;
// A repair or a redone rewrite also marks the body as rewritten, because more than its end may
// differ from what is on disk.
constexpr uint8_t kModifiedRepaired =
    SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN;

int64_t setting(const sq_cluster_t *cluster, uint64_t number) {
    return sq_settings_get_integer(cluster->settings, number);
}

// The smallest multiple of unit that is not below value: 5000 with unit 4096 gives 8192, and 8192
// stays 8192. A unit of 0 means no rounding and also avoids a division by zero.
uint64_t round_up(uint64_t value, uint64_t unit) { return unit == 0 ? value : (value + unit - 1) / unit * unit; }

sq_cluster_chunklets_t *table_of(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_chunklets(cluster->header);
}

// Reads the first eight hash bytes as a little-endian number, so bytes 01 02 00 00 00 00 00 00
// give 0x0201. The hash must have at least eight bytes. Rows are kept unique by this value, not by
// the whole hash.
uint64_t partial_hash_of(const uint8_t *hash) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | hash[i];
    return v;
}

// Upper-case hexadecimal text of `width` hash bytes into `text` (2 x 32 + 1 bytes).
void hash_hex(const uint8_t *hash, uint32_t width, char *text) {
    static const char digits[] = "0123456789ABCDEF";
    // Clamped so that a wider hash cannot run past the caller's text buffer, which is sized for
    // the maximum width.
    width = std::min<uint32_t>(width, SQ_CHUNKLET_HASH_MAX_WIDTH);
    for (uint32_t i = 0; i < width; ++i) {
        text[2 * i] = digits[hash[i] >> 4];
        text[2 * i + 1] = digits[hash[i] & 0xF];
    }
    text[2 * width] = '\0';
}

void add_stat(sq_statistics_t *statistics, log_t *log, int32_t id, int64_t delta) {
    if (statistics != nullptr)
        sq_statistics_add(statistics, log, id, delta);
}

// Settings-derived fields and an empty state; body and scratch only when complete.
void initialise(sq_cluster_t *cluster, bool complete) {
    // Re-initialising a complete cluster would forget the length of a body still attached, so
    // callers detach it first.
    TL_ASSERT(!cluster->complete, "Cluster must be incomplete.");
    cluster->verified = 0;
    cluster->recorded_body_size = 0;
    cluster->added_pre = 0;
    cluster->added_post = 0;
    cluster->complete = complete ? 1 : 0;
    cluster->compact_clusters = setting(cluster, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) == 1 ? 1 : 0;
    cluster->body_unit = static_cast<uint64_t>(setting(cluster, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    const auto body_size = static_cast<uint64_t>(setting(cluster, SQ_SETTINGS_CLUSTER_BODY_SIZE));
    const auto fat_percent = static_cast<uint64_t>(setting(cluster, SQ_SETTINGS_CLUSTER_FAT_CHUNKLET_PERCENT));
    // Integer division rounds down: a body size of 1000 with 5 percent gives 50 bytes. The same
    // percentage of the row capacity becomes fat_rows below, and the reuse test needs both limits.
    cluster->fat_bytes = body_size * fat_percent / 100;
    cluster->max_chunklet_length = static_cast<uint64_t>(setting(cluster, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    cluster->max_body_size = sq_cluster_body_capacity(cluster->settings);
    cluster->compression_function = static_cast<uint32_t>(setting(cluster, SQ_SETTINGS_COMPRESSION_FUNCTION));
    const uint64_t capacity = sq_cluster_chunklets_capacity(cluster->settings, cluster->states);
    cluster->fat_rows = static_cast<int32_t>(capacity * fat_percent / 100);
    cluster->body_length = 0;
    // sq_cluster_is_reusable subtracts fat_bytes from max_body_size in unsigned arithmetic, so
    // this order must hold or the difference would wrap.
    TL_ASSERT(cluster->fat_bytes <= cluster->max_body_size, "Cluster is over-fat.");
    if (complete) {
        if (cluster->body == nullptr)
            cluster->body = sq_cluster_body_create();
        if (cluster->scratch == nullptr) {
            // The extra 4 bytes hold the length prefix that add_stored writes ahead of the
            // chunklet, so the largest allowed chunklet still fits whole.
            const uwide size = static_cast<uwide>(cluster->max_chunklet_length + 4);
            cluster->scratch = static_cast<uint8_t *>(mem_alloc(size));
            memset(cluster->scratch, 0, size);
        }
    }
}

// Returns a completion to the incomplete state; the body stays the caller's.
void put_back(sq_cluster_t *cluster) {
    // Used when sq_cluster_complete fails after attaching the body. The pointer is dropped without
    // destroying the body, so the caller can still use or destroy it, and the cluster again
    // satisfies the checks for an incomplete one.
    cluster->recorded_body_size = 0;
    cluster->added_pre = 0;
    cluster->added_post = 0;
    cluster->body = nullptr;
    cluster->complete = 0;
    mem_free(cluster->scratch);
    cluster->scratch = nullptr;
}

// Tests the body pointer as well as the flag, as the code that follows in the callers dereferences
// it.
void require_complete(const sq_cluster_t *cluster) {
    TL_ASSERT(cluster->complete && cluster->body != nullptr, "Cluster is not complete.");
}

// The room test and row add shared by every append: true when the row was added at
// the data end with `serialised_length` bytes.
bool room_and_add(sq_cluster_t *cluster, uint32_t stored_length, uint32_t input_length, uint32_t serialised_length,
                  const uint8_t *hash, uint32_t flags, uint32_t reference_count) {
    // All refusals come before the first change, so false leaves the cluster as it was. A row with
    // the same partial hash is a refusal even if the full hashes differ, since lookups by partial
    // hash must find one row.
    TL_ASSERT(stored_length <= cluster->max_chunklet_length, "Chunklet is bigger than maximum chunklet length.");
    if (sq_cluster_header_find_partial_hash(cluster->header, partial_hash_of(hash)) != SQ_CLUSTER_NOT_FOUND)
        return false;
    if (sq_cluster_get_free_bytes(cluster) < serialised_length)
        return false;
    if (!sq_cluster_header_has_room(cluster->header, 1, false))
        return false;
    // The new element starts where the last row ends, not at body_length, which may include
    // padding. With rows ending at 5000 and a body padded to 8192, a 100-byte element goes to 5000
    // and body_length becomes 5100. The padding is simply overwritten.
    const uint64_t end = sq_cluster_get_data_end(cluster);
    sq_cluster_header_add(cluster->header, stored_length, input_length, static_cast<uint32_t>(end),
                          serialised_length, hash, flags, reference_count);
    cluster->body_length = end + serialised_length;
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    return true;
}

// The body buffer of an appending cluster spans the whole maximum body.
void open_body(sq_cluster_t *cluster) {
    // Must run before an element pointer is taken, since the body may so far be only as long as
    // its data. body_length is left alone, so the buffer is longer than the data until
    // sq_cluster_round_body or sq_cluster_fit_body trims it.
    require_complete(cluster);
    sq_cluster_body_resize(cluster->body, cluster->max_body_size);
}

// Adds write a body front to back, mostly into fresh memory. The first write into
// each step of the block makes the whole step present in one call: a page fault per
// page costs far more than the zeroing on a virtualised machine, and a step is small
// enough that its pages are still in the cache when the adds fill them.
constexpr uint64_t kPopulateStep = uint64_t{256} << 10;

// The body's bytes at `offset`, about to receive `length` bytes (the body is open).
uint8_t *element_for_write(sq_cluster_t *cluster, uint64_t offset, uint64_t length) {
    // The call returns the start of the body, not the address at offset, which is why offset is
    // added again on return.
    uint8_t *data = sq_cluster_body_get_data_from(cluster->body, offset);
    const uint64_t capacity = cluster->body->capacity;
    if (length != 0) {
        // Visits the steps whose first byte lies inside this write. A write of 100 KiB at 200 KiB
        // begins at step 1 and populates 256 to 512 KiB; a short write at offset 10 populates
        // nothing, because the write that covered offset 0 already did step 0. The last step is
        // cut to the capacity.
        for (uint64_t step = (offset + kPopulateStep - 1) / kPopulateStep;
             step * kPopulateStep < offset + length && step * kPopulateStep < capacity; ++step)
            (void)plat_memory_populate(data + step * kPopulateStep,
                                       std::min(kPopulateStep, capacity - step * kPopulateStep));
    }
    return data + offset;
}

// Shared core of the two public stored adds. It reserves a row for the uncompressed size, then
// either writes the raw element straight into the body or stages it in scratch and lets
// sq_cluster_compress_last write it and shrink the row. False means nothing was added; the reasons
// are those of room_and_add.
bool add_stored(sq_cluster_t *cluster, sq_statistics_t *statistics, uint32_t algorithm, const void *data,
                uint32_t length, uint32_t input_length, const uint8_t *hash, uint32_t flags,
                uint32_t reference_count, log_t *log) {
    if (algorithm == SQ_CLUSTER_OWN_COMPRESSION)
        algorithm = cluster->compression_function;
    // The 4 bytes are the prefix in front of each element. Room is tested for this uncompressed
    // size even if compression will follow, because an element that does not compress is stored
    // raw and must still fit.
    const uint64_t s = static_cast<uint64_t>(length) + 4;
    if (!room_and_add(cluster, length, input_length, static_cast<uint32_t>(s), hash, flags, reference_count))
        return false;
    open_body(cluster);
    sq_cluster_mark_modified(cluster, kModifiedAdded);
    // The row just added is the last one, and its offset in the table is the place room_and_add
    // chose.
    const uint32_t row = sq_cluster_header_get_count(cluster->header) - 1;
    const uint32_t offset = sq_cluster_chunklets_get_offset(table_of(cluster), row);
    uint8_t *element = element_for_write(cluster, offset, s);
    uint64_t post = s;
    // Raw storage: with compression off for the cluster, or a chunklet flagged as not worth
    // compressing, the element is its little-endian length followed by the data.
    if (cluster->compression_function == 0 ||
        (flags & (SQ_CHUNKLET_FLAG_INCOMPRESSIBLE | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION)) != 0) {
        en_put_le32(element, length);
        if (length > 0)
            memcpy(element + 4, data, length);
    } else {
        // The raw element is built in scratch because the compressor needs its input apart from
        // its output in the body, and because the raw form must survive a failed attempt.
        en_put_le32(cluster->scratch, length);
        if (length > 0)
            memcpy(cluster->scratch + 4, data, length);
        post = sq_cluster_compress_last(cluster, statistics, algorithm, length);
    }
    if (statistics == nullptr)
        return true;
    // Chunklets that arrive with at least this many references are counted as tenured from the
    // start, in input bytes.
    const auto tenure = static_cast<uint64_t>(setting(cluster, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD));
    // One call per group: every stream adds here for each chunklet it stores.
    if (reference_count >= tenure)
        sq_statistics_add_2(statistics, log, SQ_STAT_TENURE_CHUNKLETS, 1, SQ_STAT_TENURE_BYTES, input_length);
    sq_statistics_add_4(statistics, log, SQ_STAT_SERIALISED_PRE_DATA_BYTES, static_cast<int64_t>(s),
                        SQ_STAT_SERIALISED_POST_DATA_BYTES, static_cast<int64_t>(post), SQ_STAT_DATA_CHUNKLETS, 1,
                        SQ_STAT_DATA_BYTES, input_length);
    // A chunklet stored with no references already counts as deleted, by the bytes it really
    // occupies. With 1000 bytes compressed to a 400-byte block, pre is 1004 and post is 404, and
    // 404 is what is added here.
    if (reference_count == 0)
        sq_statistics_add_2(statistics, log, SQ_STAT_DELETED_CHUNKLETS, 1, SQ_STAT_DELETED_BYTES,
                            static_cast<int64_t>(post));
    cluster->added_pre += s;
    cluster->added_post += post;
    return true;
}

// A truncation cut short by a crash: the shorter header written and the body not yet
// cut (true: the body's tail, all chunklets the header dropped, is to be cut), or the
// body cut under the older header (whose rows past the body's end, all unreferenced,
// are dropped here as the truncation would have; the header is then modified).
bool finish_cut(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics, const sq_cluster_body_t *body) {
    // Either length is normal: a body can be as long as its data or padded to a whole unit. With
    // unit 4096 and a body_length of 5000, both 5000 and 8192 mean no cut was interrupted.
    const uint64_t actual = sq_cluster_body_get_length(body);
    const uint64_t rounded = round_up(cluster->body_length, cluster->body_unit);
    if (actual == cluster->body_length || actual == rounded)
        return false;
    const uint32_t number = sq_cluster_get_number(cluster);
    // Longer than the header allows even with padding. The tail is cut only if it is confirmed to
    // hold dropped chunklets; otherwise the mismatch is left for the later steps of
    // sq_cluster_complete.
    if (actual > rounded) {
        if (!sq_cluster_body_tail_was_dropped(cluster, sq_cluster_body_get_bytes(body), actual))
            return false;
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Cluster %u: the body's %llu bytes past its header's %llu hold only dropped chunklets; "
                            "they are cut.",
                            number, static_cast<unsigned long long>(actual - cluster->body_length),
                            static_cast<unsigned long long>(cluster->body_length));
        return true;
    }
    // Shorter than the header says. The cluster has a cut point unless this is UINT64_MAX, and the
    // body must end exactly there or at its rounded length for the missing part to be explained by
    // a truncation.
    const uint64_t cut = sq_cluster_cut_point(cluster);
    if (cut == UINT64_MAX || (actual != cut && actual != round_up(cut, cluster->body_unit)))
        return false;
    log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                        "Cluster %u: the body ends at %llu where its unreferenced rows begin; they are dropped from "
                        "the header.",
                        number, static_cast<unsigned long long>(actual));
    // The body is not attached yet, so this works on the header alone. It returns false because
    // the body needs no cutting, and the caller compares the lengths again with the updated
    // header.
    sq_cluster_truncate(cluster, statistics, nullptr, log);
    return false;
}

// A rewrite cut short by a crash: the new header written, the body file still the
// older one. When `body` holds every row's chunklet where the rewrite took it from
// (sq_cluster_body_redo_rewrite, each hashed) and is not already laid out as the header
// says, it becomes the rewritten body. False, the body untouched, otherwise or when
// memory runs out.
bool redo_rewrite(const sq_cluster_t *cluster, log_t *log, sq_cluster_body_t *body) {
    const uint64_t actual = sq_cluster_body_get_length(body);
    const uint64_t length = round_up(cluster->body_length, cluster->body_unit);
    // The header's length comes from disk, so it is bounded by the largest possible body before
    // that much memory is asked for.
    if (length > round_up(cluster->max_body_size, cluster->body_unit))
        return false;
    // Asks for at least one byte, so that a length of zero is not confused with a failed
    // allocation.
    auto *rewritten = static_cast<uint8_t *>(mem_try_alloc(static_cast<uwide>(std::max<uint64_t>(length, 1))));
    if (rewritten == nullptr)
        return false;
    const uint8_t *bytes = sq_cluster_body_get_bytes(body);
    bool done = sq_cluster_body_redo_rewrite(cluster, bytes, actual, rewritten, length);
    // A body already laid out this way has no rewrite to redo. The length comparison comes first
    // so that memcmp does not read past the end of a shorter body.
    if (done && actual >= length && memcmp(bytes, rewritten, static_cast<size_t>(length)) == 0)
        done = false;
    if (done) {
        // The body is changed only here, after the whole new image has been built and compared. A
        // failure is turned into a plain false, and the work buffer is freed below on either
        // outcome.
        errstack_t *error = sq_cluster_body_set(body, log, "5B0E2C71", rewritten, length);
        if (error != nullptr) {
            es_destroy(error);
            done = false;
        }
    }
    mem_free(rewritten);
    if (done)
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "Cluster %u: its body of %llu bytes holds the chunklets its header keeps as a rewrite "
                            "placed them; the body is rewritten to the header's %llu bytes.",
                            sq_cluster_get_number(cluster), static_cast<unsigned long long>(actual),
                            static_cast<unsigned long long>(cluster->body_length));
    return done;
}

// After a rewrite redone: each stored row's chunklet was found whole, so a corrupt flag
// a check set on it is stale; the body is to be written whole.
void settle_rewrite(sq_cluster_t *cluster) {
    // Placeholder rows are skipped: they have no data in the body, so the redo proved nothing
    // about them and their corrupt flag must stay.
    const uint32_t count = sq_cluster_header_get_count(cluster->header);
    for (uint32_t i = 0; i < count; ++i)
        if (!sq_cluster_chunklets_is_data_placeholder(table_of(cluster), i))
            sq_cluster_set_chunklet_flags(cluster, i, SQ_CHUNKLET_FLAG_CORRUPT, false);
    sq_cluster_mark_modified(cluster, kModifiedRepaired);
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------

sq_cluster_t *sq_cluster_create(uint32_t number, bool complete, sq_settings *settings, sq_states *states) {
    // Zeroing first matters: initialise asserts that the cluster is incomplete and allocates body
    // and scratch only where the pointers are null. The header is created after it, and the full
    // check comes last because it needs the header.
    auto *cluster = static_cast<sq_cluster_t *>(mem_alloc(sizeof(sq_cluster_t)));
    memset(cluster, 0, sizeof *cluster);
    cluster->magic1 = SQ_CLUSTER_MAGIC1;
    cluster->magic2 = SQ_CLUSTER_MAGIC2;
    cluster->settings = settings;
    cluster->states = states;
    initialise(cluster, complete);
    cluster->header = sq_cluster_header_create(number, settings, states);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    return cluster;
}

// Reuses the allocated object and its header for another cluster number. A complete cluster must
// have its body detached first; asking for a complete result makes initialise allocate a fresh
// body and scratch.
void sq_cluster_reset(sq_cluster_t *cluster, uint32_t number, bool complete) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(!cluster->complete, "Cannot reset a complete cluster.");
    initialise(cluster, complete);
    sq_cluster_header_reinitialise(cluster->header, cluster->states, number);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
}

// Attaches body to an incomplete cluster. Without repair, a length mismatch is first tried as an
// interrupted truncation, then as an interrupted rewrite, and is otherwise reported as corruption.
// With repair, the body is brought to a workable length and rebuilt against the rows. On success
// the cluster holds the body; on error it is incomplete again and the body stays with the caller.
errstack_t *sq_cluster_complete(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics,
                                sq_cluster_body_t *body, bool repair, sq_cluster_rebuild_counts_t *counts) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_body_check(body);
    TL_ASSERT(!cluster->complete, "Cluster is already complete.");
    TL_ASSERT(cluster->scratch == nullptr, "Chunklet buffer is already allocated.");
    const uint64_t actual = sq_cluster_body_get_length(body);
    // The order matters: finish_cut may shorten the header's body_length, and the test for a redo
    // compares against that updated value. Repair skips both, as it goes through the rows itself.
    const bool cut_body = !repair && finish_cut(cluster, log, statistics, body);
    const bool redone = !repair && !cut_body && actual != cluster->body_length &&
                        actual != round_up(cluster->body_length, cluster->body_unit) &&
                        redo_rewrite(cluster, log, body);
    // Attached before the steps below, because the functions they call require a complete cluster.
    cluster->body = body;
    cluster->complete = 1;
    const uwide scratch_size = static_cast<uwide>(cluster->max_chunklet_length + 4);
    cluster->scratch = static_cast<uint8_t *>(mem_alloc(scratch_size));
    memset(cluster->scratch, 0, scratch_size);

    if (cut_body) {
        // The header is already the shorter one, so fitting the buffer to body_length removes the
        // dropped tail in memory.
        errstack_t *error = sq_cluster_fit_body(cluster, log);
        if (error != nullptr) {
            put_back(cluster);
            return error;
        }
        cluster->recorded_body_size = actual;  // the file keeps its tail until it is cut
        return nullptr;
    }
    if (redone) {
        settle_rewrite(cluster);
        cluster->recorded_body_size = actual;  // the file's length until it is written
        return nullptr;
    }
    // Repeats the comparison after finish_cut, which may have made the two lengths agree by
    // dropping rows.
    if (actual == cluster->body_length || actual == round_up(cluster->body_length, cluster->body_unit))
        return nullptr;

    errstack_t *error = nullptr;
    if (!repair) {
        error = es_create(SQ_ERROR_CORRUPT, "%s. Internal reference %s.", "Body size does not match header body size",
                          "#43DFEB2A");
        es_push(error, "BLOB or chunklet data is missing or corrupt.");
        put_back(cluster);
        return error;
    }

    if (log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster %u contains corrupt data, cluster body size %llu, cluster header expected body size "
                   "%llu, cluster header chunklet count %u.",
                   sq_cluster_get_number(cluster), static_cast<unsigned long long>(actual),
                   static_cast<unsigned long long>(cluster->body_length), sq_cluster_get_chunklet_count(cluster));
    // The header's body length comes from disk: never grow past what a body can be.
    const uint64_t claimed = std::min(cluster->body_length, round_up(cluster->max_body_size, cluster->body_unit));
    // Nothing the file holds is cut off before it has been looked at. A claim of 8000 with 6000
    // actual bytes gives 8000, with 2000 bytes to fill; a claim of 6000 with 8000 actual bytes
    // also gives 8000, and the surplus stays readable during the rebuild.
    const uint64_t wanted = std::max(claimed, actual);
    cluster->body_length = claimed;
    error = sq_cluster_body_set_length(body, log, "CED36E57", wanted);
    if (error != nullptr) {
        put_back(cluster);
        return error;
    }
    // Gives the missing part a defined content, so the rebuild does not read leftover memory as
    // chunklet data.
    if (wanted > actual)
        memset(sq_cluster_body_get_data(body) + actual, SQ_CLUSTER_PAD_BYTE, wanted - actual);
    sq_cluster_rebuild_counts_t local_counts{};
    // The callee gets a counts structure in either case; a caller that passes NULL just does not
    // see the numbers.
    error = sq_cluster_verify_or_rebuild(cluster, log, statistics, nullptr, counts != nullptr ? counts : &local_counts,
                                         true, true);
    // Corruption is the expected finding of a repair and does not end it. Other errors, such as
    // running out of memory, do, and put the cluster back to incomplete.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        error = nullptr;
    }
    // The buffer may still have the length chosen for reading, so it is brought into line with
    // body_length before the cluster is handed back.
    if (error == nullptr)
        error = sq_cluster_fit_body(cluster, log);
    if (error != nullptr) {
        put_back(cluster);
        return error;
    }
    // Must come before verified is set, because marking a cluster modified clears that mark.
    sq_cluster_mark_modified(cluster, kModifiedRepaired);
    cluster->verified = 1;
    if (log != nullptr) {
        const uint32_t corrupt = sq_cluster_header_get_corrupt_count(cluster->header);
        char extra[80] = "";
        if (corrupt != 0)
            snprintf(extra, sizeof extra, " Cluster contains %u corrupt chunklets.", corrupt);
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster %u has been successfully verified, cluster body size %llu, chunklet count %u.%s",
                   sq_cluster_get_number(cluster), static_cast<unsigned long long>(cluster->body_length),
                   sq_cluster_get_chunklet_count(cluster), extra);
    }
    return nullptr;
}

// The same redo for a cluster that already has its body attached. When false is returned the
// cluster's flags are untouched; when true it is marked modified and must be written. Unlike
// sq_cluster_complete, this leaves recorded_body_size alone.
bool sq_cluster_redo_rewrite(sq_cluster_t *cluster, log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    require_complete(cluster);
    if (!redo_rewrite(cluster, log, cluster->body))
        return false;
    settle_rewrite(cluster);
    return true;
}

// Hands the body to the caller, who owns it from then on, and leaves an incomplete cluster that
// can be reset or completed again.
sq_cluster_body_t *sq_cluster_detach_body(sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(cluster->complete, "Cluster is not complete.");
    TL_ASSERT(cluster->scratch != nullptr, "Chunklet buffer has not been allocated.");
    sq_cluster_body_t *body = cluster->body;
    cluster->body = nullptr;
    cluster->complete = 0;
    mem_free(cluster->scratch);
    cluster->scratch = nullptr;
    const uint8_t state = sq_cluster_header_get_modified(cluster->header);
    // An incomplete cluster must not carry the body-modified bit, or the next check asserts. A
    // pending body change is kept as a header change instead: header, body and rewritten together
    // become header alone. If the body was unmodified, the state stays as it is.
    if ((state & SQ_CLUSTER_MODIFIED_BODY) != 0) {
        const auto kept = static_cast<uint8_t>(state & ~(SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN |
                                                         SQ_CLUSTER_UNMODIFIED));
        sq_cluster_header_set_modified_raw(cluster->header, static_cast<uint8_t>(kept | SQ_CLUSTER_MODIFIED_HEADER));
    }
    return body;
}

// Makes destination an equal of source while each keeps its own header, body and scratch. Both
// must share settings and completeness, which also makes their scratch buffers the same size.
errstack_t *sq_cluster_copy(sq_cluster_t *destination, log_t *log, const sq_cluster_t *source) {
    sq_cluster_check(destination, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_check(source, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(destination != source, "Source and destination are the same!");
    TL_ASSERT(destination->settings == source->settings, "Must have same settings.");
    TL_ASSERT(destination->complete == source->complete, "Complete status different.");
    // The body goes first because it is the only step that can fail; on error the destination's
    // own fields have not yet been overwritten.
    if (source->complete) {
        const uint64_t length = sq_cluster_body_get_length(source->body);
        errstack_t *error = sq_cluster_body_set(destination->body, log, "8FFB2F01",
                                                sq_cluster_body_get_bytes(source->body), length);
        if (error != nullptr)
            return error;
    }
    // The structure assignment below overwrites these pointers with the source's, so they are
    // saved here and restored after it. Without that, both clusters would free the same memory and
    // the destination's would leak.
    sq_cluster_header_t *header = destination->header;
    sq_cluster_body_t *body = destination->body;
    uint8_t *scratch = destination->scratch;
    *destination = *source;
    destination->header = header;
    destination->body = body;
    destination->scratch = scratch;
    sq_cluster_header_copy(destination->header, source->header);
    return nullptr;
}

// Frees the header, the scratch buffer and an attached body too, so a caller who wants to keep the
// body detaches it first. NULL is ignored. The dead magic values are written before the memory is
// released, to make later use of a stale pointer fail the check.
void sq_cluster_destroy(sq_cluster_t *cluster) {
    if (cluster == nullptr)
        return;
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    sq_cluster_header_destroy(cluster->header);
    sq_cluster_body_destroy(cluster->body);
    mem_free(cluster->scratch);
    cluster->magic1 = SQ_CLUSTER_DEAD1;
    cluster->magic2 = SQ_CLUSTER_DEAD2;
    mem_free(cluster);
}

// Measured on a temporary cluster without a body, so the figure covers the header and the object
// itself but neither body nor scratch.
uint64_t sq_cluster_memory_estimate(sq_settings *settings, sq_states *states) {
    sq_cluster_t *cluster = sq_cluster_create(1, false, settings, states);
    const uint64_t size = sq_cluster_header_memory_size(cluster->header) + sizeof(sq_cluster_t);
    sq_cluster_destroy(cluster);
    return size;
}

uint32_t sq_cluster_max_chunklets(sq_settings *settings, sq_states *states) {
    return sq_cluster_chunklets_capacity(settings, states);
}

// ---- Adding ----------------------------------------------------------------------

bool sq_cluster_add_stored(sq_cluster_t *cluster, sq_statistics_t *statistics, uint32_t algorithm, const void *data,
                           uint32_t length, uint32_t input_length, const uint8_t *hash, uint32_t flags,
                           uint32_t reference_count, log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(cluster->complete, "Cluster is incomplete.");
    // The compressed flag is the result of sq_cluster_compress_last, which asserts that it is not
    // yet set. Data compressed beforehand goes through sq_cluster_add_compressed.
    TL_ASSERT((flags & SQ_CHUNKLET_FLAG_COMPRESSED) == 0, "Must not set compressed flag.");
    TL_ASSERT((flags & SQ_CHUNKLET_FLAG_COMPACTED) == 0, "Must not set compacted flag.");
    // One flag says that compression was tried and failed, the other that it was not tried, so a
    // chunklet cannot have both.
    TL_ASSERT((flags & (SQ_CHUNKLET_FLAG_INCOMPRESSIBLE | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION)) !=
                  (SQ_CHUNKLET_FLAG_INCOMPRESSIBLE | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION),
              "Should not specify skip compression on incompressible chunklet.");
    return add_stored(cluster, statistics, algorithm, data, length, input_length, hash, flags, reference_count, log);
}

// Leaves out the flag assertions and passes neither statistics nor log. The room and duplicate
// tests still apply.
bool sq_cluster_add_stored_unchecked(sq_cluster_t *cluster, uint32_t algorithm, const void *data, uint32_t length,
                                     uint32_t input_length, const uint8_t *hash, uint32_t flags,
                                     uint32_t reference_count) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    require_complete(cluster);
    return add_stored(cluster, nullptr, algorithm, data, length, input_length, hash, flags, reference_count, nullptr);
}

// Compresses the row added last, whose raw element (length prefix and data) must be waiting in
// scratch. Returns the bytes the element takes in the body. Only the last row can be treated this
// way, because shrinking an earlier one would leave a hole before its successor.
uint64_t sq_cluster_compress_last(sq_cluster_t *cluster, sq_statistics_t *statistics, uint32_t algorithm,
                                  uint32_t length) {
    require_complete(cluster);
    TL_ASSERT(cluster->compression_function != 0, "Compression disabled.");
    sq_cluster_chunklets_t *table = table_of(cluster);
    const uint32_t row = sq_cluster_chunklets_get_count(table) - 1;
    TL_ASSERT(!sq_cluster_chunklets_test_flags(table, row, SQ_CHUNKLET_FLAG_COMPRESSED),
              "Chunklet is already marked as compressed.");
    const uint32_t offset = sq_cluster_chunklets_get_offset(table, row);
    uint8_t *element = sq_cluster_body_get_data_from(cluster->body, offset) + offset;
    uwide block_size = 0;
    // At most `length` output bytes, compress header included: the element never grows.
    errstack_t *error = compress_buffer_compress(algorithm, kCompressHeaderVersion, cluster->scratch,
                                                 static_cast<uwide>(length) + 4, element + 4, length, &block_size);
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_chunklets_get(table, row, &entry);
    // Failure includes output that would not fit in the limit. The element may hold partial output
    // by then, so the raw form is copied over it from scratch, and the row keeps the size it was
    // added with.
    if (error != nullptr) {
        es_destroy(error);
        memcpy(element, cluster->scratch, static_cast<uwide>(length) + 4);
        // The incompressible flag spares later attempts; it is not added to a chunklet flagged as
        // skipped, since the two exclude each other.
        if ((entry.flags & SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION) == 0) {
            entry.flags |= SQ_CHUNKLET_FLAG_INCOMPRESSIBLE;
            sq_cluster_chunklets_update(table, row, &entry);
        }
        return static_cast<uint64_t>(length) + 4;
    }
    // The 4 bytes are the marker that stands where a raw element has its length. The original
    // length is not lost: the compressed input included the prefix.
    const uint64_t post = static_cast<uint64_t>(block_size) + 4;
    TL_ASSERT(post <= UINT32_MAX, "Serialised chunklet length out of range.");
    entry.flags |= SQ_CHUNKLET_FLAG_COMPRESSED;
    entry.serialised_length = static_cast<uint32_t>(post);
    sq_cluster_chunklets_update(table, row, &entry);
    en_put_le32(element, SQ_CLUSTER_COMPRESSED_MARKER);
    // Gives the saved bytes back to the cluster. For a 1000-byte chunklet at offset 5000 with a
    // 396-byte block, post is 400 and the body ends at 5400 instead of 6004, so the next element
    // starts at 5400.
    cluster->body_length = offset + post;
    if (statistics != nullptr) {
        const auto input = static_cast<int64_t>(length) + 4;
        const auto output = static_cast<int64_t>(post);
        sq_statistics_add(statistics, nullptr, SQ_STAT_COMPRESS_INPUT_BYTES, input);
        sq_statistics_add(statistics, nullptr, SQ_STAT_COMPRESS_OUTPUT_BYTES, output);
        sq_statistics_add(statistics, nullptr, SQ_STAT_COMPRESS_CHUNKLETS, 1);
        sq_statistics_add(statistics, nullptr, SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES, input);
        sq_statistics_add(statistics, nullptr, SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, output);
        sq_statistics_add(statistics, nullptr, SQ_STAT_COMPRESS_TOTAL_CHUNKLETS, 1);
    }
    return post;
}

// Appends a block that is already compressed, in the same form sq_cluster_compress_last leaves:
// marker, then block. Here length is the uncompressed size and only feeds the row and the pre
// figures; room is needed just for block_size plus 4. False means that nothing was added.
bool sq_cluster_add_compressed(sq_cluster_t *cluster, sq_statistics_t *statistics, const void *block,
                               uint32_t length, uint32_t input_length, uint32_t block_size, const uint8_t *hash,
                               uint32_t flags, uint32_t reference_count, log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(cluster->complete, "Cluster is incomplete.");
    TL_ASSERT((flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0, "Compressed flag must be set.");
    TL_ASSERT((flags & SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION) == 0, "Skipped compression flag must not be set.");
    TL_ASSERT(length >= block_size, "Compressed length is bigger than uncompressed length!");
    const uint64_t s = static_cast<uint64_t>(block_size) + 4;
    if (!room_and_add(cluster, length, input_length, static_cast<uint32_t>(s), hash, flags, reference_count))
        return false;
    open_body(cluster);
    sq_cluster_mark_modified(cluster, kModifiedAdded);
    const uint32_t row = sq_cluster_header_get_count(cluster->header) - 1;
    uint8_t *element = element_for_write(cluster, sq_cluster_chunklets_get_offset(table_of(cluster), row), s);
    en_put_le32(element, SQ_CLUSTER_COMPRESSED_MARKER);
    if (block_size > 0)
        memcpy(element + 4, block, block_size);
    const auto pre = static_cast<int64_t>(length) + 4;
    const auto post = static_cast<int64_t>(s);
    cluster->added_pre += static_cast<uint64_t>(pre);
    cluster->added_post += static_cast<uint64_t>(post);
    if (statistics != nullptr) {
        add_stat(statistics, log, SQ_STAT_COMPRESS_INPUT_BYTES, pre);
        add_stat(statistics, log, SQ_STAT_COMPRESS_OUTPUT_BYTES, post);
        add_stat(statistics, log, SQ_STAT_COMPRESS_CHUNKLETS, 1);
        add_stat(statistics, log, SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES, pre);
        add_stat(statistics, log, SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, post);
        add_stat(statistics, log, SQ_STAT_COMPRESS_TOTAL_CHUNKLETS, 1);
        add_stat(statistics, log, SQ_STAT_SERIALISED_PRE_DATA_BYTES, pre);
        add_stat(statistics, log, SQ_STAT_SERIALISED_POST_DATA_BYTES, post);
        add_stat(statistics, log, SQ_STAT_DATA_CHUNKLETS, 1);
        add_stat(statistics, log, SQ_STAT_DATA_BYTES, input_length);
    }
    return true;
}

// Appends an element in its finished serialised form. serialised_length already includes the
// 4-byte prefix or marker, so nothing is added to it, and flags must describe the form as it
// stands. No statistics or byte tallies are updated.
bool sq_cluster_add_element(sq_cluster_t *cluster, const void *element, uint32_t stored_length,
                            uint32_t input_length, uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                            uint32_t reference_count) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    require_complete(cluster);
    if (!room_and_add(cluster, stored_length, input_length, serialised_length, hash, flags, reference_count))
        return false;
    sq_cluster_mark_modified(cluster, kModifiedAdded);
    open_body(cluster);
    const uint32_t row = sq_cluster_header_get_count(cluster->header) - 1;
    uint8_t *target =
        element_for_write(cluster, sq_cluster_chunklets_get_offset(table_of(cluster), row), serialised_length);
    // memmove allows the source to overlap the target.
    if (serialised_length > 0)
        memmove(target, element, serialised_length);
    return true;
}

// Adds a row for a chunklet whose data is absent. It writes no body bytes and does not need a
// complete cluster. False covers both a partial hash that is already present and a header with no
// row left.
bool sq_cluster_add_data_placeholder(sq_cluster_t *cluster, log_t *log, uint32_t stored_length,
                                     const uint8_t *hash, bool meta_data, uint32_t reference_count) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    const uint32_t flags = meta_data ? static_cast<uint32_t>(SQ_CHUNKLET_FLAG_META_DATA) : 0u;
    if (sq_cluster_header_find_partial_hash(cluster->header, partial_hash_of(hash)) == SQ_CLUSTER_NOT_FOUND &&
        sq_cluster_header_has_room(cluster->header, 1, false)) {
        sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
        // The row is placed at the current data end, which keeps the offsets free of holes even
        // though the row brings no data.
        const uint64_t end = sq_cluster_get_data_end(cluster);
        sq_cluster_header_add_data_placeholder(cluster->header, stored_length, 0, static_cast<uint32_t>(end), hash,
                                               flags, reference_count);
        return true;
    }
    if (log != nullptr) {
        char text[2 * SQ_CHUNKLET_HASH_MAX_WIDTH + 1];
        hash_hex(hash, sq_cluster_chunklets_get_hash_width(table_of(cluster)), text);
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster %u is too full to add placeholder chunklet with hash %s.", sq_cluster_get_number(cluster),
                   text);
    }
    return false;
}

// The same tests as room_and_add for a raw chunklet of this length, without changing anything. The
// answer assumes no compression, so it can be false for a chunklet that would have fitted once
// compressed. It holds only until the cluster next changes.
bool sq_cluster_can_add(sq_cluster_t *cluster, const uint8_t *hash, uint32_t length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(length <= cluster->max_chunklet_length, "Chunklet is bigger than maximum chunklet length.");
    return sq_cluster_header_find_partial_hash(cluster->header, partial_hash_of(hash)) == SQ_CLUSTER_NOT_FOUND &&
           sq_cluster_get_free_bytes(cluster) >= static_cast<uint64_t>(length) + 4 &&
           sq_cluster_header_has_room(cluster->header, 1, false);
}

// ---- State and tests -------------------------------------------------------------

bool sq_cluster_is_complete(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_NONE);
    return cluster->complete != 0;
}

uint32_t sq_cluster_get_number(const sq_cluster_t *cluster) { return sq_cluster_header_get_number(cluster->header); }

sq_cluster_header_t *sq_cluster_get_header(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return cluster->header;
}

sq_cluster_chunklets_t *sq_cluster_get_chunklets(const sq_cluster_t *cluster) { return table_of(cluster); }

uint32_t sq_cluster_get_chunklet_count(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_count(cluster->header);
}

uint32_t sq_cluster_get_placeholder_count(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_placeholder_count(cluster->header);
}

uint32_t sq_cluster_get_unreferenced_count(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_unreferenced_count(cluster->header);
}

void sq_cluster_get_chunklet(const sq_cluster_t *cluster, uint32_t row, sq_cluster_chunklet_entry_t *entry) {
    sq_cluster_header_get_row(cluster->header, row, entry);
}

void sq_cluster_get_placeholder(const sq_cluster_t *cluster, uint32_t index, sq_cluster_chunklet_entry_t *entry) {
    sq_cluster_header_get_placeholder(cluster->header, index, entry);
}

uint32_t sq_cluster_find_chunklet(const sq_cluster_t *cluster, const uint8_t *hash) {
    return sq_cluster_header_find_chunklet(cluster->header, hash);
}

uint32_t sq_cluster_find_partial_hash(const sq_cluster_t *cluster, uint64_t partial_hash) {
    return sq_cluster_header_find_partial_hash(cluster->header, partial_hash);
}

// The cluster keeps ownership; sq_cluster_detach_body is the way to take the body over.
sq_cluster_body_t *sq_cluster_get_body(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_NONE);
    TL_ASSERT(cluster->complete, "Cluster is not complete.");
    return cluster->body;
}

uint64_t sq_cluster_get_body_length(const sq_cluster_t *cluster) { return cluster->body_length; }

// Changes the number only, not the buffer. The next check of a complete cluster asserts that the
// buffer is at least this long, so the caller follows a larger length with sq_cluster_fit_body or
// resizes the body first.
void sq_cluster_set_body_length(sq_cluster_t *cluster, uint64_t length) { cluster->body_length = length; }

// Zero after initialisation. After an interrupted cut or rewrite was settled in memory, it is the
// length the body file still has, which differs from body_length until the body is written.
uint64_t sq_cluster_get_recorded_body_size(const sq_cluster_t *cluster) { return cluster->recorded_body_size; }

void sq_cluster_set_recorded_body_size(sq_cluster_t *cluster, uint64_t size) { cluster->recorded_body_size = size; }

// Sums over appended elements, each with its 4-byte prefix: pre as if stored raw, post as stored.
// Both pointers must be valid.
void sq_cluster_get_added_bytes(const sq_cluster_t *cluster, uint64_t *pre, uint64_t *post) {
    *pre = cluster->added_pre;
    *post = cluster->added_post;
}

void sq_cluster_clear_added_bytes(sq_cluster_t *cluster) {
    cluster->added_pre = 0;
    cluster->added_post = 0;
}

bool sq_cluster_is_verified(const sq_cluster_t *cluster) { return cluster->verified != 0; }

void sq_cluster_set_verified(sq_cluster_t *cluster, bool verified) { cluster->verified = verified ? 1 : 0; }

bool sq_cluster_is_modified(const sq_cluster_t *cluster) { return sq_cluster_header_is_modified(cluster->header); }

uint8_t sq_cluster_get_modified(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_modified(cluster->header);
}

// Clears the verified mark as well, because a verification says nothing about content changed
// since. Code that wants both sets verified afterwards.
void sq_cluster_mark_modified(sq_cluster_t *cluster, uint8_t bits) {
    sq_cluster_header_mark_modified(cluster->header, bits);
    cluster->verified = 0;
}

void sq_cluster_mark_unmodified(sq_cluster_t *cluster) { sq_cluster_header_mark_unmodified(cluster->header); }

uint32_t sq_cluster_get_integrity_tag(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_integrity_tag(cluster->header);
}

void sq_cluster_set_integrity_tag(sq_cluster_t *cluster, uint32_t tag) {
    sq_cluster_header_set_integrity_tag(cluster->header, tag);
}

uint64_t sq_cluster_get_generation(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_generation(cluster->header);
}

// Returns the generation before the increment: with 7 stored, the caller gets 7 and the header
// then holds 8.
uint64_t sq_cluster_next_generation(sq_cluster_t *cluster) {
    const uint64_t generation = sq_cluster_header_get_generation(cluster->header);
    sq_cluster_header_set_generation(cluster->header, generation + 1);
    return generation;
}

void sq_cluster_set_chunklet_flags(sq_cluster_t *cluster, uint32_t row, uint32_t bit, bool set) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    if (row >= sq_cluster_header_get_count(cluster->header)) {
        sq_cluster_header_set_flag(cluster->header, row, bit, set);  // its bounds assertion
        return;
    }
    // Compared before and after so that setting a flag that is already set does not throw away an
    // earlier verification.
    const uint32_t before = sq_cluster_chunklets_get_flags(table_of(cluster), row);
    sq_cluster_header_set_flag(cluster->header, row, bit, set);
    if (sq_cluster_chunklets_get_flags(table_of(cluster), row) != before)
        cluster->verified = 0;
}

array_t *sq_cluster_get_unreferenced_hashes(const sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return sq_cluster_header_unreferenced_hashes(cluster->header);
}

// The elements lie back to back, so the end of the last row is the end of all data; 0 for a
// cluster without rows. This can be less than body_length, which may include padding.
uint64_t sq_cluster_get_data_end(const sq_cluster_t *cluster) {
    const sq_cluster_chunklets_t *table = table_of(cluster);
    const uint32_t n = sq_cluster_chunklets_get_count(table);
    if (n == 0)
        return 0;
    const uint64_t end = static_cast<uint64_t>(sq_cluster_chunklets_get_offset(table, n - 1)) +
                         sq_cluster_chunklets_get_serialised_length(table, n - 1);
    // Keeps the subtraction in sq_cluster_get_free_bytes from wrapping below zero.
    TL_ASSERT(end <= cluster->max_body_size, "Cluster is too big.");
    return end;
}

// Space after the last element. Space held by unreferenced chunklets is not included;
// sq_cluster_has_room adds it on request.
uint64_t sq_cluster_get_free_bytes(const sq_cluster_t *cluster) {
    return cluster->max_body_size - sq_cluster_get_data_end(cluster);
}

uint64_t sq_cluster_get_live_bytes(const sq_cluster_t *cluster) {
    const uint64_t end = sq_cluster_get_data_end(cluster);
    const uint64_t unreferenced = sq_cluster_header_get_unreferenced_length(cluster->header);
    TL_ASSERT(end >= unreferenced, "Cluster %u: Unreferenced serialised length %llu is too large. Body size %llu.",
              sq_cluster_get_number(cluster), static_cast<unsigned long long>(unreferenced),
              static_cast<unsigned long long>(end));
    // Yields 0 rather than a huge wrapped number should the assertion above not stop the program.
    return end >= unreferenced ? end - unreferenced : 0;
}

uint64_t sq_cluster_get_last_referenced_end(const sq_cluster_t *cluster) {
    return sq_cluster_header_last_referenced_end(cluster->header);
}

// The table keeps the count through every flag change (its full check compares it with
// the rows): every retrieve's check-in asks, and walking the rows cost each read of a
// chunklet a pass over all of its cluster's rows.
uint32_t sq_cluster_count_corrupt(const sq_cluster_t *cluster) {
    return sq_cluster_chunklets_get_corrupt_count(table_of(cluster));
}

bool sq_cluster_test_and_clear_newly_corrupt(sq_cluster_t *cluster) {
    return sq_cluster_header_test_and_clear_newly_corrupt(cluster->header);
}

bool sq_cluster_has_corrupt(const sq_cluster_t *cluster) {
    return sq_cluster_header_get_corrupt_count(cluster->header) != 0;
}

// Space of unreferenced chunklets may be counted on only if compaction is enabled in the settings
// and not disabled in the states. It is also refused while an online reference verification is
// busy and this cluster has rows marked for recount, as their reference counts are not settled
// then.
bool sq_cluster_reclaim_allowed(const sq_cluster_t *cluster) {
    if (!cluster->compact_clusters || sq_states_get(cluster->states, SQ_STATES_COMPACT_DISABLED) != 0)
        return false;
    return !(sq_cluster_chunklets_get_recount_count(table_of(cluster)) > 0 &&
             sq_verify_references_online_is_busy(cluster->states));
}

// Needs room in both the body and the header. With a maximum of 1000, data ending at 900 and 300
// unreferenced bytes, 100 bytes are available, or 400 with reclaim.
bool sq_cluster_has_room(const sq_cluster_t *cluster, uint32_t rows, uint64_t bytes, bool reclaim) {
    uint64_t available = sq_cluster_get_free_bytes(cluster);
    if (reclaim) {
        const uint64_t unreferenced = sq_cluster_header_get_unreferenced_length(cluster->header);
        TL_ASSERT(unreferenced <= cluster->body_length, "Unreferenced serialised length larger than the cluster.");
        available += unreferenced;
    }
    return available >= bytes && sq_cluster_header_has_room(cluster->header, rows, reclaim);
}

// A cluster is worth reopening when it is filled no further than the fat limits. With capacity
// 1000 and fat_rows 50, it must have room for 950 more rows, and likewise for all body bytes
// beyond fat_bytes. Unreferenced space counts as room when reclaiming is allowed.
bool sq_cluster_is_reusable(const sq_cluster_t *cluster) {
    const bool reclaim = sq_cluster_reclaim_allowed(cluster);
    const uint32_t capacity = sq_cluster_header_get_capacity(cluster->header);
    // A negative value is treated as 0, which demands room for the whole capacity instead of
    // converting to a huge unsigned number.
    const uint32_t fat_rows = cluster->fat_rows < 0 ? 0 : static_cast<uint32_t>(cluster->fat_rows);
    const uint32_t rows = capacity > fat_rows ? capacity - fat_rows : 0;
    const uint64_t bytes = cluster->max_body_size - cluster->fat_bytes;
    // The second test matters when the percentage is near 100: the first then asks for almost
    // nothing, yet one chunklet of maximum size must still fit.
    return sq_cluster_has_room(cluster, rows, bytes, reclaim) &&
           sq_cluster_has_room(cluster, 1, cluster->max_chunklet_length + 4, reclaim);
}

bool sq_cluster_is_reusable_and_sound(const sq_cluster_t *cluster) {
    return sq_cluster_is_reusable(cluster) && !sq_cluster_has_corrupt(cluster);
}

// Full means that a raw chunklet of the maximum length would not fit, without reclaiming. A
// smaller one may still be accepted by an add.
bool sq_cluster_is_full(const sq_cluster_t *cluster) {
    return !(sq_cluster_get_free_bytes(cluster) >= cluster->max_chunklet_length + 4 &&
             sq_cluster_header_has_room(cluster->header, 1, false));
}

uint8_t sq_cluster_get_summary(const sq_cluster_t *cluster) {
    uint8_t summary = sq_cluster_header_get_summary(cluster->header);
    // Bit 0x01 marks a cluster that should not receive more data, being either not reusable or
    // corrupt. It is only added here; if the header's own summary already has it, it stays.
    if (!sq_cluster_is_reusable(cluster) || sq_cluster_has_corrupt(cluster))
        summary |= 0x01;
    return summary;
}

// Pads the body with the pad byte to a whole number of units and returns that number: 5000 bytes
// with unit 4096 become 8192 and the result is 2. With a unit of 0 nothing is padded and the
// result is 0. The resize also trims a buffer that an append opened to the maximum size.
uint64_t sq_cluster_round_body(sq_cluster_t *cluster) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    require_complete(cluster);
    const uint64_t old_length = cluster->body_length;
    const uint64_t length = round_up(old_length, cluster->body_unit);
    sq_cluster_body_resize(cluster->body, length);
    cluster->body_length = length;
    // Starts at the length from before rounding, so only the added bytes are overwritten.
    if (length > old_length)
        memset(sq_cluster_body_get_data_from(cluster->body, old_length) + old_length, SQ_CLUSTER_PAD_BYTE,
               length - old_length);
    const uint64_t buffer = sq_cluster_body_get_length(cluster->body);
    TL_ASSERT(cluster->body_unit == 0 || buffer % cluster->body_unit == 0, "Cluster body is improperly sized.");
    return cluster->body_unit == 0 ? 0 : length / cluster->body_unit;
}

// Makes the buffer as long as body_length says, cutting it or extending it with the pad byte. A
// buffer already padded to a whole unit is accepted as it is. If the length cannot be set, the
// error is returned and body_length is unchanged.
errstack_t *sq_cluster_fit_body(sq_cluster_t *cluster, log_t *log) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    require_complete(cluster);
    const uint64_t buffer = sq_cluster_body_get_length(cluster->body);
    const uint64_t length = cluster->body_length;
    if (buffer == length || buffer == round_up(length, cluster->body_unit))
        return nullptr;
    errstack_t *error = sq_cluster_body_set_length(cluster->body, log, "07BD98C7", length);
    if (error != nullptr)
        return error;
    if (length > buffer)
        memset(sq_cluster_body_get_data_from(cluster->body, buffer) + buffer, SQ_CLUSTER_PAD_BYTE, length - buffer);
    return nullptr;
}

// The magic values are tested before other fields are used, so a wrong or freed pointer is caught
// early. NONE stops there, LIGHT adds the header and the agreement between completeness, body and
// modified bits, and FULL walks the rows. Full cost grows with the row count, which is why the
// operations here use LIGHT and only create and reset use FULL.
void sq_cluster_check(const sq_cluster_t *cluster, uint32_t strength) {
    if (cluster == nullptr) {
        TL_FAIL("Cluster is NULL.");
        return;
    }
    if (cluster->magic1 != SQ_CLUSTER_MAGIC1) {
        TL_FAIL("Cluster MAG1.");
        return;
    }
    if (cluster->magic2 != SQ_CLUSTER_MAGIC2) {
        TL_FAIL("Cluster MAG2.");
        return;
    }
    if (strength == SQ_CLUSTER_CHECK_NONE)
        return;
    if (strength != SQ_CLUSTER_CHECK_LIGHT && strength != SQ_CLUSTER_CHECK_FULL) {
        TL_FAIL("Unknown checking strength.");
        return;
    }
    if (cluster->header == nullptr) {
        TL_FAIL("Cluster Header is NULL.");
        return;
    }
    if (cluster->complete) {
        if (cluster->body == nullptr) {
            TL_FAIL("Cluster chunklet buffer missing in complete cluster.");
            return;
        }
        // The buffer may be longer than the data, as it is while the cluster is being appended to,
        // but not shorter.
        TL_ASSERT(cluster->body->length >= cluster->body_length, "Cluster has not enough room for chunklets.");
    } else {
        TL_ASSERT(cluster->body == nullptr, "Cluster chunklets in an incomplete cluster.");
        TL_ASSERT((sq_cluster_header_get_modified(cluster->header) & SQ_CLUSTER_MODIFIED_BODY) == 0,
                  "Cluster body in an incomplete cluster is modified.");
    }
    if (strength != SQ_CLUSTER_CHECK_FULL)
        return;
    const sq_cluster_chunklets_t *table = table_of(cluster);
    const uint32_t n = sq_cluster_chunklets_get_count(table);
    // Where the next row must begin. If the first row is at 0 with 104 bytes, the second must be
    // at 104; a gap or an overlap fails. Appending relies on this, since it takes the last row's
    // end as the end of all data.
    uint64_t expected = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t flags = sq_cluster_chunklets_get_flags(table, i);
        TL_ASSERT(sq_cluster_chunklets_get_stored_length(table, i) <= cluster->max_chunklet_length,
                  "Chunklet is bigger than maximum chunklet length.");
        TL_ASSERT((flags & SQ_CHUNKLET_FLAG_COMPACTED) == 0, "Chunklet is improperly flagged as compacted.");
        TL_ASSERT((flags & (SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION)) !=
                      (SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION),
                  "Chunklet is compressed and flagged as having skipped compression.");
        const uint32_t offset = sq_cluster_chunklets_get_offset(table, i);
        if (i == 0)
            TL_ASSERT(offset == 0, "First chunklet is not at start of cluster.");
        else
            TL_ASSERT(offset == expected, "Hole in cluster.");
        expected = static_cast<uint64_t>(offset) + sq_cluster_chunklets_get_serialised_length(table, i);
    }
    const uint32_t p = sq_cluster_chunklets_get_placeholder_count(table);
    for (uint32_t j = 0; j < p; ++j) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_chunklets_get_placeholder(table, j, &entry);
        // Rows in the placeholder list have no data of their own, so they must carry both the
        // compacted and the corrupt flag and have neither offset nor length in the body.
        TL_ASSERT((entry.flags & (SQ_CHUNKLET_FLAG_COMPACTED | SQ_CHUNKLET_FLAG_CORRUPT)) ==
                      (SQ_CHUNKLET_FLAG_COMPACTED | SQ_CHUNKLET_FLAG_CORRUPT),
                  "Unexpected compacted chunklet flags.");
        TL_ASSERT(entry.body_offset == 0 && entry.serialised_length == 0, "Compacted chunklet offset/length not zero.");
        TL_ASSERT(entry.stored_length <= cluster->max_chunklet_length,
                  "Compacted chunklet is bigger than maximum chunklet length.");
    }
    // Not an equality, because body_length may include the padding up to a whole unit.
    TL_ASSERT(cluster->body_length >= expected, "Cluster body size is incorrect.");
}

// With all set, every bit must be present; otherwise none may be. The second form is not the
// opposite of the first: value 0x01 with bits 0x03 gives false both ways.
bool sq_cluster_flags_test(uint8_t value, uint8_t bits, bool all) {
    return all ? (value & bits) == bits : (value & bits) == 0;
}

uint8_t sq_cluster_flags_apply(uint8_t value, uint8_t bits, bool set) {
    return static_cast<uint8_t>(set ? (value | bits) : (value & ~bits));
}
