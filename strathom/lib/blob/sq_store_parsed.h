// Parsed store: writes one new BLOB into a local store from chunklets a BLOB parser
// (or a peer) has already cut, hashed and flagged. For each chunklet it decides
// whether the store already holds a copy (the BLOB then references that copy and
// the copy's reference count rises) or not (the chunklet is appended to a writable
// cluster of the transaction's cluster view and its partial hash is inserted into
// the chunklet index), and it appends one record per chunklet to the new BLOB's
// chunklet list. Finish writes the modified clusters, then records the BLOB under
// its tag in the BLOB tree; cancel drops every reference the store took.
//
// Matching trusts the full hash and the length unless check data is on (the data
// is then compared with the cluster copy): two different chunklets of equal hash
// and length would be taken for one. Stores keep check data on where the hash is
// weak; remote callers of the hash-only store must pass the peer's length (a length
// of 0 matches any length).
//
// Calling order: start; any number of chunklet operations, hash matches, flushes and
// queries; finish or cancel (or an error); destroy. A failed chunklet operation is
// final: codes 6, 11, 16 and 10013 to 10017 first cancel the store, any failure sets
// the error flag after which only destroy is allowed ("Attempt to continue on
// error."), and cancel, which gives back what the failed store still holds. After
// finish or cancel only queries, destroy and a cancel that does nothing remain ("The
// file has already been stored/cancelled.").
//
// Concurrency: a store is used by one thread at a time and has no lock of its own;
// several stores run at once on one store object, each on its own transaction and
// cluster view. At most one cluster is checked out by a store at a time, and a store
// never waits for an index cycle lock while it holds a checked-out cluster.
//
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_store_parsed".
#pragma once

#include <cstdint>

#include "engine/sq_statistics.h"
#include "handle/sq_store_options.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_budget_t;
struct sq_blob_chunklet_t;
struct sq_blob_t;
struct sq_cluster_t;
struct sq_parsed_chunklet;
struct sq_strathom;
struct sq_transaction;

constexpr uint32_t SQ_PARSED_STORE_MAGIC1 = 0xD47E0012;
constexpr uint32_t SQ_PARSED_STORE_MAGIC2 = 0xE47304C0;
constexpr uint32_t SQ_PARSED_STORE_DEAD1 = 0x2B81FFED;
constexpr uint32_t SQ_PARSED_STORE_DEAD2 = 0x1B8CFB3F;

// Bytes of chunklet data after which a store checks for termination, the disk limit
// and changed statistics again.
constexpr uint64_t SQ_STORE_PARSED_CHECK_BYTES = 0x100000;

// What `sq_store_parsed_get_summary` reports.
struct sq_store_parsed_summary_t {
    uint64_t chunklets;
    uint64_t new_chunklets;        // records stored new (record flag 0x02)
    uint64_t meta_data_chunklets;
    uint64_t pattern_chunklets;
    uint64_t hole_chunklets;
    uint32_t unique_clusters;      // clusters the budget noted
    uint64_t non_linear_segments;
    bool possibly_corrupt;
};

// "parsed store" in the object-type registry. Fields belong to this module.
struct sq_parsed_store_t {
    uint32_t magic1;
    sq_transaction *transaction;   // borrowed; its operation ends at destroy
    sq_strathom *store;            // the transaction's
    sq_blob_budget_t *budget;      // owned
    array_t *candidates;           // owned: u32 scratch list lent to the chunklet matcher
    sq_store_options_t options;
    bool skip_compression;         // effective: option and a compressing store
    bool full_hash;                // BLOBStoresFullHash is 1
    sq_cluster_t *last_matched;    // the three cluster slots; at most one checked out
    sq_cluster_t *writable;
    uint32_t writable_number;      // survives a check-in
    sq_cluster_t *hash_match;
    uint32_t hash_match_number;    // survives a check-in
    uint32_t resume_number;        // the matched cluster a flush checked in; 0: none
    uint32_t lowest_cluster;       // 0: none yet (pattern records do not count)
    uint32_t highest_cluster;
    sq_blob_t *blob;               // owned until finish, cancel or destroy
    uint64_t offset;               // where the next chunklet is recorded
    uint64_t length;               // highest offset reached
    bool filtered;                 // a META_DATA chunklet was stored
    bool budget_limited;           // a chunklet was stored new because the budget refused a lookup
    bool error;
    bool done;
    bool compact;                  // StoreCompactClusters is 1
    sq_operation_statistics_t statistics;
    uint64_t hole_records;
    uint64_t pattern_records;
    uint64_t new_records;
    array_t *references;           // owned: sq_sort_chunklet_t of every reference taken
    uint32_t magic2;
};

