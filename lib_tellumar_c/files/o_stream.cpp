/*
 * Fans written bytes out to a list of sinks, optionally through one buffer. The writing functions
 * all end in write_locked, which counts the bytes and either buffers them or passes them to
 * deliver, which calls the sinks. Public functions take the mutex through StreamLock, while the
 * helpers marked as requiring it expect it to be held already. Buffered bytes reach the sinks when
 * a later write does not fit or on a flush, so a flush has to come before destroying the stream or
 * detaching a sink that should still get them.
 */
#include "files/o_stream.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "files/file.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "o_stream";

namespace {

// Holds the stream's mutex for a scope; unlocks also when an assertion handler
// throws out of the locked region.
class StreamLock {
public:
    explicit StreamLock(o_stream_t *stream) : mutex_(stream->mutex) { tl_mutex_lock(mutex_); }
    ~StreamLock() { tl_mutex_unlock(mutex_); }
    // A copy would unlock the same mutex a second time.
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    tl_mutex_t *mutex_;
};

// Sink of `os_att_file`. `file_write` moves at most 32 bits of length per call.
void file_sink_write(void *context, const void *data, uint64_t length) {
    auto *file = static_cast<file_t *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // A write of 5368709120 bytes goes out as a piece of 4294967295 and then one of
        // 1073741825.
        uint32_t piece = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
        int64_t written = 0;
        errstack_t *error = file_write(file, bytes, piece, &written);
        if (error != nullptr) {
            es_destroy(error);  // a failing file never fails the stream
            return;
        }
        bytes += piece;
        length -= piece;
    }
}

void file_sink_flush(void *context) {
    errstack_t *error = file_flush(static_cast<file_t *>(context));
    if (error != nullptr)
        es_destroy(error);
}

void rope_sink_write(void *context, const void *data, uint64_t length) {
    rope_append_bytes(static_cast<rope_t *>(context), data, length);
}

// Calls every sink's write callback in attachment order. REQUIRES: the mutex.
void deliver(o_stream_t *stream, const void *data, uint64_t length) {
    // Sinks never see an empty write, so flushing an empty buffer calls no write callback.
    if (length == 0)
        return;
    uwide n = array_get_length(stream->sinks);
    for (uwide i = 0; i < n; ++i) {
        auto *sink = static_cast<os_sink_t *>(array_get(stream->sinks, i));
        sink->write(sink->context, data, length);
    }
}

// The write rule of every writing operation. REQUIRES: the mutex.
void write_locked(o_stream_t *stream, const void *data, uint64_t length) {
    // Counted on acceptance, so the total includes bytes still in the buffer and bytes written
    // while no sink is attached.
    stream->count += length;
    if (stream->buffer == nullptr) {
        deliver(stream, data, length);
        return;
    }
    // Compared without fill + length, which could wrap.
    if (length <= stream->capacity - stream->fill) {
        if (length > 0)
            memcpy(stream->buffer + stream->fill, data, length);
        stream->fill += length;
        return;
    }
    // The older bytes must leave first, or the sinks would receive the data out of order.
    deliver(stream, stream->buffer, stream->fill);
    stream->fill = 0;
    if (length <= stream->capacity) {
        memcpy(stream->buffer, data, length);
        stream->fill = length;
    } else {
        deliver(stream, data, length);
    }
}

// Index of the first sink with `context`, or the sink count. REQUIRES: the mutex.
uwide find_sink(const o_stream_t *stream, const void *context) {
    // Callers compare the result with the sink count to detect a missing context, which is valid
    // only while they hold the same lock.
    uwide n = array_get_length(stream->sinks);
    for (uwide i = 0; i < n; ++i) {
        if (static_cast<const os_sink_t *>(array_get(stream->sinks, i))->context == context)
            return i;
    }
    return n;
}

