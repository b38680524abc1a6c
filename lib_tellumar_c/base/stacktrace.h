// Stack traces: capture the calling thread's return addresses and resolve them to
// source file, function and line.
//
// Nothing is captured until a program calls `stacktrace_initialise` (the library's
// own start-up does not): captures before that hold no frames. Each resolved frame
// gives one line "stacktrace_dmp(%llu): %s(%s) line: %lu" (frame number from 1,
// source file, function, line). Frames whose symbol cannot be resolved are skipped,
// and so are frames without a line where the host can resolve lines at all; where it
// cannot, the module path stands for the file and the line is 0.
// Any thread may capture and print once initialised.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "low/low_log.h"

constexpr uint32_t STACKTRACE_MAX_FRAMES = 32;

struct stacktrace_t {
    uint64_t addresses[STACKTRACE_MAX_FRAMES];
    uint32_t count;
};

// Receives one formatted line (without newline).
typedef void (*stacktrace_callback_t)(void *context, const char *format, va_list args);

// Prepares the symbol service. False when already initialised or when it cannot start.
bool stacktrace_initialise();
// Releases the symbol service; false when not initialised.
bool stacktrace_finalise();

// Captures up to 32 frames of the calling thread, skipping none; count 0 when not
// initialised.
void stacktrace_capture(stacktrace_t *trace);
uint32_t stacktrace_frame_count(const stacktrace_t *trace);

// Every line to the event log at Warning and to `stream` with a newline.
void stacktrace_print(const stacktrace_t *trace, FILE *stream);
// Every line to the event log at `level`.
void stacktrace_log(const stacktrace_t *trace, log_level level);
// Every line to the event log at Debug and to `callback`.
void stacktrace_print_callback(const stacktrace_t *trace, stacktrace_callback_t callback, void *context);
