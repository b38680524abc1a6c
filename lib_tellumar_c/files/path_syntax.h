// Path syntax of this platform: the one place that decides the separator and the
// root. Every module that builds or takes apart path texts uses these names.
//
// POSIX form of the library's path rules:
//   - the separator is '/', and there is no alternate separator ('\' is an
//     ordinary name character);
//   - the root of an absolute path is "/" (the counterpart of a drive root
//     "<letter>:\"); a text starting with '/' is absolute;
//   - a directory text ends with '/';
//   - a network path ("UNC") is written "//server/share/...";
//   - file names compare exactly (case-sensitive);
//   - path texts are limited to PATH_LENGTH_MAX - 1 characters; a longer path is
//     an error of the system call that gets it, never cut.
//
// Pure constants and inline tests; safe from any thread.
#pragma once

#include "base/tl_types.h"

constexpr char PATH_SEPARATOR = '/';
constexpr const char *PATH_SEPARATOR_TEXT = "/";

// The root directory text and its length.
constexpr const char *PATH_ROOT = "/";
constexpr uwide PATH_ROOT_LENGTH = 1;

// PATH_MAX of Linux, terminator included.
constexpr uwide PATH_LENGTH_MAX = 4096;

inline bool path_is_separator(char c) { return c == PATH_SEPARATOR; }

// True when the `length` bytes at `text` start with the root.
inline bool path_has_root(const char *text, uwide length) {
    return text != nullptr && length >= PATH_ROOT_LENGTH && text[0] == PATH_SEPARATOR;
}
