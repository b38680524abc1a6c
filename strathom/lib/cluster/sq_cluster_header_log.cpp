/*
 * Stores serialised cluster headers in a circular array of equal slots, with an index that maps a
 * cluster to its current slot; slots it has left are dead. An append sizes the log, moves live
 * entries from head to tail when free space runs low, and passes runs to write_run, which writes
 * them and then updates index, head, tail and time stamp. Dead slots are listed until a flush
 * makes their replacements durable, and then their disk space is given back. One mutex guards this
 * state but is dropped around disk writes and flushes; guard, writing count and in-flight set
 * cover those gaps.
 */
#include "cluster/sq_cluster_header_log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "cluster/sq_cluster_pool.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "platform/plat_dir.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "storage/tl_buffered_disk_array.h"
#include "storage/tl_disk_array.h"
#include "text/misc.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_header_log";

namespace {

// The cast turns a negative setting into a huge unsigned value, so thresholds and sizes derived
// from it become very large rather than negative.
uint64_t setting(const sq_settings *settings, int number) {
    return static_cast<uint64_t>(sq_settings_get_integer(settings, static_cast<uint64_t>(number)));
}

// Part of a slot counts as a whole one: 10000 bytes in slots of 4096 give (10000 + 4095) / 4096 =
// 3. The entry size must not be zero.
uint64_t round_up_slots(uint64_t bytes, uint64_t entry) {
    return (bytes + entry - 1) / entry;
}

// The unit in which a slot's unused tail is given back: the file system block.
constexpr uint64_t kReleaseUnit = 4096;

// Bytes of `block` up to its last non-zero byte, rounded up to the release unit.
uint64_t used_bytes(const uint8_t *block, uint64_t size) {
    // The scan goes backwards a word at a time and then bytewise inside the last non-zero word;
    // memcpy keeps the load valid at any alignment. With the last non-zero byte at offset 5000,
    // end stops at 5001 and the result is 8192. An all-zero block gives 0. The result can exceed
    // `size`: a 1024-byte slot holding data still gives 4096.
    uint64_t end = size;
    while (end >= 8) {
        uint64_t word = 0;
        memcpy(&word, block + end - 8, 8);
        if (word != 0)
            break;
        end -= 8;
    }
    while (end > 0 && block[end - 1] == 0)
        --end;
    return (end + kReleaseUnit - 1) / kReleaseUnit * kReleaseUnit;
}

// Gives back `length` bytes from `offset` of `slot`. Space that cannot be given back
// only stays allocated: the failure is logged, never returned.
void release_bytes(sq_cluster_header_log_t *chl, log_t *log, uint64_t slot, uint64_t offset, uint64_t length) {
    errstack_t *error = tl_disk_array_release_partial(chl->array, slot, static_cast<uint32_t>(offset), length);
    if (error == nullptr)
        return;
    // The error ends here: it gets its context, is logged at debug level and is then destroyed,
    // because no caller receives it.
    es_push(error, "Error giving back the space of cluster header log slot %llu.", static_cast<unsigned long long>(slot));
    log_error_stack(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, error);
    es_destroy(error);
}

// Gives back the tails of freshly written slots past their serialised headers: a slot
// holds a few KiB of a header sized for the largest possible cluster.
void release_tails(sq_cluster_header_log_t *chl, log_t *log, uint64_t first, const sq_cluster_header_log_item_t *items,
                   uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t used = used_bytes(items[i].block, chl->entry_size);
        // The comparison also keeps the unsigned subtraction from wrapping, since the rounded size
        // can be larger than a small slot. Such a slot has no tail to give back.
        if (used < chl->entry_size)
            release_bytes(chl, log, first + i, used, chl->entry_size - used);
    }
}

// Statistics are optional: without them a counter update does nothing, so callers need no check of
// their own.
void stat_add(sq_cluster_header_log_t *chl, log_t *log, int32_t id, int64_t delta) {
    if (chl->statistics != nullptr && delta != 0)
        sq_statistics_add(chl->statistics, log, id, delta);
}

// Empty file named by the local time; the dump context writes nothing into it.
void dump_on_roll_over(sq_cluster_header_log_t *chl, log_t *log) {
    // The directory is joined to the file name by plain concatenation, so it has to end with a
    // separator. Failures in here are logged and swallowed, so a dump that cannot be made does not
    // fail the append that rolled the log over.
    const std::string &dir = chl->dump_directory;
    plat_dir_status_t status{};
    if (plat_dir_stat(dir.c_str(), true, &status) != 0) {
        if (os_file_create_directory(dir.c_str()) != 0) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Failed to check cluster header log roll over dump "
                                "directory. Ignored.");
            return;
        }
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE,
                            "The directory \"%s.\" is created for dumping the "
                            "cluster header log every time it rolls "
                            "over.",
                            dir.c_str());
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char name[64];
    // Zero-padded fields from year down to milliseconds make the names sort by local time. They
    // take 17 digits, which fits the buffer.
    snprintf(name, sizeof name, "%04u%02u%02u%02u%02u%02u%03u", static_cast<unsigned>(local.tm_year + 1900),
             static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
             static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
             static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(now.tv_nsec / 1000000));
    const std::string path = dir + "cluster_header_log_dump" + name + ".txt";
    const int fd = plat_dir_open_destination(path.c_str());
    if (fd < 0 || !plat_file_close(fd))
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Failed to dump cluster header log when it rolls over. Ignored.");
}

}  // namespace

