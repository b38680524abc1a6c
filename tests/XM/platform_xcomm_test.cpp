// Platform socket layer over loopback TCP connections.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "platform_xcomm.h"
#include "xm.h"

namespace platform_xcomm_test {

namespace {

// A connected pair of loopback TCP sockets.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        xcomm_platform_init();
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client_, 0);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        server_ = accept(listener, nullptr, nullptr);
        ASSERT_GE(server_, 0);
        close(listener);
    }
    void TearDown() override {
        if (client_ >= 0) xcomm_closesocket(client_);
        if (server_ >= 0) xcomm_closesocket(server_);
        xmtest::restore_xm_settings();  // the keep-alive options, also after a failed assertion
    }

    static long send_parts(int sock, std::vector<std::string> &parts) {
        xcomm_iovec_t iov[8];
        for (size_t i = 0; i < parts.size(); ++i) {
            iov[i].iov_base = parts[i].data();
            iov[i].iov_len = parts[i].size();
        }
        xcomm_msghdr_t msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = parts.size();
        return xcomm_sendmsg(sock, &msg, 0);
    }

    static long recv_into(int sock, std::vector<std::string> &bufs, int flags = 0) {
        xcomm_iovec_t iov[8];
        for (size_t i = 0; i < bufs.size(); ++i) {
            iov[i].iov_base = bufs[i].data();
            iov[i].iov_len = bufs[i].size();
        }
        xcomm_msghdr_t msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = bufs.size();
        return xcomm_recvmsg(sock, &msg, flags);
    }

    // Waits (without limit) until `sock` is readable.
    static void wait_readable(int sock) {
        xcomm_pollfd_t p{sock, XCOMM_POLLIN, 0};
        ASSERT_EQ(xcomm_poll(&p, 1, -1), 1);
    }

    int client_ = -1;
    int server_ = -1;
};

TEST_F(SocketPair, GatherSendAndScatterReceive) {
    // A header and two payload parts go out as one gather call.
    std::vector<std::string> parts = {std::string(24, 'H'), std::string(12, 'o'),
                                      std::string(4096, 'p')};
    ASSERT_EQ(send_parts(client_, parts), 24 + 12 + 4096);

    std::vector<std::string> bufs = {std::string(24, '\0'), std::string(12, '\0'),
                                     std::string(4096, '\0')};
    size_t total = 0;
    // Read until everything has arrived, continuing in whichever element is not yet full.
    while (total < 24 + 12 + 4096) {
        wait_readable(server_);
        xcomm_iovec_t iov[3];
        size_t skip = total;
        int n = 0;
        for (auto &b : bufs) {
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            iov[n].iov_base = b.data() + skip;
            iov[n].iov_len = b.size() - skip;
            skip = 0;
            ++n;
        }
        xcomm_msghdr_t msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        long got = xcomm_recvmsg(server_, &msg, 0);
        ASSERT_GT(got, 0);
        total += static_cast<size_t>(got);
    }
    EXPECT_EQ(bufs[0], parts[0]);
    EXPECT_EQ(bufs[1], parts[1]);
    EXPECT_EQ(bufs[2], parts[2]);
}

TEST_F(SocketPair, PartialReadsLeaveTheRest) {
    std::vector<std::string> parts = {"0123456789", "abcdefghij"};
    ASSERT_EQ(send_parts(client_, parts), 20);
    wait_readable(server_);

    // Peek does not consume; a smaller scatter list takes only what fits.
    std::vector<std::string> peek = {std::string(4, '\0')};
    ASSERT_EQ(recv_into(server_, peek, XCOMM_MSG_PEEK), 4);
    EXPECT_EQ(peek[0], "0123");

    std::vector<std::string> first = {std::string(3, '\0'), std::string(4, '\0')};
    ASSERT_EQ(recv_into(server_, first), 7);
    EXPECT_EQ(first[0], "012");
    EXPECT_EQ(first[1], "3456");

    // Flags other than peek (xcomm passes 1 or 8) reach nothing.
    std::string rest;
    while (rest.size() < 13) {
        wait_readable(server_);
        std::vector<std::string> more = {std::string(64, '\0')};
        long got = recv_into(server_, more, 1 | 8);
        ASSERT_GT(got, 0);
        rest += more[0].substr(0, static_cast<size_t>(got));
    }
    EXPECT_EQ(rest, "789abcdefghij");
}

TEST_F(SocketPair, GatherLimitIsEnforced) {
    std::vector<std::string> parts = {"a", "b", "c", "d"};
    errno = 0;
    EXPECT_EQ(send_parts(client_, parts), -1);
    EXPECT_EQ(xcomm_errno(), EINVAL);
    parts.pop_back();
    EXPECT_EQ(send_parts(client_, parts), 3);
}

