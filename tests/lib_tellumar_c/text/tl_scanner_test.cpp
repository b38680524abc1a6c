/*
 * Exercises the multi-needle scanner through its C interface, first on hand-worked cases and then
 * on random input. Strings are wrapped in borrowed descriptors, a scanner is built from the
 * needles, and matches come back as plain pairs of position and needle index that compare
 * directly. Expected results for random input come from brute-force model functions or, on long
 * haystacks, from the plain trie, which serves as reference for the skipping one. Every string
 * behind a descriptor has to stay alive and unchanged while a search uses it. The generators have
 * fixed seeds, so a failing round can be repeated.
 */
#include "text/tl_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "containers/array.h"
#include "support/assert_capture.h"

namespace tl_scanner_test {

namespace {

using Match = std::pair<uwide, uwide>;  // position, needle

// Needle descriptors over strings that outlive them.
std::vector<block_t> blocks_of(const std::vector<std::string> &needles) {
    std::vector<block_t> blocks;
    // An empty needle becomes a null address with size 0, so the scanner also meets descriptors
    // that point at nothing.
    for (const std::string &n : needles)
        blocks.push_back({n.empty() ? nullptr : (uint8_t *)n.data(), n.size()});
    return blocks;
}

// The descriptor borrows the text's bytes, so a temporary string passed here would leave it
// dangling after the statement.
block_t haystack_of(const std::string &text) { return {text.empty() ? nullptr : (uint8_t *)text.data(), text.size()}; }

// Tests pass braced lists whose strings die at the end of the calling statement, so later searches
// rely on the scanner not reading the needle memory again.
tl_scanner_t *make(uint32_t type, const std::vector<std::string> &needles) {
    std::vector<block_t> blocks = blocks_of(needles);
    return tl_scanner_create(type, blocks.data(), blocks.size());
}

// End comes before start, as in the C calls. The order of the matches is kept, so comparing the
// result also checks the order in which the scanner reports them.
std::vector<Match> all_of(tl_scanner_t *s, const std::string &text, uwide end, uwide start) {
    block_t h = haystack_of(text);
    array_t *found = tl_scanner_find_all(s, &h, end, start);
    std::vector<Match> out;
    for (uwide i = 0; i < array_get_length(found); i++) {
        auto *m = static_cast<tl_scanner_match_t *>(array_get(found, i));
        out.emplace_back(m->position, m->needle);
    }
    array_destroy(found);
    return out;
}

// ---- The model the back ends are checked against -------------------------

bool fits_at(const std::string &n, const std::string &text, uwide p, uwide limit) {
    // Requires p <= limit, since the unsigned subtraction would otherwise wrap and let almost any
    // needle through. With limit 3 and p 2 one byte is left, so "ab" is refused even if the text
    // goes on.
    return n.size() <= limit - p && text.compare(p, n.size(), n) == 0;
}
long first_empty(const std::vector<std::string> &needles) {
    for (size_t i = 0; i < needles.size(); i++)
        if (needles[i].empty())
            return long(i);
    return -1;
}
// An empty needle wins at once, at start, whatever else would match. Otherwise the lowest position
// wins and, at equal positions, the lowest needle index, because the needle loop is the inner one.
// When nothing fits, *m is left alone.
bool model_one(const std::vector<std::string> &needles, const std::string &text, uwide end, uwide start, Match *m) {
    if (first_empty(needles) >= 0) {
        *m = {start, first_empty(needles)};
        return true;
    }
    for (uwide p = start; p < end; p++)
        for (size_t i = 0; i < needles.size(); i++)
            if (fits_at(needles[i], text, p, end)) {
                *m = {p, i};
                return true;
            }
    return false;
}
// An empty needle is reported once, at start, ahead of the other matches, and not again at later
// positions. This holds for an empty range too, where the second loop does not run. The rest
// follow by position, then by needle index, overlaps included.
std::vector<Match> model_all(const std::vector<std::string> &needles, const std::string &text, uwide end, uwide start) {
    std::vector<Match> out;
    for (size_t i = 0; i < needles.size(); i++)
        if (needles[i].empty())
            out.emplace_back(start, i);
    for (uwide p = start; p < end; p++)
        for (size_t i = 0; i < needles.size(); i++)
            if (!needles[i].empty() && fits_at(needles[i], text, p, end))
                out.emplace_back(p, i);
    return out;
}
bool model_back(const std::vector<std::string> &needles, const std::string &text, uwide start, Match *m) {
    if (first_empty(needles) >= 0) {
        *m = {start, first_empty(needles)};
        return true;
    }
    // Counts down from start to 0 inclusive; p is tested before it is decremented, so it does not
    // wrap inside the body. start may equal the text size, hence the bound check ahead of fits_at.
    // A match only has to begin at or before start: in "abxab" a search from 3 finds "ab" at 3,
    // though it ends at 4.
    for (uwide p = start + 1; p-- > 0;)
        for (size_t i = 0; i < needles.size(); i++)
            if (p < text.size() && fits_at(needles[i], text, p, text.size())) {
                *m = {p, i};
                return true;
            }
    return false;
}

TEST(ScannerTest, ChoosesTheBackEndFromTheNeedles) {
    struct Case {
        std::vector<std::string> needles;
        uint32_t type;
    };
    // Needle count and shortest needle separate these cases. A single needle of two bytes gets
    // Horspool, a shorter one the linear search. Several needles get the skipping trie if they all
    // have at least two bytes, and the plain trie if one is shorter, as "a" is next to "abcde".
    const Case cases[] = {
        {{"ab"}, TL_SCANNER_HORSPOOL},     {{"a"}, TL_SCANNER_LINEAR},     {{""}, TL_SCANNER_LINEAR},
        {{"abcd", "ab"}, TL_SCANNER_TRIE_SKIP}, {{"a", "abcde"}, TL_SCANNER_TRIE}, {{"", "abc"}, TL_SCANNER_TRIE},
        {{"ab", "cd", "ef"}, TL_SCANNER_TRIE_SKIP},
    };
    for (const Case &c : cases) {
        tl_scanner_t *s = make(TL_SCANNER_CHOOSE, c.needles);
        EXPECT_EQ(tl_scanner_get_type(s), c.type) << c.needles.size() << " needles, first " << c.needles[0];
        tl_scanner_destroy(s);
    }
}

TEST(ScannerTest, TrieRefusesMoreThan64Needles) {
    std::vector<std::string> needles;
    // The needles are one byte long and all different, so the back end chosen for them is the
    // plain trie.
    for (int i = 0; i < 65; i++)
        needles.push_back(std::string(1, char('A' + i)));
    // The statement runs in a child process, so the parent goes on with its needle list intact.
    // Dropping one needle then leaves exactly 64, which must still be accepted.
    EXPECT_DEATH(make(TL_SCANNER_CHOOSE, needles), "Maximum support needle count exceed.");
    needles.pop_back();
    tl_scanner_t *s = make(TL_SCANNER_CHOOSE, needles);
    EXPECT_EQ(tl_scanner_get_type(s), TL_SCANNER_TRIE);
    tl_scanner_destroy(s);
}

// The listed cases hold for every back end.
TEST(ScannerTest, ListedCasesForEveryBackEnd) {
    // Relies on the back-end constants being consecutive; a back end numbered outside this range
    // would not be covered.
    for (uint32_t type = TL_SCANNER_LINEAR; type <= TL_SCANNER_TRIE_SKIP; type++) {
        SCOPED_TRACE(type);
        tl_scanner_match_t m{};
        std::string xab = "xab";
        block_t h = haystack_of(xab);
        tl_scanner_t *s = make(type, {"ab", "b"});
        ASSERT_TRUE(tl_scanner_find_one(s, &h, 3, 0, &m));
        // Both needles end at the same byte, but "ab" begins earlier, at 1, and the start position
        // decides.
        EXPECT_EQ(Match(m.position, m.needle), Match(1, 0));
        EXPECT_EQ(all_of(s, xab, 3, 0), (std::vector<Match>{{1, 0}, {2, 1}}));
        tl_scanner_destroy(s);

        std::string abc = "abc";
        h = haystack_of(abc);
        s = make(type, {"abc", "ab"});
        ASSERT_TRUE(tl_scanner_find_one(s, &h, 3, 0, &m));
        EXPECT_EQ(Match(m.position, m.needle), Match(0, 0));
        // Cut before the last byte: only the shorter needle fits.
        ASSERT_TRUE(tl_scanner_find_one(s, &h, 2, 0, &m));
        EXPECT_EQ(Match(m.position, m.needle), Match(0, 1));
        tl_scanner_destroy(s);

        std::string aaaa = "aaaa";
        s = make(type, {"aa"});
        // Matches may overlap: a search that jumped past each hit would miss position 1.
        EXPECT_EQ(all_of(s, aaaa, 4, 0), (std::vector<Match>{{0, 0}, {1, 0}, {2, 0}}));
        tl_scanner_destroy(s);

        std::string abxab = "abxab";
        s = make(type, {"ab"});
        // The byte variant searches backwards from its last position argument. From 4 it passes
        // "b" and stops at 3; from 2 it goes down to 0.
        ASSERT_TRUE(tl_scanner_find_one_bytes(s, (const uint8_t *)abxab.data(), 5, 4, &m));
        EXPECT_EQ(m.position, 3u);
        ASSERT_TRUE(tl_scanner_find_one_bytes(s, (const uint8_t *)abxab.data(), 5, 2, &m));
        EXPECT_EQ(m.position, 0u);
        // A start at the data's end reads nothing past it.
        ASSERT_TRUE(tl_scanner_find_one_bytes(s, (const uint8_t *)abxab.data(), 5, 5, &m));
        EXPECT_EQ(m.position, 3u);
        tl_scanner_destroy(s);

        std::string xxabcx = "xxabcx";
        h = haystack_of(xxabcx);
        s = make(type, {"ab", "abc"});
        ASSERT_TRUE(tl_scanner_find_one(s, &h, 6, 0, &m));
        // Here the shorter needle has index 0 and wins, whereas the longer one did with "abc"
        // listed first, so the index decides and not the length.
        EXPECT_EQ(Match(m.position, m.needle), Match(2, 0));
        EXPECT_EQ(all_of(s, xxabcx, 6, 0), (std::vector<Match>{{2, 0}, {2, 1}}));
        // The needle's first bytes lie before end, its last one beyond: not reported.
        EXPECT_FALSE(tl_scanner_find_one(s, &h, 3, 0, &m));
        // An empty range is allowed and finds nothing, although "ab" begins at 2.
        EXPECT_FALSE(tl_scanner_find_one(s, &h, 2, 2, &m));
        tl_scanner_destroy(s);
    }
}

TEST(ScannerTest, ZeroLengthNeedleMatchesAtTheStart) {
    for (uint32_t type = TL_SCANNER_LINEAR; type <= TL_SCANNER_TRIE_SKIP; type++) {
        SCOPED_TRACE(type);
        std::string text = "zzzabc";
        block_t h = haystack_of(text);
        tl_scanner_match_t m{};
        tl_scanner_t *s = make(type, {"abc", "", "zz", ""});
        ASSERT_TRUE(tl_scanner_find_one(s, &h, 6, 2, &m));
        // The empty needle with index 1 matches on the spot at 2, so "abc" at 3 is not reached,
        // and the equal needle with index 3 loses to it.
        EXPECT_EQ(Match(m.position, m.needle), Match(2, 1));
        EXPECT_EQ(all_of(s, text, 6, 0), (std::vector<Match>{{0, 1}, {0, 3}, {0, 2}, {1, 2}, {3, 0}}));
        tl_scanner_destroy(s);
    }
}

TEST(ScannerTest, HorspoolReportsOtherNeedlesWhenOneIsTooLong) {
    std::string text = "xyab";
    block_t h = haystack_of(text);
    tl_scanner_match_t m{};
    // The first needle has eight bytes and the haystack four. A search that gave up because the
    // longest needle cannot fit would miss "ab" at 2.
    tl_scanner_t *s = make(TL_SCANNER_HORSPOOL, {"abcdefgh", "ab"});
    ASSERT_TRUE(tl_scanner_find_one(s, &h, 4, 0, &m));
    EXPECT_EQ(Match(m.position, m.needle), Match(2, 1));
    EXPECT_EQ(all_of(s, text, 4, 0), (std::vector<Match>{{2, 1}}));
    tl_scanner_destroy(s);
}

TEST(ScannerTest, FindHereLooksOnlyAtTheLongestNeedlesWindow) {
    std::string text = "xabcab";
    block_t h = haystack_of(text);
    tl_scanner_match_t m{};
    tl_scanner_t *s = make(TL_SCANNER_CHOOSE, {"abc", "cab"});
    // The window at 0 is the three bytes "xab", which hold neither needle; "abc" begins one byte
    // later and must not be reported from here.
    EXPECT_FALSE(tl_scanner_find_here(s, &h, 6, 0, &m));
    ASSERT_TRUE(tl_scanner_find_here(s, &h, 6, 1, &m));
    EXPECT_EQ(Match(m.position, m.needle), Match(1, 0));
    ASSERT_TRUE(tl_scanner_find_here(s, &h, 6, 3, &m));
    EXPECT_EQ(Match(m.position, m.needle), Match(3, 1));
    // With start equal to end nothing is left to look at, which is a plain miss and not an
    // assertion.
    EXPECT_FALSE(tl_scanner_find_here(s, &h, 6, 6, &m));
    tl_scanner_destroy(s);
}

TEST(ScannerTest, MisuseAsserts) {
    std::string text = "abc";
    block_t h = haystack_of(text);
    tl_scanner_match_t m{};
    tl_scanner_t *s = make(TL_SCANNER_CHOOSE, {"ab"});
    // start equal to end is the last legal value; the next line goes one past it and asserts.
    EXPECT_FALSE(tl_scanner_find_one(s, &h, 1, 1, &m));
    EXPECT_ASSERTION(tl_scanner_find_one(s, &h, 1, 2, &m), "tl_scanner_find_one: not enough bytes to search.");
    // The message expected from the find-all and byte searches carries the find_one name, so these
    // strings change together.
    EXPECT_ASSERTION(tl_scanner_find_all(s, &h, 0, 1), "tl_scanner_find_one: not enough bytes to search.");
    EXPECT_ASSERTION(tl_scanner_find_here(s, &h, 0, 1, &m), "tl_scanner_find_here: not enough bytes to search.");
    EXPECT_ASSERTION(tl_scanner_find_one_bytes(s, h.address, 3, 4, &m),
                     "tl_scanner_find_one: not enough bytes to search.");
    EXPECT_ASSERTION(tl_scanner_find_one(s, &h, 9, 0, &m), "haystack shorter than the search end.");
    // The needle pointer is valid here, so it is the count of 0 that triggers the report.
    EXPECT_ASSERTION(tl_scanner_create(TL_SCANNER_CHOOSE, h.address ? &h : nullptr, 0),
                     "tl_scanner_create: No needles specified.");
    EXPECT_ASSERTION(tl_scanner_check(nullptr, TL_CHECK_LIGHT), "tl_scanner_check: Scanner is NULL.");
    // Damage is done to a shallow copy, so the real scanner can still be destroyed at the end. The
    // copy itself must not be destroyed, as it shares whatever the original points to.
    tl_scanner_t copy = *s;
    copy.magic2 = 0;
    EXPECT_ASSERTION(tl_scanner_check(&copy, TL_CHECK_LIGHT), "tl_scanner_check: Scanner MAG2.");
    copy.magic1 = 0;
    // Both marks are now 0 and the first one is reported, which fixes the order of the checks. It
    // also shows that reading the type runs the check.
    EXPECT_ASSERTION(tl_scanner_get_type(&copy), "tl_scanner_check: Scanner MAG1.");
    EXPECT_DEATH(make(7, {"ab"}), "Unknown scanner type for creation.");
    tl_scanner_destroy(s);
}

// Every back end agrees with a plain model on random needles and haystacks.
TEST(ScannerTest, BackEndsAgreeWithTheModel) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; round++) {
        std::vector<std::string> needles(1 + random() % 6);
        for (std::string &n : needles) {
            // Lengths are 0 to 4 in every third round and 1 to 5 otherwise, so empty needles,
            // which decide a search at once, do not hide the ordinary matches in the other rounds.
            n.resize(random() % 5 + (round % 3 == 0 ? 0 : 1));
            for (char &c : n)
                c = "abc"[random() % 3];
        }
        std::string text(random() % 40, 'a');
        for (char &c : text)
            c = "abc"[random() % 3];
        const uwide start = text.empty() ? 0 : random() % text.size();
        // Gives start <= end <= text size, both ends included. With size 10 and start 4 the
        // remainder is taken modulo 7, so end runs from 4 to 10.
        const uwide end = start + random() % (text.size() - start + 1);
        block_t h = haystack_of(text);
        for (uint32_t type = TL_SCANNER_CHOOSE; type <= TL_SCANNER_TRIE_SKIP; type++) {
            SCOPED_TRACE(testing::Message() << "round " << round << " type " << type << " text " << text);
            tl_scanner_t *s = make(type, needles);
            tl_scanner_match_t m{};
            Match expected;
            // The model would report an empty needle even in an empty range, while find_one
            // reports nothing there, so the range is tested first.
            bool want = end > start && model_one(needles, text, end, start, &expected);
            bool got = tl_scanner_find_one(s, &h, end, start, &m);
            ASSERT_EQ(got, want);
            if (want) {
                EXPECT_EQ(Match(m.position, m.needle), expected);
            }
            EXPECT_EQ(all_of(s, text, end, start), model_all(needles, text, end, start));
            // The backward search starts at end, which may be the text size, and its matches may
            // run on to the end of the text.
            want = model_back(needles, text, end, &expected);
            got = tl_scanner_find_one_bytes(s, h.address, text.size(), end, &m);
            ASSERT_EQ(got, want);
            if (want) {
                EXPECT_EQ(Match(m.position, m.needle), expected);
            }
            tl_scanner_destroy(s);
        }
    }
}

