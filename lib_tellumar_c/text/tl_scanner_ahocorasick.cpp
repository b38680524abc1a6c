/*
 * Finds several needles in one pass by following haystack bytes through a byte trie, so the work
 * at a position depends on how far its bytes agree with some needle, not on how many needles there
 * are. Two scanners share the build and free routines: one walks the trie itself from position to
 * position, the other hands the trie and precomputed tables to the tl_keysearch routines. Both
 * collect hits as ranks in a `ranks_t` local to the search and then turn them into needle numbers.
 * Zero-length needles are handled apart, before a haystack byte is read.
 */
#include "text/tl_scanner_ahocorasick.h"

#include <algorithm>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "text/tl_keysearch.h"
#include "text/tl_scanner_horspool.h"

static constexpr const char *AS_MODULE = "tl_scanner_ahocorasick";

struct tl_scanner_ahocorasick_t {
    tl_scanner_trie_t trie;
};

struct tl_scanner_ahoskip_t {
    uwide m;  // shortest non-zero needle length
    uwide forward[256];
    // Per byte value, the least shift over the needles' backward tables, so no needle's possible
    // start is jumped over.
    uwide backward[256];
    tl_scanner_trie_t trie;
    tl_keysearch_pairs_t pairs;  // forward searches test byte pairs (the skip table never passes a start)
};

namespace {

// The goto entries and the tl_keysearch results use this same value, so it stands for no state, no
// rank and no position alike.
constexpr uwide NONE = TL_KEYSEARCH_NONE;

// Ranks of one search, one per needle, none until ranked.
struct ranks_t {
    // Holds the order in which a needle was met during the walk. The code here tests just whether
    // an entry is NONE.
    uwide rank[TL_SCANNER_TRIE_MAX_NEEDLES];
    ranks_t() { std::fill(rank, rank + TL_SCANNER_TRIE_MAX_NEEDLES, NONE); }
    // The lowest-numbered ranked needle.
    uwide lowest(uwide count) const {
        // The lowest number wins, not the lowest rank. With needles "abc" (0) and "ab" (1) on the
        // haystack "abc", the walk gives needle 1 rank 0 and needle 0 rank 1, yet the answer is
        // needle 0.
        for (uwide i = 0; i < count; i++)
            if (rank[i] != NONE)
                return i;
        return NONE;
    }
};

// Gives the lowest-numbered zero-length needle, or needle_count when there is none, which callers
// test for.
uwide first_empty(const tl_scanner_trie_t &trie) {
    for (uwide i = 0; i < trie.needle_count; i++)
        if (trie.needle_lengths[i] == 0)
            return i;
    return trie.needle_count;
}

// Called once per search, at its start position, because `walk` does not rank these needles.
void append_empties(const tl_scanner_trie_t &trie, uwide start, array_t *matches) {
    for (uwide i = 0; i < trie.needle_count; i++)
        if (trie.needle_lengths[i] == 0) {
            tl_scanner_match_t m{start, i};
            array_append(matches, &m);
        }
}

// Walks from `r` up to `limit`, ranking the needles of every state entered.
uwide walk(const tl_scanner_trie_t &trie, ranks_t &ranks, const uint8_t *h, uwide r, uwide limit) {
    // Outputs are read after a step has been taken, so the root's own list, where zero-length
    // needles are stored, is never ranked here.
    uwide state = 0;
    uwide ranked = 0;
    for (uwide i = r; i < limit; i++) {
        // A missing edge means that no needle goes on with this byte. There are no failure links
        // to follow: the caller starts again from the root at its next position.
        state = trie.gotos[state][h[i]];
        if (state == NONE)
            break;
        // A needle may be a prefix of another, so the walk goes on after a hit and gathers the
        // longer needles too.
        const uwide *list = trie.outputs[state];
        for (uwide k = 0; k < list[0]; k++)
            ranks.rank[list[1 + k]] = ranked++;
    }
    // Zero means that no needle matched from r and that `ranks` was left untouched.
    return ranked;
}

// First start position r >= s with a match ending before `limit`, as an offset from s; or none.
uwide trie_find_forward(const tl_scanner_trie_t &trie, ranks_t &ranks, const uint8_t *h, uwide s, uwide limit) {
    const uwide *root = trie.gotos[0];
    for (uwide r = s; r < limit; r++) {
        // One lookup drops a position whose byte begins no needle.
        if (root[h[r]] == NONE)
            continue;
        // Failed positions leave no ranks behind, so if the caller passes cleared ranks, they hold
        // exactly the needles that begin at r on return.
        if (walk(trie, ranks, h, r, limit) != 0)
            return r - s;
    }
    return NONE;
}

// Latest start position p <= start with a match fitting within `limit`, or none.
uwide trie_find_backward(const tl_scanner_trie_t &trie, ranks_t &ranks, const uint8_t *h, uwide start, uwide limit) {
    // The bound is exclusive: the decrement in the condition makes the first position min(start,
    // limit) - 1. Testing before decrementing also lets the unsigned p reach 0 and stop there.
    for (uwide p = std::min(start, limit); p-- > 0;)
        if (walk(trie, ranks, h, p, limit) != 0)
            return p;
    return NONE;
}

// Reports every ranked needle at `position` in number order and clears the ranks.
void report_ranked(const tl_scanner_trie_t &trie, ranks_t &ranks, uwide position, array_t *matches) {
    for (uwide i = 0; i < trie.needle_count; i++)
        if (ranks.rank[i] != NONE) {
            tl_scanner_match_t m{position, i};
            array_append(matches, &m);
            // find_all keeps one `ranks_t` for the whole search, so an entry left set would be
            // reported again at the next matching position.
            ranks.rank[i] = NONE;
        }
}

}  // namespace

