// The cluster cache's work on checked-out clusters: bodies within the budget,
// compaction, verification, chunklet reads, filter passes, table and statistics at
// check-in, recounts; over the real queue, header log, body tree and cluster table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include "blob/sq_blob_budget.h"
#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "cluster_cache_parts_fixture.h"
#include "storage/tl_quarantine.h"
#include "support/errstack_checks.h"
#include "containers/array.h"
#include "hash/signature.h"
#include "maintenance/sq_integrity.h"
#include "maintenance/sq_journal.h"
#include "maintenance/sq_master_journal.h"
#include "platform/plat_file.h"
#include "platform/plat_file_fault.h"

namespace sq_cluster_cache_ops_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Records every extraction: body offset, length and the requests' first and count.
class RecordingExtractor final : public sq_cluster_cache_extractor_t {
public:
    // The bytes are copied out of the buffer, so a test can compare them after the read has
    // returned.
    struct call_t {
        uint64_t offset, length;
        uint32_t first, count;
        Bytes data;
    };
    errstack_t *extract(log_t *, sq_cluster_header_t *, uint64_t, void *, const uint8_t *buffer, uint64_t offset,
                        uint64_t length, sq_cluster_read_request_t *, uint32_t first, uint32_t count) override {
        // Returning no error lets the cache go on to its next read, so split reads show up as
        // several calls.
        calls.push_back({offset, length, first, count, Bytes(buffer, buffer + length)});
        return nullptr;
    }
    std::vector<call_t> calls;
};

// Drops the references of the chosen rows, as a space reclamation's filter would.
class MarkingFilter final : public sq_cluster_cache_chunklet_filter_t {
public:
    errstack_t *apply(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics) override {
        // Rows beyond the cluster's chunklet count are skipped, so one list can serve clusters of
        // different sizes.
        for (uint32_t row : rows)
            if (row < sq_cluster_get_chunklet_count(cluster))
                sq_cluster_set_reference_count(cluster, statistics, log, row, 0);
        return nullptr;
    }
    std::vector<uint32_t> rows;
};

using cluster_parts::CacheStoreTest;
using cluster_parts::parts_options;

