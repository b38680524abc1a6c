// Index tree: the directory of the chunklet index. A binary trie over the top bits of
// the 64-bit partial hash whose leaves are the cycles; for every cycle it records its
// number, the prefix it owns (up to 32 bits), its entry count and the count at which it
// splits. A branch at depth d sends hashes with bit (63 - d) set to its bit-1 child.
//
// "index_tree.dat" (little-endian): u32 cycle count, u32 node count, the nodes in
// pre-order (node, bit-1 subtree, bit-0 subtree) as 9-byte records {u8 type (0 branch,
// 255 leaf), u32 cycle number, u32 entry count}, then the MD5 of all bytes before it.
// Mask bits and prefixes follow from the position; split thresholds from the number.
//
// The file is disk input: a missing, short, badly digested or malformed file (even
// under a matching digest) loads nothing and the index rebuilds the tree from the cycle
// headers. Saving replaces the file safely (written beside, synced, renamed).
//
// The tree has no lock: the chunklet index calls it under its index object mutex. Only
// the layout counter may be read without it.
// Error results are NULL or a new error stack owned by the caller. Broken invariants
// are assertions of module "sq_index_tree".
#pragma once

#include <cstdint>

#include "index/sq_cycle_mode.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cycle_t;
struct sq_settings;
struct sq_statistics_t;
struct sq_index_tree_t;

constexpr uint32_t SQ_INDEX_TREE_MAGIC1 = 0xFC494333;
constexpr uint32_t SQ_INDEX_TREE_MAGIC2 = 0xDE558313;
constexpr uint32_t SQ_INDEX_TREE_DEAD1 = 0x03B6BCCC;
constexpr uint32_t SQ_INDEX_TREE_DEAD2 = 0x21AA7CEC;
constexpr uint32_t SQ_INDEX_TREE_NO_CYCLE = 0xFFFFFFFF;
constexpr const char *SQ_INDEX_TREE_FILE = "index_tree.dat";

// One cycle in canonical order (`sq_index_tree_get_order`).
struct sq_index_tree_order_t {
    uint64_t prefix;
    uint32_t current;
    uint32_t canonical;
    uint64_t split_threshold;  // of the canonical number
};
static_assert(sizeof(sq_index_tree_order_t) == 24, "order records are 24 bytes");

// ---- Life and persistence ---------------------------------------------------------------
// An empty tree whose file is "<directory>index_tree.dat" (the directory ends in a
// separator). The caller owns it (`sq_index_tree_destroy`); `stats` and `settings` must
// outlive it.
sq_index_tree_t *sq_index_tree_create(sq_statistics_t *stats, const sq_settings *settings, const char *directory);
void sq_index_tree_destroy(sq_index_tree_t *tree);
// TL_CHECK_LIGHT / MEDIUM / FULL.
void sq_index_tree_check(const sq_index_tree_t *tree, uint32_t strength);
// Replaces the content by a balanced tree of `count` (>= 1) empty cycles in canonical
// numbering; returns `count`.
uint32_t sq_index_tree_build(sq_index_tree_t *tree, uint32_t count);
// Reads the file. A missing file (Warning "The index tree was missing."), a bad size
// ("Index tree has an invalid size."), a bad digest ("Index tree checksum mismatch.") or
// a malformed body leaves the tree empty with `*loaded` false and no error; other read
// failures are returned (tree empty).
[[nodiscard]] errstack_t *sq_index_tree_load(sq_index_tree_t *tree, log_t *log, bool *loaded);
// Replaces the file with the current tree; with `count`, SQ_STAT_DISK moves by the size
// change. On failure the file and the recorded size keep their old state.
[[nodiscard]] errstack_t *sq_index_tree_save(sq_index_tree_t *tree, log_t *log, bool count);
uint64_t sq_index_tree_get_serialised_size(const sq_index_tree_t *tree);
// Adds 64 bytes per cycle to `estimate->total`; returns that amount.
uint64_t sq_index_tree_estimate_memory(const sq_index_tree_t *tree, sq_cycle_memory_estimate_t *estimate);
// The file's path (owned by the tree).
const char *sq_index_tree_get_path(const sq_index_tree_t *tree);

