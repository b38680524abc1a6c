// Retrieve chunklet records: one requested chunklet of a read (where it lies and
// where its bytes go), the unit of a retrieve queue job and of a cluster retrieve.
// A record is either real data (cluster not 0) or a pattern (cluster 0, with the
// pattern's four bytes), never both.
//
// Records are plain caller storage without a lock. Misuse is an assertion of module
// "sq_retrieve_chunklet".
#pragma once

#include <cstdint>

struct sq_chunklet_quarantine_t;
struct sq_cluster_read_request_t;
struct sq_parsed_chunklet;

// The index of a record whose cluster has not looked it up yet.
constexpr uint32_t SQ_RETRIEVE_CHUNKLET_NO_INDEX = 0xFFFFFFFF;

struct sq_retrieve_chunklet_t {
    uint32_t cluster;        // 0 for a pattern chunklet
    uint32_t pattern;        // the 4-byte pattern value; 0 for a data chunklet
    uint64_t partial_hash;   // first 8 bytes of the chunklet hash, little-endian
    uint32_t index;          // row in the cluster's chunklet table, or NO_INDEX
    void *destination;       // may be set after init, before the job is added
    uint64_t length;         // bytes to deliver
    sq_parsed_chunklet *parsed;            // optional: completed with the stored form
    sq_chunklet_quarantine_t *quarantine;  // optional: told of zero reference counts
};

// Fills a record; the index becomes NO_INDEX. Cluster and pattern both non-zero
// asserts "Chunklet must either be real data or a pattern, but not both.".
void sq_retrieve_chunklet_init(sq_retrieve_chunklet_t *record, sq_parsed_chunklet *parsed, void *destination,
                               uint64_t partial_hash, uint32_t cluster, uint32_t pattern, uint64_t length,
                               sq_chunklet_quarantine_t *quarantine);
// -1, 0 or 1: by cluster; within a cluster by partial hash while `a` has no index,
// else by index (all unsigned).
int sq_retrieve_chunklet_compare(const sq_retrieve_chunklet_t *a, const sq_retrieve_chunklet_t *b);
// Sorts `count` records in place with the compare above.
void sq_retrieve_chunklet_sort(sq_retrieve_chunklet_t *records, uint64_t count);
// Records from `start` on (start < count) that share the cluster of record `start`.
uint64_t sq_retrieve_chunklet_run_length(const sq_retrieve_chunklet_t *records, uint64_t count, uint64_t start);
// Fills `length` bytes by repeating the pattern's four bytes, least significant byte
// first; the last copy is cut short when the length is not a multiple of 4.
void sq_retrieve_chunklet_fill_pattern(void *destination, uint64_t length, uint32_t pattern);
// The cluster extraction request of a record: destination, capacity, row, results cleared.
void sq_retrieve_chunklet_to_extract_request(sq_cluster_read_request_t *request,
                                             const sq_retrieve_chunklet_t *record);
