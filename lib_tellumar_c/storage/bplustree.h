// B+ tree: an ordered, durable index of fixed-width keys kept in one disk stash
// (storage/tl_disk_stash.h): the tree's 84-byte header is the stash's user header and
// every node is one stash block, whose index is the node's index (0: no node).
//
// Each key may occur many times; its elements are told apart by a serial number the
// tree assigns (1, 2, 3 ... per key). Elements are ordered by key (unsigned bytes),
// then serial. A leaf element carries a u64 value and U bytes of user data; an
// internal element carries the key and serial of its child's last element and the
// child's index. Leaves are level 1; the root has the level count.
//
// Orders from node size S, key width K, user-data width U (unsigned 32-bit):
//   internal M = (S - 40) / (K + 12), leaf L = (S - 40) / (K + U + 12).
// Minimum fill: root leaf 1, root internal 2, other leaves floor(L / 2), other
// internal nodes ceil(M / 2).
//
// Header (84 bytes, little-endian): 0 u32 magic (0xB7E0B3D8 closed cleanly,
// 0x893FF23C written while open), 4 u32 version 1, 8 u64 root, 16 u64 leaf index,
// 24 u32 level count, 28 u32 M, 32 u32 L, 36 u16 K, 38 u16 U, 40 u16 reserved,
// 42 u8 zero, 43 u64 change count, 51 33 reserved bytes.
// Node block (S bytes): 0 u64 left, 8 u64 right, 16 u32 level, 20 u32 count n,
// 24 n elements (key K, serial u32, value/child u64, leaf user data U), zeros, and
// at S - 16 the MD5 of bytes 0 .. S - 17.
//
// Nodes live in two caches (tl_cache_lib, pointer mode, keyed by node index): leaves
// and internal nodes. A modified node is locked in its cache until a flush writes
// it; every change ends with the after-change step, which flushes (one journalled
// stash commit of the header and every modified node) or, on error, rolls the tree
// back to its last successful flush.
//
// Results: NULL or a new error stack owned by the caller, codes BPLUSTREE_ERROR_*.
// Thread safety: every public operation takes the tree's mutex "BplusTree" for its
// whole duration (it is not recursive: a public operation never calls another of
// the same tree). The internal helpers below expect the mutex held. Caller mistakes
// are assertions of module "bplustree".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "containers/link.h"
#include "memory/block.h"

struct errstack_t;
struct iostat_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct tl_cache_lib_t;
struct tl_cache_reference_t;
struct tl_disk_stash_t;
struct tl_mutex_t;
struct tl_quarantine_event_t;

constexpr uint32_t BPLUSTREE_MAGIC1 = 0xAB1AB2A1;
constexpr uint32_t BPLUSTREE_MAGIC2 = 0xBC123455;
constexpr uint32_t BPLUSTREE_DEAD1 = 0x54E54D5E;
constexpr uint32_t BPLUSTREE_DEAD2 = 0x43EDCBAA;
constexpr uint32_t BPLUSTREE_NODE_MAGIC1 = 0xA5321FF1;
constexpr uint32_t BPLUSTREE_NODE_MAGIC2 = 0x5321456A;
constexpr uint32_t BPLUSTREE_ELEMENT_MAGIC1 = 0xC5436283;
constexpr uint32_t BPLUSTREE_ELEMENT_MAGIC2 = 0x9812CFAA;
constexpr uint32_t BPLUSTREE_ITERATOR_MAGIC1 = 0xBB084953;
constexpr uint32_t BPLUSTREE_ITERATOR_MAGIC2 = 0x12D72B3E;

// Header magic words and layout.
constexpr uint32_t BPLUSTREE_HEADER_CLEAN = 0xB7E0B3D8;
constexpr uint32_t BPLUSTREE_HEADER_OPEN = 0x893FF23C;
constexpr uint32_t BPLUSTREE_VERSION = 1;
constexpr uwide BPLUSTREE_HEADER_SIZE = 84;
constexpr uwide BPLUSTREE_HEADER_RESERVED = 33;
constexpr uwide BPLUSTREE_NODE_OVERHEAD = 40;       // 24 node header + 16 MD5
constexpr uwide BPLUSTREE_NODE_HEADER_SIZE = 24;
constexpr uwide BPLUSTREE_ELEMENT_OVERHEAD = 12;    // serial + value/child
constexpr uint32_t BPLUSTREE_SERIAL_MAX = 0xFFFFFFFF;

