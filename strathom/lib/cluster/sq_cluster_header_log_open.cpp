// Opening and closing the cluster header log, recovery of its tail and index,
// and header reads with repair from the cluster body.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "cluster/sq_cluster_pool.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_file.h"
#include "storage/tl_buffered_disk_array.h"
#include "storage/tl_disk_array.h"
#include "storage/tl_quarantine.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

// Recovers a circular log of cluster header slots at open, using the stored states as hints, the
// slots as the truth and an index from cluster to slot. Open finds the newest slot, then brings
// the index up to the log's time stamp, then settles free space and the number of bodies; a
// failure on the way undoes what was built. Reads go from the index to a slot, and a slot that
// fails its checks has its header rebuilt from the cluster's body. The in-flight set, guarded by
// the log's mutex, keeps two threads from reading or rebuilding one cluster at once.
static constexpr const char *AS_MODULE = "sq_cluster_header_log";

namespace {

using ull = unsigned long long;

uint64_t setting(const sq_settings *settings, int number) {
    return static_cast<uint64_t>(sq_settings_get_integer(settings, static_cast<uint64_t>(number)));
}

// Also serves an open that failed, so the condition and the mutex are tested for null. The
// condition goes first because it was created on the mutex. The index, the view and the array must
// already be closed, as nothing here does it.
void free_log(sq_cluster_header_log_t *chl) {
    if (chl->condition != nullptr)
        condition_destroy(chl->condition);
    if (chl->mutex != nullptr)
        tl_mutex_destroy(chl->mutex);
    chl->magic1 = SQ_CLUSTER_HEADER_LOG_DEAD1;
    chl->magic2 = SQ_CLUSTER_HEADER_LOG_DEAD2;
    delete chl;
}

// Sets the array, the view on it and the slot count, which scan_tail and the index need next. The
// slot size is handed over as the block size, so a block number of the array is a slot number of
// the log.
errstack_t *open_array(sq_cluster_header_log_t *chl, log_t *log, const char *directory) {
    const std::string name = std::string(directory) + "cluster_headers";
    const auto files = static_cast<uint32_t>(setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT));
    const uint64_t per_run = setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN);
    const char *affinity = setting(chl->settings, SQ_SETTINGS_FILE_AFFINITIES) != 0 ? "SQCH" : nullptr;
    bool exists = false;
    // Asked before the open call, since afterwards an array just created could no longer be told
    // from one that was there already.
    errstack_t *error = sq_wrap_disk_array_exists(chl->statistics, log, name.c_str(), ".dat", files, &exists);
    bool repaired = false;
    if (error == nullptr)
        error =
            sq_wrap_disk_array_open(chl->statistics, log, &chl->array, affinity, name.c_str(), ".dat", files, per_run,
                                    static_cast<uint32_t>(chl->entry_size),
                                    setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_GROWTH), false, &repaired);
    if (error != nullptr)
        return error;
    if (!exists || repaired)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The cluster header log is missing or damaged. Recreating...");
    chl->view = sq_wrap_buffered_disk_array_create(
        chl->array, 0, static_cast<uint32_t>(setting(chl->settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE)));
    chl->log_count = sq_wrap_disk_array_get_block_count(chl->array);
    return nullptr;
}

// Finds T and N from the slots themselves.
errstack_t *scan_tail(sq_cluster_header_log_t *chl, log_t *log) {
    // The tail state is one past the newest slot, so 0 stands for an empty log. The time stamp
    // state is the last stamp used, one less than chl->time_stamp, which is the next to hand out;
    // that is why the two are compared with a difference of one below.
    const uint64_t stored_tail = sq_states_get(chl->states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    const uint64_t stored_time = sq_states_get(chl->states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    const uint64_t l = chl->log_count;
    chl->tail = 0;
    chl->time_stamp = 1;
    if (l != 0) {
        // Starts on the slot the hint calls newest, so that after a clean stop the walk ends as
        // soon as it meets an older valid entry. With no usable hint it starts on the last slot,
        // from where the next step wraps to slot 0.
        uint64_t slot = stored_tail != 0 && stored_tail <= l ? stored_tail - 1 : l - 1;
        std::vector<uint8_t> buffer(chl->buffer_slots * chl->entry_size);
        bool newer = false, done = false;
        for (uint64_t seen = 0; seen < l && !done;) {
            uint64_t count = chl->buffer_slots;
            // A run neither crosses the end of the array, as a read is one contiguous range, nor
            // goes round to slots already seen. With 10 slots, a start at 8 and a buffer of 4, the
            // runs are 8-9, 0-3 and 4-7.
            if (count > l - slot)
                count = l - slot;
            if (count > l - seen)
                count = l - seen;
            errstack_t *error = sq_cluster_header_log_read_slots(chl, log, slot, count, buffer.data());
            if (error != nullptr)
                return error;
            for (uint64_t i = 0; i < count && !done; ++i) {
                const uint64_t o = slot + i;
                TL_ASSERT(o < l, "Log offset is larger than log count.");
                sq_cluster_header_log_entry_t header{};
                const uint8_t *block = buffer.data() + i * chl->entry_size;
                if (sq_chl::slot_is_empty(block, chl->entry_size)) {
                    // Never written, or its space given back after it died.
                } else if (!sq_cluster_header_log_read_entry_header(block, log, &header)) {
                    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                        "Corrupt cluster header log entry found at "
                                        "offset %llu. Ignoring.",
                                        static_cast<ull>(o));
                } else if (header.position != o) {
                    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                        "Cluster log entry at offset %llu expected to be "
                                        "at offset %llu. Ignoring.",
                                        static_cast<ull>(o), static_cast<ull>(header.position));
                } else if (header.time_stamp >= chl->time_stamp) {
                    // Stamps rise from slot to slot within a lap. If slot 2 holds stamp 11, slot 3
                    // holds 12 and slot 4 holds 5, the tail becomes 3, then 4, the next stamp
                    // becomes 12, then 13, and slot 4 ends the search.
                    chl->tail = o + 1;
                    chl->time_stamp = header.time_stamp + 1;
                    newer = true;
                } else if (newer) {
                    // A valid entry older than the newest one found is left from the previous lap,
                    // so the tail lies before it. Empty, corrupt and misplaced slots do not end
                    // the walk, as newer entries may still follow them.
                    done = true;
                }
            }
            seen += count;
            slot = slot + count == l ? 0 : slot + count;
        }
    }
    // The stored tail and time stamp are hints written with flushes and commits that
    // change other states: after an unclean stop they are expected to lag behind the
    // slots, by at most as many slots as time stamps. Only a hint that is ahead or
    // out of range tells of damage and is a warning.
    const uint64_t lag = chl->time_stamp - 1 - stored_time;
    // Example with 8 slots: stored tail 7 and stored time 20, found tail 2 and next stamp 24. The
    // lag is 23 - 20 = 3 and the tail moved (2 + 8 - 7) % 8 = 3 slots, so the hint is merely
    // behind. The first test also shields the lag, which wraps to a huge number when the stored
    // time is ahead.
    const bool behind = stored_time + 1 < chl->time_stamp && stored_tail <= l && l != 0 &&
                        (chl->tail + l - stored_tail) % l <= lag;
    const log_level level = behind ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARNING;
    if (chl->tail != stored_tail) {
        log_printf_optional(log, level, AS_MODULE,
                            "The cluster header log tail offset state %llu is "
                            "invalid. Found %llu. Fixed.",
                            static_cast<ull>(stored_tail), static_cast<ull>(chl->tail));
        // The state is put right at once, so that states and slots agree before the index is
        // opened against them.
        sq_states_set(chl->states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, chl->tail);
    }
    if (chl->time_stamp != stored_time + 1) {
        log_printf_optional(log, level, AS_MODULE,
                            "The cluster header log time stamp state %llu is "
                            "invalid. Found %llu. Fixed.",
                            static_cast<ull>(stored_time + 1), static_cast<ull>(chl->time_stamp));
        sq_states_set(chl->states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, chl->time_stamp - 1);
    }
    return nullptr;
}

