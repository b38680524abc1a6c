/*
 * Tests the engine's saved states: a numbered table of 64-bit values kept in a small checksummed
 * file with a backup copy beside it. The helpers build the expected file bytes and default values
 * without calling the module, and the tests compare the module's output and reads with them. The
 * fixture gives each test a temporary directory, a fresh states object, statistics and a log whose
 * warnings are collected, so a test can check the returned error, the bytes on disk, the counters
 * and the exact warnings together. The last test forks children that die during a write.
 */
#include "engine/sq_states.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "text/rope.h"

namespace sq_states_test {

namespace {

using Bytes = std::vector<uint8_t>;
using tl_test::read_file;
using tl_test::write_file;
constexpr auto md5 = tl_test::openssl_md5;
using tl_test::expect_error;
using tl_test::ok;

// Starts at the highest byte and shifts down to the lowest, so the bytes 2C 00 00 00 with width 4
// give 44. The caller must keep at + width within the vector, since the index is not checked, and
// width at most 8, or the top bytes are shifted out.
uint64_t get_le(const Bytes &bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + i];
    return value;
}

// A states file of `values` made independently of the module (OpenSSL's MD5).
Bytes states_file(const std::vector<uint64_t> &values) {
    // The layout is a 4-byte count, then 8 bytes for each state, both little-endian, then a
    // 16-byte digest. With 44 states that is 4 + 352 + 16 = 372 bytes.
    Bytes bytes(4 + 8 * values.size());
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(values.size() >> (8 * i));
    for (size_t v = 0; v < values.size(); ++v)
        for (int i = 0; i < 8; ++i)
            bytes[4 + 8 * v + i] = static_cast<uint8_t>(values[v] >> (8 * i));
    // The digest covers the count as well as the values, and must be taken before it is appended
    // to the same vector.
    Bytes digest = md5(bytes.data(), bytes.size());
    bytes.insert(bytes.end(), digest.begin(), digest.end());
    return bytes;
}

// The 44 defaults as the table gives them.
std::vector<uint64_t> defaults() {
    // The numbers are written out here instead of being taken from the module, so a default that
    // changes there makes these tests fail. States not named below default to 0.
    std::vector<uint64_t> values(44, 0);
    values[11] = 1;
    values[12] = 0x7FFFFFFFFFFFFFFF;
    values[24] = 1;
    values[26] = 0x7FFFFFFFFFFFFFFF;
    values[30] = 0x0D80313E;
    for (int i = 32; i <= 35; ++i)
        values[i] = 0xFFFFFFFF;
    values[37] = 0x56A6D861;
    return values;
}

// Owns the objects shared by the tests. A test that needs a second reader of the same file creates
// its own states object and destroys it itself.
class StatesTest : public tl_test::TempDirTest {
protected:
    // The base class goes first because path() depends on the temporary directory. Both admin
    // directories are made here, so a test can put a main or a backup file in place directly.
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(path("admin"));
        std::filesystem::create_directories(path("backup/admin"));
        main_ = path("admin/states.dat");
        backup_ = path("backup/admin/states.dat");
        states_ = sq_states_create();
        stats_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, capture, &warnings_);
    }
    void TearDown() override {
        // The log holds a pointer to warnings_, so it is destroyed while that member still exists.
        // The temporary directory goes last, after all users of its files.
        log_destroy(log_);
        sq_statistics_destroy(stats_);
        sq_states_destroy(states_);
        TempDirTest::TearDown();
    }

    // Static so that it can serve as a plain callback; the fixture's vector arrives through
    // context. Messages of other levels are dropped, so a test that lists warnings_ exactly also
    // proves that no further warning was logged.
    static void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        if (level == LOG_LEVEL_WARNING)
            static_cast<std::vector<std::string> *>(context)->emplace_back(message);
    }

    // Reads the SQ_STATES_COUNT known states and not sq_states_count(), which can be larger after
    // reading a longer file.
    std::vector<uint64_t> values() {
        std::vector<uint64_t> out;
        for (uint32_t i = 0; i < SQ_STATES_COUNT; ++i)
            out.push_back(sq_states_get(states_, i));
        return out;
    }

    std::string main_;
    // The tests never pass this path to the module, which has to derive it from main_ by itself.
    std::string backup_;
    sq_states *states_ = nullptr;
    sq_statistics_t *stats_ = nullptr;
    log_t *log_ = nullptr;
    std::vector<std::string> warnings_;
};

}  // namespace

