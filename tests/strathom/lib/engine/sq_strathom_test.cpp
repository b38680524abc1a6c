// The Strathom object: directory checks, settings change rules, run-time settings,
// extra parameters, the disk limit and the memory estimate.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "cluster/sq_cluster_cache.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_flush.h"
#include "engine/sq_states.h"
#include "files/fs_info.h"
#include "platform/plat_file.h"
#include "settings/sq_settings_array.h"
#include "settings/sq_settings_file.h"
#include "support/store_fixture.h"
#include "text/rope.h"

namespace sq_strathom_test {

namespace {

namespace fs = std::filesystem;
using tl_test::expect_error;
using tl_test::ok;

// Adds helpers that change one setting by the remote or the local route and read back what reached
// the settings file. Tests can then compare the live value with the saved one.
class StrathomTest : public tl_test::StoreTest {
protected:
    // A settings array holding one integer setting.
    static sq_settings_array *one(uint32_t number, int64_t value) {
        // The caller owns the array and must destroy it.
        sq_settings_array *array = sq_settings_array_create();
        sq_settings_array_set_integer(array, number, value);
        return array;
    }
    // The route a client takes, which refuses settings that can only be changed locally. The array
    // is destroyed here whatever the outcome, and the returned error belongs to the caller.
    errstack_t *remote(uint32_t number, int64_t value) {
        sq_settings_array *array = one(number, value);
        errstack_t *error = sq_strathom_set_settings_remote(store_, array, log_);
        sq_settings_array_destroy(array);
        return error;
    }
    // The local route, with validation. It accepts settings that the remote route refuses, such as
    // IndexCacheMode.
    errstack_t *local(uint32_t number, int64_t value) {
        sq_settings_array *array = one(number, value);
        errstack_t *error = sq_strathom_update_settings_validated(store_, array, log_);
        sq_settings_array_destroy(array);
        return error;
    }
    // The settings file as the next open reads it.
    int64_t saved(uint32_t number) {
        // Loads the file into a fresh settings object, so the result does not depend on the
        // store's live settings. The two can differ after a local change.
        sq_settings *settings = sq_settings_create();
        EXPECT_TRUE(ok(sq_settings_load(nullptr, log_, settings, sq_strathom_get_settings_file(store_))));
        const int64_t value = sq_settings_get_integer(settings, number);
        sq_settings_destroy(settings);
        return value;
    }
};

// Each path gets one check further than the last in what is wrong with it: bad syntax, a directory
// without the store's files, no directory, and finally a complete store that passes.
TEST_F(StrathomTest, DirectoryChecks) {
    const std::string bare = dir_ + "/bare/";
    fs::create_directories(bare);
    // Names the directory just created, without the slash, so the refusal can only be about the
    // syntax.
    const std::string no_slash = dir_ + "/bare";
    expect_error(sq_strathom_check_directory(no_slash.c_str()), 4,
                 {"Path must end with '/'.",
                  "The string \"" + no_slash + "\" is not a syntactically valid directory path."});
    expect_error(sq_strathom_check_directory(bare.c_str()), 10007,
                 {"Critical files were not found in \"" + bare + "\"."});
    const std::string missing = dir_ + "/missing/";
    expect_error(sq_strathom_check_directory(missing.c_str()), 10003,
                 {"No directory found at \"" + missing + "\"."});
    ASSERT_TRUE(ok(create()));
    EXPECT_TRUE(ok(sq_strathom_check_directory(root_.c_str())));
}

// Nothing is created on disk: "/r/" is only a prefix from which the path functions build strings.
TEST_F(StrathomTest, NewObjectFormatsItsPaths) {
    sq_strathom *s = sq_strathom_new("/r/");
    EXPECT_STREQ(sq_strathom_get_settings_file(s), "/r/admin/settings.dat");
    rope_t *rope = rope_create("");
    sq_strathom_path(s, rope);
    EXPECT_STREQ(rope_get_string(rope), "/r/");
    // The rope must be empty on entry. It still holds "/r/" from the first call, so a second call
    // is fatal instead of appending to it.
    EXPECT_DEATH(sq_strathom_path(s, rope), "Arg rope.");
    rope_destroy(rope);
    // Each function returns a new rope that the caller destroys. A result of 0 from rfind with
    // start 0 means the path begins with the root.
    for (auto make : {sq_strathom_settings_path, sq_strathom_statistics_path, sq_strathom_states_path,
                      sq_strathom_disk_reserve_path, sq_strathom_clusters_path, sq_strathom_quarantine_path}) {
        rope_t *path = make("/r/");
        EXPECT_EQ(std::string(rope_get_string(path)).rfind("/r/", 0), 0u);
        rope_destroy(path);
    }
    // Zero stands for a store that has not been opened.
    EXPECT_EQ(sq_strathom_get_opened_time(s), 0u);
    EXPECT_DEATH(sq_strathom_check(s, 0x31EC0A17), "Unknown strength argument.");
    EXPECT_DEATH(sq_strathom_check(nullptr, SQ_STRATHOM_CHECK_LIGHT), "NULL!");
    sq_strathom_free(s);
}

TEST_F(StrathomTest, CreateTimeSettingIsFixed) {
    create_and_open();
    // The update wraps the validation complaint in two more entries and returns code 9. The direct
    // validation below returns the bare complaint with code -1.
    expect_error(local(SQ_SETTINGS_HASH_FUNCTION, 11), 9,
                 {"Create-time settings are fixed and cannot be modified: HashFunction is different.",
                  "The settings provided are invalid.", "Error updating settings."});
    sq_settings *updated = sq_settings_create();
    // Starting from a copy of the current settings leaves HashFunction as the one difference that
    // the validation can find.
    sq_settings_copy(sq_strathom_get_settings(store_), updated);
    sq_settings_set_integer(updated, SQ_SETTINGS_HASH_FUNCTION, 11);
    expect_error(sq_strathom_validate_new_settings(store_, log_, updated), -1,
                 {"Create-time settings are fixed and cannot be modified: HashFunction is different."});
    sq_settings_destroy(updated);
}

// Background work reads the live settings while a client changes them: readers see
// one whole value or the other, never a record being rebuilt.
TEST_F(StrathomTest, RemoteChangesLeaveConcurrentReadersWholeValues) {
    create_and_open();
    // The reader may run before the first change, so the value from the open counts as whole too.
    const int64_t first = sq_strathom_get_setting(store_, SQ_SETTINGS_MAX_DISK);
    // The cast comes before the shift because 2 << 30 is 2147483648, one more than a 32-bit signed
    // int can hold.
    const int64_t one = int64_t(1) << 30, two = int64_t(2) << 30;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, odd{0};
    std::thread reader([&] {
        while (!stop) {
            // The reader only counts odd values. The test thread judges the total after the join,
            // when no more reads can arrive.
            const int64_t value = sq_strathom_get_setting(store_, SQ_SETTINGS_MAX_DISK);
            if (value != one && value != two && value != first)
                ++odd;
            (void)sq_strathom_get_setting(store_, SQ_SETTINGS_INDEX_CACHE_MODE);
            ++reads;
        }
    });
    // On a loaded machine the reader may start only after the writer is done.
    while (reads.load() == 0)
        std::this_thread::yield();
    // Even rounds write 1 GiB and odd rounds 2 GiB. The last round is 199, so the setting must end
    // at two.
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(ok(remote(SQ_SETTINGS_MAX_DISK, i % 2 == 0 ? one : two)));
    // The reader loops until it sees this flag, so it must be set before the join or the join
    // would never return.
    stop = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_MAX_DISK), two);
}

