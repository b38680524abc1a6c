/*
 * Checks how a settings object is written to and read from its file: the exact byte image, the MD5
 * digest at its end, the upgrade of an older layout, and the errors for damaged or unsuitable
 * files. Most cases save an object to get valid bytes, patch them, recompute the digest with
 * reseal() and load the result, so that the load gets past the checksum and reaches the check in
 * question. The fixture supplies a temporary directory, the counters, and a log whose messages are
 * collected. A few cases work on the object alone, covering its creation text, upgrade defaults,
 * quarantine dump and single-record store.
 */
#include "settings/sq_settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/progparam.h"
#include "engine/sq_param.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "text/rope.h"
#include "time/datetime.h"

namespace sq_settings_file_test {

namespace {

using Bytes = std::vector<uint8_t>;
using tl_test::read_file;
using tl_test::write_file;
// A constant pointer to the function, which gives it a short name; a using-declaration could not
// rename it.
constexpr auto md5 = tl_test::openssl_md5;
using tl_test::expect_error;
using tl_test::ok;

// Writes the high byte first: 130 becomes 00 00 00 82. The buffer must already reach to at + 4, as
// nothing here grows it.
void put_be32(Bytes &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The high half goes first, so the eight bytes together are big-endian too.
void put_be64(Bytes &bytes, size_t at, uint64_t value) {
    put_be32(bytes, at, static_cast<uint32_t>(value >> 32));
    put_be32(bytes, at + 4, static_cast<uint32_t>(value));
}

// The bytes are widened to uint32_t before shifting, because a plain byte would be promoted to int
// and a high byte of 0x80 or more would then reach the sign bit. The bytes 06 20 1E 89 give
// 0x06201E89.
uint32_t get_be32(const Bytes &bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// Replaces the last 16 bytes by the MD5 of the bytes before them.
void reseal(Bytes &bytes) {
    // The vector must hold at least 16 bytes, or the subtraction wraps around. Call this after the
    // last change to the contents, since a later change makes the digest stale again.
    Bytes digest = md5(bytes.data(), bytes.size() - 16);
    std::copy(digest.begin(), digest.end(), bytes.end() - 16);
}

// Applies the engine's program parameters (each test runs in its own process).
void apply_engine_parameters() {
    progparam_t block;
    sq_param_fill(&block);
    progparam_apply(&block);
}

// Holds what a save or load needs besides the settings object. The base class comes first in SetUp
// because path() depends on the temporary directory it makes, and TearDown runs in the opposite
// order.
class SettingsFileTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        apply_engine_parameters();
        stats_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        // The log keeps a pointer to messages_, which stays valid because TearDown destroys the
        // log before the member goes away.
        log_set_callback(log_, capture, &messages_);
        file_ = path("settings.dat");
    }
    void TearDown() override {
        log_destroy(log_);
        sq_statistics_destroy(stats_);
        TempDirTest::TearDown();
    }

    // A plain callback has no object to work on, so the vector arrives through the context
    // pointer. Only the finished message text is kept.
    static void capture(void *context, log_level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<std::vector<std::string> *>(context)->emplace_back(message);
    }

    // Saves a new object, optionally changed first, and returns the file's bytes.
    Bytes saved(void (*change)(sq_settings *) = nullptr) {
        // The change is a plain function pointer, so only lambdas without captures can be passed.
        // The check below is an EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        sq_settings *settings = sq_settings_create();
        if (change != nullptr)
            change(settings);
        EXPECT_TRUE(ok(sq_settings_save(stats_, log_, settings, file_.c_str())));
        sq_settings_destroy(settings);
        return read_file(file_);
    }

    // Loads `bytes` written as the file into a fresh object; the object is the caller's.
    errstack_t *load(const Bytes &bytes, sq_settings **out) {
        // The object is created before the load and handed out even when the load fails, so the
        // caller destroys it in either case.
        write_file(file_, bytes);
        *out = sq_settings_create();
        return sq_settings_load(stats_, log_, *out, file_.c_str());
    }

    // Loads `bytes` and returns the error (the object is discarded).
    errstack_t *load_error(const Bytes &bytes) {
        sq_settings *settings = nullptr;
        errstack_t *error = load(bytes, &settings);
        // The error does not depend on the settings object and can be returned after the object is
        // gone.
        sq_settings_destroy(settings);
        return error;
    }

    sq_statistics_t *stats_ = nullptr;
    log_t *log_ = nullptr;
    std::vector<std::string> messages_;
    std::string file_;
};

}  // namespace

TEST_F(SettingsFileTest, DefaultObjectSavesToTheDocumentedImage) {
    sq_settings *settings = sq_settings_create();
    // The file is a 156-byte header, the records and a 16-byte digest, which leaves 3288 - 156 -
    // 16 = 3116 bytes for the records of a default object.
    EXPECT_EQ(sq_settings_serialised_size(settings), 3288u);
    ASSERT_TRUE(ok(sq_settings_save(stats_, log_, settings, file_.c_str())));
    Bytes bytes = read_file(file_);
    ASSERT_EQ(bytes.size(), 3288u);
    // Big-endian header.
    EXPECT_EQ(get_be32(bytes, 0), 130u);
    EXPECT_EQ(get_be32(bytes, 4), 18u);
    EXPECT_EQ(get_be32(bytes, 8), SQ_PARAM_VERSION);
    EXPECT_EQ(get_be32(bytes, 12), SQ_PARAM_RELEASE_DATE);
    EXPECT_EQ(get_be32(bytes, 16), SQ_PARAM_REVISION_NUMBER);
    // The 64-bit identifier sits at offset 20, which is not a multiple of 8, and is put together
    // from two words with the high one first.
    EXPECT_EQ((uint64_t{get_be32(bytes, 20)} << 32) | get_be32(bytes, 24), sq_settings_get_id(settings));
    EXPECT_EQ(get_be32(bytes, 28), 0u);  // never upgraded
    EXPECT_EQ(get_be32(bytes, 40), sq_settings_get_created_time(settings));
    // The rest of the header, 108 bytes up to the first record at 156, must be zero and not left
    // undefined, or two saves of the same object could differ.
    EXPECT_TRUE(std::all_of(bytes.begin() + 48, bytes.begin() + 156, [](uint8_t b) { return b == 0; }));
    // The first record is setting 0 as an integer record; the digest closes the file.
    EXPECT_EQ(get_be32(bytes, 156), 0x06201E89u);
    EXPECT_EQ(get_be32(bytes, 160), 0u);
    // The digest covers everything in front of it, the header included.
    EXPECT_EQ(Bytes(bytes.end() - 16, bytes.end()), md5(bytes.data(), bytes.size() - 16));
    // The save counts its open, write and bytes; no temporary file stays behind.
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_WRITE_BYTES), 3288);
    EXPECT_FALSE(std::filesystem::exists(file_ + ".new"));

    // Serialising in memory must give the very bytes that were saved, digest included, because the
    // quarantine dump compares against this image.
    rope_t *image = sq_settings_serialise(settings);
    EXPECT_EQ(Bytes(rope_get_data(image), rope_get_data(image) + rope_get_length(image)), bytes);
    rope_destroy(image);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, LoadThenSaveIsByteIdentical) {
    // One integer and one text are changed. The text alters the length of its record, so this also
    // covers a file that does not have the default size.
    Bytes original = saved([](sq_settings *s) {
        sq_settings_set_integer(s, SQ_SETTINGS_MAX_DISK, 123456789);
        EXPECT_TRUE(ok(sq_settings_set_string(s, SQ_SETTINGS_INI_FILE_PATH, "/etc/strathom/strathom.ini")));
    });
    sq_settings *settings = nullptr;
    ASSERT_TRUE(ok(load(original, &settings)));
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MAX_DISK), 123456789);
    char text[SQ_SETTINGS_STRING_BUFFER_SIZE];
    sq_settings_get_string(settings, SQ_SETTINGS_INI_FILE_PATH, text);
    EXPECT_STREQ(text, "/etc/strathom/strathom.ini");
    EXPECT_EQ(sq_settings_get_loaded_version(settings), 130u);
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_DISK), 0);  // same size: no upgrade
    // Saved under a second name, so the comparison cannot pass by reading the first file again.
    // Equal bytes mean that the load changed nothing that is stored, such as times or the
    // identifier.
    ASSERT_TRUE(ok(sq_settings_save(stats_, log_, settings, path("again.dat").c_str())));
    EXPECT_EQ(read_file(path("again.dat")), original);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, AnyFlippedByteIsAChecksumMismatch) {
    Bytes original = saved();
    // Samples every seventh offset from 0 to 3269, which is 468 loads. As 7 shares no factor with
    // 16, the offsets fall on different positions within the records. The loop stops before the
    // digest.
    for (size_t at = 0; at < original.size() - 16; at += 7) {
        Bytes damaged = original;
        // Offset 0 is part of the format version, yet the error is still the checksum one, so the
        // digest is verified before any field is interpreted.
        damaged[at] ^= 0x01;
        expect_error(load_error(damaged), SQ_ERROR_CORRUPT, {"Settings file checksum mismatch."});
    }
}

