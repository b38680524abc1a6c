// "ReplicateBLOB" over a loopback transaction pair: the client half's channels for
// each option (a scripted server reads them), the server half's refusals as a client
// sees them (no remote session, an over-long tag), and the result tag coming back.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/errstack.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_replicate.h"
#include "net/transact.h"
#include "maintenance_pair_fixture.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_replicate_blob_v2.h"

namespace sq_trans_replicate_test {

namespace {

using tl_test::ok;

// Scripted tests call start_client, read_request, answer and then client_running_.get(), in that
// order. The refusal tests run the server half through serve and send a hand-made request instead,
// so client_running_ stays empty in them.
class ReplicateBlobTransactionTest : public tl_test::MaintenancePairTest {
protected:
    // Runs the client half on its own thread with `flags`.
    void start_client(uint32_t flags) {
        // std::launch::async is needed: the test thread plays the server, and a deferred task
        // would not start before get(), so read_request would wait for a client that had not
        // begun.
        client_running_ = std::async(std::launch::async, [this, flags] {
            // The source tag is built and finalised inside the task, so it lives exactly as long
            // as the client call that reads it.
            const std::string tag = tag_text(1);
            sq_blob_tag_t source;
            sq_blob_tag_init(&source, tag.data(), tag.size());
            errstack_t *error = sq_trans_replicate_blob_client(client_, flags, &source, &result_, nullptr);
            sq_blob_tag_finalise(&source);
            return error;
        });
    }
    // The server side of the script: every channel the client wrote.
    std::vector<std::string> read_request() {
        // Eight channels cover 0 to 7; the flag test compares 0 to 6.
        std::vector<std::string> channels(8);
        // The sizes below are taken from what is available, so the client's end has to arrive
        // first; otherwise a channel could be read half full.
        tr_wait_end(server_);
        for (uint32_t channel = 0; channel < channels.size(); ++channel) {
            channels[channel].resize(transact_get_available(server_, channel));
            transact_read_available(server_, channel, channels[channel].data(), channels[channel].size());
        }
        return channels;
    }
    // Writes a success reply on channels 0 and 1 and the tag on channel 2, then ends and finishes
    // the server side. It must follow read_request, which waits for the client's end.
    void answer(const std::string &tag) {
        sq_trans_error_write(server_, nullptr, 0, 1);
        tr_write_end(server_, 2, tag.data(), tag.size());
        tr_end(server_);
        tr_finish(server_);
    }
    void SetUp() override {
        MaintenancePairTest::SetUp();
        // The result starts with length 0, so a test can tell from the length alone whether the
        // client stored a tag.
        sq_blob_tag_init(&result_, nullptr, 0);
    }
    void TearDown() override {
        // The client thread uses client_ and result_, so it must be done before either is torn
        // down, even when an assertion left the test early. valid() is false when no client was
        // started or when get() has already taken the error.
        if (client_running_.valid())
            client_running_.wait();
        sq_blob_tag_finalise(&result_);
        MaintenancePairTest::TearDown();
    }

