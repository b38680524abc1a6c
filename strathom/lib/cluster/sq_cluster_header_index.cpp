/*
 * Keeps a two-way mapping between clusters and slots of the cluster header log in memory and
 * mirrors it to a disk array with one record per slot. An append changes the maps at once and
 * queues the record; queued records reach the disk in aligned batches, or when the slots wrap to
 * 0, at a flush and at the close. The open finds the newest record by time stamp, compares it with
 * the log's states and replays the records into the maps; a damaged index is emptied rather than
 * failing the open. Appends must follow one another slot by slot or restart at slot 0.
 */
#include "cluster/sq_cluster_header_index.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_header_index";

namespace {

// A record has the size and layout of a log entry header, because the same two functions of the
// header log encode and decode it.
constexpr uint32_t RECORD = SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;

// The name is appended to the directory as it stands, so the directory must already end in its
// separator.
std::string array_name(const char *directory) { return std::string(directory) + "cluster_header_index"; }

// ---- Paged maps ------------------------------------------------------------------

uint32_t map_read(const sq_cluster_header_index_map_t &map, uint64_t i) {
    const uint64_t page = i / SQ_CLUSTER_HEADER_INDEX_PAGE;
    // An absent page stands for a page full of the fill value, so a read beyond what was ever
    // written is valid and allocates nothing.
    if (page >= map.pages.size() || map.pages[page] == nullptr)
        return map.fill;
    return map.pages[page][i % SQ_CLUSTER_HEADER_INDEX_PAGE];
}

void map_write(sq_cluster_header_index_map_t &map, uint64_t i, uint32_t value) {
    const uint64_t page = i / SQ_CLUSTER_HEADER_INDEX_PAGE;
    if (page >= map.pages.size())
        map.pages.resize(page + 1, nullptr);
    if (map.pages[page] == nullptr) {
        // Writing the fill value to an absent page changes nothing a reader could see, so no page
        // is allocated for it.
        if (value == map.fill)
            return;
        auto *block = static_cast<uint32_t *>(mem_alloc(SQ_CLUSTER_HEADER_INDEX_PAGE * sizeof(uint32_t)));
        // The other entries of a new page must read as they did while the page was absent, so the
        // fill value goes in before the page is published.
        for (uint64_t k = 0; k < SQ_CLUSTER_HEADER_INDEX_PAGE; ++k)
            block[k] = map.fill;
        map.pages[page] = block;
    }
    map.pages[page][i % SQ_CLUSTER_HEADER_INDEX_PAGE] = value;
}

void map_grow(sq_cluster_header_index_map_t &map, uint64_t length) {
    // The length is a logical bound used by the lookups and never shrinks here; pages are
    // allocated by map_write alone.
    if (length > map.length)
        map.length = length;
}

void map_clear(sq_cluster_header_index_map_t &map) {
    // The map owns its pages. The length is left alone, so a caller that wants an empty map as
    // well must reset it, as recreate_empty does for the cluster side.
    for (uint32_t *page : map.pages)
        mem_free(page);
    map.pages.clear();
}

uint64_t map_memory(const sq_cluster_header_index_map_t &map) {
    // Capacity rather than size is counted, since that is what the pointer table occupies.
    uint64_t bytes = map.pages.capacity() * sizeof(uint32_t *);
    for (const uint32_t *page : map.pages)
        if (page != nullptr)
            bytes += SQ_CLUSTER_HEADER_INDEX_PAGE * sizeof(uint32_t);
    return bytes;
}

// ---- Records ---------------------------------------------------------------------

void encode(const sq_cluster_header_index_record_t &record, uint8_t *out) {
    sq_cluster_header_log_entry_t entry{};
    // The slot is stored in the record itself, which lets the load detect a record that lies at
    // the wrong place.
    entry.position = record.slot;
    entry.time_stamp = record.time_stamp;
    entry.cluster = record.cluster;
    entry.rewrite_count = record.rewrite_count;
    entry.flags = 0;
    sq_cluster_header_log_write_entry_header(out, &entry);
}

// A padding record: it took no time stamp and maps nothing.
bool is_dummy(const sq_cluster_header_log_entry_t &entry) {
    return entry.time_stamp == SQ_CLUSTER_HEADER_INDEX_DUMMY_TIME;
}

// The code matters more than the text: the open reacts to SQ_ERROR_CORRUPT by emptying the index,
// while other codes fail it.
errstack_t *corrupt(const char *text) { return es_create(SQ_ERROR_CORRUPT, "%s", text); }

// Records per chunk of the tail search and the load.
uint64_t chunk_records(const sq_cluster_header_index_t *index) {
    const uint64_t buffer = static_cast<uint64_t>(
        sq_settings_get_integer(index->settings, SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE));
    // Rounds down to whole batches, so that reads stay a multiple of the batch. With room for 1000
    // records and a batch of 64 this gives 15 * 64 = 960.
    uint64_t chunk = buffer / RECORD / index->batch * index->batch;
    // A buffer below one batch would give no chunk at all: read one batch at a time.
    return chunk == 0 ? index->batch : chunk;
}

// Maps `cluster` to `slot`; cluster 0 (a dummy) only grows the slot map.
void map_slot(sq_cluster_header_index_t *index, uint32_t cluster, uint64_t slot) {
    // The slot map covers the slot even when it holds a dummy, so that a later lookup of that slot
    // is within range.
    map_grow(index->slot_to_cluster, slot + 1);
    if (cluster == 0)
        return;
    // Clusters count from 1 and the map from 0, so cluster c lives at entry c - 1 and the length
    // equals the highest cluster mapped so far.
    map_grow(index->cluster_to_slot, cluster);
    if (cluster > index->highest)
        index->highest = cluster;
    const uint32_t old = map_read(index->cluster_to_slot, cluster - 1);
    if (old == slot)
        return;
    // A cluster mapped for the first time raises the count; one that moves to another slot leaves
    // it unchanged.
    if (old == SQ_CLUSTER_HEADER_INDEX_NO_SLOT) {
        index->mapped += 1;
    } else {
        // Both maps must name each other before the old slot is released; otherwise clearing it
        // would drop the mapping of another cluster.
        const uint32_t named = map_read(index->slot_to_cluster, old);
        TL_ASSERT(named == cluster, "Mapping pointed to incorrect cluster number. Expect %u, while get %u.\n", cluster,
                  named);
        // The old slot is released before the new one is taken. When cluster 7 moves from slot 5
        // to slot 9, slot 5 reads 0, entry 6 of the cluster map becomes 9 and slot 9 reads 7.
        map_write(index->slot_to_cluster, old, 0);
    }
    // A slot must have been vacated before it is reused: its former cluster has to have moved to a
    // newer slot, or two clusters would claim the same one.
    const uint32_t present = map_read(index->slot_to_cluster, slot);
    TL_ASSERT(present == 0, "New offset is not empty. Has cluster number %u.\n", present);
    map_write(index->cluster_to_slot, cluster - 1, static_cast<uint32_t>(slot));
    map_write(index->slot_to_cluster, slot, cluster);
}

// Writes the first `k` pending records at `base`. With `keep` they stay pending and
// only the tail moves; otherwise they leave the list.
errstack_t *write_pending(sq_cluster_header_index_t *index, log_t *log, uint64_t k, bool keep) {
    if (k == 0)
        return nullptr;
    // Records from the base up to the tail went to disk with an earlier write that
    // kept them pending and have not changed since: only the ones after go out.
    const uint64_t on_disk = index->tail > index->base ? std::min(index->tail - index->base, k) : 0;
    // With base 128, tail 138 and k = 20, the first 10 records are already on disk, so 10 records
    // are written from slot 138 on.
    if (on_disk < k) {
        std::vector<uint8_t> bytes((k - on_disk) * RECORD);
        for (uint64_t i = on_disk; i < k; ++i)
            encode(index->pending[i], bytes.data() + (i - on_disk) * RECORD);
        uint64_t extension = 0;
        errstack_t *error = sq_wrap_disk_array_write_blocks(index->statistics, log, index->array, index->base + on_disk,
                                                            k - on_disk, bytes.data(), &extension);
        // Returning before base, tail, pending list and state have moved leaves the records
        // queued, so a later write can send them again.
        if (error != nullptr)
            return error;
        if (index->statistics != nullptr && extension != 0)
            sq_statistics_add(index->statistics, log, SQ_STAT_DISK, static_cast<int64_t>(extension));
    }
    if (keep) {
        // The base stays, so the next call sees from tail - base how many pending records the disk
        // already has.
        index->tail = index->base + k;
    } else {
        // Base and list move together: pending[i] belongs to slot base + i, and both the write
        // position and the slot check of the append depend on it.
        index->base += k;
        index->pending.erase(index->pending.begin(), index->pending.begin() + static_cast<long>(k));
        index->tail = index->base;
    }
    // The state follows the write, so it never names records that were not handed to the disk
    // array.
    sq_states_set(index->states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, index->tail);
    // The array may hold older records beyond the tail after a wrap, so the count grows with the
    // tail but does not shrink to it.
    if (index->disk_count < index->tail)
        index->disk_count = index->tail;
    return nullptr;
}

errstack_t *write_full_batches(sq_cluster_header_index_t *index, log_t *log) {
    // Batches leave from the front of the list, and fewer than `batch` records remain. As the base
    // moves by whole batches, it stays a multiple of the batch until the next wrap.
    while (index->pending.size() >= index->batch) {
        errstack_t *error = write_pending(index, log, index->batch, false);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

errstack_t *write_all(sq_cluster_header_index_t *index, log_t *log) {
    errstack_t *error = write_full_batches(index, log);
    // The partly filled batch is written but stays pending. Removing it would move the base off
    // the batch boundary, and the batches after it would no longer be aligned.
    if (error == nullptr)
        error = write_pending(index, log, index->pending.size(), true);
    return error;
}

errstack_t *truncate_records(sq_cluster_header_index_t *index, log_t *log, uint64_t count) {
    uint64_t freed = 0;
    // The size is taken before and after, so that the disk statistic falls by what the file really
    // lost rather than by the number of records removed.
    const uint64_t before = sq_wrap_disk_array_get_size(index->array);
    errstack_t *error = sq_wrap_disk_array_truncate(index->statistics, log, index->array, count, &freed);
    if (error != nullptr)
        return error;
    const uint64_t after = sq_wrap_disk_array_get_size(index->array);
    if (index->statistics != nullptr && before > after)
        sq_statistics_add(index->statistics, log, SQ_STAT_DISK, -static_cast<int64_t>(before - after));
    index->disk_count = count;
    return nullptr;
}

errstack_t *recreate_empty(sq_cluster_header_index_t *index, log_t *log) {
    // Puts the index back to the state of a new one: no cluster mapped and the first time stamp 1.
    // The slot map keeps its length, because the log still has those slots.
    index->next_time_stamp = 1;
    index->mapped = 0;
    index->highest = 0;
    index->tail = 0;
    index->base = 0;
    index->pending.clear();
    map_clear(index->cluster_to_slot);
    index->cluster_to_slot.length = 0;
    map_clear(index->slot_to_cluster);
    // The state is reset along with the records, or the next open would start its tail search from
    // a position that no longer exists.
    sq_states_set(index->states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    if (index->disk_count > 0)
        return truncate_records(index, log, 0);
    return nullptr;
}

// Reads records first .. first + count - 1 (no wrap) into `out`.
errstack_t *read_records(sq_cluster_header_index_t *index, log_t *log, uint64_t first, uint64_t count,
                         std::vector<uint8_t> &out) {
    // The buffer is resized to exactly the records asked for, and walk reuses it from chunk to
    // chunk.
    out.resize(count * RECORD);
    bool short_read = true;
    uint64_t got = 0;
    return sq_wrap_disk_array_read_blocks(index->statistics, log, index->array, first, count, &short_read, out.data(),
                                          &got);
}

// Visits `total` records from `start`, wrapping at the disk count, chunk by chunk;
// `visit(record number, bytes)` returns false to stop, or sets an error.
template <typename Visit>
errstack_t *walk(sq_cluster_header_index_t *index, log_t *log, uint64_t start, uint64_t total, Visit visit) {
    const uint64_t chunk = chunk_records(index);
    std::vector<uint8_t> buffer;
    uint64_t at = start, done = 0;
    while (done < total) {
        uint64_t n = total - done;
        if (n > chunk)
            n = chunk;
        // A read may not cross the end of the array. With 100 records on disk, start 90 and a
        // chunk of 64, the reads cover 90 to 99, 0 to 63 and 64 to 89.
        if (n > index->disk_count - at)
            n = index->disk_count - at;
        errstack_t *error = read_records(index, log, at, n, buffer);
        if (error != nullptr)
            return error;
        for (uint64_t i = 0; i < n; ++i) {
            // A visitor that stops without setting an error ends the walk successfully; this is
            // how the tail search reports that it has seen enough.
            errstack_t *stop = nullptr;
            if (!visit(at + i, buffer.data() + i * RECORD, &stop))
                return stop;
        }
        done += n;
        at += n;
        if (at == index->disk_count)
            at = 0;
    }
    return nullptr;
}

// The defaults describe an empty index: tail 0 and next time stamp 1. The callers take next == 1
// to mean that no record was accepted.
struct TailFound {
    uint64_t tail = 0;
    uint64_t next = 1;
};

errstack_t *find_tail(sq_cluster_header_index_t *index, log_t *log, uint64_t stored_tail, uint64_t log_time,
                      TailFound *found) {
    const uint64_t count = index->disk_count;
    if (count == 0)
        return nullptr;
    // Begins at the last record the state knows of, so that an accurate state ends the search
    // after a few records. A state of 0 or beyond the array begins at the last record instead.
    const uint64_t start = stored_tail == 0 || stored_tail > count ? count - 1 : stored_tail - 1;
    bool usable = false;
    return walk(index, log, start, count, [&](uint64_t number, const uint8_t *bytes, errstack_t **error) {
        sq_cluster_header_log_entry_t entry{};
        if (!sq_cluster_header_log_read_entry_header(bytes, nullptr, &entry)) {
            *error = corrupt("Cluster header log index is corrupt.");
            return false;
        }
        // A dummy carries no time stamp to compare, so it neither moves the tail nor ends the
        // search.
        if (is_dummy(entry))
            return true;
        if (entry.time_stamp <= log_time) {
            // A stamp below the expected one belongs to the previous round, so the tail has been
            // passed. With stamps 7 8 9 4 5 6 and stored tail 2, the search starts at 8, accepts
            // 9, stops at 4 and leaves tail 3 and next 10.
            if (entry.time_stamp < found->next)
                return false;
            found->tail = number + 1;
            found->next = entry.time_stamp + 1;
            usable = true;
            return true;
        }
        // Records newer than the log are passed over until one the log knows has been found; after
        // that, the first newer record marks the end.
        return !usable;
    });
}

errstack_t *load(sq_cluster_header_index_t *index, log_t *log, uint64_t log_time) {
    const uint64_t count = index->disk_count;
    // The record at the tail is where the oldest part of the ring begins. Starting there replays
    // the records the log knows in the order of their stamps, so a cluster's newest slot is mapped
    // last and wins.
    const uint64_t start = index->tail == count ? 0 : index->tail;
    tl_progress_t *progress = sq_progress_create(log, "Loading cluster header log index", count, nullptr);
    sq_progress_start(progress);
    bool first = true;
    bool decreased = false;
    uint64_t previous_time = 0, previous_position = 0, visited = 0;
    errstack_t *error = walk(index, log, start, count, [&](uint64_t number, const uint8_t *bytes, errstack_t **stop) {
        sq_cluster_header_log_entry_t entry{};
        if (!sq_cluster_header_log_read_entry_header(bytes, nullptr, &entry)) {
            *stop = corrupt("Cluster header log index is corrupt.");
            return false;
        }
        // The record must name the slot it was read from; otherwise a misplaced record would map
        // its cluster to the wrong header.
        if (entry.position != number) {
            *stop = corrupt("Cluster header log index is invalid. Offsets not matched.");
            return false;
        }
        // Progress is reported, and a cancellation noticed, once every 4096 records. The resulting
        // error ends the walk like any other.
        if (++visited % 4096 == 0 && (*stop = sq_progress_update_cancellable(progress, visited)) != nullptr)
            return false;
        // Dummies do not become the previous record, so the stamps on both sides of a padded
        // stretch are still compared with each other.
        if (is_dummy(entry))
            return true;
        if (!first) {
            if (entry.time_stamp == previous_time + 1) {
                // Consecutive stamps need consecutive slots, except across the wrap: the new
                // record may be at slot 0, with dummies before it, or the previous one may have
                // been in the last slot.
                if (entry.position != previous_position + 1 && entry.position != 0 && previous_position != count - 1) {
                    *stop = corrupt("Cluster header log index is invalid. Offsets are not continuous.");
                    return false;
                }
            } else if (entry.time_stamp < previous_time) {
                // One drop is legitimate. With stamps 1 to 12 in slots 0 to 11 and a log time of
                // 10, the tail is 10 and the load sees 11, 12, then 1 to 10. A second drop means
                // the sequence is broken.
                if (decreased) {
                    *stop = corrupt("Cluster header log index is invalid. Time stamps are decreasing.");
                    return false;
                }
                decreased = true;
            } else {
                *stop = corrupt("Cluster header log index is invalid. Time stamps are not continuous.");
                return false;
            }
        }
        first = false;
        previous_time = entry.time_stamp;
        previous_position = entry.position;
        // A record without a cluster (a rebuild's slot that held no header any more)
        // took its time stamp like any other: it keeps the sequence, but maps nothing.
        if (entry.time_stamp <= log_time && entry.cluster != 0) {
            // A record whose mapping contradicts the others is damage, not a broken
            // invariant: the maps are checked here before they are changed.
            const uint32_t present = map_read(index->slot_to_cluster, number);
            if (present != 0 && present != entry.cluster) {
                *stop = corrupt("Cluster header log index is invalid. Offsets not matched.");
                return false;
            }
            map_slot(index, entry.cluster, number);
        }
        return true;
    });
    // The progress object is finished and destroyed before the error is looked at, so it is
    // released on failure too.
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    if (error != nullptr) {
        es_push(error, "Error loading cluster header log index.");
        return error;
    }
    // The last, partly filled batch goes back to the pending list.
    const uint64_t partial = index->base % index->batch;
    // With a batch of 64 and a base of 150, the 22 records from slot 128 on are read back and the
    // base becomes 128. The tail stays at 150, so write_pending knows these records are on disk
    // and does not write them again.
    if (partial != 0) {
        std::vector<uint8_t> bytes;
        error = read_records(index, log, index->base - partial, partial, bytes);
        if (error != nullptr)
            return error;
        for (uint64_t i = 0; i < partial; ++i) {
            sq_cluster_header_log_entry_t entry{};
            if (!sq_cluster_header_log_read_entry_header(bytes.data() + i * RECORD, nullptr, &entry))
                return corrupt("Cluster header log index is corrupt.");
            index->pending.push_back({entry.position, entry.time_stamp, entry.cluster, entry.rewrite_count, 0});
        }
        index->base -= partial;
    }
    return nullptr;
}

// Steps 2 to 6 of the open: code 6 means the index is damaged.
errstack_t *find_and_load(sq_cluster_header_index_t *index, log_t *log) {
    const uint64_t stored_tail = sq_states_get(index->states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    const uint64_t log_time = sq_states_get(index->states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    const uint64_t log_tail = sq_states_get(index->states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    const uint64_t slots = index->slot_count;
    TailFound found;
    errstack_t *error = find_tail(index, log, stored_tail, log_time, &found);
    if (error != nullptr)
        return error;
    const uint64_t n = found.next, t = found.tail;
    bool usable = false;
    // `lacking` counts the stamps the log gave out that the index never received. The index is
    // usable when its tail plus that count lands on the log's tail, directly or after one wrap.
    // With 100 slots, log time 250, next 241 and tail 95, 10 are lacking and 105 matches a log
    // tail of 5.
    if (n >= t + 1 && log_time + 1 >= n) {
        const uint64_t lacking = log_time + 1 - n;
        usable = (lacking == 0 && t == log_tail) ||
                 (lacking < slots && (t + lacking == log_tail || t + lacking == log_tail + slots));
    }
    if (!usable) {
        if (n > 1)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "The entire cluster header index is out of date. Skip loading index.");
        // An index that cannot be joined to the log is treated as empty from here on, which leads
        // to the truncation below and skips the load.
        found = TailFound{};
    }
    // An index that merely lags is accepted as it is: its next time stamp then stays below the
    // log's time stamp plus 1, and nothing here adds the lacking records.
    index->next_time_stamp = found.next;
    index->tail = found.tail;
    if (found.next == 1 && index->disk_count > 0) {
        const uint64_t old = index->disk_count;
        error = truncate_records(index, log, 0);
        if (error != nullptr)
            return error;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The cluster header index is too big. Index had %llu log entries, changed it to match the "
                            "cluster header log of %llu log entries. Internal reference #%s.",
                            static_cast<unsigned long long>(old), 0ULL, "092E679D");
    }
    if (stored_tail != index->tail) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The cluster header log index tail offset state %llu is invalid. Found %llu. Fixed.",
                            static_cast<unsigned long long>(stored_tail), static_cast<unsigned long long>(index->tail));
        sq_states_set(index->states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, index->tail);
    }
    // The load expects the base at the tail and then moves it back to the start of its batch.
    index->base = index->tail;
    if (found.next > 1)
        return load(index, log, log_time);
    return nullptr;
}

errstack_t *open_array(sq_cluster_header_index_t *index, log_t *log, const std::string &name) {
    bool exists = false;
    errstack_t *error = sq_wrap_disk_array_exists(index->statistics, log, name.c_str(), "", 1, &exists);
    bool recreated = false;
    // A missing array is created and then opened by the same path as an existing one.
    if (error == nullptr && !exists) {
        error = sq_wrap_disk_array_create(index->statistics, log, nullptr, name.c_str(), "", 1, 1, RECORD, 0, nullptr);
        recreated = true;
    }
    if (error != nullptr)
        return error;
    bool repaired = false;
    error = sq_wrap_disk_array_open(index->statistics, log, &index->array, nullptr, name.c_str(), "", 1, 1, RECORD, 0,
                                    false, &repaired);
    // Damage to the array itself is met by deleting and creating it anew, since an empty index is
    // a valid one. Other errors are passed on with the array left in place.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        error = sq_wrap_disk_array_delete(index->statistics, log, name.c_str(), "", 1);
        if (error == nullptr)
            error = sq_wrap_disk_array_create(index->statistics, log, nullptr, name.c_str(), "", 1, 1, RECORD, 0,
                                              nullptr);
        if (error == nullptr)
            error = sq_wrap_disk_array_open(index->statistics, log, &index->array, nullptr, name.c_str(), "", 1, 1,
                                            RECORD, 0, false, &repaired);
        recreated = true;
    }
    if (error != nullptr)
        return error;
    if (recreated || repaired)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The cluster header index is missing or damaged. Recreating...");
    index->disk_count = sq_wrap_disk_array_get_block_count(index->array);
    // The index has one record per log slot, so records beyond the log's slot count have no
    // counterpart and are cut off before anything reads them.
    if (index->disk_count > index->slot_count) {
        const uint64_t old = index->disk_count;
        error = truncate_records(index, log, index->slot_count);
        if (error != nullptr)
            return error;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The cluster header index is too big. Index had %llu log entries, changed it to match the "
                            "cluster header log of %llu log entries. Internal reference #%s.",
                            static_cast<unsigned long long>(old), static_cast<unsigned long long>(index->slot_count),
                            "FA174ACC");
    }
    return nullptr;
}

void free_index(sq_cluster_header_index_t *index) {
    map_clear(index->cluster_to_slot);
    map_clear(index->slot_to_cluster);
    // The mutex must not be held by anyone at this point, and the index may not be used
    // afterwards.
    tl_mutex_destroy(index->mutex);
    // The dead words are stamped before the memory is released, so that a stale pointer can fail
    // the magic check.
    index->magic1 = SQ_CLUSTER_HEADER_INDEX_DEAD1;
    index->magic2 = SQ_CLUSTER_HEADER_INDEX_DEAD2;
    delete index;
}

}  // namespace