void tl_scanner_trie_build(tl_scanner_trie_t *trie, const block_t *needles, uwide count) {
    TL_ASSERT(count <= TL_SCANNER_TRIE_MAX_NEEDLES, "Maximum support needle count exceed.");
    // Keeps needle numbers inside the fixed rank array even if execution continues past the
    // assertion.
    count = std::min(count, TL_SCANNER_TRIE_MAX_NEEDLES);
    // An upper bound, as each needle byte adds at most one state. "ab" and "ac" reserve 1 + 2 + 2
    // = 5 rows but use 4, because they share the state after 'a'.
    uwide states = 1;
    for (uwide i = 0; i < count; i++)
        states += needles[i].length;
    trie->needle_count = count;
    trie->state_count = states;
    trie->gotos = static_cast<uwide **>(mem_alloc(sizeof(uwide *) * states));
    trie->outputs = static_cast<uwide **>(mem_alloc(sizeof(uwide *) * states));
    // All rows in one allocation each: 256 goto entries, 1 + count output entries.
    auto *rows = static_cast<uwide *>(mem_alloc(sizeof(uwide) * 256 * states));
    // Each list has room for all the needles, since identical needles end in the same state.
    auto *lists = static_cast<uwide *>(mem_alloc(sizeof(uwide) * (1 + count) * states));
    // Must come before the needles are added: insertion creates a state wherever it finds NONE.
    std::fill(rows, rows + 256 * states, NONE);
    for (uwide s = 0; s < states; s++) {
        trie->gotos[s] = rows + 256 * s;
        trie->outputs[s] = lists + (1 + count) * s;
        trie->outputs[s][0] = 0;
    }
    trie->needle_lengths = static_cast<uwide *>(mem_alloc(sizeof(uwide) * std::max<uwide>(count, 1)));
    // State 0 is the root, so new states count from 1 and no goto entry leads back to the root.
    uwide next = 1;
    for (uwide i = 0; i < count; i++) {
        trie->needle_lengths[i] = needles[i].length;
        uwide state = 0;
        for (uwide k = 0; k < needles[i].length; k++) {
            // A reference, so that a newly numbered state is written into the row it is reached
            // from.
            uwide &entry = trie->gotos[state][needles[i].address[k]];
            if (entry == NONE)
                entry = next++;
            state = entry;
        }
        uwide *list = trie->outputs[state];
        // Stores behind the current count and raises it: the first needle goes to list[1], the
        // second to list[2]. A zero-length needle took no step and lands in the root's list.
        list[1 + list[0]++] = i;
    }
}

