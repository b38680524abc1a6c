// B+ tree: flushing, and the work on the whole tree. A flush writes the header and
// every modified node in one journalled stash commit (or in two halves around the
// journal's flush), a rollback returns to the last one, and every change ends with the
// after-change step that does either. Also the information and node list reports,
// counting and verifying every node and link, emptying the caches, a leaf's image for
// quarantine, and the bulk load that rebuilds a tree in key order and upgrades one.
#include "storage/bplustree_internal.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_progress.h"
#include "containers/tl_cache_lib.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_stash.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "time/datetime.h"

// Keeps the node caches and the stash in step. A modified node stays locked in its cache; a commit
// gathers the locked nodes, encodes them into journal images, and on success marks them clean and
// unlocks them. While a commit is split in two, `tree->pending_nodes` is set, and a later flush
// ends that commit first. A rollback drops the locked nodes and restores the root, leaf index and
// level count saved by the last flush. A rebuild runs as begin, add, end: add fills a chain of
// leaves, end stacks parent levels on it until one node is left.
static constexpr const char *AS_MODULE = "bplustree";

// The tree's shared helpers (storage/bplustree_internal.h).
using namespace tl_bptree;

// ---- Flush -------------------------------------------------------------------------------------

namespace {

// Appends the locked nodes of one cache at `nodes[*n]` and moves `*n` past them, so that two calls
// fill one array. Locked nodes that are also referenced are included. The array must already have
// room, as nothing is checked here.
void collect_locked(bplustree_t *tree, int c, bplustree_node_t **nodes, uwide *n) {
    tl_cache_lib_iterator_t *it =
        tl_cache_lib_get_first_reference(tree->caches[c], TL_CACHE_LIB_LOCKED, TL_CACHE_LIB_LOCKED_REFERENCED);
    for (void *item = tl_cache_lib_iterator_get_item(it); item != nullptr; item = tl_cache_lib_iterator_get_item(it)) {
        nodes[(*n)++] = static_cast<bplustree_node_t *>(item);
        tl_cache_lib_iterator_next(it);
    }
    tl_cache_lib_iterator_destroy(it);
}

// For nodes that are about to be written or thrown away: a broken node ends in TL_FAIL and not in
// an error return, so callers need no failure path. With a NULL log the details of the error are
// lost.
void verify_or_die(bplustree_t *tree, const bplustree_node_t *node, log_t *log) {
    errstack_t *error = bplustree_node_verify_light(tree, node, true);
    if (error != nullptr) {
        if (log != nullptr)
            log_error_stack(log, LOG_LEVEL_ERROR, AS_MODULE, "", __LINE__, error);
        es_destroy(error);
        TL_FAIL("Failed node_verify_light().");
    }
}

// True when waiting longer could leave the next change without room. Fewer than 3 unlocked leaf
// entries is one case; the other is the allocation count. With 90 allocations, a maximum depth of
// 8 and a threshold of 98, 90 + 8 + 1 = 99 exceeds 98 and the flush must happen.
bool must_flush_for_room(const bplustree_t *tree) {
    const uwide leaf_unlocked =
        tl_cache_lib_max_entries(tree->caches[LEAF_CACHE]) - tl_cache_lib_locked_entries(tree->caches[LEAF_CACHE]);
    return leaf_unlocked < 3 || tree->allocations + tree->max_depth + 1 > tree->keep_threshold;
}

// The images of every modified node and the header, in the stash's journal cache,
// for a commit: `tree->pending_nodes` lists the nodes. `*skip` when the skip rules
// (`closing`: never; `force`: write even when they would wait) leave nothing to write.
void prepare_commit(bplustree_t *tree, bool closing, bool defer, bool force, log_t *log, bool *skip) {
    *skip = false;
    // Locked entries stand for modified nodes, so `f` and `g` are the numbers of modified leaves
    // and modified internal nodes.
    const uwide f = tl_cache_lib_locked_entries(tree->caches[LEAF_CACHE]);
    const uwide g = tl_cache_lib_locked_entries(tree->caches[INTERNAL_CACHE]);
    if (!closing && !force && !must_flush_for_room(tree)) {
        // Immediate mode with `defer` leaves modified leaves waiting as long as no internal node
        // is modified. Without `defer` it skips only when there is nothing to write; `emptied`
        // forces a commit even though no node is locked.
        if (tree->flush_mode == BPLUSTREE_FLUSH_IMMEDIATE) {
            *skip = g == 0 && (defer || (f == 0 && tree->emptied == 0));
        } else {
            // The deferred mode waits while the internal cache has `e` entries unlocked, an amount
            // that grows with the depth. With 3 levels `e` is 3 * 2 = 6: a cache of 20 entries
            // with 14 locked still waits (6 left), with 15 locked it flushes (5 left).
            const uint64_t e = tree->level_count == 0 ? 0 : tree->level_count == 1 ? 1 : 3 * (tree->level_count - 1);
            const uwide unlocked = tl_cache_lib_max_entries(tree->caches[INTERNAL_CACHE]) - g;
            *skip = unlocked >= e;
        }
        if (*skip)
            return;
    }
    // Blocks of dropped on-disk nodes become free in this transaction.
    for (uwide i = 0; i < tree->pending_free_count; ++i)
        tl_disk_stash_free(tree->stash, tree->pending_free[i]);
    // Emptied at once so that a later commit does not free the same blocks again.
    tree->pending_free_count = 0;

    // The number of images is announced before one is set, so the loop below has to fill exactly
    // the positions 0 to f + g - 1. The assertion on `n` guards that.
    tl_disk_stash_prepare_sealed(tree->stash, f + g);  // the commit seals the node images
    block_t header{};
    tl_disk_stash_user_header(tree->stash, &header);
    encode_header(tree, closing, &header);

    // The extra slot keeps the request above zero bytes when only the header is written. The array
    // pointer itself marks a commit as pending, so it has to exist even with no nodes in it.
    auto **nodes = static_cast<bplustree_node_t **>(mem_alloc(sizeof(bplustree_node_t *) * (f + g + 1)));
    uwide n = 0;
    collect_locked(tree, LEAF_CACHE, nodes, &n);
    collect_locked(tree, INTERNAL_CACHE, nodes, &n);
    TL_ASSERT(n == f + g, "Flush error, node count mismatch.");
    for (uwide j = 0; j < n; ++j) {
        // Checked before encoding, so a node damaged in memory stops the program here and does not
        // reach the journal.
        verify_or_die(tree, nodes[j], log);
        block_t image{};
        // `j` is the position within this commit, while the node's index is the block the image
        // belongs to.
        tl_disk_stash_set_user_block(tree->stash, j, nodes[j]->index, &image);
        encode_node(tree, nodes[j], &image, false);
    }
    // The tree owns the array from here on; `complete_commit` takes it back and frees it on
    // success and on failure.
    tree->pending_nodes = nodes;
    tree->pending_count = n;
}

// Ends the commit of the pending nodes: written (`error` NULL), they are clean and
// leave their cache locks; otherwise they stay modified for the next flush.
errstack_t *complete_commit(bplustree_t *tree, errstack_t *error) {
    // Detached from the tree before the outcome is looked at, so on both paths the tree has no
    // pending commit afterwards and the array is freed once.
    bplustree_node_t **nodes = tree->pending_nodes;
    const uwide n = tree->pending_count;
    tree->pending_nodes = nullptr;
    tree->pending_count = 0;
    if (error != nullptr) {
        mem_free(nodes);
        // The nodes keep their modified marks and cache locks, so the next `prepare_commit`
        // collects them again.
        return map_stash(error);
    }
    for (uwide j = 0; j < n; ++j) {
        // A node that was locked but not modified would mean that the two states have drifted
        // apart, and the lock counts could no longer be used as counts of modified nodes.
        TL_ASSERT(nodes[j]->modified != 0, "Node not modified.");
        nodes[j]->modified = 0;
        nodes[j]->on_disk = 1;
        // Unlocked last, once the node is clean: from then on the cache may evict it, since the
        // stash holds its contents.
        tl_cache_lib_unlock_key(tree->caches[cache_of(nodes[j]->level)], nodes[j]->index);
    }
    mem_free(nodes);
    // The header just written covers an emptied tree too, so the flag has done its work.
    // `mark_flushed` then makes this state the one a rollback returns to.
    tree->emptied = 0;
    mark_flushed(tree);
    return nullptr;
}

// A commit begun by `bplustree_flush_begin` and not ended is ended here (its journal
// flushed under the mutex) before anything else changes the tree.
errstack_t *end_pending(bplustree_t *tree, log_t *log) {
    // A non-NULL array is the sole sign of a begun commit, also when it holds no nodes.
    if (tree->pending_nodes == nullptr)
        return nullptr;
    // A failed journal flush abandons the commit and a good one ends it. Both results pass through
    // `complete_commit`, which clears the pending state and hands the error on.
    errstack_t *error = tl_disk_stash_commit_flush_journal(tree->stash);
    if (error != nullptr)
        tl_disk_stash_commit_abandon(tree->stash);
    else
        error = tl_disk_stash_commit_end(tree->stash, tree->iostat, log);
    return complete_commit(tree, error);
}

}  // namespace

