/*
 * Takes a B+ tree on disk through creation, opening, closing, reopening and removal, and keeps its
 * header format and its two node caches. The blocks live in a disk stash, and tree->stash is set
 * while the tree is attached to its files. Opening goes through attach, which weighs the data
 * file's header against the journal's, replays the journal where needed and puts the old fields
 * back on failure. Calls that change an existing tree hold its mutex. An opened tree drops its
 * nodes before its stash is closed, because dropping may still need the stash.
 */
#include "storage/bplustree.h"

#include <algorithm>
#include <cmath>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "containers/tl_cache_lib.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "storage/bplustree_internal.h"
#include "storage/io_stat.h"
#include "storage/tl_disk_stash.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "bplustree";

// The tree's shared helpers (storage/bplustree_internal.h).
using namespace tl_bptree;

namespace {

constexpr uint32_t FREE_LIST_SIZE = 10;   // head free list entries asked of the stash
constexpr uint64_t INITIAL_BLOCKS = 10;
constexpr uint64_t CACHE_ITEM_SIZE = 104;
// Free block indices kept loaded beyond D, so that several changes (delayed flushes,
// rebuilds) can allocate between two commits.
constexpr uint64_t EXTRA_KEEP = 64;

// Header offsets.
constexpr uwide H_MAGIC = 0, H_VERSION = 4, H_ROOT = 8, H_LEAF = 16, H_LEVELS = 24, H_M = 28, H_L = 32, H_K = 36,
                H_U = 38, H_RESERVED = 40, H_ZERO = 42, H_CHANGES = 43, H_RESERVED2 = 51;

}  // namespace

// ---- Caches ------------------------------------------------------------------------------------

namespace {

// Evicts the least recently used node that is neither referenced nor modified when
// the cache has no room.
void make_room(bplustree_t *tree, int c) {
    tl_cache_lib_t *cache = tree->caches[c];
    if (!tl_cache_lib_is_full(cache))
        return;
    tl_cache_reference_t *reference = nullptr;
    // No candidate means that all cached nodes are referenced or modified. The cache then stays
    // full, so its limit has to leave room for the nodes that are held at one time.
    if (tl_cache_lib_get_lowest(cache, false, &reference) == nullptr) {
        TL_FAIL("Full cache, but nothing to drop.");
        return;
    }
    auto *node = static_cast<bplustree_node_t *>(tl_cache_lib_reference_get_item(reference));
    node_check(node);
    // A modified node holds changes that have not been written yet, and freeing it here would lose
    // them.
    TL_ASSERT(node->modified == 0, "Attempt to drop modified node.");
    void *item = nullptr;
    tl_cache_lib_drop_release(reference, &item);
    node_free(node);
    ++tree->cache_churn[c];
}

}  // namespace

namespace tl_bptree {

// Inserting the same node again just takes another reference. A different object under the same
// index would mean two copies of one block that could drift apart, hence the assertion. Room is
// made only once the node is known to be new, so a repeated insert evicts nothing.
void cache_insert(bplustree_t *tree, bplustree_node_t *node, tl_cache_reference_t **reference) {
    tl_cache_lib_t *cache = tree->caches[cache_of(node->level)];
    void *existing = tl_cache_lib_get_item(cache, node->index);
    if (existing != nullptr) {
        TL_ASSERT(existing == node, "Duplicate node in memory.");
        tl_cache_lib_get_reference(cache, node->index, reference);
        return;
    }
    make_room(tree, cache_of(node->level));
    tl_cache_lib_insert(cache, node->index, node, reference);
}

// Drops every node of one cache whose status lies in [first, last]; nodes never
// written give their blocks back when `release_new` is set.
void drop_status(bplustree_t *tree, int c, int32_t first, int32_t last, bool release_new) {
    tl_cache_lib_t *cache = tree->caches[c];
    if (cache == nullptr)
        return;
    tl_cache_lib_iterator_t *it = tl_cache_lib_get_first_reference(cache, first, last);
    // The loop has no step of its own: dropping the current item has to move the iterator on. The
    // node's index is still needed to give back its block, so node_free comes last.
    while (tl_cache_lib_iterator_get_item(it) != nullptr) {
        void *item = nullptr;
        tl_cache_lib_iterator_drop(it, &item);
        auto *node = static_cast<bplustree_node_t *>(item);
        node_check(node);
        if (release_new && node->on_disk == 0 && tree->stash != nullptr)
            tl_disk_stash_free(tree->stash, node->index);
        node_free(node);
    }
    tl_cache_lib_iterator_destroy(it);
}

// Gives up the two kinds of work that can be left half done: a prepared commit, recognised by
// pending_nodes, and the leaf held for a rebuild. The stash has to hear of the abandoned commit,
// so this must run while it is still open. rebuild_leaf is cleared together with its reference, as
// nothing keeps the leaf in the cache afterwards. With nothing pending the call does nothing.
void abandon_pending(bplustree_t *tree) {
    if (tree->pending_nodes != nullptr) {
        if (tree->stash != nullptr)
            tl_disk_stash_commit_abandon(tree->stash);
        mem_free(tree->pending_nodes);
        tree->pending_nodes = nullptr;
        tree->pending_count = 0;
    }
    if (tree->rebuild_reference != nullptr) {
        bplustree_node_release(tree->rebuild_reference);
        tree->rebuild_reference = nullptr;
        tree->rebuild_leaf = nullptr;
    }
}

}  // namespace tl_bptree

