// The chunklet extractor: its pool size from the key/value parameter, extraction on
// the asking thread without workers, and failures inside a job.
#include "index/sq_chunklet_extractor.h"

#include <gtest/gtest.h>

#include <vector>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "platform/plat_os.h"
#include "retrieve_fixture.h"

namespace sq_chunklet_extractor_test {

namespace {

using retrieve_fixture::Bytes;
using tl_test::ok;

// Drives the extractor over one cluster of known rows. Row i of the cluster has to hold data_[i],
// which is why fill insists on a single cluster and extract uses the index as the row number. The
// rows are 1000, 1001, 1002 and so on bytes long, so a result landing in the wrong buffer shows up
// in the comparison.
class ChunkletExtractorTest : public retrieve_fixture::RetrieveTest {
protected:
    // Stores `count` chunklets in one cluster, keeps it checked out complete, and
    // extracts rows first .. first + n - 1 of it into `out`.
    void fill(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            data_.push_back(chunklet(500 + i, 1000 + i));
        const std::vector<uint32_t> clusters = store_all(data_);
        number_ = clusters.front();
        // A fatal assertion leaves fill but not the test that called it. Tests that must stop at
        // this point wrap the call in ASSERT_NO_FATAL_FAILURE.
        for (const uint32_t number : clusters)
            ASSERT_EQ(number, number_) << "the chunklets must share one cluster";
    }
    errstack_t *extract(std::vector<Bytes> &out) {
        sq_cluster_t *cluster = check_out(number_, SQ_CLUSTER_CACHE_COMPLETE);
        // The job length follows data_.size(), not the number of rows in the cluster. A test can
        // shorten data_ after fill to extract just the first rows.
        std::vector<sq_cluster_read_request_t> requests(data_.size());
        out.assign(data_.size(), Bytes());
        for (size_t i = 0; i < data_.size(); ++i) {
            // The buffer is sized before its address is taken, because a later resize could move
            // it and leave the request pointing at freed memory. The outer vector also has its
            // final size by now.
            out[i].assign(data_[i].size(), 0);
            requests[i].buffer = out[i].data();
            requests[i].capacity = out[i].size();
            requests[i].row = static_cast<uint32_t>(i);
        }
        errstack_t *error = sq_chunklet_extractor_get_data(
            extractor_, log_, sq_cluster_get_header(cluster), ~uint64_t{0}, nullptr,
            static_cast<const uint8_t *>(sq_cluster_body_get_data(sq_cluster_get_body(cluster))), 0,
            sq_cluster_get_body_length(cluster), requests.data(), 0, requests.size());
        // The header and body pointers given to the extractor belong to the checked-out cluster,
        // so it goes back after the call has returned. This happens on failure too, and the error
        // is then handed to the caller.
        check_in(cluster);
        return error;
    }

