// ost_mi: MI calls against an xcomm server endpoint and against raw peers that misbehave.

#include "ost_mi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "XM/xcomm_test_support.h"

namespace ost_mi_test {

using namespace xmtest;

namespace {

struct Session {
  ost_mi_client_t *ostc = nullptr;
  int err = 1;
  Session(int port, const std::string &tls_dir = "", int require = 0, const char *host = "127.0.0.1") {
    ostc = ost_mi_client(host, port, nullptr, LogCapture::session_cb, tls_dir.c_str(), require, &err);
  }
  ~Session() { ost_mi_client_free(ostc); }
};

std::vector<uint8_t> read_request(int s, xcomm_hdr_t *hdr) {
  std::vector<uint8_t> b(24 + 4108);
  if (!read_exact(s, b.data(), b.size())) return {};
  xcomm_hdr_decode(b.data(), hdr);
  return b;
}

// An xcomm response header announcing `size` bytes, followed by a 12-byte ost_mi reply header.
std::vector<uint8_t> mi_header_only(uint32_t size) {
  std::vector<uint8_t> b = hdr_bytes(2, size, 0, 0, 1, 0, 0);
  std::vector<uint8_t> mi(12, 0);
  mi[0] = 2;
  b.insert(b.end(), mi.begin(), mi.end());
  return b;
}

std::vector<uint8_t> truncated(std::vector<uint8_t> b, size_t len) {
  b.resize(len);
  return b;
}

}  // namespace

TEST(OstMi, Constants) {
  EXPECT_EQ(ost_mi_get_max_payload(), 4096);
  EXPECT_EQ(ost_mi_get_hdr_size(nullptr, nullptr), 12);
  EXPECT_EQ(get_ost_mi_xdr_req_size(nullptr, nullptr), 4108);
}

TEST(OstMi, RoundTripAndStatus) {
  LogCapture log;
  MiServer server([](const ost_mi_hdr_t &req, ost_mi_hdr_t &reply) {
    // The first payload byte picks the status; the reply echoes the request reversed.
    static const uint16_t statuses[] = {0, 5, 0xFFFE};
    reply.status = statuses[req.payload[0] % 3];
    for (int i = 0; i < 16; i++) reply.payload[i] = req.payload[15 - i];
    return MiServer::Action::Reply;
  });
  ASSERT_EQ(server.setup_rc(), 0);
  Session s(server.port());
  ASSERT_NE(s.ostc, nullptr) << log.dump();
  EXPECT_EQ(s.err, 0);
  EXPECT_TRUE(ost_mi_is_connected(s.ostc));
  EXPECT_EQ(ost_mi_get_server_addr(s.ostc), "127.0.0.1");
  EXPECT_EQ(ost_mi_get_tls_dir(s.ostc), "");

  struct Case {
    uint8_t first;
    int result;
  } cases[] = {{0, 0}, {1, 5}, {2, -2}, {3, 0}};
  for (const Case &c : cases) {
    uint8_t req[16];
    for (int i = 0; i < 16; i++) req[i] = uint8_t(c.first + i * 7);
    req[0] = c.first;
    uint8_t reply[16] = {};
    EXPECT_EQ(ost_mi_xdr_req(s.ostc, req, sizeof req, reply, sizeof reply), c.result);
    for (int i = 0; i < 16; i++) EXPECT_EQ(reply[i], req[15 - i]) << int(c.first);
  }
  EXPECT_EQ(server.requests(), 4);
}

TEST(OstMi, RequestSizeLimits) {
  LogCapture log;
  MiServer server;
  ASSERT_EQ(server.setup_rc(), 0);
  Session s(server.port());
  ASSERT_NE(s.ostc, nullptr);
  std::vector<uint8_t> req(4097, 0x5A), reply(4096);
  EXPECT_EQ(ost_mi_xdr_req(s.ostc, req.data(), 4097, reply.data(), 16), XM_ERR_BADMSG);
  EXPECT_EQ(ost_mi_xdr_req(s.ostc, req.data(), 4097, reply.data(), 16), -808);
  EXPECT_TRUE(log.contains("request size (4097), exceeds limit (4096)"));
  EXPECT_EQ(s.ostc->endp.stats.sent[XCOMM_MSG_REQ], 0u);
  EXPECT_EQ(ost_mi_xdr_req(s.ostc, req.data(), 16, reply.data(), 4097), XM_ERR_INVALID_LEN);
  EXPECT_EQ(server.requests(), 0);

  EXPECT_EQ(ost_mi_xdr_req(s.ostc, req.data(), 4096, reply.data(), 4096), 0);
  EXPECT_EQ(reply, std::vector<uint8_t>(4096, 0x5A));
  EXPECT_EQ(server.requests(), 1);
}

TEST(OstMi, WireFormatOfOneCall) {
  // The first request is seq_no 1, its acknowledgement seq_no 2; a 100-byte request goes out as
  // 12 header bytes, the request and 3996 zero bytes.
  std::vector<uint8_t> request, ack(24);
  xcomm_hdr_t neg{}, rq{};
  RawPeer peer([&](int s) {
    answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN, &neg);
    request = read_request(s, &rq);
    std::vector<uint8_t> rsp = mi_reply_bytes(rq.rpc_id, 7, 1, 0xABC, 0, "answer");
    write_all(s, rsp.data(), rsp.size());
    read_exact(s, ack.data(), ack.size());
  });
  Session s(peer.port());
  ASSERT_NE(s.ostc, nullptr);
  std::string req(100, '\0');
  for (int i = 0; i < 100; i++) req[i] = char(1 + i);
  char reply[6] = {};
  EXPECT_EQ(ost_mi_xdr_req(s.ostc, req.data(), req.size(), reply, sizeof reply), 0);
  EXPECT_EQ(std::string(reply, 6), "answer");
  peer.join();