namespace {

// Empties both caches without writing anything, so changes not flushed before are lost. Pending
// work goes first, since it may hold a reference to a cached leaf.
void drop_all_nodes(bplustree_t *tree) {
    abandon_pending(tree);
    for (int c = 0; c < 2; ++c) {
        if (tree->caches[c] == nullptr)
            continue;
        tl_cache_lib_unlock_all(tree->caches[c]);
        // The blocks of nodes not yet written are not given back, because the callers close the
        // stash or delete its files right afterwards. The assertion below checks that the status
        // range covered all the nodes.
        drop_status(tree, c, TL_CACHE_LIB_UNLOCKED, TL_CACHE_LIB_LOCKED_REFERENCED, false);
        TL_ASSERT(tl_cache_lib_is_empty(tree->caches[c]), "Cache not empty.");
    }
    tree->pending_free_count = 0;
}

void destroy_caches(bplustree_t *tree) {
    // Taken by reference, so that the array's own pointers are cleared and a second call finds
    // nothing to destroy.
    for (auto &cache : tree->caches) {
        if (cache != nullptr)
            tl_cache_lib_destroy(cache);
        cache = nullptr;
    }
}

}  // namespace

// ---- Header ------------------------------------------------------------------------------------

namespace tl_bptree {

// Writes the header's fixed little-endian layout. Fields are placed by byte offset and need not be
// aligned: the change count fills bytes 43 to 50 and the reserved area starts at 51. An empty
// block is allocated here; one passed in filled must already have the exact size. No magic words
// or mutex of the tree are touched, so bplustree_create can pass a bare record.
void encode_header(const bplustree_t *tree, bool clean, block_t *block) {
    if (block_is_empty(block))
        block_alloc(block, BPLUSTREE_HEADER_SIZE);
    TL_ASSERT(block_length(block) == BPLUSTREE_HEADER_SIZE, "Serialised block wrong size.");
    uint8_t *h = block_address(block);
    block_mem_fill(h, BPLUSTREE_HEADER_SIZE, 0);
    en_put_le(h + H_MAGIC, clean ? BPLUSTREE_HEADER_CLEAN : BPLUSTREE_HEADER_OPEN, 4);
    en_put_le(h + H_VERSION, tree->version, 4);
    en_put_le(h + H_ROOT, tree->root, 8);
    en_put_le(h + H_LEAF, tree->leaf_index, 8);
    en_put_le(h + H_LEVELS, tree->level_count, 4);
    en_put_le(h + H_M, tree->internal_order, 4);
    en_put_le(h + H_L, tree->leaf_order, 4);
    en_put_le(h + H_K, tree->key_width, 2);
    en_put_le(h + H_U, tree->user_data_width, 2);
    en_put_le(h + H_RESERVED, tree->reserved, 2);
    h[H_ZERO] = 0;
    en_put_le(h + H_CHANGES, tree->change_count, 8);
    block_mem_copy(h + H_RESERVED2, tree->reserved_header, BPLUSTREE_HEADER_RESERVED);
}

// Takes the present root, first leaf index and level count as those of the last flush and restarts
// the counts kept since then. attach calls it because a tree just opened equals its file.
void mark_flushed(bplustree_t *tree) {
    tree->flushed_root = tree->root;
    tree->flushed_leaf_index = tree->leaf_index;
    tree->flushed_level_count = tree->level_count;
    tree->pending_free_count = 0;
    tree->allocations = 0;
}

}  // namespace tl_bptree

