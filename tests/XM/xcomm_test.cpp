// xcomm: wire format, names, connect and negotiation, the receive path against bad peers.

#include "xcomm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "xcomm_ssl.h"

namespace xcomm_test {

using namespace xmtest;

namespace {

// Returns the 24 header bytes as a vector, so that tests can compare them directly with
// hdr_bytes() or with a slice.
std::vector<uint8_t> encode(const xcomm_hdr_t &h) {
  std::vector<uint8_t> w(24);
  xcomm_hdr_encode(&h, w.data());
  return w;
}

// A connected plain client endpoint (ctx and endpoint owned by the test).
struct Client {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  // The result of xcomm_connect is kept rather than checked here, because many tests expect the
  // connection to fail.
  int rc = 0;
  Client(const std::string &remote, uint32_t ssl_flags = 0, const std::string &tls_dir = "") {
    EXPECT_EQ(xcomm_ctx_init(&ctx), 0);
    EXPECT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 16, 0), 0);
    if (!tls_dir.empty()) {
      EXPECT_EQ(xcomm_ssl_initialize_config(tls_dir.c_str(), &endp), 0);
    }
    // This has to follow xcomm_ssl_initialize_config, which sets ssl_flags itself: a requirement
    // added earlier would be lost, while here it joins the enabled flag.
    endp.ssl_flags |= ssl_flags;
    rc = xcomm_connect(&ctx, &endp, remote.c_str());
  }
  ~Client() { xcomm_ctx_shutdown(&ctx); }
};

}  // namespace

TEST(XcommWire, GoldenBytes) {
  xcomm_hdr_t h{};
  h.tag = 1;
  h.seq_no = 1;
  std::vector<uint8_t> w = encode(h);
  // The tag fills bytes 16 to 23 and the sequence number bytes 8 to 11, so a value of 1 appears in
  // the last byte of each.
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 16, w.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 8, w.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 1}));

  // Every field at its offset, most significant byte first.
  xcomm_hdr_t f{};
  f.type = XCOMM_MSG_RSP;
  // The size is split into two 16-bit halves: 70000 = 1 * 65536 + 4464, giving sz_u = 1 and sz_l =
  // 4464.
  xcomm_hdr_set_payload_size(&f, 70000);
  f.rpc_id = 0x1234;
  f.msg_id = 0xABCD;
  f.seq_no = 0x01020304;
  f.gen_no = 0x0A0B0C0D;
  f.tag = 0x1122334455667788ULL;
  EXPECT_EQ(f.sz_u, 1);
  EXPECT_EQ(f.sz_l, 4464);
  EXPECT_EQ(encode(f), hdr_bytes(2, 70000, 0x1234, 0xABCD, 0x01020304, 0x0A0B0C0D,
                                 0x1122334455667788ULL));
  xcomm_hdr_t back{};
  xcomm_hdr_decode(encode(f).data(), &back);
  EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0);
  EXPECT_EQ(xcomm_hdr_payload_size(&back), 70000u);

  xcomm_hdr_t mi{};
  // A size below 65536 fits in the low half, so the upper one stays 0.
  xcomm_hdr_set_payload_size(&mi, 4108);
  EXPECT_EQ(mi.sz_u, 0);
  EXPECT_EQ(mi.sz_l, 4108);
}

// Allocation fills in the header's size and the one scatter entry, which is why senders in these
// tests set little more than the type. An empty message has no scatter entry at all, and a size
// above XCOMM_MAX_PAYLOAD yields null instead of a message.
TEST(XcommWire, MessageAllocation) {
  xcomm_msg_t *m = xcomm_alloc_msg(70000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->magic, XCOMM_MAGIC_IN_USE);
  EXPECT_EQ(xcomm_hdr_payload_size(&m->hdr), 70000u);
  EXPECT_EQ(m->sgl_ents, 1u);
  EXPECT_EQ(m->sgl[0].len, 70000u);
  EXPECT_EQ(m->sgl[0].addr, xcomm_msg_payload(m));
  xcomm_free_msg(m);
  xcomm_msg_t *empty = xcomm_alloc_msg(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->sgl_ents, 0u);
  xcomm_free_msg(empty);
  EXPECT_EQ(xcomm_alloc_msg(XCOMM_MAX_PAYLOAD + 1), nullptr);
}

