/*
 * Checks how the index disk cache parks each cycle's pending additions and deletions in a file of
 * fixed-size slots and hands them back. The fixture owns one open cache: saving goes through a
 * short-lived write cache, and taking copies the entries into plain pairs before the record is
 * released. Known-good and damaged files are built by DiskCacheImage instead of the cache, so
 * reading and writing are each compared with an independent encoder. Taking a slot without keeping
 * it consumes it, and the file goes when no slot is pending, so tests that expect its deletion
 * must take every slot first.
 */
#include "index/sq_index_disk_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "index/sq_disk_cache_cycle.h"
#include "index/sq_index_write_cache.h"
#include "strathom/lib/index/disk_cache_image.h"
#include "strathom/lib/index/index_fixture.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"

namespace sq_index_disk_cache_test {

namespace {

using index_fixture::DiskCacheImage;
using index_fixture::IndexTest;
using tl_test::ok;
using Pair = std::pair<uint64_t, uint32_t>;

// Bytes per slot: 1820 entries of 12 bytes (8-byte hash, 4-byte cluster) and a 44-byte slot
// header, which is 28 bytes followed by their 16-byte MD5. The file header occupies a slot of its
// own, so cycle n starts at (n + 1) * kSlot; cycle 3, for example, at 4 * 21884 = 87536.
constexpr uint32_t kSlot = 21884;  // 12 x 1820 + 44

// Holds at most one open cache in cache_; null means there is nothing to close.
class DiskCacheTest : public IndexTest {
protected:
    // The cache was created with the base fixture's settings, statistics and directory, so it is
    // closed before the base class tears those down.
    void TearDown() override {
        if (cache_ != nullptr) {
            EXPECT_TRUE(ok(sq_index_disk_cache_destroy(cache_, log_)));
        }
        IndexTest::TearDown();
    }
    std::string file() const { return path("index_cache.dat"); }
    bool file_exists() const { return std::filesystem::exists(file()); }
    // Opens the cache, or closes and reopens it when one is already open, which makes the next
    // reads depend on the file alone. An ASSERT here returns from this helper only, not from the
    // calling test.
    void open() {
        if (cache_ != nullptr) {
            ASSERT_TRUE(ok(sq_index_disk_cache_destroy(cache_, log_)));
        }
        // Cleared before the create so that a failing create cannot leave TearDown a pointer that
        // was already destroyed.
        cache_ = nullptr;
        ASSERT_TRUE(ok(sq_index_disk_cache_create(settings_, stats_, log_, (dir_ + "/").c_str(), &cache_)));
    }
    // Saves cycle `n` with the given pending entries.
    void save(uint32_t n, const std::vector<Pair> &fresh, const std::vector<Pair> &gone = {}) {
        sq_index_write_cache_t write_cache;
        sq_index_write_cache_create(&write_cache, settings_, n);
        // Pair is (hash, cluster), while the write cache takes the cluster first, hence second
        // before first.
        for (const Pair &p : fresh)
            sq_index_write_cache_add(&write_cache, p.second, p.first);
        for (const Pair &p : gone)
            sq_index_write_cache_delete(&write_cache, p.second, p.first);
        // EXPECT rather than ASSERT, so a failed save still reaches the destroy of the write cache
        // below.
        EXPECT_TRUE(ok(sq_index_disk_cache_save_cycle(cache_, log_, n, &write_cache)));
        sq_index_write_cache_destroy(&write_cache);
    }
    // The parked entries of cycle `n` as (new, deleted) lists.
    std::pair<std::vector<Pair>, std::vector<Pair>> take(uint32_t n, bool keep = false) {
        // With keep false the slot is consumed and a second take of the same cycle gives two empty
        // lists; with keep true it stays pending.
        sq_disk_cache_cycle_t record;
        EXPECT_TRUE(ok(sq_index_disk_cache_take_cycle(cache_, log_, n, keep, &record)));
        std::pair<std::vector<Pair>, std::vector<Pair>> out;
        for (uint64_t i = 0; i < record.new_count; ++i)
            out.first.push_back(Pair{uint64_t{record.new_entries[i].hash}, uint32_t{record.new_entries[i].cluster}});
        for (uint64_t i = 0; i < record.deleted_count; ++i)
            out.second.push_back(
                Pair{uint64_t{record.deleted_entries[i].hash}, uint32_t{record.deleted_entries[i].cluster}});
        sq_disk_cache_cycle_release(&record);
        return out;
    }
    sq_index_disk_cache_t *cache_ = nullptr;
};

}  // namespace

TEST_F(DiskCacheTest, FirstSaveWritesHeaderAndEmptySlots) {
    open();
    EXPECT_TRUE(sq_index_disk_cache_is_empty(cache_));
    save(9, {});  // nothing pending beyond the slots: no file
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(stat(SQ_STAT_DISK), 0);
    // Slots 0 to 4 do not exist yet, so saving cycle 5 must also write them as empty: one header
    // slot plus slots 0 to 5 make 7 slots, 7 * 21884 = 153188 bytes.
    save(5, {{0x55, 5}, {0x56, 6}}, {{0x57, 7}});
    ASSERT_TRUE(file_exists());
    EXPECT_EQ(std::filesystem::file_size(file()), 7u * kSlot);
    EXPECT_EQ(stat(SQ_STAT_DISK), 7 * kSlot);
    EXPECT_EQ(sq_index_disk_cache_get_size(cache_), 7u * kSlot);
    // The bytes match an independent encoder.
    DiskCacheImage image(2, 1820);
    for (uint32_t n = 0; n < 5; ++n)
        image.slot(n, {}, {});
    image.slot(5, {{0x55, 5}, {0x56, 6}}, {{0x57, 7}});
    EXPECT_EQ(tl_test::read_file(file()), image.bytes);
    EXPECT_TRUE(sq_index_disk_cache_can_hold(cache_, 1820));
    EXPECT_FALSE(sq_index_disk_cache_can_hold(cache_, 1821));
    // Read with keep set, so the slot is still pending and the cache is not empty afterwards.
    const auto [fresh, gone] = take(5, true);
    EXPECT_EQ(fresh, (std::vector<Pair>{{0x55, 5}, {0x56, 6}}));
    EXPECT_EQ(gone, (std::vector<Pair>{{0x57, 7}}));
    EXPECT_FALSE(sq_index_disk_cache_is_empty(cache_));
}

TEST_F(DiskCacheTest, TakingBackEverySlotDeletesTheFile) {
    open();
    save(1, {{0x11, 1}});
    save(2, {{0x22, 2}});
    open();  // every slot of a reopened file counts as pending
    // Slot 0 was only written as filler for cycle 1, yet it counts as pending after the reopen.
    // Without this take the file would outlive the take of cycle 1 below.
    EXPECT_EQ(take(0).first.size(), 0u);
    EXPECT_EQ(take(2).first, (std::vector<Pair>{{0x22, 2}}));
    EXPECT_EQ(take(2).first.size(), 0u);  // taken already
    EXPECT_TRUE(file_exists());
    EXPECT_EQ(take(1).first, (std::vector<Pair>{{0x11, 1}}));
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(stat(SQ_STAT_DISK), 0);
    EXPECT_TRUE(sq_index_disk_cache_is_empty(cache_));
}

// One damaged or unsupported file header. The fields are listed as version, flag, entries, while
// DiskCacheImage takes the entries before the flag.
struct BadHeader {
    const char *name;
    uint32_t version;
    uint32_t flag;
    uint32_t entries;
    bool spoil_digest;
    int32_t code;  // 0: the file is deleted and the open succeeds
};

class DiskCacheHeaderTest : public DiskCacheTest, public ::testing::WithParamInterface<BadHeader> {};

// A header that cannot be used has two outcomes: a corrupt one costs the file and leaves an empty,
// usable cache with a log message, while a version that is too new is an error that must leave the
// file for a newer program.
TEST_P(DiskCacheHeaderTest, BadHeaders) {
    const BadHeader &k = GetParam();
    DiskCacheImage image(k.version, k.entries, k.flag);
    if (k.entries > 4000)  // a slot size too small for its entries
        DiskCacheImage::put(&image.bytes[8], 200, 4);
    image.slot(0, {{1, 1}}, {});
    if (k.spoil_digest)
        image.bytes[150] ^= 1;
    tl_test::write_file(file(), image.bytes);
    sq_index_disk_cache_t *cache = nullptr;
    errstack_t *error = sq_index_disk_cache_create(settings_, stats_, log_, (dir_ + "/").c_str(), &cache);
    if (k.code != 0) {
        tl_test::expect_error(error, k.code,
                              {"Unknown index disk cache file format.",
                               "You need a newer version of this program to read this Strathom."});
        // cache_ was never set on this path, so TearDown has nothing to destroy.
        EXPECT_EQ(cache, nullptr);
        EXPECT_TRUE(file_exists());
        return;
    }
    ASSERT_TRUE(ok(error));
    cache_ = cache;
    EXPECT_FALSE(file_exists());
    EXPECT_TRUE(sq_index_disk_cache_is_empty(cache_));
    EXPECT_TRUE(captured_.contains("The index disk cache is corrupt. Fixed."));
}

INSTANTIATE_TEST_SUITE_P(Headers, DiskCacheHeaderTest,
                         ::testing::Values(BadHeader{"Digest", 2, 1, 1820, true, 0}, BadHeader{"Flag", 2, 7, 1820, false, 0},
                                           BadHeader{"SlotTooSmall", 2, 1, 5000, false, 0},
                                           BadHeader{"Version", 3, 1, 1820, false, SQ_ERROR_VERSION_TOO_NEW}),
                         [](const ::testing::TestParamInfo<BadHeader> &info) { return info.param.name; });

// The file ends after 100 bytes, before byte 150 that the digest case above damages, so no
// complete header can be read; it is handled like any other corrupt header.
TEST_F(DiskCacheTest, ShortHeaderIsCorrupt) {
    tl_test::write_file(file(), std::vector<uint8_t>(100, 0));
    open();
    EXPECT_FALSE(file_exists());
}

// Slots are appended in call order whatever number they carry, so the second call fills position 1
// with a slot labelled 7. Each slot from 1 to 5 is spoiled in a different way, and only slot 0
// must give its entry back.
TEST_F(DiskCacheTest, CorruptSlotsReadAsEmpty) {
    DiskCacheImage image(2, 1820);
    image.slot(0, {{0x10, 1}}, {});
    image.slot(7, {{0x20, 2}}, {});  // wrong cycle number in slot 1
    image.slot(2, {{0x30, 0}}, {});  // cluster 0
    image.slot(3, {{0x40, 4}}, {});
    image.bytes[4 * kSlot + 2] ^= 1;  // digest of slot 3 no longer matches
    image.slot(4, {{0x50, 5}}, {});
    DiskCacheImage::put(&image.bytes[5 * kSlot + 4], 5000, 4);  // too many entries, digest redone below
    {
        // The digest is recomputed over the 28 bytes before it, so that the entry count of 5000,
        // above the 1820 that fit, is what gets the slot rejected and not a digest mismatch.
        const std::vector<uint8_t> d = tl_test::openssl_md5(&image.bytes[5 * kSlot], 28);
        std::copy(d.begin(), d.end(), image.bytes.begin() + 5 * kSlot + 28);
    }
    image.bytes.resize(image.bytes.size() + 300);  // a partial slot 5 past the last whole one
    tl_test::write_file(file(), image.bytes);
    open();
    EXPECT_EQ(take(0).first, (std::vector<Pair>{{0x10, 1}}));
    for (uint32_t n = 1; n <= 5; ++n) {
        EXPECT_TRUE(take(n).first.empty()) << n;
        EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index disk cache cycle " + std::to_string(n) + " is corrupt."))
            << n;
    }
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index disk cache cycle 5 is shorter than expected."));
    // Corrupt slots are used up by their take as well, so after cycles 0 to 5 nothing is pending
    // and the file is gone.
    EXPECT_FALSE(file_exists());
}

// The same pair is parked as new and as deleted, so the result shows the order. Version 1 adds and
// then deletes, leaving 0 entries; version 2 deletes first and then adds, leaving 1.
TEST_F(DiskCacheTest, VersionDecidesTheOrderOfApplication) {
    for (uint32_t version : {1u, 2u}) {
        DiskCacheImage image(version, 1820);
        image.slot(0, {{0x99, 9}}, {{0x99, 9}});
        tl_test::write_file(file(), image.bytes);
        open();
        sq_disk_cache_cycle_t record;
        ASSERT_TRUE(ok(sq_index_disk_cache_take_cycle(cache_, log_, 0, false, &record)));
        sq_cycle_t *c = cycle();
        sq_disk_cache_cycle_apply_to_cycle(&record, log_, c);
        EXPECT_EQ(sq_cycle_get_entry_count(c), version == 1 ? 0u : 1u) << version;
        EXPECT_EQ(sq_disk_cache_cycle_get_count(&record), 0u);
        sq_disk_cache_cycle_release(&record);
    }
}

TEST_F(DiskCacheTest, BatchPutsEverySlotAtItsOwnOffset) {
    open();
    for (uint32_t n = 0; n < 6; ++n)
        save(n, {{0x100 + n, n + 1}});
    open();
    // Cycles 2 and 1 are consumed singly before the batch. Their places in the buffer must read as
    // empty instead of shifting the later cycles forward.
    ASSERT_EQ(take(2).first.size(), 1u);  // taken: not part of the batch
    sq_disk_cache_cycle_t record;
    ASSERT_TRUE(ok(sq_index_disk_cache_take_cycle(cache_, log_, 1, false, &record)));
    sq_disk_cache_cycle_release(&record);
    sq_index_disk_cache_buffer_t *buffer = sq_index_disk_cache_buffer_create(settings_, 8);
    // Reads five cycles from cycle 1 on, so buffer index k stands for cycle 1 + k: index 2 is
    // cycle 3, whose cluster was saved as 4. Cycle 0 lies outside the batch and keeps the file
    // alive.
    ASSERT_TRUE(ok(sq_index_disk_cache_read_batch(cache_, log_, 1, 5, false, buffer)));
    EXPECT_EQ(buffer->first, 1u);
    for (uint32_t k = 0; k < 5; ++k) {
        sq_index_disk_cache_buffer_get_cycle(buffer, log_, k, &record);
        const uint32_t n = 1 + k;
        if (n == 1 || n == 2 || n == 6) {
            EXPECT_EQ(record.new_count, 0u) << n;
        } else {
            ASSERT_EQ(record.new_count, 1u) << n;
            EXPECT_EQ(record.new_entries[0].cluster, n + 1);
        }
        sq_disk_cache_cycle_release(&record);
    }
    EXPECT_TRUE(file_exists());  // cycles 0 and 5 are still pending
    // Asks for 8 cycles though only 6 were ever saved; the range past the end is accepted, and
    // consuming cycle 0 removes the file.
    ASSERT_TRUE(ok(sq_index_disk_cache_read_batch(cache_, log_, 0, 8, false, buffer)));
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(stat(SQ_STAT_DISK), 0);
    // The buffer was created for 8 cycles, so index 7 is the last valid one.
    EXPECT_ASSERTION(sq_index_disk_cache_buffer_get_cycle(buffer, log_, 8, &record),
                     "Request for index disk cache cycle at index 8, but buffer only has room for 8.");
    sq_index_disk_cache_buffer_destroy(buffer);
}

TEST_F(DiskCacheTest, WriteFailuresAreReturned) {
    open();
    // Lets no write through first and fails one with ENOSPC, writing nothing of it.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    sq_index_write_cache_t write_cache;
    sq_index_write_cache_create(&write_cache, settings_, 0);
    sq_index_write_cache_add(&write_cache, 1, 1);
    errstack_t *error = sq_index_disk_cache_save_cycle(cache_, log_, 0, &write_cache);
    // Disarms the hook before anything else touches a file, above all the cache's destroy in
    // TearDown, which is expected to succeed.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    EXPECT_NE(error, nullptr);
    es_destroy(error);
    sq_index_write_cache_destroy(&write_cache);
}

TEST_F(DiskCacheTest, ThreadsSaveAndTakeTheirOwnCycles) {
    open();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (uint32_t round = 0; round < 20; ++round) {
                // Gives each thread three cycles of its own: thread 0 uses 0 to 2, thread 3 uses 9
                // to 11. The slots never collide, but the file and the cache's bookkeeping are
                // shared.
                const uint32_t n = t * 3 + round % 3;
                sq_index_write_cache_t write_cache;
                sq_index_write_cache_create(&write_cache, settings_, n);
                sq_index_write_cache_add(&write_cache, round + 1, (uint64_t{n} << 32) | round);
                EXPECT_TRUE(ok(sq_index_disk_cache_save_cycle(cache_, nullptr, n, &write_cache)));
                sq_index_write_cache_destroy(&write_cache);
                sq_disk_cache_cycle_t record;
                // Even rounds keep the slot, and the same cycle is saved again three rounds later.
                // A count above 1 would mean that the save appended to the kept slot instead of
                // replacing it.
                EXPECT_TRUE(ok(sq_index_disk_cache_take_cycle(cache_, nullptr, n, round % 2 == 0, &record)));
                EXPECT_LE(record.new_count, 1u);
                sq_disk_cache_cycle_release(&record);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Whatever order the threads extended the file in, it must end on a slot boundary.
    EXPECT_EQ(sq_index_disk_cache_get_size(cache_) % kSlot, 0u);
}

}  // namespace sq_index_disk_cache_test