TEST_F(SettingsFileTest, MissingAndTinyFiles) {
    sq_settings *settings = sq_settings_create();
    // A missing file is reported as corruption, not as a plain file error. The object has to be
    // supplied by the caller even though nothing gets loaded into it.
    expect_error(sq_settings_load(stats_, log_, settings, path("absent.dat").c_str()), SQ_ERROR_CORRUPT,
                 {"The settings file is missing."});
    sq_settings_destroy(settings);

    expect_error(load_error(Bytes(35, 0)), SQ_ERROR_CORRUPT,
                 {"The settings file is far too small. Is the Strathom corrupt?"});
    // 36 bytes pass the size test and then fail on the checksum ...
    expect_error(load_error(Bytes(36, 0)), SQ_ERROR_CORRUPT, {"Settings file checksum mismatch."});
    // ... or, sealed, on the header that does not fit.
    Bytes sealed(36, 0);
    put_be32(sealed, 0, 130);
    reseal(sealed);
    expect_error(load_error(sealed), SQ_ERROR_CORRUPT, {"The settings file header is truncated."});
}

TEST_F(SettingsFileTest, VersionsOutsideTheReadableRange) {
    Bytes bytes = saved();
    // One above the format version this program writes. Without the new digest the load would stop
    // at the checksum and never look at the version.
    put_be32(bytes, 0, 131);
    reseal(bytes);
    errstack_t *error = load_error(bytes);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_VERSION_TOO_NEW);
    EXPECT_THAT(tl_test::entries(error)[0],
                ::testing::StartsWith("You need a newer version of this program to read this Strathom."));
    // The creator is named even though the file is refused, so those header words are read before
    // the version is rejected.
    EXPECT_THAT(tl_test::entries(error)[0],
                ::testing::HasSubstr("This Strathom was created with V10.2.0 (27-Nov-2019) r58088."));
    es_destroy(error);

    // Patches the same buffer again, so only the version differs from a good file.
    put_be32(bytes, 0, 109);
    reseal(bytes);
    error = load_error(bytes);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_VERSION_TOO_OLD);
    EXPECT_THAT(tl_test::entries(error)[0],
                ::testing::StartsWith("You need an older version of this program to read this Strathom."));
    es_destroy(error);
}

