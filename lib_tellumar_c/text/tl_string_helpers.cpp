/*
 * Builds std::string values from printf formats, separated pieces and quoted texts. The variadic
 * format only packs its arguments and leaves the work to vformat, which measures and formats in
 * one pass on the stack and repeats into an exactly sized string when needed. quote and unquote
 * mirror each other in their use of the backslash.
 */
#include "text/tl_string_helpers.h"

#include <cstdio>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_string_helpers";

namespace tl::string {

namespace {

constexpr size_t kLocalBuffer = 1024;

}  // namespace

std::string format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

std::string vformat(const char *format, va_list args) {
    // Short texts are formatted once into stack storage; longer ones a second time.
    char local[kLocalBuffer];
    va_list second;
    // The first vsnprintf uses up args, so the copy has to be made before it; each way out must
    // end the copy.
    va_copy(second, args);
    const int length = vsnprintf(local, sizeof(local), format, args);
    if (length < 0) {
        va_end(second);
        TL_FAIL("Failed to get string length (got %d).", length);
        return std::string();
    }
    // The length excludes the terminator: 1023 characters fit, 1024 were already cut.
    if (static_cast<size_t>(length) < kLocalBuffer) {
        va_end(second);
        return std::string(local, static_cast<size_t>(length));
    }
    std::string text(static_cast<size_t>(length), '\0');
    // The terminator goes to text[length], which std::string keeps as NUL.
    const int again = vsnprintf(text.data(), static_cast<size_t>(length) + 1, format, second);
    va_end(second);
    TL_ASSERT(again == length, "Length changed on second invocation of vsnprintf().");
    if (again >= 0 && again < length)
        text.resize(static_cast<size_t>(again));
    return text;
}

void append_separated(std::string &text, std::string_view piece, std::string_view separator) {
    // Tests the text, not the number of calls, so an empty first piece brings no separator before
    // the second.
    if (!text.empty())
        text.append(separator);
    text.append(piece);
}

std::string quote(std::string_view text) {
    std::string quoted;
    // Room for the worst case, every character escaped plus the two quotes.
    quoted.reserve(text.size() * 2 + 2);
    quoted.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string unquote(std::string_view text) {
    if (text.size() < 2 || text[0] != '"')
        return std::string(text);
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 1; i < text.size(); i++) {
        const char c = text[i];
        // Only an unescaped quote gets here, as the step below skips over escaped ones.
        if (c == '"')
            break;
        // A backslash takes the next character literally; a lone one at the end stays.
        if (c == '\\' && i + 1 < text.size())
            i++;
        plain.push_back(text[i]);
    }
    return plain;
}

}  // namespace tl::string
