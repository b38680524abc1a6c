// Cluster cache operations on one checked-out cluster: bodies within the body budget,
// compaction and truncation, verification, chunklet reads, filter passes, the
// cluster table and statistics at check-in, recounts after an upgrade, forensics.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_cache_index.h"
#include "cluster/sq_cluster_cache_internal.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_integrity.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "bits/tl_bitmap.h"
#include "storage/tl_quarantine.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

// Moves the bodies of checked-out clusters between the disk queue and memory, and keeps the body
// reservation, body cache, index, cluster table, allocator and statistics in step. The load, write
// and drop helpers are entered with the cache mutex held, give it up around disk work and hold it
// again on return; the public operations take it themselves. Compaction either truncates on disk
// or rewrites a loaded body, and in both cases the header reaches the disk before the body.
// Statistics at check-in come from comparing the cluster with its cache entry, so an entry's old
// figures must survive until that comparison is done.
static constexpr const char *AS_MODULE = "sq_cluster_cache";

namespace {

constexpr uint8_t TABLE_TRACKED = 0x3E;  // compact, compress, dedupe, corrupt, verified
// TABLE_TRACKED without 0x20, the bit flags_of sets for a verified cluster, so a loaded cluster
// entering the cache leaves that table bit as it is.
constexpr uint8_t TABLE_LOADED = 0x1E;
// Inverted sense: a set bit means the cluster is not reusable. It lies outside both masks above,
// so it reaches the allocator through set_reusable and is not written to the table.
constexpr uint8_t TABLE_REUSE = 0x01;
// Set while the cluster has something to compact. sq_cluster_cache_compact does no rewrite without
// it, and the deleted-cluster statistic counts the clusters that carry it.
constexpr uint8_t TABLE_COMPACT = 0x02;

// Statistics are an optional part of the cache; without them the change is dropped.
void add_statistic(sq_cluster_cache_t *cache, log_t *log, int32_t id, int64_t delta) {
    if (cache->parts.statistics != nullptr)
        sq_statistics_add(cache->parts.statistics, log, id, delta);
}

// Without a states part the answer is false, so compaction then counts as enabled.
bool states_say(sq_cluster_cache_t *cache, uint32_t state) {
    return cache->parts.states != nullptr && sq_states_get(cache->parts.states, state) == 1;
}

// A body range [start, end) merged from chunklet ranges.
struct range_t {
    uint64_t start;
    uint64_t end;
};

// Widens a range to whole transfer-size blocks, cut at the body length.
range_t widen(const sq_cluster_cache_t *cache, range_t range, uint64_t body_length) {
    TL_ASSERT(range.end <= body_length, "Attempt to read past end of cluster body.");
    // A transfer size of 0 becomes 1, which keeps the divisions below defined and leaves the range
    // as it is.
    const uint64_t unit = std::max<uint64_t>(1, cache->transfer);
    range.start -= range.start % unit;
    // With a unit of 4096 and a body of 10000 bytes, [5000, 9000) becomes [4096, 10000): the end
    // rounds up to 12288 and is then cut at the body length.
    range.end = std::min(body_length, (range.end + unit - 1) / unit * unit);
    return range;
}

// Ranges merge unless one starts more than the maximum gap after the other ends.
bool merges(const sq_cluster_cache_t *cache, const range_t &a, const range_t &b) {
    // Each comparison comes before its subtraction so the unsigned difference cannot wrap. With a
    // maximum gap of 100, [0, 500) merges with a range starting at 600 but not with one starting
    // at 601; overlapping ranges merge in either order.
    return !(b.start > a.end && b.start - a.end > cache->max_gap) &&
           !(a.start > b.end && a.start - b.end > cache->max_gap);
}

// The offset is widened before the addition, so the end is computed in 64 bits.
range_t range_of(const sq_cluster_chunklet_entry_t &entry) {
    return {entry.body_offset, static_cast<uint64_t>(entry.body_offset) + entry.serialised_length};
}

// The destination must have room for end - start bytes; the byte at range.start lands at its first
// position.
errstack_t *read_range(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, range_t range,
                       uint8_t *destination) {
    uint64_t read = 0;
    return sq_cluster_queue_read_range(cache->parts.queue, log, cluster, range.start, range.end - range.start,
                                       destination, &read);
}

// Reads only the live chunklets of an incomplete cluster into a body of its full
// length (bytes not read are 0xFB) and attaches it (cache mutex held, released around
// the reads).
errstack_t *load_partial_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster) {
    // The budget is reserved before anything is read. The reservation stays with the attached body
    // on success and is given back below on failure.
    errstack_t *error = sq_ccache::reserve_body(cache, log, cache->body_size, true);
    if (error != nullptr)
        return error;
    tl_mutex_unlock(cache->mutex);
    const uint64_t length = sq_cluster_get_body_length(cluster);
    sq_cluster_body_t *body = nullptr;
    error = sq_cluster_body_create_sized(log, "5F1C0A3B", length, &body);
    if (error == nullptr) {
        memset(sq_cluster_body_get_data(body), 0xFB, length);
        std::vector<range_t> ranges;
        const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
        sq_cluster_header_t *header = sq_cluster_get_header(cluster);
        for (uint32_t row = 0; row < rows; ++row) {
            sq_cluster_chunklet_entry_t entry{};
            sq_cluster_get_chunklet(cluster, row, &entry);
            // Dropped rows and rows already compacted away are not needed by a compaction, so
            // their bytes keep the filler.
            if (!sq_cluster_header_is_referenced(header, row) || (entry.flags & SQ_CHUNKLET_FLAG_COMPACTED) != 0)
                continue;
            const range_t range = range_of(entry);
            // Only the last range is tried, so rows out of body order cost extra reads but lose
            // nothing. With a maximum gap of 100, [0, 50), [120, 200) and [400, 500) become [0,
            // 200) and [400, 500).
            if (!ranges.empty() && merges(cache, ranges.back(), range)) {
                ranges.back().start = std::min(ranges.back().start, range.start);
                ranges.back().end = std::max(ranges.back().end, range.end);
            } else {
                ranges.push_back(range);
            }
        }
        for (const range_t &range : ranges) {
            // Widening waits until the merging is done, so gaps are judged on exact offsets. Two
            // widened ranges may then share a block, which is read twice into the same place.
            const range_t wide = widen(cache, range, length);
            // Each read lands at its own body offset, so the chunklet offsets in the header stay
            // valid in this sparse body.
            error = read_range(cache, log, cluster, wide, sq_cluster_body_get_data(body) + wide.start);
            if (error != nullptr)
                break;
        }
    }
    if (error == nullptr)
        error = sq_cluster_complete(cluster, log, cache->parts.statistics, body, false, nullptr);
    tl_mutex_lock(cache->mutex);
    // The mutex is held again here, as both giving back the reservation and entering the body
    // cache happen under it.
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        sq_ccache::release_body(cache, cache->body_size);
        return error;
    }
    sq_ccache::add_to_body_cache(cache, sq_cluster_get_number(cluster));
    return nullptr;
}