constexpr uint32_t BPLUSTREE_FLUSH_IMMEDIATE = 0x2BFE8AA0;
constexpr uint32_t BPLUSTREE_FLUSH_DELAYED = 0x753FC9AB;

enum : int32_t {
    BPLUSTREE_ERROR_NOT_REPAIRED = 203,        // "B+ tree not repaired."
    BPLUSTREE_ERROR_CORRUPT = 211,
    BPLUSTREE_ERROR_TOO_NEW = 212,
    BPLUSTREE_ERROR_TOO_OLD = 213,
    BPLUSTREE_ERROR_KEY_WIDTH = 214,
    BPLUSTREE_ERROR_READ = 221,                // stash 603
    BPLUSTREE_ERROR_WRITE = 222,               // stash 602; every failed insert
    BPLUSTREE_ERROR_DISK_FULL = 223,           // stash 604
    BPLUSTREE_ERROR_NO_RESOURCES = 224,        // stash 605
    BPLUSTREE_ERROR_NOT_FOUND = 231,
    BPLUSTREE_ERROR_BAD_SIZE = 232,
    BPLUSTREE_ERROR_SERIALS_EXHAUSTED = 241,
    BPLUSTREE_ERROR_TERMINATED = 251,
};

// Iterator styles and directions.
enum : uint32_t {
    BPLUSTREE_ITERATE_ALL = 1,
    BPLUSTREE_ITERATE_ONE_KEY = 2,
    BPLUSTREE_ITERATE_DISTINCT_KEYS = 3,
};
enum : uint32_t {
    BPLUSTREE_FORWARD = 0,
    BPLUSTREE_REVERSE = 1,
};

// "bplus element": one element in a pool slot of its node; the slot continues with
// K key bytes and (leaves) U user-data bytes, which `key` and `user_data` address.
struct bplustree_element_t {
    uint32_t magic1;
    uint32_t level;        // of its node
    link_t link;           // in the node's element ring or free ring
    uint64_t value;        // leaf: the value; internal: the child's index
    block_t key;
    uint32_t serial;
    block_t user_data;     // empty in internal nodes
    uint32_t magic2;
};

// "bplus node": one allocation holding the record and its element pool (L slots in
// a leaf, M + 1 in an internal node: the extra slot holds the separator that makes a
// node over-full just before it splits). Fields belong to the B+ tree modules.
struct bplustree_node_t {
    uint32_t magic1;
    uint64_t index;        // stash block index
    uint64_t left;         // neighbours on the same level, 0 at either end
    uint64_t right;
    link_t elements;       // ring, ascending (key, serial)
    link_t free_slots;     // ring of released slots
    block_t pool;
    uint32_t level;
    uint8_t modified;      // changed since the last flush (then locked in its cache)
    uint8_t on_disk;       // read from or written to its block
    uint32_t slots_used;   // slots ever taken from the pool
    uint32_t count;        // elements in the ring
    uint32_t magic2;
};