  EXPECT_EQ(neg.seq_no, 0u);
  ASSERT_EQ(request.size(), 24u + 4108u);
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 24),
            hdr_bytes(1, 4108, 0, 0, 1, 0, 0));
  std::vector<uint8_t> body(request.begin() + 24, request.end());
  std::vector<uint8_t> want(4108, 0);
  want[0] = 1;
  std::memcpy(want.data() + 12, req.data(), 100);
  EXPECT_EQ(body, want);
  EXPECT_EQ(ack, hdr_bytes(4, 0, 0, 7, 2, 0, 0xABC));
}

TEST(OstMi, BadPeerMessagesCloseTheConnection) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int rc;
    const char *log;
  } cases[] = {
      {"type 9", hdr_bytes(9, 4108, 0, 0, 1, 0, 0), XCOMM_ERR_NOSUP, "bad msg hdr type=9"},
      {"type 0", hdr_bytes(0, 0, 0, 0, 1, 0, 0), XCOMM_ERR_NOSUP, "bad msg hdr type=0"},
      {"sequence gap", mi_reply_bytes(0, 0, 5, 0, 0, ""), XCOMM_ERR_RCV,
       "seq_no(5) > next_recv(1), bad sequence!"},
      {"oversized length", mi_header_only(0xFFFFFF), XCOMM_ERR_NOMEM, "bad msg size[16777215]"},
      {"empty response", hdr_bytes(2, 0, 0, 0, 1, 0, 0), XCOMM_ERR_NOMEM, "bad msg size[0]"},
      {"ost_mi type 3", mi_reply_bytes(0, 0, 1, 0, 0, "", 3), XCOMM_ERR_NOMEM, "bad msg[3]"},
      {"late negotiation", hdr_bytes(6, 0x10000, 0x55AA, 0, 1, 1, 0), XCOMM_ERR_NEGOTIATE,
       "negotiate failed"},
      {"truncated response", truncated(mi_reply_bytes(0, 0, 1, 0, 0, ""), 1000), XCOMM_ERR_CONN, ""},
  };
  for (const Case &c : cases) {
    LogCapture log;
    RawPeer peer([&](int s) {
      answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
      xcomm_hdr_t rq{};
      read_request(s, &rq);
      write_all(s, c.bytes.data(), c.bytes.size());
      // Hold the connection open: the client must close it itself (or see the end of stream
      // only for the truncated case).
      if (std::string(c.what) != "truncated response") {
        uint8_t b;
        read_exact(s, &b, 1, 5000);
      }
    });
    Session s(peer.port());
    ASSERT_NE(s.ostc, nullptr) << c.what;
    uint8_t req[8] = {1}, reply[8];
    EXPECT_EQ(ost_mi_xdr_req(s.ostc, req, sizeof req, reply, sizeof reply), c.rc) << c.what;
    EXPECT_FALSE(ost_mi_is_connected(s.ostc)) << c.what;
    EXPECT_EQ(ost_mi_get_server_addr(s.ostc), "0.0.0.0");
    EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
    // The session is of no further use, and says so without touching the network.
    EXPECT_LT(ost_mi_xdr_req(s.ostc, req, sizeof req, reply, sizeof reply), 0);
    peer.join();
  }
}

