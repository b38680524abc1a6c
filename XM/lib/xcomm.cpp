// xcomm: wire format, messages, contexts, endpoints and their sockets, and closing connections.
// Connecting and accepting are in xcomm_connect.cpp, sending and receiving in xcomm_io.cpp,
// the select loop in xcomm_select.cpp.

#include "xcomm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "util.h"
#include "xcomm_internal.h"
#include "xcomm_ssl.h"

using xcomm_internal::AddrText;
using xcomm_internal::complete_msg;
using xcomm_internal::endp_free_msg;
using xcomm_internal::errtext;
using xcomm_internal::stamp;
using xcomm_internal::TRACE1;

namespace {

// Stores a 16/32-bit value in network order at p, and reads it back.
void put16(uint8_t *p, uint16_t v) {
  // Swapping before the copy puts the high byte first whatever the host's byte order: 0x0102 is
  // stored as 01 02.
  v = htons(v);
  // The copy goes through memcpy because p points into a byte buffer and need not be aligned for a
  // 16-bit access.
  std::memcpy(p, &v, 2);
}
void put32(uint8_t *p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return ntohs(v);
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// Returns a record to the free list in its pristine state.
void fd_to_free_list(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  *fd = xcomm_fd_t{};
  // The reset above also wiped the owner, and xcomm_get_fd asserts that it is set. It forgets the
  // descriptor as well, so the socket must be closed before the record comes here.
  fd->endp = endp;
  // Records are added at the back and taken from the front, so a record just given back is the
  // last one to be reused.
  endp->free_list.push_back(fd);
  endp->free_fds++;
}

void log_cancelled(const char *who, const xcomm_msg_t *msg) {
  // Formatting a description costs time on every cancelled message, so it is skipped when debug
  // output is off.
  if (!xm_debug_on()) return;
  char d[180];
  XM_LOG_DEBUG("%s: cancelled %s\n", who, xcomm_msg_desc(msg, d, sizeof d));
}

// A table ends at the entry with an empty name, where xcomm_set_sockopts stops; leaving that entry
// out would make it read past the array.
const xcomm_sockopt_t client_opts[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};
// SO_REUSEADDR has an effect only if set before bind. xcomm_socket applies the table while opening
// the socket and binds afterwards.
const xcomm_sockopt_t server_opts[] = {
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1},
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

// The configured options of the XM library: buffer sizes, TCP_NODELAY and keep-alive.
int xcomm_set_config_sockopts(int sock) {
  int rcvbuf = xm_get_option(XM_OPT_RCVBUF);
  int sndbuf = xm_get_option(XM_OPT_SNDBUF);
  int nodelay = xm_get_option(XM_OPT_NODELAY);
  // Room for the three optional entries plus the terminator; another option needs a larger array.
  xcomm_sockopt_t opts[4];
  int n = 0;
  // A buffer size of 0 leaves the system's default alone. TCP_NODELAY uses a negative value for
  // that, because 0 is a real setting there (off).
  if (rcvbuf != 0) opts[n++] = {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, rcvbuf};
  if (sndbuf != 0) opts[n++] = {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, sndbuf};
  if (nodelay >= 0) opts[n++] = {"TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, nodelay};
  opts[n] = {"", 0, 0, 0};
  if (xcomm_set_sockopts(sock, opts) != 0) return XCOMM_ERR_SOCKOPT;
  // One positive value, idle time or interval, is enough to have the keep-alive timing set.
  if (xm_get_option(XM_OPT_KEEPIDLE) > 0 || xm_get_option(XM_OPT_KEEPINTVL) > 0) {
    if (xcomm_set_keepalive(sock) != 0) return XCOMM_ERR_SOCKOPT;
  }
  return 0;
}

// Setting sock to -1 makes a second call harmless and keeps a descriptor number that the system
// may hand out again from being closed by mistake.
void close_socket(xcomm_fd_t *fd) {
  if (fd->sock >= 0) xcomm_closesocket(fd->sock);
  fd->sock = -1;
}

}  // namespace

// ---- Header codecs --------------------------------------------------------------------------

void xcomm_hdr_encode(const xcomm_hdr_t *hdr, uint8_t *wire) {
  XCOMM_ASSERT(hdr != nullptr && wire != nullptr);
  wire[0] = hdr->type;
  wire[1] = hdr->sz_u;
  put16(wire + 2, hdr->sz_l);
  put16(wire + 4, hdr->rpc_id);
  put16(wire + 6, hdr->msg_id);
  put32(wire + 8, hdr->seq_no);
  put32(wire + 12, hdr->gen_no);
  uint64_t tag = xcomm_swap64(hdr->tag);
  std::memcpy(wire + 16, &tag, 8);
}

// Reverses xcomm_hdr_encode field by field without judging the values; checking type, size and
// version is left to the callers. Both directions pass the tag through xcomm_swap64, so that
// function has to undo itself.
void xcomm_hdr_decode(const uint8_t *wire, xcomm_hdr_t *hdr) {
  XCOMM_ASSERT(hdr != nullptr && wire != nullptr);
  hdr->type = wire[0];
  hdr->sz_u = wire[1];
  hdr->sz_l = get16(wire + 2);
  hdr->rpc_id = get16(wire + 4);
  hdr->msg_id = get16(wire + 6);
  hdr->seq_no = get32(wire + 8);
  hdr->gen_no = get32(wire + 12);
  uint64_t tag;
  std::memcpy(&tag, wire + 16, 8);
  hdr->tag = xcomm_swap64(tag);
}

// ---- Messages ---------------------------------------------------------------------------------

xcomm_msg_t *xcomm_alloc_msg(uint32_t size) {
  if (size > XCOMM_MAX_PAYLOAD) return nullptr;
  // The record is an implicit-lifetime aggregate: calloc gives it zeroed.
  auto *msg = static_cast<xcomm_msg_t *>(std::calloc(1, sizeof(xcomm_msg_t) + size));
  if (msg == nullptr) return nullptr;
  msg->magic = XCOMM_MAGIC_IN_USE;
  msg->payload_len = size;
  xcomm_hdr_set_payload_size(&msg->hdr, size);
  msg->total_len = XCOMM_HDR_SIZE + size;
  // The one scatter entry covers the whole payload. A message without payload keeps sgl_ents at 0
  // from calloc, so there is no entry of length 0.
  if (size > 0) {
    msg->sgl_ents = 1;
    msg->sgl[0] = {size, xcomm_msg_payload(msg)};
  }
  return msg;
}

// Accepts null, so callers need not test first. Any other pointer must be a message from
// xcomm_alloc_msg that has not been freed, since the magic is checked before the memory goes back.
void xcomm_free_msg(xcomm_msg_t *msg) {
  if (msg == nullptr) return;
  XCOMM_ASSERT(msg->magic == XCOMM_MAGIC_IN_USE);
  msg->magic = XCOMM_MAGIC_FREED;
  std::free(msg);
}

// Allocates a message to fit a header that has been received but not yet turned into a message. Of
// the staged bytes only the payload size is used; the other header fields of the new message stay
// zero. A size above the limit gives null, as in xcomm_alloc_msg.
xcomm_msg_t *xcomm_default_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged) {
  (void)endp;
  (void)fd;
  xcomm_hdr_t hdr;
  xcomm_hdr_decode(staged, &hdr);
  return xcomm_alloc_msg(xcomm_hdr_payload_size(&hdr));
}

uint32_t xcomm_get_hdr_size(const xcomm_endp_t *endp) {
  (void)endp;
  return XCOMM_HDR_SIZE;
}

// Formats into a local buffer first and then copies, cutting the text to the caller's length.
// Returns buf, so the call can stand directly among the arguments of a log statement.
const char *xcomm_msg_desc(const xcomm_msg_t *msg, char *buf, size_t len) {
  char tmp[256];
  std::snprintf(tmp, sizeof tmp,
                "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] "
                "sgl_ents[%d], status[%d] retries[%d], flag[%d]",
                static_cast<const void *>(msg), msg->hdr.type,
                int(xcomm_hdr_payload_size(&msg->hdr)),
                static_cast<unsigned long long>(msg->hdr.tag), msg->hdr.msg_id, msg->hdr.rpc_id,
                int(msg->hdr.seq_no), static_cast<const void *>(msg->fd), int(msg->sgl_ents),
                msg->status, msg->retries, msg->flag);
  // No more than 179 is passed as the size even for a larger buffer, so long descriptions lose
  // their end.
  xm_strlcpy(buf, tmp, std::min<size_t>(len, 179));
  return buf;
}

// ---- Context ----------------------------------------------------------------------------------

int xcomm_ctx_init(xcomm_ctx_t *ctx) {
  XCOMM_ASSERT(ctx != nullptr);
  ctx->mutex = std::make_unique<std::mutex>();
  ctx->endp_cnt = 0;
  ctx->intr = 0;
  std::memset(ctx->hostname, 0, sizeof ctx->hostname);
  ctx->endps.clear();
  std::lock_guard<std::mutex> lock(*ctx->mutex);
  (void)xcomm_platform_init();
  // The last byte is held back so that the name stays terminated even when it fills the buffer.
  int rc = gethostname(ctx->hostname, sizeof ctx->hostname - 1);
  if (rc != 0) return rc < 0 ? rc : -rc;
  return 0;
}

static int endp_shutdown(xcomm_endp_t *endp);

// Takes endpoints off the list one at a time and shuts each down. A second call finds no mutex and
// returns 0.
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx) {
  XCOMM_ASSERT(ctx != nullptr);
  if (!ctx->mutex) return 0;
  for (;;) {
    xcomm_endp_t *endp;
    {
      // The context lock covers just the list operation. endp_shutdown takes the endpoint's own
      // mutex and runs user callbacks, and neither should happen with the context locked.
      std::lock_guard<std::mutex> lock(*ctx->mutex);
      if (ctx->endps.empty()) break;
      endp = ctx->endps.front();
      ctx->endps.pop_front();
      ctx->endp_cnt--;
    }
    endp_shutdown(endp);
  }
  XCOMM_ASSERT(ctx->endp_cnt == 0);
  ctx->mutex.reset();
  return 0;
}

