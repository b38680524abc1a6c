// Cycle caches in every cache mode over an index data array: the same operations give
// the same entries whatever the mode; the modes differ in what the quick and the disk
// lookups read.
#include <gtest/gtest.h>

#include <array>

#include "index/sq_cycle_cache.h"
#include "strathom/lib/index/index_fixture.h"
#include "support/assert_capture.h"

namespace sq_cycle_cache_test {

namespace {

using index_fixture::Entry;
using index_fixture::entries_of;
using index_fixture::IndexTest;
using tl_test::ok;

// Accepts every candidate, so a lookup that uses it is decided by the hash alone. The null return
// tells the caller that matching itself did not fail.
errstack_t *match_any(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 1;
    return nullptr;
}

// Expected differences between the modes. The count, check-out, check-in and flush results are the
// same for each row and so have no field here.
struct ModeCase {
    uint32_t mode;
    uint32_t quick_present;     // quick lookup of a stored hash
    bool quick_reads;           // does the quick lookup read buckets
    bool disk_lookup_reads;     // does the disk lookup read buckets
    bool disk_lookup_finds;     // an unflushed entry (Hybrid keeps it in its write cache)
};

// Disk cannot settle a quick lookup and answers undetermined without reading. Extended is the one
// mode whose quick lookup reads buckets. Hybrid's disk lookup reads but misses, because the
// entries of the test are not flushed yet at that point.
constexpr std::array<ModeCase, 5> kModes{{
    {SQ_CACHE_MODE_DISK, SQ_INDEX_LOOKUP_UNDETERMINED, false, true, true},
    {SQ_CACHE_MODE_HYBRID, SQ_INDEX_LOOKUP_FOUND, false, true, false},
    {SQ_CACHE_MODE_MEMORY, SQ_INDEX_LOOKUP_FOUND, false, false, false},
    {SQ_CACHE_MODE_COMPACT, SQ_INDEX_LOOKUP_FOUND, false, false, false},
    {SQ_CACHE_MODE_EXTENDED, SQ_INDEX_LOOKUP_FOUND, true, false, false},
}};

// Runs each test once per row of kModes, with a cache for cycle 0 on top of the array the base
// fixture provides.
class CycleCacheTest : public IndexTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // The array has to be open before the context is filled, since the context takes array_ as it
    // is at that moment. An empty cycle 0 is written first so that the cache has a real cycle on
    // disk behind it.
    void SetUp() override {
        IndexTest::SetUp();
        open_array();
        context_ = {log_, settings_, stats_, nullptr, array_};
        sq_cycle_t *empty = cycle(0);
        ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, empty)));
        cache_ = sq_cycle_cache_create(GetParam().mode, 0, 0, 40);
    }
    // The null check matters when an assertion in SetUp fails before the cache is made, because
    // TearDown still runs then. The cache goes before the base fixture takes down what the context
    // points to.
    void TearDown() override {
        if (cache_ != nullptr)
            sq_cycle_cache_destroy(cache_);
        IndexTest::TearDown();
    }
    int64_t reads() const { return stat(SQ_STAT_BUCKET_READ_COUNT); }
    // Spreads the homes over the buckets while 0x100 + i keeps the upper bits different, so two
    // values of i never give the same hash.
    uint64_t h(uint32_t i) const { return hash_at(i % buckets(), 0x100 + i, buckets()); }

    sq_cycle_context_t context_{};
    sq_cycle_cache_t *cache_ = nullptr;
    uint8_t bucket_[512] = {};
};

}  // namespace

