/*
 * Turns a source callback into a cursor with one character of look-ahead. Reads go through fetch,
 * which fills the held fields; advancing clears them, so the next read asks the source for the
 * following position. A source must be attached before reading, and attaching again resets the
 * cursor, the messages and the echo. The buffer, file and nested-stream sources near the end are
 * plain callbacks that the attach functions hand to is_att.
 */
#include "files/i_stream.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_char.h"

static constexpr const char *AS_MODULE = "i_stream";

namespace {

// Reads of an unattached stream would call no source; they answer as at the end.
bool require_attached(const i_stream_t *stream) {
    if (stream->attached)
        return true;
    TL_FAIL("i_stream: Stream is not attached.");
    return false;
}

// Copying the end character into held_char lets peek return that field without testing for the
// end; held_end tells it from a real byte of the same value.
void hold_end(i_stream_t *stream) {
    stream->held_end = 1;
    stream->held_char = stream->end_char;
}

// Makes the current character (or the end) held, asking the source at most once per
// position.
void fetch(i_stream_t *stream) {
    // Sequential sources depend on this return: asked twice for one position, a file would lose a
    // byte and a nested stream would advance twice.
    if (stream->held)
        return;
    if (!require_attached(stream)) {
        hold_end(stream);
        return;  // not marked held: the next read reports again
    }
    // The limit is tested before the source is called, because is_fnb has no bounds check. A
    // 3-byte buffer is asked for positions 0, 1 and 2, and position 3 ends the input; an empty
    // buffer ends at once.
    if (stream->position == stream->limit) {
        hold_end(stream);
    } else {
        int answer = stream->source(stream->context, 'C', stream->position, 0);
        // The comparison needs the full int: IS_END is 256 and would become 0 once narrowed to a
        // byte.
        if (answer == IS_END) {
            hold_end(stream);
        } else {
            stream->held_end = 0;
            stream->held_char = static_cast<uint8_t>(answer);
            // The echo is tied to the fetch, not to consumption: a first peek triggers it, and an
            // echo connected while a character is held does not receive that character.
            if (stream->echo != nullptr)
                o_stream_printf(stream->echo, "%c", stream->held_char);
        }
    }
    // An end is held too, and advancing never releases it, so a source that has reported its end
    // is not asked for more until the next attach.
    stream->held = 1;
}

void free_messages(i_stream_t *stream) {
    // Walks the whole table instead of using message_count, which can exceed the table size.
    for (uwide i = 0; i < IS_MAXMS; ++i) {
        is_message_t *message = stream->messages[i];
        if (message == nullptr)
            continue;
        rope_destroy(message->text);
        mem_free(message);
        stream->messages[i] = nullptr;
    }
}

}  // namespace

i_stream_t *i_stream_create() {
    auto *stream = static_cast<i_stream_t *>(mem_alloc(sizeof(i_stream_t)));
    memset(stream, 0, sizeof *stream);
    stream->magic1 = I_STREAM_MAGIC1;
    stream->limit = UWIDE_MAX;
    stream->line = 1;
    stream->column = 1;
    stream->magic2 = I_STREAM_MAGIC2;
    return stream;
}

void i_stream_destroy(i_stream_t *stream) {
    if (stream->attached)
        i_stream_detach(stream);
    stream->magic1 = 0;
    stream->magic2 = 0;
    mem_free(stream);
}

void is_att(i_stream_t *stream, void *context, is_source_t source, uint64_t limit) {
    // Tested before the detach below, so a rejected call leaves the current attachment as it was.
    if (source == nullptr) {
        TL_FAIL("is_att: Function pointer is NULL!");
        return;
    }
    if (stream->attached)
        i_stream_detach(stream);  // frees the old source's messages
    stream->attached = 1;
    stream->source = source;
    stream->context = context;
    stream->end_char = 0;
    stream->limit = limit;
    stream->position = 0;
    stream->line = 1;
    stream->column = 1;
    stream->held = 0;
    stream->held_char = 0;
    stream->held_end = 0;
    stream->message_count = 0;
    stream->messages_disabled = 0;
    for (auto &message : stream->messages)
        message = nullptr;
    stream->echo = nullptr;
}