// ---- Endpoints --------------------------------------------------------------------------------

int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *local_name, uint32_t conns,
                    uint32_t oreqs, uint16_t default_port) {
  // Builds the endpoint in stages: defaults, record and slot tables, socket, and last the entry in
  // the context's list. A failure on the way returns an error with the endpoint neither listed nor
  // marked open, so xcomm_ctx_shutdown will not reach it.
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && ctx->mutex);
  *endp = xcomm_endp_t{};
  endp->mutex = std::make_unique<std::mutex>();
  endp->alloc_cb = xcomm_default_alloc;
  endp->free_cb = xcomm_free_msg;
  endp->connect_attempts = 4;
  endp->peek_sz = XCOMM_HDR_SIZE;
  endp->msg_limit = 16;
  endp->default_port = default_port;
  // Slot indexes travel as 16-bit msg_id / rpc_id.
  if (conns >= 0xFFFF || oreqs > 0x10000) return XCOMM_ERR_NOMEM;
  // One record more than the requested connections, which on a server is taken by the listening
  // socket: conns = 10 gives 11 records. The limit above keeps the count within 16 bits, and
  // 0x10000 slots still end at index 0xFFFF.
  endp->conn_cnt = conns + 1;
  try {
    // The free, active and busy lists hold pointers to elements of these vectors, so the vectors
    // must keep their size until endp_shutdown clears them.
    endp->fds.resize(endp->conn_cnt);
    endp->poll_set.resize(endp->conn_cnt);
    endp->pmsgs.resize(oreqs);
  } catch (const std::bad_alloc &) {
    return XCOMM_ERR_NOMEM;
  }
  for (auto &fd : endp->fds) fd_to_free_list(endp, &fd);
  endp->oreqs = oreqs;
  for (uint32_t i = 0; i < oreqs; i++) {
    // The index identifies the slot on the wire. Slots of the table have indexes from 0 up; a
    // negative index marks a slot allocated on its own.
    endp->pmsgs[i].index = int(i);
    endp->pmsg_free.push_back(&endp->pmsgs[i]);
    endp->free_cnt++;
  }
  // The local name alone decides the role: with a name the endpoint is a server, with null or an
  // empty name it is a client.
  const bool server = local_name != nullptr && local_name[0] != '\0';
  if (server) xm_strlcpy(endp->name, local_name, sizeof endp->name);
  endp->server = server;
  // Binding a server can wait up to 20 seconds in all between attempts, so this runs before the
  // context lock is taken and does not hold up other endpoints.
  int rc = xcomm_socket(endp, server ? server_opts : client_opts, server ? local_name : "");
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(*ctx->mutex);
  ctx->endp_cnt++;
  ctx->endps.push_back(endp);
  endp->state |= XCOMM_ENDP_OPEN;
  return 0;
}