TEST_F(StrathomTest, RemoteChangesOnlyRunTimeSettings) {
    create_and_open();
    expect_error(remote(SQ_SETTINGS_INDEX_CACHE_MODE, 2), 7,
                 {"IndexCacheMode can only be changed locally.", "Error updating settings."});
    // The refused change must not have reached the file either: it still holds 1.
    EXPECT_EQ(saved(SQ_SETTINGS_INDEX_CACHE_MODE), 1);
    ASSERT_TRUE(ok(remote(SQ_SETTINGS_MAX_DISK, 1 << 30)));
    EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_MAX_DISK), 1 << 30);
    EXPECT_EQ(saved(SQ_SETTINGS_MAX_DISK), 1 << 30);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Changed 1 repository settings."));
    // Marked run-time, but it names a file the server would read.
    sq_settings_array *array = sq_settings_array_create();
    ASSERT_TRUE(ok(sq_settings_array_set_text(array, SQ_SETTINGS_INI_FILE_PATH, "extra.ini")));
    expect_error(sq_strathom_set_settings_remote(store_, array, log_), 7,
                 {"INIFilePath can only be changed locally.", "Error updating settings."});
    sq_settings_array_destroy(array);
}

// The capacity is read from the running cache with no reopen between, so the change has to act on
// the open store.
TEST_F(StrathomTest, ARemoteCacheSizeChangeResizesTheClusterCacheAtOnce) {
    create_and_open();
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
    const uint32_t before = sq_cluster_cache_get_capacity(cache);
    const int64_t size = sq_strathom_get_setting(store_, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE);
    ASSERT_TRUE(ok(remote(SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, size * 4)));
    // Four times the size must give about four times the capacity; the tolerance of 4 leaves room
    // for rounding. Going back to the old size must restore the exact capacity.
    EXPECT_NEAR(sq_cluster_cache_get_capacity(cache), before * 4.0, 4.0);
    ASSERT_TRUE(ok(remote(SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, size)));
    EXPECT_EQ(sq_cluster_cache_get_capacity(cache), before);
}