// The index record for slot `o` of a rebuild; true when the slot is suspect.
bool rebuild_record(sq_cluster_header_log_t *chl, log_t *log, uint64_t o, const uint8_t *block,
                    sq_cluster_header_index_entry_t *entry) {
    sq_cluster_header_log_entry_t header{};
    const bool valid = sq_cluster_header_log_read_entry_header(block, log, &header);
    const uint32_t cluster =
        sq_cluster_header_check_serialised(chl->settings, chl->states, block + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE,
                                           chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE, nullptr);
    // A good entry header in front of a bad serialised header is what a write cut
    // short leaves behind: the slot must not replace the cluster's older entry.
    if (valid && cluster != 0) {
        *entry = {header.cluster, 0, header.rewrite_count};
        // Stamps start at 1 and each entry takes the next slot and the next stamp, so slot 5 can't
        // hold a stamp below 6. A smaller one, or a position naming another slot, makes the record
        // doubtful even though both checksums hold.
        return header.position != o || header.time_stamp < o + 1;
    }
    // A good entry header whose serialised header fails its checksums still names the
    // cluster: kept as a suspect slot, it maps the cluster only when no other slot
    // does, so that reading it rebuilds the header from the body with what the damaged
    // rows still tell (a chunklet whose body bytes were lost as well is reported, not
    // forgotten).
    if (valid && header.cluster != 0 && header.position == o) {
        *entry = {header.cluster, 0, header.rewrite_count};
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster %u log entry at offset %llu holds a corrupt cluster header.", header.cluster,
                            static_cast<ull>(o));
        return true;
    }
    // Entry header and summary both damaged, rows intact: the entry header's cluster
    // field, with its position still naming this slot, is the only name left. Kept as
    // a suspect slot like the one above, so that the rows are not lost to the rebuild.
    const uint32_t named = en_get_le32(block + 16);
    // The fields are taken raw from the block because the entry header failed its check. Position
    // and cluster number are therefore believed only together with intact rows, and the rewrite
    // count, which nothing confirms, is recorded as unknown.
    if (!valid && cluster == 0 && named != 0 && en_get_le64(block) == o &&
        sq_cluster_header_rows_intact(chl->settings, chl->states, block + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE,
                                      chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE)) {
        *entry = {named, 0, SQ_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN};
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster %u log entry at offset %llu has a corrupt entry header and summary but intact "
                            "rows.",
                            named, static_cast<ull>(o));
        return true;
    }
    // Here only the serialised header names the cluster. With the entry header gone, neither
    // position nor time stamp can be checked, so the record goes out as suspect and gives way to a
    // mapping the index already has.
    if (!valid && cluster != 0) {
        *entry = {cluster, 0, SQ_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN};
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster %u log entry header is corrupt at offset %llu. Ignored.", cluster,
                            static_cast<ull>(o));
    } else {
        *entry = {0, 0, 0};
        // An empty slot died before and had its space given back: nothing is damaged.
        if (!sq_chl::slot_is_empty(block, chl->entry_size))
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Corrupt cluster header log entry found at offset %llu. Ignoring.",
                                static_cast<ull>(o));
    }
    return true;
}

