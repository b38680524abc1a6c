/*
 * Checks a table-driven store of numbered settings from the field table up to a whole settings
 * object. The first test reads the static table through its lookup and class functions; the others
 * run on a fixture that gives each test a new object holding the table's defaults. Tests change
 * values through the setters, or write struct fields directly to reach states the setters do not
 * produce. They then look at reads, comparison, copying, derived hash widths, the chunklet parser
 * and the upgrade history. Misuse is expected to raise an assertion with an exact message, while
 * an overlong text comes back as an error stack.
 */
#include "settings/sq_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/progparam.h"
#include "chunking/chunklet_parser.h"
#include "hash/signature.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "time/datetime.h"

namespace sq_settings_test {

namespace {

// Owns one settings object per test. It is created before the test body runs, so program
// parameters applied inside a body come too late for its creator fields.
class SettingsTest : public ::testing::Test {
protected:
    // The error stack has to be ready before the first settings call. The guard avoids a second
    // initialisation when several tests run in one process.
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        settings_ = sq_settings_create();
    }
    void TearDown() override { sq_settings_destroy(settings_); }

    sq_settings *settings_ = nullptr;
};

// Applies the engine's program parameters (once per process: each test has its own).
void apply_engine_parameters() {
    // The block is initialised first, so members not assigned below keep the values that
    // progparam_init gave them. The packed version 0x000A0200 prints as V10.2.0: 0x000A is 10,
    // 0x02 is 2 and 0x00 is 0. The revision goes in as text, but the settings getters return it as
    // the number 58088.
    progparam_t block;
    progparam_init(&block);
    block.program_name = "Strathom";
    block.version = 0x000A0200;
    block.revision = "58088";
    block.release_date = 0xC6B60000;
    block.version_separator = '.';
    progparam_apply(&block);
}

// Scans the whole table and returns the matching numbers in ascending order, so results can be
// compared directly with a sorted list. The predicate is a plain function pointer, so a lambda
// passed here must not capture anything.
std::vector<uint32_t> numbers_where(bool (*predicate)(const sq_settings_field *)) {
    std::vector<uint32_t> out;
    for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n)
        if (predicate(sq_settings_field_row(n)))
            out.push_back(n);
    return out;
}

// The context must be the std::vector<std::string> registered with log_set_callback. Each notice
// is copied into it, so the list stays valid after the log reuses or frees its message; other
// levels are dropped and cannot disturb the counts a test expects.
void capture_message(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                     const char *message) {
    if (level == LOG_LEVEL_NOTICE)
        static_cast<std::vector<std::string> *>(context)->emplace_back(message);
}

}  // namespace