namespace {

errstack_t *invalid_header(const char *text) { return corrupt(text); }

// Fills the header fields of `tree` from `block`; `*magic` is the stored magic word.
// `name` names the tree in the Warning.
errstack_t *decode_header(bplustree_t *tree, const char *name, const block_t *block, bool journal_existed,
                          log_t *log, uint32_t *magic) {
    *magic = 0;
    // On this return the magic stays 0, which matches neither the open nor the clean word. From
    // here on the tree's fields are overwritten even if a later check fails, so the caller must be
    // able to put them back.
    if (block == nullptr || block_length(block) != BPLUSTREE_HEADER_SIZE)
        return invalid_header("B+ Tree header size mismatch.");
    const uint8_t *h = block_address(block);
    *magic = static_cast<uint32_t>(en_get_le(h + H_MAGIC, 4));
    tree->version = static_cast<uint32_t>(en_get_le(h + H_VERSION, 4));
    tree->root = en_get_le(h + H_ROOT, 8);
    tree->leaf_index = en_get_le(h + H_LEAF, 8);
    tree->level_count = static_cast<uint32_t>(en_get_le(h + H_LEVELS, 4));
    tree->internal_order = static_cast<uint32_t>(en_get_le(h + H_M, 4));
    tree->leaf_order = static_cast<uint32_t>(en_get_le(h + H_L, 4));
    tree->key_width = static_cast<uint16_t>(en_get_le(h + H_K, 2));
    tree->user_data_width = static_cast<uint16_t>(en_get_le(h + H_U, 2));
    tree->reserved = static_cast<uint16_t>(en_get_le(h + H_RESERVED, 2));
    tree->change_count = en_get_le(h + H_CHANGES, 8);
    block_mem_copy(tree->reserved_header, h + H_RESERVED2, BPLUSTREE_HEADER_RESERVED);
    // Orders and widths a creation would refuse cannot come from a sound header; they
    // would also make the depth bound meaningless.
    if (h[H_ZERO] != 0 || tree->internal_order <= 3 || tree->leaf_order <= 3 || tree->key_width < 4)
        return invalid_header("B+ Tree header contains invalid data.");
    // The depth is not stored but computed from the orders, and it bounds the level count further
    // down. It has to follow the checks above, which keep the orders large enough for the formula.
    tree->max_depth = bplustree_max_depth(tree->internal_order, tree->leaf_order);

    switch (*magic) {
    case 0x24FA26CE:
    case 0xC370735E:
        return es_create(BPLUSTREE_ERROR_TOO_OLD, "B+ tree too old.");
    case 0x823EB98B:
    case 0xC715144D:
    case 0xDB90C506:
    case 0xF167AA6E:
        return es_create(BPLUSTREE_ERROR_TOO_NEW, "B+ tree too new.");
    case BPLUSTREE_HEADER_OPEN:
        // An open mark means that the last user did not close the tree. That is accepted only if
        // there is a journal to repair it from; attach passes true when it decodes the journal's
        // own header.
        if (!journal_existed)
            return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree not shut down correctly, may be corrupt.");
        break;
    case 0x5EC2A828:
        return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree not shut down correctly, may be corrupt.");
    case BPLUSTREE_HEADER_CLEAN:
        tree->clean = 1;
        if (tree->version > BPLUSTREE_VERSION)
            return es_create(BPLUSTREE_ERROR_TOO_NEW, "B+ tree version too new.");
        // Only a warning, as the data file itself is marked clean. A newly created tree has a
        // change count of 0 and so causes none.
        if (!journal_existed && tree->change_count != 0)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "%s appears valid, however expected journal was empty or not present.", name);
        break;
    default:
        return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree header magic number corrupt.");
    }
    // An empty tree has zero levels and needs no root; with one level or more, index 0 cannot be a
    // root.
    if (tree->level_count != 0 && tree->root == 0)
        return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree not empty with no root node.");
    if (tree->level_count > tree->max_depth)
        return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree too many levels.");
    return nullptr;
}

// The header fields an open may change, kept to undo a failed open.
struct header_fields {
    uint32_t version;
    uint64_t change_count, root, leaf_index;
    uint32_t level_count, internal_order, leaf_order;
    uint16_t key_width, user_data_width, reserved;
    uint64_t max_depth;
    uint8_t clean;
    uint8_t reserved_header[BPLUSTREE_HEADER_RESERVED];
};

// Copies the fields that decode_header overwrites. A field newly decoded there must be added here
// and in restore_fields too, or a failed reopen leaves the tree with a mix of old and new values.
header_fields save_fields(const bplustree_t *t) {
    header_fields f{};
    f.version = t->version;
    f.change_count = t->change_count;
    f.root = t->root;
    f.leaf_index = t->leaf_index;
    f.level_count = t->level_count;
    f.internal_order = t->internal_order;
    f.leaf_order = t->leaf_order;
    f.key_width = t->key_width;
    f.user_data_width = t->user_data_width;
    f.reserved = t->reserved;
    f.max_depth = t->max_depth;
    f.clean = t->clean;
    block_mem_copy(f.reserved_header, t->reserved_header, BPLUSTREE_HEADER_RESERVED);
    return f;
}

void restore_fields(bplustree_t *t, const header_fields &f) {
    t->version = f.version;
    t->change_count = f.change_count;
    t->root = f.root;
    t->leaf_index = f.leaf_index;
    t->level_count = f.level_count;
    t->internal_order = f.internal_order;
    t->leaf_order = f.leaf_order;
    t->key_width = f.key_width;
    t->user_data_width = f.user_data_width;
    t->reserved = f.reserved;
    t->max_depth = f.max_depth;
    t->clean = f.clean;
    block_mem_copy(t->reserved_header, f.reserved_header, BPLUSTREE_HEADER_RESERVED);
}

