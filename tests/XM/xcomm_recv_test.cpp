// xcomm receive path: messages split across reads, several messages in one read, the receive
// buffer's bookkeeping and the number of socket reads a message costs, for a server that polls
// before it reads and for one that waits in the read itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "xcomm.h"

namespace xcomm_recv_test {

using namespace xmtest;

namespace {

constexpr uint32_t kPayload = 4108;  // an MI message's payload
constexpr uint32_t kPeek = XCOMM_HDR_SIZE + 12;

// A request of `payload` bytes whose payload bytes count up from `seed`.
std::vector<uint8_t> request_bytes(uint32_t seq_no, uint16_t rpc_id, uint8_t seed,
                                   uint32_t payload = kPayload) {
  std::vector<uint8_t> m = hdr_bytes(XCOMM_MSG_REQ, payload, rpc_id, rpc_id, seq_no, 0, 0x5150);
  for (uint32_t i = 0; i < payload; i++) m.push_back(uint8_t(seed + i));
  return m;
}

bool payload_matches(xcomm_msg_t *msg, uint8_t seed, uint32_t payload = kPayload) {
  if (payload == 0) return msg->sgl_ents == 0;
  if (msg->sgl_ents != 1 || msg->sgl[0].len != payload) return false;
  const auto *p = static_cast<const uint8_t *>(msg->sgl[0].addr);
  for (uint32_t i = 0; i < payload; i++) {
    if (p[i] != uint8_t(seed + i)) return false;
  }
  return true;
}

// A server endpoint driven pass by pass from the test's thread, and a raw client socket that
// has negotiated with it: what the test writes is read at the next pass.
class Harness {
 public:
  explicit Harness(bool waits_in_read = false) {
    EXPECT_EQ(xcomm_ctx_init(&ctx_), 0);
    EXPECT_EQ(xcomm_endp_init(&ctx_, &endp_, "127.0.0.1", 4, 16, 0), 0);
    endp_.peek_sz = kPeek;
    endp_.waits_in_read = waits_in_read;
    const timeval zero{0, 0};
    EXPECT_EQ(xcomm_select(&ctx_, &endp_, &zero), XCOMM_ERR_TIMEOUT);  // starts listening
    sock_ = connect_client();
    EXPECT_EQ(pass(), 0);  // accepts
    std::vector<uint8_t> neg = hdr_bytes(XCOMM_MSG_NEGOTIATE, 0x10000, XCOMM_NEGOTIATE_PLAIN,
                                         XCOMM_NEGOTIATE_CLIENT_MSG_ID, 0, 1, 0);
    EXPECT_TRUE(write_all(sock_, neg.data(), neg.size()));
    EXPECT_EQ(pass(), 0);  // negotiates and answers
    uint8_t reply[XCOMM_HDR_SIZE];
    EXPECT_TRUE(read_exact(sock_, reply, sizeof reply));
  }
  ~Harness() {
    if (sock_ >= 0) close(sock_);
    xcomm_ctx_shutdown(&ctx_);
  }

  // One select pass that waits up to two seconds for something to read.
  int pass() {
    const timeval limit{2, 0};
    return xcomm_select(&ctx_, &endp_, &limit);
  }
  void write(const std::vector<uint8_t> &bytes, size_t from, size_t to) {
    ASSERT_TRUE(write_all(sock_, bytes.data() + from, to - from));
  }
  // The next `n` completed messages, running passes while fewer are there (each pass waits
  // briefly for something to read), for up to a minute: a sanitizer build on a busy machine
  // may be slow to get to them.
  std::vector<xcomm_msg_t *> collect(size_t n) {
    std::vector<xcomm_msg_t *> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      while (got.size() < n) {
        xcomm_msg_t *msg = take();
        if (msg == nullptr) break;
        got.push_back(msg);
      }
      if (got.size() == n) break;
      const timeval brief{0, 100000};
      const int rc = xcomm_select(&ctx_, &endp_, &brief);
      EXPECT_TRUE(rc == 0 || rc == XCOMM_ERR_TIMEOUT) << rc;
    }
    return got;
  }
  // The next completed message, or nullptr when none is there.
  xcomm_msg_t *take() {
    xcomm_msg_t *msg = nullptr;
    EXPECT_EQ(xcomm_endp_wait(&ctx_, &endp_, &msg, XCOMM_QUEUE_POLL, 0), 0);
    return msg;
  }
  void close_client() {
    close(sock_);
    sock_ = -1;
  }
  // A new client socket connected to the endpoint (not yet accepted).
  int connect_client() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(endp_.listen_fd->local_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return s;
  }
  int select(long ms) {
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    return xcomm_select(&ctx_, &endp_, &limit);
  }
  xcomm_endp_t &endp() { return endp_; }
  xcomm_ctx_t &ctx() { return ctx_; }