TEST_F(StrathomTest, LocalChangeIsWrittenForTheNextOpen) {
    create_and_open();
    ASSERT_TRUE(ok(local(SQ_SETTINGS_INDEX_CACHE_MODE, 2)));
    // The running store keeps mode 1 while the file already holds 2, so the new mode waits for the
    // next open.
    EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_INDEX_CACHE_MODE), 1);
    EXPECT_EQ(saved(SQ_SETTINGS_INDEX_CACHE_MODE), 2);
    // The last argument asks to skip validation, which is fatal in this build. The array is made
    // inside the braces, so it exists only in the child process that dies.
    EXPECT_DEATH(
        {
            sq_settings_array *array = one(SQ_SETTINGS_MAX_DISK, 0);
            es_destroy(sq_strathom_update_settings(store_, array, log_, false));
        },
        "Attempting to skip settings validation checks in non-debug build.");
}

// The check compares against the store object's own settings, so both thresholds are set to 100
// there directly and no store is opened.
TEST_F(StrathomTest, TenureThresholdsMayOnlyFall) {
    sq_strathom *s = sq_strathom_new(root_.c_str());
    sq_settings *current = sq_strathom_get_settings(s);
    sq_settings_set_integer(current, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, 100);
    sq_settings_set_integer(current, SQ_SETTINGS_BLOB_TENURE_THRESHOLD, 100);
    struct Case {
        int64_t chunklet, blob;
        const char *complaint;  // NULL: passes
    };
    // Lowering both to 50 passes. With both at 200 the chunklet complaint is the one reported. In
    // the last case the chunklet threshold stays at 100, which is allowed, so the BLOB rise to 101
    // is what fails.
    const Case cases[] = {
        {50, 50, nullptr},
        {200, 200, "Chunklet tenure threshold cannot be increased (from 100 to 200)."},
        {100, 101, "BLOB tenure threshold cannot be increased (from 100 to 101)."},
    };
    sq_settings *updated = sq_settings_create();
    for (const Case &c : cases) {
        // Copied afresh for each case so that no value carries over from the one before.
        sq_settings_copy(current, updated);
        sq_settings_set_integer(updated, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, c.chunklet);
        sq_settings_set_integer(updated, SQ_SETTINGS_BLOB_TENURE_THRESHOLD, c.blob);
        errstack_t *error = sq_strathom_check_tenure_thresholds(s, updated);
        if (c.complaint == nullptr)
            EXPECT_TRUE(ok(error));
        else
            expect_error(error, -1, {c.complaint});
    }
    sq_settings_destroy(updated);
    sq_strathom_free(s);
}

