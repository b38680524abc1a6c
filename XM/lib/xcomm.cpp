// xcomm: wire format, contexts, endpoints and connections, and the message exchange.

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
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "util.h"
#include "xcomm_ssl.h"

namespace {

// Pointer arguments and internal invariants: programming errors end the process.
[[noreturn]] void xcomm_assert_failed(const char *cond, const char *file, int line) {
  std::fprintf(stderr, "xcomm assertion failed: %s (%s:%d)\n", cond, file, line);
  std::abort();
}
#define XCOMM_ASSERT(cond)                                         \
  do {                                                             \
    if (!(cond)) xcomm_assert_failed(#cond, __FILE__, __LINE__);   \
  } while (0)

constexpr int TRACE1 = 1;

// Stores a 16/32-bit value in network order at p, and reads it back.
void put16(uint8_t *p, uint16_t v) {
  v = htons(v);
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

void stamp(timeval *tv) { xm_gettimeofday(tv, nullptr); }

std::string errtext(int code) {
  char buf[256];
  xcomm_errmsg(code, buf, sizeof buf);
  return buf;
}

// Address texts of a connection for log lines.
struct AddrText {
  char local[64];
  char remote[64];
  explicit AddrText(const xcomm_fd_t *fd) {
    xcomm_svc_to_str(&fd->local_addr, local, sizeof local);
    xcomm_svc_to_str(&fd->remote_addr, remote, sizeof remote);
  }
};

// Frees a message through the endpoint's free callback.
void endp_free_msg(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  if (msg == nullptr) return;
  if (endp->free_cb != nullptr) {
    endp->free_cb(msg);
  } else {
    xcomm_free_msg(msg);
  }
}

// Returns a record to the free list in its pristine state.
void fd_to_free_list(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  *fd = xcomm_fd_t{};
  fd->endp = endp;
  endp->free_list.push_back(fd);
  endp->free_fds++;
}

bool fd_belongs(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  if (fd == nullptr || endp->fds.empty()) return false;
  return fd >= endp->fds.data() && fd < endp->fds.data() + endp->fds.size();
}

void complete_msg(xcomm_endp_t *endp, xcomm_msg_t *msg, int status) {
  msg->status = status;
  endp->completed.push_back(msg);
  endp->completed_cnt++;
  if (msg->done_cb != nullptr) msg->done_cb(endp, msg);
}

void remove_completed(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  auto it = std::find(endp->completed.begin(), endp->completed.end(), msg);
  if (it != endp->completed.end()) {
    endp->completed.erase(it);
    endp->completed_cnt--;
  }
}

// A scatter list built from a header buffer and a message's elements, skipping bytes done.
struct SgList {
  xcomm_sge_t el[1 + XCOMM_MAX_SGL + 1];
  uint32_t n = 0;

  void add(void *addr, uint32_t len) {
    if (len > 0) el[n++] = {len, addr};
  }
  // Drops the first `skip` bytes.
  void skip(uint32_t skip) {
    uint32_t i = 0;
    while (i < n && skip >= el[i].len) {
      skip -= el[i].len;
      i++;
    }
    if (i > 0) {
      std::memmove(el, el + i, (n - i) * sizeof el[0]);
      n -= i;
    }
    if (n > 0 && skip > 0) {
      el[0].addr = static_cast<uint8_t *>(el[0].addr) + skip;
      el[0].len -= skip;
    }
  }
};

// One gather write or scatter read of the whole list on a plain socket.
long plain_io(int sock, const SgList &sg, bool send, int flags = 0) {
  iovec iov[std::size(sg.el)];
  for (uint32_t i = 0; i < sg.n; i++) iov[i] = {sg.el[i].addr, sg.el[i].len};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = sg.n;
  return send ? xcomm_sendmsg(sock, &mh, flags) : xcomm_recvmsg(sock, &mh, flags);
}
long plain_recv(int sock, const SgList &sg, int flags = 0) { return plain_io(sock, sg, false, flags); }
long plain_send(int sock, const SgList &sg, int flags = 0) { return plain_io(sock, sg, true, flags); }

// The flag a call on the connection's socket passes so as not to wait: a socket whose reads
// wait (waits_in_read) is no longer non-blocking.
int no_wait(const xcomm_fd_t *fd) { return fd->read_wait_ms != 0 ? XCOMM_MSG_DONTWAIT : 0; }

// Socket errors that mean "try again later".
bool would_block(int err) { return err == XCOMM_EWOULDBLOCK || err == EAGAIN; }

// Handler results that leave the connection open.
bool send_rc_keeps_connection(int rc) {
  return rc == 0 || rc == XCOMM_ERR_NOMSG || rc == XCOMM_ERR_PARTIAL_WRITE;
}
bool recv_rc_keeps_connection(int rc) {
  return rc == 0 || rc == XCOMM_ERR_NOMSG || rc == XCOMM_ERR_THROTTLE;
}

void log_cancelled(const char *who, const xcomm_msg_t *msg) {
  if (!xm_debug_on()) return;
  char d[180];
  XM_LOG_DEBUG("%s: cancelled %s\n", who, xcomm_msg_desc(msg, d, sizeof d));
}

// True when a blocking client socket has something to read now.
bool readable_now(int sock) {
  for (;;) {
    xcomm_pollfd_t p{sock, XCOMM_POLLIN, 0};
    int rc = xcomm_poll(&p, 1, 0);
    if (rc < 0 && xcomm_errno() == XCOMM_EINTR) continue;
    return rc > 0;
  }
}

const xcomm_sockopt_t client_opts[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};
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
  xcomm_sockopt_t opts[4];
  int n = 0;
  if (rcvbuf != 0) opts[n++] = {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, rcvbuf};
  if (sndbuf != 0) opts[n++] = {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, sndbuf};
  if (nodelay >= 0) opts[n++] = {"TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, nodelay};
  opts[n] = {"", 0, 0, 0};
  if (xcomm_set_sockopts(sock, opts) != 0) return XCOMM_ERR_SOCKOPT;
  if (xm_get_option(XM_OPT_KEEPIDLE) > 0 || xm_get_option(XM_OPT_KEEPINTVL) > 0) {
    if (xcomm_set_keepalive(sock) != 0) return XCOMM_ERR_SOCKOPT;
  }
  return 0;
}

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
  if (size > 0) {
    msg->sgl_ents = 1;
    msg->sgl[0] = {size, xcomm_msg_payload(msg)};
  }
  return msg;
}

void xcomm_free_msg(xcomm_msg_t *msg) {
  if (msg == nullptr) return;
  XCOMM_ASSERT(msg->magic == XCOMM_MAGIC_IN_USE);
  msg->magic = XCOMM_MAGIC_FREED;
  std::free(msg);
}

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
  int rc = gethostname(ctx->hostname, sizeof ctx->hostname - 1);
  if (rc != 0) return rc < 0 ? rc : -rc;
  return 0;
}

static int endp_shutdown(xcomm_endp_t *endp);

int xcomm_ctx_shutdown(xcomm_ctx_t *ctx) {
  XCOMM_ASSERT(ctx != nullptr);
  if (!ctx->mutex) return 0;
  for (;;) {
    xcomm_endp_t *endp;
    {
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
  endp->conn_cnt = conns + 1;
  try {
    endp->fds.resize(endp->conn_cnt);
    endp->poll_set.resize(endp->conn_cnt);
    endp->pmsgs.resize(oreqs);
  } catch (const std::bad_alloc &) {
    return XCOMM_ERR_NOMEM;
  }
  for (auto &fd : endp->fds) fd_to_free_list(endp, &fd);
  endp->oreqs = oreqs;
  for (uint32_t i = 0; i < oreqs; i++) {
    endp->pmsgs[i].index = int(i);
    endp->pmsg_free.push_back(&endp->pmsgs[i]);
    endp->free_cnt++;
  }
  const bool server = local_name != nullptr && local_name[0] != '\0';
  if (server) xm_strlcpy(endp->name, local_name, sizeof endp->name);
  endp->server = server;
  int rc = xcomm_socket(endp, server ? server_opts : client_opts, server ? local_name : "");
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(*ctx->mutex);
  ctx->endp_cnt++;
  ctx->endps.push_back(endp);
  endp->state |= XCOMM_ENDP_OPEN;
  return 0;
}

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
  fd->sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd->sock < 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("xcomm_socket: socket - errno: %d, errmsg: %s\n", e, errtext(e).c_str());
    return XCOMM_ERR_SOCKET;
  }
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

int xcomm_socket(xcomm_endp_t *endp, const xcomm_sockopt_t *opts, const char *local_name) {
  XCOMM_ASSERT(endp != nullptr && opts != nullptr);
  std::unique_lock<std::mutex> lock(*endp->mutex);
  xcomm_fd_t *fd = xcomm_get_fd(endp);
  if (fd == nullptr) return XCOMM_ERR_NOCONN;
  const bool server = local_name != nullptr && local_name[0] != '\0';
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

xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp) {
  XCOMM_ASSERT(endp != nullptr);
  if (endp->free_list.empty()) return nullptr;
  xcomm_fd_t *fd = endp->free_list.front();
  endp->free_list.pop_front();
  endp->free_fds--;
  XCOMM_ASSERT(fd->sock == -1 && fd->endp == endp && fd->receive_state == 0 &&
               fd->send_state == 0 && fd->version == XCOMM_VERSION && fd->state == 0 &&
               fd->next_send == 0 && fd->next_recv == 0 && fd->receive_msg == nullptr &&
               fd->send_msg == nullptr && fd->peek_bytes_available == 0);
  return fd;
}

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
    port = ntohs(endp->default_port);
    XM_LOG_INFO(
        "xcomm_name_to_svc: using default port %d since we could not find the specified port in "
        "'/etc/services'",
        port);
  }
  return port;
}

}  // namespace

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
  addr->sin_port = htons(port);
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    return XCOMM_ERR_NAME;
  }
  std::memcpy(addr, res->ai_addr, std::min<size_t>(sizeof *addr, res->ai_addrlen));
  addr->sin_port = htons(port);
  freeaddrinfo(res);
  return 0;
}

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