// Runs the cache over real files in the test's directory. A typical test fills a cluster, drops it
// or reopens the parts, and then checks what the cache loads, counts or writes. Members such as
// `integrity_`, `quarantine_` and `with_creator_` take effect only at the next `open_all`.
class ClusterCacheOpsTest : public CacheStoreTest {
protected:
    void SetUp() override {
        CacheStoreTest::SetUp();
        // These settings come before `open_all`, which builds the parts that use them.
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
        sq_settings_set_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION, 0);
        // Room for exactly two bodies, which the budget test relies on when it reads a third.
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 2 * cluster_tree::kBody);
        // Uses the hash type from the settings, so the hashes computed here have the width and
        // kind the store is set to.
        signature_ = sg_create(sq_settings_get_hash_signature_type(settings_));
        open_tree();
        create_log();
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, root_.c_str()), nullptr);
        // Last, because the parts open over the tree, the header log and the table files made just
        // above.
        open_all();
    }
    void TearDown() override {
        // The parts were handed the integrity and quarantine pointers, so they close before either
        // is destroyed.
        close_all();
        close_recovery();
        if (quarantine_ != nullptr)
            tl_quarantine_destroy(quarantine_);
        sg_destroy(signature_);
        CacheStoreTest::TearDown();
    }
    // Tests that fill the cache count on the default of four headers. Passing 0 leaves the
    // capacity to the header cache size setting.
    void open_all(uint32_t capacity = 4) {
        parts_options options;
        options.header_capacity = capacity;
        options.integrity = integrity_;
        options.quarantine = quarantine_;
        options.check_table_files = true;
        options.with_creator = with_creator_;
        options.extractor = &extractor_;
        open_store_parts(options);
    }
    void close_all() { close_store_parts(); }
    // Compacts `cluster` with every rewrite's new body failing to arrive (its safe write
    // through ".tmp" fails), as a crash would cut it. The fault rule's number.
    uint32_t compact_with_rewrites_failing(sq_cluster_t *cluster) {
        plat_file_fault_t fault{};
        // `ops` is a bit mask indexed by operation, so this selects writes alone.
        fault.ops = 1u << PLAT_FILE_OP_WRITE;
        fault.error = EIO;
        // Limits the failure to files written through a temporary name; writes to other paths
        // still succeed.
        fault.path = "*.tmp";
        // The rule outlives this helper. The caller keeps the number and must remove it before a
        // flush can succeed.
        const uint32_t rule = plat_file_fault_add(&fault);
        uint64_t freed = 0;
        bool done = false;
        // Compaction itself reports success, because the failed write only surfaces later, at
        // check-in or flush.
        EXPECT_EQ(sq_cluster_cache_compact(cache_, log_, cluster, false, &freed, &done), nullptr);
        EXPECT_TRUE(done);
        return rule;
    }
    // Checking `cluster` in with a write-back, then flushing, fails on fault `rule`.
    void expect_write_back_fails(sq_cluster_t *cluster, uint32_t rule) {
        // The failure may come back at once or only when the queue is flushed. Either is accepted,
        // but one of them must report it.
        errstack_t *error = sq_cluster_cache_check_in(cache_, log_, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
        if (error == nullptr)
            error = sq_cluster_cache_flush(cache_, log_);
        EXPECT_NE(error, nullptr);
        if (error != nullptr)
            es_destroy(error);
        // Shows that the rule fired, so the error is not taken on trust as coming from it.
        EXPECT_GT(plat_file_fault_hits(rule), 0u);
    }
    // Each cluster returned here has to go back through `check_in`. The result can be null, for
    // example with SQ_CLUSTER_CACHE_CACHED_ONLY, so tests assert on it where that matters.
    sq_cluster_t *check_out(uint32_t number, uint32_t flags = 0) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_EQ(sq_cluster_cache_check_out(cache_, log_, number, flags, &cluster), nullptr);
        return cluster;
    }
    void check_in(sq_cluster_t *cluster, uint32_t flags = 0) {
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, flags), nullptr);
    }
    static Bytes data_of(uint32_t seed, uint32_t length) {
        Bytes data(length);
        // Multiplying by 7 alone would repeat every 256 bytes. The `i >> 8` term shifts each block
        // by one, so data read from a wrong offset differs: with seed 1, byte 0 is 131 and byte
        // 256 is 132.
        for (uint32_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
        return data;
    }
    // Fills cluster `number` with chunklets of the given lengths (seeds 1, 2, ...),
    // reference count 1, and writes it out; the cache then holds it unmodified.
    // The cluster is checked in even when a chunklet does not fit, so that a failure
    // here leaves no cluster held at tear-down.
    void fill(uint32_t number, const std::vector<uint32_t> &lengths) {
        // Complete, because adding a chunklet's data needs the body in memory and not just the
        // header.
        sq_cluster_t *cluster = check_out(number, SQ_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(cluster, nullptr);
        for (size_t i = 0; i < lengths.size(); ++i) {
            // The seed is number * 100 + row + 1, so row 2 of cluster 3 has seed 303. Tests use
            // this rule to work out the data they expect.
            const Bytes data = data_of(number * 100 + static_cast<uint32_t>(i) + 1, lengths[i]);
            Bytes hash(sg_width(signature_));
            sg_digest_buffer(signature_, data.data(), data.size(), hash.data());
            // Stored and input lengths are equal, so the byte counts expected in the tests follow
            // directly from the lengths passed in.
            EXPECT_TRUE(sq_cluster_add_stored(cluster, statistics_, SQ_CLUSTER_OWN_COMPRESSION, data.data(),
                                              static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                              hash.data(), 0, 1, log_))
                << "row " << i << " of cluster " << number;
        }
        check_in(cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
        // Check-in may only queue the write; the flush makes sure that it is done before the test
        // goes on.
        ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
    }
    // Makes the cached cluster incomplete again by dropping it and reading its header.
    sq_cluster_t *incomplete(uint32_t number) {
        // Works only while the cluster is idle and unmodified, which is the state `fill` leaves it
        // in. The caller must check the returned cluster in.
        sq_cluster_cache_drop_unmodified(cache_);
        sq_cluster_t *cluster = check_out(number);
        EXPECT_NE(cluster, nullptr);
        EXPECT_FALSE(sq_cluster_is_complete(cluster));
        return cluster;
    }
    int64_t stat(int32_t id) { return sq_statistics_get(statistics_, id); }
    uint8_t table_flags(uint32_t number) {
        uint8_t flags = 0;
        EXPECT_EQ(sq_cluster_table_get_flags(table_, number, &flags), nullptr);
        return flags;
    }

    // Integrity checking as after a crash that left `open` clusters open in a
    // session's journal: the next open verifies them when they are loaded.
    void recover_with_open_clusters(std::initializer_list<uint32_t> open) {
        std::filesystem::create_directories(root_ + "journal");
        // Both opens use the same states file, so the second one finds what the first left behind.
        const std::string states = dir_ + "/states.dat";
        ASSERT_EQ(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_, states.c_str(), nullptr,
                                         &master_),
                  nullptr);
        sq_journal_t *journal = nullptr;
        // The open clusters are entered in a journal taken from the master, as a running session
        // would do, and the journal is then given back.
        ASSERT_EQ(sq_master_journal_take(master_, log_, &journal), nullptr);
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t n : open)
            array_append(numbers, &n);
        ASSERT_EQ(sq_journal_add_open_clusters(journal, log_, numbers), nullptr);
        array_destroy(numbers);
        ASSERT_EQ(sq_master_journal_return(master_, log_, journal, true), nullptr);
        ASSERT_EQ(sq_master_journal_close(master_, log_), nullptr);
        // Opened a second time so that the entries come from the files, as they would after a
        // restart. The integrity checker is built on this instance.
        ASSERT_EQ(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_, states.c_str(), nullptr,
                                         &master_),
                  nullptr);
        // Must be in place before `open_all`, which passes `integrity_` on to the cache's parts.
        ASSERT_EQ(sq_integrity_create(master_, log_, statistics_, states_, true, &integrity_), nullptr);
    }
    // The checker was built on the master journal, so it is destroyed first. Both pointers are
    // cleared, so the call in `TearDown` does nothing after a test has already closed them.
    void close_recovery() {
        if (integrity_ != nullptr)
            sq_integrity_destroy(integrity_);
        integrity_ = nullptr;
        if (master_ != nullptr) {
            EXPECT_EQ(sq_master_journal_close(master_, log_), nullptr);
        }
        master_ = nullptr;
    }

    // When set before `open_all`, checking out a number that does not exist yet creates the
    // cluster complete.
    bool with_creator_ = false;
    sq_master_journal_t *master_ = nullptr;
    sq_integrity_t *integrity_ = nullptr;
    tl_quarantine_t *quarantine_ = nullptr;
    sg_instance *signature_ = nullptr;
    RecordingExtractor extractor_;
};

}  // namespace

