#include "storage/bplustree.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_progress.h"
#include "containers/tl_cache_lib.h"
#include "engine/sq_wrapper.h"
#include "files/o_stream.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "storage/io_stat.h"
#include "storage/tl_disk_stash.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "bplustree";

namespace {

constexpr int LEAF_CACHE = 0;
constexpr int INTERNAL_CACHE = 1;
constexpr uint32_t FREE_LIST_SIZE = 10;   // head free list entries asked of the stash
constexpr uint64_t INITIAL_BLOCKS = 10;
constexpr uint64_t CACHE_ITEM_SIZE = 104;
// Free block indices kept loaded beyond D, so that several changes (delayed flushes,
// rebuilds) can allocate between two commits.
constexpr uint64_t EXTRA_KEEP = 64;
constexpr const char *CORRUPT_TEXT = "B+ tree corruption detected.";

// Header offsets.
constexpr uwide H_MAGIC = 0, H_VERSION = 4, H_ROOT = 8, H_LEAF = 16, H_LEVELS = 24, H_M = 28, H_L = 32, H_K = 36,
                H_U = 38, H_RESERVED = 40, H_ZERO = 42, H_CHANGES = 43, H_RESERVED2 = 51;

errstack_t *corrupt(const char *text) {
    errstack_t *error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s", text);
    es_push(error, "%s", CORRUPT_TEXT);
    return error;
}

const char *name_of(const bplustree_t *tree) { return rope_get_string(tree->display_name); }

int cache_of(uint32_t level) { return level == 1 ? LEAF_CACHE : INTERNAL_CACHE; }

uint32_t half_down(uint32_t order) { return order / 2; }
uint32_t half_up(uint32_t order) { return order - order / 2; }

uwide round8(uwide n) { return (n + 7) & ~uwide{7}; }

uwide slot_size(const bplustree_t *tree, uint32_t level) {
    return round8(sizeof(bplustree_element_t) + tree->key_width + (level == 1 ? tree->user_data_width : 0));
}

uint32_t slot_count(const bplustree_t *tree, uint32_t level) {
    return level == 1 ? tree->leaf_order : tree->internal_order + 1;
}

uwide element_width(const bplustree_t *tree, uint32_t level) {
    return uwide{tree->key_width} + BPLUSTREE_ELEMENT_OVERHEAD + (level == 1 ? tree->user_data_width : 0);
}

void node_check(const bplustree_node_t *node) {
    TL_ASSERT(node != nullptr, "Passed NULL node.");
    TL_ASSERT(node->magic1 == BPLUSTREE_NODE_MAGIC1, "B+ node MAG1.");
    TL_ASSERT(node->magic2 == BPLUSTREE_NODE_MAGIC2, "B+ node MAG2.");
}

void element_check(const bplustree_element_t *element) {
    TL_ASSERT(element != nullptr, "Passed NULL element.");
    TL_ASSERT(element->magic1 == BPLUSTREE_ELEMENT_MAGIC1, "B+ element MAG1.");
    TL_ASSERT(element->magic2 == BPLUSTREE_ELEMENT_MAGIC2, "B+ element MAG2.");
}

// One allocation: the record, then the pool of element slots.
bplustree_node_t *node_alloc(const bplustree_t *tree, uint32_t level, uint64_t index) {
    const uwide head = round8(sizeof(bplustree_node_t));
    const uwide pool = uwide{slot_count(tree, level)} * slot_size(tree, level);
    auto *base = static_cast<uint8_t *>(mem_alloc(head + pool));
    block_mem_fill(base, head + pool, 0);
    auto *node = reinterpret_cast<bplustree_node_t *>(base);
    node->magic1 = BPLUSTREE_NODE_MAGIC1;
    node->index = index;
    link_init(&node->elements);
    link_init(&node->free_slots);
    block_init(&node->pool, base + head, pool);
    node->level = level;
    node->magic2 = BPLUSTREE_NODE_MAGIC2;
    return node;
}

// Node records are freed without overwriting their magic words.
void node_free(bplustree_node_t *node) { mem_free(node); }

bplustree_element_t *element_of(link_t *link) {
    return reinterpret_cast<bplustree_element_t *>(reinterpret_cast<uint8_t *>(link) -
                                                    offsetof(bplustree_element_t, link));
}

bplustree_element_t *take_slot(const bplustree_t *tree, bplustree_node_t *node) {
    bplustree_element_t *element = nullptr;
    if (!link_is_empty(&node->free_slots)) {
        element = element_of(link_pop_first(&node->free_slots));
    } else {
        TL_ASSERT(node->slots_used == node->count, "Node free list error.");
        TL_ASSERT(node->slots_used < slot_count(tree, node->level), "Node overflow.");
        element = reinterpret_cast<bplustree_element_t *>(block_address(&node->pool) +
                                                           uwide{node->slots_used} * slot_size(tree, node->level));
        ++node->slots_used;
    }
    auto *bytes = reinterpret_cast<uint8_t *>(element) + sizeof(bplustree_element_t);
    element->magic1 = BPLUSTREE_ELEMENT_MAGIC1;
    element->level = node->level;
    element->value = 0;
    element->serial = 0;
    block_init(&element->key, bytes, tree->key_width);
    if (node->level == 1 && tree->user_data_width > 0)
        block_init(&element->user_data, bytes + tree->key_width, tree->user_data_width);
    else
        block_init(&element->user_data, nullptr, 0);
    element->magic2 = BPLUSTREE_ELEMENT_MAGIC2;
    return element;
}

errstack_t *map_stash(errstack_t *error) { return bplustree_map_stash_error(error); }

// ---- Caches ------------------------------------------------------------------------------------

// Evicts the least recently used node that is neither referenced nor modified when
// the cache has no room.
void make_room(bplustree_t *tree, int c) {
    tl_cache_lib_t *cache = tree->caches[c];
    if (!tl_cache_lib_is_full(cache))
        return;
    tl_cache_reference_t *reference = nullptr;
    if (tl_cache_lib_get_lowest(cache, false, &reference) == nullptr) {
        TL_FAIL("Full cache, but nothing to drop.");
        return;
    }
    auto *node = static_cast<bplustree_node_t *>(tl_cache_lib_reference_get_item(reference));
    node_check(node);
    TL_ASSERT(node->modified == 0, "Attempt to drop modified node.");
    void *item = nullptr;
    tl_cache_lib_drop_release(reference, &item);
    node_free(node);
    ++tree->cache_churn[c];
}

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

void drop_all_nodes(bplustree_t *tree) {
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
    for (int c = 0; c < 2; ++c) {
        if (tree->caches[c] == nullptr)
            continue;
        tl_cache_lib_unlock_all(tree->caches[c]);
        drop_status(tree, c, TL_CACHE_LIB_UNLOCKED, TL_CACHE_LIB_LOCKED_REFERENCED, false);
        TL_ASSERT(tl_cache_lib_is_empty(tree->caches[c]), "Cache not empty.");
    }
    tree->pending_free_count = 0;
}

void destroy_caches(bplustree_t *tree) {
    for (auto &cache : tree->caches) {
        if (cache != nullptr)
            tl_cache_lib_destroy(cache);
        cache = nullptr;
    }
}

// ---- Header ------------------------------------------------------------------------------------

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

errstack_t *invalid_header(const char *text) { return corrupt(text); }

// Fills the header fields of `tree` from `block`; `*magic` is the stored magic word.
// `name` names the tree in the Warning.
errstack_t *decode_header(bplustree_t *tree, const char *name, const block_t *block, bool journal_existed,
                          log_t *log, uint32_t *magic) {
    *magic = 0;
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
        if (!journal_existed)
            return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree not shut down correctly, may be corrupt.");
        break;
    case 0x5EC2A828:
        return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree not shut down correctly, may be corrupt.");
    case BPLUSTREE_HEADER_CLEAN:
        tree->clean = 1;
        if (tree->version > BPLUSTREE_VERSION)
            return es_create(BPLUSTREE_ERROR_TOO_NEW, "B+ tree version too new.");
        if (!journal_existed && tree->change_count != 0)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "%s appears valid, however expected journal was empty or not present.", name);
        break;
    default:
        return es_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree header magic number corrupt.");
    }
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

