/*
 * Takes references away from stored BLOBs and, where a copy loses its last one, from the chunklets
 * it owns in the clusters. The two request functions take the operation and the tag's Delete lock
 * in begin, save the copy's lowered counts, call sq_delete_chunklets_range and let settle_copy
 * remove or mark the copy; end gives back what begin took. The range function loads chunklets in
 * batches, sorts each to bring records of one cluster together, and walks it with one cluster held
 * at a time. On a cancellation it saves the unfinished part as a new BLOB.
 */
#include "blob/sq_delete.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_metrics.h"
#include "base/tl_observe.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "files/o_stream.h"
#include "index/sq_chunklet_matcher.h"
#include "index/sq_chunklet_quarantine.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "index/sq_sort_chunklet.h"
#include "log/log.h"
#include "maintenance/sq_compact.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify_references_online.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_delete";

namespace {

// Cluster chunklet flags of copies: the chunklet has a copy in another cluster, and
// the entry is such a copy.
constexpr uint32_t kHasCopy = SQ_CHUNKLET_FLAG_REVERIFY;
constexpr uint32_t kIsCopy = SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED;

constexpr const char *kCorruptWhileDeleting =
    "BLOB chunklets or chunklet list was found to be corrupt while deleting BLOB %s. Not all chunklets could be "
    "deleted. May leak space in Strathom.";

// A NULL error matches no code, so callers can test a result without checking it first.
bool code_is(const errstack_t *error, int32_t code) { return error != nullptr && es_get_code(error) == code; }

void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

struct TagText {
    // The text lives inside the object, so TagText(&tag).text may be passed to a call directly:
    // the temporary lasts until the end of the full expression.
    char text[SQ_BLOB_TAG_HEX_SIZE];
    explicit TagText(const sq_blob_tag_t *tag) { sq_blob_tag_to_hex(tag, text); }
};

// ---- Deletion statistics list ----------------------------------------------------------

// The seven pairs of the list, in their fixed order.
constexpr int32_t kListIds[7] = {SQ_STAT_INPUT_BYTES,    SQ_STAT_INPUT_CHUNKLETS, SQ_STAT_FILTERED_BYTES,
                                 SQ_STAT_FILTERED_CHUNKLETS, SQ_STAT_FILTERED_BYTES, SQ_STAT_FILTERED_CHUNKLETS,
                                 SQ_STAT_END};

// Pairs 0 and 1 count input, 2 and 3 the filtered chunklets among it, 4 and 5 filtered copies. The
// last two groups carry the same identifiers, so both are subtracted from the same store
// statistics; they are separate here because a dropped copy adds nothing to the input pairs.
struct DeletionStatistics {
    sq_statistics_pair_t pairs[7];
    DeletionStatistics() {
        for (int i = 0; i < 7; ++i)
            pairs[i] = {kListIds[i], 0};
    }
    void check() const {
        for (int i = 0; i < 7; ++i)
            TL_ASSERT(pairs[i].id == kListIds[i], "Unexpected statistics array.");
    }
    // A chunklet of `length` uncompressed bytes: plain (0), flagged filtered in its
    // cluster (1) or a dropped copy flagged filtered (2).
    void add(int type, uint64_t length) {
        check();
        const auto bytes = static_cast<int64_t>(length);
        // For 4096 bytes, type 0 adds 4096 and 1 to pairs 0 and 1, type 1 adds the same to pairs 2
        // and 3 as well, and type 2 leaves early with just pairs 4 and 5 changed.
        if (type == 2) {
            pairs[4].value += bytes;
            pairs[5].value += 1;
            return;
        }
        pairs[0].value += bytes;
        pairs[1].value += 1;
        if (type == 1) {
            pairs[2].value += bytes;
            pairs[3].value += 1;
        }
    }
    // Chunklets are added once per walk although several BLOB references may go with them: with
    // factor 3, one plain chunklet of 4096 bytes becomes 12288 bytes and 3 chunklets. Pair 6 ends
    // the list and is left as it is. A second call would multiply again.
    void multiply(int64_t factor) {
        check();
        for (int i = 0; i < 6; ++i)
            pairs[i].value *= factor;
    }
};

void add_cluster_chunklet(DeletionStatistics *list, const sq_cluster_chunklet_entry_t &entry) {
    list->add((entry.flags & SQ_CHUNKLET_FLAG_META_DATA) != 0 ? 1 : 0, entry.input_length);
}

// ---- The BLOB as the chunklet quarantine sees it -----------------------------------------

class DeletedBlob final : public sq_chunklet_quarantine_blob_t {
public:
    explicit DeletedBlob(sq_blob_t *blob) : blob_(blob) {}
    // The range function also calls this directly for its log text, so the quarantine and the log
    // describe the BLOB alike.
    void describe(rope_t *tag, uint32_t *serial, uint64_t *sequence, uint32_t *tree) override {
        sq_blob_tag_t value;
        sq_blob_tag_init(&value, nullptr, 0);
        sq_blob_get_tag(blob_, &value);
        rope_set_string(tag, TagText(&value).text);
        sq_blob_tag_finalise(&value);
        *serial = sq_blob_get_serial_number(blob_);
        *sequence = sq_blob_get_sequence_number(blob_);
        *tree = sq_blob_get_sub_tree_number(blob_);
    }
    errstack_t *dump(log_t *, rope_t *text) override {
        o_stream_t *stream = o_stream_create();
        os_att_rope(stream, text);
        sq_blob_print(blob_, stream, 0, sq_blob_get_lowest_cluster(blob_), sq_blob_get_highest_cluster(blob_),
                      sq_blob_get_unique_clusters(blob_), true);
        o_stream_destroy(stream);
        return nullptr;
    }
    errstack_t *preserve(log_t *log, tl_quarantine_event_t *event) override {
        return sq_blob_quarantine(event, blob_, log);
    }

private:
    // Borrowed: the BLOB must outlive this object, which does not destroy it.
    sq_blob_t *blob_;
};

// ---- One range -----------------------------------------------------------------------------

struct Range {
    // Everything one range call shares with its helpers. The pointers are borrowed from the caller
    // or the store, except `quarantine`, which the range function creates and finishes for each
    // batch. `list`, `slots` and `missing` build up over all batches.
    sq_strathom *strathom = nullptr;
    sq_cluster_view_t *view = nullptr;
    sq_session_journal *journal = nullptr;
    sq_transaction *transaction = nullptr;
    sq_blob_t *blob = nullptr;
    log_t *log = nullptr;
    sq_statistics_t *statistics = nullptr;
    // References a chunklet entry loses per record of the BLOB; a chunklet listed twice is lowered
    // twice.
    uint32_t decrement = 0;
    // BLOB references being deleted: the factor for `list`, and the count given to a remainder
    // BLOB.
    uint32_t blob_references = 0;
    bool no_compaction = false;
    bool reverse = false;
    // Set by the walk for a chunklet or cluster that is not there. Such chunklets lead to one
    // summary warning after the last batch and do not fail the deletion.
    bool missing = false;
    DeletionStatistics list;
    sq_chunklet_quarantine_t *quarantine = nullptr;
    std::unordered_map<uint32_t, uint32_t> slots;  // cluster -> header-log slot
};

uint32_t header_slot(Range *r, uint32_t cluster) {
    auto found = r->slots.find(cluster);
    if (found != r->slots.end())
        return found->second;
    uint64_t slot = 0;
    // The slot goes into the sort record and nowhere else, so a failed lookup costs order, not
    // correctness: the error is dropped and the cluster gets NO_SLOT. That result is remembered
    // too, which keeps a failing lookup from being repeated for each chunklet.
    errstack_t *error = sq_cluster_view_get_log_offset(r->view, cluster, &slot);
    uint32_t value = SQ_SORT_CHUNKLET_NO_SLOT;
    if (error == nullptr && slot < SQ_SORT_CHUNKLET_NO_SLOT)
        value = static_cast<uint32_t>(slot);
    drop(error);
    r->slots.emplace(cluster, value);
    return value;
}

// Chunklets [first, first + count) into sort records, pattern chunklets into the list.
errstack_t *fill_batch(Range *r, uint64_t first, uint64_t count, array_t *batch) {
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(r->blob);
    std::unordered_map<uint32_t, uint64_t> first_met;  // reverse: cluster -> its highest position
    errstack_t *error = nullptr;
    for (uint64_t k = 0; k < count && error == nullptr; ++k) {
        // In reverse the positions run down: first 10 and count 4 give 13, 12, 11, 10.
        const uint64_t position = r->reverse ? first + count - 1 - k : first + k;
        error = sq_blob_get_chunklet(r->blob, position, r->log, record);
        if (error != nullptr)
            break;
        // A pattern chunklet is counted here and gets no sort record, so no cluster is looked up
        // or lowered for it.
        if (sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_PATTERN)) {
            r->list.add(0, sq_blob_chunklet_get_unfiltered_length(record));
            continue;
        }
        const uint32_t cluster = sq_blob_chunklet_get_cluster(record);
        sq_sort_chunklet_t sort{};
        sq_sort_chunklet_init(&sort, cluster, sq_blob_chunklet_get_partial_hash(record), header_slot(r, cluster),
                              position);
        // Walking down, the first position met for a cluster is its highest, and emplace keeps it
        // for later records. Positions 9, 8, 7 in clusters 5, 7, 5 get the keys 9, 8, 9, so the
        // descending sort puts both records of cluster 5 ahead of cluster 7.
        if (r->reverse)
            sort.order_key = first_met.emplace(cluster, position).first->second;
        array_append(batch, &sort);
    }
    sq_blob_chunklet_destroy(record);
    return error;
}

