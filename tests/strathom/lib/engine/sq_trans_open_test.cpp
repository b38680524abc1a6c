/*
 * Checks how a store is opened over a connection and how its settings reach the client. With the
 * real server half, the tests compare the settings received with those of the opened store. With a
 * scripted server they vary one reply channel at a time to see which values stop the reading,
 * which have a fallback and which are merely reported. Results gather in members of the fixture,
 * and each open, good or bad, must leave both sides ready for the next transaction.
 */
#include "engine/sq_trans_open.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "compress/tl_compress_set.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/dispatch_server.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_trans_open_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class OpenTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        settings_ = sq_settings_create();
        directory_ = rope_create("");
    }
    // The order follows the dependencies: the server thread ends first, then the stores are closed
    // while the state that tracks them still exists, and only then does the base class go. The
    // engine is global to the process, so it is reset for tests that rely on having none.
    void TearDown() override {
        if (running_.valid())
            running_.wait();
        if (state_ != nullptr) {  // before the log goes
            sq_server_access_close_all(state_->access);
            sq_server_state_destroy(state_);
        }
        TransPairTest::TearDown();
        sq_handle_set_local_engine(nullptr);
        sq_settings_destroy(settings_);
        rope_destroy(directory_);
    }

    // Each call writes into the same members, so a test has to check them before it opens again.
    errstack_t *open(uint32_t mode = SQ_OPEN_RECOVER_BACKGROUND) {
        return sq_trans_open_client(client_, mode, settings_, &count_, &set_, directory_);
    }

    // A server that answers with `channels` (channel -> bytes) after an empty error reply.
    void script(std::map<uint32_t, std::string> channels) {
        // The channels are copied into the lambda because the caller's map is usually a temporary.
        // Channels 0 and 1 carry the error reply, so the values start at channel 2, and finishing
        // the transaction here lets a test run several scripts in a row.
        serve([this, channels] {
            tr_wait_end(server_);
            sq_trans_error_write(server_, nullptr, 0, 1);
            for (const auto &[channel, bytes] : channels)
                tr_write(server_, channel, bytes.data(), bytes.size());
            tr_end(server_);
            tr_finish(server_);
            return 0;
        });
    }
    // A reply a current server would give, with `changes` applied ("" removes).
    static std::map<uint32_t, std::string> reply(std::map<uint32_t, std::string> changes = {}) {
        // Channels 2 to 7 hold the parser, the minimum, mean and maximum lengths, the hash
        // function and the tag algorithm. Then come 8 for the store buffer, 9 for the retrieve
        // buffer, 10 for the directory, 11 for the compression, 12 for the identity and 14 for the
        // count. Channel 13, the compression set, is left out, so the client has to derive it
        // unless a test adds it.
        std::map<uint32_t, std::string> channels{{2, "5"},  {3, "2048"}, {4, "8192"},   {5, "65536"},
                                                 {6, "11"}, {7, "2"},    {9, "262144"}, {8, "131072"},
                                                 {11, "0"}, {12, "77"},  {14, "196"},   {10, "/srv/store/"}};
        for (const auto &[channel, bytes] : changes) {
            if (bytes.empty())
                channels.erase(channel);
            else
                channels[channel] = bytes;
        }
        return channels;
    }
    // Writes the most significant byte first. For 0x36F the first six bytes are zero, then a shift
    // by 8 gives 0x03 and a shift by 0 gives 0x6F.
    static std::string be64(uint64_t value) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(value >> (56 - 8 * i));
        return bytes;
    }

    sq_settings *settings_ = nullptr;
    rope_t *directory_ = nullptr;
    uint32_t count_ = 0;
    // Starts at a value that no test expects, so a set that was never written would be noticed.
    uint64_t set_ = 99;
    sq_server_state_t *state_ = nullptr;
};

