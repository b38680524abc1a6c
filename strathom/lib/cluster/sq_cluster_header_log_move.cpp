// Moving live entries from the head of the cluster header log to its tail.
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_cluster_header_log";

namespace sq_chl {

// Settles which cluster the slot belongs to and what its next entry header will carry. The number
// is taken from the entry header, else from the serialised header, else from the index, and the
// index overrides the first two when they disagree. Damage is logged and flagged but never stops
// the move; only a slot the index no longer maps gives false.
bool prepare_slot(sq_cluster_header_log_t *chl, log_t *log, uint64_t slot, uint8_t *block,
             sq_cluster_header_log_item_t *item) {
    const uint32_t expected = sq_cluster_header_index_get_cluster(chl->index, slot);
    if (expected == 0)
        return false;
    const uint8_t *serialised = block + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    const uwide length = chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    sq_cluster_header_log_entry_t header{};
    uint32_t cluster = 0, flags = 0, rewrite = SQ_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN;
    if (sq_cluster_header_log_read_entry_header(block, log, &header)) {
        cluster = header.cluster;
        flags = header.flags;
        rewrite = header.rewrite_count;
    } else {
        // With the entry header unreadable its rewrite count is lost and stays UNKNOWN, but the
        // serialised header may still name the cluster.
        cluster = sq_cluster_header_check_serialised(chl->settings, chl->states, serialised, length, nullptr);
        if (cluster != 0) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster %u log entry header is corrupt at offset %llu. Ignored.", cluster,
                                static_cast<unsigned long long>(slot));
        } else {
            cluster = expected;
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster %u log entry and header are corrupt at "
                                "offset %llu. Ignored.",
                                cluster, static_cast<unsigned long long>(slot));
            char text[128];
            snprintf(text, sizeof text, "cluster %u and log entry at %u are corrupt", cluster,
                     static_cast<uint32_t>(slot));
            sq_cluster_header_log_collect_forensics(chl, log, text, cluster, slot, block);
            flags = SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
        }
    }
    if (cluster != expected) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster log entry at offset %llu contains invalid cluster number "
                            "%u(valid at offset "
                            "%llu), expected %u. Fixed.",
                            static_cast<unsigned long long>(slot), cluster,
                            static_cast<unsigned long long>(sq_cluster_header_index_get_slot(chl->index, cluster)),
                            expected);
        // A set flag means the damage was reported already, either above or before an earlier
        // rewrite that stored the flag, so no second event is collected.
        if ((flags & SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED) == 0) {
            char text[128];
            snprintf(text, sizeof text, "cluster log entry at offset %llu contains invalid cluster number %u",
                     static_cast<unsigned long long>(slot), cluster);
            sq_cluster_header_log_collect_forensics(chl, log, text, expected, slot, block);
            flags |= SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
        }
        cluster = expected;
    }
    item->cluster = cluster;
    item->reserved = SQ_CLUSTER_HEADER_LOG_ITEM_NORMAL;
    // The block is not copied: the caller's buffer must stay in place until the item has been
    // written.
    item->block = block;
    item->flags = flags;
    // An unknown count restarts at 1, and 4 becomes 5. At REWRITE_MAX the count stays put, because
    // one more would turn it into the UNKNOWN marker.
    item->rewrite_count = rewrite == SQ_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN ? 1
                          : rewrite >= SQ_CLUSTER_HEADER_LOG_REWRITE_MAX   ? SQ_CLUSTER_HEADER_LOG_REWRITE_MAX
                                                                           : rewrite + 1;
    // This optional check only reports: a corrupt or foreign cluster header is still moved, since
    // the item is already filled and true is returned either way.
    if (sq_settings_get_integer(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING) == 1) {
        const char *failed = nullptr;
        const uint32_t named =
            sq_cluster_header_check_serialised(chl->settings, chl->states, serialised, length, &failed);
        if (named == 0) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster header in log entry %u is corrupt, failed "
                                "%s checksum. Ignoring.",
                                cluster, failed);
            if ((item->flags & SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED) == 0) {
                char text[128];
                snprintf(text, sizeof text, "cluster header in log entry %u is corrupt, failed %s checksum", cluster,
                         failed);
                sq_cluster_header_log_collect_forensics(chl, log, text, cluster, slot, block);
                item->flags |= SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
            }
        } else if (named != cluster) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Log entry for cluster header %u contains cluster "
                                "header %u. Ignoring.",
                                cluster, named);
        }
    }
    return true;
}