// ---- Shared helpers
// -------------------------------------------------------------------

namespace sq_chl {

// Turns a setting given in bytes into slots. Rounding up means that a non-zero setting never
// becomes zero slots.
uint64_t slots_of(sq_cluster_header_log_t *chl, int number) {
    return round_up_slots(setting(chl->settings, number), chl->entry_size);
}

// Counts the slots from the tail up to the head, going round the end if needed; the caller holds
// the mutex. With 100 slots, head 40 and tail 30 give 10, while head 10 and tail 90 give 10 + 100
// - 90 = 20. Head equal to tail means a full log, which is why an empty one needs its own marker
// for the head.
uint64_t available(const sq_cluster_header_log_t *chl) {
    if (chl->head == SQ_CLUSTER_HEADER_LOG_NONE)
        return chl->max_entries;
    const uint64_t a = chl->head >= chl->tail ? chl->head - chl->tail : chl->head + chl->max_entries - chl->tail;
    TL_ASSERT(a <= 0xFFFFFFFFULL, "Available space is too big.");
    return a;
}

// Sizes the log for the clusters already mapped plus `new_clusters`, with the ratio as a
// percentage. At a ratio of 300, 10 mapped and 2 new clusters give 36 slots, raised to the minimum
// capacity if that is larger. It has to run before new clusters are written, since the free space
// is worked out from max_entries.
void update_max_entries(sq_cluster_header_log_t *chl, uint64_t new_clusters) {
    const uint64_t ratio = setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_RATIO);
    TL_ASSERT(ratio >= 100, "Cluster header log ratio is too small to fit all cluster headers.");
    const uint64_t mapped = sq_cluster_header_index_get_count(chl->index);
    uint64_t size = ratio * (mapped + new_clusters) / 100;
    const uint64_t minimum = setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY) / chl->entry_size;
    if (minimum > size)
        size = minimum;
    // The low threshold comes on top, so that even at a ratio of 100 that many slots remain free
    // once the live entries are packed together. Without it, moving entries could not bring the
    // free space back up to the threshold.
    size += chl->low;
    TL_ASSERT(size <= 0xFFFFFFFFULL, "Cluster header log is too large for 4 byte offsets.");
    uint64_t m = size;
    // The size only grows here. Slots up to the old limit may be in use, and a smaller limit would
    // leave the tail or live entries beyond the end.
    if (chl->log_count > m)
        m = chl->log_count;
    if (chl->max_entries > m)
        m = chl->max_entries;
    chl->max_entries = m;
    TL_ASSERT(chl->max_entries >= chl->log_count, "Calculated max_entry_count is too small.");
}

// Wraps the tail to slot 0 once it stands exactly at the end; otherwise nothing happens. Runs are
// not split across the end, so they have to stop there first. Free space does not change: with 100
// slots, head 10 and tail 100, it is 10 + 100 - 100 = 10 before and 10 - 0 = 10 after.
void roll_over(sq_cluster_header_log_t *chl, log_t *log) {
    TL_ASSERT(chl->tail <= chl->max_entries, "Tail offset has gone too far.");
    if (chl->tail != chl->max_entries)
        return;
    chl->tail = 0;
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Cluster header log has rolled over.");
    stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
    if (chl->roll_over_dump)
        dump_on_roll_over(chl, log);
}

// An entry that was written has a non-zero header or body, so a block with no used bytes counts as
// a slot without an entry.
bool slot_is_empty(const uint8_t *block, uint64_t entry_size) {
    return used_bytes(block, entry_size) == 0;
}

// Gives back the space of slots in `died` that are still dead. `stamp`, `tail` and `m` are the
// time stamp, tail and log size of the moment the list was taken, and the caller holds the mutex.
// Call it only after a flush that began after that moment has succeeded; before that, a listed
// slot may hold the only durable copy of its cluster's header.
void release_dead(sq_cluster_header_log_t *chl, log_t *log, const std::vector<uint64_t> &died, uint64_t stamp,
                  uint64_t tail, uint64_t m) {
    // Slots written since the list was taken (or being written now) lie from the
    // tail of then onwards, circularly: they hold new entries and keep their space.
    // A log that grew meanwhile is not worked out: its slots stay allocated.
    if (died.empty() || m != chl->max_entries)
        return;
    // Time stamps rise by one per slot, so their difference counts the slots written since; a run
    // in progress is added because its stamps are not yet counted. With m = 100, tail 95 and since
    // = 10, slot 3 is at distance 3 + 100 - 95 = 8 and keeps its space, while slot 10 at distance
    // 15 may go. Once `since` reaches m, the whole log has been passed over.
    const uint64_t since = chl->time_stamp - stamp + chl->writing_count;
    if (since >= m)
        return;
    // A tail that stood at the end of the log, waiting to roll over, maps to slot 0 here.
    const uint64_t from = tail % m;
    // The last slot of the array keeps its space: the array's open trims trailing
    // blocks that read as zeros, which would shorten the log under its index.
    auto releasable = [&](uint64_t slot) {
        if (slot + 1 >= chl->log_count || slot >= m)
            return false;
        const uint64_t distance = slot >= from ? slot - from : slot + m - from;
        // The index is asked again because a listed slot may have been reused for a live entry by
        // now.
        return distance >= since && sq_cluster_header_index_get_cluster(chl->index, slot) == 0;
    };
    // Slots smaller than a file system block free space only a whole block at a time:
    // a slot goes back with the other slots of its block once they are all dead.
    uint64_t group = 1;
    const uint64_t per_run = setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN);
    // With 1024-byte slots a group is 4 slots. The blocks per run must be a multiple of the group,
    // so that a group does not straddle two runs; if a condition fails, slots are handled one by
    // one.
    if (chl->entry_size < kReleaseUnit && kReleaseUnit % chl->entry_size == 0 &&
        per_run % (kReleaseUnit / chl->entry_size) == 0)
        group = kReleaseUnit / chl->entry_size;
    std::vector<uint64_t> slots;
    for (uint64_t slot : died) {
        // For slot 6 in groups of 4, slots 4 to 7 are tested, and one live slot among them keeps
        // the space of all four.
        const uint64_t first = slot - slot % group;
        bool all = true;
        for (uint64_t s = first; s < first + group && all; ++s)
            all = releasable(s);
        for (uint64_t s = first; all && s < first + group; ++s)
            slots.push_back(s);
    }
    // Two dead slots of one group add the whole group twice, and the list itself can name a slot
    // twice, so duplicates are removed. Sorting also lets neighbours be released in one call: 4,
    // 5, 6, 7, 9 becomes a run of four and a run of one.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    for (size_t k = 0; k < slots.size();) {
        size_t n = 1;
        while (k + n < slots.size() && slots[k + n] == slots[k] + n)
            ++n;
        errstack_t *error = tl_disk_array_release_blocks(chl->array, slots[k], n);
        if (error != nullptr) {
            es_push(error, "Error giving back the space of %llu cluster header log slots.",
                    static_cast<unsigned long long>(n));
            log_error_stack(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, error);
            es_destroy(error);
        }
        k += n;
    }
}