// Formats `format` with the single argument `text` into a new rope of exactly the
// formatted length (a width can make it longer than both strings together).
rope_t *format_one(const char *format, const char *text) {
    // The first pass only measures and returns the length without the NUL, hence the extra byte in
    // the second pass. "%5s" with "ab" gives 5.
    int length = snprintf(nullptr, 0, format, text);
    if (length < 0) {
        TL_FAIL("Failed to get buffer size.");
        return nullptr;
    }
    rope_t *rope = rope_create_length(static_cast<uwide>(length));
    snprintf(rope_get_string(rope), static_cast<size_t>(length) + 1, format, text);
    return rope;
}

void write_formatted(o_stream_t *stream, const char *format, const char *text, bool newline) {
    rope_t *rope = format_one(format, text);
    if (rope == nullptr)
        return;
    {
        // One lock spans the text and its LF, so output from another thread cannot land between
        // them.
        StreamLock lock(stream);
        write_locked(stream, rope_get_data(rope), rope_get_length(rope));
        if (newline)
            write_locked(stream, "\n", 1);
    }
    rope_destroy(rope);
}

}  // namespace

o_stream_t *o_stream_create() {
    auto *stream = static_cast<o_stream_t *>(mem_alloc(sizeof(o_stream_t)));
    stream->magic1 = O_STREAM_MAGIC1;
    stream->mutex = tl_mutex_create("output stream mutex", false, TL_MUTEX_RANK_NONE);
    stream->count = 0;
    stream->buffer = nullptr;
    stream->capacity = 0;
    stream->fill = 0;
    stream->sinks = array_create(sizeof(os_sink_t));
    stream->magic2 = O_STREAM_MAGIC2;
    return stream;
}

void o_stream_destroy(o_stream_t *stream) {
    // Only the list goes; the files and ropes used as sink contexts are left to their owners.
    array_destroy(stream->sinks);
    if (stream->buffer != nullptr)
        mem_free(stream->buffer);  // buffered bytes are dropped
    tl_mutex_destroy(stream->mutex);
    stream->magic1 = 0;
    stream->magic2 = 0;
    mem_free(stream);
}

void o_stream_check(const o_stream_t *) {}

void os_att(o_stream_t *stream, void *context, os_write_t write, os_flush_t flush) {
    // Such a sink would make the stream write to itself while its mutex is held.
    if (context == stream) {
        TL_FAIL("os_att: Attempted to connect an output stream to itself.");
        return;
    }
    if (write == nullptr) {
        TL_FAIL("os_att: Write callback is NULL.");
        return;
    }
    os_sink_t sink{context, write, flush};
    StreamLock lock(stream);
    array_append(stream->sinks, &sink);
}

void os_att_file(o_stream_t *stream, file_t *file) { os_att(stream, file, file_sink_write, file_sink_flush); }

void os_att_rope(o_stream_t *stream, rope_t *rope) { os_att(stream, rope, rope_sink_write, nullptr); }

void os_att_stream(o_stream_t *stream, rope_t *rope) { os_att_rope(stream, rope); }

void os_get_rope_data(o_stream_t *stream, rope_t *rope, rope_t *destination) {
    // Holding the lock across copy and clear keeps a concurrent write from being appended between
    // them and then erased. Bytes still in the stream's buffer are not moved; they reach the rope
    // at a later delivery unless the stream is flushed first.
    StreamLock lock(stream);
    if (find_sink(stream, rope) == array_get_length(stream->sinks)) {
        TL_FAIL("os_get_rope_data: Rope is not attached to output stream!");
        return;
    }
    if (!rope_is_empty(destination)) {
        TL_FAIL("os_get_rope_data: Dest rope isn't empty!");
        return;
    }
    rope_set_rope(destination, rope);
    rope_clear(rope);
}

bool os_is_attached(o_stream_t *stream, const void *context) {
    StreamLock lock(stream);
    return find_sink(stream, context) < array_get_length(stream->sinks);
}

void os_det(o_stream_t *stream, const void *context) {
    StreamLock lock(stream);
    // A context attached twice needs two calls, as one call removes one entry.
    uwide i = find_sink(stream, context);
    if (i == array_get_length(stream->sinks)) {
        TL_FAIL("os_det: Argument object is not attached.");
        return;
    }
    array_remove(stream->sinks, i);
}

