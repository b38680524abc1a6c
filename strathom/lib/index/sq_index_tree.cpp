/*
 * Divides the 64-bit hash space among numbered cycles with a binary tree: a branch tests one hash
 * bit, from the top down, and a leaf holds one cycle's range. An array of leaves indexed by cycle
 * number stands beside the tree, and the two must change together. A new tree is empty until it is
 * loaded or built, and then changes by splitting and merging leaves. Without a usable saved tree,
 * one is put together from cycle headers: build, place each cycle, then rebuild. Changes to
 * numbers or ranges first advance a counter.
 */
#include "index/sq_index_tree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_random.h"
#include "base/tl_types.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/filemisc.h"
#include "hash/sf_md5.h"
#include "index/sq_cycle.h"
#include "index/sq_index_mask.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_index_tree";

// A branch has both children and no data of its own; a leaf has no children and describes one
// cycle. While a tree is put together from headers, a branch may lack children until
// sq_index_tree_rebuild() fills or collapses it.
struct sq_index_tree_node_t {
    uint8_t leaf;
    // Takes the hashes whose bit at this depth is 1, and `zero` takes the others. After a split
    // the old number stays on this side, which the canonical order relies on.
    sq_index_tree_node_t *one;
    sq_index_tree_node_t *zero;
    uint32_t cycle;
    uint64_t entries;
    // Derived from the settings and the cycle number, so it is not saved and has to be set again
    // when a leaf gets another number.
    uint64_t threshold;
    // The leaf's depth, which is also how many leading hash bits its range fixes.
    uint32_t mask_bits;
    // The path bits packed from bit 63 down, with the rest 0: a leaf reached by 1, 0, 1 has
    // 0xA000000000000000 and 3 mask bits.
    uint64_t prefix;
};

// Owns the path, the nodes and the cycle array. `stats` and `settings` are borrowed and must stay
// valid while the tree is in use.
struct sq_index_tree_t {
    uint32_t magic1;
    rope_t *path;
    sq_statistics_t *stats;
    const sq_settings *settings;
    // Baseline for the disk statistic in sq_index_tree_save(). clear_all() leaves it alone, so the
    // next save still counts the difference from the earlier file.
    uint64_t serialised_size;
    uint32_t cycle_count;
    uint64_t node_count;
    sq_index_tree_node_t *root;
    uint64_t height;
    // Entry n is the leaf of cycle n. Between calls its length equals `cycle_count`, and a slot is
    // NULL only after sq_index_tree_place_cycle() and before sq_index_tree_rebuild().
    std::vector<sq_index_tree_node_t *> *cycles;
    // Moves on whenever a leaf may change its number or range; read without the index mutex.
    std::atomic<uint64_t> layout;
    uint32_t magic2;
};

using node_t = sq_index_tree_node_t;

