// xcomm TLS over OpenSSL.

#include "xcomm_ssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "util.h"

namespace {

// A path recorded by record_path holds at most 1023 characters, because the buffer also takes the
// terminator.
constexpr size_t PATH_BUF = 1024;  // size of a recorded file path, terminator included
constexpr int TRACE1 = 1;

// Atomic, so one thread may change it while another configures an endpoint.
std::atomic<bool> g_default_host_check{true};

std::string errtext(int code) {
  char buf[256];
  xcomm_errmsg(code, buf, sizeof buf);
  return buf;
}

// Returns a copy, so two texts can stand in one log call, and an overlong text is cut to 255
// characters.
std::string ssl_errtext(unsigned long e) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// One log line per queued library error: "<who>: (<what>) err=<code>:<text>".
void log_ssl_errors(const char *who, const char *what) {
  unsigned long e;
  // The queue belongs to the thread and outlives the failed call. Reading it down to 0 logs each
  // cause and leaves nothing behind that a later failure on this thread could be blamed on.
  while ((e = ERR_get_error()) != 0) {
    XM_LOG_ERR("%s: (%s) err=%lu:%s\n", who, what, e, ssl_errtext(e).c_str());
  }
}

// True only for a numeric IPv4 or IPv6 address. The text is parsed and never looked up, and the 16
// bytes hold the larger of the two forms.
bool is_ip_literal(const std::string &host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Attaches the socket to a new TLS session of the endpoint's context.
ssl_st *new_session(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  SSL *ssl = SSL_new(endp->ssl_ctx);
  if (ssl == nullptr) return nullptr;
  // BIO_NOCLOSE keeps the socket the connection's own: freeing the session frees this BIO but
  // leaves the socket open.
  BIO *bio = BIO_new_socket(fd->sock, BIO_NOCLOSE);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  // The session takes over the BIO. With the same BIO for reading and writing it takes just one
  // reference, so nothing here may free the BIO afterwards.
  SSL_set_bio(ssl, bio, bio);
  return ssl;
}

// The certificate the client expects: issued for the host it connected to.
int expect_host(xcomm_endp_t *endp, SSL *ssl) {
  // Without a host to expect, the handshake checks the certificate chain but not whom the
  // certificate was issued for.
  if (!endp->verify_host || endp->peer_host.empty()) return 0;
  // Borrowed from the session and not to be freed. What is set here applies to this session alone,
  // not to the endpoint's other connections. It must be set before SSL_connect, which does the
  // comparing.
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  const std::string &host = endp->peer_host;
  int ok;
  // An address is compared with the address entries of the certificate. It is not sent as the
  // server name, because that TLS extension carries host names only.
  if (is_ip_literal(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A wildcard must then fill its whole label: a certificate for *.a.b can match x.a.b, while
    // one for x*.a.b matches by wildcard nowhere.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 lets the library measure the terminated string.
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // Also names the host to the server, so that one serving several names can pick the matching
    // certificate. A failure here ends in the same error as a refused host name.
    if (ok == 1) ok = int(SSL_set_tlsext_host_name(ssl, host.c_str()));
  }
  if (ok != 1) {
    XM_LOG_ERR("%s: cannot set the expected host name %s\n", __func__, host.c_str());
    return XCOMM_ERR_AUTH;
  }
  return 0;
}

// Joins dir and file with a slash and leaves out untouched when the result does not fit. For
// "cacert.pem" the slash and name take 11 characters, so a dir of 1012 gives 1023 and fits, while
// 1013 gives 1024 and is refused.
bool record_path(std::string &out, const char *dir, const char *file) {
  char buf[PATH_BUF];
  int n = std::snprintf(buf, sizeof buf, "%s/%s", dir, file);
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  out = buf;
  return true;
}

}  // namespace

// Affects endpoints configured afterwards: xcomm_ssl_initialize_config copies the value into the
// endpoint, and those set up earlier keep theirs.
void xcomm_ssl_set_default_host_check(bool on) { g_default_host_check = on; }
bool xcomm_ssl_get_default_host_check() { return g_default_host_check; }

// Records where the endpoint's CA, certificate and key files are expected and turns TLS on with
// the default checks. No file is opened here, so a missing one shows up first in
// xcomm_ssl_initialize_ctx. A null argument gives the same code as a path that is too long.
int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp) {
  if (dir == nullptr || endp == nullptr) return XCOMM_ERR_NOMEM;
  if (!record_path(endp->ca_file, dir, "cacert.pem") ||
      !record_path(endp->cert_file, dir, "cert.pem") ||
      !record_path(endp->key_file, dir, "key.pem")) {
    // All or nothing: if the third path fails, the first two are dropped too, so no mixed set of
    // files is left. The flags and modes below then stay as they were.
    endp->ca_file.clear();
    endp->cert_file.clear();
    endp->key_file.clear();
    return XCOMM_ERR_NOMEM;
  }
  endp->ssl_flags = XCOMM_SSL_ENABLED;
  endp->verify_mode = XCOMM_SSL_VERIFY_CHAIN;
  // A copy taken now; expect_host reads this field and not the global default.
  endp->verify_host = g_default_host_check;
  return 0;
}

// Builds the endpoint's TLS context from its recorded files. xcomm_ssl_connect and
// xcomm_ssl_accept call it when ssl_ctx is null, so the files are first read with the first
// connection. The context is stored only after the last step has succeeded; a failure leaves
// ssl_ctx null, and the next connection tries again from the start.
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
  static std::once_flag version_logged;
  // Logged once per process, however many endpoints build a context.
  std::call_once(version_logged, [] {
    XM_LOG_DEBUG("%s %s\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
  });
  const char *who = __func__;
  // TLS_method serves both roles, so one context does for connecting and for accepting.
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  // Each error return below goes through here, so a half-built context is neither leaked nor used.
  // SSL_CTX_free accepts null, which the very first check relies on.
  auto fail = [&](int code) {
    SSL_CTX_free(ctx);
    endp->ssl_ctx = nullptr;
    return code;
  };
  if (ctx == nullptr) {
    XM_LOG_ERR("SSL_CTX_new TLS_method failed\n");
    return fail(XCOMM_ERR_AUTH);
  }
  // Sets only the lower bound: TLS 1.3 is still negotiated where both sides have it.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    XM_LOG_ERR("SSL_CTX_set_min_proto_version failed\n");
    return fail(XCOMM_ERR_AUTH);
  }
  // This list governs TLS 1.2. The TLS 1.3 suites are configured by a separate call and keep the
  // library's defaults here.
  if (SSL_CTX_set_cipher_list(ctx, "AES256-SHA256") != 1) {
    XM_LOG_ERR("SSL_CTX_set_cipher_list failed\n");
    return fail(XCOMM_ERR_AUTH);
  }
  // A peer cannot start a new handshake within a running TLS 1.2 session.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // A non-blocking write that must wait is retried with the same bytes, maybe from another
  // element list.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Both sides must show a certificate that verifies. When accepting, the client is asked for one
  // and the handshake fails without it; when connecting, the second flag has no effect and the
  // first ends the handshake if the server's chain does not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  if (endp->cert_file.empty()) {
    XM_LOG_ERR("%s: SSL certificate file not specified\n", who);
    return fail(XCOMM_ERR_AUTH);
  }
  // Takes the first certificate in the file only; further ones, such as intermediates, are not
  // loaded by this call.
  if (SSL_CTX_use_certificate_file(ctx, endp->cert_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    log_ssl_errors(who, endp->cert_file.c_str());
    XM_LOG_ERR("%s: Can't read SSL certificate file %s\n", who, endp->cert_file.c_str());
    return fail(XCOMM_ERR_AUTH);
  }
  if (endp->key_file.empty()) {
    XM_LOG_ERR("%s: SSL key file not specified\n", who);
    return fail(XCOMM_ERR_AUTH);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, endp->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    log_ssl_errors(who, endp->key_file.c_str());
    XM_LOG_ERR("%s: Can't read SSL keyfile %s\n", who, endp->key_file.c_str());
    return fail(XCOMM_ERR_AUTH);
  }
  // Compares the two loaded above, so it has to follow both. A mismatched pair is reported here
  // and not in the middle of the first handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    log_ssl_errors(who, endp->key_file.c_str());
    XM_LOG_ERR("%s: SSL Key and Certificate don't match\n", who);
    return fail(XCOMM_ERR_AUTH);
  }

  // The revocation list is optional, but once a file is named each failure to use it fails the
  // whole context; it never falls back to running without the list.
  if (!endp->crl_file.empty()) {
    const char *crl_path = endp->crl_file.c_str();
    BIO *bio = BIO_new(BIO_s_file());
    if (bio == nullptr) {
      XM_LOG_ERR("%s: BIO_new failed\n", who);
      return fail(XCOMM_ERR_AUTH);
    }
    if (BIO_read_filename(bio, crl_path) != 1) {
      XM_LOG_ERR("%s: BIO_read_filename %s failed\n", who, crl_path);
      BIO_free(bio);
      return fail(XCOMM_ERR_AUTH);
    }
    // The store belongs to the context and must not be freed here. The CA certificates loaded
    // further down go into the same store.
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) {
      XM_LOG_ERR("%s: SSL_CTX_get_cert_store %s failed\n", who, crl_path);
      BIO_free(bio);
      return fail(XCOMM_ERR_AUTH);
    }
    // Reads a single list: further ones in the same file are ignored.
    X509_CRL *crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (crl == nullptr) {
      XM_LOG_ERR("%s: PEM_read_bio_X509_CRL %s failed\n", who, crl_path);
      return fail(XCOMM_ERR_AUTH);
    }
    // The store keeps its own reference, so ours is released whether or not the call succeeded.
    int added = X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    if (added != 1) {
      XM_LOG_ERR("%s: X509_STORE_add_crl %s failed\n", who, crl_path);
      return fail(XCOMM_ERR_AUTH);
    }
    X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new();
    if (param == nullptr) {
      XM_LOG_ERR("%s: X509_VERIFY_PARAM_new %s failed\n", who, crl_path);
      return fail(XCOMM_ERR_AUTH);
    }
    // Adding the list does not make the library consult it; this flag does. X509_V_FLAG_CRL_CHECK
    // covers the peer's own certificate, not the authorities above it. The settings are copied
    // into the context, so the local object is freed either way.
    bool ok = X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) == 1 &&
              SSL_CTX_set1_param(ctx, param) == 1;
    X509_VERIFY_PARAM_free(param);
    if (!ok) {
      XM_LOG_ERR("%s: X509_VERIFY_PARAM_set_flags %s failed\n", who, crl_path);
      return fail(XCOMM_ERR_AUTH);
    }
  }

  if (endp->ca_file.empty()) {
    XM_LOG_ERR("%s: SSL CA certificate not specified\n", who);
    return fail(XCOMM_ERR_AUTH);
  }
  if (SSL_CTX_load_verify_file(ctx, endp->ca_file.c_str()) != 1) {
    log_ssl_errors(who, endp->ca_file.c_str());
    XM_LOG_ERR("%s: Can't read SSL CA certificate %s\n", who, endp->ca_file.c_str());
    return fail(XCOMM_ERR_AUTH);
  }
  XM_LOG_DEBUG("SSL TLS ctx initialized OK\n");
  endp->ssl_ctx = ctx;
  return 0;
}