TEST_F(SettingsFileTest, ValuesOnlyANewerProgramKnows) {
    // The setting, a value that the load does not accept for it, and the first line of the
    // resulting error.
    struct Case {
        uint32_t number;
        int64_t value;
        const char *text;
    };
    const Case cases[] = {
        {SQ_SETTINGS_CHUNKLET_PARSER, 8, "Unknown chunklet parser."},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, 11, "Unknown compression function."},
        {SQ_SETTINGS_HASH_FUNCTION, 12, "Unknown hash function."},
        {SQ_SETTINGS_BLOB_TAG, 3, "Unknown BLOB tag algorithm."},
        {SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 4, "Unknown bitmap compression function."},
        {SQ_SETTINGS_INDEX_CACHE_MODE, 5, "Unknown index cache mode."},
        {SQ_SETTINGS_INDEX_SIFT_METHOD, 7, "Unknown index sift method."},
        {SQ_SETTINGS_POOL_TYPE, 3, "Unknown pool type."},
        {SQ_SETTINGS_CLUSTER_HEADER_VERSION, 3, "Unknown cluster header version."},
    };
    for (const Case &c : cases) {
        sq_settings *settings = sq_settings_create();
        // Neither the setter nor the save checks the value against what the program supports,
        // which is what makes it possible to produce such a file here. The check belongs to the
        // load.
        sq_settings_set_integer(settings, c.number, c.value);
        ASSERT_TRUE(ok(sq_settings_save(stats_, log_, settings, file_.c_str())));
        sq_settings_destroy(settings);
        // A fresh object, so the value can only come from the file.
        settings = sq_settings_create();
        errstack_t *error = sq_settings_load(stats_, log_, settings, file_.c_str());
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_EQ(es_get_code(error), SQ_ERROR_VERSION_TOO_NEW) << c.text;
        auto all = tl_test::entries(error);
        // The entries run from the cause outwards: first which value is unknown, then the advice
        // about the program version.
        EXPECT_EQ(all[0], c.text);
        EXPECT_THAT(all[1], ::testing::StartsWith("You need a newer version of this program"));
        es_destroy(error);
        sq_settings_destroy(settings);
    }
}