// `x` is the index's next time stamp and must be below the log's. An index at 1 holds nothing and
// is rebuilt from all slots; otherwise just the newest next - x slots are appended, so an index at
// 18 under a log at 21 gets three. The records go in from oldest to newest, so that a cluster's
// later entry replaces its earlier one.
errstack_t *rebuild_index(sq_cluster_header_log_t *chl, log_t *log, uint64_t x) {
    const uint64_t l = chl->log_count, t = chl->tail, next = chl->time_stamp;
    TL_ASSERT(l != 0, "Can't rebuild index from an empty log.");
    uint64_t n = 0, budget = 0;
    const char *name = nullptr;
    errstack_t *error = nullptr;
    if (x == 1) {
        name = "Complete";
        n = l;
        TL_ASSERT(x < next, "No dummy clusters to add.");
        // With 10 slots and next stamp 26 the index starts at 16, and ten appended records bring
        // it to 26. With 10 slots and next stamp 8 just seven entries were ever written, so up to
        // three suspect slots may be entered as dummies without using a time stamp.
        if (l < next - 1)
            sq_cluster_header_index_set_next_time_stamp(chl->index, next - l);
        else
            budget = l - next + 1;
        // A complete rebuild with the tail in mid-log begins at slot T, because the oldest entries
        // are there. The slots before T get placeholders first, and the walk replaces them when it
        // wraps to slot 0. With T at 0 or at the end the walk begins at slot 0 and needs none.
        if (t != l && t != 0)
            error = sq_cluster_header_index_append_dummies(chl->index, log, t, 0);
    } else {
        name = "Partial";
        n = next - x;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The entries are missing from the tail of the cluster header log "
                            "index. Log count %llu, "
                            "tail offset %llu, missing log count %llu. Disk sizes: Index %llu, Log "
                            "%llu.",
                            static_cast<ull>(l), static_cast<ull>(t), static_cast<ull>(n),
                            static_cast<ull>(sq_cluster_header_index_get_size(chl->index)),
                            static_cast<ull>(sq_wrap_disk_array_get_size(chl->array)));
    }
    // Slots T - n .. T - 1, circularly (a complete rebuild of a full log starts
    // at T).
    uint64_t e = t >= n ? t - n : t + l - n;
    if (e == l)
        e = 0;
    TL_ASSERT(e < l, "Log offset is out of boundary.");
    tl_progress_t *progress = sq_progress_create(log, "Rebuilding cluster header log index", n, nullptr);
    sq_progress_start(progress);
    std::vector<uint8_t> buffer(chl->buffer_slots * chl->entry_size);
    std::vector<sq_cluster_header_index_entry_t> entries(chl->buffer_slots);
    for (uint64_t done = 0; error == nullptr && done < n;) {
        uint64_t count = n - done;
        if (count > chl->buffer_slots)
            count = chl->buffer_slots;
        // The run stops at the end of the array. With 10 slots, T = 3 and n = 5 the walk starts at
        // 3 + 10 - 5 = 8, reads slots 8-9, wraps, reads 0-2 and ends with e equal to T.
        if (count > l - e)
            count = l - e;
        error = sq_cluster_header_log_read_slots(chl, log, e, count, buffer.data());
        for (uint64_t i = 0; error == nullptr && i < count; ++i) {
            sq_cluster_header_index_entry_t &record = entries[i];
            const bool suspect = rebuild_record(chl, log, e + i, buffer.data() + i * chl->entry_size, &record);
            // Suspect slots use up the budget first, since that many slots are expected never to
            // have held an entry. Once it is spent, a suspect slot counts as a written one, and
            // whether it may name its cluster depends on what the index already maps.
            if (suspect && budget > 0) {
                record.kind = SQ_CLUSTER_HEADER_INDEX_KIND_DUMMY;
                --budget;
            } else if (suspect && record.cluster != 0 &&
                       sq_cluster_header_index_get_slot(chl->index, record.cluster) !=
                           SQ_CLUSTER_HEADER_INDEX_NO_SLOT) {
                // A doubtful slot (often an older lap's entry behind a write cut
                // short) must not displace a mapping the index already holds.
                record.cluster = 0;
            }
            // A slot still mapped to another cluster was never legitimately
            // overwritten: the slots disagree with the index, keep the index.
            const uint32_t present = sq_cluster_header_index_get_cluster(chl->index, e + i);
            // The record is still appended without its cluster, because the slot and its time
            // stamp must be accounted for whatever the slot says.
            if (record.cluster != 0 && present != 0 && present != record.cluster)
                record.cluster = 0;
            // Appended one at a time although a whole run was read: the lookups above ask the
            // index about the next record, and an earlier slot of the same run may already have
            // mapped that cluster.
            error = sq_cluster_header_index_append(chl->index, log, &record, 1, e + i);
        }
        done += count;
        e = e + count == l ? 0 : e + count;
        if (error == nullptr)
            error = sq_progress_update_cancellable(progress, done);
    }
    if (error == nullptr) {
        // After the last slot the walk stands at T, or at 0 when T is the end of the array and the
        // position has wrapped.
        TL_ASSERT(e == 0 || e == t, "Unexpected log offset.");
        // Damaged slots can leave the count of written entries off what the time
        // stamps promise: the log's time stamp holds.
        if (budget != 0 || sq_cluster_header_index_get_next_time_stamp(chl->index) != next) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Invalid entries isn't 0 after rebuild. Index time stamp %llu set to %llu.",
                                static_cast<ull>(sq_cluster_header_index_get_next_time_stamp(chl->index)),
                                static_cast<ull>(next));
            sq_cluster_header_index_set_next_time_stamp(chl->index, next);
        }
        // Flushed only after every slot went in and the time stamp agrees with the log. A rebuild
        // that failed or was cancelled skips this flush.
        error = sq_cluster_header_index_flush(chl->index, log);
    }
    // The progress is told the outcome and destroyed on both paths. The error stays with this
    // method, which still adds its own context and returns it.
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    if (error != nullptr) {
        es_push(error, "Error rebuilding cluster header log index.");
        return error;
    }
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                        "%s cluster header log index rebuild finished. %llu "
                        "index entries rebuilt.",
                        name, static_cast<ull>(n));
    return nullptr;
}

// Runs with the log's mutex held by open, after the head and the largest entry count are set,
// since the free space is judged from them. A head of NONE means that no slot is in use, so there
// is nothing to move.
errstack_t *critical_at_open(sq_cluster_header_log_t *chl, log_t *log) {
    if (chl->head == SQ_CLUSTER_HEADER_LOG_NONE || sq_chl::available(chl) > chl->critical)
        return nullptr;
    log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                        "The cluster header log is in critical low space during open.");
    log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                        "Moving cluster header log entries to create more space "
                        "after tail offset.");
    // The target is one above the threshold because the test at the top wants strictly more: with
    // a critical value of 4, having 4 free slots is still critical and 5 is enough.
    errstack_t *error = sq_chl::move_until(chl, log, chl->critical + 1, false, false);
    if (error != nullptr)
        es_push(error, "Error moving cluster header entries.");
    return error;
}

// The index's highest cluster against the number of bodies.
errstack_t *reconcile_bodies(sq_cluster_header_log_t *chl, log_t *log) {
    // Without a body tree there is nothing to compare with, and the index's number stands.
    if (chl->bodies == nullptr)
        return nullptr;
    const uint32_t c = sq_cluster_body_tree_get_highest(chl->bodies);
    const uint32_t h = sq_cluster_header_index_get_highest_cluster(chl->index);
    if (h < c) {
        // The clusters from h + 1 to c now have bodies but no slots. A later read of one finds no
        // slot, sees that the body exists and rebuilds the header from it.
        sq_cluster_header_index_set_highest_cluster(chl->index, c);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The cluster header log is too small. Index had %u log "
                            "entries, changed it to match the "
                            "number of cluster bodies of %u.",
                            h, c);
        return nullptr;
    }
    if (h == c || chl->analysis_pool)
        return nullptr;
    // Each cluster above the highest body is read once before the body count is raised. With c =
    // 10 and h = 12, clusters 11 and 12 are read, and an error from either one fails the open with
    // the count unchanged. The objects go straight back to the pool, as just the outcome matters.
    for (uint32_t cluster = c + 1; cluster <= h; ++cluster) {
        sq_cluster_t *read = nullptr;
        errstack_t *error = sq_cluster_header_log_read_cluster(chl, log, cluster, &read);
        if (error != nullptr)
            return error;
        sq_cluster_pool_put(chl->pool, read);
    }
    sq_cluster_body_tree_set_highest(chl->bodies, h);
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                        "Changed the cluster body count from %u to match the "
                        "cluster header log count of %u.",
                        c, h);
    return nullptr;
}

