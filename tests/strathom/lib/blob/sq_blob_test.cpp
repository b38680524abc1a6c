/*
 * Exercises the blob object on the fixture's tree and space: building a chunklet list, saving it,
 * finding it again by tag, sharing it between holders under locks, and looking up chunklets by
 * number or offset. Many tests follow one path: make creates a blob, add appends chunklets, finish
 * turns it into a complete instance, and open_instance then opens a second object on what was
 * stored, so the checks read saved data and not the builder's memory. Blobs from make and
 * open_instance stay in blobs_ until drop or TearDown destroys them.
 */
#include "blob/sq_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_map.h"
#include "containers/hash_table.h"
#include "engine/sq_blob_tag.h"
#include "memory/block.h"
#include "strathom/lib/blob/blob_sub_tree_fixture.h"
#include "support/assert_capture.h"

namespace sq_blob_test {

namespace {

using tl_test::BlobSubTreeTest;
using tl_test::ok;

// Expects an error of `code` with an entry containing `text`, and destroys it.
void expect_code(errstack_t *error, int32_t code, const std::string &text) {
    // ASSERT_NE returns from this helper alone, so a null error fails the test without reaching
    // the calls below, and the calling test carries on. The later checks are EXPECTs, so the error
    // is destroyed even when its code or text is wrong.
    ASSERT_NE(error, nullptr);
    const std::string all = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(es_get_code(error), code) << all;
    EXPECT_NE(all.find(text), std::string::npos) << all;
    es_destroy(error);
}

// Owns the blobs that its tests make or open. The helpers that use ASSERT_TRUE return void, as the
// macro requires; a failure there leaves the helper but does not stop the test that called it.
class BlobObjectTest : public BlobSubTreeTest {
protected:
    void SetUp() override {
        BlobSubTreeTest::SetUp();
        create_files();
        open();
    }
    void TearDown() override {
        // Blobs go first because they were created on the base fixture's settings, statistics,
        // space and tree, which the base TearDown may release.
        for (sq_blob_t *blob : blobs_)
            sq_blob_destroy(blob);
        BlobSubTreeTest::TearDown();
    }

    // The blob is created from settings_ as it stands, so a test that needs another buffer size or
    // tenure threshold sets it before calling this.
    sq_blob_t *make(uint64_t hash_width = 8, bool non_linear = false) {
        sq_blob_t *blob = sq_blob_create_new(settings_, statistics_, log_, space_, tree_, hash_width, non_linear);
        blobs_.push_back(blob);
        return blob;
    }
    void drop(sq_blob_t *blob) {
        // Taken off the list before it is destroyed; otherwise TearDown would destroy the same
        // blob a second time.
        std::erase(blobs_, blob);
        sq_blob_destroy(blob);
    }

    // Fills the whole tag with one byte value, so different seeds give different tags and seed 0
    // gives the zero tag.
    std::vector<uint8_t> tag_of(uint8_t seed) const { return std::vector<uint8_t>(tag_width(), seed); }

    // Adds a data chunklet at [offset, offset + extent) in cluster `cluster`.
    void add(sq_blob_t *blob, uint64_t offset, uint32_t extent, uint32_t cluster = 7, uint8_t flags = 0) {
        // The hash is made from the offset (first eight bytes) and the low byte of the cluster
        // (ninth byte). Two blobs given the same offset and cluster therefore get equal hashes,
        // which the compare test relies on.
        uint8_t hash[20] = {};
        memcpy(hash, &offset, sizeof offset);
        hash[8] = static_cast<uint8_t>(cluster);
        ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, cluster, 0, hash, sizeof hash, extent, extent, flags, log_)));
    }

    // Gives a new BLOB its tag and saves it as a complete instance.
    void finish(sq_blob_t *blob, uint8_t seed) {
        // The flag and the tag both change before the save, because a blob that is still partial
        // is stored under the zero tag. With both in place, the save files it under the tag of
        // `seed`.
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_tag(blob, tag_of(seed).data());
        ASSERT_TRUE(ok(sq_blob_save(blob, log_)));
    }

    // Strands stored under the tag of `seed` (0: the zero tag).
    int strands_of(uint8_t seed) {
        std::vector<uint8_t> tag = tag_of(seed);
        // The key only points at the bytes of `tag`, so that vector has to outlive the walk. The
        // checks in this function are EXPECTs because the ASSERT macros cannot be used in a
        // function that returns a value.
        block_t key{tag.data(), tag.size()};
        sq_blob_bplus_tree_iterator_t *walk = nullptr;
        EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_,
                                                          &walk)));
        int count = 0;
        while (!sq_blob_bplus_tree_iterator_at_end(walk)) {
            ++count;
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_next(walk, log_)));
        }
        sq_blob_bplus_tree_iterator_destroy(walk);
        return count;
    }

    // Opens the first stored instance of `seed`'s tag as the tree's find would.
    sq_blob_t *open_instance(uint8_t seed) {
        std::vector<uint8_t> tag = tag_of(seed);
        block_t key{tag.data(), tag.size()};
        sq_blob_bplus_tree_iterator_t *walk = nullptr;
        EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_,
                                                          &walk)));
        sq_blob_store_t *store = nullptr;
        // The tag must already be stored: at the end of the walk there would be no entry to open a
        // store from.
        EXPECT_FALSE(sq_blob_bplus_tree_iterator_at_end(walk));
        EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(walk, log_, &store)));
        sq_blob_bplus_tree_iterator_destroy(walk);
        // The space record is looked up by tag, so objects opened for one seed ask for the same
        // record. The blob starts unlocked, and the store is handed to it together with a copy of
        // the store's header, which is why neither is released here.
        sq_blob_record_t *record = sq_blob_space_reference(space_, tag.data());
        sq_blob_t *blob = sq_blob_open(settings_, statistics_, space_, record, SQ_BLOB_LOCK_UNLOCKED, tree_,
                                       sq_blob_store_copy_header(store), store);
        blobs_.push_back(blob);
        return blob;
    }

    int64_t stat(int32_t id) const { return sq_statistics_get(statistics_, id); }

    std::vector<sq_blob_t *> blobs_;
};

