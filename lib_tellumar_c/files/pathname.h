// Path names: splits a path text into path, identifier, extension and version,
// joins the parts again, merges one path over another, reads the current directory
// and makes temporary names. Path syntax: files/path_syntax.h.
//
// A text "dir/name.ext;12" has the path "dir/" (up to and including the last '/'),
// the identifier "name" (before the last full stop), the extension ".ext" (from the
// last full stop) and the version ";12" (a ';' followed only by decimal digits, at
// the end). Joining the four in order gives back the text.
//
// Texts are byte ranges (pointer and length) unless NUL-terminated text is said.
// Results go into empty ropes; a non-empty result rope asserts "Argument rope is
// not empty." (module "pathname"). No error stacks: the current-directory readers
// answer false on failure. No shared state; the current directory is process-wide
// and another thread may change it between calls.
#pragma once

#include "base/tl_types.h"

struct rope_t;

// Parse options (`pnip`).
constexpr char PN_WITH_PATH = '8';     // split off a path part
constexpr char PN_WITHOUT_PATH = '?';  // the whole text is a name

// Pith kinds.
constexpr int PN_PITH_NAME = 23;   // identifier, extension and version
constexpr int PN_PITH_IDENT = 52;  // identifier only

// The four parts of a path text (heap record, made and freed as a whole).
struct pnf_t {
    rope_t *pnf_path;   // up to and including the last '/'
    rope_t *pnf_ident;  // the name before its last full stop
    rope_t *pnf_exten;  // from the last full stop (included) to the version or end
    rope_t *pnf_vers;   // ';' and decimal digits at the end
};

// A record of four empty ropes (free it with `pnf_destroy`), and its release.
pnf_t *pnf_create();
void pnf_destroy(pnf_t *pnf);

// Fills the four (empty) fields from `length` bytes at `text`. Asserts "pnf_path  is
// non-empty." (and the same for ident, exten, vers) and, for another option, "pnip
// argument is not legal.".
void pnf_parse(pnf_t *pnf, const char *text, uwide length, char pnip);

// Appends the four fields in order to `rope`.
void pnf_join(const pnf_t *pnf, rope_t *rope);

// One part of a path text into the empty `rope`.
void pathname_get_path(const char *text, uwide length, rope_t *rope);
void pathname_get_name(const char *text, uwide length, rope_t *rope);  // ident + exten + vers
void pathname_get_ident(const char *text, uwide length, rope_t *rope);
void pathname_get_extension(const char *text, uwide length, rope_t *rope);
void pathname_get_version(const char *text, uwide length, rope_t *rope);

// Parses the whole text as a name and keeps identifier, extension and version
// (PN_PITH_NAME) or the identifier (PN_PITH_IDENT). Another kind asserts "Bad pith
// kind."; a non-empty rope "Argument rope is non-empty.".
void pathname_get_pith(const char *text, uwide length, int kind, rope_t *rope);
// The length of that result.
uwide pathname_get_pith_length(const char *text, uwide length, int kind);

// Parses the rope's text and `text`; every non-empty part of `text` replaces the
// rope's part; the rope becomes the join.
void pathname_merge(rope_t *rope, const char *text, uwide length);
void pathname_merge_string(rope_t *rope, const char *text);

// The process's current directory, ending with '/', into the empty `rope`; false
// (rope empty) when the system query fails. Asserts "Result path is of zero length."
// for an empty answer.
bool pathname_get_current_directory(rope_t *rope);

// Merges the rope's text over the current directory: a text without a path part
// gets the current directory as its path; one with a path part is unchanged. True
// when the current directory was read.
bool pathname_apply_current_directory(rope_t *rope);

// A new rope (the caller destroys it): a copy of an absolute `text`, else the
// current directory followed by `text` (just `text` when the directory cannot be
// read).
rope_t *pathname_absolute(const char *text);

// False when `text` starts with the root, else true.
bool pathname_is_relative(const char *text);
// True when `text` (may be NULL: false) has a non-empty name part.
bool pathname_has_name(const char *text);
// True when `text` contains '/'.
bool pathname_has_slash(const char *text);
// True when both texts have a path part and b's begins with a's (exact bytes); false
// when either is NULL.
bool pathname_path_begins_with(const char *a, const char *b);

// Writes "tmpf%04u.tmp" into the 13-byte `buffer` for 1, 2, 3 ... until a name is
// found that `file_can_open` cannot open (names from 10000 on are cut to 12
// characters by the buffer) and returns the buffer; NULL for NULL, and NULL when
// every number was tried.
char *pathname_make_temporary_name(char *buffer);