TEST(XcommWireDeathTest, FreeingAForeignRecordAsserts) {
  // A zeroed record lacks the in-use mark that xcomm_alloc_msg sets. The death test runs the call
  // in a child process and looks for the mark's name in the assertion text.
  xcomm_msg_t fake{};
  EXPECT_DEATH(xcomm_free_msg(&fake), "XCOMM_MAGIC_IN_USE");
}

TEST(XcommWire, StagedBytesBeyondAMessageStayStaged) {
  // An acknowledgement staged together with the first 12 bytes of the next message.
  xcomm_fd_t fd;
  std::vector<uint8_t> ack = hdr_bytes(4, 0, 0, 3, 2, 0, 9);
  std::memcpy(fd.peek_buf, ack.data(), 24);
  for (int i = 0; i < 12; i++) fd.peek_buf[24 + i] = uint8_t(0xA0 + i);
  // 24 bytes of acknowledgement plus 12 of the next message.
  fd.peek_bytes_available = 36;
  uint8_t hdr[24];
  xcomm_sge_t sgl[1] = {{24, hdr}};
  // The copy stops when the scatter list is full, at 24 bytes. The 12 left over move to the front
  // of peek_buf, where the next header is expected; without the move the acknowledgement would be
  // parsed again.
  EXPECT_EQ(xcomm_copy_peek_bytes(&fd, sgl, 1), 24u);
  EXPECT_EQ(std::memcmp(hdr, ack.data(), 24), 0);
  EXPECT_EQ(fd.peek_bytes_available, 12u);
  EXPECT_EQ(fd.peek_buf[0], 0xA0);
  EXPECT_EQ(fd.peek_buf[11], 0xAB);
}

TEST(XcommNames, Resolution) {
  LogCapture log;
  xcomm_endp_t endp;
  // default_port is held in network byte order, like sin_port.
  endp.default_port = htons(10002);
  struct Case {
    const char *name;
    int rc;
    const char *addr;
    int port;
  } cases[] = {
      {"10002@127.0.0.1", 0, "127.0.0.1", 10002},
      {"@127.0.0.1", 0, "0.0.0.0", 0},
      {"127.0.0.1", 0, "127.0.0.1", 0},
      {"", 0, "0.0.0.0", 0},
      {"5@", 0, "0.0.0.0", 5},
      {"no-such-service-xm@127.0.0.1", 0, "127.0.0.1", 10002},
      {"10002@host.invalid", XCOMM_ERR_NAME, nullptr, 0},
  };
  for (const Case &c : cases) {
    sockaddr_in a{};
    EXPECT_EQ(xcomm_name_to_svc(&endp, &a, c.name), c.rc) << c.name;
    // A failed lookup promises nothing about the address, and the case has none to compare.
    if (c.rc != 0) continue;
    char ip[32];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, c.addr) << c.name;
    EXPECT_EQ(ntohs(a.sin_port), c.port) << c.name;
  }
  EXPECT_TRUE(log.contains("using default port 10002 since we could not find the specified port"));

  // With a default port of 0 there is nothing to fall back on, so the same unknown service becomes
  // an error.
  endp.default_port = 0;
  sockaddr_in a{};
  EXPECT_EQ(xcomm_name_to_svc(&endp, &a, "no-such-service-xm@127.0.0.1"), XCOMM_ERR_NAME);

  a.sin_family = AF_INET;
  a.sin_port = htons(10002);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  char text[64];
  EXPECT_STREQ(xcomm_svc_to_str(&a, text, sizeof text), "10002@127.0.0.1");
  EXPECT_EQ(xcomm_is_remote(&a), 0);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_EQ(xcomm_is_remote(&a), 1);
}

TEST(XcommConnect, RefusedAfterOneAttempt) {
  LogCapture log;
  Client c(std::to_string(closed_port()) + "@127.0.0.1");
  EXPECT_EQ(c.rc, XCOMM_ERR_CONN_REFUSED);
  EXPECT_EQ(c.rc, -729);
  // Exactly one failure line shows that a refused connection is not tried again.
  EXPECT_EQ(log.count("failed: errno:"), 1) << log.dump();
  EXPECT_EQ(log.count("connect[") , 0) << log.dump();
}