// "bplustree". Fields belong to the B+ tree modules.
struct bplustree_t {
    uint32_t magic1;
    rope_t *display_name;
    rope_t *path;                 // stash path prefix
    uint32_t version;
    uint64_t change_count;
    uint64_t root;
    uint64_t leaf_index;
    uint32_t level_count;
    uint32_t internal_order;      // M
    uint32_t leaf_order;          // L
    uint16_t key_width;           // K
    uint16_t user_data_width;     // U
    uint16_t reserved;
    uint64_t max_depth;           // D
    uint32_t flush_mode;
    tl_disk_stash_t *stash;       // NULL: detached (operations answer 203)
    tl_cache_lib_t *caches[2];    // 0 leaves, 1 internal nodes
    uint64_t cache_hits[2];
    uint64_t cache_misses[2];
    uint64_t cache_churn[2];
    iostat_t *iostat;
    uint8_t clean;
    uint8_t emptied;
    uint8_t rebuilding;
    bplustree_node_t *rebuild_leaf;
    tl_cache_reference_t *rebuild_reference;
    uint8_t reserved_header[BPLUSTREE_HEADER_RESERVED];
    tl_mutex_t *mutex;
    // State at the last successful flush (or open), restored by a rollback.
    uint64_t flushed_root;
    uint64_t flushed_leaf_index;
    uint32_t flushed_level_count;
    // Blocks of on-disk nodes dropped since the last flush: released to the stash by
    // the next flush, forgotten by a rollback (the old nodes are still on disk).
    uint64_t *pending_free;
    uwide pending_free_count;
    uwide pending_free_capacity;
    uint64_t allocations;         // blocks taken since the last flush
    uint64_t keep_threshold;      // free block indices the stash keeps loaded
    // The nodes of a commit begun and not yet ended (`bplustree_flush_begin`); NULL
    // otherwise.
    bplustree_node_t **pending_nodes;
    uwide pending_count;
    uint32_t magic2;
};

// Information record of `bplustree_get_info`.
struct bplustree_info_t {
    uint32_t level_count;
    uint64_t max_node_cache_memory;
    uint64_t current_node_cache_memory;
    uint64_t max_journal_cache_memory;
    uint64_t current_journal_cache_memory;
    uint64_t leaf_hits, leaf_misses, leaf_churn;
    uint64_t internal_hits, internal_misses, internal_churn;
};

// "bplus iterator". Fields belong to the iterator module.
struct bplustree_iterator_t {
    uint32_t magic1;
    uint32_t style;
    uint32_t direction;
    bplustree_t *tree;
    uint64_t change_count;    // the tree's, when last positioned
    block_t *key;             // one-key: the fixed key; else a copy of the current key
    uint32_t serial;          // 0: none
    uint8_t at_end;
    block_t *user_data;
    uint64_t leaf_index;
    uint64_t value;
    uint32_t magic2;
};

// Callback of `bplustree_upgrade`: fills `destination` (the destination tree's U
// bytes) from the source element's `source` user data.
typedef errstack_t *(*bplustree_upgrade_callback_t)(const block_t *source, block_t *destination, log_t *log);

// ==== Checks and plain computations (bplustree.cpp) ================================

// Asserts "B+ tree is NULL.", "B+ tree MAG1.", "B+ tree MAG2.".
void bplustree_check(const bplustree_t *tree);
uint32_t bplustree_internal_order(uint32_t node_size, uint32_t key_width);
uint32_t bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_width);
// 4 K + 4 U + 88: the node size at which a leaf holds 4 elements.
uint32_t bplustree_min_node_size(uint32_t key_width, uint32_t user_data_width);
// Node size for a tree with widths K', U' that keeps this tree's orders, rounded up
// to a power of two. Asserts "New node size is too small for supplied parameters.".
uint64_t bplustree_node_size_for(const bplustree_t *tree, uint32_t key_width, uint32_t user_data_width);
// D = ceil(ln(4294967295 / floor(L/2)) / ln(ceil(M/2))).
uint64_t bplustree_max_depth(uint32_t internal_order, uint32_t leaf_order);

// ==== Files and lifecycle (bplustree.cpp) ==========================================

// Creates the stash files of an empty tree (clean header, change count 0); no tree
// object stays. `*stash_size` = the stash's header size. Code 232 when M <= 3,
// L <= 3 or K < 4. Asserts "Key too long.", "User data too long.", "Size is NULL.".
[[nodiscard]] errstack_t *bplustree_create(const char *data_affinity, const char *journal_affinity, const char *path,
                                           uint32_t node_size, uint32_t key_width, uint32_t user_data_width,
                                           iostat_t *iostat, log_t *log, uint64_t *stash_size);