// Opens the stash at the tree's path and takes the journal decision. On failure the
// tree's fields are as before and nothing is open.
errstack_t *attach(bplustree_t *tree, const char *journal_affinity, log_t *log) {
    // Taken before the first decode. For bplustree_reopen this matters most: the tree object
    // outlives a failed attach and must still describe what it held before.
    const header_fields saved = save_fields(tree);
    tl_disk_stash_t *stash = nullptr;
    block_t *user_header = nullptr;
    block_t *journal_header = nullptr;
    bool journal_existed = false;
    bool journal_used = false;
    errstack_t *error = tl_disk_stash_open(journal_affinity, rope_get_string(tree->path), false, tree->max_depth, 0,
                                           name_of(tree), tree->iostat, log, &stash, &user_header, &journal_existed,
                                           &journal_used, &journal_header);
    if (error != nullptr && es_get_code(error) == TL_DISK_STASH_ERROR_CORRUPT) {
        // A crash while a flush rewrote the data file's header area leaves it torn, but
        // that flush's journal is complete: the stash reads the header from the journal
        // and replays it, which is the state of that flush.
        errstack_t *retry = tl_disk_stash_open(journal_affinity, rope_get_string(tree->path), true, tree->max_depth,
                                               0, name_of(tree), tree->iostat, log, &stash, &user_header,
                                               &journal_existed, &journal_used, &journal_header);
        // Success alone is not enough: the second open helps only if it really used the journal.
        // Otherwise what it opened is closed again and the first error, which describes the
        // damage, is the one returned.
        if (retry == nullptr && journal_used) {
            es_destroy(error);
            error = nullptr;
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "%s was closed uncleanly. Applying journal.",
                                name_of(tree));
            block_destroy(journal_header);  // the data file now holds the journal's transaction
            journal_header = nullptr;
        } else if (retry == nullptr) {
            block_destroy(user_header);
            block_destroy(journal_header);
            tl_disk_stash_close(stash, tree->iostat);
        } else {
            es_destroy(retry);
        }
    }
    // No stash is open at this point and no field has been decoded, so there is nothing to undo.
    if (error != nullptr)
        return map_stash(error);

    uint32_t data_magic = 0;
    // A journal was found but neither applied nor able to give a header, so there is no change
    // count to compare with the data file's. The open is refused.
    if (journal_existed && !journal_used && journal_header == nullptr) {
        error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s journal error.", name_of(tree));
    } else {
        error = decode_header(tree, name_of(tree), user_header, journal_existed, log, &data_magic);
    }
    if (error == nullptr && journal_header != nullptr) {
        // A scratch object "%s journal" with the same orders and widths.
        bplustree_t scratch = *tree;
        // The scratch copy shares the tree's pointers and is used only to receive the journal's
        // header fields, so it must not be freed like a tree. Its own name keeps messages about
        // the journal apart from those about the data file.
        rope_t *scratch_name = rope_create_printf("%s journal", name_of(tree));
        uint32_t journal_magic = 0;
        error = decode_header(&scratch, rope_get_string(scratch_name), journal_header, true, log, &journal_magic);
        if (error == nullptr &&
            (scratch.internal_order != tree->internal_order || scratch.leaf_order != tree->leaf_order ||
             scratch.key_width != tree->key_width || scratch.user_data_width != tree->user_data_width))
            error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s journal incompatible.", name_of(tree));
        if (error == nullptr) {
            const uint64_t cm = tree->change_count;
            const uint64_t cj = scratch.change_count;
            // The change counts tell which file is ahead. Data 7 and journal 7 is the same flush,
            // replayed only if the data file is marked open. Data 7 and journal 8 means that the
            // last flush did not reach the data header, and it is replayed if either header is
            // marked open; with both marked clean the files do not belong together. Data 8 and
            // journal 7 is refused as well, since an older journal cannot explain the data file.
            if (cm == cj) {
                // Without a clean close the data file's header may be on disk before
                // some of the nodes written with it: the journal holds them all, and
                // replaying it writes the same bytes again.
                if (data_magic == BPLUSTREE_HEADER_OPEN) {
                    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                        "%s was closed uncleanly. Verified with journal.", name_of(tree));
                    error = map_stash(tl_disk_stash_apply_journal(stash, tree->iostat, log));
                }
            } else if (cm < cj && (journal_magic == BPLUSTREE_HEADER_OPEN || data_magic == BPLUSTREE_HEADER_OPEN)) {
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "%s was closed uncleanly. Applying journal.",
                                    name_of(tree));
                error = map_stash(tl_disk_stash_apply_journal(stash, tree->iostat, log));
                // The replay has changed the data file, so the fields decoded from its earlier
                // header are out of date. The journal's header describes the state just written,
                // including root and level count.
                if (error == nullptr)
                    error = decode_header(tree, name_of(tree), journal_header, true, log, &data_magic);
            } else if (data_magic == BPLUSTREE_HEADER_CLEAN || cm > cj) {
                error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s was closed cleanly, but journal does not match.",
                                  name_of(tree));
            } else {
                error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s journal incompatible.", name_of(tree));
            }
        }
        rope_destroy(scratch_name);
    }
    // Node decoding trusts the orders: they must be those of the stash's block size.
    if (error == nullptr) {
        // The orders are computed again from the block size and the stored widths. A header with
        // larger orders would make node code reach past the end of a block.
        const uint32_t s = tl_disk_stash_block_size(stash);
        if (tree->internal_order != bplustree_internal_order(s, tree->key_width) ||
            tree->leaf_order != bplustree_leaf_order(s, tree->key_width, tree->user_data_width))
            error = invalid_header("B+ Tree header contains invalid data.");
    }
    if (error == nullptr) {
        // The reserve is the greatest depth plus EXTRA_KEEP: with a depth of 4 it is 68 free block
        // indices.
        tree->keep_threshold = tree->max_depth + EXTRA_KEEP;
        error = map_stash(tl_disk_stash_set_keep(stash, tree->iostat, tree->keep_threshold));
    }
    block_destroy(user_header);
    block_destroy(journal_header);
    // Replay, header and reserve errors all end here, so the fields are put back and the stash is
    // closed in one place.
    if (error != nullptr) {
        restore_fields(tree, saved);
        tl_disk_stash_close(stash, tree->iostat);
        return error;
    }
    // Set only after all checks have passed. The other functions take a non-null stash as the sign
    // that the tree is attached.
    tree->stash = stash;
    tree->emptied = 0;
    mark_flushed(tree);
    return nullptr;
}

}  // namespace

