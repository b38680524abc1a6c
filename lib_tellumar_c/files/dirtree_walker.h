// Directory tree walks: every entry below a directory, depth first in listing
// order, offered to a match callback and, when it accepts, to an action callback
// that may stop the walk. Subdirectories are entered whether or not the match
// accepted them; symbolic links are never entered (a listing reports them as files).
//
// Failures to open, read or close a directory are logged at level Error on the
// given log and not returned. No shared state; the walk sees the tree as the system
// lists it while it runs.
#pragma once

#include <cstdint>

#include "files/filetype.h"

struct dirpath_t;
struct log_t;
struct rope_t;

// Walk results: go on (0 and 1 combine by maximum) or stop at once.
enum : int {
    DIRTREE_CONTINUE = 0,
    DIRTREE_CONTINUE_NOTE = 1,
    DIRTREE_STOP = 2,
};

// Whether the action runs for the entry `full_name` of `kind`.
typedef bool (*dirtree_match_t)(const rope_t *full_name, ft_k kind, void *user);
// The action: 0 or 1 to go on, 2 to stop the whole walk.
typedef int (*dirtree_action_t)(log_t *log, const rope_t *full_name, ft_k kind, void *user);

// Walks the tree below `directory` (a directory text; one without final '/' is put
// in directory form first, and a complaint there answers 2). Returns the maximum of
// the actions' results; 2 when an action stopped the walk or reading the entries of
// a directory failed. A directory that cannot be opened is logged and passed over.
int dirtree_walk(const rope_t *directory, log_t *log, dirtree_match_t match, dirtree_action_t action, void *user);

// The same below the dirpath's full directory; the dirpath's components are pushed
// and popped as the walk goes and are as before when it returns.
int dirtree_walk_match(dirpath_t *dirpath, log_t *log, dirtree_match_t match, dirtree_action_t action, void *user);
