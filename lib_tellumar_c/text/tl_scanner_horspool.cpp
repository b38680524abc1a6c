/*
 * Searches for each needle separately with skip tables and combines the results. Creation copies
 * the needles and builds a forward and a backward table for each; a search then slides a window
 * the length of the needle and lets a single haystack byte decide how far to move it. Single-match
 * searches carry the best position from needle to needle to narrow the later searches, while the
 * search for all matches collects hits needle by needle and sorts them at the end. The two table
 * builders are also used by the trie scanner with skip tables.
 */
#include "text/tl_scanner_horspool.h"

#include <algorithm>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_scanner_horspool";

namespace {

constexpr uwide NONE = UWIDE_MAX;

// The tables are stored inline, 512 entries per needle whatever its length.
struct needle_t {
    uint8_t *bytes;  // own copy; NULL for length 0
    uwide length;
    uwide forward[256];
    uwide backward[256];
};

}  // namespace

struct tl_scanner_horspool_t {
    needle_t *needles;
    uwide count;
    uwide shortest;
    uwide longest;
};

namespace {

// First match of the needle starting in [s, e - L], or NONE.
uwide search_forward(const needle_t &n, const uint8_t *h, uwide s, uwide e) {
    // L must be at least 1, since the last byte is read below; callers deal with zero-length
    // needles first.
    const uwide L = n.length;
    // Testing e < L first keeps e - L from wrapping around.
    if (e < L || s > e - L)
        return NONE;
    const uint8_t last = n.bytes[L - 1];
    // q is the window's last byte, and its value picks the shift. For "abc" in "xxabc", q starts
    // at 2 on 'a', whose shift is 2, and at q = 4 the whole needle agrees, giving position 2.
    for (uwide q = s + L - 1; q < e; q += n.forward[h[q]]) {
        // Compare the last byte, then the rest from the end backward.
        if (h[q] == last && std::equal(n.bytes, n.bytes + L - 1, h + q - (L - 1)))
            return q - (L - 1);
    }
    return NONE;
}

// Latest match of the needle starting in [floor, p] that fits within `limit`, or NONE.
uwide search_backward(const needle_t &n, const uint8_t *h, uwide p, uwide floor, uwide limit) {
    const uwide L = n.length;
    if (limit < L)
        return NONE;
    // A start past limit - L cannot fit, and its byte may lie beyond the data.
    p = std::min(p, limit - L);
    // Here the window's first byte picks the shift. For "abc" in "abcxx" with p = 4 and limit 5, p
    // is first cut to 2; 'c' there shifts by 2, and the needle matches at 0.
    for (;;) {
        if (p < floor)
            return NONE;
        if (h[p] == n.bytes[0] && std::equal(n.bytes + 1, n.bytes + L, h + p + 1))
            return p;
        // At least 1, so the loop advances. A shift greater than p would pass the start of the
        // data and wrap around.
        const uwide back = n.backward[h[p]];
        if (back > p)
            return NONE;
        p -= back;
    }
}

uwide first_empty(const tl_scanner_horspool_t *hp) {
    for (uwide i = 0; i < hp->count; i++)
        if (hp->needles[i].length == 0)
            return i;
    return hp->count;
}

}  // namespace

void tl_scanner_skip_table_forward(uwide *table, const uint8_t *needle, uwide length) {
    std::fill(table, table + 256, std::max<uwide>(length, 1));
    // The shift lines up needle byte i with the window's last byte, and the minimum keeps the
    // nearest occurrence. For "abc", 'a' gives 2, 'b' gives 1, and 'c', already last, is raised
    // from 0 to 1; other bytes give 3.
    for (uwide i = 0; i < length; i++) {
        const uwide shift = std::max<uwide>(1, length - 1 - i);
        table[needle[i]] = std::min(table[needle[i]], shift);
    }
}

void tl_scanner_skip_table_backward(uwide *table, const uint8_t *needle, uwide length) {
    std::fill(table, table + 256, std::max<uwide>(length, 1));
    // The mirror image, measured from the first byte: for "abc", 'a' and 'b' give 1, 'c' gives 2
    // and other bytes give 3.
    for (uwide i = length; i-- > 0;) {
        const uwide shift = std::max<uwide>(1, i);
        table[needle[i]] = std::min(table[needle[i]], shift);
    }
}