int xcomm_is_remote(const sockaddr_in *addr) {
  XCOMM_ASSERT(addr != nullptr);
  return addr->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 0 : 1;
}

// ---- Client connect and negotiation -----------------------------------------------------------

namespace {

// Writes the client's negotiation request (sequence number 0, no pending slot).
int xcomm_send_negotiate_cmd_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  xcomm_hdr_t hdr{};
  hdr.type = XCOMM_MSG_NEGOTIATE;
  hdr.sz_u = 1;
  hdr.sz_l = (endp->ssl_flags & XCOMM_SSL_ENABLED) ? XCOMM_CAP_TLS : 0;
  hdr.rpc_id = (endp->ssl_flags & XCOMM_SSL_REQUIRED) ? XCOMM_NEGOTIATE_TLS : XCOMM_NEGOTIATE_PLAIN;
  hdr.msg_id = XCOMM_NEGOTIATE_CLIENT_MSG_ID;
  hdr.seq_no = fd->next_send;
  hdr.gen_no = XCOMM_VERSION;
  hdr.tag = 0;
  uint8_t wire[XCOMM_HDR_SIZE];
  xcomm_hdr_encode(&hdr, wire);
  uint32_t done = 0;
  while (done < XCOMM_HDR_SIZE) {
    SgList sg;
    sg.add(wire + done, XCOMM_HDR_SIZE - done);
    long rc = plain_send(fd->sock, sg);
    if (rc < 0) {
      int e = xcomm_errno();
      if (e == XCOMM_EINTR) continue;
      XM_LOG_ERR("%s: xcomm_sendmsg failed: %d:%s\n", __func__, e, errtext(e).c_str());
      return XCOMM_ERR_SEND;
    }
    done += uint32_t(rc);
  }
  fd->next_send++;
  endp->stats.sent[XCOMM_MSG_NEGOTIATE]++;
  endp->stats.bytes_sent += XCOMM_HDR_SIZE;
  return 0;
}

// Waits until the server's negotiation reply is there and reads its header with one read.
int xcomm_get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_hdr_t *hdr) {
  // A server that accepted and then stopped must not hold the caller for ever.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(xm_get_option(XM_OPT_REPLY_TIMEOUT));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      XM_LOG_ERR("%s: no negotiation reply within %d seconds\n", __func__,
                 xm_get_option(XM_OPT_REPLY_TIMEOUT));
      return XCOMM_ERR_TIMEOUT;
    }
    xcomm_pollfd_t p{fd->sock, XCOMM_POLLIN, 0};
    int rc = xcomm_poll(&p, 1, int(left.count()));
    if (rc > 0) break;
    if (rc < 0 && xcomm_errno() != XCOMM_EINTR) return XCOMM_ERR_NOCONN;
  }
  uint8_t wire[XCOMM_HDR_SIZE];
  SgList sg;
  sg.add(wire, XCOMM_HDR_SIZE);
  long rc = plain_recv(fd->sock, sg);
  if (rc < 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("%s: xcomm_recvmsg failed: %d:%s\n", __func__, e, errtext(e).c_str());
    return XCOMM_ERR_RCV;
  }
  if (rc == 0) return XCOMM_ERR_CLOSED;
  if (rc != long(XCOMM_HDR_SIZE)) {
    XM_LOG_ERR("%s: invalid hdr size received: %d\n", __func__, int(rc));
    return XCOMM_ERR_RCV;
  }
  endp->stats.bytes_rcvd += XCOMM_HDR_SIZE;
  xcomm_hdr_decode(wire, hdr);
  return 0;
}

// Checks the server's negotiation reply and runs the TLS handshake when it asks for TLS.
int xcomm_get_negotiate_client_side(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr) {
  if (hdr->type != XCOMM_MSG_NEGOTIATE) {
    XM_LOG_ERR("%s: unexpected msg type in negotiation reply: %d\n", __func__, hdr->type);
    return XCOMM_ERR_NEGOTIATE;
  }
  fd->version = std::min<uint8_t>(fd->version, uint8_t(hdr->gen_no & 0xFF));
  if (hdr->sz_u != 1) {
    XM_LOG_ERR("%s: bad negotiation reply sz_u=%d\n", __func__, hdr->sz_u);
    return XCOMM_ERR_NEGOTIATE;
  }
  XM_LOG_DEBUG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d\n", unsigned(hdr->sz_l),
               int(hdr->seq_no), int(hdr->gen_no), hdr->rpc_id);
  endp->stats.rcvd[XCOMM_MSG_NEGOTIATE]++;
  fd->next_recv = 1;
  if (hdr->rpc_id == XCOMM_NEGOTIATE_TLS) {
    XM_LOG_DEBUG("SSL TLS requested by server to complete connection\n");
    return xcomm_ssl_connect(endp, fd);
  }
  if (hdr->rpc_id == XCOMM_NEGOTIATE_PLAIN) {
    if (endp->ssl_flags & XCOMM_SSL_REQUIRED) {
      XM_LOG_ERR("SSL not supported by server\n");
      return XCOMM_ERR_NEGOTIATE;
    }
    return 0;
  }
  XM_LOG_ERR("unexpected rpc_id recevied: %d\n", hdr->rpc_id);
  return XCOMM_ERR_NEGOTIATE;
}

// Connects the record's blocking socket, up to the endpoint's number of attempts, one second
// after each failure. A refused connection ends at once.
int connect_with_retries(xcomm_endp_t *endp, xcomm_fd_t *fd, const sockaddr_in &remote,
                         const char *rtext) {
  for (int attempt = 1;; attempt++) {
    if (::connect(fd->sock, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0) {
      return 0;
    }
    int e = xcomm_errno();
    if (e == XCOMM_ECONNREFUSED) {
      XM_LOG_WARN("connect to: %s failed: errno: %d, errmsg: %s\n", rtext, e, errtext(e).c_str());
      return XCOMM_ERR_CONN_REFUSED;
    }
    XM_LOG_DEBUG2("xcomm_connect: connect[%d]- errno: %d, errmsg: %s\n", attempt, e,
                  errtext(e).c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (attempt >= endp->connect_attempts) {
      XM_LOG_WARN("connect to: %s failed: errno: %d, errmsg: %s\n", rtext, e, errtext(e).c_str());
      return XCOMM_ERR_CONN;
    }
  }
}

int negotiate_bounded(xcomm_endp_t *endp, xcomm_fd_t *fd, const char *rtext);

// Client side of the negotiation, the TLS handshake included; any failure is
// XCOMM_ERR_NEGOTIATE.
int negotiate_as_client(xcomm_endp_t *endp, xcomm_fd_t *fd, const char *rtext) {
  // The blocking writes and the TLS handshake get the reply time limit too.
  int rc = xcomm_set_io_timeout(fd->sock, xm_get_option(XM_OPT_REPLY_TIMEOUT) * 1000);
  if (rc == 0) {
    rc = negotiate_bounded(endp, fd, rtext);
    xcomm_set_io_timeout(fd->sock, 0);
  }
  return rc;
}

int negotiate_bounded(xcomm_endp_t *endp, xcomm_fd_t *fd, const char *rtext) {
  int rc = xcomm_send_negotiate_cmd_connect(endp, fd);
  if (rc != 0) {
    XM_LOG_ERR("xcomm_connect: send_negotiate_cmd_connect failed for (%s) rc=%d\n", rtext, rc);
    return XCOMM_ERR_NEGOTIATE;
  }
  xcomm_hdr_t reply{};
  rc = xcomm_get_negotiate(endp, fd, &reply);
  if (rc == 0) rc = xcomm_get_negotiate_client_side(endp, fd, &reply);
  if (rc != 0) {
    XM_LOG_ERR("xcomm_connect: get_negotiate failed for (%s) rc=%d\n", rtext, rc);
    return XCOMM_ERR_NEGOTIATE;
  }
  return 0;
}

// Records the service part of the remote name as the endpoint's name and the host part as the
// host the server's certificate must name.
void record_remote_name(xcomm_endp_t *endp, const char *remote_name) {
  const char *at = std::strchr(remote_name, '@');
  if (at != nullptr) {
    std::string svc(remote_name, at);
    xm_strlcpy(endp->name, svc.c_str(), sizeof endp->name);
    endp->peer_host = at + 1;
  } else {
    endp->name[0] = '\0';
    endp->peer_host = remote_name;
  }
}

}  // namespace

int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && remote_name != nullptr);
  std::unique_lock<std::mutex> lock(*endp->mutex);
  if (!(endp->state & XCOMM_ENDP_OPEN) ||
      (endp->state & (XCOMM_ENDP_LISTENING | XCOMM_ENDP_CONNECTED)) || endp->server) {
    return XCOMM_ERR_ENDP;
  }
  sockaddr_in remote{};
  if (xcomm_name_to_svc(endp, &remote, remote_name) != 0) return XCOMM_ERR_NAME;
  record_remote_name(endp, remote_name);
  std::vector<xcomm_fd_t *> records(endp->active_list.begin(), endp->active_list.end());
  for (xcomm_fd_t *fd : records) {
    fd->remote_addr = remote;
    fd->remote_len = sizeof remote;
    fd->remote_port = ntohs(remote.sin_port);
    char rtext[64];
    xcomm_svc_to_str(&remote, rtext, sizeof rtext);
    XM_LOG_INFO("%s: connect to: %s\n", __func__, rtext);
    // Connecting and negotiating block: the endpoint mutex is released meanwhile.
    lock.unlock();
    int rc = connect_with_retries(endp, fd, remote, rtext);
    if (rc == 0) rc = negotiate_as_client(endp, fd, rtext);
    if (rc != 0) return rc;
    fd->local_len = sizeof fd->local_addr;
    if (getsockname(fd->sock, reinterpret_cast<sockaddr *>(&fd->local_addr), &fd->local_len) != 0) {
      int e = xcomm_errno();
      XM_LOG_ERR("%s: getsockname - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
      return XCOMM_ERR_NAME;
    }
    fd->local_port = ntohs(fd->local_addr.sin_port);
    AddrText at(fd);
    XM_LOG_INFO("%s: successfully connected local: %s remote: %s\n", __func__, at.local, at.remote);
    lock.lock();
    fd->state |= XCOMM_FD_CONNECTED;
    stamp(&fd->last_activity);
    endp->stats.connected++;
  }
  endp->state |= XCOMM_ENDP_CONNECTED;
  return 0;
}

