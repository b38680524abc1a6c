// Handles and sessions against a real storage server on loopback: the life of a
// handle through connect, open, sessions, close and disconnect, the security
// methods (passwords, certificates), a wrong password, a server at its client limit
// and a server that vanished; closes while other connections use the store.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "support/errstack_checks.h"

namespace dstx2_handle_server_test {

namespace {

using dstx_test::kPassword;
using dstx_test::message_t;
using dstx_test::StorageServer;

// Each test here starts its own StorageServer in dir_ and drives it through handles from create().
// The helpers check with EXPECT, so a failed step marks the test without ending it. A handle that
// is still alive makes the dstx2_finalize in TearDown fail, so a test has to destroy each handle
// it creates, through finish() or directly.
class Dstx2HandleServer : public dstx_test::HandleTest {
protected:
    // Creating makes no connection and does not check the password: the test with the wrong
    // password gets its handle here and is refused only at dstx2_connect.
    dstx_handle *create(const StorageServer &server, const char *password = kPassword) {
        dstx_handle *handle = nullptr;
        EXPECT_EQ(dstx_test::create_secure_handle(server.port(), &handle, &m_.text, password), 0u) << m_.str();
        return handle;
    }
    // Gives -1 if the call fails without writing a state, in addition to the recorded failure.
    int32_t session_state(const dstx_session *session) {
        int32_t value = -1;
        EXPECT_EQ(dstx2_session_get_state(session, &value, 0, nullptr), 0u);
        return value;
    }
    // Disconnects (whatever "End" answers) and destroys.
    void finish(dstx_handle *handle) {
        // A handle that is already disconnected would answer the disconnect with an error, so the
        // state is asked first. The dropped status hides nothing that matters: destroy refuses a
        // handle that is still connected.
        if (state(handle) != DSTX_HANDLE_DISCONNECTED) (void)dstx2_disconnect(handle, 0, nullptr);
        EXPECT_EQ(dstx2_handle_destroy(handle, 0, &m_.text), 0u) << m_.str();
    }
    // After the load of a test, a new client still connects, opens and closes.
    void expect_a_new_client_served(const StorageServer &server) {
        // All steps use EXPECT, so finish() is reached and the handle destroyed even when one of
        // them fails.
        dstx_handle *late = create(server);
        EXPECT_EQ(dstx2_connect(late, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_open(late, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_close(late, 0, m_.out()), 0u) << m_.str();
        finish(late);
    }
};

// Runs `client` on `count` threads at once and expects every one of them to end with
// an empty failure text.
void run_clients(int count, const std::function<void(int, std::string &)> &client) {
    // The vector has its full size before the first thread starts and is never resized, so each
    // thread writes its own string without a lock.
    std::vector<std::string> failures(static_cast<size_t>(count));
    std::vector<std::thread> clients;
    // The index is captured by value because the loop goes on changing it while earlier threads
    // run. The rest is captured by reference, which holds because the threads are joined before
    // this function returns.
    for (int c = 0; c < count; ++c)
        clients.emplace_back([&, c] { client(c, failures[static_cast<size_t>(c)]); });
    // The strings may be read only after the joins, which also make the writes of the threads
    // visible here.
    for (std::thread &thread : clients) thread.join();
    for (int c = 0; c < count; ++c) EXPECT_EQ(failures[static_cast<size_t>(c)], "") << "client " << c;
}

// The order of the steps matters: each refusal is provoked in the state that causes it, and the
// steps after it rely on the handle or session having kept that state.
TEST_F(Dstx2HandleServer, HandleLivesThroughConnectOpenSessionsAndDisconnect) {
    StorageServer server(dir_);
    dstx_handle *handle = create(server);
    // 0x10000 is an accepted connect flag, so the refusal of the second connect comes from the
    // state of the handle and not from its flags.
    ASSERT_EQ(dstx2_connect(handle, 0x10000, &m_.text), 0u) << m_.str();
    EXPECT_EQ(state(handle), DSTX_HANDLE_CONNECTED);
    EXPECT_EQ(dstx2_connect(handle, 0, &m_.text), 163146378u);
    EXPECT_EQ(m_.take(), "dstx2_connect() failed: The handle is already connected.");
    const char *address = nullptr;
    EXPECT_EQ(dstx2_handle_get_reported_address(handle, 0, &address, &m_.text), 0u) << m_.str();
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(dstx2_handle_is_valid(handle, 0, &m_.text), 0u) << m_.str();
    // A successful call leaves the message pointer null, here after both the address and the
    // validity query.
    EXPECT_EQ(m_.text, nullptr);
    const char *identifier = nullptr;
    // Two answers are accepted, neither with a message: a real identifier with status 0, or
    // "Unknown" with 62783328. The status is checked against the text, so the test does not depend
    // on which of them this server gives.
    const uint32_t named = dstx2_handle_get_remote_identifier(handle, 0, &identifier, &m_.text);
    EXPECT_EQ(m_.text, nullptr);
    ASSERT_NE(identifier, nullptr);
    EXPECT_LE(std::strlen(identifier), 20u);
    EXPECT_EQ(named, std::strcmp(identifier, "Unknown") == 0 ? 62783328u : 0u) << identifier;

    // Connected but not opened: close answers without the function's name.
    EXPECT_EQ(dstx2_close(handle, 0, &m_.text), 60833540u);
    EXPECT_EQ(m_.take(), "Handle is closed.");
    // A refused destroy must leave the handle usable: it is still connected afterwards, and the
    // open below works on it.
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, &m_.text), 163146378u);
    EXPECT_EQ(m_.take(), "dstx2_handle_destroy() failed: The handle is still connected.");
    EXPECT_EQ(state(handle), DSTX_HANDLE_CONNECTED);

