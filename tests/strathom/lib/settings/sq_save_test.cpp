/*
 * Checks how predefined settings are looked up by name and turned into a settings object, header
 * text, a file name, help text or the settings of a new store. Results are compared with fixed
 * values or with a freshly created settings object, which serves as the default baseline. An
 * unknown name comes back as an error stack, while a null or already filled rope is expected to
 * assert. The tests destroy the settings and ropes they receive.
 */
#include "settings/sq_save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_verify.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_save_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// A final newline adds no extra element, because getline stops at the end of input. Text ending in
// "#\n\n" therefore yields the "#" line and then one empty string.
std::vector<std::string> lines_of(const rope_t *rope) {
    std::vector<std::string> out;
    std::istringstream in(rope_get_string(rope));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class SaveTest : public ::testing::Test {
protected:
    // SetUp runs before every test in the process, so the check keeps the error stack module from
    // being initialised twice.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

}  // namespace

TEST_F(SaveTest, EmptySetIsSelectedWithoutRegardToCase) {
    sq_settings *settings = sq_settings_create();
    ASSERT_TRUE(ok(sq_save_predefined_settings("Empty", settings)));
    struct Expect {
        uint32_t number;
        int64_t value;
    };
    // Pairs of field number and the value the empty set must give it. The list has 18 rows, two of
    // which match the defaults, hence the 16 differences counted below.
    const Expect expected[] = {
        {60, 1},         {91, 1}, {25, 1048576}, {129, 1048576}, {133, 512},  {138, 1}, {26, 16777216},
        {96, 1024},      {27, 16777216}, {106, 1}, {28, 1},      {81, 1},     {83, 1},  {104, 1},
        {103, 1},        {13, 0}, {19, 1024},    {155, 0},
    };
    for (const Expect &e : expected)
        EXPECT_EQ(sq_settings_get_integer(settings, e.number), e.value) << sq_settings_field_name(e.number);
    // Nothing else changed (IndexFileCount and IndexFileCyclesPerRun already are 1).
    sq_settings *plain = sq_settings_create();
    // Comparing all records by number with an untouched object also catches a field that changed
    // but is absent from the table above.
    uint32_t differing = 0;
    for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n)
        if (!sq_setting_equal(sq_settings_record(settings, n), sq_settings_record(plain, n)))
            ++differing;
    EXPECT_EQ(differing, 16u);
    // The empty set passes verification.
    uint32_t failed = 0;
    EXPECT_TRUE(ok(sq_settings_verify_all(settings, &failed)));
    // A passing run still writes to this argument: it goes from 0 to 196. Success is told by the
    // returned error stack, not by a zero here.
    EXPECT_EQ(failed, 196u);
    sq_settings_destroy(plain);
    sq_settings_destroy(settings);
}

TEST_F(SaveTest, UnknownNamesAreRefused) {
    sq_settings *settings = sq_settings_create();
    // The name must match as a whole, so "emptyset" is not taken as "empty". The leading
    // underscore is understood only by sq_save_new_store_settings, and "server" has a text but no
    // settings object.
    for (const char *name : {"emptyset", "server", "", "_empty"})
        expect_error(sq_save_predefined_settings(name, settings), -1,
                     {std::string("The predefined settings name \"") + name + "\" is not recognized."});
    rope_t *rope = rope_create(nullptr);
    expect_error(sq_save_settings_text("nothing", 0, rope), -1,
                 {"The predefined settings name \"nothing\" is not recognized."});
    // A refused name must leave the caller's rope untouched.
    EXPECT_TRUE(rope_is_empty(rope));
    rope_destroy(rope);
    sq_settings_destroy(settings);
}

TEST_F(SaveTest, DefaultSetIsAFreshObject) {
    sq_settings *settings = sq_settings_create();
    uint64_t id = sq_settings_get_id(settings);
    // Both the setting and the format version are moved off their defaults first, so the checks
    // below fail if the call merely leaves the object as it was.
    sq_settings_set_integer(settings, SQ_SETTINGS_MAX_DISK, 5);
    settings->format_version = 125;
    ASSERT_TRUE(ok(sq_save_predefined_settings("DEFAULT", settings)));
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MAX_DISK), 0);
    EXPECT_EQ(sq_settings_get_format_version(settings), 130u);
    // The new id shows that the object was set up again as a whole, not just had its values reset.
    EXPECT_NE(sq_settings_get_id(settings), id);
    sq_settings *plain = sq_settings_create();
    EXPECT_TRUE(sq_settings_compare(settings, plain, SQ_SETTINGS_COMPARE_ALL, nullptr));
    sq_settings_destroy(plain);
    sq_settings_destroy(settings);
}