// Applies the table in order and stops at the first failure. Options set before that stay in
// force, so a caller that gets an error should discard the socket, as xcomm_socket does.
int xcomm_set_sockopts(int sock, const xcomm_sockopt_t *opts) {
  XCOMM_ASSERT(opts != nullptr);
  for (const xcomm_sockopt_t *o = opts; o->name != nullptr && o->name[0] != '\0'; o++) {
    XM_LOG_DEBUG("name=%s, opt=%d\n", o->name, o->option);
    int val = o->value;
    int rc = setsockopt(sock, o->level, o->option, &val, sizeof val);
    if (rc != 0) {
      int e = xcomm_errno();
      XM_LOG_WARN("%s: setsockopt() - errno: %d, errmsg: %s rc = %d name = %s val = %d\n", __func__,
                  e, errtext(e).c_str(), rc, o->name, val);
      return XCOMM_ERR_SOCKOPT;
    }
  }
  return 0;
}

namespace {

// Closes a half-made socket and returns its record to the free list; passes `rc` on.
int drop_new_socket(xcomm_endp_t *endp, xcomm_fd_t *fd, int rc) {
  close_socket(fd);
  fd_to_free_list(endp, fd);
  return rc;
}

// Creates the record's IPv4 stream socket with the endpoint's option table and the configured
// options of the XM library.
int open_configured_socket(xcomm_fd_t *fd, const xcomm_sockopt_t *opts) {
  // SOCK_CLOEXEC keeps the socket from leaking into programs started by exec.
  fd->sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd->sock < 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("xcomm_socket: socket - errno: %d, errmsg: %s\n", e, errtext(e).c_str());
    return XCOMM_ERR_SOCKET;
  }
  // On an error the socket stays open in fd->sock; the caller closes it through drop_new_socket.
  int rc = xcomm_set_sockopts(fd->sock, opts);
  if (rc != 0) return rc;
  rc = xcomm_set_config_sockopts(fd->sock);
  if (rc != 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("xcomm_socket: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", e,
               errtext(e).c_str());
  }
  return rc;
}