// Claims all the clusters or none, with the mutex held. If one is already in flight, those claimed
// so far are released before waiting, so two callers with overlapping sets cannot each hold what
// the other needs. The numbers must be distinct: a repeated one would collide with its own first
// insertion and wait without end.
void lock_clusters(sq_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t count) {
    for (;;) {
        uint64_t inserted = 0;
        while (inserted < count && chl->in_flight.insert(clusters[inserted]).second)
            ++inserted;
        if (inserted == count)
            return;
        for (uint64_t i = 0; i < inserted; ++i)
            chl->in_flight.erase(clusters[i]);
        condition_broadcast(chl->condition);
        condition_wait(chl->condition);
    }
}

void unlock_clusters(sq_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        chl->in_flight.erase(clusters[i]);
    condition_broadcast(chl->condition);
}

// Writes `count` items to consecutive slots at the tail and makes them current; the first `moved`
// of them are entries carried over from elsewhere in the log. The mutex is held on entry and on
// return but dropped for a guard flush and for the write, while `t` and `m` are read once, so the
// tail must not be moved by anyone else meanwhile. If the write or the index update fails, tail
// and time stamp stay put.
errstack_t *write_run(sq_cluster_header_log_t *chl, log_t *log, sq_cluster_header_log_item_t *items, uint64_t moved,
                      uint64_t count, bool lock) {
    const uint64_t t = chl->tail, m = chl->max_entries;
    TL_ASSERT(t + count <= m, "CHL shall not write past the end of the log.");
    stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_WRITE_COUNT, static_cast<int64_t>(count));
    stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT, static_cast<int64_t>(moved));
    if (count > 1) {
        stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
        stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, static_cast<int64_t>(count));
    }
    // Slots from T up to the guard were dead when the log was last synced; beyond
    // it a slot may still hold the only durable copy of an entry moved since.
    auto passes_guard = [&] {
        if (chl->guard == SQ_CLUSTER_HEADER_LOG_NONE)
            return false;
        // With 100 slots, tail 90 and guard 95 the reach is 5: a run of 5 goes ahead, a run of 6
        // needs a flush first.
        const uint64_t reach = chl->guard >= t ? chl->guard - t : chl->guard + m - t;
        return count > reach;
    };
    if (passes_guard()) {
        stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
        // The head is read before the mutex is dropped, because the flush vouches only for what
        // was written before it started. If the flush fails, the guard stays where it was and
        // nothing is written.
        const uint64_t head = chl->head;
        tl_mutex_unlock(chl->mutex);
        errstack_t *error = sq_wrap_buffered_disk_array_flush(chl->view);
        tl_mutex_lock(chl->mutex);
        if (error != nullptr) {
            es_push(error, "Error writing cluster header log.");
            return error;
        }
        chl->guard = head;
        // With the guard at the head, the reach equals the free space, so this holds as long as
        // the run fits into it.
        TL_ASSERT(!passes_guard(), "Cluster header guard still active after flush.");
    }
    std::vector<uint32_t> clusters;
    if (lock) {
        // A run can name a cluster twice, as a moved entry and as a new one, and lock_clusters
        // needs each number once.
        for (uint64_t i = 0; i < count; ++i) {
            bool seen = false;
            for (uint32_t c : clusters)
                seen = seen || c == items[i].cluster;
            if (!seen)
                clusters.push_back(items[i].cluster);
        }
        lock_clusters(chl, clusters.data(), clusters.size());
    }
    sq_chl::forget_prepared(chl, t, count);
    const uint64_t first_time = chl->time_stamp;
    // While the mutex is dropped, release_dead can run in another thread. This count tells it that
    // the slots from the tail are being filled although the time stamp has not moved yet.
    chl->writing_count = count;
    tl_mutex_unlock(chl->mutex);
    std::vector<tl_buffered_disk_array_piece_t> pieces(count);
    for (uint64_t i = 0; i < count; ++i) {
        // The entry header is written into the item's own block only now, because position and
        // time stamp depend on the tail. A moved entry thus gets a new position and stamp and
        // keeps its cluster number.
        sq_cluster_header_log_entry_t header{};
        header.position = t + i;
        header.time_stamp = first_time + i;
        header.cluster = items[i].cluster;
        header.rewrite_count = items[i].rewrite_count;
        header.flags = items[i].flags;
        sq_cluster_header_log_write_entry_header(items[i].block, &header);
        pieces[i] = {items[i].block, 1};
    }
    uint64_t extension = 0;
    errstack_t *error = sq_wrap_buffered_disk_array_write_vector(chl->statistics, log, chl->view, 0, t, pieces.data(),
                                                                 pieces.size(), &extension);
    if (error == nullptr) {
        stat_add(chl, log, SQ_STAT_DISK, static_cast<int64_t>(extension));
        // Tails go back only after a successful write, and before the mutex is retaken, so this
        // disk work does not hold up other threads.
        release_tails(chl, log, t, items, count);
    }
    tl_mutex_lock(chl->mutex);
    // Reset on failure too; otherwise release_dead would go on sparing slots that nobody is
    // writing. On success the time stamp takes over the count before the mutex is next released.
    chl->writing_count = 0;
    if (lock)
        unlock_clusters(chl, clusters.data(), clusters.size());
    if (error != nullptr) {
        es_push(error, "Error writing cluster header log.");
        return error;
    }
    std::vector<sq_cluster_header_index_entry_t> entries(count);
    for (uint64_t i = 0; i < count; ++i)
        entries[i] = {items[i].cluster,
                      items[i].reserved == SQ_CLUSTER_HEADER_LOG_ITEM_DUMMY ? SQ_CLUSTER_HEADER_INDEX_KIND_DUMMY : 0,
                      items[i].rewrite_count};
    // Free space has to be measured before the index and the tail change, since it is compared
    // with the run length below.
    const uint64_t before = available(chl);
    // The slots the run's clusters leave die with the run's index records.
    std::vector<uint64_t> left;
    for (uint64_t i = 0; i < count; ++i) {
        if (items[i].reserved == SQ_CLUSTER_HEADER_LOG_ITEM_DUMMY || items[i].cluster == 0)
            continue;
        // The old slot must be looked up before the index append replaces it. A slot inside the
        // run's own range is left out, because the run has just overwritten it and it holds a new
        // entry.
        const uint32_t old = sq_cluster_header_index_get_slot(chl->index, items[i].cluster);
        if (old != SQ_CLUSTER_HEADER_INDEX_NO_SLOT && (old < t || old >= t + count))
            left.push_back(old);
    }
    error = sq_cluster_header_index_append(chl->index, log, entries.data(), count, t);
    if (error != nullptr) {
        es_push(error, "Error writing cluster header log.");
        return error;
    }
    // Only now are the old slots dead: had the index append failed, they would still be the
    // clusters' current ones.
    for (uint64_t old : left)
        chl->died.push_back(old);
    // A cluster that occurs twice in the run gets one slot in the index, so its other slot is dead
    // from the start and is listed as well.
    for (uint64_t i = 0; i < count; ++i)
        if (items[i].reserved != SQ_CLUSTER_HEADER_LOG_ITEM_DUMMY &&
            sq_cluster_header_index_get_cluster(chl->index, t + i) != items[i].cluster)
            chl->died.push_back(t + i);
    // Without flushes the list holds each slot once at most: slots are below M.
    if (chl->died.size() > 4 * chl->max_entries) {
        std::sort(chl->died.begin(), chl->died.end());
        chl->died.erase(std::unique(chl->died.begin(), chl->died.end()), chl->died.end());
    }
    const uint64_t next = t + count;
    chl->time_stamp += count;
    if (next > chl->log_count)
        chl->log_count = next;
    // A run longer than the free space has written over the old head, so the search for a new one
    // starts behind the run.
    if (before < count)
        chl->head = next;
    // The head advances over slots that are no longer mapped; this is how moving entries away from
    // the head frees space. An empty log starts the search at the first slot just written, and a
    // start beyond the written part wraps to 0.
    const uint64_t from = chl->head != SQ_CLUSTER_HEADER_LOG_NONE ? chl->head : t;
    chl->head = sq_cluster_header_index_find_used_slot(chl->index, from >= chl->log_count ? 0 : from);
    chl->tail = next;
    sq_states_set(chl->states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, chl->tail);
    // The stored stamp is that of the last slot written, whereas time_stamp is the next one to
    // hand out.
    sq_states_set(chl->states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, chl->time_stamp - 1);
    return nullptr;
}

}  // namespace sq_chl

