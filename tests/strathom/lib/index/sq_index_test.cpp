// The chunklet index object over a temporary directory: creation and opening of the
// files, locks, lookups in every cache mode, inserts that split and sift cycles, stale
// entries, flush and reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/plat_file.h"
#include "strathom/lib/index/index_object_fixture.h"
#include "support/assert_capture.h"

namespace sq_index_test {

namespace {

using index_fixture::chunklet;
using index_fixture::cluster_of;
using index_fixture::Hash;
using index_fixture::IndexObjectTest;
using index_fixture::match_cluster;
using tl_test::ok;

// Finds every candidate stale: records it on the lock given as data.
errstack_t *match_stale(void *data, log_t *, const uint8_t *hash, uint32_t cluster, uint8_t *matched) {
    // The data pointer is the held lock itself, so the rejected pair lands on the list that
    // sq_index_unlock_cycle works through. With matched at 0 the lookup treats the candidate as no
    // match, and a pair that is stored is reported as absent.
    sq_cycle_lock_add_stale(static_cast<sq_cycle_lock_t *>(data), hash, cluster);
    *matched = 0;
    return nullptr;
}

}  // namespace

TEST_F(IndexObjectTest, EmptyDirectoryGetsANewArray) {
    // Set to 1 beforehand, so that the 0 read after the open can come only from the creation of a
    // new array, which has dropped no entries yet.
    sq_states_set(states_, SQ_STATES_HAS_SIFTED_INDEX, 1);
    open(SQ_CACHE_MODE_HYBRID, 4);
    EXPECT_TRUE(created_);
    EXPECT_EQ(sq_index_get_cycle_count(index_), 4u);
    EXPECT_EQ(sq_index_get_size(index_), 4 * cycle_size());
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_HAS_SIFTED_INDEX), 0u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index directory is missing. Recreating..."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index data file(s) are missing."));
    // The data file is exactly as long as its four cycles, with no room for a header or a trailer.
    EXPECT_EQ(std::filesystem::file_size(directory_ + "index_data.dat"), 4 * cycle_size());
    EXPECT_TRUE(std::filesystem::exists(directory_ + "index_tree.dat"));
    expect_tree_agrees_with_array();
    EXPECT_TRUE(sq_index_is_exact(index_));
    close();
    // Both files now exist and agree, so this open must take them as they are: created_ turns
    // false and the tree is read from its file, not rebuilt from the cycles.
    open(SQ_CACHE_MODE_HYBRID, 4);
    EXPECT_FALSE(created_);
    EXPECT_FALSE(captured_.contains("Rebuilding index tree..."));
}

TEST_F(IndexObjectTest, UnbalancedSizeIsRefused) {
    set(SQ_SETTINGS_INDEX_FILE_COUNT, 2);
    // Create and open are called apart, because create must still succeed and the refusal must
    // come from the open. Three cycles over two files leave 3 % 2 = 1 cycle over, so the files
    // would differ in length.
    ASSERT_TRUE(ok(sq_index_create(&index_, log_, stats_, states_, directory_.c_str(), settings_, 1)));
    tl_test::expect_error(sq_index_open(index_, log_, 3 * cycle_size(), &created_), 10007,
                          {"Can not create an unbalanced index."});
}

// Runs one test body per cache mode; GetParam() is the mode. The write cache limit has to be in
// the settings before the body calls open, hence its place in SetUp.
class IndexModeTest : public IndexObjectTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        IndexObjectTest::SetUp();
        // Hybrid cycles restructure once their write cache fills: keep it well below
        // the gap between a small cycle's threshold and its capacity.
        set(SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 240);
    }
};

