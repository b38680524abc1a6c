// The client/server connection over real loopback sockets, against a scripted peer.
#include "net/clientsv.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/miscsys.h"
#include "files/i_stream.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "net/tl_net_addr.h"
#include "net/tl_socket.h"
#include "net_test_support.h"
#include "net_peer.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace clientsv_test {

using tl_test::entries;
using tl_test::expect_error;
using tl_test::NetPeer;
using tl_test::ok;

namespace {

// Pairs a real connection with a scripted peer on loopback. A test that destroys the connection
// itself must set connection_ to null, or TearDown would destroy it a second time.
class ClientsvTest : public ::testing::Test {
protected:
    // Connection calls return failures as error stacks, so that package has to be up first. It is
    // set up once per process, hence the check.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
    void TearDown() override {
        if (connection_ != nullptr) {
            // Closing can itself return an error stack, which then belongs to the caller and has
            // to be destroyed.
            errstack_t *error = cs_destroy(connection_);
            if (error != nullptr)
                es_destroy(error);
        }
    }
    // The time-out also bounds writes: the stalled write test passes 200 ms to see one expire,
    // while the ten-second default stays out of the way of the others.
    void open(uint64_t timeout_ms = 10000) { ASSERT_TRUE(peer_.open_client(&connection_, timeout_ms)); }
    // The rope belongs to the caller, so its text is copied out before it is destroyed.
    std::string peer_text() {
        rope_t *text = cs_get_peer_text(connection_);
        std::string out = rope_get_string(text);
        rope_destroy(text);
        return out;
    }