namespace {

// A saved tree is two 4-byte counts, cycles then nodes, followed by the node records and a 16-byte
// MD5 digest. A single leaf thus makes 8 + 9 + 16 = 33 bytes.
constexpr uint32_t kHeader = 8;
// One type byte, then the cycle number and the entry count in 4 bytes each.
constexpr uint32_t kRecord = 9;
constexpr uint32_t kMaxLevel = 33;  // level of a leaf with 32 mask bits
constexpr uint8_t kLeafType = 255;

// Depth 0 tests bit 63 and depth 3 tests bit 60.
uint64_t bit_at_depth(uint32_t depth) { return uint64_t{1} << (63 - depth); }

node_t *new_branch() {
    node_t *node = new node_t{};
    node->cycle = SQ_INDEX_TREE_NO_CYCLE;
    return node;
}

// The leaf is neither entered in the cycle array nor counted here; both are left to the caller.
node_t *new_leaf(const sq_settings *settings, uint32_t cycle, uint32_t depth, uint64_t prefix, uint64_t entries) {
    node_t *node = new node_t{};
    node->leaf = 1;
    node->cycle = cycle;
    node->entries = entries;
    node->threshold = sq_index_tree_threshold_of(settings, cycle);
    node->mask_bits = depth;
    node->prefix = prefix;
    return node;
}

// Accepts NULL, so half-built branches can be freed too. The cycle array is not touched: the
// caller must drop or replace the slots of freed leaves.
void free_nodes(node_t *node) {
    if (node == nullptr)
        return;
    free_nodes(node->one);
    free_nodes(node->zero);
    delete node;
}

// Holds for a finished tree only; the branches with missing children that
// sq_index_tree_place_cycle() can leave would fail here.
void node_check(const node_t *node) {
    TL_ASSERT(node != nullptr, "Index tree node is NULL.");
    if (node->leaf) {
        TL_ASSERT(node->one == nullptr, "Leaf left node is not NULL.");
        TL_ASSERT(node->zero == nullptr, "Leaf right node is not NULL.");
        TL_ASSERT(node->cycle != SQ_INDEX_TREE_NO_CYCLE, "Leaf cycle number is invalid..");
        TL_ASSERT(node->mask_bits <= SQ_INDEX_MASK_MAX_BITS, "Leaf hash mask bits too high.");
    } else {
        TL_ASSERT(node->one != nullptr, "Branch left node is NULL.");
        TL_ASSERT(node->zero != nullptr, "Branch right node is NULL.");
        TL_ASSERT(node->cycle == SQ_INDEX_TREE_NO_CYCLE, "Branch cycle is not zero.");
        TL_ASSERT(node->entries == 0, "Branch entries is not zero.");
        TL_ASSERT(node->mask_bits == 0, "Branch hash mask bits is not zero.");
        TL_ASSERT(node->prefix == 0, "Branch hash is not zero.");
    }
}

// A hash belongs to the leaf when its leading `mask_bits` bits equal the leaf's prefix, so 3 bits
// and prefix 0xA000000000000000 own the hashes that start with bits 101.
bool node_owns(const node_t *leaf, uint64_t hash) {
    TL_ASSERT(leaf->mask_bits <= SQ_INDEX_MASK_MAX_BITS, "sq_index_tree.is_owner: Mask bits too high!");
    return sq_index_mask_prefix(hash, leaf->mask_bits) == leaf->prefix;
}

uint64_t capacity(const sq_index_tree_t *tree) { return sq_cycle_capacity_from_settings(tree->settings); }

std::vector<node_t *> &slots(const sq_index_tree_t *tree) { return *tree->cycles; }

// Asserts on a number whose slot is still empty, so it cannot be used for a cycle that was not
// placed.
node_t *leaf_of(const sq_index_tree_t *tree, uint32_t cycle) {
    TL_ASSERT(cycle != SQ_INDEX_TREE_NO_CYCLE && cycle < tree->cycle_count, "Illegal cycle number.");
    node_t *node = slots(tree)[cycle];
    TL_ASSERT(node != nullptr, "Node is NULL");
    TL_ASSERT(node->leaf && node->cycle == cycle, "Found wrong node!");
    return node;
}

// Announces a change of leaf numbers or ranges before it is made (index mutex held).
void announce_layout_change(sq_index_tree_t *tree) { tree->layout.fetch_add(1, std::memory_order_acq_rel); }

// The array has to be emptied along with the nodes, or its pointers would dangle, and the counts
// go to 0 with it so that its length still equals `cycle_count`.
void clear_all(sq_index_tree_t *tree) {
    free_nodes(tree->root);
    tree->root = nullptr;
    tree->cycle_count = 0;
    tree->node_count = 0;
    tree->height = 0;
    slots(tree).clear();
}

// Builds `n` leaves below depth `depth` with path `prefix`; leaves are numbered later.
node_t *build_subtree(sq_index_tree_t *tree, uint32_t n, uint32_t depth, uint64_t prefix) {
    // Halves the leaves at each level and gives the odd one to the bit-0 side, so leaf depths
    // differ by at most one. For n = 5 the bit-1 side gets 2 leaves and the bit-0 side 3, which
    // divide again into 1 and 2.
    ++tree->node_count;
    if (n == 1) {
        ++tree->cycle_count;
        // Number 0 is a placeholder, because the canonical order is known only once the whole tree
        // exists.
        return new_leaf(tree->settings, 0, depth, prefix, 0);
    }
    node_t *node = new_branch();
    node->one = build_subtree(tree, n / 2, depth + 1, prefix | bit_at_depth(depth));
    node->zero = build_subtree(tree, n - n / 2, depth + 1, prefix);
    return node;
}

// The leaf reached from `node` by bit-1 children.
node_t *leftmost_leaf(node_t *node) {
    while (!node->leaf)
        node = node->one;
    return node;
}

// Leaves in canonical order.
std::vector<node_t *> canonical_leaves(const sq_index_tree_t *tree) {
    // Visits nodes breadth first and adds the leaf on each node's bit-1 edge unless it was already
    // added. This gives the numbers that splitting level by level would give, since a split keeps
    // the old number on the bit-1 side. With four leaves at depth 2 the order is 11, 01, 10, 00.
    TL_ASSERT(tree->root != nullptr, "Tree should not be empty.");
    std::vector<node_t *> out;
    std::set<const node_t *> seen;
    std::deque<node_t *> queue{tree->root};
    while (!queue.empty()) {
        node_t *node = queue.front();
        queue.pop_front();
        if (node->leaf) {
            TL_ASSERT(node->one == nullptr && node->zero == nullptr, "Leaf node has one or more children.");
        } else {
            TL_ASSERT(node->one != nullptr && node->zero != nullptr, "Branch node does not have both children.");
            queue.push_back(node->one);
            queue.push_back(node->zero);
        }
        node_t *leaf = leftmost_leaf(node);
        if (seen.insert(leaf).second)
            out.push_back(leaf);
    }
    return out;
}

// Counts levels, not edges: a lone root gives 1, the same scale as a leaf's mask bits plus one.
uint64_t height_of(const node_t *node) {
    if (node == nullptr)
        return 0;
    return 1 + std::max(height_of(node->one), height_of(node->zero));
}

// Full-strength walk: positions, numbers and the cycle array.
void walk_check(const sq_index_tree_t *tree, const node_t *node, uint32_t depth, uint64_t prefix) {
    // Works out each leaf's depth and prefix from its position and compares them with the stored
    // ones. Lookups by number rely on the stored values while lookups by hash follow the links, so
    // the two must agree.
    node_check(node);
    TL_ASSERT(depth < kMaxLevel, "Depth too deep!");
    if (!node->leaf) {
        walk_check(tree, node->one, depth + 1, prefix | bit_at_depth(depth));
        walk_check(tree, node->zero, depth + 1, prefix);
        return;
    }
    TL_ASSERT(node->mask_bits == depth, "Hash mask bit count wrong. Expected %u, actual %u.", depth, node->mask_bits);
    TL_ASSERT(node->prefix == prefix, "Hash mask wrong. Expected %llu, actual %llu.",
              static_cast<unsigned long long>(prefix), static_cast<unsigned long long>(node->prefix));
    TL_ASSERT(node->cycle < slots(tree).size(), "Cycle number is too large.");
    TL_ASSERT(slots(tree)[node->cycle] == node, "Entry in cycle array points to different node.");
}

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_le32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t *at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Writes a node before its children, bit-1 side first. Depth and prefix are not stored, since
// parse_node() gets them back from this order; both functions must therefore visit the children in
// the same order.
void serialise_node(const node_t *node, uint8_t *data, uwide *at) {
    node_check(node);
    if (node->leaf) {
        TL_ASSERT(node->entries <= 0xFFFFFFFFu, "Entries too large.");
        data[*at] = kLeafType;
        put_le32(data + *at + 1, node->cycle);
        put_le32(data + *at + 5, static_cast<uint32_t>(node->entries));
        *at += kRecord;
        return;
    }
    // A branch takes a full zeroed record, so the file length depends on the node count alone.
    std::memset(data + *at, 0, kRecord);
    *at += kRecord;
    serialise_node(node->one, data, at);
    serialise_node(node->zero, data, at);
}

// Parses the pre-order node area of a digested file. Any malformation is reported
// through `*problem` (the file is then not used), never asserted: the bytes are disk
// input even when their digest matches.
struct parser_t {
    sq_index_tree_t *tree;
    log_t *log;
    const uint8_t *data;
    // Offset where the digest begins; `at` moves in whole records and does not pass it.
    uwide end;
    uwide at;
    // First malformation found, or NULL so far. Once set, it makes the remaining parse_node()
    // calls return at once.
    const char *problem;
};

node_t *parse_node(parser_t *p, uint32_t depth, uint64_t prefix) {
    // The result is NULL exactly when `problem` is set. Each level frees its own half-built branch
    // on the way up, but the cycle array may still point at freed leaves until
    // sq_index_tree_load() clears it.
    if (p->problem != nullptr)
        return nullptr;
    // This also bounds the recursion, which a long run of branch records would otherwise deepen by
    // one level per record.
    if (depth >= kMaxLevel) {
        p->problem = "Depth too deep!";
        return nullptr;
    }
    if (p->end - p->at < kRecord) {
        p->problem = "Serialised data wrong size [2].";
        return nullptr;
    }
    const uint8_t *record = p->data + p->at;
    p->at += kRecord;
    if (record[0] == kLeafType) {
        const uint32_t cycle = get_le32(record + 1);
        std::vector<node_t *> &array = slots(p->tree);
        // The second test catches a number used by two leaves, which would leave one of them
        // without a slot.
        if (cycle >= array.size() || array[cycle] != nullptr) {
            p->problem = "Cycle number is too large.";
            return nullptr;
        }
        uint64_t entries = get_le32(record + 5);
        // An excessive count is cut down rather than rejected, which keeps the limit that
        // sq_index_tree_get_entry_count() asserts.
        if (entries > capacity(p->tree)) {
            log_printf_optional(p->log, LOG_LEVEL_WARNING, AS_MODULE, "Index tree cycle count too high.");
            entries = capacity(p->tree);
        }
        node_t *leaf = new_leaf(p->tree->settings, cycle, depth, prefix, entries);
        array[cycle] = leaf;
        return leaf;
    }
    if (record[0] != 0) {
        p->problem = "Unknown node type.";
        return nullptr;
    }
    node_t *node = new_branch();
    // The bit-1 subtree has to be read first, because the bit-0 subtree starts where it ends.
    node->one = parse_node(p, depth + 1, prefix | bit_at_depth(depth));
    node->zero = parse_node(p, depth + 1, prefix);
    if (node->one == nullptr || node->zero == nullptr) {
        free_nodes(node);
        return nullptr;
    }
    return node;
}

}  // namespace

