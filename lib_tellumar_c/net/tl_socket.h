// Sockets: TCP stream sockets for connecting, listening, accepting, reading,
// writing and waiting, with an optional TLS layer under read and write.
//
// A failed system call becomes an error stack whose code is the base library's code
// for the thread's last socket error, with the system's text and the operation's
// message. A socket is used by one thread at a time. Misuse is an assertion of
// module "tl_socket"; every operation checks the socket first ("Socket object is
// NULL", "Invalid socket magic number 1", "Invalid socket magic number 2").
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "platform/plat_socket.h"

struct errstack_t;
struct hash_table_t;
struct tl_secure_socket_t;
struct tl_secure_socket_state_t;
struct tl_socket_addr_t;

constexpr uint32_t TL_SOCKET_MAGIC1 = 0x859D88C4;
constexpr uint32_t TL_SOCKET_MAGIC2 = 0xD5C299CB;
constexpr uint32_t TL_SOCKET_DEAD1 = 0x7A62773B;
constexpr uint32_t TL_SOCKET_DEAD2 = 0x2A3D6634;

// Option flags of connect, listen and accept. Failures of these options are ignored.
enum : int32_t {
    TL_SOCKET_NODELAY = 0x01,         // connect, listen, accept
    TL_SOCKET_REUSE_ADDRESS = 0x02,   // listen
    TL_SOCKET_KEEPALIVE = 0x04,       // connect, listen, accept; a dead peer is noticed in about a minute
    TL_SOCKET_NONBLOCKING = 0x08,     // connect (once connected), accept
    TL_SOCKET_SEND_BUFFER = 0x10,     // 998,400 bytes; connect, listen, accept
    TL_SOCKET_RECEIVE_BUFFER = 0x20,  // 1,048,576 bytes; connect, listen, accept
};
constexpr int32_t TL_SOCKET_SEND_BUFFER_SIZE = 998400;
constexpr int32_t TL_SOCKET_RECEIVE_BUFFER_SIZE = 1048576;
// Keep-alive probing: first probe after 30 s of silence, then every 10 s; three
// unanswered probes end the connection (about 60 s after the peer went away).
constexpr int TL_SOCKET_KEEPALIVE_IDLE_S = 30;
constexpr int TL_SOCKET_KEEPALIVE_INTERVAL_S = 10;
constexpr int TL_SOCKET_KEEPALIVE_PROBES = 3;

// Numbered options of `tl_socket_set_option` (the PLAT_SOCKET_OPTION_* numbers):
// 0 none, 1 no-delay, 2 address reuse, 3 keep-alive (booleans), 4 non-blocking
// (set on whatever the value), 5 send and 6 receive buffer sizes.

// Results of `tl_socket_recv` / `tl_socket_send` besides byte counts.
constexpr int64_t TL_SOCKET_FAILED = -1;
constexpr int64_t TL_SOCKET_REPEAT = -2;  // TLS wants the call repeated

struct tl_socket_t {
    uint32_t magic1;
    plat_socket_handle_t handle;
    tl_secure_socket_state_t *tls;  // NULL while the socket is plain (owned)
    tl_socket_addr_t *peer;         // connected: the list tried, at the answering address; NULL when listening
    tl_socket_addr_t *local;        // the system's local address; listening: the list bound from
    int32_t flags;                  // the option flags given at creation
    errstack_t *tls_error;          // the last TLS failure of a receive or send (owned); NULL: none
    uint32_t magic2;
};

// Connects to `host` and `port`, trying every address of the resolved list in
// order; each attempt waits at most `timeout_ms` (0: the system's limit). Applies
// the flags 0x01, 0x04, 0x10, 0x20, then each entry of `options` (NULL, or a hash
// table of int32_t option number -> int32_t value; its first failure is returned at
// once), and 0x08 once connected. NULL and a new socket in `*out` (the caller closes
// it), or the first attempt's error ("Error creating client socket: %s.", "Error
// connecting socket: %s.") or a resolver error.
[[nodiscard]] errstack_t *tl_socket_connect(const char *host, uint64_t port, uint64_t timeout_ms, int32_t flags,
                                            const hash_table_t *options, tl_socket_t **out);
// A socket bound to `host` ("*" or NULL: any address) and `port` and listening with
// `backlog`; flags 0x01, 0x02, 0x04, 0x10, 0x20. Code -1 "Port (%llu) not in
// [0,65535]" and "Queuelen == 0."; system failures "Error creating server socket:
// %s.", "Error binding socket: %s.", "Error listening on socket: %s.".
// `timeout_ms` is not used.
[[nodiscard]] errstack_t *tl_socket_listen(const char *host, uint64_t port, uint32_t backlog, uint64_t timeout_ms,
                                           int32_t flags, tl_socket_t **out);
