// Retrieve parsed on a real store: descriptions from whole hashes of the BLOB's list
// or from the clusters, masked and limited reads, issued reads, a chunklet missing
// from its cluster, and the stores and BLOBs it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bits/tl_bitmap.h"
#include "blob/sq_retrieve_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "containers/array.h"
#include "memory/block.h"
#include "settings/sq_settings_field.h"
#include "strathom/lib/blob/stored_blob_fixture.h"
#include "engine/sq_access.h"
#include "support/assert_capture.h"

namespace sq_retrieve_parsed_test {

namespace {

using tl_test::Bytes;
using tl_test::chunklet;
using tl_test::expect_error;
using tl_test::ok;

// Twenty 4000-byte chunklets: they fill more than one 64 KiB cluster.
std::vector<Bytes> many() {
    // All chunklets have the same length, so chunklet i starts at byte 4000 * i and the read tests
    // can work out positions by multiplying.
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 20; ++i)
        data.push_back(chunklet(100 + i, 4000));
    return data;
}

// Holds one open retrieval and the array its descriptions are written to, and cleans up both
// whether or not a test got as far as opening them.
class RetrieveParsedBase : public tl_test::StoredBlobTest {
protected:
    // The retrieval is closed before the base class takes down the store and transaction it works
    // on.
    void TearDown() override {
        if (retrieve_ != nullptr)
            sq_retrieve_parsed_close(retrieve_);
        if (descriptions_ != nullptr)
            array_destroy(descriptions_);
        StoredBlobTest::TearDown();
    }
    // A failed ASSERT leaves only this helper, not the test that called it. The array is created
    // last, so it stays null when the open fails.
    void open_blob(uint8_t tag_byte) {
        ASSERT_TRUE(ok(sq_retrieve_parsed_open(transaction_, tag(tag_byte).data(), tag(tag_byte).size(),
                                               SQ_RETRIEVE_PLAIN_DATA, true, &retrieve_, log_)));
        descriptions_ = array_create(sizeof(sq_parsed_chunklet));
    }
    const sq_parsed_chunklet &d(uint64_t i) const {
        return *static_cast<const sq_parsed_chunklet *>(array_get(descriptions_, i));
    }
    // Descriptions are numbered from 0 within a batch. The position in the BLOB is used only to
    // label failures.
    void expect_described(const std::vector<Bytes> &data, uint64_t first) {
        ASSERT_EQ(array_get_length(descriptions_), data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            SCOPED_TRACE(first + i);
            const Bytes hash = tl_test::hash_of(store_, data[i]);
            EXPECT_EQ(d(i).length, data[i].size());
            EXPECT_EQ(d(i).input_length, data[i].size());
            EXPECT_EQ(d(i).unfiltered_length, data[i].size());
            // A description has no data pointer until a read has put the bytes somewhere.
            EXPECT_EQ(d(i).data, nullptr);
            EXPECT_NE(sq_parsed_chunklet_get_filter_word(&d(i)), 0u);  // the cluster
            ASSERT_EQ(d(i).hash.width, hash.size());
            EXPECT_EQ(memcmp(d(i).hash.bytes, hash.data(), hash.size()), 0);
        }
    }
    // Looks the BLOB up afresh in the tree, so it sees the flag as the store holds it and not what
    // the open retrieval remembers.
    bool possibly_corrupt(uint8_t tag_byte) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_find_blob(tree(), tag(tag_byte).data(), SQ_BLOB_LOCK_READ, true,
                                              SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob)));
        // A BLOB that was not found counts as unflagged, so a false result alone does not prove
        // that it exists.
        const bool flagged = blob != nullptr && sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT);
        if (blob != nullptr)
            sq_blob_destroy(blob);
        return flagged;
    }

    sq_retrieve_parsed_t *retrieve_ = nullptr;
    array_t *descriptions_ = nullptr;
};

// The parameter chooses whether the BLOB is stored with whole hashes in its list. The tests run
// both ways because the descriptions then come from different places.
class RetrieveParsedTest : public RetrieveParsedBase, public ::testing::WithParamInterface<bool> {
protected:
    bool full_hash() const { return GetParam(); }
};