TEST_F(SettingsFileTest, SettingsThatFailVerification) {
    // The file is well formed and its digest is right, so only the check of the values themselves
    // can refuse it. Here too the save lets the bad value through.
    Bytes bytes = saved([](sq_settings *s) { sq_settings_set_integer(s, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 1); });
    errstack_t *error = load_error(bytes);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BAD_SETTING);
    EXPECT_EQ(tl_test::entries(error).back(),
              "The settings are not valid for this system configuration or program version.");
    es_destroy(error);
}

namespace {

// A version-120 file: the 168-byte old header, `count` bare values (the table
// defaults, MeanChunkletLength 20000), no records; made by V9.1.0 r41000.
Bytes version_120_file(uint32_t count) {
    // The values come from a default object, read as integers, so count must not go past 176, the
    // first text setting. It must also be larger than the number of MeanChunkletLength, or the
    // later write at that position would land outside the values.
    sq_settings *reference = sq_settings_create();
    // The size is header, values and digest: 150 values give 168 + 1200 + 16 = 1384 bytes, and 80
    // give 168 + 640 + 16 = 824.
    Bytes bytes(168 + 8 * count + 16, 0);
    // The month counts from 0, so 4 is May, while the day counts from 1.
    const uint32_t release = datetime_pack(2018, 4, 2, 0, 0, 0);  // 02-May-2018
    put_be32(bytes, 0, 120);
    put_be32(bytes, 4, 3);
    put_be32(bytes, 8, 0x00090100);  // V9.1.0
    put_be32(bytes, 12, release);
    put_be32(bytes, 16, 41000);
    // In this layout the identifier is at offset 28, not at 20 as in the current one, so a load
    // that used the wrong layout would show up in the identifier check.
    put_be64(bytes, 28, 0x1122334455667788);
    put_be32(bytes, 48, release);  // created
    // The last word of the old header says how many bare values follow.
    put_be32(bytes, 164, count);
    for (uint32_t i = 0; i < count; ++i)
        put_be64(bytes, 168 + 8 * i, static_cast<uint64_t>(sq_settings_get_integer(reference, i)));
    // Replaces the default with a different number, so the upgrade test can tell a value that came
    // from the file from one filled in afterwards.
    put_be64(bytes, 168 + 8 * SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 20000);
    // Has to stay the last change to the bytes.
    reseal(bytes);
    sq_settings_destroy(reference);
    return bytes;
}

}  // namespace