TEST(XcommConnect, UnresolvableHostMakesNoAttempt) {
  LogCapture log;
  // The .invalid domain is reserved and never resolves, so the failure comes from the name lookup,
  // before there is an address to connect to.
  Client c("10002@host.invalid");
  EXPECT_EQ(c.rc, XCOMM_ERR_NAME);
  EXPECT_FALSE(log.contains("connect to:"));
}

TEST(XcommNegotiate, ClientRequestBytes) {
  TempDir tmp;
  struct Case {
    uint32_t flags;
    const char *dir;
    uint16_t rpc_id;
    uint16_t sz_l;
  } cases[] = {
      {0, "", 0x55AA, 0},                             // no TLS configured
      {0, "tls", 0x55AA, 2},                          // TLS configured, not required
      {XCOMM_SSL_REQUIRED, "tls", 0x55AD, 2},         // TLS required
  };
  for (const Case &c : cases) {
    // Filled on the peer's thread, so it is compared only after join().
    std::vector<uint8_t> got(24);
    RawPeer peer([&](int s) {
      ASSERT_TRUE(read_exact(s, got.data(), 24));
      std::vector<uint8_t> reply = hdr_bytes(6, 0x10000, 0x55AA, 0, 0, 1, 0);
      write_all(s, reply.data(), reply.size());
    });
    // An empty directory name makes Client skip the TLS configuration, which is the first case.
    std::string dir = c.dir[0] != '\0' ? tmp.sub(c.dir) : "";
    Client client(std::to_string(peer.port()) + "@127.0.0.1", c.flags, dir);
    peer.join();
    // The size field carries two things: the upper half is 1 and the lower half holds the
    // capability bits, so a client with TLS configured sends 0x10002. Requiring TLS changes the
    // rpc_id, not the capabilities.
    EXPECT_EQ(got, hdr_bytes(6, 0x10000 | c.sz_l, c.rpc_id, 0xFFFF, 0, 1, 0));
    // A plain reply opens a plain connection unless the client requires TLS.
    EXPECT_EQ(client.rc, (c.flags & XCOMM_SSL_REQUIRED) ? XCOMM_ERR_NEGOTIATE : 0);
  }
}

TEST(XcommNegotiate, PlainReplyToTlsRequiringClient) {
  LogCapture log;
  TempDir tmp;
  RawPeer peer([](int s) { answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN); });
  // No certificate files are written to this directory: the refusal comes from the negotiation,
  // before a handshake would need them.
  Client c(std::to_string(peer.port()) + "@127.0.0.1", XCOMM_SSL_REQUIRED, tmp.path());
  EXPECT_EQ(c.rc, XCOMM_ERR_NEGOTIATE);
  EXPECT_EQ(c.rc, -724);
  EXPECT_TRUE(log.contains("SSL not supported by server"));
}

// The first three replies each differ from a good one in a single field: the type, the upper half
// of the size (0x20000 gives sz_u = 2) and the rpc_id (0x1234 is 4660 in the log). The last two
// end before 24 bytes have arrived.
TEST(XcommNegotiate, BadReplies) {
  struct Case {
    std::vector<uint8_t> reply;
    const char *log;
  } cases[] = {
      {hdr_bytes(2, 0x10000, 0x55AA, 0, 0, 1, 0), "unexpected msg type"},
      {hdr_bytes(6, 0x20000, 0x55AA, 0, 0, 1, 0), "bad negotiation reply sz_u=2"},
      {hdr_bytes(6, 0x10000, 0x1234, 0, 0, 1, 0), "unexpected rpc_id recevied: 4660"},
      {std::vector<uint8_t>(10, 6), "get_negotiate failed"},  // short, then closed
      {{}, "get_negotiate failed"},                           // closed at once
  };
  for (const Case &c : cases) {
    LogCapture log;
    RawPeer peer([&](int s) {
      uint8_t req[24];
      // The request is read first because closing a socket with unread data can reset the
      // connection, and the client might then lose the reply.
      read_exact(s, req, 24);
      if (!c.reply.empty()) write_all(s, c.reply.data(), c.reply.size());
    });
    Client client(std::to_string(peer.port()) + "@127.0.0.1");
    EXPECT_EQ(client.rc, XCOMM_ERR_NEGOTIATE) << c.log;
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
  }
}

