#include "base/stacktrace.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/assertion.h"
#include "base/progparam.h"
#include "platform/plat_backtrace.h"

static constexpr const char *AS_MODULE = "stacktrace";

namespace {

// Set only once the symbol service is ready, so a thread that sees it set can
// resolve; initialise and finalise are serialised by `g_setup`.
std::atomic<bool> g_initialised{false};
std::mutex g_setup;

constexpr size_t kLineSize = 1024;

// The line of frame `index`; false when the frame is skipped (no symbol, or no line
// where lines can be resolved at all).
bool frame_line(const stacktrace_t *trace, uint32_t index, char *line) {
    plat_backtrace_frame_t frame;
    if (!plat_backtrace_resolve(trace->addresses[index], &frame))
        return false;
    if (plat_backtrace_has_lines() && frame.line == 0)
        return false;
    snprintf(line, kLineSize, "stacktrace_dmp(%llu): %s(%s) line: %lu", static_cast<unsigned long long>(index) + 1,
             frame.file, frame.function, frame.line);
    return true;
}

// Calls `sink(line)` for every resolved frame. Nothing is resolved before
// initialisation; captures then hold no frames anyway.
template <typename Sink>
void for_each_line(const stacktrace_t *trace, Sink sink) {
    TL_ASSERT(trace != nullptr, "NULL input!");
    if (trace == nullptr || !g_initialised.load())
        return;
    const uint32_t count = trace->count < STACKTRACE_MAX_FRAMES ? trace->count : STACKTRACE_MAX_FRAMES;
    char line[kLineSize];
    for (uint32_t i = 0; i < count; ++i)
        if (frame_line(trace, i, line))
            sink(line);
}

// The event-log copy of a line: under the program's name, the source of the base
// library's low-level messages (none until a program names itself).
void to_event_log(log_level level, const char *line) { low_log_printf(level, progparam_program_name(), "%s", line); }

void call_callback(stacktrace_callback_t callback, void *context, const char *format, ...) TL_PRINTF(3, 4);
void call_callback(stacktrace_callback_t callback, void *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    callback(context, format, args);
    va_end(args);
}

}  // namespace

bool stacktrace_initialise() {
    std::lock_guard<std::mutex> lock(g_setup);
    if (g_initialised.load() || !plat_backtrace_initialise())
        return false;
    g_initialised.store(true);
    return true;
}

bool stacktrace_finalise() {
    std::lock_guard<std::mutex> lock(g_setup);
    return g_initialised.exchange(false);
}

void stacktrace_capture(stacktrace_t *trace) {
    if (trace == nullptr) {
        TL_FAIL("NULL input!");
        return;
    }
    trace->count = 0;
    if (g_initialised.load())
        trace->count = plat_backtrace_capture(trace->addresses, STACKTRACE_MAX_FRAMES);
}

uint32_t stacktrace_frame_count(const stacktrace_t *trace) {
    if (trace == nullptr) {
        TL_FAIL("NULL input!");
        return 0;
    }
    return trace->count;
}

void stacktrace_print(const stacktrace_t *trace, FILE *stream) {
    for_each_line(trace, [stream](const char *line) {
        to_event_log(LOG_LEVEL_WARNING, line);
        if (stream != nullptr)
            fprintf(stream, "%s\n", line);
    });
}

void stacktrace_log(const stacktrace_t *trace, log_level level) {
    for_each_line(trace, [level](const char *line) { to_event_log(level, line); });
}

void stacktrace_print_callback(const stacktrace_t *trace, stacktrace_callback_t callback, void *context) {
    for_each_line(trace, [callback, context](const char *line) {
        to_event_log(LOG_LEVEL_DEBUG, line);
        if (callback != nullptr)
            call_callback(callback, context, "%s", line);
    });
}