TEST(SettingsFieldTest, TableHasTheDocumentedShape) {
    // This test does not use the fixture, so it has to prepare the error stack itself before it
    // provokes assertions.
    if (!es_is_initialised()) es_initialise();
    auto deprecated = numbers_where([](const sq_settings_field *r) { return r->deprecated != 0; });
    EXPECT_EQ(deprecated, (std::vector<uint32_t>{0,   9,   14,  17,  18,  29,  33,  38,  39,  40,  47,  48,
                                                 49,  55,  56,  58,  66,  67,  68,  70,  72,  86,  92,  98,
                                                 99,  100, 101, 102, 108, 109, 114, 115, 116, 117, 118, 119,
                                                 122, 123, 124, 127, 145, 146, 147, 152, 180, 182, 183, 184}));
    // A default text that is not null separates text settings from integer ones. Numbers 176 and
    // 186 serve further down as the string settings that the integer accessors refuse.
    EXPECT_EQ(numbers_where([](const sq_settings_field *r) { return r->default_text != nullptr; }),
              (std::vector<uint32_t>{176, 177, 178, 179, 186}));
    // The three class counts together cover the table: 43 + 115 + 38 = 196, the number that the
    // range checks below refuse. A setting added or moved to another class must change these
    // figures.
    EXPECT_EQ(numbers_where([](const sq_settings_field *r) { return r->setting_class == SQ_SETTINGS_CLASS_CREATE; })
                  .size(),
              43u);
    EXPECT_EQ(numbers_where([](const sq_settings_field *r) { return r->setting_class == SQ_SETTINGS_CLASS_RESTART; })
                  .size(),
              115u);
    EXPECT_EQ(numbers_where([](const sq_settings_field *r) { return r->setting_class == SQ_SETTINGS_CLASS_RUN; })
                  .size(),
              38u);

    // Every name is unique and found again by its number, in any letter case.
    std::set<std::string> lower_names;
    // Each name goes through the lookup twice, once as spelled in the table and once in lower
    // case. Collecting the lower-case forms in a set also exposes two names that differ only in
    // case, because the set would then hold fewer entries than the table.
    for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n) {
        std::string name = sq_settings_field_name(n);
        EXPECT_EQ(sq_settings_field_number(name.c_str()), static_cast<int32_t>(n));
        // tolower is undefined for negative values other than EOF, and plain char may be signed,
        // hence the cast to unsigned char.
        for (char &c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        lower_names.insert(name);
        EXPECT_EQ(sq_settings_field_number(name.c_str()), static_cast<int32_t>(n));
        EXPECT_EQ(sq_settings_is_string_field(n), !sq_settings_is_integer_field(n));
    }
    EXPECT_EQ(lower_names.size(), SQ_SETTINGS_COUNT);
    EXPECT_EQ(sq_settings_field_number("maximumchunkletlength"), 4);
    // The whole name must match: one extra trailing underscore gives -1, as do an empty and a null
    // name.
    EXPECT_EQ(sq_settings_field_number("MaximumChunkletLength_"), -1);
    EXPECT_EQ(sq_settings_field_number(""), -1);
    EXPECT_EQ(sq_settings_field_number(nullptr), -1);
    EXPECT_STREQ(sq_settings_field_name(SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE), "ClusterTableBlockSize");
    // Too large for 32 bits, so this default shows that the table keeps 64-bit integers. Setting
    // 124 is deprecated, yet its row still carries its default.
    EXPECT_EQ(sq_settings_field_row(124)->default_integer, 268435456000);
    EXPECT_EQ(sq_settings_field_row(90)->default_integer, -1);

    EXPECT_TRUE(sq_settings_is_create_time(2));
    EXPECT_FALSE(sq_settings_is_create_time(1));
    EXPECT_FALSE(sq_settings_is_active(9));
    EXPECT_TRUE(sq_settings_is_active(10));
    // Despite the function's name, restart settings count as changeable too. Create-time and
    // deprecated settings are refused, and so is 128, although it is not in the deprecated list
    // above.
    EXPECT_TRUE(sq_settings_is_run_time_changeable(25));      // run-time
    EXPECT_TRUE(sq_settings_is_run_time_changeable(1));       // restart
    EXPECT_TRUE(sq_settings_is_run_time_changeable(186));     // INIFilePath, a run-time setting
    EXPECT_FALSE(sq_settings_is_run_time_changeable(2));      // create-time
    EXPECT_FALSE(sq_settings_is_run_time_changeable(0));      // deprecated
    EXPECT_FALSE(sq_settings_is_run_time_changeable(128));    // ClusterHeaderVersion_

    EXPECT_ASSERTION(sq_settings_field_name(196), "Invalid setting field value 196 was passed.");
    EXPECT_ASSERTION(sq_settings_is_string_field(196), "Settings field 196 out of range.");
    // The largest 64-bit value must appear unshortened in the message. Cutting the number to 32
    // bits before the check would print 4294967295 instead.
    EXPECT_ASSERTION(sq_settings_is_active(UINT64_MAX), "Settings field 18446744073709551615 out of range.");
}