// Binds the server socket, up to five attempts 0, 2, 4, 6 and 8 seconds apart; the endpoint
// mutex is released while waiting.
bool bind_with_retries(std::unique_lock<std::mutex> &lock, xcomm_fd_t *fd, const char *local_name) {
  // The waits add up to 20 seconds, which gives another process time to let go of the port. The
  // lock must be held on entry and is held again on both returns. While it is released, the record
  // is on neither the free nor the active list, so no other thread can pick it up from there.
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt > 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(2 * attempt));
      lock.lock();
    }
    XM_LOG_DEBUG("bind to name=%s\n", local_name);
    if (::bind(fd->sock, reinterpret_cast<const sockaddr *>(&fd->local_addr),
               sizeof fd->local_addr) == 0) {
      return true;
    }
    int e = xcomm_errno();
    XM_LOG_NOTICE("xcomm_socket: bind failed - errno: %d, errmsg: %s \n", e, errtext(e).c_str());
  }
  return false;
}

}  // namespace

// Takes a free record, gives it a socket and makes it active, all under the endpoint mutex. Until
// xcomm_insert_activefd is called, each error path must hand the record back with drop_new_socket,
// or the endpoint loses it for good.
int xcomm_socket(xcomm_endp_t *endp, const xcomm_sockopt_t *opts, const char *local_name) {
  XCOMM_ASSERT(endp != nullptr && opts != nullptr);
  std::unique_lock<std::mutex> lock(*endp->mutex);
  xcomm_fd_t *fd = xcomm_get_fd(endp);
  if (fd == nullptr) return XCOMM_ERR_NOCONN;
  const bool server = local_name != nullptr && local_name[0] != '\0';
  // The name is resolved before a socket exists, so a bad name costs no descriptor;
  // drop_new_socket copes with a sock of -1.
  int rc = xcomm_name_to_svc(endp, &fd->local_addr, server ? local_name : "");
  if (rc == 0) rc = open_configured_socket(fd, opts);
  if (rc != 0) return drop_new_socket(endp, fd, rc);

  if (!server) {
    // A client's socket stays blocking; its local address is known once it has connected.
    fd->local_addr = sockaddr_in{};
    fd->local_addr.sin_family = AF_INET;
    xcomm_insert_activefd(endp, fd);
    return 0;
  }
  if (!bind_with_retries(lock, fd, local_name)) return drop_new_socket(endp, fd, XCOMM_ERR_BIND);
  // Asking the system for the address matters when the name gave port 0: bind then chose a free
  // port, and this is where local_port learns it.
  fd->local_len = sizeof fd->local_addr;
  if (getsockname(fd->sock, reinterpret_cast<sockaddr *>(&fd->local_addr), &fd->local_len) != 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("%s: getsockname - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
    return drop_new_socket(endp, fd, XCOMM_ERR_NAME);
  }
  fd->local_port = ntohs(fd->local_addr.sin_port);
  endp->listen_fd = fd;  // the listening record
  xcomm_insert_activefd(endp, fd);
  return 0;
}

// Takes the oldest free record, or returns null when all are in use. It takes no lock itself. The
// record is on no list afterwards, so the caller must either activate it or give it back.
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp) {
  XCOMM_ASSERT(endp != nullptr);
  if (endp->free_list.empty()) return nullptr;
  xcomm_fd_t *fd = endp->free_list.front();
  endp->free_list.pop_front();
  endp->free_fds--;
  // Guards the promise of fd_to_free_list that free records are pristine; state left over from an
  // earlier connection would corrupt the sequence numbers or the message handling of the next one.
  XCOMM_ASSERT(fd->sock == -1 && fd->endp == endp && fd->receive_state == 0 &&
               fd->send_state == 0 && fd->version == XCOMM_VERSION && fd->state == 0 &&
               fd->next_send == 0 && fd->next_recv == 0 && fd->receive_msg == nullptr &&
               fd->send_msg == nullptr && fd->peek_bytes_available == 0);
  return fd;
}

