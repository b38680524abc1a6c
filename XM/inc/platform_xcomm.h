// Platform socket layer of the xcomm transport (Linux: BSD sockets). Everything above it
// speaks in these terms: scatter reads and gather writes described by a POSIX message
// header, a poll call, the keep-alive setting, non-blocking mode, error numbers and
// their texts, and the host byte-order flag used by the header codecs.
//
// The functions keep no state of their own; they may be called from any thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// A socket; XCOMM_INVALID_SOCKET marks none.
typedef int xcomm_socket_t;
inline constexpr xcomm_socket_t XCOMM_INVALID_SOCKET = -1;

// Scatter element {iov_base, iov_len}: the system's own record, passed unchanged.
typedef struct iovec xcomm_iovec_t;
// Message header: msg_name/msg_namelen, msg_iov, msg_iovlen (64-bit),
// msg_control/msg_controllen, msg_flags; only msg_iov and msg_iovlen are used.
typedef struct msghdr xcomm_msghdr_t;

// A gather write takes fewer than MAX_BUF_COUNT elements.
#define MAX_BUF_COUNT 4

// Poll entry {fd, events, revents}.
typedef struct pollfd xcomm_pollfd_t;
// Event bits: readable (normal and priority data) and writable.
inline constexpr short XCOMM_POLLIN = POLLIN | POLLPRI;
inline constexpr short XCOMM_POLLOUT = POLLOUT;

// Receive flag that reaches the system; other flag bits are ignored.
inline constexpr int XCOMM_MSG_PEEK = 2;
// Receive and send flag: the call returns at once (EWOULDBLOCK) rather than wait, whatever the
// socket's mode.
inline constexpr int XCOMM_MSG_DONTWAIT = 8;
// Send flag: more is about to follow, so the bytes may wait (at most a fraction of a second)
// to leave with the next write of the socket.
inline constexpr int XCOMM_MSG_MORE = 4;

// Socket error numbers that callers react to (values of xcomm_errno()).
inline constexpr int XCOMM_EWOULDBLOCK = EWOULDBLOCK;
inline constexpr int XCOMM_EINTR = EINTR;
inline constexpr int XCOMM_ECONNREFUSED = ECONNREFUSED;
inline constexpr int XCOMM_ENOBUFS = ENOBUFS;

// Prepares the process for socket use: a write to a closed peer must return EPIPE rather
// than kill the process, so SIGPIPE is ignored when it has its default action. Returns 0.
int xcomm_platform_init();

// One recvmsg over all elements of `msg`; of `flags` only XCOMM_MSG_PEEK and
// XCOMM_MSG_DONTWAIT are passed on.
// Returns the bytes read, 0 at end of stream, or -1 (xcomm_errno() tells why).
long xcomm_recvmsg(xcomm_socket_t sock, xcomm_msghdr_t *msg, int flags);

// One sendmsg over all elements of `msg` (of `flags` only XCOMM_MSG_MORE and XCOMM_MSG_DONTWAIT
// are passed on; never
// raises SIGPIPE). Returns the bytes written or -1. Fewer than MAX_BUF_COUNT elements are allowed: more give -1 with EINVAL.
long xcomm_sendmsg(xcomm_socket_t sock, const xcomm_msghdr_t *msg, int flags);

// The last socket error of the calling thread (errno).
int xcomm_errno();

// Writes the system's text for `code` (0: the last socket error) into buf, cut to size
// (nothing when buf is null or size is 0). Returns the code (the last error for 0).
int xcomm_errmsg(int code, char *buf, size_t size);

// Puts the socket in non-blocking mode. Returns 0 or -1.
int xcomm_set_nonblocking(xcomm_socket_t sock);

// Closes the socket. Returns 0 or -1.
int xcomm_closesocket(xcomm_socket_t sock);

// Waits until an entry's socket is ready for what its `events` ask (XCOMM_POLLIN,
// XCOMM_POLLOUT) or the time limit in ms passes (negative: no limit; 0: returns at once).
// Every entry's revents is rewritten: XCOMM_POLLIN when readable, XCOMM_POLLOUT when
// writable (a socket with an error or a hang-up counts as ready). Returns the number of
// ready entries, 0 on time-out, or -1 (EINTR when interrupted; EBADF for a bad socket).
int xcomm_poll(xcomm_pollfd_t *fds, size_t count, int timeout_ms);

// Applies the keep-alive values of the XM options (time 4 and interval 6, in ms, when
// above 0, rounded up to whole seconds and held to Linux's 32767; probe count 5 when above
// 0, held to 127) to the socket, keeping its SO_KEEPALIVE state.
// Returns 0 or XCOMM_ERR_SOCKOPT (errno tells why).
int xcomm_set_keepalive(xcomm_socket_t sock);

// Bounds each blocking read and write on the socket to `timeout_ms` (0: no bound). Returns 0
// or XCOMM_ERR_SOCKOPT.
int xcomm_set_io_timeout(xcomm_socket_t sock, int timeout_ms);

// Makes the socket's reads wait for data, up to `timeout_ms` (negative: without limit), and
// end with EWOULDBLOCK when none came: the socket leaves non-blocking mode, so every other
// call on it must pass XCOMM_MSG_DONTWAIT. Returns 0 or XCOMM_ERR_SOCKOPT.
int xcomm_set_read_wait(xcomm_socket_t sock, int timeout_ms);

// Non-zero on a big-endian host.
int xcomm_host_is_big_endian();

// The value with its eight bytes reversed (host to network order), or unchanged on a
// big-endian host.
uint64_t xcomm_swap64(uint64_t value);
