// Input streams: a forward-only character cursor over a source function.
//
// The source delivers the character at a position; the stream asks for each
// position once, in increasing order, and holds the fetched character however often
// it is peeked. The stream keeps position, line and column, can echo each fetched
// character to an output stream, and records up to IS_MAXMS numbered messages
// (where the stream stood when each was added). Ready-made sources read a memory
// buffer, a file or another input stream.
//
// Character reads answer 0 to 255; at the end of input the `peek` forms answer the
// end character (0 unless changed) and the `_or_end` forms answer IS_END (256).
//
// Concurrency: no lock; one thread uses a stream at a time. Misuse is an assertion
// of module "i_stream". No operation returns an error.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct file_t;
struct o_stream_t;
struct rope_t;

constexpr uint32_t I_STREAM_MAGIC1 = 0xE9B6B060;
constexpr uint32_t I_STREAM_MAGIC2 = 0x8A0014FA;

// Size of the message table; messages are numbered 1 to IS_MAXMS.
constexpr uwide IS_MAXMS = 20;

// The answer of `_or_end` reads and of a source's "C" action at the end of input.
constexpr int IS_END = 256;

// Source function: (context, action, argument 1, argument 2).
//   'C': the character at position `argument1` as 0 to 255, or IS_END.
//   'Y': a message is being added; `argument1` is its text (a `const char *`).
//   'z': a signal (`i_stream_signal`); sources with no use for it answer 0.
// Any other action is a bad action, an assertion of the source.
typedef int (*is_source_t)(void *context, char action, uwide argument1, uwide argument2);

// Where the stream stood when a message was added, and the message's text.
struct is_message_t {
    uint64_t line;
    uint64_t column;
    uint64_t position;
    rope_t *text;  // owned by the record
};

// "i stream" in the object-type registry. Fields belong to this module.
struct i_stream_t {
    uint32_t magic1;
    uint8_t attached;
    is_source_t source;
    void *context;
    uint8_t end_char;    // what `peek` answers at the end
    uint64_t limit;      // position where input ends without asking; UWIDE_MAX for none
    uint64_t position;   // characters consumed
    uint64_t line;       // from 1
    uint64_t column;     // from 1
    uint8_t held;        // a character has been fetched and not consumed
    uint8_t held_char;
    uint8_t held_end;    // the fetch found the end of input
    uint64_t message_count;  // keeps counting past the table
    uint8_t messages_disabled;
    is_message_t *messages[IS_MAXMS];  // entry i is message number i + 1
    o_stream_t *echo;    // receives each fetched character, or NULL
    uint32_t magic2;
};

// ---- The object ---------------------------------------------------------------

// A new unattached stream; the caller destroys it.
i_stream_t *i_stream_create();
// Detaches when attached, then frees the record.
void i_stream_destroy(i_stream_t *stream);

// ---- Attaching ------------------------------------------------------------------
// Attaching resets the stream: position 0, line 1, column 1, nothing held, end
// character 0, no messages, messages enabled, no echo stream. An attached stream is
// detached first. Reads of an unattached stream assert "i_stream: Stream is not
// attached." and answer as at the end.

// `source` with `context`; input ends at position `limit` (UWIDE_MAX: when the
// source says so). A NULL function asserts "is_att: Function pointer is NULL!".
void is_att(i_stream_t *stream, void *context, is_source_t source, uint64_t limit);
// Over `length` bytes at `data`, over the text without its NUL, over the rope's
// bytes. The memory must outlive the attachment and stay unchanged.
void i_stream_attach_buffer(i_stream_t *stream, const void *data, uint64_t length);
void i_stream_attach_string(i_stream_t *stream, const char *text);
void i_stream_attach_rope(i_stream_t *stream, const rope_t *rope);
// Reads the open file sequentially from its current position (no limit).
void i_stream_attach_file(i_stream_t *stream, file_t *file);
// Reads another input stream from its current character on, advancing it as this
// stream advances (no limit). `other` must outlive the attachment.
void i_stream_attach_stream(i_stream_t *stream, i_stream_t *other);
// Frees the recorded messages (unless disabled) and marks the stream unattached.
void i_stream_detach(i_stream_t *stream);