// ---- Lifecycle helpers -------------------------------------------------------------------------

namespace {

void create_caches(bplustree_t *tree, uint32_t leaf_size, uint32_t internal_size, log_t *log) {
    // The leaf cache has equal initial and maximum sizes, so it does not grow.
    tree->caches[LEAF_CACHE] = tl_cache_lib_create(true, CACHE_ITEM_SIZE, leaf_size, leaf_size);
    uint64_t internal_max = internal_size;
    // The internal cache may grow to three nodes per level less two, whatever smaller size the
    // caller asked for. With a depth of 4 and a size of 5 the maximum becomes 10, while the
    // initial size stays 5. The comparison keeps a depth of 0 from wrapping below zero in unsigned
    // arithmetic.
    const uint64_t wanted = tree->max_depth * 3 >= 2 ? tree->max_depth * 3 - 2 : 0;
    if (wanted > internal_max) {
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "B+ tree internal element cache maximum size raised from %llu to %llu.",
                            static_cast<unsigned long long>(internal_max), static_cast<unsigned long long>(wanted));
        internal_max = wanted;
    }
    tree->caches[INTERNAL_CACHE] = tl_cache_lib_create(true, CACHE_ITEM_SIZE, internal_size, internal_max);
}

// Frees the memory of a tree whose stash is already closed; it does not look at the stash. The
// magic words are overwritten before the memory goes, so that a stale pointer is more likely to
// fail bplustree_check. The mutex is destroyed last through a saved pointer and must be unlocked
// by then.
void free_tree(bplustree_t *tree) {
    destroy_caches(tree);
    rope_destroy(tree->display_name);
    rope_destroy(tree->path);
    mem_free(tree->pending_free);
    tl_mutex_t *mutex = tree->mutex;
    tree->magic1 = BPLUSTREE_DEAD1;
    tree->magic2 = BPLUSTREE_DEAD2;
    mem_free(tree);
    tl_mutex_destroy(mutex);
}

}  // namespace

namespace tl_bptree {

const char *name_of(const bplustree_t *tree) { return rope_get_string(tree->display_name); }

void lock(bplustree_t *tree) {
    // Checked before the mutex is touched, since the mutex pointer of a freed or foreign record
    // could be anything.
    bplustree_check(tree);
    tl_mutex_lock(tree->mutex);
}

void unlock(bplustree_t *tree) { tl_mutex_unlock(tree->mutex); }

}  // namespace tl_bptree

// ==== Checks and computations =======================================================================

void bplustree_check(const bplustree_t *tree) {
    // bplustree_open sets the second word after the mutex exists, and free_tree overwrites both.
    // Two matching words therefore mark a record that is set up and not yet freed.
    TL_ASSERT(tree != nullptr, "B+ tree is NULL.");
    TL_ASSERT(tree->magic1 == BPLUSTREE_MAGIC1, "B+ tree MAG1.");
    TL_ASSERT(tree->magic2 == BPLUSTREE_MAGIC2, "B+ tree MAG2.");
}

// Sizes below the node overhead give order 0 rather than a wrapped quotient.
uint32_t bplustree_internal_order(uint32_t node_size, uint32_t key_width) {
    if (node_size < BPLUSTREE_NODE_OVERHEAD)
        return 0;
    // The quotient is rounded down. A node of 4096 bytes with 8-byte keys gives 4056 / 20 = 202.
    return (node_size - 40) / (key_width + 12);
}

