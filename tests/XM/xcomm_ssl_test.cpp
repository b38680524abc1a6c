// xcomm TLS: MI sessions over TLS against the xcomm server and against plain OpenSSL peers.

#include "xcomm_ssl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "ost_mi.h"

namespace xcomm_ssl_test {

using namespace xmtest;

namespace {

// One client connection for the length of a scope: the constructor opens it and the destructor
// frees it. A failed open leaves ostc null and the reason in err, so tests that expect a refusal
// check both. err starts at 1, a value none of the tests expects.
struct Session {
  ost_mi_client_t *ostc = nullptr;
  int err = 1;
  Session(int port, const std::string &tls_dir, int require, const char *host = "127.0.0.1") {
    ostc = ost_mi_client(host, port, nullptr, LogCapture::session_cb, tls_dir.c_str(), require, &err);
  }
  ~Session() { ost_mi_client_free(ostc); }
};

// The files of one test: a trusted CA, the server's directory and the client's.
struct TlsFiles {
  // Members are initialized in the order they are declared, so tmp must stay ahead of server and
  // client, whose initializers call tmp.sub().
  TempDir tmp;
  Pki pki;
  std::string server = tmp.sub("server");
  std::string client = tmp.sub("client");
  // Tests vary the server's certificate through server_cert; the client's is fixed, and client_key
  // = false leaves its key file out.
  explicit TlsFiles(const CertParams &server_cert = CertParams{}, bool client_key = true) {
    pki.write_dir(server, server_cert);
    pki.write_dir(client, CertParams{"xm client", ""}, client_key);
  }
};

// Returns 0 only if the server echoes the same four bytes. A successful call with a wrong echo
// becomes -1, and other return codes pass through. back starts at 0, so callers use non-zero
// values: with 0, an unfilled reply would look like a correct echo.
int call(ost_mi_client_t *ostc, uint32_t value) {
  uint32_t back = 0;
  int rc = ost_mi_xdr_req(ostc, &value, sizeof value, &back, sizeof back);
  return rc == 0 && back != value ? -1 : rc;
}

// A TLS peer built on OpenSSL alone: grants TLS in the negotiation, then accepts a handshake
// with protocol versions up to `max_version`, and holds the session until the client closes.
void openssl_peer(int s, const std::string &dir, int max_version, bool *handshake_ok) {
  *handshake_ok = false;
  // The negotiation travels unencrypted on the same socket, so it has to be finished before
  // OpenSSL reads from it.
  if (!answer_negotiation(s, XCOMM_NEGOTIATE_TLS)) return;
  // Bounds both SSL_accept and the final SSL_read, so a client that stalls cannot hold up the
  // test's join() for good.
  timeval limit{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  // Old protocol versions need the lowest security level to be offered at all.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
  SSL *ssl = SSL_new(ctx);
  // SSL_set_fd does not hand over the descriptor: SSL_free below leaves s open for the caller.
  SSL_set_fd(ssl, s);
  if (SSL_accept(ssl) == 1) {
    *handshake_ok = true;
    char b;
    // Without this read the session would be torn down while the client is still inspecting its
    // live connection.
    SSL_read(ssl, &b, 1);  // until the client closes
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace

// The version number is major byte, then minor byte, as on the wire. A number without a name is
// printed in decimal: 0x0300 is 3 * 256 = 768.
TEST(XcommSsl, VersionNames) {
  char buf[64];
  EXPECT_STREQ(xcomm_ssl_version_text(0x0301, buf, sizeof buf), "TLS 1.0");
  EXPECT_STREQ(xcomm_ssl_version_text(0x0302, buf, sizeof buf), "TLS 1.1");
  EXPECT_STREQ(xcomm_ssl_version_text(0x0303, buf, sizeof buf), "TLS 1.2");
  EXPECT_STREQ(xcomm_ssl_version_text(0x0304, buf, sizeof buf), "TLS 1.3");
  EXPECT_STREQ(xcomm_ssl_version_text(0x0300, buf, sizeof buf), "OpenSSL protocol version 768");
}

TEST(XcommSsl, ConfigRecordsTheDirectoryFiles) {
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ssl_initialize_config("/etc/xm", &endp), 0);
  EXPECT_EQ(endp.ca_file, "/etc/xm/cacert.pem");
  EXPECT_EQ(endp.cert_file, "/etc/xm/cert.pem");
  EXPECT_EQ(endp.key_file, "/etc/xm/key.pem");
  EXPECT_EQ(endp.ssl_flags, XCOMM_SSL_ENABLED);
  EXPECT_EQ(endp.verify_mode, XCOMM_SSL_VERIFY_CHAIN);
  EXPECT_TRUE(endp.verify_host);
  // 1020 characters plus "/cacert.pem" make a path of 1031, which is reported as an error rather
  // than cut short.
  std::string long_dir(1020, 'd');
  EXPECT_EQ(xcomm_ssl_initialize_config(long_dir.c_str(), &endp), XCOMM_ERR_NOMEM);
}

TEST(XcommSsl, MiSessionOverTls) {
  LogCapture log;
  TlsFiles files;
  MiServer server({files.server, 0, true}, nullptr);
  ASSERT_EQ(server.setup_rc(), 0) << log.dump();
  Session s(server.port(), files.client, 1);
  ASSERT_NE(s.ostc, nullptr) << log.dump();
  // Calls would succeed over a plain connection too, so the SSL object is what shows that this one
  // is encrypted.
  EXPECT_NE(s.ostc->endp.fds[0].ssl, nullptr);
  EXPECT_EQ(ost_mi_get_tls_dir(s.ostc), files.client);
  EXPECT_TRUE(log.contains("SSL TLS requested by server to complete connection"));
  // The product repeats v in all four bytes (3 gives 0x03030303), so each call has its own value
  // and a stale reply is noticed.
  for (uint32_t v = 1; v <= 20; v++) EXPECT_EQ(call(s.ostc, v * 0x01010101u), 0) << v;
  EXPECT_EQ(server.requests(), 20);
}

TEST(XcommSsl, ServerRequiringTlsUpgradesACapableClient) {
  LogCapture log;
  TlsFiles files;
  MiServer server({files.server, XCOMM_SSL_REQUIRED, true}, nullptr);
  ASSERT_EQ(server.setup_rc(), 0);
  // The client only offers TLS here, and the server's requirement decides. The log line and the
  // SSL object below show that the offer was taken up.
  Session s(server.port(), files.client, 0);  // TLS configured, not required
  ASSERT_NE(s.ostc, nullptr) << log.dump();
  EXPECT_NE(s.ostc->endp.fds[0].ssl, nullptr);
  EXPECT_TRUE(log.contains("Upgrading security on connection"));
  EXPECT_EQ(call(s.ostc, 42), 0);
}

TEST(XcommSsl, UntrustedServerCertificateFails) {
  LogCapture log;
  CertParams rogue;
  rogue.rogue_ca = true;
  TlsFiles files(rogue);
  MiServer server({files.server, 0, true}, nullptr);
  // The server starts normally with this certificate, as it is the client that verifies the chain
  // and gives up.
  ASSERT_EQ(server.setup_rc(), 0);
  Session s(server.port(), files.client, 1);
  EXPECT_EQ(s.ostc, nullptr);
  EXPECT_EQ(s.err, XCOMM_ERR_NEGOTIATE);
  EXPECT_TRUE(log.contains("Certificate doesn't verify")) << log.dump();
}

TEST(XcommSsl, HostNameCheck) {
  struct Case {
    const char *cn;
    const char *san;
    const char *host;
    bool check;
    bool ok;
  } cases[] = {
      {"127.0.0.1", "IP:127.0.0.1", "127.0.0.1", true, true},
      {"otherhost", "DNS:otherhost", "127.0.0.1", true, false},   // names another host
      {"otherhost", "DNS:otherhost", "127.0.0.1", false, true},   // check turned off
      {"localhost", "DNS:localhost", "localhost", true, true},
      {"127.0.0.2", "IP:127.0.0.2", "127.0.0.1", true, false},    // another address
      {"127.0.0.1", "IP:127.0.0.1", "localhost", true, false},    // name not in the certificate
  };
  for (const Case &c : cases) {
    LogCapture log;
    // This default is not tied to an endpoint, so it has to be set before Session creates its own,
    // and is put back as soon as the connection attempt is over.
    xcomm_ssl_set_default_host_check(c.check);
    TlsFiles files(CertParams{c.cn, c.san});
    MiServer server({files.server, 0, true}, nullptr);
    ASSERT_EQ(server.setup_rc(), 0);
    Session s(server.port(), files.client, 1, c.host);
    xcomm_ssl_set_default_host_check(true);
    if (c.ok) {
      ASSERT_NE(s.ostc, nullptr) << c.san << " " << c.host << "\n" << log.dump();
      EXPECT_EQ(call(s.ostc, 7), 0);
    } else {
      EXPECT_EQ(s.ostc, nullptr) << c.san << " " << c.host;
      EXPECT_EQ(s.err, XCOMM_ERR_NEGOTIATE);
      // OpenSSL words the failure differently for a name and for an address, and the cases use
      // both kinds of host.
      EXPECT_TRUE(log.contains("hostname mismatch") || log.contains("IP address mismatch"))
          << log.dump();
    }
  }
}

TEST(XcommSsl, MissingKeyFile) {
  LogCapture log;
  TlsFiles files(CertParams{}, /*client_key=*/false);
  MiServer server({files.server, 0, true}, nullptr);
  ASSERT_EQ(server.setup_rc(), 0);
  Session s(server.port(), files.client, 1);
  EXPECT_EQ(s.ostc, nullptr);
  EXPECT_EQ(s.err, XCOMM_ERR_NEGOTIATE);
  // Pins the number as well as the constant, so that renumbering the error codes is noticed.
  EXPECT_EQ(s.err, -724);
  EXPECT_TRUE(log.contains("Can't read SSL keyfile " + files.client + "/key.pem")) << log.dump();
}

// The peer accepts versions from TLS 1.0 up to max_version, so in the first case it is the client
// that insists on something newer than 1.1.
TEST(XcommSsl, ProtocolVersions) {
  struct Case {
    int max_version;
    bool ok;
  } cases[] = {{TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}};
  for (const Case &c : cases) {
    LogCapture log;
    TlsFiles files;
    // Starts as true so that false at the end can only come from openssl_peer. The peer's thread
    // writes it, so it is read only after join().
    bool handshake_ok = true;
    RawPeer peer([&](int s) { openssl_peer(s, files.server, c.max_version, &handshake_ok); });
    {
      // The inner scope closes the session before join(); otherwise the peer would sit in SSL_read
      // until its ten-second limit.
      Session s(peer.port(), files.client, 1);
      if (c.ok) {
        ASSERT_NE(s.ostc, nullptr) << log.dump();
        SSL *ssl = s.ostc->endp.fds[0].ssl;
        ASSERT_NE(ssl, nullptr);
        EXPECT_STREQ(xcomm_ssl_version_name(ssl), "TLS 1.2");
        // The peer allows every cipher, so the agreed one reflects what the client offers.
        EXPECT_STREQ(SSL_get_cipher_name(ssl), "AES256-SHA256");
      } else {
        EXPECT_EQ(s.ostc, nullptr);
        EXPECT_EQ(s.err, XCOMM_ERR_NEGOTIATE);
        EXPECT_TRUE(log.contains("SSL_connect to")) << log.dump();
        EXPECT_TRUE(log.contains("protocol version")) << log.dump();
      }
    }
    peer.join();
    EXPECT_EQ(handshake_ok, c.ok);
  }
}

TEST(XcommSsl, CorruptRecordClosesTheServerConnection) {
  // A client built on OpenSSL alone negotiates TLS with the xcomm server, completes the
  // handshake, then sends a record that cannot be decrypted: the server must close the
  // connection (a fatal TLS error is not "try again later").
  LogCapture log;
  TlsFiles files;
  MiServer server({files.server, 0, true}, nullptr);
  ASSERT_EQ(server.setup_rc(), 0);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::vector<uint8_t> neg = hdr_bytes(XCOMM_MSG_NEGOTIATE, 0x10000 | XCOMM_CAP_TLS,
                                       XCOMM_NEGOTIATE_TLS, 0xFFFF, 0, 1, 0);
  ASSERT_TRUE(write_all(s, neg.data(), neg.size()));
  uint8_t reply[24];
  // The reply must be taken off the socket before SSL_connect, which would otherwise read the
  // header as a TLS record.
  ASSERT_TRUE(read_exact(s, reply, sizeof reply));
  xcomm_hdr_t rh{};
  xcomm_hdr_decode(reply, &rh);
  ASSERT_EQ(rh.rpc_id, XCOMM_NEGOTIATE_TLS);

  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_cipher_list(ctx, "AES256-SHA256");
  // The cipher list above governs TLS 1.2 and older only, so the version is capped to make it
  // count.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate_file(ctx, (files.client + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (files.client + "/key.pem").c_str(), SSL_FILETYPE_PEM);
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  ASSERT_EQ(SSL_connect(ssl), 1) << log.dump();
  // The five-byte record header is type 0x17, version 0x0303 and length 0x0040. The record goes
  // straight to the socket, past SSL_write, so its body was never encrypted with the session's
  // keys.
  std::vector<uint8_t> bad = {0x17, 0x03, 0x03, 0x00, 0x40};  // application data, 64 bytes
  bad.resize(5 + 0x40, 0xAB);
  // In two pieces: the server first finds part of a record (a read that would block), then
  // the rest.
  ASSERT_TRUE(write_all(s, bad.data(), 20));
  // Gives the server time to read the first 20 of the 69 bytes on their own before the other 49
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(write_all(s, bad.data() + 20, bad.size() - 20));

  timeval limit{60, 0};  // a safety limit only: the server answers at once
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t buf[512];
  long n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
  }  // the server's alert, then the end of the stream
  // A reset counts as closed too. If the server kept the connection open, recv would end with the
  // time limit's errno and fail here.
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "errno " << errno << "\n" << log.dump();
  EXPECT_TRUE(log.contains("SSL_read failed")) << log.dump();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(s);
}

}  // namespace xcomm_ssl_test
