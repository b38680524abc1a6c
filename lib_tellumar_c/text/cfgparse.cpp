/*
 * Reads configuration text item by item from an input stream. A file is loaded into a rope and the
 * rope attached to a stream; the keyword and name-value readers then start by skipping blanks and
 * comments, so such lines may stand between items. The position is kept in the stream alone.
 */
#include "text/cfgparse.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/file.h"
#include "files/i_stream.h"
#include "text/parse.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "cfgparse";

errstack_t *cfgparse_read_file(const char *path, rope_t *rope) { return file_read_rope(path, FILE_TEXT, rope); }

void cfgparse_attach_rope(i_stream_t *stream, const rope_t *rope) { i_stream_attach_rope(stream, rope); }

void cfgparse_skip_blanks(i_stream_t *stream) {
    for (;;) {
        int c = i_stream_peek_or_end(stream);
        if (c == ' ' || c == '\n') {
            i_stream_advance(stream);
        } else if (c == '#') {
            // The comment runs up to the line feed, which the loop then consumes.
            do
                i_stream_advance(stream);
            while ((c = i_stream_peek_or_end(stream)) != '\n' && c != IS_END);
        } else {
            return;
        }
    }
}

errstack_t *cfgparse_keyword(i_stream_t *stream, const char *keyword, bool no_line) {
    cfgparse_skip_blanks(stream);
    return pa_keyword(stream, keyword, no_line);
}

errstack_t *cfgparse_alt2(i_stream_t *stream, const char *keyword1, const char *keyword2, bool no_line) {
    cfgparse_skip_blanks(stream);
    uwide index = 0;
    return pa_alt2(stream, keyword1, keyword2, no_line, &index);
}

errstack_t *cfgparse_name_value(i_stream_t *stream, bool add_line, rope_t *name, rope_t *value) {
    TL_ASSERT(name != nullptr && value != nullptr, "NULL rope.");
    cfgparse_skip_blanks(stream);
    rope_clear(name);
    rope_clear(value);
    pa_skip_white(stream);
    errstack_t *error = nullptr;
    int c = i_stream_peek_or_end(stream);
    if (c == IS_END || c == '\n') {
        error = es_create(PA_ERROR, "Expecting a name and a value.");
    } else {
        // A blank ends the name but a tab does not, so a tab between name and value would become
        // part of the name.
        for (; c != ' ' && c != '\n' && c != IS_END; c = i_stream_advance_peek_or_end(stream))
            rope_append_char(name, static_cast<char>(c));
        for (; c == ' '; c = i_stream_advance_peek_or_end(stream)) {
        }
        if (c == '\n' || c == IS_END) {
            error = es_create(PA_ERROR, "Expecting a value after the name on this line.");
        } else {
            // The value keeps inner blanks, and a "#" in it starts no comment: "size  12 kb # x"
            // gives the name "size" and the value "12 kb # x".
            for (; c != '\n' && c != IS_END; c = i_stream_advance_peek_or_end(stream))
                rope_append_char(value, static_cast<char>(c));
            rope_strip_trailing_blanks(value);
        }
    }
    // The line feed is still unread here, so the stream stands on the line at fault. After a
    // missing value, `name` keeps what was read.
    if (error != nullptr && add_line)
        es_push(error, "Error on line %llu.", static_cast<unsigned long long>(i_stream_get_line(stream)));
    return error;
}