uint32_t sq_cluster_header_index_batch(const sq_settings *settings) {
    const uint64_t unit = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    // Rounds up, so that a batch fills at least one transfer unit: a unit of two and a half
    // records gives 3. The minimum of 1 keeps the batch usable as a divisor.
    const uint64_t records = (unit + RECORD - 1) / RECORD;
    return records == 0 ? 1u : static_cast<uint32_t>(records);
}

void sq_cluster_header_index_check(const sq_cluster_header_index_t *index, uint32_t strength) {
    if (index == nullptr) {
        TL_FAIL("Cluster header index is NULL.");
        return;
    }
    TL_ASSERT(index->magic1 == SQ_CLUSTER_HEADER_INDEX_MAGIC1, "Cluster header index MAG1.");
    TL_ASSERT(index->magic2 == SQ_CLUSTER_HEADER_INDEX_MAGIC2, "Cluster header index MAG2.");
    // A light check leaves the array out and looks at the magic words alone.
    if (strength != TL_CHECK_LIGHT)
        TL_ASSERT(index->array != nullptr, "Cluster header index disk array is NULL.");
}

errstack_t *sq_cluster_header_index_create_file(sq_statistics_t *statistics, log_t *log, const char *directory) {
    const std::string name = array_name(directory);
    errstack_t *error = sq_wrap_disk_array_create(statistics, log, nullptr, name.c_str(), "", 1, 1, RECORD, 0, nullptr);
    if (error != nullptr)
        return error;
    tl_disk_array_t *array = nullptr;
    bool repaired = false;
    // The new array is opened just to learn its size for the disk statistic, and is closed again
    // at once.
    error = sq_wrap_disk_array_open(statistics, log, &array, nullptr, name.c_str(), "", 1, 1, RECORD, 0, false,
                                    &repaired);
    if (error != nullptr)
        return error;
    if (statistics != nullptr)
        sq_statistics_add(statistics, log, SQ_STAT_DISK, static_cast<int64_t>(sq_wrap_disk_array_get_size(array)));
    return sq_wrap_disk_array_close(statistics, log, array);
}

