// The chunklet extractor: its pool size from the key/value parameter, extraction on
// the asking thread without workers, and failures inside a job.
#include "index/sq_chunklet_extractor.h"

#include <gtest/gtest.h>

#include <vector>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "platform/plat_os.h"
#include "retrieve_fixture.h"

namespace {

using retrieve_fixture::Bytes;
using tl_test::ok;

class ChunkletExtractorTest : public retrieve_fixture::RetrieveTest {
protected:
    // Stores `count` chunklets in one cluster, keeps it checked out complete, and
    // extracts rows first .. first + n - 1 of it into `out`.
    void fill(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            data_.push_back(chunklet(500 + i, 1000 + i));
        number_ = store_all(data_).front();
    }
    errstack_t *extract(std::vector<Bytes> &out) {
        sq_cluster_t *cluster = check_out(number_, SQ_CLUSTER_CACHE_COMPLETE);
        std::vector<sq_cluster_read_request_t> requests(data_.size());
        out.assign(data_.size(), Bytes());
        for (size_t i = 0; i < data_.size(); ++i) {
            out[i].assign(data_[i].size(), 0);
            requests[i].buffer = out[i].data();
            requests[i].capacity = out[i].size();
            requests[i].row = static_cast<uint32_t>(i);
        }
        errstack_t *error = sq_chunklet_extractor_get_data(
            extractor_, log_, sq_cluster_get_header(cluster), ~uint64_t{0}, nullptr,
            static_cast<const uint8_t *>(sq_cluster_body_get_data(sq_cluster_get_body(cluster))), 0,
            sq_cluster_get_body_length(cluster), requests.data(), 0, requests.size());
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
    EXPECT_TRUE(captured_.contains("Chunklet extractor thread count changed from 2 to 0."));
    fill(5);
    std::vector<Bytes> out;
    EXPECT_TRUE(ok(extract(out)));
    EXPECT_EQ(out, data_);
    extractor_threads("3");
    EXPECT_EQ(sq_chunklet_extractor_get_thread_count(extractor_), 3u);
    EXPECT_TRUE(ok(extract(out)));
    EXPECT_EQ(out, data_);
}

TEST_F(ChunkletExtractorTest, AnUnchangedCountLogsNothing) {
    extractor_threads("4");
    extractor_threads("2");
    EXPECT_TRUE(captured_.contains("Chunklet extractor thread count changed from 4 to 2."));
    const size_t lines = captured_.count(LOG_LEVEL_NOTICE, "Chunklet extractor thread count");
    extractor_threads("2");
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Chunklet extractor thread count"), lines);
}

TEST_F(ChunkletExtractorTest, ABadCountFallsBackToTheHardwareThreads) {
    for (const char *value : {"many", "-3"}) {
        extractor_threads("1");
        extractor_threads(value);
        EXPECT_TRUE(captured_.contains("Unable to determine new chunklet extractor thread count.")) << value;
        EXPECT_EQ(sq_chunklet_extractor_get_thread_count(extractor_), plat_os_hardware_threads()) << value;
    }
}

TEST_F(ChunkletExtractorTest, AFailingRequestFailsTheJob) {
    fill(8);
    sq_cluster_t *cluster = check_out(number_, SQ_CLUSTER_CACHE_COMPLETE);
    sq_cluster_set_chunklet_flags(cluster, 3, SQ_CHUNKLET_FLAG_CORRUPT, true);
    check_in(cluster);
    std::vector<Bytes> out;
    errstack_t *error = extract(out);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
}
