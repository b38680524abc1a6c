/*
 * Fills a parameter block with the engine's own values, checks it field by field, then applies it
 * and reads the resulting banner back. A null block must end in an assertion.
 */
#include "engine/sq_param.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/errstack.h"
#include "base/progparam.h"
#include "support/assert_capture.h"

namespace sq_param_test {

TEST(ParamTest, FillsTheEngineValues) {
    if (!es_is_initialised()) es_initialise();
    progparam_t block;
    // The 0xAB pattern makes a field that sq_param_fill leaves untouched show up as a wrong value.
    memset(&block, 0xAB, sizeof block);
    sq_param_fill(&block);
    EXPECT_EQ(block.flag, 0);
    EXPECT_EQ(block.count, 10);
    EXPECT_STREQ(block.file_name, "0strathom.vxf");
    EXPECT_STREQ(block.program_name, "Strathom");
    EXPECT_STREQ(block.event_source, "Strathom");
    EXPECT_STREQ(block.server_word, "server");
    EXPECT_STREQ(block.server_word_capital, "Server");
    // One byte per part: 0x0A is 10, 0x02 is 2, 0x00 is 0, hence "V10.2.0" in the banner.
    EXPECT_EQ(block.version, 0x000A0200u);
    EXPECT_STREQ(block.revision, "58088");
    EXPECT_EQ(block.release_date, 0xC6B60000u);
    EXPECT_STREQ(block.build_label, "Developer");
    EXPECT_EQ(block.terminal_width, 2000u);
    EXPECT_EQ(block.version_separator, '.');
    EXPECT_STREQ(block.second_file_name, "0strathom.bom");

    // The check and the banner take no block, so this has to come first.
    progparam_apply(&block);
    sq_param_check();  // valid version and release date
    rope_t *banner = progparam_banner(false);
    EXPECT_STREQ(rope_get_string(banner), "Strathom V10.2.0 (27-Nov-2019) r58088");
    rope_destroy(banner);
}

TEST(ParamTest, NullBlockIsAnAssertion) {
    if (!es_is_initialised()) es_initialise();
    EXPECT_ASSERTION(sq_param_fill(nullptr), "p_param is NULL.");
}

}  // namespace sq_param_test
