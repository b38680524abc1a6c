// File paths: a path value with a 1 KiB buffer of its own that moves to the heap
// when the path grows, with appending of components, splitting off the last
// component, canonicalisation and absolute-path tests. Path syntax:
// files/path_syntax.h.
//
// A value lives in caller storage (`tl_file_path_initialise` / `_finalise`) or on
// the heap (`tl_file_path_create` / `_destroy`). The text is always NUL-terminated;
// texts passed in are NUL-terminated. The path is static (inline buffer) while its
// text needs fewer than 1024 bytes plus the terminator, dynamic afterwards (heap
// buffer in multiples of 512 bytes, never shrinking). Nothing cuts a path: a text
// too long for the system is refused by the system call that gets it.
//
// A value belongs to one thread at a time. Misuse is an assertion of module
// "tl_file_path"; nothing returns an error stack.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t TL_FILE_PATH_MAGIC1 = 0x575E9E52;
constexpr uint32_t TL_FILE_PATH_MAGIC2 = 0x9CC1CDE9;
constexpr uint32_t TL_FILE_PATH_DEAD1 = 0xA8A161AD;
constexpr uint32_t TL_FILE_PATH_DEAD2 = 0x633E3216;
constexpr uint32_t TL_FILE_PATH_INLINE_SIZE = 1024;
constexpr uint32_t TL_FILE_PATH_GROWTH = 512;
// Buffer of the current-directory query.
constexpr uint32_t TL_FILE_PATH_CWD_SIZE = 32768;

// "file path" in the object-type registry. The fields belong to this module.
struct tl_file_path_t {
    uint32_t magic1;
    uint32_t length;                           // characters, without the NUL
    char inline_buffer[TL_FILE_PATH_INLINE_SIZE];  // the text while static
    char *heap;                                // the text while dynamic, else NULL
    uint32_t allocated;                        // heap bytes; 0 while static
    uint32_t magic2;
};

// Asserts "File path is NULL", "File path magic number mismatch.", "File path
// dynamic, but allocated chars too small.", "File path dynamic, but allocated chars
// not multiple of growth.", "File path static, but dynamic count is not zero." and
// at TL_CHECK_FULL "File path stored length disagrees with reality.".
void tl_file_path_check(const tl_file_path_t *path, uint32_t strength);

// Sets up `path` in caller storage with `text` (NULL: empty). A NULL record asserts
// "File path is NULL.".
void tl_file_path_initialise(tl_file_path_t *path, const char *text);
// Frees a heap buffer and stamps the dead magic words.
void tl_file_path_finalise(tl_file_path_t *path);
// A heap value with `text` (free it with `tl_file_path_destroy`).
tl_file_path_t *tl_file_path_create(const char *text);
void tl_file_path_destroy(tl_file_path_t *path);
// Finalise, then initialise with `text`.
void tl_file_path_set(tl_file_path_t *path, const char *text);
// Empty text; the buffer stays.
void tl_file_path_clear(tl_file_path_t *path);

// The text (owned by the value, valid until it changes) and its length.
const char *tl_file_path_get(const tl_file_path_t *path);
uint32_t tl_file_path_get_length(const tl_file_path_t *path);

// Makes room for `extra` more characters (run before every append). A length that
// overflows 32 bits asserts "Integer overflow".
void tl_file_path_reserve(tl_file_path_t *path, uint32_t extra);

