// xcomm: the daemon's connection-oriented message transport over TCP, optionally upgraded to TLS
// after a negotiation exchange. Wire format (24-byte big-endian header), contexts, endpoints,
// connection records, pending slots, and the send / receive / select / wait machinery.
//
// Records live in caller storage and are set up and torn down with explicit init and shutdown
// calls; every fallible call returns 0 or a negative XCOMM_ERR_* / XM_ERR_* code (xm.h).
// Unless stated otherwise a function takes the endpoint mutex itself; functions documented with
// "REQUIRES: endpoint mutex held" must be called with it held.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_xcomm.h"
#include "xm.h"

struct ssl_st;
struct ssl_ctx_st;

// ---- Wire format ----------------------------------------------------------------------------

inline constexpr uint32_t XCOMM_HDR_SIZE = 24;
inline constexpr uint32_t XCOMM_HDR_PEEK_SIZE = 40;   // largest staging (peek) size
// Receive buffer of a plain connection: one read takes in whatever the socket holds, whole
// messages and the start of the next; larger messages are read straight into their elements.
inline constexpr uint32_t XCOMM_RECV_BUF_SIZE = 16384;
inline constexpr uint32_t XCOMM_MAX_PAYLOAD = 0xFFFFFF;  // 24 bits of size go on the wire
inline constexpr uint8_t XCOMM_VERSION = 1;
inline constexpr uint32_t XCOMM_MAX_SGL = 4;  // scatter elements of a message

// Message types.
inline constexpr uint8_t XCOMM_MSG_REQ = 1;
inline constexpr uint8_t XCOMM_MSG_RSP = 2;
inline constexpr uint8_t XCOMM_MSG_DGRAM_ACK = 3;
inline constexpr uint8_t XCOMM_MSG_ACK = 4;
inline constexpr uint8_t XCOMM_MSG_DGRAM = 5;
inline constexpr uint8_t XCOMM_MSG_NEGOTIATE = 6;

// Negotiation values.
inline constexpr uint16_t XCOMM_NEGOTIATE_PLAIN = 0x55AA;
inline constexpr uint16_t XCOMM_NEGOTIATE_TLS = 0x55AD;
inline constexpr uint16_t XCOMM_NEGOTIATE_CLIENT_MSG_ID = 0xFFFF;
inline constexpr uint16_t XCOMM_CAP_TLS = 2;  // sz_l capability flag: sender has TLS configured

// Host-order header record; the same fields, in the same order and at the same offsets as the
// 24 wire bytes.
struct xcomm_hdr_t {
  uint8_t type;
  uint8_t sz_u;
  uint16_t sz_l;
  uint16_t rpc_id;
  uint16_t msg_id;
  uint32_t seq_no;
  uint32_t gen_no;
  uint64_t tag;
};
static_assert(sizeof(xcomm_hdr_t) == XCOMM_HDR_SIZE);

// Writes the 24 wire bytes of `hdr` into `wire` (network order; tag most significant byte first).
void xcomm_hdr_encode(const xcomm_hdr_t *hdr, uint8_t *wire);
// Fills `hdr` from 24 wire bytes.
void xcomm_hdr_decode(const uint8_t *wire, xcomm_hdr_t *hdr);
// Payload size named by a header: sz_u * 65536 + sz_l.
inline uint32_t xcomm_hdr_payload_size(const xcomm_hdr_t *hdr) {
  return uint32_t(hdr->sz_u) * 65536u + hdr->sz_l;
}
// Stores a payload size (below 16 MiB) into sz_u / sz_l.
inline void xcomm_hdr_set_payload_size(xcomm_hdr_t *hdr, uint32_t size) {
  hdr->sz_l = uint16_t(size & 0xFFFF);
  hdr->sz_u = uint8_t((size >> 16) & 0xFF);
}

// ---- Records ----------------------------------------------------------------------------------

// Message status.
inline constexpr int XCOMM_MSG_DONE = 0;
inline constexpr int XCOMM_MSG_BUSY = 1;
inline constexpr int XCOMM_MSG_CANCELLED = 2;
inline constexpr int XCOMM_MSG_FAILED = 3;

inline constexpr uint32_t XCOMM_MAGIC_IN_USE = 0xFEEDFACE;
inline constexpr uint32_t XCOMM_MAGIC_FREED = 0xDEADBEEF;

