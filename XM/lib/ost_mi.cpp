// ost_mi: synchronous MI calls over one xcomm client connection.

#include "ost_mi.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "xcomm_ssl.h"

namespace {

// Same numbers as XM_LEVEL_ERROR, XM_LEVEL_WARNING and XM_LEVEL_DEBUG, since the session's log
// callback takes the daemon's levels.
constexpr int LVL_ERROR = 3;
constexpr int LVL_WARNING = 4;
constexpr int LVL_DEBUG = 7;

#define OST_LOG(ostc, level, ...) ost_mi_log((ostc), __FILE__, __LINE__, (level), __VA_ARGS__)

// The session behind an endpoint's user context (nullptr when another owner set it up).
const ost_mi_client_t *session_of(const xcomm_endp_t *endp) {
  return static_cast<const ost_mi_client_t *>(endp->user_ctx);
}

// The reply hangs off the request, so it has to go first. A null rsp is accepted, which lets the
// failure paths of ost_mi_xdr_req use this too.
void free_exchange(xcomm_msg_t *msg) {
  if (msg->rsp != nullptr) xcomm_free_msg(msg->rsp);
  msg->rsp = nullptr;
  xcomm_free_msg(msg);
}

}  // namespace

int ost_mi_get_max_payload() { return OST_MI_MAX_PAYLOAD; }

int ost_mi_get_hdr_size(const xcomm_endp_t *endp, const ost_mi_hdr_t *hdr) {
  (void)endp;
  (void)hdr;
  return OST_MI_HDR_SIZE;
}

// Equals the number of bytes ost_mi_hdr_encode writes, whatever the length of the caller's data.
int get_ost_mi_xdr_req_size(const xcomm_endp_t *endp, const ost_mi_hdr_t *hdr) {
  return ost_mi_get_hdr_size(endp, hdr) + ost_mi_get_max_payload();
}

// Copies the whole payload array, not just the used part: wire needs room for header and full
// payload, and the caller must have zeroed what it did not fill.
void ost_mi_hdr_encode(const xcomm_endp_t *endp, uint8_t *wire, const ost_mi_hdr_t *hdr) {
  (void)endp;
  wire[0] = hdr->type;
  wire[1] = hdr->reserved;
  uint16_t status = htons(hdr->status);
  // Copied bytewise because wire need not be aligned for a 16-bit or 64-bit store.
  std::memcpy(wire + 2, &status, 2);
  uint64_t r = xcomm_swap64(hdr->reserved2);
  std::memcpy(wire + 4, &r, 8);
  std::memcpy(wire + OST_MI_HDR_SIZE, hdr->payload, OST_MI_MAX_PAYLOAD);
}

// Writes the 12 header bytes only; the payload behind them is left as it was. A negative status
// code travels as its 16-bit two's complement.
void ost_mi_head_encode(uint8_t *wire, uint8_t type, uint16_t status) {
  wire[0] = type;
  wire[1] = 0;
  const uint16_t s = htons(status);
  std::memcpy(wire + 2, &s, 2);
  std::memset(wire + 4, 0, 8);
}

// Touches neither hdr->payload nor the wire bytes after the header, so it also works on a staged
// message of which only the head has been read.
void ost_mi_hdr_decode(const uint8_t *wire, ost_mi_hdr_t *hdr) {
  hdr->type = wire[0];
  hdr->reserved = wire[1];
  uint16_t status;
  std::memcpy(&status, wire + 2, 2);
  hdr->status = ntohs(status);
  uint64_t r;
  std::memcpy(&r, wire + 4, 8);
  hdr->reserved2 = xcomm_swap64(r);
}

void ost_mi_msg_decode(const uint8_t *wire, ost_mi_hdr_t *hdr) {
  ost_mi_hdr_decode(wire, hdr);
  std::memcpy(hdr->payload, wire + OST_MI_HDR_SIZE, OST_MI_MAX_PAYLOAD);
}