TEST_F(StatesTest, FreshObjectSerialisesTo372Bytes) {
    EXPECT_EQ(values(), defaults());
    EXPECT_FALSE(sq_states_is_dirty(states_));
    EXPECT_EQ(sq_states_file_size(states_), 372u);
    // The caller owns the returned rope, so its bytes are copied out before it is destroyed.
    rope_t *image = sq_states_serialise(states_);
    Bytes bytes(rope_get_data(image), rope_get_data(image) + rope_get_length(image));
    rope_destroy(image);
    EXPECT_EQ(bytes, states_file(defaults()));
    EXPECT_EQ(get_le(bytes, 0, 4), 44u);
}

TEST_F(StatesTest, SettingTheSameValueStaysClean) {
    // This is already the default of state 30, so the set changes nothing and must not cause a
    // write.
    sq_states_set(states_, SQ_STATES_CLUSTER_TABLE_VERIFY, 0x0D80313E);
    EXPECT_FALSE(sq_states_is_dirty(states_));
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_FALSE(std::filesystem::exists(main_));  // clean and not forced: nothing written

    sq_states_set(states_, SQ_STATES_CLUSTER_TABLE_VERIFY, SQ_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
    EXPECT_TRUE(sq_states_is_dirty(states_));
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_FALSE(sq_states_is_dirty(states_));
    std::vector<uint64_t> expected = defaults();
    // State 30 is the one set above; the literal pins the number that the requested constant puts
    // in the file.
    expected[30] = 0x287456AA;
    EXPECT_EQ(read_file(main_), states_file(expected));
    // A finished write must leave no main_.new behind.
    EXPECT_FALSE(std::filesystem::exists(main_ + ".new"));
    // One file's worth of bytes, which shows that the earlier skipped write counted nothing.
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_WRITE_BYTES), 372);

    // A forced write of a clean object writes again.
    std::filesystem::remove(main_);
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), true)));
    // The file was removed just before, so its presence can only come from the forced write.
    EXPECT_TRUE(std::filesystem::exists(main_));
}

TEST_F(StatesTest, WriteAndReadBack) {
    sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 0x1234567890ABCDEF);
    // Sequence numbers and epochs are raised first and then returned, so from a stored 0 the first
    // one given is 1.
    EXPECT_EQ(sq_states_next_blob_sequence(states_), 1u);
    EXPECT_EQ(sq_states_next_blob_sequence(states_), 2u);
    EXPECT_EQ(sq_states_next_cluster_body_epoch(states_), 1u);
    // Sub-tree IDs work the other way round: the current count is returned and then raised. IDs 0
    // and 1 therefore leave a count of 2 in the file.
    EXPECT_EQ(sq_states_next_sub_tree_id(states_), 0u);
    EXPECT_EQ(sq_states_next_sub_tree_id(states_), 1u);
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));

    sq_states *again = sq_states_create();
    ASSERT_TRUE(ok(sq_states_read(again, log_, stats_, main_.c_str(), false)));
    EXPECT_EQ(sq_states_get(again, SQ_STATES_INTEGRITY_TAG), 0x1234567890ABCDEFu);
    // The file reserves sequence numbers ahead of the last one given.
    EXPECT_EQ(sq_states_get(again, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER), 1u + SQ_STATES_BLOB_SEQUENCE_RESERVE);
    EXPECT_EQ(sq_states_get(again, SQ_STATES_CLUSTER_BODY_EPOCH), 1u);
    EXPECT_EQ(sq_states_get(again, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT), 2u);
    EXPECT_FALSE(sq_states_is_dirty(again));
    EXPECT_TRUE(warnings_.empty());
    sq_states_destroy(again);
}