// Sessions still open hold their own reference to the context and go on working. With the pointer
// null, the next connect or accept builds a new context and so reads the files again.
void xcomm_ssl_free_ctx(xcomm_endp_t *endp) {
  if (endp == nullptr || endp->ssl_ctx == nullptr) return;
  SSL_CTX_free(endp->ssl_ctx);
  endp->ssl_ctx = nullptr;
}

namespace {
// Kept per thread, so connects running in parallel do not overwrite each other's reason.
thread_local std::string t_last_failure;
}  // namespace

// The pointer stays usable until the next xcomm_ssl_connect on the same thread, which clears the
// text first. An empty string means that no reason was recorded. Accepting does not touch it.
const char *xcomm_ssl_last_failure() { return t_last_failure.c_str(); }

// Runs the client's handshake from start to end: context if needed, session, expected host,
// SSL_connect, then verify_cert. Returns 0 only when all of them succeed.
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  t_last_failure.clear();
  if (endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      XM_LOG_ERR("%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", __func__,
                 endp->key_file.empty() ? "NULL" : endp->key_file.c_str(), rc);
      t_last_failure = "the certificate, key or CA file of the TLS directory cannot be used";
      return rc;
    }
  }
  char rtext[64];
  xcomm_svc_to_str(&fd->remote_addr, rtext, sizeof rtext);
  XM_LOG_DEBUG("%s: attempt SSL connection to %s\n", __func__, rtext);
  ERR_clear_error();
  SSL *ssl = new_session(endp, fd);
  if (ssl == nullptr) {
    unsigned long e = ERR_get_error();
    XM_LOG_ERR("SSL_new failed, err=%lu:%s\n", e, ssl_errtext(e).c_str());
    return XCOMM_ERR_AUTH;
  }
  // From here on the connection owns the session. The error returns below leave it in place, and
  // xcomm_ssl_shutdown frees it.
  fd->ssl = ssl;
  int rc = expect_host(endp, ssl);
  if (rc != 0) return rc;

  ERR_clear_error();
  errno = 0;  // so that a system error names this handshake's cause
  // A client's socket blocks, so this one call carries the whole handshake and any result but 1
  // counts as a failure, with no retry.
  int ret = SSL_connect(ssl);
  if (ret == 1) {
    // Only strict mode has verify_cert compare the common name. With the chain mode that
    // xcomm_ssl_initialize_config sets, host is null and the name check is the one expect_host
    // prepared.
    const char *host = endp->verify_mode == XCOMM_SSL_VERIFY_STRICT && !endp->peer_host.empty()
                           ? endp->peer_host.c_str()
                           : nullptr;
    rc = verify_cert(endp->verify_mode, ssl, host);
    if (rc != 0) {
      t_last_failure = "the server's certificate was refused";
      return rc;
    }
    XM_LOG_DEBUG("%s: %s %s OK\n", __func__, rtext, xcomm_ssl_version_name(ssl));
    return 0;
  }
  // Has to come before the queue is read, since SSL_get_error looks at the thread's error queue to
  // classify the result.
  int err = SSL_get_error(ssl, ret);
  std::string text;
  unsigned long last = 0;
  if (err == SSL_ERROR_SSL) {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
      last = e;
      XM_LOG_ERR("SSL_connect failed, ret=%d, err=%lu:%s\n", ret, e, ssl_errtext(e).c_str());
    }
    text = last != 0 ? ssl_errtext(last) : "SSL_ERROR_SSL";
    // The queued error says only that verification failed; the verify result tells why, for
    // example that the certificate has expired. That reason is recorded first, and the general
    // text below is used only if none was.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      XM_LOG_ERR("%s: Certificate doesn't verify: %ld:%s\n", __func__, vr,
                 X509_verify_cert_error_string(vr));
      t_last_failure = std::string("the server's certificate does not verify: ") + X509_verify_cert_error_string(vr);
    }
  } else if (err == SSL_ERROR_SYSCALL) {
    // With errno cleared before the handshake, 0 here means that no system call failed, which is
    // reported as the peer having closed the connection.
    int e = xcomm_errno();
    text = e != 0 ? "SSL_ERROR_SYSCALL: " + errtext(e) : "SSL_ERROR_SYSCALL remote connection closed\n";
  } else {
    text = ssl_errtext(ERR_peek_last_error());
  }
  XM_LOG_ERR("SSL_connect to %s failed, ret=%d, err=%d:%s\n", rtext, ret, err, text.c_str());
  if (t_last_failure.empty()) t_last_failure = "the TLS handshake failed: " + text;
  return XCOMM_ERR_AUTH;
}

