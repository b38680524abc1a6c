// xcomm TLS: an endpoint's TLS configuration and context, the client and server handshakes, the
// peer-certificate check, scatter reads and writes through TLS and the shutdown of a session.
// Everything except the one-time version log runs under the endpoint mutex of the connection.
#pragma once

#include <cstdint>

#include "xcomm.h"

struct ssl_st;

// Peer-certificate check modes: 1 the certificate must be present and its chain verified;
// 2 in addition its signature must verify with its own key and its common name must equal the
// expected host name.
inline constexpr int XCOMM_SSL_VERIFY_CHAIN = 1;
inline constexpr int XCOMM_SSL_VERIFY_STRICT = 2;

// Records "dir/cacert.pem", "dir/cert.pem" and "dir/key.pem" as the endpoint's files, enables
// TLS (flags = XCOMM_SSL_ENABLED), sets verification mode 1 and the host-name check to the
// process default. Returns 0 or XCOMM_ERR_NOMEM (directory text too long for the 1024-byte paths).
int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp);
// Process-wide default of the host-name check that xcomm_ssl_initialize_config gives endpoints;
// true at start. When on, a client accepts only a server certificate that names the host (DNS
// name, or IP address for an address literal) it connected to. Set before endpoints are set up.
void xcomm_ssl_set_default_host_check(bool on);
bool xcomm_ssl_get_default_host_check();

// Creates the endpoint's TLS context (TLS 1.2 at least, cipher list "AES256-SHA256", peer
// certificate required, certificate, key and CA files loaded). Returns 0 or XCOMM_ERR_AUTH,
// leaving the endpoint without a context.
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp);
// Frees the endpoint's TLS context, if any.
void xcomm_ssl_free_ctx(xcomm_endp_t *endp);
// Client handshake on the connection's blocking socket, then the peer check. 0 or a negative
// code (XCOMM_ERR_AUTH). The TLS session stays with the connection until xcomm_ssl_shutdown.
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Why the calling thread's last client handshake failed, in words a user can act on (for
// example "the server's certificate does not verify: hostname mismatch"); empty when it
// succeeded or none was made. Valid until the thread's next handshake.
const char *xcomm_ssl_last_failure();
// Server handshake step on a non-blocking socket: 0 done, XCOMM_ERR_NOMSG not finished yet,
// else a negative code.
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Checks the peer certificate of `ssl` in `mode`; `host` (or nullptr) is the expected host name.
// 0 or XCOMM_ERR_AUTH.
int verify_cert(int mode, ssl_st *ssl, const char *host);

// Reads into the elements in order, one TLS read per element, stopping at a short read. Returns
// the bytes read (0: end of stream) or XCOMM_ERR_RCV; *err gets the socket error (EWOULDBLOCK
// when nothing could be read now). `flags` 1 marks a client's header staging read, which first
// checks without waiting that data is there.
int xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_sge_t *sgl, uint32_t ents,
                      int flags, int *err);
// Writes the elements in order, one TLS write per element. Returns the bytes written or
// XCOMM_ERR_SEND; *err gets the socket error (EWOULDBLOCK when the write must wait).
int xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_sge_t *sgl, uint32_t ents,
                      int flags, int *err);
// True when the connection's TLS session holds decrypted bytes not yet read.
bool xcomm_ssl_pending(const xcomm_fd_t *fd);
// Ends (unless `quiet`) and frees the connection's TLS session.
void xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet);
// "TLS 1.0" .. "TLS 1.3" for a negotiated session, else "OpenSSL protocol version N".
const char *xcomm_ssl_version_name(const ssl_st *ssl);
// The same naming for a protocol version number; `buf` holds the text for unknown versions.
const char *xcomm_ssl_version_text(int version, char *buf, size_t len);