TEST_F(SettingsTest, NewObjectHoldsTheDefaults) {
    ASSERT_EQ(sq_settings_count(settings_), SQ_SETTINGS_COUNT);
    for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n) {
        // The expected record is built from the table row, so this loop needs no change when a
        // default does. Each temporary record is finished with sq_setting_fini before the next one
        // is built.
        sq_setting expected;
        sq_setting_from_table(&expected, sq_settings_field_row(n));
        EXPECT_TRUE(sq_setting_equal(sq_settings_record(settings_, n), &expected)) << n;
        sq_setting_fini(&expected);
    }
    EXPECT_EQ(sq_settings_get_integer(settings_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH), 32768);
    // This is 2^32 - 1, which a signed 32-bit value would turn into -1.
    EXPECT_EQ(sq_settings_get_integer(settings_, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD), 4294967295);
    // The getter is given no length, so the caller's buffer must have this full size whatever text
    // is expected.
    char text[SQ_SETTINGS_STRING_BUFFER_SIZE];
    sq_settings_get_string(settings_, SQ_SETTINGS_S3_BUCKET, text);
    EXPECT_STREQ(text, "");

    EXPECT_EQ(sq_settings_get_format_version(settings_), 130u);
    EXPECT_EQ(sq_settings_get_loaded_version(settings_), 130u);
    EXPECT_EQ(sq_settings_get_minor_version(settings_), 18u);
    EXPECT_TRUE(sq_settings_is_current_layout(settings_));
    EXPECT_TRUE(datetime_is_valid(sq_settings_get_created_time(settings_)));
    // Zero in the upgrade fields means that the object has never been upgraded.
    EXPECT_EQ(sq_settings_get_upgrade_time(settings_), 0u);
    EXPECT_EQ(sq_settings_get_upgrader_version(settings_), 0u);
    EXPECT_EQ(sq_settings_get_upgrader_revision(settings_), 0u);
    EXPECT_EQ(sq_settings_get_previous_version(settings_), 0u);

    // Ids are random and never 0.
    std::set<uint64_t> ids{sq_settings_get_id(settings_)};
    // Twenty further objects plus the fixture's own make 21 ids. With 64-bit random ids a chance
    // repeat is so unlikely that a smaller set points to a broken generator.
    for (int i = 0; i < 20; ++i) {
        sq_settings *other = sq_settings_create();
        ids.insert(sq_settings_get_id(other));
        sq_settings_destroy(other);
    }
    EXPECT_EQ(ids.size(), 21u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(SettingsTest, CreatorIsThisProgram) {
    apply_engine_parameters();
    // A second object is needed because the creator fields are taken at creation, and the
    // fixture's object was made before the parameters were applied.
    sq_settings *settings = sq_settings_create();
    EXPECT_EQ(sq_settings_get_creator_version(settings), 0x000A0200u);
    EXPECT_EQ(sq_settings_get_creator_release_date(settings), 0xC6B60000u);
    EXPECT_EQ(sq_settings_get_creator_revision(settings), 58088u);
    sq_settings_destroy(settings);
}

TEST_F(SettingsTest, SettersRespectKindsAndDeprecation) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 20000);
    EXPECT_EQ(sq_settings_get_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH), 20000);
    sq_settings_set_integer(settings_, SQ_SETTINGS_MAX_DISK, 0);
    EXPECT_FALSE(sq_settings_get_boolean(settings_, SQ_SETTINGS_MAX_DISK));
    EXPECT_TRUE(sq_settings_get_boolean(settings_, SQ_SETTINGS_DIRECT_IO));

    // Deprecated settings ignore requests to set them.
    sq_settings_set_integer(settings_, 9, 99);
    sq_settings_set_integer(settings_, 180, 5);
    EXPECT_EQ(sq_settings_get_integer(settings_, 9), 20);
    EXPECT_EQ(sq_settings_get_integer(settings_, 180), 0);

    // Texts up to 4,095 bytes are kept; one more byte is refused and changes nothing.
    std::string longest(4095, 'b');
    ASSERT_TRUE(tl_test::ok(sq_settings_set_string(settings_, SQ_SETTINGS_S3_BUCKET, longest.c_str())));
    char text[SQ_SETTINGS_STRING_BUFFER_SIZE];
    sq_settings_get_string(settings_, SQ_SETTINGS_S3_BUCKET, text);
    EXPECT_EQ(std::string(text), longest);
    std::string too_long(4096, 'c');
    errstack_t *error = sq_settings_set_string(settings_, SQ_SETTINGS_S3_BUCKET, too_long.c_str());
    // Two messages are expected: the reason for the refusal, and the name of the setting that was
    // being set.
    tl_test::expect_error(error, SQ_ERROR_INVALID_ARGUMENT,
                          {"Value requires 4097 bytes, maximum is 4096.", "Error setting S3Bucket."});
    sq_settings_get_string(settings_, SQ_SETTINGS_S3_BUCKET, text);
    EXPECT_EQ(std::string(text), longest);
    ASSERT_TRUE(tl_test::ok(sq_settings_set_string(settings_, SQ_SETTINGS_INI_FILE_PATH, "/etc/x.ini")));
    sq_settings_get_string(settings_, SQ_SETTINGS_INI_FILE_PATH, text);
    EXPECT_STREQ(text, "/etc/x.ini");

    EXPECT_ASSERTION(sq_settings_get_integer(settings_, 196), "Settings field 196 out of range.");
    EXPECT_ASSERTION(sq_settings_set_integer(settings_, 196, 1), "Settings field 196 out of range.");
    // An accessor of the wrong kind is refused by number, and the message names that number.
    EXPECT_ASSERTION(sq_settings_get_integer(settings_, 176), "Expected an integer settings field, not 176.");
    EXPECT_ASSERTION(sq_settings_set_integer(settings_, 186, 1), "Expected an integer settings field, not 186.");
    EXPECT_ASSERTION(sq_settings_get_string(settings_, 4, text), "Expected a string settings field, not 4.");
    EXPECT_ASSERTION((void)sq_settings_set_string(settings_, 4, "x"), "Expected a string settings field, not 4.");

    // A record of the wrong type behind a number (which no setter makes).
    sq_setting_set_string(&settings_->settings[4], "x");
    EXPECT_ASSERTION(sq_settings_get_integer(settings_, 4), "Must be an integer setting.");
    sq_setting_set_integer(&settings_->settings[176], 1);
    EXPECT_ASSERTION(sq_settings_get_string(settings_, 176, text), "Must be a string setting.");

    // Resetting restores the record types as well as the values: 4 and 176 can be read again after
    // the damage done above.
    sq_settings_reset_defaults(settings_);
    EXPECT_EQ(sq_settings_count(settings_), SQ_SETTINGS_COUNT);
    EXPECT_EQ(sq_settings_get_integer(settings_, 4), 32768);
    EXPECT_EQ(sq_settings_get_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH), 16384);
    sq_settings_get_string(settings_, SQ_SETTINGS_S3_BUCKET, text);
    EXPECT_STREQ(text, "");
}

