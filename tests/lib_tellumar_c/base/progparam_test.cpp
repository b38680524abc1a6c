/*
 * Checks the process-wide program parameters: what the getters answer before and after a parameter
 * block is applied, and how the banner is put together from the block in force. A block goes from
 * init, through edits of its fields, to apply; fini marks it dead so that apply ignores it. The
 * first block applied stays in force, so tests that read back their own block count on starting
 * with none applied.
 */
#include "base/progparam.h"

#include <gtest/gtest.h>

#include <string>

#include "time/datetime.h"
#include "time/version.h"

namespace progparam_test {

namespace {

// Takes over the rope: the text is copied by its stored length and the rope destroyed, so the
// caller must not touch it again.
std::string take(rope_t *rope) {
    std::string text(rope->buffer, rope->length);
    rope_destroy(rope);
    return text;
}

}  // namespace

TEST(Progparam, DefaultsHoldUntilABlockIsApplied) {
    EXPECT_STREQ(progparam_program_name(), "");
    EXPECT_STREQ(progparam_event_source(), "");
    EXPECT_STREQ(progparam_server_word(), "server");
    EXPECT_STREQ(progparam_server_word_capital(), "Server");
    EXPECT_STREQ(progparam_revision(), "");
    EXPECT_STREQ(progparam_build_label(), "");
    EXPECT_EQ(progparam_version_separator(), '\0');
}

TEST(Progparam, InitWritesDefaultsAndFiniStampsTheDeadPair) {
    progparam_t block;
    progparam_init(&block);
    EXPECT_EQ(block.magic1, PROGPARAM_MAGIC1);
    EXPECT_EQ(block.magic2, PROGPARAM_MAGIC2);
    EXPECT_EQ(block.count, 10);
    EXPECT_STREQ(block.file_name, "0strathom.vxf");
    EXPECT_STREQ(block.second_file_name, "0tellumar.bom");
    EXPECT_EQ(block.terminal_width, 2000u);
    EXPECT_EQ(block.version_separator, 0u);
    progparam_fini(&block);
    EXPECT_EQ(block.magic1, PROGPARAM_DEAD1);
    EXPECT_EQ(block.magic2, PROGPARAM_DEAD2);
    // Both calls have to accept null; returning normally is all that is asked here.
    progparam_init(nullptr);
    progparam_fini(nullptr);
}

TEST(Progparam, AFinishedBlockIsIgnored) {
    static progparam_t block;
    progparam_init(&block);
    block.program_name = "ghost";
    // Finishing the block before apply leaves the dead pair in its magic fields, so the name
    // "ghost" must never be seen.
    progparam_fini(&block);
    progparam_apply(&block);
    progparam_apply(nullptr);
    EXPECT_STREQ(progparam_program_name(), "");
}

TEST(Progparam, NullTextsTakeTheirDefaults) {
    static progparam_t block;
    progparam_init(&block);
    // A null text has to read back as the default string, so the getters can be compared as C
    // strings.
    block.server_word = nullptr;
    block.server_word_capital = nullptr;
    block.revision = nullptr;
    block.program_name = nullptr;
    progparam_apply(&block);
    EXPECT_STREQ(progparam_server_word(), "server");
    EXPECT_STREQ(progparam_server_word_capital(), "Server");
    EXPECT_STREQ(progparam_revision(), "");
    EXPECT_STREQ(progparam_program_name(), "");
}

TEST(Progparam, ASecondBlockLeavesTheFirstInForce) {
    static progparam_t first;
    progparam_init(&first);
    first.program_name = "first";
    first.server_word = "node";
    first.version_separator = '.';
    progparam_apply(&first);
    static progparam_t second;
    progparam_init(&second);
    second.program_name = "second";
    second.server_word = "host";
    // The second block is valid and differs in name and word, yet none of it may show through the
    // getters.
    progparam_apply(&second);
    EXPECT_STREQ(progparam_program_name(), "first");
    EXPECT_STREQ(progparam_server_word(), "node");
    EXPECT_EQ(progparam_version_separator(), '.');
}

TEST(Progparam, BannerShowsNameVersionDateAndRevision) {
    static progparam_t block;
    progparam_init(&block);
    block.program_name = "sorvel";
    // The last three arguments print as 10.1.3 and the leading 2 as the word Beta; the next test's
    // leading 0 prints no word.
    block.version = version_make(2, 10, 1, 3);
    // Months count from zero here: 2 prints as Mar.
    block.release_date = datetime_pack(2021, 2, 5, 0, 0, 0);
    block.revision = "4711";
    block.version_separator = '.';
    progparam_apply(&block);
    EXPECT_EQ(take(progparam_banner(false)), "sorvel V10.1.3 Beta (05-Mar-2021) r4711");
    // With true, a newline and a row of dashes follow the same title, and no newline ends the
    // text.
    EXPECT_EQ(take(progparam_banner(true)),
              "sorvel V10.1.3 Beta (05-Mar-2021) r4711\n---------------------------------------");
    rope_t *rope = rope_create("version ");
    // The version text goes after what the rope already holds, and without the program name.
    progparam_append_version(rope);
    EXPECT_EQ(take(rope), "version V10.1.3 Beta (05-Mar-2021) r4711");
}

TEST(Progparam, BannerWithoutRevisionOrReleaseDate) {
    static progparam_t block;
    progparam_init(&block);
    block.program_name = "tool";
    block.version = version_make(0, 1, 2, 0);
    block.version_separator = '.';
    progparam_apply(&block);
    // The unset release date prints as a placeholder, while the empty default revision drops the "
    // r" part altogether.
    EXPECT_EQ(take(progparam_banner(false)), "tool V1.2.0 (<non-date>)");
}

}  // namespace progparam_test