TEST_P(IndexModeTest, InsertsSplitAndSurviveAReopen) {
    open(GetParam(), 1);
    // The index starts with one cycle and a split adds one, so more than four cycles means that at
    // least four splits happened on the way.
    constexpr uint64_t kCount = 1500;
    for (uint64_t i = 0; i < kCount; ++i)
        insert(i);
    EXPECT_GT(sq_index_get_cycle_count(index_), 4u);
    for (uint64_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(found(i)) << i;
    ASSERT_TRUE(ok(sq_index_flush(index_, log_)));
    EXPECT_EQ(sq_index_get_entry_count(index_), kCount);
    const uint32_t cycles = sq_index_get_cycle_count(index_);
    close();
    // The 1 passed here is the cycle count for a new array. For an array that exists it must not
    // matter: the count found on disk, more than four, has to win.
    open(GetParam(), 1);
    EXPECT_FALSE(created_);
    EXPECT_EQ(sq_index_get_cycle_count(index_), cycles);
    EXPECT_FALSE(captured_.contains("Rebuilding index tree..."));
    expect_tree_agrees_with_array();
    for (uint64_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(found(i)) << i;
    // Deleting takes the pair out; the tree follows.
    const Hash h = chunklet(5);
    // A delete works on a cycle the caller holds: lock by hash, delete under that lock, unlock.
    // The cluster is passed along with the hash, since an entry is the pair of both.
    sq_cycle_lock_t lock{};
    ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
    ASSERT_TRUE(ok(sq_index_delete(index_, log_, &lock, h.data(), cluster_of(5))));
    sq_index_unlock_cycle(index_, log_, &lock);
    EXPECT_FALSE(found(5));
    // 1500 - 1 = 1499. The count is read without a flush in between, so the delete must show in it
    // as soon as the lock is released.
    EXPECT_EQ(sq_index_get_entry_count(index_), kCount - 1);
}

// The generator turns each mode into a test name. GoogleTest accepts only letters, digits and
// underscores there and needs the names to differ, so a new mode's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Modes, IndexModeTest,
                         ::testing::Values(SQ_CACHE_MODE_DISK, SQ_CACHE_MODE_HYBRID, SQ_CACHE_MODE_MEMORY,
                                           SQ_CACHE_MODE_COMPACT, SQ_CACHE_MODE_EXTENDED),
                         [](const auto &info) { return std::string(sq_cache_mode_name(info.param)); });

// Shows how the two lookups share the work. The quick one answers from what is in memory, or says
// that it can't tell; the budgeted one is for that second case and reads the bucket. In the three
// memory-held modes the budgeted lookup reads nothing and reports no match even for a stored pair,
// so its matched value means something only after an undetermined quick lookup.
TEST_F(IndexObjectTest, LookupsByMode) {
    struct Case {
        uint32_t mode;
        uint32_t quick;   // sq_index_lookup of a stored pair
        bool deep_reads;  // sq_index_lookup_budgeted reads (and then finds it)
    };
    constexpr std::array<Case, 4> kCases{{
        {SQ_CACHE_MODE_DISK, SQ_INDEX_LOOKUP_UNDETERMINED, true},
        {SQ_CACHE_MODE_MEMORY, SQ_INDEX_LOOKUP_FOUND, false},
        {SQ_CACHE_MODE_COMPACT, SQ_INDEX_LOOKUP_FOUND, false},
        {SQ_CACHE_MODE_EXTENDED, SQ_INDEX_LOOKUP_FOUND, false},
    }};
    for (const Case &c : kCases) {
        // Without an empty directory the open would find the previous mode's array, with the pair
        // already stored in it.
        std::filesystem::remove_all(directory_);
        open(c.mode, 1);
        insert(1);
        const Hash h = chunklet(1);
        uint32_t wanted = cluster_of(1);
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
        // Taken after the insert and the lock, so that reads they may cause are not charged to the
        // lookup.
        const int64_t reads = stat(SQ_STAT_BUCKET_READ_COUNT);
        uint32_t result = 9;
        uint32_t cluster = 0;
        ASSERT_TRUE(ok(sq_index_lookup(index_, log_, &lock, h.data(), match_cluster, &wanted, &result, &cluster)));
        EXPECT_EQ(result, c.quick) << c.mode;
        // Disk mode has to give its undetermined answer without a bucket read; the read is left to
        // the budgeted call.
        if (c.mode == SQ_CACHE_MODE_DISK) {
            EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT), reads);
        }
        const int64_t before = stat(SQ_STAT_BUCKET_READ_COUNT);
        // 9 would count as a match, so in the modes that expect none a call that leaves matched
        // untouched fails the check.
        uint8_t matched = 9;
        ASSERT_TRUE(ok(sq_index_lookup_budgeted(index_, log_, &lock, nullptr, h.data(), match_cluster, &wanted,
                                                &matched, &cluster)));
        EXPECT_EQ(matched != 0, c.deep_reads) << c.mode;
        EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT) > before, c.deep_reads) << c.mode;
        // A missing match function is a caller's mistake, reported by an assertion and not by a
        // returned error. es_destroy takes whatever the call would return if the assertion did not
        // fire, so nothing leaks.
        EXPECT_ASSERTION(es_destroy(sq_index_lookup(index_, log_, &lock, h.data(), nullptr, nullptr, &result,
                                                    &cluster)),
                         "Missing match function.");
        // The captured assertion does not release the cycle: the lock taken above is still held
        // and has to be given back before close.
        sq_index_unlock_cycle(index_, log_, &lock);
        close();
    }
}

