// BLOB order and range iterators: lists in disk order over the whole tree or one
// sub-tree, shared by several threads, newer BLOBs refused, ranges and the read-ahead
// buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_order_iterator.h"
#include "strathom/lib/blob/blob_tree_instances_fixture.h"
#include "support/assert_capture.h"

namespace sq_blob_order_iterator_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Fixture that owns one list, `order_`, shared by the helpers and released after each test.
class BlobOrderIteratorTest : public tl_test::BlobTreeInstancesTest {
protected:
    void TearDown() override {
        // The list is destroyed while the tree it was made from still exists; the base class takes
        // down the rest afterwards.
        if (order_ != nullptr)
            sq_blob_order_iterator_destroy(order_);
        BlobTreeInstancesTest::TearDown();
    }
    // `count` one-chunklet BLOBs with tag bytes first, first + 1, ...
    void store_many(uint32_t count, uint8_t first = 0) {
        // The tag byte wraps after 255, so tags stay different only while `first` + `count` is at
        // most 256. The clusters run from 10 upwards.
        for (uint32_t i = 0; i < count; ++i)
            store(make_blob(static_cast<uint8_t>(first + i), 1, 10 + i));
    }
    // The create call asserts that its output is NULL, so this can be used once per test unless
    // `order_` is destroyed and cleared.
    void make_all() { ASSERT_TRUE(ok(sq_blob_order_iterator_create_all(tree_, log_, &order_))); }
    // The first tag byte of the BLOB (destroyed).
    static int first_tag_byte(sq_blob_t *blob) {
        // The test tags repeat one byte, so the first byte identifies the BLOB. The BLOB is
        // consumed, and the caller must not touch it afterwards.
        sq_blob_header_t *header = sq_blob_copy_header(blob);
        const int byte = sq_blob_header_get_tag(header)[0];
        sq_blob_header_destroy(header);
        sq_blob_destroy(blob);
        return byte;
    }
    // Places of all entries, checked to be sorted by sub-tree, then store order.
    void expect_sorted() {
        const uint64_t count = sq_blob_order_iterator_get_count(order_);
        // Compares each entry with the one before it; a list of no or one entry passes without a
        // check.
        for (uint64_t i = 1; i < count; ++i) {
            uint64_t a = 0, b = 0;
            uint32_t ta = 0, tb = 0;
            sq_blob_order_iterator_get_place(order_, i - 1, &a, &ta);
            // The sub-tree is both returned and written through the last argument, and the two
            // must agree.
            EXPECT_EQ(sq_blob_order_iterator_get_place(order_, i, &b, &tb), tb);
            // The comparison is strict, so two entries in the same place would fail as well as two
            // in the wrong order.
            EXPECT_TRUE(ta < tb || (ta == tb && a < b)) << "entry " << i;
        }
    }
    sq_blob_order_iterator_t *order_ = nullptr;
};

TEST_F(BlobOrderIteratorTest, WholeTreeListIsInSubTreeThenStoreOrder) {
    create_files(2);
    open();
    store_many(5, 0x40);
    // While sub-tree 0 is being scanned new BLOBs go to sub-tree 1.
    sq_blob_bplus_tree_iterator_t *scan = nullptr;
    ASSERT_TRUE(ok(sq_blob_tree_iterate_sub_tree(tree_, log_, 0, &scan)));
    store_many(4, 0x10);
    sq_blob_bplus_tree_iterator_destroy(scan);
    make_all();
    // Entries 0 to 4 belong to sub-tree 0 and entries 5 to 8 to sub-tree 1, which is why the
    // checks below look at 0 and 8.
    ASSERT_EQ(sq_blob_order_iterator_get_count(order_), 9u);
    expect_sorted();
    uint32_t sub_tree = 0;
    sq_blob_order_iterator_get_place(order_, 0, nullptr, &sub_tree);
    EXPECT_EQ(sub_tree, 0u);
    sq_blob_order_iterator_get_place(order_, 8, nullptr, &sub_tree);
    EXPECT_EQ(sub_tree, 1u);
    sq_blob_t *blob = nullptr;
    ASSERT_TRUE(ok(sq_blob_order_iterator_get(order_, 0, log_, &blob)));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(sq_blob_get_lock_type(blob), static_cast<uint32_t>(SQ_BLOB_LOCK_READ));
    // The BLOBs with the smaller tags, from 0x10, are in sub-tree 1 and come later: the list
    // follows the place on disk and not the tag.
    EXPECT_EQ(first_tag_byte(blob), 0x40);  // stored first in sub-tree 0

    sq_blob_order_iterator_t *one = nullptr;
    ASSERT_TRUE(ok(sq_blob_order_iterator_create_sub_tree(tree_, log_, 1, &one)));
    // A list of one sub-tree numbers its entries from 0 again, so its last entry is 3.
    EXPECT_EQ(sq_blob_order_iterator_get_count(one), 4u);
    sq_blob_order_iterator_get_place(one, 3, nullptr, &sub_tree);
    EXPECT_EQ(sub_tree, 1u);
    sq_blob_order_iterator_destroy(one);
}

