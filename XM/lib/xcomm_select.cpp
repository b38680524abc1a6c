// xcomm select loop: one pass writes what is pending, polls the endpoint's connections (or
// waits in a lone connection's read) and serves those found ready; the wait for completed
// messages and the release of a message nobody waits for.

#include "xcomm.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "xcomm_internal.h"
#include "xcomm_ssl.h"

using xcomm_internal::AddrText;
using xcomm_internal::errtext;
using xcomm_internal::fd_belongs;
using xcomm_internal::note_read;
using xcomm_internal::plain_recv;
using xcomm_internal::SgList;
using xcomm_internal::stamp;
using xcomm_internal::would_block;
using xcomm_internal::xcomm_listen;

namespace {

void remove_completed(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  auto it = std::find(endp->completed.begin(), endp->completed.end(), msg);
  if (it != endp->completed.end()) {
    endp->completed.erase(it);
    endp->completed_cnt--;
  }
}

// Handler results that leave the connection open.
bool send_rc_keeps_connection(int rc) {
  return rc == 0 || rc == XCOMM_ERR_NOMSG || rc == XCOMM_ERR_PARTIAL_WRITE;
}
bool recv_rc_keeps_connection(int rc) {
  return rc == 0 || rc == XCOMM_ERR_NOMSG || rc == XCOMM_ERR_THROTTLE;
}

}  // namespace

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