// Asserts "Parsed store is NULL.", "Mag1.", "Mag2.".
void sq_store_parsed_check(const sq_parsed_store_t *store);

// ---- Life --------------------------------------------------------------------------

// Begins a store operation on the transaction (code 10010 while another runs), counts
// SQ_STAT_OP_STORE_BLOB_COUNT and creates the store; on failure the operation ends
// again. The store keeps the transaction (borrowed) until destroy.
[[nodiscard]] errstack_t *sq_store_parsed_start(sq_transaction *transaction, const sq_store_options_t *options,
                                                log_t *log, sq_parsed_store_t **out);
// The store without beginning an operation: checks the disk limit (10013), asks the
// BLOB tree for a new BLOB (17 "BLOB tree out of service."), sets its reference
// counts to the options' count and builds the budget.
[[nodiscard]] errstack_t *sq_store_parsed_create(sq_transaction *transaction, const sq_store_options_t *options,
                                                 log_t *log, sq_parsed_store_t **out);
// Frees everything and ends the transaction's operation. Asserts "Finish or cancel not
// called." unless done or error is set.
void sq_store_parsed_destroy(sq_parsed_store_t *store, log_t *log);

// ---- Chunklets ---------------------------------------------------------------------

// Stores one chunklet with data and advances the offset by its unfiltered length.
// Writing at an offset that already holds data: code 7 "Store does not support
// overwriting data.".
[[nodiscard]] errstack_t *sq_store_parsed_data(sq_parsed_store_t *store, log_t *log, sq_parsed_chunklet *chunklet);
// Each element of an array of parsed chunklets (element size 96) in order.
[[nodiscard]] errstack_t *sq_store_parsed_data_array(sq_parsed_store_t *store, log_t *log, array_t *chunklets);
// Adds the chunklet as new without any lookup (`add_new`: its partial hash inserted
// whatever the frequency test says, counted as budget limited), or matches it only
// against the cluster held last and one index or cluster-cache-index probe.
[[nodiscard]] errstack_t *sq_store_parsed_data_shallow(sq_parsed_store_t *store, log_t *log,
                                                       sq_parsed_chunklet *chunklet, bool add_new);
// The shallow match for each element (never add-new).
[[nodiscard]] errstack_t *sq_store_parsed_data_shallow_array(sq_parsed_store_t *store, log_t *log,
                                                             array_t *chunklets);
// References the chunklet in cluster `cluster` (copying another BLOB's record). A
// missing entry is code 6 ("Cluster %u does not contain chunklet: '%s'."), or with
// `allow_missing` recorded all the same and the BLOB flagged "Possibly Corrupt".
// `*corrupt`: the entry is flagged corrupt (code 6 without `allow_missing`). Code 6
// leaves the store as it was, so that the caller may go on.
[[nodiscard]] errstack_t *sq_store_parsed_in_cluster(sq_parsed_store_t *store, log_t *log,
                                                     sq_parsed_chunklet *chunklet, uint32_t cluster,
                                                     bool allow_missing, bool *corrupt);
// References an existing copy found by hash alone (`chunklet->data` NULL; its length,
// 0 = any, must be the peer's). `*stored` false: no copy found, or the budget refused
// the lookup; the caller must send the data; offset and BLOB are unchanged.
// `hint` (0 = none) names a cluster to try first.
[[nodiscard]] errstack_t *sq_store_parsed_hash(sq_parsed_store_t *store, log_t *log, sq_parsed_chunklet *chunklet,
                                               uint32_t hint, bool *stored);