// Opens the tree at `path` into `*out` (NULL on failure, nothing left open). Key
// width 0 accepts any stored width, another differing one is 214. Asserts "Leaf
// cache too small." (< 3), "Internal cache too small." (< 5). `iostat`, `log` may
// be NULL; `display_name` names the tree in messages.
[[nodiscard]] errstack_t *bplustree_open(bplustree_t **out, iostat_t *iostat, const char *journal_affinity,
                                         const char *path, uint32_t key_width, uint32_t leaf_cache_size,
                                         uint32_t internal_cache_size, const char *display_name, log_t *log);
// Final flush with the clean magic word (when attached), then frees everything, also
// when the flush failed. `*stash_size` (may be NULL) = the stash size after the flush.
[[nodiscard]] errstack_t *bplustree_close(bplustree_t *tree, log_t *log, uint64_t *stash_size);
// Drops every cached node (modified ones too), closes the stash without flushing and
// opens it again. Change count = max(old, read) + 1. On failure the tree is detached.
[[nodiscard]] errstack_t *bplustree_reopen(bplustree_t *tree, const char *journal_affinity, log_t *log);
// Closes the stash without flushing (cached nodes dropped); the object stays, detached.
void bplustree_detach(bplustree_t *tree, log_t *log);
// As detach, and deletes both files.
void bplustree_destroy_files(bplustree_t *tree, log_t *log);
// Renames the open tree's files and sets its path.
[[nodiscard]] errstack_t *bplustree_rename(bplustree_t *tree, const char *new_path, log_t *log);
// Files of a tree that is not open. rename: 222 on failure; delete ignores failures.
[[nodiscard]] errstack_t *bplustree_rename_files(const char *old_path, const char *new_path);
void bplustree_delete_files(const char *path);
bool bplustree_absent(const char *path);
[[nodiscard]] errstack_t *bplustree_exists(const char *path, iostat_t *iostat, log_t *log, bool *exists);
[[nodiscard]] errstack_t *bplustree_get_file_size(const char *path, uint64_t *size);
// False for NULL or a detached tree.
bool bplustree_is_open(const bplustree_t *tree);

uint32_t bplustree_get_key_width(bplustree_t *tree);
uint32_t bplustree_get_user_data_width(bplustree_t *tree);
iostat_t *bplustree_get_iostat(bplustree_t *tree);
uint32_t bplustree_get_flush_mode(bplustree_t *tree);
// Asserts "Invalid B+ tree flush mode" for other values.
void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode);
// Bytes of both stash files; 0 when detached.
uint64_t bplustree_get_size(bplustree_t *tree);

// ==== Flushing, reports, rebuild, verification (bplustree_flush.cpp) ===============

// Flushes now (not a close, not deferred; the skip rules of the flush mode apply:
// under BPLUSTREE_FLUSH_IMMEDIATE anything modified is written).
[[nodiscard]] errstack_t *bplustree_flush(bplustree_t *tree, log_t *log, uint64_t *stash_size);
// `bplustree_flush` in two halves, so that its wait for the journal's flush holds
// neither the tree's mutex nor the caller's lock exclusively: `begin` (mutex held)
// writes the journal of every change so far (`*pending` false when the skip rules
// leave nothing to write); `end` flushes the journal without the mutex, so that
// readers go on meanwhile, then writes the nodes and makes them clean. Between the two
// the caller must keep every change of the tree out (its readers may run); a flush
// or rollback that comes anyway ends or abandons the begun commit first. A failed
// `end` leaves the changes to the next flush.
[[nodiscard]] errstack_t *bplustree_flush_begin(bplustree_t *tree, log_t *log, bool *pending);
[[nodiscard]] errstack_t *bplustree_flush_end(bplustree_t *tree, log_t *log);
// The stash's pending data-file sync (`tl_disk_stash_data_sync_ticket`); 0 when detached.
uint64_t bplustree_data_sync_ticket(bplustree_t *tree);
// Asserts "Information pointer NULL.".
void bplustree_get_info(bplustree_t *tree, bplustree_info_t *info);
[[nodiscard]] errstack_t *bplustree_count_elements(bplustree_t *tree, log_t *log, uint64_t *count);
// Verifies every node and link; `*count` = leaf elements. 211 at the first fault,
// 251 when termination was requested.
[[nodiscard]] errstack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count);
// Information text and, with `node_list`, the node list.
[[nodiscard]] errstack_t *bplustree_print(bplustree_t *tree, log_t *log, o_stream_t *stream, bool node_list);
// Frees every cached node that is neither referenced nor modified.
void bplustree_empty_caches(bplustree_t *tree, log_t *log);
// Copies every element of `source` (in order, with serial and value) into the empty
// `destination` by rebuild. `callback` NULL: user data copied and zero-padded.
[[nodiscard]] errstack_t *bplustree_upgrade(bplustree_t *source, bplustree_t *destination, log_t *log,
                                            const char *description, bplustree_upgrade_callback_t callback);