const sq_sort_chunklet_t *record_at(const array_t *batch, uwide i) {
    return static_cast<const sq_sort_chunklet_t *>(array_get(batch, i));
}

// Walk state of one batch: the cluster held and what its finish needs.
struct Held {
    // finish_held empties all three fields, so one Held serves a whole batch.
    sq_cluster_t *cluster = nullptr;
    bool emptied = false;
    std::vector<std::vector<uint8_t>> copies;  // hashes whose copy in another cluster goes
};

// Reporting does not stop the deletion: both callers go on to decrement, so the count quoted has
// to be read beforehand.
void report_low(Range *r, sq_cluster_t *cluster, uint32_t row, uint32_t count, uint32_t decrement) {
    sq_chunklet_quarantine_report(r->quarantine, r->view, cluster, row, "Chunklet reference counts were found to be low",
                                  rope_create_printf("reference count was %u and we tried to decrement by %u", count,
                                                     decrement));
}

// Lowers a found copy by one; the copy cluster is checked in here.
errstack_t *drop_copy(Range *r, sq_cluster_t *cluster, int32_t row_number) {
    const auto row = static_cast<uint32_t>(row_number);
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, row, &entry);
    // `row_number` comes from the matcher's result for this cluster. Lowering an entry without the
    // copy flag would take a reference from an ordinary chunklet.
    TL_ASSERT((entry.flags & kIsCopy) != 0, "Not a chunklet copy!");
    const uint32_t before = sq_cluster_get_reference_count(cluster, row);
    if (before < 1)
        report_low(r, cluster, row, before, 1);
    const uint32_t after =
        sq_cluster_decrement_reference_count(r->log, cluster, r->statistics, row, 1, nullptr, nullptr);
    if (after != 0) {
        // A copy holds the one reference its original lent it; more is damage, not a
        // broken invariant of this code.
        log_printf(r->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Chunklet copy %u in cluster %u still has reference count %u after its original was deleted.", row,
                   sq_cluster_get_number(cluster), after);
    }
    if ((entry.flags & SQ_CHUNKLET_FLAG_META_DATA) != 0)
        r->list.add(2, entry.input_length);
    // The cluster is given up here whatever the count became, and the lowered count needs the
    // write-back. Compaction is left to drop_copies, which works by cluster number once the
    // cluster is checked in.
    return sq_cluster_view_check_in(r->view, r->log, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
}

// Compaction of a cluster by number; code 17 (compaction disabled) is dropped.
errstack_t *compact_number(Range *r, uint32_t number) {
    errstack_t *error = sq_compact_cluster(r->strathom, r->view, number, nullptr, nullptr, r->log);
    // The references are already gone when this runs, so a store with compaction disabled still
    // completes the deletion.
    if (code_is(error, SQ_ERROR_UNAVAILABLE)) {
        es_destroy(error);
        error = nullptr;
    }
    return error;
}