// ---- The object ---------------------------------------------------------------------------

TEST_F(BlobObjectTest, HashWidthDecidesFullHashAndWindow) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_STORES_FULL_HASH, 1);
    struct Case {
        uint64_t width;
        bool full;
        uint64_t capacity;
    };
    // The capacities fit a buffer of 1048576 bytes. An entry with an 8-byte hash takes 32 bytes,
    // giving 32768 entries; a 20-byte hash adds 12 bytes, and 1048576 / 44 rounds down to 23831.
    // Width 0 gives the same result as the full 20 bytes.
    for (const Case &c : {Case{0, true, 23831}, Case{8, false, 32768}, Case{20, true, 23831}}) {
        sq_blob_t *blob = make(c.width);
        EXPECT_EQ((sq_blob_get_flags(blob) & SQ_BLOB_FLAG_FULL_HASH) != 0, c.full) << c.width;
        EXPECT_EQ(sq_blob_get_window_capacity(blob), c.capacity) << c.width;
        EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_PARTIAL));
        EXPECT_EQ(sq_blob_get_reference_count(blob), 1u);
        // The order stays at -1 until the blob is stored; the next test finds it at 0 or above
        // after the save.
        EXPECT_EQ(sq_blob_get_store_order(blob), -1);
    }
}

// Three chunklets do not fill the window, so the blob reaches the tree for the first time in
// finish. It therefore goes straight under its own tag and leaves no strand under the zero tag.
TEST_F(BlobObjectTest, SmallNewBlobIsWrittenInOneStepAndCountedOnce) {
    sq_blob_t *blob = make();
    for (uint64_t i = 0; i < 3; ++i)
        add(blob, i * 100, 100);
    finish(blob, 5);
    EXPECT_EQ(stat(SQ_STAT_DATA_BLOBS), 1);
    EXPECT_TRUE(sq_blob_is_written(blob));
    EXPECT_GE(sq_blob_get_store_order(blob), 0);
    EXPECT_EQ(strands_of(5), 1);
    EXPECT_EQ(strands_of(0), 0);
    ASSERT_TRUE(ok(sq_blob_save(blob, log_)));  // nothing changed: nothing written
    EXPECT_EQ(stat(SQ_STAT_DATA_BLOBS), 1);

    sq_blob_t *found = open_instance(5);
    EXPECT_EQ(sq_blob_get_chunklet_count(found), 3u);
    EXPECT_EQ(sq_blob_get_length(found), 300u);
    sq_blob_chunklet_list_t *list = nullptr;
    // The call creates the list and passes it to the caller, who has to destroy it.
    ASSERT_TRUE(ok(sq_blob_read_all_chunklets(found, log_, &list)));
    ASSERT_EQ(sq_blob_chunklet_list_get_count(list), 3u);
    EXPECT_EQ(sq_blob_chunklet_list_get_offset(list, 2), 200u);
    sq_blob_chunklet_list_destroy(list);
}

TEST_F(BlobObjectTest, PartialBlobLivesUnderTheZeroTagUntilTheFinalSave) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE, 4 * 32);  // 4 chunklets of 8-byte hashes
    sq_blob_t *blob = make();
    ASSERT_EQ(sq_blob_get_window_capacity(blob), 4u);
    for (uint64_t i = 0; i < 4; ++i)
        add(blob, i * 100, 100);
    EXPECT_FALSE(sq_blob_is_written(blob));
    add(blob, 400, 100);  // the fifth flushes the full window first
    EXPECT_TRUE(sq_blob_is_written(blob));
    // The flush wrote chunklets 0 to 3, so the window now starts at number 4, the chunklet that
    // was just added.
    EXPECT_EQ(sq_blob_get_window_start(blob), 4u);
    EXPECT_EQ(strands_of(0), 1);
    EXPECT_EQ(strands_of(9), 0);
    // Chunklets 4 to 7 fill the second window and adding number 8 flushes it, so 8 and 9 are left
    // for the final save. That save also moves the strand from the zero tag to tag 9, and the blob
    // is still counted once despite the several writes.
    for (uint64_t i = 5; i < 10; ++i)
        add(blob, i * 100, 100);
    finish(blob, 9);
    EXPECT_EQ(strands_of(0), 0);
    EXPECT_EQ(strands_of(9), 1);
    EXPECT_EQ(stat(SQ_STAT_DATA_BLOBS), 1);

    sq_blob_t *found = open_instance(9);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(found);
    // Ten chunklets do not fit a window of four, so reading them in turn makes the opened blob
    // load more than one window.
    for (uint64_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(ok(sq_blob_get_chunklet(found, i, log_, record)));
        EXPECT_EQ(sq_blob_chunklet_get_offset(record), i * 100);
    }
    sq_blob_chunklet_destroy(record);
}