namespace tl_bptree {

// `closing`: always write, with the clean magic word. `force`: write even when the
// skip rules would wait.
errstack_t *flush_internal(bplustree_t *tree, bool closing, bool defer, bool force, log_t *log, uint64_t *size) {
    // Set first, so each error return below reports a size of 0.
    if (size != nullptr)
        *size = 0;
    if (tree->stash == nullptr)
        return es_create(BPLUSTREE_ERROR_WRITE, "B+ tree can't flush, no open file.");
    // The journal cache may still hold the images of a begun commit, so that one is finished
    // before new images are prepared. If it fails, nothing new is started.
    errstack_t *ended = end_pending(tree, log);
    if (ended != nullptr)
        return ended;
    bool skip = false;
    prepare_commit(tree, closing, defer, force, log, &skip);
    // A skipped flush is a success: the modified nodes stay locked in memory and the caller still
    // gets the present stash size.
    if (skip) {
        if (size != nullptr)
            *size = tl_disk_stash_size(tree->stash);
        return nullptr;
    }
    // The clean header must not reach the disk before the nodes it names: a clean
    // data file is trusted without its journal.
    errstack_t *error = complete_commit(tree, closing ? tl_disk_stash_commit_synced(tree->stash, tree->iostat, log)
                                                      : tl_disk_stash_commit(tree->stash, tree->iostat, log));
    if (error != nullptr)
        return error;
    if (size != nullptr)
        *size = tl_disk_stash_size(tree->stash);
    return nullptr;
}

}  // namespace tl_bptree

