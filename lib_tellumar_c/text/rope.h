// Ropes: the library's byte string and the common string type between modules.
//
// A rope owns one heap buffer of exactly length + 1 bytes whose last byte is NUL,
// so the bytes double as NUL-terminated text when they hold no NUL. Ropes may hold
// any bytes, NUL included. There is no spare capacity: every change of length
// resizes the buffer with `mem_realloc`, whose exhaustion ends the process with
// "Out of memory." (only `rope_try_extend` fails softly).
//
// A rope has no lock; it belongs to one thread at a time. Operations do not verify
// the magic words (use `rope_check`). Sources handed to an operation may point into
// the rope's own buffer. A byte source (address, length) may be NULL only with
// length 0; otherwise the operation asserts "Address is NULL, but length is not 0."
// and does nothing. Index and length errors are assertions.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t ROPE_MAGIC1 = 0xA2B59D1F;
constexpr uint32_t ROPE_MAGIC2 = 0xBB8B1783;
constexpr uint32_t ROPE_DEAD1 = 0x5D4A62E0;
constexpr uint32_t ROPE_DEAD2 = 0x4474E87C;

struct rope_t {
    uint32_t magic1;
    char *buffer;  // length + 1 bytes, buffer[length] == 0; never NULL
    uwide length;
    uint32_t magic2;
};

// ---- Construction ---------------------------------------------------------
// The create forms return a new heap rope owned by the caller (free it with
// `rope_destroy`); the init forms fill caller storage (end it with `rope_fini`).

// Copy of the NUL-terminated `text`; NULL is the empty text.
rope_t *rope_create(const char *text);
void rope_init_string(rope_t *rope, const char *text);

// Copy of `length` bytes at `address` (which may be NULL when `length` is 0).
rope_t *rope_create_bytes(const void *address, uwide length);
void rope_init_bytes(rope_t *rope, const void *address, uwide length);

// Rope of `length` undefined bytes followed by NUL. The init form returns the buffer.
rope_t *rope_create_length(uwide length);
uint8_t *rope_init_length(rope_t *rope, uwide length);

rope_t *rope_copy(const rope_t *source);
void rope_init_copy(rope_t *rope, const rope_t *source);

// New rope of the bytes [start, start + count). Asserts "Index is too large." unless
// start is below the length (also for count 0) and "Length too long." when
// start + count passes the length.
rope_t *rope_substring(const rope_t *rope, uwide start, uwide count);

// New rope holding the formatted text.
rope_t *rope_create_printf(const char *format, ...) TL_PRINTF(1, 2);
rope_t *rope_create_vprintf(const char *format, va_list args) TL_PRINTF(1, 0);

// ---- Destruction ----------------------------------------------------------

// Frees the buffer and the record of a created rope; NULL is ignored.
void rope_destroy(rope_t *rope);
// Frees the buffer of an embedded rope and stamps the dead magic words.
void rope_fini(rope_t *rope);
// Frees `destination`'s buffer, moves `source`'s bytes into it and destroys the
// `source` record (a created rope). Nothing happens when both are the same rope.
void rope_destroy_into(rope_t *source, rope_t *destination);

// Object record check: asserts "NULL.", "MAG1", "MAG2"; at TL_CHECK_MEDIUM and
// above also "Buffer is NULL." and "Rope is not terminated.".
void rope_check(const rope_t *rope, uint32_t check_strength);

// ---- Setting the whole content --------------------------------------------

void rope_set_char(rope_t *rope, char c);
void rope_set_bytes(rope_t *rope, const void *address, uwide length);
void rope_set_string(rope_t *rope, const char *text);  // NULL is the empty text
void rope_set_rope(rope_t *rope, const rope_t *source);
// Formats into the rope, then cuts the length back to the first NUL of the text.
void rope_printf(rope_t *rope, const char *format, ...) TL_PRINTF(2, 3);

// ---- Appending and inserting ----------------------------------------------

void rope_append_char(rope_t *rope, char c);
void rope_append_bytes(rope_t *rope, const void *address, uwide length);
void rope_append_string(rope_t *rope, const char *text);  // NULL is the empty text
void rope_append_rope(rope_t *rope, const rope_t *source);
void rope_append_printf(rope_t *rope, const char *format, ...) TL_PRINTF(2, 3);

void rope_prepend_char(rope_t *rope, char c);
void rope_prepend_bytes(rope_t *rope, const void *address, uwide length);
void rope_prepend_string(rope_t *rope, const char *text);  // NULL is the empty text
void rope_prepend_rope(rope_t *rope, const rope_t *source);

