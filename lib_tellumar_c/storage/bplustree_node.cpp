// B+ tree: nodes. Node records with their pools of element slots, their disk images
// (encoded, decoded and checked against their digest), and the internal node API the
// tree's modules share: errors, orders and comparisons, the start of a change and the
// root, nodes by index through the caches, new and dropped nodes, their elements, the
// light check of a node, the search from the root and steps along a level.
#include "storage/bplustree_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "containers/link.h"
#include "containers/tl_cache_lib.h"
#include "engine/sq_wrapper.h"
#include "hash/sf_md5.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_stash.h"

// Nodes travel between disk blocks and the caches here: bplustree_node_get tries the cache for the
// node's level and, on a miss, reads the block, checks its digest and contents, and caches the
// decoded record. The reference that comes with a node is the caller's to give back, and the
// search and the steps along a level release one node before they fetch the next. Elements live in
// slots inside the node's own allocation, so an element pointer lasts no longer than its node.
// Inserting, removing and moving elements does not mark a node modified; that is left to the
// caller. Damaged data is returned as an error, while broken calling rules are caught by
// assertions.
static constexpr const char *AS_MODULE = "bplustree";

// The tree's shared helpers (storage/bplustree_internal.h) are named with their
// namespace here: this file stays in the unity batches, with the operations and the
// iterator, which call its node API in their loops over a node's elements.

namespace {

constexpr const char *CORRUPT_TEXT = "B+ tree corruption detected.";

}  // namespace

namespace tl_bptree {

// Builds the error in two layers: the specific text first, then the general corruption text pushed
// on top. The text goes through "%s", so a percent sign in it is not taken as a format;
// bplustree_corrupt is the variant that does format.
errstack_t *corrupt(const char *text) {
    errstack_t *error = es_create(BPLUSTREE_ERROR_CORRUPT, "%s", text);
    es_push(error, "%s", CORRUPT_TEXT);
    return error;
}

// Catches a null, mistyped or overwritten record. Because node_free leaves the magic words in
// place, passing this check does not prove that the node is still allocated.
void node_check(const bplustree_node_t *node) {
    TL_ASSERT(node != nullptr, "Passed NULL node.");
    TL_ASSERT(node->magic1 == BPLUSTREE_NODE_MAGIC1, "B+ node MAG1.");
    TL_ASSERT(node->magic2 == BPLUSTREE_NODE_MAGIC2, "B+ node MAG2.");
}

// Node records are freed without overwriting their magic words.
void node_free(bplustree_node_t *node) { mem_free(node); }

}  // namespace tl_bptree

