// Flush: writes the in-memory state of a local Strathom's structures to disk, or with
// `empty` also drops their cached contents. A request names the structures by flush
// type bits; they are handled in one fixed order, every selected one is handled even
// after an earlier failure, and the first error is returned.
//
// The structures are reached through `sq_flush_store_t`, which the store fills when it
// opens: the states and statistics files directly, every other structure through a
// handler of its own. No lock of its own: each structure locks itself.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_states;
struct sq_statistics_t;

// Flush types (bits of a u32 set).
enum : uint32_t {
    SQ_FLUSH_BLOB_TREE = 1,
    SQ_FLUSH_INDEX = 2,
    SQ_FLUSH_STATES = 4,
    SQ_FLUSH_STATISTICS = 8,
    SQ_FLUSH_CLUSTER_TABLE = 16,
    SQ_FLUSH_SECONDARY_CLUSTER_CACHE = 32,   // unsupported
    SQ_FLUSH_CLUSTER_HEADER_INDEX = 64,
    SQ_FLUSH_REFERENCE_COUNT_JOURNAL = 128,  // unsupported
    SQ_FLUSH_CLUSTER_CACHE = 256,
    SQ_FLUSH_CLUSTER_QUEUE = 512,
    SQ_FLUSH_BLOB_TREE_ALL = 1024,
    SQ_FLUSH_ALL = 1886,  // "All": 2 + 4 + 8 + 16 + 64 + 256 + 512 + 1024
};

// Flushes (empty clear) or empties (empty set) one structure; NULL or a new error stack.
typedef errstack_t *(*sq_flush_handler_t)(void *context, log_t *log, bool empty);
// The BLOB tree's: `all` for "Blob Tree All".
typedef errstack_t *(*sq_flush_blob_tree_handler_t)(void *context, log_t *log, bool all, bool empty);

// What a store hands to the flush; all borrowed. A NULL handler is a structure the store
// does not have: selecting it does nothing and logs nothing.
struct sq_flush_store_t {
    void *context;  // passed to every handler
    sq_flush_blob_tree_handler_t blob_tree;
    sq_flush_handler_t index;
    sq_states *states;
    const char *states_path;
    sq_statistics_t *statistics;
    const rope_t *statistics_path;
    sq_flush_handler_t cluster_cache;
    sq_flush_handler_t cluster_table;  // NULL when the cluster cache has no table
    sq_flush_handler_t cluster_header_log;
    sq_flush_handler_t cluster_queue;
};

// Handles the structures of `types` in the fixed order (BLOB tree, index, states,
// statistics, reference count journal, cluster cache, secondary cluster cache, cluster
// table, cluster header log, cluster queue). The two unsupported types are code 7.
// With `verbose` each structure logs "Flushing \"%s\" ..." (or "Emptying ...") and
// "Flushed." / "Flush failed." at Information. Returns the first error; later ones are
// freed. A set with a bit at or above 2048 asserts "Unknown flush type: %u.".
[[nodiscard]] errstack_t *sq_flush(const sq_flush_store_t *store, uint32_t types, bool empty, log_t *log,
                                   bool verbose);
// Writes the statistics file when its counters moved enough since the last save.
[[nodiscard]] errstack_t *sq_flush_statistics(const sq_flush_store_t *store, log_t *log);

// The name of one flush type bit; anything else asserts "Invalid flush type  %u.".
const char *sq_flush_type_name(uint32_t bit);
// "All" for exactly 1886, else the names of the set bits from 1 up joined by ", "
// (empty for 0). A new rope, the caller's.
rope_t *sq_flush_type_set_text(uint32_t types);
// Asserts "Unknown flush type: %u." for a bit at or above 2048.
void sq_flush_type_check(uint32_t types);
