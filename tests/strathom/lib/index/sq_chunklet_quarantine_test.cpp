// Chunklet quarantine: no event without findings, one preserve and one summary line per
// cluster, and collecting that fails stays quiet.
#include "index/sq_chunklet_quarantine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cluster/sq_cluster.h"
#include "engine/sq_transaction.h"
#include "retrieve_fixture.h"
#include "text/rope.h"

namespace sq_chunklet_quarantine_test {

namespace {

using retrieve_fixture::Bytes;
using tl_test::ok;

// Reports findings on rows of one stored cluster and then reads the files written below the
// quarantine directory. Each test calls sq_chunklet_quarantine_finish itself, since the fixture
// has no teardown of its own, and leaves quarantine_ alone afterwards.
class ChunkletQuarantineTest : public retrieve_fixture::RetrieveTest {
protected:
    void SetUp() override {
        RetrieveTest::SetUp();
        // The transaction is built with a null store because store_ does not exist until the base
        // SetUp has run. It has to be filled in before the quarantine is created from it.
        transaction_.store = store_;
        for (uint32_t i = 0; i < 4; ++i)
            data_.push_back(chunklet(900 + i, 1500));
        number_ = store_all(data_).front();
        ASSERT_TRUE(ok(sq_chunklet_quarantine_create(&transaction_, &blob_, log_, &quarantine_)));
    }
    void report(uint32_t row, const char *detail) {
        sq_cluster_t *cluster = check_out(number_);
        sq_chunklet_quarantine_report(quarantine_, view_, cluster, row, "Chunklet reference counts were found to be low",
                                      rope_create(detail));
        check_in(cluster);
    }
    // Files below the quarantine area, and the text of the one holding `marker`.
    size_t files(std::string *text, const std::string &marker) {
        size_t count = 0;
        const std::string root = dir_ + "/quarantine/";
        for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
            if (!item.is_regular_file())
                continue;
            ++count;
            std::ifstream in(item.path());
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().find(marker) != std::string::npos)
                *text = content.str();
        }
        return count;
    }
    static size_t occurrences(const std::string &text, const std::string &what) {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    retrieve_fixture::QuarantineBlob blob_{"00FF", 7, 42, 2};
    sq_transaction transaction_ = retrieve_fixture::bare_transaction(nullptr);
    sq_chunklet_quarantine_t *quarantine_ = nullptr;
    std::vector<Bytes> data_;
    uint32_t number_ = 0;
};

}  // namespace

TEST_F(ChunkletQuarantineTest, NoFindingOpensNoEvent) {
    EXPECT_FALSE(sq_chunklet_quarantine_has_event(quarantine_));
    sq_chunklet_quarantine_finish(quarantine_);
    std::string text;
    // The directory iterator throws if its root is missing, so this also requires the quarantine
    // directory to exist although nothing was written to it.
    EXPECT_EQ(files(&text, "Cluster"), 0u);
    EXPECT_EQ(stat(SQ_STAT_QUARANTINE_DISK), 0);
}

TEST_F(ChunkletQuarantineTest, TwoFindingsInOneClusterPreserveItOnceUnderOneSummaryLine) {
    report(1, "reference count was 0 and we tried to decrement by 1");
    std::string text;
    const size_t after_one = files(&text, "had the following");
    report(3, "reference count was 1 and we tried to decrement by 2");
    EXPECT_TRUE(sq_chunklet_quarantine_has_event(quarantine_));
    // The file count after the first report is the baseline. An equal count after the second shows
    // that the cluster was not preserved again.
    EXPECT_EQ(files(&text, "had the following"), after_one);
    sq_chunklet_quarantine_finish(quarantine_);
    // The text is read anew after finish, because the checks below need the finished summary with
    // both findings. The heading must occur once, with rows 1 and 3 beneath it.
    files(&text, "had the following");
    const std::string line =
        "Cluster " + std::to_string(number_) + " had the following chunklets with low reference counts:\n";
    EXPECT_EQ(occurrences(text, line), 1u);
    EXPECT_EQ(occurrences(text, "  Chunklet number 1, hash "), 1u);
    EXPECT_EQ(occurrences(text, ", is low: reference count was 1 and we tried to decrement by 2.\n"), 1u);
    EXPECT_GT(stat(SQ_STAT_QUARANTINE_DISK), 0);
    std::string description;
    files(&description, "while processing BLOB");
    // The BLOB values come from blob_: name 00FF, serial 7, sequence number 42 and tree 2.
    EXPECT_NE(description.find("Chunklet reference counts were found to be low in cluster " +
                               std::to_string(number_) +
                               " while processing BLOB 00FF with serial 7 and sequence number 42, from BLOB tree 2."),
              std::string::npos);
}

TEST_F(ChunkletQuarantineTest, AFailureWhileCollectingIsLoggedOnceAndLaterReportsAreDropped) {
    // Set before the first report, because that is when the cluster would be preserved. The event
    // still counts as open after the failure, but the second report adds neither a warning nor a
    // summary entry.
    blob_.fail_preserve = true;
    report(0, "first");
    report(2, "second");
    EXPECT_TRUE(sq_chunklet_quarantine_has_event(quarantine_));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Error collecting initial corruption forensics."), 1u);
    sq_chunklet_quarantine_finish(quarantine_);
    std::string text;
    files(&text, "had the following");
    // This holds whether the summary file lacks chunklet lines or does not exist, since `text`
    // then stays empty.
    EXPECT_EQ(occurrences(text, "Chunklet number"), 0u);
}

}  // namespace sq_chunklet_quarantine_test
