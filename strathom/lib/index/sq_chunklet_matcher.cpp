/*
 * Finds out whether a chunklet, given by its hash or with its data, is already stored, and returns
 * the cluster and row that hold it. Each call sets up one match record and asks its sources in
 * turn: the cluster the caller holds, the index, the cluster cache, a deeper index search.
 * Candidate numbers go to check_candidate_number, which gets the cluster, tests the row and keeps
 * the cluster on a match. A candidate without the chunklet is recorded as a stale index entry when
 * a cycle lock is attached. Corrupt rows can be repaired on the way from the parsed data.
 */
#include "index/sq_chunklet_matcher.h"

#include <cstring>
#include <immintrin.h>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_budget.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "log/log.h"

static constexpr const char *AS_MODULE = "sq_chunklet_matcher";

namespace {

constexpr uint32_t kMagic1 = 0x8606E513;
constexpr uint32_t kMagic2 = 0xD626DCFF;
constexpr uint32_t kDead1 = 0x79F91AEC;
constexpr uint32_t kDead2 = 0x29D92300;
// Lookup state with which the deep index lookup may still run. The match calls start from it, so a
// deep lookup is also possible when the index source was not asked for.
constexpr uint32_t kUnresolved = 2;

// The chunklet match record: the context of one call, handed to the index lookups.
struct match_t {
    uint32_t magic1 = kMagic1;
    sq_strathom *store = nullptr;
    sq_cluster_view_t *view = nullptr;
    log_t *log = nullptr;
    sq_blob_budget_t *budget = nullptr;
    sq_cycle_lock_t *lock = nullptr;  // attached lock: stale entries are recorded only with one
    // Cluster number that check_other_candidate skips and that is_cluster looks for.
    uint32_t excluded = 0;
    // Set by match_parsed only, and selects check_parsed over check_hash. The hash field is set in
    // either case, so record_stale can rely on it.
    const sq_parsed_chunklet *parsed = nullptr;
    const uint8_t *hash = nullptr;
    // Zero means unknown: check_hash then leaves the length out of its test.
    uint64_t length = 0;
    bool compare = false;
    uint32_t copy_mode = SQ_MATCH_COPY_NEVER;
    bool accept_corrupt = false;
    bool prefetch_once = false;
    bool matched = false;
    // The checked-out cluster this record is responsible for: first the caller's, later the
    // matching one, NULL once it is checked in. finish hands it back to the caller.
    sq_cluster_t *current = nullptr;
    int32_t entry = -1;
    bool collision = false;
    // Tells whether the last candidate asked for could not be examined, or a budget refused the
    // deep lookup. The next candidate that can be had clears it. While it is set, the two match
    // calls try no further source.
    bool unavailable = false;
    bool header_write_refused = false;
    uint32_t magic2 = kMagic2;