TEST_F(BlobObjectTest, NewBlobReservesItsWindowOnlyOnceItFills) {
    // A small BLOB keeps room for the chunklets it has, not the whole chunklet buffer;
    // one that fills its window keeps the whole of it for the windows after.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE, 64 * 32);  // 64 chunklets of 8-byte hashes
    sq_blob_t *small = make();
    ASSERT_EQ(sq_blob_get_window_capacity(small), 64u);
    EXPECT_LE(sq_blob_get_window_reserve(small), 1u);
    for (uint64_t i = 0; i < 3; ++i)
        add(small, i * 100, 100);
    EXPECT_LE(sq_blob_get_window_reserve(small), 1u);
    finish(small, 3);

    sq_blob_t *large = make();
    for (uint64_t i = 0; i < 64; ++i)
        add(large, i * 100, 100);
    // The 64 chunklets fill the window exactly, but a full window is not flushed until the next
    // chunklet needs room. Number 64, the first one of the loop below, causes the first write.
    EXPECT_FALSE(sq_blob_is_written(large));
    EXPECT_LE(sq_blob_get_window_reserve(large), 1u);
    for (uint64_t i = 64; i < 200; ++i)
        add(large, i * 100, 100);
    EXPECT_TRUE(sq_blob_is_written(large));
    EXPECT_EQ(sq_blob_get_window_reserve(large), 64u);
    finish(large, 4);

    struct Case {
        uint8_t tag;
        uint64_t count;
    };
    for (const Case &c : {Case{3, 3}, Case{4, 200}}) {
        sq_blob_t *found = open_instance(c.tag);
        ASSERT_EQ(sq_blob_get_chunklet_count(found), c.count) << c.tag;
        // An opened blob knows its count from the start, so it reserves the smaller of count and
        // capacity: 3 for the small blob, and 64 for the one with 200 chunklets.
        EXPECT_EQ(sq_blob_get_window_reserve(found), std::min<uint64_t>(c.count, 64)) << c.tag;
        sq_blob_chunklet_t *record = sq_blob_new_chunklet(found);
        for (uint64_t i = 0; i < c.count; ++i) {
            ASSERT_TRUE(ok(sq_blob_get_chunklet(found, i, log_, record))) << c.tag << " " << i;
            EXPECT_EQ(sq_blob_chunklet_get_offset(record), i * 100) << c.tag << " " << i;
        }
        sq_blob_chunklet_destroy(record);
    }
}

// Both counts stop at the threshold. From 99, adding 1 gives 100 and counts the blob as tenured;
// adding 1 more leaves the counts and the statistic as they are.
TEST_F(BlobObjectTest, TenureThresholdSaturatesReferenceCounts) {
    constexpr uint32_t T = 100;
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TENURE_THRESHOLD, T);
    sq_blob_t *blob = make();
    sq_blob_set_references(blob, log_, T - 1, T - 1);
    EXPECT_EQ(stat(SQ_STAT_TENURE_BLOBS), 0);
    sq_blob_add_references(blob, log_, 1, 1);
    EXPECT_EQ(sq_blob_get_reference_count(blob), T);
    EXPECT_EQ(stat(SQ_STAT_TENURE_BLOBS), 1);
    sq_blob_add_references(blob, log_, 1, 1);
    EXPECT_EQ(sq_blob_get_reference_count(blob), T);
    EXPECT_EQ(sq_blob_get_chunklet_reference_count(blob), T);
    EXPECT_EQ(stat(SQ_STAT_TENURE_BLOBS), 1);
    // A saturated count no longer says how many references there really are, so subtracting leaves
    // it at 100. Setting the counts to 3 outright takes the blob out of the tenured statistic, and
    // subtraction works again.
    sq_blob_subtract_references(blob, 1, 1);
    EXPECT_EQ(sq_blob_get_reference_count(blob), T);
    sq_blob_set_references(blob, log_, 3, 3);
    EXPECT_EQ(stat(SQ_STAT_TENURE_BLOBS), 0);
    sq_blob_subtract_references(blob, 1, 2);
    EXPECT_EQ(sq_blob_get_reference_count(blob), 2u);
    EXPECT_EQ(sq_blob_get_chunklet_reference_count(blob), 1u);
    // The counts are now 2 and 1, so taking 3 from the first or 2 from the second would go below
    // zero. The number in brackets tells which of the two counts was at fault.
    EXPECT_ASSERTION(sq_blob_subtract_references(blob, 3, 0), "less than zero [1].");
    EXPECT_ASSERTION(sq_blob_subtract_references(blob, 0, 2), "less than zero [2].");
}

