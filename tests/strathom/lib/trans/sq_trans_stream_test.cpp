// The StreamBLOB client stream against a scripted server half on a loopback
// transaction pair: the open exchanges byte for byte, reads, writes and seeks, end
// and close with tag and operation statistics, the server ending the transaction
// with its error, malformed replies, store from tag, tag without closing, operation
// statistics, the shared-memory commands and asynchronous requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "engine/sq_trans.h"
#include "handle/sq_store_options.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "os/tl_shared_memory.h"
#include "text/rope.h"
#include "time/version.h"
#include "trans/sq_trans_request_record.h"
#include "trans/sq_trans_stream.h"
#include "../engine/trans_test_support.h"

namespace sq_trans_stream_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

using Bytes = std::vector<uint8_t>;

// Copies the characters alone, without a terminating zero, as the names and flags are compared on
// the wire by their exact length: "No" is two bytes and "Yes" three.
Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Fills from index 7 down with the low byte of what is left, so the most significant byte comes
// first whatever the host's byte order. 10000 is 0x2710 and gives six zero bytes, then 0x27 and
// 0x10.
Bytes be64(uint64_t value) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return out;
}

// Reverses be64 by shifting in one byte at a time from `at`. The vector must hold at least `at` +
// 8 bytes, as the index is not checked.
uint64_t be64_of(const Bytes &bytes, size_t at = 0) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = value << 8 | bytes[at + i];
    return value;
}

// Test data whose bytes tell where they came from. The step of 7 runs through all 256 values
// before it repeats, and the i >> 9 term shifts the run by one after 512 bytes, so blocks of 512
// differ. With seed 3, index 0 holds 3 and index 4096 holds 11 (28672 is a multiple of 256, then 3
// + 8). Indexes 0 and 256 still hold the same byte.
Bytes pattern(size_t length, uint8_t seed) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return data;
}

// The test body plays the client through sq_trans_stream calls while a lambda given to serve()
// plays the server with the helpers below. The two run side by side, so a script must take and
// answer the commands in the order the client sends them, or both ends wait for each other. What
// the script records is compared after served() has returned, when nothing writes to it any more.
class TransStreamTest : public tl_test::TransPairTest {
protected:
    void TearDown() override {
        if (stream_ != nullptr) {
            // Destroying an open stream asserts, and some tests leave theirs open, as do tests
            // that stop at a failed ASSERT. The flag is set by hand so that the stream can be
            // released without a close exchange, for which no server script may be running.
            stream_->closed = true;
            sq_trans_stream_destroy(stream_, nullptr);
        }
        // The connection has to go before the base class tears down the transaction pair it was
        // built on, and after the stream that was opened on it.
        drop_client();
        TransPairTest::TearDown();
    }

    // Takes the connection apart without a disconnect. The transaction is unhooked first because
    // it belongs to the pair of the base fixture, which goes on using it. The pointer ends as
    // null, so calling this again, as client() and TearDown both do, has no effect.
    void drop_client() {
        if (client_connection_ != nullptr) {
            client_connection_->transaction = nullptr;
            client_connection_->connected = 0;
            sq_server_features_destroy(client_connection_->features);  // a disconnect would free them
            client_connection_->features = nullptr;
            sq_client_destroy(client_connection_);
            client_connection_ = nullptr;
        }
    }

    // A client over the pair's client transaction: `channels` channels on both sides,
    // the features named in `features` (comma-separated), a store with 16-byte tags
    // (md5 signatures) and link compression `compression`.
    sq_client_t *client(uint32_t channels = 32, const std::string &features = "", int32_t compression = 0) {
        // A test that loops over cases calls this once a round, so the connection of the round
        // before is released here. The stream of that round must already be destroyed, and
        // reconnect(), where used, comes before this call, since the new connection is built on
        // the current client_.
        drop_client();
        // Both ends get the same count before the connection is created, as the tests for missing
        // channels rely on the limit being in place when the stream opens. Channels are numbered
        // from 0, so a count of 16 ends at channel 15.
        transact_set_channel_count(client_, channels);
        transact_set_channel_count(server_, channels);
        sq_settings *settings = sq_settings_create();
        rope_t *list = rope_create(features.c_str());
        sq_server_features_t *set = sq_server_features_create(nullptr, version_t{0}, list);
        rope_destroy(list);
        client_connection_ =
            sq_client_create_connected(nullptr, client_, nullptr, set, nullptr, compression, settings);
        // Has to be read before a test builds its tags: until client() has run the width is 0 and
        // pattern(tag_width_, ...) would give an empty tag.
        tag_width_ = sq_settings_get_tag_width(settings);
        return client_connection_;
    }

    // Opens an existing BLOB, which needs the tag but no store attributes or options. A buffering
    // of 0 reaches the server as "No" on channel 13. The call returns once the script has sent the
    // BLOB's length on channel 2, so a script must be running.
    errstack_t *open_read(const Bytes &tag, uint32_t buffering = 0) {
        return sq_trans_stream_open(client_connection_, SQ_TRANS_STREAM_OPEN_BLOB, SQ_TRANS_STREAM_READ_ONLY,
                                    nullptr, nullptr, buffering, tag.data(), nullptr, &stream_);
    }
    errstack_t *open_store(const sq_store_attributes_t *attributes = nullptr,
                           const sq_store_options_t *options = nullptr) {
        // Local defaults stand in for whatever the caller leaves out, so a test sets up only the
        // structure it is about. The tag argument is null because creating a BLOB with a tag
        // asserts. Unlike open_read this needs no answer from the server: two tests below open a
        // store with no script running.
        sq_store_attributes_t a;
        sq_store_attributes_init(&a);
        sq_store_options_t o;
        sq_store_options_init(&o);
        return sq_trans_stream_open(client_connection_, SQ_TRANS_STREAM_CREATE_BLOB, SQ_TRANS_STREAM_WRITE_ONLY,
                                    attributes != nullptr ? attributes : &a, options != nullptr ? options : &o, 1,
                                    nullptr, nullptr, &stream_);
    }

    // Server side: every byte the client ended `channel` with.
    Bytes ended(uint32_t channel) {
        // The wait comes first because take() returns what has arrived so far; only after the
        // channel's end is that the whole argument. It suits the channels that the open ends.
        // Channels 6 and 7 stay open for further commands and are read by count with next().
        tr_wait_channel_end(server_, channel);
        return take(channel);
    }
    // Does not wait. An empty result means that nothing is there at this moment, and the read is
    // then skipped.
    Bytes take(uint32_t channel) {
        Bytes bytes(transact_get_available(server_, channel));
        if (!bytes.empty())
            (void)transact_read_available(server_, channel, bytes.data(), bytes.size());
        return bytes;
    }
    // Blocks until exactly n bytes have come, which leaves the bytes of later commands on the
    // channel untouched. The checks are EXPECT and not ASSERT because the function returns a
    // value; after a failure the script goes on with whatever the buffer holds.
    Bytes next(uint32_t channel, size_t n) {
        Bytes bytes(n);
        bool complete = false;
        uint64_t count = 0;
        EXPECT_TRUE(ok(transact_read(server_, channel, bytes.data(), n, &complete, &count)));
        EXPECT_TRUE(complete);
        return bytes;
    }
    // Server side: one command byte and, for commands with one, its argument.
    uint8_t command() { return next(6, 1)[0]; }
    // Channel 7 carries the number that goes with a command, such as the length of a read or the
    // target of a seek. A script must take it exactly once for a command that has one, or the next
    // argument read is that of an earlier command.
    uint64_t argument() { return be64_of(next(7, 8)); }
    // Flushes but does not end the channel, so several replies can follow each other on it. An
    // empty vector writes nothing and still flushes, which is what the reply to a read of 0 bytes
    // comes to.
    void send(uint32_t channel, const Bytes &bytes) {
        if (!bytes.empty())
            tr_write(server_, channel, bytes.data(), bytes.size());
        tr_flush_channel(server_, channel);
    }
    // Server side: the error reply and the EOT.
    void reply_and_end(errstack_t *error = nullptr) {
        // A null error is written as the reply for success. The function owns the error handed to
        // it and destroys it after the write. The reply has to go out before the server's end of
        // transaction, as the client reads it to learn how the exchange ended.
        sq_trans_error_write(server_, error, 0, 1);
        if (error != nullptr)
            es_destroy(error);
        tr_end(server_);
    }
    // Server side: the client's EOT and the finish.
    void finish_server() {
        // The server finishes only after the client has ended its side too. Together with
        // reply_and_end() this brings both ends to the same next transaction, which some tests
        // check by comparing the transaction numbers.
        tr_wait_end(server_);
        tr_finish(server_);
    }

