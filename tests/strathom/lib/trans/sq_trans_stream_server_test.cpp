// The StreamBLOB server half over a loopback pair against a real store, driven by raw
// channels as a client would write them: reads of a stored BLOB across and past its
// end, seeks, the open refusals (mode, access, their combination, a filter argument of
// three bytes), commands it does not know, a tag channel ended early
// and a missing BLOB, a store from a tag with its tag asked before the close. Which
// refusals keep the connection and which drop it is checked on the server half's
// result.
#include "trans/sq_trans_stream_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/sq_server_transaction.h"
#include "net/tl_socket.h"
#include "store_pair_fixture.h"

namespace sq_trans_stream_server_test {

namespace {

using tl_test::Bytes;
using tl_test::expect_error;
using tl_test::ok;

class StreamServerTest : public tl_test::StorePairTest {
protected:
    void SetUp() override {
        StorePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        data_ = store_blob(1, data_pieces(40, 5, 3000));
    }
    void serve_stream() {
        serve([this] { return sq_trans_stream_blob_server(server_, log_, session_, nullptr, nullptr, 0); });
    }
    // Opens BLOB `tag` for reading; its length.
    uint64_t open_read(const std::string &tag) {
        serve_stream();
        send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag}});
        EXPECT_TRUE(tr_wait_available(client_, 2, 8));
        return be(take(2));
    }
    void command(uint8_t byte, std::optional<uint64_t> argument = std::nullopt) {
        tr_write(client_, 6, &byte, 1);
        tr_flush_channel(client_, 6);
        if (argument) {
            const std::string bytes = be(*argument, 8);
            tr_write(client_, 7, bytes.data(), bytes.size());
            tr_flush_channel(client_, 7);
        }
    }
    // Command 1 for `n` bytes: the data on channel 3 and the count on channel 2.
    Bytes read(uint64_t n) {
        command(1, n);
        EXPECT_TRUE(tr_wait_available(client_, 2, 8));
        const uint64_t count = be(take(2));
        EXPECT_TRUE(count == 0 || tr_wait_available(client_, 3, count));
        const std::string bytes = take(3);
        EXPECT_EQ(bytes.size(), count);
        return Bytes(bytes.begin(), bytes.end());
    }
    // Command 5 on a store: the stored BLOB's tag, once the server half has ended well.
    std::string close_for_tag() {
        command(5);
        const uint64_t width = tag_text(1).size();
        EXPECT_TRUE(tr_wait_available(client_, 4, width));
        const std::string tag = take(4);
        EXPECT_TRUE(ok(finish()));
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        return tag;
    }
    // BLOB `tag`, read back on a new connection, holds exactly `expected`.
    void expect_blob(const std::string &tag, const Bytes &expected) {
        reconnect();
        ASSERT_EQ(open_read(tag), expected.size());
        EXPECT_TRUE(read(expected.size()) == expected);
        command(5);
        EXPECT_TRUE(ok(finish()));
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    }
    Bytes slice(uint64_t offset, uint64_t length) const {
        return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                     data_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    Bytes data_;
};