// Checks the two levels of dirtiness: any change makes the object dirty, but only some changes
// make it commit dirty.
TEST_F(StatesTest, OnlyStatesACommitMustKeepAskForTheCommitsWrite) {
    // The header log's position hints are found again from its slots at open: they
    // make the object dirty (a flush writes them) but not a commit's business.
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), true)));
    for (uint32_t hint : {SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
                          SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP}) {
        // The value 77 differs from every default, so each set is a real change. No write comes
        // between the hints, so the commit check also covers them in combination.
        sq_states_set(states_, hint, 77);
        EXPECT_TRUE(sq_states_is_dirty(states_)) << hint;
        EXPECT_FALSE(sq_states_is_commit_dirty(states_)) << hint;
    }
    sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 5);
    EXPECT_TRUE(sq_states_is_commit_dirty(states_));
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));
    // One write clears both kinds of dirtiness.
    EXPECT_FALSE(sq_states_is_dirty(states_));
    EXPECT_FALSE(sq_states_is_commit_dirty(states_));
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and the braced list could not be deduced.
    for (auto next : {+[](sq_states *s) { (void)sq_states_next_cluster_body_epoch(s); },
                      +[](sq_states *s) { (void)sq_states_next_sub_tree_id(s); }}) {
        next(states_);
        EXPECT_TRUE(sq_states_is_commit_dirty(states_));
        // Writing inside the loop makes the object clean again, so the second function has to
        // raise the flag by itself.
        ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));
    }

    // The first sequence number past the reserve asks for a write, which reserves the
    // next run; the numbers within the run do not. A reread (as after a crash at any
    // point of the run) gives only numbers above every one given before.
    const uint64_t first = sq_states_next_blob_sequence(states_);
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(sq_states_is_commit_dirty(states_));
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));
    uint64_t last = first;
    // Giving number 1 reserved the run up to 1 + SQ_STATES_BLOB_SEQUENCE_RESERVE. This loop gives
    // 2 up to the reserve itself, which leaves exactly one number of the run unused.
    for (uint64_t i = 1; i < SQ_STATES_BLOB_SEQUENCE_RESERVE; ++i) {
        last = sq_states_next_blob_sequence(states_);
        ASSERT_FALSE(sq_states_is_commit_dirty(states_)) << last;
    }
    EXPECT_EQ(last, SQ_STATES_BLOB_SEQUENCE_RESERVE);
    // A second object reading the file stands for the restarted process. It sees only the reserved
    // bound, 1 + reserve, and so continues at 2 + reserve, skipping the unused number. Meanwhile
    // states_ still has its live counter and can go on within the run.
    sq_states *crashed = sq_states_create();
    ASSERT_TRUE(ok(sq_states_read(crashed, log_, stats_, main_.c_str(), false)));
    EXPECT_GT(sq_states_next_blob_sequence(crashed), last + 1);  // nothing given twice
    EXPECT_TRUE(sq_states_is_commit_dirty(crashed));               // and a new run reserved
    sq_states_destroy(crashed);
    EXPECT_EQ(sq_states_next_blob_sequence(states_), last + 1);  // the run's last
    EXPECT_FALSE(sq_states_is_commit_dirty(states_));
    EXPECT_EQ(sq_states_next_blob_sequence(states_), last + 2);
    EXPECT_TRUE(sq_states_is_commit_dirty(states_));
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(StatesTest, DamagedMainFileIsRecoveredFromTheBackup) {
    std::vector<uint64_t> good = defaults();
    good[13] = 777;
    write_file(backup_, states_file(good));
    Bytes damaged = states_file(good);
    // Byte 20 is the lowest byte of state 2, as 4 + 8 * 2 = 20. The length stays right and only
    // the digest no longer matches.
    damaged[20] ^= 0x40;
    write_file(main_, damaged);

    ASSERT_TRUE(ok(sq_states_read(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER), 777u);
    // Both files hold 777, so the value read does not tell which copy was used; the repaired main
    // file and the warning do.
    EXPECT_EQ(read_file(main_), states_file(good));  // the backup replaced the main file
    EXPECT_THAT(warnings_, ::testing::ElementsAre("States file " + main_ +
                                                  " checksum mismatch. Trying to read backup file..."));
}

TEST_F(StatesTest, MissingMainFileIsRecoveredFromTheBackup) {
    std::vector<uint64_t> good = defaults();
    good[3] = 5;
    write_file(backup_, states_file(good));
    ASSERT_TRUE(ok(sq_states_read(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_INTEGRITY_TAG), 5u);
    EXPECT_EQ(read_file(main_), states_file(good));
    EXPECT_THAT(warnings_,
                ::testing::ElementsAre("The states file " + main_ + " is missing. Trying to read backup file..."));
}

TEST_F(StatesTest, NeitherCopyReadable) {
    // A value other than the default, so that the check after the failed read shows the object was
    // reset and did not keep its old contents.
    sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 9);
    Bytes damaged = states_file(defaults());
    // The last byte belongs to the digest, so here the states are intact and the checksum itself
    // is wrong.
    damaged.back() ^= 1;
    write_file(main_, damaged);
    write_file(backup_, damaged);
    expect_error(sq_states_read(states_, log_, stats_, main_.c_str(), false), SQ_ERROR_STORE_IO,
                 {"Unable to read the states files."});
    EXPECT_EQ(values(), defaults());
    EXPECT_THAT(warnings_, ::testing::ElementsAre(
                               "States file " + main_ + " checksum mismatch. Trying to read backup file...",
                               "States file " + backup_ + " checksum mismatch."));

    // Nothing at all, and a read-only read that does not try the backup.
    warnings_.clear();
    std::filesystem::remove(main_);
    write_file(backup_, states_file(defaults()));
    // The backup is good this time, yet a read-only read still fails and does not recreate the
    // main file. The warning keeps its wording about the backup all the same.
    expect_error(sq_states_read(states_, log_, stats_, main_.c_str(), true), SQ_ERROR_STORE_IO,
                 {"Unable to read the states files."});
    EXPECT_THAT(warnings_,
                ::testing::ElementsAre("The states file " + main_ + " is missing. Trying to read backup file..."));
    EXPECT_FALSE(std::filesystem::exists(main_));
}

// A file with fewer states than the module knows is accepted: the states it holds are taken and
// the others stay as they were in the object.
TEST_F(StatesTest, OlderFileWith40States) {
    std::vector<uint64_t> all = defaults();
    std::vector<uint64_t> old(all.begin(), all.begin() + 40);
    old[5] = 55;
    write_file(main_, states_file(old));
    sq_states_set(states_, SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS, 1);  // kept: the file does not hold it
    ASSERT_TRUE(ok(sq_states_read(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_EQ(sq_states_get(states_, 5), 55u);
    EXPECT_EQ(sq_states_get(states_, 40), 1u);
    EXPECT_EQ(sq_states_get(states_, 41), 0u);
    EXPECT_EQ(sq_states_count(states_), 44u);
    // The old file has 4 + 40 * 8 + 16 = 340 bytes and the full one 372, so the read already
    // counts the 32 bytes of growth.
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_DISK), 32);
    EXPECT_TRUE(sq_states_is_dirty(states_));

    // Read-only: no growth and clean.
    sq_states *reader = sq_states_create();
    // Separate statistics, because stats_ already holds the 32 bytes from the first read.
    sq_statistics_t *other = sq_statistics_create();
    ASSERT_TRUE(ok(sq_states_read(reader, log_, other, main_.c_str(), true)));
    EXPECT_EQ(sq_statistics_get(other, SQ_STAT_DISK), 0);
    EXPECT_FALSE(sq_states_is_dirty(reader));
    sq_statistics_destroy(other);
    sq_states_destroy(reader);
}

// Extra states are reported one by one but do not make the read fail, and they survive a rewrite
// unchanged. The file size follows the real count: 4 + 47 * 8 + 16 = 396.
TEST_F(StatesTest, LongerFileWith47StatesIsKept) {
    std::vector<uint64_t> longer = defaults();
    longer.insert(longer.end(), {1001, 1002, 1003});
    write_file(main_, states_file(longer));
    ASSERT_TRUE(ok(sq_states_read(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_EQ(sq_states_count(states_), 47u);
    EXPECT_THAT(warnings_, ::testing::ElementsAre(::testing::HasSubstr("State field 44 is invalid."),
                                                  ::testing::HasSubstr("State field 45 is invalid."),
                                                  ::testing::HasSubstr("State field 46 is invalid.")));
    EXPECT_EQ(sq_states_file_size(states_), 396u);
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, path("again.dat").c_str(), true)));
    EXPECT_EQ(read_file(path("again.dat")), states_file(longer));
    // The extra states are carried along but cannot be read by number: the limit is the known 44,
    // not the 47 held.
    EXPECT_ASSERTION(sq_states_get(states_, 44), "State out of range.");
}

TEST_F(StatesTest, InvalidBooleanIsLoggedAndKept) {
    std::vector<uint64_t> values = defaults();
    // State 24 is a boolean. The read only warns about the 5 and hands it back as it is, so a
    // caller can meet a value other than 0 or 1.
    values[24] = 5;
    write_file(main_, states_file(values));
    ASSERT_TRUE(ok(sq_states_read(states_, log_, stats_, main_.c_str(), false)));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED), 5u);
    EXPECT_THAT(warnings_,
                ::testing::ElementsAre(::testing::HasSubstr(
                    "State \"SQ_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains invalid value (5). Should "
                    "contain a boolean (0/1) value.")));
}

