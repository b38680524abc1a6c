/*
 * Runs the client and server halves of the authentication exchange against each other and checks
 * results, error texts and log lines for the password methods, None and TLS. The server half runs
 * in the background through serve(), the client half runs on the test's own thread, and served()
 * collects the server's result. Tests therefore fill the method list with offer() or offer_tls()
 * first, then authenticate, then call served(). A second fixture replaces the server half with a
 * script built on OpenSSL, so the bytes the client sends are checked by an independent
 * implementation. The fixture holds the list and the credentials until TearDown.
 */
#include "engine/sq_trans_authenticate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/array.h"
#include "crypto/encrypt.h"
#include "engine/sq_config.h"
#include "engine/sq_credential.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "net/clientsv.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_trans_authenticate_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using Bytes = std::vector<uint8_t>;

// ---- Independent peers: OpenSSL's digests and AES-CBC (zero IV, no padding) ----------

Bytes digest(const EVP_MD *md, const Bytes &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return {out, out + n};
}

Bytes bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The flag picks AES-256 or AES-128, so the key must hold at least 32 or 16 bytes. The data must
// be whole 16-byte blocks, and the result then has the length of the input.
Bytes aes(bool sha256, const Bytes &key, const Bytes &data, bool encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    EVP_CipherInit_ex(ctx, sha256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0);
    // With padding on, encrypting 64 bytes would give 80, and decrypting would try to strip
    // padding that the protocol's messages do not carry.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 32);
    int n = 0;
    int tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// The wait for the end of the channel comes first, so the available count covers the whole message
// and one read is enough. An empty channel gives an empty vector without a read.
Bytes received(transact_t *transaction, uint32_t channel) {
    tr_wait_channel_end(transaction, channel);
    Bytes bytes(transact_get_available(transaction, channel));
    if (!bytes.empty())
        transact_read_available(transaction, channel, bytes.data(), bytes.size());
    return bytes;
}

std::string text_on(transact_t *transaction, uint32_t channel) {
    Bytes bytes = received(transaction, channel);
    return {bytes.begin(), bytes.end()};
}

class AuthenticateTest : public tl_test::TransPairTest {
protected:
    // The order matters: a server job still running uses list_ through its captured this pointer,
    // so it has to end before anything is released. The base class goes last because the steps
    // before it still rely on its state.
    void TearDown() override {
        if (running_.valid())
            running_.wait();
        for (sq_credential_t *credential : credentials_)
            sq_credential_destroy(credential);
        if (list_ != nullptr) {
            // The entries hold the TLS contexts that offer_tls() moved into them, and these must
            // go before the array that holds the pointers.
            for (uwide i = 0; i < array_get_length(list_); ++i) {
                auto *entry = static_cast<sq_security_entry_t *>(array_get(list_, i));
                if (entry->tls != nullptr)
                    tl_secure_socket_context_destroy(entry->tls);
            }
            array_destroy(list_);
        }
        TransPairTest::TearDown();
    }

    // A server record: the stored key K = H(H(password)) computed with OpenSSL.
    void offer(uint32_t method, const std::string &password = "") {
        if (list_ == nullptr)
            list_ = array_create(sizeof(sq_security_entry_t));
        // Zero-initialising leaves tls null and stored_length 0 for methods that need neither;
        // TearDown relies on that null to tell which entries hold a context.
        sq_security_entry_t entry{};
        entry.method = method;
        // This relies on the four SHA methods having consecutive numbers, with the SHA-1 pair
        // below the SHA-256 pair. K is 20 bytes for the former and 32 for the latter; None and TLS
        // store no key.
        if (method >= SQ_SECURITY_SHA_AES && method <= SQ_SECURITY_SHA256_NONE) {
            const EVP_MD *md = method >= SQ_SECURITY_SHA256_AES256 ? EVP_sha256() : EVP_sha1();
            Bytes k = digest(md, digest(md, bytes_of(password)));
            std::memcpy(entry.stored, k.data(), k.size());
            entry.stored_length = static_cast<uint32_t>(k.size());
        }
        array_append(list_, &entry);
    }
    // The context moves from the credential to the list entry. Clearing the credential's pointer
    // leaves the entry as its one holder, so that TearDown's loop over the list destroys it once.
    void offer_tls(const std::string &name) {
        sq_credential_t *server = certificate(name);
        offer(SQ_SECURITY_TLS_SHA256_AES256);
        auto *entry = static_cast<sq_security_entry_t *>(array_last(list_));
        entry->tls = server->context;
        server->context = nullptr;
    }
    // The fixture keeps the credential and destroys it in TearDown, so tests pass the returned
    // pointer on without releasing it.
    sq_credential_t *password(uint32_t method, const char *text) {
        credentials_.push_back(sq_credential_create_password(method, text));
        return credentials_.back();
    }
    sq_credential_t *certificate(const std::string &name) {
        sq_credential_t *credential = nullptr;
        EXPECT_TRUE(ok(sq_credential_create("TLS-SHA256-AES256", certificate_string(name).c_str(), &credential)));
        credentials_.push_back(credential);
        return credential;
    }
    // Runs both halves; the client's result.
    errstack_t *authenticate(const sq_credential_t *credential, const char *host = nullptr) {
        // The server half has to be running before the client half starts, since the client call
        // blocks this thread until the exchange is over. The server's result stays pending until
        // the test calls served().
        serve([this] { return sq_trans_authenticate_server(server_, log_, list_); });
        return sq_trans_authenticate_client(client_, credential, host);
    }
    // After a successful exchange a further transaction passes both ways.
    void expect_talk() {
        // Callers have already collected the authentication result with served(), so this job does
        // not share the server's end with an earlier one. The "re:" prefix shows that the text
        // reached the server and came back, not merely that something was received.
        serve([this] {
            tr_wait_end(server_);
            std::string got = text_on(server_, 1);
            tr_write_string(server_, 1, ("re:" + got).c_str());
            tr_end(server_);
            tr_finish(server_);
            return 0;
        });
        tr_write_string(client_, 1, "hello there");
        tr_end(client_);
        tr_wait_end(client_);
        EXPECT_EQ(text_on(client_, 1), "re:hello there");
        tr_finish(client_);
        EXPECT_EQ(served(), 0);
    }

    // Null until the first offer(), which creates it.
    array_t *list_ = nullptr;
    std::vector<sq_credential_t *> credentials_;
};

TEST_F(AuthenticateTest, NamesAndTexts) {
    EXPECT_EQ(sq_trans_authenticate_method_from_name("tls-sha256-aes256"), SQ_SECURITY_TLS_SHA256_AES256);
    // Case is ignored, as the line above shows, but a trailing space is not: the name must match
    // in full, and 0 means no method.
    EXPECT_EQ(sq_trans_authenticate_method_from_name("SHA-AES "), 0u);
    EXPECT_STREQ(sq_trans_authenticate_method_name(5), "SHA-None");
    EXPECT_ASSERTION((void)sq_trans_authenticate_method_name(2), "Bad security method.");
    EXPECT_STREQ(sq_trans_authenticate_encryption_name(6), "AES256-CBC");
    EXPECT_STREQ(sq_trans_authenticate_encryption_name(7), "Unencrypted");
    // The numbers 0, 3 and 9 each reach a different assertion, so invalid, deprecated and
    // unhandled methods stay distinguishable.
    EXPECT_ASSERTION((void)sq_trans_authenticate_encryption_name(0), "Invalid security method.");
    EXPECT_ASSERTION((void)sq_trans_authenticate_encryption_name(3), "Deprecated security method: 3");
    EXPECT_ASSERTION((void)sq_trans_authenticate_encryption_name(9), "Unhandled security method: 9.");
    offer(SQ_SECURITY_SHA_AES, "a");
    offer(SQ_SECURITY_NONE);
    rope_t *text = rope_create("");
    sq_trans_authenticate_methods_text(list_, text);
    EXPECT_STREQ(rope_get_string(text), "SHA-AES, None");
    // The rope still holds "SHA-AES, None" from the first call, which breaks the precondition that
    // it starts out empty.
    EXPECT_ASSERTION(sq_trans_authenticate_methods_text(list_, text), "Not empty.");
    rope_destroy(text);
}

class PasswordMethodTest : public AuthenticateTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PasswordMethodTest, RoundTrip) {
    const uint32_t method = GetParam();
    // None comes first in the list on purpose: the client must still get the method it asked for
    // from second place, and the server must log its warning about offering None.
    offer(SQ_SECURITY_NONE);
    offer(method, "correct horse");
    ASSERT_TRUE(ok(authenticate(password(method, "correct horse"))));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The two SHA methods without AES prove the password but leave the connection in clear, so the
    // encryption notice must be absent for them.
    const bool aes = method == SQ_SECURITY_SHA_AES || method == SQ_SECURITY_SHA256_AES256;
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "The connection will be encrypted using"), aes ? 1u : 0u);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "The virtual server offers the \"None\" security method"), 1u);
    EXPECT_FALSE(captured_.contains("correct horse"));
    expect_talk();
}

