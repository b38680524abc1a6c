/*
 * Checks a search for two needles that moves a window over the text, using a trie to match and a
 * skip table to advance, either from the front or backward from a start position. The result is
 * the offset where a needle begins, while `ranks` and `count` receive the indices of all needles
 * found there. Both stay in the helper object between calls, so tests use a new object where old
 * results could mislead.
 */
#include "text/tl_keysearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/assert_capture.h"
#include "text/tl_scanner_ahocorasick.h"

namespace tl_keysearch_test {

namespace {

// The trie of needles ab (0) and abc (1) with the forward table of the shortest length.
struct AbTrie {
    tl_scanner_trie_t trie{};
    // Indexed by text byte. 2 is the length of the shortest needle; 'a' and 'b' occur in it, so
    // they allow a step of just 1, lest a match be jumped over.
    uwide skip[256];
    uwide ranks[2] = {TL_KEYSEARCH_NONE, TL_KEYSEARCH_NONE};
    // A value no search here produces, so a count of 0 must have been written.
    uwide count = 99;
    AbTrie() {
        block_t needles[2] = {{(uint8_t *)"ab", 2}, {(uint8_t *)"abc", 3}};
        tl_scanner_trie_build(&trie, needles, 2);
        std::fill(skip, skip + 256, 2);
        skip['a'] = skip['b'] = 1;
    }
    ~AbTrie() { tl_scanner_trie_free(&trie); }
    uwide forward(const char *text) {
        return tl_keysearch_forward(ranks, &count, 2, skip, trie.gotos, trie.outputs, (const uint8_t *)text,
                                    std::strlen(text));
    }
    uwide backward(const char *text, uwide start) {
        return tl_keysearch_backward(ranks, &count, 2, skip, trie.gotos, trie.outputs, (const uint8_t *)text, start,
                                     std::strlen(text));
    }
};

TEST(KeysearchTest, ForwardRanksEveryNeedleAtTheFirstMatchingWindow) {
    AbTrie t;
    // At offset 2 `ab` ends at 3 and `abc` at 4, both inside the text, so both indices are
    // reported.
    EXPECT_EQ(t.forward("xxabcx"), 2u);
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.ranks[0], 0u);
    EXPECT_EQ(t.ranks[1], 1u);
}

TEST(KeysearchTest, LongerNeedleMatchesPastTheWindowButNotPastTheEnd) {
    AbTrie t;
    EXPECT_EQ(t.forward("xab"), 1u);  // abc would need a byte past the end
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.ranks[0], 0u);
    EXPECT_EQ(t.ranks[1], TL_KEYSEARCH_NONE);
}

TEST(KeysearchTest, ShortHaystackOrNoMatchGivesNoneAndLeavesTheRanks) {
    AbTrie t;
    EXPECT_EQ(t.forward("a"), TL_KEYSEARCH_NONE);
    EXPECT_EQ(t.count, 0u);
    // Both letters of `ab` occur, but never side by side.
    EXPECT_EQ(t.forward("xxaxbx"), TL_KEYSEARCH_NONE);
    EXPECT_EQ(t.backward("a", 5), TL_KEYSEARCH_NONE);
    EXPECT_EQ(t.ranks[0], TL_KEYSEARCH_NONE);
    EXPECT_EQ(t.ranks[1], TL_KEYSEARCH_NONE);
}

TEST(KeysearchTest, BackwardStartsAtTheLastWindowThatFits) {
    AbTrie t;
    // Length 6 minus 2 puts the last window at 4, so a start of 100 is reduced to that. `abc`
    // would need a seventh byte.
    EXPECT_EQ(t.backward("abxxab", 100), 4u);  // begins at length - m
    EXPECT_EQ(t.count, 1u);
    AbTrie u;
    // Windows 3, 2 and 1 fail, so the match at 0 is found and the one at 4, behind the start, is
    // not.
    EXPECT_EQ(u.backward("abxxab", 3), 0u);
    AbTrie v;
    EXPECT_EQ(v.backward("xxabcx", 5), 2u);
    EXPECT_EQ(v.count, 2u);
}

TEST(KeysearchTest, ZeroMinimumLengthAsserts) {
    AbTrie t;
    EXPECT_ASSERTION(tl_keysearch_forward(t.ranks, &t.count, 0, t.skip, t.trie.gotos, t.trie.outputs,
                                          (const uint8_t *)"ab", 2),
                     "The minimum trie needle length must not be zero.");
    EXPECT_ASSERTION(tl_keysearch_backward(t.ranks, &t.count, 0, t.skip, t.trie.gotos, t.trie.outputs,
                                           (const uint8_t *)"ab", 0, 2),
                     "The minimum trie needle length must not be zero.");
}

TEST(KeysearchTest, WrappingHaystackAsserts) {
    AbTrie t;
    // Adding this length to the text's address wraps around. The assertion must come before any
    // reading, since the literal holds just two characters.
    EXPECT_ASSERTION(tl_keysearch_forward(t.ranks, &t.count, 2, t.skip, t.trie.gotos, t.trie.outputs,
                                          (const uint8_t *)"ab", UWIDE_MAX - 8),
                     "Invalid haystack length.");
}

}  // namespace

}  // namespace tl_keysearch_test