// A null session is accepted because session_of may return one. Text beyond 1023 characters is
// cut.
void ost_mi_log(const ost_mi_client_t *ostc, const char *file, int line, int level,
                const char *format, ...) {
  if (ostc == nullptr || ostc->log_cb == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign in it is not taken as a conversion.
  ostc->log_cb(ostc->user_data, level, file, line, "%s", text);
}

// Allocation callback of the endpoint: sizes the receive buffer from the staged headers and
// returns nullptr for a message it refuses. staged must hold both the xcomm and the MI header,
// which peek_sz in ost_mi_client provides for.
xcomm_msg_t *ost_mi_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged) {
  (void)fd;
  xcomm_hdr_t hdr;
  xcomm_hdr_decode(staged, &hdr);
  const uint32_t size = xcomm_hdr_payload_size(&hdr);
  // Acknowledgements leave before the size and type checks, as they need not carry an MI message.
  if (hdr.type == XCOMM_MSG_ACK) return xcomm_alloc_msg(size);
  // Every ost_mi message is exactly 4108 bytes; nothing else is taken in.
  if (size != uint32_t(OST_MI_MSG_SIZE)) {
    OST_LOG(session_of(endp), LVL_WARNING, "bad msg size[%u]\n", size);
    return nullptr;
  }
  ost_mi_hdr_t mi;
  ost_mi_hdr_decode(staged + XCOMM_HDR_SIZE, &mi);
  if (mi.type != OST_MI_REQ && mi.type != OST_MI_REPLY) {
    OST_LOG(session_of(endp), LVL_WARNING, "bad msg[%d]\n", mi.type);
    return nullptr;
  }
  return xcomm_alloc_msg(size);
}

// Builds the session in stages; each runs only while step is null, and the first failure sets step
// and rc for the common exit at the end. On success the caller owns the session and releases it
// with ost_mi_client_free; on failure it gets nullptr and a negative code in *err, if err is
// given.
ost_mi_client_t *ost_mi_client(const char *host, int port, void *user_data, xm_log_callback_t log_cb,
                               const char *tls_dir, int require_tls, int *err) {
  if (err != nullptr) *err = 0;
  auto *ostc = new (std::nothrow) ost_mi_client_t;
  if (ostc == nullptr) {
    if (err != nullptr) *err = XM_ERR_NOMEM;
    return nullptr;
  }
  // Stored before the first stage, so that a failure in any stage can already be logged.
  ostc->log_cb = log_cb;
  ostc->user_data = user_data;
  ostc->tls_dir = tls_dir != nullptr ? tls_dir : "";

  const char *step = nullptr;
  int rc = xcomm_ctx_init(&ostc->ctx);
  if (rc != 0) {
    step = "xcomm_ctx_init failed";
  } else {
    rc = xcomm_endp_init(&ostc->ctx, &ostc->endp, nullptr, 1, 256, htons(OST_MI_DEFAULT_PORT));
    if (rc != 0) {
      xcomm_endp_shutdown(&ostc->ctx, &ostc->endp);
      step = "xcomm_endp_init failed";
    }
  }
  if (step == nullptr) {
    // Fits the synchronous use: ost_mi_xdr_req finishes one exchange before it starts the next.
    ostc->endp.msg_limit = 1;
    if (!ostc->tls_dir.empty()) {
      rc = xcomm_ssl_initialize_config(ostc->tls_dir.c_str(), &ostc->endp);
      if (rc != 0) {
        xcomm_endp_shutdown(&ostc->ctx, &ostc->endp);
        step = "xcomm_ssl_initialize_config failed";
      }
    }
  }
  if (step == nullptr) {
    // Requiring TLS without a TLS directory fails the handshake rather than going plain.
    if (require_tls) ostc->endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    ostc->endp.verify_mode = XCOMM_SSL_VERIFY_CHAIN;
    // Endpoint name is "port@host": port 7000 and host "alpha" give "7000@alpha", port 0 gives
    // "ost_mi_client@alpha".
    std::string name = port != 0 ? std::to_string(port) : std::string("ost_mi_client");
    name += "@";
    name += host != nullptr ? host : "";
    // Callback, context and peek size must be in place before the open, after which messages can
    // arrive.
    ostc->endp.alloc_cb = ost_mi_msg_alloc;
    ostc->endp.user_ctx = ostc;
    ostc->endp.peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
    rc = xcomm_endp_open(&ostc->ctx, &ostc->endp, name.c_str());
    if (rc != 0) {
      xcomm_endp_shutdown(&ostc->ctx, &ostc->endp);
      step = "xcomm_endp_open failed";
    }
  }
  if (step == nullptr) return ostc;

  xcomm_ctx_shutdown(&ostc->ctx);
  // Logging uses the session's callback, so it comes before the delete.
  ost_mi_log(ostc, __FILE__, __LINE__, LVL_ERROR, "%s: %s\n", step, xm_error_name(rc));
  delete ostc;
  // A positive rc becomes XCOMM_ERR_NOCONN, so callers can rely on a negative code; the log line
  // above still shows the original.
  if (err != nullptr) *err = rc < 0 ? rc : XCOMM_ERR_NOCONN;
  return nullptr;
}