TEST_F(IndexObjectTest, InsertAtLookupOfAStalePairOnlyTakesItOffTheList) {
    open(SQ_CACHE_MODE_MEMORY, 1);
    insert(7);
    const Hash h = chunklet(7);
    sq_cycle_lock_t lock{};
    ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
    uint32_t result = 0;
    uint32_t cluster = 0;
    // The pair is in the cycle, but match_stale turns it down. The lookup therefore ends as absent
    // and the pair now stands on the lock's stale list, though its entry has not been touched.
    ASSERT_TRUE(ok(sq_index_lookup(index_, log_, &lock, h.data(), match_stale, &lock, &result, &cluster)));
    EXPECT_EQ(result, SQ_INDEX_LOOKUP_ABSENT);
    ASSERT_TRUE(sq_cycle_lock_has_stale(&lock, h.data(), cluster_of(7)));
    // The pair to insert equals the one on the stale list. Its entry is still in the cycle, so
    // taking it off the list is enough; adding it as well would make the count 2 instead of 1.
    ASSERT_TRUE(ok(sq_index_insert_at_lookup(index_, log_, &lock, cluster_of(7), h.data())));
    EXPECT_FALSE(sq_cycle_lock_has_stale(&lock, h.data(), cluster_of(7)));
    EXPECT_EQ(sq_cycle_cache_get_entry_count(lock.cycle), 1u);
    // A stale pair left on the list is deleted at unlock.
    ASSERT_TRUE(ok(sq_index_lookup(index_, log_, &lock, h.data(), match_stale, &lock, &result, &cluster)));
    // The second lookup put the pair back on the list and no insert took it off again, so this
    // unlock deletes the entry.
    sq_index_unlock_cycle(index_, log_, &lock);
    EXPECT_FALSE(found(7));
    EXPECT_TRUE(captured_.contains("Deleted 1 stale index entries referencing cluster"));
}

TEST_F(IndexObjectTest, UnlockSkipsStaleEntriesOfBusyCycles) {
    open(SQ_CACHE_MODE_MEMORY, 2);
    // Two hashes in different cycles: the top bit chooses.
    uint64_t a = 0;
    // Tries chunklets in turn until the tree gives one to cycle 0. With two cycles, cycle 0 owns
    // the partial hashes whose top bit is 1 and cycle 1 the rest.
    while (sq_index_tree_find_cycle(sq_index_get_tree(index_), sq_cycle_lock_partial_hash(chunklet(a).data())) != 0)
        ++a;
    uint64_t b = 0;
    while (sq_index_tree_find_cycle(sq_index_get_tree(index_), sq_cycle_lock_partial_hash(chunklet(b).data())) != 1)
        ++b;
    insert(b);
    std::atomic<bool> held{false}, done{false};
    // Keeps cycle 1 locked from another thread. held tells the main thread that the lock is taken,
    // and done tells this one to let go.
    std::thread other([&] {
        sq_cycle_lock_t lock{};
        sq_index_lock_cycle_number(index_, 1, &lock);
        held = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sq_index_unlock_cycle(index_, log_, &lock);
    });
    // Going on earlier could let the try-lock below succeed, and the unlock would then not meet a
    // busy cycle at all.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sq_cycle_lock_t lock{};
    ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, chunklet(a).data(), &lock)));
    // The lock covers cycle 0, but the listed pair lives in cycle 1. Deleting it at unlock would
    // need that second cycle too.
    sq_cycle_lock_add_stale(&lock, chunklet(b).data(), cluster_of(b));
    sq_cycle_lock_t busy{};
    EXPECT_FALSE(sq_index_try_lock_cycle(index_, chunklet(b).data(), &busy));
    // Must return without waiting for cycle 1. The other thread releases it only after done, which
    // is set on the next line, so an unlock that blocked here would hang the test for good.
    sq_index_unlock_cycle(index_, log_, &lock);
    done = true;
    other.join();
    // Skipped means kept: the stale entry stays in its cycle and lookups still find it. Removing
    // stale entries at unlock is a best effort, not a guarantee.
    EXPECT_TRUE(found(b));
}