// ---- Life ---------------------------------------------------------------------------------

uint64_t sq_index_tree_threshold_of(const sq_settings *settings, uint32_t cycle) {
    // Picks a threshold between two percentages of the cycle capacity. With a capacity of 1000 and
    // settings of 60 and 80, `lo` is 600, `hi` is 800 and the random range is 201 wide.
    // Multiplying before dividing keeps the precision of small capacities.
    const uint64_t c = sq_cycle_capacity_from_settings(settings);
    const uint64_t lo =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD)) * c / 100;
    const uint64_t hi =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD)) * c / 100;
    // With reversed settings the unsigned `hi - lo + 1` below would become 0 or wrap, so the lower
    // bound is used as it is.
    if (hi < lo)
        return lo;
    tl_random_t random;
    // The seed depends on the cycle number alone, so a number gets the same threshold again after
    // a reload, while cycles that fill evenly need not all reach theirs together.
    tl_random_init(&random, uint64_t{cycle} + 1);
    const uint64_t threshold = lo - 1 + tl_random_range(&random, hi - lo + 1);
    tl_random_fini(&random);
    return threshold;
}

sq_index_tree_t *sq_index_tree_create(sq_statistics_t *stats, const sq_settings *settings, const char *directory) {
    // The new tree has no root and no cycles. Looking up a cycle or a hash asserts until a load
    // succeeds or sq_index_tree_build() has run.
    sq_index_tree_t *tree = new sq_index_tree_t{};
    tree->magic1 = SQ_INDEX_TREE_MAGIC1;
    // The two parts are joined as they are, with no separator put between them.
    tree->path = rope_create_printf("%s%s", directory, SQ_INDEX_TREE_FILE);
    tree->stats = stats;
    tree->settings = settings;
    tree->cycles = new std::vector<node_t *>();
    tree->magic2 = SQ_INDEX_TREE_MAGIC2;
    return tree;
}

void sq_index_tree_destroy(sq_index_tree_t *tree) {
    sq_index_tree_check(tree, TL_CHECK_LIGHT);
    clear_all(tree);
    delete tree->cycles;
    rope_destroy(tree->path);
    tree->magic1 = SQ_INDEX_TREE_DEAD1;
    tree->magic2 = SQ_INDEX_TREE_DEAD2;
    delete tree;
}

void sq_index_tree_check(const sq_index_tree_t *tree, uint32_t strength) {
    // Light looks at the magics, medium adds the counts at constant cost, and full visits the
    // whole tree. Full cannot hold while placed cycles are still missing, because it rejects NULL
    // slots and incomplete branches.
    TL_ASSERT(tree != nullptr, "Index tree is NULL.");
    TL_ASSERT(tree->magic1 == SQ_INDEX_TREE_MAGIC1, "Index tree mag1.");
    TL_ASSERT(tree->magic2 == SQ_INDEX_TREE_MAGIC2, "Index tree mag2.");
    if (strength == TL_CHECK_LIGHT)
        return;
    TL_ASSERT(tree->cycle_count != 0 || tree->root == nullptr, "Unexpected root.");
    TL_ASSERT(tree->cycle_count <= tree->node_count, "Too many cycles.");
    TL_ASSERT(slots(tree).size() == tree->cycle_count, "Cycle count mismatch.");
    if (strength != TL_CHECK_FULL)
        return;
    for (const node_t *node : slots(tree))
        TL_ASSERT(node != nullptr && node->leaf, "Bad cycle.");
    if (tree->root != nullptr)
        walk_check(tree, tree->root, 0, 0);
}

const char *sq_index_tree_get_path(const sq_index_tree_t *tree) {
    return rope_get_string(tree->path);
}

uint32_t sq_index_tree_build(sq_index_tree_t *tree, uint32_t count) {
    // Replaces the present tree, entry counts included, with `count` empty leaves in canonical
    // order. For 3 cycles the paths 1, 01 and 00 get the numbers 0, 1 and 2.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    TL_ASSERT(count >= 1, "Must be at least 1 cycle.");
    clear_all(tree);
    tree->root = build_subtree(tree, count, 0, 0);
    slots(tree).assign(count, nullptr);
    const std::vector<node_t *> order = canonical_leaves(tree);
    TL_ASSERT(tree->cycle_count == count && order.size() == count, "Unexpected cycle count.");
    TL_ASSERT(tree->node_count >= count, "Unexpected node count.");
    for (uint32_t n = 0; n < count; ++n) {
        order[n]->cycle = n;
        // The threshold so far belongs to the placeholder number 0, so it is worked out again for
        // the real number.
        order[n]->threshold = sq_index_tree_threshold_of(tree->settings, n);
        slots(tree)[n] = order[n];
    }
    sq_index_tree_check(tree, TL_CHECK_FULL);
    return count;
}