TEST_F(SocketPair, PollTimesOutWhenNothingArrives) {
    xcomm_pollfd_t p{server_, XCOMM_POLLIN, 0x7f};
    EXPECT_EQ(xcomm_poll(&p, 1, 0), 0);  // returns at once
    EXPECT_EQ(p.revents, 0);
    EXPECT_EQ(xcomm_poll(&p, 1, 20), 0);
    EXPECT_EQ(p.revents, 0);
}

TEST_F(SocketPair, PollReportsReadableAndWritable) {
    xcomm_pollfd_t p[2] = {{client_, XCOMM_POLLOUT, 0}, {server_, XCOMM_POLLIN, 0}};
    EXPECT_EQ(xcomm_poll(p, 2, -1), 1);  // the client can write; nothing to read yet
    EXPECT_EQ(p[0].revents, XCOMM_POLLOUT);
    EXPECT_EQ(p[1].revents, 0);

    std::vector<std::string> parts = {"x"};
    ASSERT_EQ(send_parts(client_, parts), 1);
    p[1].revents = 0;
    EXPECT_EQ(xcomm_poll(&p[1], 1, -1), 1);
    EXPECT_EQ(p[1].revents, XCOMM_POLLIN);
}

TEST_F(SocketPair, EntryInBothSetsReportsOnlyWhatIsReady) {
    // Fill the client's send path so that it is not writable.
    int small = 4096;
    ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(xcomm_set_nonblocking(client_), 0);
    std::vector<std::string> chunk = {std::string(65536, 'f')};
    int rounds = 0;
    for (;; ++rounds) {
        ASSERT_LT(rounds, 100000);
        if (send_parts(client_, chunk) < 0) {
            ASSERT_EQ(xcomm_errno(), XCOMM_EWOULDBLOCK);
            break;
        }
    }
    // Now give the client something to read.
    std::vector<std::string> parts = {"r"};
    ASSERT_EQ(send_parts(server_, parts), 1);

    xcomm_pollfd_t p{client_, static_cast<short>(XCOMM_POLLIN | XCOMM_POLLOUT), 0};
    ASSERT_EQ(xcomm_poll(&p, 1, -1), 1);
    EXPECT_EQ(p.revents, XCOMM_POLLIN);
}

TEST_F(SocketPair, ClosedPeerReadsEndOfStream) {
    xcomm_closesocket(server_);
    server_ = -1;
    xcomm_pollfd_t p{client_, XCOMM_POLLIN, 0};
    ASSERT_EQ(xcomm_poll(&p, 1, -1), 1);
    EXPECT_EQ(p.revents, XCOMM_POLLIN);
    std::vector<std::string> bufs = {std::string(16, '\0')};
    EXPECT_EQ(recv_into(client_, bufs), 0);

    // Writing to the closed peer fails with an error and never raises SIGPIPE.
    std::vector<std::string> parts = {std::string(1024, 'w')};
    long rc = 0;
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = send_parts(client_, parts);
    ASSERT_EQ(rc, -1);
    EXPECT_TRUE(xcomm_errno() == EPIPE || xcomm_errno() == ECONNRESET) << xcomm_errno();
}

TEST_F(SocketPair, NonBlockingReadWouldBlock) {
    ASSERT_EQ(xcomm_set_nonblocking(server_), 0);
    std::vector<std::string> bufs = {std::string(16, '\0')};
    EXPECT_EQ(recv_into(server_, bufs), -1);
    EXPECT_EQ(xcomm_errno(), XCOMM_EWOULDBLOCK);
    EXPECT_EQ(xcomm_set_nonblocking(-1), -1);
}

// A socket whose reads wait: a read without data ends after the limit with would-block, one
// with data returns it, and the calls that pass XCOMM_MSG_DONTWAIT return at once, a send to
// a full peer included.
TEST_F(SocketPair, WaitingReadsAndCallsThatDoNotWait) {
    ASSERT_EQ(xcomm_set_nonblocking(server_), 0);
    ASSERT_EQ(xcomm_set_read_wait(server_, 20), 0);
    std::vector<std::string> bufs = {std::string(16, '\0')};
    EXPECT_EQ(recv_into(server_, bufs), -1);
    EXPECT_EQ(xcomm_errno(), XCOMM_EWOULDBLOCK);
    EXPECT_EQ(recv_into(server_, bufs, XCOMM_MSG_DONTWAIT), -1);
    EXPECT_EQ(xcomm_errno(), XCOMM_EWOULDBLOCK);
    std::vector<std::string> parts = {"waited"};
    ASSERT_EQ(send_parts(client_, parts), 6);
    EXPECT_EQ(recv_into(server_, bufs), 6);
    EXPECT_EQ(bufs[0].substr(0, 6), "waited");
    std::string block(65536, 'f');
    xcomm_iovec_t iov{block.data(), block.size()};
    xcomm_msghdr_t msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    long rc = 0;
    for (int i = 0; i < 10000 && rc >= 0; ++i) rc = xcomm_sendmsg(server_, &msg, XCOMM_MSG_DONTWAIT);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(xcomm_errno(), XCOMM_EWOULDBLOCK);
    EXPECT_EQ(xcomm_set_read_wait(-1, 20), XCOMM_ERR_SOCKOPT);
}

