#include "maintenance/sq_verify_scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errstack.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

TEST(VerifyScrubTypesTest, TextAndMaskConvert) {
    es_initialise();
    uint64_t mask = 99;
    ASSERT_TRUE(tl_test::ok(sq_verify_scrub_parse_types("clustersfast, blobsfast", &mask)));
    EXPECT_EQ(mask, 3u);
    ASSERT_TRUE(tl_test::ok(sq_verify_scrub_parse_types("NONE", &mask)));
    EXPECT_EQ(mask, 0u);
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"", "Empty verify scrub type."},
        {" ,BLOBsFast", "Missing verify scrub type in \" ,BLOBsFast\"."},
        {"Deep", "\"Deep\" is not the name of a verify scrub type."},
        {"ClustersFast,", "Missing verify scrub type after ',' in \"ClustersFast,\"."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        tl_test::expect_error(sq_verify_scrub_parse_types(c.text, &mask), SQ_ERROR_BAD_SETTING, {c.message});
        EXPECT_EQ(mask, 0u);
    }
    rope_t *text = sq_verify_scrub_types_text(3);
    EXPECT_STREQ(rope_get_string(text), "ClustersFast,BLOBsFast");
    rope_destroy(text);
    text = sq_verify_scrub_types_text(0);
    EXPECT_STREQ(rope_get_string(text), "None");
    rope_destroy(text);
    EXPECT_TRUE(tl_test::ok(sq_verify_scrub_types_check(3)));
    tl_test::expect_error(sq_verify_scrub_types_check(4), SQ_ERROR_BAD_SETTING, {"The verify scrub type is invalid."});
    EXPECT_ASSERTION(rope_destroy(sq_verify_scrub_types_text(4)), "Invalid verify scrub type mask.");
}