 private:
  xcomm_ctx_t ctx_;
  xcomm_endp_t endp_;
  int sock_ = -1;
};

// The receive path's tests run for both ways of waiting for bytes.
class XcommServerRecv : public ::testing::TestWithParam<bool> {
 protected:
  bool waits_in_read() const { return GetParam(); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Waits, XcommServerRecv, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "InRead" : "InPoll";
                         });

TEST_P(XcommServerRecv, MessageSplitAcrossReads) {
  // Every split inside the header and the staged MI header, and some in the body: the
  // first part is read at one pass, the rest at the next, and the message is the one sent.
  std::vector<size_t> splits;
  for (size_t k = 1; k <= kPeek + 1; k++) splits.push_back(k);
  for (size_t k : {64ul, 1000ul, 4095ul, size_t(XCOMM_HDR_SIZE + kPayload - 1)}) splits.push_back(k);
  for (size_t k : splits) {
    SCOPED_TRACE("split after byte " + std::to_string(k));
    Harness h(waits_in_read());
    std::vector<uint8_t> req = request_bytes(1, 3, uint8_t(k));
    h.write(req, 0, k);
    ASSERT_EQ(h.pass(), 0);
    EXPECT_EQ(h.take(), nullptr);
    h.write(req, k, req.size());
    ASSERT_EQ(h.pass(), 0);
    xcomm_msg_t *msg = h.take();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->hdr.type, XCOMM_MSG_REQ);
    EXPECT_EQ(msg->hdr.rpc_id, 3);
    EXPECT_EQ(msg->hdr.tag, 0x5150u);
    EXPECT_TRUE(payload_matches(msg, uint8_t(k)));
    xcomm_free_msg(msg);
    EXPECT_EQ(h.take(), nullptr);
  }
}

