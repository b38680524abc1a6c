// Credentials, handles and sessions without a server: the checks of the exports, a
// loopback port that refuses connections, and the handle's refusals in the
// disconnected state (dstx2_handle_server_test.cpp has the storage server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "support/errstack_checks.h"
#include "support/test_keys.h"

namespace dstx2_handle_test {

namespace {

using dstx_test::message_t;

// A loopback port that was free a moment ago and is closed again: connections to it
// are refused.
int32_t closed_loopback_port() {
    // The port in the zeroed address is 0, which lets the system choose a free one. The socket is
    // never put into the listening state.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname runs only if the bind succeeded, and overwrites the address with the port that
    // was chosen.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        ADD_FAILURE() << "no loopback port";
    close(fd);
    // Converted to host byte order, since the port is passed on as a plain number and is also
    // looked for in message texts.
    return ntohs(address.sin_port);
}

// The tests create handles for port 1062 with nothing assumed to listen there: creating a handle
// does not connect, so it starts out disconnected. As in the fixture's other users, each handle
// has to be destroyed before TearDown finalises the interface.
class Dstx2Handle : public dstx_test::HandleTest {
protected:
    // A null password may be passed too; one test relies on that.
    dstx_handle *create(const char *server, int32_t port, const char *password = "pw") {
        dstx_handle *handle = nullptr;
        EXPECT_EQ(dstx2_handle_create_remote(server, port, 0, DSTX2_SECURITY_SHA256_AES256, "vs1", password, 0, &handle,
                                             &m_.text),
                  0u)
            << m_.str();
        return handle;
    }
};

TEST_F(Dstx2Handle, PasswordCredentialChecksItsMethod) {
    dstx_credential *credential = nullptr;
    // The TLS method is a known one but takes certificate files, so its message differs from that
    // for the unknown code 12345, while the status is the same.
    EXPECT_EQ(dstx2_credential_create_password(DSTX2_SECURITY_TLS_SHA256_AES256, "pw", 0, &credential, &m_.text),
              142949813u);
    EXPECT_EQ(m_.take(),
              "dstx2_credential_create_password() failed: The selected security method cannot contain a password.");
    EXPECT_EQ(dstx2_credential_create_password(12345, "pw", 0, &credential, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_credential_create_password() failed: The 'security_method' argument does not contain "
                         "a valid security method.");
    // A null password is refused here even for the method without security, whereas
    // dstx2_handle_create_remote accepts one.
    EXPECT_EQ(dstx2_credential_create_password(DSTX2_SECURITY_NONE, nullptr, 0, &credential, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_credential_create_password() failed: Parameter \"password\" is NULL.");
    EXPECT_EQ(credential, nullptr);

    // Each method that can hold a password is tried for real: a handle is created from the
    // credential too. Both are destroyed within the round, as the same pointer is used for the
    // next one.
    for (int32_t code : {DSTX2_SECURITY_NONE, DSTX2_SECURITY_SHA_AES, DSTX2_SECURITY_SHA_NONE,
                         DSTX2_SECURITY_SHA256_AES256, DSTX2_SECURITY_SHA256_NONE}) {
        ASSERT_EQ(dstx2_credential_create_password(code, "pw", 0, &credential, &m_.text), 0u) << m_.str();
        dstx_handle *handle = nullptr;
        ASSERT_EQ(dstx2_handle_create_remote_with_credential("127.0.0.1", 1062, 0, "vs1", credential, 0, &handle,
                                                             nullptr),
                  0u);
        EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_credential_destroy(credential, 0, nullptr), 0u);
    }
    EXPECT_EQ(dstx2_credential_destroy(nullptr, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_credential_destroy() failed: Parameter \"p_credential\" is NULL.");
    // A zeroed block in place of a credential: destroy must look at the content, refuse it and not
    // free it, because the array lies on the stack.
    uint32_t forged[6] = {};
    EXPECT_EQ(dstx2_credential_destroy(reinterpret_cast<dstx_credential *>(forged), 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_credential_destroy() failed: Parameter \"p_credential\" is not valid.");
}

TEST_F(Dstx2Handle, CertificateCredentialReadsItsFiles) {
    // The commands run inside dir_, so they can use bare file names, and need openssl on the path.
    // The ASSERT leaves only this lambda, not the test; a failed command is recorded and the test
    // goes on.
    auto run = [&](const std::string &command) {
        std::string quiet = "cd " + dir_ + " && " + command + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
    };
    ASSERT_TRUE(tl_test::write_rsa_key("ca", path("ca.key")));
    ASSERT_TRUE(tl_test::write_rsa_key("client", path("client.key")));
    // The order is fixed: the CA signs itself first, then the client's request is made from its
    // key, and the last command signs that request with the CA's certificate and key.
    run("openssl req -new -x509 -key ca.key -out ca.pem -days 2 -subj /CN=ca");
    run("openssl req -new -key client.key -out client.csr -subj /CN=client");
    run("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2");
    const std::string ca = path("ca.pem"), cert = path("client.pem"), key = path("client.key");

    dstx_credential *credential = nullptr;
    // The format is checked before the method.
    EXPECT_EQ(dstx2_credential_create_certificate_files(12345, 1, ca.c_str(), cert.c_str(), key.c_str(), nullptr, 0,
                                                        &credential, &m_.text),
              142949813u);
    EXPECT_EQ(m_.take(), "dstx2_credential_create_certificate_files() failed: The 'certificate_format' argument does "
                         "not contain a valid format.");
    // With a valid format the check of the method is reached. It is the mirror of the password
    // case: a method that works with passwords cannot hold certificate files.
    EXPECT_EQ(dstx2_credential_create_certificate_files(DSTX2_SECURITY_SHA256_AES256, DSTX2_CERTIFICATE_FORMAT_PEM,
                                                        ca.c_str(), cert.c_str(), key.c_str(), nullptr, 0, &credential,
                                                        &m_.text),
              142949813u);
    EXPECT_EQ(m_.take(), "dstx2_credential_create_certificate_files() failed: The selected security method cannot "
                         "contain certificate files.");
    // The other two files exist, so the failure can come only from the key, and the message must
    // name it.
    const std::string missing = path("missing.key");
    EXPECT_NE(dstx2_credential_create_certificate_files(DSTX2_SECURITY_TLS_SHA256_AES256, DSTX2_CERTIFICATE_FORMAT_PEM,
                                                        ca.c_str(), cert.c_str(), missing.c_str(), nullptr, 0,
                                                        &credential, &m_.text),
              0u);
    EXPECT_NE(m_.take().find("missing.key"), std::string::npos);
    // None of the refused calls above has written a credential.
    EXPECT_EQ(credential, nullptr);

    ASSERT_EQ(dstx2_credential_create_certificate_files(DSTX2_SECURITY_TLS_SHA256_AES256, DSTX2_CERTIFICATE_FORMAT_PEM,
                                                        ca.c_str(), cert.c_str(), key.c_str(), nullptr, 0, &credential,
                                                        &m_.text),
              0u)
        << m_.str();
    dstx_handle *handle = nullptr;
    // The port is never contacted; this shows only that a handle accepts the credential.
    ASSERT_EQ(dstx2_handle_create_remote_with_credential("127.0.0.1", 1062, 0, "vs1", credential, 0, &handle, nullptr),
              0u);
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_credential_destroy(credential, 0, nullptr), 0u);
}

TEST_F(Dstx2Handle, CreateRemoteRefusesTheTlsMethod) {
    dstx_handle *handle = nullptr;
    // This function takes a password and has no parameters for certificate files; a TLS handle is
    // made from a credential instead.
    EXPECT_EQ(dstx2_handle_create_remote("127.0.0.1", 1062, 0, DSTX2_SECURITY_TLS_SHA256_AES256, "vs1", "pw", 0,
                                         &handle, &m_.text),
              142949813u);
    EXPECT_EQ(m_.take(), "dstx2_handle_create_remote() failed: Unsupported security method.");
    EXPECT_EQ(dstx2_handle_create_remote(nullptr, 1062, 0, DSTX2_SECURITY_NONE, "vs1", "pw", 0, &handle, &m_.text),
              142949813u);
    EXPECT_EQ(m_.take(), "dstx2_handle_create_remote() failed: Parameter \"servername\" is NULL.");
    // Checked before the variable is used again, to show that both refused calls left it null.
    EXPECT_EQ(handle, nullptr);
    // A NULL password is the empty one.
    handle = create("127.0.0.1", 1062, nullptr);
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
}

TEST_F(Dstx2Handle, HandleTableTracksLiveHandles) {
    // Both pointers are null and the message names the output parameter, so that one is checked
    // before the handle.
    EXPECT_EQ(dstx2_handle_get_state(nullptr, nullptr, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_handle_get_state() failed: Parameter \"p_handle_state\" is NULL.");
    int32_t value = 0;
    EXPECT_EQ(dstx2_handle_get_state(nullptr, &value, 0, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_handle_get_state() failed: Invalid NULL handle.");

    dstx_handle *handle = create("127.0.0.1", 1062);
    EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
    // The refused finalise must leave the interface running: the destroy below still works, and
    // TearDown can finalise it afterwards.
    EXPECT_EQ(dstx2_finalize(&m_.text), 184764445u);
    EXPECT_EQ(m_.take(), "finalise_internal() failed: There are 1 allocated DSTX handles.");
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
    // The destroyed address is no longer listed, whatever its memory holds.
    EXPECT_EQ(dstx2_handle_get_state(handle, &value, 0, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_handle_get_state() failed: Invalid handle.");
    // A second destroy is answered by the table as an unknown handle and frees nothing twice. The
    // status is the one for a null handle; only the text differs.
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_handle_destroy() failed: Invalid handle.");
}

// One call that a disconnected handle must refuse. The call is a plain function pointer, so the
// lambdas in the table cannot capture anything. The text is compared as a whole, not only by its
// start.
struct Refusal {
    const char *name;
    uint32_t (*call)(dstx_handle *, char **);
    uint32_t status;
    const char *text;
};

// All the entries run on one handle, and its state is checked after each, so no entry depends on
// those before it.
TEST_F(Dstx2Handle, DisconnectedHandleRefusesWhatNeedsAConnection) {
    // The size must match the number of entries: one too many does not compile, and one too few
    // leaves a zeroed entry whose null function pointer would be called. Entries with status
    // 142949813 show that bad arguments are reported ahead of the state: conflicting flags win
    // over "not connected" in open and over "Handle is closed." in close.
    static const std::array<Refusal, 10> kRefusals{{
        {"open", [](dstx_handle *h, char **t) { return dstx2_open(h, DSTX2_FLAG_FOREGROUND, t); }, 154969047u,
         "dstx2_open() failed: The handle is not connected."},
        {"open both modes",
         [](dstx_handle *h, char **t) { return dstx2_open(h, DSTX2_FLAG_FOREGROUND | DSTX2_FLAG_BACKGROUND, t); },
         142949813u,
         "dstx2_open() failed: DSTX2_FLAG_FOREGROUND and DSTX2_FLAG_BACKGROUND can not be specified together."},
        {"close", [](dstx_handle *h, char **t) { return dstx2_close(h, 0, t); }, 60833540u, "Handle is closed."},
        {"disconnect", [](dstx_handle *h, char **t) { return dstx2_disconnect(h, 0, t); }, 154969047u,
         "dstx2_disconnect() failed: The handle is not connected."},
        {"session",
         [](dstx_handle *h, char **t) {
             // The output is needed only to get past the argument checks; the refusal is about the
             // handle not being open.
             dstx_session *session = nullptr;
             return dstx2_session_create(h, 0, &session, t);
         },
         154969047u, "dstx2_session_create() failed: The handle is not open."},
        {"tag length",
         [](dstx_handle *h, char **t) {
             int32_t length = 0;
             return dstx2_get_tag_length(h, &length, t);
         },
         154969047u, "dstx2_get_tag_length() failed: The handle is not connected."},
        {"address",
         [](dstx_handle *h, char **t) {
             const char *address = nullptr;
             return dstx2_handle_get_reported_address(h, 0, &address, t);
         },
         154969047u, "dstx2_handle_get_reported_address() failed: The handle is not connected."},
        {"socket option", [](dstx_handle *h, char **t) { return dstx2_handle_set_socket_option(h, 2, 1, 0, t); },
         142949813u, "dstx2_handle_set_socket_option() failed: Unknown option 2."},
        {"negative limit",
         [](dstx_handle *h, char **t) {
             // The option itself is a known one here, so the refusal concerns the value, unlike in
             // the entry before it.
             return dstx2_handle_set_socket_option(h, DSTX2_SOCKET_OPTION_READ_IDLE_TIMEOUT, -1, 0, t);
         },
         142949813u, "dstx2_handle_set_socket_option() failed: The value -1 is negative."},
        {"colocated", [](dstx_handle *h, char **t) { return dstx2_close(h, 0x3, t); }, 142949813u,
         "dstx2_close() failed: DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified together."},
    }};
    dstx_handle *handle = create("127.0.0.1", 1062);
    for (const Refusal &refusal : kRefusals) {
        EXPECT_EQ(refusal.call(handle, &m_.text), refusal.status) << refusal.name;
        EXPECT_EQ(m_.take(), refusal.text) << refusal.name;
        EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED) << refusal.name;
    }
    const char *identifier = nullptr;
    // Unlike the entries of the table, this refused call also fills its output, with "Unknown".
    EXPECT_EQ(dstx2_handle_get_remote_identifier(handle, 0, &identifier, &m_.text), 154969047u);
    EXPECT_EQ(m_.take(), "dstx2_handle_get_remote_identifier() failed: This handle must be connected.");
    EXPECT_STREQ(identifier, "Unknown");
    // A disconnected handle is not pinged.
    EXPECT_EQ(dstx2_handle_is_valid(handle, 0, &m_.text), 0u);
    EXPECT_EQ(m_.text, nullptr);
    // Refused as unsupported even with null arguments, so none of them is reported first.
    EXPECT_EQ(dstx2_handle_create_local(nullptr, nullptr, nullptr, &m_.text), 62783328u);
    EXPECT_EQ(m_.take(), "dstx2_handle_create_local() failed: Strathom feature is not supported.");
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
}

TEST_F(Dstx2Handle, ConnectFlagsAndUnreachableServers) {
    const int32_t closed = closed_loopback_port();
    dstx_handle *handle = create("127.0.0.1", closed);
    // An unknown flag is refused before any attempt to connect: the status is the one for
    // arguments, not the 8107160 of the refused connection below.
    EXPECT_EQ(dstx2_connect(handle, 0x20000, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_connect() failed: Invalid flag encountered '0x00020000'.");
    // 0x10000 is a valid flag, so this call goes on to the network and fails at the closed port.
    EXPECT_EQ(dstx2_connect(handle, 0x10000, &m_.text), 8107160u);
    const std::string text = m_.take();
    EXPECT_EQ(text.rfind("dstx2_connect() failed: ", 0), 0u) << text;
    // The message is checked in two parts, its prefix and the address with the port, so that
    // whatever else it contains may vary.
    EXPECT_NE(text.find("Error connecting to 127.0.0.1:" + std::to_string(closed) + "."), std::string::npos)
        << text;
    // A failed connect must leave the handle disconnected, as the destroy that follows requires.
    EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
    EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
}

// One node string with its expected outcome. Only the start of the message is compared, so a long
// text can be cut short here.
struct NodeCase {
    const char *node;
    uint32_t status;
    const char *text_start;  // the message starts so (NULL: success)
};

TEST_F(Dstx2Handle, RemoteStringNeverRepeatsTheCredential) {
    // The accepted strings show that the port and the name before the slash may be left out and
    // that an IPv6 address stands in brackets. The others lack a method, lack a host, use a port
    // above 65535, contain a control character, or name a method that needs files. In the literal
    // with \x01 the escape ends at the '@', which is not a hexadecimal digit.
    static const std::array<NodeCase, 8> kNodes{{
        {"vs1/SHA256-AES256:secret@127.0.0.1", 0, nullptr},
        {"vs1/None:secret@localhost:2000", 0, nullptr},
        {"/SHA-None:secret@[::1]:7", 0, nullptr},
        {"vs1:secret@host", 142949813u,
         "dstx2_handle_create_remote_string() failed: The 'security_method' argument does not contain a valid"},
        {"vs1/None:secret@", 142949813u, "dstx2_handle_create_remote_string() failed: Unable to process node argument."},
        {"vs1/None:secret@host:99999", 142949813u,
         "dstx2_handle_create_remote_string() failed: Unable to process node argument."},
        {"vs1/None:secret\x01@host", 142949813u, "dstx2_handle_create_remote_string() failed: +Nvs1/None:*****@host"},
        {"vs1/TLS-SHA256-AES256:secret@host", 142949813u,
         "dstx2_handle_create_remote_string() failed: Not enough files in the credential string."},
    }};
    for (const NodeCase &c : kNodes) {
        // The password could leak by way of printed output as well as through the message, so both
        // streams are captured. Each capture has to end within the round, because gtest allows
        // only one at a time per stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        dstx_handle *handle = nullptr;
        uint32_t status = dstx2_handle_create_remote_string(c.node, 0, 0, &handle, &m_.text);
        std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        // Taken once into a variable because several checks below need the text.
        std::string text = m_.take();
        EXPECT_EQ(status, c.status) << c.node << ": " << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
        // The presence of an expected text decides the branch: a refused string must leave the
        // handle null, and an accepted one must give a handle that this loop destroys.
        if (c.text_start != nullptr) {
            EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << c.node << ": " << text;
            EXPECT_EQ(handle, nullptr);
        } else {
            // The helper gives "<null>" when the call has set no message.
            EXPECT_EQ(text, "<null>");
            EXPECT_EQ(state(handle), DSTX_HANDLE_DISCONNECTED);
            EXPECT_EQ(dstx2_handle_destroy(handle, 0, nullptr), 0u);
        }
    }
}

TEST_F(Dstx2Handle, OverlongNodeSaysItsLimit) {
    // 32769 is the first length above the limit of 32768; 1 << 20 is 1048576 and far beyond it.
    for (const size_t length : {size_t{32769}, size_t{1} << 20}) {
        // The fixed part up to and including the '@' has 28 characters, so for 32769 the host is
        // made of 32741 letters. The check below catches a change of the prefix that forgets this
        // number.
        const std::string node = "secure/SHA256-AES256:secret@" + std::string(length - 28, 'h');
        ASSERT_EQ(node.size(), length);
        dstx_handle *handle = nullptr;
        EXPECT_EQ(dstx2_handle_create_remote_string(node.c_str(), 0, 0, &handle, &m_.text),
                  DSTX2_STATUS_INVALID_ARGUMENT);
        const std::string text = m_.take();
        // The exact comparison also proves that the message repeats neither the password nor the
        // long host.
        EXPECT_EQ(text, "dstx2_handle_create_remote_string() failed: The node string is " + std::to_string(length) +
                            " characters long; at most 32768 are accepted.");
        EXPECT_EQ(handle, nullptr);
    }
}

// No session can exist without an opened handle, so only null and a forged block are tried. Both
// give 21743683, and the text tells them apart.
TEST_F(Dstx2Handle, SessionChecks) {
    EXPECT_EQ(dstx2_session_start(nullptr, 0, &m_.text), 21743683u);
    EXPECT_EQ(m_.take(), "dstx2_session_start() failed: Invalid NULL session.");
    // Forty zero bytes in place of a session. Finish and destroy must refuse them by their
    // content, and destroy must not free them, since they lie on the stack.
    uint32_t forged[10] = {};
    auto *session = reinterpret_cast<dstx_session *>(forged);
    EXPECT_EQ(dstx2_session_finish(session, 0, &m_.text), 21743683u);
    EXPECT_EQ(m_.take(), "dstx2_session_finish() failed: Corrupted DSTX session.");
    EXPECT_EQ(dstx2_session_destroy(session, 0, &m_.text), 21743683u);
    EXPECT_EQ(m_.take(), "dstx2_session_destroy() failed: Corrupted DSTX session.");
    // A valid output pointer, so that the null session is what the two queries complain about.
    int32_t value = 0;
    EXPECT_EQ(dstx2_session_get_state(nullptr, &value, 0, &m_.text), 21743683u);
    EXPECT_EQ(m_.take(), "dstx2_session_get_state() failed: Invalid NULL session.");
    EXPECT_EQ(dstx2_session_get_tag_length(nullptr, &value, &m_.text), 21743683u);
    EXPECT_EQ(m_.take(), "dstx2_session_get_tag_length() failed: Invalid NULL session.");
}

TEST_F(Dstx2Handle, RemoteFailurePointsParseTheNodeLikeHandles) {
    const int32_t closed = closed_loopback_port();
    // The second '@' makes the node unreadable and has its own status. No message comes with it,
    // nor with the control character in the next call.
    EXPECT_EQ(dstx2_failure_remote_set("vs1/None:pw@host@other", 1000, "x", &m_.text), 193050919u);
    EXPECT_EQ(m_.text, nullptr);
    EXPECT_EQ(dstx2_failure_remote_reset("vs1/None:secret\x01@host", 1000, &m_.text), 142949813u);
    EXPECT_EQ(m_.text, nullptr);
    // This refusal does set a message, under the name of an internal function and with a line
    // break at its end.
    EXPECT_EQ(dstx2_failure_remote_set("vs1:secret@127.0.0.1", 1000, "x", &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_failure_remote_internal() failed: Invalid security method.\n");
    // The flag word position is not checked: there is none.
    const std::string refusing = "vs1/None:secret@127.0.0.1:" + std::to_string(closed);
    // The node is well formed, so the call gets as far as connecting and gives the same status as
    // dstx2_connect on a closed port. The message must still not contain the password.
    EXPECT_EQ(dstx2_failure_remote_reset(refusing.c_str(), 1000, &m_.text), 8107160u);
    EXPECT_EQ(m_.take().find("secret"), std::string::npos);
}

TEST_F(Dstx2Handle, ThreadsShareTheHandleTable) {
    std::vector<std::thread> threads;
    // Atomic because all the threads count into it; they record no test failures themselves, and
    // the total is checked after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&failures] {
            // Eight threads with 25 rounds each create and destroy 200 handles, adding to the
            // table and removing from it while others look theirs up.
            for (int i = 0; i < 25; ++i) {
                dstx_handle *handle = nullptr;
                int32_t value = -1;
                // The conditions stop at the first unexpected answer, so a round counts once at
                // most. The close is expected to answer 60833540, its normal reply for a
                // disconnected handle. A round that stops before the destroy leaves its handle
                // behind, which TearDown reports as well.
                if (dstx2_handle_create_remote("127.0.0.1", 1062, 0, DSTX2_SECURITY_NONE, "vs1", "pw", 0, &handle,
                                               nullptr) != 0 ||
                    dstx2_handle_get_state(handle, &value, 0, nullptr) != 0 || value != DSTX_HANDLE_DISCONNECTED ||
                    dstx2_handle_is_valid(handle, 0, nullptr) != 0 || dstx2_close(handle, 0, nullptr) != 60833540u ||
                    dstx2_handle_destroy(handle, 0, nullptr) != 0)
                    ++failures;
            }
        });
    // The threads refer to the local counter, so they must have ended before it is read and goes
    // out of scope.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace dstx2_handle_test