void tl_scanner_trie_free(tl_scanner_trie_t *trie) {
    // Row 0 and list 0 point at the start of the two shared blocks, so these calls release the
    // rows and lists of all states. They must run before the pointer arrays are freed.
    mem_free(trie->gotos[0]);
    mem_free(trie->outputs[0]);
    mem_free(trie->gotos);
    mem_free(trie->outputs);
    mem_free(trie->needle_lengths);
}

// ---- Type 3 ----------------------------------------------------------------

tl_scanner_ahocorasick_t *tl_scanner_ahocorasick_create(const block_t *needles, uwide count) {
    auto *ac = static_cast<tl_scanner_ahocorasick_t *>(mem_alloc(sizeof(tl_scanner_ahocorasick_t)));
    tl_scanner_trie_build(&ac->trie, needles, count);
    return ac;
}

void tl_scanner_ahocorasick_destroy(tl_scanner_ahocorasick_t *ac) {
    tl_scanner_trie_free(&ac->trie);
    mem_free(ac);
}

bool tl_scanner_ahocorasick_find_one(const tl_scanner_ahocorasick_t *ac, const block_t *haystack, uwide end,
                                     uwide start, tl_scanner_match_t *match) {
    // A zero-length needle settles the search at `start`, even when start equals end and there is
    // nothing to read.
    const uwide empty = first_empty(ac->trie);
    if (empty < ac->trie.needle_count) {
        *match = {start, empty};
        return true;
    }
    ranks_t ranks;
    const uwide r = trie_find_forward(ac->trie, ranks, haystack->address, start, end);
    if (r == NONE)
        return false;
    *match = {start + r, ranks.lowest(ac->trie.needle_count)};
    return true;
}

void tl_scanner_ahocorasick_find_all(const tl_scanner_ahocorasick_t *ac, const block_t *haystack, uwide end,
                                     uwide start, array_t *matches) {
    append_empties(ac->trie, start, matches);
    ranks_t ranks;
    for (uwide s = start; s < end;) {
        const uwide r = trie_find_forward(ac->trie, ranks, haystack->address, s, end);
        if (r == NONE)
            break;
        report_ranked(ac->trie, ranks, s + r, matches);
        // Moving one past the hit, not past the needle, keeps overlapping matches. "aa" in "aaa"
        // is found with r = 0 from s = 0, again with r = 0 from s = 1, and not from s = 2.
        s += r + 1;
    }
}

bool tl_scanner_ahocorasick_find_one_bytes(const tl_scanner_ahocorasick_t *ac, const uint8_t *data, uwide length,
                                           uwide start, tl_scanner_match_t *match) {
    const uwide empty = first_empty(ac->trie);
    if (empty < ac->trie.needle_count) {
        *match = {start, empty};
        return true;
    }
    ranks_t ranks;
    // Start positions run from `start` down, so the walk begins one above it.
    const uwide p = trie_find_backward(ac->trie, ranks, data, start + 1, length);
    if (p == NONE)
        return false;
    *match = {p, ranks.lowest(ac->trie.needle_count)};
    return true;
}

// ---- Type 4 ----------------------------------------------------------------

