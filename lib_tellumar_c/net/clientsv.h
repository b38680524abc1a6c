// Client/server connection: one TCP stream (optionally TLS) between a client and a
// server, as the transaction package and the text greeting use it.
//
// A connection adds to its socket: exact reads through a 64 KiB read buffer, writes
// that give up after a stall time-out, a termination deadline that ends blocked reads
// and writes once the process was asked to terminate, byte counters, the first read
// error and write error kept for later reporting, an input and an output stream over
// the connection, and the local and peer addresses.
//
// Reads and writes wait in 10-second slices and check the deadline after each: when
// a termination is requested and no deadline is set, the deadline becomes now + 30 s;
// past the deadline a read or write fails with "connection terminated". Once a deadline
// is set or a termination is requested the slices last 1 s: a deadline that another
// thread sets (a server's stop, at least 10 s ahead) then fails a read or write blocked
// since before within about a second of passing, instead of up to a whole slice later.
//
// A connection is used by one thread at a time and takes no lock; the observation
// functions read the counters from another thread without one. Misuse is an
// assertion of module "clientsv".
#pragma once

#include <atomic>
#include <cstdint>

#include "base/tl_types.h"
#include "platform/plat_socket.h"
#include "time/datetime.h"

struct errstack_t;
struct hash_table_t;
struct i_stream_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct tl_net_addr_t;
struct tl_secure_socket_t;
struct tl_socket_t;
struct tl_socket_poll_t;

constexpr uint32_t CS_MAGIC1 = 0x1F5F28CD;
constexpr uint32_t CS_MAGIC2 = 0x22E83C63;

constexpr uint64_t CS_READ_BUFFER_SIZE = 65536;
// Readiness waits last at most this long before the deadline is checked again; at
// most CS_DEADLINE_SLICE_US once a deadline is set or a termination is requested.
constexpr uint64_t CS_WAIT_SLICE_US = 10000000;
constexpr uint64_t CS_DEADLINE_SLICE_US = 1000000;
// Grace between a termination request and the failure of a blocked read or write.
constexpr int32_t CS_TERMINATION_GRACE_S = 30;

struct cs_t {
    uint32_t magic1;
    uint64_t id;                  // set by the protocol code; 0 at creation
    tl_socket_t *socket;          // owned
    tl_net_addr_t *local_address; // owned
    uint16_t local_port;
    tl_net_addr_t *peer_address;  // owned
    uint16_t peer_port;
    i_stream_t *input;            // owned; its source is the connection
    o_stream_t *output;           // owned; its sink writes to the connection
    errstack_t *read_error;       // owned; NULL until a read fails
    errstack_t *write_error;      // owned; NULL until a write fails
    uint64_t timeout_ms;          // write stall limit
    datetime_t deadline;          // termination deadline; 0 = none
    uint8_t *buffer;              // read buffer (owned)
    uint64_t buffered;            // bytes in the buffer
    uint64_t offset;              // next unread byte in the buffer
    uint64_t capacity;            // CS_READ_BUFFER_SIZE
    uint64_t bytes_read;          // counted atomically: observers read them from other threads
    uint64_t bytes_written;
    uint64_t read_limit;          // bytes the peer may send in all; 0 = no limit
    uint64_t read_timeout_ms;     // longest wait of one read for input; 0 = no limit
    bool read_timed_out;          // a read failed on the read time limit
    log_t *log;                   // child log "{CS}" of the caller's log (owned)
    uint32_t hold_depth;          // cs_hold_output calls not yet released
    uint8_t *held_output;         // bytes written while held, not yet sent (owned)
    uint64_t held_length;
    uint64_t held_capacity;
    bool transfer_first;          // non-blocking socket: transfers are tried before a wait
    // Sent since the last receive: the peer's answer is not there yet. A reader and a writer
    // may be different threads.
    std::atomic<bool> awaiting_answer;
    uint32_t magic2;
};

// Context of the two observation functions below.
struct cs_observe_context_t {
    uint64_t start;   // counter value that reads as 0
    cs_t *connection;
};

// ---- Making and ending ------------------------------------------------------------