// Takes one cache through a whole life: inserts, a delete, the three kinds of lookup, check-out,
// check-in and flush. The steps build on each other, and the expected counts go 20, 19 and 20
// again.
TEST_P(CycleCacheTest, InsertLookupDeleteAndCheckOut) {
    const ModeCase &mode = GetParam();
    // Creating a cache loads nothing; the first insert below does the loading.
    EXPECT_FALSE(sq_cycle_cache_is_loaded(cache_));
    // Entry i gets cluster 10 + i, so h(0) pairs with 10 and h(3) with 13. The count of exactly 20
    // afterwards shows that the 40 given at creation does not leak into it.
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(ok(sq_cycle_cache_insert(cache_, &context_, 10 + i, h(i), bucket_)));
    EXPECT_TRUE(sq_cycle_cache_is_loaded(cache_));
    EXPECT_EQ(sq_cycle_cache_get_entry_count(cache_), 20u);
    ASSERT_TRUE(ok(sq_cycle_cache_delete(cache_, &context_, 10, h(0), bucket_, true)));
    EXPECT_EQ(sq_cycle_cache_get_entry_count(cache_), 19u);

    sq_cycle_lookup_context_t lookup{};
    bool found = false;
    uint32_t cluster = 0;
    ASSERT_TRUE(ok(sq_cycle_cache_lookup(cache_, &context_, nullptr, nullptr, h(3), match_any, nullptr, &found,
                                         &cluster, &lookup, bucket_)));
    EXPECT_TRUE(found);
    EXPECT_EQ(cluster, 13u);
    // Same hash as the deleted entry. Since match_any would accept anything, not found means the
    // entry itself is gone.
    ASSERT_TRUE(ok(sq_cycle_cache_lookup(cache_, &context_, nullptr, nullptr, h(0), match_any, nullptr, &found,
                                         &cluster, &lookup, bucket_)));
    EXPECT_FALSE(found);

    // Earlier operations have already moved the counter, so only the difference across the call
    // says whether it read.
    int64_t before = reads();
    uint32_t result = 9;
    ASSERT_TRUE(ok(sq_cycle_cache_quick_lookup(cache_, &context_, nullptr, h(3), match_any, nullptr, &result, &cluster,
                                               &lookup, bucket_)));
    EXPECT_EQ(result, mode.quick_present);
    EXPECT_EQ(reads() > before, mode.quick_reads);

    // Sampled again, as the quick lookup has moved the counter in Extended mode.
    before = reads();
    ASSERT_TRUE(ok(sq_cycle_cache_disk_lookup(cache_, &context_, nullptr, nullptr, h(3), match_any, nullptr, &found,
                                              &cluster, &lookup, bucket_)));
    EXPECT_EQ(found, mode.disk_lookup_finds);
    EXPECT_EQ(reads() > before, mode.disk_lookup_reads);

    // The image holds the full entry set in each mode, including what Hybrid still keeps in its
    // write cache.
    sq_cycle_t *image = nullptr;
    ASSERT_TRUE(ok(sq_cycle_cache_check_out(cache_, &context_, &image)));
    EXPECT_TRUE(sq_cycle_cache_is_checked_out(cache_));
    EXPECT_EQ(entries_of(image).size(), 19u);
    EXPECT_EQ(entries_of(image).count(Entry{h(0), 10}), 0u);
    EXPECT_ASSERTION(es_destroy(sq_cycle_cache_check_out(cache_, &context_, &image)), "Cycle is already checked out.");
    EXPECT_ASSERTION(es_destroy(sq_cycle_cache_insert(cache_, &context_, 1, h(1), bucket_)), "Cycle is checked out.");
    // Adding one modulo the mode count gives some other mode for each row, so the refusal is
    // tested on a real change.
    EXPECT_ASSERTION(sq_cycle_cache_set_mode(cache_, (mode.mode + 1) % SQ_CACHE_MODE_COUNT), "Cycle is checked out.");
    // Edits the image directly, without the cache knowing. The cache learns of the entry at
    // check-in, where its count goes from 19 to 20.
    sq_cycle_insert(image, nullptr, 99, h(40));
    ASSERT_TRUE(ok(sq_cycle_cache_check_in(cache_, &context_, image)));
    EXPECT_FALSE(sq_cycle_cache_is_checked_out(cache_));
    EXPECT_EQ(sq_cycle_cache_get_entry_count(cache_), 20u);
    // The image carries the right cycle number, so what fails here is the missing check-out.
    EXPECT_ASSERTION(es_destroy(sq_cycle_cache_check_in(cache_, &context_, cycle(0))), "Cycle is not checked out.");
    // Nothing is checked out here either, yet the message is about the cycle: the number is
    // compared before the checked-out state.
    EXPECT_ASSERTION(es_destroy(sq_cycle_cache_check_in(cache_, &context_, cycle(5))),
                     "The cycle cache is caching a different cycle!");

    // Whatever the mode held reaches the disk cycle by a flush.
    ASSERT_TRUE(ok(sq_cycle_cache_flush(cache_, &context_)));
    // Read through the array and not through the cache, so the result shows what is really on
    // disk: clusters 11 to 29 plus 99.
    sq_cycle_t *stored = cycle();
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, stored, 0)));
    EXPECT_EQ(entries_of(stored).size(), 20u);
    EXPECT_EQ(entries_of(stored).count(Entry{h(40), 99}), 1u);
}

