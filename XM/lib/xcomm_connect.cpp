// xcomm connection set-up: a client's connect and negotiation (TLS handshake included), a
// server's listen, accept and the server side of the negotiation.

#include "xcomm.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util.h"
#include "xcomm_internal.h"
#include "xcomm_ssl.h"

using xcomm_internal::AddrText;
using xcomm_internal::errtext;
using xcomm_internal::plain_recv;
using xcomm_internal::plain_send;
using xcomm_internal::SgList;
using xcomm_internal::stamp;

// ---- Client connect and negotiation -----------------------------------------------------------

namespace {

// Writes the client's negotiation request (sequence number 0, no pending slot).
int xcomm_send_negotiate_cmd_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  xcomm_hdr_t hdr{};
  hdr.type = XCOMM_MSG_NEGOTIATE;
  // A negotiation message has no payload, so both size fields are reused: sz_u holds the fixed
  // value 1 that either side checks, and sz_l holds the capability bits.
  hdr.sz_u = 1;
  hdr.sz_l = (endp->ssl_flags & XCOMM_SSL_ENABLED) ? XCOMM_CAP_TLS : 0;
  // A client with TLS enabled but not required asks for a plain connection and still announces
  // XCOMM_CAP_TLS. That lets a server that insists on TLS upgrade the connection in
  // xcomm_negotiate_check.
  hdr.rpc_id = (endp->ssl_flags & XCOMM_SSL_REQUIRED) ? XCOMM_NEGOTIATE_TLS : XCOMM_NEGOTIATE_PLAIN;
  hdr.msg_id = XCOMM_NEGOTIATE_CLIENT_MSG_ID;
  hdr.seq_no = fd->next_send;
  hdr.gen_no = XCOMM_VERSION;
  hdr.tag = 0;
  uint8_t wire[XCOMM_HDR_SIZE];
  xcomm_hdr_encode(&hdr, wire);
  uint32_t done = 0;
  // A stream socket may take fewer bytes than offered. If 10 of the 24 header bytes are written,
  // the next round offers the remaining 14 starting at wire + 10.
  while (done < XCOMM_HDR_SIZE) {
    SgList sg;
    sg.add(wire + done, XCOMM_HDR_SIZE - done);
    long rc = plain_send(fd->sock, sg);
    if (rc < 0) {
      int e = xcomm_errno();
      // A signal arrived before anything was written, so the same bytes are offered again.
      if (e == XCOMM_EINTR) continue;
      XM_LOG_ERR("%s: xcomm_sendmsg failed: %d:%s\n", __func__, e, errtext(e).c_str());
      return XCOMM_ERR_SEND;
    }
    done += uint32_t(rc);
  }
  // The request used up sequence number 0, so the next message on this connection carries 1.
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
    // The remaining time is worked out anew in each round from a fixed deadline, so signals cannot
    // stretch the limit. With a limit of 30 seconds and an interruption after 10, the next poll
    // waits 20.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      XM_LOG_ERR("%s: no negotiation reply within %d seconds\n", __func__,
                 xm_get_option(XM_OPT_REPLY_TIMEOUT));
      return XCOMM_ERR_TIMEOUT;
    }
    xcomm_pollfd_t p{fd->sock, XCOMM_POLLIN, 0};
    int rc = xcomm_poll(&p, 1, int(left.count()));
    // Poll also reports a hang-up or a socket error as ready; the read below then tells which it
    // was.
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
  // The server closed the connection without answering.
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
  // The type is checked first, since the other fields have their negotiation meaning only in a
  // message of this type.
  if (hdr->type != XCOMM_MSG_NEGOTIATE) {
    XM_LOG_ERR("%s: unexpected msg type in negotiation reply: %d\n", __func__, hdr->type);
    return XCOMM_ERR_NEGOTIATE;
  }
  // The connection runs at the lower of the two versions. The field is 32 bits wide on the wire,
  // and its low byte is what counts.
  fd->version = std::min<uint8_t>(fd->version, uint8_t(hdr->gen_no & 0xFF));
  if (hdr->sz_u != 1) {
    XM_LOG_ERR("%s: bad negotiation reply sz_u=%d\n", __func__, hdr->sz_u);
    return XCOMM_ERR_NEGOTIATE;
  }
  XM_LOG_DEBUG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d\n", unsigned(hdr->sz_l),
               int(hdr->seq_no), int(hdr->gen_no), hdr->rpc_id);
  endp->stats.rcvd[XCOMM_MSG_NEGOTIATE]++;
  // The reply stands for the server's number 0, so the next message expected is 1.
  fd->next_recv = 1;
  // The server's answer decides, not the client's request: a client that asked for plain is sent
  // into the handshake too when the server upgraded the connection.
  if (hdr->rpc_id == XCOMM_NEGOTIATE_TLS) {
    XM_LOG_DEBUG("SSL TLS requested by server to complete connection\n");
    return xcomm_ssl_connect(endp, fd);
  }
  if (hdr->rpc_id == XCOMM_NEGOTIATE_PLAIN) {
    // A client that requires TLS must fail here; carrying on would send its data unencrypted.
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
  // The count starts at 1 and is compared after the attempt, so at least one attempt is made even
  // if connect_attempts is 0. With the default of 4, an unreachable server costs four attempts and
  // four waits of one second.
  for (int attempt = 1;; attempt++) {
    if (::connect(fd->sock, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0) {
      return 0;
    }
    int e = xcomm_errno();
    // Refusal means the host answered and nothing listens on the port. The separate error code
    // lets the caller tell this from an unreachable host.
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
    // Reset after failure as well as success, because the limit is meant for the negotiation and
    // not for later traffic on the blocking socket.
    xcomm_set_io_timeout(fd->sock, 0);
  }
  return rc;
}

// Sends the request, waits for the reply and acts on it, in that order. The detailed error code
// goes to the log, while the caller gets XCOMM_ERR_NEGOTIATE for each failure.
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
  // "5000@localhost" is split into the name "5000" and the peer host "localhost". Without "@" the
  // whole text is the host, and the endpoint's name is emptied.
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

// Connects the records that xcomm_endp_init left active on a client and negotiates on each. The
// mutex is dropped during the blocking part and taken again to publish the result.
// XCOMM_ENDP_CONNECTED is set once all records are through.
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && remote_name != nullptr);
  std::unique_lock<std::mutex> lock(*endp->mutex);
  // The endpoint must be an open client that is neither listening nor connected, so a second call
  // after a success gets XCOMM_ERR_ENDP.
  if (!(endp->state & XCOMM_ENDP_OPEN) ||
      (endp->state & (XCOMM_ENDP_LISTENING | XCOMM_ENDP_CONNECTED)) || endp->server) {
    return XCOMM_ERR_ENDP;
  }
  sockaddr_in remote{};
  if (xcomm_name_to_svc(endp, &remote, remote_name) != 0) return XCOMM_ERR_NAME;
  // Has to come before the negotiation, since the TLS handshake may need peer_host to check the
  // certificate.
  record_remote_name(endp, remote_name);
  // The list may change while the mutex is released inside the loop, so the loop runs over a copy.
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
    // Returns with the mutex already released, which the unique_lock keeps track of. The record
    // stays active but without XCOMM_FD_CONNECTED.
    if (rc != 0) return rc;
    // The system picks a client's local address and port during connect, so they can be read only
    // from here on.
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