    ASSERT_EQ(dstx2_open(handle, DSTX2_FLAG_FOREGROUND, &m_.text), 0u) << m_.str();
    EXPECT_EQ(state(handle), DSTX_HANDLE_OPENED);
    // The second open is refused although its flags differ from those of the first.
    EXPECT_EQ(dstx2_open(handle, 0, &m_.text), 207203279u);
    EXPECT_EQ(m_.take(), "dstx2_open() failed: The handle is already opened.");
    // Kept for the rounds below, where the session must report the same tag length as its handle.
    int32_t width = 0;
    EXPECT_EQ(dstx2_get_tag_length(handle, &width, &m_.text), 0u) << m_.str();
    EXPECT_GT(width, 0);

    dstx_session *session = nullptr;
    ASSERT_EQ(dstx2_session_create(handle, 0, &session, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(session), DSTX_SESSION_IDLE);
    // Starts as a non-null address that is only a marker, so the null check below proves that the
    // refused create cleared the output pointer.
    dstx_session *second = reinterpret_cast<dstx_session *>(&width);
    EXPECT_EQ(dstx2_session_create(handle, 0, &second, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_session_create() failed: There is already a session created for this handle.");
    EXPECT_EQ(second, nullptr);
    // An idle session, created but never started, is enough to block both close and disconnect.
    // They share the status 249413407 and differ in the text, and the text of close ends with a
    // line break that the comparison includes.
    EXPECT_EQ(dstx2_close(handle, 0, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_close() failed: There is an open session.\n");
    EXPECT_EQ(state(handle), DSTX_HANDLE_OPENED);
    EXPECT_EQ(dstx2_disconnect(handle, 0, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_disconnect() failed: There is an unfinished session.");

    // Sessions start and finish many times on one connection.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(dstx2_session_start(session, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(session_state(session), DSTX_SESSION_STARTED);
        int32_t session_width = 0;
        EXPECT_EQ(dstx2_session_get_tag_length(session, &session_width, nullptr), 0u);
        EXPECT_EQ(session_width, width);
        // The refusals of a started session are tried in the first round only. The finish after
        // them shows that neither the second start nor the refused destroy ended the session.
        if (round == 0) {
            EXPECT_EQ(dstx2_session_start(session, 0, &m_.text), 249413407u);
            EXPECT_EQ(m_.take(), "dstx2_session_start() failed: Session already started.");
            EXPECT_EQ(dstx2_session_destroy(session, 0, &m_.text), 249413407u);
            EXPECT_EQ(m_.take(), "dstx2_session_destroy() failed: Session has been started.");
        }
        ASSERT_EQ(dstx2_session_finish(session, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(session_state(session), DSTX_SESSION_IDLE);
    }
    // After the last round the session is idle, so another finish is refused, while the destroy
    // that was refused in the started state now succeeds.
    EXPECT_EQ(dstx2_session_finish(session, 0, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_session_finish() failed: Session already finished.");
    EXPECT_EQ(dstx2_session_destroy(session, 0, &m_.text), 0u) << m_.str();

    // Close is possible once the session is destroyed. It takes the handle back to connected, not
    // to disconnected, so the next open needs no new connect.
    EXPECT_EQ(dstx2_close(handle, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(state(handle), DSTX_HANDLE_CONNECTED);
    ASSERT_EQ(dstx2_open(handle, 0, &m_.text), 0u) << m_.str();
    // An opened remote handle without a session may be disconnected directly.
    EXPECT_EQ(dstx2_disconnect(handle, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
    // The pointer still holds the answer from the connected state, so the comparison after this
    // call shows that a refused query also writes the "Unknown" text.
    EXPECT_EQ(dstx2_handle_get_remote_identifier(handle, 0, &identifier, &m_.text), 154969047u);
    EXPECT_STREQ(identifier, "Unknown");
    // Drops the unread text of the refusal before the pointer is handed to the next call.
    m_.reset();
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, &m_.text), 0u) << m_.str();
}

// One way of creating a handle. The name becomes the end of the test name, so it must be unique
// and made of letters, digits or underscores. The function pointer also serves as a key: the test
// compares it to decide how the server is started. A function that needs no credential leaves that
// output untouched.
struct CreateCase {
    const char *name;
    uint32_t (*create)(const std::string &dir, int32_t port, dstx_credential **credential, dstx_handle **handle);
};

uint32_t by_password(const std::string &, int32_t port, dstx_credential **, dstx_handle **handle) {
    return dstx_test::create_secure_handle(port, handle);
}
// The handle carries no password and no security method, so the test has to start the server with
// kWithPlain for this case.
uint32_t without_security(const std::string &, int32_t port, dstx_credential **, dstx_handle **handle) {
    return dstx2_handle_create_remote("127.0.0.1", port, 0, DSTX2_SECURITY_NONE, "plain", nullptr, 0, handle, nullptr);
}
// The string from secure_node is a temporary that lives until the end of the full expression,
// which is long enough for the pointer passed to this call.
uint32_t by_node(const std::string &, int32_t port, dstx_credential **, dstx_handle **handle) {
    return dstx2_handle_create_remote_string(dstx_test::secure_node(port).c_str(), 0, 0, handle, nullptr);
}
// The credential goes back to the caller, who has to destroy it. If creating it fails, that status
// is returned and no handle is attempted.
uint32_t by_password_credential(const std::string &, int32_t port, dstx_credential **credential,
                                dstx_handle **handle) {
    if (uint32_t status = dstx2_credential_create_password(DSTX2_SECURITY_SHA256_AES256, kPassword, 0, credential,
                                                           nullptr))
        return status;
    return dstx2_handle_create_remote_with_credential("127.0.0.1", port, 0, "secure", *credential, 0, handle, nullptr);
}
// Reads ca.pem, client.pem and client.key from dir, so make_certificates must have run there
// first. As in the password variant, the caller owns the credential.
uint32_t by_certificates(const std::string &dir, int32_t port, dstx_credential **credential, dstx_handle **handle) {
    const std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
    if (uint32_t status = dstx2_credential_create_certificate_files(DSTX2_SECURITY_TLS_SHA256_AES256,
                                                                    DSTX2_CERTIFICATE_FORMAT_PEM, ca.c_str(),
                                                                    cert.c_str(), key.c_str(), nullptr, 0, credential,
                                                                    nullptr))
        return status;
    return dstx2_handle_create_remote_with_credential("127.0.0.1", port, 0, "tls", *credential, 0, handle, nullptr);
}

// Adds the parameter to the server fixture, so that TEST_P can use create(), state() and m_ as the
// plain tests do.
class Dstx2HandleMethods : public Dstx2HandleServer, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(Dstx2HandleMethods, ConnectsOpensAndRunsASession) {
    // Stays 0 for the three password variants (Password, Node and PasswordCredential), which use
    // the server's default setup.
    unsigned with = 0;
    // The certificates are made before the server is constructed on the same directory and before
    // by_certificates reads them.
    if (GetParam().create == by_certificates) {
        dstx_test::make_certificates(dir_);
        with = dstx_test::kWithTls;
    }
    if (GetParam().create == without_security) with = dstx_test::kWithPlain;
    StorageServer server(dir_, with);
    dstx_credential *credential = nullptr;
    dstx_handle *handle = nullptr;
    // The creating function runs after the server has started because it needs the port. An ASSERT
    // guards this step since the rest depends on the handle.
    ASSERT_EQ(GetParam().create(dir_, server.port(), &credential, &handle), 0u);
    ASSERT_EQ(dstx2_connect(handle, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_open(handle, 0, &m_.text), 0u) << m_.str();
    dstx_session *session = nullptr;
    ASSERT_EQ(dstx2_session_create(handle, 0, &session, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_start(session, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_finish(session, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_destroy(session, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_close(handle, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_disconnect(handle, 0, &m_.text), 0u) << m_.str();
    // The handle is destroyed before the credential it was created from.
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
    // Null for the variants that create no separate credential: Password, None and Node.
    if (credential != nullptr) {
        EXPECT_EQ(dstx2_credential_destroy(credential, 0, nullptr), 0u);
    }
}

// The last argument names the instances by their case instead of by number, for example
// Variants/Dstx2HandleMethods.ConnectsOpensAndRunsASession/Node.
INSTANTIATE_TEST_SUITE_P(Variants, Dstx2HandleMethods,
                         ::testing::Values(CreateCase{"Password", by_password}, CreateCase{"None", without_security},
                                           CreateCase{"Node", by_node},
                                           CreateCase{"PasswordCredential", by_password_credential},
                                           CreateCase{"Certificates", by_certificates}),
                         [](const auto &info) { return std::string(info.param.name); });

// No server is started: the files are read when the credential is created, so a missing key shows
// up before there is a handle or a connection.
TEST_F(Dstx2HandleServer, MissingKeyFileFailsAtCredentialCreation) {
    dstx_test::make_certificates(dir_);
    // The certificate files exist and only the key does not, so the message has to name
    // absent.key.
    const std::string ca = path("ca.pem"), cert = path("client.pem"), key = path("absent.key");
    dstx_credential *credential = nullptr;
    EXPECT_NE(dstx2_credential_create_certificate_files(DSTX2_SECURITY_TLS_SHA256_AES256, DSTX2_CERTIFICATE_FORMAT_PEM,
                                                        ca.c_str(), cert.c_str(), key.c_str(), nullptr, 0, &credential,
                                                        &m_.text),
              0u);
    EXPECT_NE(m_.take().find("absent.key"), std::string::npos);
    EXPECT_EQ(credential, nullptr);
}

TEST_F(Dstx2HandleServer, WrongPasswordIsRefusedAtConnect) {
    StorageServer server(dir_);
    dstx_handle *handle = create(server, "wrong-password");
    EXPECT_EQ(dstx2_connect(handle, 0, &m_.text), 158083499u);
    // rfind with position 0 finds the text only at the very start, which makes this a test of the
    // prefix. The rest of the message is left open.
    EXPECT_EQ(m_.take().rfind("dstx2_connect() failed: ", 0), 0u);
    EXPECT_STREQ(dstx2_strerror(158083499u), "Invalid network password or certificate mismatch");
    EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
    // The failed connect left nothing behind: the right password connects after it.
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
    handle = create(server);
    EXPECT_EQ(dstx2_connect(handle, 0, &m_.text), 0u) << m_.str();
    finish(handle);
}

// A virtual server ID the server has not is answered by the server; one too long to
// send before logging on is refused with the limit, and the server keeps serving.
TEST_F(Dstx2HandleServer, OverlongVirtualServerIdSaysItsLimit) {
    StorageServer server(dir_);
    // 10000 characters get through to the server, which does not know the ID. 16385 is the first
    // length above the limit of 16384, and 100000 lies far beyond it.
    const struct {
        size_t length;
        const char *says;
    } cases[] = {{10000, "Server does not have a virtual server with an ID of"},
                 {16385, "is 16385 characters long; at most 16384 characters are accepted."},
                 {100000, "is 100000 characters long; at most 16384 characters are accepted."}};
    for (const auto &c : cases) {
        const std::string id(c.length, 'v');
        dstx_handle *handle = nullptr;
        // Creating the handle accepts each of these lengths; the limit applies only when the
        // handle connects.
        ASSERT_EQ(dstx2_handle_create_remote("127.0.0.1", server.port(), 0, DSTX2_SECURITY_SHA256_AES256, id.c_str(),
                                             kPassword, 0, &handle, m_.out()),
                  0u)
            << m_.str();
        // The three cases share one status, so only the text tells the server's own answer from
        // the refusal for length.
        EXPECT_EQ(dstx2_connect(handle, 0, m_.out()), DSTX2_STATUS_INVALID_NETWORK_ARGUMENT) << c.length;
        // The printed message is cut to 300 characters so that a failure does not fill the log
        // with a long ID.
        EXPECT_NE(m_.str().find(c.says), std::string::npos) << m_.str().substr(0, 300);
        EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
        EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
    }
    expect_a_new_client_served(server);
}

TEST_F(Dstx2HandleServer, ServerAtItsClientLimitIsBusy) {
    // The last argument is the client limit: with 1, the first connection takes the only place.
    StorageServer server(dir_, 0, 1);
    dstx_handle *first = create(server);
    ASSERT_EQ(dstx2_connect(first, 0, &m_.text), 0u) << m_.str();
    dstx_handle *second = create(server);
    // Creating the second handle still worked; the limit is met at connect, and the handle stays
    // disconnected. It can therefore be destroyed below without a disconnect.
    EXPECT_EQ(dstx2_connect(second, 0, &m_.text), 47323392u);
    EXPECT_NE(m_.take().find("maximum number of client connections"), std::string::npos);
    EXPECT_EQ(state(second), DSTX_HANDLE_DISCONNECTED);
    finish(first);
    EXPECT_EQ(dstx2_handle_destroy(second, 0, nullptr), 0u);
}

TEST_F(Dstx2HandleServer, CloseSucceedsWhileAnotherConnectionHoldsTheStore) {
    StorageServer server(dir_);
    dstx_handle *holder = create(server);
    ASSERT_EQ(dstx2_connect(holder, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_open(holder, 0, &m_.text), 0u) << m_.str();
    dstx_session *held = nullptr;
    ASSERT_EQ(dstx2_session_create(holder, 0, &held, &m_.text), 0u) << m_.str();
    // This session stays started through all the rounds of the other handle, so the store is in
    // use at each of its closes.
    ASSERT_EQ(dstx2_session_start(held, 0, &m_.text), 0u) << m_.str();

    dstx_handle *closer = create(server);
    ASSERT_EQ(dstx2_connect(closer, 0, &m_.text), 0u) << m_.str();
    // The second round shows that a close leaves its connection fit for another open.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(dstx2_open(closer, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_close(closer, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(state(closer), DSTX_HANDLE_CONNECTED);
    }
    finish(closer);

    // The store stayed open for the holder's session, which goes on and ends normally.
    int32_t width = 0;
    // Asked after the other handle has closed twice, disconnected and been destroyed, to show that
    // none of this touched the held session.
    EXPECT_EQ(dstx2_session_get_tag_length(held, &width, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_finish(held, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_destroy(held, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_close(holder, 0, &m_.text), 0u) << m_.str();
    finish(holder);
}

// Many clients open, store, close and disconnect at once against one server: every close
// succeeds whoever else uses the store, and the server still takes new connections after.
TEST_F(Dstx2HandleServer, ConcurrentClientsCloseAndTheServerKeepsAccepting) {
    StorageServer server(dir_);
    constexpr int kRounds = 4;
    run_clients(6, [&](int c, std::string &failure) {
        // 64 << 10 is 65536 bytes, filled with one letter per client from 'a' to 'f'. Together
        // with the first byte, which is set to the round, this gives 6 * 4 = 24 different
        // contents: client 2 in round 3 stores a byte 3 followed by 'c's.
        std::vector<char> bytes(64 << 10, char('a' + c));
        for (int round = 0; round < kRounds && failure.empty(); ++round) {
            // Local to the thread and the round; the m_ of the fixture is shared by all the
            // threads and must not be used in here.
            message_t m;
            // The status argument is evaluated before the body runs, so m already holds the text
            // of the call being checked. The text is cleared each time, and the result lets calls
            // be chained with &&.
            const auto check = [&](const char *what, uint32_t status) {
                // Only the first failure is kept, so errors that follow from it during the cleanup
                // do not overwrite the cause.
                if (status != 0 && failure.empty())
                    failure = std::string(what) + " round " + std::to_string(round) + ": " + m.str();
                m.reset();
                return status == 0;
            };
            dstx_handle *handle = nullptr;
            if (!check("create", dstx_test::create_secure_handle(server.port(), &handle, &m.text)))
                return;
            dstx_session *session = nullptr;
            // The chain stops at the first failure, so no call works on an object that was not
            // made. The pointers that are still null tell the cleanup below what exists.
            if (check("connect", dstx2_connect(handle, 0, &m.text)) && check("open", dstx2_open(handle, 0, &m.text)) &&
                check("session", dstx2_session_create(handle, 0, &session, &m.text)) &&
                check("start", dstx2_session_start(session, 0, &m.text))) {
                dstx_store *store = nullptr;
                dstx_buffer *buffer = nullptr;
                bytes[0] = char(round);  // new bytes every round
                if (check("store", dstx2_store_create(session, 0, &store, &m.text)) &&
                    check("store start", dstx2_store_start(store, 0, &m.text)) &&
                    check("buffer", dstx2_buffer_create(0, &buffer, &m.text)) &&
                    check("attach", dstx2_buffer_attach_memory(buffer, bytes.data(), bytes.size(), 0, &m.text)))
                    check("store buffer", dstx2_store_buffer(store, buffer, bytes.size(), 0, &m.text));
                // The buffer is released while the vector it points to still exists; the vector
                // outlives all the rounds.
                if (buffer != nullptr) dstx2_buffer_destroy(buffer, 0, nullptr);
                if (store != nullptr) {
                    // Tried even when an earlier store step failed, since the session is finished
                    // and destroyed after this.
                    check("store finish", dstx2_store_finish(store, 0, &m.text));
                    dstx2_store_destroy(store, 0, nullptr);
                }
                check("finish", dstx2_session_finish(session, 0, &m.text));
            }
            // Runs on every path that created a session, also when its start failed, and comes
            // before the close because a handle with a session refuses to close.
            if (session != nullptr) dstx2_session_destroy(session, 0, nullptr);
            // The chain may have stopped before the open, so the state decides whether there is
            // anything to close. The close is checked because it is the point of this test; the
            // disconnect after it is not.
            if (state(handle) == DSTX_HANDLE_OPENED) check("close", dstx2_close(handle, 0, &m.text));
            if (state(handle) != DSTX_HANDLE_DISCONNECTED) (void)dstx2_disconnect(handle, 0, nullptr);
            // The status is not looked at, but a handle left behind would make the dstx2_finalize
            // in TearDown fail.
            dstx2_handle_destroy(handle, 0, nullptr);
        }
    });
    expect_a_new_client_served(server);
}

// Clients that only open and close the store: each close with nobody in a session closes it
// for real while other connections are opening it; every call succeeds and the server lives on.
TEST_F(Dstx2HandleServer, OpensAndClosesOnManyConnectionsDoNotTripOverEachOther) {
    StorageServer server(dir_);
    constexpr int kRounds = 8;
    // Eight clients with eight rounds make 64 pairs of open and close. Each client keeps one
    // connection for all its rounds, whereas the test above connects anew in each round.
    run_clients(8, [&](int, std::string &failure) {
        message_t m;
        dstx_handle *handle = nullptr;
        if (dstx_test::create_secure_handle(server.port(), &handle, &m.text) != 0 ||
            dstx2_connect(handle, 0, &m.text) != 0) {
            // A failed create is reported under this label too. The text being set also keeps the
            // loop below from running.
            failure = "connect: " + m.str();
        }
        for (int round = 0; round < kRounds && failure.empty(); ++round) {
            if (dstx2_open(handle, 0, &m.text) != 0) failure = "open: " + m.str();
            else if (dstx2_close(handle, 0, &m.text) != 0) failure = "close: " + m.str();
        }
        // The text has already been copied into the failure string, so it can be dropped here.
        m.reset();
        // Null when the create itself failed, in which case there is nothing to release.
        if (handle != nullptr) {
            (void)dstx2_disconnect(handle, 0, nullptr);
            dstx2_handle_destroy(handle, 0, nullptr);
        }
    });
    expect_a_new_client_served(server);
}

TEST_F(Dstx2HandleServer, HandleOfAKilledServerIsNotValid) {
    StorageServer server(dir_);
    dstx_handle *handle = create(server);
    ASSERT_EQ(dstx2_connect(handle, 0, &m_.text), 0u) << m_.str();
    // The server goes away while the handle still counts as connected, without any disconnect from
    // the client.
    server.kill_now();
    // A connected handle whose server is gone gets the status that an unknown handle gets, along
    // with a message. A handle that is already disconnected would answer 0 instead.
    EXPECT_EQ(dstx2_handle_is_valid(handle, 0, &m_.text), 257512487u);
    EXPECT_NE(m_.text, nullptr);
    m_.reset();
    // The handle can still be disconnected and destroyed.
    (void)dstx2_disconnect(handle, 0, nullptr);
    // The disconnect may fail with no server to answer it, but it must still change the state, or
    // the destroy would be refused.
    EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
}

TEST_F(Dstx2HandleServer, FailurePointsReachTheServer) {
    StorageServer server(dir_);
    // These calls take a node string and no handle, so the test has nothing to destroy.
    const std::string node = dstx_test::secure_node(server.port());
    EXPECT_EQ(dstx2_failure_remote_set(node.c_str(), 10000, "x", &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_failure_remote_reset(node.c_str(), 10000, &m_.text), 0u) << m_.str();
    const std::string wrong = dstx_test::secure_node(server.port(), "wrong");
    // The wrong password gives the same status as a refused dstx2_connect. The password is itself
    // the word "wrong", so the search below proves that the message does not repeat it.
    EXPECT_EQ(dstx2_failure_remote_set(wrong.c_str(), 10000, "x", &m_.text), 158083499u);
    EXPECT_EQ(m_.take().find("wrong"), std::string::npos);
}

}  // namespace

}  // namespace dstx2_handle_server_test
