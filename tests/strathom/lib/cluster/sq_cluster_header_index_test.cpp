// The cluster header index: batching of records, reopening against the log's states,
// damage handling, the paged maps, and the record digests checked with OpenSSL MD5.
#include "cluster/sq_cluster_header_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "engine/sq_states.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"

namespace sq_cluster_header_index_test {

namespace {

// Slot count given to the opens in this fixture, except one that passes 8 to get an array too long
// for its log. Valid slots are 0 to 63, so kSlots itself is the first offset out of range.
constexpr uint64_t kSlots = 64;

// Gives a test an index file but no open index. `states_` outlives close(), so an index opened
// again in the same test is judged against the tail its predecessor stored and whatever
// log_states() put beside it.
class ClusterHeaderIndexTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = sq_settings_create();
        states_ = sq_states_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
        directory_ = dir_ + "/";
        ASSERT_EQ(sq_cluster_header_index_create_file(nullptr, log_, directory_.c_str()), nullptr);
    }
    void TearDown() override {
        // An index left open by a test is closed while the log and the states it was opened with
        // still exist.
        if (index_ != nullptr)
            close();
        log_destroy(log_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        TempDirTest::TearDown();
    }
    void open() {
        ASSERT_EQ(sq_cluster_header_index_open(settings_, log_, nullptr, states_, directory_.c_str(), kSlots, &index_),
                  nullptr);
    }
    void close() {
        errstack_t *error = sq_cluster_header_index_close(index_, log_);
        // Cleared before the check, because a failing ASSERT returns from here and TearDown would
        // otherwise close the same index again.
        index_ = nullptr;
        ASSERT_EQ(error, nullptr);
    }
    void append(uint32_t cluster, uint64_t slot) {
        ASSERT_EQ(sq_cluster_header_index_append_one(index_, log_, cluster, 0, slot), nullptr);
    }
    // Log states as a log that wrote `entries` entries would leave them.
    void log_states(uint64_t time_stamp, uint64_t tail) {
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, time_stamp);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, tail);
    }
    // The stored tail follows what reached the file, not what was appended: 13 single appends
    // leave it at 8, and a flush brings it to 13.
    uint64_t state14() { return sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET); }
    std::vector<uint8_t> file() { return tl_test::read_file(directory_ + "cluster_header_index"); }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    std::string directory_;
    sq_cluster_header_index_t *index_ = nullptr;
};

}  // namespace

TEST_F(ClusterHeaderIndexTest, RecordsGoToDiskInBatchesAndFlushKeepsThePartialOne) {
    open();
    EXPECT_EQ(index_->batch, 8u);
    std::vector<sq_cluster_header_index_entry_t> entries;
    for (uint32_t c = 1; c <= 13; ++c)
        entries.push_back({c, 0, 0});
    ASSERT_EQ(sq_cluster_header_index_append(index_, log_, entries.data(), 13, 0), nullptr);
    EXPECT_EQ(file().size(), 0u);  // 13 appends from slot 0 write nothing
    ASSERT_EQ(sq_cluster_header_index_flush(index_, log_), nullptr);
    EXPECT_EQ(file().size(), 13u * 64);  // one batch of 8, then the 5 kept pending
    EXPECT_EQ(index_->pending.size(), 5u);
    EXPECT_EQ(state14(), 13u);
    append(14, 13);  // completes the pending batch in memory
    append(15, 14);
    // Slots 8 to 12 stayed pending after the flush; 13 and 14 make seven, one short of a full
    // batch, so nothing needs writing yet.
    EXPECT_EQ(index_->pending.size(), 7u);
    EXPECT_EQ(sq_cluster_header_index_get_slot(index_, 14), 13u);
    EXPECT_EQ(sq_cluster_header_index_get_cluster(index_, 14), 15u);
    EXPECT_EQ(sq_cluster_header_index_get_count(index_), 15u);
    // The next free slot is 15. An append at 40 would leave a gap, which is a caller's error and
    // asserts.
    EXPECT_ASSERTION((void)sq_cluster_header_index_append_one(index_, log_, 99, 0, 40), "Unexpected offset.");
}