TEST_F(StreamServerTest, ReadsSeeksAndReadsPastTheEndThenCloseKeepsTheConnection) {
    ASSERT_EQ(open_read(tag_text(1)), data_.size());
    EXPECT_EQ(read(1000), slice(0, 1000));
    EXPECT_EQ(read(4000), slice(1000, 4000));
    command(3, 14000);
    EXPECT_EQ(read(5000), slice(14000, 1000));  // what remains
    EXPECT_TRUE(read(10).empty());              // at the end: count 0, no data
    command(3, data_.size() + 100);
    EXPECT_TRUE(read(10).empty());
    command(5);
    EXPECT_TRUE(ok(finish()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The next transaction starts with clean channels.
    ASSERT_EQ(open_read(tag_text(1)), data_.size());
    EXPECT_EQ(read(10), slice(0, 10));
    command(4);
    EXPECT_TRUE(ok(finish()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(StreamServerTest, OpenRefusalsAreErrorRepliesAndDropTheConnection) {
    // The wire text of an error entry has its line breaks as blanks.
    struct Case {
        const char *mode;
        const char *access;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"OpenBlob", "ReadOnly", SQ_ERROR_UNSUPPORTED, "The server received an unknown mode. Try upgrading the server."},
        {"OpenBLOB", "Read", SQ_ERROR_UNSUPPORTED,
         "The server received an unknown access type. Try upgrading the server."},
        {"OpenBLOB", "WriteOnly", SQ_ERROR_UNSUPPORTED,
         "The server received an unsupported mode/access combination. Try upgrading the server."},
        {"CreateBLOB", "ReadOnly", SQ_ERROR_UNSUPPORTED,
         "The server received an unsupported mode/access combination. Try upgrading the server."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.access);
        serve_stream();
        send({{1, c.mode}, {2, c.access}});
        expect_error(finish(), c.code, {c.text});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    }
}

TEST_F(StreamServerTest, AFilterArgumentOfThreeBytesIsAnErrorReplyAndTheConnectionServesTheNextTransaction) {
    serve_stream();
    send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string(3, '\1')}, {4, be(0, 2)}});
    expect_error(finish(), SQ_ERROR_NETWORK, {"The server received an incorrect filter data type."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    ASSERT_EQ(open_read(tag_text(1)), data_.size());
    command(5);
    EXPECT_TRUE(ok(finish()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(StreamServerTest, AnUnknownCheckDataSettingOrAMissingShiftDrops) {
    serve_stream();
    send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "Check"}});
    expect_error(finish(), SQ_ERROR_NETWORK, {"The server received an unknown check data setting."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    serve_stream();
    send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "CheckData"}, {4, "x"}});
    expect_error(finish(), SQ_ERROR_NETWORK, {"The transaction was aborted by the client."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

// The asynchronous commands need channel 20: on a transaction of 16 channels they
// are unknown too.
TEST_F(StreamServerTest, UnknownCommandsDropTheConnection) {
    for (uint8_t byte : {0, 6, 13, 14, 15, 16, 200}) {
        SCOPED_TRACE(static_cast<int>(byte));
        ASSERT_EQ(open_read(tag_text(1)), data_.size());
        command(byte);
        expect_error(finish(), SQ_ERROR_UNSUPPORTED,
                     {"The server received an unknown command. Try upgrading the server."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    }
}

// A store from a tag takes its source on channels 14 to 18: a writer whose
// transaction lacks them gets the unknown-command drop, not a read beyond them.
TEST_F(StreamServerTest, StoreFromTagWithoutItsChannelsIsUnknown) {
    for (uint32_t channels : {16u, 18u}) {
        SCOPED_TRACE(channels);
        transact_set_channel_count(client_, channels);
        transact_set_channel_count(server_, channels);
        serve_stream();
        send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {4, be(0, 2)}});
        command(10);
        expect_error(finish(), SQ_ERROR_UNSUPPORTED,
                     {"The server received an unknown command. Try upgrading the server."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    }
}

TEST_F(StreamServerTest, WritingWithReadAccessDrops) {
    for (uint8_t byte : {2, 10}) {
        ASSERT_EQ(open_read(tag_text(1)), data_.size());
        command(byte, 5);
        expect_error(finish(), SQ_ERROR_NETWORK, {"Attempt to write with read-only access."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    }
}

TEST_F(StreamServerTest, AMissingBLOBIsAnErrorReplyAndAShortTagOnlyTheServersEnd) {
    serve_stream();
    send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag_text(9)}});
    ASSERT_NE(finish(), nullptr);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);

    serve_stream();
    send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, "abc"}});
    expect_error(finish(), SQ_ERROR_NETWORK, {"Malformed error code returned by server.", "Network connection lost."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_GT(captured_.count(LOG_LEVEL_SEVERE, "The transaction was aborted by the client."), 0);
}

TEST_F(StreamServerTest, WithoutASessionTheOpenIsAnErrorReply) {
    serve([this] { return sq_trans_stream_blob_server(server_, log_, nullptr, nullptr, nullptr, 0); });
    send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag_text(1)}});
    expect_error(finish(), SQ_ERROR_SESSION, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

}  // namespace

namespace {

// A store that writes bytes, then a range of a stored BLOB by its tag (store from
// tag), asks for its tag before closing and closes: the BLOB holds both, and the tag
// given before the close is the final one.
TEST_F(StreamServerTest, StoreFromTagAndTagWithoutClosing) {
    // The command's arguments travel on channels 14 to 18.
    transact_set_channel_count(client_, 32);
    transact_set_channel_count(server_, 32);
    serve_stream();
    send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string("\0\0\0\1", 4)},
          {10, "No"}, {11, "No"}, {16, "No"}, {4, be(0, 2)}});
    const std::string head(3000, 'h');
    command(2, head.size());
    tr_write(client_, 8, head.data(), head.size());
    tr_flush_channel(client_, 8);
    command(10);
    for (const auto &[channel, bytes] : std::vector<std::pair<uint32_t, std::string>>{
             {14, "No"}, {15, tag_text(1)}, {18, be(100, 8)}, {17, be(500, 8)}}) {
        tr_write(client_, channel, bytes.data(), bytes.size());
        tr_flush_channel(client_, channel);
    }
    ASSERT_TRUE(tr_wait_available(client_, 5, 8));
    EXPECT_EQ(be(take(5)), 500u);
    ASSERT_TRUE(tr_wait_available(client_, 6, 2));
    EXPECT_EQ(take(6), "No");
    command(11);
    const uint64_t width = tag_text(1).size();
    ASSERT_TRUE(tr_wait_available(client_, 4, width));
    const std::string early = take(4);
    command(5);
    ASSERT_TRUE(tr_wait_available(client_, 4, width));
    const std::string final_tag = take(4);
    EXPECT_TRUE(ok(finish()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(early, final_tag);

    ASSERT_EQ(open_read(final_tag), head.size() + 500);
    Bytes expected(head.begin(), head.end());
    const Bytes range = slice(100, 500);
    expected.insert(expected.end(), range.begin(), range.end());
    EXPECT_EQ(read(4000), expected);
    command(5);
    EXPECT_TRUE(ok(finish()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// Writes larger than the server's buffer: a full buffer is stored while the next
// piece arrives, across commands too; a data channel the client ends inside a
// command stops that command with the bytes it brought. The closed BLOB reads back
// as exactly the bytes that were sent.
TEST_F(StreamServerTest, LargeWritesStoreEveryByteSentInOrder) {
    constexpr uint64_t kBuffer = SQ_TRANS_STREAM_SERVER_BUFFER;
    struct Case {
        std::vector<uint64_t> commands;  // the count each write command announces
        uint64_t cut;                    // bytes of the last command sent before its channel ends (0: all)
    };
    const Case cases[] = {
        {{2 * kBuffer + 5, 1, kBuffer - 3, 3 * kBuffer / 2}, 0},
        {{kBuffer, kBuffer, 7}, 0},
        {{kBuffer + 11, 3 * kBuffer}, 2 * kBuffer + 100},
    };
    std::mt19937 random(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "first command " << c.commands[0] << " cut " << c.cut);
        serve_stream();
        send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string("\0\0\0\1", 4)},
              {10, "No"}, {11, "No"}, {4, be(0, 2)}});
        std::string sent;
        for (size_t i = 0; i < c.commands.size(); ++i) {
            const bool last = i + 1 == c.commands.size();
            std::string bytes(last && c.cut != 0 ? c.cut : c.commands[i], '\0');
            for (char &b : bytes)
                b = static_cast<char>(random());
            command(2, c.commands[i]);
            if (last && c.cut != 0)
                tr_write_end(client_, 8, bytes.data(), bytes.size());
            else
                tr_write(client_, 8, bytes.data(), bytes.size());
            tr_flush_channel(client_, 8);
            sent += bytes;
        }
        const std::string tag = close_for_tag();
        expect_blob(tag, Bytes(sent.begin(), sent.end()));
        reconnect();
    }
}


// The ids of this process's threads named `name`.
std::vector<std::string> threads_named(const std::string &name) {
    std::vector<std::string> ids;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name)
            ids.push_back(entry.path().filename().string());
    }
    return ids;
}