void os_buf(o_stream_t *stream, uint64_t capacity) {
    StreamLock lock(stream);
    if (stream->buffer != nullptr) {
        TL_FAIL("os_buf: Arg is already buffered.");
        return;
    }
    // At least one byte, so that a buffered stream never has a NULL buffer.
    stream->buffer = static_cast<uint8_t *>(mem_alloc(capacity > 0 ? capacity : 1));
    // Keeps the requested size even when it is 0. Nothing then fits the buffer, so each non-empty
    // write goes straight to the sinks.
    stream->capacity = capacity;
    stream->fill = 0;
}

void o_stream_write(o_stream_t *stream, const void *data, uint64_t length) {
    TL_ASSERT(data != nullptr || length == 0, "o_stream_write: Data is NULL.");
    // Covers the permitted NULL with length 0, and also stops a NULL with a length if the
    // assertion returns.
    if (data == nullptr)
        return;
    StreamLock lock(stream);
    write_locked(stream, data, length);
}

void o_stream_write_string(o_stream_t *stream, const char *text) { o_stream_write(stream, text, strlen(text)); }

void o_stream_write_line(o_stream_t *stream, const char *text) {
    // Locks once and uses write_locked directly; calling o_stream_write here would try to relock
    // the mutex.
    StreamLock lock(stream);
    write_locked(stream, text, strlen(text));
    write_locked(stream, "\n", 1);
}

void o_stream_write_be32(o_stream_t *stream, uint32_t value) {
    // Shifting gives the same order on every host: 0x12345678 is written as 12 34 56 78.
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    StreamLock lock(stream);
    write_locked(stream, bytes, sizeof bytes);
}

void o_stream_write_fmt_str(o_stream_t *stream, const char *format, const char *text) {
    write_formatted(stream, format, text, false);
}

void o_stream_write_fmt_str_line(o_stream_t *stream, const char *format, const char *text) {
    write_formatted(stream, format, text, true);
}

void o_stream_printf(o_stream_t *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    o_stream_vprintf(stream, format, args);
    va_end(args);
}

void o_stream_vprintf(o_stream_t *stream, const char *format, va_list args) {
    constexpr int STACK_SIZE = 1024;
    va_list measure;
    // Measuring consumes a va_list, so it works on a copy and leaves args for the real formatting
    // pass.
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        TL_FAIL("Failed to get buffer size.");
        return;
    }
    char stack_buffer[STACK_SIZE];
    char *text = stack_buffer;
    // The length excludes the NUL: 1023 characters just fit the stack buffer, while 1024 need a
    // heap block of 1025 bytes.
    if (length >= STACK_SIZE) {
        text = static_cast<char *>(mem_alloc(static_cast<uwide>(length) + 1));
        int again = vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
        if (again != length) {
            // Freed before the assertion, since a handler that throws would skip anything after
            // it.
            mem_free(text);
            TL_FAIL("Incorrect buffer size allocation.");
            return;
        }
    } else {
        vsnprintf(text, STACK_SIZE, format, args);
    }
    {
        StreamLock lock(stream);
        write_locked(stream, text, strlen(text));
    }
    if (text != stack_buffer)
        mem_free(text);
}

void o_stream_flush(o_stream_t *stream) {
    StreamLock lock(stream);
    // Waiting bytes are delivered before any flush callback runs, so that those callbacks push
    // them onward as well. An unbuffered stream goes straight to the callbacks.
    if (stream->buffer != nullptr) {
        deliver(stream, stream->buffer, stream->fill);
        stream->fill = 0;
    }
    uwide n = array_get_length(stream->sinks);
    for (uwide i = 0; i < n; ++i) {
        auto *sink = static_cast<os_sink_t *>(array_get(stream->sinks, i));
        if (sink->flush != nullptr)
            sink->flush(sink->context);
    }
}

uint64_t o_stream_get_count(o_stream_t *stream) {
    // The lock keeps the read from racing with a write that is updating the count.
    StreamLock lock(stream);
    return stream->count;
}