TEST_F(OpenTest, ModeTexts) {
    EXPECT_STREQ(sq_trans_open_mode_text(SQ_OPEN_RECOVER_FOREGROUND), "RecoverForeground");
    EXPECT_STREQ(sq_trans_open_mode_text(SQ_OPEN_RECOVER_BACKGROUND), "RecoverBackground");
    EXPECT_STREQ(sq_trans_open_mode_text(0), "RecoverBackground");
    EXPECT_EQ(sq_trans_open_mode_from_text("RecoverForeground"), SQ_OPEN_RECOVER_FOREGROUND);
    // Only the exact text selects the foreground; a different case, an empty text or an unknown
    // word all mean background, and none of them is an error.
    for (const char *text : {"recoverforeground", "", "RecoverBackground", "x"})
        EXPECT_EQ(sq_trans_open_mode_from_text(text), SQ_OPEN_RECOVER_BACKGROUND) << text;
}

TEST_F(OpenTest, ServerOpensTheStoreAndSendsItsSettings) {
    load_config(tl_test::config_text(tl_test::virtual_server("a", "SQRootDir /stores/a/\n")));
    tl_test::install_settings_engine();
    state_ = sq_server_state_create(config_, log_);
    const sq_virtual_server *server = sq_config_find_by_id(config_, "a");
    sq_handle *handle = nullptr;
    // The lambda works on the locals by reference, so `handle` may be read only after `served()`.
    serve([&] { return sq_trans_open_server(server_, log_, server, state_, &handle); });
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    ASSERT_NE(handle, nullptr);
    const sq_settings *stored = sq_handle_get_settings(handle);
    for (uint32_t number : {SQ_SETTINGS_CHUNKLET_PARSER, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH,
                            SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH,
                            SQ_SETTINGS_HASH_FUNCTION, SQ_SETTINGS_BLOB_TAG, SQ_SETTINGS_COMPRESSION_FUNCTION,
                            SQ_SETTINGS_RETRIEVE_BUFFER_SIZE, SQ_SETTINGS_STORE_BUFFER_SIZE})
        EXPECT_EQ(sq_settings_get_integer(settings_, number), sq_settings_get_integer(stored, number)) << number;
    EXPECT_EQ(sq_settings_get_id(settings_), sq_settings_get_id(stored));
    EXPECT_EQ(count_, sq_settings_count(stored));
    EXPECT_EQ(set_, 0x36Fu);
    EXPECT_STREQ(rope_get_string(directory_), "/stores/a/");
    EXPECT_TRUE(sq_server_access_is_store_open(state_->access, server));
    EXPECT_EQ(sq_server_access_store_references(state_->access, server), 0u);  // no session reference

    // A second open finds the same store.
    sq_handle *again = nullptr;
    serve([&] { return sq_trans_open_server(server_, log_, server, state_, &again); });
    // The different mode makes no difference once the store is open: the second request gets the
    // same handle and not a second store.
    ASSERT_TRUE(ok(open(SQ_OPEN_RECOVER_FOREGROUND)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(again, handle);
}

TEST_F(OpenTest, FailedOpenIsTheReplyAndTheConnectionGoesOn) {
    load_config(tl_test::config_text(tl_test::virtual_server("a")));
    state_ = sq_server_state_create(config_, log_);  // no engine: code 7
    sq_handle *handle = nullptr;
    serve([&] { return sq_trans_open_server(server_, log_, sq_config_find_by_id(config_, "a"), state_, &handle); });
    expect_error(open(), 7, {"Strathom feature is not supported."});
    // A store that cannot be opened is an answer and not a broken connection, so the server half
    // still succeeds, and the matching numbers below show that both sides finished the
    // transaction.
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));
}

TEST_F(OpenTest, IdentityAboveTwoToTheSixtyThirdRoundTrips) {
    // The identity travels as signed decimal text. This one is sent as -9223372036854775803, and
    // the client has to turn it back into the same 64 bits instead of refusing the minus sign.
    const uint64_t id = 0x8000000000000005ULL;
    script(reply({{12, std::to_string(static_cast<int64_t>(id))}}));
    ASSERT_TRUE(ok(open()));
    served();
    EXPECT_EQ(sq_settings_get_id(settings_), id);
    EXPECT_EQ(count_, 196u);
    EXPECT_EQ(sq_settings_get_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH), 8192);
    EXPECT_STREQ(rope_get_string(directory_), "/srv/store/");
}