TEST_F(IndexObjectTest, AtMaximumSizeCyclesAreSifted) {
    set(SQ_SETTINGS_INDEX_MAX_SIZE, static_cast<int64_t>(2 * cycle_size()));
    // The array starts at its maximum of two cycles, so a full cycle cannot split and must drop
    // entries to make room. After that the index is no longer exact.
    open(SQ_CACHE_MODE_MEMORY, 2);
    for (uint64_t i = 0; i < 1500; ++i)
        insert(i);
    EXPECT_EQ(sq_index_get_cycle_count(index_), 2u);
    EXPECT_TRUE(sq_index_is_at_max_size(index_));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_HAS_SIFTED_INDEX), 1u);
    EXPECT_FALSE(sq_index_is_exact(index_));
    // The notice is given once for the index, however many sifts the inserts cause.
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Maximum index size reached. Index cycles will now be sifted."), 1u);
    sq_index_tree_t *tree = sq_index_get_tree(index_);
    // One entry above the threshold is allowed, because the insert that crosses it goes in first
    // and the cycle is dealt with afterwards.
    for (uint32_t n = 0; n < 2; ++n)
        EXPECT_LE(sq_index_tree_get_entry_count(tree, n), sq_index_tree_get_split_threshold(tree, n) + 1);
}

TEST_F(IndexObjectTest, LeftoverReorderArrayIsRemovedOrMovedIntoPlace) {
    open(SQ_CACHE_MODE_HYBRID, 2);
    for (uint64_t i = 0; i < 50; ++i)
        insert(i);
    close();
    const std::string data = directory_ + "index_data.dat";
    const std::string reorder = directory_ + "index_data_reorder.dat";
    // With both files present the array in place wins and the reorder file is deleted. The close
    // above comes first, so that the copy is taken from a finished file.
    std::filesystem::copy_file(data, reorder);
    open(SQ_CACHE_MODE_HYBRID, 2);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE,
                              "Removing temporary disk array left by a previous index reorder operation."));
    EXPECT_FALSE(std::filesystem::exists(reorder));
    close();
    // With only the reorder file present it is taken as the finished array and renamed. Treating
    // it as missing would create an empty array and lose the 50 pairs, hence the check that
    // created_ is false.
    std::filesystem::rename(data, reorder);
    open(SQ_CACHE_MODE_HYBRID, 2);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Moving reordered index disk array into place."));
    EXPECT_FALSE(created_);
    EXPECT_TRUE(std::filesystem::exists(data));
    for (uint64_t i = 0; i < 50; ++i)
        EXPECT_TRUE(found(i)) << i;
}

// Memory mode writes nothing on insert: the first write is the split's new cycle.
TEST_F(IndexObjectTest, SplitWhoseNewCycleFailsToWriteIsUndone) {
    open(SQ_CACHE_MODE_MEMORY, 1);
    // The threshold belongs to the cycle's number, here 0. Exactly that many entries do not split
    // the cycle yet; the next insert does, so the failure below can be aimed at it.
    const uint64_t threshold = sq_index_tree_get_split_threshold(sq_index_get_tree(index_), 0);
    for (uint64_t i = 0; i < threshold; ++i)
        insert(i);
    ASSERT_EQ(sq_index_get_cycle_count(index_), 1u);
    const index_fixture::Hash h = index_fixture::chunklet(threshold);
    sq_cycle_lock_t lock{};
    ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
    // The fault is armed for this one insert and cleared by the call with error 0 right after it;
    // otherwise the close further down could fail to write as well.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    errstack_t *error = sq_index_insert(index_, log_, &lock, index_fixture::cluster_of(threshold), h.data());
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    // Unlocked before the checks, since a failing ASSERT leaves the test at once and the cycle
    // would stay locked.
    sq_index_unlock_cycle(index_, log_, &lock);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_EQ(sq_index_get_cycle_count(index_), 1u);
    // The error is about the split, not the pair. The pair was stored before the split was tried
    // and stays when the split is undone, so the count is threshold + 1 and the loop below
    // includes i == threshold.
    EXPECT_EQ(sq_index_get_entry_count(index_), threshold + 1);
    for (uint64_t i = 0; i <= threshold; ++i)
        ASSERT_TRUE(found(i)) << i;
    close();
    // Whatever the failed write left past the tree is dropped at the next open.
    open(SQ_CACHE_MODE_MEMORY, 1);
    expect_tree_agrees_with_array();
    for (uint64_t i = 0; i <= threshold; ++i)
        ASSERT_TRUE(found(i)) << i;
}

