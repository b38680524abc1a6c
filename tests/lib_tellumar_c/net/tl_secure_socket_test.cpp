// TLS against real OpenSSL peers: `openssl s_server` and `openssl s_client` on
// loopback, with certificates made by `openssl req` in the test's directory.
#include "net/tl_secure_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/miscsys.h"
#include "net/tl_socket.h"
#include "net_test_support.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/test_keys.h"
#include "text/rope.h"

namespace tl_secure_socket_test {

using tl_test::entries;
using tl_test::ok;

namespace {

// Gives each test its own directory of keys, certificates and revocation lists, and owns whatever
// the helpers open. Contexts, sockets and the server process are recorded in the members as they
// are made, so a test that stops at a failed assertion still has them released in TearDown.
class SecureSocketTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The library has to be initialised before a test makes a context, and TearDown finalises
        // it, so that each test can initialise it again without hitting the "called twice"
        // assertion.
        rope_t *version = tl_secure_socket_initialise();
        ASSERT_NE(version, nullptr);
        make_credentials();
    }
    void TearDown() override {
        // Still set only when a test did not get as far as finish_server(). pclose waits for the
        // child, whose run time the timeout command in start_server() limits to 60 seconds.
        if (server_ != nullptr)
            pclose(server_);
        for (tl_secure_socket_t *context : contexts_)
            tl_secure_socket_context_destroy(context);
        pair_.close();
        if (listener_ != nullptr)
            tl_socket_close(listener_);
        // Comes after the contexts are destroyed and the sockets closed, since both rest on the
        // library that is being finalised.
        tl_secure_socket_finalise();
        TempDirTest::TearDown();
    }

    // Runs a command inside the test directory, so the file names in it can be relative. Its
    // output is appended to openssl.log there, and a non-zero exit status is reported together
    // with the command.
    void run(const std::string &command) {
        std::string quiet = "cd '" + dir_ + "' && " + command + " >>openssl.log 2>&1";
        ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
    }

