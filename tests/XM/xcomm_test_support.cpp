/*
 * Gives the XM tests their surroundings: captured log lines, scratch directories, a throwaway
 * certificate authority, hand-built wire messages, and two kinds of loopback server. RawPeer runs
 * a script against one raw connection, while MiServer drives a real endpoint from its own thread
 * and passes each completed request to a handler. Log lines go into one list shared by the process
 * and guarded by a mutex, so a new LogCapture empties it for everyone. Set-up failures in the
 * certificate and socket helpers throw, whereas MiServer records them in setup_rc(), which a test
 * must look at before it connects.
 */
#include "XM/xcomm_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "xcomm_ssl.h"
#include "support/test_keys.h"
#include "xm.h"

namespace xmtest {

// ---- Log capture -----------------------------------------------------------------------------

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_lines;

// Both the library's log and session logs end here. A line is stored as the level, a space and the
// text, so level 6 with "info\n" becomes "6 info\n". Text beyond 2047 characters is cut by the
// buffer.
void store_line(int level, const char *fmt, va_list ap) {
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_lines.push_back(std::to_string(level) + " " + buf);
}

}  // namespace

// Old lines are cleared before the callback is installed, so nothing logged after installation is
// lost.
LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_lines.clear();
  }
  xm_log_init(8, LogCapture::session_cb);
}

// Detaches the callback but leaves the stored lines in place; the next constructor clears them.
LogCapture::~LogCapture() { xm_log_init(3, nullptr); }

void LogCapture::session_cb(void *user, int level, const char *file, int line, const char *fmt,
                            ...) {
  (void)user;
  (void)file;
  (void)line;
  va_list ap;
  va_start(ap, fmt);
  store_line(level, fmt, ap);
  va_end(ap);
}

// Takes no lock itself, because count() does and std::mutex cannot be locked twice by one thread.
bool LogCapture::contains(const std::string &text) const { return count(text) > 0; }

// Counts matching lines, not occurrences: a line holding the text twice adds one. The search
// covers the level prefix too.
int LogCapture::count(const std::string &text) const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  int n = 0;
  for (const auto &l : g_lines) n += l.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::string all;
  for (const auto &l : g_lines) all += l + (l.empty() || l.back() != '\n' ? "\n" : "");
  return all;
}

// ---- Temporary directories -------------------------------------------------------------------

void restore_xm_settings() {
  struct Setting {
    int id;
    int value;
  };
  // These must equal the library's start values, which OptionDefaults in xm_test.cpp also spells
  // out. A changed default has to be changed in both places.
  static const Setting kStart[] = {{XM_OPT_RCVBUF, 5242880}, {XM_OPT_SNDBUF, 2097152},   {XM_OPT_KEEPIDLE, -1},
                                   {XM_OPT_KEEPCNT, -1},      {XM_OPT_KEEPINTVL, -1},      {XM_OPT_REPLY_TIMEOUT, 120}};
  for (const Setting &s : kStart) {
    int value = s.value;
    xm_set_option(s.id, &value, sizeof value);
  }
  xm_set_data_checksums(0);
  xm_set_read_ahead_size(16);
}

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/xmtest.XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, terminated copy rather
  // than the string's own constant data.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string &name) const {
  std::string p = path_ + "/" + name;
  // Creates missing parents as well, and a directory that already exists is no error, so the same
  // name may be asked for twice.
  std::filesystem::create_directories(p);
  return p;
}

// ---- Certificates ----------------------------------------------------------------------------