// Endpoint state flags.
inline constexpr uint32_t XCOMM_ENDP_OPEN = 1;
inline constexpr uint32_t XCOMM_ENDP_LISTENING = 2;
inline constexpr uint32_t XCOMM_ENDP_CONNECTED = 4;
inline constexpr uint32_t XCOMM_ENDP_CLOSING = 8;

// Connection record state flags.
inline constexpr uint32_t XCOMM_FD_ACTIVE = 1;
inline constexpr uint32_t XCOMM_FD_NEGOTIATED = 2;
inline constexpr uint32_t XCOMM_FD_CONNECTED = 4;
inline constexpr uint32_t XCOMM_FD_THROTTLED = 8;
inline constexpr uint32_t XCOMM_FD_ACCEPTED = 0x10;

// Receive and send states of a connection.
inline constexpr int XCOMM_FD_RECEIVE_HDR = 0;
inline constexpr int XCOMM_FD_RECEIVE_DATA = 1;
inline constexpr int XCOMM_FD_TLS_ACCEPT = 2;
inline constexpr int XCOMM_FD_INIT_HDR = 0;
inline constexpr int XCOMM_FD_SENDING = 1;

// What the receive path knows of a connection's socket (xcomm_fd_t::recv_hint): nothing; the
// poll found it readable and nothing has been read since; a read got less than it asked for, so
// the socket held nothing more (a later arrival makes the next poll find it readable again).
inline constexpr int XCOMM_RECV_UNKNOWN = 0;
inline constexpr int XCOMM_RECV_READY = 1;
inline constexpr int XCOMM_RECV_DRAINED = 2;

// TLS flags of an endpoint.
inline constexpr uint32_t XCOMM_SSL_ENABLED = 1;
inline constexpr uint32_t XCOMM_SSL_REQUIRED = 2;
// Server: also grant TLS on connections whose local address is 127.0.0.1 (by default those stay
// plain).
inline constexpr uint32_t XCOMM_SSL_ON_LOOPBACK = 4;

// Seconds a server keeps an accepted connection that has not negotiated.
inline constexpr long XCOMM_NEGOTIATE_TIMEOUT_SEC = 60;

struct xcomm_ctx_t;
struct xcomm_endp_t;
struct xcomm_fd_t;
struct xcomm_msg_t;
struct xcomm_pmsg_t;

// Scatter element of a message.
struct xcomm_sge_t {
  uint32_t len;
  void *addr;
};

using xcomm_msg_cb_t = void (*)(xcomm_endp_t *endp, xcomm_msg_t *msg);
// Allocation callback: called with the staged leading bytes of an arriving message in a
// XCOMM_HDR_PEEK_SIZE buffer: the 24 header bytes and, for messages other than
// acknowledgements, up to peek_sz bytes (fewer when the whole message is shorter; the rest of
// the buffer is zero). Returns the message to receive into, or nullptr to refuse.
using xcomm_alloc_cb_t = xcomm_msg_t *(*)(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged);
using xcomm_free_cb_t = void (*)(xcomm_msg_t *msg);
using xcomm_accept_cb_t = int (*)(xcomm_endp_t *endp, xcomm_fd_t *fd);
using xcomm_close_cb_t = void (*)(xcomm_endp_t *endp, xcomm_fd_t *fd, int reason);
using xcomm_recv_cb_t = int (*)(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg);

// A message: one heap block holding this record followed by the payload.
struct xcomm_msg_t {
  xcomm_hdr_t hdr;  // host order
  uint32_t sgl_ents;
  int status;
  int retries;  // logged, never set
  void *ctx;    // user pointer
  xcomm_fd_t *fd;
  xcomm_msg_t *rsp;  // response attached to a request
  xcomm_sge_t sgl[XCOMM_MAX_SGL];
  int flag;  // logged, never set
  xcomm_msg_cb_t done_cb;
  xcomm_msg_cb_t sent_cb;
  uint32_t total_len;   // 24 + payload
  uint32_t bytes_done;
  xcomm_pmsg_t *pmsg;
  uint32_t magic;
  uint32_t payload_len;  // bytes of inline payload after the record
};

// First byte of a message's inline payload.
inline uint8_t *xcomm_msg_payload(xcomm_msg_t *msg) {
  return reinterpret_cast<uint8_t *>(msg + 1);
}

// A pending slot.
struct xcomm_pmsg_t {
  xcomm_msg_t *msg = nullptr;
  int index = -1;  // -1: an acknowledgement's own slot, outside the indexed array
};