errstack_t *take_from_head(sq_cluster_header_log_t *chl, log_t *log, uint64_t limit, std::vector<uint8_t> &buffer,
                           std::vector<sq_cluster_header_log_item_t> &items, bool lock) {
    items.clear();
    const uint64_t first = chl->head;
    if (first == SQ_CLUSTER_HEADER_LOG_NONE || limit == 0)
        return nullptr;
    TL_ASSERT(first < chl->log_count, "Log offset is out of range.");
    uint64_t n = limit;
    // One read covers consecutive slots only, so it stops at the tail, or at the end of the disk
    // log when the head is at or past the tail. With H = 90, T = 10, L = 100 and a limit of 20, n
    // becomes 10.
    const uint64_t end = first < chl->tail ? chl->tail : chl->log_count;
    if (n > end - first)
        n = end - first;
    // Candidates end after the last valid slot; a gap of dead slots longer than
    // the maximum gap ends them early.
    std::vector<uint32_t> clusters;
    // With max_gap 2, slots holding clusters 5, 0, 0, 7, 0, 0, 0 give last_valid 4: the first gap
    // is read through, the third zero after 7 ends the scan, and the trailing dead slots are
    // dropped.
    uint64_t last_valid = 0, gap = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t c = sq_cluster_header_index_get_cluster(chl->index, first + i);
        clusters.push_back(c);
        if (c != 0) {
            last_valid = i + 1;
            gap = 0;
        } else if (++gap > chl->max_gap) {
            break;
        }
    }
    TL_ASSERT(last_valid != 0 && clusters[0] != 0, "The first log index must have a valid entry.");
    clusters.resize(last_valid);
    std::vector<uint32_t> live;
    for (uint32_t c : clusters)
        if (c != 0)
            live.push_back(c);
    // The clusters go in flight before the mutex is released, which keeps header reads of them out
    // during the disk read. They are released before the error check, so a failed read leaves none
    // behind.
    if (lock)
        lock_clusters(chl, live.data(), live.size());
    buffer.resize(last_valid * chl->entry_size);
    tl_mutex_unlock(chl->mutex);
    errstack_t *error = sq_cluster_header_log_read_slots(chl, log, first, last_valid, buffer.data());
    tl_mutex_lock(chl->mutex);
    if (lock)
        unlock_clusters(chl, live.data(), live.size());
    if (error != nullptr)
        return error;
    if (chl->statistics != nullptr) {
        sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(last_valid));
        if (last_valid > 1)
            sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
    }
    // Slots may have died while the mutex was released, so prepare_slot asks the index again. The
    // result can be shorter than the run read, or empty.
    for (uint64_t i = 0; i < last_valid; ++i) {
        sq_cluster_header_log_item_t item{};
        if (prepare_slot(chl, log, first + i, buffer.data() + i * chl->entry_size, &item))
            items.push_back(item);
    }
    return nullptr;
}

// Each pass reads a run at the head and rewrites its live entries at the tail. Space is gained
// from the dead slots the head passes, as a live entry uses one slot for the one it frees.
errstack_t *move_until(sq_cluster_header_log_t *chl, log_t *log, uint64_t target, bool lock, bool count_critical) {
    std::vector<uint8_t> buffer;
    std::vector<sq_cluster_header_log_item_t> items;
    while (chl->head != SQ_CLUSTER_HEADER_LOG_NONE && available(chl) < target) {
        // This must come before to_end is computed: with T still at M, to_end and w would be 0 and
        // nothing would be read.
        roll_over(chl, log);
        const uint64_t a = available(chl);
        const uint64_t to_end = chl->max_entries - chl->tail;
        // A completely full log (head = tail) moves entries over their own slots.
        uint64_t w = a == 0 ? to_end : (a < to_end ? a : to_end);
        if (w > chl->buffer_slots)
            w = chl->buffer_slots;
        errstack_t *error = take_from_head(chl, log, w, buffer, items, lock);
        if (error != nullptr)
            return error;
        if (count_critical && chl->statistics != nullptr)
            sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
        if (items.empty()) {
            // Everything read had died meanwhile, so nothing gets written; the head is looked up
            // again from its old position, and the loop ends if no slot is mapped any more.
            chl->head = sq_cluster_header_index_find_used_slot(chl->index, chl->head);
            continue;
        }
        // Passing the item count twice marks them all as moved entries, with no fresh ones behind
        // them.
        error = write_run(chl, log, items.data(), items.size(), items.size(), lock);
        if (error != nullptr)
            return error;
        // Moving 4 live entries from H = 14 to T = 10 leaves A at 4 (T = 14, H = 18); had one of
        // those slots been dead, T would stop at 13 and A would be 5.
        TL_ASSERT(available(chl) >= a || a == 0, "Less available space.");
    }
    return nullptr;
}

}  // namespace sq_chl