TEST(XcommServer, NegotiationRefusals) {
  TempDir tmp;
  Pki pki;
  std::string sdir = tmp.sub("server");
  pki.write_dir(sdir, CertParams{});
  struct Case {
    MiServer::Options server;
    uint32_t client_flags;
    bool client_tls;
    const char *log;
  } cases[] = {
      // The client asks for TLS; the server has none.
      {{}, XCOMM_SSL_REQUIRED, true, "requires SSL but it is not enabled on this server"},
      // The server requires TLS; the client cannot do it.
      {{sdir, XCOMM_SSL_REQUIRED, true}, 0, false, "does not support TLS but this server requires it"},
      // On 127.0.0.1 a server grants no TLS unless told to: the client that requires it refuses.
      {{sdir, 0, false}, XCOMM_SSL_REQUIRED, true, "SSL not supported by server"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    MiServer server(c.server, nullptr);
    ASSERT_EQ(server.setup_rc(), 0);
    std::string cdir = c.client_tls ? tmp.sub("client") : "";
    if (c.client_tls) pki.write_dir(cdir, CertParams{"client", ""});
    Client client(server.name(), c.client_flags, cdir);
    // The client sees the same error in all three cases, so only the log tells which side refused
    // and why.
    EXPECT_EQ(client.rc, XCOMM_ERR_NEGOTIATE) << c.log;
    // The server logs its refusal on its own thread, maybe after the client gave up.
    EXPECT_TRUE(wait_until([&] { return log.contains(c.log); }))
        << "the server never logged '" << c.log << "':\n" << log.dump();
  }
}

TEST(XcommExchange, WaitWithNothingOutstanding) {
  MiServer server;
  ASSERT_EQ(server.setup_rc(), 0);
  Client c(server.name());
  ASSERT_EQ(c.rc, 0);
  xcomm_msg_t *none = nullptr;
  // No time limit is given, so this call must notice that no request is outstanding: waiting for a
  // response would never end.
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &none, nullptr, 1), XCOMM_ERR_NOMSG);
  // Polling for any message, in contrast, treats an empty queue as success and leaves the pointer
  // null.
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &none, XCOMM_QUEUE_POLL, 0), 0);
  EXPECT_EQ(none, nullptr);
  const timeval brief{0, 1000};
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, nullptr, &brief, 0), XCOMM_ERR_TIMEOUT);
}

TEST(XcommExchange, ClosingCancelsOutstandingRequest) {
  // A peer that takes the request and never answers.
  RawPeer peer([](int s) {
    answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
    // The header plus the payload, 4132 bytes: the request is taken whole, so it is waiting for
    // its response when the connection closes.
    std::vector<uint8_t> req(24 + 4108);
    read_exact(s, req.data(), req.size());
    uint8_t more;
    read_exact(s, &more, 1, 5000);  // until the client closes
  });
  Client c(std::to_string(peer.port()) + "@127.0.0.1");
  ASSERT_EQ(c.rc, 0);
  xcomm_msg_t *req = xcomm_alloc_msg(4108);
  req->hdr.type = XCOMM_MSG_REQ;
  ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, req), 0);
  EXPECT_EQ(c.endp.busy_cnt, 1u);
  {
    // xcomm_close is called with the endpoint's mutex held, here and in the other tests that call
    // it.
    std::lock_guard<std::mutex> lock(*c.endp.mutex);
    xcomm_close(&c.endp, &c.endp.fds[0]);
  }
  EXPECT_EQ(c.endp.busy_cnt, 0u);
  // 16 is the number of message slots Client asked for, so the cancelled request's slot is free
  // again.
  EXPECT_EQ(c.endp.free_cnt, 16u);
  xcomm_msg_t *got = req;
  // The wait itself succeeds, and the cancellation shows only in the message's status. Callers
  // have to check both.
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &got, XCOMM_QUEUE_POLL, 1), 0);
  EXPECT_EQ(got, req);
  EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
  // Closing hands the request back rather than freeing it, so the test still owns it.
  xcomm_free_msg(req);
  peer.join();
}