errstack_t *sq_index_tree_load(sq_index_tree_t *tree, log_t *log, bool *loaded) {
    // A missing or unusable file gives a NULL result with `*loaded` false; an error is returned
    // only when reading fails for another reason. Either way the tree is left empty, and the
    // caller has to build one before looking anything up.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    *loaded = false;
    clear_all(tree);
    // No well-formed tree of 2^32 - 1 cycles fits a u32 length; the cap only bounds
    // the read.
    const uint32_t maximum = 0xFFFFFFF0u;
    uint64_t size = 0;
    bool missing = false;
    const char *path = sq_index_tree_get_path(tree);
    errstack_t *error = file_get_size_by_name(path, strlen(path), true, &size);
    // The size serves only to allocate the buffer, so this error is dropped and the load below
    // reports its own.
    if (error != nullptr) {
        es_destroy(error);
        size = 0;
    }
    // The extra byte keeps the buffer from being empty when the size is 0 or unknown.
    std::vector<uint8_t> data(std::min<uint64_t>(size, maximum) + 1);
    uint32_t length = 0;
    error = sq_wrap_file_load(tree->stats, log, true, sq_index_tree_get_path(tree),
                              static_cast<uint32_t>(data.size()), 0, &missing, data.data(), &length);
    if (error != nullptr) {
        if (!missing)
            return error;
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "The index tree was missing.");
        return nullptr;
    }
    // 24 is the header plus the digest. The first test demands 33 bytes, enough for one leaf, and
    // so keeps `length - 24` from wrapping; the second demands whole records.
    if (length <= kHeader + kRecord + SF_MD5_DIGEST_SIZE - 1 || (length - 24) % kRecord != 0) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index tree has an invalid size.");
        return nullptr;
    }
    if (!sf_md5_matches(data.data(), length - SF_MD5_DIGEST_SIZE, data.data() + length - SF_MD5_DIGEST_SIZE)) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index tree checksum mismatch.");
        return nullptr;
    }
    const uint32_t cycles = get_le32(data.data());
    const uint32_t nodes = get_le32(data.data() + 4);
    parser_t parser{tree, log, data.data(), length - SF_MD5_DIGEST_SIZE, kHeader, nullptr};
    // A tree with n leaves and two children at each branch has 2n - 1 nodes, so 3 cycles need 5
    // nodes and 5 * 9 + 24 = 69 bytes. Testing this before the array is allocated ties its length
    // to the real size of the file.
    if (uint64_t{nodes} * kRecord + 24 != length || cycles == 0 || uint64_t{cycles} * 2 - 1 != nodes) {
        parser.problem = "Serialised data wrong size [2].";
    } else {
        slots(tree).assign(cycles, nullptr);
        tree->root = parse_node(&parser, 0, 0);
        // Parsing stops as soon as the tree is complete, so surplus records show up only as a
        // position short of the digest.
        if (parser.problem == nullptr && parser.at != parser.end)
            parser.problem = "Problem unserialising tree.";
        if (parser.problem == nullptr &&
            std::find(slots(tree).begin(), slots(tree).end(), nullptr) != slots(tree).end())
            parser.problem = "Bad cycle.";
    }
    if (parser.problem != nullptr) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index tree file is malformed (%s) and is not used.",
                            parser.problem);
        // Frees a tree that parsed but failed a later test, and drops slots that may point at
        // leaves parse_node() has already freed.
        clear_all(tree);
        return nullptr;
    }
    // The counts are set only after all tests have passed, so a rejected file leaves them at 0, in
    // line with the emptied array.
    tree->cycle_count = cycles;
    tree->node_count = nodes;
    tree->serialised_size = length;
    sq_index_tree_check(tree, TL_CHECK_FULL);
    *loaded = true;
    return nullptr;
}

errstack_t *sq_index_tree_save(sq_index_tree_t *tree, log_t *log, bool count) {
    // An empty tree is written as 24 bytes with both counts 0, which sq_index_tree_load() turns
    // down as too short.
    sq_index_tree_check(tree, TL_CHECK_FULL);
    TL_ASSERT(tree->node_count <= 0xFFFFFFFFu, "Nodes too large.");
    const uwide size = 24 + uwide{kRecord} * tree->node_count;
    std::vector<uint8_t> data(size);
    put_le32(data.data(), tree->cycle_count);
    put_le32(data.data() + 4, static_cast<uint32_t>(tree->node_count));
    uwide at = kHeader;
    if (tree->root != nullptr)
        serialise_node(tree->root, data.data(), &at);
    TL_ASSERT(at + SF_MD5_DIGEST_SIZE == size, "Unexpected length.");
    sf_md5_digest_buffer(data.data(), at, data.data() + at);
    errstack_t *error = sq_wrap_file_replace(tree->stats, log, true, sq_index_tree_get_path(tree), data.data(),
                                             static_cast<uint32_t>(size));
    if (error != nullptr)
        return error;
    // Adds only the difference from the previous size, which may be negative. One split adds two
    // nodes, so 18 bytes.
    if (count)
        sq_statistics_add(tree->stats, log, SQ_STAT_DISK,
                          static_cast<int64_t>(size) - static_cast<int64_t>(tree->serialised_size));
    // Changed only once the file has been replaced, and even when `count` is false, so that the
    // next difference starts from the size on disk.
    tree->serialised_size = size;
    return nullptr;
}

uint64_t sq_index_tree_get_serialised_size(const sq_index_tree_t *tree) {
    sq_index_tree_check(tree, TL_CHECK_LIGHT);
    return tree->serialised_size;
}

uint64_t sq_index_tree_estimate_memory(const sq_index_tree_t *tree, sq_cycle_memory_estimate_t *estimate) {
    sq_index_tree_check(tree, TL_CHECK_LIGHT);
    const uint64_t bytes = uint64_t{tree->cycle_count} * sizeof(node_t);
    estimate->total += bytes;
    return bytes;
}

// ---- Queries ----------------------------------------------------------------------------------

uint64_t sq_index_tree_get_layout(const sq_index_tree_t *tree) {
    // Reads nothing but the atomic and leaves out the usual check, which would read plain fields
    // without the index mutex.
    return tree->layout.load(std::memory_order_acquire);
}

uint32_t sq_index_tree_get_cycle_count(const sq_index_tree_t *tree) {
    sq_index_tree_check(tree, TL_CHECK_LIGHT);
    return tree->cycle_count;
}

