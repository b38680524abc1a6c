/*
 * Recounts how often BLOBs refer to the chunklets of a set of clusters and corrects the counts
 * stored in those clusters. The clusters are split into batches sized to a memory setting, and
 * each batch passes through three threaded phases in fixed order: fill one record per cluster with
 * its chunklets at count 0, read the BLOBs and add their references, then write the results back.
 * `Recount` carries the settings and records through the whole run, while `Phase` holds what the
 * threads of one phase share, including the first failure, which ends the run. The store's suspect
 * states are cleared only after the last batch succeeded.
 */
#include "maintenance/sq_verify_references.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_order_iterator.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_misc.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "log/log.h"
#include "maintenance/sq_compact.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "text/tl_string_helpers.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_verify_references";

namespace {

constexpr const char *kTitle = "Verifying chunklet reference counts";
// Bytes a record costs beyond its entry array.
constexpr uint64_t kRecordOverhead = 113;
// BLOBs a counting thread opens between two looks at the others and the progress.
constexpr uint64_t kBlobsPerCheck = 1024;
// Longest hash any signature function gives, in bytes.
constexpr uint64_t kMaxHashWidth = 64;

// One chunklet of a record: its partial hash and the references counted so far.
#pragma pack(push, 1)
struct Entry {
    // Packed so that no padding follows `count`. Large batches hold very many of these entries,
    // and `batch_size` measures memory by this size.
    uint64_t partial;
    uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(Entry) == 12, "Record entries are 12 bytes.");

// Orders by hash alone, so a search key with count 0 finds its entry whatever has been counted
// there.
bool entry_less(const Entry &a, const Entry &b) { return a.partial < b.partial; }

// The chunklets of one cluster of the current batch. Made once per recount with
// their full capacity and reused by every batch.
struct Record {
    uint32_t cluster = 0;  // 0: unused
    std::vector<Entry> entries;       // sorted by partial hash, never beyond `capacity`
    std::vector<bool> placeholders;   // bit i: entry i is a data placeholder
    // Taken by the counting threads, several of which may meet the same cluster. The other two
    // phases give each record to a single thread and do without it.
    tl_mutex_t *mutex = nullptr;      // "Cluster references: %llu"
    // From then on the counts in this record may lack references, so entries added later start at
    // the tenure threshold (see `count_reference`).
    bool refused_placeholder = false;  // a placeholder could not be added here
    uint32_t capacity = 0;