TEST_P(RetrieveParsedTest, DescriptionsThenEmptyAtTheEnd) {
    start();
    const std::vector<Bytes> data = many();
    store_blob(0x51, data, full_hash());
    open_blob(0x51);
    EXPECT_EQ(sq_retrieve_parsed_get_chunklet_count(retrieve_), 20u);
    EXPECT_EQ(sq_retrieve_parsed_get_length(retrieve_), 80000u);
    EXPECT_EQ(sq_retrieve_parsed_test_blob_flag(retrieve_, SQ_BLOB_FLAG_FULL_HASH), full_hash());
    // The array is refilled from its start on every call: it holds 12 entries here and 8 after the
    // next call.
    ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve_, 12, descriptions_, log_)));
    expect_described(std::vector<Bytes>(data.begin(), data.begin() + 12), 0);
    // Asking for 100 when 8 are left is no error; the batch is simply shorter.
    ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve_, 100, descriptions_, log_)));
    expect_described(std::vector<Bytes>(data.begin() + 12, data.end()), 12);
    EXPECT_EQ(sq_retrieve_parsed_get_hash_position(retrieve_), 20u);
    // At the end the call still succeeds, and the empty array is the only sign that nothing is
    // left.
    ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve_, 5, descriptions_, log_)));
    EXPECT_EQ(array_get_length(descriptions_), 0u);
    EXPECT_EQ(sq_retrieve_parsed_get_data_position(retrieve_), 0u);  // independent positions
}

// An empty list means a mask with no bit set, which reads nothing. The entry -1 means a null mask,
// which reads everything.
struct MaskCase {
    const char *name;
    std::vector<int> chosen;  // indexes among the next N; -1: no mask at all
};

TEST_P(RetrieveParsedTest, MaskedReadsFetchTheChosenChunkletsAndAdvanceByN) {
    start();
    const std::vector<Bytes> data = many();
    store_blob(0x52, data, full_hash());
    open_blob(0x52);
    const MaskCase cases[] = {{"none", {}}, {"some", {0, 3, 4, 9}}, {"all", {-1}}};
    constexpr uint64_t n = 10;
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both positions go back to 0, because the previous case moved each of them on by 10.
        sq_retrieve_parsed_set_hash_position(retrieve_, 0);
        sq_retrieve_parsed_set_data_position(retrieve_, 0);
        ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve_, n, descriptions_, log_)));
        const bool masked = c.chosen.empty() || c.chosen[0] != -1;
        tl_bitmap_t *mask = masked ? tl_bitmap_create(n) : nullptr;
        std::vector<int> chosen;
        for (int i : c.chosen)
            if (i >= 0)
                tl_bitmap_set_bit(mask, static_cast<uwide>(i));
        // The expected indexes are read back from the mask, so the case without one gives 0 to 9
        // by the same path.
        for (int i = 0; i < static_cast<int>(n); ++i)
            if (!masked || tl_bitmap_test_bit(mask, static_cast<uwide>(i)))
                chosen.push_back(i);
        // There is room for all ten chunklets, and the filler shows any byte written beyond the
        // chosen ones.
        Bytes buffer(n * 4000, 0xEE);
        ASSERT_TRUE(ok(sq_retrieve_parsed_read_masked(retrieve_, buffer.data(), buffer.size(), descriptions_, n,
                                                      mask, log_)));
        // The position counts chunklets passed over, not chunklets read, so it moves by 10 even
        // when the mask is empty.
        EXPECT_EQ(sq_retrieve_parsed_get_data_position(retrieve_), n);
        size_t at = 0;
        for (int i : chosen) {
            // Chosen chunklets are packed without gaps. For 0, 3, 4 and 9 the data lands at 0,
            // 4000, 8000 and 12000, and the filler must start at 16000.
            EXPECT_EQ(Bytes(buffer.begin() + at, buffer.begin() + at + 4000), data[i]) << i;
            // The read fills in the description's data pointer, which points into the caller's
            // buffer and is valid only as long as that is.
            EXPECT_EQ(d(i).data, buffer.data() + at);
            at += 4000;
        }
        EXPECT_EQ(Bytes(buffer.begin() + at, buffer.end()), Bytes(buffer.size() - at, 0xEE));  // nothing else
        if (mask != nullptr)
            tl_bitmap_destroy(mask);
    }
}