// Accepts the next connection of a listening socket (waiting for one unless the
// listening socket is non-blocking) and applies the flags (`tl_socket_apply_options`).
// "Error accepting socket connection: %s.", "Error getting local socket address: %s.".
// `timeout_ms` is not used.
[[nodiscard]] errstack_t *tl_socket_accept(tl_socket_t *listener, uint64_t timeout_ms, int32_t flags,
                                           tl_socket_t **out);

plat_socket_handle_t tl_socket_get_os_handle(const tl_socket_t *socket);
// Owned by the socket; the peer address is NULL for a listening socket.
tl_socket_addr_t *tl_socket_get_local_address(const tl_socket_t *socket);
tl_socket_addr_t *tl_socket_get_peer_address(const tl_socket_t *socket);
// Applies the flags 0x01, 0x04, 0x10, 0x20 and 0x08, ignoring failures.
void tl_socket_apply_options(tl_socket_t *socket, int32_t flags);

// One read of at most `size` bytes: the count, 0 at the peer's orderly end,
// TL_SOCKET_FAILED, or with TLS TL_SOCKET_REPEAT when the call must be repeated
// (for a non-blocking socket: wait, then repeat). `size` of 2^63 or more asserts
// "Length is negative."; callers pass at most 2^31 - 1.
int64_t tl_socket_recv(tl_socket_t *socket, void *buffer, uint64_t size);
// The TLS failure behind the last TLS_SOCKET_FAILED of `tl_socket_recv` or
// `tl_socket_send` (the caller's; the socket forgets it), or NULL when that failure
// was the system's (see the socket error) or the socket is plain.
[[nodiscard]] errstack_t *tl_socket_take_tls_error(tl_socket_t *socket);
// One write of at most `length` bytes: the count written, TL_SOCKET_FAILED or
// TL_SOCKET_REPEAT as for `tl_socket_recv`.
int64_t tl_socket_send(tl_socket_t *socket, const void *data, uint64_t length);
// One write of the pieces' bytes in order (at most PLAT_SOCKET_PIECES_MAX pieces): on
// a plain socket one gathered send; with TLS only the first piece that is not empty
// (the caller goes on from the count, as after any short write). Results as for
// `tl_socket_send`.
int64_t tl_socket_send_pieces(tl_socket_t *socket, const plat_socket_piece_t *pieces, uint32_t count);

// Waits at most `microseconds` until the socket is readable (direction 0) or
// writable (1); `*available` tells whether it is ("p_available cannot be NULL."). A
// time-out is no error; another direction returns at once with the flag clear.
[[nodiscard]] errstack_t *tl_socket_wait(tl_socket_t *socket, int direction, uint64_t microseconds,
                                         bool *available);
[[nodiscard]] errstack_t *tl_socket_wait_readable(tl_socket_t *socket, uint64_t microseconds, bool *available);
[[nodiscard]] errstack_t *tl_socket_wait_writable(tl_socket_t *socket, uint64_t microseconds, bool *available);

// Starts TLS as client or server on the connected socket with `context` (which must
// outlive the TLS state) and keeps the TLS state; errors as tl_secure_socket.h.
[[nodiscard]] errstack_t *tl_socket_secure_connect(tl_socket_t *socket, const tl_secure_socket_t *context);
[[nodiscard]] errstack_t *tl_socket_secure_accept(tl_socket_t *socket, const tl_secure_socket_t *context);
// Ends TLS (the close exchange) and clears the state; its error is returned. NULL
// when the socket is plain.
[[nodiscard]] errstack_t *tl_socket_secure_shutdown(tl_socket_t *socket);
bool tl_socket_is_secure(const tl_socket_t *socket);

// Shuts down receiving (0), sending (1) or both (2); another value asserts
// "Unknown shutdown mode.". True on success.
bool tl_socket_shutdown(tl_socket_t *socket, int how);
// Frees a remaining TLS state (without the close exchange) and both address lists,
// closes the handle, stamps the dead magic words and frees the record. A failing
// close is written to the event log at Warning ("Failed to close socket. %s").
void tl_socket_close(tl_socket_t *socket);

// Sets a numbered option (4-byte value) on a handle and reads it back: booleans
// must read back as set, buffers as twice the size asked; options 0 and 4 are not
// read back. Failures: "Failed to set socket option: %d", "Failed to get socket
// option: %d" (the socket error's code), 50004 "Failed to verify boolean socket
// option: %d, expected %d, got %d", "Failed to verify buffer socket option: %d,
// expected %d, got %d". Another number asserts "Invalid socket option".
[[nodiscard]] errstack_t *tl_socket_set_option(plat_socket_handle_t handle, int32_t option, int32_t value);

void tl_socket_check(const tl_socket_t *socket);