void release(sq_cluster_header_log_t *chl, log_t *log, uint32_t cluster) {
    tl_mutex_hold hold(chl->mutex);
    TL_ASSERT(chl->in_flight.erase(cluster) == 1, "Cluster was not locked.");
    // Wakes all waiters, because they share one condition but may wait for different clusters.
    // Waking a single one could pick a thread whose cluster is still held and leave the right one
    // asleep.
    condition_broadcast(chl->condition);
    (void)log;
}

// Holds the cluster in flight (waiting while another read or write has it) and reads
// its slot into `block` when the index knows it (`*slot`, else NONE). The caller
// releases the cluster.
errstack_t *read_own_slot(sq_cluster_header_log_t *chl, log_t *log, uint32_t cluster, uint8_t *block,
                          uint64_t *slot) {
    {
        // The mutex covers the set and not the disk read, so reads of different clusters can run
        // side by side. An insert that finds the number already there reports false, and the
        // thread waits and tries again.
        tl_mutex_hold hold(chl->mutex);
        while (!chl->in_flight.insert(cluster).second)
            condition_wait(chl->condition);
    }
    // A cluster the index doesn't know leaves `block` untouched, so callers must look at `*slot`
    // before using it. The cluster stays held on this path and after a read error as well, and
    // must be released in either case.
    const uint32_t found = sq_cluster_header_index_get_slot(chl->index, cluster);
    *slot = found == SQ_CLUSTER_HEADER_INDEX_NO_SLOT ? SQ_CLUSTER_HEADER_LOG_NONE : found;
    return found == SQ_CLUSTER_HEADER_INDEX_NO_SLOT ? nullptr : sq_cluster_header_log_read_slots(chl, log, found, 1, block);
}

}  // namespace

// Builds the log in an order where each step needs the one before: slot size, array, tail and time
// stamp, index, head and free space, bodies, reader. `*out` stays null unless all of it succeeds.
// The body tree and the quarantine may be null, and the methods that use them test for it.
errstack_t *sq_cluster_header_log_open(sq_cluster_body_tree_t *bodies, sq_cluster_pool_t *pool,
                                       tl_quarantine_t *quarantine, log_t *log, sq_settings *settings,
                                       sq_states *states, sq_statistics_t *statistics, const char *directory,
                                       sq_cluster_header_log_t **out) {
    *out = nullptr;
    TL_ASSERT(setting(settings, SQ_SETTINGS_CLUSTER_HEADER_VERSION) == 2, "Unsupported cluster header format.");
    // The braces start the pointers at null, and the failure path at the end relies on that to
    // tell which parts were reached.
    auto *chl = new sq_cluster_header_log_t{};
    chl->magic1 = SQ_CLUSTER_HEADER_LOG_MAGIC1;
    chl->bodies = bodies;
    chl->pool = pool;
    chl->quarantine = quarantine;
    chl->settings = settings;
    chl->states = states;
    chl->statistics = statistics;
    // In an analysis pool headers are not repaired and bodies are not consulted: reconcile_bodies
    // and both read methods turn back early on this flag.
    chl->analysis_pool = setting(settings, SQ_SETTINGS_POOL_TYPE) == 1;
    chl->roll_over_dump = setting(settings, SQ_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP) == 1;
    if (chl->roll_over_dump)
        chl->dump_directory = std::string(directory) + "cluster_headers_dump/";
    chl->entry_size = sq_cluster_header_slot_size(settings, states);
    // A buffer smaller than one slot would give 0, and the loops that advance by this number would
    // never end, so at least one slot is used. A buffer of 65536 bytes with slots of 4096 gives
    // 16.
    uint64_t buffer_slots = setting(settings, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE) / chl->entry_size;
    chl->buffer_slots = static_cast<uint32_t>(buffer_slots == 0 ? 1 : buffer_slots);
    chl->magic2 = SQ_CLUSTER_HEADER_LOG_MAGIC2;
    // The mutex has to exist before the condition, which is created on it.
    chl->mutex = tl_mutex_create("cluster header log mutex", false, TL_MUTEX_RANK_NONE);
    chl->condition = condition_create(chl->mutex);
    chl->head = chl->guard = SQ_CLUSTER_HEADER_LOG_NONE;
    chl->low = static_cast<uint32_t>(sq_chl::slots_of(chl, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD));
    chl->critical = static_cast<uint32_t>(sq_chl::slots_of(chl, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD));
    chl->max_gap = static_cast<uint32_t>(sq_chl::slots_of(chl, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE));
    chl->rewrite_ratio = static_cast<uint32_t>(setting(settings, SQ_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO));
    chl->grades = static_cast<uint32_t>(setting(settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES));

    errstack_t *error = open_array(chl, log, directory);
    if (error == nullptr)
        error = scan_tail(chl, log);
    if (error == nullptr)
        error = sq_cluster_header_index_open(settings, log, statistics, states, directory, chl->log_count, &chl->index);
    if (error == nullptr) {
        // An index with a lower next stamp lacks the newest entries and is rebuilt from there. An
        // index ahead of the log is not rebuilt and is left to the assertion. After a rebuild the
        // two agree, because rebuild_index sets the log's stamp if the appends did not reach it.
        const uint64_t x = sq_cluster_header_index_get_next_time_stamp(chl->index);
        if (x < chl->time_stamp)
            error = rebuild_index(chl, log, x);
        if (error == nullptr)
            TL_ASSERT(sq_cluster_header_index_get_next_time_stamp(chl->index) == chl->time_stamp,
                      "Log/Index next time stamp didn't match.");
    }
    if (error == nullptr) {
        tl_mutex_hold hold(chl->mutex);
        // The head is looked up from the tail on, so in a circular log it is the oldest slot still
        // in use, or NONE when there is none.
        chl->head = sq_cluster_header_index_find_used_slot(chl->index, chl->tail);
        sq_chl::update_max_entries(chl, 0);
        error = critical_at_open(chl, log);
        // Taken after the entries were moved, since making room can change the head.
        chl->guard = chl->head;
    }
    // Called after the hold has ended, because reading a cluster takes the mutex itself and may
    // have to wait on the condition.
    if (error == nullptr)
        error = reconcile_bodies(chl, log);
    chl->settings_changed = 0;
    // Started last, once the tail, the index and the head are settled. The failure path has no
    // call to stop a reader, so a step that can fail must not be put after this one.
    if (error == nullptr)
        error = sq_cluster_header_log_start_reader(chl, log);
    // Undone in reverse order: the index, then the view, then the array under the view. Errors
    // from closing do not hide the one that made the open fail. The log object is freed here, so
    // the caller gets nothing to close.
    if (error != nullptr) {
        if (chl->index != nullptr)
            error = es_keep_first(error, sq_cluster_header_index_close(chl->index, log));
        if (chl->view != nullptr)
            sq_wrap_buffered_disk_array_destroy(chl->view);
        error = es_keep_first(error, sq_wrap_disk_array_close(statistics, log, chl->array));
        free_log(chl);
        return error;
    }
    *out = chl;
    return nullptr;
}

