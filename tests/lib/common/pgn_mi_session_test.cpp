// MI session set-up: version check, challenge-response authentication and the client
// description, against scripted peers and the appliance emulator.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "mi_comm.h"
#include "pgn_mi.h"
#include "tools/appliance/appliance_fixture.h"
#include "xm.h"

namespace pgn_mi_session_test {

using namespace appliance_test;

namespace {

// Answers MI_GET_VERSION and the two authentication messages with a fixed challenge and keeps
// each decoded request.
class ScriptedPeer {
 public:
    // The handler runs for each request: it decodes the payload, records what the tests look at
    // and encodes a reply of the matching type. It captures this, so a ScriptedPeer has to stay
    // where it was built.
    ScriptedPeer()
        : server_([this](const ost_mi_hdr_t &req, ost_mi_hdr_t &reply) {
              mi_header_t hdr{};
              std::vector<uint8_t> rec;
              const mi_msg_desc_t *row = appliance::decode_request(req.payload, sizeof req.payload, &hdr, &rec);
              mi_header_t rh{};
              rh.kind = MI_KIND_REPLY;
              rh.id = hdr.id;
              // Tests take the same mutex before they read the recorded fields, because the
              // request may be handled on another thread.
              std::lock_guard<std::mutex> lock(mutex_);
              // A request that does not decode has no row to pick a reply type from, so the
              // connection is closed instead of answered.
              if (row == nullptr) return xmtest::MiServer::Action::Close;
              if (row->id == MI_GET_VERSION) {
                  version_req_ = *reinterpret_cast<mi_get_version_req_t *>(rec.data());
                  // The name is copied into a string here, before release_request runs on the
                  // decoded record. Tests should read version_name_, not the name member of
                  // version_req_.
                  version_name_ = version_req_.name;
                  // The version word holds the protocol in its upper 16 bits: 9 << 16 | 3 is
                  // 0x90003, which the client reports as protocol 9. It is sent even when
                  // version_status_ is not zero.
                  mi_get_version_reply_t r{version_status_, int32_t(9u << 16 | 3)};
                  mi_encode(reply.payload, 4096, &rh, row->xdr_reply, &r);
              } else if (row->id == MI_CONFIG_GET_AUTH_ATTR) {
                  mi_config_get_auth_attr_reply_t r{};
                  r.attr.kind = 1;
                  // The bytes wrap at 256: i = 36 gives 253 and i = 37 gives 260, stored as 4.
                  // DigestMatchesOpenSsl rebuilds the challenge with the same formula, so the two
                  // must change together.
                  for (int i = 0; i < 64; i++) r.attr.challenge[i] = uint8_t(i * 7 + 1);
                  mi_encode(reply.payload, 4096, &rh, row->xdr_reply, &r);
              } else if (row->id == MI_AUTHENTICATE_CLIENT) {
                  auto *a = reinterpret_cast<mi_authenticate_client_req_t *>(rec.data());
                  std::memcpy(digest_, a->digest, 16);
                  user_ = a->user_name;
                  // Whatever digest arrives is accepted with status 0; the test does the
                  // comparison itself from digest_.
                  mi_status_reply_t r{0};
                  mi_encode(reply.payload, 4096, &rh, row->xdr_reply, &r);
              }
              appliance::release_request(row, &rec);
              return xmtest::MiServer::Action::Reply;
          }) {}
    int port() const { return server_.port(); }

    std::mutex mutex_;
    mi_get_version_req_t version_req_{};
    // The starting value differs from "", so VersionRequest can tell an empty name that was
    // received from no request at all.
    std::string version_name_ = "unset";
    int32_t version_status_ = 0;
    uint8_t digest_[16] = {};
    std::string user_;

