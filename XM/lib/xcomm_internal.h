// Internal to the xcomm transport's source files (xcomm.cpp, xcomm_connect.cpp, xcomm_io.cpp
// and xcomm_select.cpp): the assertion, the scatter list and the helpers they share. Not for
// other modules.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "util.h"
#include "xcomm.h"

namespace xcomm_internal {

// Pointer arguments and internal invariants: programming errors end the process.
[[noreturn]] inline void xcomm_assert_failed(const char *cond, const char *file, int line) {
  std::fprintf(stderr, "xcomm assertion failed: %s (%s:%d)\n", cond, file, line);
  std::abort();
}

// Threshold of the transport's trace lines.
constexpr int TRACE1 = 1;

// Stores the time of day in *tv.
inline void stamp(timeval *tv) { xm_gettimeofday(tv, nullptr); }

// The text of a socket error number.
inline std::string errtext(int code) {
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
inline void endp_free_msg(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  if (msg == nullptr) return;
  if (endp->free_cb != nullptr) {
    endp->free_cb(msg);
  } else {
    xcomm_free_msg(msg);
  }
}

// True when `fd` is one of the endpoint's connection records.
inline bool fd_belongs(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  if (fd == nullptr || endp->fds.empty()) return false;
  return fd >= endp->fds.data() && fd < endp->fds.data() + endp->fds.size();
}

// Puts a message on the completed queue with `status` and calls its done callback.
inline void complete_msg(xcomm_endp_t *endp, xcomm_msg_t *msg, int status) {
  msg->status = status;
  endp->completed.push_back(msg);
  endp->completed_cnt++;
  if (msg->done_cb != nullptr) msg->done_cb(endp, msg);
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
inline long plain_io(int sock, const SgList &sg, bool send, int flags = 0) {
  iovec iov[std::size(sg.el)];
  for (uint32_t i = 0; i < sg.n; i++) iov[i] = {sg.el[i].addr, sg.el[i].len};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = sg.n;
  return send ? xcomm_sendmsg(sock, &mh, flags) : xcomm_recvmsg(sock, &mh, flags);
}
inline long plain_recv(int sock, const SgList &sg, int flags = 0) {
  return plain_io(sock, sg, false, flags);
}
inline long plain_send(int sock, const SgList &sg, int flags = 0) {
  return plain_io(sock, sg, true, flags);
}

// Socket errors that mean "try again later".
inline bool would_block(int err) { return err == XCOMM_EWOULDBLOCK || err == EAGAIN; }

// Records on the connection what a plain read (result `rc`, socket error `err`) tells of its
// socket (xcomm_fd_t::recv_hint). Defined in xcomm_io.cpp.
void note_read(xcomm_fd_t *fd, const SgList &sg, long rc, int err);

// Server: sets up TLS if configured and starts listening. Defined in xcomm_connect.cpp, as are
// the two below.
int xcomm_listen(xcomm_endp_t *endp);
// Server side of the negotiation check on a received header.
int xcomm_negotiate_check(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr);
// Server: accept callback, then the negotiation reply through a pending slot.
int xcomm_accept_negotiation(xcomm_endp_t *endp, xcomm_fd_t *fd);

}  // namespace xcomm_internal

// Asserts an invariant; a failure ends the process (xcomm_assert_failed).
#define XCOMM_ASSERT(cond)                                                        \
  do {                                                                            \
    if (!(cond)) xcomm_internal::xcomm_assert_failed(#cond, __FILE__, __LINE__);  \
  } while (0)