TEST_F(SettingsTest, CopyAndCompare) {
    sq_settings *other = sq_settings_create();
    uint32_t first = 999;
    // On equality the result is true and the output number is left untouched, so callers may read
    // it only after a false result.
    EXPECT_TRUE(sq_settings_compare(settings_, other, SQ_SETTINGS_COMPARE_ALL, &first));
    EXPECT_EQ(first, 999u);

    // Kind 1 reports the first difference in its own order: 2, 3, 4, 6, 7.
    sq_settings_set_integer(other, SQ_SETTINGS_HASH_FUNCTION, 1);
    sq_settings_set_integer(other, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 12000);
    EXPECT_FALSE(sq_settings_compare(settings_, other, SQ_SETTINGS_COMPARE_CHUNKING, &first));
    EXPECT_EQ(first, 3u);
    sq_settings_reset_defaults(other);

    struct Case {
        // The flags give the expected result of a comparison, so true means that the difference is
        // ignored. For restart setting 1, the kinds covering all settings and those not changeable
        // at run time report it, while the chunking and create-time kinds still find the objects
        // equal.
        uint32_t number;  // the one setting that differs
        bool all, create_time, not_run_time;
    };
    const Case cases[] = {
        {25, false, true, true},    // run-time
        {23, false, false, false},  // create-time
        {1, false, true, false},    // restart
        {186, false, true, true},   // run-time string
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        // Starting again from the defaults removes the previous case's change, so one setting
        // differs at a time.
        sq_settings_reset_defaults(other);
        if (sq_settings_is_string_field(c.number))
            ASSERT_TRUE(tl_test::ok(sq_settings_set_string(other, c.number, "x")));
        else
            sq_settings_set_integer(other, c.number, 77);
        // The position is the comparison kind. Kind 1 is true throughout because none of the four
        // numbers is in its list of 2, 3, 4, 6 and 7.
        bool expected[] = {c.all, true, c.create_time, c.not_run_time};
        for (uint32_t kind = 0; kind < 4; ++kind) {
            // 999 is not a valid setting number, so finding it afterwards proves that nothing was
            // written.
            first = 999;
            EXPECT_EQ(sq_settings_compare(settings_, other, kind, &first), expected[kind]) << kind;
            EXPECT_EQ(first, expected[kind] ? 999u : c.number) << kind;
        }
    }
    EXPECT_ASSERTION(sq_settings_compare(settings_, other, 4, &first), "Unknown comparison.");

    // A copy is complete: records, id, versions and history.
    ASSERT_TRUE(tl_test::ok(sq_settings_set_string(settings_, SQ_SETTINGS_S3_REGION, "eu-west-1")));
    // These values differ from those of a new object, so finding them in the other object shows
    // that they were copied. The source is the first argument and the destination the second.
    settings_->format_version = 120;
    settings_->upgrader_revision = 5;
    sq_settings_copy(settings_, other);
    EXPECT_TRUE(sq_settings_compare(settings_, other, SQ_SETTINGS_COMPARE_ALL, nullptr));
    EXPECT_EQ(sq_settings_get_id(other), sq_settings_get_id(settings_));
    EXPECT_EQ(sq_settings_get_format_version(other), 120u);
    EXPECT_EQ(sq_settings_get_upgrader_revision(other), 5u);
    EXPECT_EQ(sq_settings_get_created_time(other), sq_settings_get_created_time(settings_));
    sq_settings_set_id(other, 42);
    EXPECT_EQ(sq_settings_get_id(other), 42u);
    EXPECT_ASSERTION(sq_settings_copy(other, other), "Attempt to copy setting to itself");
    sq_settings_destroy(other);
}