int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name) {
  return xcomm_connect(ctx, endp, remote_name);
}

// ---- Server listen and accept -------------------------------------------------------------------

namespace {

int xcomm_listen(xcomm_endp_t *endp) {
  if ((endp->ssl_flags & XCOMM_SSL_ENABLED) && endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      XM_LOG_ERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                 endp->key_file.empty() ? "NULL" : endp->key_file.c_str(), rc);
      return rc;
    }
  }
  xcomm_fd_t *lfd = endp->listen_fd;
  if (lfd == nullptr || lfd->sock < 0 || ::listen(lfd->sock, int(endp->conn_cnt)) != 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("%s: listen - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
    return XCOMM_ERR_LISTEN;
  }
  lfd->state |= XCOMM_FD_NEGOTIATED;
  endp->state |= XCOMM_ENDP_LISTENING;
  return 0;
}

// Server side of the negotiation check on a received header.
int xcomm_negotiate_check(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr) {
  // Only a server's freshly accepted connection negotiates; anywhere else it is a bad message.
  if (!endp->server || !(fd->state & XCOMM_FD_ACCEPTED)) return XCOMM_ERR_NEGOTIATE;
  if (hdr->type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
  if (hdr->sz_u != 1 || hdr->gen_no != XCOMM_VERSION) return XCOMM_ERR_NEGOTIATE;
  fd->version = std::min<uint8_t>(fd->version, uint8_t(hdr->gen_no));
  char rtext[64];
  xcomm_svc_to_str(&fd->remote_addr, rtext, sizeof rtext);
  if (hdr->rpc_id == XCOMM_NEGOTIATE_TLS) {
    if (!(endp->ssl_flags & XCOMM_SSL_ENABLED)) {
      XM_LOG_ERR("Client %s requires SSL but it is not enabled on this server.\n", rtext);
      return XCOMM_ERR_NEGOTIATE;
    }
    fd->req_rpc_id = XCOMM_NEGOTIATE_TLS;
    return 0;
  }
  if (hdr->rpc_id == XCOMM_NEGOTIATE_PLAIN) {
    if (!(endp->ssl_flags & XCOMM_SSL_REQUIRED)) {
      fd->req_rpc_id = XCOMM_NEGOTIATE_PLAIN;
      return 0;
    }
    if (hdr->sz_l & XCOMM_CAP_TLS) {
      XM_LOG_DEBUG("Upgrading security on connection from %s to use TLS as required by this server.\n",
                   rtext);
      fd->req_rpc_id = XCOMM_NEGOTIATE_TLS;
      return 0;
    }
    XM_LOG_ERR("Client %s does not support TLS but this server requires it.\n", rtext);
    return XCOMM_ERR_NEGOTIATE;
  }
  XM_LOG_ERR("Unknown RPC ID %#x received from client %s.\n", unsigned(hdr->rpc_id), rtext);
  return XCOMM_ERR_NEGOTIATE;
}

// Server: accept callback, then the negotiation reply through a pending slot.
int xcomm_accept_negotiation(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  AddrText at(fd);
  if (endp->xcomm_accept_cb != nullptr) {
    int rc = endp->xcomm_accept_cb(endp, fd);
    if (rc != 0) {
      XM_LOG_ERR("%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n", __func__, rc,
                 at.local, at.remote);
      return XCOMM_ERR_NEGOTIATE;
    }
  }
  const bool tls = fd->req_rpc_id == XCOMM_NEGOTIATE_TLS &&
                   (xcomm_is_remote(&fd->local_addr) || (endp->ssl_flags & XCOMM_SSL_ON_LOOPBACK));
  xcomm_msg_t *reply = xcomm_alloc_msg(0);
  int rc = XCOMM_ERR_NOMEM;
  if (reply != nullptr) {
    reply->hdr.type = XCOMM_MSG_NEGOTIATE;
    reply->hdr.sz_u = 1;
    reply->hdr.sz_l = (endp->ssl_flags & XCOMM_SSL_ENABLED) ? XCOMM_CAP_TLS : 0;
    reply->hdr.rpc_id = tls ? XCOMM_NEGOTIATE_TLS : XCOMM_NEGOTIATE_PLAIN;
    reply->hdr.gen_no = fd->version;
    reply->hdr.tag = 0;
    reply->fd = fd;
    reply->total_len = XCOMM_HDR_SIZE;
    xcomm_pmsg_t *p = xcomm_get_pmsg(endp, reply);
    if (p == nullptr) {
      xcomm_free_msg(reply);
      rc = XCOMM_ERR_BUSY;
    } else {
      reply->hdr.msg_id = uint16_t(p->index);
      rc = xcomm_send_handler(endp, fd);
      if (rc == XCOMM_ERR_PARTIAL_WRITE) rc = 0;
    }
  }
  if (rc != 0) {
    if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_DROPPED);
    XM_LOG_ERR("%s: accept negotiation failed - [%d], local:%s remote:%s\n", __func__, rc, at.local,
               at.remote);
    return XCOMM_ERR_NEGOTIATE;
  }
  fd->state &= ~XCOMM_FD_ACCEPTED;
  fd->state |= XCOMM_FD_NEGOTIATED;
  if (tls) fd->receive_state = XCOMM_FD_TLS_ACCEPT;
  return 0;
}

}  // namespace

int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *listen_fd) {
  XCOMM_ASSERT(endp != nullptr && listen_fd != nullptr);
  sockaddr_in remote{};
  socklen_t rlen = sizeof remote;
  int s = ::accept4(listen_fd->sock, reinterpret_cast<sockaddr *>(&remote), &rlen, SOCK_CLOEXEC);
  if (s < 0) {
    int e = xcomm_errno();
    XM_LOG_NOTICE("%s: accept failed - error %d:%s\n", __func__, e, errtext(e).c_str());
    return 0;
  }
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &llen) != 0) {
    int e = xcomm_errno();
    XM_LOG_NOTICE("%s: getsockname failed - error %d:%s", __func__, e, errtext(e).c_str());
    xcomm_closesocket(s);
    return 0;
  }
  xcomm_fd_t *fd = xcomm_get_fd(endp);
  if (fd == nullptr) {
    XM_LOG_NOTICE("%s: xcomm_get_fd failed - free_fds[%d]\n", __func__, int(endp->free_fds));
    xcomm_closesocket(s);
    return 0;
  }
  fd->sock = s;
  fd->local_addr = local;
  fd->local_len = llen;
  fd->local_port = ntohs(local.sin_port);
  fd->remote_addr = remote;
  fd->remote_len = rlen;
  fd->remote_port = ntohs(remote.sin_port);
  xcomm_set_nonblocking(s);
  stamp(&fd->last_activity);
  fd->state |= XCOMM_FD_ACCEPTED;
  xcomm_insert_activefd(endp, fd);
  endp->stats.accepted++;
  AddrText at(fd);
  XM_LOG_INFO("%s: accepted connection local: %s remote: %s\n", __func__, at.local, at.remote);
  return 0;
}

// ---- Closing ----------------------------------------------------------------------------------

namespace {

// Cancels every busy pending slot whose message travels on `fd`.
void xcomm_release_resource(xcomm_endp_t *endp, xcomm_fd_t *fd) {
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
    msg->fd = nullptr;
    xcomm_put_pmsg(endp, p);
    complete_msg(endp, msg, XCOMM_MSG_CANCELLED);
  }
}