TEST_F(IndexObjectTest, TreeDisagreeingWithTheArrayIsRebuilt) {
    open(SQ_CACHE_MODE_DISK, 1);
    for (uint64_t i = 0; i < 1200; ++i)
        insert(i);
    const uint32_t cycles = sq_index_get_cycle_count(index_);
    // The tree saved below has two cycles, so the array needs more than that for the two to
    // disagree.
    ASSERT_GT(cycles, 2u);
    close();
    // A valid tree of another shape.
    sq_index_tree_t *tree = sq_index_tree_create(stats_, settings_, directory_.c_str());
    // Built and saved by the tree's own code, this file has a good size and digest and loads
    // without complaint. Only the comparison with the array can show that it is wrong.
    sq_index_tree_build(tree, 2);
    ASSERT_TRUE(ok(sq_index_tree_save(tree, log_, false)));
    sq_index_tree_destroy(tree);
    open(SQ_CACHE_MODE_DISK, 1);
    EXPECT_TRUE(captured_.contains("are out of sync."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Rebuilding index tree..."));
    EXPECT_EQ(sq_index_get_cycle_count(index_), cycles);
    EXPECT_TRUE(sq_index_is_loaded(index_));
    expect_tree_agrees_with_array();
    for (uint64_t i = 0; i < 1200; ++i)
        ASSERT_TRUE(found(i)) << i;
    // The false tree was saved with zero counts, so 1200 can come only from the cycles themselves.
    EXPECT_EQ(sq_index_get_entry_count(index_), 1200u);
}

TEST_F(IndexObjectTest, LockByHashDuringASplitEndsOnTheOwner) {
    // Waiting and trying locks alike: the owner each thread remembers for a hash
    // prefix must not outlive the split that moves it.
    for (const bool trying : {false, true}) {
        SCOPED_TRACE(trying ? "try-lock" : "lock");
        open(SQ_CACHE_MODE_MEMORY, 1);
        std::atomic<bool> stop{false};
        // The splits happen in this thread while the main thread locks by hash, so a hash can
        // change its owner between finding the cycle and getting the lock.
        std::thread writer([&] {
            for (uint64_t i = 0; i < 2000; ++i)
                insert(i);
            stop = true;
        });
        uint64_t locked = 0;
        // On a loaded machine the writer can finish before this thread gets a turn:
        // it goes on until it has held one lock.
        for (uint64_t k = 100000; !stop || locked == 0; ++k) {
            // Gives one of 64 hashes over and over: k = 100070 becomes 70 % 64 + 100000 = 100006.
            // They lie outside the writer's 0 to 1999, and coming back to the same ones puts
            // remembered owners to use after they have moved.
            const Hash h = chunklet(k % 100000 % 64 + 100000);
            sq_cycle_lock_t lock{};
            if (trying) {
                // A busy cycle is no failure here; the loop goes on with the next hash and nothing
                // needs unlocking.
                if (!sq_index_try_lock_cycle(index_, h.data(), &lock))
                    continue;
            } else {
                ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
            }
            ++locked;
            // The check that matters: whatever moved in the meantime, a lock once granted must be
            // on the cycle that owns the hash now.
            EXPECT_TRUE(sq_index_lock_owns(index_, &lock, h.data()));
            sq_index_unlock_cycle(index_, log_, &lock);
        }
        writer.join();
        EXPECT_GT(locked, 0u);
        EXPECT_GT(sq_index_get_cycle_count(index_), 4u);
        close();
        // The second round must start from one cycle again, or it would run on an array that has
        // already been split.
        std::filesystem::remove_all(directory_);
    }
}

TEST_F(IndexObjectTest, OwnersRememberedForOneIndexDoNotLeadAnother) {
    open(SQ_CACHE_MODE_MEMORY, 1);
    // Keeps the first index open while the fixture's index_ and directory_ are turned to a second
    // one. From here on the test owns it and destroys it itself at the end.
    sq_index_t *single = index_;
    const std::string single_directory = directory_;
    directory_ = dir_ + "/split/";
    open(SQ_CACHE_MODE_MEMORY, 8);
    for (uint64_t i = 0; i < 64; ++i) {
        const Hash h = chunklet(i);
        // Both indexes are asked for the same hash in turn. In the first, cycle 0 owns every hash;
        // in the second the owner can be any of eight, so an owner carried over could name a cycle
        // that the first does not have.
        for (sq_index_t *index : {single, index_}) {
            sq_cycle_lock_t lock{};
            ASSERT_TRUE(ok(sq_index_lock_cycle(index, log_, h.data(), &lock)));
            EXPECT_TRUE(sq_index_lock_owns(index, &lock, h.data())) << i;
            sq_index_unlock_cycle(index, log_, &lock);
            // The lock object may be used again once it is unlocked. No other thread holds a
            // cycle, so the try must succeed.
            ASSERT_TRUE(sq_index_try_lock_cycle(index, h.data(), &lock));
            EXPECT_TRUE(sq_index_lock_owns(index, &lock, h.data())) << i;
            sq_index_unlock_cycle(index, log_, &lock);
        }
    }
    EXPECT_TRUE(ok(sq_index_destroy(single, log_)));
}

TEST_F(IndexObjectTest, CountsOfStreamsInsertingAndDeletingAtOnceReachTheTreeAndItsFile) {
    open(SQ_CACHE_MODE_MEMORY, 1);
    constexpr uint64_t kStreams = 8;
    // Each stream has its own range of numbers, stream 2 for instance 500 to 749, so no two
    // streams insert or delete the same pair; they meet only in the cycles.
    constexpr uint64_t kEach = 250;
    // A reader of the tree's counts runs while the streams insert; the deletes after
    // it leave their counts for the flush alone.
    std::atomic<uint64_t> sampled{0};
    // Counts the streams still inserting. It ends the reader's loop and also holds the deletes
    // back.
    std::atomic<uint64_t> inserting{kStreams};
    std::thread reader([&] {
        while (inserting > 0)
            sampled = std::max<uint64_t>(sampled, sq_index_get_entry_count(index_));
    });
    std::vector<std::thread> streams;
    for (uint64_t t = 0; t < kStreams; ++t)
        streams.emplace_back([&, t] {
            for (uint64_t i = t * kEach; i < (t + 1) * kEach; ++i)
                insert(i);
            // Works as a gate: no stream starts deleting until the last one has finished
            // inserting.
            --inserting;
            while (inserting > 0)
                std::this_thread::yield();
            for (uint64_t i = t * kEach; i < (t + 1) * kEach; i += 3) {
                const Hash h = chunklet(i);
                sq_cycle_lock_t lock{};
                ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
                ASSERT_TRUE(ok(sq_index_delete(index_, log_, &lock, h.data(), cluster_of(i))));
                sq_index_unlock_cycle(index_, log_, &lock);
            }
        });
    for (std::thread &stream : streams)
        stream.join();
    reader.join();
    // Steps of three from 0 to 249 hit 84 numbers, which is (250 + 2) / 3 rounded down. Over eight
    // streams that makes 672 deleted and 2000 - 672 = 1328 kept.
    const uint64_t deleted = kStreams * ((kEach + 2) / 3);
    const uint64_t kept = kStreams * kEach - deleted;
    // No more than 2000 pairs were ever stored, so a higher sample would mean that pairs moved by
    // a split were counted twice.
    EXPECT_LE(sampled, kStreams * kEach);
    EXPECT_GT(sq_index_get_cycle_count(index_), 4u);
    ASSERT_TRUE(ok(sq_index_flush(index_, log_)));
    close();
    open(SQ_CACHE_MODE_MEMORY, 1);
    EXPECT_FALSE(captured_.contains("Rebuilding index tree..."));
    EXPECT_EQ(sq_index_get_entry_count(index_), kept);
    // Each cycle's count in the saved tree is the count its header holds on disk.
    sq_index_tree_t *tree = sq_index_get_tree(index_);
    sq_cycle_t *image = cycle();
    // Reads go to the disk array behind the cache, so the headers compared are those that were
    // written and not images in memory.
    tl_disk_array_t *array = sq_index_cache_get_context(sq_index_get_cache(index_))->array;
    for (uint32_t n = 0; n < sq_index_get_cycle_count(index_); ++n) {
        ASSERT_TRUE(ok(sq_cycle_read(array, log_, stats_, settings_, image, n)));
        EXPECT_EQ(sq_index_tree_get_entry_count(tree, n), sq_cycle_get_entry_count(image)) << n;
    }
    // The remainder is taken within each stream's range first: 250 gives 0 and was deleted, 251
    // gives 1 and was kept. A plain i % 3 would be wrong, as 250 is not a multiple of three.
    for (uint64_t i = 0; i < kStreams * kEach; ++i)
        ASSERT_EQ(found(i), i % kEach % 3 != 0) << i;
}

TEST_F(IndexObjectTest, FrequencyMasksHashes) {
    set(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 4);
    open(SQ_CACHE_MODE_HYBRID, 1);
    Hash h{};
    EXPECT_FALSE(sq_index_skips_hash(index_, h.data()));
    // With a frequency of 4 the low two bits decide: 1 & 3 = 1 is skipped, while 4 & 3 = 0 is
    // indexed, just like the zero hash above.
    h[4] = 0x01;
    EXPECT_TRUE(sq_index_skips_hash(index_, h.data()));
    h[4] = 0x04;
    EXPECT_FALSE(sq_index_skips_hash(index_, h.data()));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_MAX_INDEX_FREQUENCY), 4u);
    close();
    set(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 3);
    // Such a mask works only for powers of two, so 3 is stopped by an assertion in create, before
    // there is an index to open.
    EXPECT_ASSERTION(es_destroy(sq_index_create(&index_, log_, stats_, states_, directory_.c_str(), settings_, 1)),
                     "Index frequency must be a power of 2.");
    // The create was cut short, so nothing later may use or destroy what this pointer holds.
    index_ = nullptr;
}