namespace {

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, and 16 gives 23 & ~7 = 16.
uwide round8(uwide n) { return (n + 7) & ~uwide{7}; }

// Size in memory of one element with its key and, in leaves (level 1), its user data behind it.
// The rounding keeps the next slot's element record on an 8-byte boundary.
uwide slot_size(const bplustree_t *tree, uint32_t level) {
    return round8(sizeof(bplustree_element_t) + tree->key_width + (level == 1 ? tree->user_data_width : 0));
}

// Size of one element on disk. It is packed without rounding and so differs from slot_size;
// encode_node and decode_node both assert that they advance by exactly this much per element.
uwide element_width(const bplustree_t *tree, uint32_t level) {
    return uwide{tree->key_width} + BPLUSTREE_ELEMENT_OVERHEAD + (level == 1 ? tree->user_data_width : 0);
}

void element_check(const bplustree_element_t *element) {
    TL_ASSERT(element != nullptr, "Passed NULL element.");
    TL_ASSERT(element->magic1 == BPLUSTREE_ELEMENT_MAGIC1, "B+ element MAG1.");
    TL_ASSERT(element->magic2 == BPLUSTREE_ELEMENT_MAGIC2, "B+ element MAG2.");
}

// One allocation: the record, then the pool of element slots.
bplustree_node_t *node_alloc(const bplustree_t *tree, uint32_t level, uint64_t index) {
    // The record's size is rounded up so that the slots start on an 8-byte boundary. As the slots
    // share the record's allocation, the single mem_free in node_free releases them too.
    const uwide head = round8(sizeof(bplustree_node_t));
    const uwide pool = uwide{tl_bptree::slot_count(tree, level)} * slot_size(tree, level);
    auto *base = static_cast<uint8_t *>(mem_alloc(head + pool));
    // The zero fill gives count, slots_used, both neighbour links, modified and on_disk their
    // starting values; only fields that need something else are set below.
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

// Steps back from the link embedded in an element to the element itself. Passing a list head,
// which sits in the node and not in an element, would give a bogus pointer.
bplustree_element_t *element_of(link_t *link) {
    return reinterpret_cast<bplustree_element_t *>(reinterpret_cast<uint8_t *>(link) -
                                                    offsetof(bplustree_element_t, link));
}

// Hands out a slot that was freed earlier if there is one, otherwise the next untouched one. The
// node keeps slots_used equal to count plus the length of the free list. The caller links the
// element and raises count.
bplustree_element_t *take_slot(const bplustree_t *tree, bplustree_node_t *node) {
    bplustree_element_t *element = nullptr;
    if (!link_is_empty(&node->free_slots)) {
        element = element_of(link_pop_first(&node->free_slots));
    } else {
        // With an empty free list each slot handed out so far must hold a linked element, so the
        // two numbers agree. This holds only because bplustree_node_insert raises count after
        // taking the slot.
        TL_ASSERT(node->slots_used == node->count, "Node free list error.");
        TL_ASSERT(node->slots_used < tl_bptree::slot_count(tree, node->level), "Node overflow.");
        element = reinterpret_cast<bplustree_element_t *>(block_address(&node->pool) +
                                                           uwide{node->slots_used} * slot_size(tree, node->level));
        ++node->slots_used;
    }
    // The key bytes follow the element record directly, and a leaf's user data follows the key.
    // Both blocks are views into the slot and own no memory.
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

// Records a block whose release must wait. The array grows by doubling from a floor of 16, so the
// capacity runs 0, 16, 32, 64; the floor is needed because doubling 0 would never grow.
void pending_free_push(bplustree_t *tree, uint64_t index) {
    if (tree->pending_free_count == tree->pending_free_capacity) {
        tree->pending_free_capacity = std::max<uwide>(16, tree->pending_free_capacity * 2);
        void *p = tree->pending_free;
        mem_realloc(&p, tree->pending_free_capacity * sizeof(uint64_t));
        tree->pending_free = static_cast<uint64_t *>(p);
    }
    tree->pending_free[tree->pending_free_count++] = index;
}

}  // namespace

// ---- Nodes on disk -----------------------------------------------------------------------------

namespace tl_bptree {

// Without `seal` the digest in the last 16 bytes is left to the caller.
void encode_node(const bplustree_t *tree, const bplustree_node_t *node, block_t *block, bool seal) {
    // A node image is a header, the packed elements, zero padding and a 16-byte digest at the very
    // end. In a 4096-byte block the digest takes bytes 4080 to 4095.
    const uwide s = block_length(block);
    const uwide e = element_width(tree, node->level);
    TL_ASSERT(s >= uwide{node->count} * e + BPLUSTREE_NODE_OVERHEAD, "Data block too small for node!");
    uint8_t *b = block_address(block);
    // Header fields are little-endian at fixed offsets: left at 0, right at 8, level at 16, count
    // at 20. decode_node reads the same offsets, so both must change together.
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
        // The serial (4 bytes) and the value (8 bytes) sit between the key and the user data, in
        // the part counted as BPLUSTREE_ELEMENT_OVERHEAD.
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
    // The header already carries count, so a list of another length would give an image whose
    // elements decode_node misreads.
    TL_ASSERT(written == node->count, "Not all elements serialised");
    TL_ASSERT(static_cast<uwide>(cursor - b) == BPLUSTREE_NODE_HEADER_SIZE + uwide{node->count} * e,
              "Serialized data length mismatch.");
    // Clears everything between the last element and the digest. The digest covers this padding,
    // so leftover buffer bytes would otherwise reach the disk and make equal nodes give different
    // digests.
    block_mem_fill(cursor, static_cast<uwide>(b + s - 16 - cursor), 0);
    if (seal)
        sf_md5_digest_buffer(b, s - 16, b + s - 16);
}

}  // namespace tl_bptree

namespace {

// Turns a block image into a new node that the caller owns. On failure the partly built node is
// freed and the output stays null.
errstack_t *decode_node(bplustree_t *tree, const block_t *block, uint64_t index, uint32_t level,
                        bplustree_node_t **out) {
    *out = nullptr;
    const uint8_t *b = block_address(block);
    const uwide s = block_length(block);
    // The digest covers all but the last 16 bytes and is checked before any field is used, so a
    // block damaged on disk fails here and not in the middle of decoding.
    if (!sq_wrap_checksum_verify(b, s - 16, b + s - 16))
        return tl_bptree::corrupt("B+ tree node deserialize failed.");
    bplustree_node_t *node = node_alloc(tree, level, index);
    node->left = en_get_le(b, 8);
    node->right = en_get_le(b + 8, 8);
    const auto stored_level = static_cast<uint32_t>(en_get_le(b + 16, 4));
    const auto n = static_cast<uint32_t>(en_get_le(b + 20, 4));
    errstack_t *error = nullptr;
    // Both fields are checked before the elements are read. The level decides the width of an
    // element, and the count drives the loop below; a count above the order would trip the slot
    // assertion in take_slot instead of returning an error. A stored node with no elements is
    // refused as well.
    if (stored_level != level)
        error = tl_bptree::corrupt("Deserializing B+ node with wrong level.");
    else if (n < 1 || n > bplustree_node_order(tree, level))
        error = tl_bptree::corrupt("Deserializing B+ node with invalid element count.");
    if (error != nullptr) {
        tl_bptree::node_free(node);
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
        // A null position appends, so the elements keep their order from disk and the check below
        // can test that order.
        bplustree_node_insert(tree, node, nullptr, key, serial, value, user);
    }
    TL_ASSERT(node->count == n, "Not all elements deserialised");
    // Whether the node counts as the root depends on tree->root, which therefore has to be set
    // before the root is read.
    error = bplustree_node_verify_light(tree, node, true);
    if (error != nullptr) {
        tl_bptree::node_free(node);
        return error;
    }
    *out = node;
    return nullptr;
}

// Reads, decodes and caches a node that the cache did not hold. A node that fails to read or
// decode is never cached.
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
    errstack_t *error = tl_bptree::map_stash(tl_disk_stash_read_block(tree->stash, tree->iostat, index, &buffer));
    bplustree_node_t *node = nullptr;
    if (error == nullptr)
        error = decode_node(tree, &buffer, index, level, &node);
    // The decoded node has its own copies of keys and user data, so the buffer can go here, before
    // the error test, which covers both outcomes.
    block_free_data(&buffer);
    if (error != nullptr)
        return error;
    // Marks the block as belonging to a stored tree, which makes bplustree_node_drop defer its
    // release.
    node->on_disk = 1;
    tl_bptree::cache_insert(tree, node, reference);
    *out = node;
    return nullptr;
}

}  // namespace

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

// Changes the code inside the error it was given and returns that same object, keeping its
// messages. Null, meaning success, passes through, and a stash code not listed here becomes
// corruption.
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

// The root is exempt from the half-full rule: a leaf root may hold one element and an internal
// root two. Other leaves round half their order down, while internal nodes round it up.
uint32_t bplustree_node_min(const bplustree_t *tree, const bplustree_node_t *node) {
    if (node->index == tree->root)
        return node->level == 1 ? 1 : 2;
    return node->level == 1 ? tl_bptree::half_down(tree->leaf_order) : tl_bptree::half_up(tree->internal_order);
}

// Compares keys as unsigned bytes from the first byte on. Numbers used as keys sort by value only
// if stored big-endian: 00 FF comes before 01 00.
int bplustree_key_compare(const bplustree_t *tree, const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, tree->key_width);
}