// None and TLS have their own tests, because RoundTrip needs a password and already offers None
// itself.
INSTANTIATE_TEST_SUITE_P(Methods, PasswordMethodTest,
                         ::testing::Values(SQ_SECURITY_SHA_AES, SQ_SECURITY_SHA_NONE, SQ_SECURITY_SHA256_AES256,
                                           SQ_SECURITY_SHA256_NONE));

// The server's K comes from "right", so a challenge enciphered under the K of "wrong" decrypts to
// an X that does not fit its hash. The refusal thus comes at the client's first enciphered
// message, and neither log nor message reveals the password.
TEST_F(AuthenticateTest, WrongPasswordIsRefused) {
    offer(SQ_SECURITY_SHA256_AES256, "right");
    expect_error(authenticate(password(SQ_SECURITY_SHA256_AES256, "wrong")), SQ_ERROR_AUTHENTICATION,
                 {"The server identified the password you provided as incorrect. (Note: The password was not "
                  "disclosed to the server)."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE,
                              "In SHA256-AES256 authentication, client provided incorrect password (X vs H(X) error)."));
    EXPECT_FALSE(captured_.contains("wrong"));
}

// Both sides use the same password, so the method is the only thing that can make this fail.
TEST_F(AuthenticateTest, MethodMismatchNamesTheServersMethods) {
    offer(SQ_SECURITY_SHA_AES, "pw");
    expect_error(authenticate(password(SQ_SECURITY_SHA256_AES256, "pw")), SQ_ERROR_SECURITY_METHOD,
                 {"You specified the \"SHA256-AES256\" security method for this connection. However, the server uses "
                  "security method(s) \"SHA-AES\"."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, "The client rejected the security method."));
}