namespace {

// Discards every modified node: the tree is as it was after its last successful flush.
void rollback(bplustree_t *tree) {
    // A begun commit is abandoned with the changes it held: the tree goes back to its
    // last flush that ended.
    abandon_pending(tree);
    // Both caches lose their locked nodes, including those still referenced, so a caller must not
    // use a pointer to a modified node after a rollback. Clean nodes stay cached, as they match
    // the stash.
    for (int c = 0; c < 2; ++c)
        drop_status(tree, c, TL_CACHE_LIB_LOCKED, TL_CACHE_LIB_LOCKED_REFERENCED, true);
    // The root, leaf index and level count go back together, since each may name a node that was
    // just dropped.
    tree->root = tree->flushed_root;
    tree->leaf_index = tree->flushed_leaf_index;
    tree->level_count = tree->flushed_level_count;
    // Blocks waiting to be freed belong to nodes of the last flushed tree, which is the current
    // one again, so they must stay in use.
    tree->pending_free_count = 0;
    tree->allocations = 0;
    tree->emptied = 0;
}

// ---- Reports and verification ------------------------------------------------------------------

uwide node_memory(const bplustree_t *tree, uint32_t level) {
    // User data is stored in leaves alone. With a key width of 16 and a user data width of 8, a
    // leaf slot costs the element size plus 24 bytes and an internal slot the element size plus
    // 16.
    const uwide per_slot = sizeof(bplustree_element_t) + tree->key_width + (level == 1 ? tree->user_data_width : 0);
    return sizeof(bplustree_node_t) + uwide{slot_count(tree, level)} * per_slot;
}

// Checks a node during verification (node, parent element or NULL, left node or NULL).
errstack_t *check_node(bplustree_t *tree, const bplustree_node_t *node, const bplustree_element_t *parent,
                       const bplustree_node_t *left) {
    // Runs from the node itself outward: first its own contents, then its agreement with the
    // parent element, then the links to its left neighbour. `parent` is NULL for the root, `left`
    // is NULL for the first node of a level.
    node_check(node);
    errstack_t *error = bplustree_node_verify_light(tree, node, true);
    if (error != nullptr)
        return error;
    // A parent element carries the key and serial of the last element in its child. If a child
    // ends with key 40, serial 2, the parent must say 40 and 2 as well, or a search would be led
    // to the wrong child.
    if (parent != nullptr) {
        const bplustree_element_t *last = bplustree_node_last(node);
        if (parent->level != node->level + 1)
            return corrupt("B+ Tree child node level inconsistent with parent.");
        if (bplustree_key_compare(tree, block_address(&parent->key), block_address(&last->key)) != 0)
            return corrupt("B+ Tree child node key inconsistent.");
        if (parent->serial != last->serial)
            return corrupt("B+ Tree child node serial number inconsistent.");
    }
    // An internal node with fewer than 2 children passes over the link checks and is dealt with
    // below.
    if (node->level == 1 || node->count > 1) {
        if (left == nullptr) {
            if (node->left != 0)
                return corrupt("Node's left neighbor not found.");
        } else {
            // Both directions are compared: the left node must point here and this node must point
            // back. The two circular checks catch a pair of nodes that name each other on both
            // sides.
            if (left->right != node->index)
                return corrupt("Left node pointer doesn't point to correct index.");
            if (left->left == node->index)
                return corrupt("Left node circular reference.");
            if (node->left != left->index)
                return corrupt("Right node pointer doesn't point to correct index.");
            if (node->right == left->index)
                return corrupt("Right node circular reference.");
        }
    }
    // For the root this is reported as damage in the data. Any other node of this kind should
    // already have failed the light check above, so getting here means that the check itself is
    // broken.
    if (node->level > 1 && node->count < 2) {
        if (node->index == tree->root)
            return corrupt("B+ Tree root internal node with less than 2 children.");
        TL_FAIL("Function node_verify_light() failed to catch non-root underflow.");
    }
    return nullptr;
}

// Gives a cancelled progress the tree's own error code, so callers can tell a stop by the user
// from damage. Other errors and NULL pass through unchanged.
errstack_t *terminated(errstack_t *error) {
    if (error != nullptr && es_get_code(error) == TL_ERROR_CANCELLED)
        es_set_code(error, BPLUSTREE_ERROR_TERMINATED);
    return error;
}

// Goes down the first children to the leftmost leaf, then adds up the counts along the right
// links. An empty tree gives 0 and no error. The caller holds the mutex, and `*count` remains 0 on
// an error.
errstack_t *count_locked(bplustree_t *tree, log_t *log, uint64_t *count) {
    *count = 0;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr || tree->root == 0)
        return error;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *node = nullptr;
    uint32_t level = tree->level_count;
    uint64_t index = tree->root;
    for (;;) {
        error = bplustree_node_get(tree, level, index, log, &ref, &node);
        if (error != nullptr)
            return error;
        if (node == nullptr)
            return corrupt("Error counting leaf elements.");
        // Leaves the loop with the leaf still referenced; the walk below takes over that reference
        // and releases it.
        if (level == 1)
            break;
        bplustree_element_t *first = bplustree_node_first(node);
        if (first == nullptr) {
            bplustree_node_release(ref);
            return corrupt("Error counting leaf elements.");
        }
        // The child index is copied before the release, as the node may leave the cache
        // afterwards.
        index = first->value;
        bplustree_node_release(ref);
        --level;
    }
    // A damaged chain must not loop: no level has more nodes than the stash has blocks.
    const uint64_t limit = tl_disk_stash_block_count(tree->stash);
    uint64_t walked = 0;
    uint64_t total = 0;
    while (node != nullptr) {
        total += node->count;
        // Read while the leaf is still referenced, for the same reason as the child index above.
        const uint64_t right = node->right;
        bplustree_node_release(ref);
        ref = nullptr;
        node = nullptr;
        if (right == 0)
            break;
        // With 100 blocks in the stash the 101st step to the right is refused, so a chain that
        // bites its own tail ends in an error.
        if (++walked > limit)
            return corrupt("Error counting leaf elements.");
        error = bplustree_node_get(tree, 1, right, log, &ref, &node);
        if (error != nullptr)
            return error;
    }
    *count = total;
    return nullptr;
}

}  // namespace

// ==== Flushing, reports, rebuild, verification =====================================================

errstack_t *bplustree_flush(bplustree_t *tree, log_t *log, uint64_t *stash_size) {
    lock(tree);
    errstack_t *error = flush_internal(tree, false, false, false, log, stash_size);
    unlock(tree);
    return error;
}

// The first half of a split flush, under the same skip rules as `bplustree_flush`. Call
// `bplustree_flush_end` only when `*pending` comes back true; after a skip or an error no commit
// is open and the second half would fail its assertion.
errstack_t *bplustree_flush_begin(bplustree_t *tree, log_t *log, bool *pending) {
    *pending = false;
    lock(tree);
    errstack_t *error = tree->stash == nullptr
                            ? es_create(BPLUSTREE_ERROR_WRITE, "B+ tree can't flush, no open file.")
                            : end_pending(tree, log);
    bool skip = true;
    if (error == nullptr)
        prepare_commit(tree, false, false, false, log, &skip);
    if (error == nullptr && !skip) {
        // When the begin fails, `complete_commit` still has to run: it frees the node array and
        // leaves the nodes modified for a later flush.
        errstack_t *begun = tl_disk_stash_commit_begin(tree->stash, tree->iostat, log);
        if (begun != nullptr)
            error = complete_commit(tree, begun);
        else
            *pending = true;
    }
    unlock(tree);
    return error;
}