// Makes a record from xcomm_get_fd part of the endpoint. XCOMM_FD_ACTIVE is what xcomm_close
// tests, so a record that never came through here cannot be closed by it. The list, the flag and
// active_fds change together.
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(endp != nullptr && fd != nullptr);
  endp->active_list.push_back(fd);
  fd->state |= XCOMM_FD_ACTIVE;
  stamp(&fd->last_activity);
  endp->active_fds++;
  XM_LOG_TRACE(TRACE1, "%s: endp[%p] fd[%d] \n", __func__, static_cast<void *>(endp), fd->sock);
}

namespace {

// The port (host order) a service text names: a decimal number, else a name of the services
// database, else the endpoint's default port. 0 when none of them gives one.
uint16_t service_port(const xcomm_endp_t *endp, const std::string &svc) {
  // At most five digits are taken as a number. "5000" gives 5000 directly, while "70000" exceeds
  // 65535 and goes on to the services database and then the default port.
  const bool numeric = svc.size() <= 5 && std::all_of(svc.begin(), svc.end(), [](char c) {
                         return std::isdigit(static_cast<unsigned char>(c)) != 0;
                       });
  const unsigned long value = numeric ? std::strtoul(svc.c_str(), nullptr, 10) : 0;
  if (numeric && value > 0 && value <= 0xFFFF) return uint16_t(value);
  uint16_t port = 0;
  servent se{};
  servent *res = nullptr;
  char buf[1024];
  if (getservbyname_r(svc.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
    port = ntohs(uint16_t(res->s_port));
  }
  if (port == 0 && endp->default_port != 0) {
    // The conversion shows that default_port is kept in network order, unlike the value returned
    // here.
    port = ntohs(endp->default_port);
    XM_LOG_INFO(
        "xcomm_name_to_svc: using default port %d since we could not find the specified port in "
        "'/etc/services'",
        port);
  }
  return port;
}

}  // namespace

// Resolves a "service@host" name to an IPv4 address. "5000@localhost" gives port 5000 on the
// loopback address, "5000@" gives port 5000 on the wildcard address, and "localhost" gives port 0.
// The result is 0 or XCOMM_ERR_NAME. The host lookup may block while it queries a name server.
int xcomm_name_to_svc(xcomm_endp_t *endp, sockaddr_in *addr, const char *name) {
  XCOMM_ASSERT(endp != nullptr && addr != nullptr);
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  if (name == nullptr) name = "";
  const char *at = std::strchr(name, '@');
  std::string host = name;  // a name without "@" is a host alone, with port 0
  uint16_t port = 0;        // host order
  if (at != nullptr) {
    if (at == name) return 0;  // empty service part: 0.0.0.0, port 0
    port = service_port(endp, std::string(name, at));
    if (port == 0) return XCOMM_ERR_NAME;
    host = at + 1;
  }
  // Set before the test for an empty host, because that return must already carry the port.
  addr->sin_port = htons(port);
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  const std::string service = std::to_string(port);
  // The first address found is used; further addresses of the host are not tried.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    return XCOMM_ERR_NAME;
  }
  std::memcpy(addr, res->ai_addr, std::min<size_t>(sizeof *addr, res->ai_addrlen));
  // The copy replaced the whole structure, so the port is written once more.
  addr->sin_port = htons(port);
  freeaddrinfo(res);
  return 0;
}