// A local change of this percentage leaves a request in the store's states and a notice in the
// log. The test looks at the request, not at the verify itself.
TEST_F(StrathomTest, ClusterFatChangeRequestsATableVerify) {
    create_and_open();
    ASSERT_TRUE(ok(local(SQ_SETTINGS_CLUSTER_FAT_CHUNKLET_PERCENT, 50)));
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store_), SQ_STATES_CLUSTER_TABLE_VERIFY),
              SQ_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Setting ClusterFatChunkletPercent_ has changed. An automatic "
                                                "cluster table verify has been triggered."));
}

TEST_F(StrathomTest, DiskLimitIsReachedAtEquality) {
    create_and_open();
    // Sets the usage by hand so that the limits below sit exactly around it.
    sq_statistics_set(sq_strathom_get_statistics(store_), log_, SQ_STAT_DISK, 5000);
    EXPECT_TRUE(ok(sq_strathom_check_disk_limit(store_, log_)));  // MaxDisk 0: no limit
    // With usage at 5000, a limit of 5001 passes while 5000 and 4000 are refused: the store is
    // full as soon as usage equals the limit.
    for (int64_t limit : {5001, 5000, 4000}) {
        ASSERT_TRUE(ok(remote(SQ_SETTINGS_MAX_DISK, limit)));
        errstack_t *error = sq_strathom_check_disk_limit(store_, log_);
        if (limit > 5000)
            EXPECT_TRUE(ok(error));
        else
            expect_error(error, 10013,
                         {"Strathom disk usage limit exceeded: Current usage = 5000 bytes, MaxDisk = " +
                          std::to_string(limit) + " bytes."});
    }
}

TEST_F(StrathomTest, TheDiskReserveIsCountedOnItsOwnAndNotAgainstTheDiskLimit) {
    // A volume short of space, so that the store holds its reserve.
    struct Unlimit {
        // Lifts the simulated limit on every way out, including a failed ASSERT that returns
        // early, so that later tests see the real free space.
        ~Unlimit() { plat_volume_test_limit_free(UINT64_MAX); }
    } unlimit;
    // One byte below the watch level makes the volume count as short. It is set before the open,
    // because the open is what makes the reserve.
    plat_volume_test_limit_free(sq_strathom_disk_reserve_watch(settings_) - 1);
    create_and_open();
    sq_statistics_t *statistics = sq_strathom_get_statistics(store_);
    const std::string reserve = file("admin/disk_reserve.dat");
    // Measures allocated blocks, not file length, since the statistic is compared with what the
    // reserve really occupies. A missing file counts as 0.
    const auto held = [&] {
        plat_file_status_t status{};
        return plat_file_stat(reserve.c_str(), &status) == PLAT_FILE_STAT_OK ? status.allocated : uint64_t{0};
    };
    // Made at open: its blocks are counted as the reserve, not as the store's files.
    ASSERT_GE(held(), sq_strathom_disk_reserve_size(sq_strathom_get_settings(store_)));
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DISK_RESERVE), static_cast<int64_t>(held()));
    // The baseline for the steps below: releasing and restoring the reserve must not move this
    // statistic.
    const int64_t disk = sq_statistics_get(statistics, SQ_STAT_DISK);
    // Given back on a full volume: nothing held, the disk statistic as it was.
    EXPECT_TRUE(sq_strathom_disk_reserve_release(file("journal/0001.dat").c_str(), statistics, log_));
    EXPECT_FALSE(fs::exists(reserve));
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DISK_RESERVE), 0);
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DISK), disk);
    // The reserve is already gone, so a second release has nothing to give back and returns false.
    EXPECT_FALSE(sq_strathom_disk_reserve_release(file("journal/0001.dat").c_str(), statistics, log_));
    // Made again once there is room, and counted again after a reopen.
    sq_strathom_disk_reserve_restore(store_, log_);
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DISK_RESERVE), static_cast<int64_t>(held()));
    EXPECT_GT(held(), 0u);
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DISK), disk);
    reopen();
    // Fetched again from store_ because the pointer taken before the reopen belonged to the store
    // that was closed.
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_DISK_RESERVE),
              static_cast<int64_t>(held()));
    // A limit at the store's own usage plus a byte lets it store, reserve or not.
    ASSERT_TRUE(ok(remote(SQ_SETTINGS_MAX_DISK, sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_DISK) + 1)));
    // With usage D and limit D + 1 the check passes. If the reserve were counted as usage, the sum
    // would be past the limit and the check would fail.
    EXPECT_TRUE(ok(sq_strathom_check_disk_limit(store_, log_)));
}