// Carries the server's handshake as far as the bytes at hand allow and is called again until it is
// complete. Returns 0 when finished, XCOMM_ERR_NOMSG when it must wait for the socket, which the
// select loop counts as a result that keeps the connection open, and XCOMM_ERR_AUTH when it has
// failed.
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XM_LOG_DEBUG("%s: process SSL_accept, fd=%p, ssl=%p\n", __func__, static_cast<void *>(fd),
               static_cast<void *>(fd->ssl));
  if (endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      XM_LOG_ERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                 endp->key_file.empty() ? "NULL" : endp->key_file.c_str(), rc);
      return rc;
    }
  }
  // Created on the first call only. The session holds the handshake's progress, so a new one on a
  // later call would lose what has been exchanged.
  if (fd->ssl == nullptr) {
    ERR_clear_error();
    fd->ssl = new_session(endp, fd);
    if (fd->ssl == nullptr) {
      unsigned long e = ERR_get_error();
      XM_LOG_ERR("SSL_new fd=%p, failed, err=%lu:%s\n", static_cast<void *>(fd), e,
                 ssl_errtext(e).c_str());
      return XCOMM_ERR_AUTH;
    }
  }
  ERR_clear_error();
  errno = 0;
  int ret = SSL_accept(fd->ssl);
  // The client's certificate has been checked within the handshake, by the verify mode set on the
  // context, so nothing more is verified here.
  if (ret == 1) {
    XM_LOG_DEBUG("%s: SSL_accept fd=%p, complete\n", __func__, static_cast<void *>(fd));
    return 0;
  }
  int err = SSL_get_error(fd->ssl, ret);
  // What remains besides these three is chiefly "want read" and "want write": the handshake is
  // sound but waits for the socket.
  if (err != SSL_ERROR_SSL && err != SSL_ERROR_SYSCALL && err != SSL_ERROR_ZERO_RETURN) {
    XM_LOG_DEBUG("%s: SSL_accept fp=%p, not complete, retry later\n", __func__,
                 static_cast<void *>(fd));
    return XCOMM_ERR_NOMSG;
  }
  std::string text;
  if (err == SSL_ERROR_SSL) {
    unsigned long e, last = 0;
    while ((e = ERR_get_error()) != 0) {
      last = e;
      XM_LOG_WARN("SSL_accept fd=%p, failed, ret=%d, err=%lu:%s\n", static_cast<void *>(fd), ret, e,
                  ssl_errtext(e).c_str());
    }
    text = last != 0 ? ssl_errtext(last) : "SSL_ERROR_SSL";
  } else if (err == SSL_ERROR_SYSCALL) {
    int e = xcomm_errno();
    // Large enough for the longest text: 18 characters of prefix, up to 11 for the number, a colon
    // and at most 255 from errtext make 285.
    char buf[300];
    if (e != 0) {
      std::snprintf(buf, sizeof buf, "SSL_ERROR_SYSCALL %d:%s", e, errtext(e).c_str());
      text = buf;
    } else {
      text = "SSL_ERROR_SYSCALL remote connection closed\n";
    }
  } else {
    text = "SSL_ERROR_ZERO_RETURN";
  }
  XM_LOG_WARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void *>(fd), ret, err,
              text.c_str());
  return XCOMM_ERR_AUTH;
}

