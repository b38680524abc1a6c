/*
 * Checks how repository settings turn into text and back: a marked block is read into a settings
 * object, single values are written and parsed, and two objects are compared for a change report.
 * The fixture owns one settings object that its helpers share; read() fills it and records the
 * failing field and line, while get() and text_of() look at the result. Parsing comes before the
 * rules that relate settings to each other, so some tests expect a syntax error with a line and
 * others a rule failure. sq_settings_parse_text is driven separately, with callbacks in place of a
 * settings object. The filter library has to be initialised first, because filter lists are parsed
 * and written by name.
 */
#include "settings/sq_settings_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "filters/sq_filter_library.h"
#include "log/log.h"
#include "platform/plat_eventlog.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_settings_text_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

std::string block(const std::string &lines) {
    return "=====(BeginStrathomSettingsV2)=====\n" + lines + "=====(EndStrathomSettingsV2)=====\n";
}

// SetUp and TearDown mirror each other: temporary directory, filter library, settings object, then
// the reverse. The settings object is created anew for each test, so values set by one test do not
// reach the next.
class SettingsTextTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(sq_filter_library_initialise(), nullptr);
        settings_ = sq_settings_create();
    }
    void TearDown() override {
        sq_settings_destroy(settings_);
        sq_filter_library_finalise();
        TempDirTest::TearDown();
    }

    // The rope is only needed during the call and is destroyed before returning, whether or not
    // the read failed. Both failure outputs are members, so a test can inspect them after the
    // error itself has been checked.
    errstack_t *read(const std::string &text) {
        rope_t *rope = rope_create(text.c_str());
        errstack_t *error = sq_settings_read_text(rope, settings_, &failed_number_, &failed_line_);
        rope_destroy(rope);
        return error;
    }

    std::string text_of(uint64_t number) {
        rope_t *rope = sq_settings_value_text(settings_, number);
        if (rope == nullptr)
            return "<none>";
        std::string out = rope_get_string(rope);
        rope_destroy(rope);
        return out;
    }

    int64_t get(uint64_t number) { return sq_settings_get_integer(settings_, number); }
    // Stores the number without applying the rules, which lets tests hold values that verification
    // would refuse, such as hash function 5.
    void set(uint64_t number, int64_t value) { sq_settings_set_integer(settings_, number, value); }

    // Owned by the fixture; read() changes it in place.
    sq_settings *settings_ = nullptr;
    // After a successful read this equals SQ_SETTINGS_COUNT, a value no field has, so 0 must not
    // be taken to mean success.
    uint32_t failed_number_ = 0;
    // Counted from 1. Zero means that no line applies, either because nothing failed or because
    // the failing setting was not named in the block.
    uint64_t failed_line_ = 0;
};

}  // namespace

TEST_F(SettingsTextTest, MarkersAloneGiveTheDefaults) {
    set(SQ_SETTINGS_MAX_DISK, 12345);
    // MaxDisk held 12345 before this read and the block does not mention it. The comparison with a
    // fresh object below therefore shows that reading replaces the whole set, with defaults for
    // unnamed settings, rather than merging into the old values. Comments and blank lines are
    // allowed on both sides of the markers.
    ASSERT_TRUE(ok(read("# a comment before\n\n" + block("") + "\n# and after\n")));
    EXPECT_EQ(failed_number_, SQ_SETTINGS_COUNT);
    EXPECT_EQ(failed_line_, 0u);
    sq_settings *fresh = sq_settings_create();
    uint32_t first = 0;
    EXPECT_TRUE(sq_settings_compare(settings_, fresh, SQ_SETTINGS_COMPARE_ALL, &first)) << first;
    sq_settings_destroy(fresh);
}