TEST_F(StatesTest, SealedFileOfTheWrongLengthIsInvalid) {
    sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 9);
    // Claims 50 states but holds 44; the digest is right.
    Bytes bytes = states_file(defaults());
    // Changes the lowest byte of the count, so the expected length becomes 4 + 50 * 8 + 16 = 420.
    bytes[0] = 50;
    // The digest is made again over everything except its own 16 bytes. The checksum then passes
    // and the length check is the one that has to refuse the file.
    Bytes digest = md5(bytes.data(), bytes.size() - 16);
    std::copy(digest.begin(), digest.end(), bytes.end() - 16);
    write_file(main_, bytes);
    // This is reported as corrupt, unlike the I/O error given when neither copy can be read.
    expect_error(sq_states_read(states_, log_, stats_, main_.c_str(), false), SQ_ERROR_CORRUPT,
                 {"States file length is 372. Expected 420.", "The states file \"" + main_ + "\" is invalid."});
    EXPECT_EQ(values(), defaults());

    // A huge count cannot overflow the expected length.
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
    digest = md5(bytes.data(), bytes.size() - 16);
    std::copy(digest.begin(), digest.end(), bytes.end() - 16);
    write_file(main_, bytes);
    // The count 0xFFFFFFFF needs 4294967295 * 8 + 20 = 34359738380 bytes. In 32-bit arithmetic
    // this would wrap to 12 and the message would show it.
    expect_error(sq_states_read(states_, log_, stats_, main_.c_str(), false), SQ_ERROR_CORRUPT,
                 {"States file length is 372. Expected 34359738380.", "The states file \"" + main_ + "\" is invalid."});
    // Seventeen bytes: just past the digest; too short for anything.
    Bytes tiny(1, 0);
    // The digest is right for its single byte, but there is no room for the 4-byte count. The
    // backup gets the same bytes so that it cannot rescue the read.
    Bytes tiny_digest = md5(tiny.data(), tiny.size());
    tiny.insert(tiny.end(), tiny_digest.begin(), tiny_digest.end());
    write_file(main_, tiny);
    write_file(backup_, tiny);
    errstack_t *error = sq_states_read(states_, log_, stats_, main_.c_str(), false);
    // Only the failure itself is required here, not its code or text. The caller owns the error
    // and destroys it.
    ASSERT_NE(error, nullptr);
    es_destroy(error);
}