// Appends `text` as it is (NULL or empty: nothing). A NULL path asserts "File path is
// NULL.".
void tl_file_path_append_text(tl_file_path_t *path, const char *text);
// Inserts `text` at the front (NULL or empty: nothing). A NULL path asserts "NULL
// file path supplied.".
void tl_file_path_prepend(tl_file_path_t *path, const char *text);
// Appends '/' unless the (non-empty) text already ends with one.
void tl_file_path_add_separator(tl_file_path_t *path);
// True when the text is not empty and ends with '/'.
bool tl_file_path_ends_with_separator(const tl_file_path_t *path);
// Adds '/' when the text is not empty, does not end with one and `component` does
// not begin with one; then appends `component` (not NULL). Returns the new length.
uint32_t tl_file_path_append_component(tl_file_path_t *path, const char *component);
// `tl_file_path_append_component`, then a final '/' when the text is not empty.
uint32_t tl_file_path_append_directory(tl_file_path_t *path, const char *component);
// Adds '/' when the text is not empty and does not end with one, then appends the
// formatted text.
void tl_file_path_append_printf(tl_file_path_t *path, const char *format, ...) TL_PRINTF(2, 3);
void tl_file_path_append_vprintf(tl_file_path_t *path, const char *format, va_list args) TL_PRINTF(2, 0);

// Replaces the text by `directory` and '/' (when given; no second '/' after one it
// ends with), `name`, and `extension` preceded by "." unless it starts with one.
// Each may be NULL; all three NULL or empty asserts "All path components are NULL or
// empty strings. This is certainly wrong.".
void tl_file_path_compose(tl_file_path_t *path, const char *directory, const char *name, const char *extension);

// Moves the last component (with any final '/') into `last` (emptied first; NULL:
// dropped) and cuts it from the path: "/a/b/" leaves "/a/" and yields "b/", "/a"
// leaves "/" and yields "a", "name" leaves "" and yields "name".
void tl_file_path_split_last(tl_file_path_t *path, tl_file_path_t *last);
// `extension` gets the text from the last full stop of the whole text to its end
// (nothing when there is none).
void tl_file_path_get_extension(const tl_file_path_t *path, tl_file_path_t *extension);
// True for the same object or byte-for-byte equal texts.
bool tl_file_path_equal(const tl_file_path_t *a, const tl_file_path_t *b);
// Turns every alternate separator into '/'. This platform has none: no change.
void tl_file_path_normalise_separators(tl_file_path_t *path);

// True when `length` > 0 and the text starts with the root. A NULL text asserts
// "NULL string supplied.".
bool tl_file_path_has_drive(const char *text, uwide length);
// True for a network path: length above 3, "//", a letter, and a further '/' after
// it. A NULL text asserts "NULL string supplied.".
bool tl_file_path_is_unc(const char *text, uwide length);
// True when the text starts with the root and, after the full stops that follow the
// root, has a character other than '/'; or when it is a network path. "/", "/..",
// "/../x" are false; "/x" is true.
bool tl_file_path_is_absolute(const tl_file_path_t *path);
// For an absolute path the number of '/' (a network path not counting its first
// character); 0 otherwise.
uint32_t tl_file_path_get_depth(const tl_file_path_t *path);

// Sets the text to the process's current directory with a final '/'. A directory
// that does not fit 32 KiB asserts "Current working directory too long for
// tl_file_path".
void tl_file_path_set_current_directory(tl_file_path_t *path);
// Unchanged when absolute; otherwise puts the current directory in front.
void tl_file_path_make_absolute(tl_file_path_t *path);
// Removes doubled separators (keeping a network path's leading "//"), "/./" and
// "<component>/../": "/a/../b" -> "/b", "/a/./b" and "/a//b" -> "/a/b". ".." never
// climbs above the start of the text ("/../x" stays) and never cancels another ".."
// ("../../x" stays).
void tl_file_path_canonicalise(tl_file_path_t *path);

// False when the text is empty, starts with a blank or '-', ends with a full stop,
// or holds a byte below 0x20 or at or above 0x80; else true. A NULL text asserts
// "NULL path supplied.".
bool tl_file_path_is_valid(const tl_file_path_t *path);
bool tl_file_path_text_is_valid(const char *text);

// Removes `count` characters at `position` of the `length`-character `text` (with
// its NUL) and returns the new length. Asserts "Attempt to remove no characters.",
// "Attempt to remove chars not in string.", "NULL path supplied.".
uint32_t tl_file_path_remove_chars(char *text, uint32_t length, uint32_t position, uint32_t count);