// Sessions' stores that check the volume at once when it has just run short make one
// reserve between them, counted once; a reopen on a roomy volume gives it back.
TEST_F(StrathomTest, StoresCheckingAtOnceOnAVolumeRunningShortMakeOneReserve) {
    // Restores the real free space even when an ASSERT leaves the test early.
    struct Unlimit {
        ~Unlimit() { plat_volume_test_limit_free(UINT64_MAX); }
    } unlimit;
    create_and_open();
    const uint64_t watch = sq_strathom_disk_reserve_watch(settings_);
    uint64_t room = 0;
    ASSERT_TRUE(ok(fs_get_free_space(root_.c_str(), &room)));
    // Roomy means at least 64 MiB (64 << 20 bytes) above the watch level on the real volume. The
    // open must then have made no reserve, so any reserve found later comes from the checks below.
    const bool roomy = room >= watch + (uint64_t{64} << 20);
    const std::string reserve = file("admin/disk_reserve.dat");
    EXPECT_EQ(fs::exists(reserve), !roomy);
    // The volume runs short only now, with the store already open, so the reserve has to be made
    // by the disk limit checks.
    plat_volume_test_limit_free(watch - 1);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Eight threads with 25 checks each give 200 calls competing to make the same file.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                errstack_t *error = sq_strathom_check_disk_limit(store_, log_);
                if (error != nullptr) {
                    refused += 1;
                    es_destroy(error);
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    // MaxDisk is not set in this test, and a volume running short is no reason by itself to refuse
    // a store.
    EXPECT_EQ(refused.load(), 0);
    plat_file_status_t status{};
    ASSERT_EQ(plat_file_stat(reserve.c_str(), &status), PLAT_FILE_STAT_OK);
    EXPECT_GE(status.allocated, sq_strathom_disk_reserve_size(settings_));
    // The statistic must match the one file's blocks. Two threads each adding their own count
    // would leave it at double.
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_DISK_RESERVE),
              static_cast<int64_t>(status.allocated));
    plat_volume_test_limit_free(UINT64_MAX);
    // If the real volume is short as well, lifting the simulated limit frees no room and the
    // give-back cannot be tested.
    if (!roomy)
        return;
    reopen();
    EXPECT_FALSE(fs::exists(reserve));
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_DISK_RESERVE), 0);
}

