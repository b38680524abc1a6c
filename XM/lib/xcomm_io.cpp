// xcomm message exchange on one connection: pending slots, the send path (writing queued
// messages, acknowledgements) and the receive path (staging, allocation, reading and handling
// arriving messages).

#include "xcomm.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "xcomm_internal.h"
#include "xcomm_ssl.h"

using xcomm_internal::AddrText;
using xcomm_internal::complete_msg;
using xcomm_internal::endp_free_msg;
using xcomm_internal::errtext;
using xcomm_internal::fd_belongs;
using xcomm_internal::note_read;
using xcomm_internal::plain_recv;
using xcomm_internal::plain_send;
using xcomm_internal::SgList;
using xcomm_internal::TRACE1;
using xcomm_internal::would_block;
using xcomm_internal::xcomm_accept_negotiation;
using xcomm_internal::xcomm_negotiate_check;

namespace {

// The flag a call on the connection's socket passes so as not to wait: a socket whose reads
// wait (waits_in_read) is no longer non-blocking.
int no_wait(const xcomm_fd_t *fd) { return fd->read_wait_ms != 0 ? XCOMM_MSG_DONTWAIT : 0; }

// True when a blocking client socket has something to read now.
bool readable_now(int sock) {
  for (;;) {
    xcomm_pollfd_t p{sock, XCOMM_POLLIN, 0};
    int rc = xcomm_poll(&p, 1, 0);
    if (rc < 0 && xcomm_errno() == XCOMM_EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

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

}  // namespace

namespace xcomm_internal {

// What a plain read tells of its socket: less than the list asked for (or nothing, would
// block) means the socket held nothing more, and the next read can wait for the next poll.
void note_read(xcomm_fd_t *fd, const SgList &sg, long rc, int err) {
  if (fd->ssl != nullptr) return;
  uint64_t asked = 0;
  for (uint32_t i = 0; i < sg.n; i++) asked += sg.el[i].len;
  const bool drained = rc > 0 ? uint64_t(rc) < asked : rc < 0 && would_block(err);
  fd->recv_hint = drained ? XCOMM_RECV_DRAINED : XCOMM_RECV_UNKNOWN;
}

}  // namespace xcomm_internal

namespace {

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
