// The retrieve queue over a real cluster cache with the store's chunklet extractor:
// jobs split per cluster, failing clusters, pattern chunklets, queues without
// workers and shutdown while a caller waits.
#include "blob/sq_retrieve_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "../index/retrieve_fixture.h"
#include "blob/sq_retrieve_chunklet.h"
#include "containers/array.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/errstack_checks.h"

namespace sq_retrieve_queue_test {

namespace {

using retrieve_fixture::Bytes;
using tl_test::expect_error;
using tl_test::ok;

// Each test builds a queue with a chosen number of workers, adds jobs whose records point at
// buffers the test owns, waits by job number and compares those buffers with the stored bytes.
// With no workers the entries stay put until the waiting caller serves them, so such tests can
// count entries or catch them half way. Records and output buffers must stay alive and in place
// until the wait returns, because the queue writes through their raw pointers.
class RetrieveQueueTest : public retrieve_fixture::RetrieveTest {
protected:
    void TearDown() override {
        // The queue goes first: it was made with the base fixture's settings and log, and its
        // workers read from that fixture's store.
        if (queue_ != nullptr)
            sq_retrieve_queue_destroy(queue_);
        RetrieveTest::TearDown();
    }
    // The thread count is put in the settings before the create call, which takes it from there.
    // Call this once per test, since a second queue would overwrite queue_ and TearDown destroys
    // just the one it finds there.
    void make_queue(int64_t threads) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, threads);
        ASSERT_TRUE(ok(sq_retrieve_queue_create(settings_, log_, &queue_)));
    }
    // 40 chunklets of 4000 bytes: three clusters of a 64 KiB body.
    void store_spread() {
        // At most 16 pieces of 4000 bytes fit in 65536 bytes (16 * 4000 = 64000), so 40 stored at
        // full length need at least three clusters.
        for (uint32_t i = 0; i < 40; ++i)
            data_.push_back(chunklet(100 + i, 4000));
        clusters_ = store_all(data_);
        // A span of fewer than three clusters would leave the splitting and failure tests with too
        // little to split, so the setup stops here.
        ASSERT_GE(clusters_.back(), clusters_.front() + 2);
        sq_cluster_cache_drop_unmodified(cache_);  // read back from disk
    }
    // Records for every stored chunklet, in reverse order, into `out`.
    std::vector<sq_retrieve_chunklet_t> records_for(std::vector<Bytes> &out) {
        std::vector<sq_retrieve_chunklet_t> records(data_.size());
        // The 0xEE filling marks a buffer nobody has written. `out` gets its final size before the
        // records take pointers into it; resizing it later would leave them dangling.
        out.assign(data_.size(), Bytes(4000, 0xEE));
        for (size_t i = 0; i < data_.size(); ++i) {
            // For 40 chunklets, record 0 describes chunklet 39 and record 39 chunklet 0. Buffers
            // keep the index of their data, so `out` can be compared with `data_` directly once
            // the job is done.
            const size_t j = data_.size() - 1 - i;
            sq_retrieve_chunklet_init(&records[i], nullptr, out[j].data(), partial(hash_of(data_[j])), clusters_[j],
                                      0, data_[j].size(), nullptr);
        }
        return records;
    }
    // Reads the queue's array without a lock, so the tests call it only when there are no workers
    // or after their jobs have been waited for.
    uint64_t entries() { return array_get_length(queue_->entries); }

    sq_retrieve_queue_t *queue_ = nullptr;
    std::vector<Bytes> data_;
    // Runs parallel to data_: clusters_[i] is the cluster that holds data_[i].
    std::vector<uint32_t> clusters_;
};

}  // namespace

TEST_F(RetrieveQueueTest, AJobOverThreeClustersIsThreeEntriesAndReadsBackEveryChunklet) {
    store_spread();
    make_queue(0);  // nobody serves the entries until the wait
    std::vector<Bytes> out;
    std::vector<sq_retrieve_chunklet_t> records = records_for(out);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t job = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, records.data(),
                                                   records.size());
    EXPECT_NE(job, 0u);
    // One entry per cluster, not per record. The difference of the cluster numbers gives the count
    // because the chunklets were stored into consecutive clusters.
    EXPECT_EQ(entries(), static_cast<uint64_t>(clusters_.back() - clusters_.front() + 1));
    // The records went in with descending clusters, so an ascending order here shows that adding a
    // job sorts the caller's own array in place.
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_LE(records[i - 1].cluster, records[i].cluster);
    // With no workers, the waiting thread itself has to serve every entry.
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, job)));
    EXPECT_EQ(out, data_);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RetrieveQueueTest, WorkersServeJobsOfSeveralCallers) {
    store_spread();
    make_queue(3);
    std::vector<Bytes> first_out;
    std::vector<Bytes> second_out;
    // Each job needs its own records and buffers: adding a job reorders its array, and the two
    // jobs may be written at the same time.
    std::vector<sq_retrieve_chunklet_t> first = records_for(first_out);
    std::vector<sq_retrieve_chunklet_t> second = records_for(second_out);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t a = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, first.data(), first.size());
    const uint64_t b =
        sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, second.data(), second.size());
    EXPECT_NE(a, b);
    // Waiting for the later job first shows that jobs can be collected in another order than they
    // were added.
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, b)));
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, a)));
    EXPECT_EQ(first_out, data_);
    EXPECT_EQ(second_out, data_);
    EXPECT_EQ(sq_retrieve_queue_get_thread_count(queue_), 3u);
}