// The second half of a split flush. The journal is flushed without the mutex, so readers can go on
// during the slow part; the mutex is taken only to end the commit and unlock the nodes.
errstack_t *bplustree_flush_end(bplustree_t *tree, log_t *log) {
    bplustree_check(tree);
    // Nothing else may change the tree meanwhile (the caller's promise): the stash and
    // the pending nodes stay as they are without the mutex, which readers take.
    tl_disk_stash_t *stash = tree->stash;
    TL_ASSERT(stash != nullptr && tree->pending_nodes != nullptr, "No B+ tree flush begun.");
    errstack_t *error = tl_disk_stash_commit_flush_journal(stash);
    lock(tree);
    // Looked at again because the mutex was free during the journal flush. With no pending array
    // left, the commit must be neither ended nor abandoned a second time.
    if (tree->pending_nodes == nullptr) {
        // Ended meanwhile by a flush or abandoned by a rollback that did not keep the promise.
        unlock(tree);
        return error;
    }
    if (error != nullptr)
        tl_disk_stash_commit_abandon(stash);
    else
        error = tl_disk_stash_commit_end(stash, tree->iostat, log);
    error = complete_commit(tree, error);
    unlock(tree);
    return error;
}

// Returns the stash's ticket as read under the mutex, or 0 for a tree with no open file.
uint64_t bplustree_data_sync_ticket(bplustree_t *tree) {
    lock(tree);
    const uint64_t ticket = tree->stash != nullptr ? tl_disk_stash_data_sync_ticket(tree->stash) : 0;
    unlock(tree);
    return ticket;
}

// Fills the report from one locked moment. A tree without caches or without a stash leaves the
// matching fields at zero.
void bplustree_get_info(bplustree_t *tree, bplustree_info_t *info) {
    TL_ASSERT(info != nullptr, "Information pointer NULL.");
    lock(tree);
    *info = bplustree_info_t{};
    info->level_count = tree->level_count;
    if (tree->caches[LEAF_CACHE] != nullptr) {
        const uwide leaf = node_memory(tree, 1);
        const uwide internal = node_memory(tree, 2);
        // Full capacity times the memory per node. A cache of 50 internal entries and one of 200
        // leaves gives 50 * `internal` + 200 * `leaf`, however many nodes are loaded.
        info->max_node_cache_memory = tl_cache_lib_max_entries(tree->caches[INTERNAL_CACHE]) * internal +
                                      tl_cache_lib_max_entries(tree->caches[LEAF_CACHE]) * leaf;
        // Used entries are the capacity less the free ones, so locked and unlocked nodes both
        // count: 200 entries with 30 free make 170 in use.
        const uwide leaf_used = tl_cache_lib_max_entries(tree->caches[LEAF_CACHE]) -
                                tl_cache_lib_free_entries(tree->caches[LEAF_CACHE]);
        const uwide internal_used = tl_cache_lib_max_entries(tree->caches[INTERNAL_CACHE]) -
                                    tl_cache_lib_free_entries(tree->caches[INTERNAL_CACHE]);
        info->current_node_cache_memory = internal_used * internal + leaf_used * leaf;
    }
    if (tree->stash != nullptr) {
        info->max_journal_cache_memory = tl_disk_stash_peak_journal_cache_length(tree->stash);
        info->current_journal_cache_memory = tl_disk_stash_journal_cache_length(tree->stash);
    }
    info->leaf_hits = tree->cache_hits[LEAF_CACHE];
    info->leaf_misses = tree->cache_misses[LEAF_CACHE];
    info->leaf_churn = tree->cache_churn[LEAF_CACHE];
    info->internal_hits = tree->cache_hits[INTERNAL_CACHE];
    info->internal_misses = tree->cache_misses[INTERNAL_CACHE];
    info->internal_churn = tree->cache_churn[INTERNAL_CACHE];
    unlock(tree);
}

errstack_t *bplustree_count_elements(bplustree_t *tree, log_t *log, uint64_t *count) {
    TL_ASSERT(count != nullptr, "Count pointer NULL.");
    lock(tree);
    errstack_t *error = count_locked(tree, log, count);
    unlock(tree);
    return error;
}

// Works from the root down, one level at a time: for each parent level it visits the children in
// key order and checks each against its parent element and its left neighbour. The leaf elements
// are added up on the way, and `*count` is set only if the whole tree passes.
errstack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count) {
    TL_ASSERT(count != nullptr, "Count pointer NULL.");
    *count = 0;
    lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr) {
        unlock(tree);
        return error;
    }
    // The total is an estimate from the order and the maximum depth, as the true number of nodes
    // is not known before the walk. `done` counts the nodes actually visited below the root.
    tl_progress_t *progress = tl_progress_create_printf(
        log, uint64_t{tree->internal_order} * (tree->max_depth > 0 ? tree->max_depth - 1 : 0), nullptr, "Verifying %s",
        name_of(tree));
    tl_progress_start(progress);
    uint64_t total = 0;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *node = nullptr;
    if (tree->root != 0) {
        error = bplustree_node_get(tree, tree->level_count, tree->root, log, &ref, &node);
        // The root has no parent element and no left neighbour, so its left link must be 0. In a
        // tree of one level it is also the only leaf, and its elements are counted here because
        // the loop below does not run.
        if (error == nullptr)
            error = check_node(tree, node, nullptr, nullptr);
        if (error == nullptr && node->level == 1)
            total = node->count;
        bplustree_node_release(ref);
        ref = nullptr;
    }
    const uint64_t limit = tree->stash != nullptr ? tl_disk_stash_block_count(tree->stash) : 0;
    uint64_t done = 0;
    uint64_t first_index = tree->root;
    for (uint32_t level = tree->level_count; error == nullptr && level > 1; --level) {
        error = bplustree_node_get(tree, level, first_index, log, &ref, &node);
        if (error != nullptr)
            break;
        bplustree_element_t *element = bplustree_node_first(node);
        if (element == nullptr) {
            bplustree_node_release(ref);
            error = corrupt("B+ Tree couldn't find right most node.");
            break;
        }
        // The first child of the first node starts the next level down. It is taken now, since
        // `element` moves on and `node` may be released during the walk.
        const uint64_t next_first = element->value;
        tl_cache_reference_t *child_ref = nullptr;
        bplustree_node_t *child = nullptr;
        uint64_t walked = 0;
        while (error == nullptr && element != nullptr) {
            tl_cache_reference_t *next_ref = nullptr;
            bplustree_node_t *next_child = nullptr;
            // Child index 0 names no node. The step limit ends the walk if damaged links lead
            // round in a circle.
            if (element->value == 0 || ++walked > limit) {
                error = corrupt("B+ Tree couldn't find right most node.");
                break;
            }
            error = bplustree_node_get(tree, level - 1, element->value, log, &next_ref, &next_child);
            if (error != nullptr)
                break;
            error = terminated(tl_progress_update_checked(progress, ++done));
            if (error == nullptr)
                error = check_node(tree, next_child, element, child);
            if (error == nullptr && next_child->level == 1)
                total += next_child->count;
            // The previous child stays referenced until its right neighbour has been checked
            // against it, and is let go only then. The walk therefore holds at most two children
            // at a time.
            bplustree_node_release(child_ref);
            child_ref = next_ref;
            child = next_child;
            // Moves on to the next parent node when the current one is used up, replacing `ref`
            // and `node`. Neighbouring children under different parents are thus compared as well.
            if (error == nullptr)
                error = bplustree_advance_one_element(tree, &ref, &node, &element, true, log);
        }
        if (error == nullptr) {
            // After the last parent element the last child must also be the end of its chain. A
            // right link here would lead to a node that no parent names.
            if (child == nullptr)
                error = corrupt("B+ Tree couldn't find right most node.");
            else if (child->right != 0)
                error = corrupt("B+ Tree node has orphan right sibling.");
        }
        bplustree_node_release(child_ref);
        bplustree_node_release(ref);
        ref = nullptr;
        first_index = next_first;
    }
    tl_progress_finish(progress, error);
    tl_progress_destroy(progress);
    if (error == nullptr)
        *count = total;
    unlock(tree);
    return error;
}

