#include "text/tl_keysearch.h"

#include <algorithm>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_keysearch";

namespace {

// Walks the trie from `position` to the haystack's end at most, ranking the needles
// of every state entered; returns the number ranked.
uwide walk(uwide *matches, const uwide *const *gotos, const uwide *const *outputs, const uint8_t *haystack,
           uwide position, uwide length) {
    uwide state = 0;
    uwide ranked = 0;
    for (uwide i = position; i < length; i++) {
        state = gotos[state][haystack[i]];
        if (state == TL_KEYSEARCH_NONE)
            break;
        const uwide *list = outputs[state];
        for (uwide k = 0; k < list[0]; k++)
            matches[list[1 + k]] = ranked++;
    }
    return ranked;
}

// A zero entry would stall the search; every move is at least one byte.
uwide step(const uwide *skip, uint8_t byte) { return std::max<uwide>(1, skip[byte]); }

}  // namespace

uwide tl_keysearch_forward(uwide *matches, uwide *match_count, uwide m, const uwide *skip, const uwide *const *gotos,
                           const uwide *const *outputs, const uint8_t *haystack, uwide length) {
    *match_count = 0;
    TL_ASSERT(m != 0, "The minimum trie needle length must not be zero.");
    if (m == 0)
        return TL_KEYSEARCH_NONE;
    const auto base = reinterpret_cast<uintptr_t>(haystack);
    TL_ASSERT(base + length >= base, "Invalid haystack length.");
    if (length < m || base + length < base)
        return TL_KEYSEARCH_NONE;
    const uwide *root = gotos[0];
    // The window [start, start + m) must lie wholly inside the haystack.
    for (uwide start = 0; start <= length - m; start += step(skip, haystack[start + m - 1])) {
        if (root[haystack[start]] == TL_KEYSEARCH_NONE)
            continue;
        const uwide ranked = walk(matches, gotos, outputs, haystack, start, length);
        if (ranked != 0) {
            *match_count = ranked;
            return start;
        }
    }
    return TL_KEYSEARCH_NONE;
}

uwide tl_keysearch_backward(uwide *matches, uwide *match_count, uwide m, const uwide *skip, const uwide *const *gotos,
                            const uwide *const *outputs, const uint8_t *haystack, uwide start, uwide length) {
    *match_count = 0;
    TL_ASSERT(m != 0, "The minimum trie needle length must not be zero.");
    if (m == 0 || length < m)
        return TL_KEYSEARCH_NONE;
    uwide position = std::min(start, length - m);
    for (;;) {
        const uwide ranked = walk(matches, gotos, outputs, haystack, position, length);
        if (ranked != 0) {
            *match_count = ranked;
            return position;
        }
        const uwide back = step(skip, haystack[position]);
        if (back > position)
            return TL_KEYSEARCH_NONE;
        position -= back;
    }
}