    sq_client_t *client_connection_ = nullptr;
    // Owned by the fixture while it is not null. A test that destroys the stream itself sets this
    // to null at once, so that TearDown does not destroy it a second time and the next round can
    // open another.
    sq_trans_stream_t *stream_ = nullptr;
    uint64_t tag_width_ = 0;
};

// The daemon's read path: open a 10,000-byte BLOB, seek to 4,096, read 1,000, close.
TEST_F(TransStreamTest, ReadExchangeByteForByte) {
    client();
    const Bytes tag = pattern(tag_width_, 40);
    const Bytes blob = pattern(10000, 3);
    Bytes name, mode, buffering, access, tag_seen;
    std::vector<uint8_t> commands;
    std::vector<uint64_t> arguments;
    // The script takes the five arguments of the open from their channels: function name on 0,
    // mode on 1, buffering on 13, access on 2 and tag on 5. The length goes back on channel 2,
    // which carried the access in the other direction.
    serve([&] {
        name = ended(0);
        mode = ended(1);
        buffering = ended(13);
        access = ended(2);
        tag_seen = ended(5);
        send(2, be64(blob.size()));
        // Command bytes and arguments travel on different channels, 6 and 7, so they are taken in
        // pairs here: seek with 4096, then read with 1000. The close that follows has no argument.
        commands.push_back(command());
        arguments.push_back(argument());
        commands.push_back(command());
        arguments.push_back(argument());
        send(3, Bytes(blob.begin() + 4096, blob.begin() + 5096));
        // The reply to a read has two parts, the bytes on channel 3 and their count on channel 2.
        send(2, be64(1000));
        commands.push_back(command());
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(tag)));
    EXPECT_EQ(sq_trans_stream_get_length(stream_), 10000u);
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 0u);
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 4096)));
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 4096)));  // unchanged: nothing sent
    // Larger than the read so that the count, not the size of the buffer, decides how much is
    // compared below.
    Bytes got(1500);
    uint64_t count = 0;
    ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream_, got.data(), 1000, &count)));
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 5096u);
    EXPECT_EQ(sq_trans_stream_get_length(stream_), 10000u);
    EXPECT_FALSE(sq_trans_stream_at_end(stream_));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(name, text_bytes("StreamBLOB"));
    EXPECT_EQ(mode, text_bytes("OpenBLOB"));
    EXPECT_EQ(buffering, text_bytes("No"));
    EXPECT_EQ(access, text_bytes("ReadOnly"));
    EXPECT_EQ(tag_seen, tag);
    // Command 3 is the seek, 1 the read and 5 the close. The second, unchanged set_offset would
    // show here as another 3.
    EXPECT_EQ(commands, (std::vector<uint8_t>{3, 1, 5}));
    EXPECT_EQ(arguments, (std::vector<uint64_t>{4096, 1000}));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 1000), Bytes(blob.begin() + 4096, blob.begin() + 5096));
    sq_trans_stream_destroy(stream_, nullptr);
    stream_ = nullptr;
    // The connection goes on: the next transaction number on both sides.
    EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));
}

// A read-only stream's seeks wait for the next command: only the last of several reaches
// the server, in front of the read (or of the close when no read follows), and a seek back
// to where the server stands still travels.
TEST_F(TransStreamTest, ReadOnlySeeksTravelWithTheNextCommand) {
    client();
    const Bytes tag = pattern(tag_width_, 41);
    const Bytes blob = pattern(10000, 4);
    std::vector<uint8_t> commands;
    std::vector<uint64_t> arguments;
    serve([&] {
        for (const uint32_t channel : {0u, 1u, 13u, 2u, 5u})
            (void)ended(channel);
        send(2, be64(blob.size()));
        for (int read = 0; read < 2; ++read) {
            commands.push_back(command());
            arguments.push_back(argument());
            commands.push_back(command());
            const uint64_t length = argument();
            arguments.push_back(length);
            // The seek target stands just before the length in the recorded arguments. In the
            // first round they are {7000, 500}, so at is 7000 and the reply is bytes 7000 to 7499.
            const uint64_t at = arguments[arguments.size() - 2];
            send(3, Bytes(blob.begin() + long(at), blob.begin() + long(at + length)));
            send(2, be64(length));
        }
        commands.push_back(command());
        arguments.push_back(argument());
        commands.push_back(command());
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(tag)));
    // This target is replaced by 7000 before a command goes out, so 100 must not appear among the
    // recorded arguments. The stream reports the new offset at once, although the server has not
    // heard of it yet.
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 100)));
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 7000)));
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 7000u);
    Bytes got(500);
    uint64_t count = 0;
    ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream_, got.data(), 500, &count)));
    EXPECT_EQ(count, 500u);
    EXPECT_EQ(got, Bytes(blob.begin() + 7000, blob.begin() + 7500));
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 20)));
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 7500)));  // where the server stands
    ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream_, got.data(), 300, &count)));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), Bytes(blob.begin() + 7500, blob.begin() + 7800));
    // No read follows, so this seek travels in front of the close and is the last 3 in the
    // expected commands.
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 9000)));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
    // In pairs: seek and read for 7000, seek and read for 7500, then seek and close. The seek to
    // 20 is missing, and the one to 7500 is there although the first read had left the server at
    // exactly that offset.
    EXPECT_EQ(commands, (std::vector<uint8_t>{3, 1, 3, 1, 3, 5}));
    EXPECT_EQ(arguments, (std::vector<uint64_t>{7000, 500, 7500, 300, 9000}));
    sq_trans_stream_destroy(stream_, nullptr);
    stream_ = nullptr;
}

