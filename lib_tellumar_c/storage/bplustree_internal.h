// Internal to the B+ tree's own source files (bplustree.cpp, bplustree_flush.cpp and
// bplustree_node.cpp): the caches, node records and the steps the files share. Not for
// other modules; the operations and the iterator use the internal node API of
// bplustree.h and bplustree_ops.h. bplustree.cpp and bplustree_flush.cpp take these
// names in with a using-directive, so they stay out of the unity batches
// (lib_tellumar_c/CMakeLists.txt); bplustree_node.cpp names them with the namespace and
// stays in, in the batch of the operations and the iterator, whose loops over a node's
// elements call its node API.
#pragma once

#include <cstdint>

#include "storage/bplustree.h"

namespace tl_bptree {

// Indices of `caches` and of the cache counters of bplustree_t.
constexpr int LEAF_CACHE = 0;
constexpr int INTERNAL_CACHE = 1;

// ---- Plain computations -------------------------------------------------------------------------

// The cache holding nodes of `level`.
inline int cache_of(uint32_t level) { return level == 1 ? LEAF_CACHE : INTERNAL_CACHE; }

// Half an order, rounded down (a leaf's minimum fill) and up (an internal node's).
inline uint32_t half_down(uint32_t order) { return order / 2; }
inline uint32_t half_up(uint32_t order) { return order - order / 2; }

// Element slots in the pool of a node of `level` (L, or M + 1 for the separator).
inline uint32_t slot_count(const bplustree_t *tree, uint32_t level) {
    return level == 1 ? tree->leaf_order : tree->internal_order + 1;
}

// Gives a stash error its tree code (`bplustree_map_stash_error`).
inline errstack_t *map_stash(errstack_t *error) { return bplustree_map_stash_error(error); }

// ---- Errors and nodes (bplustree_node.cpp) ------------------------------------------------------

// Code 211 with `text` and "B+ tree corruption detected.".
[[nodiscard]] errstack_t *corrupt(const char *text);
// Asserts "Passed NULL node.", "B+ node MAG1.", "B+ node MAG2.".
void node_check(const bplustree_node_t *node);
// Frees a node record with its element pool.
void node_free(bplustree_node_t *node);
// The node's disk image in `block`; without `seal` the digest in its last 16 bytes is left to the caller.
void encode_node(const bplustree_t *tree, const bplustree_node_t *node, block_t *block, bool seal = true);

// ---- The tree, its caches and header (bplustree.cpp) --------------------------------------------

// The tree's display name, for messages.
const char *name_of(const bplustree_t *tree);
// Checks the tree and takes its mutex.
void lock(bplustree_t *tree);
// Gives the tree's mutex back.
void unlock(bplustree_t *tree);
// Puts `node` into its cache (making room first) and gives a reference to it.
void cache_insert(bplustree_t *tree, bplustree_node_t *node, tl_cache_reference_t **reference);
// Drops cache `c`'s nodes of status first..last; `release_new` frees the blocks of nodes never written.
void drop_status(bplustree_t *tree, int c, int32_t first, int32_t last, bool release_new);
// Abandons a begun commit with the nodes it held and lets the rebuild's leaf go.
void abandon_pending(bplustree_t *tree);
// The tree's header in `block` (allocated when empty), with the clean or open magic word.
void encode_header(const bplustree_t *tree, bool clean, block_t *block);
// The tree as it is now is the state a rollback returns to.
void mark_flushed(bplustree_t *tree);

// ---- Flush (bplustree_flush.cpp) ----------------------------------------------------------------

// Flushes (`closing`: clean magic word; `force`: despite the skip rules; `defer`: leaf-only changes may wait).
[[nodiscard]] errstack_t *flush_internal(bplustree_t *tree, bool closing, bool defer, bool force, log_t *log,
                                         uint64_t *size);

}  // namespace tl_bptree
