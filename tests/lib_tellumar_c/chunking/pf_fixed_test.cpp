/*
 * Checks the fixed-length parser through the generic chunklet_parser calls and, for bad arguments,
 * by calling pf_fixed directly. Each test creates its own parser and destroys it at the end, so a
 * length set in one test does not reach another. Refused calls are recognised by their assertion
 * text, and the parser stays usable afterwards.
 */
#include "chunking/pf_fixed.h"

#include <gtest/gtest.h>

#include <vector>

#include "chunking/chunklet_parser.h"
#include "chunking_test_support.h"
#include "support/assert_capture.h"

namespace pf_fixed_test {

namespace {

using chunking_test::cut_all;

TEST(PfFixedTest, CutsEqualLengthsAndAShortTail) {
    chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_FIXED));
    EXPECT_STREQ(chunklet_parser_name(parser), "Fixed");
    EXPECT_STREQ(chunklet_parser_version_name(parser), "Fixed-01");
    EXPECT_STREQ(chunklet_parser_description(parser), "Fixed-length parser with settable chunklet lengths");
    EXPECT_EQ(chunklet_parser_get_expected(parser), PF_FIXED_DEFAULT_LENGTH);
    // Setting the expected length moves all three: minimum and maximum read back as 4096 too,
    // though neither was set.
    chunklet_parser_set_expected(parser, 4096);
    EXPECT_EQ(chunklet_parser_get_minimum(parser), 4096u);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 4096u);
    EXPECT_EQ(chunklet_parser_get_maximum(parser), 4096u);
    std::vector<uint8_t> data(10000, 1);
    // 10000 = 2 * 4096 + 1808, so the tail may be shorter than the minimum.
    EXPECT_EQ(cut_all(parser, data.data(), data.size()), (std::vector<uint64_t>{4096, 4096, 1808}));
    EXPECT_EQ(chunklet_parser_parse(parser, data.data(), 0), 0u);
    chunklet_parser_destroy(parser);
}

TEST(PfFixedTest, ExpectedLengthHasAFloorOf64) {
    chunklet_parser_t *parser = chunklet_parser_create(pf_fixed);
    chunklet_parser_set_expected(parser, 64);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 64u);
    EXPECT_ASSERTION(chunklet_parser_set_expected(parser, 63), "pf_fixed: Chunklet size too small.");
    // The refused 63 must leave the earlier 64 in place.
    EXPECT_EQ(chunklet_parser_get_expected(parser), 64u);
    chunklet_parser_destroy(parser);
}

TEST(PfFixedTest, MinimumAndMaximumCannotBeSet) {
    chunklet_parser_t *parser = chunklet_parser_create(pf_fixed);
    EXPECT_ASSERTION(chunklet_parser_set_minimum(parser, 1024), "pf_fixed: Cannot set minimum length.");
    EXPECT_ASSERTION(chunklet_parser_set_maximum(parser, 1024), "pf_fixed: Cannot set maximum length.");
    EXPECT_ASSERTION(pf_fixed(42, parser->state, nullptr, 0), "pf_fixed: Unknown operation argument.");
    // The message carries the operation's number, 5691 for a parse, so renumbering that constant
    // breaks this text.
    EXPECT_ASSERTION(pf_fixed(CHUNKLET_PARSER_OP_PARSE, nullptr, nullptr, 10),
                     "p_context can not be NULL for operation 5691");
    chunklet_parser_destroy(parser);
}

}  // namespace

}  // namespace pf_fixed_test