TEST_F(SettingsFileTest, Version120FileIsUpgraded) {
    Bytes bytes = version_120_file(150);
    sq_settings *settings = nullptr;
    ASSERT_TRUE(ok(load(bytes, &settings)));
    // The file brings 150 values and the upgrade supplies the remaining 46, so the object always
    // ends up with the full 196.
    EXPECT_EQ(sq_settings_count(settings), 196u);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH), 20000);
    // Settings 150 to 195 take the upgrade values where those differ from the table.
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_STORE_COMPACT_CLUSTERS), 0);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT), 1024);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_S3_REQUEST_RETRY_COUNT), -1);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_CACHE_INDEX_MODE), 1);  // table default
    // Twice the growth to the current size.
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_DISK), 2 * (3288 - static_cast<int64_t>(bytes.size())));
    EXPECT_EQ(sq_settings_get_id(settings), 0x1122334455667788u);
    // The loaded version keeps what the file said, while the format version already describes the
    // layout that the next save will use.
    EXPECT_EQ(sq_settings_get_loaded_version(settings), 120u);
    EXPECT_EQ(sq_settings_get_format_version(settings), 130u);
    EXPECT_EQ(sq_settings_get_minor_version(settings), 18u);
    // The upgrading program is recorded separately, and the version and revision found in the file
    // move to the previous fields, so neither step of the history is lost.
    EXPECT_EQ(sq_settings_get_upgrader_version(settings), SQ_PARAM_VERSION);
    EXPECT_EQ(sq_settings_get_upgrader_revision(settings), SQ_PARAM_REVISION_NUMBER);
    EXPECT_EQ(sq_settings_get_previous_version(settings), 0x00090100u);
    EXPECT_EQ(sq_settings_get_previous_revision(settings), 41000u);
    // The time depends on the clock, so only a value other than 0 is required; 0 is what an object
    // that was never upgraded stores.
    EXPECT_NE(sq_settings_get_upgrade_time(settings), 0u);
    EXPECT_THAT(messages_, ::testing::Contains(::testing::StartsWith("Upgraded repository from V9.1.0")));

    // Saved again, it is a current-layout file.
    ASSERT_TRUE(ok(sq_settings_save(stats_, log_, settings, path("upgraded.dat").c_str())));
    // The size now equals that of a default object, because integers take the same space whatever
    // their value.
    EXPECT_EQ(read_file(path("upgraded.dat")).size(), 3288u);
    rope_t *text = sq_settings_describe_creation(settings);
    // After an upgrade the description gets a second line, and the first one still names the
    // original creator.
    EXPECT_STREQ(rope_get_string(text), "This Strathom was created with V9.1.0 (02-May-2018) r41000,\n"
                                        "and upgraded with V10.2.0 (27-Nov-2019) r58088.");
    rope_destroy(text);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, ShortVersion120FileTakesTheUpgradeValues) {
    sq_settings *settings = nullptr;
    // With 80 values in the file, far more settings have to be filled in than in the case with
    // 150, so upgrade values for lower numbers are reached as well.
    ASSERT_TRUE(ok(load(version_120_file(80), &settings)));
    struct Expect {
        uint32_t number;
        int64_t value;
    };
    const Expect expected[] = {
        {SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1},          {SQ_SETTINGS_CLUSTER_HEADER_FILE_GROWTH, 0},
        {SQ_SETTINGS_INDEX_FILE_COUNT, 1},                   {SQ_SETTINGS_INDEX_FILE_GROWTH, 0},
        {SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH, 8192},  {SQ_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1},
        {SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1}, {SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 1},
        {SQ_SETTINGS_QNP4_MENU_COUNT, 1024},                 {SQ_SETTINGS_QNP4_PENDING_MENU_COUNT, 6},
        {SQ_SETTINGS_CLUSTER_HEADER_VERSION, 2},             {SQ_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH, 0},
        {SQ_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE, -1},   {SQ_SETTINGS_VERIFY_CHUNKLETS_ON_READ, 0},
        {SQ_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH, 0},    {SQ_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, 1},
        {SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 0},      {SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE, -1},
        {SQ_SETTINGS_FILE_AFFINITIES, 0},                    {SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT, 1024},
        {SQ_SETTINGS_DISABLED_FILTERS, -1},  // no upgrade value: the table default
    };
    for (const Expect &e : expected)
        EXPECT_EQ(sq_settings_get_integer(settings, e.number), e.value) << sq_settings_field_name(e.number);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, MalformedContentsAreErrorsNotCrashes) {
    Bytes good = saved();
    auto with_records = [&](const Bytes &records) {
        // Keeps the good header of 156 bytes, appends the given records, and adds 16 bytes that
        // reseal() then overwrites with the digest.
        Bytes bytes(good.begin(), good.begin() + 156);
        bytes.insert(bytes.end(), records.begin(), records.end());
        bytes.resize(bytes.size() + 16);
        reseal(bytes);
        return bytes;
    };
    // Builds a 16-byte record by hand: type word, setting number, 64-bit value. Any number and
    // value can be combined, including ones the library would not write.
    auto integer_record = [](uint32_t number, uint64_t value) {
        Bytes r(16);
        put_be32(r, 0, 0x06201E89);
        put_be32(r, 4, number);
        put_be64(r, 8, value);
        return r;
    };
    // A record out of order (setting 1 first).
    expect_error(load_error(with_records(integer_record(1, 5))), SQ_ERROR_CORRUPT,
                 {"Setting 1 is out of order in the settings file (expected 0).", "Error deserializing setting."});
    // An integer record where the setting holds text.
    Bytes records;
    // Records must appear in order, so the 176 before S3Endpoint have to be present and valid for
    // the load to reach it. They take 176 * 16 = 2816 bytes.
    for (uint32_t n = 0; n < 176; ++n) {
        Bytes r = integer_record(n, 0);
        records.insert(records.end(), r.begin(), r.end());
    }
    Bytes wrong = integer_record(176, 1);
    records.insert(records.end(), wrong.begin(), wrong.end());
    expect_error(load_error(with_records(records)), SQ_ERROR_INVALID_ARGUMENT,
                 {"Setting S3Endpoint must hold a string value.", "Error deserializing setting."});
    // A record cut short before the digest.
    Bytes cut = integer_record(0, 4);
    // 11 bytes hold the type, the number and only 3 of the 8 value bytes. The digest follows
    // directly, and the load must not take its bytes for the rest of the value.
    cut.resize(11);
    expect_error(load_error(with_records(cut)), SQ_ERROR_INVALID_ARGUMENT, {"Error deserializing setting."});

    // Old layout: more bare values than settings, or more than the file holds.
    Bytes old(168 + 16, 0);
    put_be32(old, 0, 120);
    // 197 is one more than the 196 settings. No values follow either, but the message is about the
    // number of settings, so that limit is tested first.
    put_be32(old, 164, 197);
    reseal(old);
    expect_error(load_error(old), SQ_ERROR_CORRUPT,
                 {"The settings file holds 197 bare values, more than there are settings."});
    // 3 is an acceptable count but needs 3 * 8 = 24 bytes, and nothing lies between the header and
    // the digest.
    put_be32(old, 164, 3);
    reseal(old);
    expect_error(load_error(old), SQ_ERROR_CORRUPT,
                 {"The settings file holds 3 bare values, but only 0 bytes follow."});
}