// Writes the address in the same "port@host" form that xcomm_name_to_svc reads. The longest result
// takes 22 bytes with its terminator. If the conversion fails, the buffer holds an error text
// instead, so the result suits logs rather than parsing.
char *xcomm_svc_to_str(const sockaddr_in *addr, char *buf, size_t len) {
  XCOMM_ASSERT(addr != nullptr && buf != nullptr && len > 0);
  char ip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip) == nullptr) {
    int e = xcomm_errno();
    std::snprintf(buf, len, "inet_ntop failed: errno: %d, errmsg: %s", e, errtext(e).c_str());
    return buf;
  }
  std::snprintf(buf, len, "%d@%s", ntohs(addr->sin_port), ip);
  return buf;
}

// Compares with the one address INADDR_LOOPBACK. Other addresses of the loopback network count as
// remote.
int xcomm_is_remote(const sockaddr_in *addr) {
  XCOMM_ASSERT(addr != nullptr);
  return addr->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 0 : 1;
}

// ---- Closing ----------------------------------------------------------------------------------

namespace {

// Cancels every busy pending slot whose message travels on `fd`.
void xcomm_release_resource(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  // Works on a copy because xcomm_put_pmsg takes slots off the busy list, which would upset a loop
  // running over the list itself.
  std::vector<xcomm_pmsg_t *> busy(endp->pmsg_busy.begin(), endp->pmsg_busy.end());
  for (xcomm_pmsg_t *p : busy) {
    xcomm_msg_t *msg = p->msg;
    if (msg == nullptr || msg->fd != fd) continue;
    if (msg->sent_cb != nullptr) msg->sent_cb(endp, msg);
    log_cancelled("xcomm_release_resource", msg);
    // Negotiation messages and acknowledgements belong to nobody else: they are freed here, so
    // the connection must not keep one as the message it was writing.
    const bool ours = msg->hdr.type == XCOMM_MSG_NEGOTIATE || p->index < 0;
    if (ours && fd->send_msg == msg) fd->send_msg = nullptr;
    if (msg->hdr.type == XCOMM_MSG_NEGOTIATE) {
      xcomm_put_pmsg(endp, p);  // frees the negotiation message with its slot
      continue;
    }
    if (p->index < 0) {
      // An acknowledgement's own slot: nobody waits for it.
      xcomm_put_pmsg(endp, p);
      xcomm_free_msg(msg);
      continue;
    }
    // A requester's message outlives the connection: it is detached, its slot is freed for reuse,
    // and only then is it completed as cancelled. With fd cleared, xcomm_release_all_completed,
    // which matches on fd, passes it over.
    msg->fd = nullptr;
    xcomm_put_pmsg(endp, p);
    complete_msg(endp, msg, XCOMM_MSG_CANCELLED);
  }
}

void xcomm_release_all_completed(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  // Completed messages stay in the list for whoever collects them. Only the link to the closing
  // connection is cut, since its record is about to be reused.
  for (xcomm_msg_t *msg : endp->completed) {
    if (msg->fd != fd) continue;
    if (msg->done_cb != nullptr) msg->done_cb(endp, msg);
    if (msg->sent_cb != nullptr) msg->sent_cb(endp, msg);
    if (msg->status != XCOMM_MSG_CANCELLED) {
      log_cancelled("xcomm_release_all_completed", msg);
      msg->fd = nullptr;
      msg->status = XCOMM_MSG_CANCELLED;
    }
  }
}

}  // namespace