TEST_P(RetrieveParsedTest, ReadsStopAtTheByteLimit) {
    start();
    const std::vector<Bytes> data = many();
    store_blob(0x53, data, full_hash());
    open_blob(0x53);
    ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve_, 5, descriptions_, log_)));
    Bytes buffer(20000, 0);
    block_t memory{buffer.data(), buffer.size()};
    uint64_t count = 9;
    // The first chunklet needs 4000 bytes, so nothing fits. That is a success with a count of 0,
    // and a caller that loops must not take it for the end.
    ASSERT_TRUE(ok(sq_retrieve_parsed_read(retrieve_, &memory, 3999, descriptions_, &count, log_)));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sq_retrieve_parsed_get_data_position(retrieve_), 0u);
    // Two chunklets take 8000 bytes and a third would need 12000. Chunklets are not split, so 500
    // bytes of the limit stay unused.
    ASSERT_TRUE(ok(sq_retrieve_parsed_read(retrieve_, &memory, 8500, descriptions_, &count, log_)));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(sq_retrieve_parsed_get_data_position(retrieve_), 2u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4000), data[0]);
    EXPECT_EQ(Bytes(buffer.begin() + 4000, buffer.begin() + 8000), data[1]);

    // Issued: the same bytes, the position stays.
    Bytes second(20000, 0);
    block_t other{second.data(), second.size()};
    sq_retrieve_parsed_job_t job{};
    // The read goes by the descriptions passed in, not by the data position. That position is 2
    // here, yet the third chunklet delivered is number 2 of the BLOB, so the read began at 0.
    sq_retrieve_parsed_issue(retrieve_, &other, 12000, descriptions_, SQ_RETRIEVE_PLAIN_DATA, &job);
    ASSERT_NE(job.job, 0u);
    ASSERT_TRUE(ok(sq_retrieve_parsed_wait(retrieve_, &job, log_, &count)));
    EXPECT_EQ(count, 3u);
    // Waiting clears the job number, so the same job structure can be used for the next issue.
    EXPECT_EQ(job.job, 0u);
    EXPECT_EQ(Bytes(second.begin() + 8000, second.begin() + 12000), data[2]);
    EXPECT_EQ(sq_retrieve_parsed_get_data_position(retrieve_), 2u);
    sq_retrieve_parsed_issue(retrieve_, &other, 10, descriptions_, SQ_RETRIEVE_PLAIN_DATA, &job);
    EXPECT_EQ(job.job, 0u);  // nothing fits: nothing to wait for
    // A caller has to check the job number before waiting, since waiting on 0 is a programming
    // error and not an empty result.
    EXPECT_ASSERTION((void)sq_retrieve_parsed_wait(retrieve_, &job, log_, &count), "Invalid job number.");
}

TEST_P(RetrieveParsedTest, MissingChunkletIsCorruptAndFlagsTheBlob) {
    start();
    store_blob(0x54, {chunklet(1, 3000), chunklet(2, 3000)}, full_hash(), true);
    open_blob(0x54);
    EXPECT_FALSE(possibly_corrupt(0x54));
    // With partial hashes the descriptions need the cluster, so the loss already shows here. With
    // whole hashes this call succeeds.
    errstack_t *error = sq_retrieve_parsed_get_hashes(retrieve_, 3, descriptions_, log_);
    if (full_hash()) {
        // Whole hashes come from the list; the cluster is consulted when the bytes are read.
        ASSERT_TRUE(ok(error));
        Bytes buffer(10000, 0);
        // The null mask asks for every chunklet, which includes the one that cannot be found.
        error = sq_retrieve_parsed_read_masked(retrieve_, buffer.data(), buffer.size(), descriptions_, 3, nullptr,
                                               log_);
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << es_text(error, ES_STYLE_ONE_LINE);
    const std::vector<std::string> all = tl_test::entries(error);
    // The first entry tells which of the two paths found the damage.
    EXPECT_EQ(all.front(), full_hash() ? "Internal reference #F69DB7BE." : "Internal reference #07D786E3.");
    EXPECT_NE(std::find(all.begin(), all.end(), "BLOB or chunklet data is missing or corrupt."), all.end());
    // The last entry names the BLOB. Searching backwards from position 0 makes this a test of the
    // beginning only, since the rest of the tag follows.
    EXPECT_EQ(all.back().rfind("Error retrieving BLOB 5454", 0), 0u) << all.back();
    es_destroy(error);
    // The error also marks the BLOB in the store, where a later lookup finds it.
    EXPECT_TRUE(possibly_corrupt(0x54));
    // After an error the retrieval can only be closed, which the teardown does.
    EXPECT_ASSERTION((void)sq_retrieve_parsed_get_hashes(retrieve_, 1, descriptions_, log_),
                     "Attempt to continue on error.");
}

// Not parameterised, because its one test needs a BLOB with whole hashes.
class RetrieveParsedPatternTest : public RetrieveParsedBase {};

// Patterns need whole hashes in the list: only full-hash BLOBs hold them.
TEST_F(RetrieveParsedPatternTest, PatternChunkletsAreDescribedAndFilledWithoutData) {
    start();
    const std::vector<Bytes> data = {chunklet(1, 2000), Bytes(1000, 0x41), chunklet(2, 2000)};
    // The list at the end holds the index of the chunklet to store as a pattern, here the 1000
    // equal bytes in the middle.
    store_blob(0x55, data, true, false, {1});
    for (const bool pattern_flag : {true, false}) {
        SCOPED_TRACE(pattern_flag);
        // Opens directly because the shared helper always passes true for the pattern flag. Using
        // the member lets the teardown close the retrieval if an ASSERT ends the test early.
        ASSERT_TRUE(ok(sq_retrieve_parsed_open(transaction_, tag(0x55).data(), tag(0x55).size(),
                                               SQ_RETRIEVE_PLAIN_DATA, pattern_flag, &retrieve_, log_)));
        array_t *descriptions = array_create(sizeof(sq_parsed_chunklet));
        ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve_, 3, descriptions, log_)));
        const auto *pattern = static_cast<const sq_parsed_chunklet *>(array_get(descriptions, 1));
        // The flag given at open decides only whether the caller is told about patterns. The
        // chunklet has no cluster either way.
        EXPECT_EQ((pattern->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0, pattern_flag);
        // The pattern is a 32-bit word, so the byte 0x41 appears in it four times.
        EXPECT_EQ(sq_parsed_chunklet_get_pattern(pattern), pattern_flag ? 0x41414141u : 0u);
        EXPECT_EQ(sq_parsed_chunklet_get_filter_word(pattern), 0u);  // no cluster
        Bytes buffer(5000, 0);
        // The buffer is exactly 2000 + 1000 + 2000 bytes. The middle part has to be filled in from
        // the pattern, even when the description does not mention one.
        ASSERT_TRUE(ok(sq_retrieve_parsed_read_masked(retrieve_, buffer.data(), buffer.size(), descriptions, 3,
                                                      nullptr, log_)));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2000), data[0]);
        EXPECT_EQ(Bytes(buffer.begin() + 2000, buffer.begin() + 3000), data[1]);
        EXPECT_EQ(Bytes(buffer.begin() + 3000, buffer.end()), data[2]);
        EXPECT_FALSE(sq_retrieve_parsed_has_more(retrieve_));
        array_destroy(descriptions);
        sq_retrieve_parsed_close(retrieve_);
        // Without this the teardown would close the same retrieval a second time.
        retrieve_ = nullptr;
    }
}