// Allocator and table flags for a cluster whose reusability or tracked flags changed.
errstack_t *set_table_flags(sq_cluster_cache_t *cache, uint32_t number, uint8_t values, uint8_t mask,
                            uint32_t tag) {
    // Without a table there is nothing to update, which counts as success. Otherwise only bits
    // inside the mask are passed on: values 0x56 with mask 0x3E write 0x16.
    if (cache->parts.table == nullptr)
        return nullptr;
    // The header summary also carries flags the table does not keep (0x40 RCVOL).
    return sq_cluster_table_write_flags(cache->parts.table, number, static_cast<uint8_t>(values & mask), mask, tag);
}

errstack_t *set_reusable(sq_cluster_cache_t *cache, uint32_t number, bool reusable, uint32_t tag) {
    // A missing allocator is success too, so callers need not test for it.
    if (cache->parts.allocator == nullptr)
        return nullptr;
    return sq_cluster_allocator_set_reusable(cache->parts.allocator, number, reusable, tag);
}

// The verified state is added to the header summary as 0x20: a summary of 0x06 on a verified
// cluster gives 0x26.
uint8_t flags_of(const sq_cluster_t *cluster) {
    return static_cast<uint8_t>(sq_cluster_get_summary(cluster) | (sq_cluster_is_verified(cluster) ? 0x20 : 0));
}

// Moves one cluster's three sizes from their old values to the new ones. It must run while the old
// entry still holds the figures that were counted before.
void move_usage(sq_cluster_cache_t *cache, log_t *log, const sq_ccache::entry_t &old_entry,
                const sq_ccache::entry_t &new_entry) {
    sq_statistics_t *statistics = cache->parts.statistics;
    if (statistics == nullptr)
        return;
    sq_statistics_move_usage(statistics, log, SQ_STAT_CLUSTER_USAGE_REFERENCED,
                             SQ_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT, old_entry.referenced, new_entry.referenced);
    sq_statistics_move_usage(statistics, log, SQ_STAT_CLUSTER_USAGE_TRUNCATED,
                             SQ_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT, old_entry.truncated, new_entry.truncated);
    sq_statistics_move_usage(statistics, log, SQ_STAT_CLUSTER_USAGE_SERIALSED,
                             SQ_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT, old_entry.serialised, new_entry.serialised);
}

void end_recount(sq_cluster_cache_t *cache, uint32_t flag) {
    tl_mutex_hold hold(cache->mutex);
    // The recounts share one bitmap, so ending one clears only its own flag and the bitmap lives
    // on until the last flag is gone.
    cache->recounts &= ~flag;
    if (cache->recounts == 0 && cache->upgrade != nullptr) {
        tl_bitmap_destroy(cache->upgrade);
        // Cleared so that a later call does not destroy the bitmap twice; recount asserts that it
        // is still there.
        cache->upgrade = nullptr;
    }
}

}  // namespace

