/*
 * Checks compiling and matching through tl_regexp against fixed patterns, offsets and byte counts.
 * The fixture brings up the error stack and then the regexp module before each test, and its
 * helpers reduce a pattern and subject to a plain bool or a match array to a list of offset pairs.
 * Tests that need the compiled object keep it and destroy it themselves. Where one match array
 * serves several calls, a call without a result has to empty what the previous call left there.
 */
#include "base/tl_regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"

namespace tl_regexp_test {

namespace {

class RegexpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stack may still be up from an earlier test in the same process, so it is
        // initialised only when needed. The regexp module is initialised before each test and so
        // has to bear repeated calls.
        if (!es_is_initialised()) es_initialise();
        tl_regexp_initialise();
    }

    static tl_regexp_t *compile(const char *pattern, uint32_t options = 0) {
        tl_regexp_t *regexp = nullptr;
        errstack_t *error = tl_regexp_create(&regexp, pattern, options);
        // EXPECT lets the helper go on after a failure: the error text is reported, the error
        // destroyed, and the pointer returned as tl_regexp_create left it.
        EXPECT_EQ(error, nullptr) << (error != nullptr ? es_text(error, ES_STYLE_ONE_LINE) : "");
        if (error != nullptr)
            es_destroy(error);
        return regexp;
    }

    static bool matches(const char *pattern, const char *subject, bool whole, uint32_t options = 0) {
        tl_regexp_t *regexp = compile(pattern, options);
        bool result = tl_regexp_match(regexp, subject, std::strlen(subject), whole);
        tl_regexp_destroy(regexp);
        return result;
    }

    static std::vector<std::pair<int, int>> offsets(const array_t *array) {
        std::vector<std::pair<int, int>> out;
        for (uwide i = 0; i < array_get_length(array); ++i) {
            auto *m = static_cast<const tl_regexp_match_t *>(array_get(array, i));
            out.emplace_back(m->start, m->end);
        }
        return out;
    }
};

}  // namespace