    NetPeer peer_;
    cs_t *connection_ = nullptr;
};

TEST_F(ClientsvTest, ConnectKnowsBothEnds) {
    open();
    EXPECT_EQ(cs_get_peer_port(connection_), peer_.port());
    // The system picks the client's local port, so the test can only ask that it is not 0.
    EXPECT_NE(cs_get_local_port(connection_), 0);
    EXPECT_EQ(peer_text(), "127.0.0.1:" + std::to_string(peer_.port()));
    EXPECT_EQ(cs_get_id(connection_), 0u);
    cs_set_id(connection_, 77);
    EXPECT_EQ(cs_get_id(connection_), 77u);
    EXPECT_FALSE(cs_is_secure(connection_));
}

TEST_F(ClientsvTest, AcceptKnowsBothEnds) {
    ASSERT_TRUE(peer_.open_server(&connection_));
    // The roles are swapped here: the port the peer connected to is the connection's local end,
    // and the peer's own port is the remote one.
    EXPECT_EQ(cs_get_local_port(connection_), peer_.port());
    EXPECT_EQ(cs_get_peer_port(connection_), peer_.local_port());
    EXPECT_EQ(peer_text(), "127.0.0.1:" + std::to_string(peer_.local_port()));
    ASSERT_TRUE(peer_.write(std::string("ping")));
    char buffer[4];
    EXPECT_EQ(cs_read(connection_, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST_F(ClientsvTest, ConnectFailureIsReturned) {
    uint16_t port = 0;
    // Listening first yields a port number that was free a moment ago; after the close, a connect
    // to it is refused.
    tl_socket_t *probe = tl_test::listen_loopback(&port);
    tl_socket_close(probe);  // nobody listens on the port any more
    cs_t *connection = nullptr;
    errstack_t *error = cs_connect("127.0.0.1", port, 2000, nullptr, nullptr, &connection);
    ASSERT_NE(error, nullptr);
    // On failure the out parameter stays null, so the error stack is the only thing to clean up.
    EXPECT_EQ(connection, nullptr);
    es_destroy(error);
}

TEST_F(ClientsvTest, PeerTextOfAnIpv6PeerIsBracketed) {
    open();
    tl_net_addr_t *v6 = nullptr;
    ASSERT_TRUE(ok(tl_net_addr_resolve("::1", TL_NET_FAMILY_IPV6, false, &v6)));
    // The connection owns its peer address: the old one is destroyed before it is replaced, and
    // the new one is left for the connection to destroy. The socket itself stays on IPv4. The port
    // in the text comes from elsewhere, as the new address was resolved without one.
    tl_net_addr_destroy(connection_->peer_address);
    connection_->peer_address = v6;
    EXPECT_EQ(peer_text(), "[::1]:" + std::to_string(peer_.port()));
}

TEST_F(ClientsvTest, ZeroAndNegativeLengths) {
    open();
    char byte = 0;
    // A read of no bytes succeeds without touching the socket, whereas a write of no bytes
    // asserts.
    EXPECT_EQ(cs_read(connection_, &byte, 0), 0);
    EXPECT_EQ(cs_get_bytes_read(connection_), 0u);
    EXPECT_ASSERTION(cs_read(connection_, &byte, -1), "Length is negative.");
    EXPECT_ASSERTION(cs_write(connection_, &byte, -1), "Length is negative.");
    EXPECT_ASSERTION(cs_write(connection_, &byte, 0), "Length is non-positive");
    EXPECT_ASSERTION(cs_write(connection_, nullptr, 1), "Address is NULL.");
}

TEST_F(ClientsvTest, SmallReadsShareOneReceive) {
    open();
    ASSERT_TRUE(peer_.write(std::string("abcdefgh")));
    char first[3], second[5];
    ASSERT_EQ(cs_read(connection_, first, 3), 3);
    // The one receive took all 8 bytes into the read buffer.
    EXPECT_EQ(cs_get_bytes_read(connection_), 8u);
    // Five of the eight bytes still sit in the read buffer, and a poll counts those as readable.
    EXPECT_EQ(cs_poll(connection_), 1);
    ASSERT_EQ(cs_read(connection_, second, 5), 5);
    // The count covers bytes received from the socket, not bytes handed to the caller, so a read
    // served from the buffer leaves it at 8.
    EXPECT_EQ(cs_get_bytes_read(connection_), 8u);
    EXPECT_EQ(std::string(first, 3) + std::string(second, 5), "abcdefgh");
    EXPECT_EQ(cs_poll(connection_), 0);
}

TEST_F(ClientsvTest, LargeReadsAndWritesArriveWhole) {
    open();
    std::vector<uint8_t> outgoing(300000), incoming(300000);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, index
    // 256 gives 1792 + 1, which is 1 as a byte. A lost or shifted block therefore shows up in the
    // comparison.
    for (size_t i = 0; i < outgoing.size(); ++i)
        outgoing[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // Writing runs on its own thread because 300000 bytes may not fit the socket buffers; on one
    // thread the write could wait for a read that never starts.
    std::thread writer([&] { EXPECT_TRUE(peer_.write(outgoing)); });
    // A short read leaves bytes in the buffer, then a large one mixes buffer and socket.
    ASSERT_EQ(cs_read(connection_, incoming.data(), 10), 10);
    ASSERT_EQ(cs_read(connection_, incoming.data() + 10, 299990), 299990);
    writer.join();
    EXPECT_EQ(incoming, outgoing);
    EXPECT_EQ(cs_get_bytes_read(connection_), 300000u);

    std::thread reader([&] { EXPECT_EQ(peer_.read(300000), outgoing); });
    EXPECT_TRUE(cs_write(connection_, outgoing.data(), 300000));
    reader.join();
    EXPECT_EQ(cs_get_bytes_written(connection_), 300000u);
    EXPECT_EQ(cs_get_write_error(connection_), nullptr);
}

TEST_F(ClientsvTest, PiecesArriveJoinedAcrossShortWrites) {
    open();
    // Pieces far beyond the socket buffers: each gathered send stops somewhere inside
    // one piece, and the next goes on from there.
    std::vector<std::vector<uint8_t>> parts = {std::vector<uint8_t>(20), {}, std::vector<uint8_t>(3000000),
                                               std::vector<uint8_t>(1), std::vector<uint8_t>(2500000)};
    std::vector<uint8_t> joined;
    // The pieces only point into parts, so parts must not change or go away until the write has
    // returned.
    std::vector<plat_socket_piece_t> pieces;
    for (size_t p = 0; p < parts.size(); ++p) {
        for (size_t i = 0; i < parts[p].size(); ++i)
            parts[p][i] = static_cast<uint8_t>(i * 31 + p * 7 + i / 509);
        joined.insert(joined.end(), parts[p].begin(), parts[p].end());
        // An empty part is passed as a null address with length 0, which a gathered write has to
        // accept and step over.
        pieces.push_back({parts[p].empty() ? nullptr : parts[p].data(), parts[p].size()});
    }
    // The peer must read while the write runs: the parts add up to 5500021 bytes, and the write
    // cannot finish until most of them have been taken.
    std::thread reader([&] { EXPECT_EQ(peer_.read(joined.size()), joined); });
    EXPECT_TRUE(cs_write_pieces(connection_, pieces.data(), static_cast<uint32_t>(pieces.size())));
    reader.join();
    EXPECT_EQ(cs_get_bytes_written(connection_), joined.size());
    EXPECT_EQ(cs_get_write_error(connection_), nullptr);
}

TEST_F(ClientsvTest, HeldWritesLeaveTogetherAtTheLastRelease) {
    open();
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "ab", 2));
    // The empty piece between the two others adds nothing, so the two holds gather "ab", "cd", "e"
    // and "f", six bytes in all.
    const plat_socket_piece_t pieces[] = {{"cd", 2}, {nullptr, 0}, {"e", 1}};
    ASSERT_TRUE(cs_write_pieces(connection_, pieces, 3));
    // Holds nest: this second one needs its own release, and only the release that matches the
    // first hold sends anything.
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "f", 1));
    EXPECT_TRUE(cs_release_output(connection_));
    // Nothing has left while a hold remains.
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
    // Polling does not wait for the peer, so it has no cause to send what is held.
    EXPECT_EQ(cs_poll(connection_), 0);
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
    EXPECT_TRUE(cs_release_output(connection_));
    EXPECT_EQ(cs_get_bytes_written(connection_), 6u);
    EXPECT_EQ(peer_.read(6), std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f'}));
    // Unheld writes go out at once again.
    ASSERT_TRUE(cs_write(connection_, "g", 1));
    EXPECT_EQ(cs_get_bytes_written(connection_), 7u);
    // Both holds have been released, so one more release has no partner and asserts.
    EXPECT_ASSERTION((void)cs_release_output(connection_), "Output not held.");
}

// Sending what is held keeps the hold: later writes gather again until the release.
TEST_F(ClientsvTest, SendingTheHeldOutputKeepsTheHold) {
    open();
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "ab", 2));
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
    EXPECT_TRUE(cs_send_held_output(connection_));
    EXPECT_EQ(cs_get_bytes_written(connection_), 2u);
    EXPECT_EQ(peer_.read(2), std::vector<uint8_t>({'a', 'b'}));
    EXPECT_TRUE(cs_send_held_output(connection_));  // nothing held: nothing sent
    ASSERT_TRUE(cs_write(connection_, "cd", 2));
    // Still 2: the hold outlived the send, so "cd" waits for the release that brings the count to
    // 4.
    EXPECT_EQ(cs_get_bytes_written(connection_), 2u);
    EXPECT_TRUE(cs_release_output(connection_));
    EXPECT_EQ(cs_get_bytes_written(connection_), 4u);
    EXPECT_EQ(peer_.read(2), std::vector<uint8_t>({'c', 'd'}));
    // Without a hold there is nothing to send.
    EXPECT_TRUE(cs_send_held_output(connection_));
    EXPECT_EQ(cs_get_bytes_written(connection_), 4u);
}