// Frees the log whatever happens, so the pointer is dead after this call even when an error comes
// back. The reader is stopped before anything it might use is flushed or destroyed.
errstack_t *sq_cluster_header_log_close(sq_cluster_header_log_t *chl, log_t *log) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    sq_cluster_header_log_stop_reader(chl);
    // Slots first, then the index that points at them.
    errstack_t *error = sq_wrap_buffered_disk_array_flush(chl->view);
    // Space of dead slots goes back only after the flush succeeded. Until the newer entry of a
    // cluster is on disk, its dead slot may hold the last durable copy of the header.
    if (error == nullptr) {
        tl_mutex_hold hold(chl->mutex);
        // Each waiting batch is released with the time stamp, tail and entry count stored with it.
        // The slots that died since then are in no batch yet and go with the log's present values.
        for (const sq_cluster_header_log_t::releasable_t &r : chl->releasable)
            sq_chl::release_dead(chl, log, r.slots, r.stamp, r.tail, r.m);
        chl->releasable.clear();
        sq_chl::release_dead(chl, log, chl->died, chl->time_stamp, chl->tail, chl->max_entries);
        chl->died.clear();
    }
    // Skipped when the slot flush failed, so that the index on disk is not made to point at
    // entries that may never have been written.
    if (error == nullptr)
        error = sq_cluster_header_index_flush(chl->index, log);
    error = es_keep_first(error, sq_cluster_header_index_close(chl->index, log));
    sq_wrap_buffered_disk_array_destroy(chl->view);
    error = es_keep_first(error, sq_wrap_disk_array_close(chl->statistics, log, chl->array));
    free_log(chl);
    return error;
}

// Reads `count` consecutive slots from `first` through the buffered view. It does not wrap, so
// callers split a circular range at the end of the array, and `buffer` must have room for count
// times entry_size bytes.
errstack_t *sq_cluster_header_log_read_slots(sq_cluster_header_log_t *chl, log_t *log, uint64_t first, uint64_t count,
                                             void *buffer) {
    bool short_read = true;
    errstack_t *error = sq_wrap_buffered_disk_array_read_blocks(chl->statistics, log, chl->view, 0, first,
                                                                static_cast<uint32_t>(count), &short_read, buffer);
    if (error != nullptr) {
        es_push(error, "Error reading cluster header log.");
        return error;
    }
    if (chl->statistics != nullptr) {
        sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_READ_COUNT, static_cast<int64_t>(count));
        // Single reads are left out of the run figures. Reading 5 slots adds 5 to the read count,
        // 1 to the run count and 5 to the run length, so length over count gives the average run.
        if (count >= 2) {
            sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
            sq_statistics_add(chl->statistics, log, SQ_STAT_CLUSTER_HEADER_RUN_READ_LENGTH,
                              static_cast<int64_t>(count));
        }
    }
    return nullptr;
}

namespace {

// No cluster's newest entry is in `slot`.
bool dead_slot(sq_cluster_header_log_t *chl, uint64_t slot) {
    // The index can say nothing about a slot beyond its end, so such a slot is not called dead.
    if (slot >= sq_cluster_header_index_get_slot_count(chl->index))
        return false;
    uint32_t cluster = 0;
    if (!sq_cluster_header_index_get_cluster_ex(chl->index, slot, &cluster))
        return true;
    // If cluster 7 was in slot 3 and then written again to slot 9, slot 3 may still name it while
    // the index maps it to 9, so slot 3 is dead.
    return sq_cluster_header_index_get_slot(chl->index, cluster) != slot;
}

}  // namespace

