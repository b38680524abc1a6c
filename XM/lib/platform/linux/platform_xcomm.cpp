// Platform socket layer of the xcomm transport on Linux (BSD sockets).
#include "platform_xcomm.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "xm.h"

namespace {

// Largest values Linux accepts for TCP_KEEPCNT, and for TCP_KEEPIDLE and TCP_KEEPINTVL in
// seconds; larger ones are refused with EINVAL, which would fail every new socket.
constexpr int kMaxKeepCount = 127;
constexpr int kMaxKeepSeconds = 32767;

// The XM options hold milliseconds; Linux takes whole seconds (at least 1, at most its
// limit).
int ms_to_seconds(int ms) {
    int secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return secs < kMaxKeepSeconds ? secs : kMaxKeepSeconds;
}

}  // namespace

int xcomm_platform_init() {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
    }
    return 0;
}

long xcomm_recvmsg(xcomm_socket_t sock, xcomm_msghdr_t *msg, int flags) {
    int sys_flags = (flags & XCOMM_MSG_PEEK) != 0 ? MSG_PEEK : 0;
    if ((flags & XCOMM_MSG_DONTWAIT) != 0) sys_flags |= MSG_DONTWAIT;
    return recvmsg(sock, msg, sys_flags);
}

long xcomm_sendmsg(xcomm_socket_t sock, const xcomm_msghdr_t *msg, int flags) {
    if (msg->msg_iovlen >= MAX_BUF_COUNT) {
        xm_log(XM_SEV_ERROR, __FILE__, __LINE__, "xcomm_sendmsg: %zu elements, limit %d\n",
               static_cast<size_t>(msg->msg_iovlen), MAX_BUF_COUNT - 1);
        errno = EINVAL;
        return -1;
    }
    return sendmsg(sock, msg, MSG_NOSIGNAL | ((flags & XCOMM_MSG_MORE) != 0 ? MSG_MORE : 0) |
                                  ((flags & XCOMM_MSG_DONTWAIT) != 0 ? MSG_DONTWAIT : 0));
}

int xcomm_errno() { return errno; }

int xcomm_errmsg(int code, char *buf, size_t size) {
    if (code == 0) code = errno;
    if (buf != nullptr && size > 0) {
        char text[256];
        const char *msg = strerror_r(code, text, sizeof text);
        size_t len = std::strlen(msg);
        if (len >= size) len = size - 1;
        std::memmove(buf, msg, len);
        buf[len] = '\0';
    }
    return code;
}

int xcomm_set_nonblocking(xcomm_socket_t sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int xcomm_closesocket(xcomm_socket_t sock) { return close(sock); }

int xcomm_poll(xcomm_pollfd_t *fds, size_t count, int timeout_ms) {
    // The event bits are the system's own, so the entries go to poll() unchanged; only
    // revents is rewritten afterwards into the select-like bits the callers test.
    int rc = poll(fds, count, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0) {
        int saved = errno;
        for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
        errno = saved;
        return -1;
    }
    int ready = 0;
    bool invalid = false;
    for (size_t i = 0; i < count; ++i) {
        short got = fds[i].revents;
        short out = 0;
        if ((got & POLLNVAL) != 0) invalid = true;
        // Like select(), an error or a hang-up makes the socket ready: the next read or
        // write reports it.
        if ((fds[i].events & XCOMM_POLLIN) != 0 &&
            (got & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0) {
            out |= XCOMM_POLLIN;
        }
        if ((fds[i].events & XCOMM_POLLOUT) != 0 && (got & (POLLOUT | POLLHUP | POLLERR)) != 0) {
            out |= XCOMM_POLLOUT;
        }
        fds[i].revents = out;
        if (out != 0) ++ready;
    }
    if (invalid) {
        // select() refuses a set holding a socket that is not open.
        for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
        errno = EBADF;
        return -1;
    }
    return ready;
}

int xcomm_set_io_timeout(xcomm_socket_t sock, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return XCOMM_ERR_SOCKOPT;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return XCOMM_ERR_SOCKOPT;
    return 0;
}

int xcomm_set_read_wait(xcomm_socket_t sock, int timeout_ms) {
    // SO_RCVTIMEO of zero waits without limit.
    timeval tv{0, 0};
    if (timeout_ms > 0) tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return XCOMM_ERR_SOCKOPT;
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0) return XCOMM_ERR_SOCKOPT;
    return 0;
}

int xcomm_set_keepalive(xcomm_socket_t sock) {
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0) return XCOMM_ERR_SOCKOPT;
    on = on != 0 ? 1 : 0;
    int time_ms = xm_get_option(XM_OPT_KEEPIDLE);
    int interval_ms = xm_get_option(XM_OPT_KEEPINTVL);
    int probes = xm_get_option(XM_OPT_KEEPCNT);
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return XCOMM_ERR_SOCKOPT;
    // A value of 0 ("not configured") leaves the system's default in place.
    if (time_ms > 0) {
        int secs = ms_to_seconds(time_ms);
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) {
            return XCOMM_ERR_SOCKOPT;
        }
    }
    if (interval_ms > 0) {
        int secs = ms_to_seconds(interval_ms);
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
            return XCOMM_ERR_SOCKOPT;
        }
    }
    if (probes > 0) {
        int count = probes < kMaxKeepCount ? probes : kMaxKeepCount;
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
            return XCOMM_ERR_SOCKOPT;
        }
    }
    return 0;
}

int xcomm_host_is_big_endian() { return std::endian::native == std::endian::big ? 1 : 0; }

uint64_t xcomm_swap64(uint64_t value) {
    if (xcomm_host_is_big_endian() != 0) return value;
    return __builtin_bswap64(value);
}