// A read whose bytes already arrived (taken at once) and a read that must wait for
// them give the same bytes, in order.
TEST_F(ClientsvTest, ReadsGetTheSameBytesWhetherTheyArrivedOrNot) {
    open();
    ASSERT_TRUE(peer_.write(std::string("early")));
    char got[5];
    ASSERT_EQ(cs_read(connection_, got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "early");
    std::thread peer([&] {
        // The peer answers only after it has read the request, so "later" cannot be there before
        // the client has written "ask".
        EXPECT_EQ(peer_.read(3), std::vector<uint8_t>({'a', 's', 'k'}));
        EXPECT_TRUE(peer_.write(std::string("later")));
    });
    ASSERT_TRUE(cs_write(connection_, "ask", 3));
    ASSERT_EQ(cs_read(connection_, got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "later");
    peer.join();
    EXPECT_EQ(cs_get_bytes_read(connection_), 10u);
    EXPECT_EQ(cs_get_bytes_written(connection_), 3u);
}

// A carried release leaves the gathered bytes for the next send: the next write takes
// them along (before its own bytes), a read that must wait sends them first, and the
// close sends what is still carried.
TEST_F(ClientsvTest, CarriedOutputLeavesWithTheNextSend) {
    open();
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "end", 3));
    cs_release_output_carried(connection_);
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
    EXPECT_EQ(cs_poll(connection_), 0);  // a poll does not wait: nothing leaves
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
    // No hold is active, so this write goes out at once and takes the carried bytes in front: 3 +
    // 4 = 7.
    ASSERT_TRUE(cs_write(connection_, "next", 4));
    EXPECT_EQ(cs_get_bytes_written(connection_), 7u);
    EXPECT_EQ(peer_.read(7), std::vector<uint8_t>({'e', 'n', 'd', 'n', 'e', 'x', 't'}));
    // The carried release above already ended the hold, so a second one asserts although its bytes
    // were sent only later.
    EXPECT_ASSERTION(cs_release_output_carried(connection_), "Output not held.");
    // Carried, then held again: the carried bytes lead the held ones.
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "a", 1));
    cs_release_output_carried(connection_);
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "b", 1));
    EXPECT_TRUE(cs_release_output(connection_));
    EXPECT_EQ(peer_.read(2), std::vector<uint8_t>({'a', 'b'}));
    // A read that waits for the peer sends what is carried first.
    std::thread peer([&] {
        if (peer_.read(2).size() == 2) {
            EXPECT_TRUE(peer_.write(std::string("ok")));
        }
    });
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "go", 2));
    cs_release_output_carried(connection_);
    char reply[2];
    ASSERT_EQ(cs_read(connection_, reply, 2), 2);
    EXPECT_EQ(std::string(reply, 2), "ok");
    peer.join();
    // The close sends what is still carried.
    cs_hold_output(connection_);
    ASSERT_TRUE(cs_write(connection_, "bye", 3));
    cs_release_output_carried(connection_);
    // An error from closing is dropped here, since the proof is that the peer receives "bye".
    errstack_t *closed = cs_destroy(connection_);
    // Keeps TearDown from destroying the connection again.
    connection_ = nullptr;
    if (closed != nullptr)
        es_destroy(closed);
    EXPECT_EQ(peer_.read(3), std::vector<uint8_t>({'b', 'y', 'e'}));
}