// Collects the clusters with entries stamped `since` up to the newest, by walking the slots
// backwards from the tail. When the answer can't be established, it returns no error, an empty
// list and `*complete` false, which callers must not take for "nothing changed". With `since`
// equal to the next stamp the list is empty too, but complete.
errstack_t *sq_cluster_header_log_clusters_since(sq_cluster_header_log_t *chl, log_t *log, uint64_t since,
                                                 std::vector<uint32_t> *clusters, bool *complete) {
    sq_cluster_header_log_check(chl, TL_CHECK_LIGHT);
    clusters->clear();
    *complete = false;
    uint64_t tail = 0, next = 0, circle = 0, on_disk = 0;
    {
        // One consistent set of values is copied under the mutex and the disk reads run without
        // it. Entries written meanwhile have stamps from `next` on and are not looked for.
        tl_mutex_hold hold(chl->mutex);
        tail = chl->tail;
        next = chl->time_stamp;
        circle = chl->max_entries;
        on_disk = chl->log_count;
    }
    if (since == 0 || since > next)
        return nullptr;
    // Every entry takes the next time stamp and the next slot: the newest ones lie just
    // before the tail, and before slot 0 come the last slots of the previous lap, which
    // ended where the circle ended then (it may have grown since; slots past that end
    // are skipped). What each slot says is checked; any other surprise leaves the
    // answer unknown.
    uint64_t left = next - since;
    // More entries than the circle has slots means the older ones were overwritten. A tail beyond
    // the slot count would have the walk read slots the array doesn't have.
    if (left > circle || tail > on_disk)
        return nullptr;
    const uint64_t batch = std::max<uint64_t>(chl->buffer_slots, 1);
    std::vector<uint8_t> buffer(static_cast<size_t>(batch * chl->entry_size));
    uint64_t expected = next;  // one past the time stamp of the next entry back
    uint64_t slot = tail;      // the walk reads the slots before this one
    bool seeking = false;
    uint64_t skippable = 0;
    while (left > 0) {
        if (slot == 0) {
            // Wraps from slot 0 to the end of the array. With tail 2, 10 slots and four entries
            // wanted, it reads slots 1 and 0, then 9 and 8. If nothing lies past the tail, or a
            // search for the previous lap's end already came down to slot 0, it gives up.
            if (seeking || on_disk <= tail)
                break;
            slot = on_disk;
            seeking = true;
            skippable = on_disk - tail;
        }
        // While seeking, a whole batch is read, because skipped slots do not count towards `left`.
        // Otherwise no more than the entries still wanted are read, and never past slot 0.
        const uint64_t run = std::min({seeking ? batch : std::min(left, batch), slot});
        const uint64_t first = slot - run;
        if (errstack_t *error = sq_cluster_header_log_read_slots(chl, log, first, run, buffer.data())) {
            clusters->clear();
            return error;
        }
        for (uint64_t i = run; i-- > 0 && left > 0;) {
            sq_cluster_header_log_entry_t header{};
            const bool expected_entry =
                sq_cluster_header_log_read_entry_header(buffer.data() + i * chl->entry_size, log, &header) &&
                header.position == first + i && header.time_stamp == expected - 1;
            // If the previous lap ended at slot 7 of what are now 10 slots, slots 9 and 8 do not
            // hold the expected stamp and are passed over. The allowance is the number of slots
            // from the tail to the end, so the search can't run into the present lap.
            if (!expected_entry && seeking && skippable > 0) {
                --skippable;
                continue;
            }
            // A slot whose cluster was written again later (or deleted) is dead, and its
            // space may have gone back (it reads as zeros): it held the entry expected,
            // and the cluster's newer entry is one of those walked already.
            if (!expected_entry && (seeking || !dead_slot(chl, first + i))) {
                clusters->clear();
                return nullptr;
            }
            // The end of the previous lap is found, and from here each slot must again account for
            // exactly one stamp.
            seeking = false;
            --expected;
            --left;
            if (expected_entry)
                clusters->push_back(header.cluster);
        }
        slot = first;
    }
    // The walk broke off before it reached `since`, so the partial list is dropped and the answer
    // stays unknown.
    if (left > 0) {
        clusters->clear();
        return nullptr;
    }
    // A cluster written several times since then was added once for each entry still readable: 7,
    // 3, 7 becomes 3, 7.
    std::sort(clusters->begin(), clusters->end());
    clusters->erase(std::unique(clusters->begin(), clusters->end()), clusters->end());
    *complete = true;
    return nullptr;
}

namespace {

// Closes a forensic event and counts the disk it took.
void end_event(sq_cluster_header_log_t *chl, log_t *log, tl_quarantine_event_t *event) {
    uint64_t bytes = 0;
    // The event is gone after this call, and its size is known only now. The bytes go into the
    // quarantine's figure and into the disk total as well.
    tl_quarantine_event_destroy(event, log, &bytes);
    if (chl->statistics != nullptr) {
        sq_statistics_add(chl->statistics, log, SQ_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes));
        sq_statistics_add(chl->statistics, log, SQ_STAT_DISK, static_cast<int64_t>(bytes));
    }
}

// Keeps the body file as it is in the quarantine before it is rewritten. Best effort,
// as the other forensics: a failure is a warning.
void preserve_body(sq_cluster_header_log_t *chl, log_t *log, uint32_t number) {
    if (chl->quarantine == nullptr)
        return;
    // The text becomes the description of the event.
    char text[80];
    snprintf(text, sizeof text, "rewriting cluster body %u after its header was rebuilt", number);
    tl_quarantine_event_t *event = nullptr;
    errstack_t *error = tl_quarantine_event_create(chl->quarantine, log, text, &event);
    if (error == nullptr) {
        // The event is closed whether or not the copy succeeded, and a failure is dealt with after
        // that. If the event could not even be created there is nothing to close.
        error = sq_cluster_body_tree_preserve_original(chl->bodies, event, log, number);
        end_event(chl, log, event);
    }
    if (error != nullptr) {
        es_push(error, "Error keeping the original body of cluster %u.", number);
        log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
        // The error ends here: the caller is not told and goes on to rewrite the body, so the
        // stack has to be freed after it was logged.
        es_destroy(error);
    }
}

// The body file of a cluster whose header was rebuilt from it gets the body as the
// rebuild left it (rounded as the store writes bodies) when that differs from what the
// file holds (`original`): a tail past the last whole element, which a stop between a
// new cluster's body write and its header write can leave, is cut and holes are
// closed. Every later load reads the file against the rebuilt header, and a body of
// another length would fail each of them as corrupt. The file is replaced whole: a
// stop before the rename leaves the old one, rebuilt again at the next load.
errstack_t *settle_rebuilt_body(sq_cluster_header_log_t *chl, log_t *log, uint32_t number, sq_cluster_t *cluster,
                                const std::vector<uint8_t> &original) {
    if (chl->bodies == nullptr)
        return nullptr;
    // Rounding comes before the comparison, so that the file is held against the bytes that would
    // really be written. The other way round, a difference caused by rounding alone would be
    // missed.
    sq_cluster_round_body(cluster);
    sq_cluster_body_t *body = sq_cluster_get_body(cluster);
    const uint64_t length = sq_cluster_body_get_length(body);
    if (length == original.size() &&
        (length == 0 || memcmp(sq_cluster_body_get_bytes(body), original.data(), original.size()) == 0))
        return nullptr;
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                        "Cluster %u: its body of %llu bytes is rewritten as the %llu bytes its rebuilt header "
                        "describes.",
                        number, static_cast<ull>(original.size()), static_cast<ull>(length));
    // With no original bytes there is nothing to keep.
    if (!original.empty())
        preserve_body(chl, log, number);
    // The change in length is signed, hence the casts before the subtraction: going from 4096 to
    // 3584 bytes gives -512, where unsigned numbers would wrap.
    int64_t change = static_cast<int64_t>(length) - static_cast<int64_t>(original.size());
    return sq_cluster_body_tree_write(chl->bodies, log, number, body, true, &change);
}