void i_stream_attach_buffer(i_stream_t *stream, const void *data, uint64_t length) {
    is_att(stream, const_cast<void *>(data), is_fnb, length);
}

void i_stream_attach_string(i_stream_t *stream, const char *text) { i_stream_attach_buffer(stream, text, strlen(text)); }

void i_stream_attach_rope(i_stream_t *stream, const rope_t *rope) {
    // Pointer and length are taken once, here; the stream does not notice if the rope grows later.
    i_stream_attach_buffer(stream, rope_get_data(rope), rope_get_length(rope));
}

void i_stream_attach_file(i_stream_t *stream, file_t *file) {
    is_att(stream, file, i_stream_file_source, UWIDE_MAX);
}

void i_stream_attach_stream(i_stream_t *stream, i_stream_t *other) { is_att(stream, other, is_fni, UWIDE_MAX); }

// Line, column, position and message count keep their last values and can still be queried
// afterwards.
void i_stream_detach(i_stream_t *stream) {
    // A disabled stream recorded nothing.
    if (!stream->messages_disabled)
        free_messages(stream);
    stream->attached = 0;
}

int i_stream_peek(i_stream_t *stream) {
    fetch(stream);
    return stream->held_char;
}

int i_stream_peek_or_end(i_stream_t *stream) {
    fetch(stream);
    return stream->held_end ? IS_END : stream->held_char;
}

void i_stream_advance(i_stream_t *stream) {
    fetch(stream);
    if (stream->held_end)
        return;
    ++stream->position;
    if (stream->held_char == '\n') {
        ++stream->line;
        stream->column = 1;
    } else {
        ++stream->column;
    }
    stream->held = 0;
}

int i_stream_next(i_stream_t *stream) {
    // Taken first because advancing drops the held character.
    int c = i_stream_peek(stream);
    i_stream_advance(stream);
    return c;
}

int i_stream_advance_peek(i_stream_t *stream) {
    i_stream_advance(stream);
    return i_stream_peek(stream);
}

int i_stream_advance_peek_or_end(i_stream_t *stream) {
    i_stream_advance(stream);
    return i_stream_peek_or_end(stream);
}

bool i_stream_at_end(i_stream_t *stream) {
    fetch(stream);
    return stream->held_end != 0;
}

bool i_stream_at_blank(i_stream_t *stream) {
    fetch(stream);
    // The end is ruled out first, since held_char then contains the end character, which may
    // itself be a blank.
    return !stream->held_end && (tl_char_is_blank(stream->held_char) || stream->held_char == '\n');
}

bool i_stream_at_blank_or_end(i_stream_t *stream) {
    fetch(stream);
    return stream->held_end || tl_char_is_blank(stream->held_char) || stream->held_char == '\n';
}

uint64_t i_stream_get_line(const i_stream_t *stream) { return stream->line; }

uint64_t i_stream_get_column(const i_stream_t *stream) { return stream->column; }

uint64_t i_stream_get_position(const i_stream_t *stream) { return stream->position; }

uint8_t i_stream_get_end_char(const i_stream_t *stream) { return stream->end_char; }

uint8_t i_stream_set_end_char(i_stream_t *stream, uint8_t end_char) {
    uint8_t old = stream->end_char;
    stream->end_char = end_char;
    if (stream->held && stream->held_end)
        stream->held_char = end_char;
    return old;
}

void is_con(i_stream_t *stream, o_stream_t *echo) {
    if (stream->echo != nullptr) {
        TL_FAIL("is_con: An output stream is already connected.");
        return;
    }
    stream->echo = echo;
}

void is_dis(i_stream_t *stream, o_stream_t *echo) {
    if (stream->echo == nullptr || stream->echo != echo) {
        TL_FAIL("is_dis: Output stream is not connected.");
        return;
    }
    stream->echo = nullptr;
}

