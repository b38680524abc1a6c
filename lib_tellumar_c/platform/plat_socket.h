// TCP stream sockets (socket, connect, bind, listen, accept, setsockopt, poll ...):
// the platform side of the socket layer. Every call returns the system's answer;
// on failure errno holds the thread's last socket error. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket handle (a file descriptor); PLAT_SOCKET_INVALID for none.
typedef int plat_socket_handle_t;
constexpr plat_socket_handle_t PLAT_SOCKET_INVALID = -1;

// Numbered socket options; their numbers are the socket layer's option numbers.
enum : int32_t {
    PLAT_SOCKET_OPTION_NONE = 0,
    PLAT_SOCKET_OPTION_NODELAY = 1,
    PLAT_SOCKET_OPTION_REUSE_ADDRESS = 2,
    PLAT_SOCKET_OPTION_KEEPALIVE = 3,
    PLAT_SOCKET_OPTION_NONBLOCKING = 4,
    PLAT_SOCKET_OPTION_SEND_BUFFER = 5,
    PLAT_SOCKET_OPTION_RECEIVE_BUFFER = 6,
};

// A socket of the platform family (PLAT_NET_FAMILY_IPV4 or _IPV6) and the system
// type and protocol numbers of a resolver result; PLAT_SOCKET_INVALID on failure.
plat_socket_handle_t plat_socket_create(int32_t family, int type, int protocol);
// 0 or -1.
int plat_socket_close(plat_socket_handle_t handle);
int plat_socket_connect(plat_socket_handle_t handle, const void *address, uint32_t length);
// A blocking socket's connect that waits at most `milliseconds` (0: no limit); a
// time-out fails with ETIMEDOUT. The socket stays blocking.
int plat_socket_connect_timeout(plat_socket_handle_t handle, const void *address, uint32_t length,
                                uint64_t milliseconds);
int plat_socket_bind(plat_socket_handle_t handle, const void *address, uint32_t length);
int plat_socket_listen(plat_socket_handle_t handle, int backlog);
// The new connection's handle and the peer's address (at most `*length` bytes in,
// its length out), or PLAT_SOCKET_INVALID.
plat_socket_handle_t plat_socket_accept(plat_socket_handle_t handle, void *address, uint32_t *length);
// The socket's local address (getsockname); 0 or -1.
int plat_socket_local_address(plat_socket_handle_t handle, void *address, uint32_t *length);
// Non-blocking mode on; 0 or -1.
int plat_socket_set_nonblocking(plat_socket_handle_t handle);
// Switches non-blocking mode on or off; `*was_nonblocking` (may be NULL) receives
// the mode before. 0 or -1.
int plat_socket_set_nonblocking_mode(plat_socket_handle_t handle, bool nonblocking, bool *was_nonblocking);
// Whether a transfer on the socket returns at once when it cannot proceed (false also
// when the mode cannot be read).
bool plat_socket_is_nonblocking(plat_socket_handle_t handle);
// Sets (setsockopt) or reads (getsockopt) a numbered option as a 4-byte value; 0 or
// -1. `*system_option` (may be NULL) receives the system's option number. The
// non-blocking option is not read back; option NONE does nothing.
int plat_socket_set_option(plat_socket_handle_t handle, int32_t option, int32_t value, int32_t *system_option);
int plat_socket_get_option(plat_socket_handle_t handle, int32_t option, int32_t *value);
// Keep-alive probing of a socket with keep-alive on: the first probe after `idle_s`
// seconds of silence, then one every `interval_s` seconds; after `count` unanswered
// probes the peer counts as dead and pending calls fail. 0 or -1.
int plat_socket_set_keepalive_timing(plat_socket_handle_t handle, int idle_s, int interval_s, int count);
// One recv or send (never raising SIGPIPE); bytes moved, 0 at the peer's end, -1.
int64_t plat_socket_recv(plat_socket_handle_t handle, void *buffer, size_t size);
int64_t plat_socket_send(plat_socket_handle_t handle, const void *data, size_t length);

// One piece of a gathered send.
struct plat_socket_piece_t {
    const void *data;
    size_t length;
};
// Most pieces one gathered send takes.
constexpr uint32_t PLAT_SOCKET_PIECES_MAX = 8;
// One send of the pieces' bytes in order (sendmsg, never raising SIGPIPE), so that a
// message in parts leaves without first being copied together; bytes moved, or -1.
// More than PLAT_SOCKET_PIECES_MAX pieces is -1 with EINVAL.
int64_t plat_socket_send_pieces(plat_socket_handle_t handle, const plat_socket_piece_t *pieces, uint32_t count);
// Shuts down receiving (0), sending (1) or both (2); 0 or -1.
int plat_socket_shutdown(plat_socket_handle_t handle, int how);

// Waits until the socket is readable (direction 0) or writable (direction 1) for at
// most `microseconds` (negative: no limit). 1 ready, 0 time-out, -1 failure. Like
// select, an error or hang-up condition counts as ready.
int plat_socket_wait(plat_socket_handle_t handle, int direction, int64_t microseconds);

// Handles per direction of one `plat_socket_poll`.
constexpr uint32_t PLAT_SOCKET_POLL_MAX = 64;

// Waits on two handle sets (at most PLAT_SOCKET_POLL_MAX each) for at most `milliseconds` (negative: no limit). On
// return `read_ready[i]` / `write_ready[i]` tell which handles are ready. The count
// of ready handles, 0 on time-out, -1 on failure.
int plat_socket_poll(const plat_socket_handle_t *read_handles, uint32_t read_count, bool *read_ready,
                     const plat_socket_handle_t *write_handles, uint32_t write_count, bool *write_ready,
                     int64_t milliseconds);

// Keeps SIGPIPE from ending the process while a library that writes with write(2)
// (the TLS library) works on a socket whose peer may be gone: blocks SIGPIPE in the
// calling thread and, on restore, takes back a SIGPIPE raised meanwhile. Nested use
// on one thread is not allowed.
struct plat_sigpipe_guard_t {
    alignas(8) unsigned char old_mask[128];  // the thread's signal mask before
    bool was_pending;                        // a SIGPIPE was pending before
};
void plat_sigpipe_block(plat_sigpipe_guard_t *guard);
void plat_sigpipe_restore(plat_sigpipe_guard_t *guard);