void xcomm_release_all_completed(xcomm_endp_t *endp, xcomm_fd_t *fd) {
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

void xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(endp != nullptr && fd != nullptr);
  XM_LOG_DEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", __func__,
               static_cast<void *>(endp), static_cast<void *>(fd), fd->sock, int(fd->state));
  if (!(fd->state & XCOMM_FD_ACTIVE)) return;
  fd->state &= ~XCOMM_FD_ACTIVE;
  stamp(&fd->last_activity);
  endp->active_list.remove(fd);
  endp->active_fds--;
  {
    AddrText at(fd);
    XM_LOG_INFO("%s: closing connection local: %s remote: %s\n", __func__, at.local, at.remote);
  }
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
  if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_CLOSED);
  if (endp->listen_fd == fd) endp->listen_fd = nullptr;
  fd_to_free_list(endp, fd);
}

static int endp_shutdown(xcomm_endp_t *endp) {
  if (!endp->mutex) return 0;
  {
    std::lock_guard<std::mutex> lock(*endp->mutex);
    endp->state |= XCOMM_ENDP_CLOSING;
    std::vector<xcomm_fd_t *> active(endp->active_list.begin(), endp->active_list.end());
    for (xcomm_fd_t *fd : active) xcomm_close(endp, fd);
    endp->state = 0;
    XCOMM_ASSERT(endp->active_fds == 0);
    // Nobody can collect completed messages any more.
    for (xcomm_msg_t *msg : endp->completed) {
      if (msg->rsp != nullptr) endp_free_msg(endp, msg->rsp);
      endp_free_msg(endp, msg);
    }
    endp->completed.clear();
    endp->completed_cnt = 0;
    for (xcomm_pmsg_t *p : endp->pmsg_busy) {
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
    xcomm_ssl_free_ctx(endp);
    endp->ca_file.clear();
    endp->cert_file.clear();
    endp->key_file.clear();
    endp->crl_file.clear();
  }
  endp->mutex.reset();
  return 0;
}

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

// ---- Pending slots ----------------------------------------------------------------------------

xcomm_pmsg_t *xcomm_get_pmsg(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  XCOMM_ASSERT(endp != nullptr && msg != nullptr && msg->pmsg == nullptr);
  if (endp->pmsg_free.empty()) return nullptr;
  xcomm_pmsg_t *p = endp->pmsg_free.front();
  endp->pmsg_free.pop_front();
  endp->free_cnt--;
  p->msg = msg;
  msg->pmsg = p;
  msg->status = XCOMM_MSG_BUSY;
  endp->pmsg_busy.push_back(p);
  endp->busy_cnt++;
  return p;
}

void xcomm_put_pmsg(xcomm_endp_t *endp, xcomm_pmsg_t *p) {
  XCOMM_ASSERT(endp != nullptr && p != nullptr);
  endp->pmsg_busy.remove(p);
  xcomm_msg_t *msg = p->msg;
  p->msg = nullptr;
  if (msg != nullptr) {
    msg->pmsg = nullptr;
    if (msg->hdr.type == XCOMM_MSG_NEGOTIATE) xcomm_free_msg(msg);
  }
  if (p->index < 0) {
    delete p;
    return;
  }
  endp->busy_cnt--;
  endp->pmsg_free.push_back(p);
  endp->free_cnt++;
}

// ---- Sending ----------------------------------------------------------------------------------

namespace {

// The connection a message goes out on. Client: the next active, connected record in
// round-robin order. Server: the message's own connection, once negotiated. nullptr: none.
xcomm_fd_t *choose_connection(xcomm_endp_t *endp, const xcomm_msg_t *msg) {
  if (endp->server) {
    xcomm_fd_t *own = msg->fd;
    if (fd_belongs(endp, own) && own != endp->listen_fd && (own->state & XCOMM_FD_ACTIVE) &&
        (own->state & (XCOMM_FD_NEGOTIATED | XCOMM_FD_CONNECTED))) {
      return own;
    }
    return nullptr;
  }
  if (!(endp->state & XCOMM_ENDP_CONNECTED)) return nullptr;
  for (uint32_t i = 0; i < endp->conn_cnt; i++) {
    xcomm_fd_t *f = &endp->fds[endp->next_conn];
    endp->next_conn = (endp->next_conn + 1) % endp->conn_cnt;
    if ((f->state & XCOMM_FD_ACTIVE) && (f->state & (XCOMM_FD_CONNECTED | XCOMM_FD_NEGOTIATED))) {
      return f;
    }
  }
  return nullptr;
}

}  // namespace

int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && msg != nullptr);
  XCOMM_ASSERT(msg->magic == XCOMM_MAGIC_IN_USE && msg->pmsg == nullptr);
  // A gather write takes the header and at most two payload elements.
  XCOMM_ASSERT(msg->sgl_ents <= 2);
  std::lock_guard<std::mutex> lock(*endp->mutex);
  if (!(endp->state & XCOMM_ENDP_OPEN)) return XCOMM_ERR_ENDP;
  uint64_t size = 0;
  for (uint32_t i = 0; i < msg->sgl_ents; i++) size += msg->sgl[i].len;
  XCOMM_ASSERT(size <= XCOMM_MAX_PAYLOAD);

  xcomm_pmsg_t *p = xcomm_get_pmsg(endp, msg);
  if (p == nullptr) {
    endp->stats.busy_refusals++;
    return XCOMM_ERR_BUSY;
  }
  msg->hdr.msg_id = uint16_t(p->index);
  if (msg->hdr.type == XCOMM_MSG_REQ) msg->hdr.rpc_id = uint16_t(p->index);
  xcomm_hdr_set_payload_size(&msg->hdr, uint32_t(size));
  msg->total_len = XCOMM_HDR_SIZE + uint32_t(size);

  xcomm_fd_t *fd = choose_connection(endp, msg);
  if (fd == nullptr) {
    xcomm_put_pmsg(endp, p);
    msg->status = XCOMM_MSG_FAILED;
    return XCOMM_ERR_FD;
  }
  msg->fd = fd;
  msg->bytes_done = 0;
  int rc = xcomm_send_handler(endp, fd);
  if (rc == 0 || rc == XCOMM_ERR_PARTIAL_WRITE) return 0;
  XM_LOG_ERR("%s: send message error = %d\n", __func__, rc);
  if (msg->pmsg != nullptr) xcomm_put_pmsg(endp, msg->pmsg);
  msg->status = XCOMM_MSG_FAILED;
  if (fd->send_msg == msg) fd->send_msg = nullptr;
  xcomm_close(endp, fd);
  msg->fd = nullptr;
  return rc;
}

namespace {

// The first message on the busy list that travels on `fd` and is not completely written.
xcomm_msg_t *next_to_send(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  for (xcomm_pmsg_t *p : endp->pmsg_busy) {
    if (p->msg != nullptr && p->msg->fd == fd && p->msg->bytes_done < p->msg->total_len) {
      return p->msg;
    }
  }
  return nullptr;
}

// What remains to be written of the connection's send message: the encoded header, then the
// message's elements.
void build_send_list(const xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_msg_t *msg,
                     SgList &sg) {
  sg.add(fd->send_hdr, XCOMM_HDR_SIZE);
  for (uint32_t i = 0; i < msg->sgl_ents; i++) {
    uint32_t len = msg->sgl[i].len;
    auto *addr = static_cast<uint8_t *>(msg->sgl[i].addr);
    // On TLS the receiver stages peek_sz bytes with separate reads: meet its record boundaries.
    if (i == 0 && fd->ssl != nullptr && endp->peek_sz > XCOMM_HDR_SIZE &&
        len > endp->peek_sz - XCOMM_HDR_SIZE) {
      uint32_t first = endp->peek_sz - XCOMM_HDR_SIZE;
      sg.add(addr, first);
      sg.add(addr + first, len - first);
    } else {
      sg.add(addr, len);
    }
  }
  sg.skip(msg->bytes_done);
}

// Writes the list with one gather call. Returns the bytes written, XCOMM_ERR_PARTIAL_WRITE when
// the write must wait, or XCOMM_ERR_SEND.
long write_send_list(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_msg_t *msg, const SgList &sg) {
  XM_LOG_TRACE(TRACE1,
               "xcomm_send_handler: calling xcomm_sendmsg, type=%d, msg_id=%d, rpc_id=%d, "
               "seq_no=%d\n",
               msg->hdr.type, msg->hdr.msg_id, msg->hdr.rpc_id, int(msg->hdr.seq_no));
  long rc;
  int e = 0;
  if (fd->ssl != nullptr) {
    rc = xcomm_ssl_sendmsg(endp, fd, sg.el, sg.n, 0, &e);
  } else {
    // A client's acknowledgement may leave with its next request: the server then wakes once
    // for both (nothing waits for an acknowledgement; the system sends it within a fraction
    // of a second when no request follows).
    const bool ack_waits = msg->hdr.type == XCOMM_MSG_ACK && !endp->server;
    rc = plain_send(fd->sock, sg, (ack_waits ? XCOMM_MSG_MORE : 0) | no_wait(fd));
    if (rc < 0) e = xcomm_errno();
  }
  if (rc >= 0) return rc;
  if (would_block(e)) return XCOMM_ERR_PARTIAL_WRITE;
  if (e == XCOMM_EINTR || e == XCOMM_ENOBUFS) {
    XM_LOG_ERR("xcomm_sendmsg failed: errno: %d, errmsg: %s\n", e, errtext(e).c_str());
    return XCOMM_ERR_PARTIAL_WRITE;
  }
  XM_LOG_ERR("xcomm_sendmsg failed - errno: %d, errmsg: %s\n", e, errtext(e).c_str());
  endp->stats.send_errors++;
  endp->stats.bytes_send_failed += msg->total_len;
  XM_LOG_WARN("xcomm_send_handler: exiting: sock=%d rc=%d\n", fd->sock, int(rc));
  return XCOMM_ERR_SEND;
}

// A message has been written whole; what becomes of it depends on its type.
void finish_sent(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  const uint8_t type = msg->hdr.type;
  if (type < std::size(endp->stats.sent)) endp->stats.sent[type]++;
  switch (type) {
    case XCOMM_MSG_RSP:
      if (msg->sent_cb != nullptr) msg->sent_cb(endp, msg);
      break;
    case XCOMM_MSG_ACK:
      if (msg->pmsg != nullptr) xcomm_put_pmsg(endp, msg->pmsg);
      xcomm_free_msg(msg);
      break;
    case XCOMM_MSG_DGRAM:
      // Nothing answers a datagram: it is complete once written.
      if (msg->pmsg != nullptr) xcomm_put_pmsg(endp, msg->pmsg);
      complete_msg(endp, msg, XCOMM_MSG_DONE);
      break;
    case XCOMM_MSG_NEGOTIATE:
      if (msg->pmsg != nullptr) xcomm_put_pmsg(endp, msg->pmsg);  // frees it
      break;
    default:  // requests and datagrams with acknowledgement wait in their slots
      break;
  }
}

}  // namespace