// Checks the peer's certificate after a finished handshake and returns 0 or XCOMM_ERR_AUTH. A null
// host skips the comparison with the common name. Each later check runs only while rc is still 0,
// so the first failure decides.
int verify_cert(int mode, ssl_st *ssl, const char *host) {
  const char *who = __func__;
  // Takes a reference of our own. That is why the checks below record their result in rc and do
  // not return: all of them must reach the X509_free at the end.
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    XM_LOG_ERR("%s: unable to get peer certificate\n", who);
    return XCOMM_ERR_AUTH;
  }
  int rc = 0;
  // The library reports X509_V_OK also when the peer sent no certificate, so this result means
  // something only after the null check above.
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    XM_LOG_ERR("%s: Certificate doesn't verify: %ld:%s\n", who, vr,
               X509_verify_cert_error_string(vr));
    rc = XCOMM_ERR_AUTH;
  }
  if (rc == 0 && mode == XCOMM_SSL_VERIFY_STRICT) {
    EVP_PKEY *key = X509_get0_pubkey(cert);
    int ret = key != nullptr ? X509_verify(cert, key) : -1;
    if (ret != 1) {
      XM_LOG_ERR("%s: invalid signature on certificate, ret=%d\n", who, ret);
      rc = XCOMM_ERR_AUTH;
    }
  }
  if (rc == 0) {
    char subject[257] = "";
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_oneline(name, subject, sizeof subject);
    XM_LOG_DEBUG("%s: subject=%s\n", who, subject);
    char cn[257] = "";
    // A subject without a common name gives a negative result. The name then counts as empty and
    // does not match a non-empty host.
    if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) < 0) cn[0] = '\0';
    // Compares the whole name without regard to case; a wildcard in the common name is not
    // expanded here. A mismatch is an error in strict mode and only a warning otherwise.
    if (host != nullptr && strcasecmp(cn, host) != 0) {
      if (mode == XCOMM_SSL_VERIFY_STRICT) {
        XM_LOG_ERR("%s: Common name (%s) doesn't match host name (%s)\n", who, cn, host);
        rc = XCOMM_ERR_AUTH;
      } else {
        XM_LOG_WARN("%s: Common name (%s) doesn't match host name (%s)\n", who, cn, host);
      }
    } else {
      XM_LOG_DEBUG("%s: Certificate Common Name (%s)\n", who, cn);
    }
  }
  // These fields serve the log only, so they are not formatted unless debugging is on.
  if (rc == 0 && xm_debug_on()) {
    char issuer[257] = "";
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    XM_LOG_DEBUG("%s: issuer=%s\n", who, issuer);
    // Prints the time into a memory BIO and copies it out. If any step fails the result is an
    // empty string, which affects the log line and not the check.
    auto date = [](const ASN1_TIME *t) {
      char buf[65] = "";
      BIO *mem = BIO_new(BIO_s_mem());
      if (mem != nullptr) {
        if (ASN1_TIME_print(mem, t) == 1) {
          // Reads at most 64 bytes, which leaves room for the terminator; a failed read returns a
          // value of 0 or less and ends the text at its start.
          int n = BIO_read(mem, buf, sizeof buf - 1);
          buf[n > 0 ? n : 0] = '\0';
        }
        BIO_free(mem);
      }
      return std::string(buf);
    };
    XM_LOG_DEBUG("%s: startdate=\"%s\", enddate=\"%s\"\n", who, date(X509_get0_notBefore(cert)).c_str(),
                 date(X509_get0_notAfter(cert)).c_str());
  }
  X509_free(cert);
  return rc;
}