// A reader that goes on where its last read of the same size ended has its next read
// on the wire before it takes the reply: the second of three 1,000-byte reads sends
// two, the third one; reads of nothing never send one. A seek drops the reply sent
// ahead (the server is sent back), a read of another size sends nothing ahead, and
// nothing is asked past the end: the last read takes the rest that was sent ahead for it.
TEST_F(TransStreamTest, SequentialReadsHaveTheNextReadOnTheWire) {
    client();
    const Bytes tag = pattern(tag_width_, 42);
    const Bytes blob = pattern(10000, 5);
    std::vector<uint8_t> commands;
    std::vector<uint64_t> arguments;
    // A small server that keeps its own position, so it can answer however many reads the client
    // chooses to send ahead. The commands it records then show how many that were, which the
    // results of the reads alone can't.
    serve([&] {
        for (const uint32_t channel : {0u, 1u, 13u, 2u, 5u})
            (void)ended(channel);
        send(2, be64(blob.size()));
        uint64_t at = 0;
        for (;;) {
            const uint8_t c = command();
            commands.push_back(c);
            if (c == 5)
                break;
            const uint64_t a = argument();
            arguments.push_back(a);
            // A seek moves the position and is not answered. Sending something for it would be
            // taken by the client as the reply to its next read.
            if (c == 3) {
                at = a;
                continue;
            }
            // Cuts a read at the end of the BLOB. The client is expected to do this itself for
            // what it sends ahead: the last argument recorded is 1000 and not 2500.
            const uint64_t n = std::min<uint64_t>(a, blob.size() - at);
            send(3, Bytes(blob.begin() + long(at), blob.begin() + long(at + n)));
            send(2, be64(n));
            at += n;
        }
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(tag)));
    Bytes got(2500);
    uint64_t count = 0;
    // Reads at the current offset of the stream; `offset` is where the test believes that to be
    // and serves to pick the expected bytes. A reply that belongs to another read therefore shows
    // as wrong data, not just as a wrong count.
    const auto read = [&](uint64_t offset, uint64_t length, uint64_t expected) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream_, got.data(), length, &count)));
        ASSERT_EQ(count, expected);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(count)),
                  Bytes(blob.begin() + long(offset), blob.begin() + long(offset + count)));
        EXPECT_EQ(sq_trans_stream_get_offset(stream_), offset + count);
    };
    read(0, 0, 0);  // reads of nothing send nothing ahead
    read(0, 0, 0);
    // The three reads of 1000 put four on the wire: the first sends its own, the second its own
    // and the next, the third finds its reply under way and sends the one after. The server then
    // stands at 4000 while the stream is at 3000.
    read(0, 1000, 1000);
    read(1000, 1000, 1000);
    read(2000, 1000, 1000);
    // The fourth reply, for bytes 3000 to 3999, is now of no use. The seek to 500 goes out in
    // front of the next read, and that read sends nothing ahead although it has the same size as
    // the one before the seek.
    ASSERT_TRUE(ok(sq_trans_stream_set_offset(stream_, 500)));
    read(500, 1000, 1000);
    // The size changes from 1000 to 2500, so this read sends just itself. The next one, of the
    // same size and starting at 4000 where this one ended, sends two.
    read(1500, 2500, 2500);
    read(4000, 2500, 2500);
    // Its own reply was sent ahead by the read before. What it sends ahead in turn starts at 9000,
    // where 1000 of the 10,000 bytes are left, so it asks for 1000.
    read(6500, 2500, 2500);
    read(9000, 2500, 1000);
    EXPECT_TRUE(sq_trans_stream_at_end(stream_));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(commands, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 5}));
    EXPECT_EQ(arguments, (std::vector<uint64_t>{0, 0, 1000, 1000, 1000, 1000, 500, 1000, 2500, 2500, 2500, 1000}));
}

// The rest of a BLOB and the close in one exchange: the server sees both commands
// before it answers either. Cases: the whole BLOB, a BLOB of nothing (the close
// alone), a server that sends less than the rest, and one that fails the read with
// its error and ends (the close behind the read is absorbed). Every case closes the
// stream and leaves the connection in step.
TEST_F(TransStreamTest, ReadToEndSendsTheCloseBehindTheRead) {
    enum Answer { WHOLE, SHORT, FAIL };
    // One round of the test: the length of the BLOB, how the server behaves, the commands the
    // script gets to see, and the expected error code with its message. A code of 0 stands for
    // success and goes with a null text.
    struct Case {
        size_t length;
        Answer answer;
        std::vector<uint8_t> commands;
        int32_t code;
        const char *text;
    };
    const std::vector<Case> cases{
        {3000, WHOLE, {1, 5}, 0, nullptr},
        {0, WHOLE, {5}, 0, nullptr},
        {3000, SHORT, {1, 5}, SQ_ERROR_CORRUPT, "The BLOB ended before its length was retrieved."},
        {3000, FAIL, {1}, SQ_ERROR_CORRUPT, "Server side read failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.answer));
        // Starts the round on a new transaction pair, so the case in which the server ends with
        // its error can't affect the next one. The connection is made after it, since it is built
        // on the pair's client end.
        reconnect();
        client();
        const Bytes tag = pattern(tag_width_, 5);
        const Bytes blob = pattern(c.length, 11);
        std::vector<uint8_t> commands;
        std::vector<uint64_t> arguments;
        serve([&] {
            (void)ended(5);
            send(2, be64(blob.size()));
            // For the BLOB of length 0 this is already the close, so the branch for a read is
            // passed over and the final reply follows at once. The client knows from the open that
            // there is nothing to read.
            commands.push_back(command());
            if (commands.back() == 1) {
                arguments.push_back(argument());
                if (c.answer == FAIL) {
                    reply_and_end(es_create(SQ_ERROR_CORRUPT, "Server side read failed."));
                    finish_server();
                    return 0;
                }
                commands.push_back(command());  // the close came without waiting
                // The short server sends 2999 of the 3000 bytes and gives 2999 as the count, so
                // the reply agrees with itself. The client can tell that something is wrong only
                // by comparing the count with the rest of the BLOB.
                const size_t sent = c.answer == SHORT ? blob.size() - 1 : blob.size();
                send(3, Bytes(blob.begin(), blob.begin() + static_cast<long>(sent)));
                send(2, be64(sent));
            }
            reply_and_end();
            finish_server();
            return 0;
        });
        ASSERT_TRUE(ok(open_read(tag)));
        // Ten bytes more than the BLOB holds. The argument check below expects c.length, so the
        // request must be for the 3000 bytes that are left and not for the 3010 that would fit.
        // The count starts at 99 so that a result of 0 has to come from the call.
        Bytes got(c.length + 10, 0xAA);
        uint64_t count = 99;
        errstack_t *error = sq_trans_stream_read_to_end(stream_, got.data(), got.size(), &count);
        if (c.code == 0) {
            ASSERT_TRUE(ok(error));
            EXPECT_EQ(count, c.length);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.length)), blob);
        } else {
            expect_error(error, c.code, {c.text});
        }
        EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
        EXPECT_EQ(served(), 0);
        // The failing server takes one command and ends, hence {1} for that case. In the other
        // cases with data the script waits for the close before it sends a byte, so a client that
        // held the close back until the reply came would hang here.
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(arguments, c.length != 0 ? std::vector<uint64_t>{c.length} : std::vector<uint64_t>{});
        sq_trans_stream_destroy(stream_, nullptr);
        stream_ = nullptr;
        EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));
    }
}