// Runs the parameterised tests twice and names the runs after the kind of hash, so a failure shows
// which one broke.
INSTANTIATE_TEST_SUITE_P(Hashes, RetrieveParsedTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "full" : "partial"; });

// Keeps no retrieval of its own: two tests expect the open to fail, and the third closes what it
// opened.
class RetrieveParsedOpenTest : public tl_test::StoredBlobTest {};

TEST_F(RetrieveParsedOpenTest, MissingBlobIsNotFoundAndLeavesNoOperation) {
    start();
    sq_retrieve_parsed_t *retrieve = nullptr;
    // The message prints the tag in hex with two digits per byte, so a tag of 0x77 bytes becomes a
    // row of sevens twice as long as the tag.
    const std::string text = "BLOB " + std::string(2 * tag(0x77).size(), '7') + " is not in the strathom.";
    expect_error(sq_retrieve_parsed_open(transaction_, tag(0x77).data(), tag(0x77).size(), SQ_RETRIEVE_PLAIN_DATA,
                                         false, &retrieve, log_),
                 SQ_ERROR_BLOB_NOT_FOUND, {text});
    EXPECT_EQ(retrieve, nullptr);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

TEST_F(RetrieveParsedOpenTest, AnalysisStoreIsNotSupported) {
    start();
    store_blob(0x60, {chunklet(1, 100)});
    // Changed only after the BLOB was stored, so the refusal is due to the kind of store and not
    // to a missing BLOB.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_POOL_TYPE, 1);
    sq_retrieve_parsed_t *retrieve = nullptr;
    expect_error(sq_retrieve_parsed_open(transaction_, tag(0x60).data(), tag(0x60).size(), SQ_RETRIEVE_PLAIN_DATA,
                                         false, &retrieve, log_),
                 SQ_ERROR_UNSUPPORTED,
                 {"Internal reference #ED88DCE4.", "Retrieve is unsupported on an analysis Strathom."});
    // Puts the setting back before the fixture takes the store down.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_POOL_TYPE, 0);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

TEST_F(RetrieveParsedOpenTest, InOperationOpenLeavesTheCallersOperation) {
    start();
    store_blob(0x61, {chunklet(1, 100)});
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                  SQ_ACCESS_WAIT)));
    sq_retrieve_parsed_t *retrieve = nullptr;
    // Unlike the plain open, this one works within the operation that the caller has already
    // begun.
    ASSERT_TRUE(ok(sq_retrieve_parsed_open_in_operation(transaction_, tag(0x61).data(), tag(0x61).size(),
                                                        SQ_RETRIEVE_PLAIN_DATA, false, &retrieve, log_)));
    // Closing leaves the operation running, since the retrieval did not begin it. The caller
    // closes first and then ends the operation.
    sq_retrieve_parsed_close(retrieve);
    EXPECT_TRUE(sq_transaction_in_operation(transaction_));
    sq_transaction_end_operation(transaction_);
}

}  // namespace

}  // namespace sq_retrieve_parsed_test