// Takes an active connection out of service and returns its record to the free list. It runs user
// callbacks and takes no lock itself; endp_shutdown calls it with the endpoint mutex held, so a
// callback must not lock that mutex again.
void xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(endp != nullptr && fd != nullptr);
  XM_LOG_DEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", __func__,
               static_cast<void *>(endp), static_cast<void *>(fd), fd->sock, int(fd->state));
  // Clearing the flag before anything else makes a repeated close return here, even one made from
  // a callback further down.
  if (!(fd->state & XCOMM_FD_ACTIVE)) return;
  fd->state &= ~XCOMM_FD_ACTIVE;
  stamp(&fd->last_activity);
  endp->active_list.remove(fd);
  endp->active_fds--;
  {
    AddrText at(fd);
    XM_LOG_INFO("%s: closing connection local: %s remote: %s\n", __func__, at.local, at.remote);
  }
  // TLS is shut down first, while the socket it runs over is still open.
  xcomm_ssl_shutdown(fd, 0);
  close_socket(fd);
  xcomm_release_resource(endp, fd);
  xcomm_release_all_completed(endp, fd);
  if (fd->receive_msg != nullptr && fd->receive_msg->sent_cb != nullptr) {
    fd->receive_msg->sent_cb(endp, fd->receive_msg);
  }
  if (fd->send_msg != nullptr && fd->send_msg->sent_cb != nullptr) {
    fd->send_msg->sent_cb(endp, fd->send_msg);
  }
  // A message being received belongs to nobody else.
  endp_free_msg(endp, fd->receive_msg);
  fd->receive_msg = nullptr;
  // The callback runs before the record is wiped, so it can still read the addresses and state,
  // though sock is already -1.
  if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_CLOSED);
  if (endp->listen_fd == fd) endp->listen_fd = nullptr;
  // This has to be the last step, because it resets all fields used above.
  fd_to_free_list(endp, fd);
}

static int endp_shutdown(xcomm_endp_t *endp) {
  // A missing mutex means the endpoint was never set up or is already shut down, which makes
  // repeated calls harmless.
  if (!endp->mutex) return 0;
  {
    std::lock_guard<std::mutex> lock(*endp->mutex);
    endp->state |= XCOMM_ENDP_CLOSING;
    // xcomm_close removes each record from active_list, so the loop needs its own copy.
    std::vector<xcomm_fd_t *> active(endp->active_list.begin(), endp->active_list.end());
    for (xcomm_fd_t *fd : active) xcomm_close(endp, fd);
    endp->state = 0;
    XCOMM_ASSERT(endp->active_fds == 0);
    // Nobody can collect completed messages any more.
    for (xcomm_msg_t *msg : endp->completed) {
      // The response hangs on its request, so it has to be freed before the pointer to it goes.
      if (msg->rsp != nullptr) endp_free_msg(endp, msg->rsp);
      endp_free_msg(endp, msg);
    }
    endp->completed.clear();
    endp->completed_cnt = 0;
    for (xcomm_pmsg_t *p : endp->pmsg_busy) {
      // Slots with a negative index were allocated singly and are deleted here together with their
      // message. The others live in endp->pmsgs and go when that vector is cleared.
      if (p->index < 0) {
        xcomm_free_msg(p->msg);
        delete p;
      }
    }
    endp->pmsg_busy.clear();
    endp->pmsg_free.clear();
    endp->pmsgs.clear();
    endp->free_list.clear();
    endp->fds.clear();
    endp->poll_set.clear();
    endp->listen_fd = nullptr;
    // The TLS context goes after all connections that used it have been closed.
    xcomm_ssl_free_ctx(endp);
    endp->ca_file.clear();
    endp->cert_file.clear();
    endp->key_file.clear();
    endp->crl_file.clear();
  }
  // The mutex is destroyed outside the block, once the lock is released; destroying a locked mutex
  // is undefined behaviour.
  endp->mutex.reset();
  return 0;
}

// Takes the endpoint off the context's list before shutting it down, so that a later
// xcomm_ctx_shutdown does not touch it again. An endpoint missing from the list, for instance
// after a failed xcomm_endp_init, is still shut down.
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  if (ctx->mutex) {
    std::lock_guard<std::mutex> lock(*ctx->mutex);
    auto it = std::find(ctx->endps.begin(), ctx->endps.end(), endp);
    if (it != ctx->endps.end()) {
      ctx->endps.erase(it);
      ctx->endp_cnt--;
    }
  }
  return endp_shutdown(endp);
}