TEST_F(IndexObjectTest, RepairDropsClustersAboveTheHighestValid) {
    open(SQ_CACHE_MODE_HYBRID, 1);
    insert(1);
    insert(2);
    // The lower of the two clusters becomes the highest valid one. That pair sits exactly on the
    // limit and must stay; the other lies above it and must go.
    const uint32_t highest = std::min(cluster_of(1), cluster_of(2));
    sq_cycle_lock_t lock{};
    sq_index_lock_cycle_number(index_, 0, &lock);
    bool repaired = false;
    ASSERT_TRUE(ok(sq_index_repair_cycle(index_, log_, &lock, highest, &repaired)));
    EXPECT_TRUE(repaired);
    sq_cycle_t *image = nullptr;
    ASSERT_TRUE(ok(sq_index_check_out_cycle(index_, log_, &lock, &image)));
    // An image of cycle 3 does not belong to the held lock on cycle 0, and rehashing it would
    // touch the wrong cycle.
    EXPECT_ASSERTION(sq_index_rehash_cycle(index_, log_, &lock, cycle(3)), "Lock/cycle mismatch.");
    // The rehash has its place between check-out and check-in, with the lock held throughout; it
    // works on the checked-out image.
    sq_index_rehash_cycle(index_, log_, &lock, image);
    ASSERT_TRUE(ok(sq_index_check_in_cycle(index_, log_, &lock, image)));
    sq_index_unlock_cycle(index_, log_, &lock);
    EXPECT_EQ(sq_index_get_entry_count(index_), 1u);
    // Which chunklet has the lower cluster is not fixed here, so the expected result is worked out
    // from the clusters.
    EXPECT_EQ(found(1), cluster_of(1) == highest);
    EXPECT_EQ(found(2), cluster_of(2) == highest);
}

}  // namespace sq_index_test