// A restore of many small BLOBs: job after job of one cluster each (served by its
// waiter, no worker woken) between jobs over every cluster (served by the waiter and
// the workers together); every chunklet reads back, nothing else is written.
TEST_F(RetrieveQueueTest, OneClusterJobsBetweenWholeJobs) {
    store_spread();
    make_queue(2);
    sq_retrieve_queue_source_t source{store_, view_};
    for (size_t round = 0; round < 60; ++round) {
        std::vector<Bytes> out;
        std::vector<sq_retrieve_chunklet_t> records = records_for(out);
        // Rounds 0, 5, 10 and so on keep all 40 records, which makes 12 whole jobs and 48
        // one-cluster jobs.
        if (round % 5 != 0) {  // one cluster's records only
            // The index picks a chunklet and takes its cluster; round 41, for instance, uses
            // chunklet 1. The choice thus walks through all the clusters.
            const uint32_t cluster = clusters_[round % clusters_.size()];
            std::erase_if(records, [&](const sq_retrieve_chunklet_t &r) { return r.cluster != cluster; });
        }
        const uint64_t job =
            sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, records.data(), records.size());
        ASSERT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, job))) << round;
        size_t filled = 0;
        for (size_t i = 0; i < data_.size(); ++i) {
            // A buffer that still holds only 0xEE was not written. Comparing the number of written
            // buffers with the number of records catches both a skipped record and a write outside
            // the job.
            if (out[i] != Bytes(4000, 0xEE)) {
                EXPECT_EQ(out[i], data_[i]) << round << " " << i;
                ++filled;
            }
        }
        EXPECT_EQ(filled, records.size()) << round;
    }
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RetrieveQueueTest, AFailingClusterDropsTheJobsPendingEntries) {
    store_spread();
    make_queue(0);
    std::vector<Bytes> out;
    std::vector<sq_retrieve_chunklet_t> records = records_for(out);
    // A record of the first cluster that the cluster does not hold.
    Bytes missing(4000, 0xEE);
    sq_retrieve_chunklet_t bogus{};
    sq_retrieve_chunklet_init(&bogus, nullptr, missing.data(), 0x1234, clusters_.front(), 0, missing.size(), nullptr);
    // The record joins before the job is added, because growing the vector may move the records.
    records.push_back(bogus);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t job = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, records.data(),
                                                   records.size());
    // Entries are served in ascending cluster order, so the first cluster fails before the later
    // ones are touched.
    expect_error(sq_retrieve_queue_wait_job(queue_, job), SQ_ERROR_CORRUPT,
                 {"BLOB or chunklet data is missing or corrupt."});
    // The remaining entries must be taken out along with the failed one; left behind, they would
    // point at records whose owner has already got its error.
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(queue_->pending, 0u);
    // The later clusters were never read.
    for (size_t i = 0; i < data_.size(); ++i) {
        // Chunklets of the failing cluster are left unchecked, as some may have been copied before
        // the error.
        if (clusters_[i] != clusters_.front()) {
            EXPECT_EQ(out[i], Bytes(4000, 0xEE)) << i;
        }
    }
}

TEST_F(RetrieveQueueTest, PatternAndDataChunkletsOfOneJob) {
    store_spread();
    make_queue(2);
    std::vector<Bytes> out;
    std::vector<sq_retrieve_chunklet_t> records = records_for(out);
    // Seven bytes are not a multiple of the four-byte pattern, so the last repetition has to be
    // cut short.
    Bytes pattern(7, 0);
    Bytes zeros(5, 0xEE);
    sq_retrieve_chunklet_t record{};
    // Cluster 0 with a nonzero index makes this a pattern record. The value 0x44332211 is laid
    // down lowest byte first: 11 22 33 44, then 11 22 33.
    sq_retrieve_chunklet_init(&record, nullptr, pattern.data(), 0, 0, 0x44332211, pattern.size(), nullptr);
    records.push_back(record);
    // A pattern of zero must still be written out, which the 0xEE filling of the buffer makes
    // visible.
    sq_retrieve_chunklet_init(&record, nullptr, zeros.data(), 0, 0, 0, zeros.size(), nullptr);
    records.push_back(record);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t job = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, records.data(),
                                                   records.size());
    EXPECT_EQ(records.front().cluster, 0u);  // patterns sort first
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, job)));
    EXPECT_EQ(pattern, (Bytes{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33}));
    EXPECT_EQ(zeros, Bytes(5, 0));
    EXPECT_EQ(out, data_);
}