TEST_F(BlobObjectTest, AnotherHoldersChangeIsSeenAtTheNextLock) {
    sq_blob_t *stored = make();
    add(stored, 0, 100);
    finish(stored, 3);
    drop(stored);
    sq_blob_t *first = open_instance(3);
    sq_blob_t *second = open_instance(3);

    // The header is read, changed and written back under one Write lock. The update has to come
    // before the unlock, because unlocking with an unsaved change breaks an invariant, as
    // LockMisuseIsABrokenInvariant shows.
    ASSERT_TRUE(ok(sq_blob_lock(first, log_, SQ_BLOB_LOCK_WRITE)));
    sq_blob_add_references(first, log_, 1, 1);
    ASSERT_TRUE(ok(sq_blob_update_header(first, false, false, log_)));
    sq_blob_unlock(first);

    // Without a lock, a holder keeps answering from the header it loaded earlier, so the old count
    // of 1 is expected here. Code that needs the current value has to take a lock first.
    EXPECT_EQ(sq_blob_get_reference_count(second), 1u);
    ASSERT_TRUE(ok(sq_blob_lock(second, log_, SQ_BLOB_LOCK_READ)));
    EXPECT_EQ(sq_blob_get_reference_count(second), 2u);  // reloaded
    sq_blob_unlock(second);

    // The pointer itself is compared: a reload would put another header object in place, even if
    // its values were the same.
    const sq_blob_header_t *own = first->header;
    ASSERT_TRUE(ok(sq_blob_lock(first, log_, SQ_BLOB_LOCK_READ)));
    EXPECT_EQ(first->header, own);  // its own change is no reason to reload
    EXPECT_EQ(sq_blob_get_reference_count(first), 2u);
    sq_blob_unlock(first);
}