    match_t(sq_strathom *store_arg, sq_cluster_view_t *view_arg, log_t *log_arg, sq_blob_budget_t *budget_arg,
            const uint8_t *hash_arg, sq_cluster_t *current_arg)
        : store(store_arg), view(view_arg), log(log_arg), budget(budget_arg), hash(hash_arg), current(current_arg) {}
    match_t(const match_t &) = delete;
    match_t &operator=(const match_t &) = delete;
    // Stamped dead so that an index callback run with the record of a finished call trips check.
    ~match_t() {
        magic1 = kDead1;
        magic2 = kDead2;
    }
};

void check(const match_t *match) {
    TL_ASSERT(match != nullptr, "Chunklet match is NULL.");
    TL_ASSERT(match->magic1 == kMagic1, "Mag1.");
    TL_ASSERT(match->magic2 == kMagic2, "Mag2.");
}

sq_statistics_t *stats(const match_t &m) { return sq_strathom_get_statistics(m.store); }
uint64_t width(const match_t &m) { return sq_strathom_get_hash_width(m.store); }
void count(const match_t &m, int32_t id) { sq_statistics_add(stats(m), m.log, id, 1); }

bool same_hash(const sq_chunklet_hash &entry, const uint8_t *hash, uint64_t hash_width) {
    return std::memcmp(entry.bytes, hash, hash_width) == 0;
}

uint32_t row_of(int32_t entry) { return static_cast<uint32_t>(entry); }
// The cluster functions report a missing row as SQ_CLUSTER_NOT_FOUND, this code as -1. row_of does
// not translate back, so it must only get an entry that is not negative.
int32_t entry_of(uint32_t row) { return row == SQ_CLUSTER_NOT_FOUND ? -1 : static_cast<int32_t>(row); }

sq_cluster_chunklet_entry_t entry_at(sq_cluster_t *cluster, int32_t entry) {
    sq_cluster_chunklet_entry_t out{};
    sq_cluster_get_chunklet(cluster, row_of(entry), &out);
    return out;
}

errstack_t *check_out(match_t &m, uint32_t number, uint32_t flags, sq_cluster_t **out) {
    if (m.budget != nullptr)
        return sq_cluster_view_check_out_budgeted(m.view, m.log, m.budget, number, flags, out);
    return sq_cluster_view_check_out(m.view, m.log, number, flags, out);
}

// Collision found by length or data: marked on the entry and counted.
void collide(match_t &m, sq_cluster_t *cluster, int32_t entry, const char *message) {
    log_printf_optional(m.log, LOG_LEVEL_WARNING, AS_MODULE, "%s", message);
    // The mark makes check_parsed compare the data in later matches of this row, where equal hash
    // and length would otherwise do.
    sq_cluster_set_chunklet_flags(cluster, row_of(entry), SQ_CHUNKLET_FLAG_STORE_1, true);
    count(m, SQ_STAT_CHUNKLET_HASH_COLLISION_COUNT);
    m.collision = true;
}

// Replaces the stored data of an entry with the parsed chunklet's, compressed or plain as it
// comes. Failing to repair is not an error: NULL is returned and repaired stays false, so a lookup
// can go on. The entry is both input and output, since compaction and the repair may change the
// row; -1 means that it is gone.
errstack_t *repair(sq_cluster_view_t *view, sq_cluster_t *cluster, log_t *log, int32_t *entry,
                   const sq_parsed_chunklet *parsed, bool *repaired) {
    *repaired = false;
    TL_ASSERT(parsed->data != nullptr, "Parsed chunklet has no data.");
    const bool compressed = (parsed->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0;
    const uint32_t stored = compressed ? parsed->compressed_length : parsed->length;
    const uint32_t number = sq_cluster_get_number(cluster);
    // The element header needs room beside the data. The sum is made in 64 bits, so a length near
    // the 32-bit limit does not wrap.
    const int room = sq_cluster_check_room(cluster, row_of(*entry), uint64_t{stored} + SQ_CLUSTER_ELEMENT_HEADER_SIZE);
    if (room == SQ_CLUSTER_ROOM_AFTER_COMPACTION) {
        uint64_t freed = 0;
        bool done = false;
        errstack_t *error = sq_cluster_view_compact(view, log, cluster, &freed, &done);
        // A failed compaction only costs the repair, so its error is logged and dropped.
        if (error != nullptr) {
            log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "Failed to compact cluster %u. Error: %s",
                                number, es_text(error, ES_STYLE_ONE_LINE));
            es_destroy(error);
            return nullptr;
        }
        *entry = entry_of(sq_cluster_find_partial_hash(cluster, sq_cycle_lock_partial_hash(parsed->hash.bytes)));
    } else if (room == SQ_CLUSTER_ROOM_NONE) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Failed to repair chunklet in cluster %u. Cluster body does not have enough space. "
                            "Internal reference #%s.",
                            number, "E4944460");
        return nullptr;
    }
    // After a compaction the old row number no longer counts and the entry has been looked up
    // again by partial hash; a negative one means that it did not survive.
    if (*entry < 0) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Failed to repair chunklet in cluster %u. The corrupt chunklet went missing after "
                            "compaction. Internal reference #%s.",
                            number, "3CD1084F");
        return nullptr;
    }
    uint32_t row = row_of(*entry);
    *repaired = compressed ? sq_cluster_repair_chunklet_compressed(cluster, log, &row, parsed->data,
                                                                   parsed->compressed_length, parsed->length)
                           : sq_cluster_repair_chunklet(cluster, log, &row, parsed->data, parsed->length);
    *entry = entry_of(row);
    return nullptr;
}

// The entry's stored data against the parsed chunklet's; data unreadable as corrupt is
// repaired from the parsed chunklet instead.
errstack_t *compare_data(match_t &m, sq_cluster_t *cluster, int32_t *entry, bool *found) {
    *found = false;
    const sq_cluster_chunklet_entry_t row = entry_at(cluster, *entry);
    // Different lengths mean different data, so the read is saved and found stays false.
    if (row.stored_length != m.parsed->length)
        return nullptr;
    std::vector<uint8_t> buffer(row.stored_length);
    errstack_t *error = sq_cluster_get_chunklet_data(cluster, m.log, nullptr, row_of(*entry), buffer.data(),
                                                     buffer.size());
    if (error == nullptr)
        return sq_parsed_chunklet_compare(m.parsed, buffer.data(), found);
    // Damaged stored data proves no collision. A successful repair puts the parsed data into the
    // entry, which then counts as found; other read errors go to the caller.
    if (es_get_code(error) != SQ_ERROR_CORRUPT)
        return error;
    es_destroy(error);
    return repair(m.view, cluster, m.log, entry, m.parsed, found);
}