TEST(XcommSocket, ConfiguredOptions) {
  auto rcvbuf_of = [](int s) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return v;
  };
  auto nodelay_of = [](int s) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    return v;
  };
  // ASSERT_EQ needs a function that returns void; a failure here leaves only the lambda and the
  // test goes on.
  auto set = [](int id, int value) { ASSERT_EQ(xm_set_option(id, &value, sizeof value), 0); };
  // What the system makes of a receive buffer size: its default, or the value set directly.
  auto system_rcvbuf = [&](int value) {
    // The system may adjust a requested size (Linux doubles it and applies a cap), so the expected
    // value is read back from a probe socket instead of being compared with the number set.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (value != 0) setsockopt(probe, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    int v = rcvbuf_of(probe);
    close(probe);
    return v;
  };
  const int saved_rcvbuf = xm_get_option(XM_OPT_RCVBUF);
  // A negative value means that the option was never set. Only then can the first case expect the
  // system's own setting.
  const bool nodelay_unset = xm_get_option(XM_OPT_NODELAY) < 0;

  struct Case {
    int rcvbuf;
    int nodelay;  // -2: leave the option as it is
  } cases[] = {{0, -2}, {1 << 20, 1}};
  for (const Case &c : cases) {
    set(XM_OPT_RCVBUF, c.rcvbuf);
    if (c.nodelay != -2) set(XM_OPT_NODELAY, c.nodelay);
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 4, 0), 0);
    // A client endpoint has its socket as soon as it is initialized, so the options can be checked
    // without a connection.
    const int s = endp.fds[0].sock;
    EXPECT_EQ(rcvbuf_of(s), system_rcvbuf(c.rcvbuf)) << c.rcvbuf;  // 0: the system default
    if (c.nodelay == -2 && nodelay_unset) {
      EXPECT_EQ(nodelay_of(s), 0);  // not touched
    }
    if (c.nodelay == 1) {
      EXPECT_EQ(nodelay_of(s), 1);
    }
    xcomm_ctx_shutdown(&ctx);
  }
  set(XM_OPT_RCVBUF, saved_rcvbuf);
}

TEST(XcommServer, ConnectionThatNeverNegotiatesIsClosedAfter60Seconds) {
  LogCapture log;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&ctx, &endp, "127.0.0.1", 4, 16, 0), 0);
  const timeval zero{0, 0}, brief{5, 0};
  EXPECT_EQ(xcomm_select(&ctx, &endp, &zero), XCOMM_ERR_TIMEOUT);  // starts listening
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(endp.listen_fd->local_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(xcomm_select(&ctx, &endp, &brief), 0);  // accepts it
  // The listening record and the accepted connection.
  ASSERT_EQ(endp.active_fds, 2u);
  xcomm_fd_t *fd = endp.active_list.back();
  EXPECT_TRUE(fd->state & XCOMM_FD_ACCEPTED);

  // Moving the time of last activity back stands in for a minute of waiting. No bytes are sent to
  // the server, so nothing renews it between the passes.
  fd->last_activity.tv_sec -= 59;  // accepted 59 seconds ago: kept
  EXPECT_EQ(xcomm_select(&ctx, &endp, &zero), XCOMM_ERR_TIMEOUT);
  EXPECT_EQ(endp.active_fds, 2u);
  fd->last_activity.tv_sec -= 2;  // 61 seconds: closed at this pass
  // Closing the silent connection is not reported as an error: the pass still returns a timeout,
  // and the count of active records shows the change.
  EXPECT_EQ(xcomm_select(&ctx, &endp, &zero), XCOMM_ERR_TIMEOUT);
  EXPECT_EQ(endp.active_fds, 1u);
  EXPECT_TRUE(log.contains("negotiate timeout local:")) << log.dump();
  uint8_t b;
  EXPECT_EQ(recv(s, &b, 1, 0), 0);  // the server closed it
  close(s);
  xcomm_ctx_shutdown(&ctx);
}