TEST_P(XcommServerRecv, SeveralMessagesInOneRead) {
  struct Case {
    const char *name;
    std::vector<uint32_t> payloads;  // messages written together, in order
    size_t tail;                     // bytes of one more message written with them
  };
  const Case cases[] = {
      {"two requests back to back", {kPayload, kPayload}, 0},
      {"request, then an empty one", {kPayload, 0}, 0},
      {"four small ones", {1, 7, 12, 40}, 0},
      {"request and the next one's header", {kPayload}, XCOMM_HDR_SIZE},
      {"request and a few bytes of the next", {kPayload}, 5},
      {"request, larger than the receive buffer", {3 * XCOMM_RECV_BUF_SIZE}, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(waits_in_read());
    std::vector<uint8_t> all;
    uint32_t seq = 1;
    for (uint32_t size : c.payloads) {
      std::vector<uint8_t> m = request_bytes(seq, uint16_t(seq), uint8_t(seq * 11), size);
      all.insert(all.end(), m.begin(), m.end());
      seq++;
    }
    std::vector<uint8_t> next = request_bytes(seq, uint16_t(seq), 0x42);
    all.insert(all.end(), next.begin(), next.begin() + long(c.tail));
    h.write(all, 0, all.size());
    std::vector<xcomm_msg_t *> got = h.collect(c.payloads.size());
    ASSERT_EQ(got.size(), c.payloads.size());
    for (uint32_t i = 0; i < c.payloads.size(); i++) {
      xcomm_msg_t *msg = got[i];
      EXPECT_EQ(msg->hdr.seq_no, i + 1);
      EXPECT_TRUE(payload_matches(msg, uint8_t((i + 1) * 11), c.payloads[i]));
      xcomm_free_msg(msg);
    }
    EXPECT_EQ(h.take(), nullptr);
    // The rest of the last message completes it.
    h.write(next, c.tail, next.size());
    got = h.collect(1);
    ASSERT_EQ(got.size(), 1u);
    xcomm_msg_t *msg = got[0];
    EXPECT_EQ(msg->hdr.seq_no, seq);
    EXPECT_TRUE(payload_matches(msg, 0x42));
    xcomm_free_msg(msg);
  }
}

TEST_P(XcommServerRecv, OneReadPerMessageThatArrivesWhole) {
  Harness h(waits_in_read());
  const uint64_t before = h.endp().stats.recv_calls;
  const uint64_t waits_before = h.endp().stats.read_waits;
  for (uint32_t seq = 1; seq <= 5; seq++) {
    std::vector<uint8_t> req = request_bytes(seq, 1, uint8_t(seq));
    h.write(req, 0, req.size());
    ASSERT_EQ(h.pass(), 0);
    xcomm_msg_t *msg = h.take();
    ASSERT_NE(msg, nullptr);
    xcomm_free_msg(msg);
  }
  // No second read to learn that the socket is empty, and no poll before the read when the
  // server waits in it.
  EXPECT_EQ(h.endp().stats.recv_calls - before, 5u);
  EXPECT_EQ(h.endp().stats.read_waits - waits_before, waits_in_read() ? 5u : 0u);
}

TEST_P(XcommServerRecv, PeerClosingMidMessageFailsTheConnection) {
  struct Case {
    size_t written;
    int rc;
  };
  // Within the staging the end of stream is a closed connection, within the body a connection
  // lost part-way.
  const Case cases[] = {{0, XCOMM_ERR_CLOSED},
                        {10, XCOMM_ERR_CLOSED},
                        {kPeek - 1, XCOMM_ERR_CLOSED},
                        {kPeek + 100, XCOMM_ERR_CONN},
                        {XCOMM_HDR_SIZE + kPayload - 1, XCOMM_ERR_CONN}};
  for (const Case &c : cases) {
    SCOPED_TRACE("closed after " + std::to_string(c.written) + " bytes");
    Harness h(waits_in_read());
    std::vector<uint8_t> req = request_bytes(1, 1, 0);
    if (c.written > 0) h.write(req, 0, c.written);
    h.close_client();
    int rc = h.pass();
    if (rc == 0) rc = h.pass();  // the bytes and the end of stream came apart
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(h.endp().active_fds, 1u);  // only the listening record is left
    EXPECT_EQ(h.take(), nullptr);
  }
}

// A server waiting in the read: an idle peer ends the wait as a poll's time limit would, and
// keeps its connection; a client that connects meanwhile is accepted at the next select.
TEST(XcommServerReadWait, IdlePeerTimesOutAndANewClientIsAcceptedNext) {
  Harness h(true);
  const uint64_t waits = h.endp().stats.read_waits;
  EXPECT_EQ(h.select(30), XCOMM_ERR_TIMEOUT);
  EXPECT_EQ(h.endp().stats.read_waits - waits, 1u);
  EXPECT_EQ(h.endp().active_fds, 2u);
  const int second = h.connect_client();
  EXPECT_EQ(h.pass(), 0);
  EXPECT_EQ(h.endp().active_fds, 3u);
  // The first connection is as it was.
  std::vector<uint8_t> req = request_bytes(1, 1, 9);
  h.write(req, 0, req.size());
  std::vector<xcomm_msg_t *> got = h.collect(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(payload_matches(got[0], 9));
  xcomm_free_msg(got[0]);
  close(second);
}

// A select without a time limit polls: a wait in the read would keep the listening socket
// unwatched for as long as the peer stays idle.
TEST(XcommServerReadWait, SelectWithoutALimitPolls) {
  Harness h(true);
  const uint64_t waits = h.endp().stats.read_waits;
  std::vector<uint8_t> req = request_bytes(1, 1, 5);
  h.write(req, 0, req.size());
  ASSERT_EQ(xcomm_select(&h.ctx(), &h.endp(), nullptr), 0);
  xcomm_msg_t *msg = h.take();
  ASSERT_NE(msg, nullptr);
  EXPECT_TRUE(payload_matches(msg, 5));
  xcomm_free_msg(msg);
  EXPECT_EQ(h.endp().stats.read_waits, waits);
}

// While its one connection keeps sending, the server still polls now and then: a second
// client is accepted within XCOMM_READ_WAITS_PER_POLL requests of the first.
TEST(XcommServerReadWait, BusyPeerDoesNotKeepNewClientsOut) {
  Harness h(true);
  const int second = h.connect_client();
  uint32_t seq = 1;
  for (; seq <= XCOMM_READ_WAITS_PER_POLL + 1 && h.endp().active_fds == 2; seq++) {
    std::vector<uint8_t> req = request_bytes(seq, 1, uint8_t(seq));
    h.write(req, 0, req.size());
    ASSERT_EQ(h.pass(), 0);
    xcomm_msg_t *msg = h.take();
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(payload_matches(msg, uint8_t(seq)));
    xcomm_free_msg(msg);
  }
  EXPECT_EQ(h.endp().active_fds, 3u);
  EXPECT_GT(h.endp().stats.read_waits, 0u);
  close(second);
}

TEST(XcommRecv, ClientGetsTheMessagesStagedBehindAResponse) {
  // A response and a datagram in one write reach a client whose message limit is one: the
  // datagram, staged behind the response, is delivered without any more bytes arriving.
  RawPeer peer([](int s) {
    answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
    std::vector<uint8_t> req(XCOMM_HDR_SIZE + 64);
    read_exact(s, req.data(), req.size());
    xcomm_hdr_t rh;
    xcomm_hdr_decode(req.data(), &rh);
    std::vector<uint8_t> out = hdr_bytes(XCOMM_MSG_RSP, 16, rh.rpc_id, rh.msg_id, 1, 0, 0);
    out.resize(out.size() + 16, 0x61);
    std::vector<uint8_t> dgram = hdr_bytes(XCOMM_MSG_DGRAM, 8, 0, 0, 2, 0, 0);
    dgram.resize(dgram.size() + 8, 0x62);
    out.insert(out.end(), dgram.begin(), dgram.end());
    write_all(s, out.data(), out.size());
    uint8_t ack[XCOMM_HDR_SIZE];
    read_exact(s, ack, sizeof ack);
    uint8_t more;
    read_exact(s, &more, 1, 5000);  // until the client closes
  });
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 16, 0), 0);
  endp.msg_limit = 1;
  ASSERT_EQ(xcomm_connect(&ctx, &endp, (std::to_string(peer.port()) + "@127.0.0.1").c_str()), 0);
  xcomm_msg_t *req = xcomm_alloc_msg(64);
  req->hdr.type = XCOMM_MSG_REQ;
  ASSERT_EQ(xcomm_send_msg(&ctx, &endp, req), 0);
  xcomm_msg_t *got = req;
  const timeval limit{5, 0};
  ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &got, &limit, 1), 0);
  ASSERT_NE(req->rsp, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(req->rsp->sgl[0].addr)[15], 0x61);
  xcomm_msg_t *dgram = nullptr;
  ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &dgram, &limit, 0), 0);
  ASSERT_NE(dgram, nullptr);
  EXPECT_EQ(dgram->hdr.type, XCOMM_MSG_DGRAM);
  EXPECT_EQ(static_cast<uint8_t *>(dgram->sgl[0].addr)[7], 0x62);
  xcomm_free_msg(dgram);
  xcomm_free_msg(req->rsp);
  xcomm_free_msg(req);
  xcomm_ctx_shutdown(&ctx);
  peer.join();
}