// Stores the disk image of the leaf holding (key, serial) in `event`; `*user_data`
// (must hold NULL: "Output pointer error.") gets a new copy of its user data when
// found, else stays NULL.
[[nodiscard]] errstack_t *bplustree_quarantine_node(tl_quarantine_event_t *event, bplustree_t *tree,
                                                    const block_t *key, uint32_t serial, block_t **user_data,
                                                    log_t *log);
// Bulk load in key order into an empty tree. begin/add run without the mutex (the
// destination is the caller's alone). Serials are taken as given.
void bplustree_rebuild_begin(bplustree_t *tree);
[[nodiscard]] errstack_t *bplustree_rebuild_add(bplustree_t *tree, const block_t *key, const block_t *user_data,
                                                uint32_t serial, uint64_t value, log_t *log);
[[nodiscard]] errstack_t *bplustree_rebuild_end(bplustree_t *tree, log_t *log);

// ==== Reading and changing (bplustree_ops.cpp, helper btree2) ======================

[[nodiscard]] errstack_t *bplustree_find(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial,
                                         uint64_t *value, block_t *user_data, bool *found);
[[nodiscard]] errstack_t *bplustree_find_value(bplustree_t *tree, const block_t *key, log_t *log, uint64_t *value,
                                               bool *found);
// The value of the element (key, serial) exactly; `*found` false when there is none.
[[nodiscard]] errstack_t *bplustree_find_serial(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log,
                                                uint64_t *value, bool *found);
// `*key` = a new block with the greatest key, NULL for an empty tree.
[[nodiscard]] errstack_t *bplustree_get_last_key(bplustree_t *tree, log_t *log, block_t **key);
[[nodiscard]] errstack_t *bplustree_insert(bplustree_t *tree, const block_t *key, const block_t *user_data,
                                           uint64_t value, log_t *log, uint32_t *serial);
[[nodiscard]] errstack_t *bplustree_update(bplustree_t *tree, const block_t *key, uint32_t serial,
                                           const block_t *user_data, bool defer, log_t *log);
[[nodiscard]] errstack_t *bplustree_delete(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log,
                                           uint64_t *value);

// ==== Iterators (bplustree_iter.cpp, helper btree2) ================================

void bplustree_iterator_check(const bplustree_iterator_t *iterator, uint32_t strength, bool not_at_end);
[[nodiscard]] errstack_t *bplustree_iterator_create(bplustree_t *tree, uint32_t style, uint32_t direction,
                                                    const block_t *key, log_t *log, bplustree_iterator_t **out);
[[nodiscard]] errstack_t *bplustree_iterator_next(bplustree_iterator_t *iterator, log_t *log);
[[nodiscard]] errstack_t *bplustree_iterator_previous(bplustree_iterator_t *iterator, log_t *log);
[[nodiscard]] errstack_t *bplustree_iterator_refresh(bplustree_iterator_t *iterator, log_t *log, bool *moved);
[[nodiscard]] errstack_t *bplustree_iterator_delete(bplustree_iterator_t *iterator, bool style_step, log_t *log,
                                                    uint64_t *value);