// A lookup that misses leaves a context with which the insert can go on from where the search
// ended. The context is good for one insert and one hash.
TEST_P(CycleCacheTest, InsertAtLookupConsumesTheContext) {
    sq_cycle_lookup_context_t lookup{};
    // Starts as true so that the lookup has to write false itself.
    bool found = true;
    uint32_t cluster = 0;
    ASSERT_TRUE(ok(sq_cycle_cache_lookup(cache_, &context_, nullptr, nullptr, h(7), match_any, nullptr, &found,
                                         &cluster, &lookup, bucket_)));
    EXPECT_FALSE(found);
    lookup.hash = h(7);  // Hybrid answers from memory without filling the context
    // The context is for h(7) and the insert for h(8). The refusal leaves the context intact,
    // which is why the next call can still use it.
    EXPECT_ASSERTION(es_destroy(sq_cycle_cache_insert_at_lookup(cache_, &context_, &lookup, 5, h(8), bucket_)),
                     "Context does not match chunklet.");
    ASSERT_TRUE(ok(sq_cycle_cache_insert_at_lookup(cache_, &context_, &lookup, 5, h(7), bucket_)));
    // A zero hash marks the context as used up, so a second insert for h(7) with it would no
    // longer match.
    EXPECT_EQ(lookup.hash, 0u);
    ASSERT_TRUE(ok(sq_cycle_cache_lookup(cache_, &context_, nullptr, nullptr, h(7), match_any, nullptr, &found,
                                         &cluster, &lookup, bucket_)));
    EXPECT_TRUE(found);
    EXPECT_EQ(cluster, 5u);
}

// A mode change drops the loaded data but keeps the entry count. The flush has to come first,
// because the lookup at the end reloads the entry from disk.
TEST_P(CycleCacheTest, ModeChangeKeepsCountAndUnloads) {
    ASSERT_TRUE(ok(sq_cycle_cache_insert(cache_, &context_, 3, h(1), bucket_)));
    ASSERT_TRUE(ok(sq_cycle_cache_flush(cache_, &context_)));
    // Disk goes to Memory and the other four go to Disk, so each row makes a real change.
    const uint32_t next = GetParam().mode == SQ_CACHE_MODE_DISK ? SQ_CACHE_MODE_MEMORY : SQ_CACHE_MODE_DISK;
    sq_cycle_cache_set_mode(cache_, next);
    EXPECT_FALSE(sq_cycle_cache_is_loaded(cache_));
    EXPECT_EQ(sq_cycle_cache_get_mode(cache_), next);
    EXPECT_EQ(sq_cycle_cache_get_entry_count(cache_), 1u);
    bool found = false;
    uint32_t cluster = 0;
    sq_cycle_lookup_context_t lookup{};
    // This lookup loads the cycle again, now in the new mode.
    ASSERT_TRUE(ok(sq_cycle_cache_lookup(cache_, &context_, nullptr, nullptr, h(1), match_any, nullptr, &found,
                                         &cluster, &lookup, bucket_)));
    EXPECT_TRUE(found);
    sq_cycle_memory_estimate_t estimate{};
    sq_cycle_cache_estimate_memory(cache_, &context_, &estimate);
    // Only a lower bound, since what is added to the bare object depends on the mode.
    EXPECT_GE(estimate.total, SQ_CYCLE_CACHE_OBJECT_SIZE);
}

// The generated names become part of the test names, so mode names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, CycleCacheTest, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(sq_cache_mode_name(info.param.mode)); });

TEST(CycleCacheNames, ModeNamesAndBadModes) {
    EXPECT_STREQ(sq_cache_mode_name(SQ_CACHE_MODE_HYBRID), "Hybrid");
    EXPECT_STREQ(sq_cache_mode_name(SQ_CACHE_MODE_EXTENDED), "Extended");
    EXPECT_ASSERTION(sq_cycle_cache_create(7, 0, 0, 0), "Unknown index cache mode.");
    EXPECT_ASSERTION(sq_cycle_cache_check(nullptr), "Cycle cache is NULL.");
}

}  // namespace sq_cycle_cache_test