TEST_F(SettingsFileTest, FailedWriteLeavesTheOldFile) {
    // The two objects differ in MaxDisk, 1 in the file and 2 in memory, so the final check can
    // tell which one survived.
    Bytes original = saved([](sq_settings *s) { sq_settings_set_integer(s, SQ_SETTINGS_MAX_DISK, 1); });
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_MAX_DISK, 2);
    // The write stops after 100 bytes, as a crash in the middle of it would.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1, 100);
    errstack_t *error = sq_settings_save(stats_, log_, settings, file_.c_str());
    // The simulated failure is switched off before the first assertion, so an early return from
    // the test cannot leave it active.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tl_test::entries(error).back(), "Error writing settings to settings file.");
    es_destroy(error);
    // The old file is untouched because the new contents are first written under another name. The
    // partly written file must be gone as well.
    EXPECT_EQ(read_file(file_), original);
    EXPECT_FALSE(std::filesystem::exists(file_ + ".new"));
    sq_settings_destroy(settings);

    // A new object is loaded to show that the old file is not only unchanged but still usable.
    settings = sq_settings_create();
    ASSERT_TRUE(ok(sq_settings_load(stats_, log_, settings, file_.c_str())));
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MAX_DISK), 1);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, CreationDescriptionForms) {
    sq_settings *settings = sq_settings_create();
    rope_t *text = sq_settings_describe_creation(settings);
    EXPECT_STREQ(rope_get_string(text), "This Strathom was created with V10.2.0 (27-Nov-2019) r58088.");
    // Each call returns a new rope that the caller owns, so it is destroyed before the variable is
    // reused.
    rope_destroy(text);
    // The field is written directly, since 0 cannot come from an object made by this program. With
    // no usable version, the date and revision are left out of the text too.
    settings->creator_version = 0;
    text = sq_settings_describe_creation(settings);
    EXPECT_STREQ(rope_get_string(text), "This Strathom was created with an unknown older version.");
    rope_destroy(text);
    settings->creator_version = 0x80000000;  // invalid
    text = sq_settings_describe_creation(settings);
    EXPECT_STREQ(rope_get_string(text), "This Strathom was created with an unknown older version.");
    rope_destroy(text);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, FillUpgradeDefaultsFromAGivenSetting) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 4096);
    // A value of 7 differs from the upgrade value, which is 1, so it shows whether the fill
    // touched this setting.
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 7);
    sq_settings_fill_upgrade_defaults(settings, 82);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT), 7);  // before 82: kept
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_FILE_COUNT), 1);
    // This value is not fixed but follows MinimumChunkletLength, which was set to 4096 above; with
    // the defaults of the version 120 file it comes out as 8192. The minimum therefore has to be
    // set before the fill.
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH), 4096);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_QNP4_PENDING_MENU_COUNT), 6);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_QNP4_MENU_COUNT), 1024);
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_VERSION), 2);
    sq_settings_destroy(settings);
}