// Orders by key, then by serial. A serial of 0 acts as a wildcard that matches any element with
// the key, so a search with 0 stops at the first of several equal keys.
int bplustree_element_compare(const bplustree_t *tree, const bplustree_element_t *element, const uint8_t *key,
                              uint32_t serial) {
    const int c = bplustree_key_compare(tree, block_address(&element->key), key);
    if (c != 0 || serial == 0)
        return c;
    return element->serial < serial ? -1 : element->serial > serial ? 1 : 0;
}

// Has to come before bplustree_set_root, which asserts that the tree is no longer clean.
void bplustree_change_begin(bplustree_t *tree) {
    ++tree->change_count;
    tree->clean = 0;
}

// Root 0 means an empty tree and forces the level count to 0 whatever was passed.
void bplustree_set_root(bplustree_t *tree, uint64_t root, uint32_t level_count) {
    TL_ASSERT(tree->clean == 0, "Attempt to update the root when tree is clean.");
    // The old root is still needed here, so this precedes the assignment below. The first root of
    // an empty tree also becomes leaf_index; replacing one root by another leaves leaf_index as it
    // was.
    if (root == 0)
        tree->leaf_index = 0;
    else if (tree->root == 0)
        tree->leaf_index = root;
    tree->root = root;
    tree->level_count = root == 0 ? 0 : level_count;
}