namespace {

// How one element's TLS read or write ended.
enum class ElementEnd {
  Done,        // the whole element went through: go on with the next
  Stop,        // the call ends with its total (short read, end of stream)
  WouldBlock,  // nothing more now; the call ends with its total, or fails when it is 0
  Fail,        // the call fails; *err holds the socket error, never a would-block value
};

// The results after which the session cannot go on, as opposed to those that ask for another try.
bool tls_failure(int e) {
  return e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN;
}

// The log text of a failed TLS read or write; takes the socket error into *err. errno is
// cleared before each TLS call, so that it names this call's system error or none.
std::string tls_failure_text(int e, int *err, bool write) {
  int se = xcomm_errno();
  *err = se;
  char buf[320];
  if (e == SSL_ERROR_ZERO_RETURN && write) {
    std::snprintf(buf, sizeof buf, "SSL_ERROR_ZERO_RETURN: %s", errtext(se).c_str());
  } else {
    const char *kind = e == SSL_ERROR_SSL       ? "SSL_ERROR_SSL"
                       : e == SSL_ERROR_SYSCALL ? "SSL_ERROR_SYSCALL"
                                                : "SSL_ERROR_ZERO_RETURN";
    // On a read, errno 0 means that no system call failed, and the text names the peer's close
    // instead.
    std::snprintf(buf, sizeof buf, "%s: %d:%s", kind, se,
                  se == 0 && !write ? "remote connection closed by peer" : errtext(se).c_str());
  }
  return buf;
}

// A failed call must not look like one that should be retried.
ElementEnd failed_element(int *err) {
  // For example, a protocol error leaves errno at 0, which would tell the caller nothing, so it
  // becomes EINVAL. A real socket error passes through unchanged.
  if (*err == 0 || *err == XCOMM_EWOULDBLOCK || *err == EAGAIN) *err = EINVAL;
  return ElementEnd::Fail;
}

// One SSL_read into an element; adds what it read to *total.
ElementEnd read_element(xcomm_fd_t *fd, const xcomm_sge_t &el, long *total, int *reads, int *err) {
  SSL *ssl = fd->ssl;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_read(ssl, el.addr, int(el.len));
    (*reads)++;
    if (ret > 0) {
      *total += ret;
      // A short read ends the call: the caller resumes after the bytes it got (reading the next
      // element would leave a hole).
      return uint32_t(ret) < el.len ? ElementEnd::Stop : ElementEnd::Done;
    }
    int e = SSL_get_error(ssl, ret);
    // A read can also have to wait for writability, because the protocol may need to send
    // something of its own before it can go on.
    if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      *err = XCOMM_EWOULDBLOCK;
      return ElementEnd::WouldBlock;
    }
    std::string text;
    if (tls_failure(e)) {
      if (e == SSL_ERROR_SSL) {
        unsigned long q;
        while ((q = ERR_get_error()) != 0) {
          XM_LOG_ERR("SSL_ERROR_SSL, ret=%d, err=%lu:%s\n", ret, q, ssl_errtext(q).c_str());
        }
      }
      text = tls_failure_text(e, err, false);
    } else {
      text = ssl_errtext(ERR_peek_last_error());
      if (SSL_pending(ssl) > 0) continue;  // read the element again while bytes are buffered
    }
    if (ret == 0) {
      XM_LOG_DEBUG("xcomm_ssl_recvmsg: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n",
                   static_cast<void *>(fd), fd->sock, ret, e, text.c_str());
      return ElementEnd::Stop;  // end of stream: the total so far (0 tells the caller)
    }
    XM_LOG_ERR("xcomm_ssl_recvmsg: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n",
               static_cast<void *>(fd), fd->sock, ret, e, text.c_str());
    return failed_element(err);
  }
}

