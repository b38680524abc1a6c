#include "base/assertion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kScratchSize = 1024;
constexpr size_t kLastIndex = AS_REPORT_SIZE - 1;  // 16,383 characters at most
constexpr char kTruncation[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
constexpr size_t kBodyLimit = kLastIndex - (sizeof kTruncation - 1);  // 16,332

// Plain process-wide values without a lock; atomics only so that an assertion on
// one thread while another is being handled is a defined race (it takes the
// recovery path), not undefined behaviour.
std::atomic<as_handler_t> g_handler{as_default_handler};
std::atomic<bool> g_in_assertion{false};

// Clears the in-assertion flag however the handler leaves (a test handler may throw).
struct InAssertion {
    InAssertion() { g_in_assertion.store(true, std::memory_order_relaxed); }
    ~InAssertion() { g_in_assertion.store(false, std::memory_order_relaxed); }
};

}  // namespace

void as_vappend(char *buffer, const char *format, va_list args) {
    char scratch[kScratchSize];
    vsnprintf(scratch, sizeof scratch, format, args);

    // A buffer without a terminator in its 16 KB counts as full rather than being over-read.
    size_t used = strnlen(buffer, AS_REPORT_SIZE);
    if (used >= kLastIndex)
        return;
    for (const char *p = scratch; *p != '\0'; ++p) {
        char c = *p;
        if (c != '\n' && (c < 0x20 || c > 0x7E))
            continue;
        if (used >= kBodyLimit) {
            // A buffer filled past the limit by other means loses its excess to the
            // note, which must end inside the buffer.
            memcpy(buffer + kBodyLimit, kTruncation, sizeof kTruncation);
            return;
        }
        buffer[used++] = c;
    }
    buffer[used] = '\0';
}

void as_append_printf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    as_vappend(buffer, format, args);
    va_end(args);
}

int as_fail(const char *file, const char *func, int line, const char *format, ...) {
    // One appended piece is at most 1,023 characters, so an empty 1,024-byte buffer holds it.
    char message[kScratchSize] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        as_vappend(message, format, args);
        va_end(args);
    }

    char report[AS_REPORT_SIZE] = "";
    // Two pieces, so a message of the full 1,023 characters keeps its line end.
    as_append_printf(report, "%s", message);
    as_append_printf(report, "\n");
    if (file != nullptr)
        as_append_printf(report, "   Filename = \"%s\".\n", file);
    as_append_printf(report, "   Function = \"%s\".\n", func != nullptr ? func : "");
    if (line != 0)
        as_append_printf(report, "   Line     = %d.\n", line);

    as_handler_t handler = g_handler.load(std::memory_order_relaxed);
    if (g_in_assertion.load(std::memory_order_relaxed)) {
        as_append_printf(report,
                         "An assertion failed during assertion failure recovery!\n"
                         "Switching over to the default assertion failure handler.\n");
        g_handler.store(as_default_handler, std::memory_order_relaxed);
        handler = as_default_handler;
    }
    InAssertion guard;
    return handler(report);
}

void as_set_handler(as_handler_t handler) {
    g_handler.store(handler != nullptr ? handler : as_default_handler, std::memory_order_relaxed);
}

as_handler_t as_get_handler() { return g_handler.load(std::memory_order_relaxed); }

void as_reset_recursion() { g_in_assertion.store(false, std::memory_order_relaxed); }

int as_default_handler(const char *report) {
    fputs(report, stderr);
    fputs("An assertion has failed! See the messages above.\n", stderr);
    fputs("Aborting.\n", stderr);
    fflush(stderr);
    abort();
}