tl_scanner_ahoskip_t *tl_scanner_ahoskip_create(const block_t *needles, uwide count) {
    auto *as = static_cast<tl_scanner_ahoskip_t *>(mem_alloc(sizeof(tl_scanner_ahoskip_t)));
    tl_scanner_trie_build(&as->trie, needles, count);
    // The build may have lowered the count, and the tables must cover the same needles as the
    // trie.
    count = as->trie.needle_count;
    // Two minima are kept: `shortest` includes zero-length needles and sizes the skip tables,
    // while `m` leaves them out and is the length given to the key search.
    uwide shortest = UWIDE_MAX;
    uwide m = UWIDE_MAX;
    for (uwide i = 0; i < count; i++) {
        shortest = std::min(shortest, needles[i].length);
        if (needles[i].length != 0)
            m = std::min(m, needles[i].length);
    }
    // Only zero-length needles: no window ever fits; a window of 1 never matches either.
    as->m = m == UWIDE_MAX ? 1 : m;
    // Zero when there is a zero-length needle or no needle at all; the shift entries then stay at
    // 1 and the loop below ends at once.
    const uwide L = shortest == UWIDE_MAX ? 0 : shortest;
    std::fill(as->forward, as->forward + 256, std::max<uwide>(L, 1));
    std::fill(as->backward, as->backward + 256, std::max<uwide>(L, 1));
    uwide table[256];
    // Each needle's first L bytes give a table, and the tables are merged by minimum because a
    // shift must suit all needles. For "abc" and "bcde", L is 3: the backward entry of 'c' is
    // min(2, 1) = 1 and that of 'd' is min(3, 2) = 2.
    for (uwide i = 0; i < count; i++) {
        if (L == 0)
            break;
        tl_scanner_skip_table_forward(table, needles[i].address, L);
        for (int b = 0; b < 256; b++)
            as->forward[b] = std::min(as->forward[b], table[b]);
        tl_scanner_skip_table_backward(table, needles[i].address, L);
        for (int b = 0; b < 256; b++)
            as->backward[b] = std::min(as->backward[b], table[b]);
    }
    // Needs the finished trie, whose goto rows it is given.
    tl_keysearch_pairs_build(&as->pairs, as->m, as->trie.gotos);
    return as;
}

void tl_scanner_ahoskip_destroy(tl_scanner_ahoskip_t *as) {
    tl_scanner_trie_free(&as->trie);
    mem_free(as);
}

bool tl_scanner_ahoskip_find_one(const tl_scanner_ahoskip_t *as, const block_t *haystack, uwide end, uwide start,
                                 tl_scanner_match_t *match) {
    // Tested first because end - start would wrap around if end were smaller.
    if (end < start || match == nullptr)
        return false;
    const uwide empty = first_empty(as->trie);
    if (empty < as->trie.needle_count) {
        *match = {start, empty};
        return true;
    }
    ranks_t ranks;
    uwide count = 0;
    // The search is given the haystack from `start` on, so r is an offset from there and `start`
    // is added back for the match.
    const uwide r = tl_keysearch_first(ranks.rank, &count, as->m, &as->pairs, as->trie.gotos, as->trie.outputs,
                                       haystack->address + start, end - start);
    if (r == NONE)
        return false;
    *match = {start + r, ranks.lowest(as->trie.needle_count)};
    return true;
}

void tl_scanner_ahoskip_find_all(const tl_scanner_ahoskip_t *as, const block_t *haystack, uwide end, uwide start,
                                 array_t *matches) {
    if (end < start || matches == nullptr)
        return;
    append_empties(as->trie, start, matches);
    ranks_t ranks;
    uwide count = 0;
    for (uwide s = start; s < end;) {
        const uwide r = tl_keysearch_first(ranks.rank, &count, as->m, &as->pairs, as->trie.gotos,
                                           as->trie.outputs, haystack->address + s, end - s);
        if (r == NONE)
            break;
        // Reads the ranks of this hit and clears them before the next round searches the shortened
        // rest of the haystack.
        report_ranked(as->trie, ranks, s + r, matches);
        s += r + 1;
    }
}

bool tl_scanner_ahoskip_find_one_bytes(const tl_scanner_ahoskip_t *as, const uint8_t *data, uwide length, uwide start,
                                       tl_scanner_match_t *match) {
    if (length < start || match == nullptr)
        return false;
    const uwide empty = first_empty(as->trie);
    if (empty < as->trie.needle_count) {
        *match = {start, empty};
        return true;
    }
    ranks_t ranks;
    uwide count = 0;
    // Unlike the forward call, this passes the data from its beginning with `start` as a position
    // in it, so p is used as it is.
    const uwide p = tl_keysearch_backward(ranks.rank, &count, as->m, as->backward, as->trie.gotos, as->trie.outputs,
                                          data, start, length);
    if (p == NONE)
        return false;
    *match = {p, ranks.lowest(as->trie.needle_count)};
    return true;
}
