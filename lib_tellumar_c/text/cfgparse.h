// Line-oriented readers of the store's configuration files: read a file as text,
// attach text to an input stream, skip blanks and "#" comments, expect a keyword
// or one of two, read a "name value" line.
//
// Failures are new error stacks with code -1 that the caller owns. No lock: a
// stream belongs to the calling thread. Assertions are of module "cfgparse".
#pragma once

#include "base/tl_types.h"

struct errstack_t;
struct i_stream_t;
struct rope_t;

// Appends the whole file at `path`, read in text mode (carriage returns dropped), to
// the empty `rope`. NULL or the file package's error.
[[nodiscard]] errstack_t *cfgparse_read_file(const char *path, rope_t *rope);
// Makes the rope's bytes the stream's source. The rope must outlive the attachment
// and stay unchanged.
void cfgparse_attach_rope(i_stream_t *stream, const rope_t *rope);
// Consumes blanks, line feeds and comments (a "#" and everything up to the next line
// feed); stops before any other character (a tab included) or at the end.
void cfgparse_skip_blanks(i_stream_t *stream);
// `cfgparse_skip_blanks`, then `pa_keyword`.
[[nodiscard]] errstack_t *cfgparse_keyword(i_stream_t *stream, const char *keyword, bool no_line);
// `cfgparse_skip_blanks`, then `pa_alt2`; only the error is returned.
[[nodiscard]] errstack_t *cfgparse_alt2(i_stream_t *stream, const char *keyword1, const char *keyword2,
                                        bool no_line);
// Skips blanks and comments and empties both ropes, then reads a name (up to a
// blank, line feed or the end) and, after blanks, a value (up to the line feed,
// which stays unread, without trailing blanks and tabs). Messages "Expecting a name
// and a value." and "Expecting a value after the name on this line."; with
// `add_line` the further entry "Error on line %llu.".
[[nodiscard]] errstack_t *cfgparse_name_value(i_stream_t *stream, bool add_line, rope_t *name, rope_t *value);