TEST_F(ClusterCacheOpsTest, CompleteLoadsTheBodyWrittenBeforeAndCountsItInTheBudget) {
    fill(1, {300, 500, 700});
    sq_cluster_t *cluster = incomplete(1);
    // A cluster with only its header loaded costs the body budget nothing.
    EXPECT_EQ(sq_cluster_cache_get_body_bytes(cache_), 0u);
    const int64_t requests = stat(SQ_STAT_CLUSTER_BODY_GET_REQUESTS);
    ASSERT_EQ(sq_cluster_cache_complete(cache_, log_, cluster), nullptr);
    EXPECT_TRUE(sq_cluster_is_complete(cluster));
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_BODY_GET_REQUESTS), requests + 1);
    // The budget is charged a full body size, although the three chunklets hold only 1500 bytes.
    EXPECT_EQ(sq_cluster_cache_get_body_bytes(cache_), cluster_tree::kBody);
    Bytes out(700);
    ASSERT_EQ(sq_cluster_get_chunklet_data(cluster, log_, nullptr, 2, out.data(), out.size()), nullptr);
    // Row 2 of cluster 1 has seed 1 * 100 + 2 + 1 = 103.
    EXPECT_EQ(out, data_of(103, 700));
    check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, TheBodyBudgetDropsTheColdestIdleBody) {
    for (uint32_t c = 1; c <= 3; ++c)
        fill(c, {400});
    // Drops what the fills left cached, so the loop below alone decides which body is coldest.
    sq_cluster_cache_drop_unmodified(cache_);
    for (uint32_t c = 1; c <= 3; ++c)
        check_in(check_out(c, SQ_CLUSTER_CACHE_COMPLETE));
    // Room for two bodies: cluster 1's went when cluster 3's was read.
    EXPECT_EQ(sq_cluster_cache_get_body_count(cache_), 2u);
    EXPECT_EQ(sq_cluster_cache_get_body_bytes(cache_), 2 * cluster_tree::kBody);
    // A non-null result shows that only the body was dropped; the header of cluster 1 is still
    // cached.
    sq_cluster_t *first = check_out(1, SQ_CLUSTER_CACHE_CACHED_ONLY);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(sq_cluster_is_complete(first));
    check_in(first);
}

TEST_F(ClusterCacheOpsTest, CompactionWithoutUnreferencedChunkletsOnlyClearsTheTableFlag) {
    fill(2, {300});
    // The bit 0x02 is the one check-in sets for a cluster with unreferenced chunklets. Here it is
    // set by hand on a cluster that has none.
    ASSERT_EQ(sq_cluster_table_set_flags(table_, 2, 0x02, true, SQ_CLUSTER_TABLE_QUIET), nullptr);
    sq_cluster_t *cluster = check_out(2);
    // Both start at the opposite of the expected result, so the checks also show that the call
    // wrote them.
    uint64_t freed = 1;
    bool done = false;
    ASSERT_EQ(sq_cluster_cache_compact(cache_, log_, cluster, false, &freed, &done), nullptr);
    EXPECT_TRUE(done);
    EXPECT_EQ(freed, 0u);
    // Nothing was rewritten, so the cluster must not be queued for writing on account of a table
    // flag.
    EXPECT_FALSE(sq_cluster_is_modified(cluster));
    EXPECT_EQ(table_flags(2) & 0x02, 0);
    check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, CompactionReadsOnlyLiveChunkletsAndKeepsTheirData) {
    fill(3, {900, 1200, 800, 1500});
    // Starting without a body forces compaction to read the live chunklets from disk.
    sq_cluster_t *cluster = incomplete(3);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 1, 0);  // a hole in the middle
    uint64_t freed = 0;
    bool done = false;
    ASSERT_EQ(sq_cluster_cache_compact(cache_, log_, cluster, false, &freed, &done), nullptr);
    EXPECT_TRUE(done);
    EXPECT_GT(freed, 0u);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_COMPACT_COUNT), 1);
    ASSERT_TRUE(sq_cluster_is_complete(cluster));
    // The live rows keep their order; the unreferenced one became a placeholder.
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 3u);
    // Seed 302 is missing because it belonged to row 1, whose reference count was dropped.
    const uint32_t seeds[] = {301, 303, 304};
    for (uint32_t row = 0; row < 3; ++row) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, row, &entry);
        Bytes out(entry.stored_length);
        ASSERT_EQ(sq_cluster_get_chunklet_data(cluster, log_, nullptr, row, out.data(), out.size()), nullptr) << row;
        EXPECT_EQ(out, data_of(seeds[row], entry.stored_length)) << row;
    }
    check_in(cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    close_all();  // the compacted cluster reads back after a reopen
    open_all();
    sq_cluster_t *again = check_out(3, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(again, nullptr);
    Bytes out(1500);
    // Row 2 is the former row 3, moved up by the compaction, hence seed 304 and 1500 bytes.
    ASSERT_EQ(sq_cluster_get_chunklet_data(again, log_, nullptr, 2, out.data(), out.size()), nullptr);
    EXPECT_EQ(out, data_of(304, 1500));
    check_in(again);
}

TEST_F(ClusterCacheOpsTest, CompactionIsRefusedWhileTheStoreForbidsIt) {
    fill(4, {300});
    sq_states_set(states_, SQ_STATES_COMPACT_DISABLED, 1);
    sq_cluster_t *cluster = check_out(4);
    uint64_t freed = 0;
    // Starts true, so the check below shows that a refused compaction resets it.
    bool done = true;
    errstack_t *error = sq_cluster_cache_compact(cache_, log_, cluster, false, &freed, &done);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNAVAILABLE);
    EXPECT_FALSE(done);
    es_destroy(error);
    sq_states_set(states_, SQ_STATES_COMPACT_DISABLED, 0);
    check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, ChunkletReadsMergeAcrossGapsOfExactlyTheMaximum) {
    // Rows 0 and 2 are separated by row 1's element (1000 + 4 bytes): with the
    // maximum gap at that size they come in one read, one byte less makes two.
    struct case_t {
        int64_t gap;
        size_t reads;
    };
    fill(5, {200, 1000, 200});
    // Each case reopens the parts, so that the new gap setting is in force and the body is no
    // longer in memory. A complete cluster would be served without any read to merge.
    for (const case_t c : {case_t{1004, 1}, case_t{1003, 2}}) {
        close_all();
        sq_settings_set_integer(settings_, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, c.gap);
        open_all();
        extractor_.calls.clear();
        sq_cluster_t *cluster = check_out(5);
        ASSERT_FALSE(sq_cluster_is_complete(cluster));
        sq_cluster_read_request_t requests[2]{};
        requests[0].row = 0;
        requests[1].row = 2;
        ASSERT_EQ(sq_cluster_cache_get_chunklets(cache_, log_, cluster, 0, nullptr, requests, 2), nullptr);
        ASSERT_EQ(extractor_.calls.size(), c.reads) << c.gap;
        EXPECT_EQ(extractor_.calls[0].first, 0u);
        // The first call starts at request 0 and the last ends at request 2, so no request is left
        // out however the reads are split.
        EXPECT_EQ(extractor_.calls.back().first + extractor_.calls.back().count, 2u);
        for (const auto &call : extractor_.calls) {  // whole transfer blocks
            EXPECT_EQ(call.offset % 512, 0u);
            // A read may end off a 512-byte boundary only where the body itself ends.
            EXPECT_TRUE(call.length % 512 == 0 || call.offset + call.length == sq_cluster_get_body_length(cluster));
        }
        // The element of row 2 is in the last read at its body offset.
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, 2, &entry);
        const auto &last = extractor_.calls.back();
        const Bytes expected = data_of(503, 200);
        // The data starts 4 bytes into its element. Subtracting the read's own offset turns the
        // position in the body into one in the recorded buffer, which matters when row 2 comes in
        // a second read.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), last.data.begin() + (entry.body_offset + 4 - last.offset)));
        check_in(cluster);
    }
}

