// Small text functions of the daemon, its assertion, its error texts and its version.
#include "com_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "pgn_mi.h"
#include "xm.h"

// Supplies small string helpers for splitting, trimming and printf-style formatting, together with
// the text for an error code and the failure path of an assertion. com_format gathers its
// arguments and hands them to com_vformat, which does the work. The assertion path writes through
// the default logger and then ends the process. The helpers keep no data between calls, apart from
// a per-thread buffer behind the error text.
char *com_strsep(char **stringp, const char *delim) {
    if (stringp == nullptr || *stringp == nullptr) return nullptr;
    char *token = *stringp;
    char *end = token + std::strcspn(token, delim);
    if (*end != '\0') {
        *end = '\0';
        *stringp = end + 1;
    } else {
        *stringp = nullptr;
    }
    return token;
}

void com_assert_failed(const char *file, const char *function, int line, const char *format,
                       ...) {
    pgn_logger_t *log = pgn_log_default();
    pgn_log(PGN_LOG_ERROR, file, line, log, "******** An assertion failed! ********\n");
    pgn_log(PGN_LOG_ERROR, file, line, log, "*** In %s at %s:%d\n", function, file, line);
    if (format != nullptr) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        pgn_log(PGN_LOG_ERROR, file, line, log, "*** %s", text);
    }
    // Reached even when there is no default logger, because pgn_log_write returns at once for a
    // null one.
    std::abort();
}

// Items are trimmed and empty ones in the middle are kept: "a, b,,c" gives "a", "b", "" and "c",
// while an empty text gives an empty list.
std::vector<std::string> com_split_list(const std::string &text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        size_t first = start;
        size_t last = end;
        while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
        items.emplace_back(text, first, last - first);
        if (comma == std::string::npos) break;
        start = comma + 1;  // a comma at the very end ends the loop: no empty last item
    }
    return items;
}

std::string com_vformat(const char *format, va_list args) {
    char buf[1024];
    va_list again;
    // The first vsnprintf uses up args, so a second pass for long text needs its own copy, and
    // each return path must end it.
    va_copy(again, args);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        va_end(again);
        return std::string(buf, static_cast<size_t>(n));
    }
    // n excludes the terminating NUL, so a text of 1024 characters misses the buffer and needs
    // 1025 bytes here; the resize below drops the extra one.
    std::string result(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(result.data(), result.size(), format, again);
    va_end(again);
    result.resize(static_cast<size_t>(n));
    return result;
}

std::string com_format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string result = com_vformat(format, args);
    va_end(args);
    return result;
}

bool com_split_at(const std::string &text, char c, std::string &before, std::string &after) {
    size_t at = text.find(c);
    if (at == std::string::npos) {
        before = text;
        after.clear();
        return false;
    }
    // Copy first: `text` may be one of the outputs.
    std::string head = text.substr(0, at);
    std::string tail = text.substr(at + 1);
    before = std::move(head);
    after = std::move(tail);
    return true;
}

void com_trim(std::string &s) {
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    size_t last = s.find_last_not_of(" \t");
    s = s.substr(first, last - first + 1);
}

const char *pgn_error_text(int32_t code) {
    if (code < 0) return xm_error_name(code);
    // Codes inside the MI range get their MI names, and the rest from zero up are taken as errno
    // values.
    if (code >= MI_STS_BASE && code < MI_STS_ECMNMAX) return mi_status_name(code);
    thread_local char text[256];
    // GNU strerror_r returns the text, in our buffer or a static one.
    const char *msg = strerror_r(code, text, sizeof text);
    if (msg != text) {
        std::snprintf(text, sizeof text, "%s", msg);
    }
    return text;
}

const char *sfs_version_string() { return "10.0.0-4674"; }
