// Flush: writes the in-memory state of a local Strathom's structures to disk, or with
// `empty` also drops their cached contents. A request names the structures by flush
// type bits; they are handled in one fixed order, every selected one is handled even
// after an earlier failure, and the first error is returned.
//
// `sq_flush` works on an open Strathom: it reaches its structures through a table of
// handlers (`sq_flush_store_t`, filled from the store's components; a component the
// store does not have, such as a BLOB tree not made by this program, gets no handler).
// `sq_flush_structures` runs the steps over any such table. No lock of its own: each
// structure locks itself; `sq_flush_in_transaction` holds a shared-read access lock of
// the store around the flush.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_states;
struct sq_statistics_t;
struct sq_strathom;
struct sq_transaction;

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

// Flushes (`empty` clear) or empties the structures of `types` of the open store
// `strathom`, as `sq_flush_structures` over its components: the BLOB tree (when the
// store has one), the index (saved), the states and statistics files (written), the
// cluster cache (modified clusters written back; emptying then drops the unmodified
// ones), the cluster table (made durable; emptying drops its clean cached runs), the
// cluster header log with its index, and the cluster queue.
[[nodiscard]] errstack_t *sq_flush(sq_strathom *strathom, uint32_t types, bool empty, log_t *log, bool verbose);
// `sq_flush` with verbose set inside an operation of `transaction` (shared read, no
// access kind, waiting for access). Fails without flushing when the operation cannot
// begin (10010 while one is in progress, 10017 when terminating). A failure gets
// "Error flushing the Strathom." on top.
[[nodiscard]] errstack_t *sq_flush_in_transaction(sq_transaction *transaction, uint32_t types, bool empty,
                                                  log_t *log);
// Writes the statistics file of `strathom` when its counters moved enough since the
// last save.
[[nodiscard]] errstack_t *sq_flush_statistics(sq_strathom *strathom, log_t *log);
// Fills `*store` with the handlers of the components `strathom` has open.
void sq_flush_store_of(sq_strathom *strathom, sq_flush_store_t *store);

// Handles the structures of `types` in the fixed order (BLOB tree, index, states,
// statistics, reference count journal, cluster cache, secondary cluster cache, cluster
// table, cluster header log, cluster queue). The two unsupported types are code 7.
// With `verbose` each structure logs "Flushing \"%s\" ..." (or "Emptying ...") and
// "Flushed." / "Flush failed." at Information. Returns the first error; later ones are
// freed. A set with a bit at or above 2048 asserts "Unknown flush type: %u.".
[[nodiscard]] errstack_t *sq_flush_structures(const sq_flush_store_t *store, uint32_t types, bool empty,
                                              log_t *log, bool verbose);

// The name of one flush type bit; anything else asserts "Invalid flush type  %u.".
const char *sq_flush_type_name(uint32_t bit);
// "All" for exactly 1886, else the names of the set bits from 1 up joined by ", "
// (empty for 0). A new rope, the caller's.
rope_t *sq_flush_type_set_text(uint32_t types);
// Asserts "Unknown flush type: %u." for a bit at or above 2048.
void sq_flush_type_check(uint32_t types);