TEST_F(ClusterCacheOpsTest, ACorruptRequestedChunkletOfAnIncompleteClusterStopsTheRead) {
    fill(6, {200, 200, 200});
    sq_cluster_t *cluster = incomplete(6);
    // Only the header entry is flagged; the data on disk is intact. The refusal therefore comes
    // from the flag and not from a failed check of the data.
    sq_cluster_set_chunklet_flags(cluster, 1, SQ_CHUNKLET_FLAG_CORRUPT, true);
    extractor_.calls.clear();
    sq_cluster_read_request_t requests[3]{};
    for (uint32_t i = 0; i < 3; ++i)
        requests[i].row = i;
    errstack_t *error = sq_cluster_cache_get_chunklets(cache_, log_, cluster, 0, nullptr, requests, 3);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    // Row 0 is fine and comes first, yet it is not extracted either: the flag is noticed before
    // any data is handed over.
    EXPECT_TRUE(extractor_.calls.empty());
    // Undoes the modified mark, so that the flag set for this test is not written back.
    sq_cluster_mark_unmodified(cluster);
    check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, ACompleteClusterServesReadsFromMemoryAsHits) {
    fill(7, {200, 300});
    sq_cluster_t *cluster = check_out(7, SQ_CLUSTER_CACHE_COMPLETE);
    extractor_.calls.clear();
    sq_cluster_read_request_t requests[2]{};
    // The first request keeps row 0 from the zero initialisation.
    requests[1].row = 1;
    ASSERT_EQ(sq_cluster_cache_get_chunklets(cache_, log_, cluster, 0, nullptr, requests, 2), nullptr);
    ASSERT_EQ(extractor_.calls.size(), 1u);
    // With the body in memory there is nothing to split: one call starts at offset 0 and covers
    // both requests.
    EXPECT_EQ(extractor_.calls[0].offset, 0u);
    EXPECT_EQ(extractor_.calls[0].count, 2u);
    // Hits are counted per chunklet requested, so a single extraction gives 2.
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_HITS), 2);
    check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, VerificationFindingDamageReportsTheRebuildWithoutAnError) {
    fill(8, {400, 400});
    sq_cluster_t *cluster = check_out(8, SQ_CLUSTER_CACHE_COMPLETE);
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, 1, &entry);
    // Offset 10 lies past the element's 4 leading bytes, 6 bytes into the data. XOR with 0xFF
    // changes the byte whatever its value, so the chunklet no longer matches its hash.
    sq_cluster_body_get_data(sq_cluster_get_body(cluster))[entry.body_offset + 10] ^= 0xFF;
    bool rebuilt = false;
    // Damage is a result of verification, not a failure of it. The caller has to look at
    // `rebuilt`, since the return value is null.
    ASSERT_EQ(sq_cluster_cache_verify(cache_, log_, nullptr, cluster, true, &rebuilt), nullptr);
    EXPECT_TRUE(rebuilt);
    check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, ChunkletsBecomingUnreferencedMoveTheStatisticsAndTheTable) {
    fill(9, {300, 300});
    EXPECT_EQ(stat(SQ_STAT_STORED_CLUSTER_EMPTY), 1);  // filled from empty through the cache
    sq_cluster_t *cluster = check_out(9);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 0);
    // The statistics and the table follow at check-in, which compares the cluster with its state
    // before the change.
    check_in(cluster);
    EXPECT_EQ(stat(SQ_STAT_DELETED_CLUSTERS), 1);
    EXPECT_EQ(table_flags(9) & 0x02, 0x02);
    cluster = check_out(9);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 1);
    // Restoring the only unreferenced row takes the cluster out of the count again and clears its
    // table flag.
    check_in(cluster);
    EXPECT_EQ(stat(SQ_STAT_DELETED_CLUSTERS), 0);
    EXPECT_EQ(table_flags(9) & 0x02, 0);
}