// ---- Queries ------------------------------------------------------------------------------
// A counter that moves on before any change of a leaf's number or range (build, load,
// split, merge, renumber, rebuild). A caller that found a cycle under the index mutex
// and reads the same value later, without it, knows that cycle still owns the hash.
uint64_t sq_index_tree_get_layout(const sq_index_tree_t *tree);
uint32_t sq_index_tree_get_cycle_count(const sq_index_tree_t *tree);
uint64_t sq_index_tree_get_node_count(const sq_index_tree_t *tree);
uint32_t sq_index_tree_find_cycle(const sq_index_tree_t *tree, uint64_t hash);
bool sq_index_tree_owns(const sq_index_tree_t *tree, uint32_t cycle, uint64_t hash);
uint64_t sq_index_tree_get_prefix(const sq_index_tree_t *tree, uint32_t cycle);
uint32_t sq_index_tree_get_mask_bits(const sq_index_tree_t *tree, uint32_t cycle);
uint64_t sq_index_tree_get_entry_count(const sq_index_tree_t *tree, uint32_t cycle);
uint64_t sq_index_tree_get_total_entries(const sq_index_tree_t *tree);
uint64_t sq_index_tree_get_split_threshold(const sq_index_tree_t *tree, uint32_t cycle);
// The threshold every leaf numbered `cycle` carries: in [min, max] % of the capacity,
// drawn from a generator seeded with `cycle` + 1.
uint64_t sq_index_tree_threshold_of(const sq_settings *settings, uint32_t cycle);
// Entry count strictly above the split threshold.
bool sq_index_tree_needs_split(const sq_index_tree_t *tree, uint32_t cycle);
// Level (mask bits + 1) below 32 minus the set bits of (frequency_mask AND 0xFF).
bool sq_index_tree_may_split(const sq_index_tree_t *tree, uint32_t cycle, uint64_t frequency_mask);
// The leaf lies on the deepest level (the height is cached; not const for that).
bool sq_index_tree_is_deepest(sq_index_tree_t *tree, uint32_t cycle);
// The sibling's number when the sibling is a leaf; SQ_INDEX_TREE_NO_CYCLE otherwise.
uint32_t sq_index_tree_get_merge_partner(const sq_index_tree_t *tree, uint32_t cycle);
// Appends the u32 numbers of all leaves breadth-first (bit-1 child first) to `out`.
void sq_index_tree_list_cycles(const sq_index_tree_t *tree, array_t *out);
// A new array (the caller's) of sq_index_tree_order_t in canonical order; `*ordered`
// tells whether every leaf already bears its canonical number.
array_t *sq_index_tree_get_order(const sq_index_tree_t *tree, bool *ordered);

// ---- Changes ------------------------------------------------------------------------------
// A count above the capacity logs Warning "Index tree cycle count too high." and records
// the capacity. `log` may be NULL.
void sq_index_tree_set_entry_count(sq_index_tree_t *tree, log_t *log, uint32_t cycle, uint64_t count);
// Resets `object` to an empty cycle with the leaf's number, mask bits and prefix.
void sq_index_tree_init_cycle(const sq_index_tree_t *tree, sq_cycle_t *object, uint32_t cycle);
// Splits the object's cycle: its number stays on the bit-1 side (object re-headed), the
// new number (the old cycle count, returned) takes the bit-0 side.
uint32_t sq_index_tree_split_cycle(sq_index_tree_t *tree, sq_cycle_t *object);
// After a split: keeps in `old_cycle` what it owns, moves to `new_cycle` what that owns,
// drops the rest (Warning "Cycle %u body corrupt. Fixed.").
void sq_index_tree_redistribute(const sq_index_tree_t *tree, log_t *log, sq_cycle_t *old_cycle,
                                sq_cycle_t *new_cycle, uint64_t *kept, uint64_t *moved);
// Merges the last cycle (the bit-0 sibling leaf) back into `kept`'s leaf; the caller has
// merged the entries already. Returns the kept number.
uint32_t sq_index_tree_merge(sq_index_tree_t *tree, sq_cycle_t *kept, sq_cycle_t *last);
// Gives each leaf the canonical number of its record.
void sq_index_tree_renumber(sq_index_tree_t *tree, const array_t *order);
// Rebuilding from cycle headers: after `sq_index_tree_build` (1), place each cycle read.
void sq_index_tree_place_cycle(sq_index_tree_t *tree, uint32_t cycle, uint32_t mask_bits, uint64_t prefix,
                               uint64_t entries);
// Restores missing cycles and collapses one-child branches; returns a new sorted array
// (the caller's) of the u32 numbers whose range changed. `log` may be NULL.
array_t *sq_index_tree_rebuild(sq_index_tree_t *tree, log_t *log);
// Repairs a loaded cycle's header and body against its leaf; entries with clusters
// above `highest_cluster`, unowned, duplicated or after a gap go. True when anything
// was fixed (the leaf's entry count then agrees).
bool sq_index_tree_repair_cycle(sq_index_tree_t *tree, log_t *log, sq_cycle_t *object, bool verbose,
                                uint32_t highest_cluster);