TEST_F(OpenTest, CompressionSet) {
    struct Case {
        const char *name;
        std::map<uint32_t, std::string> changes;
        uint64_t set;
    };
    // A set counts only if it is exactly eight bytes long; otherwise it is derived from the
    // compression algorithm. Algorithm 7 gives 0x40, the single bit 6, while a missing or unknown
    // algorithm gives an empty set. All of these opens succeed.
    const Case cases[] = {
        {"sent set", {{13, be64(0x36F)}}, 0x36F},
        {"empty compression, no set", {{11, ""}}, 0},
        {"LZJB without a set", {{11, "7"}}, 0x40},
        {"seven bytes are absent", {{11, "7"}, {13, std::string(7, '\xff')}}, 0x40},
        {"nine bytes are absent", {{11, "7"}, {13, std::string(9, '\xff')}}, 0x40},
        {"unknown algorithm without a set", {{11, "11"}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(reply(c.changes));
        ASSERT_TRUE(ok(open()));
        served();
        EXPECT_EQ(set_, c.set);
    }
}

TEST_F(OpenTest, UnusableValuesStopTheReading) {
    struct Case {
        std::map<uint32_t, std::string> changes;
        int code;
        const char *message;
    };
    // A removed channel, such as 4 here, fails in the same way as text that is not a number, and
    // "1x" shows that trailing characters are not tolerated. Compression 12 is refused, although
    // 11 is accepted without a set in the test above.
    const Case cases[] = {
        {{{2, "99"}}, 9, "The server sent an unknown Strathom chunklet parser."},
        {{{3, "abc"}}, 9, "Could not parse minimum chunklet length sent from server."},
        {{{4, ""}}, 9, "Could not parse mean chunklet length sent from server."},
        {{{5, "1x"}}, 9, "Could not parse maximum chunklet length sent from server."},
        {{{6, "5"}}, 9, "The server sent an unknown Strathom hash function."},
        {{{7, "3"}}, 9, "The server sent an unknown BLOB tag algorithm."},
        {{{9, "z"}}, 9, "Could not parse retrieve buffer size sent from server."},
        {{{8, "z"}}, 9, "Could not parse store buffer size sent from server."},
        {{{11, "12"}}, 9, "Could not parse compression algorithm sent from server."},
        {{{12, "id"}}, 9, "Could not parse repository ID sent from server."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        script(reply(c.changes));
        expect_error(open(), c.code, {c.message});
        served();
        EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));  // still usable
    }
    // A negative length passes the client's check; values before a failure stay stored.
    script(reply({{3, "-5"}, {7, "3"}}));
    expect_error(open(), 9, {"The server sent an unknown BLOB tag algorithm."});
    served();
    EXPECT_EQ(sq_settings_get_integer(settings_, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH), -5);
}

TEST_F(OpenTest, UnreadableCountStillReadsTheRest) {
    script(reply({{14, "lots"}, {13, be64(0x3)}}));
    // The error is kept until the server has finished, because several of its parts are checked
    // before it is destroyed.
    errstack_t *error = open();
    served();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_NETWORK);
    // `rfind` with position 0 tests for a prefix. The rest of the message is the parser's own text
    // and is not pinned down here.
    EXPECT_EQ(tl_test::entries(error).front().rfind("Could not parse settings count sent from server: ", 0), 0u);
    es_destroy(error);
    // Unlike the values above, a bad count does not stop the reading: the set and the directory
    // still arrive, and the count is marked as unknown.
    EXPECT_EQ(count_, SQ_TRANS_OPEN_COUNT_UNKNOWN);
    EXPECT_EQ(set_, 0x3u);
    EXPECT_STREQ(rope_get_string(directory_), "/srv/store/");

    // A count that is missing altogether gives the same mark but no error, so the mark alone does
    // not tell a caller that something failed.
    script(reply({{14, ""}}));
    ASSERT_TRUE(ok(open()));
    served();
    EXPECT_EQ(count_, SQ_TRANS_OPEN_COUNT_UNKNOWN);
}

}  // namespace

}  // namespace sq_trans_open_test