TEST_F(RegexpTest, CompileErrorGivesCodeMinusOneAndTheOffset) {
    // Starts as a non-null junk pointer, so the null check below proves that a failed create
    // writes its output.
    tl_regexp_t *regexp = reinterpret_cast<tl_regexp_t *>(1);
    errstack_t *error = tl_regexp_create(&regexp, "a(b", 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(regexp, nullptr);
    EXPECT_EQ(es_get_code(error), -1);
    EXPECT_EQ(error->count, 1u);
    // The pattern is three characters long and the missing parenthesis shows only at its end,
    // hence character 3.
    EXPECT_STREQ(es_text(error, ES_STYLE_ONE_LINE), "Unable to create regexp, missing closing parenthesis at character 3");
    es_destroy(error);
}

TEST_F(RegexpTest, WholeFlagNeedsTheMatchToCoverTheSubject) {
    struct Case {
        const char *pattern;
        const char *subject;
        bool whole;
        bool expected;
    };
    // With ab* against abbbx the match covers 4 of 5 characters: enough without the whole flag,
    // too little with it. An empty subject counts as covered by an empty match.
    const Case cases[] = {
        {"^ab+$", "abbb", true, true},  {"^ab+$", "xabbb", true, false}, {"b", "abbb", false, true},
        {"b", "abbb", true, false},     {"ab*", "abbbx", true, false},   {"ab*", "abbbx", false, true},
        {"x*", "", true, true},         {"^$", "", false, true},         {"z", "abc", false, false},
        {"[0-9]{8}\\.jnl", "00000012.jnl", true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matches(c.pattern, c.subject, c.whole), c.expected) << c.pattern << " ~ " << c.subject;
}

TEST_F(RegexpTest, OnlyTheCaseOptionReachesTheMatcher) {
    EXPECT_FALSE(matches("^abc$", "ABC", true));
    EXPECT_TRUE(matches("^abc$", "ABC", true, TL_REGEXP_CASE_INSENSITIVE));
    // Other bits are dropped rather than read as matcher options.
    EXPECT_TRUE(matches("^abc$", "abc", true, 0xFFFFFFFEu));
}

TEST_F(RegexpTest, MatchesReportsTheWholeMatchThenTheGroups) {
    tl_regexp_t *regexp = compile("(a+)(x)?(b+)");
    // One pair for the whole match plus three groups.
    EXPECT_EQ(regexp->pairs, 4u);
    array_t *array = array_create(sizeof(tl_regexp_match_t));
    const char *subject = "zzaabbbq";

    tl_regexp_matches(regexp, subject, std::strlen(subject), 0, array);
    // Ends are exclusive: aa lies at 2 to 4 and bbb at 4 to 7. The optional x took no part, so its
    // pair is -1, -1 and the later group keeps its place.
    EXPECT_EQ(offsets(array), (std::vector<std::pair<int, int>>{{2, 7}, {2, 4}, {-1, -1}, {4, 7}}));

    // Asking for fewer pairs than were captured is no result, as is no match.
    tl_regexp_matches(regexp, subject, std::strlen(subject), 2, array);
    EXPECT_EQ(array_get_length(array), 0u);
    tl_regexp_matches(regexp, subject, std::strlen(subject), 4, array);
    EXPECT_EQ(array_get_length(array), 4u);
    tl_regexp_matches(regexp, "zzz", 3, 0, array);
    EXPECT_EQ(array_get_length(array), 0u);

    // The length bounds the subject: the b's beyond it are not seen.
    tl_regexp_matches(regexp, subject, 4, 0, array);
    EXPECT_EQ(array_get_length(array), 0u);

    // Offsets past 2^31 - 1 cannot be reported: no result, and the subject is not read.
    tl_regexp_matches(regexp, subject, std::strlen(subject), 0, array);
    // The array is filled just before so that its emptying can be seen. The claimed length is far
    // beyond the literal, so reading the subject would run off its end.
    tl_regexp_matches(regexp, subject, static_cast<uwide>(INT32_MAX) + 1, 0, array);
    EXPECT_EQ(array_get_length(array), 0u);

    // A match that sets only the first pairs gives only those.
    tl_regexp_t *optional = compile("a(b)?(c)?");
    tl_regexp_matches(optional, "ab", 2, 0, array);
    // The pattern has three pairs, but the unset group comes last and is left off, whereas an
    // unset group in the middle is reported as -1, -1.
    EXPECT_EQ(offsets(array), (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
    tl_regexp_destroy(optional);

    array_destroy(array);
    tl_regexp_destroy(regexp);
}

TEST_F(RegexpTest, NonCapturingGroupsStillCountAsPairs) {
    tl_regexp_t *regexp = compile("(?:a)(b)\\(");
    // The expected 4 is one for the whole match plus one for each opening parenthesis, even the
    // non-capturing and the escaped one, so pairs can exceed the groups that capture.
    EXPECT_EQ(regexp->pairs, 4u);
    tl_regexp_destroy(regexp);
}

TEST_F(RegexpTest, PatternsAndMatchesUseTheLibraryAllocator) {
    mem_bank_t *bank = mem_get_default_bank();
    uint64_t before = mem_bank_bytes_allocated(bank);
    tl_regexp_t *regexp = compile("^(a|b)*c$");
    // More than the record itself must have come from the bank, which shows that the compiled
    // pattern is allocated there too.
    EXPECT_GT(mem_bank_bytes_allocated(bank), before + sizeof(tl_regexp_t));
    uint64_t compiled = mem_bank_bytes_allocated(bank);
    array_t *array = array_create(sizeof(tl_regexp_match_t));
    for (int i = 0; i < 100; ++i) {
        tl_regexp_matches(regexp, "ababc", 5, 0, array);
        EXPECT_TRUE(tl_regexp_match(regexp, "ababc", 5, true));
    }
    array_destroy(array);
    // The array is gone by now, so equality with the earlier reading means that the 200 matching
    // calls kept no memory.
    EXPECT_EQ(mem_bank_bytes_allocated(bank), compiled);
    tl_regexp_destroy(regexp);
    EXPECT_EQ(mem_bank_bytes_allocated(bank), before);
}

TEST_F(RegexpTest, ChecksAndMisuseAssert) {
    EXPECT_ASSERTION(tl_regexp_check(nullptr), "tl_regexp_check: Regexp is NULL.");
    tl_regexp_t fake{};
    EXPECT_ASSERTION(tl_regexp_check(&fake), "tl_regexp_check: Regexp MAG1.");
    // A valid first mark lets the check go on to the second, which is still zero.
    fake.magic1 = TL_REGEXP_MAGIC1;
    EXPECT_ASSERTION(tl_regexp_check(&fake), "tl_regexp_check: Regexp MAG2.");

    tl_regexp_t *regexp = compile("a");
    // An element size of 4 differs from that of tl_regexp_match_t, which is what the call has to
    // notice before it stores anything.
    array_t *wrong = array_create(4);
    EXPECT_ASSERTION(tl_regexp_matches(regexp, "a", 1, 0, wrong),
                     "tl_regexp_matches: p_matches not an array of tl_regexp_match_t.");
    // An empty subject may come without a buffer.
    EXPECT_FALSE(tl_regexp_match(regexp, nullptr, 0, false));
    array_destroy(wrong);
    tl_regexp_destroy(regexp);
}

}  // namespace tl_regexp_test