// Rebuilds the header of `cluster` (incomplete, from the pool) from its body.
errstack_t *reconstruct(sq_cluster_header_log_t *chl, log_t *log, uint32_t number, uint64_t slot, const uint8_t *entry,
                        sq_cluster_t *cluster) {
    char text[64];
    snprintf(text, sizeof text, "reconstructing cluster header %u", number);
    // The damaged entry is put aside before anything is changed, as the rebuild may go on to
    // rewrite the body file.
    sq_cluster_header_log_collect_forensics(chl, log, text, number, slot, entry);
    sq_cluster_body_t *body = sq_cluster_body_create();
    errstack_t *error = chl->bodies != nullptr ? sq_cluster_body_tree_read(chl->bodies, log, number, body) : nullptr;
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        return error;
    }
    // The rebuild works on the body itself and may change it, so the bytes as read are copied
    // first. settle_rebuilt_body needs them to see whether the file must be replaced.
    std::vector<uint8_t> original(sq_cluster_body_get_length(body));
    if (!original.empty())
        memcpy(original.data(), sq_cluster_body_get_bytes(body), original.size());
    const uwide length = chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    // When a slot was found, its serialised part goes along although it failed its checks, since
    // rows that survived can tell what the body alone does not. Without a slot the rebuild has
    // just the body.
    error = sq_cluster_reconstruct_header(log, number, body, cluster, chl->statistics,
                                          entry != nullptr ? entry + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE : nullptr,
                                          entry != nullptr ? length : 0);
    if (error != nullptr)
        return error;
    // The body is taken off the cluster again even if writing it back failed, because read_cluster
    // hands out headers only. A caller that wants the body reads it again and completes the
    // cluster with it.
    if (sq_cluster_is_complete(cluster)) {
        error = settle_rebuilt_body(chl, log, number, cluster, original);
        sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
    }
    return error;
}

}  // namespace

// Gives the caller a cluster object from the pool, without its body. The serialised header is
// loaded if it passes its checks and names `a`; otherwise it is rebuilt from the body. A cluster
// with neither slot nor body comes back as a fresh object and not as an error. The caller returns
// the object to the pool.
errstack_t *sq_cluster_header_log_read_cluster(sq_cluster_header_log_t *chl, log_t *log, uint32_t a,
                                               sq_cluster_t **out) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    *out = nullptr;
    TL_ASSERT(a != 0, "Cluster is zero.");
    std::vector<uint8_t> block(chl->entry_size);
    uint64_t slot = SQ_CLUSTER_HEADER_LOG_NONE;
    errstack_t *error = read_own_slot(chl, log, a, block.data(), &slot);
    const bool known = slot != SQ_CLUSTER_HEADER_LOG_NONE;
    if (error != nullptr) {
        // The cluster is held even when its slot could not be read; without this release the next
        // reader of it would wait forever.
        release(chl, log, a);
        return error;
    }
    const uint8_t *serialised = block.data() + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    const uwide length = chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    sq_cluster_t *cluster = sq_cluster_pool_get(chl->pool, a, false);
    const char *failed = "header summary";
    // The result is the cluster number the header carries, or 0 if a check failed, with `failed`
    // naming which. For `a` = 12, a result of 12 is loaded, while 9 or 0 leads to a rebuild unless
    // this is an analysis pool.
    const uint32_t c =
        known ? sq_cluster_header_check_serialised(chl->settings, chl->states, serialised, length, &failed) : 0;
    // The extra checks just add warnings about the entry header. What happens to the cluster
    // depends on the serialised header alone, so turning the setting on does not change what is
    // returned.
    if (known && setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING) == 1) {
        sq_cluster_header_log_entry_t header{};
        if (!sq_cluster_header_log_read_entry_header(block.data(), log, &header))
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Corrupt cluster header log entry found at offset %llu. Ignoring.",
                                static_cast<ull>(slot));
        else if (header.position != slot)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster log entry at offset %llu expected to be at "
                                "offset %llu. Ignoring.",
                                static_cast<ull>(slot), static_cast<ull>(header.position));
        else if (header.cluster != a && c == a)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Log entry for cluster header %u contains cluster "
                                "header %u. Requested cluster header "
                                "was %u. Ignoring.",
                                header.cluster, c, a);
        if (c == 0)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster log entry at offset %llu contains a corrupt "
                                "cluster header, failed %s "
                                "checksum. Ignoring.",
                                static_cast<ull>(slot), failed);
    }
    bool body = false;
    // No slot may mean that the cluster is new or that its header was lost. An existing body tells
    // the two apart: with one the header is missing and is rebuilt, without one there is nothing
    // to repair.
    if (!known && !chl->analysis_pool && chl->bodies != nullptr)
        error = sq_cluster_body_tree_exists(chl->bodies, log, a, false, &body);
    bool rebuild = false;
    if (error == nullptr && (known || body)) {
        if (known && c == a) {
            errstack_t *loaded = sq_cluster_load_serialised(cluster, serialised, length);
            // Corruption alone leads to a rebuild. Any other failure says nothing about the
            // header's contents and is returned as it is, since rebuilding then could replace good
            // data.
            if (loaded != nullptr && es_get_code(loaded) != SQ_ERROR_CORRUPT) {
                error = loaded;
            } else if (loaded != nullptr) {
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster header %u is corrupt. %s", a,
                                    es_text(loaded, ES_STYLE_ONE_LINE));
                es_destroy(loaded);
                // The half-loaded object is discarded for a fresh one.
                sq_cluster_pool_put(chl->pool, cluster);
                cluster = sq_cluster_pool_get(chl->pool, a, false);
                rebuild = true;
            }
        } else if (chl->analysis_pool) {
            // An analysis pool gets the warning and the object as the pool gave it, with no error,
            // so the caller sees a cluster that was not loaded.
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster header %u is corrupt. Unable to repair in ZEP.", a);
        } else {
            if (!known)
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster header %u is missing.", a);
            else if (c != 0)
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                    "Cluster header %u is corrupt. Expected %u but found %u.", a, a, c);
            else
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                    "Cluster header %u is corrupt, failed %s checksum.", a, failed);
            rebuild = true;
        }
    }
    if (error == nullptr && rebuild)
        error = reconstruct(chl, log, a, known ? slot : SQ_CLUSTER_HEADER_LOG_NONE, known ? block.data() : nullptr,
                            cluster);
    // Released only after a rebuild is finished, so that a second reader does not collect
    // forensics for the same damage and rewrite the same body at the same time.
    release(chl, log, a);
    if (error != nullptr) {
        sq_cluster_pool_put(chl->pool, cluster);
        return error;
    }
    *out = cluster;
    return nullptr;
}