int xcomm_send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(endp != nullptr);
  if (fd == nullptr) {
    XM_LOG_WARN("%s: fd is NULL!\n", __func__);
    endp->stats.send_errors++;
    return XCOMM_ERR_SEND;
  }
  for (int n = 0; n < endp->msg_limit; n++) {
    if (fd->send_state == XCOMM_FD_INIT_HDR) {
      xcomm_msg_t *next = next_to_send(endp, fd);
      if (next == nullptr) return 0;
      fd->send_msg = next;
      next->hdr.seq_no = fd->next_send;
      xcomm_hdr_encode(&next->hdr, fd->send_hdr);
      fd->send_state = XCOMM_FD_SENDING;
    }
    xcomm_msg_t *msg = fd->send_msg;
    XCOMM_ASSERT(msg != nullptr);
    SgList sg;
    build_send_list(endp, fd, msg, sg);
    long rc = write_send_list(endp, fd, msg, sg);
    if (rc < 0) return int(rc);
    endp->stats.bytes_sent += uint64_t(rc);
    msg->bytes_done += uint32_t(rc);
    if (msg->bytes_done < msg->total_len) {
      // The connection stays in XCOMM_FD_SENDING; the next call continues this message.
      endp->stats.partial_writes++;
      return XCOMM_ERR_PARTIAL_WRITE;
    }
    finish_sent(endp, msg);
    fd->next_send++;
    fd->send_msg = nullptr;
    fd->send_state = XCOMM_FD_INIT_HDR;
  }
  // The message limit is reached: there may be more to write.
  return XCOMM_ERR_PARTIAL_WRITE;
}

int xcomm_send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  XCOMM_ASSERT(endp != nullptr && msg != nullptr);
  xcomm_fd_t *fd = msg->fd;
  if (fd == nullptr) {
    XM_LOG_WARN("%s: msg->fd is NULL!\n", __func__);
    return XCOMM_ERR_SEND;
  }
  auto *p = new (std::nothrow) xcomm_pmsg_t;
  xcomm_msg_t *ack = xcomm_alloc_msg(0);
  if (p == nullptr || ack == nullptr) {
    delete p;
    xcomm_free_msg(ack);
    XM_LOG_ERR("%s: xcomm_insert_pending_ack failed\n", __func__);
    return XCOMM_ERR_SEND;
  }
  p->index = -1;
  p->msg = ack;
  ack->pmsg = p;
  ack->status = XCOMM_MSG_BUSY;
  ack->hdr.type = XCOMM_MSG_ACK;
  ack->hdr.rpc_id = 0;
  ack->hdr.msg_id = msg->hdr.msg_id;
  ack->hdr.tag = msg->hdr.tag;
  ack->hdr.gen_no = 0;
  ack->fd = fd;
  ack->total_len = XCOMM_HDR_SIZE;
  endp->pmsg_busy.push_back(p);
  int rc = xcomm_send_handler(endp, fd);
  if (rc == 0 || rc == XCOMM_ERR_PARTIAL_WRITE) return 0;
  int e = xcomm_errno();
  XM_LOG_WARN("%s: sendmsg - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
  endp->stats.send_errors++;
  endp->stats.bytes_send_failed += XCOMM_HDR_SIZE;
  return XCOMM_ERR_SEND;
}

// ---- Receiving --------------------------------------------------------------------------------

uint32_t xcomm_copy_peek_bytes(xcomm_fd_t *fd, xcomm_sge_t *sgl, uint32_t ents) {
  XCOMM_ASSERT(fd != nullptr && (sgl != nullptr || ents == 0));
  uint32_t moved = 0;
  for (uint32_t i = 0; i < ents && moved < fd->peek_bytes_available; i++) {
    uint32_t n = std::min(sgl[i].len, fd->peek_bytes_available - moved);
    std::memcpy(sgl[i].addr, fd->peek_buf + moved, n);
    moved += n;
  }
  fd->peek_bytes_available -= moved;
  if (fd->peek_bytes_available > 0) {
    std::memmove(fd->peek_buf, fd->peek_buf + moved, fd->peek_bytes_available);
  }
  return moved;
}

namespace {

// Reads into the list once, through TLS on a TLS connection (`flags` 1: a staging read).
// Returns the bytes read, 0 at end of stream, or a negative value with the socket error in *err.
long read_list(xcomm_endp_t *endp, xcomm_fd_t *fd, const SgList &sg, int flags, int *err) {
  *err = 0;
  endp->stats.recv_calls++;
  if (fd->ssl != nullptr) return xcomm_ssl_recvmsg(endp, fd, sg.el, sg.n, flags, err);
  long rc = plain_recv(fd->sock, sg, no_wait(fd));
  if (rc < 0) *err = xcomm_errno();
  return rc;
}

// A plain connection past its negotiation reads whatever its socket holds into the receive
// buffer. A TLS connection reads record by record, and one still negotiating no further than
// the staging size, so that nothing a TLS handshake must see is taken off the socket.
bool bulk_reads(const xcomm_fd_t *fd) {
  return fd->ssl == nullptr && (fd->state & (XCOMM_FD_NEGOTIATED | XCOMM_FD_CONNECTED)) != 0;
}

// What a plain read tells of its socket: less than the list asked for (or nothing, would
// block) means the socket held nothing more, and the next read can wait for the next poll.
void note_read(xcomm_fd_t *fd, const SgList &sg, long rc, int err) {
  if (fd->ssl != nullptr) return;
  uint64_t asked = 0;
  for (uint32_t i = 0; i < sg.n; i++) asked += sg.el[i].len;
  const bool drained = rc > 0 ? uint64_t(rc) < asked : rc < 0 && would_block(err);
  fd->recv_hint = drained ? XCOMM_RECV_DRAINED : XCOMM_RECV_UNKNOWN;
}

// True when the staged bytes hold the next message's header and its first peek_sz bytes, or
// all of it when it is shorter.
bool staging_complete(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  if (fd->peek_bytes_available >= endp->peek_sz) return true;
  if (fd->peek_bytes_available < XCOMM_HDR_SIZE) return false;
  xcomm_hdr_t hdr;
  xcomm_hdr_decode(fd->peek_buf, &hdr);
  const uint64_t whole = (hdr.type == XCOMM_MSG_ACK || hdr.type == XCOMM_MSG_NEGOTIATE)
                             ? XCOMM_HDR_SIZE
                             : XCOMM_HDR_SIZE + uint64_t(xcomm_hdr_payload_size(&hdr));
  return fd->peek_bytes_available >= whole;
}

}  // namespace

int xcomm_recv_hdr(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, uint8_t *hdr_buf) {
  (void)ctx;
  XCOMM_ASSERT(endp != nullptr && fd != nullptr && hdr_buf != nullptr);
  XCOMM_ASSERT(endp->peek_sz >= XCOMM_HDR_SIZE && endp->peek_sz <= XCOMM_HDR_PEEK_SIZE);
  if (!staging_complete(endp, fd)) {
    SgList sg;
    if (fd->ssl != nullptr) {
      // Two reads that meet the sender's record boundaries: the header, then the rest.
      sg.add(fd->peek_buf, XCOMM_HDR_SIZE);
      sg.add(fd->peek_buf + XCOMM_HDR_SIZE, endp->peek_sz - XCOMM_HDR_SIZE);
      sg.skip(fd->peek_bytes_available);
    } else {
      if (fd->recv_hint == XCOMM_RECV_DRAINED) return XCOMM_ERR_NOMSG;
      const uint32_t room = bulk_reads(fd) ? XCOMM_RECV_BUF_SIZE : endp->peek_sz;
      sg.add(fd->peek_buf + fd->peek_bytes_available, room - fd->peek_bytes_available);
      // A client's socket blocks: read only what is there.
      if (!endp->server && fd->recv_hint != XCOMM_RECV_READY && !readable_now(fd->sock)) {
        return XCOMM_ERR_NOMSG;
      }
    }
    XM_LOG_TRACE(TRACE1, "%s: calling xcomm_recvmsg, s:%p\n", __func__, static_cast<void *>(fd));
    int e = 0;
    long rc = read_list(endp, fd, sg, 1, &e);
    note_read(fd, sg, rc, e);
    if (rc < 0) {
      if (would_block(e)) return XCOMM_ERR_NOMSG;
      AddrText at(fd);
      XM_LOG_ERR("%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, errmsg: %s.\n", __func__,
                 at.local, at.remote, e, errtext(e).c_str());
      return XCOMM_ERR_RCV;
    }
    if (rc == 0) return XCOMM_ERR_CLOSED;
    fd->peek_bytes_available += uint32_t(rc);
  }
  const uint32_t staged = std::min(fd->peek_bytes_available, XCOMM_HDR_PEEK_SIZE);
  std::memcpy(hdr_buf, fd->peek_buf, staged);
  return int(staged);
}