TEST_F(BlobOrderIteratorTest, FourThreadsTakeEachOfAHundredEntriesOnce) {
    create_files(1);
    open();
    store_many(100);
    make_all();
    ASSERT_EQ(sq_blob_order_iterator_get_count(order_), 100u);
    // Each thread appends only to its own inner vector and the outer one keeps its size, so no
    // lock is needed. The lists are read after the join.
    std::vector<std::vector<int>> seen(4);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                sq_blob_t *blob = nullptr;
                errstack_t *error = sq_blob_order_iterator_next(order_, log_, &blob);
                // A failure is counted instead of asserted inside the thread, and the thread goes
                // on, so that the remaining entries are still taken.
                if (error != nullptr) {
                    es_destroy(error);
                    ++failures;
                    continue;
                }
                // No error and no BLOB means the shared list is used up, and each thread ends on
                // its own.
                if (blob == nullptr)
                    return;
                seen[t].push_back(first_tag_byte(blob));
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The multiset keeps duplicates. A size of 100 here together with 100 different values below
    // shows that nothing was taken twice or missed; one repeat in place of a missed entry would
    // give 100 and 99.
    std::multiset<int> all;
    for (const auto &list : seen)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), 100u);
    EXPECT_EQ(sq_blob_order_iterator_get_taken(order_), 100u);
    sq_blob_t *blob = nullptr;
    EXPECT_TRUE(ok(sq_blob_order_iterator_next(order_, log_, &blob)));
    EXPECT_EQ(blob, nullptr);
    // Asking again after the end must not raise the number taken.
    EXPECT_EQ(sq_blob_order_iterator_get_taken(order_), 100u);
}

TEST_F(BlobOrderIteratorTest, BlobStoredAfterTheListIsNotInIt) {
    create_files(1);
    open();
    store_many(1, 0x21);
    // The list is made while the first instance is still stored, so its one entry stands for that
    // instance.
    make_all();
    // The same tag again as a new instance in the place the old one freed.
    sq_blob_t *old = find(0x21, SQ_BLOB_LOCK_DELETE);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(ok(sq_blob_tree_delete_blob(tree_, old, log_)));
    sq_blob_destroy(old);
    // Same tag and same cluster as before, so neither of them can show that this is another BLOB.
    store(make_blob(0x21, 1, 10));
    sq_blob_t *blob = nullptr;
    // Handing out the new instance would be wrong for a list made before it was stored; the entry
    // is reported as not found instead.
    errstack_t *error = sq_blob_order_iterator_next(order_, log_, &blob);
    EXPECT_EQ(blob, nullptr);
    expect_error(error, SQ_ERROR_BLOB_NOT_FOUND,
                 {"Internal reference #8C3B2856.", "BLOB 2121212121212121212121212121212121212121 is not in the strathom."});
}

// A sub-tree out of service is waited for until its repair brings it back.
TEST_F(BlobOrderIteratorTest, SubTreeListWaitsForTheRepair) {
    create_files(2);
    open();
    store_many(6);
    close();
    // The damage is done while the tree is closed, and the work queue is started before the tree
    // opens, so that a repair has something to run on.
    damage_index(0);
    start_work_queue();
    ASSERT_TRUE(ok(create()));
    ASSERT_TRUE(ok(sq_blob_tree_open(tree_)));
    // The call returns with a usable list only after the repair. The six BLOBs went to sub-tree 0,
    // as nothing was scanning it when they were stored.
    ASSERT_TRUE(ok(sq_blob_order_iterator_create_sub_tree(tree_, log_, 0, &order_)));
    EXPECT_EQ(sq_blob_order_iterator_get_count(order_), 6u);
    sq_blob_t *blob = nullptr;
    ASSERT_TRUE(ok(sq_blob_order_iterator_next(order_, log_, &blob)));
    ASSERT_NE(blob, nullptr);
    sq_blob_destroy(blob);
}

TEST_F(BlobOrderIteratorTest, EmptyTreeGivesAnEmptyList) {
    create_files(1);
    open();
    make_all();
    EXPECT_EQ(sq_blob_order_iterator_get_count(order_), 0u);
    sq_blob_t *blob = nullptr;
    // An empty list ends at the first step, with no error and nothing counted as taken.
    EXPECT_TRUE(ok(sq_blob_order_iterator_next(order_, log_, &blob)));
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(sq_blob_order_iterator_get_taken(order_), 0u);
}