void mark_flushed(bplustree_t *tree) {
    tree->flushed_root = tree->root;
    tree->flushed_leaf_index = tree->leaf_index;
    tree->flushed_level_count = tree->level_count;
    tree->pending_free_count = 0;
    tree->allocations = 0;
}

// Opens the stash at the tree's path and takes the journal decision. On failure the
// tree's fields are as before and nothing is open.
errstack_t *attach(bplustree_t *tree, const char *journal_affinity, log_t *log) {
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
    if (error != nullptr)
        return map_stash(error);

    uint32_t data_magic = 0;
    if (journal_existed && !journal_used && journal_header == nullptr) {
        error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s journal error.", name_of(tree));
    } else {
        error = decode_header(tree, name_of(tree), user_header, journal_existed, log, &data_magic);
    }
    if (error == nullptr && journal_header != nullptr) {
        // A scratch object "%s journal" with the same orders and widths.
        bplustree_t scratch = *tree;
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
        const uint32_t s = tl_disk_stash_block_size(stash);
        if (tree->internal_order != bplustree_internal_order(s, tree->key_width) ||
            tree->leaf_order != bplustree_leaf_order(s, tree->key_width, tree->user_data_width))
            error = invalid_header("B+ Tree header contains invalid data.");
    }
    if (error == nullptr) {
        tree->keep_threshold = tree->max_depth + EXTRA_KEEP;
        error = map_stash(tl_disk_stash_set_keep(stash, tree->iostat, tree->keep_threshold));
    }
    block_destroy(user_header);
    block_destroy(journal_header);
    if (error != nullptr) {
        restore_fields(tree, saved);
        tl_disk_stash_close(stash, tree->iostat);
        return error;
    }
    tree->stash = stash;
    tree->emptied = 0;
    mark_flushed(tree);
    return nullptr;
}

// ---- Nodes on disk -----------------------------------------------------------------------------

// Without `seal` the digest in the last 16 bytes is left to the caller.
void encode_node(const bplustree_t *tree, const bplustree_node_t *node, block_t *block, bool seal = true) {
    const uwide s = block_length(block);
    const uwide e = element_width(tree, node->level);
    TL_ASSERT(s >= uwide{node->count} * e + BPLUSTREE_NODE_OVERHEAD, "Data block too small for node!");
    uint8_t *b = block_address(block);
    en_put_le(b, node->left, 8);
    en_put_le(b + 8, node->right, 8);
    en_put_le(b + 16, node->level, 4);
    en_put_le(b + 20, node->count, 4);
    uint8_t *cursor = b + BPLUSTREE_NODE_HEADER_SIZE;
    uint32_t written = 0;
    for (bplustree_element_t *el = bplustree_node_first(node); el != nullptr; el = bplustree_node_next(node, el)) {
        uint8_t *start = cursor;
        block_mem_copy(cursor, block_address(&el->key), tree->key_width);
        cursor += tree->key_width;
        en_put_le(cursor, el->serial, 4);
        en_put_le(cursor + 4, el->value, 8);
        cursor += BPLUSTREE_ELEMENT_OVERHEAD;
        if (node->level == 1 && tree->user_data_width > 0) {
            block_mem_copy(cursor, block_address(&el->user_data), tree->user_data_width);
            cursor += tree->user_data_width;
        }
        TL_ASSERT(static_cast<uwide>(cursor - start) == e, "Element length mismatch");
        ++written;
    }
    TL_ASSERT(written == node->count, "Not all elements serialised");
    TL_ASSERT(static_cast<uwide>(cursor - b) == BPLUSTREE_NODE_HEADER_SIZE + uwide{node->count} * e,
              "Serialized data length mismatch.");
    block_mem_fill(cursor, static_cast<uwide>(b + s - 16 - cursor), 0);
    if (seal)
        sf_md5_digest_buffer(b, s - 16, b + s - 16);
}

errstack_t *decode_node(bplustree_t *tree, const block_t *block, uint64_t index, uint32_t level,
                        bplustree_node_t **out) {
    *out = nullptr;
    const uint8_t *b = block_address(block);
    const uwide s = block_length(block);
    if (!sq_wrap_checksum_verify(b, s - 16, b + s - 16))
        return corrupt("B+ tree node deserialize failed.");
    bplustree_node_t *node = node_alloc(tree, level, index);
    node->left = en_get_le(b, 8);
    node->right = en_get_le(b + 8, 8);
    const auto stored_level = static_cast<uint32_t>(en_get_le(b + 16, 4));
    const auto n = static_cast<uint32_t>(en_get_le(b + 20, 4));
    errstack_t *error = nullptr;
    if (stored_level != level)
        error = corrupt("Deserializing B+ node with wrong level.");
    else if (n < 1 || n > bplustree_node_order(tree, level))
        error = corrupt("Deserializing B+ node with invalid element count.");
    if (error != nullptr) {
        node_free(node);
        return error;
    }
    const uwide e = element_width(tree, level);
    const uint8_t *cursor = b + BPLUSTREE_NODE_HEADER_SIZE;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *start = cursor;
        const uint8_t *key = cursor;
        cursor += tree->key_width;
        const auto serial = static_cast<uint32_t>(en_get_le(cursor, 4));
        const uint64_t value = en_get_le(cursor + 4, 8);
        cursor += BPLUSTREE_ELEMENT_OVERHEAD;
        const uint8_t *user = nullptr;
        if (level == 1 && tree->user_data_width > 0) {
            user = cursor;
            cursor += tree->user_data_width;
        }
        TL_ASSERT(static_cast<uwide>(cursor - start) == e, "Element length mismatch.");
        bplustree_node_insert(tree, node, nullptr, key, serial, value, user);
    }
    TL_ASSERT(node->count == n, "Not all elements deserialised");
    error = bplustree_node_verify_light(tree, node, true);
    if (error != nullptr) {
        node_free(node);
        return error;
    }
    *out = node;
    return nullptr;
}