// The context goes down before the delete because the endpoint lives inside the session and points
// back to it. The session is deleted even if the shutdown fails. No other call may be using it, as
// its mutex goes too.
void ost_mi_client_free(ost_mi_client_t *ostc) {
  if (ostc == nullptr) return;
  int rc = xcomm_ctx_shutdown(&ostc->ctx);
  if (rc != 0) OST_LOG(ostc, LVL_WARNING, "xcomm_ctx_shutdown failed - [%d]\n", rc);
  delete ostc;
}

// Sends msg and blocks until it completes, fails or times out. The caller holds ostc->mutex and
// keeps ownership of msg whatever the result.
int ost_mi_sync_rpc(ost_mi_client_t *ostc, xcomm_msg_t *msg) {
  msg->hdr.type = XCOMM_MSG_REQ;
  int rc;
  // Slots come free only when the select loop runs; no other caller can run it meanwhile, so a
  // refusal is not retried for ever.
  for (int attempt = 0;; attempt++) {
    rc = xcomm_send_msg(&ostc->ctx, &ostc->endp, msg);
    // Only a busy endpoint is tried again, at attempts 0 and 1; the third refusal is returned.
    if (rc != XCOMM_ERR_BUSY || attempt >= 2) break;
  }
  if (rc < 0) return rc;
  xcomm_msg_t *want = msg;
  // Whole seconds, 120 by default; xm_set_option refuses values below 1, so the limit is not zero.
  const timeval limit{xm_get_option(XM_OPT_REPLY_TIMEOUT), 0};
  rc = xcomm_endp_wait(&ostc->ctx, &ostc->endp, &want, &limit, 1);
  if (rc == XCOMM_ERR_TIMEOUT) {
    // A reply that arrives later would answer the next request: the connection is given up.
    OST_LOG(ostc, LVL_ERROR, "no reply within %ld seconds, closing the connection\n",
            long(limit.tv_sec));
    std::lock_guard<std::mutex> lock(*ostc->endp.mutex);
    // The loop walks a copy, so it does not depend on active_list staying unchanged while
    // connections are closed.
    std::vector<xcomm_fd_t *> active(ostc->endp.active_list.begin(), ostc->endp.active_list.end());
    for (xcomm_fd_t *fd : active) xcomm_close(&ostc->endp, fd);
  }
  return rc;
}