TEST_F(SettingsTest, HashAndTagWidths) {
    struct Mapping {
        int64_t value;
        int type;
    };
    // Values outside the known set, whether in a gap such as 2, negative, or past the end such as
    // 12, give 25 instead of an assertion.
    const Mapping mappings[] = {{0, SG_MD5},          {1, SG_SHA1},           {7, SG_COLLISION},
                                {8, SG_RANDOM},       {9, SG_PLAYBACK_MD5},   {10, SG_PARTIAL_COLLISION},
                                {11, SG_SHA256},      {2, 25},                {-1, 25},
                                {12, 25}};
    for (const Mapping &m : mappings)
        EXPECT_EQ(sq_settings_hash_signature_type(m.value), m.type) << m.value;

    struct Case {
        int64_t hash, tag, stores_full_hash;
        uint64_t hash_width, full_width, tag_width;
    };
    // With tag 0 or 1 the tag is as wide as the hash. The fourth row tells the three widths apart:
    // sha256 gives 32, BLOBStoresFullHash 0 gives a full width of 8, and tag 2 gives 16. In the
    // last row md5 is itself 16 wide, so all three agree.
    const Case cases[] = {
        {0, 1, 1, 16, 16, 16},  // the defaults: md5
        {1, 1, 1, 20, 20, 20},  // sha1
        {11, 0, 1, 32, 32, 32}, // sha256 with BLOBTag 0
        {11, 2, 0, 32, 8, 16},  // BLOBTag 2: 16 whatever the hash
        {0, 2, 1, 16, 16, 16},
    };
    for (const Case &c : cases) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_HASH_FUNCTION, c.hash);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, c.tag);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_STORES_FULL_HASH, c.stores_full_hash);
        EXPECT_EQ(sq_settings_get_hash_width(settings_), c.hash_width) << c.hash;
        EXPECT_EQ(sq_settings_get_full_hash_width(settings_), c.full_width) << c.hash;
        EXPECT_EQ(sq_settings_get_tag_width(settings_), c.tag_width) << c.hash << " " << c.tag;
    }
    // The setter accepts any integer; an unknown tag is noticed when the width is asked for.
    for (int64_t tag : {3, -1, 1000}) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, tag);
        EXPECT_ASSERTION(sq_settings_get_tag_width(settings_), "Unknown BLOB tag.");
    }

    for (int64_t value : {0, 1, 2})
        EXPECT_EQ(sq_settings_tag_algorithm_clamp(value), value);
    // Everything outside 0 to 2 becomes 3, negative values included, so this is not a clamp to the
    // nearest end of a range.
    for (int64_t value : std::initializer_list<int64_t>{3, 4, 1000, -1, INT64_MIN})
        EXPECT_EQ(sq_settings_tag_algorithm_clamp(value), 3);
}