// Connects to `host`:`port` (each attempt waits at most `timeout_ms`) with no-delay,
// keep-alive and non-blocking plus the entries of `options` (NULL, or option number
// -> value as tl_socket_connect); `timeout_ms` also becomes the write stall limit.
// NULL and a new connection in `*out` (the caller destroys it), or the socket's or
// resolver's error. `log` must outlive the connection.
[[nodiscard]] errstack_t *cs_connect(const char *host, uint16_t port, uint64_t timeout_ms, log_t *log,
                                     const hash_table_t *options, cs_t **out);
// Accepts the next client of `listener` (non-blocking); an interrupted accept is
// tried again. NULL and a new connection in `*out`, or the error.
[[nodiscard]] errstack_t *cs_accept(tl_socket_t *listener, uint64_t timeout_ms, log_t *log, cs_t **out);
// Wraps an already connected socket (taken over) with the addresses of its ends.
// Used by cs_connect and cs_accept; on failure the socket is closed.
[[nodiscard]] errstack_t *cs_create(tl_socket_t *socket, uint64_t timeout_ms, log_t *log, cs_t **out);
// Shuts the socket down in both directions, closes it and frees everything. Returns
// -1 "Error closing network socket." when the shutdown failed (all is freed anyway).
[[nodiscard]] errstack_t *cs_destroy(cs_t *connection);
void cs_check(const cs_t *connection);

// ---- Reading -------------------------------------------------------------------------

// Reads until `n` bytes or the stream ends: the count (fewer when the peer closed,
// with "Socket has been closed at remote." recorded), or -1 on error (recorded as the
// read error). A negative `n` asserts "Length is negative.".
int64_t cs_read(cs_t *connection, void *buffer, int64_t n);
// Reads `n` bytes within `timeout_us`: 0 complete, -1 error or closed, -2 time-out;
// `*count` is the bytes read.
int cs_read_timeout(cs_t *connection, void *buffer, int64_t n, uint64_t timeout_us, int64_t *count);
// 1 when input can be read (or bytes wait in the read buffer), 0 when none arrived
// within `timeout_us`, -1 on error (recorded).
int cs_wait_readable(cs_t *connection, uint64_t timeout_us);
// cs_wait_readable with time-out 0.
int cs_poll(cs_t *connection);

// ---- Writing -------------------------------------------------------------------------

// Writes all `n` bytes; true, or false with the write error recorded. NULL data
// asserts "Address is NULL.", n < 0 "Length is negative.", n = 0 "Length is non-positive".
bool cs_write(cs_t *connection, const void *data, int64_t n);
// Writes the bytes of `count` pieces (at most PLAT_SOCKET_PIECES_MAX, "Too many
// pieces.") in order, as one `cs_write` of them joined would, without joining them
// first. A piece may be empty, the total not ("Length is non-positive"); a piece with
// bytes and NULL data asserts "Address is NULL.".
bool cs_write_pieces(cs_t *connection, const plat_socket_piece_t *pieces, uint32_t count);
// Nothing is buffered on the way out unless held (below): true.
bool cs_flush(cs_t *connection);

// Holding the output: writes made while at least one hold is in place gather in
// memory and leave in one send when the last hold is released, before a read has to
// wait for the peer, or when CS_HELD_OUTPUT_LIMIT bytes have gathered; a request's
// pieces and the next request then share one send, as do a server's replies to
// requests that came together. Writes while held report success; a failure of the
// gathered send is recorded as the write error, reported by the release, and fails
// the read that had to send it first. One thread at a time, as every call here.
constexpr uint64_t CS_HELD_OUTPUT_LIMIT = 262144;
void cs_hold_output(cs_t *connection);
// Releases one hold (none held asserts "Output not held."); at the last one sends
// what gathered: false when that send failed.
bool cs_release_output(cs_t *connection);
// Releases one hold as cs_release_output does, except that at the last one what
// gathered stays: it leaves with the next write (in the same send), before a read has
// to wait for the peer, or at cs_destroy. For a closing message the peer needs only
// before this side's next request (a transaction's end), which then costs no send of
// its own. A failure of that later send is the write error of the write or read that
// makes it.
void cs_release_output_carried(cs_t *connection);
// Sends what gathered now and keeps every hold in place: for a message the peer acts
// on while this side goes on working (false when that send failed). Nothing held, or
// no hold: true.
bool cs_send_held_output(cs_t *connection);