    // A leaf key and certificate "<name>.key" / "<name>.pem" signed by the CA "<ca>".
    void make_leaf(const std::string &name, const std::string &ca) {
        // The request is signed with the leaf's own key and then turned into a certificate by the
        // CA's key, so the CA's .key and .pem files must exist before this is called.
        ASSERT_TRUE(tl_test::write_rsa_key(name, path(name + ".key")));
        run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj /CN=" + name);
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
            name + ".pem -days 2");
    }

    // Builds two unrelated authorities. "ca" signs server, client and revoked, while "other_ca"
    // signs only stranger, so a test picks a trusted or an untrusted peer just by choosing names.
    void make_credentials() {
        for (const std::string ca : {"ca", "other_ca"}) {
            ASSERT_TRUE(tl_test::write_rsa_key(ca, path(ca + ".key")));
            run("openssl req -new -x509 -key " + ca + ".key -out " + ca + ".pem -days 2 -subj /CN=" + ca);
        }
        make_leaf("server", "ca");
        make_leaf("client", "ca");
        make_leaf("revoked", "ca");
        make_leaf("stranger", "other_ca");
        // A CRL of "ca" that lists "revoked".
        std::ofstream config(path("ca.cnf"));
        // The smallest setup that `openssl ca` needs to issue revocation lists: a database file,
        // which starts out empty, and a file with the next list number, which starts at 01.
        config << "[ca]\ndefault_ca = own\n[own]\ndatabase = " << path("index.txt") << "\ncrlnumber = "
               << path("crlnumber") << "\ncertificate = " << path("ca.pem") << "\nprivate_key = " << path("ca.key")
               << "\ndefault_md = sha256\ndefault_crl_days = 2\n";
        config.close();
        std::ofstream(path("index.txt")).close();
        std::ofstream(path("crlnumber")) << "01\n";
        // The order matters. This list is made while the database is still empty, so it names no
        // certificate; the revoke step then records revoked.pem in index.txt, and the list made
        // after it contains that entry.
        run("openssl ca -config ca.cnf -gencrl -out empty_crl.pem");
        run("openssl ca -config ca.cnf -revoke revoked.pem");
        run("openssl ca -config ca.cnf -gencrl -out crl.pem");
        // The PEM markers are well formed but the body is not a revocation list, so the failure
        // comes from parsing the content and not from a missing file.
        std::ofstream(path("not_a_crl.pem")) << "-----BEGIN X509 CRL-----\nbroken\n-----END X509 CRL-----\n";
    }

    // Makes a context that trusts "<ca>.pem" and presents "<name>.pem". The key defaults to the
    // one of the same name, and a null crl means that no revocation list is passed. The result
    // belongs to contexts_, so tests must not destroy it; it is null if creation failed.
    tl_secure_socket_t *context(const std::string &ca, const std::string &name, const char *crl = nullptr,
                                const std::string &key = "") {
        tl_secure_socket_t *made = nullptr;
        std::string crl_path = crl != nullptr ? path(crl) : "";
        errstack_t *error = tl_secure_socket_context_create(
            path(ca + ".pem").c_str(), path(name + ".pem").c_str(), path((key.empty() ? name : key) + ".key").c_str(),
            crl != nullptr ? crl_path.c_str() : nullptr, &made);
        EXPECT_TRUE(ok(error));
        if (made != nullptr)
            contexts_.push_back(made);
        return made;
    }

    // Starts `openssl s_server` on a free port with the given extra arguments and
    // waits until it accepts; it serves one connection.
    uint16_t start_server(const std::string &arguments) {
        uint16_t port = 0;
        // Listening once and closing again yields a port number that was free a moment ago, which
        // s_server can then be told to use.
        tl_socket_t *probe = tl_test::listen_loopback(&port);
        tl_socket_close(probe);
        // With `-naccept 1` the server exits after one connection, which is what lets
        // finish_server() reach the end of the output. Standard error is merged into the pipe, so
        // its messages are read along with the rest.
        std::string command = "cd '" + dir_ + "' && exec timeout 60 openssl s_server -accept 127.0.0.1:" +
                              std::to_string(port) + " -naccept 1 " + arguments + " 2>&1";
        server_ = popen(command.c_str(), "r");
        EXPECT_NE(server_, nullptr);
        char line[512];
        // Takes the startup lines up to the one that begins with ACCEPT; connecting earlier could
        // be refused. The loop also stops at the end of the output, when the server exits without
        // ever accepting.
        while (server_ != nullptr && fgets(line, sizeof line, server_) != nullptr)
            if (std::string(line).find("ACCEPT") == 0)
                break;
        return port;
    }

    // What the server wrote after it started accepting, once it has ended.
    std::string finish_server() {
        // Reads until the pipe closes, which happens when the server exits, so the connection has
        // to be finished or failed before this is called. Clearing server_ keeps TearDown from
        // closing the same stream twice.
        std::string text;
        char line[512];
        while (fgets(line, sizeof line, server_) != nullptr)
            text += line;
        pclose(server_);
        server_ = nullptr;
        return text;
    }

    // Connects a plain socket to the server (flags of the client connection).
    tl_socket_t *connect_to(uint16_t port, int32_t flags = TL_SOCKET_NODELAY | TL_SOCKET_KEEPALIVE) {
        // The socket is kept in pair_, which TearDown closes, so the caller only borrows it.
        tl_socket_t *socket = nullptr;
        EXPECT_TRUE(ok(tl_socket_connect("127.0.0.1", port, 5000, flags, nullptr, &socket)));
        pair_.client = socket;
        return socket;
    }

    // Runs `openssl s_client` in the background, feeding it `input`; its output goes
    // to client.out and its exit status to client.rc.
    void start_client(uint16_t port, const std::string &arguments, const std::string &input) {
        // The trailing & lets system() return at once, leaving the test free to accept the
        // connection. client.rc is written only after s_client has ended, so its existence tells
        // wait_client() that client.out is complete. `-quiet` also makes s_client ignore the end
        // of its input; otherwise it could leave before the reply arrives.
        std::ofstream(path("client.in")) << input;
        std::string command = "cd '" + dir_ + "' && (timeout 60 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(port) + " -quiet " + arguments +
                              " <client.in >client.out 2>client.err; echo $? >client.rc) &";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string wait_client() {
        // Polls for up to 600 * 100 ms = 60 seconds, the same limit that the timeout command puts
        // on the client. After that it returns whatever client.out holds.
        for (int i = 0; i < 600 && !std::ifstream(path("client.rc")).good(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::stringstream text;
        text << std::ifstream(path("client.out")).rdbuf();
        return text.str();
    }

    // Accepts one connection on a listener of its own.
    tl_socket_t *accept_one(uint16_t port, int32_t flags = 0) {
        // listener_ must already be open. The accepted socket goes into pair_, to be closed by
        // TearDown.
        tl_socket_t *socket = nullptr;
        EXPECT_TRUE(ok(tl_socket_accept(listener_, 0, flags, &socket)));
        (void)port;
        pair_.server = socket;
        return socket;
    }

    // Reads until `n` bytes or the end, repeating where TLS asks for it.
    static std::string read_bytes(tl_socket_t *socket, size_t n) {
        // Each call asks only for what is still missing: with n = 6 and 4 bytes read, the next one
        // asks for at most 2. An end of stream or an error returns the shorter text, which then
        // fails the caller's comparison.
        std::string text;
        char buffer[256];
        while (text.size() < n) {
            int64_t count = tl_socket_recv(socket, buffer, std::min(sizeof buffer, n - text.size()));
            if (count == TL_SOCKET_REPEAT) {
                bool available = false;
                errstack_t *error = tl_socket_wait_readable(socket, 1000000, &available);
                if (error != nullptr)
                    es_destroy(error);
                continue;
            }
            if (count <= 0)
                break;
            text.append(buffer, static_cast<size_t>(count));
        }
        return text;
    }

    static void write_all(tl_socket_t *socket, const std::string &text) {
        // On a repeat `done` does not move, so the next call passes the same pointer and length.
        // OpenSSL by default expects a retried write to have the same arguments.
        size_t done = 0;
        while (done < text.size()) {
            int64_t count = tl_socket_send(socket, text.data() + done, text.size() - done);
            if (count == TL_SOCKET_REPEAT)
                continue;
            ASSERT_GT(count, 0);
            done += static_cast<size_t>(count);
        }
    }

    std::vector<tl_secure_socket_t *> contexts_;
    FILE *server_ = nullptr;
    tl_socket_t *listener_ = nullptr;
    tl_test::SocketPair pair_;
};

// The server answers each line reversed; it does not read its standard input, whose
// end would close the connection.
std::string server_arguments(const std::string &name) {
    // `-Verify 1` makes the server demand a client certificate, and `-verify_return_error` turns a
    // failed check into a failed handshake instead of a mere message.
    return "-rev -cert " + name + ".pem -key " + name + ".key -CAfile ca.pem -Verify 1 -verify_return_error";
}

// The context carries a revocation list without entries, so this also shows that checking against
// a list does not refuse a peer that is not on it.
TEST_F(SecureSocketTest, ClientExchangesDataWithOpenSslServer) {
    tl_secure_socket_t *credentials = context("ca", "client", "empty_crl.pem");
    uint16_t port = start_server(server_arguments("server"));
    // The client connection's flags: no-delay, keep-alive, non-blocking.
    tl_socket_t *socket = connect_to(port, TL_SOCKET_NODELAY | TL_SOCKET_KEEPALIVE | TL_SOCKET_NONBLOCKING);
    ASSERT_TRUE(ok(tl_socket_secure_connect(socket, credentials)));
    EXPECT_TRUE(tl_socket_is_secure(socket));
    // Nothing pending on a non-blocking socket: repeat, no error.
    char byte;
    EXPECT_EQ(tl_socket_recv(socket, &byte, 1), TL_SOCKET_REPEAT);
    write_all(socket, "hello\n");
    // The server reverses the text of the line but keeps the newline at the end, so 6 bytes go out
    // and 6 come back.
    EXPECT_EQ(read_bytes(socket, 6), "olleh\n");
    EXPECT_TRUE(ok(tl_socket_secure_shutdown(socket)));
    EXPECT_FALSE(tl_socket_is_secure(socket));
    finish_server();
}

// The roles are swapped: the library accepts and OpenSSL connects. The client presents a
// certificate of the same CA that the context trusts, and its input file already holds the line to
// send.
TEST_F(SecureSocketTest, ServerExchangesDataWithOpenSslClient) {
    tl_secure_socket_t *credentials = context("ca", "server");
    uint16_t port = 0;
    listener_ = tl_test::listen_loopback(&port);
    start_client(port, "-cert client.pem -key client.key -CAfile ca.pem -verify_return_error", "ping\n");
    tl_socket_t *socket = accept_one(port);
    ASSERT_TRUE(ok(tl_socket_secure_accept(socket, credentials)));
    EXPECT_EQ(read_bytes(socket, 5), "ping\n");
    write_all(socket, "pong\n");
    EXPECT_TRUE(ok(tl_socket_secure_shutdown(socket)));
    EXPECT_EQ(wait_client(), "pong\n");
}

// The client knows the CA but has no certificate to offer, so the accepting side must refuse it.
// The first error entry is the library's own summary and the last one carries OpenSSL's reason.
TEST_F(SecureSocketTest, AClientCertificateIsRequired) {
    tl_secure_socket_t *credentials = context("ca", "server");
    uint16_t port = 0;
    listener_ = tl_test::listen_loopback(&port);
    start_client(port, "-CAfile ca.pem", "");
    tl_socket_t *socket = accept_one(port);
    errstack_t *error = tl_socket_secure_accept(socket, credentials);
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(tl_socket_is_secure(socket));
    std::vector<std::string> all = entries(error);
    EXPECT_EQ(all[0], "Failed to accept the secure socket.");
    EXPECT_NE(all.back().find("peer did not return a certificate"), std::string::npos) << all.back();
    es_destroy(error);
    wait_client();
}

TEST_F(SecureSocketTest, APeerOfAnotherAuthorityFailsVerification) {
    // The server's certificate is signed by "ca"; this client trusts "other_ca" only.
    tl_secure_socket_t *credentials = context("other_ca", "stranger");
    uint16_t port = start_server(server_arguments("server"));
    tl_socket_t *socket = connect_to(port);
    errstack_t *error = tl_socket_secure_connect(socket, credentials);
    ASSERT_NE(error, nullptr);
    // A failed verification has its own code, unlike the protocol mismatch in the TLS 1.1 test
    // below, which is reported as a network error.
    EXPECT_EQ(es_get_code(error), TL_ERROR_AUTHENTICATION) << es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(entries(error)[0], "Failed to connect the secure socket.");
    EXPECT_NE(entries(error).back().find("certificate verify failed"), std::string::npos);
    es_destroy(error);
    finish_server();
}

TEST_F(SecureSocketTest, ATls11OnlyPeerIsRefused) {
    tl_secure_socket_t *credentials = context("ca", "client");
    // Recent OpenSSL versions do not allow TLS 1.1 at their default security level. Level 0 lets
    // the server offer it, so that the refusal is the client's and not a server that cannot
    // negotiate at all.
    uint16_t port = start_server(server_arguments("server") + " -tls1_1 -cipher DEFAULT@SECLEVEL=0");
    tl_socket_t *socket = connect_to(port);
    errstack_t *error = tl_socket_secure_connect(socket, credentials);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK) << es_text(error, ES_STYLE_ONE_LINE);
    std::vector<std::string> all = entries(error);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "Failed to connect the secure socket.");
    EXPECT_NE(all[1].find("SSL routines"), std::string::npos) << all[1];
    es_destroy(error);
    finish_server();
}