// One SSL_write of a whole element; adds what it wrote to *total.
ElementEnd write_element(xcomm_fd_t *fd, const xcomm_sge_t &el, long *total, int *writes,
                         int *err) {
  SSL *ssl = fd->ssl;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_write(ssl, el.addr, int(el.len));
    (*writes)++;
    // The context does not enable partial writes, so a positive result covers the whole element
    // and its length need not be compared, unlike in read_element.
    if (ret > 0) {
      *total += ret;
      return ElementEnd::Done;
    }
    int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      // The socket must drain (or the peer speak) first: the caller retries these bytes.
      *err = XCOMM_EWOULDBLOCK;
      XM_LOG_TRACE(TRACE1, "xcomm_ssl_sendmsg: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n",
                   static_cast<void *>(fd), fd->sock, ret, e, "would block");
      return ElementEnd::WouldBlock;
    }
    if (!tls_failure(e)) continue;  // another condition: write the same element again
    if (e == SSL_ERROR_SSL) {
      unsigned long q;
      while ((q = ERR_get_error()) != 0) {
        XM_LOG_ERR("SSL_write failed, ret=%d, err=%lu:%s\n", ret, q, ssl_errtext(q).c_str());
      }
    }
    std::string text = tls_failure_text(e, err, true);
    if (ret == 0) {
      XM_LOG_TRACE(TRACE1, "xcomm_ssl_sendmsg: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n",
                   static_cast<void *>(fd), fd->sock, ret, e, text.c_str());
    } else {
      XM_LOG_ERR("xcomm_ssl_sendmsg: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n",
                 static_cast<void *>(fd), fd->sock, ret, e, text.c_str());
    }
    return failed_element(err);
  }
}