namespace sq_ccache {

// The single source of the three sizes, so that the moves at check-in and the sums in recount
// measure a cluster in the same way.
void usage_of(const sq_cluster_t *cluster, uint64_t *referenced, uint64_t *truncated, uint64_t *serialised) {
    *referenced = sq_cluster_get_live_bytes(cluster);
    *truncated = sq_cluster_get_last_referenced_end(cluster);
    *serialised = sq_cluster_get_data_end(cluster);
}

// Counts the corrupt chunklets itself; the overload below is for a caller that already has the
// number.
void refresh_entry(entry_t *entry, sq_cluster_t *cluster) {
    refresh_entry(entry, cluster, sq_cluster_count_corrupt(cluster));
}

// Renews the count, sizes and corrupt figure only. The table flags, use count and cluster pointer
// stay, and check_in_update relies on this when it refreshes a copy to compare with the original.
void refresh_entry(entry_t *entry, sq_cluster_t *cluster, uint32_t corrupt) {
    entry->chunklets = sq_cluster_get_chunklet_count(cluster);
    usage_of(cluster, &entry->referenced, &entry->truncated, &entry->serialised);
    entry->corrupt = corrupt;
}

// Call with the cache mutex held; it is held again on return, also after a failure. In between it
// is released, so anything looked up in the cache before the call has to be looked up again.
errstack_t *load_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, bool repair) {
    errstack_t *error = reserve_body(cache, log, cache->body_size, true);
    if (error != nullptr)
        return error;
    tl_mutex_unlock(cache->mutex);
    sq_cluster_cache_index_t *index = cache->parts.index;
    // The cluster leaves the index while sq_cluster_complete may change its header, so that
    // lookups do not meet rows in mid-change.
    if (index != nullptr)
        sq_cluster_cache_index_remove_cluster(index, cluster);
    sq_cluster_body_t *body = sq_cluster_body_create();
    error = sq_cluster_queue_read_body(cache->parts.queue, log, cluster, body);
    if (error == nullptr)
        error = sq_cluster_complete(cluster, log, cache->parts.statistics, body, repair, nullptr);
    if (index != nullptr)  // back in the index also after a failure: the header is unchanged
        sq_cluster_cache_index_add_cluster(index, cluster, true);
    tl_mutex_lock(cache->mutex);
    // After a failure the body is not attached, so it is destroyed here and its reservation
    // returned.
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        release_body(cache, cache->body_size);
        return error;
    }
    // Entered under the mutex and only once the body is attached, so the body cache lists complete
    // clusters.
    add_to_body_cache(cache, sq_cluster_get_number(cluster));
    return nullptr;
}

// Takes the body out of memory and gives back its budget. Call with the cache mutex held; changes
// not yet on disk are written first, and if that fails the error is returned.
errstack_t *drop_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster) {
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    // Pending storage work counts as well as a changed body, since write_body handles both.
    if ((sq_cluster_get_modified(cluster) & (SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_STORAGE_PENDING)) != 0) {
        errstack_t *error = write_body(cache, log, cluster, 0, true);
        if (error != nullptr)
            return error;
    } else {
        // Nothing is waiting to be written, so the body can go at once. The accounting done here
        // is what write_body does for itself in the other branch.
        sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
        release_body(cache, cache->body_size);
        remove_from_body_cache(cache, sq_cluster_get_number(cluster));
    }
    TL_ASSERT(!sq_cluster_is_complete(cluster), "Should be incomplete.");
    return nullptr;
}

// Sends a changed body to the queue, or finishes pending storage work. With keep 1 the cluster
// retains its body, with keep 0 it gives it away. The cache mutex must be held on entry, is
// released during the queue calls and is held again on return.
errstack_t *write_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, int keep, bool wait) {
    TL_ASSERT(keep == 0 || keep == 1, "Illegal complete argument.");
    // Remembered so that the end of the method can tell whether the body left the cluster during
    // the call.
    const bool was_complete = sq_cluster_is_complete(cluster);
    // Taken before anything is queued: the branches below go by this value, and a failed hand-over
    // restores it.
    const uint8_t state = sq_cluster_get_modified(cluster);
    errstack_t *error = nullptr;
    tl_mutex_unlock(cache->mutex);
    if ((state & SQ_CLUSTER_MODIFIED_BODY) != 0) {
        sq_cluster_round_body(cluster);
        const bool rewritten = (state & SQ_CLUSTER_MODIFIED_BODY_REWRITTEN) != 0;
        // A rewritten body replaces the file whole, and its header goes to disk first:
        // a crash between the two then leaves the older body under the new header,
        // which the next load finishes from, each chunklet hashed (sq_cluster_complete).
        // Body first, the older header would claim chunklets the new body no longer
        // holds, by reference counts that need not be the ones the rewrite judged by.
        if (rewritten) {
            // The new generation is set before the header is written, so the header on disk
            // already carries it.
            sq_cluster_next_generation(cluster);
            error = sq_cluster_queue_write_header_durably(cache->parts.queue, log, cluster);
        }
        sq_cluster_body_t *body = nullptr;
        // If the header write failed, the body is still attached and unsent, so nothing has to be
        // undone.
        if (error == nullptr) {
            // A kept cluster shares its block with the queue: copied only if the
            // cluster changes before the queue has written it. The snapshot knows the
            // bytes it has in common with the last one, which need not be written again.
            if (keep == 1)
                body = sq_cluster_body_share_marked(sq_cluster_get_body(cluster));
            else
                body = sq_cluster_detach_body(cluster);
            // Preallocation is asked for only when a preallocator exists and the body is not a
            // rewrite.
            error = sq_cluster_queue_write_body(cache->parts.queue, log, cluster, body,
                                                cache->parts.preallocator != nullptr && !rewritten, rewritten, wait);
            if (error != nullptr && keep == 0) {
                // The body was detached for the queue, so it is put back; otherwise the only copy
                // of the changes would be lost. No statistics are passed, so this is not counted
                // as a load.
                errstack_t *again = sq_cluster_complete(cluster, log, nullptr, body, false, nullptr);
                TL_ASSERT(again == nullptr, "This can't fail.");
                // Attaching a body can alter the modified flags. Restoring the old ones lets a
                // later call still see a body that must be written.
                sq_cluster_header_set_modified_raw(sq_cluster_get_header(cluster), state);
            } else if (error != nullptr) {
                // The cluster still holds its own body here, so only the shared handle is dropped.
                sq_cluster_body_destroy(body);
            }
        }
    } else if ((state & SQ_CLUSTER_MODIFIED_STORAGE_PENDING) != 0) {
        // The body itself is unchanged here, so at most the file's allocation shrinks. An attached
        // body is then released whatever keep says.
        if (cache->parts.preallocator != nullptr)
            error = sq_cluster_queue_shrink_allocation(cache->parts.queue, log, cluster);
        if (error == nullptr && was_complete)
            sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
    } else {
        TL_ASSERT(false, "Cluster body hasn't been modified!");
    }
    tl_mutex_lock(cache->mutex);
    // The budget follows what really happened, not the keep argument. After a failed hand-over the
    // body is attached again, so its reservation stays.
    if (was_complete && !sq_cluster_is_complete(cluster)) {
        release_body(cache, cache->body_size);
        remove_from_body_cache(cache, sq_cluster_get_number(cluster));
    }
    return error;
}