TEST_F(BlobOrderIteratorTest, RangeHandsOutItsSliceOnly) {
    create_files(1);
    open();
    store_many(30);
    make_all();
    std::vector<std::vector<uint8_t>> expected;
    // The expected BLOBs are fetched by index from the same list. The end of a range is not part
    // of it: 10 to 20 means entries 10 to 19.
    for (uint64_t i = 10; i < 20; ++i) {
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_order_iterator_get(order_, i, log_, &blob)));
        expected.push_back({static_cast<uint8_t>(first_tag_byte(blob))});
    }
    // Without a buffer and with one of 1 MiB the BLOBs must be the same and in the same order.
    for (const uint64_t buffer : {0ull, 1ull << 20}) {
        SCOPED_TRACE(buffer);
        sq_blob_range_iterator_t *range = sq_blob_range_iterator_create(tree_, order_, 10, 20, buffer);
        std::vector<std::vector<uint8_t>> got;
        for (;;) {
            sq_blob_t *blob = nullptr;
            ASSERT_TRUE(ok(sq_blob_range_iterator_next(range, log_, &blob)));
            if (blob == nullptr)
                break;
            got.push_back({static_cast<uint8_t>(first_tag_byte(blob))});
        }
        EXPECT_EQ(got, expected);
        // A range that has ended stays ended when asked again.
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_range_iterator_next(range, log_, &blob)));
        EXPECT_EQ(blob, nullptr);
        // The three counters are optional and may be passed as null.
        sq_blob_range_iterator_destroy(range, nullptr, nullptr, nullptr);
    }
}

// One setup of buffer sizes, with `loads` saying whether the read-ahead buffer is expected to be
// used at all.
struct BufferCase {
    const char *name;
    uint64_t buffer;          // B
    int64_t chunklet_buffer;  // ChunkletBufferSize
    bool loads;
};

class BlobRangeBufferTest : public BlobOrderIteratorTest, public ::testing::WithParamInterface<BufferCase> {};

// BLOBs of one chunklet lie a few hundred bytes apart in their sub-tree's store.
TEST_P(BlobRangeBufferTest, BufferIsAttachedOnlyForRunsOfNearbyBlobs) {
    const BufferCase &c = GetParam();
    // Set before the tree is opened and the range iterator created, as the size takes part in
    // deciding whether a buffer is attached.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE, c.chunklet_buffer);
    create_files(1);
    open();
    store_many(40);
    make_all();
    sq_blob_range_iterator_t *range = sq_blob_range_iterator_create(tree_, order_, 0, 40, c.buffer);
    uint64_t count = 0;
    for (;;) {
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_range_iterator_next(range, log_, &blob)));
        if (blob == nullptr)
            break;
        sq_blob_destroy(blob);
        ++count;
    }
    // The number of BLOBs handed out must not depend on the buffer.
    EXPECT_EQ(count, 40u);
    uint64_t hits = 0, served = 0, loaded = 0;
    sq_blob_range_iterator_destroy(range, &hits, &served, &loaded);
    if (c.loads) {
        EXPECT_GT(loaded, 0u);
        // Loads come in whole buffers, so the bytes loaded are a multiple of the buffer size.
        EXPECT_EQ(loaded % c.buffer, 0u);
        EXPECT_LT(loaded, 40 * c.buffer);  // one load serves a run
    } else {
        // With no buffer attached the three counters stay at 0, though the BLOBs were all read.
        EXPECT_EQ(loaded, 0u);
        EXPECT_EQ(hits, 0u);
        EXPECT_EQ(served, 0u);
    }
}

// In "far_apart" the buffer of 64 bytes is smaller than the distance from one BLOB to the next.
// "runs_too_short" differs from "near" only in its chunklet buffer of 1024 bytes, which is enough
// to turn the read-ahead off.
INSTANTIATE_TEST_SUITE_P(Runs, BlobRangeBufferTest,
                         ::testing::Values(BufferCase{"near", 1 << 20, 65536, true},
                                           BufferCase{"far_apart", 64, 65536, false},
                                           BufferCase{"runs_too_short", 1 << 20, 1024, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BlobOrderIteratorTest, MisuseIsAnAssertion) {
    create_files(1);
    open();
    store_many(2);
    make_all();
    // From 1 to 1 holds no entry, and an empty range is refused rather than treated as ended.
    EXPECT_ASSERTION((void)sq_blob_range_iterator_create(tree_, order_, 1, 1, 0), "Incorrect range.");
    // `order_` already holds a list, and overwriting it would lose that list.
    EXPECT_ASSERTION((void)sq_blob_order_iterator_create_all(tree_, log_, &order_), "Expected NULL output container.");
    // Any address that is not null will do: the check on the output pointer comes before any use,
    // so it is never followed.
    auto *blob = reinterpret_cast<sq_blob_t *>(&order_);  // not NULL
    EXPECT_ASSERTION((void)sq_blob_order_iterator_get(order_, 0, log_, &blob), "NULL pointer required.");
}

}  // namespace

}  // namespace sq_blob_order_iterator_test