// Index 0 means "no node" and succeeds with a null node and reference, so callers must test the
// index or the node as well as the error. Otherwise the caller owns the reference and gives it
// back with bplustree_node_release.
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
    // The level selects the cache and the index is the key within it, so the caller must know the
    // level before it asks for a node.
    const int c = tl_bptree::cache_of(level);
    if (tl_cache_lib_get_reference(tree->caches[c], index, reference) != nullptr) {
        ++tree->cache_hits[c];
        auto *found = static_cast<bplustree_node_t *>(tl_cache_lib_reference_get_item(*reference));
        tl_bptree::node_check(found);
        if (found->level != level) {
            // Two parents disagree about a node's level: damage, not a caller mistake.
            tl_cache_lib_reference_destroy(*reference);
            *reference = nullptr;
            return tl_bptree::corrupt("Deserializing B+ node with wrong level.");
        }
        *node = found;
        return nullptr;
    }
    ++tree->cache_misses[c];
    return node_read(tree, level, index, reference, node);
}

// Accepts null, so callers can release without checking whether a node was found.
void bplustree_node_release(tl_cache_reference_t *reference) {
    if (reference != nullptr)
        tl_cache_lib_reference_destroy(reference);
}

// Takes a fresh block and caches an empty node for it. Its on_disk stays 0, so dropping it before
// it is stored returns the block at once. The node has no elements yet and would fail the light
// check as a root.
void bplustree_node_create_new(bplustree_t *tree, uint32_t level, tl_cache_reference_t **reference,
                               bplustree_node_t **node) {
    bplustree_check(tree);
    TL_ASSERT(level != 0, "Called with invalid level.");
    TL_ASSERT(tree->stash != nullptr, "B+ tree not open.");
    uint64_t index = 0;
    tl_disk_stash_allocate(tree->stash, &index);
    ++tree->allocations;
    bplustree_node_t *created = node_alloc(tree, level, index);
    tl_bptree::cache_insert(tree, created, reference);
    created->modified = 1;
    tl_cache_lib_lock(*reference);
    *node = created;
}

void bplustree_create_first_node(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node) {
    bplustree_node_create_new(tree, 1, reference, node);
}