TEST_F(StrathomTest, TheIndexSavePointFollowsCleanClosesAndIsForgottenWithARecreatedIndex) {
    create_and_open();
    // Both helpers look the states up through store_ on each call, so they stay valid after a
    // reopen replaces the store.
    const auto point = [&] { return sq_states_get(sq_strathom_get_states(store_), SQ_STATES_INDEX_SAVED_TIME_STAMP); };
    const auto next = [&] {
        return sq_states_get(sq_strathom_get_states(store_), SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1;
    };
    // A flush of the index moves the point to where the header log stood when it began.
    ASSERT_TRUE(ok(sq_strathom_flush(store_, SQ_FLUSH_INDEX, log_)));
    // The point is one past the header log's time stamp: with the log at 7 it would be 8.
    EXPECT_EQ(point(), next());
    const uint64_t saved = point();
    EXPECT_GT(saved, 0u);
    reopen();
    // The close may move the point forward but must not move it back.
    EXPECT_GE(point(), saved);
    // An index recreated at open has lost entries of any age: no point, and none taken
    // from its saves until the links check has made it whole.
    close(true);
    // Deleted only after a clean close, so that the open meets a missing index file and not the
    // traces of an unclean stop.
    ASSERT_TRUE(fs::remove(file("index/index_data.dat")));
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(point(), 0u);
    // The flush succeeds and still must not set a point. The same holds for the clean close in the
    // reopen that follows.
    ASSERT_TRUE(ok(sq_strathom_flush(store_, SQ_FLUSH_INDEX, log_)));
    EXPECT_EQ(point(), 0u);
    reopen();
    EXPECT_EQ(point(), 0u);
}

// The store is created but not opened: the loader works from a root path and a settings object
// alone.
TEST_F(StrathomTest, ExtraParametersAreReadBelowTheRoot) {
    ASSERT_TRUE(ok(create()));
    std::ofstream(file("extra.ini")) << "[strathom_test]\nanswer=42\n";
    // The setting holds a bare file name, while the file was written in the store's root, so the
    // loader has to join the two.
    ASSERT_TRUE(ok(sq_settings_set_string(settings_, SQ_SETTINGS_INI_FILE_PATH, "extra.ini")));
    EXPECT_TRUE(ok(sq_strathom_load_extra_parameters(log_, root_.c_str(), settings_)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Loaded extra parameters from extra.ini."));
    // The section and key are joined with a dot, so answer under [strathom_test] becomes
    // strathom_test.answer. The caller destroys the returned rope.
    rope_t *value = tl_kvparam_get("strathom_test.answer");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(rope_get_string(value), "42");
    rope_destroy(value);
    ASSERT_TRUE(ok(sq_settings_set_string(settings_, SQ_SETTINGS_INI_FILE_PATH, "absent.ini")));
    // Cleared so that the count below covers the absent file alone. That file gives one warning,
    // and the load still succeeds.
    captured_.clear();
    EXPECT_TRUE(ok(sq_strathom_load_extra_parameters(log_, root_.c_str(), settings_)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, ""), 1u);
}

TEST_F(StrathomTest, MemoryEstimateCountsCachesAndBuffers) {
    create_and_open();
    sq_strathom_memory_t memory{};
    sq_strathom_memory_estimate(store_, &memory);
    const sq_settings *s = sq_strathom_get_settings(store_);
    auto get = [s](uint64_t n) { return static_cast<uint64_t>(sq_settings_get_integer(s, n)); };
    // Adds the configured cache and queue sizes to the index cache figure, which comes from the
    // estimate itself.
    const uint64_t fixed = get(SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE) + get(SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE) +
                           get(SQ_SETTINGS_CLUSTER_QUEUE_SIZE) + memory.index_cache;
    EXPECT_GT(memory.index_cache, 0u);
    EXPECT_GT(memory.cluster_cache, 0u);
    // The total must exceed the fixed part plus a single chunklet buffer, so an estimate that
    // counts only the caches fails here.
    EXPECT_GT(memory.total, fixed + get(SQ_SETTINGS_CHUNKLET_BUFFER_SIZE));
}

}  // namespace

}  // namespace sq_strathom_test