errstack_t *sq_cluster_header_index_open(sq_settings *settings, log_t *log, sq_statistics_t *statistics,
                                         sq_states *states, const char *directory, uint64_t slot_count,
                                         sq_cluster_header_index_t **out) {
    *out = nullptr;
    auto *index = new sq_cluster_header_index_t{};
    index->magic1 = SQ_CLUSTER_HEADER_INDEX_MAGIC1;
    index->magic2 = SQ_CLUSTER_HEADER_INDEX_MAGIC2;
    index->statistics = statistics;
    index->states = states;
    index->settings = settings;
    index->log = log;
    index->mutex = tl_mutex_create("cluster header index mutex", false, TL_MUTEX_RANK_NONE);
    // The fills differ because the empty values differ: an unmapped cluster reads as "no slot", an
    // unused slot as cluster 0.
    index->cluster_to_slot.fill = SQ_CLUSTER_HEADER_INDEX_NO_SLOT;
    index->slot_to_cluster.fill = 0;
    // The log's slots are all within range from the start, even before a record maps them.
    index->slot_to_cluster.length = slot_count;
    index->slot_count = slot_count;
    index->batch = sq_cluster_header_index_batch(settings);
    index->pending.reserve(index->batch);
    index->tail = index->base = sq_states_get(states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    index->next_time_stamp = 1;
    errstack_t *error = open_array(index, log, array_name(directory));
    if (error == nullptr) {
        error = find_and_load(index, log);
        // Damage costs the contents of the index but not the open: the error is logged and the
        // caller gets an empty index with next time stamp 1. A cancelled load or a disk error
        // still fails.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
            log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
            es_destroy(error);
            error = recreate_empty(index, log);
        }
    }
    if (error != nullptr) {
        // An error from this close is dropped, so that the caller sees the one that made the open
        // fail.
        errstack_t *closing = sq_wrap_disk_array_close(statistics, log, index->array);
        if (closing != nullptr)
            es_destroy(closing);
        free_index(index);
        return error;
    }
    const uint64_t log_time = sq_states_get(states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    // The index may lag behind the log but never run ahead of it.
    TL_ASSERT(index->next_time_stamp <= log_time + 1, "Invalid index time stamp.");
    TL_ASSERT(index->disk_count <= slot_count, "Invalid index entry count.");
    *out = index;
    return nullptr;
}

errstack_t *sq_cluster_header_index_close(sq_cluster_header_index_t *index, log_t *log) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    errstack_t *error = nullptr;
    {
        // The inner scope releases the mutex before free_index destroys it.
        tl_mutex_hold hold(index->mutex);
        error = write_all(index, log);
    }
    // The array is closed and the index freed even when the write failed, so the caller must not
    // use or close the index again after an error.
    error = es_keep_first(error, sq_wrap_disk_array_close(index->statistics, log, index->array));
    free_index(index);
    return error;
}