bool bplustree_iterator_at_end(const bplustree_iterator_t *iterator);
bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t *iterator);
const block_t *bplustree_iterator_get_key(const bplustree_iterator_t *iterator);
uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *iterator);
const block_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *iterator);
uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *iterator);
void bplustree_iterator_destroy(bplustree_iterator_t *iterator);

// ==== Internal: node API shared by the B+ tree modules (mutex held) ================
// Implemented in bplustree_node.cpp unless marked (btree2); `bplustree_after_change` in
// bplustree_flush.cpp.

// 203 "B+ tree not repaired." when detached, else NULL.
[[nodiscard]] errstack_t *bplustree_require_attached(bplustree_t *tree);
// Code 211 with the formatted entry and "B+ tree corruption detected.".
[[nodiscard]] errstack_t *bplustree_corrupt(const char *format, ...) TL_PRINTF(1, 2);
// Gives a stash error its tree code (602 222, 603 221, 604 223, 605 224, else 211).
[[nodiscard]] errstack_t *bplustree_map_stash_error(errstack_t *error);
// Minimum element count of `node` (root leaf 1, root internal 2, else half order).
uint32_t bplustree_node_min(const bplustree_t *tree, const bplustree_node_t *node);
// Order of the node's kind (L for level 1, else M).
uint32_t bplustree_node_order(const bplustree_t *tree, uint32_t level);
// Compares (key a) with (key b), both K bytes, as unsigned bytes: <0, 0, >0.
int bplustree_key_compare(const bplustree_t *tree, const uint8_t *a, const uint8_t *b);
// Element order against (key, serial) where serial 0 is a wildcard that compares
// equal to any serial: <0, 0, >0.
int bplustree_element_compare(const bplustree_t *tree, const bplustree_element_t *element, const uint8_t *key,
                              uint32_t serial);

// Marks the start of a change: increments the change count and clears the clean flag.
void bplustree_change_begin(bplustree_t *tree);
// Sets root index and level count (the leaf index too when the tree gains its first
// root or becomes empty). Asserts "Attempt to update the root when tree is clean.".
void bplustree_set_root(bplustree_t *tree, uint64_t root, uint32_t level_count);
// End of every insert, update, delete: with `error` NULL flushes (subject to the
// skip rules; `defer` lets a leaf-only change wait); on error, or when the flush
// fails, rolls back to the last successful flush. Returns the (first) error.
[[nodiscard]] errstack_t *bplustree_after_change(bplustree_t *tree, errstack_t *error, bool defer, log_t *log);

// Node by index at `level` (level 0 asserts "Called with invalid level."). Index 0:
// no node, no error (*node and *reference NULL). On success the caller holds a cache
// reference and releases it with `bplustree_node_release`.
[[nodiscard]] errstack_t *bplustree_node_get(bplustree_t *tree, uint32_t level, uint64_t index, log_t *log,
                                             tl_cache_reference_t **reference, bplustree_node_t **node);
// Releases a reference from node_get/create (NULL ignored).
void bplustree_node_release(tl_cache_reference_t *reference);
// A new empty node at `level` with a new block, modified and locked in its cache;
// the caller holds a reference.
void bplustree_node_create_new(bplustree_t *tree, uint32_t level, tl_cache_reference_t **reference,
                               bplustree_node_t **node);
// A new empty leaf (not yet root, root index unchanged); as node_create_new.
void bplustree_create_first_node(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node);
// Sets the modified flag and locks the node in its cache.
void bplustree_node_set_modified(bplustree_t *tree, bplustree_node_t *node);
// Drops the node from its cache, frees its record and releases its block (a node
// that is on disk keeps its block until the next flush). `reference` (may be NULL)
// is destroyed; other references to it become invalid.
void bplustree_node_drop(bplustree_t *tree, tl_cache_reference_t *reference, bplustree_node_t *node);