// Returns the server's status, or a negative code if the exchange itself fails, in which case
// reply is untouched. The lengths are checked first, as they bound the copies into and out of the
// fixed payload.
int ost_mi_xdr_req(ost_mi_client_t *ostc, const void *req, size_t req_len, void *reply,
                   size_t reply_len) {
  if (ostc == nullptr) return XM_ERR_NOSESS;
  if (req_len > size_t(OST_MI_MAX_PAYLOAD)) {
    OST_LOG(ostc, LVL_WARNING, "request size (%zu), exceeds limit (%d)\n", req_len,
            OST_MI_MAX_PAYLOAD);
    return XM_ERR_BADMSG;
  }
  if (reply_len > size_t(OST_MI_MAX_PAYLOAD)) {
    OST_LOG(ostc, LVL_WARNING, "reply size (%zu), exceeds limit (%d)\n", reply_len,
            OST_MI_MAX_PAYLOAD);
    return XM_ERR_INVALID_LEN;
  }
  if ((req == nullptr && req_len > 0) || (reply == nullptr && reply_len > 0)) {
    return XM_ERR_INVALID_ARGS;
  }
  // Zeroed, so the unused tail of a short request goes out as zeros. The same record later
  // receives the decoded reply.
  auto *rec = new (std::nothrow) ost_mi_hdr_t{};
  if (rec == nullptr) return XM_ERR_NOMEM;
  rec->type = OST_MI_REQ;
  if (req_len > 0) std::memcpy(rec->payload, req, req_len);
  xcomm_msg_t *msg = xcomm_alloc_msg(uint32_t(OST_MI_MSG_SIZE));
  if (msg == nullptr) {
    delete rec;
    return XM_ERR_NOMEM;
  }
  ost_mi_hdr_encode(&ostc->endp, xcomm_msg_payload(msg), rec);

  // Held until return, so concurrent callers take turns for the whole exchange; the request was
  // built before, outside the lock.
  std::lock_guard<std::mutex> lock(ostc->mutex);
  int rc = ost_mi_sync_rpc(ostc, msg);
  if (rc < 0) {
    OST_LOG(ostc, LVL_WARNING, "ost_mi_sync_rpc failed - [%d]\n", rc);
    // The endpoint gives up the message before its memory is freed; after a timeout it could still
    // refer to it.
    xcomm_endp_release_msg(&ostc->endp, msg);
    free_exchange(msg);
    delete rec;
    return rc;
  }
  // The wait can succeed for a request that was cancelled, so this is tested before looking for a
  // reply.
  if (msg->status == XCOMM_MSG_CANCELLED) {
    OST_LOG(ostc, LVL_ERROR, "req %p cancelled\n", static_cast<void *>(msg));
    free_exchange(msg);
    delete rec;
    return XCOMM_ERR_DROPPED;
  }
  xcomm_msg_t *rsp = msg->rsp;
  // The order matters: rsp before its fields, the entry count before sgl[0]. Passing means one
  // contiguous buffer of full message size, which ost_mi_msg_decode reads to the end.
  if (rsp == nullptr || rsp->sgl_ents != 1 || rsp->sgl[0].len != uint32_t(OST_MI_MSG_SIZE) ||
      xcomm_hdr_payload_size(&rsp->hdr) != uint32_t(OST_MI_MSG_SIZE)) {
    OST_LOG(ostc, LVL_WARNING, "bad response to req %p\n", static_cast<void *>(msg));
    free_exchange(msg);
    delete rec;
    return XM_ERR_BADMSG;
  }
  ost_mi_msg_decode(static_cast<const uint8_t *>(rsp->sgl[0].addr), rec);
  // The cast restores the sign: -801 arrives as 64735 and becomes -801 again.
  const int status = int16_t(rec->status);
  if (status != 0) {
    OST_LOG(ostc, LVL_WARNING, "failed - [%d]\n", status);
  } else {
    OST_LOG(ostc, LVL_DEBUG, "ost_mi_xdr_req ok\n");
  }
  // Copied for a non-zero status as well; payload bytes beyond reply_len are dropped.
  if (reply_len > 0) std::memcpy(reply, rec->payload, reply_len);
  free_exchange(msg);
  delete rec;
  return status;
}

// A snapshot under the endpoint's lock; the connection may go right after. No session or no
// endpoint mutex counts as not connected.
bool ost_mi_is_connected(ost_mi_client_t *ostc) {
  if (ostc == nullptr || !ostc->endp.mutex) return false;
  std::lock_guard<std::mutex> lock(*ostc->endp.mutex);
  return ostc->endp.active_fds > 0;
}

// Keeps what follows the '@' in the first connection's address text; empty without a session, a
// connection slot or an '@'.
std::string ost_mi_get_server_addr(ost_mi_client_t *ostc) {
  if (ostc == nullptr || !ostc->endp.mutex) return "";
  std::lock_guard<std::mutex> lock(*ostc->endp.mutex);
  if (ostc->endp.fds.empty()) return "";
  char text[128];
  xcomm_svc_to_str(&ostc->endp.fds[0].remote_addr, text, sizeof text);
  const char *at = std::strchr(text, '@');
  return at != nullptr ? std::string(at + 1) : std::string();
}

// The reference lives only as long as the session, which must not be null here.
const std::string &ost_mi_get_tls_dir(const ost_mi_client_t *ostc) { return ostc->tls_dir; }