// Writes the figures of the tree as text and, with `node_list`, a table of its nodes from the root
// level down to the leaves. The leaf count comes first, so a tree that cannot be walked returns
// its error before anything is written.
errstack_t *bplustree_print(bplustree_t *tree, log_t *log, o_stream_t *stream, bool node_list) {
    TL_ASSERT(stream != nullptr, "Stream is NULL.");
    lock(tree);
    uint64_t count = 0;
    errstack_t *error = count_locked(tree, log, &count);
    if (error != nullptr) {
        unlock(tree);
        return error;
    }
    // The mutex is given up because `bplustree_get_info` takes it itself. Other threads can run in
    // between, so the element count and the cache figures need not come from the same moment.
    unlock(tree);
    bplustree_info_t info{};
    bplustree_get_info(tree, &info);
    lock(tree);
    const uint64_t size = tree->stash != nullptr ? tl_disk_stash_size(tree->stash) : 0;
    auto line = [&](const char *label, const char *value) { o_stream_printf(stream, "%-38s%s\n", label, value); };
    char v[64];
    // Returns the shared buffer `v`, so each result has to be printed before the next number is
    // formatted.
    auto llu = [&](uint64_t x) {
        snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(x));
        return v;
    };
    snprintf(v, sizeof v, "%u", tree->internal_order);
    line("Internal Order:", v);
    snprintf(v, sizeof v, "%u", tree->leaf_order);
    line("Leaf Order:", v);
    line("Leaf Element count:", llu(count));
    line("Clean:", tree->clean != 0 ? "CLEAN" : "UNCLEAN");
    snprintf(v, sizeof v, "%hu", tree->key_width);
    line("Key Width (bytes):", v);
    snprintf(v, sizeof v, "%hu", tree->user_data_width);
    line("User Data Length (bytes):", v);
    line("On-disk Size (bytes):", llu(size));
    snprintf(v, sizeof v, "%u", tree->level_count);
    line("B+ Tree Depth (Level):", v);
    line("Maximum Node Cache Memory (bytes):", llu(info.max_node_cache_memory));
    line("Current Node Cache Memory (bytes):", llu(info.current_node_cache_memory));
    line("Maximum Journal Cache Memory (bytes):", llu(info.max_journal_cache_memory));
    line("Current Journal Cache Memory (bytes):", llu(info.current_journal_cache_memory));
    line("Leaf Node Cache Hit Count:", llu(info.leaf_hits));
    line("Leaf Node Cache Miss Count:", llu(info.leaf_misses));
    line("Leaf Node Cache Churn Count:", llu(info.leaf_churn));
    line("Internal Node Cache Hit Count:", llu(info.internal_hits));
    line("Internal Node Cache Miss Count:", llu(info.internal_misses));
    line("Internal Node Cache Churn Count:", llu(info.internal_churn));
    if (node_list) {
        o_stream_write_string(stream,
                              "\nB+ TREE NODE LIST\n-----------------\n\nLeaf nodes in the B+ tree are stored at level "
                              "one. Higher levels\nrepresent internal nodes of the tree. Nodes at each level "
                              "are\ndisplayed in increasing key order.\n\n");
        o_stream_write_string(stream,
                              "Node   Node             On    Element   Total           Left      Right\n"
                              "Level  Index     Dirty  Disk  Count     Elements  Full  Index     Index\n");
        o_stream_write_string(stream, "--------------------------------------------------------------------------\n");
        const uint64_t limit = tree->stash != nullptr ? tl_disk_stash_block_count(tree->stash) : 0;
        uint64_t first_index = tree->root;
        // Follows the right links through one level, then drops to the first child of that level's
        // first node. An empty tree has root index 0 and prints only the headings.
        for (uint32_t level = tree->level_count; error == nullptr && level >= 1 && first_index != 0; --level) {
            uint64_t index = first_index;
            uint64_t next_first = 0;
            uint64_t walked = 0;
            while (error == nullptr && index != 0) {
                tl_cache_reference_t *ref = nullptr;
                bplustree_node_t *node = nullptr;
                // Stops a chain that loops; the rows printed up to then remain in the stream.
                if (++walked > limit + 1) {
                    error = corrupt("B+ tree node list loops.");
                    break;
                }
                error = bplustree_node_get(tree, level, index, log, &ref, &node);
                if (error != nullptr)
                    break;
                bplustree_element_t *first = bplustree_node_first(node);
                TL_ASSERT(first != nullptr, "Empty B+ tree node detected.");
                if (index == first_index && level > 1) {
                    TL_ASSERT(first->value != 0, "Element does not point to node.");
                    next_first = first->value;
                }
                const uint32_t order = bplustree_node_order(tree, level);
                // Whole percent, rounded down: 15 elements in a node of order 40 give 1500 / 40 =
                // 37. More than 100 would mean an overfull node.
                const uint32_t full = node->count * 100 / order;
                TL_ASSERT(full <= 100, "Node cannot be more than 100%% full.");
                o_stream_printf(stream, "%5u  %8llu  %c      %c     %8u  %8u  %3u%%  %8llu  %8llu\n", level,
                                static_cast<unsigned long long>(node->index), node->modified != 0 ? 'Y' : 'N',
                                node->on_disk != 0 ? 'Y' : 'N', node->count, node->slots_used, full,
                                static_cast<unsigned long long>(node->left),
                                static_cast<unsigned long long>(node->right));
                index = node->right;
                bplustree_node_release(ref);
            }
            // On the leaf level `next_first` is still 0, as a leaf element's value is not a node
            // index.
            first_index = next_first;
            if (level == 1)
                break;
        }
    }
    unlock(tree);
    return error;
}