// A connection record.
struct xcomm_fd_t {
  int sock = -1;
  uint32_t state = 0;
  uint8_t version = XCOMM_VERSION;
  uint32_t next_send = 0;
  uint32_t next_recv = 0;
  sockaddr_in local_addr{};
  uint16_t local_port = 0;  // host order
  socklen_t local_len = 0;
  sockaddr_in remote_addr{};
  uint16_t remote_port = 0;  // host order
  socklen_t remote_len = 0;
  xcomm_endp_t *endp = nullptr;
  int receive_state = XCOMM_FD_RECEIVE_HDR;
  int send_state = XCOMM_FD_INIT_HDR;
  uint32_t peek_bytes_available = 0;
  // Staged bytes, from the front: the leading bytes of the next message and, on a plain
  // negotiated connection, whatever followed them on the socket.
  uint8_t peek_buf[XCOMM_RECV_BUF_SIZE]{};
  int recv_hint = XCOMM_RECV_UNKNOWN;
  uint8_t send_hdr[XCOMM_HDR_SIZE]{};
  uint8_t recv_hdr[XCOMM_HDR_SIZE]{};
  xcomm_msg_t *receive_msg = nullptr;
  xcomm_msg_t *send_msg = nullptr;
  timeval last_activity{};
  ssl_st *ssl = nullptr;
  uint16_t req_rpc_id = 0;  // server: the negotiation rpc_id to answer with
  // Server with waits_in_read: the limit (ms) its socket's reads wait for, once the
  // socket has left non-blocking mode (its other calls then pass XCOMM_MSG_DONTWAIT); 0 before.
  long read_wait_ms = 0;
};

// Endpoint statistics.
struct xcomm_stats_t {
  uint64_t rcvd[8];  // messages received, by type
  uint64_t acks_matched;
  uint64_t sent[8];  // messages sent, by type
  uint64_t partial_writes;
  uint64_t partial_reads;
  uint64_t bytes_sent;
  uint64_t bytes_rcvd;
  uint64_t accepted;
  uint64_t connected;
  uint64_t bytes_discarded;
  uint64_t bytes_send_failed;
  uint64_t send_errors;
  uint64_t seq_errors;
  uint64_t bad_index;
  uint64_t busy_refusals;
  uint64_t selects;
  uint64_t msgs_handled;
  uint64_t recv_calls;  // reads of the receive path, one per socket (or TLS) receive call
  uint64_t read_waits;  // selects that waited in a connection's read instead of a poll
};

// Selects of a waits_in_read endpoint in a row that wait in the read: the next one polls, so
// that a connection asking to be accepted meanwhile is seen.
inline constexpr uint32_t XCOMM_READ_WAITS_PER_POLL = 64;

struct xcomm_endp_t {
  std::unique_ptr<std::mutex> mutex;
  uint32_t state = 0;
  bool server = false;                // set up with a local name
  xcomm_fd_t *listen_fd = nullptr;    // server: the listening record
  uint32_t peek_sz = XCOMM_HDR_SIZE;
  uint32_t conn_cnt = 0;
  uint32_t next_conn = 0;
  int connect_attempts = 4;
  uint32_t free_fds = 0;
  uint32_t active_fds = 0;
  uint32_t oreqs = 0;
  uint32_t busy_cnt = 0;
  uint32_t free_cnt = 0;
  uint32_t completed_cnt = 0;
  int msg_limit = 16;
  void *user_ctx = nullptr;
  uint16_t default_port = 0;  // network order
  std::vector<xcomm_fd_t> fds;
  std::vector<xcomm_pollfd_t> poll_set;
  std::deque<xcomm_fd_t *> free_list;
  std::list<xcomm_fd_t *> active_list;
  std::vector<xcomm_pmsg_t> pmsgs;
  std::deque<xcomm_pmsg_t *> pmsg_free;
  std::list<xcomm_pmsg_t *> pmsg_busy;
  std::deque<xcomm_msg_t *> completed;
  xcomm_alloc_cb_t alloc_cb = nullptr;
  xcomm_free_cb_t free_cb = nullptr;
  xcomm_accept_cb_t xcomm_accept_cb = nullptr;
  xcomm_close_cb_t close_cb = nullptr;
  xcomm_recv_cb_t before_recv_cb = nullptr;
  xcomm_recv_cb_t after_recv_cb = nullptr;
  xcomm_stats_t stats{};
  timeval last_select{};
  char name[80]{};
  uint32_t ssl_flags = 0;
  // Server: while it has a single connection, plain and negotiated, with nothing to write, a
  // select with a time limit waits for that connection's next bytes in the read itself rather
  // than in a poll followed by the read (one system call per message instead of two). The
  // listening socket is polled after a select that found nothing and after
  // XCOMM_READ_WAITS_PER_POLL waits in a row. Such an endpoint is selected from one thread,
  // which alone closes its connections.
  bool waits_in_read = false;
  uint32_t read_waits_left = XCOMM_READ_WAITS_PER_POLL;
  int verify_mode = 0;
  // Check the peer certificate's host name (or IP address) against the host the client connected
  // to; on by default once TLS is configured (xcomm_ssl_set_default_host_check).
  bool verify_host = false;
  std::string peer_host;  // client: host part of the remote name, checked against the certificate
  ssl_ctx_st *ssl_ctx = nullptr;
  std::string ca_file, cert_file, key_file, crl_file;  // empty: none
};