uint64_t sq_index_tree_get_node_count(const sq_index_tree_t *tree) {
    sq_index_tree_check(tree, TL_CHECK_LIGHT);
    return tree->node_count;
}

uint32_t sq_index_tree_find_cycle(const sq_index_tree_t *tree, uint64_t hash) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    // Follows the hash bits from the top until it meets a leaf. In a newly built tree of four
    // cycles, a hash that starts with bits 01 goes to `zero`, then to `one`, and ends at cycle 1.
    const node_t *node = tree->root;
    TL_ASSERT(node != nullptr, "Tree should not be empty.");
    uint32_t depth = 0;
    while (!node->leaf) {
        node = (hash & bit_at_depth(depth)) != 0 ? node->one : node->zero;
        ++depth;
        TL_ASSERT(depth < kMaxLevel && node != nullptr, "Depth too deep!");
    }
    TL_ASSERT(node_owns(node, hash), "This isn't the owner!");
    return node->cycle;
}

bool sq_index_tree_owns(const sq_index_tree_t *tree, uint32_t cycle, uint64_t hash) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    return node_owns(leaf_of(tree, cycle), hash);
}

uint64_t sq_index_tree_get_prefix(const sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    return leaf_of(tree, cycle)->prefix;
}

uint32_t sq_index_tree_get_mask_bits(const sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    return leaf_of(tree, cycle)->mask_bits;
}

uint64_t sq_index_tree_get_entry_count(const sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    const uint64_t entries = leaf_of(tree, cycle)->entries;
    TL_ASSERT(entries <= capacity(tree), "Cycle has too many entries.");
    return entries;
}

uint64_t sq_index_tree_get_total_entries(const sq_index_tree_t *tree) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    uint64_t total = 0;
    // Slots are read without a NULL test, so this must not be called while placed cycles are still
    // missing.
    for (const node_t *node : slots(tree))
        total += node->entries;
    return total;
}

uint64_t sq_index_tree_get_split_threshold(const sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    return leaf_of(tree, cycle)->threshold;
}

bool sq_index_tree_needs_split(const sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    const node_t *leaf = leaf_of(tree, cycle);
    // The comparison is strict: with a threshold of 700, a cycle of 700 entries stays whole and
    // one of 701 needs a split.
    return leaf->entries > leaf->threshold;
}

bool sq_index_tree_may_split(const sq_index_tree_t *tree, uint32_t cycle, uint64_t frequency_mask) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    // Tests the depth that the two halves would have. With a limit of 10, a leaf at 8 mask bits
    // may split and one at 9 may not.
    return leaf_of(tree, cycle)->mask_bits + 1 < sq_index_mask_depth_limit(frequency_mask);
}

bool sq_index_tree_is_deepest(sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    // Levels count from 1, so a lone root with 0 mask bits is at level 1.
    const uint64_t level = leaf_of(tree, cycle)->mask_bits + 1;
    if (level == tree->height)
        return true;
    tree->height = height_of(tree->root);
    TL_ASSERT(level <= tree->height, "Node depth is bigger than tree depth.");
    return level == tree->height;
}

namespace {

// The parent of the leaf of `cycle`, or NULL for the root.
node_t *parent_of(const sq_index_tree_t *tree, const node_t *leaf) {
    // Nodes hold no parent link, so the way down from the root is retraced with the leaf's own
    // prefix. The leaf must still be in the tree and its prefix must match its position.
    node_t *parent = nullptr;
    node_t *node = tree->root;
    uint32_t depth = 0;
    while (node != leaf) {
        TL_ASSERT(node != nullptr && !node->leaf && depth < kMaxLevel, "Depth too deep!");
        parent = node;
        node = (leaf->prefix & bit_at_depth(depth)) != 0 ? node->one : node->zero;
        ++depth;
    }
    return parent;
}

}  // namespace

uint32_t sq_index_tree_get_merge_partner(const sq_index_tree_t *tree, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    const node_t *leaf = leaf_of(tree, cycle);
    const node_t *parent = parent_of(tree, leaf);
    if (parent == nullptr)
        return SQ_INDEX_TREE_NO_CYCLE;
    // Works from either side of the pair, but sq_index_tree_merge() asks for more: the kept leaf
    // must be on the bit-1 side and the other must have the last number.
    const node_t *sibling = parent->one == leaf ? parent->zero : parent->one;
    return sibling->leaf ? sibling->cycle : SQ_INDEX_TREE_NO_CYCLE;
}

void sq_index_tree_list_cycles(const sq_index_tree_t *tree, array_t *out) {
    // Appends the leaves breadth first, which is not the canonical order: a newly built tree of
    // four cycles gives 0, 2, 1, 3. An empty tree appends nothing.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    if (tree->root == nullptr)
        return;
    std::deque<const node_t *> queue{tree->root};
    while (!queue.empty()) {
        const node_t *node = queue.front();
        queue.pop_front();
        if (node->leaf) {
            array_append(out, &node->cycle);
        } else {
            queue.push_back(node->one);
            queue.push_back(node->zero);
        }
    }
}

array_t *sq_index_tree_get_order(const sq_index_tree_t *tree, bool *ordered) {
    // Pairs each leaf's present number with its canonical rank and the threshold it would have
    // under that rank, without changing the tree. The prefix goes along so that
    // sq_index_tree_renumber() can find the leaf by its range. `*ordered` stays true only if each
    // number already equals its rank, and the new array goes to the caller.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    const std::vector<node_t *> order = canonical_leaves(tree);
    TL_ASSERT(order.size() == tree->cycle_count, "Didn't record the correct number of cycles.");
    std::vector<bool> seen(tree->cycle_count, false);
    array_t *out = array_create_min_capacity(sizeof(sq_index_tree_order_t), order.size());
    *ordered = true;
    for (uint32_t n = 0; n < order.size(); ++n) {
        const node_t *leaf = order[n];
        TL_ASSERT(leaf->cycle < seen.size() && !seen[leaf->cycle], "Didn't record each cycle once and only once.");
        seen[leaf->cycle] = true;
        const sq_index_tree_order_t record{leaf->prefix, leaf->cycle, n,
                                           sq_index_tree_threshold_of(tree->settings, n)};
        *ordered = *ordered && leaf->cycle == n;
        array_append(out, &record);
    }
    return out;
}

// ---- Changes ----------------------------------------------------------------------------------