TEST(XcommExchange, ClosingWhileAnAcknowledgementIsHalfWritten) {
  RawPeer peer([](int s) {
    answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
    uint8_t more;
    read_exact(s, &more, 1, 5000);  // until the client closes
  });
  Client c(std::to_string(peer.port()) + "@127.0.0.1");
  ASSERT_EQ(c.rc, 0);
  {
    // Held from queueing to closing, so that nobody else who takes the mutex can see the
    // half-written state made up below.
    std::lock_guard<std::mutex> lock(*c.endp.mutex);
    xcomm_fd_t *fd = &c.endp.fds[0];
    c.endp.msg_limit = 0;  // queue the acknowledgement without writing it
    xcomm_msg_t *rsp = xcomm_alloc_msg(0);
    rsp->fd = fd;
    rsp->hdr.msg_id = 3;
    ASSERT_EQ(xcomm_send_ack(&c.endp, rsp), 0);
    ASSERT_EQ(c.endp.pmsg_busy.size(), 1u);
    xcomm_msg_t *ack = c.endp.pmsg_busy.back()->msg;
    // As if its first bytes had gone out before the socket filled up.
    fd->send_msg = ack;
    fd->send_state = XCOMM_FD_SENDING;
    // 10 of the 24 header bytes: the acknowledgement is then both in the busy queue and the
    // connection's current send, and closing has to clear both references while freeing it once.
    ack->bytes_done = 10;
    xcomm_close(&c.endp, fd);  // frees the acknowledgement, and must not touch it afterwards
    EXPECT_TRUE(c.endp.pmsg_busy.empty());
    EXPECT_EQ(c.endp.free_fds, c.endp.conn_cnt);
    // xcomm_send_ack did not take over the response, so it is still the test's to free.
    xcomm_free_msg(rsp);
  }
  peer.join();
}

namespace {

// An allocation callback during which "another thread" closes the connection.
xcomm_msg_t *closing_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged) {
  {
    // Taking the lock here works only because the receive path calls the callback without holding
    // the mutex, which is also what lets another thread close the connection at this point.
    std::lock_guard<std::mutex> lock(*endp->mutex);
    xcomm_close(endp, fd);
  }
  // A message is returned although the connection is gone, so the receive path cannot rely on a
  // null result and has to check the connection again after the callback.
  return xcomm_default_alloc(endp, fd, staged);
}

}  // namespace

TEST(XcommExchange, ConnectionClosedWhileTheAllocationCallbackRuns) {
  RawPeer peer([](int s) {
    answer_negotiation(s, XCOMM_NEGOTIATE_PLAIN);
    std::vector<uint8_t> dgram = hdr_bytes(XCOMM_MSG_DGRAM, 8, 0, 0, 1, 0, 0);
    // 24 header bytes and 8 of payload.
    dgram.resize(32, 0x77);
    write_all(s, dgram.data(), dgram.size());
    uint8_t more;
    read_exact(s, &more, 1, 5000);
  });
  Client c(std::to_string(peer.port()) + "@127.0.0.1");
  ASSERT_EQ(c.rc, 0);
  // Installed after the negotiation, so the datagram is what it gets called for.
  c.endp.alloc_cb = closing_alloc;
  xcomm_msg_t *got = nullptr;
  // There is no time limit, so the closed connection has to end the wait by itself.
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &got, nullptr, 0), XCOMM_ERR_CLOSED);
  EXPECT_EQ(got, nullptr);
  // The closed record went back to the free list untouched by the rest of the receive.
  EXPECT_EQ(c.endp.free_fds, c.endp.conn_cnt);
  EXPECT_EQ(c.endp.fds[0].receive_msg, nullptr);
  // The record is back in its starting state, ready to read a header when it is used for another
  // connection.
  EXPECT_EQ(c.endp.fds[0].receive_state, XCOMM_FD_RECEIVE_HDR);
  peer.join();
}

}  // namespace xcomm_test