// Runs a whole store for several channel counts and feature sets. The open sends one argument to a
// channel, five writes follow, and the close collects the tag from channel 4 and, where the server
// has the feature, the statistics from channel 7. Which optional channels are used depends on both
// the feature and the channel count, and the script must wait for exactly those.
TEST_F(TransStreamTest, StoreExchangeByteForByteWithTagAndStatistics) {
    struct Case {
        uint32_t channels;
        std::string features;
        bool non_blocking_wanted;
        uint64_t statistics_bytes;  // 0: none sent
    };
    // The channel counts sit around the limits. With 16 channels the last is 15, so channel 16 is
    // left out; with 20 channel 16 is sent but 21 does not exist, even though the feature is
    // named. The last case has the feature and the channel without the wish for it, which is sent
    // as "No".
    const std::array<Case, 5> cases{{
        {32, "", false, 0},
        {20, "SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH", false, 0},  // no channel 21: not sent
        {16, "SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS", false, 24},
        {32, "SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH,SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS", true, 25},
        {32, "SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH", false, 0},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.features + " " + std::to_string(test.channels));
        reconnect();
        client(test.channels, test.features);
        const Bytes data = pattern(300000, 9);
        const Bytes tag = pattern(tag_width_, 77);
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        attributes.filter_data_type = SQ_STORE_FILTER_METADATA;
        // Wider than the two bytes that go on channel 4. The upper part is cut off and 0x2345 is
        // left, which the check below expects as 0x23, 0x45.
        attributes.shift_word = 0x12345;
        attributes.non_blocking_stitch = test.non_blocking_wanted;
        sq_store_options_t options;
        sq_store_options_init(&options);
        options.check_data = true;
        options.skip_deduplication = true;
        std::map<uint32_t, Bytes> seen;
        Bytes written;
        std::vector<uint8_t> commands;
        serve([&] {
            for (uint32_t channel : {0u, 1u, 13u, 2u, 3u, 9u, 10u, 11u, 4u})
                seen[channel] = ended(channel);
            // Waiting for a channel the client does not use would hold the script up, so this
            // condition and the next repeat the rule by which the client is expected to send
            // channels 16 and 21.
            if (test.channels > 16)
                seen[16] = ended(16);
            if (test.features.find("NON_BLOCKING") != std::string::npos && test.channels > 21)
                seen[21] = ended(21);
            // Takes writes until another command comes, which is then the close. The length is
            // read from channel 7 first and says how many bytes to take from channel 8, where the
            // data of successive writes follow each other without a separator.
            for (;;) {
                const uint8_t c = command();
                commands.push_back(c);
                if (c != 2)
                    break;
                const Bytes part = next(8, argument());
                written.insert(written.end(), part.begin(), part.end());
            }
            send(4, tag);
            if (test.statistics_bytes != 0) {
                // Three numbers of eight bytes, 300000, 1000 and 400, make up the 24 bytes. The
                // case with 25 adds one more byte, and the client has to read the three numbers
                // the same from either length.
                Bytes statistics = be64(300000);
                for (uint64_t v : {1000u, 400u})
                    for (uint8_t b : be64(v))
                        statistics.push_back(b);
                if (test.statistics_bytes > 24)
                    statistics.push_back(1);
                send(7, statistics);
            }
            reply_and_end();
            finish_server();
            return 0;
        });
        ASSERT_TRUE(ok(open_store(&attributes, &options)));
        // The stream remembers that both sides agreed: it is set when the attribute asks for it
        // and the server has the feature and the channel. NonBlockingStitchSendsNoReply shows what
        // depends on it.
        EXPECT_EQ(stream_->non_blocking_stitch, test.non_blocking_wanted);
        // 300000 bytes in steps of 70000 give four full writes and one of 20000. That accounts for
        // the five write commands expected below and makes the last write a short one.
        for (size_t at = 0; at < data.size(); at += 70000) {
            const size_t n = std::min<size_t>(70000, data.size() - at);
            ASSERT_TRUE(ok(sq_trans_stream_write_memory(stream_, data.data() + at, n)));
        }
        EXPECT_EQ(sq_trans_stream_get_offset(stream_), data.size());
        EXPECT_EQ(sq_trans_stream_get_length(stream_), data.size());
        Bytes got(tag_width_);
        ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, got.data())));
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(got, tag);
        EXPECT_EQ(written, data);
        EXPECT_EQ(commands, (std::vector<uint8_t>{2, 2, 2, 2, 2, 5}));
        EXPECT_EQ(seen[0], text_bytes("StreamBLOB"));
        EXPECT_EQ(seen[1], text_bytes("CreateBLOB"));
        EXPECT_EQ(seen[13], text_bytes("Yes"));
        EXPECT_EQ(seen[2], text_bytes("WriteOnly"));
        EXPECT_EQ(seen[3], text_bytes("CheckData"));
        EXPECT_EQ(seen[9], (Bytes{0, 0, 0, 3}));
        EXPECT_EQ(seen[10], text_bytes("No"));
        EXPECT_EQ(seen[11], text_bytes("Yes"));
        EXPECT_EQ(seen[4], (Bytes{0x23, 0x45}));
        EXPECT_EQ(seen.count(16), test.channels > 16 ? 1u : 0u);
        if (test.channels > 16) {
            EXPECT_EQ(seen[16], text_bytes("No"));
        }
        if (seen.count(21) != 0) {
            EXPECT_EQ(seen[21], text_bytes(test.non_blocking_wanted ? "Yes" : "No"));
        }
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        // The stream is closed by now, so this hands out what the close brought back and asks the
        // server nothing. Without the feature the close had nothing to keep and the call is
        // refused.
        errstack_t *error = sq_trans_stream_copy_operation_statistics(stream_, &statistics);
        if (test.statistics_bytes == 0) {
            expect_error(error, SQ_ERROR_UNSUPPORTED, {"Strathom feature is not supported."});
        } else {
            ASSERT_TRUE(ok(error));
            EXPECT_EQ(statistics.input_bytes, 300000u);
            EXPECT_EQ(statistics.unique_bytes_before_compression, 1000u);
            EXPECT_EQ(statistics.unique_bytes_after_compression, 400u);
        }
        sq_trans_stream_destroy(stream_, nullptr);
        stream_ = nullptr;
    }
}

// 16 channels is the largest count that is still refused. The refusal comes before a byte is
// written, so the caller gets an error and no stream, and the transaction can still be used, here
// to end it in the normal way.
TEST_F(TransStreamTest, SkipCompactionNeedsMoreThanSixteenChannels) {
    client(16);
    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    sq_store_options_t options;
    sq_store_options_init(&options);
    options.skip_compaction = true;
    expect_error(open_store(&attributes, &options), SQ_ERROR_UNSUPPORTED,
                 {"The server does not support the skip compaction request. Try upgrading the server."});
    EXPECT_EQ(stream_, nullptr);
    // Nothing went out: the server sees the client's EOT only.
    tr_end(client_);
    tr_wait_end(server_);
    EXPECT_EQ(transact_get_available(server_, 0), 0u);
}