void sq_index_tree_set_entry_count(sq_index_tree_t *tree, log_t *log, uint32_t cycle, uint64_t count) {
    // The layout counter is not advanced, because the leaf keeps its number and range.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    node_t *leaf = leaf_of(tree, cycle);
    if (count > capacity(tree)) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index tree cycle count too high.");
        count = capacity(tree);
    }
    leaf->entries = count;
}

void sq_index_tree_init_cycle(const sq_index_tree_t *tree, sq_cycle_t *object, uint32_t cycle) {
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(object != nullptr, "Cycle is NULL!");
    const node_t *leaf = leaf_of(tree, cycle);
    // After a split this gives the new half its number and range from the tree, before
    // sq_index_tree_redistribute() moves entries into it.
    sq_cycle_reset(object, tree->settings, cycle, leaf->mask_bits, leaf->prefix);
}

uint32_t sq_index_tree_split_cycle(sq_index_tree_t *tree, sq_cycle_t *object) {
    // Splits a leaf by one more hash bit. If cycle 2 of 5 has 3 mask bits and prefix
    // 0xA000000000000000, it keeps number 2 with 4 bits and prefix 0xB000000000000000, and a new
    // cycle 5 takes prefix 0xA000000000000000. The new number is returned, and the caller still
    // has to move the entries.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    const uint32_t cycle = sq_cycle_get_number(object);
    node_t *node = leaf_of(tree, cycle);
    // The position is read out first, because the node is then wiped and reused as the branch.
    // Reusing it keeps the link from its parent, or `root`, valid.
    const uint32_t bits = node->mask_bits;
    TL_ASSERT(bits < SQ_INDEX_MASK_MAX_BITS, "Depth too deep!");
    const uint64_t prefix = node->prefix;
    const uint32_t added = tree->cycle_count;
    *node = node_t{};
    node->cycle = SQ_INDEX_TREE_NO_CYCLE;
    // Both halves start with 0 entries, whatever the cycle holds, until
    // sq_index_tree_set_entry_count() stores the real counts.
    node->one = new_leaf(tree->settings, cycle, bits + 1, prefix | bit_at_depth(bits), 0);
    node->zero = new_leaf(tree->settings, added, bits + 1, prefix, 0);
    tree->cycle_count = added + 1;
    tree->node_count += 2;
    slots(tree)[cycle] = node->one;
    slots(tree).push_back(node->zero);
    sq_cycle_set_mask_bits(object, bits + 1);
    sq_cycle_set_prefix(object, node->one->prefix);
    sq_index_tree_check(tree, TL_CHECK_FULL);
    return added;
}

void sq_index_tree_redistribute(const sq_index_tree_t *tree, log_t *log, sq_cycle_t *old_cycle,
                                sq_cycle_t *new_cycle, uint64_t *kept, uint64_t *moved) {
    // Runs after the split, when both numbers have leaves. The tree is not changed: the two counts
    // are handed back for the caller to store. `old_cycle` is replaced as a whole, while
    // `new_cycle` is added to and so should come in empty.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    // `old_cycle` is being scanned, so its share is gathered in a second cycle with the same
    // header and copied back at the end.
    sq_cycle_t *temp = sq_cycle_create(tree->settings, sq_cycle_get_number(old_cycle),
                                       sq_cycle_get_mask_bits(old_cycle), sq_cycle_get_prefix(old_cycle));
    const node_t *keep_leaf = leaf_of(tree, sq_cycle_get_number(old_cycle));
    const node_t *move_leaf = leaf_of(tree, sq_cycle_get_number(new_cycle));
    *kept = 0;
    *moved = 0;
    bool corrupt = false;
    for (uint32_t k = 0; k < sq_cycle_get_bucket_count(old_cycle); ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(old_cycle, k);
        for (uint32_t j = 0; j < SQ_CYCLE_BUCKET_ENTRIES; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.cluster == SQ_CLUSTER_NONE)
                continue;
            if (node_owns(keep_leaf, entry.hash)) {
                sq_cycle_insert(temp, log, entry.cluster, entry.hash);
                ++*kept;
            } else if (node_owns(move_leaf, entry.hash)) {
                sq_cycle_insert(new_cycle, log, entry.cluster, entry.hash);
                ++*moved;
            } else {
                // Neither half covers this hash, so the entry is left out of both and only the log
                // message tells of it.
                corrupt = true;
            }
        }
    }
    if (corrupt)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cycle %u body corrupt. Fixed.",
                            sq_cycle_get_number(old_cycle));
    sq_cycle_copy(old_cycle, temp);
    sq_cycle_destroy(temp);
}

uint32_t sq_index_tree_merge(sq_index_tree_t *tree, sq_cycle_t *kept, sq_cycle_t *last) {
    // Undoes a split: the pair's parent becomes the leaf of `kept`, and the last number
    // disappears. `last` is asked only for its number, so its entries must already have been moved
    // into `kept`, whose count is taken as it stands.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    const uint32_t k = sq_cycle_get_number(kept);
    const uint32_t z = sq_cycle_get_number(last);
    node_t *leaf = leaf_of(tree, k);
    node_t *parent = parent_of(tree, leaf);
    TL_ASSERT(parent != nullptr && parent->one == leaf, "Not a left leaf node.");
    // Removing only the last number keeps the numbering from 0 to `cycle_count` - 1 free of holes.
    TL_ASSERT(uint64_t{z} + 1 == slots(tree).size() && parent->zero == slots(tree)[z], "Not the last cycle number.");
    const uint32_t bits = leaf->mask_bits;
    // Clears the bit that told the two halves apart: 3 mask bits with prefix 0xA000000000000000
    // become 2 with 0x8000000000000000. This and the threshold are read out before the leaf is
    // freed.
    const uint64_t prefix = leaf->prefix & ~bit_at_depth(bits - 1);
    const uint64_t threshold = leaf->threshold;
    free_nodes(parent->one);
    free_nodes(parent->zero);
    *parent = node_t{};
    parent->leaf = 1;
    parent->cycle = k;
    parent->threshold = threshold;
    parent->entries = std::min(sq_cycle_get_entry_count(kept), capacity(tree));
    parent->mask_bits = bits - 1;
    parent->prefix = prefix;
    // Slot `k` lies before the last one, so it is still there to be pointed at the parent.
    slots(tree).pop_back();
    slots(tree)[k] = parent;
    tree->cycle_count -= 1;
    tree->node_count -= 2;
    sq_cycle_set_mask_bits(kept, bits - 1);
    sq_cycle_set_prefix(kept, prefix);
    sq_index_tree_check(tree, TL_CHECK_FULL);
    return k;
}

