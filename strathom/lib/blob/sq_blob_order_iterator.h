// BLOB order iterator: a list of BLOBs in the order of their place on disk (sub-tree,
// then store order), made once over the whole BLOB tree or over one sub-tree, whose
// entries any number of threads take in turn without a lock. The BLOB range iterator
// walks a slice of such a list and may keep a read-ahead buffer ("BLOB Order Buffer")
// attached to the sub-tree of the current run of nearby BLOBs, so that one read of B
// bytes serves the whole run.
//
// Entries are opened with a Read lock; a BLOB stored after the list was made (its
// sequence number above every one met while making it) is code 5. Results: NULL or a
// new error stack owned by the caller. Misuse is an assertion of module
// "sq_blob_order_iterator".
#pragma once

#include <atomic>
#include <cstdint>

#include "threads/mutex_shared.h"
#include "threads/tl_mutex.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_bplus_tree_iterator_t;
struct sq_blob_t;
struct sq_blob_tree_t;

constexpr uint32_t SQ_BLOB_ORDER_ITERATOR_MAGIC1 = 0xDE5C74AB;
constexpr uint32_t SQ_BLOB_ORDER_ITERATOR_MAGIC2 = 0xF637A4EA;
constexpr uint32_t SQ_BLOB_ORDER_ITERATOR_DEAD1 = 0x21A38B54;
constexpr uint32_t SQ_BLOB_ORDER_ITERATOR_DEAD2 = 0x09C85B15;
constexpr uint32_t SQ_BLOB_RANGE_ITERATOR_MAGIC1 = 0xEE5B2726;
constexpr uint32_t SQ_BLOB_RANGE_ITERATOR_MAGIC2 = 0x6AEDD68B;
constexpr uint32_t SQ_BLOB_RANGE_ITERATOR_DEAD1 = 0x11A4D8D9;
constexpr uint32_t SQ_BLOB_RANGE_ITERATOR_DEAD2 = 0x95122974;

// One BLOB of the list: its tag (the first tag-width bytes used), the place of its
// chunklet list in its sub-tree's store, and the sub-tree.
#pragma pack(push, 1)
struct sq_blob_order_entry_t {
    uint8_t tag[32];
    uint64_t store_order;
    uint32_t sub_tree;
};
#pragma pack(pop)
static_assert(sizeof(sq_blob_order_entry_t) == 44, "BLOB order entries are 44 bytes.");

// "BLOB order iterator" in the object-type registry.
struct sq_blob_order_iterator_t {
    uint32_t magic1;
    sq_blob_tree_t *tree;  // borrowed
    array_t *entries;      // sq_blob_order_entry_t, sorted by sub-tree, then store order
    std::atomic<uint64_t> next;
    std::atomic<uint64_t> taken;
    uint64_t highest_sequence;  // the largest BLOB sequence number met while making the list
    sq_blob_bplus_tree_iterator_t *scan;  // the sub-tree scan that made the list, or NULL
    uint32_t magic2;
};

// The read-ahead buffer of a range iterator.
struct sq_blob_order_buffer_t {
    void *memory;
    uint64_t size;
    uint64_t start;     // store order of its first byte
    uint32_t sub_tree;  // UINT32_MAX until the first attach
    bool attached;
    uint64_t hits;          // totals reported by the detaches
    uint64_t bytes_served;
    mutex_shared_t lock;  // "BLOB Order Buffer": shared while opening, exclusive while refilling
};

struct sq_blob_range_iterator_t {
    uint32_t magic1;
    sq_blob_tree_t *tree;                 // borrowed
    sq_blob_order_iterator_t *order;      // borrowed
    uint64_t start;
    uint64_t end;  // exclusive
    uint64_t position;
    uint64_t count;  // BLOBs handed out
    sq_blob_order_buffer_t *buffer;  // NULL without read-ahead
    tl_mutex_t mutex;                // "BLOB Order Iterator"
    uint64_t minimum_run;
    uint64_t bytes_loaded;
    uint32_t magic2;
};