// Drops the nodes that are neither modified nor referenced. Modified nodes are locked and stay, so
// no unsaved change is lost, and nodes in use stay valid for their holders.
void bplustree_empty_caches(bplustree_t *tree, log_t *log) {
    lock(tree);
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "Emptying %s node caches.", name_of(tree));
    for (int c = 0; c < 2; ++c) {
        if (tree->caches[c] == nullptr)
            continue;
        tl_cache_lib_iterator_t *it =
            tl_cache_lib_get_first_reference(tree->caches[c], TL_CACHE_LIB_UNLOCKED, TL_CACHE_LIB_UNLOCKED);
        for (auto *node = static_cast<bplustree_node_t *>(tl_cache_lib_iterator_get_item(it)); node != nullptr;
             node = static_cast<bplustree_node_t *>(tl_cache_lib_iterator_get_item(it))) {
            node_check(node);
            // The last chance to notice that a clean node was damaged while it sat in memory;
            // after this its contents are gone.
            verify_or_die(tree, node, log);
            void *item = nullptr;
            // The drop also moves the iterator on, which is why the loop has no separate step. The
            // node belongs to the caller afterwards and is freed here.
            tl_cache_lib_iterator_drop(it, &item);
            TL_ASSERT(item == node, "Inconsistent cache entry item.");
            node_free(node);
        }
        tl_cache_lib_iterator_destroy(it);
    }
    unlock(tree);
}

// Attaches the leaf holding the given key and serial to a quarantine event, as an image of one
// block. On success with a match, `*user_data` receives a copy that the caller must free; with no
// match it stays NULL and the event is still attached, with a text in place of the node.
errstack_t *bplustree_quarantine_node(tl_quarantine_event_t *event, bplustree_t *tree, const block_t *key,
                                      uint32_t serial, block_t **user_data, log_t *log) {
    TL_ASSERT(user_data != nullptr && *user_data == nullptr, "Output pointer error.");
    lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr) {
        unlock(tree);
        return error;
    }
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *leaf = nullptr;
    bplustree_element_t *element = nullptr;
    bool found = false;
    error = bplustree_search(tree, block_address(key), serial, false, log, &ref, &leaf, &element, &found, nullptr);
    if (error != nullptr) {
        bplustree_node_release(ref);
        unlock(tree);
        return error;
    }
    // The key is shown as two hex digits per byte, so the bytes 10 and 255 read 0AFF.
    rope_t *hex = rope_create("");
    for (uwide i = 0; i < block_length(key); ++i)
        rope_append_printf(hex, "%02X", block_address(key)[i]);
    rope_t *description =
        rope_create_printf("B+ tree node containing key (%s), serial %u. ", rope_get_string(hex), serial);
    const uint32_t s = tl_disk_stash_block_size(tree->stash);
    block_t image{};
    block_alloc(&image, s);
    // All three are needed: a search can come back with a leaf and a neighbouring element without
    // having found this key.
    const bool hit = leaf != nullptr && element != nullptr && found;
    if (hit) {
        rope_append_printf(description, "Taken from disk stash index %llu.",
                           static_cast<unsigned long long>(leaf->index));
        // Encoded from the node in memory, so changes not yet flushed are part of the image.
        encode_node(tree, leaf, &image);
    } else {
        rope_append_string(description, "B+ tree node not found while searching.");
        const char *text = rope_get_string(description);
        // The image becomes the description itself, cut at the block size if it is longer and
        // copied without its end mark.
        block_mem_copy(block_address(&image), text, std::min<uwide>(strlen(text), s));
    }
    error = tl_quarantine_event_attach(event, log, rope_get_string(description), block_address(&image), s);
    if (error == nullptr && hit)
        *user_data = block_duplicate(&element->user_data);
    block_free_data(&image);
    rope_destroy(description);
    rope_destroy(hex);
    bplustree_node_release(ref);
    unlock(tree);
    return error;
}