// The copy step of a finished cluster: each remembered hash's copy leaves the index
// and loses the reference its original lent it.
errstack_t *drop_copies(Range *r, uint32_t number, const std::vector<std::vector<uint8_t>> &hashes) {
    sq_index_t *index = sq_strathom_get_index(r->strathom);
    errstack_t *error = nullptr;
    uint32_t previous = 0;
    for (const auto &hash : hashes) {
        if (index == nullptr || error != nullptr)
            break;
        sq_cycle_lock_t lock{};
        // The hash's cycle stays locked from the search to the removal of the index entry, so that
        // both work on the same entry. The lock is released before the copy's count is touched,
        // and each hash takes its own.
        error = sq_index_lock_cycle(index, r->log, hash.data(), &lock);
        if (error != nullptr)
            break;
        sq_cluster_t *copy = nullptr;
        sq_chunklet_match_result_t result{};
        error = sq_chunklet_matcher_find_copy(r->strathom, r->view, r->log, nullptr, number, hash.data(), &lock,
                                              &copy, &result);
        if (error == nullptr && copy != nullptr && result.found)
            error = sq_index_delete(index, r->log, &lock, hash.data(), sq_cluster_get_number(copy));
        sq_index_unlock_cycle(index, r->log, &lock);
        // Finding no copy is no error in itself: the loop goes on to the next hash. A cluster
        // handed back without a match is unchanged, hence the check-in flags of 0.
        if (copy == nullptr || !result.found) {
            if (copy != nullptr)
                error = es_keep_first(error, sq_cluster_view_check_in(r->view, r->log, copy, 0));
            continue;
        }
        const uint32_t copy_number = sq_cluster_get_number(copy);
        if (error == nullptr) {
            error = drop_copy(r, copy, result.entry);
        } else {
            error = es_keep_first(error, sq_cluster_view_check_in(r->view, r->log, copy, 0));
        }
        // Compaction of a copy cluster waits until a different one comes up, so that neighbouring
        // copies share one pass. Copies in clusters 8, 8, 9 compact 8 once, after the copy in 9
        // has been lowered, and 9 after the loop.
        if (!r->no_compaction && previous != 0 && previous != copy_number)
            error = es_keep_first(error, compact_number(r, previous));
        previous = copy_number;
    }
    if (!r->no_compaction && previous != 0)
        error = es_keep_first(error, compact_number(r, previous));
    return error;
}

// Checks the held cluster in (compacting it when a count reached 0), then drops the
// copies it lent references to.
errstack_t *finish_held(Range *r, Held *held) {
    // With nothing held this returns at once, which lets decrement_batch call it after its loop on
    // every path.
    if (held->cluster == nullptr)
        return nullptr;
    sq_cluster_t *cluster = held->cluster;
    const uint32_t number = sq_cluster_get_number(cluster);
    held->cluster = nullptr;
    errstack_t *error = nullptr;
    // Compaction is worth its cost where an entry fell to 0 references; otherwise, or when the
    // caller forbade it, a plain check-in with write-back stores the lowered counts. Both branches
    // give up the cluster, which is why its number was read first.
    if (!held->emptied || r->no_compaction) {
        error = sq_cluster_view_check_in(r->view, r->log, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    } else {
        error = sq_compact_checked_out_cluster(r->strathom, r->view, cluster, nullptr, nullptr, r->log,
                                               SQ_CLUSTER_CACHE_WRITE_BACK);
        if (code_is(error, SQ_ERROR_UNAVAILABLE)) {
            es_destroy(error);
            error = nullptr;
        }
    }
    held->emptied = false;
    // The hashes are moved out so that Held is ready for the next cluster. drop_copies comes after
    // the check-in, so the original's cluster is not held while copies are looked up, and it runs
    // even when the check-in failed.
    std::vector<std::vector<uint8_t>> copies;
    copies.swap(held->copies);
    if (!copies.empty())
        error = es_keep_first(error, drop_copies(r, number, copies));
    return error;
}

// The full hashes of the batch's chunklets, when the BLOB keeps hashes as wide as
// the clusters do; empty otherwise.
std::vector<uint8_t> full_hashes(Range *r, const array_t *batch, uint64_t width) {
    std::vector<uint8_t> hashes;
    if (sq_blob_get_hash_width(r->blob) != width)
        return hashes;
    // Row i of the result belongs to record i of the batch in its present order, so the batch must
    // not be reordered until the walk has used the hashes.
    hashes.resize(array_get_length(batch) * width);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(r->blob);
    for (uwide i = 0; i < array_get_length(batch); ++i) {
        errstack_t *error = sq_blob_get_chunklet(r->blob, record_at(batch, i)->position, r->log, record);
        // fill_batch has read these positions already, which is why a failure is treated as a
        // broken invariant.
        TL_ASSERT(error == nullptr, "Getting already-loaded BLOB chunklet %llu should not require I/O, and can not fail.",
                  static_cast<unsigned long long>(record_at(batch, i)->position));
        drop(error);
        if (!sq_blob_chunklet_is_empty(record))
            sq_blob_chunklet_get_hash(record, hashes.data() + i * width, width);
    }
    sq_blob_chunklet_destroy(record);
    return hashes;
}

// Hashes are at most as wide as tags: the tag's hexadecimal form serves.
std::string hex_of(const uint8_t *bytes, uint64_t width) {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(bytes, width, text);
    return text;
}

// One sort record against its cluster (held).
void decrement_record(Range *r, Held *held, const sq_sort_chunklet_t &record, const uint8_t *full_hash,
                      uint64_t width) {
    sq_cluster_t *cluster = held->cluster;
    const uint32_t row = sq_cluster_find_partial_hash(cluster, record.partial_hash);
    // A missing chunklet is noted and skipped; it adds nothing to the statistics list.
    if (row == SQ_CLUSTER_NOT_FOUND) {
        r->missing = true;
        log_printf(r->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Error deleting chunklet with partial hash %016llX in cluster %u: chunklet is missing.",
                   static_cast<unsigned long long>(record.partial_hash), record.cluster);
        return;
    }
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, row, &entry);
    // A partial hash can match a different chunklet. The count then belongs to that chunklet, so
    // the entry is reported and left alone, neither lowered nor added to the statistics.
    if (full_hash != nullptr && std::memcmp(entry.hash.bytes, full_hash, width) != 0) {
        rope_t *detail = rope_create_printf(
            "partial hash %llX matched chunklet %u in cluster %u with full hash %s. BLOB being deleted expected a "
            "chunklet with full hash %s.",
            static_cast<unsigned long long>(record.partial_hash), row, record.cluster,
            hex_of(entry.hash.bytes, width).c_str(), hex_of(full_hash, width).c_str());
        log_printf(r->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Inconsistency found while deleting chunklet: %s",
                   rope_get_string(detail));
        sq_chunklet_quarantine_report(r->quarantine, r->view, cluster, row,
                                      "Chunklet partial hash inconsistency was found", detail);
        return;
    }
    const uint32_t before = sq_cluster_get_reference_count(cluster, row);
    if (before < r->decrement)
        report_low(r, cluster, row, before, r->decrement);
    const uint32_t after =
        sq_cluster_decrement_reference_count(r->log, cluster, r->statistics, row, r->decrement, nullptr, nullptr);
    // One entry at 0 is enough to have the whole cluster compacted when it is finished.
    if (after == 0)
        held->emptied = true;
    const auto threshold =
        static_cast<uint64_t>(sq_strathom_get_setting(r->strathom, SQ_SETTINGS_DEDUPLICATE_THRESHOLD));
    // The copy goes once the count is no longer above the threshold: with threshold 100 and
    // decrement 1, a count of 101 becomes 100 and qualifies, 102 does not. Clearing the flag at
    // once keeps a later record for the same row from remembering the hash twice. The hash is
    // copied because the cluster is checked in before drop_copies uses it.
    if (after <= threshold && (entry.flags & kHasCopy) != 0) {
        sq_cluster_set_chunklet_flags(cluster, row, kHasCopy, false);
        held->copies.emplace_back(entry.hash.bytes, entry.hash.bytes + width);
    }
    add_cluster_chunklet(&r->list, entry);
}