// Three reads, the first and last with a bad reply. The first gets 101 bytes for 100 asked. The
// second must succeed, which needs the surplus removed and the server moved back to offset 0. The
// third is told 50 bytes but gets 40. In both failures the offset stays where it was and the
// stream can still be closed.
TEST_F(TransStreamTest, ReadRepliesThatBreakTheProtocolLeaveTheStreamOpen) {
    client();
    const Bytes tag = pattern(tag_width_, 1);
    const Bytes blob = pattern(500, 9);
    std::vector<uint8_t> commands;
    std::vector<uint64_t> arguments;
    serve([&] {
        (void)ended(5);
        send(2, be64(blob.size()));
        commands.push_back(command());
        arguments.push_back(argument());
        send(3, Bytes(blob.begin(), blob.begin() + 101));
        send(2, be64(101));  // more than asked
        for (int i = 0; i < 2; ++i) {  // the client puts the server back, then reads again
            commands.push_back(command());
            arguments.push_back(argument());
        }
        send(3, Bytes(blob.begin(), blob.begin() + 100));
        send(2, be64(100));
        commands.push_back(command());
        arguments.push_back(argument());
        send(3, Bytes(40, 7));
        // Ending the channel is what lets the client find out that 10 bytes are missing. With the
        // channel left open it would go on waiting for them.
        tr_end_channel(server_, 3);  // fewer bytes than the count
        send(2, be64(50));
        commands.push_back(command());
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(tag, 1)));
    Bytes got(200);
    uint64_t count = 9;
    expect_error(sq_trans_stream_read_memory(stream_, got.data(), 100, &count), SQ_ERROR_NETWORK,
                 {"Server sent too much data."});
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(sq_trans_stream_is_closed(stream_));
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 0u);
    // The surplus is gone: the next read gets the bytes at the stream's offset.
    ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream_, got.data(), 100, &count)));
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 100), Bytes(blob.begin(), blob.begin() + 100));
    // Of another size than the read before: nothing is sent ahead of it.
    expect_error(sq_trans_stream_read_memory(stream_, got.data(), 50, &count), SQ_ERROR_NETWORK,
                 {"Internal reference #B2F51D03.", "Error detected in the QNP protocol."});
    EXPECT_FALSE(sq_trans_stream_is_closed(stream_));
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 100u);
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(commands, (std::vector<uint8_t>{1, 3, 1, 1, 5}));
    // Lines up with the commands 3 and 1 in between: read 100, seek to 0, read 100 again, read 50.
    // The seek is the client's own doing, as the test never calls set_offset.
    EXPECT_EQ(arguments, (std::vector<uint64_t>{100, 0, 100, 50}));
}

// A store whose server ended the transaction with its error: the next command
// returns that error and closes the stream; a server that ended without a reply is
// "aborted".
TEST_F(TransStreamTest, ServerEndingTheTransactionClosesTheStream) {
    for (bool with_reply : {true, false}) {
        SCOPED_TRACE(with_reply);
        reconnect();
        client();
        // Holds the server back until the write has returned. Otherwise the server could end the
        // transaction while the write is still running, and the write might report the error that
        // the test expects from the next command.
        std::promise<void> written;
        serve([&] {
            (void)ended(4);
            (void)command();
            (void)next(8, argument());
            written.get_future().wait();  // the write has returned before the reply
            if (with_reply)
                reply_and_end(es_create(SQ_ERROR_CORRUPT, "Server side store failed."));
            else
                tr_end(server_);
            // The script returns without waiting for the client's end of transaction, since the
            // client sends its next command only after served(). The new pair made at the top of
            // the loop replaces this unfinished one.
            return 0;
        });
        ASSERT_TRUE(ok(open_store()));
        const Bytes data = pattern(1000, 2);
        ASSERT_TRUE(ok(sq_trans_stream_write_memory(stream_, data.data(), data.size())));
        written.set_value();
        EXPECT_EQ(served(), 0);  // the server has ended before the next command
        errstack_t *error = nullptr;
        // The end may not have been noticed by the client yet, so a few commands are allowed to
        // pass before one fails. The offset changes with i because a seek to the offset the stream
        // already has may send nothing. If all 100 succeed, error stays null and the check below
        // fails.
        for (int i = 0; i < 100 && error == nullptr; ++i)
            error = sq_trans_stream_set_offset(stream_, 10 + i);
        if (with_reply)
            expect_error(error, SQ_ERROR_CORRUPT, {"Server side store failed."});
        else
            expect_error(error, SQ_ERROR_NETWORK, {"The transaction was aborted by the server."});
        EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
        EXPECT_ASSERTION((void)sq_trans_stream_set_offset(stream_, 0), "Transaction stream already closed.");
        sq_trans_stream_destroy(stream_, nullptr);  // closed: the next round opens another
        stream_ = nullptr;
    }
}

// Cancelling sends the end command in place of the close and takes just the final reply: the
// script sends no tag. The stream counts as closed afterwards, and TearDown releases it.
TEST_F(TransStreamTest, EndAbandonsTheStore) {
    client();
    uint8_t seen = 0;
    serve([&] {
        (void)ended(4);
        seen = command();
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_store()));
    ASSERT_TRUE(ok(sq_trans_stream_cancel_store(stream_)));
    EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(seen, SQ_TRANS_STREAM_END);
}

// In each case the reply itself says success and one of the two results sent with the close has
// the wrong size. The close must report that, go through the end of the transaction all the same,
// which served() confirms, and keep no statistics.
TEST_F(TransStreamTest, CloseRefusesMalformedTagsAndStatistics) {
    struct Case {
        int tag_delta;  // bytes beyond the tag width
        size_t statistics_bytes;
        int32_t code;
        std::vector<std::string> tail;
    };
    // With 16-byte tags the first two cases send 15 and 17 bytes, so both too few and too many are
    // refused. The third has a good tag and 23 bytes of statistics, one short of the three
    // numbers.
    const std::array<Case, 3> cases{{
        {-1, 24, SQ_ERROR_NETWORK, {"Internal reference #A3EB5747.", "Error retrieving BLOB tag."}},
        {1, 24, SQ_ERROR_NETWORK, {"Internal reference #A3EB5747.", "Error retrieving BLOB tag."}},
        {0, 23, SQ_ERROR_BAD_NETWORK_ARGUMENT,
         {"Not all of the operation statistics have been supplied by the server."}},
    }};
    for (const Case &test : cases) {
        reconnect();
        client(32, "SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS");
        serve([&] {
            (void)ended(4);
            (void)command();
            // The width is unsigned and the delta may be -1. The sum wraps around in 64 bits and
            // comes out as 15, so the mixed signs do no harm here.
            send(4, Bytes(tag_width_ + test.tag_delta, 1));
            send(7, Bytes(test.statistics_bytes, 0));
            reply_and_end();
            finish_server();
            return 0;
        });
        ASSERT_TRUE(ok(open_store()));
        // Larger than the tag, so that even the 17 bytes of the second case would fit. The refusal
        // must come from the length of the reply and not from the room in the buffer.
        Bytes tag(32);
        expect_error(sq_trans_stream_finish(stream_, tag.data()), test.code, test.tail);
        EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
        EXPECT_EQ(served(), 0);
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        // In the first two cases the server did send 24 good bytes. They are refused here as well,
        // since a close that failed leaves no statistics behind.
        expect_error(sq_trans_stream_copy_operation_statistics(stream_, &statistics), SQ_ERROR_UNSUPPORTED,
                     {"Strathom feature is not supported."});
        sq_trans_stream_destroy(stream_, nullptr);
        stream_ = nullptr;
    }
}