 private:
    // Declared last because its handler uses the members above: they are constructed before the
    // server starts and destroyed after it.
    xmtest::MiServer server_;
};

// Owns one client connected to a peer on the loopback address. The error code is dropped, so a
// test must check ostc for null first. Declare it after the ScriptedPeer, so that the client is
// freed while its server still exists.
struct PeerSession {
    explicit PeerSession(int port) {
        int err = 0;
        ostc = ost_mi_client("127.0.0.1", port, nullptr, nullptr, "", 0, &err);
    }
    ~PeerSession() { ost_mi_client_free(ostc); }
    ost_mi_client_t *ostc = nullptr;
};

// Returns the message of the failed set-up, or "" when it succeeded. A session that is created is
// dropped at once. Exceptions not derived from std::runtime_error pass through and fail the test.
std::string session_error(Appliance &app, const char *password = kPassword) {
    try {
        pgn::create_mi_session(app.options.addr, kUser, password, false, "", "client");
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MiSession, VersionRequest) {
    ScriptedPeer peer;
    PeerSession s(peer.port());
    ASSERT_NE(s.ostc, nullptr);
    const auto [protocol, err] = pgn_get_server_version(s.ostc);
    EXPECT_EQ(protocol, 9);
    EXPECT_EQ(err, 0);
    std::lock_guard<std::mutex> lock(peer.mutex_);
    EXPECT_EQ(peer.version_name_, "");
    EXPECT_EQ(peer.version_req_.min_version, 9);
    EXPECT_EQ(peer.version_req_.max_version, 11);
    // 0xa000b has 10 in its upper 16 bits and 11 in its lower 16 bits.
    EXPECT_EQ(peer.version_req_.operating_version, 0xa000b);
}

TEST(MiSession, VersionReplyStatusFails) {
    ScriptedPeer peer;
    // Set before the client connects, so the handler cannot be reading it at the same time and no
    // lock is taken. The reply still carries version 9, so the expected protocol of 0 shows that a
    // failing status overrides the version.
    peer.version_status_ = MI_STS_EBUSY;
    PeerSession s(peer.port());
    ASSERT_NE(s.ostc, nullptr);
    const auto [protocol, err] = pgn_get_server_version(s.ostc);
    EXPECT_EQ(protocol, 0);
    EXPECT_EQ(err, MI_STS_EBUSY);
}

// The digest is MD5(password[0..32) zero-padded ‖ challenge ‖ 32 zero bytes), as OpenSSL
// computes it.
TEST(MiSession, DigestMatchesOpenSsl) {
    // "abc" exercises the padding, with 29 zero bytes after it. The 44-character password
    // exercises the cut: only its first 32 characters, all 'p', may reach the digest, and "tail"
    // must have no effect.
    for (const std::string &password : {std::string("abc"), std::string(40, 'p') + "tail"}) {
        ScriptedPeer peer;
        PeerSession s(peer.port());
        ASSERT_NE(s.ostc, nullptr);
        ASSERT_EQ(pgn_authenticate(s.ostc, "user1", password, nullptr), 0);
        uint8_t block[128] = {};
        std::memcpy(block, password.data(), std::min<size_t>(32, password.size()));
        // The layout is 32 password bytes, 64 challenge bytes at offset 32, and 32 bytes from
        // offset 96 left at zero, 128 in all.
        for (int i = 0; i < 64; i++) block[32 + i] = uint8_t(i * 7 + 1);
        uint8_t expected[16];
        unsigned len = 0;
        ASSERT_EQ(EVP_Digest(block, sizeof block, expected, &len, EVP_md5(), nullptr), 1);
        std::lock_guard<std::mutex> lock(peer.mutex_);
        EXPECT_EQ(std::memcmp(peer.digest_, expected, 16), 0) << password;
        EXPECT_EQ(peer.user_, "user1");
    }
}

TEST(MiSession, ProtocolNineIdentifiesTheClient) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    auto session = pgn::create_mi_session(app.options.addr, kUser, kPassword, false, "", "host-7");
    ASSERT_NE(session, nullptr);
    const auto descriptions = app.server->client_descriptions();
    ASSERT_EQ(descriptions.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a prefix test; the text after
    // "Windows" is not fixed.
    EXPECT_EQ(descriptions[0].rfind("host-7, Windows", 0), 0u) << descriptions[0];
}

TEST(MiSession, ProtocolEightIsNotDescribed) {
    appliance::Options opts;
    opts.protocol = 8;
    Appliance app(opts);
    ASSERT_EQ(app.rc, 0);
    EXPECT_NE(pgn::create_mi_session(app.options.addr, kUser, kPassword, false, "", "c"), nullptr);
    EXPECT_TRUE(app.server->client_descriptions().empty());
    const auto log = app.server->request_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), MI_IDENTIFY_CLIENT), 0);
    // The one authentication request proves that the log did record this set-up, which gives the
    // zero count above its meaning.
    EXPECT_EQ(std::count(log.begin(), log.end(), MI_AUTHENTICATE_CLIENT), 1);
}

// Three ways for set-up to fail, each with its whole message compared, final newline included: a
// protocol that is too old, a wrong password, and a server that no longer listens.
TEST(MiSession, RefusedSetUps) {
    appliance::Options opts;
    opts.protocol = 7;
    Appliance old(opts);
    ASSERT_EQ(old.rc, 0);
    EXPECT_EQ(session_error(old), "Server " + old.options.addr + " (proto 7) doesn't support SorvelFS plugin.\n");

    Appliance app;
    ASSERT_EQ(app.rc, 0);
    EXPECT_EQ(session_error(app, "wrong"), "Authentication to server " + app.options.addr + ", username " +
                                               kUser + " failed: MI_STS_EAUTH\n");
    // Stopping comes last because the wrong-password case needs a running server. The next attempt
    // uses the right password, so only the refused connection can make it fail.
    app.stop();
    EXPECT_EQ(session_error(app), "Failed to create MI session: XCOMM_ERR_CONN_REFUSED\n");
}

// A stopped appliance costs a call no more than the reply time limit.
TEST(MiSession, SlowApplianceGivesEioWithinTheLimit) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    auto session = pgn::create_mi_session(app.options.addr, kUser, kPassword, false, "", "c");
    // Created after the session, since the stall would otherwise hold up the replies that set-up
    // itself waits for.
    StalledReplies stalled(*app.server, 60000);
    mi_path_req_t req{const_cast<char *>("generic:/share1/x")};
    mi_status_reply_t reply{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(miSendRequest(session->ostc(), MI_UNLINK, &req, &reply), EIO);
    // The limit is a second; a call that waited for the reply would take the stall's minute:
    // 20 s tells the two apart with room for a sanitizer build on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The timed-out call also leaves the connection marked as down, so a caller cannot go on using
    // it as if nothing had happened.
    EXPECT_FALSE(ost_mi_is_connected(session->ostc()));
}

}  // namespace pgn_mi_session_test
