// ost_mi: the daemon's client session to the appliance's MI service. One synchronous call at a
// time: an XDR-encoded MI request of at most 4096 bytes goes out in a 12-byte ost_mi header as
// one xcomm request (always 4108 bytes); the matching response's status and payload come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "xcomm.h"
#include "xm.h"

inline constexpr int OST_MI_HDR_SIZE = 12;
inline constexpr int OST_MI_MAX_PAYLOAD = 4096;
inline constexpr int OST_MI_MSG_SIZE = OST_MI_HDR_SIZE + OST_MI_MAX_PAYLOAD;  // 4108
inline constexpr int OST_MI_DEFAULT_PORT = 10002;
inline constexpr uint8_t OST_MI_REQ = 1;
inline constexpr uint8_t OST_MI_REPLY = 2;

// Host record of one ost_mi message.
struct ost_mi_hdr_t {
  uint8_t type;
  uint8_t reserved;
  uint16_t status;  // a reply's result, read as a signed 16-bit number
  uint64_t reserved2;
  uint8_t payload[OST_MI_MAX_PAYLOAD];
};

// One MI session (`ostc`): owned by the caller of ost_mi_client until ost_mi_client_free.
struct ost_mi_client_t {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  xm_log_callback_t log_cb = nullptr;
  void *user_data = nullptr;
  std::string tls_dir;
  std::mutex mutex;  // one call at a time; taken before the endpoint mutex
};

// Creates a session and connects it to the MI service at `host` (`port`; 0 looks up the
// service "ost_mi_client", falling back to 10002). A non-empty `tls_dir` enables TLS with the
// files "cacert.pem", "cert.pem" and "key.pem" there; `require_tls` makes TLS mandatory. Log
// lines go to `log_cb` with `user_data`. Returns the session with *err = 0, or nullptr with
// the negative code in *err (XCOMM_ERR_CONN_REFUSED, XCOMM_ERR_CONN, XCOMM_ERR_NAME,
// XCOMM_ERR_NEGOTIATE, ...).
ost_mi_client_t *ost_mi_client(const char *host, int port, void *user_data, xm_log_callback_t log_cb,
                               const char *tls_dir, int require_tls, int *err);
// Closes the session's connection and frees it. nullptr is ignored. No call may be running.
void ost_mi_client_free(ost_mi_client_t *ostc);

// One MI call: sends `req_len` (at most 4096) bytes of `req` and copies the first `reply_len`
// (at most 4096) payload bytes of the reply into `reply`, whatever its status. Returns 0, the
// reply's non-zero status (signed 16-bit), or a negative code: XM_ERR_BADMSG for a request that
// is too long (nothing is sent) or a malformed response, XM_ERR_INVALID_LEN for a reply length
// above 4096, XM_ERR_NOMEM, XCOMM_ERR_DROPPED when the connection closed before the response,
// XCOMM_ERR_TIMEOUT when no reply came within the reply time limit (the connection is then
// closed), or the transport's code. Thread-safe: calls on one session are serialised.
int ost_mi_xdr_req(ost_mi_client_t *ostc, const void *req, size_t req_len, void *reply,
                   size_t reply_len);
// Sends a prepared message as a request and waits until it completes, at most the reply time
// limit (XM option XM_OPT_REPLY_TIMEOUT); on expiry the connection is closed and the result is
// XCOMM_ERR_TIMEOUT. 0 or a negative code. REQUIRES: the session mutex held.
int ost_mi_sync_rpc(ost_mi_client_t *ostc, xcomm_msg_t *msg);
// True while the session's endpoint has an active connection.
bool ost_mi_is_connected(ost_mi_client_t *ostc);
// Dotted IPv4 address of the remote end of the session's connection ("0.0.0.0" once it has
// been closed; empty when no text can be made).
std::string ost_mi_get_server_addr(ost_mi_client_t *ostc);
// The TLS directory given at set-up (empty for a plain session).
const std::string &ost_mi_get_tls_dir(const ost_mi_client_t *ostc);

int ost_mi_get_max_payload();
int ost_mi_get_hdr_size(const xcomm_endp_t *endp, const ost_mi_hdr_t *hdr);
int get_ost_mi_xdr_req_size(const xcomm_endp_t *endp, const ost_mi_hdr_t *hdr);

// Writes the 12-byte header and the whole 4096-byte payload of `hdr` into `wire` (4108 bytes).
void ost_mi_hdr_encode(const xcomm_endp_t *endp, uint8_t *wire, const ost_mi_hdr_t *hdr);
// Writes the 12-byte header alone (reserved fields zero): for a payload encoded in place.
void ost_mi_head_encode(uint8_t *wire, uint8_t type, uint16_t status);
// Reads the 12-byte header of `wire` into `hdr` (payload untouched).
void ost_mi_hdr_decode(const uint8_t *wire, ost_mi_hdr_t *hdr);
// Reads header and payload (4108 bytes of `wire`) into `hdr`.
void ost_mi_msg_decode(const uint8_t *wire, ost_mi_hdr_t *hdr);

// Formats into 1024 bytes and passes the text to the session's log callback; nothing without a
// session or callback.
void ost_mi_log(const ost_mi_client_t *ostc, const char *file, int line, int level,
                const char *format, ...) __attribute__((format(printf, 5, 6)));

// The endpoint's allocation callback: acknowledgements by their size; any other message must
// announce exactly 4108 payload bytes and carry ost_mi type 1 or 2, else nullptr (the receive
// path then fails the connection). The endpoint's user context is the session (or nullptr).
xcomm_msg_t *ost_mi_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged);