// Copies the elements of `source` into the empty `destination` through the rebuild calls. The key
// widths must be equal, and user data may grow but not shrink. `callback`, if given, converts the
// user data of each element.
errstack_t *bplustree_upgrade(bplustree_t *source, bplustree_t *destination, log_t *log, const char *description,
                              bplustree_upgrade_callback_t callback) {
    bplustree_check(source);
    bplustree_check(destination);
    TL_ASSERT(source->key_width == destination->key_width, "Key widths in trees do not match.");
    TL_ASSERT(destination->user_data_width >= source->user_data_width,
              "User data space too small in destination tree.");
    const uint64_t started = datetime_clock_ms();
    bplustree_rebuild_begin(destination);
    bplustree_iterator_t *it = nullptr;
    // Forward order over all elements is what `bplustree_rebuild_add` relies on, since it accepts
    // keys only in rising order.
    errstack_t *error =
        bplustree_iterator_create(source, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
    TL_ASSERT((error == nullptr) != (it == nullptr), "Inconsistent error stack and iterator pointers returned.");
    uint64_t total = 0;
    // Needed for the progress display alone; the copy loop is ended by the iterator and not by
    // this number.
    if (error == nullptr)
        error = bplustree_count_elements(source, log, &total);
    tl_progress_t *progress =
        tl_progress_create(log, description != nullptr ? description : "Upgrading B+ tree", total, nullptr);
    tl_progress_start(progress);
    block_t buffer{};
    // One buffer serves all elements. It is not cleared before a callback, so a callback has to
    // fill all of it or bytes of the previous element remain.
    block_alloc(&buffer, destination->user_data_width);
    uint64_t copied = 0;
    while (error == nullptr && !bplustree_iterator_at_end(it)) {
        const block_t *user = bplustree_iterator_get_user_data(it);
        if (callback != nullptr) {
            error = callback(user, &buffer, log);
        } else if (!block_is_empty(&buffer)) {
            // Clearing first gives the added bytes a fixed value: going from 4 to 8 bytes, the
            // first 4 are copied and the last 4 are zero. A destination without user data skips
            // this branch.
            block_zero(&buffer);
            if (!block_is_empty(user))
                block_copy(&buffer, user, block_length(user));
        }
        if (error == nullptr)
            error = bplustree_rebuild_add(destination, bplustree_iterator_get_key(it), &buffer,
                                          bplustree_iterator_get_serial(it), bplustree_iterator_get_value(it), log);
        if (error == nullptr)
            error = bplustree_iterator_next(it, log);
        if (error == nullptr)
            error = terminated(tl_progress_update_checked(progress, ++copied));
    }
    block_free_data(&buffer);
    if (it != nullptr)
        bplustree_iterator_destroy(it);
    if (error == nullptr) {
        error = bplustree_rebuild_end(destination, log);
    } else {
        // The partly filled destination is the caller's to discard.
        bplustree_node_release(destination->rebuild_reference);
        // Cleared along with the release, so nothing can release the reference a second time or
        // write to a leaf that may have left the cache.
        destination->rebuild_reference = nullptr;
        destination->rebuild_leaf = nullptr;
    }
    tl_progress_finish(progress, error);
    tl_progress_destroy(progress);
    if (error == nullptr) {
        uint64_t elapsed = datetime_clock_ms() - started;
        // A run shorter than one clock step counts as a millisecond, which avoids dividing by
        // zero: 500 elements in 0 ms are reported as 500000 per second.
        const double seconds = elapsed == 0 ? 0.001 : static_cast<double>(elapsed) / 1000.0;
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "Upgraded %llu elements in %.3f seconds (%.3f elements/second).",
                            static_cast<unsigned long long>(copied), seconds, static_cast<double>(copied) / seconds);
    }
    return error;
}

// Puts an empty tree into rebuild mode, which the add and end calls insist on. It creates no node;
// the first add does that.
void bplustree_rebuild_begin(bplustree_t *tree) {
    bplustree_check(tree);
    TL_ASSERT(tree->rebuilding == 0, "Tree is already in rebuild mode.");
    TL_ASSERT(tree->root == 0, "Tree is not empty.");
    tree->rebuilding = 1;
}

// Appends one element at the right end of the leaf chain. No parent is touched, so until
// `bplustree_rebuild_end` has run, the leaves hang together by their sibling links only.
errstack_t *bplustree_rebuild_add(bplustree_t *tree, const block_t *key, const block_t *user_data, uint32_t serial,
                                  uint64_t value, log_t *log) {
    bplustree_check(tree);
    TL_ASSERT(tree->rebuilding != 0, "Tree is not in rebuild mode.");
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    TL_ASSERT(tree->user_data_width == 0 || (user_data != nullptr && block_length(user_data) == tree->user_data_width),
              "User data not correct length.");
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    bplustree_change_begin(tree);
    bool new_leaf = false;
    if (tree->rebuild_leaf == nullptr) {
        bplustree_create_first_node(tree, &tree->rebuild_reference, &tree->rebuild_leaf);
        // Remembers where the leaf chain starts; `bplustree_rebuild_end` begins building the
        // parents from this index.
        tree->leaf_index = tree->rebuild_leaf->index;
    } else {
        bplustree_node_t *current = tree->rebuild_leaf;
        const bplustree_element_t *last = bplustree_node_last(current);
        // Equal keys are accepted, as duplicates differ in their serials. Serials are not compared
        // here, so the caller has to supply them in order.
        TL_ASSERT(bplustree_key_compare(tree, block_address(&last->key), block_address(key)) <= 0,
                  "Attempting to add out of order key.");
        // A leaf is closed as soon as it has the minimum count, so finished leaves hold exactly
        // that many. The last one can be short, which the end call puts right.
        if (current->count >= half_down(tree->leaf_order)) {
            tl_cache_reference_t *ref = nullptr;
            bplustree_node_t *next = nullptr;
            bplustree_node_create_new(tree, 1, &ref, &next);
            current->right = next->index;
            next->left = current->index;
            // The right link has just changed, so the old leaf has to be written again even if a
            // flush had already made it clean.
            bplustree_node_set_modified(tree, current);
            bplustree_node_release(tree->rebuild_reference);
            tree->rebuild_reference = ref;
            tree->rebuild_leaf = next;
            new_leaf = true;
        }
    }
    bplustree_node_insert(tree, tree->rebuild_leaf, nullptr, block_address(key), serial, value,
                          user_data != nullptr ? block_address(user_data) : nullptr);
    bplustree_node_set_modified(tree, tree->rebuild_leaf);
    // Considered only when a leaf was started, and after the insert, so the new leaf is not empty
    // when the flush verifies it. The usual skip rules decide whether anything is written.
    if (new_leaf)
        error = flush_internal(tree, false, false, false, log, nullptr);
    return error;
}