// Walks the sorted batch holding one cluster at a time. On a hard termination the
// records done are removed from the batch and code 10017 returned.
errstack_t *decrement_batch(Range *r, array_t *batch) {
    const uint64_t width = sq_strathom_get_hash_width(r->strathom);
    const std::vector<uint8_t> hashes = full_hashes(r, batch, width);
    const uint32_t highest = sq_cluster_view_get_highest_cluster(r->view);
    const bool references_required = sq_blob_test_flag(r->blob, SQ_BLOB_FLAG_REFERENCES_REQUIRED);
    Held held;
    errstack_t *error = nullptr;
    uwide i = 0;
    for (; i < array_get_length(batch); ++i) {
        // Tested before each record, so that `i` names the first record not done when the walk
        // stops.
        if (ms_is_hard_terminating()) {
            error = es_create(SQ_ERROR_CANCELLED, "Internal reference #%s.", "85313D3A");
            es_push(error, "Hard terminating, operation cancelled.");
            break;
        }
        const sq_sort_chunklet_t record = *record_at(batch, i);
        // A record with a cluster number outside the view's range counts as missing, without an
        // attempt to check the cluster out, and the walk goes on.
        if (record.cluster == 0 || record.cluster > highest) {
            r->missing = true;
            continue;
        }
        // The sort matters here for speed, not for the result: should a cluster come up again
        // later in the batch, it is checked out anew.
        if (held.cluster != nullptr && sq_cluster_get_number(held.cluster) != record.cluster) {
            error = finish_held(r, &held);
            if (error != nullptr)
                break;
        }
        if (held.cluster == nullptr) {
            error = sq_cluster_view_check_out(r->view, r->log, record.cluster, 0, &held.cluster);
            if (error != nullptr)
                break;
            // A check-out may succeed without handing over a cluster; its records then count as
            // missing one by one.
            if (held.cluster == nullptr) {
                r->missing = true;
                continue;
            }
        }
        // For a BLOB with this flag, a cluster that must defer compaction keeps its counts: the
        // record is passed over, neither lowered nor marked missing, and finish_held still checks
        // the cluster in.
        if (references_required && sq_cluster_must_defer_compaction(held.cluster))
            continue;
        decrement_record(r, &held, record, hashes.empty() ? nullptr : hashes.data() + i * width, width);
    }
    // Leaves just the records not yet walked, which save_remainder depends on. With five records
    // and a stop at i = 2, records 2, 3 and 4 stay. This has to follow the last use of `hashes`,
    // whose rows match the old positions in the batch.
    if (code_is(error, SQ_ERROR_CANCELLED))
        array_remove_range(batch, 0, i);
    // The held cluster is finished after an error or a cancellation too: its counts may already be
    // changed and have to be written back.
    return es_keep_first(error, finish_held(r, &held));
}

// Opens the batch's clusters in the session journal around the walk.
errstack_t *drop_batch(Range *r, array_t *batch) {
    const uint64_t start = tl_metrics_now();
    array_t *clusters = array_create(sizeof(uint32_t));
    // Each cluster is listed once, in the order first met. Number 0 is left out, as
    // decrement_batch treats it as missing.
    std::vector<uint32_t> seen;
    for (uwide i = 0; i < array_get_length(batch); ++i) {
        const uint32_t cluster = record_at(batch, i)->cluster;
        if (cluster != 0 && std::find(seen.begin(), seen.end(), cluster) == seen.end()) {
            seen.push_back(cluster);
            array_append(clusters, &cluster);
        }
    }
    errstack_t *error = nullptr;
    // If opening fails, nothing has been lowered yet and the walk is skipped. After a successful
    // open the same list is closed again even when the walk failed. Without a journal the walk
    // runs alone.
    if (r->journal != nullptr)
        error = sq_session_journal_open_clusters(r->journal, r->log, clusters);
    if (error == nullptr) {
        error = decrement_batch(r, batch);
        if (r->journal != nullptr)
            error = es_keep_first(error, sq_session_journal_close_clusters(r->journal, r->log, clusters));
    }
    array_destroy(clusters);
    tl_metrics_record_since(SQ_DELETE_BUFFER_METRIC, start);
    return error;
}