TEST_F(SettingsTest, ParserFollowsTheChunkingSettings) {
    EXPECT_FALSE(sq_settings_uses_playback_parser(settings_));
    // The caller owns the returned parser and must destroy it.
    chunklet_parser_t *parser = sq_settings_create_parser(settings_);  // Flex5
    EXPECT_EQ(chunklet_parser_get_minimum(parser), 8192u);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 16384u);
    EXPECT_EQ(chunklet_parser_get_maximum(parser), 32768u);
    chunklet_parser_destroy(parser);

    // Fixed (id 0) takes the expected length only: setting the others would be fatal.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_PARSER, 0);
    // 4096 lies below the default minimum of 8192, which is still in the settings and plays no
    // part for this parser.
    sq_settings_set_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 4096);
    parser = sq_settings_create_parser(settings_);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 4096u);
    chunklet_parser_destroy(parser);

    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_PARSER, 7);
    EXPECT_TRUE(sq_settings_uses_playback_parser(settings_));
    // The known ids are not contiguous: 3 is unknown although it lies between 0 and 7.
    for (int64_t id : {3, 8, -1}) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_PARSER, id);
        EXPECT_ASSERTION(sq_settings_create_parser(settings_), "Unknown parser.");
    }
}

TEST_F(SettingsTest, RaiseVersionRecordsTheUpgrade) {
    apply_engine_parameters();
    std::vector<std::string> notices;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    // The log keeps a pointer to the notices vector, so the vector must outlive it; log_destroy
    // runs at the end of the body, before the vector goes out of scope.
    log_set_callback(log, capture_message, &notices);

    // Not above the current version: nothing changes.
    sq_settings_raise_version(settings_, log, 130);
    sq_settings_raise_version(settings_, log, 110);
    EXPECT_EQ(sq_settings_get_minor_version(settings_), 18u);
    EXPECT_EQ(sq_settings_get_upgrade_time(settings_), 0u);
    EXPECT_TRUE(notices.empty());
    EXPECT_ASSERTION(sq_settings_raise_version(settings_, log, 131),
                     "New settings version would not be readable by this application.");

    // A store made by an older program: previous takes the creator, upgrader this program.
    settings_->format_version = 120;
    settings_->minor_version = 7;
    settings_->creator_version = 0x00090100;
    settings_->creator_release_date = datetime_pack(2019, 2, 1, 0, 0, 0);
    settings_->creator_revision = 0;
    sq_settings_raise_version(settings_, log, 125);
    EXPECT_EQ(sq_settings_get_format_version(settings_), 125u);
    // Raising the format restarts the minor version at 0; the old 7 belonged to format 120.
    EXPECT_EQ(sq_settings_get_minor_version(settings_), 0u);
    EXPECT_TRUE(sq_settings_version_at_least(settings_, 125, 0));
    EXPECT_FALSE(sq_settings_version_at_least(settings_, 125, 1));
    // The format is compared first, and the minor version matters only between equal formats. So
    // 125.0 is at least 124.99, although 0 is less than 99.
    EXPECT_TRUE(sq_settings_version_at_least(settings_, 124, 99));
    EXPECT_EQ(sq_settings_get_previous_version(settings_), 0x00090100u);
    EXPECT_EQ(sq_settings_get_previous_revision(settings_), 0u);
    EXPECT_EQ(sq_settings_get_upgrader_version(settings_), 0x000A0200u);
    EXPECT_EQ(sq_settings_get_upgrader_release_date(settings_), 0xC6B60000u);
    EXPECT_EQ(sq_settings_get_upgrader_revision(settings_), 58088u);
    EXPECT_TRUE(datetime_is_valid(sq_settings_get_upgrade_time(settings_)));
    ASSERT_EQ(notices.size(), 1u);
    // Months are packed from zero, so the month 2 given above prints as Mar. A revision of 0 is
    // left out, which is why the first program has no r number.
    EXPECT_EQ(notices[0], "Upgraded repository from V9.1.0 (01-Mar-2019) to V10.2.0 (27-Nov-2019) r58088.");

    // A second upgrade: previous now takes the earlier upgrader.
    sq_settings_upgrade(settings_, log, 130, 18);
    EXPECT_EQ(sq_settings_get_previous_revision(settings_), 58088u);
    EXPECT_EQ(sq_settings_get_minor_version(settings_), 18u);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], "Upgraded repository from V10.2.0 (27-Nov-2019) r58088 to V10.2.0 (27-Nov-2019) r58088.");

    // Zero or damaged history fields are described, never asserted.
    char text[128];
    // Each part is described independently: the unusable version and date get placeholder texts,
    // while revision 12 is still printed.
    sq_settings_describe_program(0x80000000, 0, 12, text, sizeof text);
    EXPECT_STREQ(text, "<invalid version> (<non-date>) r12");
    sq_settings_describe_program(0x000A0200, 0xC6B60000, 0, text, sizeof text);
    EXPECT_STREQ(text, "V10.2.0 (27-Nov-2019)");
    settings_->format_version = 100;
    EXPECT_FALSE(sq_settings_is_current_layout(settings_));
    log_destroy(log);
}

TEST_F(SettingsTest, ChecksCatchBrokenObjects) {
    EXPECT_ASSERTION(sq_settings_check(nullptr), "Settings is nullptr.");
    // Flipping one bit breaks the mark, and the same operation again restores it. Each mark is
    // repaired before the next step, so that one fault is tested at a time and TearDown destroys
    // an intact object.
    settings_->magic1 ^= 1;
    EXPECT_ASSERTION(sq_settings_count(settings_), "Magic1.");
    settings_->magic1 ^= 1;
    // A different accessor is used for the second mark, which shows that the check is not tied to
    // one function.
    settings_->magic2 ^= 1;
    EXPECT_ASSERTION(sq_settings_get_id(settings_), "Magic2.");
    settings_->magic2 ^= 1;
}

}  // namespace sq_settings_test
