#include "base/assertion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kScratchSize = 1024;
constexpr size_t kLastIndex = AS_REPORT_SIZE - 1;  // 16,383 characters at most
constexpr char kTruncation[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
constexpr size_t kBodyLimit = kLastIndex - (sizeof kTruncation - 1);  // 16,332

as_handler_t g_handler = as_default_handler;
volatile bool g_in_assertion = false;

// Clears the in-assertion flag however the handler leaves (a test handler may throw).
struct InAssertion {
    InAssertion() { g_in_assertion = true; }
    ~InAssertion() { g_in_assertion = false; }
};

}  // namespace

void as_vappend(char *buffer, const char *format, va_list args) {
    char scratch[kScratchSize];
    vsnprintf(scratch, sizeof scratch, format, args);

    size_t used = strlen(buffer);
    if (used >= kLastIndex)
        return;
    for (const char *p = scratch; *p != '\0'; ++p) {
        char c = *p;
        if (c != '\n' && (c < 0x20 || c > 0x7E))
            continue;
        if (used >= kBodyLimit) {
            memcpy(buffer + used, kTruncation, sizeof kTruncation);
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

    as_handler_t handler = g_handler;
    if (g_in_assertion) {
        as_append_printf(report,
                         "An assertion failed during assertion failure recovery!\n"
                         "Switching over to the default assertion failure handler.\n");
        g_handler = as_default_handler;
        handler = as_default_handler;
    }
    InAssertion guard;
    return handler(report);
}

void as_set_handler(as_handler_t handler) { g_handler = handler != nullptr ? handler : as_default_handler; }

as_handler_t as_get_handler() { return g_handler; }

void as_reset_recursion() { g_in_assertion = false; }

int as_default_handler(const char *report) {
    fputs(report, stderr);
    fputs("An assertion has failed! See the messages above.\n", stderr);
    fputs("Aborting.\n", stderr);
    fflush(stderr);
    abort();
}