// Command 8 carries count, type, offset and key and waits for the status; command 9
// turns "BusyBusy" and "NotFound" into errors and keeps the stream.
TEST_F(TransStreamTest, SharedMemoryCommandsCarryTheSegmentAndTheirStatus) {
    // Needs more than 16 channels, as the type of the segment travels on channel 19. The write
    // gets one status and the three releases one each, and the server reads the next command only
    // after it has answered the last.
    client(32);
    const std::string key = "/seg-a1B2c3";
    std::vector<Bytes> seen;
    serve([&] {
        (void)ended(4);
        EXPECT_EQ(command(), SQ_TRANS_STREAM_WRITE_SEGMENT);
        seen.push_back(next(7, 8));
        seen.push_back(next(19, 4));
        seen.push_back(next(12, 8));
        // The key is sent with its length in four bytes in front and no terminating zero: 11
        // characters here, so 15 bytes. Taking the exact number matters because the release
        // commands put their keys on the same channel.
        seen.push_back(next(8, 4 + key.size()));
        send(3, text_bytes("Complete"));
        for (const char *status : {"BusyBusy", "NotFound", "Complete"}) {
            EXPECT_EQ(command(), SQ_TRANS_STREAM_RELEASE_SEGMENT);
            seen.push_back(next(8, 4 + key.size()));
            send(3, text_bytes(status));
        }
        EXPECT_EQ(command(), SQ_TRANS_STREAM_CLOSE);
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_store()));
    ASSERT_TRUE(ok(sq_trans_stream_write_from_segment(stream_, key.c_str(), TL_SHARED_MEMORY_WINDOWS, 4096, 1000)));
    // The data went through the segment and not over the connection, yet offset and length move by
    // the 1000 bytes as they do for a plain write.
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 1000u);
    EXPECT_EQ(sq_trans_stream_get_length(stream_), 1000u);
    expect_error(sq_trans_stream_release_segment(stream_, key.c_str()), SQ_ERROR_BUSY,
                 {"The shared memory segment \"" + key + "\" is currently in use."});
    expect_error(sq_trans_stream_release_segment(stream_, key.c_str()), TL_ERROR_NOT_FOUND,
                 {"The shared memory segment \"" + key + "\" can not be found."});
    ASSERT_TRUE(ok(sq_trans_stream_release_segment(stream_, key.c_str())));
    EXPECT_FALSE(sq_trans_stream_is_closed(stream_));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
    // Four fields from the write, namely count, type, offset and key, and one key from each of the
    // three releases. Entries 3 to 6 are therefore keys and must all be equal.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(be64_of(seen[0]), 1000u);
    EXPECT_EQ(seen[1], (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(be64_of(seen[2]), 4096u);
    Bytes key_field{0, 0, 0, static_cast<uint8_t>(key.size())};
    key_field.insert(key_field.end(), key.begin(), key.end());
    for (size_t i = 3; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], key_field);
}

// A count above the bytes asked for is refused and the stream stays open at its offset.
TEST_F(TransStreamTest, ASegmentReadCountAboveTheRequestIsRefused) {
    client(32);
    serve([&] {
        (void)ended(5);
        send(2, be64(50));
        EXPECT_EQ(command(), SQ_TRANS_STREAM_READ_SEGMENT);
        EXPECT_EQ(argument(), 10u);
        (void)next(8, 4 + 9);
        // 20 lies within the BLOB's 50 bytes but above the 10 asked for, so the request is the
        // bound that refuses it. The close comes next, without a seek to put the server back.
        send(2, be64(20));
        EXPECT_EQ(command(), SQ_TRANS_STREAM_CLOSE);
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(pattern(tag_width_, 1))));
    uint64_t count = 99;
    expect_error(sq_trans_stream_read_to_segment(stream_, "/sABCDEF1", 2, 0, 10, &count), SQ_ERROR_NETWORK,
                 {"Server sent too much data."});
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 0u);
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
}

// Asynchronous requests against a scripted server: the reply words and records it
// sends are built here.
class TransStreamAsyncTest : public TransStreamTest {
protected:
    // Frees the requests that the test still owns, with the buffers that hang on them. A request
    // that was issued and not returned belongs to the stream and must have been taken off the list
    // with release(), or it would be destroyed twice.
    void TearDown() override {
        for (sq_retrieve_stream_request_t *request : requests_) {
            sq_stream_buffer_destroy(sq_retrieve_stream_request_get_buffer(request), nullptr);
            sq_retrieve_stream_request_destroy(request);
        }
        TransStreamTest::TearDown();
    }
    // A request of `length` bytes at `blob_offset` into a new memory buffer of
    // `buffer_length` bytes at `buffer_offset`; the test's until a wait returns it.
    sq_retrieve_stream_request_t *request(uint64_t blob_offset, uint64_t length, uint64_t buffer_length,
                                          uint64_t buffer_offset) {
        // The buffer is complete, with its offset set, before it is attached. The two offsets are
        // unrelated: buffer_offset is where the data goes in memory and blob_offset where it is
        // read from in the BLOB.
        sq_stream_buffer_t *buffer = nullptr;
        EXPECT_TRUE(ok(sq_stream_buffer_alloc_memory(buffer_length, &buffer)));
        EXPECT_TRUE(ok(sq_stream_buffer_set_offset(buffer, buffer_offset)));
        sq_retrieve_stream_request_t *made = sq_retrieve_stream_request_create();
        sq_retrieve_stream_request_set_buffer(made, buffer);
        sq_retrieve_stream_request_set_stream_offset(made, blob_offset);
        sq_retrieve_stream_request_set_request_length(made, length);
        requests_.push_back(made);
        return made;
    }
    // The request is the stream's (issued) or the caller's again (returned by a wait).
    void release(sq_retrieve_stream_request_t *request) { std::erase(requests_, request); }