// Locks the cache entry by key, so the node must already be in the cache for its level. Call it
// after changing elements or neighbour links, as the functions that edit elements do not.
void bplustree_node_set_modified(bplustree_t *tree, bplustree_node_t *node) {
    tl_bptree::node_check(node);
    node->modified = 1;
    tl_cache_lib_lock_key(tree->caches[tl_bptree::cache_of(node->level)], node->index);
}

// Removes the node from its cache and frees its record, so neither the node nor its elements may
// be used afterwards. Without a reference, the entry is found by level and index.
void bplustree_node_drop(bplustree_t *tree, tl_cache_reference_t *reference, bplustree_node_t *node) {
    tl_bptree::node_check(node);
    void *item = nullptr;
    if (reference != nullptr)
        tl_cache_lib_drop_release(reference, &item);
    else
        tl_cache_lib_drop_release_key(tree->caches[tl_bptree::cache_of(node->level)], node->index, &item);
    // The cache has to hand back the very record that was passed in; with any other, the code
    // below would free one node while another had lost its entry.
    TL_ASSERT(item == node, "Inconsistent cache entry item.");
    if (node->on_disk != 0)
        pending_free_push(tree, node->index);  // the last flushed tree still uses the block
    else
        tl_disk_stash_free(tree->stash, node->index);
    tl_bptree::node_free(node);
}

// The list head stands in for the position before the first element, so asking for what follows it
// gives the first one, or null for an empty node.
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