// Completes the cluster and finds the entry again by full hash (-1 when gone).
errstack_t *complete_and_find(match_t &m, sq_cluster_t *cluster, int32_t *entry) {
    // The row is looked up even when completing failed, because check_parsed uses it to tell
    // whether an entry marked as a collision is still there.
    errstack_t *error = sq_cluster_view_complete_cluster(m.view, m.log, cluster);
    *entry = entry_of(sq_cluster_find_chunklet(cluster, m.parsed->hash.bytes));
    return error;
}

// Tests one row against a chunklet whose data is at hand: first the full hash, then the corrupt
// flag with a repair, then the duplicate flag, and last the data or the length. The entry is
// updated whenever the cluster is completed or repaired, and -1 tells check_candidate_number that
// the chunklet is no longer there.
errstack_t *check_parsed(match_t &m, sq_cluster_t *cluster, int32_t *entry, bool *found) {
    const sq_parsed_chunklet *parsed = m.parsed;
    TL_ASSERT(!m.compare || (parsed->flags & SQ_PARSED_CHUNKLET_COMPRESSED) == 0,
              "Checking compressed chunklet data is not currently supported.");
    TL_ASSERT(parsed->data != nullptr, "Parsed chunklet contains no chunklet data.");
    *found = false;
    m.collision = false;
    sq_cluster_chunklet_entry_t row = entry_at(cluster, *entry);
    if (!same_hash(row.hash, parsed->hash.bytes, width(m))) {
        // Equal partial hashes with different full hashes count as a header fault and as no match,
        // not as a collision.
        if (sq_cycle_lock_partial_hash(row.hash.bytes) == sq_cycle_lock_partial_hash(parsed->hash.bytes))
            count(m, SQ_STAT_CLUSTER_HEADER_FAULT_COUNT);
        return nullptr;
    }
    if ((row.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0) {
        errstack_t *error = complete_and_find(m, cluster, entry);
        if (error != nullptr)
            return error;
        // Only an entry of equal length is repaired: with another length the parsed chunklet
        // cannot be the data that was stored there.
        if (*entry >= 0 && entry_at(cluster, *entry).stored_length == parsed->length) {
            bool repaired = false;
            error = repair(m.view, cluster, m.log, entry, parsed, &repaired);
            if (error != nullptr)
                return error;
        }
        if (*entry < 0)
            return nullptr;
        // Read again because the repair may have changed the row number and the flags. A row that
        // is still corrupt is turned down by the next test.
        row = entry_at(cluster, *entry);
    }
    // A row flagged as an accounted duplicate is no match here, whatever its data; check_hash
    // leaves that choice to the copy mode.
    if ((row.flags & (SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED)) != 0)
        return nullptr;
    // Hash and length are not enough for a row marked as a collision, so the data is compared even
    // when the caller did not ask for it. The collision is reported also when the data turns out
    // equal.
    if ((row.flags & SQ_CHUNKLET_FLAG_STORE_1) != 0) {
        errstack_t *error = complete_and_find(m, cluster, entry);
        if (error != nullptr) {
            m.collision = *entry >= 0;
            return error;
        }
        if (*entry < 0)
            return nullptr;
        error = compare_data(m, cluster, entry, found);
        m.collision = true;
        return error;
    }
    if (m.compare) {
        errstack_t *error = complete_and_find(m, cluster, entry);
        if (error != nullptr || *entry < 0)
            return error;
        error = compare_data(m, cluster, entry, found);
        // A row that went missing during a repair has entry -1 and cannot be marked.
        if (error == nullptr && !*found && *entry >= 0)
            collide(m, cluster, *entry,
                    "Chunklet hash collision detected by chunklet length check or data comparison.");
        return error;
    }
    // Without a data comparison, equal full hash and equal length are a match: a stored length of
    // 4096 matches a parsed one of 4096, while a parsed length of 5000 marks the row as a
    // collision.
    if (row.stored_length == parsed->length)
        *found = true;
    else
        collide(m, cluster, *entry, "Chunklet hash collision detected by chunklet length check.");
    return nullptr;
}

// Tests one row when only the hash is known, so there is nothing to compare or repair and the
// cluster is left as it is. A collision noted here ends the search of match_hash.
void check_hash(match_t &m, sq_cluster_t *cluster, int32_t entry, bool *found) {
    *found = false;
    const sq_cluster_chunklet_entry_t row = entry_at(cluster, entry);
    if (!same_hash(row.hash, m.hash, width(m))) {
        m.collision = false;
        if (sq_cycle_lock_partial_hash(row.hash.bytes) == sq_cycle_lock_partial_hash(m.hash))
            count(m, SQ_STAT_CLUSTER_HEADER_FAULT_COUNT);
        return;
    }
    // Unlike collide, this counts and reports the collision without marking the row.
    if (m.length != 0 && row.stored_length != m.length) {
        log_printf_optional(m.log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Chunklet hash collision detected by chunklet length check.");
        count(m, SQ_STAT_CHUNKLET_HASH_COLLISION_COUNT);
        m.collision = true;
        return;
    }
    // Set before the row is accepted or refused, so the caller learns of a marked row in either
    // case.
    m.collision = (row.flags & SQ_CHUNKLET_FLAG_STORE_1) != 0;
    if ((row.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0 && !m.accept_corrupt)
        return;
    // Rows with the duplicate flag are the copies: NEVER takes only rows without the flag, ONLY
    // just those with it, and ANY takes both.
    const bool copy = (row.flags & SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED) != 0;
    switch (m.copy_mode) {
    case SQ_MATCH_COPY_NEVER:
        *found = !copy;
        break;
    case SQ_MATCH_COPY_ANY:
        *found = true;
        break;
    case SQ_MATCH_COPY_ONLY:
        *found = copy;
        break;
    default:
        TL_ASSERT(false, "Unknown match chunklet copy flag.");
    }
}

// The index named `cluster` for a hash it does not hold: that entry is stale, or, when
// compaction removed the chunklet, so is every entry the compaction left behind.
void record_stale(match_t &m, sq_cluster_t *cluster) {
    TL_ASSERT(sq_cycle_lock_is_locked(m.lock), "Cycle lock object must be locked.");
    count(m, SQ_STAT_STALE_ENTRIES_FOLLOWED);
    const uint32_t number = sq_cluster_get_number(cluster);
    const uint32_t placeholders = sq_cluster_get_placeholder_count(cluster);
    bool compacted = false;
    for (uint32_t i = 0; i < placeholders && !compacted; ++i) {
        sq_cluster_chunklet_entry_t record{};
        sq_cluster_get_placeholder(cluster, i, &record);
        // A placeholder of this hash without the dedupe flag is taken as the trace of a compaction
        // that removed the chunklet; one is enough to end the scan.
        compacted = (record.flags & SQ_CHUNKLET_FLAG_DEDUPE) == 0 && same_hash(record.hash, m.hash, width(m));
    }
    if (!compacted) {
        sq_cycle_lock_add_stale(m.lock, m.hash, number);
        count(m, SQ_STAT_STALE_ENTRIES_REMOVED);
        return;
    }
    // Suppose the cluster has placeholders A, B and C and the lookup was for A. If B is flagged as
    // not indexed and C is stored in the cluster again, only A is recorded; if neither holds, all
    // three are, which spares later lookups of B and C the same detour.
    for (uint32_t i = 0; i < placeholders; ++i) {
        sq_cluster_chunklet_entry_t record{};
        sq_cluster_get_placeholder(cluster, i, &record);
        if ((record.flags & SQ_CHUNKLET_FLAG_NOT_INDEXED) != 0 ||
            sq_cluster_find_chunklet(cluster, record.hash.bytes) != SQ_CLUSTER_NOT_FOUND)
            continue;
        sq_cycle_lock_add_stale(m.lock, record.hash.bytes, number);
        count(m, SQ_STAT_STALE_ENTRIES_REMOVED);
    }
}

// The candidate cluster `number`, or NULL (the record is then unavailable).
errstack_t *get_candidate(match_t &m, uint32_t number, sq_cluster_t **out) {
    *out = nullptr;
    // The held cluster needs neither a check-out nor the budget's consent.
    if (m.current != nullptr && sq_cluster_get_number(m.current) == number) {
        *out = m.current;
    } else if (m.budget != nullptr && !sq_blob_budget_allow_cluster_write(m.budget, number)) {
        // Done for the first refused candidate only, as the flag is cleared below. The lookup does
        // not depend on the prefetch, so its error is dropped, and a cluster that was obtained is
        // checked in at once.
        if (m.prefetch_once) {
            // Starts the header into the cache for a later BLOB; never waits.
            sq_cluster_t *prefetched = nullptr;
            errstack_t *error = sq_cluster_view_check_out_budgeted(m.view, m.log, m.budget, number,
                                                                   SQ_CLUSTER_CACHE_NO_WAIT, &prefetched);
            if (prefetched != nullptr)
                error = es_keep_first(error, sq_cluster_view_check_in(m.view, m.log, prefetched, 0));
            if (error != nullptr)
                es_destroy(error);
            m.prefetch_once = false;
        }
        m.header_write_refused = true;
    } else {
        // The held cluster goes back before the next is checked out, so the record does not wait
        // for one cluster while it holds another.
        if (m.current != nullptr) {
            sq_cluster_t *current = m.current;
            // Cleared before the check-in, so that finish cannot hand out a cluster already given
            // back, even when the check-in fails.
            m.current = nullptr;
            errstack_t *error = sq_cluster_view_check_in(m.view, m.log, current, 0);
            if (error != nullptr) {
                m.unavailable = true;
                return error;
            }
        }
        // Number 0 and numbers above the highest cluster are logged and passed over without an
        // error; out stays NULL, which makes the record unavailable.
        if (number > 0 && number <= sq_cluster_view_get_highest_cluster(m.view)) {
            errstack_t *error = check_out(m, number, 0, out);
            if (error != nullptr) {
                m.unavailable = true;
                return error;
            }
        } else {
            log_printf_optional(m.log, LOG_LEVEL_WARNING, AS_MODULE, "Request for non-existent cluster %u. Ignored.",
                                number);
        }
    }
    m.unavailable = *out == nullptr;
    return nullptr;
}

// Common end of the sources. A candidate that cannot be had is no error: matched stays 0 and the
// record is unavailable. On a match the record keeps the cluster and the row.
errstack_t *check_candidate_number(match_t &m, uint32_t number, uint8_t *matched) {
    *matched = 0;
    sq_cluster_t *candidate = nullptr;
    errstack_t *error = get_candidate(m, number, &candidate);
    if (error != nullptr || candidate == nullptr)
        return error;
    const uint8_t *hash = m.parsed != nullptr ? m.parsed->hash.bytes : m.hash;
    // The row is found by the partial hash alone; check_parsed and check_hash compare the full
    // hash.
    m.entry = entry_of(sq_cluster_find_partial_hash(candidate, sq_cycle_lock_partial_hash(hash)));
    bool found = false;
    if (m.entry >= 0) {
        if (m.parsed != nullptr)
            error = check_parsed(m, candidate, &m.entry, &found);
        else
            check_hash(m, candidate, m.entry, &found);
    }
    // The entry is negative when the cluster has no such row, but also when check_parsed lost it
    // on the way. After an error nothing is recorded, since the row may not have been examined.
    if (error == nullptr && m.lock != nullptr && m.entry < 0)
        record_stale(m, candidate);
    // If the candidate was not the held cluster, get_candidate has already checked that one in, so
    // overwriting m.current loses nothing. A held cluster that does not match stays held for the
    // next candidate.
    if (found) {
        m.matched = true;
        *matched = 1;
        m.current = candidate;
    } else if (candidate != m.current) {
        error = es_keep_first(error, sq_cluster_view_check_in(m.view, m.log, candidate, 0));
    }
    return error;
}

// Callback for the index lookups, with the match record as its data. The asserts catch a dead
// record and a lookup made for another hash than the record's.
errstack_t *check_candidate(void *data, log_t *, const uint8_t *hash, uint32_t cluster, uint8_t *matched) {
    auto *m = static_cast<match_t *>(data);
    check(m);
    const uint8_t *own = m->parsed != nullptr ? m->parsed->hash.bytes : m->hash;
    TL_ASSERT(std::memcmp(hash, own, width(*m)) == 0, "Different hash!");
    return check_candidate_number(*m, cluster, matched);
}

errstack_t *check_other_candidate(void *data, log_t *log, const uint8_t *hash, uint32_t cluster, uint8_t *matched) {
    auto *m = static_cast<match_t *>(data);
    check(m);
    *matched = 0;
    // Returning here leaves the record untouched: the excluded cluster is neither checked out nor
    // recorded as stale.
    if (cluster == m->excluded)
        return nullptr;
    return check_candidate(data, log, hash, cluster, matched);
}

// Compares numbers and opens no cluster, which is why sq_chunklet_matcher_index_references_cluster
// can do with a NULL view.
errstack_t *is_cluster(void *data, log_t *, const uint8_t *, uint32_t cluster, uint8_t *matched) {
    auto *m = static_cast<match_t *>(data);
    check(m);
    *matched = cluster == m->excluded ? 1 : 0;
    return nullptr;
}

// Tries the cycle lock a few times over a few microseconds: a stream holds a cycle
// that briefly, and giving up means checking the held cluster in and out again.
// Bounded, so it never waits for the holder.
bool try_lock_briefly(sq_index_t *index, const uint8_t *hash, sq_cycle_lock_t *lock) {
    // At most 16 tries, each failed one followed by 16 pauses: 256 pauses in all before giving up.
    for (uint32_t attempt = 0; attempt < 16; ++attempt) {
        if (sq_index_try_lock_cycle(index, hash, lock))
            return true;
        for (int k = 0; k < 16; ++k)
            _mm_pause();
    }
    return false;
}

// Attaches `lock` to the record, locking the hash's cycle when it is not yet; never
// waits for it while holding a cluster.
errstack_t *attach_lock(match_t &m, sq_cycle_lock_t *lock) {
    TL_ASSERT(lock != nullptr, "Cycle lock object must be locked.");
    // A later step of the same call finds the lock attached already and has nothing to do; a
    // different lock object is misuse.
    if (m.lock != nullptr) {
        TL_ASSERT(m.lock == lock, "Conflicting cycle locks.");
        return nullptr;
    }
    const uint8_t *hash = m.parsed != nullptr ? m.parsed->hash.bytes : m.hash;
    sq_index_t *index = sq_strathom_get_index(m.store);
    if (!sq_cycle_lock_is_locked(lock)) {
        // Index lookups check clusters out with the cycle locked. Waiting for the cycle with a
        // cluster in hand would be the opposite order and could deadlock, so after the brief tries
        // the cluster is given back first. The caller gets NULL in its place unless a match
        // follows.
        if (m.current != nullptr && !try_lock_briefly(index, hash, lock)) {
            sq_cluster_t *current = m.current;
            m.current = nullptr;
            errstack_t *error = sq_cluster_view_check_in(m.view, m.log, current, 0);
            if (error != nullptr)
                return error;
        }
        // Still unlocked when no cluster was held or the brief tries failed. No cluster is in hand
        // now, so waiting is allowed.
        if (!sq_cycle_lock_is_locked(lock)) {
            errstack_t *error = sq_index_lock_cycle(index, m.log, hash, lock);
            if (error != nullptr)
                return error;
        }
    }
    m.lock = lock;
    return nullptr;
}

// Each number of the array in order until a match or an error.
errstack_t *check_array(match_t &m, array_t *candidates, bool skip_excluded) {
    // The elements are uint32_t cluster numbers. A collision or an unavailable candidate does not
    // end the loop, so a later number can still match.
    for (uwide i = 0; i < array_get_length(candidates) && !m.matched; ++i) {
        const uint32_t number = *static_cast<uint32_t *>(array_get(candidates, i));
        if (skip_excluded && number == m.excluded)
            continue;
        uint8_t matched = 0;
        errstack_t *error = check_candidate_number(m, number, &matched);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

errstack_t *from_cluster_cache(match_t &m, array_t *candidates, bool skip_excluded) {
    // The array is reused from call to call; leftover numbers would be taken for candidates of
    // this hash.
    array_clear(candidates);
    const uint8_t *hash = m.parsed != nullptr ? m.parsed->hash.bytes : m.hash;
    sq_cluster_view_index_lookup(m.view, hash, candidates);
    return check_array(m, candidates, skip_excluded);
}

errstack_t *from_last_cluster(match_t &m, const uint8_t *hash) {
    // Looks for the full hash first, so a held cluster without the chunklet is passed over and
    // leaves the record's state as it was.
    if (m.current == nullptr || sq_cluster_find_chunklet(m.current, hash) == SQ_CLUSTER_NOT_FOUND)
        return nullptr;
    uint8_t matched = 0;
    return check_candidate_number(m, sq_cluster_get_number(m.current), &matched);
}

// Hands the record's state out; found without a cluster is a broken invariant.
void finish(match_t &m, sq_cluster_t **cluster, sq_chunklet_match_result_t *result) {
    // Counted at most once for a call, and only when the refusal still stands: a candidate
    // obtained afterwards has cleared unavailable.
    if (m.unavailable && m.header_write_refused)
        count(m, SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE);
    TL_ASSERT(!m.matched || m.current != nullptr, "Must return a cluster if a matching chunklet is found.");
    *cluster = m.current;
    // The entry is -1 without a match, even if the last candidate had a row for the hash. The
    // cluster is handed out in any case, on a miss or an error too, so the caller has to check in
    // whatever is not NULL.
    result->found = m.matched;
    result->entry = m.matched ? m.entry : -1;
    result->collision = m.collision;
    result->unavailable = m.unavailable;
}

// Searches clusters other than number while the caller holds the cycle lock. The record's length
// stays 0, so rows are judged by hash, flags and copy mode alone.
errstack_t *maintenance_lookup(sq_strathom *store, sq_cluster_view_t *view, log_t *log, sq_blob_budget_t *budget,
                               uint32_t number, const uint8_t *hash, sq_cycle_lock_t *lock, uint32_t copy_mode,
                               bool accept_corrupt, bool cache_first, sq_cluster_t **cluster,
                               sq_chunklet_match_result_t *result) {
    TL_ASSERT(sq_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    match_t m(store, view, log, budget, hash, *cluster);
    m.excluded = number;
    m.copy_mode = copy_mode;
    m.accept_corrupt = accept_corrupt;
    errstack_t *error = nullptr;
    if (cache_first) {
        array_t *candidates = array_create(sizeof(uint32_t));
        // Runs before the lock is attached, so a cache candidate without the chunklet is not
        // recorded as a stale index entry.
        error = from_cluster_cache(m, candidates, true);
        array_destroy(candidates);
    }
    if (error == nullptr && !m.matched) {
        m.lock = lock;
        uint8_t matched = 0;
        uint32_t found_cluster = 0;
        error = sq_index_lookup_full(sq_strathom_get_index(store), log, lock, budget, hash, check_other_candidate, &m,
                                     &matched, &found_cluster);
    }
    finish(m, cluster, result);
    return error;
}

}  // namespace

// Goes on to the next source only while there is no error, no match and nothing unavailable. A
// collision does not stop it, unlike in match_hash, since another cluster may hold the right data.
// The cycle lock is the caller's: the index steps lock it if need be, and it stays locked on
// return.
errstack_t *sq_chunklet_matcher_match_parsed(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                             sq_blob_budget_t *budget, array_t *candidates,
                                             const sq_parsed_chunklet *parsed, bool compare_data, uint32_t sources,
                                             sq_cycle_lock_t *lock, sq_cluster_t **cluster,
                                             sq_chunklet_match_result_t *result) {
    match_t m(store, view, log, budget, parsed->hash.bytes, *cluster);
    m.parsed = parsed;
    m.length = parsed->length;
    m.compare = compare_data;
    uint32_t state = kUnresolved;
    sq_index_t *index = sq_strathom_get_index(store);
    errstack_t *error = nullptr;
    if ((sources & SQ_MATCH_SOURCE_LAST_CLUSTER) != 0)
        error = from_last_cluster(m, parsed->hash.bytes);
    if (error == nullptr && !m.matched && !m.unavailable && (sources & SQ_MATCH_SOURCE_INDEX) != 0) {
        error = attach_lock(m, lock);
        uint32_t found_cluster = 0;
        if (error == nullptr)
            error = sq_index_lookup(index, log, lock, parsed->hash.bytes, check_candidate, &m, &state, &found_cluster);
    }
    if (error == nullptr && !m.matched && !m.unavailable && (sources & SQ_MATCH_SOURCE_CLUSTER_CACHE) != 0) {
        // These candidates do not come from the index: a miss says nothing about it.
        sq_cycle_lock_t *attached = m.lock;
        m.lock = nullptr;
        error = from_cluster_cache(m, candidates, false);
        // Put back also after an error, so that attach_lock finds the same lock attached in the
        // deep step.
        m.lock = attached;
    }
    // Reached when the index lookup left the state unresolved, or when no index lookup was made.
    if (error == nullptr && !m.matched && state == kUnresolved && !m.unavailable &&
        (sources & SQ_MATCH_SOURCE_DEEP) != 0) {
        // A refused budget is reported as unavailable and not as a plain miss, because without the
        // search the chunklet is not known to be absent.
        if (budget != nullptr && !sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_READS)) {
            count(m, SQ_STAT_BUDGET_DENIED_INDEX_LOOKUP);
            m.unavailable = true;
        } else {
            error = attach_lock(m, lock);
            uint8_t matched = 0;
            uint32_t found_cluster = 0;
            if (error == nullptr)
                error = sq_index_lookup_budgeted(index, log, lock, budget, parsed->hash.bytes, check_candidate, &m,
                                                 &matched, &found_cluster);
        }
    }
    finish(m, cluster, result);
    return error;
}

errstack_t *sq_chunklet_matcher_match_hash(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                           sq_blob_budget_t *budget, array_t *candidates, const uint8_t *hash,
                                           uint64_t length, uint32_t sources, bool accept_corrupt,
                                           sq_cluster_t **cluster, sq_chunklet_match_result_t *result) {
    TL_ASSERT((sources & SQ_MATCH_SOURCE_CLUSTER_CACHE) == 0 || candidates != nullptr,
              "p_array can not be NULL if cluster cache is enabled.");
    match_t m(store, view, log, budget, hash, *cluster);
    m.length = length;
    m.accept_corrupt = accept_corrupt;
    // This call's own lock: the index steps lock it through attach_lock, so a match in the held
    // cluster or the cache never touches the cycle.
    sq_cycle_lock_t own{};
    uint32_t state = kUnresolved;
    sq_index_t *index = sq_strathom_get_index(store);
    // With only a hash there is no data to settle a collision, so a collision ends the search just
    // as a match does.
    auto go_on = [&m]() { return !m.matched && !m.collision && !m.unavailable; };
    errstack_t *error = nullptr;
    if ((sources & SQ_MATCH_SOURCE_LAST_CLUSTER) != 0)
        error = from_last_cluster(m, hash);
    if (error == nullptr && go_on() && (sources & SQ_MATCH_SOURCE_CLUSTER_CACHE) != 0)
        error = from_cluster_cache(m, candidates, false);
    if (error == nullptr && go_on() && (sources & SQ_MATCH_SOURCE_INDEX) != 0) {
        error = attach_lock(m, &own);
        uint32_t found_cluster = 0;
        if (error == nullptr)
            error = sq_index_lookup(index, log, &own, hash, check_candidate, &m, &state, &found_cluster);
    }
    if (error == nullptr && go_on() && state == kUnresolved && (sources & SQ_MATCH_SOURCE_DEEP) != 0) {
        if (budget != nullptr && !sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS)) {
            m.unavailable = true;
        } else {
            error = attach_lock(m, &own);
            // Set for the deep lookup only: the first candidate the budget refuses there is
            // prefetched by get_candidate.
            m.prefetch_once = true;
            uint8_t matched = 0;
            uint32_t found_cluster = 0;
            if (error == nullptr)
                error = sq_index_lookup_budgeted(index, log, &own, budget, hash, check_candidate, &m, &matched,
                                                 &found_cluster);
        }
    }
    finish(m, cluster, result);
    // Released after an error as well. The test is needed because a call answered before the index
    // steps never locked the cycle.
    if (sq_cycle_lock_is_locked(&own))
        sq_index_unlock_cycle(index, log, &own);
    return error;
}

// Here excluded is the number searched for: is_cluster reports it as the match, so found tells
// whether an index entry for the hash names the cluster. Whether the cluster still holds the
// chunklet is not examined.
errstack_t *sq_chunklet_matcher_index_references_cluster(sq_strathom *store, sq_cluster_view_t *, log_t *log,
                                                         uint32_t number, const uint8_t *hash, sq_cycle_lock_t *lock,
                                                         bool *found) {
    TL_ASSERT(sq_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    match_t m(store, nullptr, log, nullptr, hash, nullptr);
    m.excluded = number;
    m.copy_mode = SQ_MATCH_COPY_ANY;
    m.accept_corrupt = true;
    uint8_t matched = 0;
    uint32_t cluster = 0;
    errstack_t *error = sq_index_lookup_full(sq_strathom_get_index(store), log, lock, nullptr, hash, is_cluster, &m,
                                             &matched, &cluster);
    *found = matched != 0;
    return error;
}

// Takes rows with and without the duplicate flag but no corrupt ones, and asks the cluster cache
// before the index.
errstack_t *sq_chunklet_matcher_find_other_copy(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                                sq_blob_budget_t *budget, uint32_t number, const uint8_t *hash,
                                                sq_cycle_lock_t *lock, sq_cluster_t **cluster,
                                                sq_chunklet_match_result_t *result) {
    return maintenance_lookup(store, view, log, budget, number, hash, lock, SQ_MATCH_COPY_ANY, false, true, cluster,
                              result);
}

// Takes only rows with the duplicate flag, corrupt ones included, and asks the index alone.
errstack_t *sq_chunklet_matcher_find_copy(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                          sq_blob_budget_t *budget, uint32_t number, const uint8_t *hash,
                                          sq_cycle_lock_t *lock, sq_cluster_t **cluster,
                                          sq_chunklet_match_result_t *result) {
    return maintenance_lookup(store, view, log, budget, number, hash, lock, SQ_MATCH_COPY_ONLY, true, false, cluster,
                              result);
}

// Neither the corrupt flag nor the full hash is tested before the data is replaced, so the caller
// must pass a valid row that belongs to the parsed chunklet, and the chunklet must carry data.
errstack_t *sq_chunklet_matcher_repair_chunklet(sq_cluster_view_t *view, sq_cluster_t *cluster, log_t *log,
                                                int32_t *entry, const sq_parsed_chunklet *parsed, bool *repaired) {
    return repair(view, cluster, log, entry, parsed, repaired);
}