// The skipping trie finds what the plain trie finds on long haystacks: runs of candidate
// pairs that are not needles, needles planted at every alignment, one-byte needles at the
// very end, and bytes of every value.
TEST(ScannerTest, SkippingTrieAgreesWithThePlainTrieOnLongHaystacks) {
    std::mt19937 random(11);
    for (int round = 0; round < 400; round++) {
        // Small alphabets of 2 to 6 letters make near misses and overlaps frequent; every fourth
        // round uses all byte values instead.
        const int alphabet = round % 4 == 0 ? 256 : 2 + round % 5;
        const auto byte = [&] { return char(alphabet == 256 ? random() % 256 : 'a' + random() % alphabet); };
        std::vector<std::string> needles(1 + random() % 8);
        for (std::string &n : needles) {
            n.resize(1 + random() % (round % 3 == 0 ? 2 : 9));
            for (char &c : n)
                c = byte();
        }
        std::string text(random() % 3000, 'x');
        for (char &c : text)
            c = round % 2 == 0 ? byte() : char(random() % 256);
        // Plant needles (often cut short, or at the last bytes) so matches sit anywhere.
        for (int k = 0, plants = int(random() % 4); k < plants && !text.empty(); k++) {
            const std::string &n = needles[random() % needles.size()];
            // The first plant is placed so that a whole needle ends at the last byte: a needle of
            // 5 in a text of 100 goes to 95. A needle longer than the text goes to 0.
            const size_t at = k == 0 ? text.size() - std::min(text.size(), n.size()) : random() % text.size();
            text.replace(at, std::min(n.size() - (random() % 3 == 0 ? 1 : 0), text.size() - at), n);
        }
        // Taken only after the planting, since replace can lengthen or reallocate the text and
        // leave an earlier descriptor stale.
        const block_t h = haystack_of(text);
        tl_scanner_t *skipping = make(TL_SCANNER_TRIE_SKIP, needles);
        tl_scanner_t *plain = make(TL_SCANNER_TRIE, needles);
        // The last start equals the end of the text, so both tries are also compared on an empty
        // range.
        for (uwide start : {uwide{0}, uwide(text.size() / 3), uwide(text.size())}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " start " << start);
            tl_scanner_match_t a{}, b{};
            const bool found = tl_scanner_find_one(plain, &h, text.size(), start, &a);
            ASSERT_EQ(tl_scanner_find_one(skipping, &h, text.size(), start, &b), found);
            if (found) {
                EXPECT_EQ(Match(b.position, b.needle), Match(a.position, a.needle));
            }
            EXPECT_EQ(all_of(skipping, text, text.size(), start), all_of(plain, text, text.size(), start));
        }
        tl_scanner_destroy(skipping);
        tl_scanner_destroy(plain);
    }
}