// ---- Object and settings
// --------------------------------------------------------------

void sq_cluster_header_log_check(const sq_cluster_header_log_t *chl, uint32_t strength) {
    (void)strength;
    TL_ASSERT(chl != nullptr, "Cluster header log is NULL.");
    TL_ASSERT(chl->magic1 == SQ_CLUSTER_HEADER_LOG_MAGIC1, "Cluster header log MAG1.");
    TL_ASSERT(chl->magic2 == SQ_CLUSTER_HEADER_LOG_MAGIC2, "Cluster header log MAG2.");
}

uint64_t sq_cluster_header_log_get_entry_size(const sq_settings *settings, sq_states *states) {
    return sq_cluster_header_slot_size(settings, states);
}

int64_t sq_cluster_header_log_check_version(const sq_settings *settings) {
    const int64_t version = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_VERSION);
    TL_ASSERT(version == 2, "The detected cluster header version (%lld) is not supported.",
              static_cast<long long>(version));
    return version;
}

// Refuses settings the append could not work with. Critical must lie below low after rounding to
// slots, not just in bytes: with 4096-byte slots, 5000 and 8000 bytes both make 2 slots and are
// refused. The rewrite factor divides by the difference of the two thresholds. The buffer has to
// hold at least one slot.
errstack_t *sq_cluster_header_log_check_settings(sq_settings *settings, sq_states *states) {
    const uint64_t e = sq_cluster_header_slot_size(settings, states);
    const uint64_t low_bytes = setting(settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD);
    const uint64_t low = round_up_slots(low_bytes, e);
    const uint64_t critical = round_up_slots(setting(settings, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD), e);
    char text[64];
    if (critical >= low)
        return es_create(SQ_ERROR_BAD_SETTING,
                         "The ClusterHeaderLowSpaceThreshold setting is too small. "
                         "The minimum safe value consistent "
                         "with your other settings is %s.",
                         misc_format_exact_size(low_bytes + e, text));
    if ((setting(settings, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE) & 0xFFFFFFFFULL) < e)
        return es_create(SQ_ERROR_BAD_SETTING,
                         "The ClusterHeaderBufferSize settings is too small. The "
                         "minimum safe value consistent with "
                         "your other settings is %s.",
                         misc_format_exact_size(e, text));
    return nullptr;
}

