// Assertions: how every broken invariant of the library is reported.
//
// `as_fail` builds a report (message, source module, function, line) of at most
// 16 KB and hands it to the installed handler. The default handler prints the
// report to stderr and aborts. Assertions never become error returns.
#pragma once

#include <cstdarg>

#include "base/tl_types.h"

// Size of an assertion report buffer, terminator included.
constexpr size_t AS_REPORT_SIZE = 16384;

// Receives the finished report; the default and the library's handlers end the process.
typedef int (*as_handler_t)(const char *report);

// Builds the report and calls the handler; returns the handler's result if it returns.
// `file` is the reporting module's source name ("errstack"), `func` is usually "".
int as_fail(const char *file, const char *func, int line, const char *format, ...) TL_PRINTF(4, 5);

// Installs `handler`; NULL restores the default handler. Not synchronised: set it
// during start-up, before other threads run library code.
void as_set_handler(as_handler_t handler);
as_handler_t as_get_handler();

// Clears the in-assertion flag; a handler that ends the process calls it first.
void as_reset_recursion();

// Appends formatted text to a report buffer of AS_REPORT_SIZE bytes (NUL-terminated
// on entry; one without a terminator counts as full). Each piece is cut to 1,023
// characters; only printable ASCII and newline are kept; a full buffer ends with the
// truncation note and takes nothing more. Writes never leave the buffer.
void as_append_printf(char *buffer, const char *format, ...) TL_PRINTF(2, 3);
void as_vappend(char *buffer, const char *format, va_list args) TL_PRINTF(2, 0);

// Writes the report and the abort notice to stderr, then aborts.
[[noreturn]] int as_default_handler(const char *report);

// Reports a broken invariant unless `cond` holds. Each source file names its module
// with `static constexpr const char *AS_MODULE = "name";` before using it.
#define TL_ASSERT(cond, ...)                                   \
    do {                                                       \
        if (!(cond)) [[unlikely]]                              \
            as_fail(AS_MODULE, "", __LINE__, __VA_ARGS__);     \
    } while (0)

// Reports unconditionally (switch defaults, impossible states).
#define TL_FAIL(...) as_fail(AS_MODULE, "", __LINE__, __VA_ARGS__)