TEST_F(SettingsFileTest, QuarantineDumpAttachesTheImage) {
    sq_settings *settings = sq_settings_create();
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 20, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "damaged store", &event)));
    ASSERT_TRUE(ok(sq_settings_dump_to_quarantine(settings, event, log_)));
    // The event is closed before the quarantine that it was created in, and both before the
    // directory is searched.
    tl_quarantine_event_destroy(event, log_, nullptr);
    tl_quarantine_destroy(quarantine);

    // The image is serialised again after the dump, so the comparison also depends on the object
    // not being changed by dumping it.
    rope_t *expected = sq_settings_serialise(settings);
    std::vector<Bytes> images;
    std::vector<std::string> descriptions;
    // Searches recursively and goes by file extension, so the test does not depend on how the
    // quarantine names its directories and files.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path("quarantine"))) {
        if (entry.path().extension() == ".dat")
            images.push_back(read_file(entry.path().string()));
        if (entry.path().extension() == ".txt") {
            Bytes b = read_file(entry.path().string());
            descriptions.emplace_back(b.begin(), b.end());
        }
    }
    // Checked before images[0] is used, since an empty vector has no first element.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], Bytes(rope_get_data(expected), rope_get_data(expected) + rope_get_length(expected)));
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_THAT(descriptions[0], ::testing::HasSubstr("serialized settings"));
    rope_destroy(expected);
    sq_settings_destroy(settings);
}

// This case has no fixture, so it has to initialise the error stack itself.
TEST(SettingsStoreRecordTest, RefusesNumbersAndTypesThatDoNotFit) {
    if (!es_is_initialised()) es_initialise();
    sq_settings *settings = sq_settings_create();
    sq_setting record;
    sq_setting_init(&record);  // number 196: no setting
    expect_error(sq_settings_store_record(settings, &record), SQ_ERROR_INVALID_ARGUMENT,
                 {"Setting number 196 is out of range."});
    // The number is signed and must be refused as -1; treated as unsigned it would become a huge
    // index, and the message would show a different number.
    sq_setting_set_number(&record, -1);
    expect_error(sq_settings_store_record(settings, &record), SQ_ERROR_INVALID_ARGUMENT,
                 {"Setting number -1 is out of range."});
    sq_setting_set_number(&record, SQ_SETTINGS_INI_FILE_PATH);
    // The number is valid now, so the check moves on to the kind: a record fresh from init does
    // not hold text.
    expect_error(sq_settings_store_record(settings, &record), SQ_ERROR_INVALID_ARGUMENT,
                 {"Setting INIFilePath must hold a string value."});
    sq_setting_set_number(&record, SQ_SETTINGS_MAX_DISK);
    sq_setting_set_string(&record, "text");
    expect_error(sq_settings_store_record(settings, &record), SQ_ERROR_INVALID_ARGUMENT,
                 {"Setting MaxDisk must hold an integer value."});
    // Changing the value also changes the kind, so the record that was just refused is accepted
    // without a new init.
    sq_setting_set_integer(&record, 99);
    EXPECT_TRUE(ok(sq_settings_store_record(settings, &record)));
    EXPECT_EQ(sq_settings_get_integer(settings, SQ_SETTINGS_MAX_DISK), 99);
    sq_setting_fini(&record);

    // The loaded version can also be set by hand, without reading a file.
    sq_settings_set_loaded_version(settings, 115);
    EXPECT_EQ(sq_settings_get_loaded_version(settings), 115u);
    sq_settings_destroy(settings);
}

}  // namespace sq_settings_file_test