// The settings are checked first, so bad ones are reported before a file is created. `directory`
// is a plain prefix of the file name and has to end with a separator.
errstack_t *sq_cluster_header_log_create_on_disk(sq_statistics_t *statistics, log_t *log, sq_settings *settings,
                                                 sq_states *states, const char *directory) {
    errstack_t *error = sq_cluster_header_log_check_settings(settings, states);
    if (error == nullptr) {
        const std::string name = std::string(directory) + "cluster_headers";
        const bool affinity = setting(settings, SQ_SETTINGS_FILE_AFFINITIES) != 0;
        error =
            sq_wrap_disk_array_create(statistics, log, affinity ? "SQCH" : nullptr, name.c_str(), ".dat",
                                      static_cast<uint32_t>(setting(settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT)),
                                      setting(settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN),
                                      sq_cluster_header_slot_size(settings, states), 0, nullptr);
    }
    if (error != nullptr)
        es_push(error, "Error creating cluster header log on disk.");
    return error;
}

// Only raises a flag, without taking the mutex; the next append clears it and reads the settings
// again.
void sq_cluster_header_log_settings_changed(sq_cluster_header_log_t *chl) {
    sq_cluster_header_log_check(chl, TL_CHECK_LIGHT);
    std::atomic_ref<uint32_t>(chl->settings_changed).store(1);
}

uint64_t sq_cluster_header_log_available(sq_cluster_header_log_t *chl) {
    tl_mutex_hold hold(chl->mutex);
    return sq_chl::available(chl);
}

// Gives the number of entries to move per 100 new ones, doubling with each grade as free space
// falls from low to critical. With low 100, critical 20, 4 grades and a ratio of 25, 60 free slots
// give grade 4 * 40 / 80 = 2 and so 25 << 2 = 100. The remainder by 64 keeps the shift within the
// width of the type. `a` must be below low.
uint32_t sq_cluster_header_log_rewrite_factor(sq_cluster_header_log_t *chl, uint64_t a) {
    TL_ASSERT(a < chl->low, "The cluster header log shall be in low space.");
    const uint64_t g = chl->grades * (chl->low - a) / (chl->low - chl->critical);
    return static_cast<uint32_t>(static_cast<uint64_t>(chl->rewrite_ratio) << (g % 64));
}

// ---- Append
// ------------------------------------------------------------------------------

namespace {

void reread_rewrite_settings(sq_cluster_header_log_t *chl, log_t *log) {
    bool changed = false;
    uint32_t expected = 1;
    // The flag is cleared before the settings are read, so a change that arrives during the
    // reading raises it again and is picked up by the next append.
    while (std::atomic_ref<uint32_t>(chl->settings_changed).compare_exchange_strong(expected, 0)) {
        changed = true;
        expected = 1;
    }
    if (!changed)
        return;
    const auto ratio = static_cast<uint32_t>(setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO));
    const auto grades = static_cast<uint32_t>(setting(chl->settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES));
    if (ratio != chl->rewrite_ratio)
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "The cluster header logs rewrite ratio has changed from %u to %u.", chl->rewrite_ratio,
                            ratio);
    if (grades != chl->grades)
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "The cluster header logs low space grades ratio has "
                            "changed from %u to %u.",
                            chl->grades, grades);
    chl->rewrite_ratio = ratio;
    chl->grades = grades;
}