TEST_F(ClusterCacheOpsTest, AFilterPassOverAnUncachedClusterWritesItBack) {
    fill(10, {300, 300, 300});
    sq_cluster_cache_drop_unmodified(cache_);
    MarkingFilter filter;
    filter.rows = {1};
    // Each output starts at the opposite of the value expected from the first pass.
    bool modified = false, inserted = true;
    ASSERT_EQ(sq_cluster_cache_filter(cache_, log_, &filter, 10, statistics_, false, &modified, &inserted), nullptr);
    EXPECT_TRUE(modified);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(stat(SQ_STAT_LIBERATE_CLUSTERS_PROCESSED), 1);
    EXPECT_EQ(stat(SQ_STAT_LIBERATE_CLUSTERS_MODIFIED), 1);
    // The 300 bytes of data plus the 4 that precede them in the element.
    EXPECT_EQ(stat(SQ_STAT_LIBERATE_BYTES_LIBERATED), 304);
    // A cached, idle cluster has a use count of 1, as the end of this test shows, so 0 means it is
    // absent.
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 10), 0u);  // not cached
    // The filter's change is still on its way through the queue; the flush writes it before the
    // header is looked at again.
    ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
    sq_cluster_t *cluster = check_out(10);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 1), 0u);
    check_in(cluster);
    // Kept: a second pass leaves the loaded cluster in the cache.
    sq_cluster_cache_drop_unmodified(cache_);
    // Row 1 is already unreferenced, so the second pass needs another row to change.
    filter.rows = {2};
    ASSERT_EQ(sq_cluster_cache_filter(cache_, log_, &filter, 10, statistics_, true, &modified, &inserted), nullptr);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 10), 1u);
}

TEST_F(ClusterCacheOpsTest, AFilterPassSkipsAHeldCluster) {
    fill(11, {300});
    sq_cluster_t *held = check_out(11);
    MarkingFilter filter;
    filter.rows = {0};
    bool modified = true, inserted = true;
    // Runs on a second thread because this one holds the cluster. The pass returns without an
    // error instead of waiting for it.
    std::thread other([&] {
        EXPECT_EQ(sq_cluster_cache_filter(cache_, log_, &filter, 11, statistics_, true, &modified, &inserted), nullptr);
    });
    // The join comes before the outputs are read, since the other thread writes them.
    other.join();
    EXPECT_FALSE(modified);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(sq_cluster_get_reference_count(held, 0), 1u);
    check_in(held);
}

TEST_F(ClusterCacheOpsTest, ARecountCountsEachClusterOnceHoweverOftenCheckedOut) {
    fill(1, {300});
    fill(2, {300, 300});
    sq_cluster_t *cluster = check_out(2);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 0);
    check_in(cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    close_all();
    // Set while the parts are closed, because the recounts start when the cache opens and finds
    // these states.
    sq_states_set(states_, SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1);
    sq_states_set(states_, SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
    sq_states_set(states_, SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS, 1);
    // A stale value: opening must reset it to 0, otherwise the recount would add to it.
    sq_statistics_set(statistics_, log_, SQ_STAT_DELETED_CLUSTERS, 77);
    open_all();
    EXPECT_EQ(stat(SQ_STAT_DELETED_CLUSTERS), 0);
    for (int round = 0; round < 3; ++round)
        for (uint32_t c = 1; c <= 2; ++c) {
            // Later rounds force a reload, so each cluster is loaded again and not just found in
            // the cache. Six check-outs must still count two clusters.
            check_in(check_out(c, round == 0 ? 0u : uint32_t{SQ_CLUSTER_CACHE_RELOAD}));
        }
    EXPECT_EQ(stat(SQ_STAT_DELETED_CLUSTERS), 1);
    // The recount takes the chunklet's 300 bytes without the 4 in front of them, unlike the 304
    // that a filter pass reports as liberated.
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), 300);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_USAGE_SERIALSED), 2);  // both below 1 MiB
    sq_cluster_cache_end_recount_deleted_bytes(cache_);
    sq_cluster_cache_end_recount_deleted_clusters(cache_);
    sq_cluster_cache_end_recount_usage(cache_);
    // A cluster not seen before would raise the usage count if the recount were still running.
    check_in(check_out(3));  // nothing to recount any more
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_USAGE_SERIALSED), 2);
}

TEST_F(ClusterCacheOpsTest, ABudgetRefusingHeaderReadsLetsOneThroughWhenTheCacheIsFull) {
    sq_blob_budget_t *budget = sq_blob_budget_create(1 << 20, 0, -1, 1);
    // A non-null start value shows that a refusal sets the pointer to null. It must not be
    // dereferenced.
    sq_cluster_t *cluster = reinterpret_cast<sq_cluster_t *>(1);
    // A refusal is not an error: the call returns null and leaves a null cluster, so callers must
    // test the cluster as well.
    ASSERT_EQ(sq_cluster_cache_check_out_budgeted(cache_, log_, budget, 1, 0, &cluster), nullptr);
    EXPECT_EQ(cluster, nullptr);
    EXPECT_EQ(stat(SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
    // Clusters 2 to 5 take all four header slots. The same request with the same budget is then
    // let through.
    for (uint32_t c = 2; c <= 5; ++c)
        check_in(check_out(c));
    ASSERT_EQ(sq_cluster_cache_check_out_budgeted(cache_, log_, budget, 1, 0, &cluster), nullptr);
    ASSERT_NE(cluster, nullptr);
    check_in(cluster);
    sq_blob_budget_destroy(budget);
}

TEST_F(ClusterCacheOpsTest, LoweringTheHeaderCacheSizeShrinksTheCacheButNotBelowBusyClusters) {
    close_all();
    // The estimated memory of one cluster, so a setting of n shares should give a capacity of n.
    const uint64_t share = sq_cluster_memory_estimate(settings_, states_);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(6 * share));
    // Capacity 0 makes the cache work out its size from the setting.
    open_all(0);
    EXPECT_EQ(sq_cluster_cache_get_capacity(cache_), 6u);
    for (uint32_t c = 1; c <= 6; ++c)
        check_in(check_out(c));
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(3 * share));
    // Changing the setting does nothing to an open cache until this call applies it; three idle
    // clusters have to go.
    ASSERT_EQ(sq_cluster_cache_settings_changed(cache_, log_), nullptr);
    EXPECT_EQ(sq_cluster_cache_get_capacity(cache_), 3u);
    EXPECT_EQ(sq_cluster_cache_get_count(cache_), 3u);
    std::vector<sq_cluster_t *> held;
    // Holding three clusters fills the reduced cache with busy ones, so none can be dropped.
    for (uint32_t c = 4; c <= 6; ++c)
        held.push_back(check_out(c));
    // One share asks for a capacity of 1, but the three held clusters keep it at 3, and the call
    // still succeeds.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(share));
    ASSERT_EQ(sq_cluster_cache_settings_changed(cache_, log_), nullptr);
    EXPECT_EQ(sq_cluster_cache_get_capacity(cache_), 3u);  // every cluster busy: the count stays
    for (sq_cluster_t *cluster : held)
        check_in(cluster);
}