TEST_F(SettingsTextTest, KeywordsSizesAndCaseAreRead) {
    // Names and keywords match in any case, and the blanks and tab after 256M are not part of the
    // value. Lists are accepted with or without a space after the comma.
    ASSERT_TRUE(ok(read(block("ClusterBodyQuarantineQuota Disabled\n"
                              "RetrieveStreamNetworkBufferSize unlimited\n"
                              "IndexMaxSize Unlimited\n"
                              "HashFunction SHA256\n"
                              "clusterheadercachesize   256M   \t\n"
                              "ScrubInterval 2h\n"
                              "DisabledFilters tar, cpio_newc\n"
                              "BLOBBudgetOperations IndexBucketReads,clusterheaderreads\n"
                              "IndexCacheMode memory\n"))));
    EXPECT_EQ(get(SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA), 0);
    // The same word maps to different numbers by field: Unlimited is -1 for this buffer size but 0
    // for the maximum index size below.
    EXPECT_EQ(get(SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE), -1);
    EXPECT_EQ(get(SQ_SETTINGS_INDEX_MAX_SIZE), 0);
    EXPECT_EQ(get(SQ_SETTINGS_HASH_FUNCTION), 11);
    EXPECT_EQ(text_of(SQ_SETTINGS_HASH_FUNCTION), "sha256");
    // The M suffix multiplies by 2 to the 20th, so 256M becomes 268435456.
    EXPECT_EQ(get(SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE), 256LL << 20);
    // Intervals are held in seconds: 2h is 2 * 3600 = 7200, and the writer turns it back into
    // hours.
    EXPECT_EQ(get(SQ_SETTINGS_SCRUB_INTERVAL), 7200);
    EXPECT_EQ(text_of(SQ_SETTINGS_SCRUB_INTERVAL), "2h");
    EXPECT_EQ(text_of(SQ_SETTINGS_DISABLED_FILTERS), "tar, cpio_newc");
    // The value is a bit mask, here 1 + 4. The text written from it follows a fixed order, not the
    // order of the input, which named IndexBucketReads first.
    EXPECT_EQ(get(SQ_SETTINGS_BLOB_BUDGET_OPERATIONS), 5);
    EXPECT_EQ(text_of(SQ_SETTINGS_BLOB_BUDGET_OPERATIONS), "ClusterHeaderReads,IndexBucketReads");
    EXPECT_EQ(get(SQ_SETTINGS_INDEX_CACHE_MODE), 2);
}

TEST_F(SettingsTextTest, NamingASettingTwiceIsRefused) {
    expect_error(read(block("maximumchunkletlength 64K\nMaximumChunkletLength 65536\n")), SQ_ERROR_BAD_SETTING,
                 {"Field MaximumChunkletLength on line 3 has been specified twice."});
}

TEST_F(SettingsTextTest, DeprecatedSettingWarnsAndKeepsItsDefault) {
    std::vector<std::string> reports;
    // The hook has no captures and gets the vector through `context`. Element 4 of the event's
    // strings carries the message that is compared below.
    plat_eventlog_set_hook(
        [](const plat_event_t *event, void *context) {
            static_cast<std::vector<std::string> *>(context)->emplace_back(event->strings[4]);
        },
        &reports);
    const int64_t before = get(SQ_SETTINGS_BITMAP_BITS_PER_CHUNKLET);
    errstack_t *error = read(block("BitmapBitsPerChunklet_ 5\n"));
    // Unhook before any ASSERT. A failing ASSERT returns from the test at once, which would leave
    // the hook with a pointer to the destroyed `reports` vector.
    plat_eventlog_set_hook(nullptr, nullptr);
    ASSERT_TRUE(ok(error));
    // The 5 in the block was dropped: the setting is accepted with a warning, but its value is not
    // stored.
    EXPECT_EQ(get(SQ_SETTINGS_BITMAP_BITS_PER_CHUNKLET), before);
    EXPECT_THAT(reports, testing::ElementsAre("The BitmapBitsPerChunklet_ setting has been deprecated. The setting no "
                                              "longer has an effect."));
}