namespace {

void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY *make_key(const std::string &name) {
  EVP_PKEY *key = tl_test::rsa_key("xmtest-" + name);
  check(key != nullptr, "tl_test::rsa_key");
  return key;
}

// X509_add_ext stores a copy, so the extension made here is still ours to free. Position -1
// appends it.
void add_ext(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: its own name becomes the issuer and its own key
// signs. The caller owns the result and frees it with X509_free.
X509 *make_cert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca,
                const std::string &san, bool client_auth = false) {
  static long serial = 1;
  X509 *x = X509_new();
  check(x != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from one hour ago, which tolerates small clock differences, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension builder reads key identifiers from these certificates. The public key must
  // already be set, since "hash" is computed from it, and "keyid" copies the issuer's subject key
  // identifier.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(x, &ctx, NID_subject_alt_name, san);
    if (client_auth) add_ext(x, &ctx, NID_ext_key_usage, "clientAuth");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return x;
}

void write_cert(const std::string &path, X509 *cert) {
  BIO *bio = BIO_new_file(path.c_str(), "w");
  check(bio != nullptr, "BIO_new_file");
  check(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  BIO_free(bio);
}

void write_key(const std::string &path, EVP_PKEY *key) {
  BIO *bio = BIO_new_file(path.c_str(), "w");
  check(bio != nullptr, "BIO_new_file");
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  BIO_free(bio);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// Owns all four objects. The rogue pair stays null until write_dir() first needs it, and the
// OpenSSL free functions accept null.
struct Pki::Impl {
  EVP_PKEY *ca_key = nullptr;
  X509 *ca = nullptr;
  EVP_PKEY *rogue_key = nullptr;
  X509 *rogue = nullptr;
};

Pki::Pki() : impl_(new Impl) {
  impl_->ca_key = make_key("ca");
  impl_->ca = make_cert(impl_->ca_key, "xmtest CA", nullptr, nullptr, true, "");
}

Pki::~Pki() {
  X509_free(impl_->ca);
  EVP_PKEY_free(impl_->ca_key);
  X509_free(impl_->rogue);
  EVP_PKEY_free(impl_->rogue_key);
  delete impl_;
}

void Pki::write_dir(const std::string &dir, const CertParams &params, bool with_key) {
  X509 *issuer = impl_->ca;
  EVP_PKEY *issuer_key = impl_->ca_key;
  // The rogue CA carries the same subject name as the real one, so the issuer name matches and
  // only the key tells them apart. The cacert.pem written below is the real CA either way, so
  // verifying a rogue leaf against it must fail.
  if (params.rogue_ca) {
    if (impl_->rogue == nullptr) {
      impl_->rogue_key = make_key("rogue-ca");
      impl_->rogue = make_cert(impl_->rogue_key, "xmtest CA", nullptr, nullptr, true, "");
    }
    issuer = impl_->rogue;
    issuer_key = impl_->rogue_key;
  }
  EVP_PKEY *key = make_key("leaf-" + params.cn);
  X509 *cert = make_cert(key, params.cn, issuer, issuer_key, false, params.san, params.client_auth);
  write_cert(dir + "/cacert.pem", impl_->ca);
  write_cert(dir + "/cert.pem", cert);
  if (with_key) write_key(dir + "/key.pem", key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// ---- Raw sockets -----------------------------------------------------------------------------

bool read_exact(int sock, void *buf, size_t len, int timeout_ms) {
  auto *p = static_cast<uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    pollfd pf{sock, POLLIN, 0};
    // The time limit restarts for each chunk, so a slow but steady sender can take longer than
    // timeout_ms in total. A timeout, an error and an early close all return false, perhaps with
    // part of the buffer filled.
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    ssize_t n = recv(sock, p + done, len - done, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool write_all(int sock, const void *buf, size_t len) {
  auto *p = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(sock, p + done, len - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::vector<uint8_t> hdr_bytes(uint8_t type, uint32_t size, uint16_t rpc_id, uint16_t msg_id,
                               uint32_t seq_no, uint32_t gen_no, uint64_t tag) {
  // Written out by hand (not with the codec under test).
  std::vector<uint8_t> b(24);
  b[0] = type;
  // The size takes three bytes, high byte first, sharing the first four with the type: 4108 is
  // 0x00100C and gives 00 10 0C. Anything above 0xFFFFFF loses its top bits.
  b[1] = uint8_t(size >> 16);
  b[2] = uint8_t(size >> 8);
  b[3] = uint8_t(size);
  b[4] = uint8_t(rpc_id >> 8);
  b[5] = uint8_t(rpc_id);
  b[6] = uint8_t(msg_id >> 8);
  b[7] = uint8_t(msg_id);
  for (int i = 0; i < 4; i++) b[8 + i] = uint8_t(seq_no >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) b[12 + i] = uint8_t(gen_no >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) b[16 + i] = uint8_t(tag >> (56 - 8 * i));
  return b;
}

std::vector<uint8_t> mi_reply_bytes(uint16_t rpc_id, uint16_t msg_id, uint32_t seq_no,
                                    uint64_t tag, uint16_t status, const std::string &payload,
                                    uint8_t ost_type) {
  // The result is 24 header bytes plus 4108 body bytes, 4132 in all. The payload starts at body
  // offset 12 and is cut at 4096, which fills the body exactly (12 + 4096 = 4108); a shorter one
  // is followed by zeros.
  std::vector<uint8_t> b = hdr_bytes(2, 4108, rpc_id, msg_id, seq_no, 0, tag);
  std::vector<uint8_t> mi(4108, 0);
  mi[0] = ost_type;
  mi[2] = uint8_t(status >> 8);
  mi[3] = uint8_t(status);
  std::memcpy(mi.data() + 12, payload.data(), std::min<size_t>(payload.size(), 4096));
  b.insert(b.end(), mi.begin(), mi.end());
  return b;
}

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reports. The socket is bound but
// not yet listening; RawPeer calls listen itself.
int listen_loopback(int *port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(s >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "bind");
  socklen_t len = sizeof a;
  check(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0, "getsockname");
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

int closed_port() {
  int port = 0;
  int s = listen_loopback(&port);
  close(s);
  return port;
}

RawPeer::RawPeer(std::function<void(int sock)> script) {
  listen_sock_ = listen_loopback(&port_);
  check(listen(listen_sock_, 4) == 0, "listen");
  thread_ = std::thread([this, script = std::move(script)] {
    pollfd pf{listen_sock_, POLLIN, 0};
    // The wait for a client ends after 20 seconds, so join() and the destructor return even if
    // nobody connects.
    if (poll(&pf, 1, 20000) <= 0) return;
    int s = accept(listen_sock_, nullptr, nullptr);
    if (s < 0) return;
    script(s);
    close(s);
  });
}

void RawPeer::join() {
  if (thread_.joinable()) thread_.join();
}

// The thread polls and accepts on the listening socket, so it must finish before that socket is
// closed.
RawPeer::~RawPeer() {
  join();
  if (listen_sock_ >= 0) close(listen_sock_);
}

bool answer_negotiation(int sock, uint16_t rpc_id, xcomm_hdr_t *request) {
  uint8_t req[24];
  if (!read_exact(sock, req, sizeof req)) return false;
  if (request != nullptr) xcomm_hdr_decode(req, request);
  // The reply has type 6 and size 0x10000, sent as 01 00 00, with the caller's rpc_id.
  std::vector<uint8_t> reply = hdr_bytes(6, 0x10000, rpc_id, 0, 0, 1, 0);
  return write_all(sock, reply.data(), reply.size());
}

// ---- MI test server --------------------------------------------------------------------------

MiServer::MiServer(Options opts, Handler handler) : handler_(std::move(handler)) {
  // Without a handler the server echoes the request payload back.
  if (!handler_) {
    handler_ = [](const ost_mi_hdr_t &req, ost_mi_hdr_t &reply) {
      std::memcpy(reply.payload, req.payload, sizeof reply.payload);
      return Action::Reply;
    };
  }
  // Each step runs only if the one before succeeded. On failure the constructor returns without a
  // thread and port() stays 0.
  setup_rc_ = xcomm_ctx_init(&ctx_);
  if (setup_rc_ == 0) setup_rc_ = xcomm_endp_init(&ctx_, &endp_, "127.0.0.1", 8, 64, 0);
  if (setup_rc_ != 0) return;
  endp_.peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
  endp_.alloc_cb = ost_mi_msg_alloc;
  if (!opts.tls_dir.empty()) {
    setup_rc_ = xcomm_ssl_initialize_config(opts.tls_dir.c_str(), &endp_);
    if (setup_rc_ != 0) return;
    endp_.ssl_flags |= opts.ssl_flags;
    if (opts.tls_on_loopback) endp_.ssl_flags |= XCOMM_SSL_ON_LOOPBACK;
  }
  port_ = endp_.listen_fd->local_port;
  // The first select pass starts listening.
  const timeval zero{0, 0};
  int rc = xcomm_select(&ctx_, &endp_, &zero);
  // A zero wait normally ends in a timeout, as no client can be there yet, so that code counts as
  // success.
  if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
    setup_rc_ = rc;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

MiServer::~MiServer() {
  // The thread uses the context and endpoint, so it is stopped and joined before the context is
  // shut down. run() sees the flag after its current wait, which is limited to 20 ms.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  xcomm_ctx_shutdown(&ctx_);
}

void MiServer::run() {
  while (!stop_) {
    xcomm_msg_t *msg = nullptr;
    const timeval limit{0, 20000};
    int rc = xcomm_endp_wait(&ctx_, &endp_, &msg, &limit, 0);
    if (rc != 0 || msg == nullptr) continue;
    if (msg->hdr.type == XCOMM_MSG_REQ && msg->status == XCOMM_MSG_DONE) {
      handle(msg);
    } else {
      xcomm_free_msg(msg);  // acknowledged or cancelled responses, cancelled requests
    }
  }
}

void MiServer::handle(xcomm_msg_t *req) {
  // Counted before the handler runs, so requests answered with Close or Ignore are included.
  requests_++;
  auto *in = new ost_mi_hdr_t{};
  auto *out = new ost_mi_hdr_t{};
  ost_mi_msg_decode(static_cast<const uint8_t *>(req->sgl[0].addr), in);
  // Set before the handler is called, so a handler may replace the type to send a malformed reply.
  out->type = OST_MI_REPLY;
  Action action = handler_(*in, *out);
  if (action == Action::Reply) {
    xcomm_msg_t *rsp = xcomm_alloc_msg(OST_MI_MSG_SIZE);
    ost_mi_hdr_encode(&endp_, xcomm_msg_payload(rsp), out);
    rsp->hdr.type = XCOMM_MSG_RSP;
    // The reply goes out on the request's connection with its rpc_id. If sending fails it is freed
    // here; otherwise run() frees it when the endpoint hands it back.
    rsp->hdr.rpc_id = req->hdr.rpc_id;
    rsp->fd = req->fd;
    if (xcomm_send_msg(&ctx_, &endp_, rsp) != 0) xcomm_free_msg(rsp);
  } else if (action == Action::Close) {
    std::lock_guard<std::mutex> lock(*endp_.mutex);
    // The connection may have gone down while the handler ran, so its state is checked under the
    // endpoint's lock before closing.
    if (req->fd != nullptr && (req->fd->state & XCOMM_FD_ACTIVE)) xcomm_close(&endp_, req->fd);
  }
  delete in;
  delete out;
  xcomm_free_msg(req);
}

}  // namespace xmtest