TEST_F(ClusterCacheOpsTest, WriteBackOfAListMakesItsClustersDurable) {
    for (uint32_t c = 1; c <= 3; ++c) {
        sq_cluster_t *cluster = check_out(c);
        sq_cluster_set_integrity_tag(cluster, 40 + c);
        sq_cluster_mark_modified(cluster, 0x2);
        // Checked in without the write-back flag, so the change stays in the cache until a
        // write-back is asked for.
        check_in(cluster);
    }
    array_t *list = array_create(sizeof(uint32_t));
    for (uint32_t c : {1u, 3u})
        array_append(list, &c);
    ASSERT_EQ(sq_cluster_cache_write_back_list(cache_, log_, list), nullptr);
    array_destroy(list);
    EXPECT_TRUE(sq_cluster_cache_is_written(cache_, 1));
    // Cluster 2 was modified like the others but is not on the list, so it must stay unwritten.
    EXPECT_FALSE(sq_cluster_cache_is_written(cache_, 2));
    EXPECT_TRUE(sq_cluster_cache_is_written(cache_, 3));
    ASSERT_EQ(sq_cluster_cache_write_back_all(cache_, log_), nullptr);
    // Cached only, so the answer is about the cluster still in memory and not a fresh copy read
    // from disk.
    sq_cluster_t *two = check_out(2, SQ_CLUSTER_CACHE_CACHED_ONLY);
    ASSERT_NE(two, nullptr);
    EXPECT_FALSE(sq_cluster_is_modified(two));
    check_in(two);
    sq_cluster_cache_memory_t usage{};
    sq_cluster_cache_get_memory_usage(cache_, &usage);
    EXPECT_GT(usage.header_cache, 0u);
    // The total must equal its five parts, so a part added to the structure has to be added here
    // too.
    EXPECT_EQ(usage.total, usage.header_cache + usage.body_cache + usage.cache_index + usage.queue + usage.cluster_table);
}

