// Operations on std::string: printf into a string, separated lists, quoting.
// All are safe from any thread; results are new strings owned by the caller.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "base/tl_types.h"

namespace tl::string {

// The formatted text. A formatting failure asserts "Failed to get string length
// (got %d).".
std::string format(const char *format, ...) TL_PRINTF(1, 2);
std::string vformat(const char *format, va_list args) TL_PRINTF(1, 0);

// Appends `separator` when `text` is not empty, then `piece`.
void append_separated(std::string &text, std::string_view piece, std::string_view separator);

// `text` in double quotes, with a backslash before every double quote and backslash.
std::string quote(std::string_view text);
// Inverse of `quote`: a text shorter than two characters or not starting with a
// double quote comes back unchanged; otherwise the characters up to the first
// unescaped double quote (or the end), a backslash taking the next character
// literally; what follows the closing quote is dropped. A lone backslash at the very
// end is kept.
std::string unquote(std::string_view text);

}  // namespace tl::string