TEST_F(StatesTest, BackupCopiesTheFileAndCountsTheGrowth) {
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), true)));
    ASSERT_TRUE(ok(sq_states_backup(log_, stats_, main_.c_str())));
    EXPECT_EQ(read_file(backup_), read_file(main_));
    // The backup did not exist, so its whole 372 bytes count as growth. The missing file is a
    // warning and not an error.
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_DISK), 372);
    EXPECT_THAT(warnings_, ::testing::ElementsAre("The states backup file " + backup_ + " is missing."));
    // Again over an existing backup: no growth.
    ASSERT_TRUE(ok(sq_states_backup(log_, stats_, main_.c_str())));
    // The counter stays at its earlier total, because the new copy replaces one of equal size.
    EXPECT_EQ(sq_statistics_get(stats_, SQ_STAT_DISK), 372);
    // No "admin/states.dat" part: nothing to do.
    EXPECT_TRUE(ok(sq_states_backup(log_, stats_, path("elsewhere.dat").c_str())));
}

TEST(StatesBackupPathTest, ReplacesTheFirstWholeComponent) {
    // There is no fixture here, so the test prepares the error stack itself, unless another test
    // in the same process has already done so.
    if (!es_is_initialised()) es_initialise();
    struct Case {
        const char *path;
        const char *backup;  // nullptr: none
    };
    // A match must start at a path component: "myadmin/states.dat" does not count. In the fourth
    // case that false match is passed over and the real one later in the path is replaced.
    const Case cases[] = {
        {"/store/admin/states.dat", "/store/backup/admin/states.dat"},
        {"admin/states.dat", "backup/admin/states.dat"},
        {"/x/myadmin/states.dat", nullptr},
        {"/x/myadmin/states.dat/admin/states.dat", "/x/myadmin/states.dat/backup/admin/states.dat"},
        {"/store/admin/other.dat", nullptr},
    };
    for (const Case &c : cases) {
        rope_t *backup = sq_states_backup_path(c.path);
        if (c.backup == nullptr) {
            EXPECT_EQ(backup, nullptr) << c.path;
        } else {
            ASSERT_NE(backup, nullptr) << c.path;
            EXPECT_STREQ(rope_get_string(backup), c.backup);
        }
        // Runs for the cases without a backup path too, where the rope is null.
        rope_destroy(backup);
    }
}