TEST_F(AuthenticateTest, NoneTakesNoPassword) {
    offer(SQ_SECURITY_NONE);
    errstack_t *error = authenticate(password(SQ_SECURITY_NONE, "secret"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_AUTHENTICATION);
    EXPECT_THAT(es_text(error, ES_STYLE_WIRE),  // an entry holds at most 255 characters
                ::testing::StartsWith("You provided a password, but the server is using the None security method"));
    es_destroy(error);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

TEST_F(AuthenticateTest, NoneWithoutPasswordAndAClientNamingNoMethod) {
    offer(SQ_SECURITY_NONE);
    ASSERT_TRUE(ok(authenticate(password(SQ_SECURITY_NONE, ""))));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    expect_talk();
    // A client that sends nothing on channel 5 gets the first method.
    serve([this] { return sq_trans_authenticate_server(server_, log_, list_); });
    // The client half is played by hand here: the command goes on channel 0, and the server lists
    // its methods on channel 1.
    tr_write_string_end(client_, 0, "Authenticate");
    EXPECT_EQ(text_on(client_, 1), "None");
    // Ending channel 5 without writing to it is what naming no method means.
    tr_end_channel(client_, 5);
    tr_write_string_end(client_, 1, "OK");
    tr_end(client_);
    tr_wait_end(client_);
    tr_finish(client_);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// The client reports the missing password itself, naming the method, and the server half must
// still finish with an abort instead of waiting.
TEST_F(AuthenticateTest, EmptyPasswordForAShaMethod) {
    offer(SQ_SECURITY_SHA_NONE, "pw");
    expect_error(authenticate(password(SQ_SECURITY_SHA_NONE, "")), SQ_ERROR_AUTHENTICATION,
                 {"The server uses the SHA-None security method, which requires a password. However, you did not "
                  "provide a password, so the communication failed."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

// The test plays the server with OpenSSL: the client's messages must be exactly
// AES-256-CBC of X || SHA256(X) under K = SHA256(SHA256(pw)), and its proof
// AES-256-CBC of SHA256(pw) under S = SHA256(K || X || Y).
class ScriptedServerTest : public AuthenticateTest {
protected:
    // The sha256 flag must agree with the method name given to run_client(), because the client's
    // method comes from the name and the script's sizes from the flag.
    struct script_t {
        bool sha256 = true;
        int answer = 0;  // 0: a proper Y, 1: the client's own X echoed, 2: 47 bytes
    };
    // Runs the scripted server; the client's error stack.
    errstack_t *run_client(const script_t &script, const std::string &pw, const char *first_method) {
        const EVP_MD *md = script.sha256 ? EVP_sha256() : EVP_sha1();
        // Here n is the length of X and Y, and d that of a digest. Together they fill whole AES
        // blocks: 32 + 32 = 64 bytes for SHA-256 and 28 + 20 = 48 for SHA-1, so no padding is
        // needed.
        const size_t n = script.sha256 ? 32 : 28;
        const size_t d = script.sha256 ? 32 : 20;
        serve([&, script, pw, md, n, d] {  // the server may outlive this call: copies
            Bytes k = digest(md, digest(md, bytes_of(pw)));
            // A SHA-1 digest has 20 bytes, of which AES-128 takes the first 16; a SHA-256 digest
            // is used whole.
            Bytes aes_key(k.begin(), k.begin() + (script.sha256 ? 32 : 16));
            tr_write_string_end(server_, 5, first_method);
            tr_write_string_end(server_, 1, first_method);
            // The client answers with the method it picked on channel 5 and its consent on channel
            // 1.
            chosen_ = text_on(server_, 5);
            if (text_on(server_, 1) != "OK")
                return 2;
            Bytes challenge = received(server_, 2);
            challenge_size_ = challenge.size();
            // The challenge decrypts to X followed by its digest, so the split at n lets the
            // script recompute the digest and compare.
            Bytes plain = aes(script.sha256, aes_key, challenge, false);
            Bytes x(plain.begin(), plain.begin() + static_cast<long>(n));
            challenge_ok_ = Bytes(plain.begin() + static_cast<long>(n), plain.end()) == digest(md, x);
            tr_write_string_end(server_, 2, "OK");
            Bytes y(n);
            RAND_bytes(y.data(), static_cast<int>(n));
            // The echoed X still gets a correct digest below, so the client can only refuse it by
            // comparing it with its own X.
            if (script.answer == 1)
                y = x;
            Bytes answer = aes(script.sha256, aes_key, concat(y, digest(md, y)), true);
            // One byte short of the 48 that SHA-AES calls for, so the length alone makes the
            // answer wrong.
            if (script.answer == 2)
                answer.resize(47);
            tr_write_end(server_, 3, answer.data(), answer.size());
            verdict_ = text_on(server_, 3);
            if (verdict_ != "OK")
                return 2;
            // Both sides must join K, X and Y in this order to reach the same S. The random X and
            // Y make S differ from one connection to the next.
            Bytes s = digest(md, concat(concat(k, x), y));
            Bytes proof = aes(script.sha256, Bytes(s.begin(), s.begin() + (script.sha256 ? 32 : 16)),
                              received(server_, 4), false);
            // The proof takes 32 bytes under either digest. A SHA-1 digest fills only 20 of them,
            // so just the first d bytes are compared.
            proof_ok_ = proof.size() == 32 && Bytes(proof.begin(), proof.begin() + static_cast<long>(d)) ==
                                                  digest(md, bytes_of(pw));
            tr_write_string_end(server_, 4, "OK");
            tr_end(server_);
            tr_wait_end(server_);
            // The cipher is switched on only after both ends have ended this transaction, so the
            // exchange itself stays in clear and the next transaction starts enciphered. It uses
            // all 32 bytes of S.
            if (script.sha256)
                tr_set_encryption(server_, CIPHER_AES256_CBC, s.data(), 32);
            tr_finish(server_);
            return 0;
        });
        const uint32_t method = sq_trans_authenticate_method_from_name(first_method);
        return sq_trans_authenticate_client(client_, password(method, pw.c_str()), nullptr);
    }
    // The server job writes these results, so tests read them only after served() has returned.
    std::string chosen_;
    std::string verdict_;
    size_t challenge_size_ = 0;
    bool challenge_ok_ = false;
    bool proof_ok_ = false;
};

TEST_F(ScriptedServerTest, Sha256Aes256MatchesOpenSsl) {
    // The name is looked up without regard to case, and the client then sends back its own
    // spelling, which chosen_ shows below.
    ASSERT_TRUE(ok(run_client({}, "pass phrase", "sha256-aes256")));  // the server spells it in lower case
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(chosen_, "SHA256-AES256");
    EXPECT_EQ(challenge_size_, 64u);
    EXPECT_TRUE(challenge_ok_);
    EXPECT_TRUE(proof_ok_);
    // Every later parcel is enciphered: an EOT alone is 48 bytes on the wire.
    const uint64_t before = cs_get_bytes_read(pair_.server);
    tr_end(client_);
    tr_wait_end(server_);
    EXPECT_EQ(cs_get_bytes_read(pair_.server) - before, 48u);
}

TEST_F(ScriptedServerTest, EchoedRandomNumberIsAReplay) {
    expect_error(run_client({true, 1}, "pw", "SHA256-AES256"), SQ_ERROR_NETWORK,
                 {"The server returned a random number identical to that provided by this client. This suggests that "
                  "the server is a spoof server that is attempting a replay attack. (Note: The password was not "
                  "disclosed to the server during all this)."});
    // The script returns 2 once the client's verdict on channel 3 is anything but "OK"; here it is
    // "Bye".
    EXPECT_EQ(served(), 2);
    EXPECT_EQ(verdict_, "Bye");
}

TEST_F(ScriptedServerTest, ShortAnswerOnChannel3) {
    expect_error(run_client({false, 2}, "pw", "SHA-AES"), SQ_ERROR_NETWORK,
                 {"The server returned an incorrect response in Auth.Chan3."});
    // The script may still be waiting for a verdict on channel 3; closing the client's end lets it
    // finish, so that served() can return. Its result is not checked, as it depends on the broken
    // connection.
    hang_up_client();
    served();
    // 28 bytes of X and 20 of its SHA-1 digest. The challenge was judged before the short answer
    // went out, so these fields are set although the exchange failed.
    EXPECT_EQ(challenge_size_, 48u);
    EXPECT_TRUE(challenge_ok_);
}

class TlsAuthenticateTest : public AuthenticateTest {
protected:
    // The certificates must exist before a test calls certificate() or offer_tls(), which look
    // them up by name.
    void SetUp() override {
        AuthenticateTest::SetUp();
        make_certificates();
    }
};

TEST_F(TlsAuthenticateTest, ServerCertificateMustNameTheHost) {
    offer_tls("localhost");
    ASSERT_TRUE(ok(authenticate(certificate("client"), "localhost")));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(cs_is_secure(pair_.client));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "The connection will be encrypted using TLS-AES256 from now on."));
    expect_talk();
}

// The same server certificate passes when the client gives the numeric address instead of the
// name.
TEST_F(TlsAuthenticateTest, AddressIsCheckedToo) {
    offer_tls("localhost");
    ASSERT_TRUE(ok(authenticate(certificate("client"), "127.0.0.1")));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(TlsAuthenticateTest, CertificateForAnotherHostIsRefused) {
    offer_tls("elsewhere");
    expect_error(authenticate(certificate("client"), "localhost"), TL_ERROR_AUTHENTICATION,
                 {"The server certificate does not match the host \"localhost\"."});
    // The client gave up on its own, so its end is closed to let the server half finish before
    // served() waits for it. The server's result is left unchecked.
    hang_up_client();
    served();
}

// A null host turns off the name check: the "elsewhere" certificate refused in the previous test
// is accepted here.
TEST_F(TlsAuthenticateTest, ChainOnlyWhenAskedFor) {
    offer_tls("elsewhere");
    ASSERT_TRUE(ok(authenticate(certificate("client"), nullptr)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

}  // namespace

}  // namespace sq_trans_authenticate_test