TEST_F(ClusterCacheOpsTest, ANewNumberIsCreatedCompleteInTheBodyCache) {
    close_all();
    with_creator_ = true;
    open_all();
    sq_cluster_t *cluster = check_out(1);
    ASSERT_NE(cluster, nullptr);
    // Complete without asking for it, since a new cluster has no body on disk to load.
    EXPECT_TRUE(sq_cluster_is_complete(cluster));
    EXPECT_TRUE(sq_cluster_is_modified(cluster));
    EXPECT_EQ(sq_cluster_cache_get_body_count(cache_), 1u);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_USAGE_SERIALSED), 1);
    EXPECT_EQ(sq_cluster_cache_get_highest_cluster(cache_), 1u);
    const Bytes data = data_of(1, 300);
    Bytes hash(sg_width(signature_));
    sg_digest_buffer(signature_, data.data(), data.size(), hash.data());
    ASSERT_TRUE(sq_cluster_add_stored(cluster, statistics_, SQ_CLUSTER_OWN_COMPRESSION, data.data(), 300, 300,
                                      hash.data(), 0, 1, log_));
    check_in(cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    // A created cluster counts as new on its first store. The clusters made by `fill` without a
    // creator count as filled from empty instead.
    EXPECT_EQ(stat(SQ_STAT_STORED_CLUSTER_NEW), 1);
    EXPECT_EQ(stat(SQ_STAT_STORED_CLUSTER_EMPTY), 0);
    // Reopening empties the cache, so the chunklet checked below comes from the files.
    close_all();
    open_all();
    sq_cluster_t *again = check_out(1, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(again, nullptr);
    Bytes out(300);
    ASSERT_EQ(sq_cluster_get_chunklet_data(again, log_, nullptr, 0, out.data(), out.size()), nullptr);
    EXPECT_EQ(out, data);
    check_in(again);
}


// Adds a stored chunklet to a checked-out complete cluster.
static void add_chunklet(sq_cluster_t *cluster, sq_statistics_t *statistics, log_t *log, sg_instance *signature,
                         const std::vector<uint8_t> &data) {
    // The buffer must be as wide as the signature, because the digest writes that many bytes.
    std::vector<uint8_t> hash(sg_width(signature));
    sg_digest_buffer(signature, data.data(), data.size(), hash.data());
    // Does not stop the test on failure, so the caller still reaches its check-in and the cluster
    // is not left held.
    EXPECT_TRUE(sq_cluster_add_stored(cluster, statistics, SQ_CLUSTER_OWN_COMPRESSION, data.data(),
                                      static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                      hash.data(), 0, 1, log));
}

TEST_F(ClusterCacheOpsTest, AFailedBodyWriteLeavesTheClusterCompleteAndModified) {
    // The smallest queue (one body size) fills with the failing writes of the clusters
    // grown while the disk is full; the write that finds it full of failures fails at
    // once, and its cluster stays complete and modified.
    close_all();
    // Must precede `open_all`, since the queue is built there.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_SIZE, cluster_tree::kBody);
    open_all();
    constexpr uint32_t kFirst = 4, kLast = 8;
    for (uint32_t number = kFirst; number <= kLast; ++number)
        fill(number, {4000, 4000, 4000, 4000});
    // From here on writes fail with ENOSPC, until the call with zeros further down lifts it.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, UINT32_MAX, 0);
    uint32_t refused = 0;
    // Stops at the first refused check-in. The clusters before it have failed writes waiting in
    // the queue; those after it are untouched.
    for (uint32_t number = kFirst; number <= kLast && refused == 0; ++number) {
        sq_cluster_t *cluster = check_out(number, SQ_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(cluster, nullptr);
        add_chunklet(cluster, statistics_, log_, signature_, data_of(number, 600));
        errstack_t *error = sq_cluster_cache_check_in(cache_, log_, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
        if (error != nullptr) {
            refused = number;
            // The outermost entry of the error stack must name the cluster, whatever the cause
            // recorded below it.
            EXPECT_EQ(tl_test::entries(error).back(), "An error occurred while checking in cluster " +
                                                          std::to_string(number) + ".");
        } else {
            error = sq_cluster_cache_flush(cache_, log_);  // queued: the queue's own write fails
            EXPECT_NE(error, nullptr);
        }
        es_destroy(error);
    }
    ASSERT_NE(refused, 0u);
    // Cached only, so a non-null result shows that the refused cluster was kept in memory and not
    // reloaded from its older file.
    sq_cluster_t *cluster = check_out(refused, SQ_CLUSTER_CACHE_CACHED_ONLY);
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(sq_cluster_is_complete(cluster));
    // The body must still be marked modified; without that mark the later flush would pass over it
    // and lose the new chunklet.
    EXPECT_NE(sq_cluster_get_modified(cluster) & SQ_CLUSTER_MODIFIED_BODY, 0);
    check_in(cluster);
    // Room again: the flush writes them all, and each reads back after a reopen.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
    close_all();
    open_all();
    // Ends with the refused cluster, since those after it never got a fifth chunklet.
    for (uint32_t number = kFirst; number <= refused; ++number) {
        cluster = check_out(number, SQ_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(cluster, nullptr);
        EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 5u);
        Bytes out(600);
        // Row 4 is the chunklet added while writes failed, after the four from `fill`.
        EXPECT_EQ(sq_cluster_get_chunklet_data(cluster, log_, nullptr, 4, out.data(), out.size()), nullptr);
        EXPECT_EQ(out, data_of(number, 600)) << number;
        check_in(cluster);
    }
}

TEST_F(ClusterCacheOpsTest, ARecoveredClusterWhoseBodyLagsItsHeaderIsRepairedOnLoad) {
    fill(6, {400});
    // Saved before the second chunklet is added. One element takes 4 + 400 = 404 bytes, in a body
    // of 512; the second brings it to 1008, in a body of 1024. These are the two sizes in the
    // warning below.
    const Bytes stale = tl_test::read_file(dat(6));
    sq_cluster_t *cluster = check_out(6, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    add_chunklet(cluster, statistics_, log_, signature_, data_of(66, 600));
    check_in(cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    close_all();
    // The crash: the header log holds the two-chunklet header, the body file the
    // one-chunklet body.
    tl_test::write_file(dat(6), stale);
    // Cluster 6 is listed as open at the crash, which is what makes the next load check its body.
    recover_with_open_clusters({6});
    open_all();
    cluster = check_out(6);
    ASSERT_NE(cluster, nullptr);
    // The check-out did not ask for the body; the check on load needed it and left the cluster
    // complete.
    EXPECT_TRUE(sq_cluster_is_complete(cluster));
    // The row the body never got is kept, flagged corrupt; the other reads back.
    EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);
    EXPECT_TRUE(sq_cluster_is_modified(cluster));
    // The check is settled by the first load, so later check-outs need not repeat it.
    EXPECT_FALSE(sq_integrity_cluster_needs_check(integrity_, cluster));
    Bytes out(400);
    ASSERT_EQ(sq_cluster_get_chunklet_data(cluster, log_, nullptr, 0, out.data(), out.size()), nullptr);
    EXPECT_EQ(out, data_of(601, 400));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster 6 contains corrupt data, cluster body size 512, cluster "
                                                 "header expected body size 1024"),
              1u);
    check_in(cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    // The repaired header is written back: the next open reads it without repair.
    close_all();
    // Also clears `integrity_`, so the next open runs without a checker and has to find the header
    // already repaired.
    close_recovery();
    open_all();
    cluster = check_out(6, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    // The header now describes no more body than the old file holds.
    EXPECT_LE(sq_cluster_get_body_length(cluster), stale.size());
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);
    check_in(cluster);
}

using cluster_log::captured_events;

TEST_F(ClusterCacheOpsTest, ANewlyCorruptClusterIsCapturedForForensicsAtCheckIn) {
    // The cache gets its quarantine when it opens, so the parts are closed until the quarantine
    // exists.
    close_all();
    const std::string directory = dir_ + "/quarantine";
    std::filesystem::create_directories(directory);
    ASSERT_EQ(tl_quarantine_create(log_, directory.c_str(), 64 << 20, TL_QUARANTINE_EVENTS_UNLIMITED, &quarantine_),
              nullptr);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA, 1 << 20);
    open_all();
    fill(7, {300, 300});
    sq_cluster_t *cluster = check_out(7, SQ_CLUSTER_CACHE_COMPLETE);
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, 1, &entry);
    sq_cluster_body_get_data(sq_cluster_get_body(cluster))[entry.body_offset + 10] ^= 0xFF;
    Bytes out(300);
    // Reading the row is what detects the damage and flags it; the capture follows only at
    // check-in.
    errstack_t *error = sq_cluster_get_chunklet_data(cluster, log_, nullptr, 1, out.data(), out.size());
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    check_in(cluster);
    const std::vector<std::string> events = captured_events(directory);
    // One damaged cluster gives one event, which holds all the captures listed below.
    ASSERT_EQ(events.size(), 1u);
    for (const char *capture : {"Corruption detection flag is set on cluster 7 with a corrupt chunklet count of 1",
                                "original cluster header log entry for cluster 7", "serialized settings",
                                "serialized states", "serialized statistics", "new cluster header 7"})
        EXPECT_NE(events[0].find(capture), std::string::npos) << capture << "\n" << events[0];
    EXPECT_GT(stat(SQ_STAT_QUARANTINE_DISK), 0);
    // The statistic has to match what the quarantine itself reports as used.
    EXPECT_EQ(static_cast<uint64_t>(stat(SQ_STAT_QUARANTINE_DISK)), tl_quarantine_get_usage(quarantine_));
    // The log entry alone joins an event of its own, with the log region around it.
    tl_quarantine_event_t *event = nullptr;
    ASSERT_EQ(tl_quarantine_event_create(quarantine_, log_, "attach", &event), nullptr);
    ASSERT_EQ(sq_cluster_cache_attach_log_entry(cache_, log_, event, 7), nullptr);
    // A cluster the log does not know is no error; the event receives a note saying so, checked at
    // the end.
    ASSERT_EQ(sq_cluster_cache_attach_log_entry(cache_, log_, event, 99), nullptr);
    tl_quarantine_event_destroy(event, log_, nullptr);
    std::string attached;
    for (const std::string &texts : captured_events(directory))
        if (texts.find("attach") != std::string::npos && texts.find("Corruption") == std::string::npos)
            attached = texts;
    EXPECT_NE(attached.find("original cluster header log entry for cluster 7"), std::string::npos) << attached;
    EXPECT_NE(attached.find("Slice from CHL."), std::string::npos) << attached;
    EXPECT_NE(attached.find("Unable to find cluster 99 in the cluster header log index."), std::string::npos)
        << attached;
}

// A rewrite's header reaches the disk before its body. Rows added to the cluster since
// its body was last written are on disk before that header: a crash before the new
// body leaves an older body that holds every row the header keeps, and the load
// finishes the rewrite from it.
TEST_F(ClusterCacheOpsTest, ACompactionCutShortBeforeItsBodyFindsTheRowsAddedBeforeItOnDisk) {
    fill(3, {900, 1200, 800});
    sq_cluster_t *cluster = check_out(3, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    // The new row exists only in memory at this point; the body on disk still has three.
    add_chunklet(cluster, statistics_, log_, signature_, data_of(77, 1500));  // not written yet
    // Gives the compaction a row to drop, so that it really rewrites the body.
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 0);
    const uint32_t rule = compact_with_rewrites_failing(cluster);  // the new body never arrives
    expect_write_back_fails(cluster, rule);
    // What a restart would load: the log's header over the body file.
    sq_cluster_t *loaded = nullptr;
    // Reads header and body from disk, past the cache, which still holds the newer cluster.
    ASSERT_EQ(sq_cluster_header_log_read_cluster_with_body(chl_, log_, 3, false, &loaded), nullptr);
    const uint32_t rows = sq_cluster_get_chunklet_count(loaded);
    // Three live rows must be there. The count may be higher, depending on how the interrupted
    // rewrite is loaded, so the added row is found as the last one.
    ASSERT_GE(rows, 3u);
    Bytes out(1500);
    EXPECT_EQ(sq_cluster_get_chunklet_data(loaded, log_, nullptr, rows - 1, out.data(), out.size()), nullptr);
    EXPECT_EQ(out, data_of(77, 1500));
    // The loaded cluster came from the pool, not from the cache, so it is returned there and not
    // checked in.
    sq_cluster_pool_put(pool_, loaded);
    // The rule must go before the flush, which then writes the body that failed earlier.
    plat_file_fault_remove(rule);
    ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
}

// A store compacts the cluster it reuses, then adds rows to it before checking it in.
// Those rows are not in the older body: the header listing them must not reach the
// disk before a body that holds them. With the new body cut short, the header a
// restart loads lists only rows it finds.
TEST_F(ClusterCacheOpsTest, RowsAddedAfterACompactionNeverReachTheHeaderAheadOfTheirBody) {
    fill(3, {900, 1200, 800});
    sq_cluster_t *cluster = check_out(3, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 0);
    const uint32_t rule = compact_with_rewrites_failing(cluster);
    // Added after the compaction, so neither the old body on disk nor the rewrite that failed
    // contains these rows.
    add_chunklet(cluster, statistics_, log_, signature_, data_of(88, 1300));
    add_chunklet(cluster, statistics_, log_, signature_, data_of(89, 700));
    expect_write_back_fails(cluster, rule);
    sq_cluster_t *loaded = nullptr;
    ASSERT_EQ(sq_cluster_header_log_read_cluster_with_body(chl_, log_, 3, false, &loaded), nullptr);
    // A header ahead of its body would show up here as rows flagged corrupt.
    EXPECT_EQ(sq_cluster_count_corrupt(loaded), 0u);
    // The number of rows is left open. What matters is that each row the header lists can be read.
    for (uint32_t row = 0; row < sq_cluster_get_chunklet_count(loaded); ++row) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(loaded, row, &entry);
        // The 64 spare bytes keep the buffer non-empty even for a row with an input length of 0.
        Bytes out(entry.input_length + 64);
        EXPECT_EQ(sq_cluster_get_chunklet_data(loaded, log_, nullptr, row, out.data(), out.size()), nullptr)
            << "row " << row;
    }
    sq_cluster_pool_put(pool_, loaded);
    plat_file_fault_remove(rule);
    // With the rule gone the waiting write succeeds, so the tear-down finds no failed write left
    // in the queue.
    ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
}

}  // namespace sq_cluster_cache_ops_test