// Client sockets block: 1 when a read would find bytes now (buffered in the TLS session or on
// the socket), 0 when not, -1 when the check fails.
int client_readable(const xcomm_fd_t *fd) {
  // Asked before the poll, because bytes already decrypted have left the socket and a poll would
  // not show them.
  if (SSL_pending(fd->ssl) > 0) return 1;
  for (;;) {
    xcomm_pollfd_t p{fd->sock, XCOMM_POLLIN, 0};
    // A timeout of 0 only looks and does not wait.
    int rc = xcomm_poll(&p, 1, 0);
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (xcomm_errno() != XCOMM_EINTR) return -1;
  }
}

}  // namespace

// Reads into the elements in order until one is not filled. Returns the bytes read, 0 at the end
// of the stream, or an error code with the cause in *err. With elements of 100 and 200 bytes, a
// full first and 50 bytes in the second return 150; if the second finds nothing yet, the result is
// 100 and *err holds would-block.
int xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_sge_t *sgl, uint32_t ents,
                      int flags, int *err) {
  XM_LOG_TRACE(TRACE1, "Entering %s\n", __func__);
  *err = 0;
  long total = 0;
  int reads = 0;
  int rc = 0;
  for (uint32_t i = 0; i < ents; i++) {
    // A read of length 0 would return 0 and look like the end of the stream.
    if (sgl[i].len == 0) continue;
    // A client's socket blocks: read an element only when bytes are there for it.
    if (!endp->server && (flags == 1 || total > 0)) {
      int r = client_readable(fd);
      if (r < 0) {
        rc = XCOMM_ERR_NOCONN;
        break;
      }
      if (r == 0) {
        *err = XCOMM_EWOULDBLOCK;
        if (total == 0) rc = XCOMM_ERR_RCV;
        break;
      }
    }
    ElementEnd end = read_element(fd, sgl[i], &total, &reads, err);
    if (end == ElementEnd::Done) continue;
    // Nothing read and nothing available has to be an error with would-block in *err, because a
    // plain 0 would tell the caller that the stream has ended.
    if (end == ElementEnd::Fail || (end == ElementEnd::WouldBlock && total == 0)) {
      rc = XCOMM_ERR_RCV;
    }
    break;
  }
  XM_LOG_TRACE(TRACE1, "Exiting %s, reads=%d, rc=%d\n", __func__, reads, rc != 0 ? rc : int(total));
  return rc != 0 ? rc : int(total);
}