errstack_t *node_read(bplustree_t *tree, uint32_t level, uint64_t index, tl_cache_reference_t **reference,
                      bplustree_node_t **out) {
    // A link read from disk must name a node block of this stash.
    if (index < tl_disk_stash_header_blocks(tree->stash) || index >= tl_disk_stash_block_count(tree->stash)) {
        errstack_t *error = es_create(BPLUSTREE_ERROR_CORRUPT, "B+ Tree node index %" PRIu64 " out of range.", index);
        es_push(error, "%s", CORRUPT_TEXT);
        return error;
    }
    block_t buffer{};
    block_alloc(&buffer, tl_disk_stash_block_size(tree->stash));
    errstack_t *error = map_stash(tl_disk_stash_read_block(tree->stash, tree->iostat, index, &buffer));
    bplustree_node_t *node = nullptr;
    if (error == nullptr)
        error = decode_node(tree, &buffer, index, level, &node);
    block_free_data(&buffer);
    if (error != nullptr)
        return error;
    node->on_disk = 1;
    cache_insert(tree, node, reference);
    *out = node;
    return nullptr;
}

// ---- Flush -------------------------------------------------------------------------------------

void collect_locked(bplustree_t *tree, int c, bplustree_node_t **nodes, uwide *n) {
    tl_cache_lib_iterator_t *it =
        tl_cache_lib_get_first_reference(tree->caches[c], TL_CACHE_LIB_LOCKED, TL_CACHE_LIB_LOCKED_REFERENCED);
    for (void *item = tl_cache_lib_iterator_get_item(it); item != nullptr; item = tl_cache_lib_iterator_get_item(it)) {
        nodes[(*n)++] = static_cast<bplustree_node_t *>(item);
        tl_cache_lib_iterator_next(it);
    }
    tl_cache_lib_iterator_destroy(it);
}