TEST(StatesNamesTest, NamesNumbersAndValidation) {
    if (!es_is_initialised()) es_initialise();
    EXPECT_STREQ(sq_states_name(0), "SQ_STATES_HAS_SIFTED_INDEX");
    EXPECT_STREQ(sq_states_name(41), "SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY");
    EXPECT_STREQ(sq_states_name(42), "SQ_STATES_RCVOL_BATCH_IN_PROGRESS");
    // The lookup ignores case, while an unknown name gives -1 instead of an assertion.
    EXPECT_EQ(sq_states_number_from_name("sq_states_rcvol_phase"), 37);
    EXPECT_EQ(sq_states_number_from_name("SQ_STATES_NOTHING"), -1);
    // The round trip also proves that no two states share a name, since the second one would come
    // back with the number of the first.
    for (uint32_t i = 0; i < SQ_STATES_COUNT; ++i)
        EXPECT_EQ(sq_states_number_from_name(sq_states_name(i)), static_cast<int32_t>(i));
    EXPECT_STREQ(sq_states_name(43), "SQ_STATES_INDEX_SAVED_TIME_STAMP");
    // The two functions treat an unknown number differently: asking for its name is an assertion,
    // while validating a value for it returns an error that the caller can handle.
    EXPECT_ASSERTION(sq_states_name(44), "State value is unknown.");

    EXPECT_TRUE(ok(sq_states_validate_value(24, 1)));
    // State 23 is not a boolean, so validation accepts 5 for it.
    EXPECT_TRUE(ok(sq_states_validate_value(23, 5)));
    expect_error(sq_states_validate_value(40, 2), SQ_ERROR_INVALID_ARGUMENT,
                 {"State \"SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS\" contains invalid value (2). Should contain a "
                  "boolean (0/1) value."});
    expect_error(sq_states_validate_value(42, 2), SQ_ERROR_INVALID_ARGUMENT,
                 {"State \"SQ_STATES_RCVOL_BATCH_IN_PROGRESS\" contains invalid value (2). Should contain a "
                  "boolean (0/1) value."});
    EXPECT_TRUE(ok(sq_states_validate_value(43, 12345)));
    expect_error(sq_states_validate_value(44, 0), SQ_ERROR_INVALID_ARGUMENT, {"State field 44 is invalid."});
}

TEST_F(StatesTest, RecordedOnFirstUse) {
    sq_settings *settings = sq_settings_create();
    // The first call takes the value from the settings and stores it in the states, which makes
    // the object dirty. Later calls return the stored value, so changing the setting to 3 below
    // has no effect.
    EXPECT_EQ(sq_states_get_initial_compression(states_, settings), 7u);
    EXPECT_TRUE(sq_states_is_dirty(states_));
    sq_settings_set_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION, 3);
    EXPECT_EQ(sq_states_get_initial_compression(states_, settings), 7u);  // recorded once

    EXPECT_TRUE(sq_states_get_store_compact_clusters(states_, settings));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_STORE_COMPACT_CLUSTERS), 1u);
    // Putting the marker back makes the next call consult the settings again, and this time it
    // records 0.
    sq_states_set(states_, SQ_STATES_STORE_COMPACT_CLUSTERS, SQ_STATES_NOT_RECORDED);
    sq_settings_set_integer(settings, SQ_SETTINGS_STORE_COMPACT_CLUSTERS, 0);
    EXPECT_FALSE(sq_states_get_store_compact_clusters(states_, settings));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_STORE_COMPACT_CLUSTERS), 0u);
    sq_settings_destroy(settings);
}