// Reads the header, then attaches the body to it. In an analysis pool, or without a body tree, the
// cluster comes back with its header only, and that counts as success. When the header read
// failed, `cluster` is still null and so is `*out`.
errstack_t *sq_cluster_header_log_read_cluster_with_body(sq_cluster_header_log_t *chl, log_t *log, uint32_t a,
                                                         bool repair, sq_cluster_t **out) {
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_header_log_read_cluster(chl, log, a, &cluster);
    if (error != nullptr || chl->analysis_pool || chl->bodies == nullptr) {
        *out = cluster;
        return error;
    }
    // A header that lists chunklets must have a body, so the read is tried without asking and a
    // missing file shows up as an error. A header without chunklets may rightly have none, so
    // existence is checked first and an empty body is used if there is no file.
    bool exists = sq_cluster_get_chunklet_count(cluster) != 0;
    if (!exists)
        error = sq_cluster_body_tree_exists(chl->bodies, log, a, false, &exists);
    sq_cluster_body_t *body = sq_cluster_body_create();
    if (error == nullptr && exists)
        error = sq_cluster_body_tree_read(chl->bodies, log, a, body);
    if (error == nullptr)
        error = sq_cluster_complete(cluster, log, chl->statistics, body, repair, nullptr);
    // On success the body belongs to the cluster, but on this path it does not, so it is destroyed
    // separately before the cluster goes back to the pool.
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        sq_cluster_pool_put(chl->pool, cluster);
        return error;
    }
    *out = cluster;
    return nullptr;
}

// Adds the settings, states and statistics to an event, leaving out those that are null. The first
// failure skips the rest, and the caller still has to close the event.
errstack_t *sq_cluster_header_log_attach_store_state(tl_quarantine_event_t *event, sq_settings *settings,
                                                    sq_states *states, sq_statistics_t *statistics, log_t *log) {
    errstack_t *error = nullptr;
    if (settings != nullptr)
        error = sq_settings_dump_to_quarantine(settings, event, log);
    if (error == nullptr && states != nullptr)
        error = sq_states_dump_to_quarantine(states, event, log);
    if (error == nullptr && statistics != nullptr)
        error = sq_statistics_quarantine_dump(statistics, event, log);
    return error;
}

// Saves what is known about a damaged header. It returns nothing because failing to collect must
// not stop the repair that follows; its own errors are logged and freed here. The count goes up
// even when there is no quarantine to write to.
void sq_cluster_header_log_collect_forensics(sq_cluster_header_log_t *chl, log_t *log, const char *description,
                                             uint32_t cluster, uint64_t slot, const uint8_t *entry) {
    // Verify threads that read damaged headers collect at once.
    std::atomic_ref<uint64_t>(chl->forensics).fetch_add(1, std::memory_order_relaxed);
    if (chl->quarantine == nullptr)
        return;
    tl_quarantine_event_t *event = nullptr;
    errstack_t *error = tl_quarantine_event_create(chl->quarantine, log, description, &event);
    if (error == nullptr) {
        error = sq_cluster_header_log_attach_store_state(event, chl->settings, chl->states, chl->statistics, log);
        char name[160];
        // When the index had no slot for the cluster, an empty attachment is still made, so that
        // the event itself records in its name that there was no entry to save.
        if (entry != nullptr)
            snprintf(name, sizeof name, "original cluster header log entry for cluster %u at offset %llu", cluster,
                     static_cast<ull>(slot));
        else
            snprintf(name, sizeof name,
                     "original cluster header log entry for cluster %u at offset %llu\nUnable to find cluster %u in "
                     "the cluster header log index.",
                     cluster, static_cast<ull>(slot), cluster);
        if (error == nullptr)
            error = tl_quarantine_event_attach(event, log, name, entry != nullptr ? static_cast<const void *>(entry) : "",
                                               entry != nullptr ? static_cast<uint32_t>(chl->entry_size) : 0);
        // Besides the bytes read through the view, the block is taken from the array under it,
        // which is possible only with a real slot number.
        if (error == nullptr && slot != SQ_CLUSTER_HEADER_LOG_NONE)
            error = tl_disk_array_quarantine_block(chl->array, event, slot, "Slice from CHL.", log);
        end_event(chl, log, event);
    }
    if (error != nullptr) {
        es_push(error, "Error collecting corruption forensics for cluster %u.", cluster);
        log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
        es_destroy(error);
    }
}

// Adds a cluster's log entry to an event that the caller opened and will close. Unlike the
// forensics above, a failure here is returned. The entry is saved as it was read, without any
// check or repair.
errstack_t *sq_cluster_header_log_attach_to_quarantine(sq_cluster_header_log_t *chl, tl_quarantine_event_t *event,
                                                       uint32_t cluster, bool slice, log_t *log) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    std::vector<uint8_t> block(chl->entry_size);
    uint64_t slot = SQ_CLUSTER_HEADER_LOG_NONE;
    errstack_t *error = read_own_slot(chl, log, cluster, block.data(), &slot);
    const bool known = slot != SQ_CLUSTER_HEADER_LOG_NONE;
    // Released as soon as the entry is in the local block, as the attachments need no further hold
    // on the cluster. It must come before the error test, because a failed read holds the cluster
    // too.
    release(chl, log, cluster);
    if (error == nullptr) {
        char name[160];
        if (known) {
            snprintf(name, sizeof name, "original cluster header log entry for cluster %u", cluster);
            error = tl_quarantine_event_attach(event, log, name, block.data(), static_cast<uint32_t>(chl->entry_size));
        } else {
            snprintf(name, sizeof name,
                     "original cluster header log entry for cluster %u\nUnable to find cluster %u in the cluster "
                     "header log index.",
                     cluster, cluster);
            error = tl_quarantine_event_attach(event, log, name, "", 0);
        }
    }
    // Needs both the caller's wish and a known slot; without a slot there is no block in the array
    // to point at.
    if (error == nullptr && slice && known)
        error = tl_disk_array_quarantine_block(chl->array, event, slot, "Slice from CHL.", log);
    if (error != nullptr)
        es_push(error, "Error attaching cluster header log entry for cluster %u to quarantine event.", cluster);
    return error;
}
