// BLOB iterator: walks the instances stored in every sub-tree of a BLOB tree as one
// sequence ordered by tag, taking each step from the sub-tree whose current tag comes
// first (equal tags: the lower slot). The mode decides which instances are yielded,
// the completeness whether every sub-tree must be readable (complete: code 17 "BLOB
// tree is temporarily unavailable." as soon as one is not) or unreadable sub-trees
// are skipped (partial: the walk ends with code 17 instead of a plain end). A tree
// corruption epoch that moved on since creation fails every later completeness check.
// Sub-trees attached after creation join at the iterator's current tag.
//
// An iterator belongs to one thread at a time. Between steps of the BLOB-yielding
// modes it may hold the BLOB-space reference and lock of its current tag, which it
// hands to the BLOB it returns. Results: NULL or a new error stack owned by the
// caller. Misuse is an assertion of module "sq_blob_iterator".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_bplus_tree_iterator_t;
struct sq_blob_header_t;
struct sq_blob_record_t;
struct sq_blob_store_t;
struct sq_blob_t;
struct sq_blob_tree_t;
struct sq_master_journal_t;
struct sq_settings;
struct sq_statistics_t;

constexpr uint32_t SQ_BLOB_ITERATOR_MAGIC1 = 0xF51F5C7E;
constexpr uint32_t SQ_BLOB_ITERATOR_MAGIC2 = 0xD165A5F2;
constexpr uint32_t SQ_BLOB_ITERATOR_DEAD1 = 0x0AE0A381;
constexpr uint32_t SQ_BLOB_ITERATOR_DEAD2 = 0x2E9A5A0D;

constexpr uint32_t SQ_BLOB_ITERATOR_COMPLETE = 0x1F053043;
constexpr uint32_t SQ_BLOB_ITERATOR_PARTIAL = 0x2E628E06;
constexpr uint32_t SQ_BLOB_ITERATOR_FORWARD = 0x1A4B1BC9;
constexpr uint32_t SQ_BLOB_ITERATOR_BACKWARD = 0x2B5D108C;

// Pause between attempts of the scanning iterator while its sub-tree is out of service.
constexpr uint64_t SQ_BLOB_ITERATOR_SCAN_RETRY_PAUSE_MS = 50;

// Modes.
enum : int32_t {
    SQ_BLOB_ITERATOR_UNREFERENCED = 0,  // BLOB or chunklet reference count 0
    SQ_BLOB_ITERATOR_LIVE = 1,          // referenced, neither Cancelled nor Partial
    SQ_BLOB_ITERATOR_UNFINISHED = 2,    // referenced, Cancelled or Partial (zero tag)
    SQ_BLOB_ITERATOR_ONE_TAG = 3,       // live instances of exactly one tag
    SQ_BLOB_ITERATOR_DISTINCT = 4,      // live, one per tag
    SQ_BLOB_ITERATOR_LISTED = 5,        // the best live instance of each listed tag
    SQ_BLOB_ITERATOR_FLAGGED = 6,       // referenced, one header flag of a given value
};

// "BLOB iterator" in the object-type registry.
struct sq_blob_iterator_t {
    uint32_t magic1;
    sq_settings *settings;
    sq_statistics_t *statistics;
    sq_blob_tree_t *tree;
    sq_blob_bplus_tree_iterator_t **iterators;  // one per possible sub-tree, from the first step
    uint32_t slot_count;
    uint32_t opened;  // tree slots visited for opening
    uint32_t completeness;
    int64_t epoch;
    array_t *tags;  // mode 5: sq_blob_tag_t, owned
    uint64_t list_position;
    uint8_t *current_tag;
    sq_blob_record_t *protected_record;  // record of the current tag while protected
    uint32_t lock_type;
    int32_t mode;
    uint32_t direction;
    uint64_t tag_width;
    uint8_t *best_tag;
    uint64_t yielded;
    uint32_t flag;
    bool flag_value;
    uint32_t magic2;
};

void sq_blob_iterator_check(const sq_blob_iterator_t *iterator);