TEST_F(ClientsvTest, AReadThatWaitsSendsTheHeldOutputFirst) {
    open();
    // The peer answers only what it received: a held request left unsent would leave
    // every read below waiting for the peer's ten-second time-out.
    std::thread peer([&] {
        // One answer for each way of waiting: a plain read, a wait for readability and a read with
        // a time-out. Each is sent only after four request bytes have arrived.
        for (const char *answer : {"pong", "done", "late"}) {
            if (peer_.read(4).size() != 4)
                return;
            EXPECT_TRUE(peer_.write(std::string(answer)));
        }
    });
    cs_hold_output(connection_);
    char reply[4];
    ASSERT_TRUE(cs_write(connection_, "ping", 4));
    ASSERT_EQ(cs_read(connection_, reply, 4), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    ASSERT_TRUE(cs_write(connection_, "more", 4));
    // The wait alone has to send "more", because the peer stays silent until it gets it. Times
    // here are in microseconds, so this allows ten seconds.
    EXPECT_EQ(cs_wait_readable(connection_, 10000000), 1);
    int64_t count = 0;
    ASSERT_EQ(cs_read_timeout(connection_, reply, 4, 10000000, &count), 0);
    EXPECT_EQ(std::string(reply, 4), "done");
    ASSERT_TRUE(cs_write(connection_, "last", 4));
    // No separate wait comes first this time, so the timed read has to send "last" itself.
    ASSERT_EQ(cs_read_timeout(connection_, reply, 4, 10000000, &count), 0);
    EXPECT_EQ(std::string(reply, 4), "late");
    EXPECT_TRUE(cs_release_output(connection_));
    peer.join();
    // Three requests of four bytes each, all sent by the waits; the release had nothing left to
    // send.
    EXPECT_EQ(cs_get_bytes_written(connection_), 12u);
}

TEST_F(ClientsvTest, HeldOutputPastItsLimitLeavesEarly) {
    open();
    std::vector<uint8_t> outgoing(CS_HELD_OUTPUT_LIMIT * 4);
    for (size_t i = 0; i < outgoing.size(); ++i)
        outgoing[i] = static_cast<uint8_t>(i * 13 + i / 1021);
    std::thread reader([&] { EXPECT_EQ(peer_.read(outgoing.size()), outgoing); });
    cs_hold_output(connection_);
    const uint8_t *at = outgoing.data();
    // The held bytes stop 100 short of the limit, so the 200 that follow would take them 100 past
    // it.
    const int64_t below = static_cast<int64_t>(CS_HELD_OUTPUT_LIMIT) - 100;
    ASSERT_TRUE(cs_write(connection_, at, below));
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
    // Past the limit: what was held leaves first, in order.
    ASSERT_TRUE(cs_write(connection_, at + below, 200));
    // Only the earlier bytes have left. The 200 new ones start a fresh gathering and are still
    // held.
    EXPECT_EQ(cs_get_bytes_written(connection_), static_cast<uint64_t>(below));
    // A write as large as the limit leaves at once, after the held bytes.
    const int64_t large = static_cast<int64_t>(CS_HELD_OUTPUT_LIMIT) * 2;
    ASSERT_TRUE(cs_write(connection_, at + below + 200, large));
    // The held 200 bytes go first and the large block directly after them, without being gathered.
    EXPECT_EQ(cs_get_bytes_written(connection_), static_cast<uint64_t>(below + 200 + large));
    // Four limits less everything sent so far leaves the limit minus 100, which stays below it and
    // so waits for the release.
    const int64_t rest = static_cast<int64_t>(outgoing.size()) - below - 200 - large;
    ASSERT_TRUE(cs_write(connection_, at + below + 200 + large, rest));
    EXPECT_TRUE(cs_release_output(connection_));
    reader.join();
    EXPECT_EQ(cs_get_bytes_written(connection_), outgoing.size());
}

TEST_F(ClientsvTest, PeerCloseEndsTheReadWithWhatCame) {
    open();
    ASSERT_TRUE(peer_.write(std::string("four")));
    peer_.close();
    char buffer[10];
    // The close cuts the read short, but the four bytes that came are still returned. The recorded
    // error, not the count, tells the caller why there are fewer than ten.
    EXPECT_EQ(cs_read(connection_, buffer, 10), 4);
    EXPECT_TRUE(cs_has_read_error(connection_));
    // The entries run from the cause to its context: first what went wrong, then which socket was
    // being read.
    expect_error(cs_get_read_error(connection_), TL_ERROR_NETWORK,
                 {"Socket has been closed at remote.", "Error reading network socket: " + peer_text() + "."});
    // The first failure stays recorded; the input stream reports the end.
    EXPECT_EQ(cs_read(connection_, buffer, 1), 0);
    // The same two entries as before: reading again after the end returns 0 and adds nothing to
    // the record.
    expect_error(cs_get_read_error(connection_), TL_ERROR_NETWORK,
                 {"Socket has been closed at remote.", "Error reading network socket: " + peer_text() + "."});
    EXPECT_EQ(i_stream_peek_or_end(cs_get_input_stream(connection_)), IS_END);
}

TEST_F(ClientsvTest, ReadLimitFailsTheReadThatPassesIt) {
    open();
    cs_set_read_limit(connection_, 10);
    ASSERT_TRUE(peer_.write(std::string(10, 'a')));
    char buffer[16];
    // The limit is inclusive and counts over several reads: ten bytes pass, and the next single
    // byte makes eleven and fails, however small that read is.
    EXPECT_EQ(cs_read(connection_, buffer, 10), 10);  // up to the limit is fine
    EXPECT_FALSE(cs_has_read_error(connection_));
    ASSERT_TRUE(peer_.write(std::string("b")));
    EXPECT_EQ(cs_read(connection_, buffer, 1), -1);
    expect_error(cs_get_read_error(connection_), TL_ERROR_NETWORK,
                 {"Peer sent more than the 10 bytes allowed.", "Error reading network socket: " + peer_text() + "."});
}

TEST_F(ClientsvTest, LiftedReadLimitNoLongerApplies) {
    open();
    cs_set_read_limit(connection_, 4);
    // A limit of 0 means none, so 100 bytes pass where 4 would have been the most.
    cs_set_read_limit(connection_, 0);
    ASSERT_TRUE(peer_.write(std::string(100, 'a')));
    char buffer[100];
    EXPECT_EQ(cs_read(connection_, buffer, 100), 100);
    EXPECT_FALSE(cs_has_read_error(connection_));
}

TEST_F(ClientsvTest, ReadTimeoutReportsTimeOutAndCompletion) {
    open();
    char buffer[8];
    // Starts at a value the call cannot produce, which shows that the count is written even when
    // the read times out with nothing.
    int64_t count = -5;
    // The results are 0 when the length was filled, -2 when time ran out and -1 on an error or a
    // close. The count tells how much arrived, so a caller can go on after a time-out.
    EXPECT_EQ(cs_read_timeout(connection_, buffer, 8, 20000, &count), -2);
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(peer_.write(std::string("abc")));
    // What arrived is read before the time runs out: the 50 ms are for the rest only.
    ASSERT_EQ(cs_wait_readable(connection_, 10000000), 1);
    EXPECT_EQ(cs_read_timeout(connection_, buffer, 8, 50000, &count), -2);
    EXPECT_EQ(count, 3);
    ASSERT_TRUE(peer_.write(std::string("defgh")));
    // Resumes behind the three bytes already delivered; the count covers this call alone, so it is
    // 5 and not 8.
    EXPECT_EQ(cs_read_timeout(connection_, buffer + 3, 5, 10000000, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    peer_.close();
    EXPECT_EQ(cs_read_timeout(connection_, buffer, 1, 10000000, &count), -1);
}

TEST_F(ClientsvTest, ReadTimeLimitEndsASilentPeersRead) {
    open();
    // This limit is in milliseconds, unlike the microseconds of the timed read and the wait, and
    // it applies to plain reads.
    cs_set_read_timeout(connection_, 150);
    ASSERT_TRUE(peer_.write(std::string("ab")));
    char buffer[8];
    EXPECT_EQ(cs_read(connection_, buffer, 2), 2);  // what arrives in time is read
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cs_read(connection_, buffer, 1), -1);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The bound sits 10 ms under the limit to leave room for clock rounding, while still showing
    // that the read really waited.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    // Far above the 150 ms on a loaded machine, far below what a read that ignored the
    // limit would wait: a whole wait slice (CS_WAIT_SLICE_US, 10 s) or for ever.
    EXPECT_LT(waited, std::chrono::seconds(5));
    expect_error(cs_get_read_error(connection_), TL_ERROR_NETWORK,
                 {"Read time limit of 150 milliseconds exceeded.",
                  "Error reading network socket: " + peer_text() + "."});
}

TEST_F(ClientsvTest, KeepAliveNoticesADeadPeerWithinAMinute) {
    open();
    const int handle = connection_->socket->handle;
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
    EXPECT_EQ(value, 1);
    int idle = 0, interval = 0, probes = 0;
    ASSERT_EQ(getsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
    ASSERT_EQ(getsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
    ASSERT_EQ(getsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &probes, &size), 0);
    // A dead peer is noticed after the idle time plus all the unanswered probes. Settings of 30 s
    // idle and three probes 10 s apart, for example, would give 30 + 10 * 3 = 60.
    EXPECT_LE(idle + interval * probes, 70);
    EXPECT_GT(probes, 0);
}

TEST_F(ClientsvTest, WaitReadable) {
    open();
    // Nothing has been sent yet, so the wait runs out after 10 ms and returns 0, which is not an
    // error.
    EXPECT_EQ(cs_wait_readable(connection_, 10000), 0);
    ASSERT_TRUE(peer_.write(std::string("xy")));
    EXPECT_EQ(cs_wait_readable(connection_, 5000000), 1);
    char byte;
    ASSERT_EQ(cs_read(connection_, &byte, 1), 1);
    // A time-out of 0 does not wait at all. The answer is 1 only because the read buffer is looked
    // at as well as the socket, which the first read may have drained already.
    EXPECT_EQ(cs_wait_readable(connection_, 0), 1);  // one byte waits in the read buffer
    ASSERT_EQ(cs_read(connection_, &byte, 1), 1);
    EXPECT_EQ(cs_wait_readable(connection_, 0), 0);
}

TEST_F(ClientsvTest, StalledWriteTimesOut) {
    open(200);
    // The peer never reads: the socket buffers fill and the write stalls.
    std::vector<uint8_t> block(64u << 20, 0x5A);
    EXPECT_FALSE(cs_write(connection_, block.data(), static_cast<int64_t>(block.size())));
    // The caller owns the returned stack and destroys it when done.
    errstack_t *error = cs_get_write_error(connection_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    std::vector<std::string> all = entries(error);
    ASSERT_EQ(all.size(), 1u);
    // The elapsed time and the byte count differ from run to run, so the message is matched piece
    // by piece around them.
    EXPECT_EQ(all[0].rfind("Timeout after ", 0), 0u) << all[0];
    EXPECT_NE(all[0].find("(ms) writing "), std::string::npos);
    EXPECT_NE(all[0].find(" bytes to network socket: " + peer_text() + "."), std::string::npos);
    es_destroy(error);
    // The socket buffers did take some bytes, but the total does not grow for a write that failed.
    EXPECT_EQ(cs_get_bytes_written(connection_), 0u);
}

TEST_F(ClientsvTest, WriteToAClosedPeerFails) {
    open();
    peer_.close();
    std::vector<uint8_t> block(1 << 20, 1);
    bool failed = false;
    // The first writes after the close can still succeed, because the system buffers them before
    // the peer's reset comes back. Repeating up to 50 blocks of 1 MiB makes the failure show.
    for (int i = 0; i < 50 && !failed; ++i)
        failed = !cs_write(connection_, block.data(), static_cast<int64_t>(block.size()));
    ASSERT_TRUE(failed);
    errstack_t *error = cs_get_write_error(connection_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    // Only the last entry is fixed; what comes before it depends on how the system reports the
    // broken connection.
    EXPECT_EQ(entries(error).back(), "Error writing data to network socket: " + peer_text() + ".");
    es_destroy(error);
}

TEST_F(ClientsvTest, PassedDeadlineEndsReadsAndWrites) {
    open();
    // The value counts from now, so 0 means the deadline passes as soon as its one-second clock
    // has moved on.
    cs_set_deadline(connection_, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the deadline has one-second steps
    char byte;
    EXPECT_EQ(cs_read(connection_, &byte, 1), -1);
    expect_error(cs_get_read_error(connection_), TL_ERROR_NETWORK,
                 {"Error reading network socket: connection terminated."});
    // Waiting checks the deadline too, and its failure goes onto the same read record, which the
    // next check sees as two equal entries.
    EXPECT_EQ(cs_wait_readable(connection_, 0), -1);
    // A second failure is pushed onto the recorded one.
    expect_error(cs_get_read_error(connection_), TL_ERROR_NETWORK,
                 {"Error reading network socket: connection terminated.",
                  "Error reading network socket: connection terminated."});
    // Write failures have a record of their own, so this one holds a single entry in spite of the
    // two read failures.
    EXPECT_FALSE(cs_write(connection_, "x", 1));
    expect_error(cs_get_write_error(connection_), TL_ERROR_NETWORK,
                 {"Error writing data to network socket: connection terminated."});
}

TEST_F(ClientsvTest, ClearedDeadlineNeverFires) {
    open();
    cs_set_deadline(connection_, 0);
    cs_clear_deadline(connection_);
    // Sleeps as long as the test above, after which a deadline that was still set would have ended
    // the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(peer_.write(std::string("z")));
    char byte;
    EXPECT_EQ(cs_read(connection_, &byte, 1), 1);
    EXPECT_FALSE(cs_has_read_error(connection_));
}

TEST_F(ClientsvTest, TerminationRequestArmsTheDeadline) {
    open();
    EXPECT_EQ(connection_->deadline, 0u);
    // The request names no connection; this one notices it by itself and has its deadline set by
    // the time the next read returns. A deadline of 0 stands for none.
    ms_request_soft_termination(1);
    ASSERT_TRUE(peer_.write(std::string("z")));
    char byte;
    EXPECT_EQ(cs_read(connection_, &byte, 1), 1);  // 30 seconds of grace remain
    EXPECT_NE(connection_->deadline, 0u);
    EXPECT_FALSE(cs_has_read_error(connection_));
}

TEST_F(ClientsvTest, SecuringRefusesUnreadBytes) {
    open();
    ASSERT_TRUE(peer_.write(std::string("12345678")));
    char buffer[3];
    // One receive takes all eight bytes, so five stay in the read buffer. They were read as plain
    // data and could no longer reach a TLS handshake, which is why both calls refuse.
    ASSERT_EQ(cs_read(connection_, buffer, 3), 3);
    expect_error(cs_secure_client(connection_, nullptr), TL_ERROR_NETWORK,
                 {"Error securing socket: Clientsv read buffer is not empty.."});
    // The refusal leaves the connection as it was: the second attempt returns the same single
    // entry.
    expect_error(cs_secure_server(connection_, nullptr), TL_ERROR_NETWORK,
                 {"Error securing socket: Clientsv read buffer is not empty.."});
}

TEST_F(ClientsvTest, StreamsCarryBytesUntilAnErrorIsRecorded) {
    open();
    o_stream_printf(cs_get_output_stream(connection_), "QNTP-V%d\r\n", 1);
    // The stream gathers its output, so the peer may see nothing until the flush. The line is nine
    // bytes, seven characters plus the line end.
    o_stream_flush(cs_get_output_stream(connection_));
    std::vector<uint8_t> got = peer_.read(9);
    EXPECT_EQ(std::string(got.begin(), got.end()), "QNTP-V1\r\n");

    ASSERT_TRUE(peer_.write(std::string("OK!?")));
    i_stream_t *input = cs_get_input_stream(connection_);
    EXPECT_EQ(i_stream_next(input), 'O');
    EXPECT_EQ(i_stream_next(input), 'K');
    EXPECT_EQ(i_stream_next(input), '!');
    EXPECT_ASSERTION(i_stream_add_message(input, "note"), "Attempt to send message to netstream.");

    peer_.close();
    i_stream_advance(input);  // past the '?' that the message request fetched
    EXPECT_EQ(i_stream_peek_or_end(input), IS_END);
    EXPECT_TRUE(cs_has_read_error(connection_));
    // Taken after the read error was recorded: from then on the output stream drops what it is
    // given without raising anything, so the total must not move.
    uint64_t written = cs_get_bytes_written(connection_);
    o_stream_write_string(cs_get_output_stream(connection_), "dropped");
    EXPECT_EQ(cs_get_bytes_written(connection_), written);
}

TEST_F(ClientsvTest, ObservationsCountFromTheirStart) {
    open();
    ASSERT_TRUE(cs_write(connection_, "hello", 5));
    // The first value is the starting count that gets subtracted: 5 bytes written less 2 gives
    // "3". With the start set back to 0 below, the 4 bytes read are shown in full.
    cs_observe_context_t context{2, connection_};
    char value[128];
    ASSERT_TRUE(ok(cs_observe_bytes_written(&context, value)));
    EXPECT_STREQ(value, "3");
    ASSERT_TRUE(peer_.write(std::string("abcd")));
    char buffer[4];
    ASSERT_EQ(cs_read(connection_, buffer, 4), 4);
    context.start = 0;
    ASSERT_TRUE(ok(cs_observe_bytes_read(&context, value)));
    EXPECT_STREQ(value, "4");
    EXPECT_ASSERTION((void)cs_observe_bytes_read(nullptr, value), "NULL observe callback context");
    cs_observe_context_t empty{0, nullptr};
    // A missing context and a context without a connection are told apart by their assertion
    // texts.
    EXPECT_ASSERTION((void)cs_observe_bytes_written(&empty, value), "NULL cs object");
}

TEST_F(ClientsvTest, DestroyClosesTheConnection) {
    open();
    EXPECT_TRUE(ok(cs_destroy(connection_)));
    connection_ = nullptr;
    EXPECT_TRUE(peer_.closed_by_other());
}

// Right after a send the peer's answer is waited for before it is received, so no
// receive finds nothing (a call per request saved); a TLS connection keeps the
// receive first (covered by its own tests).
TEST_F(ClientsvTest, AnAnswerToASendIsWaitedForBeforeTheReceive) {
    // The log callback is a plain function and cannot capture, so it reaches this state through
    // its context pointer. The mutex is there because messages may come from more than one thread.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> reads;
    } lines;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_level(log, LOG_FACILITY_STREAM | LOG_FACILITY_FILE | LOG_FACILITY_EVENTLOG, LOG_LEVEL_DEBUG_3);
    log_set_callback(
        log,
        [](void *context, log_level, const char *, const char *, const char *, const char *, int,
           const char *message) {
            auto *captured = static_cast<Lines *>(context);
            std::lock_guard<std::mutex> hold(captured->mutex);
            // Keeps only the lines of the raw read; each should stand for one finished receive and
            // tell how often the socket was not ready.
            if (std::strstr(message, "[raw_read()]") != nullptr)
                captured->reads.emplace_back(message);
        },
        &lines);
    ASSERT_TRUE(peer_.open_client(&connection_, 10000, log));
    for (int round = 0; round < 3; ++round) {
        // The peer answers only after it has read the request, and later still.
        std::thread answer([&] {
            std::vector<uint8_t> request = peer_.read(4);
            // The pause makes sure the client is already waiting. A receive tried before the wait
            // would then find nothing, and its line would show a count above 0.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(peer_.write(std::string("pong")));
            EXPECT_EQ(std::string(request.begin(), request.end()), "ping");
        });
        ASSERT_TRUE(cs_write(connection_, "ping", 4));
        char buffer[4] = {};
        EXPECT_EQ(cs_read(connection_, buffer, 4), 4);
        answer.join();
        EXPECT_EQ(std::string(buffer, 4), "pong");
    }
    {
        // The inner block ends the lock before the connection is destroyed. The callback takes the
        // same mutex for each message, so a line logged during the close would otherwise wait for
        // ever.
        std::lock_guard<std::mutex> hold(lines.mutex);
        // One line per round: three requests, three receives.
        ASSERT_EQ(lines.reads.size(), 3u);
        for (const std::string &line : lines.reads)
            EXPECT_NE(line.find("after 0 times not ready"), std::string::npos) << line;
    }
    // The connection was opened with this log, so it has to go before log_destroy. Leaving it to
    // TearDown would close it after the log is gone.
    EXPECT_TRUE(ok(cs_destroy(connection_)));
    connection_ = nullptr;
    log_destroy(log);
}

}  // namespace

}  // namespace clientsv_test
