#include "containers/tl_rbtree.h"

#include <cstddef>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_rbtree";

namespace {

// One heap block per record: the record follows the node directly.
struct element_t {
    uint32_t magic;
    low_rbtree_node node;
};

constexpr uwide ELEMENT_HEADER = sizeof(element_t);
static_assert(offsetof(element_t, node) + sizeof(low_rbtree_node) == ELEMENT_HEADER,
              "the record must lie directly behind the node");

element_t *element_of(low_rbtree_node *node) {
    return reinterpret_cast<element_t *>(reinterpret_cast<char *>(node) - offsetof(element_t, node));
}

// The element of a node handed back to the tree, or NULL after an assertion.
element_t *checked_element(low_rbtree_node *node) {
    if (node == nullptr) {
        TL_FAIL("Tree element must not be NULL.");
        return nullptr;
    }
    element_t *element = element_of(node);
    if (element->magic != TL_RBTREE_ELEMENT_MAGIC) {
        TL_FAIL("Tree element magic.");
        return nullptr;
    }
    return element;
}

const void *record_key(const tl_rbtree_t *tree, const low_rbtree_node *node) {
    return static_cast<const char *>(tl_rbtree_record(node)) + tree->key_offset;
}

low_rbtree_position search(const tl_rbtree_t *tree, const void *key) {
    low_rbtree_position position{nullptr, nullptr};
    low_rbtree_node *cursor = tree->root;
    while (cursor != nullptr)
        low_rbtree_search_step(&position, &cursor, tree->compare(key, record_key(tree, cursor)));
    return position;
}

bool is_hit(const low_rbtree_position &position) {
    return position.before != nullptr && position.before == position.after;
}

element_t *allocate(tl_rbtree_t *tree) {
    auto *element = static_cast<element_t *>(mem_alloc(ELEMENT_HEADER + tree->record_size));
    element->magic = TL_RBTREE_ELEMENT_MAGIC;
    element->node = low_rbtree_node{LOW_RBTREE_BLACK, nullptr, nullptr, nullptr};
    ++tree->count;
    return element;
}

void unlink_and_free(tl_rbtree_t *tree, low_rbtree_node *node) {
    low_rbtree_unlink(&tree->root, node);
    tl_rbtree_free_element(tree, node);
}

// Copies the subtree under `source` with its shape and colours.
low_rbtree_node *copy_subtree(tl_rbtree_t *tree, const low_rbtree_node *source, low_rbtree_node *parent) {
    if (source == nullptr)
        return nullptr;
    low_rbtree_node *node = tl_rbtree_new_element(tree, tl_rbtree_record(source));
    node->colour = source->colour;
    node->parent = parent;
    node->left = copy_subtree(tree, source->left, node);
    node->right = copy_subtree(tree, source->right, node);
    return node;
}

}  // namespace

tl_rbtree_t *tl_rbtree_create(uwide record_size, uwide key_offset, uwide key_size, tl_rbtree_compare_t compare) {
    // A key reaching past the record would be read and written out of bounds.
    TL_ASSERT(record_size >= key_size && key_offset <= record_size - key_size,
              "Record size must include key size.");
    auto *tree = static_cast<tl_rbtree_t *>(mem_alloc(sizeof(tl_rbtree_t)));
    tree->record_size = record_size;
    tree->key_offset = key_offset;
    tree->key_size = key_size;
    tree->compare = compare;
    tree->root = low_rbtree_empty();
    tree->count = 0;
    return tree;
}

tl_rbtree_t *tl_rbtree_create_simple(uwide record_size, tl_rbtree_compare_t compare) {
    return tl_rbtree_create(record_size, 0, record_size, compare);
}

tl_rbtree_t *tl_rbtree_duplicate(const tl_rbtree_t *tree) {
    tl_rbtree_t *copy = tl_rbtree_create(tree->record_size, tree->key_offset, tree->key_size, tree->compare);
    copy->root = copy_subtree(copy, tree->root, nullptr);
    return copy;
}

void tl_rbtree_destroy(tl_rbtree_t *tree) {
    tl_rbtree_remove_range(tree, tl_rbtree_first(tree), nullptr);
    TL_ASSERT(tree->count == 0, "Must release all elements before destroying tree.");
    mem_free(tree);
}