// Finishes the leaf chain, builds parent levels from the bottom up, then sets the root and writes
// everything. On an error the tree goes back to its last completed flush, which may be one made
// during the load.
errstack_t *bplustree_rebuild_end(bplustree_t *tree, log_t *log) {
    lock(tree);
    TL_ASSERT(tree->rebuilding != 0, "Tree is not in rebuild mode.");
    errstack_t *error = bplustree_require_attached(tree);
    // With no element added there is nothing to build: rebuild mode ends and the tree stays empty.
    if (error != nullptr || tree->rebuild_leaf == nullptr) {
        tree->rebuilding = 0;
        unlock(tree);
        return error;
    }
    const uint32_t leaf_min = half_down(tree->leaf_order);
    const uint32_t internal_min = half_up(tree->internal_order);
    // The last leaf joins its left neighbour when it is short.
    bplustree_node_t *current = tree->rebuild_leaf;
    // A single short leaf has no left neighbour and is allowed, as it will be the root. Otherwise,
    // with a minimum of 10, a last leaf of 4 moves into the neighbour's 10 and makes 14.
    if (current->count < leaf_min && current->left != 0) {
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *left = nullptr;
        error = bplustree_node_get(tree, 1, current->left, log, &ref, &left);
        if (error == nullptr) {
            bplustree_node_move_first_to_end(tree, current, current->count, left);
            // Ends the chain at the left leaf before the emptied one is dropped, so no link leads
            // to a node that is gone.
            left->right = 0;
            bplustree_node_set_modified(tree, left);
            bplustree_node_drop(tree, tree->rebuild_reference, current);
            // The drop used up this reference, so it must not be released again below.
            tree->rebuild_reference = nullptr;
            tree->rebuild_leaf = nullptr;
            bplustree_node_release(ref);
        }
    }
    if (tree->rebuild_reference != nullptr)
        bplustree_node_release(tree->rebuild_reference);
    tree->rebuild_reference = nullptr;
    tree->rebuild_leaf = nullptr;

    uint32_t level = 1;
    uint64_t first = tree->leaf_index;
    const uint64_t limit = tl_disk_stash_block_count(tree->stash) + 1;
    while (error == nullptr) {
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *node = nullptr;
        error = bplustree_node_get(tree, level, first, log, &ref, &node);
        if (error != nullptr)
            break;
        // A node without a right neighbour is alone on its level and becomes the root. `first` and
        // `level` then describe it.
        if (node->right == 0) {
            bplustree_node_release(ref);
            break;
        }
        // One parent level over the chain starting at `first`.
        tl_cache_reference_t *pref = nullptr;
        bplustree_node_t *parent = nullptr;
        bplustree_node_create_new(tree, level + 1, &pref, &parent);
        // Kept because `parent` moves along the new level, while the next round has to start at
        // its first node.
        const uint64_t parent_first = parent->index;
        uint64_t walked = 0;
        while (error == nullptr && node != nullptr) {
            // Parents are closed at the minimum, like the leaves. With a minimum of 3 and 7
            // children they get 3, 3 and 1; the short last one then joins its neighbour, leaving 3
            // and 4.
            if (parent->count >= internal_min) {
                tl_cache_reference_t *nref = nullptr;
                bplustree_node_t *next = nullptr;
                bplustree_node_create_new(tree, level + 1, &nref, &next);
                parent->right = next->index;
                next->left = parent->index;
                bplustree_node_set_modified(tree, parent);
                bplustree_node_release(pref);
                pref = nref;
                parent = next;
            }
            // The parent element takes the key and serial of the child's last element and the
            // child's index as its value, which is the relation `check_node` tests.
            const bplustree_element_t *last = bplustree_node_last(node);
            bplustree_node_insert(tree, parent, nullptr, block_address(&last->key), last->serial, node->index,
                                  nullptr);
            bplustree_node_set_modified(tree, parent);
            // Read before the release, after which the node may be evicted, in particular by the
            // flush below.
            const uint64_t right = node->right;
            bplustree_node_release(ref);
            ref = nullptr;
            node = nullptr;
            // Many new parents stay modified: write them before the caches fill up.
            const uwide room = tl_cache_lib_max_entries(tree->caches[INTERNAL_CACHE]) -
                               tl_cache_lib_locked_entries(tree->caches[INTERNAL_CACHE]);
            // Forced, because the skip rules could still choose to wait. In deferred mode with one
            // level, `e` is 1, so 2 unlocked entries would count as enough although this loop
            // wants 3.
            if (room < 3 || must_flush_for_room(tree))
                error = flush_internal(tree, false, false, true, log, nullptr);
            if (error == nullptr && right != 0) {
                if (++walked > limit)
                    error = corrupt("B+ tree level chain loops.");
                else
                    error = bplustree_node_get(tree, level, right, log, &ref, &node);
            }
        }
        // The only parent of a level may stay short, as it will be the root. A short last parent
        // gives its elements to the left one, just as the last leaf did.
        if (error == nullptr && parent->count < internal_min && parent->left != 0) {
            tl_cache_reference_t *lref = nullptr;
            bplustree_node_t *left = nullptr;
            error = bplustree_node_get(tree, level + 1, parent->left, log, &lref, &left);
            if (error == nullptr) {
                bplustree_node_move_first_to_end(tree, parent, parent->count, left);
                left->right = 0;
                bplustree_node_set_modified(tree, left);
                bplustree_node_drop(tree, pref, parent);
                // The dropped parent took its reference with it; NULL keeps the common release
                // below from repeating it.
                pref = nullptr;
                bplustree_node_release(lref);
            }
        }
        bplustree_node_release(pref);
        bplustree_node_release(ref);
        // Still valid after a merge: only a parent with a left neighbour is dropped, and the first
        // one has none.
        first = parent_first;
        ++level;
    }
    if (error == nullptr) {
        // The root is set only after all levels have been built, so it is not pointed at a
        // half-finished level.
        bplustree_set_root(tree, first, level);
        tree->leaf_index = first;
        const uint32_t mode = tree->flush_mode;
        tree->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
        error = flush_internal(tree, false, false, true, log, nullptr);
        // Restored before the error is looked at, so the tree keeps its own flush mode on either
        // outcome.
        tree->flush_mode = mode;
    }
    tree->rebuilding = 0;
    if (error != nullptr)
        rollback(tree);
    unlock(tree);
    return error;
}

// ==== Internal node API: the end of every change ==================================================

errstack_t *bplustree_after_change(bplustree_t *tree, errstack_t *error, bool defer, log_t *log) {
    // The last step of a change. On success the flush rules decide whether to write now or wait,
    // and a wait counts as success.
    if (error == nullptr) {
        error = flush_internal(tree, false, defer, false, log, nullptr);
        if (error == nullptr)
            return nullptr;
    }
    // Reached when the change failed and also when its flush failed. All changes since the last
    // completed flush are lost, including earlier ones that were still waiting to be written.
    rollback(tree);
    return error;
}