bool i_stream_is_connected(const i_stream_t *stream, const o_stream_t *echo) {
    // Without the NULL test, a NULL argument would match a stream that has no echo.
    return echo != nullptr && stream->echo == echo;
}

rope_t *i_stream_add_message(i_stream_t *stream, const char *text) {
    fetch(stream);  // the record names the place of the next character
    if (!stream->attached)
        return nullptr;
    // The source is told even when nothing will be recorded. With is_fni this adds the message to
    // the inner stream too, under that stream's own line and column.
    stream->source(stream->context, 'Y', reinterpret_cast<uwide>(text), 0);
    ++stream->message_count;
    if (stream->messages_disabled || stream->message_count > IS_MAXMS)
        return nullptr;
    auto *message = static_cast<is_message_t *>(mem_alloc(sizeof(is_message_t)));
    message->line = stream->line;
    message->column = stream->column;
    message->position = stream->position;
    message->text = rope_create(text);
    stream->messages[stream->message_count - 1] = message;
    return message->text;
}

uint64_t i_stream_get_message_count(const i_stream_t *stream) { return stream->message_count; }

const is_message_t *is_gms(const i_stream_t *stream, uint64_t number) {
    // With 25 messages, numbers 1 to 20 pass both range tests, 21 to 25 fail the second and 26
    // fails this one.
    if (number == 0 || number > stream->message_count) {
        TL_FAIL("is_gms: Message number is not in [1,n].");
        return nullptr;
    }
    if (number > IS_MAXMS) {
        TL_FAIL("is_gms: Message number is not in [1,IS_MAXMS].");
        return nullptr;
    }
    if (stream->messages_disabled) {
        TL_FAIL("is_gms: Messages are disabled.");
        return nullptr;
    }
    return stream->messages[number - 1];
}

void is_drm(i_stream_t *stream) {
    // Detaching skips the freeing when messages are disabled, so disabling after one was recorded
    // would leak it.
    if (stream->message_count > 0) {
        TL_FAIL("is_drm: At least one message present.");
        return;
    }
    stream->messages_disabled = 1;
}

int i_stream_signal(i_stream_t *stream, uwide argument1, uwide argument2) {
    if (!require_attached(stream))
        return 0;
    return stream->source(stream->context, 'z', argument1, argument2);
}

int is_fnb(void *context, char action, uwide argument1, uwide) {
    switch (action) {
    case 'C':
        return static_cast<const uint8_t *>(context)[argument1];
    case 'Y':
    case 'z':
        return 0;
    default:
        TL_FAIL("is_fnb: Bad action.");
        return 0;
    }
}

// The file keeps its own place, so this relies on fetch asking for each position once and in
// order.
int i_stream_file_source(void *context, char action, uwide, uwide) {
    if (action != 'C')
        return 0;
    int32_t value = 0;
    errstack_t *error = file_read_char(static_cast<file_t *>(context), &value);
    if (error != nullptr) {
        es_destroy(error);  // a read error ends the input
        return IS_END;
    }
    return value < 0 ? IS_END : value;
}

int is_fni(void *context, char action, uwide argument1, uwide) {
    auto *inner = static_cast<i_stream_t *>(context);
    switch (action) {
    case 'C':
        // The inner stream moves only when the next position is requested: position 0 answers its
        // current character, position 1 first consumes that one. The inner stream therefore still
        // stands on the last character fetched through the outer one.
        if (argument1 != 0)
            i_stream_advance(inner);
        return i_stream_at_end(inner) ? IS_END : i_stream_peek(inner);
    case 'Y':
        i_stream_add_message(inner, reinterpret_cast<const char *>(argument1));
        return 0;
    case 'z':
        return 0;
    default:
        TL_FAIL("is_fni: Bad action.");
        return 0;
    }
}

bool i_stream_initialise() { return true; }

void i_stream_finalise() {}