// Copies the key and user data into a slot and links it in front of `before`, or at the end when
// that is null. The position is not checked against the key order: the caller must pick it, and
// bplustree_node_verify_light is what detects a mistake.
bplustree_element_t *bplustree_node_insert(bplustree_t *tree, bplustree_node_t *node, bplustree_element_t *before,
                                           const uint8_t *key, uint32_t serial, uint64_t value,
                                           const uint8_t *user_data) {
    tl_bptree::node_check(node);
    TL_ASSERT(key != nullptr, "Key is NULL.");
    bplustree_element_t *element = take_slot(tree, node);
    block_mem_copy(block_address(&element->key), key, tree->key_width);
    element->serial = serial;
    element->value = value;
    // A leaf element without user data is zeroed, as a reused slot still holds the bytes of its
    // former element.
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

// Unlinks the element and queues its slot for reuse; slots_used stays as it is. The element's link
// now belongs to the free list, so a loop that removes elements must fetch the next one before
// calling this.
void bplustree_node_remove(bplustree_node_t *node, bplustree_element_t *element) {
    tl_bptree::node_check(node);
    element_check(element);
    TL_ASSERT(element->level == node->level, "Node element type mismatch.");
    TL_ASSERT(node->count > 0, "Node with no elements.");
    link_remove(&element->link);
    link_insert_before(&node->free_slots, &element->link);
    --node->count;
}

// Appends the first n elements of `from` to `to`, keeping their order: moving 2 from [3,4,5,6] to
// [1,2] gives [5,6] and [1,2,3,4]. The result is sorted only if `to` lies to the left of `from`.
// Pointers to the moved elements become stale.
void bplustree_node_move_first_to_end(bplustree_t *tree, bplustree_node_t *from, uint32_t n, bplustree_node_t *to) {
    TL_ASSERT(n <= from->count, "Not enough elements to move.");
    TL_ASSERT(from->level == to->level, "Node element type mismatch.");
    for (uint32_t i = 0; i < n; ++i) {
        bplustree_element_t *e = bplustree_node_first(from);
        // The copy has to be made before the removal, since the arguments point into the slot that
        // is then given up.
        bplustree_node_insert(tree, to, nullptr, block_address(&e->key), e->serial, e->value,
                              block_is_empty(&e->user_data) ? nullptr : block_address(&e->user_data));
        bplustree_node_remove(from, e);
    }
}

// Puts the last n elements of `from` in front of `to`, which must lie to its right. They are taken
// from the back one by one, so the order holds: moving 2 from [1,2,3,4] to [5,6] gives [4,5,6],
// then [3,4,5,6]. An empty `to` works, because a null position appends.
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

// Checks one node without reading any other and returns the first rule it breaks. Rules on fill
// and neighbours of non-root nodes apply only when asked for, and not while the tree is being
// rebuilt.
errstack_t *bplustree_node_verify_light(bplustree_t *tree, const bplustree_node_t *node, bool non_root_checks) {
    tl_bptree::node_check(node);
    if (node->index == 0)
        return tl_bptree::corrupt("B+ Tree node with no index.");
    if (node->level == 1 && node->count > tree->leaf_order)
        return tl_bptree::corrupt("B+ leaf node with too many elements.");
    if (node->level > 1 && node->count > tree->internal_order)
        return tl_bptree::corrupt("B+ internal node with too many elements.");
    // The root is alone on its level, so it has no neighbours and its level equals the tree's
    // level count. Conversely, a non-root node needs at least one neighbour and must not be on the
    // root's level.
    if (node->index == tree->root) {
        if (node->left != 0)
            return tl_bptree::corrupt("B+ Tree root node with left neighbor.");
        if (node->right != 0)
            return tl_bptree::corrupt("B+ Tree root node with right neighbor.");
        if (node->level == 1 && node->count == 0)
            return tl_bptree::corrupt("B+ Tree root leaf node with no elements.");
        if (node->level > 1 && node->count == 0)
            return tl_bptree::corrupt("B+ Tree root internal node with no children.");
        if (node->level != tree->level_count)
            return tl_bptree::corrupt("B+ Tree root node has wrong level.");
    } else if (non_root_checks && tree->rebuilding == 0) {
        if (node->left == 0 && node->right == 0)
            return tl_bptree::corrupt("B+ Tree non-root node with no neighbors.");
        if (node->count < bplustree_node_min(tree, node))
            return tl_bptree::corrupt("B+ Tree non-root node with insufficient elements.");
        if (node->level == tree->level_count)
            return tl_bptree::corrupt("B+ Tree non-root node has root level.");
    }
    uint32_t n = 0;
    const bplustree_element_t *previous = nullptr;
    for (const bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e)) {
        element_check(e);
        if (e->level != node->level)
            return tl_bptree::corrupt("B+ Tree child element level mismatch.");
        // The first key is measured against the tree's width and each later one against its
        // predecessor, so all widths are known to match before key_width bytes are compared.
        if (previous == nullptr) {
            if (block_length(&e->key) != tree->key_width)
                return tl_bptree::corrupt("B+ Tree first element has incorrect key width.");
        } else {
            if (block_length(&e->key) != block_length(&previous->key))
                return tl_bptree::corrupt("B+ Tree element has incorrect key width.");
            const int c = bplustree_key_compare(tree, block_address(&e->key), block_address(&previous->key));
            if (c < 0)
                return tl_bptree::corrupt("B+ Tree elements keys out of order.");
            // Equal keys may repeat with rising serials; two elements equal in both key and serial
            // also pass.
            if (c == 0 && e->serial < previous->serial)
                return tl_bptree::corrupt("B+ Tree elements serial numbers out of order.");
        }
        previous = e;
        ++n;
    }
    if (n != node->count)
        return tl_bptree::corrupt("B+ Tree wrong number of elements.");
    return nullptr;
}

