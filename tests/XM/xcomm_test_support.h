// Test support for the xcomm / ost_mi suites: log capture, temporary directories, test
// certificates, a raw loopback peer and an xcomm server endpoint as the MI test peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ost_mi.h"
#include "xcomm.h"

namespace xmtest {

// Captures every line of the XM library's log (verbosity 8) and of ost_mi sessions.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(const std::string &text) const;
  int count(const std::string &text) const;
  std::string dump() const;
  // The callback to hand to ost_mi_client (user data: this object).
  static void session_cb(void *user, int level, const char *file, int line, const char *fmt, ...);
};

// Puts XM's process-wide settings a test may change back to their start values: the
// socket options but TCP_NODELAY (which cannot return to "unset"), the reply time
// limit, data checksums and the read-ahead size. For the tear-down of tests that set
// them, directly or through the daemon's configuration.
void restore_xm_settings();

// Polls `done` until it holds or `limit` has passed; whether it held. For the events tests
// wait for: the default limit is generous, since a sanitizer build on a busy machine runs many
// times slower than a quiet release build; the caller fails saying what it waited for.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string sub(const std::string &name) const;  // creates path/name

 private:
  std::string path_;
};

// Test certificates: one CA ("cacert.pem"); leaf certificates with "cert.pem" + "key.pem".
struct CertParams {
  std::string cn = "127.0.0.1";
  std::string san = "IP:127.0.0.1";  // subjectAltName, empty for none
  bool rogue_ca = false;             // signed by a CA nobody trusts
  bool client_auth = false;          // extendedKeyUsage clientAuth: a client's certificate
};
class Pki {
 public:
  Pki();
  ~Pki();
  // Writes cacert.pem (the trusted CA), cert.pem and key.pem (owner only) for a new
  // leaf into `dir`.
  void write_dir(const std::string &dir, const CertParams &params, bool with_key = true);

 private:
  struct Impl;
  Impl *impl_;
};

// Blocking socket helpers with a safety limit (so a test fails rather than hangs).
bool read_exact(int sock, void *buf, size_t len, int timeout_ms = 10000);
bool write_all(int sock, const void *buf, size_t len);
// Builds the 24 wire bytes of a header.
std::vector<uint8_t> hdr_bytes(uint8_t type, uint32_t size, uint16_t rpc_id, uint16_t msg_id,
                               uint32_t seq_no, uint32_t gen_no, uint64_t tag);
// A whole MI reply message: xcomm response header + 4108-byte ost_mi reply.
std::vector<uint8_t> mi_reply_bytes(uint16_t rpc_id, uint16_t msg_id, uint32_t seq_no,
                                    uint64_t tag, uint16_t status, const std::string &payload,
                                    uint8_t ost_type = 2);
// A free loopback port: nothing listens there once this returns.
int closed_port();

// A raw TCP peer on 127.0.0.1: accepts one connection and runs `script` on it in a thread.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int sock)> script);
  ~RawPeer();  // joins the script and closes the sockets
  int port() const { return port_; }
  void join();

 private:
  int listen_sock_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads the client's 24-byte negotiation request and answers it (seq 0, gen 1).
bool answer_negotiation(int sock, uint16_t rpc_id, xcomm_hdr_t *request = nullptr);

// An xcomm server endpoint answering ost_mi requests on 127.0.0.1 in its own thread.
class MiServer {
 public:
  enum class Action { Reply, Close, Ignore };
  using Handler = std::function<Action(const ost_mi_hdr_t &req, ost_mi_hdr_t &reply)>;
  struct Options {
    std::string tls_dir;          // empty: plain
    uint32_t ssl_flags = 0;       // added to XCOMM_SSL_ENABLED when tls_dir is set
    bool tls_on_loopback = true;  // grant TLS on 127.0.0.1
  };
  MiServer(Options opts, Handler handler);
  explicit MiServer(Handler handler = nullptr) : MiServer(Options{}, std::move(handler)) {}
  ~MiServer();
  int port() const { return port_; }
  int setup_rc() const { return setup_rc_; }
  int requests() const { return requests_.load(); }
  std::string name() const { return std::to_string(port_) + "@127.0.0.1"; }

 private:
  void run();
  void handle(xcomm_msg_t *req);

  xcomm_ctx_t ctx_;
  xcomm_endp_t endp_;
  Handler handler_;
  int port_ = 0;
  int setup_rc_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace xmtest
