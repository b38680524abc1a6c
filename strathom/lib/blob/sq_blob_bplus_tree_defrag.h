// BLOB B+ tree defragmentation: copies every strand of a sub-tree, in disk order, into
// a fresh strand system in "D_defrag/" on worker threads while ordinary BLOB
// operations go on, then switches directories (D to "D_temp/", the copy to D). An
// interrupted switch leaves states that directory resolution recovers at the next
// open (blob/sq_blob_bplus_tree_maintenance).
//
// Calling order: start, run, finish (always; it cleans up). The owner keeps new BLOBs
// out of the sub-tree meanwhile and keeps data operations away from finish. Workers
// hold each copied tag locked for Read in the BLOB space; header updates and deletes
// of BLOBs already copied are mirrored onto the copies under "BLOB sub-tree defrag
// mutex". Results: NULL or a new error stack owned by the caller.
#pragma once

#include <cstdint>

struct block_t;
struct errstack_t;
struct log_t;
struct sq_blob_bplus_tree_t;

[[nodiscard]] errstack_t *sq_blob_bplus_tree_defrag_start(sq_blob_bplus_tree_t *tree, log_t *log);
[[nodiscard]] errstack_t *sq_blob_bplus_tree_defrag_run(sq_blob_bplus_tree_t *tree, log_t *log);
// Switches to the copy (no `error`) or abandons it; takes `error` and returns the result.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_defrag_finish(sq_blob_bplus_tree_t *tree, errstack_t *error,
                                                           log_t *log);
// Mirrors a change of the BLOB (key, first-data address) onto its copy when it has
// been copied already: new user data and first data list, or (both NULL) deletion.
// True when a deletion left the copy in place (the defragmentation then fails rather
// than switch to a copy that still holds the BLOB).
bool sq_blob_bplus_tree_defrag_mirror(sq_blob_bplus_tree_t *tree, const block_t *key, uint64_t address,
                                      const block_t *user_data, const block_t *first, log_t *log);