TEST_F(SettingsTextTest, TextErrorsOfTheBlock) {
    // A value that does not parse is followed by the setting and its line.
    const struct {
        // The complete input, markers included, so that a case can also damage the markers or add
        // text after them.
        std::string text;
        // Listed from the cause outwards: the reason a value was refused comes first, then the
        // entry that adds the setting and line.
        std::vector<std::string> messages;
    } cases[] = {
        {block("ClusterHeaderVersion_ 1\n"),
         {"ClusterHeaderVersion_ is not a run time setting.",
          "Error in setting \"ClusterHeaderVersion_\" on line 2."}},
        // A tab is no separator: it belongs to the name.
        {block("MaxDisk\t 5\n"), {"Unknown setting \"MaxDisk\t\" on line 2."}},
        {block("NoSuchSetting 5\n"), {"Unknown setting \"NoSuchSetting\" on line 2."}},
        {block("MaxDisk   \n"), {"Expecting a value after the name on line 2."}},
        {"=====(BeginStrathomSettingsV2)=====\nMaxDisk 1\n",
         {"Expecting a name and a value on line 3."}},
        {block("") + "# fine\n  trailing words\n", {"Expecting EOF at line 4."}},
        {"=====(BeginStrathomSettings)=====\n" + block(""),
         {"Expecting \"V2)=====\" (to complete \"=====(BeginStrathomSettingsV2)=====\")."}},
        {"=====(BeginStrathomSettingsV2)=====\n=====(End)=====\n",
         {"Expecting \"StrathomSettingsV2)=====\" (to complete \"=====(EndStrathomSettingsV2)=====\")."}},
        {block("MaxDisk 1G\nChunkletParser Rabin\n"),
         {"Unknown chunklet parser.", "Error in setting \"ChunkletParser\" on line 3."}},
        {block("MaxDisk 12a\n"), {"Bad decimal constant.", "Error in setting \"MaxDisk\" on line 2."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_error(read(c.text), SQ_ERROR_BAD_SETTING, c.messages);
    }
}

TEST_F(SettingsTextTest, RuleFailureNamesTheLine) {
    // 48 is a valid number, so parsing succeeds and the refusal comes from the power of 2 rule.
    // Blank and comment lines count: marker 1, MaxDisk 2, blank 3, comment 4, frequency 5.
    expect_error(read(block("MaxDisk 0\n\n# frequency\nChunkletIndexFrequency 48\n")), SQ_ERROR_BAD_SETTING,
                 {"The chunklet index frequency must be a power of 2.", "Error at line 5."});
    EXPECT_EQ(failed_number_, SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY);
    EXPECT_EQ(failed_line_, 5u);

    // A relation broken by a setting the block did not name: no line.
    expect_error(read(block("MaximumChunkletLength 16K\n")), SQ_ERROR_BAD_SETTING,
                 {"The maximum chunklet length must be at least 64 bytes greater than the mean chunklet length."});
    // The block lowered the maximum to 16K, but the relation is checked by the rule of the mean
    // length, which kept its default. The failure is therefore booked to the mean, and as the
    // block has no line for it, the line is 0.
    EXPECT_EQ(failed_number_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH);
    EXPECT_EQ(failed_line_, 0u);
}

TEST_F(SettingsTextTest, QuotedStringIsUnescapedAndQuotedAgain) {
    ASSERT_TRUE(ok(read(block("INIFilePath \"/etc/my \\\"dir\\\"/a\\\\b.ini\"\n"))));
    char buffer[SQ_SETTINGS_STRING_BUFFER_SIZE];
    sq_settings_get_string(settings_, SQ_SETTINGS_INI_FILE_PATH, buffer);
    EXPECT_STREQ(buffer, "/etc/my \"dir\"/a\\b.ini");
    EXPECT_EQ(text_of(SQ_SETTINGS_INI_FILE_PATH), "\"/etc/my \\\"dir\\\"/a\\\\b.ini\"");
    // Unquoted text is taken as it stands.
    ASSERT_TRUE(ok(read(block("INIFilePath /srv/strathom.ini\n"))));
    sq_settings_get_string(settings_, SQ_SETTINGS_INI_FILE_PATH, buffer);
    EXPECT_STREQ(buffer, "/srv/strathom.ini");
}

TEST_F(SettingsTextTest, WrittenTexts) {
    // Sizes use a suffix only when it divides them exactly: 8192 is 8K, while 1000 stays decimal.
    // Negative numbers differ by field: the BLOB budget read count gives Unlimited for -3, but the
    // quarantine events limit does so for -1 alone and writes -2 as a number. A budget mask of 9
    // has no names to show and is written as its number. Intervals that do not fit a larger unit
    // stay in seconds, as 90s does.
    const struct {
        uint64_t number;
        int64_t value;
        const char *text;
    } cases[] = {
        {SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 8192, "8K"},
        {SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE, 1000, "1000"},
        {SQ_SETTINGS_INDEX_MAX_SIZE, 0, "Unlimited"},
        {SQ_SETTINGS_MAX_DISK, 3LL << 40, "3T"},
        {SQ_SETTINGS_CHUNKLET_PARSER, 6, "MD5"},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, 7, "LZJB"},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, 5, ""},
        {SQ_SETTINGS_HASH_FUNCTION, 0, "md5"},
        {SQ_SETTINGS_HASH_FUNCTION, 5, "Unknown"},
        {SQ_SETTINGS_BLOB_TAG, 2, "Sequence"},
        {SQ_SETTINGS_BLOB_TAG, 7, "Unknown"},
        {SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 0, "None"},
        {SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 2, "Tanaka"},
        {SQ_SETTINGS_INDEX_SIFT_METHOD, 6, "LRU"},
        {SQ_SETTINGS_INDEX_SIFT_METHOD, 0, "Unknown."},
        {SQ_SETTINGS_POOL_TYPE, 2, "S3"},
        {SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, 1, "LFU"},
        {SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, 9, "Unknown"},
        {SQ_SETTINGS_DISABLED_FILTERS, -1, "None"},
        {SQ_SETTINGS_BLOB_BUDGET_OPERATIONS, 0, "Disabled"},
        {SQ_SETTINGS_BLOB_BUDGET_OPERATIONS, 9, "9"},
        {SQ_SETTINGS_SCRUB_TYPES, 3, "ClustersFast,BLOBsFast"},
        {SQ_SETTINGS_SCRUB_TYPES, 0, "None"},
        {SQ_SETTINGS_DIRECT_IO, 1, "Enabled"},
        {SQ_SETTINGS_DIRECT_IO, 2, "Disabled"},
        {SQ_SETTINGS_DUPLICATE_THRESHOLD, 0, "Disabled"},
        {SQ_SETTINGS_DUPLICATE_THRESHOLD, 1024, "1024"},
        {SQ_SETTINGS_BITMAP_SIZE, 0, "Disabled"},
        {SQ_SETTINGS_BITMAP_SIZE, 2048, "2K"},
        {SQ_SETTINGS_BLOB_BUDGET_READ_COUNT, -3, "Unlimited"},
        {SQ_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE, -5, "Unlimited"},
        {SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT, -1, "Unlimited"},
        {SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT, -2, "-2"},
        {SQ_SETTINGS_S3_REQUEST_RETRY_COUNT, -1, "Infinite"},
        {SQ_SETTINGS_SCRUB_INTERVAL, 90, "90s"},
        {SQ_SETTINGS_INDEX_CACHE_MODE, 4, "Extended"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        set(c.number, c.value);
        // The writer must return some text even for numbers that no keyword stands for, since
        // nothing verified the value stored just above.
        EXPECT_EQ(text_of(c.number), c.text);
    }
    // Deprecated settings: only 49 and 116 have a text.
    EXPECT_EQ(text_of(SQ_SETTINGS_DEPRECATED_LOG_LEVEL), "<none>");
    EXPECT_EQ(text_of(SQ_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC), "<none>");
    EXPECT_EQ(text_of(SQ_SETTINGS_DEADLOCK_DETECTION), "Disabled");
    EXPECT_EQ(text_of(SQ_SETTINGS_CLUSTER_HEADER_CACHE2_FILE_COUNT), "1");
    // An unset string is written as a pair of quotes, not as a missing text.
    EXPECT_EQ(text_of(SQ_SETTINGS_S3_BUCKET), "\"\"");
    // Asking for the text of this field, or of a number outside the table, is a mistake of the
    // caller and raises an assertion instead of returning a null rope.
    EXPECT_ASSERTION(sq_settings_value_text(settings_, SQ_SETTINGS_CLUSTER_HEADER_VERSION), "Unknown setting field.");
    EXPECT_ASSERTION(sq_settings_value_text(settings_, 196), "Settings field 196 out of range.");
}

// Every written text reads back as the value it was written from.
TEST_F(SettingsTextTest, WrittenTextsReadBack) {
    // A second object with many values moved off their defaults, so that the loop below covers
    // keyword, mask, size and interval texts that the default object would not produce.
    sq_settings *changed = sq_settings_create();
    const std::map<uint64_t, int64_t> changes = {
        {SQ_SETTINGS_CHUNKLET_PARSER, 6},         {SQ_SETTINGS_COMPRESSION_FUNCTION, 10},
        {SQ_SETTINGS_HASH_FUNCTION, 1},           {SQ_SETTINGS_BLOB_TAG, 2},
        {SQ_SETTINGS_INDEX_MAX_SIZE, 3LL << 30},  {SQ_SETTINGS_MAX_DISK, 0},
        {SQ_SETTINGS_BLOB_BUDGET_OPERATIONS, 7},
        {SQ_SETTINGS_SCRUB_TYPES, 2},             {SQ_SETTINGS_SCRUB_INTERVAL, 86400 * 3},
        {SQ_SETTINGS_DUPLICATE_THRESHOLD, 17},    {SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA, 1000},
        {SQ_SETTINGS_S3_REQUEST_RETRY_COUNT, 12}, {SQ_SETTINGS_FILTER_SCAN_WINDOW, -1},
        {SQ_SETTINGS_POOL_TYPE, 1},               {SQ_SETTINGS_INDEX_SIFT_METHOD, 3},
        {SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, 2},
    };
    for (const auto &[number, value] : changes)
        sq_settings_set_integer(changed, number, value);
    uint64_t filters = 0;
    // The mask is obtained by parsing names, which keeps the test free of assumptions about the
    // bit each filter has in the library.
    ASSERT_TRUE(ok(sq_filter_options_parse("tar, MTF", &filters)));
    sq_settings_set_integer(changed, SQ_SETTINGS_DISABLED_FILTERS, static_cast<int64_t>(filters));
    for (sq_settings *object : {settings_, changed}) {
        for (uint64_t n = 0; n < SQ_SETTINGS_COUNT; ++n) {
            // String fields have no integer to compare, inactive ones may have no text, and the
            // cluster header version would raise an assertion in sq_settings_value_text.
            if (!sq_settings_is_integer_field(n) || !sq_settings_is_active(n) ||
                n == SQ_SETTINGS_CLUSTER_HEADER_VERSION)
                continue;
            SCOPED_TRACE(sq_settings_field_name(n));
            rope_t *text = sq_settings_value_text(object, n);
            ASSERT_NE(text, nullptr);
            // Starts from an arbitrary number so that a parse that reports success without storing
            // anything shows up as a mismatch.
            int64_t value = 0x5A5A;
            EXPECT_TRUE(ok(sq_settings_parse_value(n, rope_get_string(text), &value))) << rope_get_string(text);
            EXPECT_EQ(value, sq_settings_get_integer(object, n)) << rope_get_string(text);
            // Released only now because the checks above still read the string inside the rope.
            rope_destroy(text);
        }
    }
    sq_settings_destroy(changed);
}

TEST_F(SettingsTextTest, ValueTextErrors) {
    const struct {
        uint64_t number;
        const char *text;
        // Null where only the failure and its code are checked, not the wording.
        const char *message;
    } cases[] = {
        {SQ_SETTINGS_CHUNKLET_PARSER, "Flex9", "Unknown chunklet parser."},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, "Zip", "Unknown compression function."},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, "lz", "Unsupported compression function \"lz\"."},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, "Playback LZ", "Unsupported compression function \"Playback LZ\"."},
        {SQ_SETTINGS_HASH_FUNCTION, "sha512", "Unknown hash function."},
        {SQ_SETTINGS_BLOB_TAG, "Tag", "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
        {SQ_SETTINGS_REFERENCE_COUNTING, "yes", "Expecting either \"Enabled\" or \"Disabled\" for setting "
                                                "\"ReferenceCounting_\"."},
        {SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, "Zip", "Unknown bitmap compression function."},
        {SQ_SETTINGS_INDEX_CACHE_MODE, "Swap", "Unknown index cache mode."},
        {SQ_SETTINGS_INDEX_SIFT_METHOD, "LIFO", "Unknown index sift method."},
        {SQ_SETTINGS_POOL_TYPE, "S3", "Pool type must be one of \"Normal\" or \"Analysis\"."},
        {SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, "MRU", "Invalid cluster cache aging algorithm"},
        {SQ_SETTINGS_DISABLED_FILTERS, "tar tar", "Missing ',' delimiter."},
        {SQ_SETTINGS_BLOB_BUDGET_OPERATIONS, "ClusterHeaderReads,Seeks",
         "\"Seeks\" is not the name of an operation which can be budgeted."},
        {SQ_SETTINGS_SCRUB_TYPES, "ClustersFast,", "Missing verify scrub type after ',' in \"ClustersFast,\"."},
        {SQ_SETTINGS_SCRUB_TYPES, "", "Empty verify scrub type."},
        {SQ_SETTINGS_SCRUB_INTERVAL, "5 weeks", nullptr},
        {SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, "12Q", nullptr},
        {SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, "99999999999P", "Size is too large after applying suffix."},
        {SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE, "four", nullptr},
        {SQ_SETTINGS_CLUSTER_HEADER_VERSION, "2", "ClusterHeaderVersion_ is not a run time setting."},
    };
    // A name can be unknown, as Zip is, or known but not usable, as lz is, and the two give
    // different messages. 99999999999P passes as digits plus a suffix, but multiplied by 2 to the
    // 50th it is about 1.1e26, far over the 9.2e18 that 64 signed bits hold.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The marker value 77 must survive the call: a failed parse leaves the output untouched.
        int64_t value = 77;
        errstack_t *error = sq_settings_parse_value(c.number, c.text, &value);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_BAD_SETTING);
        if (c.message != nullptr) {
            // Only the last entry is compared, so entries before it may vary.
            EXPECT_EQ(tl_test::entries(error).back(), c.message);
        }
        es_destroy(error);
        EXPECT_EQ(value, 77);
    }
    int64_t value = 0;
    // Passing a string field to the integer parser is a caller's mistake, so it asserts rather
    // than returning an error about the text.
    EXPECT_ASSERTION((void)sq_settings_parse_value(SQ_SETTINGS_S3_REGION, "x", &value),
                     "Expected an integer settings field, not 177.");
}