// Brings allocator and table in line with a cluster that enters the cache, and returns its flags
// for the new entry. The cache mutex is released and retaken on the way.
errstack_t *table_update_entering(sq_cluster_cache_t *cache, log_t * /*log*/, sq_cluster_t *cluster, bool created,
                                  uint8_t *flags) {
    const uint32_t number = sq_cluster_get_number(cluster);
    uint8_t f = 0;
    // A created cluster writes 0 through the full mask, clearing the five tracked bits that an
    // earlier cluster of this number may have left.
    uint8_t mask = TABLE_TRACKED;
    uint32_t tag = SQ_CLUSTER_TABLE_QUIET;
    if (!created) {
        f = flags_of(cluster);
        mask = TABLE_LOADED;
        // A loaded cluster with chunklets is tagged differently from an empty one; a created one
        // keeps the quiet tag.
        tag = sq_cluster_get_chunklet_count(cluster) != 0 ? SQ_CLUSTER_TABLE_LOGGED : SQ_CLUSTER_TABLE_AUTOMATIC;
    }
    *flags = f;
    uint32_t allocator_tag = tag;
    // While the compact-clusters state of the store and the setting disagree, the allocator gets
    // the quiet tag. The table's tag is not affected.
    if (cache->parts.states != nullptr && cache->parts.settings != nullptr &&
        sq_states_get_store_compact_clusters(cache->parts.states, cache->parts.settings) !=
            (sq_settings_get_integer(cache->parts.settings, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) != 0))
        allocator_tag = SQ_CLUSTER_TABLE_QUIET;
    // Table and allocator calls take their own mutexes, never the cache's.
    tl_mutex_unlock(cache->mutex);
    errstack_t *error = set_reusable(cache, number, (f & TABLE_REUSE) == 0, allocator_tag);
    // The table is written even if the allocator failed; the first error is the one returned.
    error = es_keep_first(error, set_table_flags(cache, number, f, mask, tag));
    tl_mutex_lock(cache->mutex);
    return error;
}

// Compares the cluster with its cache entry and passes on only the differences. The caller holds
// the cache mutex and has the cluster locked, which keeps the entry pointer valid while the mutex
// is released below.
errstack_t *check_in_update(sq_cluster_cache_t *cache, log_t *log, entry_t *entry, sq_cluster_t *cluster) {
    const uint32_t number = sq_cluster_get_number(cluster);
    // The fresh figures go into a copy, so the old ones remain for the comparisons.
    entry_t now = *entry;
    refresh_entry(&now, cluster);
    // Growth counts once, as new or as a formerly empty cluster. An old entry going from 0 to 5
    // chunklets counts as empty; going from 5 to 8 counts as neither.
    if (now.chunklets > entry->chunklets) {
        if (entry->is_new != 0)
            add_statistic(cache, log, SQ_STAT_STORED_CLUSTER_NEW, 1);
        else if (entry->chunklets == 0)
            add_statistic(cache, log, SQ_STAT_STORED_CLUSTER_EMPTY, 1);
    }
    const uint8_t flags = flags_of(cluster);
    const bool had_compact = (entry->table_flags & TABLE_COMPACT) != 0;
    const bool has_compact = (flags & TABLE_COMPACT) != 0;
    // Only a change of the flag moves the count, so repeated check-ins of the same cluster do not
    // add up.
    if (has_compact != had_compact)
        add_statistic(cache, log, SQ_STAT_DELETED_CLUSTERS, has_compact ? 1 : -1);
    move_usage(cache, log, *entry, now);
    errstack_t *error = nullptr;
    const bool reusable = sq_cluster_is_reusable_and_sound(cluster);
    const bool was_reusable = (entry->table_flags & TABLE_REUSE) == 0;
    // The changed bits also serve as the write mask. Entry flags 0x02 and current flags 0x26 give
    // 0x24, so those two bits are written and the others left alone.
    const uint8_t changed = static_cast<uint8_t>((flags ^ entry->table_flags) & TABLE_TRACKED);
    if (reusable != was_reusable || changed != 0) {
        tl_mutex_unlock(cache->mutex);
        if (reusable != was_reusable)
            error = set_reusable(cache, number, reusable, SQ_CLUSTER_TABLE_QUIET);
        if (changed != 0)
            error = es_keep_first(error, set_table_flags(cache, number, flags, changed, SQ_CLUSTER_TABLE_QUIET));
        tl_mutex_lock(cache->mutex);
    }
    // The reuse bit comes from the reusability test, not from the summary: flags 0x46 on a cluster
    // that is not reusable are stored as 0x07. Chunklet count and sizes are not stored here;
    // refresh_entry does that.
    entry->table_flags = static_cast<uint8_t>((flags & TABLE_TRACKED) | (reusable ? 0 : TABLE_REUSE));
    return error;
}