// Finds the leaf for a key and serial and, if asked, the next element when there is no exact
// match. An empty tree gives no error and null outputs. Otherwise the leaf and its reference are
// returned even when nothing matches, and the caller must release the reference.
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
    // Each internal element serves as the upper bound of its child, so the first one not below the
    // target leads down. With keys 10, 20 and 30, a search for 15 follows 20.
    while (node->level > 1) {
        bplustree_element_t *chosen = nullptr;
        for (bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e)) {
            if (bplustree_element_compare(tree, e, key, serial) >= 0) {
                chosen = e;
                break;
            }
        }
        // A target above every bound still needs a leaf, so it goes to the last child: with keys
        // 10, 20 and 30, a search for 35 follows 30.
        if (chosen == nullptr)
            chosen = bplustree_node_last(node);
        // The child's index and level are copied out first, because the parent may not be touched
        // once its reference is released.
        const uint64_t child = chosen->value;
        const uint32_t level = node->level - 1;
        bplustree_node_release(ref);
        ref = nullptr;
        if (child == 0)
            return tl_bptree::corrupt("B+ Tree element does not point to a node.");
        error = bplustree_node_get(tree, level, child, log, &ref, &node);
        if (error != nullptr)
            return error;
    }
    // Looks for the first element at or past the target and, on the way, notes the largest smaller
    // serial with the same key. For serials 2, 5 and 9 and a request for 7, below_serial becomes 5
    // and the scan stops at 9 with found false.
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
    // The scan does not go on to the right neighbour. If all elements of the leaf lie below the
    // target, element stays null even with next_if_inexact set, and the caller has to step on from
    // the leaf itself.
    if (stop != nullptr && (*found || next_if_inexact))
        *element = stop;
    *reference = ref;
    *leaf = node;
    return nullptr;
}

namespace {

// Moves within the node if it can, otherwise to the near end of the neighbour on the same level.
// Leaving the node always releases the old reference and clears all three handles; they are set
// again only if the neighbour loads and passes the check.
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
    // The edge element's key is copied because its node may go away once released, and the order
    // check needs it afterwards. Keys up to 256 bytes fit on the stack; wider ones use a heap
    // buffer freed at the end.
    uint8_t stack_key[256];
    uint8_t *old_key = tree->key_width <= sizeof stack_key ? stack_key
                                                           : static_cast<uint8_t *>(mem_alloc(tree->key_width));
    block_mem_copy(old_key, block_address(&edge->key), tree->key_width);
    const uint32_t old_serial = edge->serial;
    // The link and the level are also saved before the release, for the same reason.
    const uint64_t neighbour = forward ? current->right : current->left;
    const uint32_t level = current->level;
    bplustree_node_release(*reference);
    *reference = nullptr;
    *node = nullptr;
    *element = nullptr;
    errstack_t *error = nullptr;
    // A link of 0 is the end of the level: the function returns no error and leaves the handles
    // null.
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
                // Going forward, the new element must not sort below the old one; going backward,
                // it must not sort above it. With equal keys the serials decide, and equal serials
                // are accepted, as within a node.
                if (forward ? c < 0 : c > 0)
                    error = tl_bptree::corrupt("B+ Tree elements with different keys out of order.");
                else if (c == 0 && (forward ? first->serial < old_serial : first->serial > old_serial))
                    error = tl_bptree::corrupt(forward ? "B+ Tree elements with same key out of order."
                                                       : "B+ Tree elements with same key out of order 2.");
            }
            if (error == nullptr) {
                *reference = ref;
                *node = loaded;
                *element = first;
            } else {
                // A neighbour that fails the order check is released here, so the caller holds no
                // reference after an error.
                bplustree_node_release(ref);
            }
        }
    }
    if (old_key != stack_key)
        mem_free(old_key);
    return error;
}

}  // namespace

// A loop should end when the element comes back null, and must look at the error to tell the end
// of the level from a failure.
errstack_t *bplustree_advance_one_element(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node,
                                          bplustree_element_t **element, bool check, log_t *log) {
    return step_element(tree, reference, node, element, check, log, true);
}

// Enters the left neighbour at its last element, so repeated calls visit a level in descending
// order.
errstack_t *bplustree_retreat_one_element(bplustree_t *tree, tl_cache_reference_t **reference, bplustree_node_t **node,
                                          bplustree_element_t **element, bool check, log_t *log) {
    return step_element(tree, reference, node, element, check, log, false);
}