    Record(uint64_t number, uint32_t m) : placeholders(m, false), capacity(m) {
        // Reserved once, so that inserts up to `capacity` do not reallocate, in this batch or a
        // later one.
        entries.reserve(m);
        mutex = tl_mutex_create_printf(TL_MUTEX_RANK_NONE, "Cluster references: %llu",
                                       static_cast<unsigned long long>(number));
    }
    ~Record() { tl_mutex_destroy(mutex); }
    // The record owns its mutex; a copy would destroy it a second time.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    // Drops the contents but keeps the memory and the mutex for the next batch. Cluster 0 marks
    // the record as free, which `take_batch` asserts before using it.
    void reset() {
        entries.clear();
        std::fill(placeholders.begin(), placeholders.end(), false);
        refused_placeholder = false;
        cluster = 0;
    }
    // Position of `partial` in the sorted entries, or entries.size().
    size_t find(uint64_t partial) const {
        const Entry key{partial, 0};
        // With entries 3, 8 and 12, a search for 8 gives position 1. A search for 9 stops at 12,
        // which is not equal, and gives 3, the size, as "not there".
        const auto at = std::lower_bound(entries.begin(), entries.end(), key, entry_less);
        return at != entries.end() && at->partial == partial ? static_cast<size_t>(at - entries.begin())
                                                             : entries.size();
    }
    // Inserts a new entry in sorted place with its placeholder bit.
    void insert(uint64_t partial, uint32_t count, bool placeholder) {
        TL_ASSERT(entries.size() < capacity, "Too many chunklets in cluster");
        const Entry entry{partial, count};
        // Example: entries 3, 8, 12 with bits 0, 1, 0 receive 5 as a placeholder. The position is
        // 1, the old bits from there on move up, and the result is 3, 5, 8, 12 with bits 0, 1, 1,
        // 0. The shift runs from the top down, so each bit is copied before it is overwritten.
        const auto at = std::lower_bound(entries.begin(), entries.end(), entry, entry_less);
        const auto position = static_cast<size_t>(at - entries.begin());
        entries.insert(at, entry);
        TL_ASSERT(entries.size() <= placeholders.size(), "This array must not exceed the bitmap range.");
        // Shift the bits after the new entry up by one.
        for (size_t i = entries.size() - 1; i > position; --i)
            placeholders[i] = placeholders[i - 1];
        placeholders[position] = placeholder;
    }
};

// One recount: the settings it reads once and what the phases share.
struct Recount {
    sq_strathom *store;
    log_t *log;
    sq_cluster_view_t *view;
    tl_observe_t *observe;
    bool skip_compact;
    bool counting;                // ReferenceCounting_ is 1
    bool compact_suspects;        // CompactChunkletsWithSuspectReferences is 1
    // Counting saturates here, and a stored count at or above it is reported as in tenure.
    uint32_t tenure;              // ChunkletTenureThreshold_ as a u32 count
    uint64_t threads;             // VerifyChunkletsThreadCount, 1 to 1000
    uint64_t hash_width;
    // A record belongs to a cluster only for one batch; `batch` below says which.
    std::vector<std::unique_ptr<Record>> records;
    // Filled on the caller's thread before a phase starts and left unchanged while the threads
    // run, which is why they look clusters up without a lock.
    std::unordered_map<uint32_t, size_t> batch;  // cluster number -> record index
    sq_verify_references_totals_t totals{};
};

// What the threads of one phase share; everything below `mutex` is used under it.
struct Phase {
    Recount *recount;
    tl_mutex_t *mutex;            // "Populate_RCV_array", "calculate_references", "update_references"
    tl_progress_t *progress;
    errstack_t *error = nullptr;  // the first failure
    // Moved on only under the mutex, so that no two threads get the same work.
    uint64_t next = 0;            // the next record, or the first BLOB of the next slice
    uint64_t limit = 0;           // records in use by the batch
    uint64_t done = 0;            // records finished, or BLOBs opened
    // Counting phase only.
    sq_blob_order_iterator_t *order = nullptr;
    uint64_t blob_count = 0;
    uint64_t slice = 1;
    // The lowest and highest cluster number of the batch, which `relevant` compares with a BLOB's
    // own range.
    uint32_t smallest = 0;
    uint32_t largest = 0;
};

// Keeps the first failure of a phase. True when there was one to keep.
bool record_failure(Phase *phase, errstack_t *error) {
    // NULL is accepted, so a thread can pass each result straight in and stop when the answer is
    // true.
    if (error == nullptr)
        return false;
    // Takes over `error` in either case, as it is kept in the phase or destroyed. The caller must
    // not touch it afterwards.
    tl_mutex_hold hold(phase->mutex);
    if (phase->error == nullptr)
        phase->error = error;
    else
        es_destroy(error);
    return true;
}

// Counts one finished unit of work and advances the progress (cancellable).
bool advance(Phase *phase) {
    errstack_t *error = nullptr;
    {
        // The hold ends with this block because `record_failure` takes the same mutex itself. A
        // cancel reported by the progress thus becomes the phase's failure like any other.
        tl_mutex_hold hold(phase->mutex);
        if (phase->error != nullptr)
            return false;
        ++phase->done;
        error = sq_progress_update_cancellable(phase->progress, phase->done);
    }
    return !record_failure(phase, error);
}

// Takes the next record of the batch, or false when none is left or a thread failed.
bool take_record(Phase *phase, size_t *index) {
    // Each index is given out once, so the thread that gets it may work on the record without the
    // record's mutex. After a failure nothing more is handed out, and the other threads run dry.
    tl_mutex_hold hold(phase->mutex);
    if (phase->error != nullptr || phase->next >= phase->limit)
        return false;
    *index = phase->next++;
    return true;
}

std::string hex(const uint8_t *bytes, uint64_t length) {
    // One character more than the digits leaves room for a terminator, which the final resize cuts
    // off: 20 bytes need 41 characters and give 40.
    std::string text(length * 2 + 1, '\0');
    sq_blob_tag_bytes_to_hex(bytes, length, text.data());
    text.resize(length * 2);
    return text;
}

std::string tag_text(sq_blob_t *blob) {
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    sq_blob_get_tag(blob, &tag);
    std::string text(SQ_BLOB_TAG_HEX_SIZE, '\0');
    sq_blob_tag_to_hex(&tag, text.data());
    sq_blob_tag_finalise(&tag);
    // The buffer has the size of the longest tag, so the text is cut at its terminator; otherwise
    // the trailing zero bytes would count as part of the string.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// ---- "pop_refs" -------------------------------------------------------------------------

errstack_t *populate_record(Recount *r, Record *record) {
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(r->view, r->log, record->cluster, 0, &cluster);
    // Without a cluster the record stays empty and the phase goes on. If a BLOB turns out to refer
    // to that cluster, `count_reference` reports it as unreadable.
    if (error != nullptr || cluster == nullptr)
        return error;
    const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    const uint32_t rows = sq_cluster_chunklets_get_count(table);
    // The record has room for `capacity` entries and as many placeholder bits; a larger table
    // would overrun the bits.
    TL_ASSERT(rows <= record->capacity, "Too many chunklets in cluster");
    for (uint32_t row = 0; row < rows; ++row)
        record->entries.push_back(Entry{sq_cluster_chunklets_get_partial_hash(table, row), 0});
    // Sorted once after all rows are in, which `find` and `insert` rely on. The placeholder bits
    // need a second pass over the rows, because an entry's position is final only now.
    std::sort(record->entries.begin(), record->entries.end(), entry_less);
    for (uint32_t row = 0; row < rows; ++row) {
        if (!sq_cluster_chunklets_is_data_placeholder(table, row))
            continue;
        const size_t at = record->find(sq_cluster_chunklets_get_partial_hash(table, row));
        TL_ASSERT(at < record->entries.size(), "Cluster chunklet vanished.");
        record->placeholders[at] = true;
    }
    return sq_cluster_view_check_in(r->view, r->log, cluster, 0);
}

// ---- "calc_refs" ------------------------------------------------------------------------

// What counting one reference learned about its chunklet.
struct Counted {
    bool placeholder = false;
};

// Adds `references` to the chunklet of `chunklet` in `record` (its mutex held),
// entering a chunklet the record lacks from its cluster, or as a new placeholder.
errstack_t *count_reference(Recount *r, Record *record, sq_blob_t *blob, sq_blob_chunklet_t *chunklet,
                            uint32_t references, Counted *counted) {
    // The record's mutex must be held, since both the lookup and the change of the entry depend on
    // nobody inserting in between.
    const uint64_t partial = sq_blob_chunklet_get_partial_hash(chunklet);
    const size_t at = record->find(partial);
    if (at < record->entries.size()) {
        Entry &entry = record->entries[at];
        // Added in 64 bits so that the sum cannot wrap, then capped: with a threshold of 5, a
        // count of 3 plus 4 references is 7 and is kept as 5.
        const uint64_t sum = uint64_t(entry.count) + references;
        entry.count = sum >= r->tenure ? r->tenure : static_cast<uint32_t>(sum);
        counted->placeholder = record->placeholders[at];
        return nullptr;
    }
    // Not there when the cluster was read: look again in the cluster itself.
    sq_cluster_t *cluster = nullptr;
    // The mutex stays held during the check-out, so two threads that miss the same chunklet cannot
    // both add it; the second finds the first one's entry.
    errstack_t *error = sq_cluster_view_check_out(r->view, r->log, record->cluster, 0, &cluster);
    if (error != nullptr)
        return error;
    // Unlike a damaged chunklet list, this error is passed on by `count_blob` and ends the whole
    // recount.
    if (cluster == nullptr)
        return es_create(SQ_ERROR_CORRUPT, "Cluster %u could not be read.", record->cluster);
    // After a refusal some references to this cluster were met that no entry recorded. A later
    // entry therefore starts at the threshold rather than at a count that could be too low;
    // without one it starts at the capped number, such as 2 for 2 references.
    const uint32_t first = record->refused_placeholder ? r->tenure : std::min(references, r->tenure);
    const uint32_t row = sq_cluster_find_partial_hash(cluster, partial);
    // The cluster holds the chunklet after all, so only the record has to catch up.
    if (row != SQ_CLUSTER_NOT_FOUND) {
        counted->placeholder = sq_cluster_chunklets_is_data_placeholder(sq_cluster_get_chunklets(cluster), row);
        record->insert(partial, first, counted->placeholder);
    } else {
        counted->placeholder = true;
        uint8_t hash[kMaxHashWidth] = {};
        // Limited to the local buffer. The bytes beyond `known` stay zero and are not printed.
        const uint64_t known = std::min<uint64_t>(sq_blob_get_hash_width(blob), kMaxHashWidth);
        sq_blob_chunklet_get_hash(chunklet, hash, known);
        // A BLOB that knows only partial hashes cannot name the lost chunklet.
        if (known >= r->hash_width && sq_cluster_add_data_placeholder(cluster, r->log,
                                                                      sq_blob_chunklet_get_length(chunklet), hash,
                                                                      false, 0)) {
            record->insert(partial, first, true);
        } else {
            log_printf(r->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "BLOB %s was unable to add place holder chunklet %s to cluster %u.", tag_text(blob).c_str(),
                       hex(hash, known).c_str(), record->cluster);
            // No entry is made here, but `placeholder` was already set to true, so the BLOB is
            // still flagged as referring to lost data.
            record->refused_placeholder = true;
        }
    }
    return sq_cluster_view_check_in(r->view, r->log, cluster, 0);
}

// Flags a BLOB that refers to lost data "Possibly Corrupt" (its Read lock raised to
// Write for the header write; the lock stays Write until it is closed).
errstack_t *flag_possibly_corrupt(Recount *r, sq_blob_t *blob, bool *raised) {
    // Once flagged there is nothing to write, so a BLOB with many lost chunklets costs one header
    // update.
    if (sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT))
        return nullptr;
    // `*raised` lives as long as the caller's walk over this BLOB. It keeps the change from Read
    // to Write from being asked for again once the lock is no longer a Read lock.
    if (!*raised) {
        errstack_t *error = sq_blob_change_lock(blob, r->log, SQ_BLOB_LOCK_READ, SQ_BLOB_LOCK_WRITE);
        *raised = true;
        if (error != nullptr)
            return error;
    }
    sq_blob_set_flag(blob, r->log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    return sq_blob_update_header(blob, false, false, r->log);
}

// Whether the BLOB's cluster range, from its header, meets the batch's.
bool relevant(const Phase *phase, sq_blob_t *blob) {
    // A bound of 0 in the header is taken as unknown and opened to the widest value, so such a
    // BLOB is not skipped on that side.
    uint32_t lowest = sq_blob_get_lowest_cluster(blob);
    uint32_t highest = sq_blob_get_highest_cluster(blob);
    if (lowest == 0)
        lowest = 1;
    if (highest == 0)
        highest = 0xFFFFFFFF;
    // Two ranges meet when each starts no later than the other ends. A BLOB over clusters 10 to 20
    // meets a batch of 15 to 300; one over 1 to 14 does not, and its chunklet list is never read.
    return lowest <= phase->largest && highest >= phase->smallest;
}

errstack_t *count_blob(Phase *phase, sq_blob_t *blob) {
    Recount *r = phase->recount;
    if (!relevant(phase, blob))
        return nullptr;
    // Added once per position in the list: with 2 references, a chunklet that appears three times
    // in this BLOB gains 6, up to the threshold.
    const uint32_t references = sq_blob_get_chunklet_reference_count(blob);
    const uint64_t count = sq_blob_get_chunklet_count(blob);
    sq_blob_chunklet_t *chunklet = sq_blob_new_chunklet(blob);
    bool raised = false;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        error = sq_blob_get_chunklet(blob, i, r->log, chunklet);
        if (error != nullptr) {
            // A damaged list ends this BLOB only.
            if (es_get_code(error) == SQ_ERROR_CORRUPT) {
                // References counted before the damaged place stay counted; the rest of the list
                // is given up without failing the phase.
                es_destroy(error);
                error = nullptr;
            }
            break;
        }
        // Clusters outside this batch are passed over here and get their turn when their own batch
        // reads the BLOBs again.
        const auto found = r->batch.find(sq_blob_chunklet_get_cluster(chunklet));
        if (found == r->batch.end())
            continue;
        Record *record = r->records[found->second].get();
        Counted counted;
        {
            // The hold covers only the counting. Raising the BLOB's lock and writing its header
            // happen after it is released, so threads counting in the same cluster do not wait for
            // that.
            tl_mutex_hold hold(record->mutex);
            error = count_reference(r, record, blob, chunklet, references, &counted);
        }
        if (error == nullptr && counted.placeholder)
            error = flag_possibly_corrupt(r, blob, &raised);
    }
    sq_blob_chunklet_destroy(chunklet);
    return error;
}

// Takes the next slice of BLOB numbers, or false when none is left or a thread failed.
bool take_slice(Phase *phase, uint64_t *first, uint64_t *end) {
    // A slice is taken whole under the mutex and then worked through without it. The end is cut to
    // the number of BLOBs, so the last slice may be shorter.
    tl_mutex_hold hold(phase->mutex);
    if (phase->error != nullptr || phase->next >= phase->blob_count)
        return false;
    *first = phase->next;
    *end = std::min(phase->blob_count, phase->next + phase->slice);
    phase->next = *end;
    return true;
}

// Adds `opened` BLOBs to the phase's count and advances the progress (cancellable).
bool report_opened(Phase *phase, uint64_t opened) {
    errstack_t *error = nullptr;
    {
        // Adds a whole group at once, which keeps the threads from meeting at this mutex for every
        // BLOB. As in `advance`, the hold must end before `record_failure` takes the mutex.
        tl_mutex_hold hold(phase->mutex);
        if (phase->error != nullptr)
            return false;
        phase->done += opened;
        error = sq_progress_update_cancellable(phase->progress, phase->done);
    }
    return !record_failure(phase, error);
}

// ---- "up_refs" --------------------------------------------------------------------------

struct ClusterTotals {
    uint32_t orphans = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    // Chunklets whose stored count had reached the threshold, whether or not the recount agreed
    // with it.
    uint32_t tenure = 0;
    // Entries whose chunklet is no longer in the cluster; these are reported and not repaired.
    uint32_t missing = 0;
};

// Brings the stored counts of the checked-out `cluster` in line with `record`, then
// checks it in (compacting it first when it has orphans).
errstack_t *fix_cluster(Recount *r, Record *record, sq_cluster_t *cluster, ClusterTotals *found) {
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    sq_cluster_chunklets_set_reference_override(table, SQ_CLUSTER_REFERENCE_OVERRIDE_OFF);
    sq_statistics_t *statistics = sq_strathom_get_statistics(r->store);
    const uint32_t number = record->cluster;
    for (const Entry &entry : record->entries) {
        // Entries are in hash order and the table is not, so each row is looked up again.
        const uint32_t row = sq_cluster_find_partial_hash(cluster, entry.partial);
        if (row == SQ_CLUSTER_NOT_FOUND) {
            ++found->missing;
            continue;
        }
        const uint32_t current = sq_cluster_get_reference_count(cluster, row);
        const uint32_t flags = sq_cluster_chunklets_get_flags(table, row);
        const bool referenced =
            current != 0 || ((flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0 && !r->compact_suspects);
        // Without reference counting a stored count says only "referenced" or "not": a counted 7
        // becomes 1, and 0 stays 0.
        uint32_t computed = entry.count;
        if (!r->counting && computed != 0)
            computed = 1;
        // Orphans are tallied only while counting is on, and only they lead to compaction below.
        // With counting off the count is still set to 0, but the cluster is checked in without
        // being compacted.
        if (referenced && computed == 0) {
            if (r->counting)
                ++found->orphans;
        } else if (current < r->tenure) {
            // With a threshold of 10, a stored 5 against a counted 3 is high and a stored 2
            // against 3 is low. A stored 10 against 4 goes to the tenure branch instead, but is
            // rewritten to 4 all the same.
            if (computed < current) {
                rope_t *text = sq_cluster_chunklets_hash_text(table, row);
                log_printf(r->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                           "Cluster %u contains a chunklet with hash %s, with high reference count %u, should be "
                           "%u. Fixed.",
                           number, rope_get_string(text), current, computed);
                rope_destroy(text);
                ++found->high;
            } else if (computed != 0 && current < computed) {
                rope_t *text = sq_cluster_chunklets_hash_text(table, row);
                log_printf(r->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                           "Cluster %u contains a chunklet with hash %s, with low reference count %u, should be "
                           "%u. Fixed.",
                           number, rope_get_string(text), current, computed);
                rope_destroy(text);
                ++found->low;
            }
        } else {
            ++found->tenure;
        }
        // Written only on a difference, so a cluster whose counts and flags all agree is not
        // marked modified by this loop.
        if (current != computed) {
            sq_cluster_set_reference_count(cluster, statistics, r->log, row, computed);
            sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
        }
        // The count has just been checked against the BLOBs, so the suspicion recorded on the row
        // is settled.
        if ((flags & SQ_CHUNKLET_FLAG_SUSPECT) != 0) {
            sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_SUSPECT, false);
            sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
        }
    }
    errstack_t *error = nullptr;
    // Either path writes the cluster back and ends this function's hold on it; `cluster` must not
    // be used after this block.
    if (found->orphans == 0 || r->skip_compact) {
        error = sq_cluster_view_check_in(r->view, r->log, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    } else {
        error = sq_compact_checked_out_cluster(r->store, r->view, cluster, nullptr, nullptr, r->log,
                                               SQ_CLUSTER_CACHE_WRITE_BACK);
        // Compaction is switched off until this recount completes: the counts are
        // written, and the cluster stays flagged for a later compaction.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_UNAVAILABLE) {
            es_destroy(error);
            error = nullptr;
        }
    }
    if (found->orphans + found->high + found->low + found->tenure > 0)
        log_printf(r->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster %u had %u orphan chunklets, %u chunklets with high reference counts, %u chunklets with "
                   "low reference counts and %u chunklets in tenure. Fixed.",
                   number, found->orphans, found->high, found->low, found->tenure);
    if (found->missing > 0)
        log_printf(r->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster %u is missing %u referenced chunklets. NOT fixed.", number, found->missing);
    return error;
}

// ---- Batches ----------------------------------------------------------------------------

int64_t setting(const Recount &r, uint64_t number) { return sq_strathom_get_setting(r.store, number); }

// Clusters per batch: the cache size over one record's memory, 1 to 0xFFFFFFFF.
uint64_t batch_size(const Recount &r, uint32_t m) {
    // An empty array of the same shape is made only to measure it. If it took 1,087 bytes, a
    // record would cost 1,200 with the overhead, and a cache of 1,000,000 bytes would allow 833
    // clusters per batch. A cache of 0 or less still gives 1.
    array_t *probe = array_create_min_capacity(sizeof(Entry), m);
    const uint64_t per_record = array_memory_size(probe) + kRecordOverhead;
    array_destroy(probe);
    const int64_t cache = setting(r, SQ_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE);
    const uint64_t size = cache <= 0 ? 0 : static_cast<uint64_t>(cache) / per_record;
    return std::clamp<uint64_t>(size, 1, 0xFFFFFFFF);
}

// Runs one phase on the recount's threads and returns its first failure.
errstack_t *run_phase(Phase *phase, sq_misc_thread_function_t body, const char *name, const char *mutex_name) {
    // Mutex and progress exist for this one phase. The caller creates the progress, while this
    // function starts, finishes and frees it, so the caller must not use it afterwards.
    phase->mutex = tl_mutex_create(mutex_name, false, TL_MUTEX_RANK_NONE);
    sq_progress_start(phase->progress);
    // The mutex and progress are torn down right after this call, so it has to return only when
    // all threads are done with `phase`.
    errstack_t *started = sq_misc_run_threads(body, phase, name, phase->recount->threads);
    // A failure met by a thread takes precedence over one from starting the threads. Clearing the
    // field then leaves the returned error as the only reference.
    errstack_t *error = es_keep_first(phase->error, started);
    phase->error = nullptr;
    sq_progress_finish(phase->progress, error);
    sq_progress_destroy(phase->progress);
    phase->progress = nullptr;
    tl_mutex_destroy(phase->mutex);
    phase->mutex = nullptr;
    return error;
}

errstack_t *populate(Recount *r, const std::string &label) {
    Phase phase{r, nullptr, nullptr};
    phase.limit = r->batch.size();
    phase.progress = sq_progress_create_format(r->log, r->batch.size(), r->observe, "%s: Populating references array",
                                               label.c_str());
    return run_phase(&phase, sq_verify_references_populate_thread, "pop_refs", "Populate_RCV_array");
}

errstack_t *calculate(Recount *r, const std::string &label, uint64_t *blob_total) {
    // With an empty batch the range below would stay at its start values, lowest above highest,
    // and no BLOB would be relevant.
    TL_ASSERT(!r->batch.empty(), "No clusters in hash table.");
    Phase phase{r, nullptr, nullptr};
    phase.smallest = 0xFFFFFFFF;
    for (const auto &[number, index] : r->batch) {
        (void)index;
        phase.smallest = std::min(phase.smallest, number);
        phase.largest = std::max(phase.largest, number);
    }
    errstack_t *error =
        sq_blob_order_iterator_create_all(sq_strathom_get_blob_tree(r->store), r->log, &phase.order);
    if (error != nullptr)
        return error;
    phase.blob_count = sq_blob_order_iterator_get_count(phase.order);
    // Rounded up, so that the threads need no more than one slice each: 10 BLOBs on 4 threads give
    // slices of 3, 3, 3 and 1. With no BLOBs the slice is 1 and `take_slice` hands out nothing.
    phase.slice = std::max<uint64_t>(1, (phase.blob_count + r->threads - 1) / r->threads);
    phase.progress =
        sq_progress_create_format(r->log, *blob_total, r->observe, "%s: Calculating references", label.c_str());
    error = run_phase(&phase, sq_verify_references_calculate_thread, "calc_refs", "calculate_references");
    // The number met in this batch becomes the progress total of the next, which follows BLOBs
    // added or deleted meanwhile. At least 1, so the total is never 0.
    if (error == nullptr)
        *blob_total = std::max<uint64_t>(1, phase.done);
    // Freed only after `run_phase`, because the counting threads read BLOBs through it.
    sq_blob_order_iterator_destroy(phase.order);
    return error;
}

errstack_t *update(Recount *r, const std::string &label) {
    Phase phase{r, nullptr, nullptr};
    phase.limit = r->batch.size();
    phase.progress =
        sq_progress_create_format(r->log, r->batch.size(), r->observe, "%s: Updating clusters", label.c_str());
    return run_phase(&phase, sq_verify_references_update_thread, "up_refs", "update_references");
}

// Reads up to `size` numbers of the iterator into the batch; `*ended` when it ran out.
errstack_t *take_batch(Recount *r, sq_cluster_iterator_t *iterator, uint64_t size, bool *ended) {
    r->batch.clear();
    for (uint64_t i = 0; i < size; ++i) {
        uint32_t number = 0;
        errstack_t *error = sq_cluster_iterator_next(iterator, &number);
        if (error != nullptr)
            return error;
        if (number == 0) {
            *ended = true;
            return nullptr;
        }
        // A number met twice is counted once: a second record would count its
        // references a second time.
        if (r->batch.count(number) != 0)
            continue;
        // The size of the batch before the insert is the next free record, so record positions and
        // map values stay in step even when repeated numbers are passed over.
        Record *record = r->records[r->batch.size()].get();
        TL_ASSERT(record->cluster == 0, "Unused cluster.");
        record->cluster = number;
        r->batch.emplace(number, r->batch.size());
    }
    return nullptr;
}

template <typename Counts>
void add_totals(sq_verify_references_totals_t *to, const Counts &from) {
    // A template because it adds up two types with the same field names: the totals of one cluster
    // into a thread's, and a thread's into the recount's.
    to->orphans += from.orphans;
    to->high += from.high;
    to->low += from.low;
    to->tenure += from.tenure;
    to->missing += from.missing;
}

errstack_t *recount(Recount *r, sq_cluster_iterator_t *iterator) {
    uint64_t count = 0;
    errstack_t *error = sq_cluster_iterator_get_count(iterator, &count);
    if (error != nullptr)
        return error;
    // The most chunklets a cluster may hold in this store. Every record is made for that many, so
    // any cluster fits any record.
    const uint32_t m = sq_cluster_max_chunklets(sq_strathom_get_settings(r->store), sq_strathom_get_states(r->store));
    const uint64_t per_batch = batch_size(*r, m);
    uint64_t blob_total = std::max<uint64_t>(1, sq_blob_tree_get_blob_count(sq_strathom_get_blob_tree(r->store)));
    // With 2,500 clusters and 1,000 per batch this gives 3 batches of 1,000, 1,000 and 500, and
    // 1,000 records are made. The number of batches is used only in the label.
    const uint64_t batches = std::max<uint64_t>(1, (count + per_batch - 1) / per_batch);
    const uint64_t made = std::min(per_batch, count);
    r->records.reserve(made);
    for (uint64_t i = 0; i < made; ++i)
        r->records.push_back(std::make_unique<Record>(i + 1, m));

    uint64_t done = 0;
    bool ended = false;
    // The first round runs even for a count of 0. It then takes nothing, skips the phases, and
    // leads on to the states below.
    for (uint64_t g = 1; !ended && (done < count || g == 1); ++g) {
        const std::string label = tl::string::format("%s: Batch %u of %u", kTitle, static_cast<unsigned>(g),
                                                     static_cast<unsigned>(batches));
        const uint64_t h = std::min(per_batch, count - done);
        // The last batch may be smaller; records it cannot use are freed before it starts.
        if (r->records.size() > h)
            r->records.resize(h);
        error = take_batch(r, iterator, h, &ended);
        // The order is fixed: counting needs the entries made by populating, and updating before
        // all BLOBs were read would write counts that are too low.
        if (error == nullptr && !r->batch.empty()) {
            error = populate(r, label);
            if (error == nullptr)
                error = calculate(r, label, &blob_total);
            if (error == nullptr)
                error = update(r, label);
        }
        // Cleaned up before the error is looked at, so the records are free again whichever way
        // the batch ended.
        r->batch.clear();
        for (auto &record : r->records)
            record->reset();
        if (error != nullptr)
            return error;
        // Counts the numbers asked for, not the distinct ones, so repeated numbers do not bring an
        // extra batch.
        done += h;
        if (done >= count)
            break;
    }
    sq_states *states = sq_strathom_get_states(r->store);
    // Reached only when no batch failed. Any earlier return leaves these states as they were, so
    // an interrupted recount does not pass for a finished one.
    sq_states_set(states, SQ_STATES_REFERENCE_COUNTS_SUSPECT, 0);
    sq_states_set(states, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
    sq_states_set(states, SQ_STATES_COMPACT_DISABLED, 0);
    return nullptr;
}

}  // namespace

int sq_verify_references_compare_keys(const void *a, const void *b) {
    uint64_t x = 0;
    uint64_t y = 0;
    // Copied out because a plain pointer need not be aligned for a 64-bit read.
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // Compared rather than subtracted, since a 64-bit difference does not fit the int result.
    return x < y ? -1 : (x > y ? 1 : 0);
}

void sq_verify_references_populate_thread(void *argument) {
    auto *phase = static_cast<Phase *>(argument);
    Recount *r = phase->recount;
    size_t index = 0;
    while (take_record(phase, &index)) {
        // The failure is recorded first; `advance` runs only after a success and also returns
        // false when another thread has failed or the user cancelled.
        if (record_failure(phase, populate_record(r, r->records[index].get())) || !advance(phase))
            return;
    }
}

void sq_verify_references_calculate_thread(void *argument) {
    auto *phase = static_cast<Phase *>(argument);
    Recount *r = phase->recount;
    uint64_t first = 0;
    uint64_t end = 0;
    // Carried across slices, so a thread reports each time it has 1,024 BLOBs together, wherever
    // the slices end.
    uint64_t unreported = 0;
    while (take_slice(phase, &first, &end)) {
        for (uint64_t n = first; n < end; ++n) {
            sq_blob_t *blob = nullptr;
            // Errors other than "not found" pass both branches untouched and reach
            // `record_failure` below.
            errstack_t *error = sq_blob_order_iterator_get(phase->order, n, r->log, &blob);
            if (error != nullptr && es_get_code(error) == SQ_ERROR_BLOB_NOT_FOUND) {
                // Deleted since the list was made: it refers to nothing any more.
                es_destroy(error);
                error = nullptr;
            } else if (error == nullptr && blob != nullptr) {
                error = count_blob(phase, blob);
            }
            // Closed before the error is recorded, so the BLOB and a lock raised to Write are
            // given up on the failure path as well.
            if (blob != nullptr)
                sq_blob_destroy(blob);
            if (record_failure(phase, error))
                return;
            // Also the only point inside a slice where a thread notices that another one failed;
            // until then it goes on with up to 1,024 BLOBs.
            if (++unreported == kBlobsPerCheck) {
                if (!report_opened(phase, unreported))
                    return;
                unreported = 0;
            }
        }
    }
    // The remainder is reported so that the final count is complete. The answer is ignored because
    // the thread ends here anyway.
    if (unreported > 0)
        report_opened(phase, unreported);
}

void sq_verify_references_update_thread(void *argument) {
    auto *phase = static_cast<Phase *>(argument);
    Recount *r = phase->recount;
    // Gathered without a lock and merged once at the end of the thread.
    sq_verify_references_totals_t mine{};
    size_t index = 0;
    while (take_record(phase, &index)) {
        Record *record = r->records[index].get();
        sq_cluster_t *cluster = nullptr;
        errstack_t *error = sq_cluster_view_check_out(r->view, r->log, record->cluster, 0, &cluster);
        ClusterTotals found;
        if (error == nullptr && cluster != nullptr)
            error = fix_cluster(r, record, cluster, &found);
        // Added before the error is looked at, so what was found in a cluster whose write failed
        // is still part of the totals.
        add_totals(&mine, found);
        // Leaves the loop rather than the function, so that the totals collected so far are merged
        // below even after a failure.
        if (record_failure(phase, error) || !advance(phase))
            break;
    }
    tl_mutex_hold hold(phase->mutex);
    add_totals(&r->totals, mine);
}

errstack_t *sq_verify_references(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                 sq_cluster_iterator_t *iterator, bool skip_compact, tl_observe_t *observe,
                                 sq_verify_references_totals_t *totals) {
    TL_ASSERT(store != nullptr, "NULL strathom.");
    TL_ASSERT(view != nullptr, "NULL cluster view.");
    TL_ASSERT(iterator != nullptr, "NULL cluster iterator.");
    Recount r{};
    r.store = store;
    r.log = log;
    r.view = view;
    r.observe = observe;
    r.skip_compact = skip_compact;
    r.counting = setting(r, SQ_SETTINGS_REFERENCE_COUNTING) == 1;
    r.compact_suspects = setting(r, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES) == 1;
    const int64_t tenure = setting(r, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD);
    // A setting that is negative or too large for 32 bits becomes the largest count, which puts
    // the threshold out of practical reach.
    r.tenure = tenure < 0 || tenure > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(tenure);
    // The lower bound is applied while the value is still signed: -5 becomes 1, whereas casting
    // first would turn it into a huge number and then into the maximum.
    r.threads = std::clamp<uint64_t>(
        static_cast<uint64_t>(std::max<int64_t>(1, setting(r, SQ_SETTINGS_VERIFY_CHUNKLETS_THREAD_COUNT))), 1,
        SQ_MISC_THREADS_MAX);
    r.hash_width = sq_strathom_get_hash_width(store);
    errstack_t *error = recount(&r, iterator);
    // Filled after a failure too, with what the update threads found up to that point.
    if (totals != nullptr)
        *totals = r.totals;
    return error;
}

errstack_t *sq_verify_references_on_list(sq_strathom *store, log_t *log, sq_cluster_view_t *view, bool skip_compact,
                                         tl_observe_t *observe, const array_t *clusters,
                                         sq_verify_references_totals_t *totals) {
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    sq_cluster_iterator_t *iterator = nullptr;
    if (clusters == nullptr) {
        iterator = sq_cluster_iterator_create_all_numbers(
            sq_cluster_cache_get_header_log(sq_cluster_view_get_cluster_cache(view)), highest);
    } else {
        // The loop below reads every element as a 32-bit number, so another element size would
        // give wrong cluster numbers.
        TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Not an array of cluster numbers.");
        std::vector<uint32_t> sorted(array_get_length(clusters));
        for (size_t i = 0; i < sorted.size(); ++i)
            sorted[i] = *static_cast<const uint32_t *>(array_get(clusters, i));
        // The list 7, 3, 7 becomes 3, 7. Sorting also lets the two range checks look at the ends
        // alone: the last number against the highest cluster, the first against 0.
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        if (!sorted.empty() && sorted.back() > highest)
            return es_create(SQ_ERROR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. The highest cluster number in the strathom is %u.",
                             sorted.back(), highest);
        if (!sorted.empty() && sorted.front() == 0)
            return es_create(SQ_ERROR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
        // Made only after the checks, so a refused list returns with nothing to free. The caller's
        // own array is read and left unchanged.
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t number : sorted)
            array_append(numbers, &number);
        iterator = sq_cluster_iterator_create_for_array(highest, numbers);
    }
    errstack_t *error = sq_verify_references(store, log, view, iterator, skip_compact, observe, totals);
    sq_cluster_iterator_destroy(iterator);
    return error;
}