uint32_t bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_width) {
    if (node_size < BPLUSTREE_NODE_OVERHEAD)
        return 0;
    // User data takes room in leaves only, so a leaf's order is at most the internal one. With
    // 4096-byte nodes and 8 bytes each of key and user data it is 4056 / 28 = 144.
    return (node_size - 40) / (key_width + user_data_width + 12);
}

// This is 40 bytes plus four leaf entries, the smallest leaf order bplustree_create accepts. For 8
// bytes each of key and user data it gives 152, and (152 - 40) / 28 is 4.
uint32_t bplustree_min_node_size(uint32_t key_width, uint32_t user_data_width) {
    return 4 * key_width + 4 * user_data_width + 88;
}

// Finds a node size that keeps at least the present orders when the widths change. From 4096-byte
// nodes with 8-byte keys and user data, going to 16-byte keys needs 202 * 28 + 40 = 5696 bytes for
// internal nodes and 144 * 36 + 40 = 5224 for leaves. The larger is rounded up to a power of two,
// 8192. The tree must be attached, as its block size comes from the stash.
uint64_t bplustree_node_size_for(const bplustree_t *tree, uint32_t key_width, uint32_t user_data_width) {
    bplustree_check(tree);
    TL_ASSERT(tree->stash != nullptr, "B+ tree not open.");
    const uint32_t s = tl_disk_stash_block_size(tree->stash);
    const uint32_t e = s - 40;
    const uint32_t a = (e / (tree->key_width + 12)) * (key_width + 12) + 40;
    const uint32_t b = (e / (tree->key_width + tree->user_data_width + 12)) * (key_width + user_data_width + 12) + 40;
    const uint32_t wanted = std::max(a, b);
    const uint64_t size = uint64_t{1} << static_cast<unsigned>(std::ceil(std::log2(static_cast<double>(wanted))));
    TL_ASSERT(size >= bplustree_min_node_size(key_width, user_data_width),
              "New node size is too small for supplied parameters.");
    return size;
}

// Counts the internal levels needed above half-full leaves to reach 4294967295 entries, with
// internal nodes half full too. For halves of 72 and 101 that is ln(4294967295 / 72) / ln(101),
// about 3.88, so 4. The check beforehand avoids dividing by a zero leaf half, and by the logarithm
// of 1, which is zero.
uint64_t bplustree_max_depth(uint32_t internal_order, uint32_t leaf_order) {
    const uint32_t leaf_half = half_down(leaf_order);
    const uint32_t internal_half = half_up(internal_order);
    if (leaf_half == 0 || internal_half < 2)
        return 0;
    const double depth = std::ceil(std::log(4294967295.0 / static_cast<double>(leaf_half)) /
                                   std::log(static_cast<double>(internal_half)));
    return static_cast<uint64_t>(depth);
}

// ==== Files and lifecycle ==========================================================================

errstack_t *bplustree_create(const char *data_affinity, const char *journal_affinity, const char *path,
                             uint32_t node_size, uint32_t key_width, uint32_t user_data_width, iostat_t *iostat,
                             log_t *log, uint64_t *stash_size) {
    // The header stores both widths in 16 bits; anything larger would be cut by the casts below.
    TL_ASSERT(key_width <= 65535, "Key too long.");
    TL_ASSERT(user_data_width <= 65535, "User data too long.");
    TL_ASSERT(stash_size != nullptr, "Size is NULL.");
    *stash_size = 0;
    const uint32_t m = bplustree_internal_order(node_size, key_width);
    const uint32_t l = bplustree_leaf_order(node_size, key_width, user_data_width);
    if (m <= 3)
        return es_create(BPLUSTREE_ERROR_BAD_SIZE,
                         "Unable to create BPLUS tree, node size too small for data in internal nodes.");
    if (l <= 3)
        return es_create(BPLUSTREE_ERROR_BAD_SIZE, "Unable to create BPLUS tree, node size too small for data in leaves.");
    if (key_width < 4)
        return es_create(BPLUSTREE_ERROR_BAD_SIZE, "Key size of %u is too small.", key_width);
    // A record on the stack that serves just to encode the first header. The fields left at zero
    // describe an empty tree: no root, no levels, change count 0. The header is marked clean, so
    // the first open needs no journal. No tree object comes out of this call; bplustree_open makes
    // one.
    bplustree_t fields{};
    fields.version = BPLUSTREE_VERSION;
    fields.internal_order = m;
    fields.leaf_order = l;
    fields.key_width = static_cast<uint16_t>(key_width);
    fields.user_data_width = static_cast<uint16_t>(user_data_width);
    block_t header{};
    encode_header(&fields, true, &header);
    errstack_t *error = tl_disk_stash_create(data_affinity, journal_affinity, path, &header, node_size, FREE_LIST_SIZE,
                                             INITIAL_BLOCKS, iostat, stash_size, log);
    block_free_data(&header);
    return map_stash(error);
}