// True once no thread named `name` is left (a joined thread may stay listed a moment);
// false after thirty seconds.
bool no_thread_named(const std::string &name) {
    for (int i = 0; i < 3000; ++i) {
        if (threads_named(name).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class PieceReaderTest : public StreamServerTest {
protected:
    void open_store() {
        serve_stream();
        send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string("\0\0\0\1", 4)},
              {10, "No"}, {11, "No"}, {4, be(0, 2)}});
    }
    // Command 2 with `n` random bytes, all sent; they are added to `sent_`.
    void write(uint64_t n) {
        std::string bytes(n, '\0');
        for (char &b : bytes)
            b = static_cast<char>(random_());
        command(2, n);
        tr_write(client_, 8, bytes.data(), bytes.size());
        tr_flush_channel(client_, 8);
        sent_ += bytes;
    }
    // Command 12: once its answer is here, every command before it has been served.
    void statistics() {
        command(12);
        ASSERT_TRUE(tr_wait_available(client_, 7, 24));
        (void)take(7);
    }

    std::mt19937 random_{11};
    std::string sent_;
};

// The pieces of a store are read by one thread, which waits between commands and ends
// with the transaction; the BLOB holds every byte sent.
TEST_F(PieceReaderTest, OneReaderThreadServesEveryPieceAndEndsWithTheStore) {
    constexpr uint64_t kBuffer = SQ_TRANS_STREAM_SERVER_BUFFER;
    open_store();
    write(3 * kBuffer + 17);
    statistics();
    const std::vector<std::string> first = threads_named("stream_piece");
    EXPECT_EQ(first.size(), 1u);
    write(2 * kBuffer);
    write(kBuffer / 2);
    statistics();
    EXPECT_EQ(threads_named("stream_piece"), first);
    const std::string tag = close_for_tag();
    EXPECT_TRUE(no_thread_named("stream_piece"));
    expect_blob(tag, Bytes(sent_.begin(), sent_.end()));
}

// A store the client ends (command 4) after large writes: the reader thread ends too.
TEST_F(PieceReaderTest, AnEndedStoreEndsItsReaderThread) {
    open_store();
    write(3 * SQ_TRANS_STREAM_SERVER_BUFFER);
    command(4);
    EXPECT_TRUE(ok(finish()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(no_thread_named("stream_piece"));
}

// A connection lost in the middle of a large write is a failure of the server half,
// also when the reader thread meets it, and leaves no reader thread behind.
TEST_F(PieceReaderTest, AConnectionLostMidWriteIsAFailureAndLeavesNoReaderThread) {
    constexpr uint64_t kBuffer = SQ_TRANS_STREAM_SERVER_BUFFER;
    open_store();
    std::string bytes(2 * kBuffer + 1000, 'x');
    command(2, 4 * kBuffer);
    tr_write(client_, 8, bytes.data(), bytes.size());
    tr_flush_channel(client_, 8);
    ASSERT_TRUE(tl_socket_shutdown(pair_.client->socket, 2));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(no_thread_named("stream_piece"));
}

}  // namespace

}  // namespace sq_trans_stream_server_test