TEST_F(SaveTest, HeaderOfTheDefaultSet) {
    rope_t *rope = rope_create(nullptr);
    ASSERT_TRUE(ok(sq_save_settings_text("default", 0, rope)));
    std::vector<std::string> lines = lines_of(rope);
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines[0], std::string(78, '#'));
    EXPECT_EQ(lines[2], "# Strathom Settings File");
    EXPECT_EQ(lines[4], "# Date       : 27-Nov-2019");
    for (size_t i = 8; i < 12; ++i)
        EXPECT_EQ(lines[i][0], '#');
    EXPECT_EQ(lines[16], "# for best all round performance.");
    EXPECT_EQ(lines[30], "# 27-Nov-2019 Embedded in the Strathom as the predefined \"default\" settings.");
    EXPECT_EQ(lines[32], std::string(78, '#'));
    EXPECT_EQ(lines[33], "");
    EXPECT_THAT(std::string(rope_get_string(rope)), ::testing::EndsWith("#\n\n"));
    rope_destroy(rope);

    rope = rope_create(nullptr);
    // The name is passed in upper case but the text must show it in lower case, so the header does
    // not echo the caller's spelling.
    ASSERT_TRUE(ok(sq_save_get_text("EMPTY", 0, rope)));
    lines = lines_of(rope);
    EXPECT_EQ(lines[16], "# for the empty strathom.");
    EXPECT_EQ(lines[30], "# 27-Nov-2019 Embedded in the Strathom as the predefined \"empty\" settings.");
    rope_destroy(rope);
}

TEST_F(SaveTest, ServerTextIsEmpty) {
    rope_t *rope = rope_create(nullptr);
    // "Server" is a known name whose text is empty, so success with an empty rope is the expected
    // result, unlike the error for an unknown name.
    EXPECT_TRUE(ok(sq_save_get_text("Server", 0, rope)));
    EXPECT_TRUE(rope_is_empty(rope));
    EXPECT_TRUE(ok(sq_save_get_server_text("server", rope)));
    EXPECT_TRUE(rope_is_empty(rope));
    // One character is enough to break the precondition that the rope is empty on entry. The two
    // functions report it with different messages.
    rope_set_string(rope, "x");
    EXPECT_ASSERTION((void)sq_save_get_text("server", 0, rope), "Rope is not NULL.");
    EXPECT_ASSERTION((void)sq_save_settings_text("default", 0, rope), "Rope should be empty.");
    rope_destroy(rope);
}

TEST_F(SaveTest, FileNames) {
    // The expected names are absolute, built from the directory the test runs in, so the test does
    // not depend on where it is started.
    std::string cwd = std::filesystem::current_path().string() + "/";
    rope_t *rope = rope_create(nullptr);
    sq_save_file_name("SERVER", rope);
    EXPECT_EQ(std::string(rope_get_string(rope)), cwd + "strathom_config.txt");
    EXPECT_ASSERTION(sq_save_file_name("default", rope), "File name is not empty.");
    // The rope still holds the server file name, which is what made the call above assert. It has
    // to be cleared before it can take another name.
    rope_clear(rope);
    sq_save_file_name("default", rope);
    EXPECT_EQ(std::string(rope_get_string(rope)), cwd + "strathom_settings.txt");
    rope_destroy(rope);
    EXPECT_ASSERTION(sq_save_file_name("default", nullptr), "Rope is NULL.");
}

TEST_F(SaveTest, HelpTexts) {
    rope_t *help = sq_save_help();
    // The longer help must be the plain help followed by the server section, with no newline after
    // its last line. Both ropes belong to the caller.
    rope_t *longer = sq_save_help_with_server();
    EXPECT_THAT(std::string(rope_get_string(help)),
                ::testing::StartsWith("   The available predefined settings are:\n"));
    EXPECT_THAT(std::string(rope_get_string(help)),
                ::testing::EndsWith("      empty                         - an empty strathom that can contain no\n"
                                    "                                      data, but consumes little memory.\n"));
    EXPECT_EQ(std::string(rope_get_string(longer)),
              std::string(rope_get_string(help)) +
                  "   The available predefined server config is:\n"
                  "      server                        - default server config template.");
    rope_destroy(help);
    rope_destroy(longer);
}

TEST_F(SaveTest, SettingsOfANewStore) {
    sq_settings *settings = nullptr;
    // A leading underscore selects a predefined set and is removed before the lookup, which again
    // ignores case. The function creates the settings object and the caller destroys it.
    ASSERT_TRUE(ok(sq_save_new_store_settings("_Empty", &settings)));
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MAX_CLUSTER_COUNT), 1);
    sq_settings_destroy(settings);

    // An empty string is accepted here and gives the defaults, although
    // sq_save_predefined_settings refuses it as a name.
    ASSERT_TRUE(ok(sq_save_new_store_settings("", &settings)));
    sq_settings *plain = sq_settings_create();
    EXPECT_TRUE(sq_settings_compare(settings, plain, SQ_SETTINGS_COMPARE_ALL, nullptr));
    sq_settings_destroy(plain);
    sq_settings_destroy(settings);

    expect_error(sq_save_new_store_settings("_emptyset", &settings), SQ_ERROR_INVALID_ARGUMENT,
                 {"The predefined settings name \"emptyset\" is not recognized."});
    // The pointer still held the address of the object destroyed above, so null here proves that
    // the function clears it on failure.
    EXPECT_EQ(settings, nullptr);
    // "_" alone is a settings text file path, here one that does not exist.
    errstack_t *error = sq_save_new_store_settings("_", &settings);
    ASSERT_NE(error, nullptr);
    // The error must come from trying to read a file, so it may not mention predefined settings.
    EXPECT_THAT(es_text(error, ES_STYLE_ONE_LINE), ::testing::Not(::testing::HasSubstr("predefined")));
    es_destroy(error);
    EXPECT_EQ(settings, nullptr);
}

}  // namespace sq_save_test