TEST(OstMi, StaleAndRepeatedMessagesAreDropped) {
  // Before the real response: a repeated sequence number, a response for a slot beyond the
  // table, a response for an empty slot and an acknowledgement of the request itself.
  RawPeer peer([](int s) {
    answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
    xcomm_hdr_t rq{};
    read_request(s, &rq);
    std::vector<uint8_t> all;
    auto add = [&](const std::vector<uint8_t> &b) { all.insert(all.end(), b.begin(), b.end()); };
    add(mi_reply_bytes(rq.rpc_id, 0, 0, 0, 0, "repeat"));   // seq 0 < next_recv 1
    add(mi_reply_bytes(300, 1, 1, 0, 0, "bad index"));      // rpc_id >= 256
    add(mi_reply_bytes(rq.rpc_id + 9, 2, 2, 0, 0, "empty"));  // no request in that slot
    add(hdr_bytes(4, 0, 0, rq.msg_id, 3, 0, 0));            // ack for a request
    add(mi_reply_bytes(rq.rpc_id, 3, 4, 0, 0, "real"));
    write_all(s, all.data(), all.size());
    uint8_t ack[24];
    read_exact(s, ack, sizeof ack);
  });
  Session s(peer.port());
  ASSERT_NE(s.ostc, nullptr);
  uint8_t req[4] = {1, 2, 3, 4};
  char reply[4] = {};
  EXPECT_EQ(ost_mi_xdr_req(s.ostc, req, sizeof req, reply, sizeof reply), 0);
  EXPECT_EQ(std::string(reply, 4), "real");
  EXPECT_TRUE(ost_mi_is_connected(s.ostc));
  EXPECT_EQ(s.ostc->endp.stats.seq_errors, 1u);
  EXPECT_EQ(s.ostc->endp.stats.bad_index, 2u);
  peer.join();
}

TEST(OstMi, ServerCloseDuringWait) {
  LogCapture log;
  MiServer server([](const ost_mi_hdr_t &req, ost_mi_hdr_t &reply) {
    reply.payload[0] = req.payload[0];
    return req.payload[0] == 0xCC ? MiServer::Action::Close : MiServer::Action::Reply;
  });
  ASSERT_EQ(server.setup_rc(), 0);
  {
    Session s(server.port());
    ASSERT_NE(s.ostc, nullptr);
    uint8_t req[1] = {0xCC}, reply[1];
    EXPECT_LT(ost_mi_xdr_req(s.ostc, req, 1, reply, 1), 0);
    EXPECT_FALSE(ost_mi_is_connected(s.ostc));
  }
  Session again(server.port());
  ASSERT_NE(again.ostc, nullptr);
  uint8_t req[1] = {0x11}, reply[1] = {};
  EXPECT_EQ(ost_mi_xdr_req(again.ostc, req, 1, reply, 1), 0);
  EXPECT_EQ(reply[0], 0x11);
}