namespace xcomm_internal {

// Prepares TLS if it is enabled, then starts listening on the socket that xcomm_socket bound. The
// TLS context is created before listen, so a bad key or certificate is reported before any client
// can connect. An existing context is kept.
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
  // The size of the record table serves as the backlog, the queue of connections waiting to be
  // accepted.
  if (lfd == nullptr || lfd->sock < 0 || ::listen(lfd->sock, int(endp->conn_cnt)) != 0) {
    int e = xcomm_errno();
    XM_LOG_ERR("%s: listen - errno: %d, errmsg: %s\n", __func__, e, errtext(e).c_str());
    return XCOMM_ERR_LISTEN;
  }
  // The listening record has no peer to negotiate with, so it is marked as done from the start.
  lfd->state |= XCOMM_FD_NEGOTIATED;
  endp->state |= XCOMM_ENDP_LISTENING;
  return 0;
}

// Server side of the negotiation check on a received header.
int xcomm_negotiate_check(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr) {
  // Only a server's freshly accepted connection negotiates; anywhere else it is a bad message.
  if (!endp->server || !(fd->state & XCOMM_FD_ACCEPTED)) return XCOMM_ERR_NEGOTIATE;
  if (hdr->type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
  // The server insists on its own version, whereas the client also accepts a lower one in the
  // reply.
  if (hdr->sz_u != 1 || hdr->gen_no != XCOMM_VERSION) return XCOMM_ERR_NEGOTIATE;
  fd->version = std::min<uint8_t>(fd->version, uint8_t(hdr->gen_no));
  char rtext[64];
  xcomm_svc_to_str(&fd->remote_addr, rtext, sizeof rtext);
  if (hdr->rpc_id == XCOMM_NEGOTIATE_TLS) {
    if (!(endp->ssl_flags & XCOMM_SSL_ENABLED)) {
      XM_LOG_ERR("Client %s requires SSL but it is not enabled on this server.\n", rtext);
      return XCOMM_ERR_NEGOTIATE;
    }
    // The decision is only noted in req_rpc_id; xcomm_accept_negotiation reads it and sends the
    // answer.
    fd->req_rpc_id = XCOMM_NEGOTIATE_TLS;
    return 0;
  }
  if (hdr->rpc_id == XCOMM_NEGOTIATE_PLAIN) {
    // Plain is granted unless this server requires TLS. If it does, the capability bits decide: a
    // client that announced XCOMM_CAP_TLS is upgraded, and one that did not is turned away.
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
  // The application can refuse the connection here, before any reply has been sent. Any result
  // other than 0 is a refusal.
  if (endp->xcomm_accept_cb != nullptr) {
    int rc = endp->xcomm_accept_cb(endp, fd);
    if (rc != 0) {
      XM_LOG_ERR("%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n", __func__, rc,
                 at.local, at.remote);
      return XCOMM_ERR_NEGOTIATE;
    }
  }
  // TLS that was settled on is still left out when the connection came in on the loopback address,
  // unless XCOMM_SSL_ON_LOOPBACK is set. The reply and the receive state below both follow this
  // value, so the two sides agree on what comes next.
  const bool tls = fd->req_rpc_id == XCOMM_NEGOTIATE_TLS &&
                   (xcomm_is_remote(&fd->local_addr) || (endp->ssl_flags & XCOMM_SSL_ON_LOOPBACK));
  xcomm_msg_t *reply = xcomm_alloc_msg(0);
  int rc = XCOMM_ERR_NOMEM;
  if (reply != nullptr) {
    reply->hdr.type = XCOMM_MSG_NEGOTIATE;
    // As in the request, the size fields carry the marker and the capability bits. How many bytes
    // to write therefore has to come from total_len, which is set to the bare header size.
    reply->hdr.sz_u = 1;
    reply->hdr.sz_l = (endp->ssl_flags & XCOMM_SSL_ENABLED) ? XCOMM_CAP_TLS : 0;
    reply->hdr.rpc_id = tls ? XCOMM_NEGOTIATE_TLS : XCOMM_NEGOTIATE_PLAIN;
    reply->hdr.gen_no = fd->version;
    reply->hdr.tag = 0;
    reply->fd = fd;
    reply->total_len = XCOMM_HDR_SIZE;
    xcomm_pmsg_t *p = xcomm_get_pmsg(endp, reply);
    if (p == nullptr) {
      // Without a slot nothing else refers to the reply, so it is freed here. Once it has a slot
      // it is released along with that slot, for example by xcomm_release_resource when the
      // connection closes.
      xcomm_free_msg(reply);
      rc = XCOMM_ERR_BUSY;
    } else {
      reply->hdr.msg_id = uint16_t(p->index);
      rc = xcomm_send_handler(endp, fd);
      // The accepted socket does not block, so the reply may go out in pieces; a partial write is
      // progress and not a failure.
      if (rc == XCOMM_ERR_PARTIAL_WRITE) rc = 0;
    }
  }
  if (rc != 0) {
    if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_DROPPED);
    XM_LOG_ERR("%s: accept negotiation failed - [%d], local:%s remote:%s\n", __func__, rc, at.local,
               at.remote);
    return XCOMM_ERR_NEGOTIATE;
  }
  // From here on the connection counts as negotiated, and xcomm_negotiate_check will not accept
  // another request on it.
  fd->state &= ~XCOMM_FD_ACCEPTED;
  fd->state |= XCOMM_FD_NEGOTIATED;
  // The client starts its handshake after reading the reply, so the next bytes to arrive belong to
  // TLS and must not be read as a message header.
  if (tls) fd->receive_state = XCOMM_FD_TLS_ACCEPT;
  return 0;
}

}  // namespace xcomm_internal

// Accepts one waiting connection and gives it a record; the negotiation follows when the client's
// request arrives. Failures are logged and still return 0, so trouble with one connection does not
// look like a failure of the listening socket.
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
    // No record owns the new socket yet, so it has to be closed directly. The same holds when no
    // record is free.
    xcomm_closesocket(s);
    return 0;
  }
  // The record is taken after the system calls that can fail, so those error paths have none to
  // give back.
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
  // Unlike a client's socket during its set-up, an accepted one must not block, or one slow peer
  // would hold up the others.
  xcomm_set_nonblocking(s);
  stamp(&fd->last_activity);
  // This flag is what allows xcomm_negotiate_check to accept the client's request.
  fd->state |= XCOMM_FD_ACCEPTED;
  xcomm_insert_activefd(endp, fd);
  endp->stats.accepted++;
  AddrText at(fd);
  XM_LOG_INFO("%s: accepted connection local: %s remote: %s\n", __func__, at.local, at.remote);
  return 0;
}