TEST_F(SettingsTextTest, ParseTextHandsLinesToTheReceivers) {
    // Records what each receiver was given, keyed by field number, so a setting that was not
    // handed on is simply absent from the maps.
    struct Seen {
        std::map<uint32_t, int64_t> integers;
        std::map<uint32_t, std::string> strings;
    } seen;
    // Neither receiver captures anything; both reach `seen` through the target pointer given to
    // sq_settings_parse_text.
    auto integer = [](void *target, uint32_t number, int64_t value) {
        static_cast<Seen *>(target)->integers[number] = value;
    };
    // The string receiver can refuse a value by returning an error. It does so for S3Bucket to
    // show how the parser passes the refusal on.
    auto string = [](void *target, uint32_t number, const char *text) -> errstack_t * {
        static_cast<Seen *>(target)->strings[number] = text;
        return number == SQ_SETTINGS_S3_BUCKET ? es_create(SQ_ERROR_INVALID_ARGUMENT, "refused") : nullptr;
    };
    const std::string text = block("MaxDisk 1G\nJournal 0\nS3Region \"eu \\\"1\\\"\"\nChunkletIndexFrequency 48\n");
    // Only settings named in the text reach the receivers, with no defaults filled in. The
    // frequency of 48, which read() refuses, arrives here unchanged.
    ASSERT_TRUE(ok(sq_settings_parse_text(text.c_str(), &seen, integer, string)));
    // No verification, and the deprecated Journal is not handed on.
    EXPECT_EQ(seen.integers, (std::map<uint32_t, int64_t>{{SQ_SETTINGS_MAX_DISK, 1LL << 30},
                                                          {SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 48}}));
    EXPECT_EQ(seen.strings, (std::map<uint32_t, std::string>{{SQ_SETTINGS_S3_REGION, "eu \"1\""}}));

    expect_error(sq_settings_parse_text((block("") + "x").c_str(), &seen, integer, string), SQ_ERROR_BAD_SETTING,
                 {"Expecting EOF on line 3."});
    // The receiver's message is kept, and the parser adds the setting and line as it does for a
    // value that does not parse. The expected code is SQ_ERROR_BAD_SETTING although the receiver
    // used SQ_ERROR_INVALID_ARGUMENT.
    expect_error(sq_settings_parse_text(block("S3Bucket b\n").c_str(), &seen, integer, string), SQ_ERROR_BAD_SETTING,
                 {"refused", "Error in setting \"S3Bucket\" on line 2."});
}