errstack_t *sq_cluster_header_index_append(sq_cluster_header_index_t *index, log_t *log,
                                           const sq_cluster_header_index_entry_t *entries, uint64_t count,
                                           uint64_t slot) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    // Slot 0 is a new round and is accepted at any time; any other slot must be the next one. With
    // base 128 and 22 records pending, that is slot 150.
    if (slot != 0)
        TL_ASSERT(slot == index->base + index->pending.size(), "Unexpected offset.");
    // Full batches go out before the new records are added, so the list may exceed a batch between
    // calls. On an error nothing of the new entries has been mapped or queued.
    if (slot == 0 || index->pending.size() >= index->batch) {
        errstack_t *error = write_full_batches(index, log);
        // At a wrap the rest of the old round must leave the list, because a pending record's
        // place on disk follows from the base, which is about to become 0.
        if (error == nullptr && slot == 0)
            error = write_pending(index, log, index->pending.size(), false);
        if (error != nullptr)
            return error;
        if (slot == 0) {
            index->tail = 0;
            index->base = 0;
            sq_states_set(index->states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        const sq_cluster_header_index_entry_t &entry = entries[i];
        const bool dummy = entry.kind == SQ_CLUSTER_HEADER_INDEX_KIND_DUMMY;
        sq_cluster_header_index_record_t record{};
        record.slot = slot + i;
        // A dummy takes no time stamp, so the stamps of real records stay consecutive across
        // padding, as the load demands.
        record.time_stamp = dummy ? SQ_CLUSTER_HEADER_INDEX_DUMMY_TIME : index->next_time_stamp++;
        record.cluster = dummy ? 0 : entry.cluster;
        record.rewrite_count = entry.rewrite_count;
        // The maps change now and the disk later, so lookups see the new slot before its record
        // has been written.
        map_slot(index, record.cluster, record.slot);
        index->pending.push_back(record);
    }
    return nullptr;
}

errstack_t *sq_cluster_header_index_append_one(sq_cluster_header_index_t *index, log_t *log, uint32_t cluster,
                                               uint32_t rewrite_count, uint64_t slot) {
    const sq_cluster_header_index_entry_t entry{cluster, 0, rewrite_count};
    return sq_cluster_header_index_append(index, log, &entry, 1, slot);
}

errstack_t *sq_cluster_header_index_append_dummies(sq_cluster_header_index_t *index, log_t *log, uint64_t count,
                                                   uint64_t slot) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    TL_ASSERT(count != 0, "Zero dummy count.");
    const uint64_t chunk = chunk_records(index);
    // One block of equal dummies serves every round, so a long padding needs no more memory than
    // one chunk.
    std::vector<sq_cluster_header_index_entry_t> dummies(count < chunk ? count : chunk,
                                                         {0, SQ_CLUSTER_HEADER_INDEX_KIND_DUMMY, 0});
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = count - done < chunk ? count - done : chunk;
        // The mutex is taken anew for each chunk, so no other append may come between them or the
        // slot check fails. With slot 0, a chunk of 960 and 1000 dummies, the second call passes
        // slot 960. An error leaves the earlier chunks appended.
        errstack_t *error = sq_cluster_header_index_append(index, log, dummies.data(), n, slot + done);
        if (error != nullptr)
            return error;
        done += n;
    }
    return nullptr;
}