    // Server side: the issue's records.
    std::vector<sq_trans_request_record_t> issued() {
        // Returns the records as the client encoded them. The caller has to clear each record when
        // done with it, as both scripts below do.
        EXPECT_EQ(command(), SQ_TRANS_STREAM_ISSUE);
        const Bytes count = next(20, 4);
        // The count comes in four bytes, most significant first, and just the last one is used.
        // That is enough for up to 255 requests; the tests here issue one or two.
        std::vector<sq_trans_request_record_t> records(count[3]);
        for (sq_trans_request_record_t &record : records)
            EXPECT_TRUE(ok(sq_trans_request_record_read(server_, 20, &record)));
        return records;
    }
    // The four-byte form of be64, used for the number of accepted requests at the head of the
    // reply to an issue.
    static Bytes be32(uint32_t value) {
        return Bytes{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    }
    // Sent wherever a reply has room for an error and there is none: two four-byte numbers, 4 and
    // 0. It follows the tokens in the reply to an issue and stands in front of the record in the
    // reply to a wait.
    static Bytes no_error() { return Bytes{0, 0, 0, 4, 0, 0, 0, 0}; }
    static Bytes record_bytes(const sq_trans_request_record_t &record) {
        std::string bytes;
        sq_trans_request_record_encode(&record, &bytes);
        return Bytes(bytes.begin(), bytes.end());
    }
    // Puts the parts of one reply together so that they go out in a single send() and in the order
    // given.
    static Bytes join(std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    std::vector<sq_retrieve_stream_request_t *> requests_;
};

// Two requests are issued and the server answers that it accepted none, with no error to say why.
// The client can't tell what became of the requests, so it makes up an error of its own and ends
// the transaction with the end command.
TEST_F(TransStreamAsyncTest, AnIssueAnsweredWithNoResultAndNoErrorEndsTheStream) {
    client(32, "SQ_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE");
    uint8_t ended_with = 0;
    serve([&] {
        (void)ended(5);
        send(2, be64(100000));
        for (sq_trans_request_record_t &record : issued())
            sq_trans_request_record_clear(&record);
        send(8, join({be32(0), no_error()}));
        ended_with = command();
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(pattern(tag_width_, 2))));
    // These stay on the fixture's list, without release(): the issue fails, no token is assigned
    // and nothing is outstanding, so they are still the test's to free.
    sq_retrieve_stream_request_t *const asked[] = {request(0, 100, 4096, 0), request(100, 100, 4096, 0)};
    expect_error(sq_trans_stream_issue(stream_, asked, 2), SQ_ERROR_INTERNAL, {"Error expected, none received."});
    EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
    EXPECT_EQ(ended_with, SQ_TRANS_STREAM_END);
    EXPECT_EQ(sq_retrieve_stream_request_get_token(asked[0]), 0u);
    EXPECT_EQ(sq_trans_stream_outstanding(stream_), 0u);
    EXPECT_EQ(served(), 0);
}

// The result of a request whose buffer starts at 4096 is taken into the buffer there;
// a result naming a token never issued is refused and its data dropped, so the next
// result reads right.
TEST_F(TransStreamAsyncTest, AResultIntoABufferAtOffset4096IsTakenAndAnUnknownTokenIsDropped) {
    client(32, "SQ_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE");
    const Bytes data = pattern(1000, 9);
    serve([&] {
        (void)ended(5);
        send(2, be64(100000));
        std::vector<sq_trans_request_record_t> records = issued();
        // Accepts one request and gives it the token 5. The client finds the request by this
        // number when a result comes in.
        send(8, join({be32(1), be64(5), no_error()}));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(command(), SQ_TRANS_STREAM_WAIT);
            (void)next(20, 4);
            // A result repeats the fields of the record that was issued and adds the token and the
            // length of the data. The bytes themselves follow on channel 3. The first round names
            // 0x63, which no issue handed out, and the second the real token.
            sq_trans_request_record_t result;
            result.buffer_type = records[0].buffer_type;
            result.buffer_length = records[0].buffer_length;
            result.buffer_offset = records[0].buffer_offset;
            result.blob_offset = records[0].blob_offset;
            result.length = records[0].length;
            result.token = i == 0 ? 0x63 : 5;
            result.data_length = data.size();
            send(8, join({no_error(), record_bytes(result)}));
            send(3, data);
        }
        // Not before this point, as both results are filled from this record.
        sq_trans_request_record_clear(&records[0]);
        EXPECT_EQ(command(), SQ_TRANS_STREAM_CLOSE);
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_read(pattern(tag_width_, 3))));
    sq_retrieve_stream_request_t *const asked[] = {request(2000, 1000, 8192, 4096)};
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream_, asked, 1)));
    // The issue succeeded, so the request now belongs to the stream until a wait returns it. Left
    // on the list it would be freed by TearDown while the stream still had it.
    release(asked[0]);
    EXPECT_EQ(sq_retrieve_stream_request_get_token(asked[0]), 5u);
    EXPECT_EQ(sq_trans_stream_outstanding(stream_), 1u);
    sq_retrieve_stream_request_t *done = nullptr;
    expect_error(sq_trans_stream_wait(stream_, -1, nullptr, &done), SQ_ERROR_INVALID_ARGUMENT,
                 {"Request token 0x63 is invalid."});
    // The refused result hands out no request, and the real one stays outstanding, so the same
    // wait can simply be repeated.
    EXPECT_EQ(done, nullptr);
    ASSERT_TRUE(ok(sq_trans_stream_wait(stream_, -1, nullptr, &done)));
    ASSERT_EQ(done, asked[0]);
    // The wait gave the request back, which makes the test its owner again; from here TearDown
    // frees it together with its buffer.
    requests_.push_back(done);
    EXPECT_EQ(sq_retrieve_stream_request_get_length(done), data.size());
    sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(done);
    void *address = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
    // The address got from the buffer is compared as it is, without adding 4096.
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(address), static_cast<uint8_t *>(address) + data.size()), data);
    EXPECT_EQ(sq_trans_stream_outstanding(stream_), 0u);
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
}

// Store from tag, tag without closing and operation statistics in the middle of a
// store: the arguments on their channels, the replies taken, offset and length moved.
TEST_F(TransStreamTest, StoreFromTagTagAndStatisticsExchange) {
    // Three commands that leave the stream open, followed by the close: 10 stores a range of
    // another BLOB, 11 asks for the tag so far and 12 for the statistics. The close then brings
    // tag and statistics once more, so the script sends both a second time on the same channels.
    client(32, "SQ_SERVER_FEATURES_TAG_AND_FINISH,SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS");
    const Bytes source = pattern(tag_width_, 60);
    const Bytes tag = pattern(tag_width_, 80);
    Bytes accept, source_seen;
    uint64_t offset_seen = 0, length_seen = 0;
    std::vector<uint8_t> commands;
    Bytes statistics;
    for (uint64_t value : {1000u, 300u, 200u}) {
        const Bytes bytes = be64(value);
        statistics.insert(statistics.end(), bytes.begin(), bytes.end());
    }
    serve([&] {
        (void)ended(4);
        commands.push_back(command());
        // The channels of this command stay open, so the script must know how many bytes to take.
        // The test passes true, which travels as the three bytes of "Yes"; the test below passes
        // false and takes two for "No".
        accept = next(14, 3);
        source_seen = next(15, tag_width_);
        offset_seen = be64_of(next(18, 8));
        length_seen = be64_of(next(17, 8));
        // The answer to a store from a tag has two parts: the number of bytes stored on channel 5,
        // and on channel 6 whether the data was found corrupt. Corrupt data is reported through
        // the flag, and the call itself still succeeds.
        send(5, be64(300));
        send(6, text_bytes("Yes"));
        commands.push_back(command());
        send(4, tag);
        commands.push_back(command());
        send(7, statistics);
        commands.push_back(command());
        send(4, tag);
        send(7, statistics);
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_store()));
    uint64_t stored = 0;
    bool corrupt = false;
    ASSERT_TRUE(ok(sq_trans_stream_write_from_tag(stream_, source.data(), true, 4096, 300, &stored, &corrupt)));
    EXPECT_EQ(stored, 300u);
    EXPECT_TRUE(corrupt);
    // The stream moves by the 300 bytes stored. The 4096 in the call is the position in the source
    // BLOB and has no bearing on the offset of the stream.
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 300u);
    EXPECT_EQ(sq_trans_stream_get_length(stream_), 300u);
    Bytes got(tag_width_);
    ASSERT_TRUE(ok(sq_trans_stream_tag(stream_, got.data())));
    EXPECT_EQ(got, tag);
    sq_operation_statistics_t record;
    sq_operation_statistics_init(&record);
    ASSERT_TRUE(ok(sq_trans_stream_copy_operation_statistics(stream_, &record)));
    EXPECT_EQ(record.input_bytes, 1000u);
    EXPECT_EQ(record.unique_bytes_before_compression, 300u);
    EXPECT_EQ(record.unique_bytes_after_compression, 200u);
    EXPECT_EQ(record.valid, 1u);
    Bytes final_tag(tag_width_);
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, final_tag.data())));
    EXPECT_EQ(final_tag, tag);
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(commands, (std::vector<uint8_t>{10, 11, 12, 5}));
    EXPECT_EQ(accept, text_bytes("Yes"));
    EXPECT_EQ(source_seen, source);
    EXPECT_EQ(offset_seen, 4096u);
    EXPECT_EQ(length_seen, 300u);
}

