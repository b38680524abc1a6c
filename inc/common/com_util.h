// Small text functions of the daemon, its assertion, its error texts and its version.
// All functions are thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// Returns the next token of *stringp, splitting at the first character of `delim`, which is
// overwritten with NUL; *stringp moves past it, or becomes null at the end of the text.
// Consecutive delimiters give empty tokens. Returns null when *stringp is null.
char *com_strsep(char **stringp, const char *delim);

// Logs the failed assertion through the default daemon log (an ERROR banner, the function,
// file and line, and the formatted message when `format` is not null) and aborts.
[[noreturn]] void com_assert_failed(const char *file, const char *function, int line,
                                    const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Checks a condition the daemon's own code must keep; ends the process when it fails.
#define COM_ASSERT(cond, ...)                                                      \
    do {                                                                          \
        if (!(cond)) com_assert_failed(__FILE__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)

// Splits at each comma and trims white space from every item; empty items between commas
// stay, a trailing comma adds none, an empty text gives no item.
std::vector<std::string> com_split_list(const std::string &text);

// printf-style formatting into a std::string of any length ("" when formatting fails).
std::string com_vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
std::string com_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Splits `text` at the first `c`: true with the parts before and after it; false with
// before = text and after empty.
bool com_split_at(const std::string &text, char c, std::string &before, std::string &after);

// Removes leading and trailing blanks and tabs in place.
void com_trim(std::string &s);

// Text of any daemon error code: a negative code gives the XM name, an MI status from
// MI_STS_BASE to 0x21e003fe its name, anything else the system's errno text. The text stays
// valid until the calling thread's next call; callers never free it.
const char *pgn_error_text(int32_t code);

// The daemon's version, "10.0.0-4674".
const char *sfs_version_string();