void verify_or_die(bplustree_t *tree, const bplustree_node_t *node, log_t *log) {
    errstack_t *error = bplustree_node_verify_light(tree, node, true);
    if (error != nullptr) {
        if (log != nullptr)
            log_error_stack(log, LOG_LEVEL_ERROR, AS_MODULE, "", __LINE__, error);
        es_destroy(error);
        TL_FAIL("Failed node_verify_light().");
    }
}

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
    const uwide f = tl_cache_lib_locked_entries(tree->caches[LEAF_CACHE]);
    const uwide g = tl_cache_lib_locked_entries(tree->caches[INTERNAL_CACHE]);
    if (!closing && !force && !must_flush_for_room(tree)) {
        if (tree->flush_mode == BPLUSTREE_FLUSH_IMMEDIATE) {
            *skip = g == 0 && (defer || (f == 0 && tree->emptied == 0));
        } else {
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
    tree->pending_free_count = 0;

    tl_disk_stash_prepare_sealed(tree->stash, f + g);  // the commit seals the node images
    block_t header{};
    tl_disk_stash_user_header(tree->stash, &header);
    encode_header(tree, closing, &header);

    auto **nodes = static_cast<bplustree_node_t **>(mem_alloc(sizeof(bplustree_node_t *) * (f + g + 1)));
    uwide n = 0;
    collect_locked(tree, LEAF_CACHE, nodes, &n);
    collect_locked(tree, INTERNAL_CACHE, nodes, &n);
    TL_ASSERT(n == f + g, "Flush error, node count mismatch.");
    for (uwide j = 0; j < n; ++j) {
        verify_or_die(tree, nodes[j], log);
        block_t image{};
        tl_disk_stash_set_user_block(tree->stash, j, nodes[j]->index, &image);
        encode_node(tree, nodes[j], &image, false);
    }
    tree->pending_nodes = nodes;
    tree->pending_count = n;
}

// Ends the commit of the pending nodes: written (`error` NULL), they are clean and
// leave their cache locks; otherwise they stay modified for the next flush.
errstack_t *complete_commit(bplustree_t *tree, errstack_t *error) {
    bplustree_node_t **nodes = tree->pending_nodes;
    const uwide n = tree->pending_count;
    tree->pending_nodes = nullptr;
    tree->pending_count = 0;
    if (error != nullptr) {
        mem_free(nodes);
        return map_stash(error);
    }
    for (uwide j = 0; j < n; ++j) {
        TL_ASSERT(nodes[j]->modified != 0, "Node not modified.");
        nodes[j]->modified = 0;
        nodes[j]->on_disk = 1;
        tl_cache_lib_unlock_key(tree->caches[cache_of(nodes[j]->level)], nodes[j]->index);
    }
    mem_free(nodes);
    tree->emptied = 0;
    mark_flushed(tree);
    return nullptr;
}

// A commit begun by `bplustree_flush_begin` and not ended is ended here (its journal
// flushed under the mutex) before anything else changes the tree.
errstack_t *end_pending(bplustree_t *tree, log_t *log) {
    if (tree->pending_nodes == nullptr)
        return nullptr;
    errstack_t *error = tl_disk_stash_commit_flush_journal(tree->stash);
    if (error != nullptr)
        tl_disk_stash_commit_abandon(tree->stash);
    else
        error = tl_disk_stash_commit_end(tree->stash, tree->iostat, log);
    return complete_commit(tree, error);
}

// `closing`: always write, with the clean magic word. `force`: write even when the
// skip rules would wait.
errstack_t *flush_internal(bplustree_t *tree, bool closing, bool defer, bool force, log_t *log, uint64_t *size) {
    if (size != nullptr)
        *size = 0;
    if (tree->stash == nullptr)
        return es_create(BPLUSTREE_ERROR_WRITE, "B+ tree can't flush, no open file.");
    errstack_t *ended = end_pending(tree, log);
    if (ended != nullptr)
        return ended;
    bool skip = false;
    prepare_commit(tree, closing, defer, force, log, &skip);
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

// Discards every modified node: the tree is as it was after its last successful flush.
void rollback(bplustree_t *tree) {
    // A begun commit is abandoned with the changes it held: the tree goes back to its
    // last flush that ended.
    if (tree->pending_nodes != nullptr) {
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
    for (int c = 0; c < 2; ++c)
        drop_status(tree, c, TL_CACHE_LIB_LOCKED, TL_CACHE_LIB_LOCKED_REFERENCED, true);
    tree->root = tree->flushed_root;
    tree->leaf_index = tree->flushed_leaf_index;
    tree->level_count = tree->flushed_level_count;
    tree->pending_free_count = 0;
    tree->allocations = 0;
    tree->emptied = 0;
}

// ---- Lifecycle helpers -------------------------------------------------------------------------

void create_caches(bplustree_t *tree, uint32_t leaf_size, uint32_t internal_size, log_t *log) {
    tree->caches[LEAF_CACHE] = tl_cache_lib_create(true, CACHE_ITEM_SIZE, leaf_size, leaf_size);
    uint64_t internal_max = internal_size;
    const uint64_t wanted = tree->max_depth * 3 >= 2 ? tree->max_depth * 3 - 2 : 0;
    if (wanted > internal_max) {
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "B+ tree internal element cache maximum size raised from %llu to %llu.",
                            static_cast<unsigned long long>(internal_max), static_cast<unsigned long long>(wanted));
        internal_max = wanted;
    }
    tree->caches[INTERNAL_CACHE] = tl_cache_lib_create(true, CACHE_ITEM_SIZE, internal_size, internal_max);
}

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

void lock(bplustree_t *tree) {
    bplustree_check(tree);
    tl_mutex_lock(tree->mutex);
}

void unlock(bplustree_t *tree) { tl_mutex_unlock(tree->mutex); }

uwide node_memory(const bplustree_t *tree, uint32_t level) {
    const uwide per_slot = sizeof(bplustree_element_t) + tree->key_width + (level == 1 ? tree->user_data_width : 0);
    return sizeof(bplustree_node_t) + uwide{slot_count(tree, level)} * per_slot;
}

void pending_free_push(bplustree_t *tree, uint64_t index) {
    if (tree->pending_free_count == tree->pending_free_capacity) {
        tree->pending_free_capacity = std::max<uwide>(16, tree->pending_free_capacity * 2);
        void *p = tree->pending_free;
        mem_realloc(&p, tree->pending_free_capacity * sizeof(uint64_t));
        tree->pending_free = static_cast<uint64_t *>(p);
    }
    tree->pending_free[tree->pending_free_count++] = index;
}

// Checks a node during verification (node, parent element or NULL, left node or NULL).
errstack_t *check_node(bplustree_t *tree, const bplustree_node_t *node, const bplustree_element_t *parent,
                       const bplustree_node_t *left) {
    node_check(node);
    errstack_t *error = bplustree_node_verify_light(tree, node, true);
    if (error != nullptr)
        return error;
    if (parent != nullptr) {
        const bplustree_element_t *last = bplustree_node_last(node);
        if (parent->level != node->level + 1)
            return corrupt("B+ Tree child node level inconsistent with parent.");
        if (bplustree_key_compare(tree, block_address(&parent->key), block_address(&last->key)) != 0)
            return corrupt("B+ Tree child node key inconsistent.");
        if (parent->serial != last->serial)
            return corrupt("B+ Tree child node serial number inconsistent.");
    }
    if (node->level == 1 || node->count > 1) {
        if (left == nullptr) {
            if (node->left != 0)
                return corrupt("Node's left neighbor not found.");
        } else {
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
    if (node->level > 1 && node->count < 2) {
        if (node->index == tree->root)
            return corrupt("B+ Tree root internal node with less than 2 children.");
        TL_FAIL("Function node_verify_light() failed to catch non-root underflow.");
    }
    return nullptr;
}

errstack_t *terminated(errstack_t *error) {
    if (error != nullptr && es_get_code(error) == TL_ERROR_CANCELLED)
        es_set_code(error, BPLUSTREE_ERROR_TERMINATED);
    return error;
}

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
        if (level == 1)
            break;
        bplustree_element_t *first = bplustree_node_first(node);
        if (first == nullptr) {
            bplustree_node_release(ref);
            return corrupt("Error counting leaf elements.");
        }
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
        const uint64_t right = node->right;
        bplustree_node_release(ref);
        ref = nullptr;
        node = nullptr;
        if (right == 0)
            break;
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

// ==== Checks and computations =======================================================================

void bplustree_check(const bplustree_t *tree) {
    TL_ASSERT(tree != nullptr, "B+ tree is NULL.");
    TL_ASSERT(tree->magic1 == BPLUSTREE_MAGIC1, "B+ tree MAG1.");
    TL_ASSERT(tree->magic2 == BPLUSTREE_MAGIC2, "B+ tree MAG2.");
}

// Sizes below the node overhead give order 0 rather than a wrapped quotient.
uint32_t bplustree_internal_order(uint32_t node_size, uint32_t key_width) {
    if (node_size < BPLUSTREE_NODE_OVERHEAD)
        return 0;
    return (node_size - 40) / (key_width + 12);
}

uint32_t bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_width) {
    if (node_size < BPLUSTREE_NODE_OVERHEAD)
        return 0;
    return (node_size - 40) / (key_width + user_data_width + 12);
}

uint32_t bplustree_min_node_size(uint32_t key_width, uint32_t user_data_width) {
    return 4 * key_width + 4 * user_data_width + 88;
}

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
    if (error == nullptr && key_width != 0 && key_width != tree->key_width) {
        error = es_create(BPLUSTREE_ERROR_KEY_WIDTH, "Key width in %s mismatch.", name_of(tree));
        tl_disk_stash_close(tree->stash, tree->iostat);
        tree->stash = nullptr;
    }
    if (error != nullptr) {
        free_tree(tree);
        return error;
    }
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
        tree->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
        error = flush_internal(tree, true, false, true, log, stash_size);
        if (error == nullptr)
            error = map_stash(tl_disk_stash_sync(tree->stash, tree->iostat));
    }
    drop_all_nodes(tree);
    if (tree->stash != nullptr)
        tl_disk_stash_close(tree->stash, tree->iostat);
    tree->stash = nullptr;
    unlock(tree);
    free_tree(tree);
    return error;
}

errstack_t *bplustree_reopen(bplustree_t *tree, const char *journal_affinity, log_t *log) {
    lock(tree);
    drop_all_nodes(tree);
    if (tree->stash != nullptr)
        tl_disk_stash_close(tree->stash, tree->iostat);
    tree->stash = nullptr;
    const uint64_t old_count = tree->change_count;
    log_t *quiet = log == nullptr ? log_create(nullptr, nullptr, nullptr) : nullptr;
    errstack_t *error = attach(tree, journal_affinity, log != nullptr ? log : quiet);
    if (quiet != nullptr)
        log_destroy(quiet);
    if (error == nullptr) {
        tree->change_count = std::max(old_count, tree->change_count) + 1;
        tree->clean = 0;
    }
    unlock(tree);
    return error;
}

void bplustree_detach(bplustree_t *tree, log_t *log) {
    (void)log;
    lock(tree);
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
        if (error == nullptr)
            rope_set_string(tree->path, new_path);
    }
    unlock(tree);
    return error;
}

errstack_t *bplustree_rename_files(const char *old_path, const char *new_path) {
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
    if (tree == nullptr)
        return false;
    bplustree_check(tree);
    return tree->stash != nullptr;
}

uint32_t bplustree_get_key_width(bplustree_t *tree) {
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
        unlock(tree);
        TL_FAIL("Invalid B+ tree flush mode");
        return;
    }
    tree->flush_mode = mode;
    unlock(tree);
}

uint64_t bplustree_get_size(bplustree_t *tree) {
    lock(tree);
    const uint64_t size = tree->stash != nullptr ? tl_disk_stash_size(tree->stash) : 0;
    unlock(tree);
    return size;
}

// ==== Flushing, reports, rebuild, verification =====================================================