errstack_t *sq_cluster_header_index_flush(sq_cluster_header_index_t *index, log_t *log) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    // Pending records must reach the array before it is flushed, or the flush would not cover
    // them.
    errstack_t *error = write_all(index, log);
    if (error != nullptr)
        return error;
    return sq_wrap_disk_array_flush(index->array);
}

uint32_t sq_cluster_header_index_get_slot(sq_cluster_header_index_t *index, uint32_t cluster) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Can't find non-existent cluster.");
    tl_mutex_hold hold(index->mutex);
    // A cluster beyond the map has never been mapped, which is an ordinary answer and not a
    // misuse.
    if (cluster == 0 || cluster > index->cluster_to_slot.length)
        return SQ_CLUSTER_HEADER_INDEX_NO_SLOT;
    return map_read(index->cluster_to_slot, cluster - 1);
}

bool sq_cluster_header_index_get_cluster_ex(sq_cluster_header_index_t *index, uint64_t slot, uint32_t *cluster) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    TL_ASSERT(slot < index->slot_to_cluster.length, "Offset is not in index.");
    *cluster = slot < index->slot_to_cluster.length ? map_read(index->slot_to_cluster, slot) : 0;
    // False means that the slot exists but holds no cluster, as after a dummy or after its cluster
    // has moved on.
    return *cluster != 0;
}