void *tl_rbtree_find_or_insert(tl_rbtree_t *tree, const void *key, bool insert) {
    low_rbtree_position position = search(tree, key);
    if (is_hit(position))
        return tl_rbtree_record(position.before);
    if (!insert)
        return nullptr;
    low_rbtree_node *node = tl_rbtree_new_element_key(tree, key);
    low_rbtree_insert_at(&tree->root, &position, node);
    return tl_rbtree_record(node);
}

low_rbtree_node *tl_rbtree_insert_at(tl_rbtree_t *tree, const low_rbtree_position *position,
                                     const void *record) {
    low_rbtree_node *node = tl_rbtree_new_element(tree, record);
    low_rbtree_insert_at(&tree->root, position, node);
    return node;
}

low_rbtree_node *tl_rbtree_lower_bound(const tl_rbtree_t *tree, const void *key) {
    low_rbtree_position position = search(tree, key);
    // Without a hit, `after` is the successor: the last node where the search went left.
    return position.after;
}

low_rbtree_node *tl_rbtree_upper_bound(const tl_rbtree_t *tree, const void *key) {
    low_rbtree_position position = search(tree, key);
    if (!is_hit(position))
        return position.after;
    low_rbtree_node *node = position.after;
    return low_rbtree_next(&node);
}

low_rbtree_node *tl_rbtree_first(const tl_rbtree_t *tree) { return low_rbtree_first(&tree->root); }

low_rbtree_node **tl_rbtree_root(tl_rbtree_t *tree) { return &tree->root; }

void *tl_rbtree_record(low_rbtree_node *node) {
    return node == nullptr ? nullptr : reinterpret_cast<char *>(node) + sizeof(low_rbtree_node);
}

const void *tl_rbtree_record(const low_rbtree_node *node) {
    return node == nullptr ? nullptr : reinterpret_cast<const char *>(node) + sizeof(low_rbtree_node);
}

bool tl_rbtree_remove_key(tl_rbtree_t *tree, const void *key) {
    low_rbtree_position position = search(tree, key);
    if (!is_hit(position))
        return false;
    unlink_and_free(tree, position.before);
    return true;
}

void tl_rbtree_remove_record(tl_rbtree_t *tree, void *record) {
    if (record == nullptr) {
        TL_FAIL("Tree element must not be NULL.");
        return;
    }
    auto *node = reinterpret_cast<low_rbtree_node *>(static_cast<char *>(record) - sizeof(low_rbtree_node));
    if (checked_element(node) == nullptr)
        return;
    unlink_and_free(tree, node);
}

void tl_rbtree_remove_at(tl_rbtree_t *tree, low_rbtree_node **iterator) {
    if (iterator == nullptr) {
        TL_FAIL("p_iterator must not be NULL.");
        return;
    }
    low_rbtree_node *node = *iterator;
    if (checked_element(node) == nullptr)
        return;
    low_rbtree_next(iterator);
    unlink_and_free(tree, node);
}

void tl_rbtree_remove_range(tl_rbtree_t *tree, low_rbtree_node *begin, low_rbtree_node *end) {
    if (begin == nullptr && end != nullptr) {
        TL_FAIL("If begin is null then end must be null");
        return;
    }
    // Unlinking relinks nodes without moving them, so the successor stays valid.
    while (begin != nullptr && begin != end) {
        low_rbtree_node *node = begin;
        if (checked_element(node) == nullptr)
            return;
        low_rbtree_next(&begin);
        unlink_and_free(tree, node);
    }
}

uint32_t tl_rbtree_count(const tl_rbtree_t *tree) { return tree->count; }

uwide tl_rbtree_memory_size(const tl_rbtree_t *tree) {
    return tree->count * (tree->record_size + ELEMENT_HEADER) + sizeof(tl_rbtree_t);
}

low_rbtree_node *tl_rbtree_new_element(tl_rbtree_t *tree, const void *record) {
    element_t *element = allocate(tree);
    memcpy(tl_rbtree_record(&element->node), record, tree->record_size);
    return &element->node;
}

low_rbtree_node *tl_rbtree_new_element_key(tl_rbtree_t *tree, const void *key) {
    element_t *element = allocate(tree);
    auto *record = static_cast<char *>(tl_rbtree_record(&element->node));
    memset(record, 0, tree->record_size);
    memcpy(record + tree->key_offset, key, tree->key_size);
    return &element->node;
}

void tl_rbtree_free_element(tl_rbtree_t *tree, low_rbtree_node *node) {
    element_t *element = checked_element(node);
    if (element == nullptr)
        return;
    --tree->count;
    element->magic = TL_RBTREE_ELEMENT_DEAD;
    mem_free(element);
}