int xcomm_recv_data_async(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  (void)ctx;
  XCOMM_ASSERT(endp != nullptr && fd != nullptr && fd->receive_msg != nullptr);
  xcomm_msg_t *msg = fd->receive_msg;
  // What remains of the message: the raw header, then the message's elements.
  auto remaining = [&](SgList &sg) {
    sg.add(fd->recv_hdr, XCOMM_HDR_SIZE);
    for (uint32_t i = 0; i < msg->sgl_ents; i++) sg.add(msg->sgl[i].addr, msg->sgl[i].len);
    sg.skip(msg->bytes_done);
  };
  if (endp->before_recv_cb != nullptr && endp->before_recv_cb(endp, fd, msg) != 0) {
    return XCOMM_ERR_RCV;
  }
  {
    SgList sg;
    remaining(sg);
    uint32_t moved = xcomm_copy_peek_bytes(fd, sg.el, sg.n);
    endp->stats.bytes_rcvd += moved;
    msg->bytes_done += moved;
  }
  if (msg->bytes_done < msg->total_len &&
      (fd->ssl != nullptr || fd->recv_hint != XCOMM_RECV_DRAINED)) {
    // Whatever was staged went into the message; the receive buffer is empty.
    XCOMM_ASSERT(fd->peek_bytes_available == 0);
    SgList sg;
    remaining(sg);
    const uint32_t rest = msg->total_len - msg->bytes_done;
    // One read takes the rest of the message and what follows it on the socket.
    if (fd->ssl == nullptr && bulk_reads(fd)) sg.add(fd->peek_buf, XCOMM_RECV_BUF_SIZE);
    int e = 0;
    long rc = read_list(endp, fd, sg, 0, &e);
    note_read(fd, sg, rc, e);
    if (rc < 0 && !would_block(e)) {
      XM_LOG_ERR("%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
      return XCOMM_ERR_RCV;
    }
    if (rc == 0) return XCOMM_ERR_CONN;
    if (rc > 0) {
      const uint32_t got = uint32_t(std::min<long>(rc, long(rest)));
      endp->stats.bytes_rcvd += got;
      msg->bytes_done += got;
      fd->peek_bytes_available = uint32_t(rc) - got;
    }
  }
  if (endp->after_recv_cb != nullptr && endp->after_recv_cb(endp, fd, msg) != 0) {
    return XCOMM_ERR_RCV;
  }
  if (msg->bytes_done < msg->total_len) {
    endp->stats.partial_reads++;
  } else {
    xcomm_hdr_decode(fd->recv_hdr, &msg->hdr);
  }
  return int(msg->bytes_done);
}

namespace {

// A response completes the request in the pending slot its rpc_id names.
void handle_response(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
  const uint32_t idx = msg->hdr.rpc_id;
  if (idx >= endp->oreqs) {
    endp->stats.bad_index++;
    endp_free_msg(endp, msg);
    return;
  }
  xcomm_pmsg_t *p = &endp->pmsgs[idx];
  xcomm_msg_t *req = p->msg;
  // Only a fully written request of this connection, still waiting, takes a response.
  if (req == nullptr || req->hdr.type != XCOMM_MSG_REQ || req->fd != fd ||
      req->bytes_done < req->total_len || req->rsp != nullptr) {
    XM_LOG_DEBUG("xcomm_msg_handler: stale RSP:  msg_id[%d] rpc_id[%d] seq_no[%d]\n",
                 msg->hdr.msg_id, msg->hdr.rpc_id, int(msg->hdr.seq_no));
    endp->stats.bad_index++;
    endp_free_msg(endp, msg);
    return;
  }
  req->rsp = msg;
  int rc = xcomm_send_ack(endp, msg);
  xcomm_put_pmsg(endp, p);
  complete_msg(endp, req, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_FAILED);
  endp->stats.rcvd[XCOMM_MSG_RSP]++;
}

// An acknowledgement completes the response or datagram in the pending slot its msg_id names;
// it is freed in any case.
void handle_ack(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
  const uint32_t idx = msg->hdr.msg_id;
  endp->stats.rcvd[XCOMM_MSG_ACK]++;
  if (idx >= endp->oreqs) {
    endp->stats.bad_index++;
  } else {
    xcomm_pmsg_t *p = &endp->pmsgs[idx];
    xcomm_msg_t *acked = p->msg;
    // Responses and datagrams with acknowledgement wait for one; a request waits for its
    // response, never for an acknowledgement.
    if (acked != nullptr && acked->fd == fd && acked->bytes_done >= acked->total_len &&
        (acked->hdr.type == XCOMM_MSG_RSP || acked->hdr.type == XCOMM_MSG_DGRAM_ACK)) {
      xcomm_put_pmsg(endp, p);
      complete_msg(endp, acked, XCOMM_MSG_DONE);
      endp->stats.acks_matched++;
    } else {
      XM_LOG_DEBUG2("xcomm_msg_handler: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]\n",
                    msg->hdr.msg_id, msg->hdr.rpc_id, int(msg->hdr.seq_no));
    }
  }
  endp_free_msg(endp, msg);
}

}  // namespace

int xcomm_msg_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
  (void)ctx;
  XCOMM_ASSERT(endp != nullptr && fd != nullptr && msg != nullptr);
  endp->stats.msgs_handled++;
  msg->fd = fd;
  if (xm_trace_threshold() >= TRACE1) {
    char d[180];
    XM_LOG_TRACE(TRACE1, "%s: %s\n", __func__, xcomm_msg_desc(msg, d, sizeof d));
  }
  const uint8_t type = msg->hdr.type;
  switch (type) {
    case XCOMM_MSG_REQ:
    case XCOMM_MSG_DGRAM:
      complete_msg(endp, msg, XCOMM_MSG_DONE);
      endp->stats.rcvd[type]++;
      return 0;
    case XCOMM_MSG_RSP:
      handle_response(endp, fd, msg);
      return 0;
    case XCOMM_MSG_DGRAM_ACK: {
      int rc = xcomm_send_ack(endp, msg);
      complete_msg(endp, msg, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_FAILED);
      endp->stats.rcvd[type]++;
      return 0;
    }
    case XCOMM_MSG_ACK:
      handle_ack(endp, fd, msg);
      return 0;
    case XCOMM_MSG_NEGOTIATE:
      xcomm_free_msg(msg);
      endp->stats.rcvd[type]++;
      if (fd->state & XCOMM_FD_ACCEPTED) return xcomm_accept_negotiation(endp, fd);
      return 0;
    default:
      endp_free_msg(endp, msg);
      return XCOMM_ERR_NOSUP;
  }
}