uint64_t sq_cluster_header_index_get_slot_count(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    // This counts slots whether used or not; it starts at the log's slot count and grows when an
    // append goes beyond it.
    return index->slot_to_cluster.length;
}

uint32_t sq_cluster_header_index_get_cluster(sq_cluster_header_index_t *index, uint64_t slot) {
    uint32_t cluster = 0;
    sq_cluster_header_index_get_cluster_ex(index, slot, &cluster);
    return cluster;
}

uint32_t sq_cluster_header_index_find_used_slot(sq_cluster_header_index_t *index, uint64_t start) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    const uint64_t length = index->slot_to_cluster.length;
    // With no cluster mapped the search could not succeed, so the failure at the end is reserved
    // for maps that contradict the count.
    if (index->mapped == 0 || length == 0)
        return SQ_CLUSTER_HEADER_INDEX_NO_SLOT;
    // The search runs in a circle and covers each slot at most once; a start out of range begins
    // at 0.
    uint64_t slot = start < length ? start : 0;
    for (uint64_t step = 0; step < length; ++step, slot = slot + 1 == length ? 0 : slot + 1) {
        // Whole absent pages are skipped at once.
        const uint64_t page = slot / SQ_CLUSTER_HEADER_INDEX_PAGE;
        const auto &pages = index->slot_to_cluster.pages;
        // The jump needs the start of an absent page and more than a page left, so it cannot pass
        // the end. If a page had 4096 slots and the length were 10000, slot 4096 would jump to
        // 8192, and the remaining 1808 slots would be read singly.
        if ((page >= pages.size() || pages[page] == nullptr) && slot % SQ_CLUSTER_HEADER_INDEX_PAGE == 0 &&
            length - slot > SQ_CLUSTER_HEADER_INDEX_PAGE) {
            // One less than a page is added because the loop's own step adds the last one.
            step += SQ_CLUSTER_HEADER_INDEX_PAGE - 1;
            slot += SQ_CLUSTER_HEADER_INDEX_PAGE - 1;
            continue;
        }
        if (map_read(index->slot_to_cluster, slot) != 0)
            return static_cast<uint32_t>(slot);
    }
    TL_FAIL("Where is the valid cluster?");
    return SQ_CLUSTER_HEADER_INDEX_NO_SLOT;
}