// The peer's certificate is properly signed by the trusted CA. What sets this case apart from the
// successful connection is the list in crl.pem, which names that certificate.
TEST_F(SecureSocketTest, ARevokedPeerFails) {
    tl_secure_socket_t *credentials = context("ca", "client", "crl.pem");
    uint16_t port = start_server(server_arguments("revoked"));
    tl_socket_t *socket = connect_to(port);
    errstack_t *error = tl_socket_secure_connect(socket, credentials);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_AUTHENTICATION) << es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_NE(entries(error).back().find("certificate verify failed"), std::string::npos);
    es_destroy(error);
    finish_server();
}

TEST_F(SecureSocketTest, ContextCreationErrors) {
    // The names are given without their final extension, which the loop adds: the certificate
    // "server.key" becomes server.key.pem. An empty crl stands for passing a null pointer. `first`
    // is the expected outermost error entry.
    struct Case {
        std::string ca, certificate, key, crl;
        int32_t code;
        std::string first;
    } cases[] = {
        {"ca", "server", "client", "", TL_ERROR_NETWORK, "Private key does not match the certificate public key."},
        {"ca", "server", "server", "not_a_crl.pem", TL_ERROR_NETWORK,
         "Error retrieving secure socket resource X509_CRL."},
        {"missing", "server", "server", "", TL_ERROR_NETWORK,
         "Error reading security credential " + path("missing.pem") + "."},
        {"ca", "server.key", "server", "", TL_ERROR_NETWORK,
         "Error reading security credential " + path("server.key.pem") + "."},
        {"ca", "server", "server.csr", "", TL_ERROR_NETWORK,
         "Error reading security credential " + path("server.csr.key") + "."},
    };
    // A key file that is a certificate request, a certificate file that is a key.
    std::filesystem::copy_file(path("server.key"), path("server.key.pem"));
    std::filesystem::copy_file(path("server.csr"), path("server.csr.key"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        // A non-null start value, never dereferenced, so that the null check below proves that a
        // failed creation clears the output.
        tl_secure_socket_t *made = reinterpret_cast<tl_secure_socket_t *>(1);
        std::string crl = c.crl.empty() ? "" : path(c.crl);
        errstack_t *error = tl_secure_socket_context_create(
            path(c.ca + ".pem").c_str(), path(c.certificate + ".pem").c_str(), path(c.key + ".key").c_str(),
            c.crl.empty() ? nullptr : crl.c_str(), &made);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(es_get_code(error), c.code);
        EXPECT_EQ(entries(error)[0], c.first);
        es_destroy(error);
    }
}

// The peer connects but sends nothing, so the handshake has nothing to proceed on. A second thread
// asks for termination after 300 ms, and the waiting accept must notice this and return a
// cancellation error.
TEST_F(SecureSocketTest, AHandshakeWaitingForASilentPeerEndsOnTermination) {
    tl_secure_socket_t *credentials = context("ca", "server");
    uint16_t port = 0;
    listener_ = tl_test::listen_loopback(&port);
    connect_to(port);  // never speaks TLS
    tl_socket_t *socket = accept_one(port);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ms_request_soft_termination(0);
    });
    errstack_t *error = tl_socket_secure_accept(socket, credentials);
    // Joined before the first ASSERT, because a fatal failure returns from the test, and
    // destroying a thread that is still joinable would end the whole process.
    stopper.join();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_CANCELLED);
    EXPECT_FALSE(tl_socket_is_secure(socket));
    es_destroy(error);
}

TEST_F(SecureSocketTest, InitialiseTwiceAndBrokenRecordsAreAssertions) {
    EXPECT_NE(tl_secure_socket_version_text(), nullptr);
    EXPECT_NE(std::string(rope_get_string(tl_secure_socket_version_text())).find("OpenSSL"), std::string::npos);
    // SetUp has already initialised the library, so this is the second call.
    EXPECT_ASSERTION(tl_secure_socket_initialise(), "tl_secure_socket_initialise() called twice without finalising.");
    EXPECT_ASSERTION(tl_secure_socket_context_check(nullptr), "NULL check.");
    // Both magic values are right and only the handle is null, so the check gets as far as the
    // handle. Once magic2 is cleared as well, the reported text changes, which shows that the
    // magic values are tested before the handle.
    tl_secure_socket_state_t state = {TL_SECURE_SOCKET_STATE_MAGIC1, nullptr, TL_SECURE_SOCKET_STATE_MAGIC2};
    EXPECT_ASSERTION(tl_secure_socket_state_check(&state), "SSL handle check.");
    state.magic2 = 0;
    EXPECT_ASSERTION(tl_secure_socket_state_check(&state), "Magic2 check.");
}

}  // namespace

}  // namespace tl_secure_socket_test