// After a cancellation: a new BLOB flagged "Cancelled" holds the chunklets whose
// references were not dropped: the batch's remaining records and the chunklets the
// range had not reached yet ([`rest_first`, `rest_end`)), in position order.
errstack_t *save_remainder(Range *r, array_t *batch, uint64_t rest_first, uint64_t rest_end) {
    // Lowered counts are written before the remainder is built; if that fails, the building steps
    // are skipped and the error is returned.
    errstack_t *error = sq_cluster_view_write_modified(r->view, r->log);
    // The walk had the batch in cluster order, but the remainder's chunklet list has to follow the
    // BLOB's positions.
    sq_sort_chunklets_by_position(batch);
    sq_blob_chunklet_list_t *list = sq_blob_new_chunklet_list(r->blob);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(r->blob);
    for (uwide i = 0; i < array_get_length(batch) && error == nullptr; ++i) {
        error = sq_blob_get_chunklet(r->blob, record_at(batch, i)->position, r->log, record);
        if (error == nullptr)
            sq_blob_chunklet_list_append_chunklet(list, record);
    }
    sq_blob_chunklet_destroy(record);
    sq_blob_t *remainder = nullptr;
    if (error == nullptr)
        error = sq_blob_tree_new_blob(sq_strathom_get_blob_tree(r->strathom), r->log, sq_blob_get_hash_width(r->blob),
                                      sq_blob_test_flag(r->blob, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR), &remainder);
    if (error == nullptr) {
        sq_blob_tag_t tag;
        sq_blob_tag_init(&tag, nullptr, 0);
        sq_blob_get_tag(r->blob, &tag);
        sq_blob_set_tag(remainder, sq_blob_tag_get_data(&tag));
        sq_blob_tag_finalise(&tag);
        sq_blob_set_flag(remainder, r->log, SQ_BLOB_FLAG_CANCELLED, true);
        sq_blob_set_flag(remainder, r->log, SQ_BLOB_FLAG_PARTIAL, false);
        // The remainder takes over the counts being deleted, so that deleting it later lowers each
        // chunklet by the same amount: a deletion of 2 BLOB references with decrement 3 gives a
        // BLOB with 2 references and a chunklet reference count of 3.
        sq_blob_set_references(remainder, r->log, r->blob_references, r->decrement);
        // Position order: a reverse walk leaves the chunklets before the batch.
        if (r->reverse && rest_end > rest_first)
            error = sq_blob_copy_chunklets(remainder, r->blob, rest_first, rest_end - rest_first, r->log);
        // The batch's records go in the middle: after the part a reverse walk had not reached, and
        // before the part a forward walk had not reached.
        if (error == nullptr)
            error = sq_blob_append_chunklets(remainder, list, r->log);
        if (error == nullptr && !r->reverse && rest_end > rest_first)
            error = sq_blob_copy_chunklets(remainder, r->blob, rest_first, rest_end - rest_first, r->log);
        if (error == nullptr)
            error = sq_blob_save(remainder, r->log);
        // A half-built remainder is removed again; a failure of that removal is dropped so that
        // the first error is the one reported.
        if (error != nullptr)
            sq_blob_bplus_tree_drop_error(sq_blob_delete(remainder, r->log));
        sq_blob_destroy(remainder);
    }
    sq_blob_chunklet_list_destroy(list);
    return error;
}

}  // namespace

errstack_t *sq_delete_chunklets_range(sq_strathom *strathom, sq_cluster_view_t *view, sq_session_journal *journal,
                                      sq_transaction *transaction, sq_blob_t *blob, uint64_t first, uint64_t end,
                                      uint32_t blob_references, uint32_t chunklet_decrement, bool no_compaction,
                                      bool reverse, bool apply_statistics, sq_operation_statistics_t *statistics,
                                      log_t *log) {
    (void)statistics;
    // Without reference counting there are no counts to lower, so neither clusters nor statistics
    // are touched.
    if (sq_strathom_get_setting(strathom, SQ_SETTINGS_REFERENCE_COUNTING) == 0)
        return nullptr;
    TL_ASSERT(!reverse || first == 0, "A reverse range starts at chunklet 0.");
    const uint64_t start = tl_metrics_now();
    Range r;
    r.strathom = strathom;
    r.view = view;
    r.journal = journal;
    r.transaction = transaction;
    r.blob = blob;
    r.log = log;
    r.statistics = sq_strathom_get_statistics(strathom);
    r.decrement = chunklet_decrement;
    r.blob_references = blob_references;
    r.no_compaction = no_compaction;
    r.reverse = reverse;
    // An empty range is sized as 1 and then skips the loop.
    const uint64_t batch_size = sq_sort_chunklet_batch_size(
        end > first ? end - first : 1,
        static_cast<uint64_t>(sq_strathom_get_setting(strathom, SQ_SETTINGS_DELETE_BUFFER_SIZE)));
    array_t *batch = array_create_min_capacity(sizeof(sq_sort_chunklet_t), batch_size);
    DeletedBlob quarantined(blob);
    errstack_t *error = nullptr;
    uint64_t done = first;  // chunklets walked from the range's start (or end, reverse)
    while (done < end && error == nullptr) {
        const uint64_t length = std::min(batch_size, end - done);
        // In reverse, batches are cut from the end. For first 0, end 10 and batch size 4, `done`
        // values of 0, 4 and 8 give [6, 10), [2, 6) and [0, 2).
        const uint64_t batch_first = reverse ? end - (done - first) - length : done;
        error = fill_batch(&r, batch_first, length, batch);
        bool last = false;
        // Records loaded before the corrupt place are still dropped below. Setting `last` then
        // moves `done` to the end, so no further batch is read from the damaged list.
        if (code_is(error, SQ_ERROR_CORRUPT)) {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Error deleting chunklets, chunklet list corrupt. Ignored.");
            es_destroy(error);
            error = nullptr;
            last = true;
        } else if (error != nullptr) {
            break;
        }
        done = last ? end : done + length;
        if (reverse)
            sq_sort_chunklets_by_order_key_descending(batch);
        else
            sq_sort_chunklets_by_slot_position(batch);
        // Each batch has its own quarantine: it must exist before the walk reports to it, is asked
        // for an event before it is finished, and is finished even when the walk failed.
        error = sq_chunklet_quarantine_create(transaction, &quarantined, log, &r.quarantine);
        if (error != nullptr)
            break;
        error = drop_batch(&r, batch);
        if (sq_chunklet_quarantine_has_event(r.quarantine)) {
            uint32_t serial = 0, tree = 0;
            uint64_t sequence = 0;
            rope_t *tag = rope_create("");
            quarantined.describe(tag, &serial, &sequence, &tree);
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Chunklet reference counts were detected as untrusted while deleting BLOB %s with serial %u and "
                       "sequence number %llu, from BLOB tree %u.",
                       rope_get_string(tag), serial, static_cast<unsigned long long>(sequence), tree);
            rope_destroy(tag);
        }
        sq_chunklet_quarantine_finish(r.quarantine);
        r.quarantine = nullptr;
        // `done` was moved past this batch already, so going forward the rest begins there: 10
        // chunklets in batches of 4, stopped in the second batch, leave [8, 10) besides the
        // batch's own records. In reverse the second batch is [2, 6), and the rest is [0, 2).
        if (code_is(error, SQ_ERROR_CANCELLED)) {
            // Not yet reached: forward, the chunklets after this batch; reverse, those before it.
            const uint64_t rest_first = reverse ? first : std::min(done, end);
            const uint64_t rest_end = reverse ? batch_first : sq_blob_get_chunklet_count(blob);
            errstack_t *saved = save_remainder(&r, batch, rest_first, rest_end);
            // A failure to save the remainder is just logged; the caller still gets the
            // cancellation.
            if (saved != nullptr) {
                log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                           "Error saving the chunklets not yet deleted as a cancelled BLOB: %s",
                           es_text(saved, ES_STYLE_ONE_LINE));
                es_destroy(saved);
            }
        }
        // The array is used again by the next batch, and fill_batch appends without clearing it.
        array_clear(batch);
    }
    array_destroy(batch);
    if (r.missing) {
        sq_blob_tag_t tag;
        sq_blob_tag_init(&tag, nullptr, 0);
        sq_blob_get_tag(blob, &tag);
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Error deleting BLOB %s chunklets %llu-%llu, some chunklets were missing. Ignored.",
                   TagText(&tag).text, static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(end + first - 1));
        sq_blob_tag_finalise(&tag);
    }
    // Callers that pass `apply_statistics` as false subtract whole-copy figures themselves, but
    // only after success. On an error they do not, so the amounts gathered in the list during the
    // walk are subtracted here instead.
    if (error != nullptr || apply_statistics) {
        r.list.multiply(blob_references);
        sq_statistics_subtract_list(r.statistics, log, r.list.pairs);
        error = es_keep_first(error, sq_flush_statistics(strathom, log));
    }
    tl_metrics_record_since(SQ_DELETE_RANGE_METRIC, start);
    return error;
}