// Adds one cluster to the statistics still being recounted. The flags and bitmap it reads are
// changed by end_recount under the cache mutex, so hold that mutex here.
void recount(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster) {
    TL_ASSERT(cache->upgrade != nullptr, "NULL upgrade bitmap.");
    const uint32_t number = sq_cluster_get_number(cluster);
    TL_ASSERT(number != 0, "Invalid cluster number.");
    // Testing and marking in one step means a cluster is counted at most once, however often it is
    // seen. Numbers beyond the bitmap are not counted.
    if (number >= tl_bitmap_size(cache->upgrade) || tl_bitmap_test_and_set(cache->upgrade, number))
        return;
    const uint8_t flags = sq_cluster_get_summary(cluster);
    sq_statistics_t *statistics = cache->parts.statistics;
    if (statistics == nullptr)
        return;
    if ((cache->recounts & RECOUNT_DELETED_BYTES) != 0 && (flags & TABLE_COMPACT) != 0) {
        uint64_t bytes = 0;
        const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
        sq_cluster_header_t *header = sq_cluster_get_header(cluster);
        for (uint32_t row = 0; row < rows; ++row) {
            // Only dropped rows add up: of three rows storing 100, 200 and 300 bytes with the
            // second dropped, 200 is added.
            if (sq_cluster_header_is_referenced(header, row))
                continue;
            sq_cluster_chunklet_entry_t entry{};
            sq_cluster_get_chunklet(cluster, row, &entry);
            bytes += entry.stored_length;
        }
        sq_statistics_add(statistics, log, SQ_STAT_DELETED_BYTES, static_cast<int64_t>(bytes));
    }
    if ((cache->recounts & RECOUNT_DELETED_CLUSTERS) != 0 && (flags & TABLE_COMPACT) != 0)
        sq_statistics_add(statistics, log, SQ_STAT_DELETED_CLUSTERS, 1);
    if ((cache->recounts & RECOUNT_USAGE) != 0) {
        uint64_t referenced = 0, truncated = 0, serialised = 0;
        usage_of(cluster, &referenced, &truncated, &serialised);
        // Each size goes in together with a count of one cluster.
        sq_statistics_add_to_group(statistics, log, SQ_STAT_CLUSTER_USAGE_REFERENCED, referenced, 1);
        sq_statistics_add_to_group(statistics, log, SQ_STAT_CLUSTER_USAGE_TRUNCATED, truncated, 1);
        sq_statistics_add_to_group(statistics, log, SQ_STAT_CLUSTER_USAGE_SERIALSED, serialised, 1);
    }
}

// Gathers what is known about a corrupt cluster into a quarantine event. It returns nothing: its
// own failures are logged and destroyed, so they cannot replace the error the caller is handling.
void collect_forensics(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, const char *description) {
    const uint32_t number = sq_cluster_get_number(cluster);
    // Queued writes for this cluster go out first, so that the preserved files are not behind the
    // queue.
    errstack_t *error = sq_cluster_queue_flush_cluster(cache->parts.queue, number);
    if (error != nullptr)
        es_push(error, "Error flushing cluster %u.", number);
    if (error == nullptr && cache->parts.quarantine != nullptr) {
        tl_quarantine_event_t *event = nullptr;
        error = tl_quarantine_event_create(cache->parts.quarantine, log, description, &event);
        if (error == nullptr) {
            // Body and header log are optional and skipped when absent. The first failure stops
            // the later attachments.
            if (cache->parts.bodies != nullptr)
                error = sq_cluster_body_tree_preserve_original(cache->parts.bodies, event, log, number);
            if (error == nullptr && cache->parts.header_log != nullptr)
                error = sq_cluster_header_log_attach_to_quarantine(cache->parts.header_log, event, number, false, log);
            if (error == nullptr)
                error = sq_cluster_header_log_attach_store_state(event, cache->parts.settings, cache->parts.states,
                                                                 cache->parts.statistics, log);
            if (error == nullptr)
                error = sq_cluster_attach_to_quarantine(cluster, event, log, "new");
            uint64_t bytes = 0;
            // The event is closed even if an attachment failed, and the bytes it reports count
            // both as quarantine and as general disk use.
            tl_quarantine_event_destroy(event, log, &bytes);
            if (cache->parts.statistics != nullptr)
                sq_statistics_add_2(cache->parts.statistics, log, SQ_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes),
                                    SQ_STAT_DISK, static_cast<int64_t>(bytes));
        }
    }
    if (error != nullptr) {
        es_push(error, "Error collecting corruption forensics for cluster %u.", number);
        log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__, "%s", description);
        es_destroy(error);
    }
}

}  // namespace sq_ccache

// ---- Operations on a checked-out cluster ----------------------------------------------