TEST_F(ClusterHeaderIndexTest, AnAppendPastAFullBatchWritesItFirst) {
    open();
    for (uint32_t c = 1; c <= 13; ++c)
        append(c, c - 1);
    EXPECT_EQ(file().size(), 8u * 64);  // the append at 8 wrote the first batch
    // 13 - 8 = 5: slots 8 to 12 are still in memory, which is why the stored tail says 8.
    EXPECT_EQ(index_->pending.size(), 5u);
    EXPECT_EQ(state14(), 8u);
}

TEST_F(ClusterHeaderIndexTest, RecordsCarryTheirMd5Digest) {
    open();
    for (uint32_t c = 1; c <= 3; ++c)
        append(c * 10, c - 1);
    // Two dummies from slot 3, following the real records in slots 0 to 2.
    ASSERT_EQ(sq_cluster_header_index_append_dummies(index_, log_, 2, 3), nullptr);
    // Five records do not fill a batch of eight, so it is the close that writes them.
    close();
    const std::vector<uint8_t> bytes = file();
    ASSERT_EQ(bytes.size(), 5u * 64);
    for (size_t r = 0; r < 5; ++r) {
        const uint8_t *record = bytes.data() + r * 64;
        // A record is 64 bytes: the slot at 0, the time stamp at 8, and at 56 the first 8 bytes of
        // the MD5 over the 56 bytes before it.
        const std::vector<uint8_t> digest = tl_test::openssl_md5(record, 56);
        EXPECT_EQ(std::memcmp(record + 56, digest.data(), 8), 0) << r;
        uint64_t slot = 0, time = 0;
        std::memcpy(&slot, record, 8);
        std::memcpy(&time, record + 8, 8);
        EXPECT_EQ(slot, r);
        // Real time stamps start at 1, so slot 0 carries 1. Dummies carry all ones instead.
        EXPECT_EQ(time, r < 3 ? r + 1 : ~0ULL);
    }
}

TEST_F(ClusterHeaderIndexTest, CompleteAndLaggingIndexesLoadOthersAreDiscarded) {
    // The index under test holds slots 0 to 9 with time stamps 1 to 10; a case gives the log
    // states it meets when opened again. In the last one 80 - 10 = 70 entries are missing, more
    // than the 64 slots can hold.
    struct Case {
        uint64_t log_time, log_tail;
        bool loads;
        uint64_t next;
    };
    const Case cases[] = {
        {10, 10, true, 11},   // complete
        {13, 13, true, 11},   // lacks the log's last 3 entries
        {10, 4, false, 1},    // tail does not fit
        {80, 80, false, 1},   // lacks more than the log holds
    };
    for (const Case &c : cases) {
        // File and stored tail are reset together, since a tail of 10 left by an earlier case
        // would not describe the new empty file.
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        std::remove((directory_ + "cluster_header_index").c_str());
        ASSERT_EQ(sq_cluster_header_index_create_file(nullptr, log_, directory_.c_str()), nullptr);
        log_states(0, 0);
        open();
        for (uint32_t cluster = 1; cluster <= 10; ++cluster)
            append(cluster + 100, cluster - 1);
        close();
        // Drops what the building phase logged, so the message check below sees the second open
        // alone.
        captured_.clear();
        log_states(c.log_time, c.log_tail);
        open();
        EXPECT_EQ(sq_cluster_header_index_get_next_time_stamp(index_), c.next) << c.log_time;
        EXPECT_EQ(sq_cluster_header_index_get_count(index_), c.loads ? 10u : 0u);
        EXPECT_EQ(captured_.contains("The entire cluster header index is out of date. Skip loading index."), !c.loads);
        EXPECT_EQ(state14(), c.loads ? 10u : 0u);
        if (c.loads) {
            EXPECT_EQ(sq_cluster_header_index_get_slot(index_, 107), 6u);
            EXPECT_EQ(index_->pending.size(), 2u);  // the partial batch 8, 9 is pending again
            append(500, 10);
        }
        close();
    }
}