errstack_t *bplustree_flush(bplustree_t *tree, log_t *log, uint64_t *stash_size) {
    lock(tree);
    errstack_t *error = flush_internal(tree, false, false, false, log, stash_size);
    unlock(tree);
    return error;
}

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
        errstack_t *begun = tl_disk_stash_commit_begin(tree->stash, tree->iostat, log);
        if (begun != nullptr)
            error = complete_commit(tree, begun);
        else
            *pending = true;
    }
    unlock(tree);
    return error;
}

errstack_t *bplustree_flush_end(bplustree_t *tree, log_t *log) {
    bplustree_check(tree);
    // Nothing else may change the tree meanwhile (the caller's promise): the stash and
    // the pending nodes stay as they are without the mutex, which readers take.
    tl_disk_stash_t *stash = tree->stash;
    TL_ASSERT(stash != nullptr && tree->pending_nodes != nullptr, "No B+ tree flush begun.");
    errstack_t *error = tl_disk_stash_commit_flush_journal(stash);
    lock(tree);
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

uint64_t bplustree_data_sync_ticket(bplustree_t *tree) {
    lock(tree);
    const uint64_t ticket = tree->stash != nullptr ? tl_disk_stash_data_sync_ticket(tree->stash) : 0;
    unlock(tree);
    return ticket;
}

void bplustree_get_info(bplustree_t *tree, bplustree_info_t *info) {
    TL_ASSERT(info != nullptr, "Information pointer NULL.");
    lock(tree);
    *info = bplustree_info_t{};
    info->level_count = tree->level_count;
    if (tree->caches[LEAF_CACHE] != nullptr) {
        const uwide leaf = node_memory(tree, 1);
        const uwide internal = node_memory(tree, 2);
        info->max_node_cache_memory = tl_cache_lib_max_entries(tree->caches[INTERNAL_CACHE]) * internal +
                                      tl_cache_lib_max_entries(tree->caches[LEAF_CACHE]) * leaf;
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

errstack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count) {
    TL_ASSERT(count != nullptr, "Count pointer NULL.");
    *count = 0;
    lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr) {
        unlock(tree);
        return error;
    }
    tl_progress_t *progress = tl_progress_create_printf(
        log, uint64_t{tree->internal_order} * (tree->max_depth > 0 ? tree->max_depth - 1 : 0), nullptr, "Verifying %s",
        name_of(tree));
    tl_progress_start(progress);
    uint64_t total = 0;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *node = nullptr;
    if (tree->root != 0) {
        error = bplustree_node_get(tree, tree->level_count, tree->root, log, &ref, &node);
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
        const uint64_t next_first = element->value;
        tl_cache_reference_t *child_ref = nullptr;
        bplustree_node_t *child = nullptr;
        uint64_t walked = 0;
        while (error == nullptr && element != nullptr) {
            tl_cache_reference_t *next_ref = nullptr;
            bplustree_node_t *next_child = nullptr;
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
            bplustree_node_release(child_ref);
            child_ref = next_ref;
            child = next_child;
            if (error == nullptr)
                error = bplustree_advance_one_element(tree, &ref, &node, &element, true, log);
        }
        if (error == nullptr) {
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

errstack_t *bplustree_print(bplustree_t *tree, log_t *log, o_stream_t *stream, bool node_list) {
    TL_ASSERT(stream != nullptr, "Stream is NULL.");
    lock(tree);
    uint64_t count = 0;
    errstack_t *error = count_locked(tree, log, &count);
    if (error != nullptr) {
        unlock(tree);
        return error;
    }
    unlock(tree);
    bplustree_info_t info{};
    bplustree_get_info(tree, &info);
    lock(tree);
    const uint64_t size = tree->stash != nullptr ? tl_disk_stash_size(tree->stash) : 0;
    auto line = [&](const char *label, const char *value) { o_stream_printf(stream, "%-38s%s\n", label, value); };
    char v[64];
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
        for (uint32_t level = tree->level_count; error == nullptr && level >= 1 && first_index != 0; --level) {
            uint64_t index = first_index;
            uint64_t next_first = 0;
            uint64_t walked = 0;
            while (error == nullptr && index != 0) {
                tl_cache_reference_t *ref = nullptr;
                bplustree_node_t *node = nullptr;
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
            first_index = next_first;
            if (level == 1)
                break;
        }
    }
    unlock(tree);
    return error;
}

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
            verify_or_die(tree, node, log);
            void *item = nullptr;
            tl_cache_lib_iterator_drop(it, &item);
            TL_ASSERT(item == node, "Inconsistent cache entry item.");
            node_free(node);
        }
        tl_cache_lib_iterator_destroy(it);
    }
    unlock(tree);
}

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
    rope_t *hex = rope_create("");
    for (uwide i = 0; i < block_length(key); ++i)
        rope_append_printf(hex, "%02X", block_address(key)[i]);
    rope_t *description =
        rope_create_printf("B+ tree node containing key (%s), serial %u. ", rope_get_string(hex), serial);
    const uint32_t s = tl_disk_stash_block_size(tree->stash);
    block_t image{};
    block_alloc(&image, s);
    const bool hit = leaf != nullptr && element != nullptr && found;
    if (hit) {
        rope_append_printf(description, "Taken from disk stash index %llu.",
                           static_cast<unsigned long long>(leaf->index));
        encode_node(tree, leaf, &image);
    } else {
        rope_append_string(description, "B+ tree node not found while searching.");
        const char *text = rope_get_string(description);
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
    errstack_t *error =
        bplustree_iterator_create(source, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
    TL_ASSERT((error == nullptr) != (it == nullptr), "Inconsistent error stack and iterator pointers returned.");
    uint64_t total = 0;
    if (error == nullptr)
        error = bplustree_count_elements(source, log, &total);
    tl_progress_t *progress =
        tl_progress_create(log, description != nullptr ? description : "Upgrading B+ tree", total, nullptr);
    tl_progress_start(progress);
    block_t buffer{};
    block_alloc(&buffer, destination->user_data_width);
    uint64_t copied = 0;
    while (error == nullptr && !bplustree_iterator_at_end(it)) {
        const block_t *user = bplustree_iterator_get_user_data(it);
        if (callback != nullptr) {
            error = callback(user, &buffer, log);
        } else if (!block_is_empty(&buffer)) {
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
        destination->rebuild_reference = nullptr;
        destination->rebuild_leaf = nullptr;
    }
    tl_progress_finish(progress, error);
    tl_progress_destroy(progress);
    if (error == nullptr) {
        uint64_t elapsed = datetime_clock_ms() - started;
        const double seconds = elapsed == 0 ? 0.001 : static_cast<double>(elapsed) / 1000.0;
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "Upgraded %llu elements in %.3f seconds (%.3f elements/second).",
                            static_cast<unsigned long long>(copied), seconds, static_cast<double>(copied) / seconds);
    }
    return error;
}

void bplustree_rebuild_begin(bplustree_t *tree) {
    bplustree_check(tree);
    TL_ASSERT(tree->rebuilding == 0, "Tree is already in rebuild mode.");
    TL_ASSERT(tree->root == 0, "Tree is not empty.");
    tree->rebuilding = 1;
}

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
        tree->leaf_index = tree->rebuild_leaf->index;
    } else {
        bplustree_node_t *current = tree->rebuild_leaf;
        const bplustree_element_t *last = bplustree_node_last(current);
        TL_ASSERT(bplustree_key_compare(tree, block_address(&last->key), block_address(key)) <= 0,
                  "Attempting to add out of order key.");
        if (current->count >= half_down(tree->leaf_order)) {
            tl_cache_reference_t *ref = nullptr;
            bplustree_node_t *next = nullptr;
            bplustree_node_create_new(tree, 1, &ref, &next);
            current->right = next->index;
            next->left = current->index;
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
    if (new_leaf)
        error = flush_internal(tree, false, false, false, log, nullptr);
    return error;
}

errstack_t *bplustree_rebuild_end(bplustree_t *tree, log_t *log) {
    lock(tree);
    TL_ASSERT(tree->rebuilding != 0, "Tree is not in rebuild mode.");
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr || tree->rebuild_leaf == nullptr) {
        tree->rebuilding = 0;
        unlock(tree);
        return error;
    }
    const uint32_t leaf_min = half_down(tree->leaf_order);
    const uint32_t internal_min = half_up(tree->internal_order);
    // The last leaf joins its left neighbour when it is short.
    bplustree_node_t *current = tree->rebuild_leaf;
    if (current->count < leaf_min && current->left != 0) {
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *left = nullptr;
        error = bplustree_node_get(tree, 1, current->left, log, &ref, &left);
        if (error == nullptr) {
            bplustree_node_move_first_to_end(tree, current, current->count, left);
            left->right = 0;
            bplustree_node_set_modified(tree, left);
            bplustree_node_drop(tree, tree->rebuild_reference, current);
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
        if (node->right == 0) {
            bplustree_node_release(ref);
            break;
        }
        // One parent level over the chain starting at `first`.
        tl_cache_reference_t *pref = nullptr;
        bplustree_node_t *parent = nullptr;
        bplustree_node_create_new(tree, level + 1, &pref, &parent);
        const uint64_t parent_first = parent->index;
        uint64_t walked = 0;
        while (error == nullptr && node != nullptr) {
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
            const bplustree_element_t *last = bplustree_node_last(node);
            bplustree_node_insert(tree, parent, nullptr, block_address(&last->key), last->serial, node->index,
                                  nullptr);
            bplustree_node_set_modified(tree, parent);
            const uint64_t right = node->right;
            bplustree_node_release(ref);
            ref = nullptr;
            node = nullptr;
            // Many new parents stay modified: write them before the caches fill up.
            const uwide room = tl_cache_lib_max_entries(tree->caches[INTERNAL_CACHE]) -
                               tl_cache_lib_locked_entries(tree->caches[INTERNAL_CACHE]);
            if (room < 3 || must_flush_for_room(tree))
                error = flush_internal(tree, false, false, true, log, nullptr);
            if (error == nullptr && right != 0) {
                if (++walked > limit)
                    error = corrupt("B+ tree level chain loops.");
                else
                    error = bplustree_node_get(tree, level, right, log, &ref, &node);
            }
        }
        if (error == nullptr && parent->count < internal_min && parent->left != 0) {
            tl_cache_reference_t *lref = nullptr;
            bplustree_node_t *left = nullptr;
            error = bplustree_node_get(tree, level + 1, parent->left, log, &lref, &left);
            if (error == nullptr) {
                bplustree_node_move_first_to_end(tree, parent, parent->count, left);
                left->right = 0;
                bplustree_node_set_modified(tree, left);
                bplustree_node_drop(tree, pref, parent);
                pref = nullptr;
                bplustree_node_release(lref);
            }
        }
        bplustree_node_release(pref);
        bplustree_node_release(ref);
        first = parent_first;
        ++level;
    }
    if (error == nullptr) {
        bplustree_set_root(tree, first, level);
        tree->leaf_index = first;
        const uint32_t mode = tree->flush_mode;
        tree->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
        error = flush_internal(tree, false, false, true, log, nullptr);
        tree->flush_mode = mode;
    }
    tree->rebuilding = 0;
    if (error != nullptr)
        rollback(tree);
    unlock(tree);
    return error;
}

// ==== Internal node API ===========================================================================

errstack_t *bplustree_require_attached(bplustree_t *tree) {
    bplustree_check(tree);
    if (tree->stash == nullptr)
        return es_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired.");
    return nullptr;
}

errstack_t *bplustree_corrupt(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *error = es_vcreate(BPLUSTREE_ERROR_CORRUPT, format, args);
    va_end(args);
    es_push(error, "%s", CORRUPT_TEXT);
    return error;
}

errstack_t *bplustree_map_stash_error(errstack_t *error) {
    if (error == nullptr)
        return nullptr;
    switch (es_get_code(error)) {
    case TL_DISK_STASH_ERROR_WRITE:
        es_set_code(error, BPLUSTREE_ERROR_WRITE);
        break;
    case TL_DISK_STASH_ERROR_READ:
        es_set_code(error, BPLUSTREE_ERROR_READ);
        break;
    case TL_DISK_STASH_ERROR_DISK_FULL:
        es_set_code(error, BPLUSTREE_ERROR_DISK_FULL);
        break;
    case TL_DISK_STASH_ERROR_RESOURCES:
        es_set_code(error, BPLUSTREE_ERROR_NO_RESOURCES);
        break;
    default:
        es_set_code(error, BPLUSTREE_ERROR_CORRUPT);
        break;
    }
    return error;
}

uint32_t bplustree_node_order(const bplustree_t *tree, uint32_t level) {
    return level == 1 ? tree->leaf_order : tree->internal_order;
}

uint32_t bplustree_node_min(const bplustree_t *tree, const bplustree_node_t *node) {
    if (node->index == tree->root)
        return node->level == 1 ? 1 : 2;
    return node->level == 1 ? half_down(tree->leaf_order) : half_up(tree->internal_order);
}

int bplustree_key_compare(const bplustree_t *tree, const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, tree->key_width);
}

int bplustree_element_compare(const bplustree_t *tree, const bplustree_element_t *element, const uint8_t *key,
                              uint32_t serial) {
    const int c = bplustree_key_compare(tree, block_address(&element->key), key);
    if (c != 0 || serial == 0)
        return c;
    return element->serial < serial ? -1 : element->serial > serial ? 1 : 0;
}

void bplustree_change_begin(bplustree_t *tree) {
    ++tree->change_count;
    tree->clean = 0;
}

void bplustree_set_root(bplustree_t *tree, uint64_t root, uint32_t level_count) {
    TL_ASSERT(tree->clean == 0, "Attempt to update the root when tree is clean.");
    if (root == 0)
        tree->leaf_index = 0;
    else if (tree->root == 0)
        tree->leaf_index = root;
    tree->root = root;
    tree->level_count = root == 0 ? 0 : level_count;
}

errstack_t *bplustree_after_change(bplustree_t *tree, errstack_t *error, bool defer, log_t *log) {
    if (error == nullptr) {
        error = flush_internal(tree, false, defer, false, log, nullptr);
        if (error == nullptr)
            return nullptr;
    }
    rollback(tree);
    return error;
}

errstack_t *bplustree_node_get(bplustree_t *tree, uint32_t level, uint64_t index, log_t *log,
                               tl_cache_reference_t **reference, bplustree_node_t **node) {
    (void)log;
    TL_ASSERT(reference != nullptr && node != nullptr, "Passed NULL reference.");
    *reference = nullptr;
    *node = nullptr;
    TL_ASSERT(level != 0, "Called with invalid level.");
    if (index == 0)
        return nullptr;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    const int c = cache_of(level);
    if (tl_cache_lib_get_reference(tree->caches[c], index, reference) != nullptr) {
        ++tree->cache_hits[c];
        auto *found = static_cast<bplustree_node_t *>(tl_cache_lib_reference_get_item(*reference));
        node_check(found);
        if (found->level != level) {
            // Two parents disagree about a node's level: damage, not a caller mistake.
            tl_cache_lib_reference_destroy(*reference);
            *reference = nullptr;
            return corrupt("Deserializing B+ node with wrong level.");
        }
        *node = found;
        return nullptr;
    }
    ++tree->cache_misses[c];
    return node_read(tree, level, index, reference, node);
}

void bplustree_node_release(tl_cache_reference_t *reference) {
    if (reference != nullptr)
        tl_cache_lib_reference_destroy(reference);
}

void bplustree_node_create_new(bplustree_t *tree, uint32_t level, tl_cache_reference_t **reference,
                               bplustree_node_t **node) {
    bplustree_check(tree);
    TL_ASSERT(level != 0, "Called with invalid level.");
    TL_ASSERT(tree->stash != nullptr, "B+ tree not open.");
    uint64_t index = 0;
    tl_disk_stash_allocate(tree->stash, &index);
    ++tree->allocations;
    bplustree_node_t *created = node_alloc(tree, level, index);
    cache_insert(tree, created, reference);
    created->modified = 1;
    tl_cache_lib_lock(*reference);
    *node = created;
}

void bplustree_create_first_node(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node) {
    bplustree_node_create_new(tree, 1, reference, node);
}

void bplustree_node_set_modified(bplustree_t *tree, bplustree_node_t *node) {
    node_check(node);
    node->modified = 1;
    tl_cache_lib_lock_key(tree->caches[cache_of(node->level)], node->index);
}

void bplustree_node_drop(bplustree_t *tree, tl_cache_reference_t *reference, bplustree_node_t *node) {
    node_check(node);
    void *item = nullptr;
    if (reference != nullptr)
        tl_cache_lib_drop_release(reference, &item);
    else
        tl_cache_lib_drop_release_key(tree->caches[cache_of(node->level)], node->index, &item);
    TL_ASSERT(item == node, "Inconsistent cache entry item.");
    if (node->on_disk != 0)
        pending_free_push(tree, node->index);  // the last flushed tree still uses the block
    else
        tl_disk_stash_free(tree->stash, node->index);
    node_free(node);
}

bplustree_element_t *bplustree_node_first(const bplustree_node_t *node) {
    link_t *l = link_next(&node->elements, &node->elements);
    return l != nullptr ? element_of(l) : nullptr;
}

bplustree_element_t *bplustree_node_last(const bplustree_node_t *node) {
    link_t *l = link_prev(&node->elements, &node->elements);
    return l != nullptr ? element_of(l) : nullptr;
}

bplustree_element_t *bplustree_node_next(const bplustree_node_t *node, const bplustree_element_t *element) {
    link_t *l = link_next(&node->elements, &element->link);
    return l != nullptr ? element_of(l) : nullptr;
}

bplustree_element_t *bplustree_node_prev(const bplustree_node_t *node, const bplustree_element_t *element) {
    link_t *l = link_prev(&node->elements, &element->link);
    return l != nullptr ? element_of(l) : nullptr;
}

bplustree_element_t *bplustree_node_insert(bplustree_t *tree, bplustree_node_t *node, bplustree_element_t *before,
                                           const uint8_t *key, uint32_t serial, uint64_t value,
                                           const uint8_t *user_data) {
    node_check(node);
    TL_ASSERT(key != nullptr, "Key is NULL.");
    bplustree_element_t *element = take_slot(tree, node);
    block_mem_copy(block_address(&element->key), key, tree->key_width);
    element->serial = serial;
    element->value = value;
    if (!block_is_empty(&element->user_data)) {
        if (user_data != nullptr)
            block_mem_copy(block_address(&element->user_data), user_data, tree->user_data_width);
        else
            block_zero(&element->user_data);
    } else {
        TL_ASSERT(user_data == nullptr || node->level == 1, "Attempt to set user data for internal element.");
    }
    if (before == nullptr)
        link_insert_before(&node->elements, &element->link);
    else
        link_insert_before(&before->link, &element->link);
    ++node->count;
    return element;
}

void bplustree_node_remove(bplustree_node_t *node, bplustree_element_t *element) {
    node_check(node);
    element_check(element);
    TL_ASSERT(element->level == node->level, "Node element type mismatch.");
    TL_ASSERT(node->count > 0, "Node with no elements.");
    link_remove(&element->link);
    link_insert_before(&node->free_slots, &element->link);
    --node->count;
}

void bplustree_node_move_first_to_end(bplustree_t *tree, bplustree_node_t *from, uint32_t n, bplustree_node_t *to) {
    TL_ASSERT(n <= from->count, "Not enough elements to move.");
    TL_ASSERT(from->level == to->level, "Node element type mismatch.");
    for (uint32_t i = 0; i < n; ++i) {
        bplustree_element_t *e = bplustree_node_first(from);
        bplustree_node_insert(tree, to, nullptr, block_address(&e->key), e->serial, e->value,
                              block_is_empty(&e->user_data) ? nullptr : block_address(&e->user_data));
        bplustree_node_remove(from, e);
    }
}

void bplustree_node_move_last_to_front(bplustree_t *tree, bplustree_node_t *from, uint32_t n, bplustree_node_t *to) {
    TL_ASSERT(n <= from->count, "Not enough elements to move.");
    TL_ASSERT(from->level == to->level, "Node element type mismatch.");
    for (uint32_t i = 0; i < n; ++i) {
        bplustree_element_t *e = bplustree_node_last(from);
        bplustree_node_insert(tree, to, bplustree_node_first(to), block_address(&e->key), e->serial, e->value,
                              block_is_empty(&e->user_data) ? nullptr : block_address(&e->user_data));
        bplustree_node_remove(from, e);
    }
}

errstack_t *bplustree_node_verify_light(bplustree_t *tree, const bplustree_node_t *node, bool non_root_checks) {
    node_check(node);
    if (node->index == 0)
        return corrupt("B+ Tree node with no index.");
    if (node->level == 1 && node->count > tree->leaf_order)
        return corrupt("B+ leaf node with too many elements.");
    if (node->level > 1 && node->count > tree->internal_order)
        return corrupt("B+ internal node with too many elements.");
    if (node->index == tree->root) {
        if (node->left != 0)
            return corrupt("B+ Tree root node with left neighbor.");
        if (node->right != 0)
            return corrupt("B+ Tree root node with right neighbor.");
        if (node->level == 1 && node->count == 0)
            return corrupt("B+ Tree root leaf node with no elements.");
        if (node->level > 1 && node->count == 0)
            return corrupt("B+ Tree root internal node with no children.");
        if (node->level != tree->level_count)
            return corrupt("B+ Tree root node has wrong level.");
    } else if (non_root_checks && tree->rebuilding == 0) {
        if (node->left == 0 && node->right == 0)
            return corrupt("B+ Tree non-root node with no neighbors.");
        if (node->count < bplustree_node_min(tree, node))
            return corrupt("B+ Tree non-root node with insufficient elements.");
        if (node->level == tree->level_count)
            return corrupt("B+ Tree non-root node has root level.");
    }
    uint32_t n = 0;
    const bplustree_element_t *previous = nullptr;
    for (const bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e)) {
        element_check(e);
        if (e->level != node->level)
            return corrupt("B+ Tree child element level mismatch.");
        if (previous == nullptr) {
            if (block_length(&e->key) != tree->key_width)
                return corrupt("B+ Tree first element has incorrect key width.");
        } else {
            if (block_length(&e->key) != block_length(&previous->key))
                return corrupt("B+ Tree element has incorrect key width.");
            const int c = bplustree_key_compare(tree, block_address(&e->key), block_address(&previous->key));
            if (c < 0)
                return corrupt("B+ Tree elements keys out of order.");
            if (c == 0 && e->serial < previous->serial)
                return corrupt("B+ Tree elements serial numbers out of order.");
        }
        previous = e;
        ++n;
    }
    if (n != node->count)
        return corrupt("B+ Tree wrong number of elements.");
    return nullptr;
}