struct xcomm_ctx_t {
  std::unique_ptr<std::mutex> mutex;
  uint32_t endp_cnt = 0;
  int intr = 0;
  char hostname[80]{};
  std::list<xcomm_endp_t *> endps;
};

// Time limit of xcomm_endp_wait: return at once instead of selecting.
inline const timeval *const XCOMM_QUEUE_POLL = reinterpret_cast<const timeval *>(intptr_t(-1));

// ---- Context and endpoints --------------------------------------------------------------------

// Sets up a context: mutex, empty endpoint list, socket library, local host name.
// Returns 0 or the negative result of the host-name call.
int xcomm_ctx_init(xcomm_ctx_t *ctx);
// Shuts down every endpoint of the context and releases the context. Returns 0.
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx);

// Sets up an endpoint with `conns` + 1 connection records and `oreqs` pending slots, creates its
// socket and adds it to the context. A non-empty `local_name` ("service@host" or "host") makes a
// server endpoint bound to that name; `default_port` (network order) stands in for a service
// name that cannot be resolved. On failure the endpoint keeps what was set up; the owner calls
// xcomm_endp_shutdown.
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *local_name, uint32_t conns,
                    uint32_t oreqs, uint16_t default_port);
// Client: connects to `remote_name` and negotiates (xcomm_connect).
int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);
// Closes every connection (cancelling what is outstanding), frees the endpoint's records and
// the messages still on its completed queue, and removes it from its context. Returns 0. Safe
// on an endpoint whose init failed part-way, and a no-op on one already shut down.
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp);

// Client: resolves `remote_name`, connects (up to the endpoint's connect attempts; a refused
// connection ends at once with XCOMM_ERR_CONN_REFUSED) and negotiates, running the TLS
// handshake when the server asks for it. Negotiation failures give XCOMM_ERR_NEGOTIATE.
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);

// Socket option table entry; a table ends with an entry whose name is empty.
struct xcomm_sockopt_t {
  const char *name;
  int option;
  int level;
  int value;
};
// Creates the endpoint's socket (server: bound and recorded as the listening record).
int xcomm_socket(xcomm_endp_t *endp, const xcomm_sockopt_t *opts, const char *local_name);
// Applies an option table in order. Returns 0 or XCOMM_ERR_SOCKOPT at the first failure.
int xcomm_set_sockopts(int sock, const xcomm_sockopt_t *opts);

// Resolves "service@host", "@..." or "host" into an IPv4 socket address. 0 or XCOMM_ERR_NAME.
int xcomm_name_to_svc(xcomm_endp_t *endp, sockaddr_in *addr, const char *name);
// Writes "port@a.b.c.d" for `addr` into `buf` and returns `buf`.
char *xcomm_svc_to_str(const sockaddr_in *addr, char *buf, size_t len);
// 0 when the address is 127.0.0.1, else 1.
int xcomm_is_remote(const sockaddr_in *addr);

// Server: accepts a connection on the listening record. Returns 0.
// REQUIRES: endpoint mutex held.
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *listen_fd);
// Closes one connection, cancelling what was outstanding on it and calling the callbacks.
// REQUIRES: endpoint mutex held.
void xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Takes a pristine record off the free list, or nullptr. REQUIRES: endpoint mutex held.
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp);
// Puts a record on the active list. REQUIRES: endpoint mutex held.
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);