// Splits the items into runs that fit the free space and the end of the log, mixing in moved
// entries when space is low. It expects the mutex held and marks the items in place. Runs written
// before an error stay in the log, so a failed call may have appended some of its items.
errstack_t *append_locked(sq_cluster_header_log_t *chl, log_t *log, sq_cluster_header_log_item_t *items,
                          uint64_t count) {
    uint64_t fresh = 0;
    for (uint64_t i = 0; i < count; ++i) {
        bool known = sq_cluster_header_index_get_slot(chl->index, items[i].cluster) != SQ_CLUSTER_HEADER_INDEX_NO_SLOT;
        // A cluster listed twice in the batch counts as new once only, as it will need a single
        // live slot.
        for (uint64_t j = 0; j < i && !known; ++j)
            known = items[j].cluster == items[i].cluster;
        items[i].reserved = known ? SQ_CLUSTER_HEADER_LOG_ITEM_NORMAL : SQ_CLUSTER_HEADER_LOG_ITEM_NEW;
        fresh += known ? 0 : 1;
    }
    if (fresh != 0)
        sq_chl::update_max_entries(chl, fresh);
    uint64_t remaining = count, next = 0, target = 0, moved_total = 0;
    std::vector<uint8_t> buffer;
    std::vector<sq_cluster_header_log_item_t> run;
    while (remaining > 0) {
        uint64_t a = sq_chl::available(chl);
        const bool mapped = chl->head != SQ_CLUSTER_HEADER_LOG_NONE;
        // At the critical threshold no new entry goes in until entries have been moved. The pass
        // then starts over with fresh counters, because free space and log size may have changed.
        if (mapped && a <= chl->critical) {
            errstack_t *error = nullptr;
            if (chl->reader != nullptr) {
                error = sq_chl::critical_handler(chl, log);
            } else {
                log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                                    "Invoking cluster header log critical low space handler.");
                error = sq_chl::move_until(chl, log, chl->low, true, true);
            }
            if (error != nullptr)
                return error;
            target = moved_total = 0;
            continue;
        }
        uint64_t factor = 0;
        bool low_pass = false;
        if (mapped && a < chl->low) {
            factor = sq_cluster_header_log_rewrite_factor(chl, a);
            if (target == 0) {
                // The target is a share of the items still to write, rounded up: 10 items at a
                // factor of 25 give (250 + 99) / 100 = 3 moves. The cap at a quarter of the log
                // keeps a large batch from moving most of it.
                target = (remaining * factor + 99) / 100;
                if (target > chl->log_count / 4)
                    target = chl->log_count / 4;
            }
            // A rewrite ratio of 0 asks for no moves before the critical threshold.
            low_pass = factor != 0 && moved_total < target;
        }
        // Has to come before the room is computed: with the tail at the end, there would be no
        // contiguous slot to write to.
        sq_chl::roll_over(chl, log);
        a = sq_chl::available(chl);
        TL_ASSERT(a != 0, "No space to append log entries.");
        TL_ASSERT(chl->tail < chl->max_entries, "Tail past the end.");
        // A run must be contiguous, so the end of the log limits it as well: with 100 slots, tail
        // 95 and 30 free, the room is 5.
        const uint64_t room = a < chl->max_entries - chl->tail ? a : chl->max_entries - chl->tail;
        run.clear();
        uint64_t dead = 0;
        if (low_pass) {
            uint64_t want = target - moved_total;
            if (want > room)
                want = room;
            errstack_t *error = nullptr;
            if (chl->reader != nullptr) {
                error = sq_chl::wait_for_moved(chl, log);
                if (error == nullptr)
                    error = sq_chl::take_prepared(chl, log, want, run, &dead);
            } else {
                error = sq_chl::take_from_head(chl, log, want, buffer, run, true);
            }
            if (error != nullptr)
                return error;
        }
        const uint64_t k = run.size();
        moved_total += k;
        TL_ASSERT(a > chl->critical, "No space left in cluster header log.");
        uint64_t n = remaining;
        // New entries may not use the critical reserve, whereas moved ones may, since the slots
        // they leave become free again.
        const uint64_t new_room =
            a - chl->critical < chl->max_entries - chl->tail ? a - chl->critical : chl->max_entries - chl->tail;
        if (n > new_room)
            n = new_room;
        if (n > room - k)
            n = room - k;
        // Keeps new and moved entries in proportion within a run: 3 moved at a factor of 25 allow
        // 12 new ones. At a factor of 200 a single moved entry allows 100 / 200 = 0, so that run
        // consists of the move alone. A low pass implies a non-zero factor, which the division
        // relies on.
        if (low_pass && n > k * 100 / factor)
            n = k * 100 / factor;
        if (a - chl->critical < remaining)
            stat_add(chl, log, SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT, 1);
        if (k + n == 0) {
            if (chl->reader != nullptr && dead != 0)
                sq_chl::remove_prepared(chl, dead);
            // Nothing could be moved this pass (all of the head is being read): stop
            // counting towards the target so that new entries go in.
            target = moved_total;
            continue;
        }
        // Moved entries come first, so when a cluster is both moved and newly appended, its new
        // header takes the later slot and the higher time stamp.
        run.insert(run.end(), items + next, items + next + n);
        errstack_t *error = sq_chl::write_run(chl, log, run.data(), k, k + n, true);
        if (error != nullptr)
            return error;
        // Prepared entries are dropped only after the run has been written; on an error they have
        // not been removed here.
        if (chl->reader != nullptr && k + dead != 0)
            sq_chl::remove_prepared(chl, k + dead);
        remaining -= n;
        next += n;
    }
    return nullptr;
}

}  // namespace

