/*
 * Gives the rest of the program a small socket interface over the Linux calls, with results in the
 * system's style: a negative value for failure and the reason in errno. Options are translated
 * from the program's own numbers to system levels and names before they are set or read. Waits go
 * through one poll helper that keeps to its original deadline when signals interrupt it. Writes
 * that cannot suppress SIGPIPE per call can be bracketed by the guard pair at the end, block first
 * and restore afterwards on the same thread.
 */
#include "platform/plat_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/plat_net_addr.h"

plat_socket_handle_t plat_socket_create(int32_t family, int type, int protocol) {
    // Every family other than IPv6 becomes IPv4. The close-on-exec flag is set as the socket is
    // made, so a program started by another thread at that moment cannot inherit it.
    int native = family == PLAT_NET_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    return socket(native, type | SOCK_CLOEXEC, protocol);
}

int plat_socket_close(plat_socket_handle_t handle) { return close(handle); }

int plat_socket_connect(plat_socket_handle_t handle, const void *address, uint32_t length) {
    int result;
    do
        result = connect(handle, static_cast<const sockaddr *>(address), length);
    while (result != 0 && errno == EINTR);
    return result;
}

// Bounds a connect by making the socket non-blocking for its duration and polling for the outcome.
// Zero milliseconds means no limit of its own, only the system's. The handle stays open after a
// failure, and a time-out does not cancel the attempt, so closing it is left to the caller.
int plat_socket_connect_timeout(plat_socket_handle_t handle, const void *address, uint32_t length,
                                uint64_t milliseconds) {
    if (milliseconds == 0)
        return plat_socket_connect(handle, address, length);
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int result = connect(handle, static_cast<const sockaddr *>(address), length);
    int error = result == 0 ? 0 : errno;
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for instead of being issued again.
    if (result != 0 && (error == EINPROGRESS || error == EINTR)) {
        pollfd entry{handle, POLLOUT, 0};
        int timeout = milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
        int ready;
        do
            ready = poll(&entry, 1, timeout);
        while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            error = errno;
        } else if (ready == 0) {
            error = ETIMEDOUT;
        } else {
            // Writability only tells that the attempt has ended. SO_ERROR tells how: 0 when
            // connected, otherwise an error such as ECONNREFUSED.
            socklen_t size = sizeof error;
            if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    // The original flags return on success and failure alike, and errno is set afterwards because
    // this call may change it.
    fcntl(handle, F_SETFL, flags);
    errno = error;
    return error == 0 ? 0 : -1;
}

int plat_socket_bind(plat_socket_handle_t handle, const void *address, uint32_t length) {
    return bind(handle, static_cast<const sockaddr *>(address), length);
}

int plat_socket_listen(plat_socket_handle_t handle, int backlog) { return listen(handle, backlog); }

plat_socket_handle_t plat_socket_accept(plat_socket_handle_t handle, void *address, uint32_t *length) {
    // `*length` is the buffer's capacity on entry and the address's size on return. The new socket
    // does not inherit O_NONBLOCK from the listener on Linux, so it starts out blocking.
    socklen_t size = *length;
    int result;
    do
        result = accept4(handle, static_cast<sockaddr *>(address), &size, SOCK_CLOEXEC);
    while (result < 0 && errno == EINTR);
    *length = size;
    return result;
}

// After a bind to port 0 this is how the port the system chose is learned. `*length` goes in as
// the capacity and comes back as the address's full size, which is larger when the address was
// cut.
int plat_socket_local_address(plat_socket_handle_t handle, void *address, uint32_t *length) {
    socklen_t size = *length;
    int result = getsockname(handle, static_cast<sockaddr *>(address), &size);
    *length = size;
    return result;
}

int plat_socket_set_nonblocking(plat_socket_handle_t handle) {
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

bool plat_socket_is_nonblocking(plat_socket_handle_t handle) {
    const int flags = fcntl(handle, F_GETFL);
    // A failed query also answers false, so false alone does not prove that the socket is
    // blocking.
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int plat_socket_set_nonblocking_mode(plat_socket_handle_t handle, bool nonblocking, bool *was_nonblocking) {
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0)
        return -1;
    // The earlier mode is reported even when nothing has to change, so a caller can hand it back
    // later to undo this call.
    if (was_nonblocking != nullptr)
        *was_nonblocking = (flags & O_NONBLOCK) != 0;
    int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted == flags)
        return 0;
    return fcntl(handle, F_SETFL, wanted) < 0 ? -1 : 0;
}

// The level and name of a numbered option; false for the options without one.
static bool system_option_of(int32_t option, int *level, int *name) {
    switch (option) {
    case PLAT_SOCKET_OPTION_NODELAY:
        *level = IPPROTO_TCP;
        *name = TCP_NODELAY;
        return true;
    case PLAT_SOCKET_OPTION_REUSE_ADDRESS:
        *level = SOL_SOCKET;
        *name = SO_REUSEADDR;
        return true;
    case PLAT_SOCKET_OPTION_KEEPALIVE:
        *level = SOL_SOCKET;
        *name = SO_KEEPALIVE;
        return true;
    case PLAT_SOCKET_OPTION_SEND_BUFFER:
        *level = SOL_SOCKET;
        *name = SO_SNDBUF;
        return true;
    case PLAT_SOCKET_OPTION_RECEIVE_BUFFER:
        *level = SOL_SOCKET;
        *name = SO_RCVBUF;
        return true;
    default:
        return false;
    }
}

int plat_socket_set_option(plat_socket_handle_t handle, int32_t option, int32_t value, int32_t *system_option) {
    if (system_option != nullptr)
        *system_option = 0;
    if (option == PLAT_SOCKET_OPTION_NONBLOCKING)
        return plat_socket_set_nonblocking(handle);
    int level = 0, name = 0;
    if (!system_option_of(option, &level, &name))
        return 0;
    // Stored before the call, so the caller can name the system option even when setting it fails.
    if (system_option != nullptr)
        *system_option = name;
    int native = value;
    return setsockopt(handle, level, name, &native, sizeof native);
}

int plat_socket_get_option(plat_socket_handle_t handle, int32_t option, int32_t *value) {
    int level = 0, name = 0;
    *value = 0;
    // An option without a system counterpart reads as 0 and counts as success, with no system call
    // made.
    if (!system_option_of(option, &level, &name))
        return 0;
    // Buffer sizes need not read back as they were set: Linux doubles the request for its own
    // bookkeeping, so 65536 within the system's limit reads as 131072.
    int native = 0;
    socklen_t size = sizeof native;
    if (getsockopt(handle, level, name, &native, &size) != 0)
        return -1;
    *value = native;
    return 0;
}

// Takes effect only while keepalive is switched on. With idle 60, interval 10 and count 3, a
// silent peer is given up after about 60 + 3 * 10 = 90 seconds. A failure part-way leaves the
// earlier values in place.
int plat_socket_set_keepalive_timing(plat_socket_handle_t handle, int idle_s, int interval_s, int count) {
    if (setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0)
        return -1;
    if (setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0)
        return -1;
    return setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A signal handled by the process (a profiler's or a fuzzer's timer, say) must not
// end a transfer or a wait: the calls below are repeated on EINTR.
int64_t plat_socket_recv(plat_socket_handle_t handle, void *buffer, size_t size) {
    // A short count is returned as it is, so a caller needing a full message must loop. On a
    // stream, 0 for a non-empty buffer means the peer has finished sending.
    ssize_t result;
    do
        result = recv(handle, buffer, size, 0);
    while (result < 0 && errno == EINTR);
    return result;
}

// MSG_NOSIGNAL turns a write to a broken connection into an EPIPE result; otherwise SIGPIPE would
// end a process that does not handle it. The count may be less than `length`.
int64_t plat_socket_send(plat_socket_handle_t handle, const void *data, size_t length) {
    ssize_t result;
    do
        result = send(handle, data, length, MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
    return result;
}

// Sends several buffers in order with one call, without joining them first. The result counts
// bytes, not pieces, and may stop inside one: with pieces of 10 and 20 bytes, a result of 15 means
// the next send starts at byte 5 of the second.
int64_t plat_socket_send_pieces(plat_socket_handle_t handle, const plat_socket_piece_t *pieces, uint32_t count) {
    if (count > PLAT_SOCKET_PIECES_MAX) {
        errno = EINVAL;
        return -1;
    }
    iovec vectors[PLAT_SOCKET_PIECES_MAX];
    for (uint32_t i = 0; i < count; ++i)
        vectors[i] = iovec{const_cast<void *>(pieces[i].data), pieces[i].length};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t result;
    do
        result = sendmsg(handle, &message, MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
    return result;
}

int plat_socket_shutdown(plat_socket_handle_t handle, int how) {
    int native = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    // A connection the peer has already reset (or that an earlier shutdown ended)
    // has nothing left to shut down: that is the state the caller asked for.
    int result = shutdown(handle, native);
    return result != 0 && errno == ENOTCONN ? 0 : result;
}

// A poll time-out in milliseconds from microseconds, rounded up so that a short
// positive wait does not become a busy poll.
static int poll_timeout_of_us(int64_t microseconds) {
    if (microseconds < 0)
        return -1;
    // For example 1 and 1000 both give 1 ms, 1001 gives 2, and 0 stays 0, a check without waiting.
    int64_t ms = (microseconds + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

static int64_t monotonic_ms() {
    // The monotonic clock is used because setting the wall clock would otherwise stretch or
    // shorten a running wait.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll() repeated after a signal with what is left of the time-out (-1: none).
static int poll_through_signals(pollfd *entries, nfds_t count, int timeout_ms) {
    // Fixed once, before the first poll, so that repeated signals cannot prolong the wait. A 500
    // ms wait interrupted after 200 ms goes on with 300.
    const int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        int result = poll(entries, count, timeout_ms);
        if (result >= 0 || errno != EINTR)
            return result;
        // Time-outs of 0 and -1 are reused unchanged. Once the deadline has passed, a last poll
        // with 0 still picks up a handle that became ready meanwhile.
        if (timeout_ms > 0) {
            int64_t left = deadline - monotonic_ms();
            timeout_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

int plat_socket_wait(plat_socket_handle_t handle, int direction, int64_t microseconds) {
    pollfd entry;
    entry.fd = handle;
    entry.events = direction == 0 ? POLLIN : POLLOUT;
    entry.revents = 0;
    int result = poll_through_signals(&entry, 1, poll_timeout_of_us(microseconds));
    if (result < 0)
        return -1;
    // Poll reports errors and hang-ups unasked, so 1 can also mean a broken connection; the
    // transfer that follows then shows the error.
    return result > 0 ? 1 : 0;
}

int plat_socket_poll(const plat_socket_handle_t *read_handles, uint32_t read_count, bool *read_ready,
                     const plat_socket_handle_t *write_handles, uint32_t write_count, bool *write_ready,
                     int64_t milliseconds) {
    // Poll sets hold at most PLAT_SOCKET_POLL_MAX handles per direction.
    if (read_count > PLAT_SOCKET_POLL_MAX || write_count > PLAT_SOCKET_POLL_MAX) {
        errno = EINVAL;
        return -1;
    }
    // Read handles come first and write handles follow at `read_count`; the loops that fill and
    // evaluate the array must agree on this layout.
    pollfd entries[2 * PLAT_SOCKET_POLL_MAX];
    for (uint32_t i = 0; i < read_count; ++i)
        entries[i] = pollfd{read_handles[i], POLLIN, 0};
    for (uint32_t i = 0; i < write_count; ++i)
        entries[read_count + i] = pollfd{write_handles[i], POLLOUT, 0};
    // INT_MAX milliseconds is about 24.8 days, so a longer finite wait may end early with 0.
    int timeout = milliseconds < 0 ? -1 : milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
    int result = poll_through_signals(entries, read_count + write_count, timeout);
    if (result < 0)
        return -1;
    // Counted per direction, so a handle given in both lists and ready in both adds 2. After a
    // time-out all flags are false and the count is 0.
    int ready = 0;
    // Like select: an error or hang-up makes a handle ready for both directions.
    const short any = POLLERR | POLLHUP | POLLNVAL;
    for (uint32_t i = 0; i < read_count; ++i) {
        read_ready[i] = (entries[i].revents & (POLLIN | any)) != 0;
        ready += read_ready[i] ? 1 : 0;
    }
    for (uint32_t i = 0; i < write_count; ++i) {
        write_ready[i] = (entries[read_count + i].revents & (POLLOUT | any)) != 0;
        ready += write_ready[i] ? 1 : 0;
    }
    return ready;
}

// The guard holds the mask as raw storage, and a larger sigset_t would be written past its end.
static_assert(sizeof(sigset_t) <= sizeof(plat_sigpipe_guard_t::old_mask), "signal mask size");

void plat_sigpipe_block(plat_sigpipe_guard_t *guard) {
    sigset_t pipe_only, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already waiting is not the guarded code's doing; remembering it keeps the restore
    // from swallowing it.
    guard->was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, reinterpret_cast<sigset_t *>(guard->old_mask));
}

void plat_sigpipe_restore(plat_sigpipe_guard_t *guard) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A signal raised under the guard must be consumed while still blocked, since it would be
    // delivered as soon as the mask is restored.
    if (!guard->was_pending && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        timespec zero{0, 0};
        // The caller's errno, typically the EPIPE of the guarded write, must survive. The zero
        // time-out makes the call return at once if the signal is no longer there.
        int saved = errno;
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    // Restores the whole earlier mask instead of unblocking SIGPIPE, so a thread that had it
    // blocked keeps it blocked and guards can be nested.
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(guard->old_mask), nullptr);
}