errstack_t *bplustree_search(bplustree_t *tree, const uint8_t *key, uint32_t serial, bool next_if_inexact, log_t *log,
                             tl_cache_reference_t **reference, bplustree_node_t **leaf, bplustree_element_t **element,
                             bool *found, uint32_t *below_serial) {
    TL_ASSERT(reference != nullptr && leaf != nullptr && element != nullptr && found != nullptr,
              "Passed NULL reference.");
    *reference = nullptr;
    *leaf = nullptr;
    *element = nullptr;
    *found = false;
    if (below_serial != nullptr)
        *below_serial = 0;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr || tree->root == 0)
        return error;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *node = nullptr;
    error = bplustree_node_get(tree, tree->level_count, tree->root, log, &ref, &node);
    if (error != nullptr)
        return error;
    while (node->level > 1) {
        bplustree_element_t *chosen = nullptr;
        for (bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e)) {
            if (bplustree_element_compare(tree, e, key, serial) >= 0) {
                chosen = e;
                break;
            }
        }
        if (chosen == nullptr)
            chosen = bplustree_node_last(node);
        const uint64_t child = chosen->value;
        const uint32_t level = node->level - 1;
        bplustree_node_release(ref);
        ref = nullptr;
        if (child == 0)
            return corrupt("B+ Tree element does not point to a node.");
        error = bplustree_node_get(tree, level, child, log, &ref, &node);
        if (error != nullptr)
            return error;
    }
    bplustree_element_t *stop = nullptr;
    for (bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e)) {
        const int c = bplustree_key_compare(tree, block_address(&e->key), key);
        if (c < 0)
            continue;
        if (c > 0) {
            stop = e;
            break;
        }
        if (serial == 0 || e->serial == serial) {
            stop = e;
            *found = true;
            break;
        }
        if (e->serial > serial) {
            stop = e;
            break;
        }
        if (below_serial != nullptr)
            *below_serial = e->serial;
    }
    if (stop != nullptr && (*found || next_if_inexact))
        *element = stop;
    *reference = ref;
    *leaf = node;
    return nullptr;
}