    std::vector<Bytes> data_;
    uint32_t number_ = 0;
};

}  // namespace

TEST_F(ChunkletExtractorTest, WorkersExtractEveryRequest) {
    fill(12);
    EXPECT_EQ(sq_chunklet_extractor_get_thread_count(extractor_), 2u);
    std::vector<Bytes> out;
    EXPECT_TRUE(ok(extract(out)));
    EXPECT_EQ(out, data_);
}

TEST_F(ChunkletExtractorTest, WithoutWorkersTheAskingThreadExtracts) {
    extractor_threads("0");
    EXPECT_EQ(sq_chunklet_extractor_get_thread_count(extractor_), 0u);
    // The fixture starts with two workers, hence the "from 2" in the message.
    EXPECT_TRUE(captured_.contains("Chunklet extractor thread count changed from 2 to 0."));
    fill(5);
    std::vector<Bytes> out;
    EXPECT_TRUE(ok(extract(out)));
    EXPECT_EQ(out, data_);
    extractor_threads("3");
    EXPECT_EQ(sq_chunklet_extractor_get_thread_count(extractor_), 3u);
    // The same cluster is read again after the pool has grown from nothing to three workers, which
    // shows that the change takes effect on a running extractor.
    EXPECT_TRUE(ok(extract(out)));
    EXPECT_EQ(out, data_);
}

TEST_F(ChunkletExtractorTest, AnUnchangedCountLogsNothing) {
    // The pool already has two workers, so it goes to 4 first; setting 2 is then a real change and
    // leaves a line to count from.
    extractor_threads("4");
    extractor_threads("2");
    EXPECT_TRUE(captured_.contains("Chunklet extractor thread count changed from 4 to 2."));
    const size_t lines = captured_.count(LOG_LEVEL_NOTICE, "Chunklet extractor thread count");
    extractor_threads("2");
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Chunklet extractor thread count"), lines);
}

TEST_F(ChunkletExtractorTest, ABadCountFallsBackToTheHardwareThreads) {
    for (const char *value : {"many", "-3"}) {
        // Going back to one worker gives each bad value the same starting point, so the count seen
        // afterwards comes from the fallback and not from the previous round.
        extractor_threads("1");
        extractor_threads(value);
        EXPECT_TRUE(captured_.contains("Unable to determine new chunklet extractor thread count.")) << value;
        EXPECT_EQ(sq_chunklet_extractor_get_thread_count(extractor_), plat_os_hardware_threads()) << value;
    }
}

TEST_F(ChunkletExtractorTest, AFailingRequestFailsTheJob) {
    fill(8);
    sq_cluster_t *cluster = check_out(number_, SQ_CLUSTER_CACHE_COMPLETE);
    // One corrupt row out of eight is enough: the other seven requests are sound, yet the job as a
    // whole returns the error.
    sq_cluster_set_chunklet_flags(cluster, 3, SQ_CHUNKLET_FLAG_CORRUPT, true);
    check_in(cluster);
    std::vector<Bytes> out;
    errstack_t *error = extract(out);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
}

// Workers take requests in turns of several (the hash checks of a turn run as one
// batch): every job length on every pool size extracts each request exactly.
TEST_F(ChunkletExtractorTest, JobsOfEveryLengthAreExtractedOnEveryPoolSize) {
    ASSERT_NO_FATAL_FAILURE(fill(40));
    const std::vector<Bytes> all = data_;
    for (const char *threads : {"1", "3", "8"}) {
        extractor_threads(threads);
        // The lengths include a job with fewer requests than workers (1 on a pool of 8) and jobs
        // that do not divide evenly, such as 17 on 3.
        for (const size_t length : {size_t{1}, size_t{7}, size_t{17}, size_t{40}}) {
            data_.assign(all.begin(), all.begin() + static_cast<long>(length));
            std::vector<Bytes> out;
            EXPECT_TRUE(ok(extract(out))) << threads << " " << length;
            EXPECT_EQ(out, data_) << threads << " " << length;
        }
    }
}

// A row whose data does not match its hash fails the job wherever it falls in a turn,
// and is flagged.
TEST_F(ChunkletExtractorTest, AHashMismatchLateInAJobFailsItAndFlagsTheRow) {
    ASSERT_NO_FATAL_FAILURE(fill(40));
    sq_cluster_t *cluster = check_out(number_, SQ_CLUSTER_CACHE_COMPLETE);
    auto *hash = const_cast<uint8_t *>(sq_cluster_chunklets_get_hash(sq_cluster_get_chunklets(cluster), 37));
    // Changing the stored hash and leaving the data alone makes the recomputed hash differ. Row 37
    // of 40 lies near the end of the job, so the mismatch has to be noticed late.
    hash[0] ^= 0xFF;
    check_in(cluster);
    std::vector<Bytes> out;
    errstack_t *error = extract(out);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    cluster = check_out(number_, SQ_CLUSTER_CACHE_COMPLETE);
    EXPECT_TRUE(sq_cluster_chunklets_test_flags(sq_cluster_get_chunklets(cluster), 37, SQ_CHUNKLET_FLAG_CORRUPT));
    // The preceding row shares the job but matches its hash, so it must stay unflagged: a failed
    // batch may not blame its neighbours.
    EXPECT_FALSE(sq_cluster_chunklets_test_flags(sq_cluster_get_chunklets(cluster), 36, SQ_CHUNKLET_FLAG_CORRUPT));
    check_in(cluster);
}

}  // namespace sq_chunklet_extractor_test