void sq_index_tree_renumber(sq_index_tree_t *tree, const array_t *order) {
    // Gives each leaf its canonical number from the records of sq_index_tree_get_order(). Entry
    // counts and ranges stay with their leaves, but thresholds follow the new numbers. The cycles
    // themselves are not touched here.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    std::vector<node_t *> renumbered(tree->cycle_count, nullptr);
    for (uwide i = 0; i < array_get_length(order); ++i) {
        const auto *record = static_cast<const sq_index_tree_order_t *>(array_get(order, i));
        // The leaf is looked up by prefix while the old numbers are still in force. Renumbering in
        // this loop would upset leaf_of(), which compares number and slot, so the new numbers wait
        // until all leaves are found.
        node_t *leaf = leaf_of(tree, sq_index_tree_find_cycle(tree, record->prefix));
        TL_ASSERT(record->canonical < renumbered.size() && renumbered[record->canonical] == nullptr,
                  "Already seen cycle number %u.", record->canonical);
        renumbered[record->canonical] = leaf;
    }
    TL_ASSERT(std::find(renumbered.begin(), renumbered.end(), nullptr) == renumbered.end(),
              "Didn't count each cycle once and only once.");
    for (uint32_t n = 0; n < renumbered.size(); ++n) {
        renumbered[n]->cycle = n;
        renumbered[n]->threshold = sq_index_tree_threshold_of(tree->settings, n);
    }
    slots(tree) = std::move(renumbered);
    sq_index_tree_check(tree, TL_CHECK_FULL);
}

namespace {

// Makes `node` an empty branch, clearing its cycle's slot when it was a leaf.
void empty_branch(sq_index_tree_t *tree, node_t *node) {
    // The slot is cleared only if it still points at this node, so another leaf entered under the
    // same number is not lost. The child links are left as they are.
    if (node->leaf && node->cycle < slots(tree).size() && slots(tree)[node->cycle] == node)
        slots(tree)[node->cycle] = nullptr;
    node->leaf = 0;
    node->cycle = SQ_INDEX_TREE_NO_CYCLE;
    node->entries = 0;
    node->threshold = 0;
    node->mask_bits = 0;
    node->prefix = 0;
}

// Replaces one-child branches by their child. A childless branch vanishes and a one-child branch is replaced
// by its child, so cycle headers can never leave a dangling branch behind.
node_t *collapse(node_t *node) {
    // A leaf that moves up covers a wider range than before, and its stored mask bits and prefix
    // are out of date until reposition() has run.
    if (node == nullptr || node->leaf)
        return node;
    node->one = collapse(node->one);
    node->zero = collapse(node->zero);
    if (node->one != nullptr && node->zero != nullptr)
        return node;
    node_t *child = node->one != nullptr ? node->one : node->zero;
    delete node;
    return child;
}

// Sets the prefix and mask bits of every leaf (new ones included) from its position,
// recording the numbers of those that change, and counts the nodes.
void reposition(sq_index_tree_t *tree, node_t *node, uint32_t depth, uint64_t prefix, std::set<uint32_t> *changed,
                uint64_t *nodes) {
    ++*nodes;
    if (!node->leaf) {
        reposition(tree, node->one, depth + 1, prefix | bit_at_depth(depth), changed, nodes);
        reposition(tree, node->zero, depth + 1, prefix, changed, nodes);
        return;
    }
    // A leaf raised from depth 3 to depth 2 is caught here, and so is a new leaf below the root,
    // whose mask bits are still 0.
    if (node->mask_bits != depth || node->prefix != prefix) {
        node->mask_bits = depth;
        node->prefix = prefix;
        changed->insert(node->cycle);
    }
}

}  // namespace

void sq_index_tree_place_cycle(sq_index_tree_t *tree, uint32_t cycle, uint32_t mask_bits, uint64_t prefix,
                               uint64_t entries) {
    // Places one cycle by its header, in a tree that may have gaps afterwards. Between a leaf and
    // one above it the deeper wins, whichever comes first; at the same spot the later call wins. A
    // cycle that loses has a NULL slot, which sq_index_tree_rebuild() fills.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    TL_ASSERT(tree->root != nullptr, "Call sq_index_tree_build() first.");
    TL_ASSERT(cycle != SQ_INDEX_TREE_NO_CYCLE, "Illegal cycle number.");
    const uint32_t bits = std::min(mask_bits, SQ_INDEX_MASK_MAX_BITS);
    prefix = sq_index_mask_prefix(prefix, bits);
    entries = std::min(entries, capacity(tree));
    if (cycle >= tree->cycle_count) {
        tree->cycle_count = cycle + 1;
        slots(tree).resize(tree->cycle_count, nullptr);
        // These are the figures of a complete tree with this many cycles: placing cycle 4 gives 5
        // cycles, 9 nodes and 9 * 9 + 24 = 105 bytes.
        tree->node_count = 2 * uint64_t{tree->cycle_count} - 1;
        tree->serialised_size = kRecord * tree->node_count + 24;
    }
    // A number placed twice loses its earlier leaf (it becomes a dangling branch).
    if (slots(tree)[cycle] != nullptr)
        empty_branch(tree, slots(tree)[cycle]);
    node_t *node = tree->root;
    for (uint32_t depth = 0; depth < bits; ++depth) {
        // A shallower leaf on the path gives way, including one left from sq_index_tree_build().
        if (node->leaf)
            empty_branch(tree, node);
        node_t **child = (prefix & bit_at_depth(depth)) != 0 ? &node->one : &node->zero;
        if (*child == nullptr)
            *child = new_branch();
        node = *child;
    }
    if (!node->leaf && (node->one != nullptr || node->zero != nullptr))
        return;  // a deeper part is taken: this cycle counts as missing
    empty_branch(tree, node);
    node->leaf = 1;
    node->cycle = cycle;
    node->entries = entries;
    node->threshold = sq_index_tree_threshold_of(tree->settings, cycle);
    node->mask_bits = bits;
    node->prefix = prefix;
    slots(tree)[cycle] = node;
}