errstack_t *bplustree_open(bplustree_t **out, iostat_t *iostat, const char *journal_affinity, const char *path,
                           uint32_t key_width, uint32_t leaf_cache_size, uint32_t internal_cache_size,
                           const char *display_name, log_t *log) {
    TL_ASSERT(out != nullptr, "Tree pointer NULL.");
    *out = nullptr;
    TL_ASSERT(path != nullptr, "Path is NULL.");
    TL_ASSERT(leaf_cache_size >= 3, "Leaf cache too small.");
    TL_ASSERT(internal_cache_size >= 5, "Internal cache too small.");
    auto *tree = static_cast<bplustree_t *>(mem_alloc(sizeof(bplustree_t)));
    // Null pointers for stash, caches and pending work mean that there is none. free_tree relies
    // on this when the open fails before the caches exist.
    block_mem_fill(tree, sizeof(bplustree_t), 0);
    tree->magic1 = BPLUSTREE_MAGIC1;
    tree->display_name = rope_create(display_name != nullptr ? display_name : path);
    tree->path = rope_create(path);
    tree->version = BPLUSTREE_VERSION;
    tree->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
    tree->iostat = iostat;
    tree->clean = 1;
    tree->mutex = tl_mutex_create("BplusTree", false, TL_MUTEX_RANK_NONE);
    tree->magic2 = BPLUSTREE_MAGIC2;

    // The stash insists on a log; a silent one stands in when the caller has none.
    log_t *quiet = log == nullptr ? log_create(nullptr, nullptr, nullptr) : nullptr;
    errstack_t *error = attach(tree, journal_affinity, log != nullptr ? log : quiet);
    if (quiet != nullptr)
        log_destroy(quiet);
    // The width is known only once attach has read the header, and a key_width of 0 skips the
    // comparison. free_tree does not close the stash, so that is done here.
    if (error == nullptr && key_width != 0 && key_width != tree->key_width) {
        error = es_create(BPLUSTREE_ERROR_KEY_WIDTH, "Key width in %s mismatch.", name_of(tree));
        tl_disk_stash_close(tree->stash, tree->iostat);
        tree->stash = nullptr;
    }
    if (error != nullptr) {
        free_tree(tree);
        return error;
    }
    // Comes after attach because the internal cache's limit depends on the depth found there. It
    // gets the caller's own log, since the silent one is already destroyed.
    create_caches(tree, leaf_cache_size, internal_cache_size, log);
    *out = tree;
    return nullptr;
}

errstack_t *bplustree_close(bplustree_t *tree, log_t *log, uint64_t *stash_size) {
    lock(tree);
    if (stash_size != nullptr)
        *stash_size = 0;
    errstack_t *error = nullptr;
    if (tree->stash != nullptr) {
        // Overrides a delayed mode, so that the last flush is not put off. The sync follows only
        // if that flush succeeded.
        tree->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
        error = flush_internal(tree, true, false, true, log, stash_size);
        if (error == nullptr)
            error = map_stash(tl_disk_stash_sync(tree->stash, tree->iostat));
    }
    // From here on the close runs to its end even after an error. The tree is gone when the call
    // returns, and changes that could not be flushed are lost with it.
    drop_all_nodes(tree);
    if (tree->stash != nullptr)
        tl_disk_stash_close(tree->stash, tree->iostat);
    tree->stash = nullptr;
    // free_tree destroys the mutex, so it is released first. No other thread may still be using
    // the tree or waiting for it.
    unlock(tree);
    free_tree(tree);
    return error;
}

errstack_t *bplustree_reopen(bplustree_t *tree, const char *journal_affinity, log_t *log) {
    lock(tree);
    // Unflushed changes are thrown away: the tree takes up the state of its files again. If attach
    // fails, the tree stays detached with its old fields and can be reopened later.
    drop_all_nodes(tree);
    if (tree->stash != nullptr)
        tl_disk_stash_close(tree->stash, tree->iostat);
    tree->stash = nullptr;
    // Kept aside because attach overwrites the count with the one from the file.
    const uint64_t old_count = tree->change_count;
    log_t *quiet = log == nullptr ? log_create(nullptr, nullptr, nullptr) : nullptr;
    errstack_t *error = attach(tree, journal_affinity, log != nullptr ? log : quiet);
    if (quiet != nullptr)
        log_destroy(quiet);
    if (error == nullptr) {
        // The count moves past both values, so it cannot repeat one used before. With 12 in memory
        // and 9 in the file it becomes 13.
        tree->change_count = std::max(old_count, tree->change_count) + 1;
        tree->clean = 0;
    }
    unlock(tree);
    return error;
}