// Allocates a zeroed message with `size` inline payload bytes (one scatter element over it when
// size > 0). Returns nullptr when size is above XCOMM_MAX_PAYLOAD or memory runs out. The caller
// owns it and frees it with xcomm_free_msg (or the endpoint's free callback).
xcomm_msg_t *xcomm_alloc_msg(uint32_t size);
// Frees a message; its magic must be XCOMM_MAGIC_IN_USE (an assertion). nullptr is ignored.
void xcomm_free_msg(xcomm_msg_t *msg);
// Default allocation callback: a message of the size named by the staged header.
xcomm_msg_t *xcomm_default_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged);
// Returns XCOMM_HDR_SIZE.
uint32_t xcomm_get_hdr_size(const xcomm_endp_t *endp);
// Writes the one-line debug description of a message into `buf` (at most 178 characters).
const char *xcomm_msg_desc(const xcomm_msg_t *msg, char *buf, size_t len);

// ---- Message exchange -------------------------------------------------------------------------

// Queues `msg` in a pending slot and starts writing it. Returns 0 (written or still being
// written), XCOMM_ERR_BUSY (no free slot), XCOMM_ERR_FD (no usable connection) or the write
// error (the connection is then closed). On success the endpoint holds the message until it
// completes; it then appears on the completed queue (xcomm_endp_wait).
int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg);
// Writes what is pending on one connection. REQUIRES: endpoint mutex held.
int xcomm_send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Sends the acknowledgement of a received response or datagram. REQUIRES: endpoint mutex held.
int xcomm_send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg);
// Reads what is available on one connection. Sequence numbers and sizes from the peer are
// checked before use: a gap gives XCOMM_ERR_RCV, a repeat is read and dropped (next_recv does
// not advance), a bad type XCOMM_ERR_NOSUP, a refused allocation XCOMM_ERR_NOMEM, a message
// whose room differs from the announced size XCOMM_ERR_RCV. The caller closes the connection
// on such errors. REQUIRES: endpoint mutex held (released around the allocation callback).
int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
// True when the staged bytes hold all that the next message's allocation waits for, so that
// receiving can go on without reading the socket (the poll would not show those bytes).
bool xcomm_staged_whole(const xcomm_endp_t *endp, const xcomm_fd_t *fd);
// Stages leading bytes of the next message (on a plain negotiated connection one read takes in
// all the socket holds, up to XCOMM_RECV_BUF_SIZE); copies up to XCOMM_HDR_PEEK_SIZE of them to
// `hdr_buf` and returns that number, or a negative code. REQUIRES: endpoint mutex held.
int xcomm_recv_hdr(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, uint8_t *hdr_buf);
// Reads more of the message being received (on a plain negotiated connection the same read
// stages what follows it); returns its bytes done or a negative code.
// REQUIRES: endpoint mutex held.
int xcomm_recv_data_async(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
// Moves staged bytes into a scatter list (in order, as many as fit); returns the count moved.
uint32_t xcomm_copy_peek_bytes(xcomm_fd_t *fd, xcomm_sge_t *sgl, uint32_t ents);
// Acts on one completely received message. REQUIRES: endpoint mutex held.
int xcomm_msg_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg);
// Pending slots. REQUIRES: endpoint mutex held.
xcomm_pmsg_t *xcomm_get_pmsg(xcomm_endp_t *endp, xcomm_msg_t *msg);
void xcomm_put_pmsg(xcomm_endp_t *endp, xcomm_pmsg_t *pmsg);

// One pass of the select loop: writes what is pending, polls (without limit when `limit` is
// nullptr), then reads and writes on the ready connections. A handler error closes that
// connection and is returned. XCOMM_ERR_TIMEOUT when nothing became ready in time.
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const timeval *limit);
// Waits for a completed message: with `msg` pointing at a message, for that message; pointing at
// nullptr, for any message, which is stored there. `limit` nullptr waits without limit,
// XCOMM_QUEUE_POLL returns at once. Mode 1 returns XCOMM_ERR_NOMSG when nothing is outstanding.
// The caller owns (and frees) the message it takes.
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msg, const timeval *limit,
                    int mode);
// Gives up on a message the caller no longer waits for: takes it off the completed queue if it
// is there and frees its pending slot if it still holds one, so that the caller may free it.
void xcomm_endp_release_msg(xcomm_endp_t *endp, xcomm_msg_t *msg);