// Walks the whole BLOB and has the range function apply the statistics, as no update_statistics
// follows this call; the amounts therefore come from the chunklets met.
errstack_t *sq_delete_cancel_store(sq_strathom *strathom, sq_cluster_view_t *view, sq_session_journal *journal,
                                   sq_transaction *transaction, sq_blob_t *blob, uint32_t blob_references,
                                   uint32_t chunklet_decrement, bool no_compaction, bool reverse, log_t *log) {
    return sq_delete_chunklets_range(strathom, view, journal, transaction, blob, 0, sq_blob_get_chunklet_count(blob),
                                     blob_references, chunklet_decrement, no_compaction, reverse, true, nullptr, log);
}

namespace {

// What statistics need of a copy, read before its counts change.
struct CopyFigures {
    uint64_t length = 0;
    uint64_t chunklets = 0;
    uint64_t meta_chunklets = 0;
    uint64_t meta_length = 0;
    uint64_t segments = 0;
    uint32_t flags = 0;
};

CopyFigures figures_of(sq_blob_t *blob) {
    CopyFigures f;
    f.length = sq_blob_get_length(blob);
    f.chunklets = sq_blob_get_chunklet_count(blob);
    f.meta_chunklets = sq_blob_get_metadata_chunklet_count(blob);
    f.meta_length = sq_blob_get_metadata_length(blob);
    f.segments = sq_blob_get_non_linear_segment_count(blob);
    f.flags = sq_blob_get_flags(blob);
    return f;
}

// The store statistics of `k` deleted references of a copy.
void update_statistics(sq_strathom *strathom, log_t *log, const CopyFigures &f, uint64_t k, bool last,
                       sq_operation_statistics_t *operation) {
    sq_statistics_t *statistics = sq_strathom_get_statistics(strathom);
    if (operation != nullptr) {
        // While references are being verified online, the operation's own figures are reset
        // instead of increased; the store statistics below change either way.
        if (sq_verify_references_online_is_busy(sq_strathom_get_states(strathom)))
            sq_operation_statistics_init(operation);
        else
            sq_operation_statistics_add(operation, f.length * k, 0, 0);
    }
    const auto K = static_cast<int64_t>(k);
    // Each figure is multiplied by the references deleted: 2 references of a BLOB with 10000 bytes
    // in 3 chunklets give -20000 bytes, -6 chunklets and -2 BLOBs.
    sq_statistics_add_5(statistics, log, SQ_STAT_INPUT_CHUNKLETS, -static_cast<int64_t>(f.chunklets) * K,
                        SQ_STAT_INPUT_BYTES, -static_cast<int64_t>(f.length) * K, SQ_STAT_FILTERED_CHUNKLETS,
                        -static_cast<int64_t>(f.meta_chunklets) * K, SQ_STAT_FILTERED_BYTES,
                        -static_cast<int64_t>(f.meta_length) * K, SQ_STAT_INPUT_BLOBS, -K);
    if ((f.flags & SQ_BLOB_FLAG_FILTERED) != 0)
        sq_statistics_add(statistics, log, SQ_STAT_FILTERED_BLOBS, -K);
    // Counted once per copy, not per reference, hence the fixed -1 when the last reference goes.
    if ((f.flags & SQ_BLOB_FLAG_BUDGET_LIMITED) != 0 && last)
        sq_statistics_add(statistics, log, SQ_STAT_BUDGET_LIMITED_BLOBS, -1);
    if ((f.flags & SQ_BLOB_FLAG_NEW_STATS) != 0) {
        sq_statistics_add_3(statistics, log, sq_statistics_size_bucket_index(f.length), -K,
                            SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, -static_cast<int64_t>(f.length) * K,
                            SQ_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, -static_cast<int64_t>(f.segments) * K);
    }
}

// One request's frame: operation, observe values, the tag's Delete lock.
struct Request {
    sq_transaction *transaction;
    sq_strathom *strathom;
    sq_blob_tree_t *tree;
    log_t *log;
    const sq_delete_request_t *request;
    tl_observe_t *observe;
    TagText tag;
    const uint8_t *tag_bytes;
    // These two record what begin obtained, so that end releases that and no more.
    bool in_operation = false;
    bool locked = false;
    // Members are initialised in declaration order, and `tree` is looked up through `strathom`, so
    // `strathom` has to stay declared before it.
    Request(sq_transaction *t, log_t *l, const sq_delete_request_t *q)
        : transaction(t), strathom(sq_transaction_get_strathom(t)), tree(sq_strathom_get_blob_tree(strathom)), log(l),
          request(q), observe(sq_transaction_get_observe(t)), tag(q->tag), tag_bytes(sq_blob_tag_get_data(q->tag)) {}
};

errstack_t *begin(Request *q, const char *verbose_format, const char *amount) {
    errstack_t *error =
        sq_transaction_begin_operation(q->transaction, q->log, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_NONE,
                                       SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    q->in_operation = true;
    sq_statistics_add(sq_strathom_get_statistics(q->strathom), q->log, SQ_STAT_OP_DELETE_BLOB_COUNT, 1);
    // The format must fit the count: `%u` and then `%s` for a count other than 0, `%s` alone for
    // 0.
    if (sq_strathom_is_verbose(q->strathom)) {
        if (q->request->count == 0)
            log_printf(q->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, verbose_format, q->tag.text);
        else
            log_printf(q->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, verbose_format, q->request->count,
                       q->tag.text);
    }
    if (q->observe != nullptr) {
        tl_observe_set_value(q->observe, "BLOB Tag", q->tag.text, 0);
        tl_observe_set_value(q->observe, "Deletion Amount", amount, 0);
    }
    // Without `wait`, a lock held elsewhere gives BUSY at once. The operation is already open by
    // then, so the caller must go on to end after a failed begin as well.
    if (q->request->wait) {
        sq_blob_tree_lock_tag(q->tree, q->tag_bytes, SQ_BLOB_LOCK_DELETE);
        q->locked = true;
    } else if (sq_blob_tree_try_lock_tag(q->tree, q->tag_bytes, SQ_BLOB_LOCK_DELETE)) {
        q->locked = true;
    } else {
        return es_create(SQ_ERROR_BUSY, "BLOB is in use by another operation.");
    }
    return nullptr;
}

// Removal errors are reported if the deletion had none, otherwise dropped. The tag is unlocked
// before the operation ends, the reverse of the order in begin.
errstack_t *end(Request *q, errstack_t *error, const char *metric, uint64_t start) {
    if (q->observe != nullptr) {
        for (const char *name : {"BLOB References", "BLOB Tag", "Deletion Amount"}) {
            errstack_t *removed = tl_observe_remove(q->observe, name, 0);
            if (error == nullptr)
                error = removed;
            else
                drop(removed);
        }
    }
    if (q->locked)
        sq_blob_tree_unlock_tag(q->tree, q->tag_bytes, SQ_BLOB_LOCK_DELETE);
    if (q->in_operation)
        sq_transaction_end_operation(q->transaction);
    tl_metrics_record_since(metric, start);
    return error;
}

errstack_t *query(Request *q, sq_blob_tree_query_t *result) {
    // UNLOCKED is passed because begin already holds the tag's Delete lock.
    errstack_t *error = sq_blob_tree_query_tag(q->tree, q->tag_bytes, SQ_BLOB_LOCK_UNLOCKED, q->log, result);
    if (error == nullptr && q->observe != nullptr) {
        // Room for the 20 digits of the largest 64-bit value and the terminator.
        char text[24];
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(result->references));
        tl_observe_set_value(q->observe, "BLOB References", text, 0);
    }
    return error;
}

errstack_t *not_stored(const char *reference, const Request &q) {
    errstack_t *error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "Internal reference #%s.", reference);
    es_push(error, "BLOB %s is not in the strathom.", q.tag.text);
    return error;
}