tl_scanner_horspool_t *tl_scanner_horspool_create(const block_t *needles, uwide count) {
    auto *hp = static_cast<tl_scanner_horspool_t *>(mem_alloc(sizeof(tl_scanner_horspool_t)));
    hp->count = count;
    hp->needles = static_cast<needle_t *>(mem_alloc(sizeof(needle_t) * std::max<uwide>(count, 1)));
    hp->shortest = UWIDE_MAX;
    hp->longest = 0;
    for (uwide i = 0; i < count; i++) {
        needle_t &n = hp->needles[i];
        n.length = needles[i].length;
        n.bytes = nullptr;
        if (n.length != 0) {
            n.bytes = static_cast<uint8_t *>(mem_alloc(n.length));
            block_mem_copy(n.bytes, needles[i].address, n.length);
        }
        // For length 0 the builders read no needle bytes, so the NULL pointer is never followed.
        tl_scanner_skip_table_forward(n.forward, n.bytes, n.length);
        tl_scanner_skip_table_backward(n.backward, n.bytes, n.length);
        hp->shortest = std::min(hp->shortest, n.length);
        hp->longest = std::max(hp->longest, n.length);
    }
    return hp;
}

void tl_scanner_horspool_destroy(tl_scanner_horspool_t *hp) {
    for (uwide i = 0; i < hp->count; i++)
        mem_free(hp->needles[i].bytes);
    mem_free(hp->needles);
    mem_free(hp);
}

bool tl_scanner_horspool_find_one(const tl_scanner_horspool_t *hp, const block_t *haystack, uwide end, uwide start,
                                  tl_scanner_match_t *match) {
    const uwide empty = first_empty(hp);
    if (empty < hp->count) {
        *match = {start, empty};
        return true;
    }
    // `end` serves as "nothing found yet", because a non-empty needle that fits must begin before
    // it.
    uwide best = end;
    uwide best_needle = NONE;
    for (uwide i = 0; i < hp->count; i++) {
        const needle_t &n = hp->needles[i];
        if (n.length > end - start)
            continue;
        // A hit at or past the best so far cannot win: limit the search to before it.
        const uwide limit = std::min(best + n.length, end);
        const uwide hit = search_forward(n, haystack->address, start, limit);
        // The limit still admits a hit exactly at `best`; the strict comparison refuses it, so the
        // lower-numbered needle keeps a tie. With "cd" (0) and "bc" (1) in "abcd", best goes from
        // 4 to 2 to 1.
        if (hit != NONE && hit < best) {
            best = hit;
            best_needle = i;
        }
    }
    if (best_needle == NONE)
        return false;
    *match = {best, best_needle};
    return true;
}

void tl_scanner_horspool_find_all(const tl_scanner_horspool_t *hp, const block_t *haystack, uwide end, uwide start,
                                  array_t *matches) {
    for (uwide i = 0; i < hp->count; i++)
        if (hp->needles[i].length == 0) {
            tl_scanner_match_t m{start, i};
            array_append(matches, &m);
        }
    // The zero-length needles stay first; the hits, found needle by needle, are sorted.
    const uwide first_hit = array_get_length(matches);
    for (uwide i = 0; i < hp->count; i++) {
        const needle_t &n = hp->needles[i];
        if (n.length == 0 || n.length > end)
            continue;
        for (uwide from = start;;) {
            const uwide hit = search_forward(n, haystack->address, from, end);
            if (hit == NONE)
                break;
            tl_scanner_match_t m{hit, i};
            array_append(matches, &m);
            // A step of one byte keeps matches of the same needle that overlap.
            from = hit + 1;
        }
    }
    tl_scanner_sort_matches(matches, first_hit);
}

bool tl_scanner_horspool_find_one_bytes(const tl_scanner_horspool_t *hp, const uint8_t *data, uwide length,
                                        uwide start, tl_scanner_match_t *match) {
    const uwide empty = first_empty(hp);
    if (empty < hp->count) {
        *match = {start, empty};
        return true;
    }
    uwide best = NONE;
    uwide best_needle = NONE;
    for (uwide i = 0; i < hp->count; i++) {
        // Positions below the best so far cannot win, so they bound the search from below.
        const uwide floor = best == NONE ? 0 : best;
        const uwide hit = search_backward(hp->needles[i], data, start, floor, length);
        // NONE is the greatest value, so the first hit needs its own test. On a tie the earlier
        // needle stays.
        if (hit != NONE && (best == NONE || hit > best)) {
            best = hit;
            best_needle = i;
        }
    }
    if (best == NONE)
        return false;
    *match = {best, best_needle};
    return true;
}
