/*
 * Checks the pattern chunklet matcher, which recognises a chunklet made of one repeated byte from
 * its digest and returns that byte spread over a 32-bit word. The tests create a matcher for one
 * length and one signature type, then give it a digest together with the data and compare both the
 * result and the word. The digest usually comes from the data itself, but the collision test pairs
 * a pattern's digest with other data to show what the verify flag changes. The last test damages
 * copies of a matcher and expects an assertion at each check strength that covers the damage.
 */
#include "chunking/sq_pattern_chunklet.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errstack.h"
#include "hash/signature.h"
#include "support/assert_capture.h"

namespace sq_pattern_chunklet_test {

namespace {

class PatternChunkletTest : public testing::Test {
protected:
    // The error stack is state of the whole process, so it is set up only if an earlier test has
    // not done so.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

std::vector<uint8_t> digest_of(int type, const std::vector<uint8_t> &data) {
    sg_instance *signature = sg_create(type);
    // The width comes from the instance, so the buffer fits whichever signature type is asked for.
    std::vector<uint8_t> digest(sg_width(signature));
    sg_digest_buffer(signature, data.data(), data.size(), digest.data());
    sg_destroy(signature);
    return digest;
}

struct Outcome {
    bool matched;
    uint32_t word;
};

Outcome match(const sq_pattern_chunklet_matcher *matcher, int type, const std::vector<uint8_t> &data, bool verify) {
    const std::vector<uint8_t> digest = digest_of(type, data);
    // The word starts as a value that no repeated byte can give, so a matcher that leaves it
    // unwritten fails the comparisons.
    Outcome outcome{false, 0xDEADBEEF};
    outcome.matched = sq_pattern_chunklet_matcher_match(matcher, digest.data(), digest.size(), data.data(),
                                                        data.size(), verify, &outcome.word);
    return outcome;
}

}  // namespace

TEST_F(PatternChunkletTest, ZeroRunOfTheMatcherLengthMatches) {
    sq_pattern_chunklet_matcher *matcher = sq_pattern_chunklet_matcher_create(16384, SG_MD5);
    EXPECT_EQ(matcher->hash_width, 16u);
    for (bool verify : {false, true}) {
        Outcome full = match(matcher, SG_MD5, std::vector<uint8_t>(16384, 0), verify);
        EXPECT_TRUE(full.matched);
        EXPECT_EQ(full.word, 0u);
        // One byte short of the matcher's length is already a miss. The word is 0 here as well as
        // for the zero pattern, so only the return value tells the two apart.
        Outcome short_run = match(matcher, SG_MD5, std::vector<uint8_t>(16383, 0), verify);
        EXPECT_FALSE(short_run.matched);
        EXPECT_EQ(short_run.word, 0u);
    }
    sq_pattern_chunklet_matcher_destroy(matcher);
}

TEST_F(PatternChunkletTest, EveryValueGivesItsPatternWord) {
    sq_pattern_chunklet_matcher *matcher = sq_pattern_chunklet_matcher_create(100, SG_SHA1);
    // The counter is wider than a byte; a uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (unsigned v = 0; v <= 255; ++v) {
        Outcome outcome = match(matcher, SG_SHA1, std::vector<uint8_t>(100, static_cast<uint8_t>(v)), true);
        ASSERT_TRUE(outcome.matched) << v;
        // The multiplication copies the byte into all four positions: 0x41 gives 0x41414141, and
        // 0xFF gives 0xFFFFFFFF without overflow.
        EXPECT_EQ(outcome.word, v * 0x01010101u) << v;
    }
    std::vector<uint8_t> mixed(100, 0x41);
    // Only the last byte differs, so a comparison of the first byte alone would still accept this
    // data.
    mixed[99] = 0x42;
    EXPECT_FALSE(match(matcher, SG_SHA1, mixed, false).matched);  // digest not in the table
    sq_pattern_chunklet_matcher_destroy(matcher);
}

TEST_F(PatternChunkletTest, VerifyFlagDecidesHowCollisionsAreChecked) {
    // A digest that collides with the pattern 0x07: the matcher sees the digest of the
    // pattern chunklet together with other data.
    sq_pattern_chunklet_matcher *matcher = sq_pattern_chunklet_matcher_create(64, SG_MD5);
    const std::vector<uint8_t> digest = digest_of(SG_MD5, std::vector<uint8_t>(64, 0x07));
    struct Case {
        uint8_t first;
        uint8_t rest;
        bool verify;
        bool matched;
    };
    const Case cases[] = {
        {0x07, 0x99, false, true},   // only the first byte is compared
        {0x07, 0x99, true, false},   // every byte is compared
        {0x08, 0x07, false, false},  // first byte differs
        {0x07, 0x07, true, true},
    };
    for (const Case &c : cases) {
        // The third case, for example, becomes 0x08 followed by 63 bytes of 0x07.
        std::vector<uint8_t> data(64, c.rest);
        data[0] = c.first;
        uint32_t word = 0x12345678;
        EXPECT_EQ(sq_pattern_chunklet_matcher_match(matcher, digest.data(), digest.size(), data.data(), data.size(),
                                                    c.verify, &word),
                  c.matched);
        // The preset word must be overwritten on a miss too, with 0.
        EXPECT_EQ(word, c.matched ? 0x07070707u : 0u);
    }
    sq_pattern_chunklet_matcher_destroy(matcher);
}

TEST_F(PatternChunkletTest, EmptyChunkletNeverMatches) {
    sq_pattern_chunklet_matcher *matcher = sq_pattern_chunklet_matcher_create(0, SG_MD5);
    for (bool verify : {false, true})
        EXPECT_FALSE(match(matcher, SG_MD5, {}, verify).matched);
    sq_pattern_chunklet_matcher_destroy(matcher);
}

TEST_F(PatternChunkletTest, BrokenInvariantsAreAssertions) {
    sq_pattern_chunklet_matcher *matcher = sq_pattern_chunklet_matcher_create(32, SG_MD5);
    const std::vector<uint8_t> data(32, 0);
    // A SHA-1 digest has 20 bytes where this MD5 matcher expects 16.
    const std::vector<uint8_t> wide = digest_of(SG_SHA1, data);
    uint32_t word = 0;
    EXPECT_ASSERTION(
        sq_pattern_chunklet_matcher_match(matcher, wide.data(), wide.size(), data.data(), data.size(), true, &word),
        "Unexpected chunklet hash length.");
    EXPECT_ASSERTION(sq_pattern_chunklet_matcher_check(nullptr, TL_CHECK_LIGHT), "Chunklet pattern matcher is NULL.");
    // Damage goes into a copy that is never destroyed, so the original stays intact for the later
    // checks and for the single destroy at the end.
    sq_pattern_chunklet_matcher broken = *matcher;
    broken.magic1 = 0;
    EXPECT_ASSERTION(sq_pattern_chunklet_matcher_check(&broken, TL_CHECK_LIGHT), "Chunklet pattern matcher MAG1.");
    broken = *matcher;
    broken.magic2 = 0;
    EXPECT_ASSERTION(sq_pattern_chunklet_matcher_check(&broken, TL_CHECK_LIGHT), "Chunklet pattern matcher MAG2.");
    EXPECT_ASSERTION(sq_pattern_chunklet_matcher_check(matcher, 0), "Invalid check strength.");

    // The stronger checks look at the table.
    sq_pattern_chunklet_matcher_check(matcher, TL_CHECK_FULL);
    broken = *matcher;
    // The table was built for 16-byte hashes. The medium check accepts the changed width, and only
    // the full check finds that the table no longer agrees with it.
    broken.hash_width = 20;
    sq_pattern_chunklet_matcher_check(&broken, TL_CHECK_MEDIUM);
    EXPECT_ASSERTION(sq_pattern_chunklet_matcher_check(&broken, TL_CHECK_FULL),
                     "Chunklet pattern matcher table is invalid.");
    // The width is still wrong here, but the medium check reports the missing table.
    broken.table = nullptr;
    sq_pattern_chunklet_matcher_check(&broken, TL_CHECK_LIGHT);
    EXPECT_ASSERTION(sq_pattern_chunklet_matcher_check(&broken, TL_CHECK_MEDIUM),
                     "Chunklet pattern matcher table is NULL.");
    sq_pattern_chunklet_matcher_destroy(matcher);
}

}  // namespace sq_pattern_chunklet_test