TEST_F(SocketPair, KeepAliveTakesTheOptions) {
    int on = 1;
    ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
    int idle_before = 0;
    int intvl_before = 0;
    int cnt_before = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_before, &len), 0);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl_before, &len), 0);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPCNT, &cnt_before, &len), 0);

    // Time 30000 ms, interval unset: only the time changes.
    int v = 30000;
    ASSERT_EQ(xm_set_option(XM_OPT_KEEPIDLE, &v, sizeof v), 0);
    ASSERT_EQ(xcomm_set_keepalive(client_), 0);
    int idle = 0, intvl = 0, cnt = 0, keep = 0;
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len), 0);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len), 0);
    ASSERT_EQ(getsockopt(client_, SOL_SOCKET, SO_KEEPALIVE, &keep, &len), 0);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(intvl, intvl_before);
    EXPECT_EQ(cnt, cnt_before);
    EXPECT_NE(keep, 0);

    // Milliseconds round up to whole seconds; a huge probe count is held to Linux's limit.
    v = 1500;
    ASSERT_EQ(xm_set_option(XM_OPT_KEEPINTVL, &v, sizeof v), 0);
    v = 1215752191;
    ASSERT_EQ(xm_set_option(XM_OPT_KEEPCNT, &v, sizeof v), 0);
    ASSERT_EQ(xcomm_set_keepalive(client_), 0);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len), 0);
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len), 0);
    EXPECT_EQ(intvl, 2);
    EXPECT_EQ(cnt, 127);

    // Times beyond Linux's 32767 seconds are held to it rather than failing the socket.
    for (int big : {32767001, 86400000, 2147483647}) {
        ASSERT_EQ(xm_set_option(XM_OPT_KEEPIDLE, &big, sizeof big), 0);
        ASSERT_EQ(xm_set_option(XM_OPT_KEEPINTVL, &big, sizeof big), 0);
        ASSERT_EQ(xcomm_set_keepalive(client_), 0) << big;
        ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
        ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len), 0);
        EXPECT_EQ(idle, 32767) << big;
        EXPECT_EQ(intvl, 32767) << big;
    }

    // The socket's own keep-alive switch is kept: off stays off.
    ASSERT_EQ(xcomm_set_keepalive(server_), 0);
    ASSERT_EQ(getsockopt(server_, SOL_SOCKET, SO_KEEPALIVE, &keep, &len), 0);
    EXPECT_EQ(keep, 0);

    EXPECT_EQ(xcomm_set_keepalive(-1), XCOMM_ERR_SOCKOPT);
}

TEST(PlatformXcomm, PollOfAClosedSocketFails) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    close(s);
    xcomm_pollfd_t p{s, XCOMM_POLLIN, 0};
    EXPECT_EQ(xcomm_poll(&p, 1, 0), -1);
    EXPECT_EQ(xcomm_errno(), EBADF);
}

TEST(PlatformXcomm, ErrorTexts) {
    char buf[256];
    EXPECT_EQ(xcomm_errmsg(ECONNREFUSED, buf, sizeof buf), ECONNREFUSED);
    EXPECT_STREQ(buf, std::strerror(ECONNREFUSED));
    char small[6];
    EXPECT_EQ(xcomm_errmsg(ECONNREFUSED, small, sizeof small), ECONNREFUSED);
    EXPECT_EQ(std::string(small), std::string(std::strerror(ECONNREFUSED)).substr(0, 5));
    errno = ENOBUFS;
    EXPECT_EQ(xcomm_errmsg(0, buf, sizeof buf), ENOBUFS);
    EXPECT_STREQ(buf, std::strerror(ENOBUFS));
    errno = EINTR;
    EXPECT_EQ(xcomm_errmsg(0, nullptr, 0), EINTR);
}

TEST(PlatformXcomm, ByteOrder) {
    EXPECT_EQ(xcomm_host_is_big_endian(), 0);
    uint64_t wire = xcomm_swap64(1);
    unsigned char bytes[8];
    std::memcpy(bytes, &wire, sizeof bytes);
    const unsigned char expected[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
    EXPECT_EQ(xcomm_swap64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(PlatformXcomm, InitIgnoresSigpipe) {
    EXPECT_EQ(xcomm_platform_init(), 0);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace

}  // namespace platform_xcomm_test