// Asserts "Null check.", "Mag1 check.", "Mag2 check.", "Array null check.".
void sq_blob_order_iterator_check(const sq_blob_order_iterator_t *iterator);
// Asserts "Null check.", "Mag1 check.", "Mag2 check.", "BLOB tree reference check.",
// "BLOB order iterator reference check.".
void sq_blob_range_iterator_check(const sq_blob_range_iterator_t *iterator);

// ---- Order iterator ---------------------------------------------------------------------

// A list of every live BLOB of the tree into `*iterator`, which must hold NULL
// ("Expected NULL output container."). On error nothing is made.
[[nodiscard]] errstack_t *sq_blob_order_iterator_create_all(sq_blob_tree_t *tree, log_t *log,
                                                            sq_blob_order_iterator_t **iterator);
// A list of every record of sub-tree `sub_tree`; while the sub-tree is out of service
// the scan is retried with a pause (see `sq_blob_tree_iterate_sub_tree`). The scan is
// kept until the iterator is destroyed.
[[nodiscard]] errstack_t *sq_blob_order_iterator_create_sub_tree(sq_blob_tree_t *tree, log_t *log,
                                                                 uint32_t sub_tree,
                                                                 sq_blob_order_iterator_t **iterator);
// The next entry's BLOB (the caller destroys it; Read lock held) for any thread;
// NULL when every entry was taken. Each entry is handed out once.
[[nodiscard]] errstack_t *sq_blob_order_iterator_next(sq_blob_order_iterator_t *iterator, log_t *log,
                                                      sq_blob_t **blob);
// The BLOB of entry `index` into `*blob`, which must hold NULL ("NULL pointer
// required."); "Index out of range." beyond the entries.
[[nodiscard]] errstack_t *sq_blob_order_iterator_get(sq_blob_order_iterator_t *iterator, uint64_t index, log_t *log,
                                                     sq_blob_t **blob);
// The place of entry `index`; returns its sub-tree.
uint32_t sq_blob_order_iterator_get_place(const sq_blob_order_iterator_t *iterator, uint64_t index,
                                          uint64_t *store_order, uint32_t *sub_tree);
uint64_t sq_blob_order_iterator_get_taken(const sq_blob_order_iterator_t *iterator);
uint64_t sq_blob_order_iterator_get_count(const sq_blob_order_iterator_t *iterator);
// Frees the entries and the scan. REQUIRES: no range iterator uses it any more.
void sq_blob_order_iterator_destroy(sq_blob_order_iterator_t *iterator);

// ---- Range iterator ---------------------------------------------------------------------

// A walk over entries [start, end) of `order` ("Incorrect range." when start is not
// below end), with a read-ahead buffer of `buffer_size` bytes (0: none). The buffer is
// attached only for runs of at least B / ChunkletBufferSize / 2 (at least 1) further
// BLOBs that lie within B bytes of the current one in the same sub-tree. Safe for
// several threads at once.
sq_blob_range_iterator_t *sq_blob_range_iterator_create(sq_blob_tree_t *tree, sq_blob_order_iterator_t *order,
                                                        uint64_t start, uint64_t end, uint64_t buffer_size);
// The next BLOB of the range (the caller destroys it), NULL at its end. Attach and
// detach errors of the buffer are logged at Warning and do not fail the call.
[[nodiscard]] errstack_t *sq_blob_range_iterator_next(sq_blob_range_iterator_t *iterator, log_t *log,
                                                      sq_blob_t **blob);
// Detaches the buffer and frees the iterator; hands out the buffer's hit and
// served-bytes totals and the bytes loaded into it (each output optional).
void sq_blob_range_iterator_destroy(sq_blob_range_iterator_t *iterator, uint64_t *hits, uint64_t *bytes_served,
                                    uint64_t *bytes_loaded);