// ---- Settings and queries ----------------------------------------------------------

void cs_set_timeout(cs_t *connection, uint64_t milliseconds);
// Deadline = now + seconds; cleared by cs_clear_deadline. Unlike the other settings,
// these two may be called from another thread while the connection is in use.
void cs_set_deadline(cs_t *connection, uint32_t seconds);
void cs_clear_deadline(cs_t *connection);
// Once more than `bytes` have been received in all (counted by cs_get_bytes_read),
// the read fails with "Peer sent more than the %llu bytes allowed."; 0 lifts the
// limit. A server bounds what an unauthenticated peer may send with it.
void cs_set_read_limit(cs_t *connection, uint64_t bytes);
// Bytes reads may still deliver under the read limit (those waiting in the read
// buffer and those the peer may still send); UINT64_MAX without a limit.
uint64_t cs_get_read_allowance(const cs_t *connection);
// A read that waits longer than `milliseconds` for input fails with "Read time limit
// of %llu milliseconds exceeded." (recorded as the read error); 0 (the default) lets
// reads wait for as long as the peer takes. A client that must not hang on a server
// that vanished sets it; a dead peer is otherwise noticed by TCP keep-alive.
void cs_set_read_timeout(cs_t *connection, uint64_t milliseconds);
// True once a read failed on the read time limit.
bool cs_read_timed_out(const cs_t *connection);
void cs_set_id(cs_t *connection, uint64_t id);
uint64_t cs_get_id(const cs_t *connection);
// Owned by the connection.
i_stream_t *cs_get_input_stream(cs_t *connection);
o_stream_t *cs_get_output_stream(cs_t *connection);
tl_net_addr_t *cs_get_local_address(cs_t *connection);
uint16_t cs_get_local_port(const cs_t *connection);
tl_net_addr_t *cs_get_peer_address(cs_t *connection);
uint16_t cs_get_peer_port(const cs_t *connection);
// New rope (caller owns): "%s:%hu" (IPv4) or "[%s]:%hu" (IPv6) of the peer, or
// "<error>" with the port when the address cannot be converted.
rope_t *cs_get_peer_text(const cs_t *connection);
bool cs_has_read_error(const cs_t *connection);
// A copy of the recorded error (caller owns), or NULL.
[[nodiscard]] errstack_t *cs_get_read_error(const cs_t *connection);
[[nodiscard]] errstack_t *cs_get_write_error(const cs_t *connection);
uint64_t cs_get_bytes_read(const cs_t *connection);
uint64_t cs_get_bytes_written(const cs_t *connection);

// ---- TLS -----------------------------------------------------------------------------

// Starts TLS as client / server with `credentials` (which must outlive the
// connection). Unread bytes in the read buffer fail with 50004 "Error securing
// socket: %s." ("Clientsv read buffer is not empty."); else the handshake's result.
[[nodiscard]] errstack_t *cs_secure_client(cs_t *connection, const tl_secure_socket_t *credentials);
[[nodiscard]] errstack_t *cs_secure_server(cs_t *connection, const tl_secure_socket_t *credentials);
// After cs_secure_client: the server certificate must name `host` (a host name or an
// IP address text); errors as tl_secure_socket_check_host. A plain connection
// asserts "Connection is not secure.".
[[nodiscard]] errstack_t *cs_secure_check_host(cs_t *connection, const char *host);
// Ends TLS on the socket; its error is returned.
[[nodiscard]] errstack_t *cs_secure_shutdown(cs_t *connection);
bool cs_is_secure(const cs_t *connection);

// ---- Poll sets and observation ----------------------------------------------------

// Adds the socket with `value` to `poll`, then enables `interest` (bits 1 read, 2 write).
void cs_poll_add(cs_t *connection, tl_socket_poll_t *poll, uint32_t interest, void *value);
// Disables both interests and removes the socket from `poll`.
void cs_poll_remove(cs_t *connection, tl_socket_poll_t *poll);
// Observation functions (tl_observe_function_t) with a cs_observe_context_t: "%llu" of
// the counter minus the start. Assert "NULL observe callback context", "NULL cs object".
[[nodiscard]] errstack_t *cs_observe_bytes_written(void *context, char *buffer);
[[nodiscard]] errstack_t *cs_observe_bytes_read(void *context, char *buffer);
