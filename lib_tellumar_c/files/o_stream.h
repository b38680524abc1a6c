// Output streams: a fan-out point for text and bytes that is tied to no device.
//
// Everything written to a stream goes, optionally through one buffer, to every
// attached sink in order of attachment. A sink is a write callback, an optional
// flush callback and a context; ready-made sinks write to a `file_t` or append to
// a rope. The stream counts every byte written through it.
//
// Concurrency: a stream may be used from several threads. Every write, flush,
// attach, detach and query takes the stream's mutex ("output stream mutex") for
// its whole duration, so the bytes of one call reach the sinks together and in
// order. Sink callbacks run with that mutex held and must not use the same stream
// (the mutex is not recursive; relocking is fatal). Formatting runs outside it.
//
// Misuse is an assertion of module "o_stream". No operation returns an error.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct file_t;
struct rope_t;
struct tl_mutex_t;

constexpr uint32_t O_STREAM_MAGIC1 = 0x704DD72D;
constexpr uint32_t O_STREAM_MAGIC2 = 0xE70CFD2F;

// Sink callbacks: deliver `length` bytes at `data` / push delivered bytes onward.
typedef void (*os_write_t)(void *context, const void *data, uint64_t length);
typedef void (*os_flush_t)(void *context);

// One attached sink (an element of `o_stream_t::sinks`).
struct os_sink_t {
    void *context;
    os_write_t write;
    os_flush_t flush;  // may be NULL
};

// "o stream" in the object-type registry. Fields belong to this module.
struct o_stream_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // "output stream mutex"
    uint64_t count;     // bytes written since creation, buffered or not
    uint8_t *buffer;    // NULL while unbuffered
    uint64_t capacity;  // buffer size
    uint64_t fill;      // bytes waiting in the buffer
    array_t *sinks;     // os_sink_t, in order of attachment
    uint32_t magic2;
};

// ---- The object -------------------------------------------------------------

// A new unbuffered stream without sinks; the caller destroys it.
o_stream_t *o_stream_create();
// Frees the sinks list, the buffer, the mutex and the record. Buffered bytes are
// dropped, not delivered: owners flush first. REQUIRES: no other thread uses it.
void o_stream_destroy(o_stream_t *stream);
// Called when a stream is handed to a log; performs no test.
void o_stream_check(const o_stream_t *stream);

// ---- Sinks --------------------------------------------------------------------

// Appends a sink; `flush` may be NULL. A context equal to the stream asserts
// "os_att: Attempted to connect an output stream to itself." and a NULL `write`
// "os_att: Write callback is NULL." (nothing attached then).
void os_att(o_stream_t *stream, void *context, os_write_t write, os_flush_t flush);
// Appends a sink that writes with `file_write` and flushes with `file_flush`; their
// errors are dropped, so a failing file never fails the stream. The file must stay
// open while attached.
void os_att_file(o_stream_t *stream, file_t *file);
// Appends a sink that appends the bytes to `rope` (no flush). The rope must outlive
// the attachment.
void os_att_rope(o_stream_t *stream, rope_t *rope);
// The same as `os_att_rope` (the name other subsystems use for a rope sink).
void os_att_stream(o_stream_t *stream, rope_t *rope);
// Moves what the rope sink `rope` collected into the empty `destination` and empties
// `rope`. Asserts "os_get_rope_data: Rope is not attached to output stream!" unless
// `rope` is a sink's context, and "os_get_rope_data: Dest rope isn't empty!".
void os_get_rope_data(o_stream_t *stream, rope_t *rope, rope_t *destination);
// True when some sink has this context.
bool os_is_attached(o_stream_t *stream, const void *context);
// Removes the first sink with this context (its bytes in the buffer stay for the
// others); none asserts "os_det: Argument object is not attached.".
void os_det(o_stream_t *stream, const void *context);

// Makes the stream buffered with a buffer of `capacity` bytes, for good. A buffered
// stream asserts "os_buf: Arg is already buffered.".
void os_buf(o_stream_t *stream, uint64_t capacity);

// ---- Writing --------------------------------------------------------------------
// Buffered: bytes that fit join the buffer; otherwise the buffer is delivered first,
// then the bytes are buffered when they fit the capacity or else delivered at once.
// `data` may be NULL only with length 0 (else asserts "o_stream_write: Data is NULL.").

void o_stream_write(o_stream_t *stream, const void *data, uint64_t length);
// The text without its NUL; with a LF after it (one call, two writes).
void o_stream_write_string(o_stream_t *stream, const char *text);
void o_stream_write_line(o_stream_t *stream, const char *text);
// The value as 4 bytes, most significant first.
void o_stream_write_be32(o_stream_t *stream, uint32_t value);
// Formats `format` with the one argument `text` and writes the result (and a LF).
void o_stream_write_fmt_str(o_stream_t *stream, const char *format, const char *text);
void o_stream_write_fmt_str_line(o_stream_t *stream, const char *format, const char *text);
// Formats with the C library's rules (outside the mutex; up to 1 KiB on the stack,
// longer texts on the heap) and writes the text up to its first NUL. A format that
// fails asserts "Failed to get buffer size." and writes nothing.
void o_stream_printf(o_stream_t *stream, const char *format, ...) TL_PRINTF(2, 3);
void o_stream_vprintf(o_stream_t *stream, const char *format, va_list args) TL_PRINTF(2, 0);

// Delivers the buffered bytes, then calls every sink's flush callback in order.
void o_stream_flush(o_stream_t *stream);
// Total bytes written through the stream.
uint64_t o_stream_get_count(o_stream_t *stream);