TEST_F(SettingsTextTest, LoadsATextFile) {
    {
        // Binary mode keeps the line ends exactly as written on every platform. The text mixes
        // CRLF on the setting lines with bare LF on the markers, and both must be accepted. The
        // inner scope closes the stream, so the data is on disk before it is loaded.
        std::ofstream file(path("settings.txt"), std::ios::binary);
        file << "# store settings\r\n" << block("MaxDisk 2T\r\nDirectIO Disabled\r\n");
    }
    ASSERT_TRUE(ok(sq_settings_load_text_file(settings_, path("settings.txt").c_str())));
    EXPECT_EQ(get(SQ_SETTINGS_MAX_DISK), 2LL << 40);
    EXPECT_EQ(get(SQ_SETTINGS_DIRECT_IO), 0);
    // A file that cannot be opened is reported as an error, not taken as an empty set of settings.
    errstack_t *missing = sq_settings_load_text_file(settings_, path("absent.txt").c_str());
    EXPECT_NE(missing, nullptr);
    es_destroy(missing);
}

TEST_F(SettingsTextTest, ReportsChanges) {
    std::vector<std::string> notices;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(
        log,
        [](void *context, log_level level, const char *, const char *, const char *, const char *, int,
           const char *message) {
            // Other levels are ignored so that only the report's own notices need to match.
            if (level == LOG_LEVEL_NOTICE)
                static_cast<std::vector<std::string> *>(context)->emplace_back(message);
        },
        &notices);
    sq_settings *updated = sq_settings_create();
    sq_settings_set_integer(updated, SQ_SETTINGS_MAX_DISK, 1LL << 40);
    // The report writes this setting as plain numbers, from 2 to 1, although
    // sq_settings_value_text asserts for it.
    sq_settings_set_integer(updated, SQ_SETTINGS_CLUSTER_HEADER_VERSION, 1);
    ASSERT_TRUE(ok(sq_settings_set_string(updated, SQ_SETTINGS_INI_FILE_PATH, "/a.ini")));
    sq_settings_report_changes(settings_, updated, log);
    // The order matters: the count comes first, then one line for each changed setting, with
    // values in their written form, so 0 shows as Unlimited and strings keep their quotes.
    EXPECT_THAT(notices, testing::ElementsAre("Changed 3 repository settings.",
                                              "MaxDisk has changed from Unlimited to 1T.",
                                              "ClusterHeaderVersion_ has changed from 2 to 1.",
                                              "INIFilePath has changed from \"\" to \"/a.ini\"."));
    notices.clear();
    // Comparing an object with itself still logs the count line, with 0 and nothing after it.
    sq_settings_report_changes(settings_, settings_, log);
    EXPECT_THAT(notices, testing::ElementsAre("Changed 0 repository settings."));
    sq_settings_destroy(updated);
    log_destroy(log);
}

}  // namespace sq_settings_text_test