// Holds the mutex for the call except where write_run and the waits give it up. The flag covers
// those gaps: a second append entering meanwhile trips the assertion, so callers must serialise
// their appends. Items are changed in place, both their marks and the headers of their blocks.
errstack_t *sq_cluster_header_log_append(sq_cluster_header_log_t *chl, log_t *log, sq_cluster_header_log_item_t *items,
                                         uint64_t count) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    if (count == 0)
        return nullptr;
    tl_mutex_hold hold(chl->mutex);
    TL_ASSERT(!chl->appending, "sq_cluster_header_log_append() is not re-entrant safe.");
    chl->appending = true;
    reread_rewrite_settings(chl, log);
    errstack_t *error = append_locked(chl, log, items, count);
    chl->appending = false;
    return error;
}

// Returns a newly allocated block that the caller has to free. It is cleared first because the
// space behind the data is later recognised by its trailing zeros. The entry header at the front
// stays zero until write_run knows the slot and the time stamp.
uint8_t *sq_cluster_header_log_make_entry(sq_cluster_header_log_t *chl, sq_cluster_t *cluster) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    auto *block = static_cast<uint8_t *>(mem_alloc(chl->entry_size));
    memset(block, 0, chl->entry_size);
    sq_cluster_header_write_summary(cluster, block + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE,
                                    chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE);
    return block;
}

// Turns a slot's block into a cluster object from the pool. The checksums and the cluster number
// are verified before the pool is touched, so a corrupt block or one of another cluster leaves no
// object behind. On success the caller holds the object and has to put it back; on failure `out`
// stays null.
errstack_t *sq_cluster_header_log_parse_entry(sq_cluster_header_log_t *chl, uint32_t cluster, const uint8_t *block,
                                              sq_cluster_t **out) {
    *out = nullptr;
    const uint8_t *serialised = block + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    const uwide length = chl->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    const char *failed = nullptr;
    const uint32_t named = sq_cluster_header_check_serialised(chl->settings, chl->states, serialised, length, &failed);
    if (named == 0)
        return es_create(SQ_ERROR_CORRUPT, "Cluster header %u is corrupt, failed %s checksum.", cluster, failed);
    if (named != cluster)
        return es_create(SQ_ERROR_CORRUPT, "Cluster header %u is corrupt. Expected %u but found %u.", cluster, cluster,
                         named);
    sq_cluster_t *loaded = sq_cluster_pool_get(chl->pool, cluster, false);
    errstack_t *error = sq_cluster_load_serialised(loaded, serialised, length);
    if (error != nullptr) {
        // The object was taken from the pool above, so a failed load has to return it here.
        sq_cluster_pool_put(chl->pool, loaded);
        {
            es_push(error, "Invalid cluster header data block.");
            return error;
        }
    }
    *out = loaded;
    return nullptr;
}

namespace {

// Past this many slots waiting, a commit's flush gives their space back itself.
constexpr uint64_t kReleasableLimit = 4096;

// Gives back the space of the lists the commits' flushes left (mutex held).
void release_listed(sq_cluster_header_log_t *chl, log_t *log) {
    // Lists may wait through many appends: release_dead compares each one's stamp and tail with
    // the present state and spares slots written since.
    for (const sq_cluster_header_log_t::releasable_t &r : chl->releasable)
        sq_chl::release_dead(chl, log, r.slots, r.stamp, r.tail, r.m);
    chl->releasable.clear();
    chl->releasable_slots = 0;
}

// Makes every slot written so far durable. The slots that died before are then given
// back at once, or with `defer` left for sq_cluster_header_log_release_pending.
errstack_t *flush_log(sq_cluster_header_log_t *chl, log_t *log, bool flush_index, bool defer) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    tl_mutex_lock(chl->mutex);
    // Head, dead list, stamp, tail and size are taken together under the mutex, so they describe
    // one moment before the flush. Entries written and slots that die while the mutex is dropped
    // belong to the next flush.
    const uint64_t head = chl->head;
    // Slots that died before this flush: the entries that replaced them are durable
    // once it returns.
    std::vector<uint64_t> died;
    died.swap(chl->died);
    const uint64_t stamp = chl->time_stamp, tail = chl->tail, m = chl->max_entries;
    tl_mutex_unlock(chl->mutex);
    errstack_t *error = sq_wrap_buffered_disk_array_flush(chl->view);
    tl_mutex_lock(chl->mutex);
    // After a failed flush the old copies may still be needed, so the slots return to the list and
    // the guard does not move.
    if (error != nullptr)
        chl->died.insert(chl->died.end(), died.begin(), died.end());
    if (error == nullptr) {
        chl->guard = head;
        // With 4000 slots already waiting, 200 more exceed the limit of 4096, so this flush gives
        // back the waiting lists and its own.
        if (defer && !died.empty() && chl->releasable_slots + died.size() <= kReleasableLimit) {
            // The size is added before the list is moved away, since the vector cannot be relied
            // on to keep its size afterwards.
            chl->releasable_slots += died.size();
            chl->releasable.push_back({std::move(died), stamp, tail, m});
        } else {
            release_listed(chl, log);
            sq_chl::release_dead(chl, log, died, stamp, tail, m);
        }
        // The index follows only after the slots it points to are durable. Its error is returned
        // even though the slots have been flushed.
        if (flush_index)
            error = sq_cluster_header_index_flush(chl->index, log);
    }
    tl_mutex_unlock(chl->mutex);
    return error;
}

}  // namespace