// A copy that lost its last reference leaves the tree (also after a cancellation or
// corrupt data); one still referenced and hit by corrupt data is marked.
errstack_t *settle_copy(Request *q, sq_blob_t *copy, errstack_t *error) {
    // For a copy that keeps references, corruption is recorded in its header and the error is
    // passed on; both callers turn it into a warning.
    if (sq_blob_get_reference_count(copy) != 0) {
        if (code_is(error, SQ_ERROR_CORRUPT)) {
            sq_blob_set_flag(copy, q->log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
            error = es_keep_first(error, sq_blob_update_header(copy, false, false, q->log));
        }
        return error;
    }
    TL_ASSERT(sq_blob_get_chunklet_reference_count(copy) == 0, "BLOB with no reference count owns chunklets.");
    // After other errors the copy stays in the tree. A cancellation does not keep it there,
    // because the range function puts the undone chunklets into a BLOB of their own.
    if (error == nullptr || code_is(error, SQ_ERROR_CANCELLED) || code_is(error, SQ_ERROR_CORRUPT))
        error = es_keep_first(error, sq_blob_tree_delete_blob(q->tree, copy, q->log));
    return error;
}

// Deletes `n` references across the copies of the tag (`total` over all).
errstack_t *delete_across_copies(Request *q, uint64_t n, uint64_t total, sq_operation_statistics_t *statistics) {
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(q->transaction);
    sq_session_journal *journal = sq_transaction_get_session_journal(q->transaction);
    const auto tenure = static_cast<uint64_t>(sq_strathom_get_setting(q->strathom, SQ_SETTINGS_BLOB_TENURE_THRESHOLD));
    errstack_t *error = nullptr;
    while (n != 0 && error == nullptr) {
        bool mismatch = false;
        sq_blob_t *copy = nullptr;
        error = sq_blob_tree_find_blob(q->tree, q->tag_bytes, SQ_BLOB_LOCK_UNLOCKED, false, SQ_BLOB_FIND_COMPLETE,
                                       q->log, &mismatch, &copy);
        if (error != nullptr)
            break;
        // Running out of copies is an inconsistency if the query saw references. With a total of 0
        // it is the normal end: copies left without references have been removed, and the caller
        // then reports the BLOB as not stored.
        if (copy == nullptr) {
            if (total != 0)
                error = es_create(SQ_ERROR_INTERNAL, "Internal reference #10982C8C.");
            break;
        }
        const uint64_t b = sq_blob_get_reference_count(copy);
        // The caller comes here only with a total below this threshold, so no single copy should
        // reach it.
        TL_ASSERT(b < tenure, "Attempting to delete tenured BLOB.");
        // Takes as much as this copy can give. For n = 5 and copies of 3 and 4 references, the
        // first gives 3 and loses its chunklet references as well; the second gives 2 and keeps 2,
        // with g = 0. A copy with 0 references gives 0, yet d == b still releases its chunklet
        // references and settle_copy removes it.
        const auto d = static_cast<uint32_t>(std::min<uint64_t>(n, b));
        const uint32_t g = d == b ? sq_blob_get_chunklet_reference_count(copy) : 0;
        const CopyFigures figures = figures_of(copy);
        const uint64_t start = tl_metrics_now();
        // The lowered counts are saved before any chunklet is touched. A stop in between leaves
        // chunklet counts too high, which costs space; the other order could free chunklets that
        // the stored BLOB still refers to.
        sq_blob_subtract_references(copy, d, g);
        error = sq_blob_save(copy, q->log);
        tl_metrics_record_since(SQ_DELETE_UPDATE_METRIC, start);
        if (error == nullptr) {
            if (g != 0)
                error = sq_delete_chunklets_range(q->strathom, view, journal, q->transaction, copy, 0,
                                                  figures.chunklets, d, g, q->request->no_compaction != 0, false,
                                                  false, statistics, q->log);
            if (error == nullptr)
                update_statistics(q->strathom, q->log, figures, d, d == b, statistics);
        }
        error = settle_copy(q, copy, error);
        // Corruption ends as a warning so that the remaining copies are still handled; the
        // references taken from this copy count as deleted.
        if (code_is(error, SQ_ERROR_CORRUPT)) {
            log_printf(q->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "%s", es_text(error, ES_STYLE_ONE_LINE));
            log_printf(q->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, kCorruptWhileDeleting, q->tag.text);
            es_destroy(error);
            error = nullptr;
        }
        n -= d;
        sq_blob_destroy(copy);
    }
    return error;
}

}  // namespace