// Needles of every first and second byte value are found wherever they lie in a haystack
// of other bytes, the skipping trie agreeing with the plain one.
TEST(ScannerTest, SkippingTrieFindsNeedlesOfEveryByteValue) {
    std::mt19937 random(13);
    for (int value = 0; value < 256; value++) {
        // The value is the first byte of one needle and the second byte of the other. For 0x41
        // they begin with 0x41 0xBE and 0x72 0x41. The braces list characters, so a zero byte is
        // kept as part of the needle.
        const std::vector<std::string> needles = {std::string{char(value), char(255 - value), 'q'},
                                                  std::string{char(value ^ 0x33), char(value), 'r', 's'}};
        for (const std::string &planted : needles) {
            std::string text(40 + random() % 90, 'x');
            for (char &c : text)
                c = char(random() % 256);
            // The text has at least 40 bytes and the needle at most 4, so the remainder is never
            // taken modulo 0 and the needle fits whole.
            text.replace(random() % (text.size() - planted.size()), planted.size(), planted);
            tl_scanner_t *skipping = make(TL_SCANNER_TRIE_SKIP, needles);
            tl_scanner_t *plain = make(TL_SCANNER_TRIE, needles);
            SCOPED_TRACE(testing::Message() << "value " << value);
            EXPECT_EQ(all_of(skipping, text, text.size(), 0), all_of(plain, text, text.size(), 0));
            // Agreement alone would also hold if both tries missed the planted needle, so a match
            // is demanded as well.
            EXPECT_FALSE(all_of(skipping, text, text.size(), 0).empty());
            tl_scanner_destroy(skipping);
            tl_scanner_destroy(plain);
        }
    }
}

}  // namespace

}  // namespace tl_scanner_test
