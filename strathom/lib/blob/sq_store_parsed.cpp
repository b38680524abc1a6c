/*
 * Stores one BLOB chunklet by chunklet. A chunklet becomes a record in the BLOB's chunklet list
 * and, normally, either a reference to a cluster row that holds it already or a new row in a
 * writable cluster. The operations share the current offset, at most one held cluster kept in one
 * of three slots, and the list of references taken. A store is created or started, fed chunklets,
 * finished or cancelled, and destroyed last. Finishing waits for the clusters' writes before it
 * records the BLOB; a cancel gives the references back, and some error codes trigger one at once.
 */
#include "blob/sq_store_parsed.h"

#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_budget.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_delete.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "index/sq_chunklet_matcher.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "index/sq_sort_chunklet.h"
#include "log/log.h"
#include "maintenance/sq_chunklet_filter.h"
#include "maintenance/sq_compact.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_store_parsed";

namespace {

// Parsed-chunklet flag this module sets when the matcher reports a hash collision.
constexpr uint32_t kCollided = 0x01;
// Both array entry points assert this element size, because they cast the elements straight to
// parsed chunklets; an array with another stride would be read at the wrong places.
constexpr uwide kParsedElementSize = 96;
// Counted in uint32_t elements. One candidate array is created per store and handed to its matcher
// calls, so that matching does not allocate one for each chunklet.
constexpr uwide kCandidateCapacity = 10240;

// For errors a path deliberately does not report.
void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

sq_statistics_t *stats(const sq_parsed_store_t *ps) { return sq_strathom_get_statistics(ps->store); }
sq_cluster_view_t *view_of(const sq_parsed_store_t *ps) { return sq_transaction_get_cluster_view(ps->transaction); }
sq_index_t *index_of(const sq_parsed_store_t *ps) { return sq_strathom_get_index(ps->store); }
int64_t setting(const sq_parsed_store_t *ps, uint64_t number) { return sq_strathom_get_setting(ps->store, number); }
uint64_t hash_width(const sq_parsed_store_t *ps) { return sq_strathom_get_hash_width(ps->store); }
// The number of references one store takes on a chunklet each time it meets it. With an initial
// reference count of 3, a match adds 3 to the row, the input statistics count the chunklet 3
// times, and a cancel takes 3 off again.
uint64_t count_of(const sq_parsed_store_t *ps) { return static_cast<uint64_t>(ps->options.initial_reference_count); }

// Gate for work on a store that is still open. Functions that must also work on an ended store,
// such as destroy, cancel and the summary, call sq_store_parsed_check alone.
void assert_storing(const sq_parsed_store_t *ps) {
    sq_store_parsed_check(ps);
    TL_ASSERT(!ps->error, "Attempt to continue on error.");
    TL_ASSERT(!ps->done, "The file has already been stored/cancelled.");
}

// Two digits for a byte and one place for the terminator. The conversion is not told the buffer's
// size, so the length passed to hex must not exceed SQ_BLOB_TAG_MAX, for chunklet hashes as well
// as for tags.
struct HexTag {
    char text[2 * SQ_BLOB_TAG_MAX + 1];
};
// Returns the buffer by value. A use such as hex(tag, width).text inside a log call is valid until
// that full expression ends; a pointer kept longer would dangle.
HexTag hex(const void *bytes, uwide length) {
    HexTag out{};
    sq_blob_tag_bytes_to_hex(bytes, length, out.text);
    return out;
}

// ---- Cluster slots ------------------------------------------------------------------------

sq_cluster_t **held_slot(sq_parsed_store_t *ps) {
    // Yields the slot's address, not the cluster, so that the caller can empty it. Between
    // operations at most one of the three slots is filled; reference_match and add_reference
    // assert that the slot found here is the one of their cluster, so a second filled slot would
    // trip them.
    if (ps->last_matched != nullptr)
        return &ps->last_matched;
    if (ps->writable != nullptr)
        return &ps->writable;
    if (ps->hash_match != nullptr)
        return &ps->hash_match;
    return nullptr;
}

// Moves the bytes this store added to a cluster it holds into its operation
// statistics. Done before the cluster can leave the store's hands, or another store
// that holds it later would count them as its own.
void take_added_bytes(sq_parsed_store_t *ps, sq_cluster_t *cluster) {
    // Reading and clearing belong together: a second call for the same cluster then adds nothing
    // twice. That matters in store_with_data, which takes the bytes before the matcher runs
    // although the cluster may stay held and pass through check_in_slot later.
    uint64_t before = 0;
    uint64_t after = 0;
    sq_cluster_get_added_bytes(cluster, &before, &after);
    sq_cluster_clear_added_bytes(cluster);
    sq_operation_statistics_add(&ps->statistics, 0, before, after);
}

// Checks the cluster of `slot` in, first moving the bytes it counted into the store's
// operation statistics; the slot is emptied.
errstack_t *check_in_slot(sq_parsed_store_t *ps, log_t *log, sq_cluster_t **slot) {
    TL_ASSERT(slot != nullptr && *slot != nullptr, "Must not be NULL.");
    // The slot is emptied before the check-in is tried. If the check-in fails, no slot still
    // points at a cluster the store has given up.
    sq_cluster_t *cluster = *slot;
    *slot = nullptr;
    take_added_bytes(ps, cluster);
    return sq_cluster_view_check_in(view_of(ps), log, cluster, 0);
}

errstack_t *check_in_held(sq_parsed_store_t *ps, log_t *log) {
    errstack_t *error = nullptr;
    // A pass empties its slot even when the check-in fails, so the loop ends after at most three
    // passes. An error does not stop it: the remaining slots are still emptied, and the first
    // error is the one returned.
    for (sq_cluster_t **slot = held_slot(ps); slot != nullptr; slot = held_slot(ps))
        error = es_keep_first(error, check_in_slot(ps, log, slot));
    return error;
}

// The cluster held last (the slots are forgotten, not checked in: the matcher
// checked the given one in when it moved on).
void forget_slots(sq_parsed_store_t *ps) {
    ps->last_matched = nullptr;
    ps->writable = nullptr;
    ps->hash_match = nullptr;
}

// Makes `cluster`, already held in one of the slots, the only one of the three.
void hold_as(sq_parsed_store_t *ps, sq_cluster_t *cluster, sq_cluster_t **slot) {
    // Clearing comes first because `slot` may be the very slot that holds the cluster now; in the
    // other order the assignment would be wiped out.
    forget_slots(ps);
    *slot = cluster;
}

// Takes the chunklet's cycle lock; never waits for it while a cluster is held.
errstack_t *lock_cycle(sq_parsed_store_t *ps, log_t *log, const uint8_t *hash, sq_cycle_lock_t *lock) {
    // A held cluster is kept when the lock can be had at once. Otherwise the cluster is checked in
    // before the wait, since two stores could each be waiting for what the other holds. A caller
    // must therefore look at the slots again afterwards: a cluster held before the call may be
    // gone from them.
    if (held_slot(ps) != nullptr) {
        if (sq_index_try_lock_cycle(index_of(ps), hash, lock))
            return nullptr;
        errstack_t *error = check_in_held(ps, log);
        if (error != nullptr)
            return error;
    }
    return sq_index_lock_cycle(index_of(ps), log, hash, lock);
}

void unlock_cycle(sq_parsed_store_t *ps, log_t *log, sq_cycle_lock_t *lock) {
    // Testing the state lets callers unlock on their way out without knowing whether a deeper call
    // has released the lock already.
    if (sq_cycle_lock_is_locked(lock))
        sq_index_unlock_cycle(index_of(ps), log, lock);
}

// ---- Records --------------------------------------------------------------------------

// Appends a chunklet-list record at the current offset.
errstack_t *add_to_blob(sq_parsed_store_t *ps, log_t *log, uint32_t cluster, uint32_t pattern, const uint8_t *hash,
                        uint32_t length, uint32_t unfiltered, uint8_t flags) {
    // Offsets and ranges are counted in unfiltered bytes, the same unit in which advance moves the
    // offset. The test comes before the counters change, so a refused record leaves them as they
    // were.
    if (!sq_blob_range_is_free(ps->blob, ps->offset, unfiltered))
        return es_create(SQ_ERROR_UNSUPPORTED, "Store does not support overwriting data.");
    errstack_t *error = sq_blob_add_chunklet(ps->blob, ps->offset, cluster, pattern, hash, hash_width(ps), length,
                                             unfiltered, flags, log);
    if (error != nullptr)
        return error;
    if ((flags & SQ_BLOB_CHUNKLET_HOLE) != 0)
        ++ps->hole_records;
    if ((flags & SQ_BLOB_CHUNKLET_PATTERN) != 0)
        ++ps->pattern_records;
    if ((flags & SQ_BLOB_CHUNKLET_NEWLY_ADDED) != 0)
        ++ps->new_records;
    // Zero in lowest_cluster means that no cluster was seen yet, which works because cluster
    // number 0 is kept out here. For clusters 7, 3 and 9 in that order, lowest goes 7, 3, 3 and
    // highest 7, 7, 9. Pattern records name no cluster and leave the range alone.
    if (cluster != 0 && (flags & SQ_BLOB_CHUNKLET_PATTERN) == 0) {
        if (ps->lowest_cluster == 0 || cluster < ps->lowest_cluster)
            ps->lowest_cluster = cluster;
        if (cluster > ps->highest_cluster)
            ps->highest_cluster = cluster;
        // While the cluster is held, so that a liberate pass never updates its holds
        // between this reference and the filter learning of it.
        sq_chunklet_filter_add(sq_strathom_get_chunklet_filter(ps->store), hash, hash_width(ps), cluster);
    }
    return nullptr;
}

// Carries over the two flags that have the same meaning in both places. The pattern, newly-added
// and budget-limited flags depend on how the chunklet was stored, so store_pattern and
// add_chunklet add them.
uint8_t record_flags(const sq_parsed_chunklet *c) {
    uint8_t flags = 0;
    if ((c->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0)
        flags |= SQ_BLOB_CHUNKLET_META_DATA;
    if ((c->flags & SQ_PARSED_CHUNKLET_HOLE) != 0)
        flags |= SQ_BLOB_CHUNKLET_HOLE;
    return flags;
}

// Remembers one reference taken, for a release by cancel.
void note_reference(sq_parsed_store_t *ps, uint32_t cluster, const uint8_t *hash) {
    // One entry stands for count_of references, not for one, and a chunklet that occurs twice in
    // the BLOB gets two entries. Just the cluster number and the partial hash are kept, enough to
    // find the row again; the last argument is the entry's own position in the list, 0 for the
    // first.
    sq_sort_chunklet_t record{};
    sq_sort_chunklet_init(&record, cluster, sq_cycle_lock_partial_hash(hash), SQ_SORT_CHUNKLET_NO_SLOT,
                          array_get_length(ps->references));
    array_append(ps->references, &record);
}

// Meta-data chunklets are counted twice on purpose: once in the input figures, which cover
// everything, and once in the filtered figures, which are a part of them.
void count_input(sq_parsed_store_t *ps, log_t *log, uint64_t chunklets, uint64_t bytes, bool meta_data) {
    sq_statistics_add_2(stats(ps), log, SQ_STAT_INPUT_CHUNKLETS, static_cast<int64_t>(chunklets),
                        SQ_STAT_INPUT_BYTES, static_cast<int64_t>(bytes));
    if (meta_data)
        sq_statistics_add_2(stats(ps), log, SQ_STAT_FILTERED_CHUNKLETS, static_cast<int64_t>(chunklets),
                            SQ_STAT_FILTERED_BYTES, static_cast<int64_t>(bytes));
}

// ---- References ------------------------------------------------------------------------

// Stores a copy of a chunklet referenced DuplicateThreshold times in another cluster
// of its own (flag 0x10, reference count 1) with an index entry of its own.
errstack_t *store_duplicate(sq_parsed_store_t *ps, log_t *log, const std::vector<uint8_t> &data,
                            const sq_cluster_chunklet_entry_t &entry) {
    const uint8_t *hash = entry.hash.bytes;
    sq_cluster_t *target = nullptr;
    bool has = false;
    // The search is told not to match the hash, because the copy has to land in a cluster that
    // does not hold this chunklet; an answer that it does would defeat the duplicate, hence the
    // assertion.
    errstack_t *error = sq_cluster_view_get_store_cluster(view_of(ps), log, hash, false, &target, &has);
    if (error != nullptr)
        return error;
    TL_ASSERT(!has, "Shouldn't match a full hash.");
    if (sq_cluster_get_chunklet_count(target) > 0)
        sq_statistics_add(stats(ps), log, SQ_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    const bool meta = (entry.flags & SQ_CHUNKLET_FLAG_META_DATA) != 0;
    const uint32_t flags = SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED | (meta ? SQ_CHUNKLET_FLAG_META_DATA : 0u);
    const bool added = sq_cluster_add_stored(target, stats(ps), sq_strathom_get_compression_function(ps->store),
                                             data.data(), entry.stored_length, entry.input_length, hash, flags, 1,
                                             log);
    TL_ASSERT(added, "Couldn't add chunklet?");
    // The number is read while the cluster is held, and the cluster is checked in before the cycle
    // lock is waited for. Holding the cluster across that wait would break the rule that
    // lock_cycle keeps.
    const uint32_t number = sq_cluster_get_number(target);
    sq_cluster_t *slot = target;
    error = check_in_slot(ps, log, &slot);
    if (error != nullptr)
        return error;
    sq_cycle_lock_t lock{};
    error = sq_index_lock_cycle(index_of(ps), log, hash, &lock);
    if (error == nullptr)
        error = sq_index_insert(index_of(ps), log, &lock, number, hash);
    unlock_cycle(ps, log, &lock);
    if (error != nullptr)
        return error;
    sq_statistics_add_2(stats(ps), log, SQ_STAT_DUPLICATE_CHUNKLETS, 1, SQ_STAT_DUPLICATE_BYTES, entry.input_length);
    if (meta)
        sq_statistics_add_2(stats(ps), log, SQ_STAT_FILTERED_CHUNKLETS, 1, SQ_STAT_FILTERED_BYTES,
                            entry.input_length);
    return nullptr;
}

// Adds the store's references to row `row` of the held `cluster`. `*cluster` becomes
// NULL when a duplicate copy was made (the cluster is then checked in).
errstack_t *add_reference(sq_parsed_store_t *ps, log_t *log, sq_cluster_t **cluster, uint32_t row) {
    // With reference counting off, a row is just marked as referenced with a count of 1, however
    // often it is met; release_references mirrors this by setting 0 instead of subtracting.
    const uint64_t count = count_of(ps);
    const bool counting = setting(ps, SQ_SETTINGS_REFERENCE_COUNTING) == 1;
    uint32_t references = 1;
    if (counting)
        references = sq_cluster_increment_reference_count(*cluster, stats(ps), log, row, static_cast<uint32_t>(count));
    else
        sq_cluster_set_reference_count(*cluster, stats(ps), log, row, 1);
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(*cluster, row, &entry);
    note_reference(ps, sq_cluster_get_number(*cluster), entry.hash.bytes);
    count_input(ps, log, count, count * entry.input_length, (entry.flags & SQ_CHUNKLET_FLAG_META_DATA) != 0);

    // With a threshold of 100 and one reference per store, a count of 99 does nothing, and 100
    // sets the reverify flag on the row and makes one copy. At 101 the flag read into `entry`
    // stops a second copy. A threshold of 0 turns copies off, and corrupt rows are not copied.
    const auto threshold = static_cast<uint64_t>(setting(ps, SQ_SETTINGS_DUPLICATE_THRESHOLD));
    if (!counting || threshold == 0 || references < threshold ||
        (entry.flags & (SQ_CHUNKLET_FLAG_REVERIFY | SQ_CHUNKLET_FLAG_CORRUPT)) != 0)
        return nullptr;
    sq_cluster_set_chunklet_flags(*cluster, row, SQ_CHUNKLET_FLAG_REVERIFY, true);
    // Reading the chunklet's bytes needs the complete cluster, while a match may have been made on
    // less. The row is looked up again by partial hash afterwards instead of trusting the old row
    // number, and if it is no longer found there is simply no copy.
    errstack_t *error = sq_cluster_is_complete(*cluster)
                            ? nullptr
                            : sq_cluster_view_complete_cluster(view_of(ps), log, *cluster);
    if (error != nullptr)
        return error;
    const uint32_t again = sq_cluster_find_partial_hash(*cluster, sq_cycle_lock_partial_hash(entry.hash.bytes));
    if (again == SQ_CLUSTER_NOT_FOUND)
        return nullptr;
    sq_cluster_get_chunklet(*cluster, again, &entry);
    std::vector<uint8_t> data(entry.stored_length + 64);
    sq_cluster_context_t *context = sq_cluster_context_create(sq_strathom_get_settings(ps->store));
    error = sq_cluster_get_chunklet_data(*cluster, log, context, again, data.data(), data.size());
    sq_cluster_context_destroy(context);
    if (error != nullptr)
        return error;
    // The bytes are in `data` by now, so the cluster can go. It has to: store_duplicate takes out
    // another cluster, and a store holds one at a time. The NULL left in `*cluster` tells the
    // caller that its pointer is used up.
    sq_cluster_t **slot = held_slot(ps);
    TL_ASSERT(slot != nullptr && *slot == *cluster, "Passed incorrect cluster/record.");
    *cluster = nullptr;
    error = check_in_slot(ps, log, slot);
    if (error != nullptr)
        return error;
    return store_duplicate(ps, log, data, entry);
}

// The chunklet is held in `cluster` (one of the slots) at `row`: record it and
// reference it. The cluster becomes the last-matched slot.
errstack_t *reference_match(sq_parsed_store_t *ps, log_t *log, sq_parsed_chunklet *c, sq_cluster_t *cluster,
                            uint32_t row) {
    TL_ASSERT(sq_parsed_chunklet_get_hash_width(c) == hash_width(ps), "Hash width conflict.");
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, row, &entry);
    TL_ASSERT(std::memcmp(entry.hash.bytes, c->hash.bytes, hash_width(ps)) == 0, "Passed incorrect cluster/record.");
    // Read now because add_reference may check the cluster in when it makes a duplicate copy;
    // after that the number is all that may be used, as the budget note at the end does.
    const uint32_t number = sq_cluster_get_number(cluster);
    sq_cluster_t **slot = held_slot(ps);
    TL_ASSERT(slot != nullptr && *slot == cluster, "Passed incorrect cluster/record.");
    // Holding the cluster as last matched makes the next chunklet try it first. Runs of duplicate
    // data tend to lie together in a cluster, so this saves searches and check-outs.
    hold_as(ps, cluster, &ps->last_matched);
    // The record is written before the reference is taken. If the range is occupied already, the
    // operation fails here with no reference on the row that would have to be given back.
    errstack_t *error =
        add_to_blob(ps, log, number, 0, c->hash.bytes, entry.stored_length, c->unfiltered_length, record_flags(c));
    if (error == nullptr) {
        // A chunklet offered by hash alone may come with length 0, meaning unknown. It learns its
        // length from the row, and as the caller's own object is changed, the caller sees it too.
        if (c->length == 0)
            c->length = entry.stored_length;
        sq_operation_statistics_add(&ps->statistics, count_of(ps) * c->input_length, 0, 0);
        sq_cluster_t *held = cluster;
        error = add_reference(ps, log, &held, row);
    }
    sq_blob_budget_note_cluster(ps->budget, number);
    return error;
}

// ---- New chunklets ------------------------------------------------------------------------

uint32_t stored_size(const sq_parsed_chunklet *c) {
    // The bytes the chunklet takes up in a cluster: a chunklet of 65536 bytes that arrives
    // compressed to 20000 needs room for 20000.
    return (c->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? c->compressed_length : c->length;
}

bool has_room(sq_cluster_t *cluster, const sq_parsed_chunklet *c) {
    // A cluster with an equal partial hash counts as having no room, even if the full hashes
    // differ. Later steps such as release_references find rows by partial hash alone and could not
    // tell two such rows apart.
    return sq_cluster_find_partial_hash(cluster, sq_cycle_lock_partial_hash(c->hash.bytes)) == SQ_CLUSTER_NOT_FOUND &&
           sq_cluster_can_add(cluster, c->hash.bytes, stored_size(c));
}

// Gives a writable cluster back: plainly while it is reusable, else retired.
errstack_t *give_back(sq_parsed_store_t *ps, log_t *log, sq_cluster_t **slot) {
    if (sq_cluster_is_reusable(*slot))
        return check_in_slot(ps, log, slot);
    sq_cluster_t *cluster = *slot;
    *slot = nullptr;
    return sq_cluster_view_release_cluster(view_of(ps), log, cluster);
}

// Confirms that row `row` of `cluster` holds this chunklet: the length, and with
// check data the bytes.
errstack_t *confirm(sq_parsed_store_t *ps, log_t *log, const sq_parsed_chunklet *c, sq_cluster_t *cluster,
                    uint32_t row, bool *confirmed) {
    *confirmed = false;
    // An unconfirmed row is no error: `*confirmed` stays false and the caller looks elsewhere or
    // stores the chunklet anew. An error is returned just when the row's data could not be read or
    // compared.
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, row, &entry);
    // Corrupt rows must not gain references from new data. STORE_1 is the flag cluster_flags gives
    // to chunklets whose hash collided, so an equal hash proves nothing for such a row.
    if ((entry.flags & (SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_STORE_1)) != 0)
        return nullptr;
    // A chunklet length of 0 means that the length is unknown, and the hash then has to do on its
    // own.
    if (c->length != 0 && entry.stored_length != c->length)
        return nullptr;
    if (!ps->options.check_data || c->data == nullptr) {
        *confirmed = true;
        return nullptr;
    }
    std::vector<uint8_t> data(entry.stored_length + 64);
    sq_cluster_context_t *context = sq_cluster_context_create(sq_strathom_get_settings(ps->store));
    errstack_t *error = sq_cluster_get_chunklet_data(cluster, log, context, row, data.data(), data.size());
    sq_cluster_context_destroy(context);
    if (error == nullptr)
        error = sq_parsed_chunklet_compare(c, data.data(), confirmed);
    return error;
}

// Takes the cycle lock again after a writable cluster was found without it, never
// waiting while the cluster is held. `*cluster` may come back NULL (try again).
errstack_t *relock(sq_parsed_store_t *ps, log_t *log, const uint8_t *hash, sq_cycle_lock_t *lock) {
    if (sq_index_try_lock_cycle(index_of(ps), hash, lock))
        return nullptr;
    // Reached when the lock is busy. The cluster is given up, the lock is waited for, and the
    // cluster is taken out again by its number, so the number must be read before the slot is
    // emptied. Others may have filled or changed the cluster in between, which is why get_writable
    // examines it afresh after this call.
    const uint32_t number = sq_cluster_get_number(ps->writable);
    errstack_t *error = check_in_slot(ps, log, &ps->writable);
    if (error == nullptr)
        error = sq_index_lock_cycle(index_of(ps), log, hash, lock);
    TL_ASSERT(error == nullptr || !sq_cycle_lock_is_locked(lock), "This should not fail.");
    if (error == nullptr)
        error = sq_cluster_view_check_out(view_of(ps), log, number, SQ_CLUSTER_CACHE_COMPLETE, &ps->writable);
    return error;
}

// A cluster offered for reuse first gives back the space of its chunklets that nothing
// references any more, when the store compacts and the counts can be trusted (the
// compaction checks it in and drops the rows' index entries; no cycle lock is held
// here). It is then taken out again by number; NULL in the slot means it went.
errstack_t *compact_on_reuse(sq_parsed_store_t *ps, log_t *log) {
    sq_cluster_t *cluster = ps->writable;
    // Three conditions leave the cluster as it is, still held in the slot: the store does not
    // compact, no row is unreferenced, or the cluster does not allow its space to be reclaimed.
    if (!ps->compact || sq_cluster_get_unreferenced_count(cluster) == 0 || !sq_cluster_reclaim_allowed(cluster))
        return nullptr;
    sq_statistics_add(stats(ps), log, SQ_STAT_CLUSTER_COMPACTED_REUSE_COUNT, 1);
    const uint32_t number = sq_cluster_get_number(cluster);
    // Emptied before the compaction, which checks the cluster in itself; a pointer left here would
    // have the store check in the same cluster a second time.
    ps->writable = nullptr;
    errstack_t *error = sq_compact_checked_out_cluster(ps->store, view_of(ps), cluster, nullptr, nullptr, log, 0);
    if (error != nullptr)
        return error;
    return sq_cluster_view_check_out(view_of(ps), log, number, SQ_CLUSTER_CACHE_COMPLETE, &ps->writable);
}

// A writable cluster for the chunklet in the writable slot; `*found`: it holds the
// hash already (only with `match`).
errstack_t *get_writable(sq_parsed_store_t *ps, log_t *log, const sq_parsed_chunklet *c, bool match,
                         sq_cycle_lock_t *lock, bool *insert_at_lookup, bool *found) {
    *found = false;
    errstack_t *error = nullptr;
    // Remembered because release_lock changes the lock's state. It tells the later steps that the
    // caller came with the lock and expects it back.
    const bool had_lock = lock != nullptr && sq_cycle_lock_is_locked(lock);
    // Checking a cluster in may wait for the cluster queue to take its body: never with
    // the cycle lock held, which every stream storing a chunklet of that cycle needs.
    // A new writable cluster is looked for without it in any case; it is taken again
    // once the cluster is found.
    auto release_lock = [&] {
        if (lock != nullptr && sq_cycle_lock_is_locked(lock)) {
            // An insert at the looked-up place relies on the lock having been held since the
            // lookup. Once it is released, others may change the cycle, so the plain insert, which
            // searches again, has to be used.
            unlock_cycle(ps, log, lock);
            *insert_at_lookup = false;
        }
    };
    // The number outlives the slot: after a match moved the store to another cluster, the cluster
    // being filled is remembered here and taken out again. New chunklets of one BLOB thus go on
    // landing in the same cluster instead of opening another after each match.
    if (ps->writable_number != 0) {
        if (ps->writable == nullptr) {
            error = check_in_held(ps, log);
            if (error == nullptr)
                error = sq_cluster_view_check_out(view_of(ps), log, ps->writable_number, SQ_CLUSTER_CACHE_COMPLETE,
                                                  &ps->writable);
            if (error != nullptr)
                return error;
        }
        if (ps->writable != nullptr && has_room(ps->writable, c))
            return nullptr;
        if (ps->writable != nullptr) {
            release_lock();
            error = give_back(ps, log, &ps->writable);
        }
        // Reached when the remembered cluster is gone, has no space left, or holds an equal
        // partial hash. Forgetting its number, even on an error, keeps the next chunklet from
        // trying it again and sends this one into the loop below.
        ps->writable_number = 0;
        if (error != nullptr)
            return error;
    }
    // A hash already present in the offered cluster counts as a match just when hashes decide.
    // With check_data, or when add_chunklet calls a second time, the cluster is wanted as space
    // alone; one that holds the hash then fails has_room and is passed over.
    const bool look = match && !ps->options.check_data;
    uint32_t passes = 0;
    // A pass gives up the lock and any held cluster, asks the view for a cluster, compacts it,
    // takes the lock again and then judges the cluster. Any step may lose the cluster, and the
    // pass is then repeated. The bound turns an endless run of unusable offers into an assertion.
    while (ps->writable == nullptr) {
        TL_ASSERT(++passes < 100000, "No writable cluster found.");
        release_lock();
        error = check_in_held(ps, log);
        if (error != nullptr)
            return error;
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        error = sq_cluster_view_get_store_cluster(view_of(ps), log, c->hash.bytes, look, &cluster, &has);
        if (error != nullptr) {
            TL_ASSERT(cluster == nullptr, "Cluster must be NULL on failed checkout.");
            // A caller that came with the lock gets it back on this failure too. add_chunklet
            // returns at once, and the unlock_cycle at the end of its callers releases it.
            if (had_lock)
                error = es_keep_first(error, sq_index_lock_cycle(index_of(ps), log, c->hash.bytes, lock));
            return error;
        }
        ps->writable = cluster;
        error = compact_on_reuse(ps, log);
        if (error != nullptr) {
            if (had_lock)
                error = es_keep_first(error, sq_index_lock_cycle(index_of(ps), log, c->hash.bytes, lock));
            return error;
        }
        if (ps->writable == nullptr)
            continue;
        if (had_lock) {
            error = relock(ps, log, c->hash.bytes, lock);
            if (error != nullptr)
                return error;
            if (ps->writable == nullptr)
                continue;
        }
        // The view's own answer is not used, since the cluster may have been out of the store's
        // hands during the compaction or the relock. Its rows are searched again now that it is
        // held for good.
        has = look && sq_cluster_find_chunklet(ps->writable, c->hash.bytes) != SQ_CLUSTER_NOT_FOUND;
        // A cluster that holds the hash is kept even when it is full or no longer reusable: the
        // chunklet will be referenced there, and nothing is added.
        if (!has && (!sq_cluster_is_reusable(ps->writable) || !has_room(ps->writable, c))) {
            // Retired, so that the view does not offer it again for this chunklet.
            sq_cluster_t *retired = ps->writable;
            ps->writable = nullptr;
            release_lock();
            error = sq_cluster_view_release_cluster(view_of(ps), log, retired);
            if (error != nullptr)
                return error;
            continue;
        }
        *found = has;
        if (sq_cluster_get_chunklet_count(ps->writable) > 0)
            sq_statistics_add(stats(ps), log, SQ_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    }
    ps->writable_number = sq_cluster_get_number(ps->writable);
    return nullptr;
}

uint32_t cluster_flags(const sq_parsed_store_t *ps, const sq_parsed_chunklet *c, bool not_indexed,
                       bool budget_limited) {
    uint32_t flags = 0;
    if ((c->flags & kCollided) != 0)
        flags |= SQ_CHUNKLET_FLAG_STORE_1;
    if ((c->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0)
        flags |= SQ_CHUNKLET_FLAG_COMPRESSED;
    if ((c->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0)
        flags |= SQ_CHUNKLET_FLAG_META_DATA;
    // Marks rows stored plain merely because compression was turned off. A chunklet already
    // compressed, or known to be incompressible, lost nothing by that and does not get the flag.
    if (ps->skip_compression && (c->flags & (SQ_PARSED_CHUNKLET_COMPRESSED | SQ_PARSED_CHUNKLET_INCOMPRESSIBLE)) == 0)
        flags |= SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION;
    if (not_indexed)
        flags |= SQ_CHUNKLET_FLAG_NOT_INDEXED;
    // Without deduplication the row is also flagged as not indexed, whatever the caller passed,
    // because such chunklets are added without an index entry.
    if (ps->options.skip_deduplication)
        flags |= SQ_CHUNKLET_FLAG_DEDUPE | SQ_CHUNKLET_FLAG_NOT_INDEXED;
    if (budget_limited)
        flags |= SQ_CHUNKLET_FLAG_BUDGET_LIMITED;
    if (ps->options.source_flag)
        flags |= SQ_CHUNKLET_FLAG_STORE_4000;
    if ((c->flags & SQ_PARSED_CHUNKLET_INCOMPRESSIBLE) != 0)
        flags |= SQ_CHUNKLET_FLAG_INCOMPRESSIBLE;
    return flags;
}

// Adds the chunklet as new. With `lock` locked the partial hash is inserted under it
// (unless `not_indexed`); the lock is released on the way out.
errstack_t *add_chunklet(sq_parsed_store_t *ps, log_t *log, sq_cycle_lock_t *lock, bool insert_at_lookup,
                         bool not_indexed, bool budget_limited, bool quiet, sq_parsed_chunklet *c) {
    bool found = false;
    errstack_t *error = get_writable(ps, log, c, true, lock, &insert_at_lookup, &found);
    if (error != nullptr)
        return error;
    // The offered cluster turned out to hold the hash. This can happen although the matcher found
    // nothing, since the matcher looks just in the sources it was given and another store may have
    // added the chunklet meanwhile.
    if (found) {
        const uint32_t row = sq_cluster_find_chunklet(ps->writable, c->hash.bytes);
        TL_ASSERT(row != SQ_CLUSTER_NOT_FOUND, "We just found this chunklet, where is it?");
        bool confirmed = false;
        error = confirm(ps, log, c, ps->writable, row, &confirmed);
        if (error != nullptr)
            return error;
        if (confirmed) {
            if (!quiet)
                log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                                    "Cluster %u already contains the chunklet %s we are trying to add. Matching "
                                    "chunklet instead.",
                                    ps->writable_number, hex(c->hash.bytes, hash_width(ps)).text);
            // The lock must go before the reference is taken. reference_match can end in
            // store_duplicate, which waits for the cycle lock of this same hash and would wait for
            // its own store.
            unlock_cycle(ps, log, lock);
            return reference_match(ps, log, c, ps->writable, row);
        }
        error = check_in_slot(ps, log, &ps->writable);
        // Zeroed so that the second search does not take this same cluster out again. That search
        // runs with `match` off, because the row with this hash was examined and does not hold
        // this chunklet.
        ps->writable_number = 0;
        if (error == nullptr)
            error = get_writable(ps, log, c, false, lock, &insert_at_lookup, &found);
        if (error != nullptr)
            return error;
        TL_ASSERT(!found, "Shouldn't match a full hash.");
    }
    sq_cluster_t *cluster = ps->writable;
    const uint32_t number = ps->writable_number;
    // From here the order is index entry, BLOB record, cluster row, noted reference. The first two
    // can fail and return before the row exists; between adding the row and noting its reference
    // nothing can return, so a cancel knows of each row added here.
    if (!not_indexed) {
        TL_ASSERT(sq_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
        error = insert_at_lookup ? sq_index_insert_at_lookup(index_of(ps), log, lock, number, c->hash.bytes)
                                 : sq_index_insert(index_of(ps), log, lock, number, c->hash.bytes);
    }
    // The lock protects the index insert alone. Letting go of it here keeps other streams on this
    // cycle from waiting while the data is compressed or copied into the cluster.
    if (lock != nullptr)
        unlock_cycle(ps, log, lock);
    if (error != nullptr)
        return error;
    uint8_t flags = record_flags(c) | SQ_BLOB_CHUNKLET_NEWLY_ADDED;
    if (budget_limited) {
        flags |= SQ_BLOB_CHUNKLET_BUDGET_LIMITED;
        ps->budget_limited = true;
    }
    error = add_to_blob(ps, log, number, 0, c->hash.bytes, c->length, c->unfiltered_length, flags);
    if (error != nullptr)
        return error;
    const uint64_t count = count_of(ps);
    sq_operation_statistics_add(&ps->statistics, count * c->input_length, 0, 0);
    const uint32_t cflags = cluster_flags(ps, c, not_indexed || ps->options.skip_deduplication, budget_limited);
    bool added = false;
    // Data that arrives compressed is copied as it is, with both its lengths; other data is handed
    // over plain together with the store's compression function.
    if ((c->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0) {
        TL_ASSERT((c->flags & SQ_PARSED_CHUNKLET_INCOMPRESSIBLE) == 0, "Compressed chunklet flagged as incompressible.");
        added = sq_cluster_add_compressed(cluster, stats(ps), c->data, c->length, c->input_length,
                                          c->compressed_length, c->hash.bytes, cflags, static_cast<uint32_t>(count),
                                          log);
    } else {
        added = sq_cluster_add_stored(cluster, stats(ps), sq_strathom_get_compression_function(ps->store), c->data,
                                      c->length, c->input_length, c->hash.bytes, cflags, static_cast<uint32_t>(count),
                                      log);
    }
    // get_writable tested the room, and the cluster has been held since, so a refusal here means
    // that a rule was broken and is not an ordinary failure.
    TL_ASSERT(added, "Couldn't add chunklet?");
    note_reference(ps, number, c->hash.bytes);
    hold_as(ps, cluster, &ps->writable);
    sq_blob_budget_note_cluster(ps->budget, number);
    count_input(ps, log, count, count * c->input_length, (c->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0);
    if (budget_limited)
        sq_statistics_add_2(stats(ps), log, SQ_STAT_BUDGET_LIMITED_CHUNKLETS, 1, SQ_STAT_BUDGET_LIMITED_BYTES,
                            c->input_length);
    return nullptr;
}

// ---- Operations on one chunklet -------------------------------------------------------------

// Sources of the full match: everything, or the held cluster alone without deduplication.
uint32_t full_sources(const sq_parsed_store_t *ps, bool) {
    return ps->options.skip_deduplication ? SQ_MATCH_SOURCE_LAST_CLUSTER : 0xFu;
}

// The shallow match: the held cluster and one probe, of the cluster cache index for
// hashes the index does not hold.
uint32_t shallow_sources(const sq_parsed_store_t *, bool not_indexed) {
    return SQ_MATCH_SOURCE_LAST_CLUSTER | (not_indexed ? SQ_MATCH_SOURCE_CLUSTER_CACHE : SQ_MATCH_SOURCE_INDEX);
}

// Takes the cluster a flush checked in back out, so that a duplicate run goes on
// matching there. Chunklets the index does not sample are found only in the held
// cluster: without it they would be stored anew after every flush. A cluster that
// cannot be had is only a lost hint; the match looks everywhere else.
void resume_matched(sq_parsed_store_t *ps, log_t *log) {
    const uint32_t number = ps->resume_number;
    // Cleared at once, so that a remembered number is tried a single time, even when the check-out
    // fails or another cluster is held already.
    ps->resume_number = 0;
    if (number == 0 || held_slot(ps) != nullptr)
        return;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view_of(ps), log, number, 0, &cluster);
    if (error != nullptr) {
        drop(error);
        return;
    }
    ps->last_matched = cluster;
}

errstack_t *store_with_data(sq_parsed_store_t *ps, log_t *log, sq_parsed_chunklet *c,
                            uint32_t (*sources_of)(const sq_parsed_store_t *, bool)) {
    const bool not_indexed = ps->options.skip_deduplication || sq_index_skips_hash(index_of(ps), c->hash.bytes);
    const uint32_t sources = sources_of(ps, not_indexed);
    errstack_t *error = nullptr;
    // The matcher starts from a single given cluster, the last matched or the writable one. A
    // cluster left over from a hash match is not passed to it and is checked in first.
    if (ps->hash_match != nullptr)
        error = check_in_slot(ps, log, &ps->hash_match);
    if (error != nullptr)
        return error;
    resume_matched(ps, log);
    sq_cluster_t *given = ps->last_matched != nullptr ? ps->last_matched : ps->writable;
    // The matcher checks the given cluster in itself when it moves on.
    if (given != nullptr)
        take_added_bytes(ps, given);
    sq_cluster_t *cluster = given;
    sq_cycle_lock_t lock{};
    sq_chunklet_match_result_t result{};
    // A chunklet whose hash is known to collide can be matched by its bytes alone, so the flag
    // forces a comparison even when the store does not check data.
    const bool compare = (c->flags & kCollided) != 0 || ps->options.check_data;
    error = sq_chunklet_matcher_match_parsed(ps->store, view_of(ps), log, ps->budget, ps->candidates, c, compare,
                                             sources, &lock, &cluster, &result);
    // The pointer differs when the matcher moved on and has checked the given cluster in. The
    // slots are brought into line before the error is looked at; otherwise a failed match would
    // leave a slot pointing to a cluster no longer held. `cluster` may be NULL here, which means
    // that nothing is held.
    if (cluster != given) {
        forget_slots(ps);
        ps->last_matched = cluster;
    }
    if (error == nullptr) {
        if (result.found) {
            // Released before the reference is taken, as in add_chunklet: making a duplicate copy
            // takes the lock of the same hash again.
            unlock_cycle(ps, log, &lock);
            error = reference_match(ps, log, c, cluster, static_cast<uint32_t>(result.entry));
        } else if (ps->options.skip_deduplication) {
            error = add_chunklet(ps, log, nullptr, false, true, false, true, c);
        } else {
            // The flag stays on the caller's chunklet. The row added below then gets the STORE_1
            // flag, which keeps confirm from matching it by hash later.
            if (result.collision)
                c->flags |= kCollided;
            if (sq_cycle_lock_is_locked(&lock)) {
                // The matcher has come back with the cycle still locked, so the insert can use the
                // place it looked up, provided the deep source was among those searched. In the
                // next branch the lock is taken here without a lookup, and the plain insert is
                // used.
                error = add_chunklet(ps, log, &lock, (sources & SQ_MATCH_SOURCE_DEEP) != 0, not_indexed,
                                     result.unavailable, false, c);
            } else if (!not_indexed) {
                error = lock_cycle(ps, log, c->hash.bytes, &lock);
                if (error == nullptr)
                    error = add_chunklet(ps, log, &lock, false, false, result.unavailable, false, c);
            } else {
                // A chunklet that the index does not sample gets no index entry and so needs no
                // cycle lock.
                error = add_chunklet(ps, log, nullptr, false, true, result.unavailable, false, c);
            }
        }
    }
    // Catches the paths that end with the lock still held, such as a failed search for a writable
    // cluster; elsewhere it finds the lock released and does nothing.
    unlock_cycle(ps, log, &lock);
    return error;
}

errstack_t *store_pattern(sq_parsed_store_t *ps, log_t *log, const sq_parsed_chunklet *c) {
    TL_ASSERT(ps->full_hash && !ps->options.check_data, "Can't store pattern chunklets when not storing complete hash.");
    TL_ASSERT((c->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0, "Not a pattern chunklet.");
    const auto flags = static_cast<uint8_t>(SQ_BLOB_CHUNKLET_PATTERN | record_flags(c));
    // A pattern chunklet lives entirely in its record, which carries the pattern word and cluster
    // number 0. No cluster is touched and no reference is noted, so a cancel has nothing to give
    // back for it.
    errstack_t *error =
        add_to_blob(ps, log, 0, c->pattern_word, c->hash.bytes, c->length, c->unfiltered_length, flags);
    if (error != nullptr)
        return error;
    const uint64_t count = count_of(ps);
    sq_operation_statistics_add(&ps->statistics, count * c->input_length, 0, 0);
    sq_statistics_add_2(stats(ps), log, SQ_STAT_INPUT_CHUNKLETS, static_cast<int64_t>(count), SQ_STAT_INPUT_BYTES,
                        static_cast<int64_t>(count * c->length));
    return nullptr;
}

// Hard termination: writes what is stored as a "Cancelled" BLOB and returns 10017.
errstack_t *hard_cancel(sq_parsed_store_t *ps, log_t *log) {
    errstack_t *error = check_in_held(ps, log);
    if (error == nullptr)
        error = sq_cluster_view_write_modified(view_of(ps), log);
    if (error == nullptr) {
        // The saved BLOB is marked cancelled and no longer partial. Errors on this path are
        // dropped, since the caller gets the cancelled error in any case.
        sq_blob_set_flag(ps->blob, log, SQ_BLOB_FLAG_CANCELLED, true);
        sq_blob_set_flag(ps->blob, log, SQ_BLOB_FLAG_PARTIAL, false);
        drop(sq_blob_save(ps->blob, log));
    }
    drop(error);
    // Makes a later cancel return at once and chunklet_operation skip its rollback, so the
    // references taken are not released on this path.
    ps->done = true;
    error = es_create(SQ_ERROR_CANCELLED, "Internal reference #B78A38F3.");
    es_push(error, "Hard terminating, operation cancelled.");
    return error;
}

// Termination and limit checks, once per MiB of chunklet data through the store object.
errstack_t *pace_checks(sq_parsed_store_t *ps, log_t *log, uint64_t length) {
    // Asked on each call, ahead of the byte counter, so that hard termination does not wait for
    // the next round of checks.
    if (ms_is_hard_terminating())
        return hard_cancel(ps, log);
    std::atomic<uint64_t> &counter = ps->store->store_check_bytes;
    // The counter belongs to the store object, so parallel stores on it share one pace. With a
    // limit of 1 MiB and chunklets of 64 KiB, sixteen calls raise it from 0 to 1 MiB; the
    // seventeenth runs the checks and starts it again at 64 KiB. Relaxed updates may lose a few
    // bytes, which merely shifts the moment of a check.
    if (counter.load(std::memory_order_relaxed) < SQ_STORE_PARSED_CHECK_BYTES) {
        counter.fetch_add(length, std::memory_order_relaxed);
        return nullptr;
    }
    counter.store(length, std::memory_order_relaxed);
    if (ms_is_soft_terminating()) {
        errstack_t *error = es_create(SQ_ERROR_CANCELLED, "Internal reference #1FD3315D.");
        es_push(error, "Soft terminating, operation cancelled.");
        return error;
    }
    // The statistics file is saved by the store's flush and close; nothing to do here yet.
    return sq_strathom_check_disk_limit(ps->store, log);
}

bool ends_store(int32_t code) {
    // The last test takes in every code numbered from the disk limit to cancelled. A new error
    // code given a number in that range would end stores as well.
    return code == SQ_ERROR_CORRUPT || code == SQ_ERROR_FILE_IO || code == SQ_ERROR_SHARED_MEMORY_CHANGED ||
           (code >= SQ_ERROR_DISK_LIMIT && code <= SQ_ERROR_CANCELLED);
}

// A failed operation: codes that end a store cancel it first; the error flag is set.
void rollback(sq_parsed_store_t *ps, log_t *log, errstack_t *error) {
    TL_ASSERT(error != nullptr, "Rollback should only be called in error.");
    // The cancel's own error is dropped so that the caller sees the cause. For the other codes
    // just the error flag is set: the references stay noted, and the caller has to cancel the
    // store to give them back.
    if (!ps->done && ends_store(es_get_code(error)))
        drop(sq_store_parsed_cancel(ps, log));
    ps->error = true;
}

// The common frame of every chunklet operation.
template <typename Work>
errstack_t *chunklet_operation(sq_parsed_store_t *ps, log_t *log, sq_parsed_chunklet *c, uint64_t length, Work work) {
    // Runs the gate, the pace checks and then the work, and handles their errors in one place.
    // `work` moves the offset itself and does so after success alone, so a failed chunklet leaves
    // the offset where it was.
    assert_storing(ps);
    if ((c->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0)
        ps->filtered = true;
    errstack_t *error = pace_checks(ps, log, length);
    if (error == nullptr)
        error = work();
    if (error == nullptr)
        return nullptr;
    if (ps->done) {  // hard cancel
        ps->error = true;
        return error;
    }
    es_push(error, "Error storing BLOB.");
    rollback(ps, log, error);
    return error;
}

void advance(sq_parsed_store_t *ps, const sq_parsed_chunklet *c) {
    // The length is the highest end reached, not a sum. Storing 100 bytes at 0 and 50 at 500 gives
    // 550; going back to 100 and storing 50 there moves the offset to 150 and leaves the length at
    // 550.
    ps->offset += c->unfiltered_length;
    if (ps->offset > ps->length)
        ps->length = ps->offset;
    sq_blob_budget_add_bytes(ps->budget, c->unfiltered_length);
}

// ---- Release of the references taken ---------------------------------------------------------

// Drops the store's reference count from every chunklet it referenced, one cluster
// check-out per cluster. A chunklet no longer in its cluster is logged and skipped.
errstack_t *release_references(sq_parsed_store_t *ps, log_t *log) {
    // Sorting brings the entries of one cluster together, which is what lets the loop keep a
    // cluster out until the number changes.
    sq_sort_chunklets_by_slot_cluster_hash(ps->references);
    const uint64_t count = count_of(ps);
    const bool counting = setting(ps, SQ_SETTINGS_REFERENCE_COUNTING) == 1;
    errstack_t *error = nullptr;
    sq_cluster_t *cluster = nullptr;
    const uwide total = array_get_length(ps->references);
    for (uwide i = 0; i < total && error == nullptr; ++i) {
        const auto *record = static_cast<const sq_sort_chunklet_t *>(array_get(ps->references, i));
        if (cluster != nullptr && sq_cluster_get_number(cluster) != record->cluster) {
            error = sq_cluster_view_check_in(view_of(ps), log, cluster, 0);
            cluster = nullptr;
        }
        if (error == nullptr && cluster == nullptr)
            error = sq_cluster_view_check_out(view_of(ps), log, record->cluster, 0, &cluster);
        if (error != nullptr)
            break;
        // The cluster no longer exists, so there is nothing to give back. The next entry with the
        // same number tries the check-out again.
        if (cluster == nullptr)
            continue;
        const uint32_t row = sq_cluster_find_partial_hash(cluster, record->partial_hash);
        if (row == SQ_CLUSTER_NOT_FOUND) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster %u does not contain chunklet with partial hash %llx.", record->cluster,
                                static_cast<unsigned long long>(record->partial_hash));
            continue;
        }
        // One entry gives back the whole count. A store with a count of 2 that met a chunklet
        // three times has three entries and takes off 3 times 2, or 6, just what add_reference
        // added.
        if (counting)
            sq_cluster_decrement_reference_count(log, cluster, stats(ps), row, static_cast<uint32_t>(count), nullptr,
                                                 nullptr);
        else
            sq_cluster_set_reference_count(cluster, stats(ps), log, row, 0);
    }
    // The loop checks a cluster in when it meets another number, so the last one is still held
    // here, also when the loop was left early.
    if (cluster != nullptr)
        error = es_keep_first(error, sq_cluster_view_check_in(view_of(ps), log, cluster, 0));
    // The entries go when all of them were handled, so that they cannot be given back twice. The
    // modified clusters are written either way, since rows changed before a failure count too.
    if (error == nullptr)
        array_clear(ps->references);
    return es_keep_first(error, sq_cluster_view_write_modified(view_of(ps), log));
}

// Gives the references back through the BLOB's own chunklet list, as a delete does.
errstack_t *cancel_through_delete(sq_parsed_store_t *ps, log_t *log) {
    const auto count = static_cast<uint32_t>(count_of(ps));
    errstack_t *error = sq_delete_cancel_store(ps->store, view_of(ps), sq_transaction_get_session_journal(ps->transaction),
                                               ps->transaction, ps->blob, count, count, ps->options.skip_compaction,
                                               false, log);
    // The delete has given the references back by way of the chunklet list; the noted entries
    // describe the same ones and must not be released again.
    if (error == nullptr)
        array_clear(ps->references);
    return error;
}

void free_blob(sq_parsed_store_t *ps) {
    // May run more than once: after a finish or a cancel, destroy finds NULL here and does
    // nothing. The filter is told before the BLOB is destroyed because it is handed the BLOB
    // itself.
    if (ps->blob != nullptr) {
        sq_chunklet_filter_end_blob(sq_strathom_get_chunklet_filter(ps->store), ps->blob);
        sq_blob_destroy(ps->blob);
    }
    ps->blob = nullptr;
}

}  // namespace

// ---- Life --------------------------------------------------------------------------------

void sq_store_parsed_check(const sq_parsed_store_t *store) {
    TL_ASSERT(store != nullptr, "Parsed store is NULL.");
    TL_ASSERT(store->magic1 == SQ_PARSED_STORE_MAGIC1, "Mag1.");
    TL_ASSERT(store->magic2 == SQ_PARSED_STORE_MAGIC2, "Mag2.");
}

// Builds the store's state without beginning an operation on the transaction;
// sq_store_parsed_start does that first. The steps that can fail come before the state is
// allocated, so an error return leaves `*out` NULL and nothing to clean up.
errstack_t *sq_store_parsed_create(sq_transaction *transaction, const sq_store_options_t *options, log_t *log,
                                   sq_parsed_store_t **out) {
    *out = nullptr;
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    errstack_t *error = sq_strathom_check_disk_limit(store, log);
    if (error != nullptr)
        return error;
    sq_blob_t *blob = nullptr;
    error = sq_blob_tree_new_blob(sq_strathom_get_blob_tree(store), log, sq_strathom_get_hash_width(store),
                                  options->non_linear, &blob);
    if (error != nullptr)
        return error;
    const auto references = static_cast<uint32_t>(options->initial_reference_count);
    sq_blob_set_references(blob, log, references, references);
    auto *ps = new sq_parsed_store_t{};
    ps->magic1 = SQ_PARSED_STORE_MAGIC1;
    ps->magic2 = SQ_PARSED_STORE_MAGIC2;
    ps->transaction = transaction;
    ps->store = store;
    ps->options = *options;
    // A store without a budget gets an unlimited one instead of NULL, so the code that asks or
    // informs the budget needs no test.
    ps->budget = options->budgeted ? sq_blob_budget_create_from_settings(sq_strathom_get_settings(store))
                                   : sq_blob_budget_create_unlimited();
    ps->candidates = array_create_min_capacity(sizeof(uint32_t), kCandidateCapacity);
    ps->references = array_create(sizeof(sq_sort_chunklet_t));
    // Skipping counts just when the store has a compression function; without one, rows would be
    // flagged as skipped although nothing could have compressed them.
    ps->skip_compression = options->skip_compression && sq_strathom_get_compression_function(store) != 0;
    ps->full_hash = sq_strathom_get_setting(store, SQ_SETTINGS_BLOB_STORES_FULL_HASH) == 1;
    ps->compact = sq_strathom_get_setting(store, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    ps->blob = blob;
    // Before its first chunklet: a liberate pass reads what it recorded so far.
    sq_chunklet_filter_begin_blob(sq_strathom_get_chunklet_filter(store), blob);
    sq_operation_statistics_init(&ps->statistics);
    sq_operation_statistics_set(&ps->statistics, 0, 0, 0);
    *out = ps;
    return nullptr;
}

// On success the operation begun here stays open until sq_store_parsed_destroy ends it, so each
// started store must be destroyed. If the creation fails, the operation is ended here and the
// caller has nothing to destroy.
errstack_t *sq_store_parsed_start(sq_transaction *transaction, const sq_store_options_t *options, log_t *log,
                                  sq_parsed_store_t **out) {
    *out = nullptr;
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    sq_statistics_add(sq_strathom_get_statistics(sq_transaction_get_strathom(transaction)), log,
                      SQ_STAT_OP_STORE_BLOB_COUNT, 1);
    error = sq_store_parsed_create(transaction, options, log, out);
    if (error != nullptr)
        sq_transaction_end_operation(transaction);
    return error;
}

// Gives no references back; that is the work of cancel. A store left in error by a code that did
// not cancel it should therefore be cancelled before it is destroyed. Errors of the last check-in
// and write are dropped, as there is no way to return them.
void sq_store_parsed_destroy(sq_parsed_store_t *store, log_t *log) {
    sq_store_parsed_check(store);
    TL_ASSERT(store->done || store->error, "Finish or cancel not called.");
    errstack_t *error = check_in_held(store, log);
    drop(es_keep_first(error, sq_cluster_view_write_modified(view_of(store), log)));
    free_blob(store);
    sq_blob_budget_destroy(store->budget);
    array_destroy(store->candidates);
    array_destroy(store->references);
    // Kept aside because the operation is ended after the store object is gone. It ends last, once
    // the clusters are checked in and the BLOB is freed.
    sq_transaction *transaction = store->transaction;
    store->magic1 = SQ_PARSED_STORE_DEAD1;
    store->magic2 = SQ_PARSED_STORE_DEAD2;
    delete store;
    if (sq_transaction_in_operation(transaction))
        sq_transaction_end_operation(transaction);
}

// ---- Chunklets ---------------------------------------------------------------------------

errstack_t *sq_store_parsed_data(sq_parsed_store_t *store, log_t *log, sq_parsed_chunklet *chunklet) {
    return chunklet_operation(store, log, chunklet, chunklet->length, [&]() -> errstack_t * {
        errstack_t *error = nullptr;
        // A pattern record holds no data to compare, and it relies on the store keeping full
        // hashes. If either condition fails, the pattern chunklet is stored like ordinary data.
        if ((chunklet->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0 && store->full_hash && !store->options.check_data)
            error = store_pattern(store, log, chunklet);
        else
            error = store_with_data(store, log, chunklet, full_sources);
        if (error == nullptr)
            advance(store, chunklet);
        return error;
    });
}

// The cheaper form of sq_store_parsed_data. Without `add_new` it matches against few sources; with
// it the matcher is not asked at all and the chunklet is added as new. Even then the cluster
// offered for writing may hold the hash, and the chunklet is referenced there instead.
errstack_t *sq_store_parsed_data_shallow(sq_parsed_store_t *store, log_t *log, sq_parsed_chunklet *chunklet,
                                         bool add_new) {
    return chunklet_operation(store, log, chunklet, chunklet->length, [&]() -> errstack_t * {
        errstack_t *error = nullptr;
        if ((chunklet->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0 && store->full_hash && !store->options.check_data) {
            error = store_pattern(store, log, chunklet);
        } else if (add_new) {
            // The chunklet is indexed, so the cycle lock is taken here in place of the matcher. It
            // is recorded as budget-limited, and a match in the offered cluster is not logged.
            sq_cycle_lock_t lock{};
            error = lock_cycle(store, log, chunklet->hash.bytes, &lock);
            if (error == nullptr)
                error = add_chunklet(store, log, &lock, false, false, true, true, chunklet);
            unlock_cycle(store, log, &lock);
        } else {
            error = store_with_data(store, log, chunklet, shallow_sources);
        }
        if (error == nullptr)
            advance(store, chunklet);
        return error;
    });
}

errstack_t *sq_store_parsed_data_shallow_array(sq_parsed_store_t *store, log_t *log, array_t *chunklets) {
    TL_ASSERT(chunklets != nullptr && array_get_length(chunklets) > 0, "Empty chunklet array passed in.");
    TL_ASSERT(array_element_size(chunklets) == kParsedElementSize, "Invalid chunklet array size.");
    // Stops at the first failure. The chunklets before it stay stored and the offset stands at
    // their end, so the caller must not offer the whole array again.
    for (uwide i = 0; i < array_get_length(chunklets); ++i) {
        errstack_t *error = sq_store_parsed_data_shallow(
            store, log, static_cast<sq_parsed_chunklet *>(array_get(chunklets, i)), false);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Stores a chunklet from a cluster the caller names, with no matching and no index. An intact row
// is referenced. A row that is gone or corrupt gives an error, or, with `allow_missing`, a BLOB
// flagged as possibly corrupt. `*corrupt` reports a row that is flagged, not one that is gone.
errstack_t *sq_store_parsed_in_cluster(sq_parsed_store_t *store, log_t *log, sq_parsed_chunklet *chunklet,
                                       uint32_t cluster, bool allow_missing, bool *corrupt) {
    *corrupt = false;
    assert_storing(store);
    if ((chunklet->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0)
        store->filtered = true;
    // The length passed is 0, so these chunklets do not bring the periodic checks closer, but they
    // do run them when the counter is already full.
    errstack_t *error = pace_checks(store, log, 0);
    sq_cluster_t **slot = held_slot(store);
    if (error == nullptr && (slot == nullptr || sq_cluster_get_number(*slot) != cluster)) {
        error = check_in_held(store, log);
        if (error == nullptr)
            error = sq_cluster_view_check_out(view_of(store), log, cluster, 0, &store->last_matched);
    }
    const uint64_t width = hash_width(store);
    if (error == nullptr) {
        // Read again because the held cluster may have changed above, and the named cluster may no
        // longer exist. An empty slot is treated like a cluster without the chunklet.
        slot = held_slot(store);
        const uint32_t row = slot == nullptr ? SQ_CLUSTER_NOT_FOUND : sq_cluster_find_chunklet(*slot, chunklet->hash.bytes);
        bool flagged = false;
        if (row != SQ_CLUSTER_NOT_FOUND) {
            sq_cluster_chunklet_entry_t entry{};
            sq_cluster_get_chunklet(*slot, row, &entry);
            flagged = (entry.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0;
            *corrupt = flagged;
        }
        if ((row == SQ_CLUSTER_NOT_FOUND || flagged) && !allow_missing) {
            // The caller decides whether to go on or to record the chunklet as missing.
            error = es_create(SQ_ERROR_CORRUPT, "Internal reference #0F24591C");
            // This return bypasses the rollback and leaves the error flag unset, so the store
            // remains usable and the same chunklet can be offered again with `allow_missing`.
            es_push(error, "Cluster %u does not contain chunklet: '%s'.", cluster, hex(chunklet->hash.bytes, width).text);
            es_push(error, "BLOB or chunklet data is missing or corrupt.");
            return error;
        }
        if (row == SQ_CLUSTER_NOT_FOUND) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster %u does not contain chunklet: '%s'.",
                                cluster, hex(chunklet->hash.bytes, width).text);
            // The record names the cluster, but there is no row to reference, so nothing is noted
            // for a cancel. The flag set on the BLOB afterwards is what tells that this part may
            // not be readable.
            error = add_to_blob(store, log, cluster, 0, chunklet->hash.bytes, chunklet->length,
                                chunklet->unfiltered_length, record_flags(chunklet));
            if (error == nullptr) {
                sq_blob_set_flag(store->blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
                sq_operation_statistics_add(&store->statistics, count_of(store) * chunklet->input_length, 0, 0);
            }
        } else {
            error = reference_match(store, log, chunklet, *slot, row);
            if (error == nullptr && flagged)
                sq_blob_set_flag(store->blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        }
    }
    if (error == nullptr) {
        advance(store, chunklet);
        return nullptr;
    }
    // A hard termination has already ended the store and pushed its own message; for other errors
    // the rollback runs here, as chunklet_operation would do it.
    if (!store->done) {
        es_push(error, "Error storing BLOB.");
        rollback(store, log, error);
    }
    store->error = true;
    return error;
}

errstack_t *sq_store_parsed_data_array(sq_parsed_store_t *store, log_t *log, array_t *chunklets) {
    TL_ASSERT(chunklets != nullptr && array_get_length(chunklets) > 0, "Empty chunklet array passed in.");
    TL_ASSERT(array_element_size(chunklets) == kParsedElementSize, "Invalid chunklet array size.");
    for (uwide i = 0; i < array_get_length(chunklets); ++i) {
        errstack_t *error = sq_store_parsed_data(store, log, static_cast<sq_parsed_chunklet *>(array_get(chunklets, i)));
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Tries to store a chunklet of which just the hash is known. A NULL result with `*stored` false is
// no failure: the offset has not moved, and the caller has to supply the data through another
// call. `hint` is the number of a cluster likely to hold the chunklet, or 0 for none.
errstack_t *sq_store_parsed_hash(sq_parsed_store_t *store, log_t *log, sq_parsed_chunklet *chunklet, uint32_t hint,
                                 bool *stored) {
    *stored = false;
    sq_store_parsed_check(store);
    TL_ASSERT(!store->options.check_data, "I can't check data without the data!");
    TL_ASSERT((chunklet->flags & kCollided) == 0, "Cannot hash-match collided chunklets.");
    TL_ASSERT(chunklet->data == nullptr, "Call sq_store_parsed_data() instead.");
    return chunklet_operation(store, log, chunklet, 0, [&]() -> errstack_t * {
        if ((chunklet->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0 && store->full_hash) {
            errstack_t *error = store_pattern(store, log, chunklet);
            if (error == nullptr) {
                *stored = true;
                advance(store, chunklet);
            }
            return error;
        }
        errstack_t *error = nullptr;
        // The held cluster first, then the hinted one, then the index and cluster cache.
        sq_cluster_t **slot = held_slot(store);
        bool limited = false;
        if (slot != nullptr) {
            const uint32_t row = sq_cluster_find_chunklet(*slot, chunklet->hash.bytes);
            bool confirmed = false;
            if (row != SQ_CLUSTER_NOT_FOUND)
                error = confirm(store, log, chunklet, *slot, row, &confirmed);
            if (error == nullptr && confirmed) {
                // The chunklet was found, but referencing it would change a cluster the budget
                // does not allow. The answer is not stored, with no error, and neither the hint
                // nor the index is tried.
                if (!sq_blob_budget_allow_cluster_write(store->budget, sq_cluster_get_number(*slot))) {
                    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                                        "BLOB budget denied a write to a checked out cluster.");
                    sq_statistics_add(stats(store), log, SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
                    return nullptr;
                }
                error = reference_match(store, log, chunklet, *slot, row);
                if (error == nullptr) {
                    *stored = true;
                    advance(store, chunklet);
                }
                return error;
            }
        }
        if (error == nullptr && hint != 0) {
            // A denied hint also ends the search further down: `limited` makes the operation
            // return not stored instead of asking the matcher.
            if (!sq_blob_budget_allow_cluster_write(store->budget, hint)) {
                sq_statistics_add(stats(store), log, SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
                limited = true;
            } else {
                error = check_in_held(store, log);
                if (error == nullptr)
                    error = sq_cluster_view_check_out(view_of(store), log, hint, 0, &store->hash_match);
                if (error == nullptr && store->hash_match != nullptr) {
                    // The number stays after the slot is emptied, and sq_store_parsed_match starts
                    // its next search from it.
                    store->hash_match_number = hint;
                    const uint32_t row = sq_cluster_find_chunklet(store->hash_match, chunklet->hash.bytes);
                    bool confirmed = false;
                    if (row != SQ_CLUSTER_NOT_FOUND)
                        error = confirm(store, log, chunklet, store->hash_match, row, &confirmed);
                    if (error == nullptr && confirmed) {
                        error = reference_match(store, log, chunklet, store->hash_match, row);
                        if (error == nullptr) {
                            *stored = true;
                            advance(store, chunklet);
                        }
                        return error;
                    }
                    // The hinted cluster did not have the chunklet or could not confirm it. It is
                    // given back, and the search goes on with the matcher.
                    if (error == nullptr)
                        error = check_in_slot(store, log, &store->hash_match);
                }
            }
        }
        if (error != nullptr || limited)
            return error;
        // The matcher is started with no given cluster, so nothing may be held when it hands back
        // one of its own.
        error = check_in_held(store, log);
        if (error != nullptr)
            return error;
        sq_cluster_t *cluster = nullptr;
        sq_chunklet_match_result_t result{};
        error = sq_chunklet_matcher_match_hash(store->store, view_of(store), log, store->budget, store->candidates,
                                               chunklet->hash.bytes, chunklet->length, SQ_MATCH_SOURCES_STORE, false,
                                               &cluster, &result);
        // A cluster can come back together with an error. It goes into a slot in either case, so
        // that a later check-in finds it.
        if (cluster != nullptr) {
            store->last_matched = cluster;
            TL_ASSERT(error != nullptr || result.found, "Got a cluster without match.");
        }
        TL_ASSERT(!(result.found && result.unavailable), "Can't match and be budget limited.");
        if (error == nullptr && result.found) {
            error = reference_match(store, log, chunklet, cluster, static_cast<uint32_t>(result.entry));
            if (error == nullptr) {
                *stored = true;
                advance(store, chunklet);
            }
        }
        return error;
    });
}

// A pure question: no reference is taken, no record is written and the offset stays. A cluster
// found is kept in the hash-match slot, so a following sq_store_parsed_hash sees it first. A
// pattern chunklet counts as found with cluster number 0, as no cluster is needed for it.
errstack_t *sq_store_parsed_match(sq_parsed_store_t *store, log_t *log, const sq_parsed_chunklet *chunklet,
                                  bool *found, uint32_t *cluster) {
    *found = false;
    if (cluster != nullptr)
        *cluster = 0;
    sq_store_parsed_check(store);
    TL_ASSERT(!store->error, "Attempt to continue on error.");
    TL_ASSERT(!store->done, "The BLOB has already been stored/cancelled.");
    if ((chunklet->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0 && store->full_hash && !store->options.check_data) {
        *found = true;
        return nullptr;
    }
    errstack_t *error = nullptr;
    auto look_in = [&](sq_cluster_t *held) {
        const uint32_t row = sq_cluster_find_chunklet(held, chunklet->hash.bytes);
        if (row == SQ_CLUSTER_NOT_FOUND)
            return false;
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(held, row, &entry);
        // The same rules as in confirm, but without comparing bytes: unknown lengths pass, and
        // collided or corrupt rows do not count.
        return (chunklet->length == 0 || entry.stored_length == chunklet->length) &&
               (entry.flags & (SQ_CHUNKLET_FLAG_STORE_1 | SQ_CHUNKLET_FLAG_CORRUPT)) == 0;
    };
    // Starts with the cluster of the last hash match, taking it out again if it was checked in
    // meanwhile; the matcher is asked just when that cluster does not have the chunklet.
    if (store->hash_match_number != 0) {
        if (store->hash_match == nullptr) {
            error = check_in_held(store, log);
            if (error == nullptr)
                error = sq_cluster_view_check_out(view_of(store), log, store->hash_match_number, 0,
                                                  &store->hash_match);
        }
        if (error == nullptr && store->hash_match != nullptr)
            *found = look_in(store->hash_match);
    }
    if (error == nullptr && !*found) {
        error = check_in_held(store, log);
        sq_cluster_t *held = nullptr;
        sq_chunklet_match_result_t result{};
        if (error == nullptr)
            error = sq_chunklet_matcher_match_hash(store->store, view_of(store), log, store->budget,
                                                   store->candidates, chunklet->hash.bytes, chunklet->length,
                                                   SQ_MATCH_SOURCES_STORE, false, &held, &result);
        if (held != nullptr) {
            store->hash_match = held;
            store->hash_match_number = sq_cluster_get_number(held);
        }
        *found = error == nullptr && result.found && !result.collision;
    }
    // An error here sets the flag without cancelling the store, whatever the code, so the
    // references taken so far wait for the caller's cancel.
    if (error != nullptr) {
        *found = false;
        es_push(error, "Error storing BLOB.");
        store->error = true;
        return error;
    }
    if (*found && cluster != nullptr)
        *cluster = store->hash_match_number;
    return nullptr;
}

errstack_t *sq_store_parsed_flush(sq_parsed_store_t *store, log_t *log) {
    sq_store_parsed_check(store);
    // Only a last-matched cluster needs this note. The writable and hash-match clusters have
    // numbers of their own that outlive their slots.
    if (store->last_matched != nullptr)
        store->resume_number = sq_cluster_get_number(store->last_matched);
    return check_in_held(store, log);
}

// ---- End ---------------------------------------------------------------------------------

namespace {

// The commit gate of a new BLOB's index flush: its opening record is durable.
errstack_t *settle_journal(void *argument) {
    return sq_session_journal_settle(static_cast<sq_session_journal *>(argument), nullptr);
}

// A finish that could not write the clusters back ends the store whatever the code:
// what it holds is given back now, as no cancel will come for it.
errstack_t *fail_finish(sq_parsed_store_t *store, log_t *log, errstack_t *error, const void *tag, uint64_t width) {
    rollback(store, log, error);
    // rollback cancels for the codes that end a store, and the cancel sets `done`. For any other
    // code the cancel has to be made here.
    if (!store->done)
        drop(sq_store_parsed_cancel(store, log));
    store->done = true;
    es_push(error, "Error storing BLOB %s.", hex(tag, width).text);
    return error;
}

}  // namespace

// Checks the held cluster in, starts the cluster writes, completes the BLOB's flags and tag, opens
// the journal entry, waits for the writes and then records the BLOB. Whatever the result, the
// store is ended afterwards and just destroy is left to call; on an error its references are given
// back unless a record may still name them.
errstack_t *sq_store_parsed_finish(sq_parsed_store_t *store, log_t *log, const void *tag) {
    sq_store_parsed_check(store);
    uint64_t hole_start = 0;
    uint64_t hole_length = 0;
    // A gap between records, left by moving the offset, is a mistake of the caller and not an
    // error to return. The NULL test lets an already ended store reach assert_storing below, which
    // gives the proper message.
    TL_ASSERT(store->blob == nullptr || !sq_blob_find_hole(store->blob, 0, &hole_start, &hole_length),
              "Cannot store a BLOB with holes.");
    assert_storing(store);
    const uint64_t width = sq_strathom_get_tag_width(store->store);
    errstack_t *error = check_in_held(store, log);
    // The clusters' writes and syncs run beside the BLOB's opening record below: each
    // must be durable before the BLOB's index element is, neither before the other.
    sq_cluster_view_write_t *write = nullptr;
    if (error == nullptr)
        write = sq_cluster_view_write_modified_start(view_of(store), log);
    else
        error = es_keep_first(error, sq_cluster_view_write_modified(view_of(store), log));
    // Nothing is in the journal yet at this point, so the ordinary failure path is enough.
    if (error != nullptr)
        return fail_finish(store, log, error, tag, width);
    sq_blob_t *blob = store->blob;
    if (store->filtered)
        sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_FILTERED, true);
    if (store->options.source_flag)
        sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_SKIPPED_FILTER, true);
    if (store->budget_limited)
        sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_BUDGET_LIMITED, true);
    sq_blob_set_tag(blob, tag);
    sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_PARTIAL, false);
    sq_blob_set_cluster_statistics(blob, log, static_cast<uint32_t>(sq_blob_budget_get_cluster_count(store->budget)),
                                   store->lowest_cluster, store->highest_cluster);

    sq_blob_tag_t blob_tag{};
    sq_blob_tag_init(&blob_tag, tag, width);
    sq_session_journal *journal = sq_transaction_get_session_journal(store->transaction);
    // The record of a new BLOB is written and its sync started before the journal
    // entry that must precede recording it: the two syncs run side by side.
    const bool folds = sq_blob_tree_prepare_blob(sq_strathom_get_blob_tree(store->store), blob, log);
    errstack_t *opened = sq_session_journal_open_blob_unsettled(journal, log, &blob_tag);
    // Waited for even when the journal entry could not be opened, because the write started above
    // must be ended on every path.
    error = sq_cluster_view_write_modified_end(view_of(store), log, write);
    if (error != nullptr) {
        // The clusters are not known durable: the BLOB is not recorded, and the store
        // ends as one whose write-back failed.
        if (opened == nullptr) {
            drop(sq_session_journal_settle(journal, log));
            drop(sq_session_journal_close_blob(journal, log, &blob_tag));
        }
        drop(opened);
        sq_blob_tag_finalise(&blob_tag);
        // Takes back the change made above, so that the cancel inside fail_finish meets a BLOB
        // marked as unfinished.
        sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_PARTIAL, true);
        return fail_finish(store, log, error, tag, width);
    }
    if (sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT))
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Storing corrupt BLOB %s.", hex(tag, width).text);
    if (opened != nullptr && sq_blob_is_written(blob)) {
        // Without its journal entry the BLOB is not recorded; the part of it written
        // ahead goes with the references it holds, as in a cancel.
        sq_blob_tag_finalise(&blob_tag);
        sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_PARTIAL, true);
        return fail_finish(store, log, opened, tag, width);
    }
    // Here a failed opening means a BLOB of which nothing was written ahead. Recording is skipped,
    // and the references are released from the noted list instead of through a delete.
    error = opened;
    bool release = opened != nullptr;  // nothing but the store holds the references it added
    if (error == nullptr) {
        // The opening record's directory sync runs beside the index flush that commits
        // the BLOB: a committed BLOB whose opening record a crash lost is one the journal
        // would have retired anyway (its clusters and record are durable before the
        // flush starts). A BLOB whose tag is stored already mostly folds into that
        // instance, adding a reference a failed sync leaves behind as a surplus; any
        // other store without a record stored ahead to carry the wait lets it end first,
        // so that a failed sync never leaves a new BLOB listed.
        if (!sq_blob_set_commit_gate(blob, settle_journal, journal) && !folds)
            error = sq_session_journal_settle(journal, log);
        // A record written ahead holds the references unless recording deletes it.
        uint32_t recorded = sq_blob_is_written(blob) ? SQ_BLOB_RECORDED_UNKNOWN : SQ_BLOB_RECORDED_NOTHING;
        if (error == nullptr)
            error = sq_blob_tree_record_blob(sq_strathom_get_blob_tree(store->store), view_of(store),
                                             store->options.check_data, blob, SQ_BLOB_LOCK_WRITE, log, &recorded);
        // No instance was saved or given the references, and no failed record can reach
        // the disk with them: they are the store's to give back. A record whose effect
        // on disk is unknown keeps them: giving them back could free data it names.
        release = error != nullptr && recorded == SQ_BLOB_RECORDED_NOTHING;
        // There are three outcomes of a failed record. If nothing was recorded, the references are
        // released below. If the store folded into an existing instance, they are kept without
        // this warning. In the remaining case they are kept and the caller is told, since a leaked
        // reference merely wastes space while a lost one could free data in use.
        if (error != nullptr && !release && recorded != SQ_BLOB_RECORDED_FOLDED) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "BLOB %s keeps the references its failed store added: its record may still "
                                "reach the disk.",
                                hex(tag, width).text);
            es_push(error, "The references the store added are kept: the BLOB's record may still reach the disk.");
        }
        // A store that failed before its flush, or folded into an instance, left the
        // sync to collect here.
        error = es_keep_first(error, sq_session_journal_settle(journal, log));
        // The entry is closed after success and failure alike, and after the settle, so that its
        // opening is no longer pending.
        error = es_keep_first(error, sq_session_journal_close_blob(journal, log, &blob_tag));
    }
    if (release)
        error = es_keep_first(error, release_references(store, log));
    free_blob(store);
    sq_blob_tag_finalise(&blob_tag);
    store->done = true;
    if (error != nullptr) {
        es_push(error, "Error storing BLOB %s.", hex(tag, width).text);
        return error;
    }
    // The statistics of whole BLOBs are added after success alone and weighted by the reference
    // count: a BLOB stored with a count of 3 counts as 3 input BLOBs of its length.
    const auto count = static_cast<int64_t>(count_of(store));
    sq_statistics_t *table = stats(store);
    sq_statistics_add(table, log, SQ_STAT_INPUT_BLOBS, count);
    if (store->filtered)
        sq_statistics_add(table, log, SQ_STAT_FILTERED_BLOBS, count);
    if (store->budget_limited)
        sq_statistics_add(table, log, SQ_STAT_BUDGET_LIMITED_BLOBS, 1);
    sq_statistics_add(table, log, sq_statistics_size_bucket_index(store->length), count);
    sq_statistics_add(table, log, SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                      count * static_cast<int64_t>(store->length));
    return nullptr;
}

// Gives back what the store has taken and removes what exists of its BLOB. It is also called from
// inside, by rollback and fail_finish, so a caller who cancels after a failure may find the work
// done and gets NULL.
errstack_t *sq_store_parsed_cancel(sq_parsed_store_t *store, log_t *log) {
    sq_store_parsed_check(store);
    // Ended by its finish or by a failure that cancelled it: nothing is left to give
    // back. A store in error but not ended (a failure that does not end a store)
    // gives back what it holds, as any cancel does.
    if (store->done)
        return nullptr;
    // Set before the work, so that a cancel that fails halfway is not run a second time and
    // references are not given back twice.
    store->done = true;
    errstack_t *written = check_in_held(store, log);
    written = es_keep_first(written, sq_cluster_view_write_modified(view_of(store), log));
    // A write-back that failed leaves the clusters modified in the cache: the references
    // are given back there all the same (and reach the disk with the next write that
    // succeeds), so that a later delete and compaction free what this store added.
    // A full disk is no error of the cancel; any other failure is reported first.
    if (written != nullptr && es_get_code(written) == SQ_ERROR_OUT_OF_DISK) {
        drop(written);
        written = nullptr;
    }
    errstack_t *error = store->blob != nullptr ? cancel_through_delete(store, log) : release_references(store, log);
    // The BLOB is deleted just when its references were given back; after a failure its list may
    // still be the one trace of references not yet returned.
    if (error == nullptr && store->blob != nullptr)
        error = sq_blob_delete(store->blob, log);
    free_blob(store);
    if (written != nullptr) {
        drop(error);
        return written;
    }
    return error;
}

// Adds `count` references to a BLOB stored earlier, found by its tag. Its chunklets are not read
// and their rows are not changed; the BLOB's header alone is updated. The function needs no parsed
// store and opens and ends its own operation.
errstack_t *sq_store_parsed_increment_tag(sq_transaction *transaction, log_t *log, const void *tag, uint32_t count,
                                          bool allow_corrupt, bool verbose, bool force_header,
                                          sq_operation_statistics_t *statistics) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    const uint64_t width = sq_strathom_get_tag_width(store);
    // Refused before the operation begins, so this return has nothing to end.
    if (sq_strathom_get_setting(store, SQ_SETTINGS_BLOB_TAG) == 2) {
        errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "This operation is not supported for Strathoms using BLOB "
                                                            "sequence tags.");
        es_push(error, "Error storing BLOB %s.", hex(tag, width).text);
        return error;
    }
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    sq_statistics_t *table = sq_strathom_get_statistics(store);
    sq_statistics_add(table, log, SQ_STAT_OP_STORE_BLOB_COUNT, 1);
    bool mismatch = false;
    sq_blob_t *blob = nullptr;
    error = sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store), tag, SQ_BLOB_LOCK_WRITE, false,
                                   SQ_BLOB_FIND_PARTIAL, log, &mismatch, &blob);
    if (error == nullptr) {
        const uint32_t flags = blob == nullptr ? 0 : sq_blob_get_flags(blob);
        const bool corrupt = (flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
        // A BLOB whose store was cancelled or has not finished is treated as not found. A corrupt
        // one is usable just with `allow_corrupt`.
        const bool usable = blob != nullptr && (flags & (SQ_BLOB_FLAG_CANCELLED | SQ_BLOB_FLAG_PARTIAL)) == 0 &&
                            (!corrupt || allow_corrupt);
        // The corrupt flag is tested first, so a BLOB that is both cancelled and corrupt is
        // reported as corrupt and not as absent.
        if (!usable && blob != nullptr && corrupt) {
            error = es_create(SQ_ERROR_CORRUPT, "Internal reference #87DD6CA0.");
            es_push(error, "Blob corrupt flag set.");
            es_push(error, "BLOB or chunklet data is missing or corrupt.");
        } else if (!usable) {
            error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "Internal reference #5D9BE981.");
            es_push(error, "BLOB %s is not in the strathom.", hex(tag, width).text);
        } else {
            if (corrupt)
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Incrementing reference count of corrupt BLOB %s.",
                                    hex(tag, width).text);
            if (verbose && sq_strathom_is_verbose(store))
                log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "Incrementing %u BLOB %s.", count,
                                    hex(tag, width).text);
            // With a count of 0 the call is a test whether the BLOB exists and is usable: nothing
            // is counted and no header is written.
            if (count != 0) {
                const uint64_t length = sq_blob_get_length(blob);
                const uint64_t chunklets = sq_blob_get_chunklet_count(blob);
                // The added references count as if the BLOB had been stored again: a count of 2 on
                // a BLOB of 1000 bytes adds 2000 input bytes. The lengths are 64-bit values, so
                // the product is not cut to the 32 bits of `count`.
                if (statistics != nullptr)
                    sq_operation_statistics_add(statistics, count * length, 0, 0);
                sq_blob_add_references(blob, log, count, 0);
                sq_statistics_add_3(table, log, SQ_STAT_INPUT_BLOBS, count, SQ_STAT_INPUT_CHUNKLETS,
                                    static_cast<int64_t>(count * chunklets), SQ_STAT_INPUT_BYTES,
                                    static_cast<int64_t>(count * length));
                if ((flags & SQ_BLOB_FLAG_FILTERED) != 0)
                    sq_statistics_add_3(table, log, SQ_STAT_FILTERED_BLOBS, count, SQ_STAT_FILTERED_CHUNKLETS,
                                        static_cast<int64_t>(count * sq_blob_get_metadata_chunklet_count(blob)),
                                        SQ_STAT_FILTERED_BYTES,
                                        static_cast<int64_t>(count * sq_blob_get_metadata_length(blob)));
                if ((flags & SQ_BLOB_FLAG_NEW_STATS) != 0) {
                    sq_statistics_add(table, log, sq_statistics_size_bucket_index(length), count);
                    sq_statistics_add_2(table, log, SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                                        static_cast<int64_t>(count * length), SQ_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                                        static_cast<int64_t>(count * sq_blob_get_non_linear_segment_count(blob)));
                }
                error = sq_blob_update_header(blob, false, force_header, log);
            }
        }
    }
    // The BLOB, found under a write lock, is let go before the operation ends, on the error paths
    // as well.
    if (blob != nullptr)
        sq_blob_destroy(blob);
    sq_transaction_end_operation(transaction);
    if (error != nullptr)
        es_push(error, "Error storing BLOB %s.", hex(tag, width).text);
    return error;
}

// ---- Queries -------------------------------------------------------------------------------

void sq_store_parsed_set_offset(sq_parsed_store_t *store, uint64_t offset) {
    // Any offset is accepted here, and the length does not change. Mistakes show later: going back
    // over stored data fails when the next record is added, and a gap that is never filled trips
    // the assertion in sq_store_parsed_finish.
    assert_storing(store);
    store->offset = offset;
}

uint64_t sq_store_parsed_get_offset(const sq_parsed_store_t *store) {
    assert_storing(store);
    return store->offset;
}

uint64_t sq_store_parsed_get_length(const sq_parsed_store_t *store) {
    // Can be asked after the end of the store too, unlike the offset. It is the highest end
    // reached, so before the gaps are filled it may exceed the bytes stored.
    sq_store_parsed_check(store);
    return store->length;
}

uint64_t sq_store_parsed_get_chunklet_count(sq_parsed_store_t *store) {
    assert_storing(store);
    return sq_blob_get_chunklet_count(store->blob);
}

uint32_t sq_store_parsed_get_flags(sq_parsed_store_t *store) {
    assert_storing(store);
    return sq_blob_get_flags(store->blob);
}

// The BLOB remains the store's own and must not be destroyed by the caller. The result is NULL
// once a finish or cancel has freed it.
sq_blob_t *sq_store_parsed_get_blob(sq_parsed_store_t *store) {
    sq_store_parsed_check(store);
    return store->blob;
}

void sq_store_parsed_set_blob_flag(sq_parsed_store_t *store, log_t *log, uint32_t flag, bool value) {
    assert_storing(store);
    sq_blob_set_flag(store->blob, log, flag, value);
}

bool sq_store_parsed_find_hole(sq_parsed_store_t *store, uint64_t from, uint64_t *start, uint64_t *length) {
    assert_storing(store);
    return sq_blob_find_hole(store->blob, from, start, length);
}

// Fetches record number `n` among those at one offset. An offset without data gives NULL with
// `*found` false, and `*more` tells whether further records follow there. The offset must be the
// start of a chunklet; one inside a chunklet trips the assertion.
errstack_t *sq_store_parsed_chunklet_at_offset(sq_parsed_store_t *store, log_t *log, uint64_t offset, uint64_t n,
                                               bool *found, bool *more, sq_blob_chunklet_t *record) {
    assert_storing(store);
    *found = false;
    *more = false;
    if (!sq_blob_offset_is_mapped(store->blob, offset))
        return nullptr;
    errstack_t *error = sq_blob_find_nth_at_offset(store->blob, offset, n, log, more, record);
    if (error != nullptr || sq_blob_chunklet_is_empty(record))
        return error;
    TL_ASSERT(sq_blob_chunklet_get_offset(record) == offset, "Chunklet does not start at given offset.");
    *found = true;
    return nullptr;
}

void sq_store_parsed_get_statistics(const sq_parsed_store_t *store, sq_operation_statistics_t *out) {
    sq_store_parsed_check(store);
    sq_operation_statistics_copy(out, &store->statistics);
}

bool sq_store_parsed_is_ended(const sq_parsed_store_t *store) {
    sq_store_parsed_check(store);
    return store->error || store->done;
}

// The counters kept in the store survive its end, but the figures taken from the BLOB are 0 after
// a finish or cancel has freed it. A caller who wants them must ask before that.
void sq_store_parsed_get_summary(sq_parsed_store_t *store, sq_store_parsed_summary_t *out) {
    sq_store_parsed_check(store);
    *out = sq_store_parsed_summary_t{};
    out->new_chunklets = store->new_records;
    out->pattern_chunklets = store->pattern_records;
    out->hole_chunklets = store->hole_records;
    out->unique_clusters = static_cast<uint32_t>(sq_blob_budget_get_cluster_count(store->budget));
    if (store->blob != nullptr) {
        out->chunklets = sq_blob_get_chunklet_count(store->blob);
        out->meta_data_chunklets = sq_blob_get_metadata_chunklet_count(store->blob);
        out->non_linear_segments = sq_blob_get_non_linear_segment_count(store->blob);
        out->possibly_corrupt = (sq_blob_get_flags(store->blob) & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    }
}