errstack_t *sq_cluster_cache_complete(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster) {
    // Counted before the test below, so requests for bodies already in memory are included.
    add_statistic(cache, log, SQ_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    if (sq_cluster_is_complete(cluster))
        return nullptr;
    // load_body releases and retakes this mutex inside the hold, and hands it back locked for the
    // hold to release.
    tl_mutex_hold hold(cache->mutex);
    errstack_t *error = sq_ccache::load_body(cache, log, cluster);
    TL_ASSERT(error != nullptr || sq_cluster_is_complete(cluster), "Cluster should be complete.");
    return error;
}

// Frees the space of dropped chunklets. A null error with done still false means that there was
// nothing to drop; freed is for the statistics of the caller.
errstack_t *sq_cluster_cache_compact(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, bool update_index,
                                     uint64_t *freed, bool *done) {
    TL_ASSERT(!update_index || cache->parts.index != nullptr, "Cluster cache index must be enabled.");
    *freed = 0;
    *done = false;
    if (states_say(cache, SQ_STATES_COMPACT_DISABLED))
        return es_create(SQ_ERROR_UNAVAILABLE, "Compact operations are temporarily unavailable.");
    const uint32_t number = sq_cluster_get_number(cluster);
    // The header has nothing to compact, so the table's flag is cleared to agree with it, and that
    // alone counts as done.
    if ((sq_cluster_get_summary(cluster) & TABLE_COMPACT) == 0) {
        errstack_t *error = nullptr;
        if (cache->parts.table != nullptr)
            error = sq_cluster_table_set_flags(cache->parts.table, number, TABLE_COMPACT, false, SQ_CLUSTER_TABLE_QUIET);
        *done = error == nullptr;
        return error;
    }
    if (sq_cluster_get_unreferenced_count(cluster) == 0)
        return nullptr;
    add_statistic(cache, log, SQ_STAT_CLUSTER_COMPACT_COUNT, 1);
    errstack_t *error = nullptr;
    // Truncation works without the body in memory, so it is tried only when the body is not loaded
    // and both the storage and the cluster allow it.
    if (!sq_cluster_is_complete(cluster) && cache->parts.bodies != nullptr &&
        sq_cluster_body_tree_supports_truncation(cache->parts.bodies) && sq_cluster_is_truncatable(cluster)) {
        // The index has to let go of the dropped rows while the cluster still lists them.
        if (update_index)
            sq_cluster_cache_index_remove_unreferenced(cache->parts.index, cluster);
        sq_cluster_truncate(cluster, cache->parts.statistics, freed, log);
        // The shorter header is on disk before the body is cut. Cut first, a crash could
        // leave the older header claiming rows past the body's end, by reference counts
        // that need not be the ones the truncation judged by; this way the body can only
        // be longer than its header, by chunklets the header keeps as dropped, and the
        // next load cuts them (sq_cluster_complete).
        error = sq_cluster_queue_write_header_durably(cache->parts.queue, log, cluster);
        if (error == nullptr)
            error = sq_cluster_queue_truncate_body(cache->parts.queue, log, cluster);
    } else {
        const uint8_t state = sq_cluster_get_modified(cluster);
        if (sq_cluster_is_complete(cluster) && (state & SQ_CLUSTER_MODIFIED_BODY) != 0 &&
            (state & SQ_CLUSTER_MODIFIED_BODY_REWRITTEN) == 0) {
            // Rows added since the body was last queued go out ahead of the rewrite: its
            // header reaches the disk before its body, and a crash between must find
            // every row it keeps in the older body.
            tl_mutex_hold hold(cache->mutex);
            // The body is kept, since the rewrite below works on it.
            error = sq_ccache::write_body(cache, log, cluster, 1, true);
        }
        if (error == nullptr && !sq_cluster_is_complete(cluster)) {
            tl_mutex_hold hold(cache->mutex);
            // The live chunklets are all that a compaction copies, so the rest of the body is
            // normally not read.
            error = load_partial_body(cache, log, cluster);
            if (error != nullptr) {  // fall back to the whole body
                // The failed attempt has already returned its reservation, so load_body can
                // reserve afresh.
                es_destroy(error);
                error = sq_ccache::load_body(cache, log, cluster);
            }
        }
        if (error == nullptr) {
            if (update_index)
                sq_cluster_cache_index_remove_unreferenced(cache->parts.index, cluster);
            error = sq_cluster_compact(cluster, cache->parts.statistics, freed, log);
        }
        // The rewrite goes out now, its header first: rows a store adds to the cluster
        // afterwards then follow the usual order, body before header. Left pending,
        // the rewrite's header would go out with those rows too, ahead of the body
        // holding them, and a crash between the two would lose them under the older
        // body. The cache entry and the cluster table learn of the change here, as a
        // check-in of a modified cluster would have them.
        if (error == nullptr && (sq_cluster_get_modified(cluster) & SQ_CLUSTER_MODIFIED_BODY_REWRITTEN) != 0) {
            tl_mutex_hold hold(cache->mutex);
            error = sq_ccache::write_body(cache, log, cluster, 1, true);
            // Looked up only after write_body, which releases the mutex; an iterator from before
            // could have become invalid.
            auto found = cache->entries->find(number);
            if (error == nullptr && found != cache->entries->end())
                error = sq_ccache::check_in_update(cache, log, &found->second, cluster);
            // Reached only when both the write and the bookkeeping succeeded, so after a failure
            // the cluster still counts as modified.
            if (error == nullptr)
                sq_cluster_mark_unmodified(cluster);
        }
    }
    *done = error == nullptr;
    return error;
}

// Verifies one cluster and reports corruption through rebuilt instead of an error. Other failures
// are returned, and then the cluster is not marked in the integrity part.
errstack_t *sq_cluster_cache_verify(sq_cluster_cache_t *cache, log_t *log, sq_cluster_context_t *context,
                                    sq_cluster_t *cluster, bool full, bool *rebuilt) {
    *rebuilt = false;
    errstack_t *error = sq_cluster_queue_delete_temporary(cache->parts.queue, log, cluster);
    if (error != nullptr)
        return error;
    sq_cluster_cache_index_t *index = cache->parts.index;
    // Verification may change the header, so the cluster is out of the index meanwhile. It goes
    // back in whatever the result.
    if (index != nullptr)
        sq_cluster_cache_index_remove_cluster(index, cluster);
    error = sq_cluster_verify(cluster, log, context, full);
    if (index != nullptr)
        sq_cluster_cache_index_add_cluster(index, cluster, true);
    if (error != nullptr && es_get_code(error) != SQ_ERROR_CORRUPT)
        return error;
    if (cache->parts.integrity != nullptr)
        sq_integrity_mark_cluster(cache->parts.integrity, cluster);
    if (error != nullptr) {
        es_destroy(error);
        *rebuilt = true;
    }
    return nullptr;
}

// Must be called before sq_cluster_cache_get_chunklets, which asserts an extractor. Only the
// pointer is stored, so the object has to outlive its use.
void sq_cluster_cache_set_extractor(sq_cluster_cache_t *cache, sq_cluster_cache_extractor_t *extractor) {
    cache->parts.extractor = extractor;
}

// Serves requests from the body in memory if it is there, or else by as few reads as the gap rule
// allows. A failure may come after earlier batches have already been extracted.
errstack_t *sq_cluster_cache_get_chunklets(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster,
                                           uint64_t request_value, void *extractor_context,
                                           sq_cluster_read_request_t *requests, uint32_t count) {
    TL_ASSERT(cache->parts.extractor != nullptr, "No chunklet extractor.");
    add_statistic(cache, log, SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_REQUESTS, count);
    sq_cluster_header_t *header = sq_cluster_get_header(cluster);
    if (sq_cluster_is_complete(cluster)) {
        add_statistic(cache, log, SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_HITS, count);
        sq_cluster_body_t *body = sq_cluster_get_body(cluster);
        // The whole body is passed with base offset 0, so all requests go through in one call.
        return cache->parts.extractor->extract(log, header, request_value, extractor_context,
                                               sq_cluster_body_get_bytes(body), 0, sq_cluster_get_body_length(cluster),
                                               requests, 0, count);
    }
    const uint64_t length = sq_cluster_get_body_length(cluster);
    uint32_t first = 0;
    while (first < count) {
        // One read: the requests from `first` whose ranges merge within the gap.
        range_t range{};
        uint32_t end = first;
        // With a maximum gap of 100, requests at [0, 200), [250, 300) and [900, 950) form two
        // batches. For a transfer size of 512 and a body of 1000 bytes, the reads are [0, 512) and
        // [512, 1000).
        for (; end < count; ++end) {
            sq_cluster_chunklet_entry_t entry{};
            sq_cluster_get_chunklet(cluster, requests[end].row, &entry);
            // One corrupt row fails the whole call before its batch is read.
            if ((entry.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0)
                return es_create(SQ_ERROR_CORRUPT, "Internal reference #1AD947DD.");
            const range_t next = range_of(entry);
            // The first request is taken unconditionally, so each batch holds at least one and the
            // outer loop advances.
            if (end == first) {
                range = next;
            } else if (merges(cache, range, next)) {
                range.start = std::min(range.start, next.start);
                range.end = std::max(range.end, next.end);
            } else {
                break;
            }
        }
        const range_t wide = widen(cache, range, length);
        sq_cluster_body_t *buffer = nullptr;  // a body's block is aligned for direct reads
        errstack_t *error = sq_cluster_body_create_sized(log, "1AD947DE", wide.end - wide.start, &buffer);
        if (error == nullptr)
            error = read_range(cache, log, cluster, wide, sq_cluster_body_get_data(buffer));
        if (error == nullptr)
            error = cache->parts.extractor->extract(log, header, request_value, extractor_context,
                                                    sq_cluster_body_get_data(buffer), wide.start,
                                                    wide.end - wide.start, requests, first, end - first);
        // The buffer lasts for one batch only, so the extractor must not keep pointers into it.
        sq_cluster_body_destroy(buffer);
        if (error != nullptr)
            return error;
        first = end;
    }
    return nullptr;
}

// Runs the filter on one cluster, cached or read for the purpose. A cluster that someone else has
// locked is skipped: the call succeeds with modified and inserted both false.
errstack_t *sq_cluster_cache_filter(sq_cluster_cache_t *cache, log_t *log, sq_cluster_cache_chunklet_filter_t *filter,
                                    uint32_t number, sq_statistics_t *statistics, bool keep, bool *modified,
                                    bool *inserted) {
    *modified = false;
    *inserted = false;
    if (!sq_ccache::try_lock_cluster(cache, number))
        return nullptr;
    tl_mutex_t *mutex = cache->mutex;
    tl_mutex_lock(mutex);
    sq_cluster_t *cluster = nullptr;
    // Entries stay put in the map while their cluster is locked; iterators do not.
    auto found = cache->entries->find(number);
    // Null means that the cluster was not in the cache; later branches use this to decide who owns
    // it.
    sq_ccache::entry_t *cached = found == cache->entries->end() ? nullptr : &found->second;
    sq_ccache::entry_t entry{};
    errstack_t *error = nullptr;
    if (cached != nullptr) {
        cluster = cached->cluster;
        entry = *cached;
    } else {
        // The header is read without the mutex. The cluster lock taken above still reserves this
        // number for us.
        tl_mutex_unlock(mutex);
        error = sq_cluster_queue_read_header(cache->parts.queue, log, number, &cluster);
        tl_mutex_lock(mutex);
        if (error == nullptr) {
            entry.cluster = cluster;
            // The local entry records the state as loaded, giving check_in_update an old side to
            // compare with, as a cached entry would.
            entry.table_flags = flags_of(cluster);
            if (!sq_cluster_is_reusable_and_sound(cluster))
                entry.table_flags |= TABLE_REUSE;
            sq_ccache::refresh_entry(&entry, cluster);
        }
    }
    if (error == nullptr) {
        tl_mutex_unlock(mutex);
        // Measured before the filter runs, as the liberated bytes are the growth of this figure.
        const uint64_t unreferenced = sq_cluster_header_get_unreferenced_length(sq_cluster_get_header(cluster));
        error = filter->apply(cluster, log, statistics);
        add_statistic(cache, log, SQ_STAT_LIBERATE_CLUSTERS_PROCESSED, 1);
        tl_mutex_lock(mutex);
        if (error == nullptr && sq_cluster_is_modified(cluster)) {
            *modified = true;
            const uint64_t now = sq_cluster_header_get_unreferenced_length(sq_cluster_get_header(cluster));
            add_statistic(cache, log, SQ_STAT_LIBERATE_CLUSTERS_MODIFIED, 1);
            // Going from 1000 to 1800 unreferenced bytes counts 800; a drop counts 0 instead of a
            // negative amount.
            add_statistic(cache, log, SQ_STAT_LIBERATE_BYTES_LIBERATED,
                          now > unreferenced ? static_cast<int64_t>(now - unreferenced) : 0);
            error = sq_ccache::check_in_update(cache, log, cached != nullptr ? cached : &entry, cluster);
        }
    }
    const bool has_chunklets = cluster != nullptr && sq_cluster_get_chunklet_count(cluster) != 0;
    if (error == nullptr && cached != nullptr) {
        // Only now may the old figures go, since check_in_update has finished comparing against
        // them.
        sq_ccache::refresh_entry(cached, cluster);
    } else if (error == nullptr && keep && has_chunklets && cache->entries->size() < cache->capacity) {
        // Kept: the loaded cluster joins the header cache (while it has room; the
        // filter pass never evicts).
        entry.use_count = 1;
        sq_ccache::refresh_entry(&entry, cluster);
        sq_ccache::insert(cache, number, entry);
        *inserted = true;
        if (cache->parts.index != nullptr) {
            tl_mutex_unlock(mutex);
            // Done outside the cache mutex; the cluster lock is still held, so the new entry stays
            // in place.
            sq_cluster_cache_index_add_cluster(cache->parts.index, cluster, true);
            tl_mutex_lock(mutex);
        }
    } else if (cluster != nullptr && cached == nullptr) {
        // Nobody will check this cluster in later, so its changed header is written now. After an
        // error the changes are dropped with the cluster.
        if (error == nullptr && sq_cluster_is_modified(cluster)) {
            tl_mutex_unlock(mutex);
            sq_cluster_next_generation(cluster);
            error = sq_cluster_queue_write_header(cache->parts.queue, cluster, true, log);
            tl_mutex_lock(mutex);
        }
        // A cluster read here and not inserted belongs to this method, so it returns to the pool
        // on success and failure alike.
        sq_cluster_pool_put(cache->parts.pool, cluster);
    }
    // Released last, when the entry or the pool already has the cluster, and under the mutex.
    sq_ccache::unlock_cluster(cache, number);
    tl_mutex_unlock(mutex);
    return error;
}

errstack_t *sq_cluster_cache_attach_log_entry(sq_cluster_cache_t *cache, log_t *log, tl_quarantine_event_t *event,
                                              uint32_t number) {
    // The caller asked for the log entry explicitly, so a missing header log is an error here,
    // while collect_forensics passes over it.
    if (cache->parts.header_log == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "The cluster header log is not available.");
    return sq_cluster_header_log_attach_to_quarantine(cache->parts.header_log, event, number, true, log);
}

// Call once the recount of deleted bytes is finished. Whichever of these three calls clears the
// last flag also frees the bitmap.
void sq_cluster_cache_end_recount_deleted_bytes(sq_cluster_cache_t *cache) {
    end_recount(cache, sq_ccache::RECOUNT_DELETED_BYTES);
}
void sq_cluster_cache_end_recount_deleted_clusters(sq_cluster_cache_t *cache) {
    end_recount(cache, sq_ccache::RECOUNT_DELETED_CLUSTERS);
}
void sq_cluster_cache_end_recount_usage(sq_cluster_cache_t *cache) { end_recount(cache, sq_ccache::RECOUNT_USAGE); }