namespace {

// Result of stage_message: the staging must wait for more bytes.
constexpr int STAGING_INCOMPLETE = 1;

// Allocates the message an arriving header announces, checking its sequence number first:
// a repeat gets a message to be thrown away, a gap fails the connection. The endpoint mutex is
// released around the allocation callback.
int alloc_for_header(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t &hdr,
                     const uint8_t *staged, xcomm_msg_t **out) {
  xcomm_msg_t *msg = nullptr;
  if (hdr.type == XCOMM_MSG_NEGOTIATE) {
    msg = xcomm_alloc_msg(0);  // header only, whatever sz_u / sz_l say
    if (msg == nullptr) return XCOMM_ERR_NOMEM;
  } else if (hdr.seq_no < fd->next_recv) {
    XM_LOG_DEBUG("seq_no(%d) < next_recv(%d), discard it\n", int(hdr.seq_no), int(fd->next_recv));
    msg = xcomm_default_alloc(endp, fd, staged);
    if (msg == nullptr) return XCOMM_ERR_NOMEM;
    msg->status = XCOMM_MSG_FAILED;
    endp->stats.seq_errors++;
  } else if (hdr.seq_no > fd->next_recv) {
    XM_LOG_ERR("seq_no(%d) > next_recv(%d), bad sequence!\n", int(hdr.seq_no), int(fd->next_recv));
    endp->stats.seq_errors++;
    return XCOMM_ERR_RCV;
  } else {
    endp->mutex->unlock();
    msg = endp->alloc_cb(endp, fd, staged);
    endp->mutex->lock();
    if (!(fd->state & XCOMM_FD_ACTIVE)) {
      // Another thread closed the connection meanwhile: the record is no longer ours.
      if (msg != nullptr) endp_free_msg(endp, msg);
      return XCOMM_ERR_CLOSED;
    }
    if (msg == nullptr) {
      if (fd->state & XCOMM_FD_THROTTLED) {
        fd->state &= ~XCOMM_FD_THROTTLED;
        return XCOMM_ERR_THROTTLE;
      }
      return XCOMM_ERR_NOMEM;
    }
  }
  // The message must hold exactly the payload the header announces.
  uint64_t room = 0;
  bool sane = msg->magic == XCOMM_MAGIC_IN_USE && msg->sgl_ents <= XCOMM_MAX_SGL;
  for (uint32_t i = 0; sane && i < msg->sgl_ents; i++) room += msg->sgl[i].len;
  const uint64_t want = hdr.type == XCOMM_MSG_NEGOTIATE ? 0 : xcomm_hdr_payload_size(&hdr);
  if (!sane || room != want) {
    XM_LOG_ERR("xcomm_recv_handler: message of %llu bytes allocated for a payload of %llu\n",
               static_cast<unsigned long long>(room), static_cast<unsigned long long>(want));
    if (sane) endp_free_msg(endp, msg);
    return XCOMM_ERR_RCV;
  }
  msg->bytes_done = 0;
  msg->total_len = XCOMM_HDR_SIZE + uint32_t(room);
  *out = msg;
  return 0;
}

// XCOMM_FD_RECEIVE_HDR: stages the leading bytes of the next message, checks its header and
// allocates it as the connection's receive message (state XCOMM_FD_RECEIVE_DATA). Returns 0,
// STAGING_INCOMPLETE or a negative code.
int stage_message(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  uint8_t staged[XCOMM_HDR_PEEK_SIZE] = {};
  int got = xcomm_recv_hdr(ctx, endp, fd, staged);
  if (got < 0) return got;
  if (uint32_t(got) < XCOMM_HDR_SIZE) return STAGING_INCOMPLETE;
  xcomm_hdr_t hdr;
  xcomm_hdr_decode(staged, &hdr);
  XM_LOG_TRACE(TRACE1,
               "xcomm_recv_handler: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] "
               "seq_no[%d]\n",
               hdr.type, hdr.sz_u, hdr.sz_l, static_cast<unsigned long long>(hdr.tag), hdr.msg_id,
               hdr.rpc_id, int(hdr.seq_no));
  if (hdr.type == 0 || hdr.type > XCOMM_MSG_NEGOTIATE) {
    XM_LOG_ERR("xcomm_recv_handler: bad msg hdr type=%d\n", hdr.type);
    return XCOMM_ERR_NOSUP;
  }
  if ((fd->state & XCOMM_FD_ACCEPTED) || hdr.type == XCOMM_MSG_NEGOTIATE) {
    int rc = xcomm_negotiate_check(endp, fd, &hdr);
    if (rc != 0) {
      AddrText at(fd);
      XM_LOG_WARN("xcomm_recv_handler: negotiate failed local:%s remote:%s\n", at.local, at.remote);
      return rc;
    }
  }
  // Stage peek_sz bytes before allocating, or the whole message when it is shorter
  // (acknowledgements and negotiation messages are headers alone).
  const uint64_t whole = (hdr.type == XCOMM_MSG_ACK || hdr.type == XCOMM_MSG_NEGOTIATE)
                             ? XCOMM_HDR_SIZE
                             : XCOMM_HDR_SIZE + uint64_t(xcomm_hdr_payload_size(&hdr));
  const uint64_t want = std::min<uint64_t>(endp->peek_sz, whole);
  if (uint64_t(got) < want) return STAGING_INCOMPLETE;
  // The callback sees this message's bytes alone: what follows it is the next message's.
  std::memset(staged + want, 0, sizeof staged - want);
  xcomm_msg_t *msg = nullptr;
  int rc = alloc_for_header(endp, fd, hdr, staged, &msg);
  if (rc != 0) return rc;
  fd->receive_msg = msg;
  fd->receive_state = XCOMM_FD_RECEIVE_DATA;
  return 0;
}

// A message has been received whole: a repeat is thrown away, anything else handled. Returns 0
// or the handler's error.
int finish_message(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
  fd->receive_msg = nullptr;
  if (msg->status == XCOMM_MSG_FAILED) {
    // A repeat is dropped without advancing next_recv, so that the peer's next number still
    // fits.
    endp->stats.bytes_discarded += msg->total_len;
    endp_free_msg(endp, msg);
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    return 0;
  }
  int rc = xcomm_msg_handler(ctx, endp, fd, msg);
  if (rc != 0) {
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    return rc;
  }
  // The server's negotiation reply may have started the TLS handshake.
  if (fd->receive_state != XCOMM_FD_TLS_ACCEPT) fd->receive_state = XCOMM_FD_RECEIVE_HDR;
  fd->next_recv++;
  return 0;
}

}  // namespace