// ---- Reading --------------------------------------------------------------------

// The current character without consuming it; the end character at the end.
int i_stream_peek(i_stream_t *stream);
// The current character, or IS_END at the end.
int i_stream_peek_or_end(i_stream_t *stream);
// Consumes the current character; nothing at the end. A LF starts a new line.
void i_stream_advance(i_stream_t *stream);
// The current character (the end character at the end), then advances.
int i_stream_next(i_stream_t *stream);
// Advances, then the new current character (the end character / IS_END at the end).
int i_stream_advance_peek(i_stream_t *stream);
int i_stream_advance_peek_or_end(i_stream_t *stream);
bool i_stream_at_end(i_stream_t *stream);
// True when the current character is a blank, a tab or LF (false at the end).
bool i_stream_at_blank(i_stream_t *stream);
bool i_stream_at_blank_or_end(i_stream_t *stream);

uint64_t i_stream_get_line(const i_stream_t *stream);
uint64_t i_stream_get_column(const i_stream_t *stream);
uint64_t i_stream_get_position(const i_stream_t *stream);
uint8_t i_stream_get_end_char(const i_stream_t *stream);
// Sets the end character and returns the old one; an end already held then reads as
// the new one.
uint8_t i_stream_set_end_char(i_stream_t *stream, uint8_t end_char);

// ---- Echo -------------------------------------------------------------------------

// Connects the output stream that receives each fetched character (with "%c"). One
// already connected asserts "is_con: An output stream is already connected.".
void is_con(i_stream_t *stream, o_stream_t *echo);
// Disconnects it; a different or absent one asserts "is_dis: Output stream is not
// connected.".
void is_dis(i_stream_t *stream, o_stream_t *echo);
bool i_stream_is_connected(const i_stream_t *stream, const o_stream_t *echo);

// ---- Messages -----------------------------------------------------------------------

// Fetches the current character, tells the source (action 'Y') and counts the
// message. Messages 1 to IS_MAXMS of an enabled stream are recorded with the line,
// column and position of the current character; the result is the record's text
// (owned by the stream until detach), otherwise NULL.
rope_t *i_stream_add_message(i_stream_t *stream, const char *text);
uint64_t i_stream_get_message_count(const i_stream_t *stream);
// Message record `number` (owned by the stream until detach). Asserts, in this
// order, "is_gms: Message number is not in [1,n]." (0 or above the count),
// "is_gms: Message number is not in [1,IS_MAXMS]." and "is_gms: Messages are
// disabled."; the result is then NULL.
const is_message_t *is_gms(const i_stream_t *stream, uint64_t number);
// Disables the recording of messages (they are still counted); asserts "is_drm: At
// least one message present." once a message was added.
void is_drm(i_stream_t *stream);

// Calls the source with action 'z' and the two arguments; returns its answer.
int i_stream_signal(i_stream_t *stream, uwide argument1, uwide argument2);

// ---- Sources ------------------------------------------------------------------------

// Buffer source; `context` is the bytes. 'C' answers the byte at the position, 'Y'
// and 'z' answer 0, others assert "is_fnb: Bad action.".
int is_fnb(void *context, char action, uwide argument1, uwide argument2);
// File source; `context` is a `file_t`. 'C' reads the next byte with
// `file_read_char` (the position is not used): the byte, or IS_END at the end of
// the file or on a read error (the error is dropped). Others answer 0.
int i_stream_file_source(void *context, char action, uwide argument1, uwide argument2);
// Stream source; `context` is another `i_stream_t`. 'C' advances the other stream
// unless the position is 0, then answers IS_END at its end, else its current
// character. 'Y' adds the message to the other stream, 'z' answers 0, others assert
// "is_fni: Bad action.".
int is_fni(void *context, char action, uwide argument1, uwide argument2);

// ---- Package ------------------------------------------------------------------------

// Library start-up (answers true) and shutdown (nothing to do).
bool i_stream_initialise();
void i_stream_finalise();