array_t *sq_index_tree_rebuild(sq_index_tree_t *tree, log_t *log) {
    // Completes a tree after the cycles were placed: missing numbers go into gaps first and then
    // into split leaves, remaining gaps are collapsed, and positions are set from the final shape.
    // The result lists the cycles that were missing or whose range changed.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    announce_layout_change(tree);
    TL_ASSERT(tree->root != nullptr, "Can't rebuild empty tree.");
    std::set<uint32_t> changed;
    bool splitting = false;
    for (uint32_t cycle = 0; cycle < tree->cycle_count; ++cycle) {
        if (slots(tree)[cycle] != nullptr)
            continue;
        std::deque<node_t *> queue{tree->root};
        bool placed = false;
        // The search is breadth first, so the gap nearest the root is filled. Once no gap is found
        // none can appear later, since a split gives its branch two children, and `splitting`
        // skips the search from then on.
        while (!splitting && !placed && !queue.empty()) {
            node_t *node = queue.front();
            queue.pop_front();
            if (node->leaf)
                continue;
            for (node_t **child : {&node->one, &node->zero}) {
                if (*child == nullptr) {
                    *child = new_leaf(tree->settings, cycle, 0, 0, 0);
                    placed = true;
                    break;
                }
                queue.push_back(*child);
            }
        }
        if (!placed) {
            splitting = true;
            std::deque<node_t *> leaves{tree->root};
            // With no gaps left each branch has both children, so this walk is sure to reach a
            // leaf, and the first one is the shallowest.
            while (!leaves.front()->leaf) {
                node_t *node = leaves.front();
                leaves.pop_front();
                for (node_t *child : {node->one, node->zero})
                    if (child != nullptr)
                        leaves.push_back(child);
            }
            node_t *leaf = leaves.front();
            // The leaf moves to a new node and its old node becomes the branch, which keeps the
            // link from above valid. The moved cycle gives up half its range, so it counts as
            // changed too.
            node_t *old = new node_t(*leaf);
            slots(tree)[old->cycle] = old;
            changed.insert(old->cycle);
            *leaf = node_t{};
            leaf->cycle = SQ_INDEX_TREE_NO_CYCLE;
            leaf->one = old;
            leaf->zero = new_leaf(tree->settings, cycle, 0, 0, 0);
            placed = true;
        }
        // Recorded here because reposition() would miss a new leaf that collapses into a lone
        // root, where 0 mask bits and prefix 0 are already right.
        changed.insert(cycle);
        // The new leaf is found again by a walk: record it in the array.
        std::deque<node_t *> walk{tree->root};
        while (!walk.empty()) {
            node_t *node = walk.front();
            walk.pop_front();
            if (node->leaf && node->cycle == cycle)
                slots(tree)[cycle] = node;
            for (node_t *child : {node->one, node->zero})
                if (child != nullptr)
                    walk.push_back(child);
        }
    }
    // Gaps can remain when all numbers have found a place. Collapsing may replace the root itself,
    // and reposition() needs both children at each branch, so it has to come afterwards.
    tree->root = collapse(tree->root);
    uint64_t nodes = 0;
    reposition(tree, tree->root, 0, 0, &changed, &nodes);
    tree->node_count = nodes;
    // No leaf has level 0, so the next sq_index_tree_is_deepest() measures the height again.
    tree->height = 0;
    sq_index_tree_check(tree, TL_CHECK_FULL);
    if (changed.empty())
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index tree rebuilt.");
    else
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Index tree rebuilt. Unfortunately %llu out of %u cycles were lost.",
                            static_cast<unsigned long long>(changed.size()), tree->cycle_count);
    array_t *out = array_create_min_capacity(sizeof(uint32_t), std::max<uwide>(changed.size(), 1024));
    // The set is sorted, so the numbers come out ascending and without duplicates; the caller
    // takes over the array.
    for (uint32_t cycle : changed)
        array_append(out, &cycle);
    return out;
}

bool sq_index_tree_repair_cycle(sq_index_tree_t *tree, log_t *log, sq_cycle_t *object, bool verbose,
                                uint32_t highest_cluster) {
    // The tree decides about the range and the cycle is changed to match it; for the entry count
    // the cycle decides and the leaf follows. The result is true if either of them was changed.
    sq_index_tree_check(tree, TL_CHECK_MEDIUM);
    const uint32_t cycle = sq_cycle_get_number(object);
    node_t *leaf = leaf_of(tree, cycle);
    bool fixed = false;
    if (sq_cycle_get_mask_bits(object) != leaf->mask_bits || sq_cycle_get_prefix(object) != leaf->prefix) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cycle %u header corrupt. Fixed.", cycle);
        sq_cycle_set_mask_bits(object, leaf->mask_bits);
        sq_cycle_set_prefix(object, leaf->prefix);
        fixed = true;
    }
    bool corrupt = false;
    // Collects pairs across all buckets, so a repeated pair is removed wherever it turns up, while
    // one hash may still belong to several clusters.
    std::set<std::pair<uint64_t, uint32_t>> seen;
    for (uint32_t k = 0; k < sq_cycle_get_bucket_count(object); ++k) {
        uint8_t *bucket = sq_cycle_get_bucket(object, k);
        uint32_t occupied = 0;
        // Entries must fill a bucket from slot 0 without holes. With an entry, an empty slot and
        // another entry, the empty slot sets `gap` and the last entry then marks the cycle as
        // corrupt, though it is valid in itself.
        bool gap = false;
        for (uint32_t j = 0; j < SQ_CYCLE_BUCKET_ENTRIES; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.cluster == SQ_CLUSTER_NONE) {
                if (entry.hash != 0) {
                    sq_cycle_bucket_set_entry(bucket, j, 0, 0);
                    corrupt = true;
                }
                gap = true;
                continue;
            }
            ++occupied;
            const bool valid = entry.cluster <= highest_cluster && node_owns(leaf, entry.hash) &&
                               seen.emplace(entry.hash, entry.cluster).second;
            if (!valid) {
                sq_cycle_bucket_set_entry(bucket, j, 0, 0);
                corrupt = true;
                gap = true;
            } else if (gap) {
                corrupt = true;
            }
        }
        // The first byte of a bucket holds its number of entries. `occupied` still includes
        // entries blanked above, but those have set `corrupt` already.
        if (bucket[0] != occupied)
            corrupt = true;
    }
    uint64_t count;
    if (corrupt) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cycle %u body corrupt. Fixed.", cycle);
        // The count is taken after the rehash, so that blanked entries do not figure in it.
        count = sq_cycle_rehash(object, log, tree->settings);
        fixed = true;
    } else {
        count = sq_cycle_get_entry_count(object);
    }
    if (count != leaf->entries) {
        if (verbose)
            log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Cycle %u had unexpected entry count. Fixed.", cycle);
        sq_index_tree_set_entry_count(tree, log, cycle, count);
        fixed = true;
    }
    return fixed;
}