TEST_F(StatesTest, BrokenInvariantsAreAssertions) {
    EXPECT_ASSERTION(sq_states_set(states_, 44, 1), "State out of range.");
    // Each counter is put at its limit before the next number is asked for. The epoch may use all
    // 64 bits, the sequence number stops at INT64_MAX, and a sub-tree count of 0x100000000 is the
    // first value that no longer fits in 32 bits.
    sq_states_set(states_, SQ_STATES_CLUSTER_BODY_EPOCH, UINT64_MAX);
    EXPECT_ASSERTION(sq_states_next_cluster_body_epoch(states_),
                     "Invalid cluster body epoch number found (possible overflow).");
    sq_states_set(states_, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER, INT64_MAX);
    EXPECT_ASSERTION(sq_states_next_blob_sequence(states_), "Invalid BLOB sequenece number found (possible overflow).");
    sq_states_set(states_, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT, 0x100000000);
    EXPECT_ASSERTION(sq_states_next_sub_tree_id(states_), "Next sub-tree ID is out of range.");
    EXPECT_ASSERTION(sq_states_check(nullptr, SQ_STATES_CHECK_POINTER), "States is NULL.");
    EXPECT_ASSERTION(sq_states_check(states_, 0x1234), "Invalid check strength.");
    // There is nothing to compare: a failed check would assert. It shows that the refused calls
    // above left the object consistent.
    sq_states_check(states_, SQ_STATES_CHECK_DEEP);
}

TEST_F(StatesTest, QuarantineDumpAttachesTheSerialisedStates) {
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 20, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "damaged store", &event)));
    ASSERT_TRUE(ok(sq_states_dump_to_quarantine(states_, event, log_)));
    // The event and then its quarantine are closed before the directory is searched. The log is
    // used by both and stays open until TearDown.
    tl_quarantine_event_destroy(event, log_, nullptr);
    tl_quarantine_destroy(quarantine);
    std::vector<Bytes> images;
    // The search is recursive and goes by extension, so the test does not depend on how the
    // quarantine names its directories. Exactly one image must turn up.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path("quarantine")))
        if (entry.path().extension() == ".dat")
            images.push_back(read_file(entry.path().string()));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], states_file(defaults()));
}

TEST_F(StatesTest, KilledInTheMiddleOfAWriteLeavesTheLastWrittenStates) {
    sq_states_set(states_, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER, 100);
    ASSERT_TRUE(ok(sq_states_write(states_, log_, stats_, main_.c_str(), false)));
    Bytes before = read_file(main_);
    // The cut-off points are nothing at all, just the count, the middle of the states, and 355,
    // one byte short of the digest that begins at 356.
    for (uint32_t partial : {0u, 4u, 100u, 355u}) {
        // The child works on its own copy of states_. The parent's object stays clean at 100, so
        // every round starts from the same state.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sq_states_set(states_, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER, 200);
            // The write stops after `partial` bytes; the process dies there.
            plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1, partial);
            errstack_t *error = sq_states_write(states_, nullptr, nullptr, main_.c_str(), false);
            (void)error;
            // SIGKILL cannot be caught and runs no destructors or exit handlers, so nothing gets a
            // chance to tidy up the half-written file.
            raise(SIGKILL);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that ended in any other way, for example by crashing inside the write, fails the
        // test here.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The main file must be byte-identical to the earlier one, not merely readable, so an
        // interrupted write may never touch it in place.
        EXPECT_EQ(read_file(main_), before) << partial;
        sq_states *reopened = sq_states_create();
        ASSERT_TRUE(ok(sq_states_read(reopened, log_, stats_, main_.c_str(), false)));
        EXPECT_EQ(sq_states_get(reopened, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER), 100u);
        sq_states_destroy(reopened);
    }
    // No warning means that every reopen read the main file directly and never had to turn to the
    // backup.
    EXPECT_TRUE(warnings_.empty());
}

}  // namespace sq_states_test