TEST_F(BlobObjectTest, ReloadAfterAnotherHolderDeletedGivesCode5) {
    sq_blob_t *stored = make();
    add(stored, 0, 100);
    finish(stored, 4);
    // New cluster statistics set a flag on the blob and need a save of their own, which is why a
    // second save follows finish. The deletion below must then take this blob's share out of the
    // fragmentation sum as well as out of the blob count.
    sq_blob_set_cluster_statistics(stored, log_, 1, 7, 7);
    EXPECT_TRUE(sq_blob_test_flag(stored, SQ_BLOB_FLAG_NEW_STATS));
    ASSERT_TRUE(ok(sq_blob_save(stored, log_)));
    drop(stored);
    sq_blob_t *keeper = open_instance(4);
    sq_blob_t *deleter = open_instance(4);
    EXPECT_EQ(stat(SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 1);
    ASSERT_TRUE(ok(sq_blob_delete(deleter, log_)));
    EXPECT_EQ(stat(SQ_STAT_DATA_BLOBS), 0);
    EXPECT_EQ(stat(SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 0);
    EXPECT_EQ(strands_of(4), 0);
    // The object that did the deleting knows that its blob is gone, so using it further is a
    // caller's mistake and asserts.
    EXPECT_ASSERTION(sq_blob_get_length(deleter), "BLOB is deleted.");
    EXPECT_ASSERTION((void)sq_blob_delete(deleter, log_), "BLOB is deleted.");

    // Another holder cannot know about the deletion beforehand, so it gets an ordinary error with
    // code 5 when it locks or reloads. The failed lock leaves it unlocked, and the caller must not
    // unlock it.
    expect_code(sq_blob_lock(keeper, log_, SQ_BLOB_LOCK_READ), 5, "BLOB has been deleted.");
    EXPECT_EQ(sq_blob_get_lock_type(keeper), SQ_BLOB_LOCK_UNLOCKED);
    expect_code(sq_blob_reload(keeper, log_), 5, "BLOB has been deleted.");
}

// Holders of one tag on several threads: each change is made under the Write lock on
// the current header, so none is lost.
TEST_F(BlobObjectTest, ConcurrentHoldersOfOneTagLoseNoChange) {
    sq_blob_t *stored = make();
    add(stored, 0, 100);
    finish(stored, 14);
    drop(stored);
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    // Each thread works on a blob object of its own; what the threads share is the stored tag and
    // its lock.
    std::vector<sq_blob_t *> holders;
    for (int t = 0; t < kThreads; ++t)
        holders.push_back(open_instance(14));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The init capture copies the pointer now, while `t` still has this thread's value.
        // Capturing `t` by reference would read the loop variable after it had moved on.
        threads.emplace_back([&, blob = holders[static_cast<size_t>(t)]] {
            for (int round = 0; round < kRounds; ++round) {
                errstack_t *error = sq_blob_lock(blob, log_, SQ_BLOB_LOCK_WRITE);
                if (error == nullptr) {
                    sq_blob_add_references(blob, log_, 1, 1);
                    error = sq_blob_update_header(blob, false, false, log_);
                    sq_blob_unlock(blob);
                }
                if (error != nullptr) {
                    es_destroy(error);
                    ++failures;
                }
                // A reader in between sees a consistent header.
                error = sq_blob_lock(blob, log_, SQ_BLOB_LOCK_READ);
                if (error != nullptr) {
                    es_destroy(error);
                    ++failures;
                    // A failed lock is not held, so the round ends here without reaching the
                    // unlock.
                    continue;
                }
                // Both counts go up by one in the same header write, so a reader that finds them
                // unequal has seen a half-made change.
                if (sq_blob_get_reference_count(blob) != sq_blob_get_chunklet_reference_count(blob))
                    ++failures;
                sq_blob_unlock(blob);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // A newly opened object reads the stored header, which must hold the first reference and all
    // the additions: 1 + 4 * 10 = 41.
    sq_blob_t *last = open_instance(14);
    EXPECT_EQ(sq_blob_get_reference_count(last), 1u + kThreads * kRounds);
}

TEST_F(BlobObjectTest, LockMisuseIsABrokenInvariant) {
    sq_blob_t *fresh = make();
    // A blob that has not been written has no stored header to lock, so the first save has to come
    // before any lock.
    EXPECT_ASSERTION((void)sq_blob_lock(fresh, log_, SQ_BLOB_LOCK_READ), "not written to disk yet.");
    add(fresh, 0, 100);
    finish(fresh, 6);
    ASSERT_TRUE(ok(sq_blob_lock(fresh, log_, SQ_BLOB_LOCK_READ)));
    // One object holds one lock at a time. Going from Read to Write is done with
    // sq_blob_change_lock, which is also told the type held now and asserts when that is not the
    // real one.
    EXPECT_ASSERTION((void)sq_blob_lock(fresh, log_, SQ_BLOB_LOCK_WRITE), "BLOB is already locked for Read.");
    EXPECT_ASSERTION((void)sq_blob_lock(fresh, log_, SQ_BLOB_LOCK_UNLOCKED), "BLOB is already locked");
    EXPECT_ASSERTION((void)sq_blob_change_lock(fresh, log_, SQ_BLOB_LOCK_WRITE, SQ_BLOB_LOCK_READ),
                     "Lock type mismatch, expected \"Write\", got \"Read\".");
    ASSERT_TRUE(ok(sq_blob_change_lock(fresh, log_, SQ_BLOB_LOCK_READ, SQ_BLOB_LOCK_WRITE)));
    sq_blob_set_flag(fresh, log_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    ASSERT_TRUE(ok(sq_blob_update_header(fresh, true, false, log_)));  // deferred: still unsaved
    // The deferred update left the new flag in memory only, and unlocking now would let other
    // holders read a header without it. The lock is still held after the captured assertion, so
    // the save and the proper unlock can follow.
    EXPECT_ASSERTION(sq_blob_unlock(fresh), "Unlocking a BLOB with modification not being saved.");
    ASSERT_TRUE(ok(sq_blob_save(fresh, log_)));
    sq_blob_unlock(fresh);

    sq_blob_t *other = open_instance(6);
    bool locked = true;
    ASSERT_TRUE(ok(sq_blob_try_lock(other, log_, SQ_BLOB_LOCK_WRITE, &locked)));
    EXPECT_TRUE(locked);
    EXPECT_TRUE(sq_blob_test_flag(other, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    // While `other` holds the Write lock, a Read lock is refused. The refusal is no error: the
    // call returns null and reports it through `locked`, so callers have to check both.
    ASSERT_TRUE(ok(sq_blob_try_lock(fresh, log_, SQ_BLOB_LOCK_READ, &locked)));
    EXPECT_FALSE(locked);
    sq_blob_unlock(other);
}

TEST_F(BlobObjectTest, CompareReadsBothListsPairwise) {
    sq_blob_t *a = make();
    sq_blob_t *b = make();
    sq_blob_t *c = make();
    for (uint64_t i = 0; i < 5; ++i) {
        add(a, i * 100, 100);
        add(b, i * 100, 100);
        // Only chunklet 3 differs, lying in cluster 8 instead of 7, so the lists have the same
        // count and offsets and the difference shows only when the entries are compared.
        add(c, i * 100, 100, i == 3 ? 8 : 7);
    }
    // All three get the same tag, so that the first two results depend on the lists alone. Further
    // down, `b` gets another tag and its equal list is no longer enough.
    for (sq_blob_t *blob : {a, b, c})
        sq_blob_set_tag(blob, tag_of(2).data());
    bool identical = false;
    ASSERT_TRUE(ok(sq_blob_compare(a, b, log_, &identical)));
    EXPECT_TRUE(identical);
    ASSERT_TRUE(ok(sq_blob_compare(a, c, log_, &identical)));
    EXPECT_FALSE(identical);
    sq_blob_set_tag(b, tag_of(3).data());
    ASSERT_TRUE(ok(sq_blob_compare(a, b, log_, &identical)));
    EXPECT_FALSE(identical);
}

// ---- Chunklet access ------------------------------------------------------------------------

TEST_F(BlobObjectTest, ChunkletsOutOfOffsetOrderAreAnsweredInOffsetOrder) {
    sq_blob_t *blob = make(8, true);
    for (uint64_t offset : {100, 0, 200})
        add(blob, offset, 100);
    EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_NON_LINEAR));
    finish(blob, 8);
    sq_blob_t *found = open_instance(8);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(found);
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(ok(sq_blob_get_chunklet(found, i, log_, record)));
        EXPECT_EQ(sq_blob_chunklet_get_offset(record), i * 100);
        uint64_t stored = 0;
        ASSERT_TRUE(ok(sq_blob_get_stored_number(found, i, log_, &stored)));
        // The chunklets were stored in the order 100, 0, 200. By offset, number 0 is therefore the
        // one stored second (1), number 1 the one stored first (0), and number 2 is in its own
        // place.
        EXPECT_EQ(stored, std::vector<uint64_t>({1, 0, 2})[i]);
    }
    // No chunklet follows its neighbour in both offset and stored number, so each one has a range
    // of its own.
    EXPECT_EQ(sq_blob_map_get_range_count(found->map), 3u);
    uint64_t number = 0, inner = 0;
    ASSERT_TRUE(ok(sq_blob_find_offset(found, 150, log_, &number, &inner)));
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(inner, 50u);
    // The offset just past the last byte is valid and gives the chunklet count with an inner
    // offset of 0.
    ASSERT_TRUE(ok(sq_blob_find_offset(found, 300, log_, &number, &inner)));
    EXPECT_EQ(number, 3u);
    EXPECT_EQ(inner, 0u);
    sq_blob_chunklet_destroy(record);
}

TEST_F(BlobObjectTest, FindOffsetWalksLinearBlobs) {
    sq_blob_t *blob = make();
    for (uint64_t i = 0; i < 4; ++i)
        add(blob, i * 100, 100);
    finish(blob, 10);
    sq_blob_t *found = open_instance(10);
    struct Case {
        uint64_t offset, number, inner;
    };
    // The offsets jump back and forth, so a lookup cannot depend on where the last one ended.
    // Offset 250 lies in [200, 300), which gives number 2 and inner offset 50. Length 400 still
    // has an answer, but 401 asserts.
    for (const Case &c : {Case{250, 2, 50}, Case{0, 0, 0}, Case{399, 3, 99}, Case{400, 4, 0}, Case{100, 1, 0}}) {
        uint64_t number = 9, inner = 9;
        ASSERT_TRUE(ok(sq_blob_find_offset(found, c.offset, log_, &number, &inner)));
        EXPECT_EQ(number, c.number) << c.offset;
        EXPECT_EQ(inner, c.inner) << c.offset;
    }
    uint64_t length = 0;
    ASSERT_TRUE(ok(sq_blob_get_chunklet_length(found, 3, log_, &length)));
    EXPECT_EQ(length, 100u);
    uint64_t number = 0, inner = 0;
    EXPECT_ASSERTION((void)sq_blob_find_offset(found, 401, log_, &number, &inner), "Offset not in BLOB.");
}

// Seeks in any order across a BLOB of thousands of chunklets of mixed extents (some empty)
// find the chunklet a walk from the first one finds.
TEST_F(BlobObjectTest, FindOffsetInAnyOrderOverThousandsOfChunklets) {
    sq_blob_t *blob = make();
    std::vector<std::pair<uint64_t, uint32_t>> entries;  // start, extent
    uint64_t at = 0;
    std::mt19937 random(11);
    for (int i = 0; i < 5000; ++i) {
        // Chunklets 5, 102, 199 and so on are empty, and the others cover 1 to 3000 bytes. The
        // generator has a fixed seed, so each run builds the same list.
        const uint32_t extent = i % 97 == 5 ? 0 : 1 + random() % 3000;
        entries.emplace_back(at, extent);
        add(blob, at, extent);
        at += extent;
    }
    finish(blob, 12);
    sq_blob_t *found = open_instance(12);
    // The plain walk that the lookup must agree with. An empty chunklet answers for its start
    // offset, ahead of the chunklet with data that begins at the same place, because it comes
    // first in the list.
    const auto expected = [&](uint64_t offset) {
        for (uint64_t i = 0; i < entries.size(); ++i) {
            const auto [start, extent] = entries[i];
            if ((offset >= start && offset - start < extent) || (extent == 0 && offset == start))
                return std::pair<uint64_t, uint64_t>{i, offset - start};
        }
        return std::pair<uint64_t, uint64_t>{entries.size(), 0};
    };
    // These five keep their order, since the shuffle starts after them: first byte, end, last
    // byte, back to the start, then the middle. They force the longest jumps in both directions.
    std::vector<uint64_t> probes = {0, at, at - 1, 0, at / 2};
    for (int i = 0; i < 400; ++i)
        probes.push_back(random() % (at + 1));
    // Random offsets would seldom hit an empty chunklet, so their starts are added. There are 405
    // probes so far and 52 empty chunklets, which makes 457, so the limit of 460 leaves none out.
    for (const auto &[start, extent] : entries)
        if (extent == 0 && probes.size() < 460)
            probes.push_back(start);
    std::shuffle(probes.begin() + 5, probes.end(), random);
    for (const uint64_t offset : probes) {
        uint64_t number = 0, inner = 0;
        ASSERT_TRUE(ok(sq_blob_find_offset(found, offset, log_, &number, &inner))) << offset;
        const auto [want_number, want_inner] = expected(offset);
        EXPECT_EQ(number, want_number) << offset;
        EXPECT_EQ(inner, want_inner) << offset;
    }
}

TEST_F(BlobObjectTest, HolesAndFreeRanges) {
    sq_blob_t *blob = make(8, true);
    add(blob, 0, 100);
    add(blob, 200, 100);
    struct Case {
        uint64_t from, start, length;
    };
    // The chunklets cover [0, 100) and [200, 300). A search from 50 finds the whole hole, but one
    // from 150 starts inside it and gets only the 50 bytes that remain. From 250 there is none, as
    // the space after the last chunklet is not a hole.
    for (const Case &c : {Case{50, 100, 100}, Case{150, 150, 50}}) {
        uint64_t start = 0, length = 0;
        ASSERT_TRUE(sq_blob_find_hole(blob, c.from, &start, &length)) << c.from;
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
    }
    uint64_t start = 0, length = 0;
    EXPECT_FALSE(sq_blob_find_hole(blob, 250, &start, &length));
    EXPECT_TRUE(sq_blob_range_is_free(blob, 100, 100));
    EXPECT_FALSE(sq_blob_range_is_free(blob, 150, 100));
    EXPECT_TRUE(sq_blob_offset_is_mapped(blob, 250));
    EXPECT_FALSE(sq_blob_offset_is_mapped(blob, 150));
    sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
    sq_blob_set_tag(blob, tag_of(11).data());
    // Holes are allowed while the blob is partial. Once that flag is cleared, the save treats the
    // list as complete and asserts on the gap at 100.
    EXPECT_ASSERTION((void)sq_blob_save(blob, log_), "BLOB has holes.");
}

TEST_F(BlobObjectTest, MetaRunPrecedingAChunklet) {
    sq_blob_t *blob = make();
    for (uint64_t i = 0; i < 7; ++i)
        add(blob, i * 100, 100, 7, (i == 2 || i == 3) ? SQ_BLOB_CHUNKLET_META_DATA : 0);
    uint64_t first = 9, count = 9;
    ASSERT_TRUE(ok(sq_blob_find_meta_run(blob, 5, log_, &first, &count)));
    EXPECT_EQ(count, 0u);  // not filtered
    sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_FILTERED, true);
    ASSERT_TRUE(ok(sq_blob_find_meta_run(blob, 5, log_, &first, &count)));
    // Chunklets 2 and 3 carry the meta flag. Asked about number 5, the search steps over the plain
    // chunklet 4 and still gives the run that starts at 2, so the run need not touch the chunklet
    // asked about.
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(ok(sq_blob_find_meta_run(blob, 1, log_, &first, &count)));
    EXPECT_EQ(count, 0u);
}

TEST_F(BlobObjectTest, NthAtOffsetCountsZeroExtentChunkletsInOrder) {
    sq_blob_t *blob = make(8, true);
    add(blob, 0, 0, 7, SQ_BLOB_CHUNKLET_META_DATA);
    add(blob, 0, 0, 7, SQ_BLOB_CHUNKLET_META_DATA);
    add(blob, 0, 100);
    add(blob, 100, 100);
    finish(blob, 12);
    sq_blob_t *found = open_instance(12);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(found);
    bool more = false;
    struct Case {
        uint64_t offset, n;
        bool meta, more;
    };
    // Counting starts at 1 and follows list order: at offset 0 come the two empty meta chunklets
    // and then the one with data. `more` says whether another chunklet at that offset follows, so
    // it is false for the third. The repeated first case checks that the search can go back.
    for (const Case &c : {Case{0, 1, true, true}, Case{0, 2, true, true}, Case{0, 3, false, false},
                          Case{0, 1, true, true}, Case{50, 1, false, false}, Case{150, 1, false, false}}) {
        ASSERT_TRUE(ok(sq_blob_find_nth_at_offset(found, c.offset, c.n, log_, &more, record)));
        EXPECT_EQ(sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_META_DATA), c.meta) << c.offset << " " << c.n;
        EXPECT_EQ(more, c.more) << c.offset << " " << c.n;
    }
    // Offsets 120 and 150 lie inside a chunklet with data, where there is no second or third
    // chunklet to count to.
    EXPECT_ASSERTION((void)sq_blob_find_nth_at_offset(found, 120, 2, log_, &more, record), "not supported [1].");
    EXPECT_ASSERTION((void)sq_blob_find_nth_at_offset(found, 150, 3, log_, &more, record), "not supported [2].");
    sq_blob_chunklet_destroy(record);
}

TEST_F(BlobObjectTest, CopyAndAppendBuildANewBlob) {
    // With room for three chunklets in a window, the copy of five and the source of eight both
    // reach across windows.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE, 3 * 32);
    sq_blob_t *source = make();
    for (uint64_t i = 0; i < 8; ++i)
        add(source, i * 100, 100, static_cast<uint32_t>(i + 1));
    finish(source, 13);
    sq_blob_t *copy = make();
    // Copies numbers 2 to 6, which lie in clusters 3 to 7. Number 7, in cluster 8, is then
    // appended from a list, so the copy begins with cluster 3 and ends with cluster 8.
    ASSERT_TRUE(ok(sq_blob_copy_chunklets(copy, source, 2, 5, log_)));
    EXPECT_EQ(sq_blob_get_chunklet_count(copy), 5u);
    sq_blob_chunklet_list_t *tail = sq_blob_new_chunklet_list(source);
    ASSERT_TRUE(ok(sq_blob_read_chunklets(source, 7, 1, log_, tail)));
    ASSERT_TRUE(ok(sq_blob_append_chunklets(copy, tail, log_)));
    sq_blob_chunklet_list_destroy(tail);
    EXPECT_EQ(sq_blob_get_chunklet_count(copy), 6u);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(copy);
    ASSERT_TRUE(ok(sq_blob_get_chunklet(copy, 5, log_, record)));
    EXPECT_EQ(sq_blob_chunklet_get_cluster(record), 8u);
    ASSERT_TRUE(ok(sq_blob_get_chunklet(copy, 0, log_, record)));
    EXPECT_EQ(sq_blob_chunklet_get_cluster(record), 3u);
    sq_blob_chunklet_destroy(record);

    uint32_t lowest = 0, highest = 0;
    // The table collects the distinct cluster numbers while the range is worked out; the source
    // uses eight, 1 to 8.
    hash_table_t *clusters = hash_table_create(HASH_TABLE_LINEAR, 16, sizeof(uint32_t), 0);
    ASSERT_TRUE(ok(sq_blob_get_cluster_range(source, log_, &lowest, &highest, clusters)));
    EXPECT_EQ(lowest, 1u);
    EXPECT_EQ(highest, 8u);
    EXPECT_EQ(hash_table_count(clusters), 8u);
    hash_table_destroy(clusters);
}

// Each copy takes one BLOB's mutex at a time: two threads copying in opposite
// directions between the same two BLOBs cannot deadlock, and every copy lands.
TEST_F(BlobObjectTest, CopiesInOppositeDirectionsDoNotDeadlock) {
    sq_blob_t *x = make();
    sq_blob_t *y = make();
    // Chunklets without extent at offset 0: copies in either direction keep both lists
    // valid (extents may not overlap).
    for (int i = 0; i < 4; ++i) {
        add(x, 0, 0, 1);
        add(y, 0, 0, 2);
    }
    constexpr int kRounds = 200;
    // Each copy takes the first four chunklets of the other blob. Those never change, since both
    // lists only grow at the end, so it does not matter how the two threads interleave.
    auto copier = [this](sq_blob_t *to, sq_blob_t *from, bool *failed) {
        for (int i = 0; i < kRounds && !*failed; ++i) {
            errstack_t *error = sq_blob_copy_chunklets(to, from, 0, 4, log_);
            if (error != nullptr) {
                *failed = true;
                ADD_FAILURE() << es_text(error, ES_STYLE_ONE_LINE);
                es_destroy(error);
            }
        }
    };
    bool x_failed = false, y_failed = false;
    // Each thread has its own failure flag, which the test reads only after the join, so the flags
    // need no lock.
    std::thread into_x(copier, x, y, &x_failed);
    std::thread into_y(copier, y, x, &y_failed);
    into_x.join();
    into_y.join();
    EXPECT_FALSE(x_failed);
    EXPECT_FALSE(y_failed);
    // Four chunklets to begin with and four more for each of the 200 rounds: 804 in each blob.
    EXPECT_EQ(sq_blob_get_chunklet_count(x), 4u + 4u * kRounds);
    EXPECT_EQ(sq_blob_get_chunklet_count(y), 4u + 4u * kRounds);
}

// Stored lists that break the offset rules are reported for the BLOB, never asserted.
TEST_F(BlobObjectTest, BrokenStoredListsAreCode6) {
    struct Case {
        bool extended;
        std::vector<std::pair<uint64_t, uint32_t>> entries;  // offset, extent
        uint64_t probe;
        const char *message;
    };
    // In the first case 350 falls inside [300, 400), but the next entry goes back to 100, so the
    // answer cannot be relied on. In the third, 150 lies between [0, 100) and [200, 300). In the
    // last, [100, 200) and [50, 150) both cover 120.
    const Case cases[] = {
        {false, {{0, 100}, {300, 100}, {100, 100}}, 350, "Bad offset fields."},
        // The answer's neighbours break the order: the walk, not the bisection, decides.
        {false, {{0, 100}, {300, 100}, {100, 100}, {400, 100}}, 350, "Bad offset fields."},
        {true, {{0, 100}, {200, 100}}, 150, "Requested offset is in a hole."},
        {true, {{100, 100}, {50, 100}}, 120, "Overlapping chunklet ranges."},
    };
    uint8_t seed = 20;
    for (const Case &c : cases) {
        sq_blob_t *blob = make(8, c.extended);
        // The entries go in as a ready-made list instead of through add. They are stored as they
        // stand, and finish succeeds, so the broken offsets come to light only at the lookup.
        sq_blob_chunklet_list_t *list = sq_blob_new_chunklet_list(blob);
        for (auto [offset, extent] : c.entries) {
            uint8_t hash[8] = {static_cast<uint8_t>(offset)};
            sq_blob_chunklet_list_append(list, offset, hash, 8, 7, 0, extent, extent, 0);
        }
        ASSERT_TRUE(ok(sq_blob_append_chunklets(blob, list, log_)));
        sq_blob_chunklet_list_destroy(list);
        finish(blob, seed);
        // Each case has a tag of its own. With a shared tag, open_instance would open the first
        // stored instance and could probe the list of an earlier case.
        sq_blob_t *found = open_instance(seed++);
        uint64_t number = 0, inner = 0;
        expect_code(sq_blob_find_offset(found, c.probe, log_, &number, &inner), 6, c.message);
    }
}

}  // namespace

}  // namespace sq_blob_test