TEST_F(ClusterHeaderIndexTest, DamagedRecordEmptiesTheIndex) {
    open();
    for (uint32_t c = 1; c <= 9; ++c)
        append(c, c - 1);
    close();
    std::vector<uint8_t> bytes = file();
    // Byte 20 of record 3 lies within the 56 digested bytes but outside the slot and time stamp,
    // so the digest is what catches the flipped bit. One bad record costs the whole index.
    bytes[3 * 64 + 20] ^= 1;
    tl_test::write_file(directory_ + "cluster_header_index", bytes);
    // States that match nine complete records, leaving the damage as the one reason to refuse the
    // index.
    log_states(9, 9);
    open();
    EXPECT_EQ(sq_cluster_header_index_get_count(index_), 0u);
    EXPECT_EQ(sq_cluster_header_index_get_next_time_stamp(index_), 1u);
    EXPECT_EQ(state14(), 0u);
    EXPECT_EQ(file().size(), 0u);
    EXPECT_TRUE(captured_.contains("Cluster header log index is corrupt."));
}

TEST_F(ClusterHeaderIndexTest, MovingAClusterFreesItsOldSlot) {
    open();
    append(5, 0);
    append(6, 1);
    append(5, 2);
    EXPECT_EQ(sq_cluster_header_index_get_count(index_), 2u);
    // Cluster 5 moved from slot 0 to slot 2. The slot it left reads as cluster 0, the mark of an
    // empty slot, and the count stays at two clusters.
    EXPECT_EQ(sq_cluster_header_index_get_cluster(index_, 0), 0u);
    EXPECT_EQ(sq_cluster_header_index_get_slot(index_, 5), 2u);
    EXPECT_EQ(sq_cluster_header_index_find_used_slot(index_, 3), 1u);  // wraps to slot 0, finds 1
    EXPECT_EQ(sq_cluster_header_index_get_highest_cluster(index_), 6u);
    // As 0 marks empty slots it is no valid cluster number, and looking it up asserts; an unknown
    // but valid number gets SQ_CLUSTER_HEADER_INDEX_NO_SLOT.
    EXPECT_ASSERTION(sq_cluster_header_index_get_slot(index_, 0), "Can't find non-existent cluster.");
    EXPECT_ASSERTION(sq_cluster_header_index_get_cluster(index_, kSlots), "Offset is not in index.");
}

TEST_F(ClusterHeaderIndexTest, AHugeClusterNumberCostsOnePage) {
    open();
    const uint64_t before = sq_cluster_header_index_estimate_memory(index_);
    append(0xFFFFFFF0u, 0);
    const uint64_t after = sq_cluster_header_index_estimate_memory(index_);
    // A flat array of four-byte elements up to this cluster number would take about 16 GiB. The
    // bound leaves room for two pages and 65536 eight-byte values.
    EXPECT_LE(after - before, 2 * SQ_CLUSTER_HEADER_INDEX_PAGE * 4 + 65536 * 8);
    EXPECT_EQ(sq_cluster_header_index_get_slot(index_, 0xFFFFFFF0u), 0u);
    EXPECT_EQ(sq_cluster_header_index_get_slot(index_, 12345), SQ_CLUSTER_HEADER_INDEX_NO_SLOT);
}

TEST_F(ClusterHeaderIndexTest, TooLongArrayIsCutToTheLog) {
    open();
    for (uint32_t c = 1; c <= 16; ++c)
        append(c, c - 1);
    close();
    log_states(16, 16);
    // Opened with 8 slots over a file of 16 records: the open succeeds, warns, and leaves at most
    // 8 * 64 = 512 bytes on disk.
    ASSERT_EQ(sq_cluster_header_index_open(settings_, log_, nullptr, states_, directory_.c_str(), 8, &index_), nullptr);
    EXPECT_TRUE(captured_.contains("The cluster header index is too big. Index had 16 log entries"));
    EXPECT_LE(file().size(), 8u * 64);
}

}  // namespace sq_cluster_header_index_test