// Inserts `text` at `offset`; asserts "Offset is bigger than rope's length." when
// the offset passes the length.
void rope_insert_string(rope_t *rope, uwide offset, const char *text);
// Inserts `count` zero bytes at `offset`; nothing for count 0, otherwise asserts
// "Out of bounds." when the offset passes the length.
void rope_insert_zeros(rope_t *rope, uwide offset, uwide count);
// Copies `count` bytes to `offset`, first growing the rope to offset + count when
// that passes the length (bytes between the old end and the offset are undefined).
void rope_write_at(rope_t *rope, uwide offset, const void *address, uwide count);
// Copies `count` bytes to `offset` without growing; asserts "Out of bounds." when
// offset + count passes the length.
void rope_put_bytes(rope_t *rope, uwide offset, const void *address, uwide count);

// Formatting core. Writes the formatted text at `offset` of `*rope` and sets its
// length to offset + text length; when `*rope` is NULL a new rope is created and
// stored there. Asserts "Failed to get string length (got %d)." when the format
// fails and "Incorrect length." when the text changes between measuring and writing.
void rope_vprintf_at(rope_t **rope, uwide offset, const char *format, va_list args) TL_PRINTF(3, 0);

// ---- Shrinking and editing ------------------------------------------------

void rope_clear(rope_t *rope);
// Shrinks to `n` bytes when `n` is below the length.
void rope_truncate(rope_t *rope, uwide n);
// Resizes to `n` bytes keeping the prefix; new bytes are undefined.
void rope_set_length(rope_t *rope, uwide n);
// Grows by `n` undefined bytes.
void rope_extend(rope_t *rope, uwide n);
// As `rope_extend`, but false with the rope unchanged when memory is refused.
bool rope_try_extend(rope_t *rope, uwide n);
// Sets the length to that of the NUL-terminated text in the buffer.
void rope_sync_length(rope_t *rope);

// Drops the first `n` bytes; asserts "Not enough bytes." when `n` passes the length.
void rope_remove_head(rope_t *rope, uwide n);
// Removes `count` bytes at `offset`; nothing for count 0, otherwise asserts
// "Out of bounds." when offset + count passes the length.
void rope_delete(rope_t *rope, uwide offset, uwide count);
// Removes every `c` from the text up to its first NUL; when any was removed the
// length becomes the text's length.
void rope_remove_char(rope_t *rope, char c);
// Remove every trailing `c`, or leading / trailing blanks (space and tab).
void rope_strip_trailing_char(rope_t *rope, char c);
void rope_strip_leading_blanks(rope_t *rope);
void rope_strip_trailing_blanks(rope_t *rope);
// Replaces the first occurrence of `old_text` in the text by `new_text`; returns
// whether one was found. An empty `old_text` matches at the start.
bool rope_replace(rope_t *rope, const char *old_text, const char *new_text);
// Replaces each " & ' < > by its XML entity, in place; entities are not re-escaped.
void rope_escape_xml(rope_t *rope);
// Overwrites every byte with 0, keeping the length.
void rope_zero(rope_t *rope);

// ---- Reading and comparing ------------------------------------------------
// The returned pointers belong to the rope and stay valid until it changes length.

uint8_t *rope_get_data(rope_t *rope);
const uint8_t *rope_get_data(const rope_t *rope);
char *rope_get_string(rope_t *rope);
const char *rope_get_string(const rope_t *rope);
uint8_t *rope_get_end(rope_t *rope);  // buffer + length
const uint8_t *rope_get_end(const rope_t *rope);
uwide rope_get_length(const rope_t *rope);
bool rope_is_empty(const rope_t *rope);
// Byte at `index`; asserts "Index is too large." unless it is below the length.
uint8_t rope_get_byte(const rope_t *rope, uwide index);
// True when a zero byte lies within the length.
bool rope_has_nul(const rope_t *rope);

// Equal lengths and bytes; `ignore_case` compares after mapping a-z to A-Z.
bool rope_equal(const rope_t *a, const rope_t *b, bool ignore_case);
bool rope_equal_bytes(const rope_t *rope, const void *address, uwide length);
bool rope_equal_string(const rope_t *rope, const char *text);
// Unsigned byte order, the shorter first on a common prefix: -1, 0 or 1.
int rope_compare(const rope_t *a, const rope_t *b);

// Index of an occurrence, or -1. Char searches cover every byte within the length.
int64_t rope_find_char(const rope_t *rope, char c);
// First `c` at or after `position`; -1 when the position is at or past the length.
int64_t rope_find_char_from(const rope_t *rope, uwide position, char c);
int64_t rope_find_last_char(const rope_t *rope, char c);
// First occurrence of `text` in the rope's text up to its first NUL ("" gives 0).
int64_t rope_find_string(const rope_t *rope, const char *text);
// Last occurrence of `text` among all bytes of the rope ("" gives the length).
int64_t rope_find_last_string(const rope_t *rope, const char *text);
// True when `text` occurs in the rope's text; the empty text always does.
bool rope_contains(const rope_t *rope, const char *text);

// Object-table dump routine of the "rope" type: appends three blanks, a double
// quote, the printable characters among the first 65 bytes, a double quote, a full
// stop and a newline to the assertion-style text buffer `text`.
void rope_dump(const void *rope, char *text);