TEST(XcommRecv, ClientResponseSplitAcrossReads) {
  for (size_t split : {size_t(5), size_t(XCOMM_HDR_SIZE), size_t(kPeek + 1), size_t(2000)}) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    RawPeer peer([split](int s) {
      answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
      std::vector<uint8_t> req(XCOMM_HDR_SIZE + kPayload);
      read_exact(s, req.data(), req.size());
      xcomm_hdr_t rh;
      xcomm_hdr_decode(req.data(), &rh);
      std::vector<uint8_t> rsp = mi_reply_bytes(rh.rpc_id, rh.msg_id, 1, 0, 0, "split");
      write_all(s, rsp.data(), split);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      write_all(s, rsp.data() + split, rsp.size() - split);
      uint8_t ack[XCOMM_HDR_SIZE];
      read_exact(s, ack, sizeof ack);
      uint8_t more;
      read_exact(s, &more, 1, 5000);
    });
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 16, 0), 0);
    endp.msg_limit = 1;
    endp.peek_sz = kPeek;
    ASSERT_EQ(xcomm_connect(&ctx, &endp, (std::to_string(peer.port()) + "@127.0.0.1").c_str()), 0);
    xcomm_msg_t *req = xcomm_alloc_msg(kPayload);
    req->hdr.type = XCOMM_MSG_REQ;
    ASSERT_EQ(xcomm_send_msg(&ctx, &endp, req), 0);
    xcomm_msg_t *got = req;
    const timeval limit{5, 0};
    ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &got, &limit, 1), 0);
    ASSERT_NE(req->rsp, nullptr);
    EXPECT_EQ(req->rsp->sgl[0].len, kPayload);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(req->rsp->sgl[0].addr) + 12, "split", 5), 0);
    xcomm_free_msg(req->rsp);
    xcomm_free_msg(req);
    xcomm_ctx_shutdown(&ctx);
    peer.join();
  }
}

}  // namespace xcomm_recv_test