void bplustree_detach(bplustree_t *tree, log_t *log) {
    (void)log;
    lock(tree);
    // Nothing is flushed, so pending changes are lost. The files remain and the object lives on:
    // bplustree_reopen can attach it again, and bplustree_close frees it.
    drop_all_nodes(tree);
    if (tree->stash != nullptr)
        tl_disk_stash_close(tree->stash, tree->iostat);
    tree->stash = nullptr;
    unlock(tree);
}

void bplustree_destroy_files(bplustree_t *tree, log_t *log) {
    (void)log;
    lock(tree);
    drop_all_nodes(tree);
    // An attached stash removes its own files; a detached tree has just its path to go by. The
    // tree object itself remains and still has to be freed with bplustree_close, which skips the
    // flush when there is no stash.
    if (tree->stash != nullptr)
        tl_disk_stash_destroy_files(tree->stash, tree->iostat);
    else
        tl_disk_stash_delete(rope_get_string(tree->path));
    tree->stash = nullptr;
    unlock(tree);
}

errstack_t *bplustree_rename(bplustree_t *tree, const char *new_path, log_t *log) {
    lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error == nullptr) {
        log_t *quiet = log == nullptr ? log_create(nullptr, nullptr, nullptr) : nullptr;
        error = map_stash(tl_disk_stash_rename(tree->stash, new_path, log != nullptr ? log : quiet));
        if (quiet != nullptr)
            log_destroy(quiet);
        // The path changes only after a successful rename, so that later calls using it look where
        // the files really are. The display name is left alone, and messages keep using it.
        if (error == nullptr)
            rope_set_string(tree->path, new_path);
    }
    unlock(tree);
    return error;
}

errstack_t *bplustree_rename_files(const char *old_path, const char *new_path) {
    // Works on paths alone and takes no lock; a tree object open on the old path would keep that
    // path. Whatever code the stash gave is replaced by the tree's write error.
    errstack_t *error = tl_disk_stash_rename_files(old_path, new_path);
    if (error != nullptr)
        es_set_code(error, BPLUSTREE_ERROR_WRITE);
    return error;
}

void bplustree_delete_files(const char *path) { tl_disk_stash_delete(path); }

bool bplustree_absent(const char *path) { return tl_disk_stash_absent(path); }

errstack_t *bplustree_exists(const char *path, iostat_t *iostat, log_t *log, bool *exists) {
    (void)log;
    TL_ASSERT(exists != nullptr, "NULL exists pointer.");
    // Counted before the check runs, so a failed one counts too.
    if (iostat != nullptr)
        iostat_add_other(iostat, 1);
    errstack_t *error = tl_disk_stash_data_exists(path, exists);
    if (error != nullptr)
        es_set_code(error, BPLUSTREE_ERROR_READ);
    return error;
}

errstack_t *bplustree_get_file_size(const char *path, uint64_t *size) {
    errstack_t *error = tl_disk_stash_size_on_disk(path, size);
    if (error != nullptr)
        es_set_code(error, BPLUSTREE_ERROR_READ);
    return error;
}

bool bplustree_is_open(const bplustree_t *tree) {
    // NULL is accepted as not open, unlike in the other calls. The mutex is not taken, so the
    // answer may be outdated as soon as another thread attaches or detaches the tree.
    if (tree == nullptr)
        return false;
    bplustree_check(tree);
    return tree->stash != nullptr;
}

uint32_t bplustree_get_key_width(bplustree_t *tree) {
    // Read without the lock: the width is set while attaching and otherwise stays the same, so the
    // call must not overlap a reopen.
    bplustree_check(tree);
    return tree->key_width;
}

uint32_t bplustree_get_user_data_width(bplustree_t *tree) {
    bplustree_check(tree);
    return tree->user_data_width;
}

iostat_t *bplustree_get_iostat(bplustree_t *tree) {
    bplustree_check(tree);
    return tree->iostat;
}

uint32_t bplustree_get_flush_mode(bplustree_t *tree) {
    lock(tree);
    const uint32_t mode = tree->flush_mode;
    unlock(tree);
    return mode;
}

void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode) {
    lock(tree);
    if (mode != BPLUSTREE_FLUSH_IMMEDIATE && mode != BPLUSTREE_FLUSH_DELAYED) {
        // Unlocked before the failure is raised, so that it is not reported with the mutex held.
        // The old mode stays in force.
        unlock(tree);
        TL_FAIL("Invalid B+ tree flush mode");
        return;
    }
    // Only stores the mode. Changes already delayed are not flushed by switching to immediate mode
    // here.
    tree->flush_mode = mode;
    unlock(tree);
}

uint64_t bplustree_get_size(bplustree_t *tree) {
    lock(tree);
    // A detached tree has a size of 0, even if its files still exist; bplustree_get_file_size asks
    // by path instead.
    const uint64_t size = tree->stash != nullptr ? tl_disk_stash_size(tree->stash) : 0;
    unlock(tree);
    return size;
}