// With non-blocking stitch on both sides a non-empty range is not answered and counts
// whole; an empty one still waits for its answer.
TEST_F(TransStreamTest, NonBlockingStitchSendsNoReply) {
    // The feature, the attribute and channel 21 all have to be there for this mode; the "Yes"
    // recorded from that channel confirms that the client asked for it.
    client(32, "SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH");
    const Bytes source = pattern(tag_width_, 61);
    Bytes wanted;
    std::vector<uint64_t> lengths;
    serve([&] {
        wanted = ended(21);
        (void)ended(4);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(command(), SQ_TRANS_STREAM_STORE_FROM_TAG);
            (void)next(14, 2);
            (void)next(15, tag_width_);
            (void)next(18, 8);
            lengths.push_back(be64_of(next(17, 8)));
            // Answers the empty range and stays silent for the 500 bytes. A client that waited for
            // a reply to the second would hang, and one that did not wait for the first would
            // leave its answer unread on the channels.
            if (lengths.back() == 0) {
                send(5, be64(0));
                send(6, text_bytes("No"));
            }
        }
        EXPECT_EQ(command(), SQ_TRANS_STREAM_CLOSE);
        reply_and_end();
        finish_server();
        return 0;
    });
    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    attributes.non_blocking_stitch = true;
    ASSERT_TRUE(ok(open_store(&attributes)));
    // Values that neither call should leave standing, so that the 0 and false checked below must
    // have been written by the call.
    uint64_t stored = 9;
    bool corrupt = true;
    ASSERT_TRUE(ok(sq_trans_stream_write_from_tag(stream_, source.data(), false, 0, 0, &stored, &corrupt)));
    EXPECT_EQ(stored, 0u);
    EXPECT_FALSE(corrupt);
    // With no answer to go by, the full 500 bytes are reported as stored and the length of the
    // stream grows by as much.
    ASSERT_TRUE(ok(sq_trans_stream_write_from_tag(stream_, source.data(), false, 10, 500, &stored, &corrupt)));
    EXPECT_EQ(stored, 500u);
    EXPECT_EQ(sq_trans_stream_get_length(stream_), 500u);
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream_, nullptr)));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(wanted, text_bytes("Yes"));
    EXPECT_EQ(lengths, (std::vector<uint64_t>{0, 500}));
}

// Replies that break the protocol: statistics cut short, a tag that never comes;
// the stream stays open for the close.
TEST_F(TransStreamTest, ShortStatisticsAndMissingTagLeaveTheStreamOpen) {
    client(32, "SQ_SERVER_FEATURES_TAG_AND_FINISH,SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS");
    serve([&] {
        (void)ended(4);
        EXPECT_EQ(command(), SQ_TRANS_STREAM_STATISTICS);
        // Two of the three numbers, 16 bytes where 24 are due. The end of the channel that follows
        // tells the client that the third won't come, so it fails instead of waiting.
        send(7, Bytes(16, 0));
        tr_end_channel(server_, 7);
        EXPECT_EQ(command(), SQ_TRANS_STREAM_GET_TAG);
        // Three bytes of a 16-byte tag, again followed by the end of the channel. The failure
        // leaves the stream open, as the statistics did, and the close command must still reach
        // the script.
        send(4, Bytes(3, 1));
        tr_end_channel(server_, 4);
        EXPECT_EQ(command(), SQ_TRANS_STREAM_CLOSE);
        reply_and_end();
        finish_server();
        return 0;
    });
    ASSERT_TRUE(ok(open_store()));
    sq_operation_statistics_t record;
    sq_operation_statistics_init(&record);
    expect_error(sq_trans_stream_copy_operation_statistics(stream_, &record), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Not all of the operation statistics have been supplied by the server."});
    EXPECT_FALSE(sq_trans_stream_is_closed(stream_));
    Bytes tag(tag_width_);
    expect_error(sq_trans_stream_tag(stream_, tag.data()), SQ_ERROR_NETWORK,
                 {"Internal reference #B7E9A711.", "Error retrieving BLOB tag."});
    EXPECT_FALSE(sq_trans_stream_is_closed(stream_));
    // The statistics channel has ended: the close cannot get them either.
    expect_error(sq_trans_stream_finish(stream_, nullptr), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Not all of the operation statistics have been supplied by the server."});
    EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
    EXPECT_EQ(served(), 0);
}

// Fewer channels than the command needs: refused before anything is sent.
TEST_F(TransStreamTest, StoreFromTagNeedsItsChannels) {
    // The command uses channels up to 18, and with 16 the last one is 15. No script runs in this
    // test, so a client that sent the command and waited for an answer would hang.
    client(16);
    ASSERT_TRUE(ok(open_store()));
    const Bytes source = pattern(tag_width_, 62);
    uint64_t stored = 9;
    bool corrupt = true;
    expect_error(sq_trans_stream_write_from_tag(stream_, source.data(), false, 0, 10, &stored, &corrupt),
                 SQ_ERROR_UNSUPPORTED, {"The server does not support storing from a tag."});
    // Both outputs started with other values. They are cleared even though the call is refused,
    // and a caller may read them after an error.
    EXPECT_EQ(stored, 0u);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 0u);
}

TEST_F(TransStreamTest, TagWithoutCloseNeedsTheServerFeature) {
    // A connection without features. Both calls are refused by the client alone while the stream
    // is open; again there is no script that could answer.
    client();
    ASSERT_TRUE(ok(open_store()));
    Bytes tag(16);
    expect_error(sq_trans_stream_tag(stream_, tag.data()), SQ_ERROR_UNSUPPORTED,
                 {"The server does not support access to the tag without closing the stream."});
    // On an open stream the statistics would have to be asked for, so the refusal names the
    // server. The closed streams in the tests above get a different message for the same call.
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    expect_error(sq_trans_stream_copy_operation_statistics(stream_, &statistics), SQ_ERROR_UNSUPPORTED,
                 {"The server does not support access to the operation statistics."});
}

TEST_F(TransStreamTest, BrokenPreconditionsAssert) {
    // Misuse by the caller ends in an assertion and not in a returned error. The message is
    // checked as well, so that a call can't pass by failing on some other condition.
    client();
    const Bytes tag(16, 1);
    // The failing opens get a pointer of their own, which leaves stream_ null for the open that
    // succeeds further down.
    sq_trans_stream_t *none = nullptr;
    EXPECT_ASSERTION((void)sq_trans_stream_open(client_connection_, SQ_TRANS_STREAM_CREATE_BLOB,
                                                SQ_TRANS_STREAM_WRITE_ONLY, nullptr, nullptr, 1, tag.data(),
                                                nullptr, &none),
                     "Stream mode and BLOB tag are incompatible.");
    EXPECT_ASSERTION((void)sq_trans_stream_open(client_connection_, SQ_TRANS_STREAM_CREATE_BLOB,
                                                SQ_TRANS_STREAM_READ_ONLY, nullptr, nullptr, 1, nullptr, nullptr,
                                                &none),
                     "Illegal mode/access pair.");
    // 2 is neither of the two modes and is refused whatever the access is.
    EXPECT_ASSERTION((void)sq_trans_stream_open(client_connection_, 2, 0, nullptr, nullptr, 1, nullptr, nullptr,
                                                &none),
                     "Unknown mode.");
    ASSERT_TRUE(ok(open_store()));
    uint64_t count = 0;
    Bytes buffer(8);
    EXPECT_ASSERTION((void)sq_trans_stream_read_memory(stream_, buffer.data(), 8, &count), "Write only access.");
    // The assertion has to come before anything is released, because TearDown marks this same
    // stream as closed and then destroys it.
    EXPECT_ASSERTION(sq_trans_stream_destroy(stream_, nullptr), "Transaction stream is still open.");
}

}  // namespace

}  // namespace sq_trans_stream_test