namespace {

int recv_messages(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  for (int n = 0; n < endp->msg_limit; n++) {
    if (fd->receive_state == XCOMM_FD_TLS_ACCEPT) {
      int rc = xcomm_ssl_accept(endp, fd);
      if (rc == XCOMM_ERR_NOMSG) return 0;
      if (rc != 0) {
        AddrText at(fd);
        XM_LOG_NOTICE("xcomm_ssl_accept failed for (%s), rc=%d\n", at.remote, rc);
        return rc;
      }
      fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    }
    if (fd->receive_state == XCOMM_FD_RECEIVE_HDR) {
      int rc = stage_message(ctx, endp, fd);
      if (rc == STAGING_INCOMPLETE) return 0;
      if (rc != 0) return rc;
    }
    if (fd->receive_msg == nullptr) return XCOMM_ERR_ENDP;
    int rc = xcomm_recv_data_async(ctx, endp, fd);
    if (rc < 0) return rc;
    xcomm_msg_t *msg = fd->receive_msg;
    if (msg->bytes_done < msg->total_len) return 0;
    rc = finish_message(ctx, endp, fd, msg);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && fd != nullptr);
  if (endp->server && fd == endp->listen_fd) return xcomm_accept(endp, fd);
  int rc = recv_messages(ctx, endp, fd);
  // What the reads learnt of the socket holds until the next poll only.
  fd->recv_hint = XCOMM_RECV_UNKNOWN;
  return rc;
}

bool xcomm_staged_whole(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  XCOMM_ASSERT(endp != nullptr && fd != nullptr);
  return fd->receive_state == XCOMM_FD_RECEIVE_HDR && staging_complete(endp, fd);
}

// ---- Select loop and wait ---------------------------------------------------------------------

namespace {

// Closes every connection that has awaited its negotiation for more than 60 seconds.
void close_stale_negotiations(xcomm_endp_t *endp) {
  timeval now;
  stamp(&now);
  std::vector<xcomm_fd_t *> active(endp->active_list.begin(), endp->active_list.end());
  for (xcomm_fd_t *fd : active) {
    if ((fd->state & XCOMM_FD_ACCEPTED) &&
        now.tv_sec - fd->last_activity.tv_sec > XCOMM_NEGOTIATE_TIMEOUT_SEC) {
      AddrText at(fd);
      XM_LOG_ERR("xcomm_select: negotiate timeout local: %s remote:%s\n", at.local, at.remote);
      xcomm_close(endp, fd);
    }
  }
}

// Writes what is pending on each active connection and fills the poll set: every entry waits
// for readability, one with an unfinished write also for writability. `in_set` gets the
// connections in poll-set order; `buffered` tells that a TLS session holds decrypted bytes the
// socket no longer shows. A send failure closes its connection and is returned.
int fill_poll_set(xcomm_endp_t *endp, std::vector<xcomm_fd_t *> &in_set, bool *buffered) {
  std::vector<xcomm_fd_t *> active(endp->active_list.begin(), endp->active_list.end());
  in_set.reserve(active.size());
  for (xcomm_fd_t *fd : active) {
    int rc = xcomm_send_handler(endp, fd);
    if (!send_rc_keeps_connection(rc)) {
      xcomm_close(endp, fd);
      return rc;
    }
    short events = XCOMM_POLLIN;
    if (rc == XCOMM_ERR_PARTIAL_WRITE) events |= XCOMM_POLLOUT;
    endp->poll_set[in_set.size()] = xcomm_pollfd_t{fd->sock, events, 0};
    in_set.push_back(fd);
    if (xcomm_ssl_pending(fd) || xcomm_staged_whole(endp, fd)) *buffered = true;
  }
  return 0;
}

// Polls the first `count` entries of the poll set (without the endpoint mutex). A poll
// interrupted by a signal is repeated with the time that remains. Returns the number of ready
// entries or a negative code.
int poll_set(xcomm_ctx_t *ctx, xcomm_endp_t *endp, size_t count, long timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int ready = xcomm_poll(endp->poll_set.data(), count, int(std::min<long>(timeout_ms, INT32_MAX)));
    if (ready >= 0) return ready;
    int e = xcomm_errno();
    if (e != XCOMM_EINTR) {
      XM_LOG_WARN("xcomm_select: select - errno: %d, errmsg: %s\n", e, errtext(e).c_str());
      return XCOMM_ERR_BADSEL;
    }
    if (ctx->intr) return XCOMM_ERR_INTR;
    if (endp->state & XCOMM_ENDP_CLOSING) return XCOMM_ERR_NOCONN;
    if (timeout_ms > 0) {
      long spent = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
      timeout_ms = std::max(0L, timeout_ms - spent);
    }
  }
}

// Runs the receive and send handlers of the connections the poll found ready. A handler
// failure closes its connection and is returned. REQUIRES: endpoint mutex held.
int serve_ready(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const std::vector<xcomm_fd_t *> &in_set) {
  for (size_t i = 0; i < in_set.size(); i++) {
    xcomm_fd_t *fd = in_set[i];
    const xcomm_pollfd_t &p = endp->poll_set[i];
    auto still_open = [&] { return (fd->state & XCOMM_FD_ACTIVE) && fd->sock == p.fd; };
    if (!still_open()) continue;  // closed meanwhile
    const bool readable = (p.revents & XCOMM_POLLIN) != 0;
    if (readable || xcomm_ssl_pending(fd) || xcomm_staged_whole(endp, fd)) {
      // The poll has just told whether the socket holds anything: a socket found readable is
      // read without asking again, one that was not is not read before the next poll.
      fd->recv_hint = readable ? XCOMM_RECV_READY : XCOMM_RECV_DRAINED;
      int rc = xcomm_recv_handler(ctx, endp, fd);
      if (!recv_rc_keeps_connection(rc)) {
        if (fd->state & XCOMM_FD_ACTIVE) xcomm_close(endp, fd);
        return rc;
      }
    }
    if (still_open() && (p.revents & XCOMM_POLLOUT)) {
      int rc = xcomm_send_handler(endp, fd);
      if (!send_rc_keeps_connection(rc)) {
        xcomm_close(endp, fd);
        return rc;
      }
    }
  }
  return 0;
}

// The connection a select of a waits_in_read endpoint waits for in its read, or nullptr when
// it polls: the only one besides the listening record, plain and negotiated, with nothing to
// write and nothing staged, under a time limit (without one a wait in the read would never
// let the listening socket be polled again while the peer is idle). The socket leaves
// non-blocking mode at its first wait. REQUIRES: endpoint mutex held.
xcomm_fd_t *read_waiter(xcomm_endp_t *endp, const std::vector<xcomm_fd_t *> &in_set,
                        bool buffered, long timeout_ms) {
  if (!endp->waits_in_read || !endp->server || buffered || timeout_ms <= 0 || in_set.size() != 2) {
    return nullptr;
  }
  const size_t i = in_set[0] == endp->listen_fd ? 1 : 0;
  xcomm_fd_t *fd = in_set[i];
  if (in_set[1 - i] != endp->listen_fd || fd->ssl != nullptr ||
      (fd->state & (XCOMM_FD_NEGOTIATED | XCOMM_FD_ACCEPTED)) != XCOMM_FD_NEGOTIATED ||
      fd->receive_state == XCOMM_FD_TLS_ACCEPT || endp->poll_set[i].events != XCOMM_POLLIN) {
    return nullptr;
  }
  if (endp->read_waits_left == 0) {
    endp->read_waits_left = XCOMM_READ_WAITS_PER_POLL;
    return nullptr;
  }
  if (fd->read_wait_ms != timeout_ms) {
    if (xcomm_set_read_wait(fd->sock, int(std::min<long>(timeout_ms, INT32_MAX))) != 0) {
      const int e = xcomm_errno();
      XM_LOG_WARN("%s: socket %d keeps polling: %d:%s\n", __func__, fd->sock, e, errtext(e).c_str());
      return nullptr;
    }
    fd->read_wait_ms = timeout_ms;
  }
  endp->read_waits_left--;
  return fd;
}

// Waits in the connection's read for its next bytes and handles them as serve_ready handles
// what a poll found; the results are a poll's (XCOMM_ERR_TIMEOUT when nothing came) and the
// receive path's (a closed connection, a failed read). Called with the endpoint mutex held,
// released while the read waits.
int wait_in_read(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                 std::unique_lock<std::mutex> &lock) {
  const int sock = fd->sock;
  SgList sg;
  sg.add(fd->peek_buf + fd->peek_bytes_available, XCOMM_RECV_BUF_SIZE - fd->peek_bytes_available);
  lock.unlock();
  long rc;
  int e;
  for (;;) {
    rc = plain_recv(sock, sg);
    e = rc < 0 ? xcomm_errno() : 0;
    if (rc >= 0 || e != XCOMM_EINTR || ctx->intr || (endp->state & XCOMM_ENDP_CLOSING)) break;
  }
  lock.lock();
  endp->stats.selects++;
  endp->stats.read_waits++;
  endp->stats.recv_calls++;
  if (!(fd->state & XCOMM_FD_ACTIVE) || fd->sock != sock) return 0;  // closed meanwhile
  if (rc < 0 && e == XCOMM_EINTR) return ctx->intr ? XCOMM_ERR_INTR : XCOMM_ERR_NOCONN;
  if (rc < 0 && would_block(e)) {
    endp->read_waits_left = 0;  // the next select polls, the listening socket with it
    return XCOMM_ERR_TIMEOUT;
  }
  if (rc <= 0) {
    // What the receive path makes of the same read: the end of stream within a message is a
    // connection lost part-way.
    const int code = rc < 0                                           ? XCOMM_ERR_RCV
                     : fd->receive_state == XCOMM_FD_RECEIVE_DATA ? XCOMM_ERR_CONN
                                                                    : XCOMM_ERR_CLOSED;
    if (rc < 0) XM_LOG_ERR("%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
    xcomm_close(endp, fd);
    return code;
  }
  fd->peek_bytes_available += uint32_t(rc);
  note_read(fd, sg, rc, 0);
  rc = xcomm_recv_handler(ctx, endp, fd);
  if (!recv_rc_keeps_connection(int(rc))) {
    if (fd->state & XCOMM_FD_ACTIVE) xcomm_close(endp, fd);
    return int(rc);
  }
  return 0;
}

}  // namespace

int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const timeval *limit) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  std::unique_lock<std::mutex> lock(*endp->mutex);
  if (!(endp->state & XCOMM_ENDP_OPEN)) return XCOMM_ERR_ENDP;
  if (endp->server && !(endp->state & (XCOMM_ENDP_LISTENING | XCOMM_ENDP_CONNECTED))) {
    int rc = xcomm_listen(endp);
    if (rc != 0) return rc;
  }
  close_stale_negotiations(endp);
  std::vector<xcomm_fd_t *> in_set;
  bool buffered = false;
  int rc = fill_poll_set(endp, in_set, &buffered);
  if (rc != 0) return rc;
  stamp(&endp->last_select);
  const size_t count = in_set.size();
  long timeout_ms = -1;
  if (limit != nullptr) timeout_ms = long(limit->tv_sec) * 1000 + long(limit->tv_usec) / 1000;
  if (buffered) timeout_ms = 0;  // the buffered bytes are ready now
  if (xcomm_fd_t *fd = read_waiter(endp, in_set, buffered, timeout_ms)) {
    return wait_in_read(ctx, endp, fd, lock);
  }
  lock.unlock();
  if (count == 0) {
    XM_LOG_WARN("%s: fds_in_set is empty\n", __func__);
    return XCOMM_ERR_NOCONN;
  }

  int ready = poll_set(ctx, endp, count, timeout_ms);
  if (ready < 0) return ready;

  lock.lock();
  endp->stats.selects++;
  if (ready == 0 && !buffered) return XCOMM_ERR_TIMEOUT;
  return serve_ready(ctx, endp, in_set);
}

int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msgp, const timeval *limit,
                    int mode) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  for (;;) {
    std::unique_lock<std::mutex> lock(*endp->mutex);
    if (endp->server && endp->completed_cnt > 0) {
      timeval now;
      stamp(&now);
      const long idle = long(now.tv_sec - endp->last_select.tv_sec);
      if (idle >= 120) {
        lock.unlock();
        XM_LOG_NOTICE("%s: server failed to select for new msgs within %d seconds\n", __func__,
                      int(idle));
        const timeval zero{0, 0};
        int rc = xcomm_select(ctx, endp, &zero);
        if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) return rc;
        continue;
      }
    }
    if (msgp != nullptr) {
      xcomm_msg_t *want = *msgp;
      for (auto it = endp->completed.begin(); it != endp->completed.end(); ++it) {
        xcomm_msg_t *m = *it;
        if (want != nullptr && m != want) continue;
        if (endp->server && m->hdr.type == XCOMM_MSG_REQ && m->fd != nullptr &&
            m->fd->send_state == XCOMM_FD_SENDING) {
          continue;
        }
        endp->completed.erase(it);
        endp->completed_cnt--;
        *msgp = m;
        return 0;
      }
    }
    if (mode == 1 && endp->busy_cnt == 0) {
      lock.unlock();
      XM_LOG_ERR("%s: exited with msg: %p with no msg\n", __func__,
                 msgp != nullptr ? static_cast<void *>(*msgp) : nullptr);
      return XCOMM_ERR_NOMSG;
    }
    lock.unlock();
    if (limit == XCOMM_QUEUE_POLL) return 0;
    int rc = xcomm_select(ctx, endp, limit);
    if (rc != 0) return rc;
    if (msgp == nullptr) return 0;
  }
}

void xcomm_endp_release_msg(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  XCOMM_ASSERT(endp != nullptr && msg != nullptr);
  if (!endp->mutex) return;
  std::lock_guard<std::mutex> lock(*endp->mutex);
  // Part-way through being written: the stream cannot go on without it.
  if (fd_belongs(endp, msg->fd) && msg->fd->send_msg == msg) xcomm_close(endp, msg->fd);
  remove_completed(endp, msg);
  if (msg->pmsg != nullptr) xcomm_put_pmsg(endp, msg->pmsg);
  msg->fd = nullptr;
}