uint32_t sq_cluster_header_index_get_count(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    // Counts distinct clusters that have a slot, not records or slots in use by dummies.
    return index->mapped;
}

uint32_t sq_cluster_header_index_get_highest_cluster(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    return index->highest;
}

void sq_cluster_header_index_set_highest_cluster(sq_cluster_header_index_t *index, uint32_t cluster) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Invalid cluster number.");
    tl_mutex_hold hold(index->mutex);
    // The value is replaced as given and may go down; a later append of a higher cluster raises it
    // again.
    index->highest = cluster;
}

uint64_t sq_cluster_header_index_get_next_time_stamp(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    return index->next_time_stamp;
}

void sq_cluster_header_index_set_next_time_stamp(sq_cluster_header_index_t *index, uint64_t time_stamp) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    TL_ASSERT(time_stamp != 0, "Unknown time stamp.");
    tl_mutex_hold hold(index->mutex);
    // The next record that is not a dummy takes this stamp. A value that does not continue the
    // last stamp leaves a gap or a second drop, which the load rejects as corrupt.
    index->next_time_stamp = time_stamp;
}

uint64_t sq_cluster_header_index_get_tail(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    // This is the end of what has been written, so queued records do not count until a batch, a
    // flush, a wrap or the close sends them out.
    return index->tail;
}

uint64_t sq_cluster_header_index_get_size(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    return sq_wrap_disk_array_get_size(index->array);
}

uint64_t sq_cluster_header_index_estimate_memory(sq_cluster_header_index_t *index) {
    sq_cluster_header_index_check(index, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(index->mutex);
    // Covers the two maps alone; the pending list and the index record itself are not included.
    return map_memory(index->cluster_to_slot) + map_memory(index->slot_to_cluster);
}