TEST(OstMi, ConcurrentCallsOnOneSession) {
  const int nodelay = 1;  // as the daemon's configuration may set it
  ASSERT_EQ(xm_set_option(XM_OPT_NODELAY, &nodelay, sizeof nodelay), 0);
  MiServer server;
  ASSERT_EQ(server.setup_rc(), 0);
  Session s(server.port());
  ASSERT_NE(s.ostc, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        uint32_t v = uint32_t(t * 1000 + i), back = 0;
        if (ost_mi_xdr_req(s.ostc, &v, sizeof v, &back, sizeof back) == 0 && back == v) good++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(server.requests(), 100);
}

TEST(OstMi, SetUpFailures) {
  {
    LogCapture log;
    Session s(closed_port());
    EXPECT_EQ(s.ostc, nullptr);
    EXPECT_EQ(s.err, XCOMM_ERR_CONN_REFUSED);
    EXPECT_TRUE(log.contains("xcomm_endp_open failed: XCOMM_ERR_CONN_REFUSED")) << log.dump();
  }
  {
    LogCapture log;
    Session s(10002, "", 0, "host.invalid");
    EXPECT_EQ(s.ostc, nullptr);
    EXPECT_EQ(s.err, XCOMM_ERR_NAME);
  }
  {
    // Port 0: the service name, then the default port.
    LogCapture log;
    Session s(0, "", 0, "host.invalid");
    EXPECT_EQ(s.ostc, nullptr);
    EXPECT_TRUE(log.contains("using default port 10002")) << log.dump();
  }
}

TEST(OstMi, RandomPeerBytesGiveAnErrorNeverACrash) {
  // Whatever the peer sends in place of a response, the call ends with a negative code and a
  // closed connection (the peer closes after sending, so nothing can wait for more).
  std::mt19937 rng(20261213);
  for (int round = 0; round < 40; round++) {
    std::vector<uint8_t> bytes(1 + rng() % 300);
    for (auto &b : bytes) b = uint8_t(rng());
    if (round % 2 == 1) {
      // A plausible header with random sizes and ids.
      std::vector<uint8_t> h = hdr_bytes(uint8_t(1 + rng() % 6), rng() & 0xFFFFFF, uint16_t(rng()),
                                         uint16_t(rng()), 1, rng(), rng());
      if (bytes.size() < 24) bytes.resize(24);
      std::copy(h.begin(), h.end(), bytes.begin());
    }
    RawPeer peer([&](int s) {
      answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
      xcomm_hdr_t rq{};
      read_request(s, &rq);
      write_all(s, bytes.data(), bytes.size());
    });
    Session s(peer.port());
    ASSERT_NE(s.ostc, nullptr);
    uint8_t req[4] = {9, 9, 9, 9}, reply[4];
    EXPECT_LT(ost_mi_xdr_req(s.ostc, req, sizeof req, reply, sizeof reply), 0) << round;
    EXPECT_FALSE(ost_mi_is_connected(s.ostc)) << round;
    peer.join();
  }
}

// A peer that stops answering costs at most the reply time limit, and the connection is given
// up so that a late reply cannot answer a later request. The limit is set to one second; were
// it not kept, the default of 120 s would hold the caller (or the peer, which never answers,
// for ever): 20 s tells the two apart with room for a sanitizer build on a busy machine.
TEST(OstMi, ReplyTimeLimit) {
  constexpr auto kWithinTheLimit = std::chrono::seconds(20);
  LogCapture log;
  const int saved = xm_get_option(XM_OPT_REPLY_TIMEOUT);
  const int one = 1;
  ASSERT_EQ(xm_set_option(XM_OPT_REPLY_TIMEOUT, &one, sizeof one), 0);
  {
    MiServer server([](const ost_mi_hdr_t &, ost_mi_hdr_t &) { return MiServer::Action::Ignore; });
    Session s(server.port());
    ASSERT_NE(s.ostc, nullptr);
    uint8_t req[16] = {1}, reply[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ost_mi_xdr_req(s.ostc, req, sizeof req, reply, sizeof reply), XCOMM_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheLimit);
    EXPECT_FALSE(ost_mi_is_connected(s.ostc));
  }
  {
    // Accepts, reads the negotiation request and never answers: it holds the connection until
    // the client gives it up (a minute at most), so that only the limit can end the wait.
    RawPeer peer([](int s) {
      uint8_t buf[24];
      read_exact(s, buf, sizeof buf);
      read_exact(s, buf, 1, 60000);
    });
    const auto start = std::chrono::steady_clock::now();
    Session s(peer.port());
    EXPECT_EQ(s.ostc, nullptr);
    EXPECT_EQ(s.err, XCOMM_ERR_NEGOTIATE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheLimit) << log.dump();
  }
  xm_set_option(XM_OPT_REPLY_TIMEOUT, &saved, sizeof saved);
}

}  // namespace ost_mi_test