// Writes the elements in order and returns the bytes written, which can be fewer than given. With
// elements of 50 and 30 bytes where the second would block, it returns 50 with would-block in
// *err, and the caller goes on with the second element.
int xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_sge_t *sgl, uint32_t ents,
                      int flags, int *err) {
  XM_LOG_TRACE(TRACE1, "Entering %s\n", __func__);
  *err = 0;
  // Asks once, before the first element, whether the blocking socket takes data at all. Later
  // elements are written without asking, so they may still wait.
  if (!endp->server && flags == 1) {
    xcomm_pollfd_t p{fd->sock, XCOMM_POLLOUT, 0};
    int r = xcomm_poll(&p, 1, 0);
    if (r < 0) {
      int e = xcomm_errno();
      XM_LOG_ERR("%s: select failed: %d:%s\n", __func__, e, errtext(e).c_str());
      return XCOMM_ERR_SEND;
    }
    if (r == 0) {
      *err = XCOMM_EWOULDBLOCK;
      return XCOMM_ERR_SEND;
    }
  }
  long total = 0;
  int writes = 0;
  int rc = 0;
  for (uint32_t i = 0; i < ents; i++) {
    // An empty element has nothing to send, and a write of length 0 could not be told from a
    // failed one.
    if (sgl[i].len == 0) continue;
    ElementEnd end = write_element(fd, sgl[i], &total, &writes, err);
    if (end == ElementEnd::Done) continue;
    // Would-block counts as a failure only if nothing was written. A real failure overrides the
    // total, even if earlier elements went out.
    if (end == ElementEnd::Fail || total == 0) rc = XCOMM_ERR_SEND;
    break;
  }
  XM_LOG_TRACE(TRACE1, "Exiting %s, writes=%d, rc=%d\n", __func__, writes, rc != 0 ? rc : int(total));
  return rc != 0 ? rc : int(total);
}

// Tells of decrypted bytes that a poll of the socket cannot see. The select loop polls with
// timeout 0 when this is true and then runs the receive handler even if the socket is not reported
// readable; otherwise those bytes would lie until the peer sent more.
bool xcomm_ssl_pending(const xcomm_fd_t *fd) {
  return fd != nullptr && fd->ssl != nullptr && SSL_pending(fd->ssl) > 0;
}

// Ends and frees the connection's session. A non-zero quiet skips the closing message to the peer.
// Call it while the socket is still open, since that message is written to it. A second call finds
// ssl null and does nothing.
void xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet) {
  if (fd == nullptr || fd->ssl == nullptr) return;
  SSL *ssl = fd->ssl;
  // Only a finished handshake has a session to end; after a fatal error there is none.
  if (!quiet && SSL_is_init_finished(ssl)) {
    ERR_clear_error();
    // Called once: it sends our closing message and does not wait for the peer's. A result of 0
    // means just that the peer's has not come yet, so only negative results are logged.
    int ret = SSL_shutdown(ssl);
    if (ret < 0) {
      unsigned long e;
      while ((e = ERR_get_error()) != 0) {
        XM_LOG_ERR("SSL_shutdown failed, ret=%d, err=%lu:%s\n", ret, e, ssl_errtext(e).c_str());
      }
      int se = SSL_get_error(ssl, ret);
      XM_LOG_ERR("SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, se,
                 ssl_errtext(ERR_peek_last_error()).c_str());
    }
  }
  // Frees the BIO along with the session, while the socket stays open for the caller to close.
  SSL_free(ssl);
  fd->ssl = nullptr;
}

// Known versions return a constant and leave buf alone. Any other is written to buf, so the result
// then lives only as long as the caller's buffer: 0x0305 gives "OpenSSL protocol version 773".
const char *xcomm_ssl_version_text(int version, char *buf, size_t len) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      std::snprintf(buf, len, "OpenSSL protocol version %d", version);
      return buf;
  }
}

const char *xcomm_ssl_version_name(const ssl_st *ssl) {
  // One buffer per thread, so no lock is needed. It is used for unknown versions only, and the
  // next such call on the same thread overwrites the text.
  thread_local char buf[64];
  return xcomm_ssl_version_text(SSL_version(ssl), buf, sizeof buf);
}