errstack_t *sq_cluster_header_log_flush(sq_cluster_header_log_t *chl, log_t *log, bool flush_index) {
    return flush_log(chl, log, flush_index, false);
}

errstack_t *sq_cluster_header_log_flush_slots(sq_cluster_header_log_t *chl, log_t *log) {
    return flush_log(chl, log, false, true);
}

// Returns whether any list was waiting, not whether space was freed: release_dead may spare every
// slot of a list.
bool sq_cluster_header_log_release_pending(sq_cluster_header_log_t *chl, log_t *log) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(chl->mutex);
    if (chl->releasable.empty())
        return false;
    release_listed(chl, log);
    return true;
}

// ---- Queries
// -----------------------------------------------------------------------------

uint32_t sq_cluster_header_log_get_cluster_count(sq_cluster_header_log_t *chl) {
    tl_mutex_hold hold(chl->mutex);
    return sq_cluster_header_index_get_count(chl->index);
}

uint32_t sq_cluster_header_log_get_highest_cluster(sq_cluster_header_log_t *chl) {
    tl_mutex_hold hold(chl->mutex);
    return sq_cluster_header_index_get_highest_cluster(chl->index);
}

uint64_t sq_cluster_header_log_get_offset(sq_cluster_header_log_t *chl, uint32_t cluster) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    if (cluster == 0)
        return SQ_CLUSTER_HEADER_LOG_NONE;
    return sq_cluster_header_index_get_slot(chl->index, cluster);
}

uint64_t sq_cluster_header_log_get_disk_size(sq_cluster_header_log_t *chl) {
    return sq_wrap_disk_array_get_size(chl->array) + sq_cluster_header_index_get_size(chl->index);
}

// An estimate: the buffered slots at full entry size plus what the index reports for itself.
uint64_t sq_cluster_header_log_get_memory_usage(sq_cluster_header_log_t *chl) {
    sq_cluster_header_log_check(chl, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(chl->mutex);
    return chl->entry_size * sq_chl::buffered_slots(chl) + sq_cluster_header_index_estimate_memory(chl->index);
}

sq_cluster_header_index_t *sq_cluster_header_log_get_index(sq_cluster_header_log_t *chl) {
    return chl->index;
}

// Finds the file and the position in it that hold a cluster's current entry. An unmapped cluster
// returns false and leaves both outputs untouched. The rope is owned here and destroyed once its
// text has been copied.
bool sq_cluster_header_log_locate_entry(sq_cluster_header_log_t *chl, uint32_t cluster, std::string *path,
                                        uint64_t *position) {
    TL_ASSERT(cluster != 0, "Invalid cluster number.");
    const uint32_t slot = sq_cluster_header_index_get_slot(chl->index, cluster);
    if (slot == SQ_CLUSTER_HEADER_INDEX_NO_SLOT)
        return false;
    rope_t *rope = sq_wrap_disk_array_get_block_path(chl->array, slot, position);
    *path = rope_get_string(rope);
    rope_destroy(rope);
    return true;
}

// ---- The cluster queue's seam
// ----------------------------------------------------------

uint64_t sq_cluster_header_log_adapter_t::entry_size() {
    return chl_->entry_size;
}

errstack_t *sq_cluster_header_log_adapter_t::serialise(log_t *, sq_cluster_t *cluster, uint8_t **block) {
    *block = sq_cluster_header_log_make_entry(chl_, cluster);
    return nullptr;
}

// The block comes without a cluster number, so the number is read from the serialised header and
// then passed on as the expected one. A damaged block is still detected, but a block of another
// cluster than the caller had in mind is not.
errstack_t *sq_cluster_header_log_adapter_t::rebuild(log_t *, const uint8_t *block, sq_cluster_t **cluster) {
    const uint32_t number =
        sq_cluster_header_check_serialised(chl_->settings, chl_->states, block + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE,
                                           chl_->entry_size - SQ_CLUSTER_HEADER_LOG_HEADER_SIZE, nullptr);
    if (number == 0)
        return es_create(SQ_ERROR_CORRUPT, "Invalid cluster header data block.");
    return sq_cluster_header_log_parse_entry(chl_, number, block, cluster);
}

// The append marks its items in place, so the const items are copied first. The copies still point
// to the same blocks, whose entry headers are filled in.
errstack_t *sq_cluster_header_log_adapter_t::append(log_t *log, const sq_cluster_header_log_item_t *items,
                                                    uint64_t count) {
    std::vector<sq_cluster_header_log_item_t> copy(items, items + count);
    return sq_cluster_header_log_append(chl_, log, copy.data(), count);
}

errstack_t *sq_cluster_header_log_adapter_t::read(log_t *log, uint32_t cluster, sq_cluster_t **out) {
    return sq_cluster_header_log_read_cluster(chl_, log, cluster, out);
}

// The queue's syncs make the slots durable, which is what a commit needs: an index
// left behind the log is completed from the log's tail at the next open, and the
// store's own flushes and the close sync the index. Giving back the space of dead
// slots (a hole punched per slot) waits for an idle queue worker.
errstack_t *sq_cluster_header_log_adapter_t::sync(log_t *log) {
    return sq_cluster_header_log_flush_slots(chl_, log);
}

// Returns true if lists left by earlier syncs were waiting, so a worker can tell whether this call
// had anything to do.
bool sq_cluster_header_log_adapter_t::tidy(log_t *log) {
    return sq_cluster_header_log_release_pending(chl_, log);
}