    std::future<errstack_t *> client_running_;
    sq_blob_tag_t result_;
};

struct FlagCase {
    const char *name;
    uint32_t flags;
    // The text expected on channel 3, and likewise below for 4 to 6; an empty string means that
    // nothing was sent there.
    const char *on3;
    const char *on4;
    const char *on5;
    const char *on6;
};

class ReplicateBlobFlagTest : public ReplicateBlobTransactionTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ReplicateBlobFlagTest, OptionsTravelOnTheirChannels) {
    const FlagCase &c = GetParam();
    start_client(c.flags);
    const std::vector<std::string> channels = read_request();
    EXPECT_EQ(channels[0], "ReplicateBLOB");
    EXPECT_EQ(channels[1], tag_text(1));
    EXPECT_EQ(channels[2], "");  // no observations asked for
    EXPECT_EQ(channels[3], c.on3);
    EXPECT_EQ(channels[4], c.on4);
    EXPECT_EQ(channels[5], c.on5);
    EXPECT_EQ(channels[6], c.on6);
    // The reply carries tag 2 while the source was tag 1, so the check on result_ cannot pass by
    // finding the source tag again.
    answer(tag_text(2));
    EXPECT_TRUE(ok(client_running_.get()));
    const std::string two = tag_text(2);
    EXPECT_TRUE(sq_blob_tag_get_length(&result_) == two.size() &&
                sq_blob_tag_bytes_equal(sq_blob_tag_get_data(&result_), two.data(), two.size()));
}

// Channels 3 and 4 stay empty when their option is off, while 5 and 6 carry an explicit "No":
// flags 0 give "", "", "No", "No". 0xF sets the four low bits and so fills all four channels. The
// name of each case becomes the suffix of its test.
INSTANTIATE_TEST_SUITE_P(
    Flags, ReplicateBlobFlagTest,
    ::testing::Values(FlagCase{"PullOnly", SQ_REPLICATE_PULL, "", "", "No", "Yes"},
                      FlagCase{"None", 0, "", "", "No", "No"},
                      FlagCase{"All", 0xF, "DontUpdateRefcounts", "DontCompress", "Yes", "Yes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReplicateBlobTransactionTest, ReplyTagLongerThan32BytesIsAProtocolError) {
    start_client(0);
    (void)read_request();
    // 33 bytes is the shortest reply that breaks the 32-byte limit. The reply itself reports
    // success, so the error must come from the client's own check.
    answer(std::string(33, 'x'));
    errstack_t *error = client_running_.get();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_PROTOCOL);
    es_destroy(error);
    // The refused tag must not reach the caller, even cut to 32 bytes.
    EXPECT_EQ(sq_blob_tag_get_length(&result_), 0u);
}

TEST_F(ReplicateBlobTransactionTest, FailureNamesTheBlobAndSendsNoTag) {
    serve([this] { return sq_trans_replicate_blob_server(server_, log_, session_, nullptr); });
    const std::string tag = tag_text(1);
    // Channels 3 and 4 are left out, just as the client does for flags without those options.
    send({{0, "ReplicateBLOB"}, {1, tag}, {5, "No"}, {6, "No"}});
    errstack_t *error = finish();
    // The failure travels in the error reply and the server half still returns 0, in contrast to
    // the over-long source tag below, which returns 2.
    EXPECT_EQ(served(), 0);
    ASSERT_NE(error, nullptr);
    // The text is copied into a string because the assertions print it and the error is destroyed
    // before the test ends.
    const std::string text = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION) << text;
    EXPECT_NE(text.find("Failed to replicate BLOB "), std::string::npos) << text;
    es_destroy(error);
    EXPECT_EQ(take(2), "");
}

TEST_F(ReplicateBlobTransactionTest, SourceTagLongerThan32BytesEndsTheConnection) {
    serve([this] { return sq_trans_replicate_blob_server(server_, log_, session_, nullptr); });
    // The tag is 8 bytes over the limit, and the option channels are not needed to get the
    // refusal.
    send({{0, "ReplicateBLOB"}, {1, std::string(40, 'y')}});
    errstack_t *error = finish();
    EXPECT_EQ(served(), 2);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_PROTOCOL);
    es_destroy(error);
}

// A session may agree on fewer channels than a request has: the server halves end
// the connection instead of reading a channel that is not there (an assertion).
TEST_F(ReplicateBlobTransactionTest, TooFewAgreedChannelsEndTheConnection) {
    // Six channels are numbers 0 to 5, so channel 6, which carries an option in a full request,
    // does not exist. Both ends are set to the same count, as after an agreement.
    transact_set_channel_count(client_, 6);
    transact_set_channel_count(server_, 6);
    serve([this] { return sq_trans_replicate_blob_server(server_, log_, session_, nullptr); });
    // Only channels that exist are written here; the refusal has to come from the count, not from
    // a failed write.
    send({{0, "ReplicateBLOB"}, {1, tag_text(1)}});
    // Whether the client sees an error is left open; if there is one, it belongs to the test and
    // is destroyed.
    if (errstack_t *error = finish())
        es_destroy(error);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

TEST_F(ReplicateBlobTransactionTest, TooFewAgreedChannelsEndTheV2Connection) {
    // Channels 0, 1 and 8 of this request would all fit into 16, yet the V2 half must refuse,
    // because it goes by the agreed count and not by what the client happened to write.
    transact_set_channel_count(client_, 16);
    transact_set_channel_count(server_, 16);
    serve([this] { return sq_trans_replicate_blob_v2_server(server_, log_, session_, nullptr, nullptr); });
    send({{0, "ReplicateBLOBV2"}, {1, "BLOB"}, {8, "File"}});
    if (errstack_t *error = finish())
        es_destroy(error);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

}  // namespace

}  // namespace sq_trans_replicate_test
