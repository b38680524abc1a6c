// Directory paths: an absolute root directory plus a stack of relative directory
// names, which the file-system helpers push and pop while they walk a tree, and the
// full directory and file names rendered from them. Path syntax:
// files/path_syntax.h ("/" is the root, a directory text ends with '/').
//
// A dirpath belongs to one thread at a time. Misuse is an assertion of module
// "dirpath"; validations answer NULL or a constant complaint text.
#pragma once

#include "base/tl_types.h"
#include "text/rope.h"

struct block_t;

constexpr uint32_t DIRPATH_MAGIC1 = 0x7ED61D3B;
constexpr uint32_t DIRPATH_MAGIC2 = 0x417EDD19;
// Components are always fewer than this.
constexpr uwide DIRPATH_MAX_DEPTH = 1000;

// "dirpath" in the object-type registry. The fields belong to this module.
struct dirpath_t {
    uint32_t magic1;
    rope_t root;        // an absolute directory text ending with '/', or empty
    uwide depth;        // number of relative components
    rope_t components;  // per component: a u32 length, then the name's bytes
    uint32_t magic2;
};

// A new dirpath with an empty root and depth 0 (free it with `dirpath_destroy`).
dirpath_t *dirpath_create();
void dirpath_destroy(dirpath_t *dirpath);

// Asserts "Pointer is NULL!", "Bad magic1.", "Bad magic2.", "Relative path is too
// deep.", then walks the components ("Relpath ptr too low.", "Relpath ptr too
// high.", "Relpath ptr (post).").
void dirpath_check(const dirpath_t *dirpath);

// NULL for a valid root directory text, else "Path must be non-empty.", "Path must
// start with \"/\"." or "Path must end with '/'.".
const char *dirpath_validate_root(const char *text, uwide length);
// NULL for a valid directory name, else "Directory name is empty.", "Directory name
// contains a '/'.", "Directory name is \".\".", "Directory name is \"..\".".
const char *dirpath_validate_name(const char *text, uwide length);
// The same rules for a file name: "Filename is empty.", "Filename contains a '/'.",
// "Filename is \".\".", "Filename is \"..\".".
const char *dirpath_validate_file_name(const char *text, uwide length);

// Sets the root (the components stay); a text that is not a valid root asserts
// "Illegal absolute path.".
void dirpath_set_root(dirpath_t *dirpath, const char *text, uwide length);
// {pointer, length} of the root text (owned by the dirpath, valid until it changes).
void dirpath_get_root(const dirpath_t *dirpath, block_t *block);

// Appends a component (depth + 1) / removes the last one (asserts "Zero length
// path." at depth 0).
void dirpath_push(dirpath_t *dirpath, const char *name, uwide length);
void dirpath_pop(dirpath_t *dirpath);

uwide dirpath_get_depth(const dirpath_t *dirpath);
// The number of '/' in the root minus 1 (0 when there is none).
uwide dirpath_get_root_depth(const dirpath_t *dirpath);
// {pointer, length} of component `index` (from 1); 0 or above the depth asserts
// "Index is out of range.".
void dirpath_get_component(const dirpath_t *dirpath, uwide index, block_t *block);

// Each component followed by '/' into the empty rope ("Argument rope is
// non-empty.").
void dirpath_get_relative(const dirpath_t *dirpath, rope_t *rope);
// Depth 0, no components.
void dirpath_clear_relative(dirpath_t *dirpath);

// The root, then each component followed by '/', into the empty rope. Asserts
// "Argument rope is non-empty.", "Bad absolute path.", "Bad relative path.",
// "Absolute path is empty.".
void dirpath_get_full(const dirpath_t *dirpath, rope_t *rope);
// The full path without its final '/' ("Expecting a trailing slash." when there
// is none); the root alone is written "/.".
void dirpath_get_full_no_separator(const dirpath_t *dirpath, rope_t *rope);
// The full path followed by `name`; a name `dirpath_validate_file_name` rejects
// asserts "Bad block arg.".
void dirpath_get_file(const dirpath_t *dirpath, const char *name, uwide length, rope_t *rope);
// "#/" when the root is empty or `with_root` is false, else the root; then each
// component followed by '/'.
void dirpath_get_display(const dirpath_t *dirpath, bool with_root, rope_t *rope);

// True when root b is at least as long as root a and begins with it (exact bytes).
// Each must be a valid root ("Arg1.", "Arg2.") and non-empty ("Arg1.0", "Arg2.0").
bool dirpath_root_contains(const char *a, uwide a_length, const char *b, uwide b_length);

// Puts a directory text without final '/' into its validated directory form in the
// empty `rope` ("/a/b" -> "/a/b/"); returns NULL or the complaint (then the rope
// stays empty). A text ending with '/' is "Directory name is empty.". A non-empty
// rope asserts "Rope.".
const char *dirpath_normalise_directory(const char *text, uwide length, rope_t *rope);