// ---- Constructors (nothing is opened before the first step) ---------------------------

// The general constructor. `start` (tag-width bytes) NULL starts at the zero tag;
// `tags` (mode 5) is taken over.
sq_blob_iterator_t *sq_blob_tree_create_iterator(sq_blob_tree_t *tree, const void *start, uint32_t lock_type,
                                                 int32_t mode, uint32_t direction, uint32_t completeness,
                                                 array_t *tags, uint32_t flag, bool flag_value);
sq_blob_iterator_t *sq_blob_tree_iterate_unreferenced(sq_blob_tree_t *tree, const void *start, uint32_t lock_type);
sq_blob_iterator_t *sq_blob_tree_iterate_from(sq_blob_tree_t *tree, const void *start, uint32_t lock_type);
sq_blob_iterator_t *sq_blob_tree_iterate_unfinished(sq_blob_tree_t *tree, uint32_t lock_type);
sq_blob_iterator_t *sq_blob_tree_iterate_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type,
                                             uint32_t direction);
sq_blob_iterator_t *sq_blob_tree_iterate_tag_partial(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type,
                                                     uint32_t direction);
sq_blob_iterator_t *sq_blob_tree_iterate_distinct(sq_blob_tree_t *tree, const void *start, uint32_t lock_type);
// Mode 4 while the master journal needs recovery, else mode 5 over the tags of the
// journals loaded for recovery.
sq_blob_iterator_t *sq_blob_tree_iterate_journal_tags(sq_blob_tree_t *tree, sq_master_journal_t *master,
                                                      const void *start, uint32_t lock_type);
sq_blob_iterator_t *sq_blob_tree_iterate_flagged(sq_blob_tree_t *tree, const void *start, uint32_t lock_type,
                                                 uint32_t flag, bool value);
// A scanning sub-tree iterator (the sub-tree counts as scanned until it is destroyed)
// over every entry of sub-tree `number`. While the sub-tree is out of service the
// creation is retried with a pause, without the tree mutex; termination, a closing
// tree or a tree without a work queue (no repair will come) end the retries with the
// error.
[[nodiscard]] errstack_t *sq_blob_tree_iterate_sub_tree(sq_blob_tree_t *tree, log_t *log, uint32_t number,
                                                        sq_blob_bplus_tree_iterator_t **iterator);

// ---- Steps ------------------------------------------------------------------------------

// The next instance as an opened BLOB (the caller destroys it) holding the tag's
// reference and lock; NULL at the end.
[[nodiscard]] errstack_t *sq_blob_iterator_next(sq_blob_iterator_t *iterator, log_t *log, sq_blob_t **blob);
// The next instance's header (the caller's) and its store order (UINT64_MAX when none);
// NULL at the end. No protection is taken.
[[nodiscard]] errstack_t *sq_blob_iterator_next_header(sq_blob_iterator_t *iterator, log_t *log,
                                                       sq_blob_header_t **header, uint64_t *store_order);
// The next entry of a walk (not mode 5) without protection: its header (the caller's),
// its BLOB store when `store` is given (the caller closes it) and the sub-tree slot it
// came from; NULL header at the end.
[[nodiscard]] errstack_t *sq_blob_iterator_next_entry(sq_blob_iterator_t *iterator, log_t *log, uint32_t *sub_tree,
                                                      sq_blob_header_t **header, sq_blob_store_t **store);
// Mode 1: the tree's BLOB count; 4: statistic 5; 5: the list length; others assert
// "Unsupported iterator mode.".
uint64_t sq_blob_iterator_get_total(sq_blob_iterator_t *iterator);
uint64_t sq_blob_iterator_get_count(sq_blob_iterator_t *iterator);
sq_blob_tree_t *sq_blob_iterator_get_tree(sq_blob_iterator_t *iterator);
const uint8_t *sq_blob_iterator_get_tag(sq_blob_iterator_t *iterator);
uint64_t sq_blob_iterator_get_tag_length(sq_blob_iterator_t *iterator);
void sq_blob_iterator_destroy(sq_blob_iterator_t *iterator);