TEST_F(RetrieveQueueTest, AnEmptyJobHasANumberAndIsDoneAtOnce) {
    make_queue(1);
    sq_retrieve_queue_source_t source{store_, view_};
    // No records means no entries, yet the caller gets a usable number and needs no special case
    // before waiting.
    const uint64_t job = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, nullptr, 0);
    EXPECT_NE(job, 0u);
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, job)));
}

TEST_F(RetrieveQueueTest, JobNumbersSkipThoseStillInTheQueue) {
    make_queue(0);
    Bytes a(4), b(4);
    sq_retrieve_chunklet_t first{}, second{};
    sq_retrieve_chunklet_init(&first, nullptr, a.data(), 0, 0, 1, 4, nullptr);
    sq_retrieve_chunklet_init(&second, nullptr, b.data(), 0, 0, 2, 4, nullptr);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t held = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, &first, 1);
    // The first job is still queued, as there are no workers. The counter now offers its number
    // again, and handing it out would make two jobs indistinguishable to a waiter, so the next
    // free one is taken.
    queue_->next_job = held;  // as if the counter had come round
    const uint64_t next = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, &second, 1);
    EXPECT_EQ(next, held + 1);
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, next)));
    EXPECT_TRUE(ok(sq_retrieve_queue_wait_job(queue_, held)));
}

TEST_F(RetrieveQueueTest, AWaiterAtShutdownGetsCancelledForUnservedEntries) {
    store_spread();
    make_queue(0);
    std::vector<Bytes> out;
    std::vector<sq_retrieve_chunklet_t> records = records_for(out);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t job = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, records.data(),
                                                   records.size());
    // Shutdown comes before the wait, so no entry has been served. The wait must then return an
    // error and remove the entries instead of serving them or blocking.
    sq_retrieve_queue_shutdown(queue_);
    errstack_t *error = sq_retrieve_queue_wait_job(queue_, job);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    es_destroy(error);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RetrieveQueueTest, AClusterAboveTheHighestFailsTheJob) {
    make_queue(1);
    Bytes out(16);
    sq_retrieve_chunklet_t record{};
    sq_retrieve_chunklet_init(&record, nullptr, out.data(), 1, 999, 0, out.size(), nullptr);
    sq_retrieve_queue_source_t source{store_, view_};
    const uint64_t job = sq_retrieve_queue_add_job(queue_, &source, SQ_RETRIEVE_PLAIN_DATA, &record, 1);
    // The error carries two messages: the one about the cluster number and the general one about
    // the missing data.
    expect_error(sq_retrieve_queue_wait_job(queue_, job), SQ_ERROR_CORRUPT,
                 {"Request for non-existent cluster 999. Ignored.", "BLOB or chunklet data is missing or corrupt."});
}

TEST(RetrieveChunkletTest, RecordsCompareByClusterThenHashOrIndex) {
    sq_retrieve_chunklet_t a{}, b{};
    sq_retrieve_chunklet_init(&a, nullptr, nullptr, 5, 2, 0, 1, nullptr);
    sq_retrieve_chunklet_init(&b, nullptr, nullptr, 3, 2, 0, 1, nullptr);
    EXPECT_EQ(sq_retrieve_chunklet_compare(&a, &b), 1);
    // The fields are set directly because the init function refuses a record with both a cluster
    // and an index. With equal clusters the index now decides, 1 against 7, although the hashes 5
    // and 3 would order them the other way.
    a.index = 1;
    b.index = 7;
    EXPECT_EQ(sq_retrieve_chunklet_compare(&a, &b), -1);
    // The cluster outranks the index: 2 against 1 puts `a` last in spite of its smaller index.
    b.cluster = 1;
    EXPECT_EQ(sq_retrieve_chunklet_compare(&a, &b), 1);
    sq_retrieve_chunklet_t runs[4]{};
    const uint32_t clusters[4] = {1, 1, 2, 3};
    for (int i = 0; i < 4; ++i)
        sq_retrieve_chunklet_init(&runs[i], nullptr, nullptr, 0, clusters[i], 0, 1, nullptr);
    // A run is counted from the given start: from 0 it covers the two records of cluster 1, from 2
    // just the one of cluster 2.
    EXPECT_EQ(sq_retrieve_chunklet_run_length(runs, 4, 0), 2u);
    EXPECT_EQ(sq_retrieve_chunklet_run_length(runs, 4, 2), 1u);
}

TEST(RetrieveChunkletDeathTest, DataAndPatternTogetherAsserts) {
    sq_retrieve_chunklet_t record{};
    // Cluster 3 says stored data and index 7 says pattern, so the record is contradictory.
    EXPECT_DEATH(sq_retrieve_chunklet_init(&record, nullptr, nullptr, 0, 3, 7, 1, nullptr),
                 "Chunklet must either be real data or a pattern, but not both.");
}

}  // namespace sq_retrieve_queue_test