// Elements of a node in ring order; NULL past either end.
bplustree_element_t *bplustree_node_first(const bplustree_node_t *node);
bplustree_element_t *bplustree_node_last(const bplustree_node_t *node);
bplustree_element_t *bplustree_node_next(const bplustree_node_t *node, const bplustree_element_t *element);
bplustree_element_t *bplustree_node_prev(const bplustree_node_t *node, const bplustree_element_t *element);
// Inserts a new element before `before` (NULL: appends). `user_data` NULL leaves
// zeros (leaves); internal nodes take no user data. Asserts "Node overflow." past
// the pool. Does not mark the node modified.
bplustree_element_t *bplustree_node_insert(bplustree_t *tree, bplustree_node_t *node, bplustree_element_t *before,
                                           const uint8_t *key, uint32_t serial, uint64_t value,
                                           const uint8_t *user_data);
// Removes the element (slot to the free ring). Asserts "Node element type mismatch.".
void bplustree_node_remove(bplustree_node_t *node, bplustree_element_t *element);
// Moves the first `n` elements of `from`, in order, to the end of `to`.
void bplustree_node_move_first_to_end(bplustree_t *tree, bplustree_node_t *from, uint32_t n, bplustree_node_t *to);
// Moves the last `n` elements of `from`, in order, to the front of `to`.
void bplustree_node_move_last_to_front(bplustree_t *tree, bplustree_node_t *from, uint32_t n,
                                       bplustree_node_t *to);
// Light structural check (order, counts, root rules; non-root fill and neighbours
// with `non_root_checks` unless a rebuild runs); 211 on failure.
[[nodiscard]] errstack_t *bplustree_node_verify_light(bplustree_t *tree, const bplustree_node_t *node,
                                                      bool non_root_checks);

// `search` of the tree: the leaf holding the least element not less than (key,
// serial) (serial 0: the key's first element). `*found` when it is (key, serial)
// exactly (any serial for 0). Without `next_if_inexact` an inexact result gives no
// element. `*below_serial` (may be NULL): the greatest serial of the key passed
// below the wanted one. `*reference`/`*leaf` are set (caller releases) when a leaf
// was reached, also when no element is returned.
[[nodiscard]] errstack_t *bplustree_search(bplustree_t *tree, const uint8_t *key, uint32_t serial,
                                           bool next_if_inexact, log_t *log, tl_cache_reference_t **reference,
                                           bplustree_node_t **leaf, bplustree_element_t **element, bool *found,
                                           uint32_t *below_serial);
// Moves to the next (advance) or previous (retreat) element of the level, through the
// neighbour links when the node ends (the reference and node are replaced; at the
// level's end *element is NULL and the node released). With `check`, an order
// break across nodes is 211 "B+ Tree elements with different keys out of order." /
// "... same key out of order." (retreat: "... same key out of order 2.").
[[nodiscard]] errstack_t *bplustree_advance_one_element(bplustree_t *tree, tl_cache_reference_t **reference,
                                                        bplustree_node_t **node, bplustree_element_t **element,
                                                        bool check, log_t *log);
[[nodiscard]] errstack_t *bplustree_retreat_one_element(bplustree_t *tree, tl_cache_reference_t **reference,
                                                        bplustree_node_t **node, bplustree_element_t **element,
                                                        bool check, log_t *log);

// (btree2) Parent of `node` and the element pointing at it; none for the root.
[[nodiscard]] errstack_t *bplustree_node_get_parent(bplustree_t *tree, const bplustree_node_t *node, bool key_check,
                                                    log_t *log, tl_cache_reference_t **reference,
                                                    bplustree_node_t **parent, bplustree_element_t **element);
// (btree2) After `node`'s last element changed: copies it up while it is the last.
[[nodiscard]] errstack_t *bplustree_update_parent_keys(bplustree_t *tree, bplustree_node_t *node, log_t *log);
// (btree2) Deletes a found element of leaf `leaf` (shared by delete and the iterator).
[[nodiscard]] errstack_t *bplustree_delete_found(bplustree_t *tree, tl_cache_reference_t *reference,
                                                 bplustree_node_t *leaf, bplustree_element_t *element, log_t *log,
                                                 uint64_t *value);