namespace {

errstack_t *step_element(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node,
                         bplustree_element_t **element, bool check, log_t *log, bool forward) {
    TL_ASSERT(reference != nullptr, "Passed NULL reference handle.");
    TL_ASSERT(*reference != nullptr, "Passed NULL reference.");
    TL_ASSERT(node != nullptr, "Passed NULL node handle.");
    TL_ASSERT(*node != nullptr, "Passed NULL node.");
    TL_ASSERT(element != nullptr, "Passed NULL element handle.");
    bplustree_node_t *current = *node;
    bplustree_element_t *next = forward ? bplustree_node_next(current, *element) : bplustree_node_prev(current, *element);
    if (next != nullptr) {
        *element = next;
        return nullptr;
    }
    const bplustree_element_t *edge = forward ? bplustree_node_last(current) : bplustree_node_first(current);
    TL_ASSERT(edge != nullptr, "%s", forward ? "Error accessing last element." : "Error accessing first element.");
    uint8_t stack_key[256];
    uint8_t *old_key = tree->key_width <= sizeof stack_key ? stack_key
                                                           : static_cast<uint8_t *>(mem_alloc(tree->key_width));
    block_mem_copy(old_key, block_address(&edge->key), tree->key_width);
    const uint32_t old_serial = edge->serial;
    const uint64_t neighbour = forward ? current->right : current->left;
    const uint32_t level = current->level;
    bplustree_node_release(*reference);
    *reference = nullptr;
    *node = nullptr;
    *element = nullptr;
    errstack_t *error = nullptr;
    if (neighbour != 0) {
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *loaded = nullptr;
        error = bplustree_node_get(tree, level, neighbour, log, &ref, &loaded);
        if (error == nullptr) {
            bplustree_element_t *first = forward ? bplustree_node_first(loaded) : bplustree_node_last(loaded);
            TL_ASSERT(first != nullptr, "%s",
                      forward ? "Error accessing first element." : "Error accessing last element.");
            if (check) {
                const int c = bplustree_key_compare(tree, block_address(&first->key), old_key);
                if (forward ? c < 0 : c > 0)
                    error = corrupt("B+ Tree elements with different keys out of order.");
                else if (c == 0 && (forward ? first->serial < old_serial : first->serial > old_serial))
                    error = corrupt(forward ? "B+ Tree elements with same key out of order."
                                            : "B+ Tree elements with same key out of order 2.");
            }
            if (error == nullptr) {
                *reference = ref;
                *node = loaded;
                *element = first;
            } else {
                bplustree_node_release(ref);
            }
        }
    }
    if (old_key != stack_key)
        mem_free(old_key);
    return error;
}

}  // namespace

errstack_t *bplustree_advance_one_element(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node,
                                          bplustree_element_t **element, bool check, log_t *log) {
    return step_element(tree, reference, node, element, check, log, true);
}

errstack_t *bplustree_retreat_one_element(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node,
                                          bplustree_element_t **element, bool check, log_t *log) {
    return step_element(tree, reference, node, element, check, log, false);
}