errstack_t *sq_delete_blob_references(sq_transaction *transaction, log_t *log, const sq_delete_request_t *request,
                                      sq_operation_statistics_t *statistics) {
    const uint64_t start = tl_metrics_now();
    TL_ASSERT(request->count != 0, "Reference count is zero.");
    Request q(transaction, log, request);
    sq_strathom_disk_reserve_make_room(q.strathom, log);
    // Returning here needs no call of end, as begin has not run yet.
    if (request->no_compaction == 0 &&
        sq_states_get(sq_strathom_get_states(q.strathom), SQ_STATES_COMPACT_DISABLED) == 1)
        return es_create(SQ_ERROR_UNAVAILABLE, "Compact operations are temporarily unavailable.");
    char amount[16];
    snprintf(amount, sizeof amount, "%u", request->count);
    errstack_t *error = begin(&q, "Deleting %u BLOB %s.", amount);
    sq_blob_tree_query_t found{};
    if (error == nullptr)
        error = query(&q, &found);
    if (error == nullptr && !found.exists)
        error = not_stored("C0FE74EE", q);
    // Asking for more than there is deletes nothing. A total of 0 is let through so that copies
    // left without references can be removed first; the test after the deletion then answers not
    // stored.
    if (error == nullptr && found.references != 0 && found.references < request->count) {
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Internal reference #70A670D8.");
        es_push(error, "The delete reference count argument is higher than the BLOB reference count.");
    }
    const auto tenure = static_cast<uint64_t>(sq_strathom_get_setting(q.strathom, SQ_SETTINGS_BLOB_TENURE_THRESHOLD));
    // At or above the threshold nothing is deleted and the call still succeeds: with a threshold
    // of 1000, a BLOB with 1000 references stays as it is.
    if (error == nullptr && found.references < tenure) {
        sq_session_journal *journal = sq_transaction_get_session_journal(transaction);
        // The journal entry encloses the changes to all copies of the tag and is closed even when
        // the deletion failed.
        error = sq_session_journal_open_blob(journal, log, request->tag);
        if (error == nullptr) {
            error = delete_across_copies(&q, request->count, found.references, statistics);
            error = es_keep_first(error, sq_session_journal_close_blob(journal, log, request->tag));
        }
    }
    if (error == nullptr && found.exists && found.references == 0)
        error = not_stored("C043AB70", q);
    if (error != nullptr)
        es_push(error, "Error deleting BLOB %s.", q.tag.text);
    return end(&q, error, SQ_DELETE_REFERENCES_METRIC, start);
}

errstack_t *sq_delete_blob_all(sq_transaction *transaction, log_t *log, const sq_delete_request_t *request,
                               sq_operation_statistics_t *statistics) {
    const uint64_t start = tl_metrics_now();
    Request q(transaction, log, request);
    sq_strathom_disk_reserve_make_room(q.strathom, log);
    errstack_t *error = begin(&q, "Deleting all BLOB %s.", "ALL");
    sq_blob_tree_query_t found{};
    if (error == nullptr)
        error = query(&q, &found);
    if (error == nullptr && !found.exists)
        error = not_stored("2C63ADEC", q);
    sq_session_journal *journal = sq_transaction_get_session_journal(transaction);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    // This is the chunklet threshold, not the BLOB threshold of sq_delete_blob_references: copies
    // go whatever their reference count, and the threshold decides about their chunklets alone.
    const auto tenure =
        static_cast<uint64_t>(sq_strathom_get_setting(q.strathom, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD));
    if (error == nullptr) {
        error = sq_session_journal_open_blob(journal, log, request->tag);
        if (error == nullptr) {
            sq_blob_iterator_t *iterator =
                sq_blob_tree_iterate_tag(q.tree, q.tag_bytes, SQ_BLOB_LOCK_UNLOCKED, SQ_BLOB_ITERATOR_FORWARD);
            while (error == nullptr) {
                sq_blob_t *copy = nullptr;
                error = sq_blob_iterator_next(iterator, log, &copy);
                // A NULL copy without an error marks the end of the iteration.
                if (error != nullptr || copy == nullptr)
                    break;
                // The figures and both counts are read first, because sq_blob_set_references
                // clears what the calls below need.
                const CopyFigures figures = figures_of(copy);
                const uint32_t b = sq_blob_get_reference_count(copy);
                const uint32_t g = sq_blob_get_chunklet_reference_count(copy);
                sq_blob_set_references(copy, log, 0, 0);
                error = sq_blob_save(copy, log);
                // From the threshold on, the chunklets keep their counts, while the copy is still
                // removed and subtracted from the statistics.
                if (error == nullptr && g < tenure)
                    error = sq_delete_chunklets_range(q.strathom, view, journal, transaction, copy, 0,
                                                      figures.chunklets, b, g, request->no_compaction != 0, false,
                                                      false, statistics, log);
                if (error == nullptr)
                    update_statistics(q.strathom, log, figures, b, true, statistics);
                // The copy's reference count is 0 by now, so settle_copy takes its removal path.
                error = settle_copy(&q, copy, error);
                // A corrupt copy is logged and the iteration goes on with the next one.
                if (code_is(error, SQ_ERROR_CORRUPT)) {
                    log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, kCorruptWhileDeleting, q.tag.text);
                    es_destroy(error);
                    error = nullptr;
                }
                sq_blob_destroy(copy);
            }
            sq_blob_iterator_destroy(iterator);
            error = es_keep_first(error, sq_session_journal_close_blob(journal, log, request->tag));
        }
    }
    // Tested after the loop, so copies without references are already removed when the BLOB is
    // reported as not stored.
    if (error == nullptr && found.references == 0)
        error = not_stored("069A20CC", q);
    if (error != nullptr)
        es_push(error, "Error deleting all BLOB %s.", q.tag.text);
    return end(&q, error, SQ_DELETE_ALL_METRIC, start);
}
