// B+ tree operations (lookups, insertion, update, deletion): the internal helpers
// that the iterator module shares with them. The public operations are declared in
// storage/bplustree.h. Mutex held by the caller.
#pragma once

#include <cstdint>

#include "storage/bplustree.h"
#include "threads/tl_mutex.h"

namespace tl {

// Holds the tree's mutex for a scope.
class TreeLock {
public:
    explicit TreeLock(bplustree_t *tree) : mutex_(tree->mutex) { tl_mutex_lock(mutex_); }
    ~TreeLock() { tl_mutex_unlock(mutex_); }
    TreeLock(const TreeLock &) = delete;
    TreeLock &operator=(const TreeLock &) = delete;

private:
    tl_mutex_t *mutex_;
};

}  // namespace tl

// Descends as an insertion of `key` would, down to its leaf (caller releases
// `*reference`). `*before`: the leaf element a new element goes before (NULL: append);
// `*max_serial`: the greatest serial of the key passed on the way, 0 when none;
// `*exhausted` when the key holds serial 0xFFFFFFFF. The tree must not be empty.
[[nodiscard]] errstack_t *bplustree_insert_descend(bplustree_t *tree, const uint8_t *key, log_t *log,
                                                   tl_cache_reference_t **reference, bplustree_node_t **leaf,
                                                   bplustree_element_t **before, uint32_t *max_serial,
                                                   bool *exhausted);