// Hash-only lookup that stores nothing; `*found` false for a candidate marked
// collided. `cluster` (may be NULL) receives the holding cluster.
[[nodiscard]] errstack_t *sq_store_parsed_match(sq_parsed_store_t *store, log_t *log,
                                                const sq_parsed_chunklet *chunklet, bool *found, uint32_t *cluster);
// Checks the held cluster in; the next data chunklet takes the matched one back out.
[[nodiscard]] errstack_t *sq_store_parsed_flush(sq_parsed_store_t *store, log_t *log);

// ---- End ---------------------------------------------------------------------------

// Writes the clusters, then the BLOB under `tag` (the store's tag width); sets done.
// A failure before any instance was saved or given the references (12 "BLOB hash
// collision.", 10000) releases the store's chunklet references as cancel does (from
// the store's own list of references taken: the tree may have dropped the BLOB's
// saved chunklet records by then).
[[nodiscard]] errstack_t *sq_store_parsed_finish(sq_parsed_store_t *store, log_t *log, const void *tag);
// Abandons the BLOB and drops from each chunklet the references the store added, as a
// delete of a cancelled store does (sq_delete_cancel_store over the BLOB's chunklet
// list: the input statistics go back too, emptied clusters are compacted unless the
// options skip compaction); then discards the BLOB. Sets done.
[[nodiscard]] errstack_t *sq_store_parsed_cancel(sq_parsed_store_t *store, log_t *log);

// Adds `count` references to the stored BLOB of `tag` (its chunklets keep theirs).
// Code 7 for stores with BLOB sequence tags; 5 "BLOB %s is not in the strathom." for a
// missing, cancelled or partial BLOB; 6 for one flagged "Possibly Corrupt" unless
// `allow_corrupt`. The header is written at once (`force_header`: even when
// unchanged). `statistics` (may be NULL) gains the input bytes.
[[nodiscard]] errstack_t *sq_store_parsed_increment_tag(sq_transaction *transaction, log_t *log, const void *tag,
                                                        uint32_t count, bool allow_corrupt, bool verbose,
                                                        bool force_header, sq_operation_statistics_t *statistics);

// ---- Queries -------------------------------------------------------------------------

void sq_store_parsed_set_offset(sq_parsed_store_t *store, uint64_t offset);
uint64_t sq_store_parsed_get_offset(const sq_parsed_store_t *store);
uint64_t sq_store_parsed_get_length(const sq_parsed_store_t *store);
uint64_t sq_store_parsed_get_chunklet_count(sq_parsed_store_t *store);
uint32_t sq_store_parsed_get_flags(sq_parsed_store_t *store);
// The BLOB being built (the store's); NULL after finish or cancel.
sq_blob_t *sq_store_parsed_get_blob(sq_parsed_store_t *store);
void sq_store_parsed_set_blob_flag(sq_parsed_store_t *store, log_t *log, uint32_t flag, bool value);
// The BLOB's first hole at or after `from`; false when none.
bool sq_store_parsed_find_hole(sq_parsed_store_t *store, uint64_t from, uint64_t *start, uint64_t *length);
// For a BLOB that supports non-linear data: the `n`-th record (from 1) starting at
// `offset`; `*more` when another may follow there. Asserts "Chunklet does not start at
// given offset." when the record found starts elsewhere.
[[nodiscard]] errstack_t *sq_store_parsed_chunklet_at_offset(sq_parsed_store_t *store, log_t *log, uint64_t offset,
                                                             uint64_t n, bool *found, bool *more,
                                                             sq_blob_chunklet_t *record);
// A copy of the store's operation statistics.
void sq_store_parsed_get_statistics(const sq_parsed_store_t *store, sq_operation_statistics_t *out);
// True once error or done is set.
bool sq_store_parsed_is_ended(const sq_parsed_store_t *store);
void sq_store_parsed_get_summary(sq_parsed_store_t *store, sq_store_parsed_summary_t *out);
