// Connect-to-ready through the client connection against the TCP server frame on
// loopback, in process: each iteration runs the whole connect sequence (greeting,
// Hello, SelectServer, Authenticate, SelectCompression, SelectDifference) and "End".
//   none           security method "None";
//   sha256_aes256  the password exchange and an enciphered link;
//   tls            TLS with certificates made by `openssl req` at the first run;
//   baseline       a bare TCP connect and close to the same frame (no handshake).
// Items per second are connections per second; the time per iteration is the
// connect-to-ready latency (plus the End).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/support/dispatch_server.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "bench_support.h"
#include "engine/sq_client.h"
#include "engine/sq_config.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "log/log.h"
#include "net/tl_secure_socket.h"
#include "net/tl_socket.h"
#include "text/linemac.h"
#include "threads/tl_thread.h"

namespace {

// The work sits in the initialiser of a function-local static, so it runs once per process,
// however often the benchmark library calls a benchmark function while it settles on an iteration
// count.
void start_up() {
    [[maybe_unused]] static const bool started = [] {
        es_initialise();
        tl_thread_initialise();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        return true;
    }();
}

// A scratch directory with the certificates: CA, server "localhost", client.
const std::string &certificates() {
    // Built on the first call and kept for the process. The process id keeps two runs apart. An
    // empty string records failure, and since it is kept too, the commands are not tried again.
    static const std::string directory = [] {
        std::string dir = "/tmp/bench_connect_" + std::to_string(getpid());
        // The commands are chained with &&, so the first one to fail ends the chain with a
        // non-zero status. -nodes writes the keys without a passphrase, so openssl never stops to
        // ask for one.
        std::string script = "mkdir -p " + dir + " && cd " + dir +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                             "-subj /CN=ca";
        for (const char *name : {"localhost", "client"})
            script += std::string(" && printf 'subjectAltName=DNS:") + name + ",IP:127.0.0.1\\n' >" + name +
                      ".ext && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                      ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
                      ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name + ".pem -days 2 -extfile " +
                      name + ".ext";
        // The parentheses make one redirection cover the whole chain; without them only the last
        // command would be silenced.
        if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
            return std::string();
        return dir;
    }();
    return directory;
}

// Joins CA, certificate and key with colons: "client" gives
// dir/ca.pem:dir/client.pem:dir/client.key. The first call may run openssl. Callers check
// certificates() for an empty result first, because the paths built here would not show the
// failure.
std::string certificate_string(const std::string &name) {
    const std::string &dir = certificates();
    return dir + "/ca.pem:" + dir + "/" + name + ".pem:" + dir + "/" + name + ".key";
}

// Only the Security line of the virtual server varies. Its ID "a" is the name run_connects passes
// when it connects. The clients take the port from server->port(), not from the Port line.
std::string config_text(const std::string &security) {
    return "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
           "LogFile /tmp/m.log\nPIDFile /tmp/m.pid\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
           "AdminEmail admin@example.com\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
           "Enabled Yes\nServerIP *\nClientIP *\nSecurity None\nCompression None\nSQRootDir /store/\nUser *\n"
           "Group *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\nDomain None\nDomainAlias None\n"
           "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID a\nDesc A\nSecurity " +
           security + "\n-----(EndVirtualServer)-----\n=====(EndStrathomServerConfigV1)=====\n";
}

// The server, its configuration and a client credential for one method.
struct Setup {
    // The pointers start as null so that the destructor can tell what was made when make() stops
    // half-way.
    log_t *log = nullptr;
    linemac_t *macros = nullptr;
    sq_config *config = nullptr;
    sq_credential_t *credential = nullptr;
    std::unique_ptr<tl_test::DispatchServer> server;

    bool make(const std::string &security, const char *method, const std::string &text) {
        log = log_create(nullptr, nullptr, nullptr);
        macros = lm_create();
        const std::string path = "/tmp/bench_connect_" + std::to_string(getpid()) + ".cfg";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the loader opens the file.
        std::ofstream(path) << config_text(security);
        errstack_t *error = sq_config_load(path.c_str(), macros, &config);
        // Removed before the error is looked at, so the file goes away on a failed load too.
        std::remove(path.c_str());
        if (error == nullptr)
            error = sq_credential_create(method, text.c_str(), &credential);
        if (error != nullptr) {
            es_destroy(error);
            return false;
        }
        // The server is given the configuration and the log, so it can only be made once both
        // exist.
        server = std::make_unique<tl_test::DispatchServer>(config, log);
        server->start();
        return server->port() != 0;
    }
    // Tears down in the reverse of the order in make(): the server goes first because it was
    // handed config and log, and the log goes last.
    ~Setup() {
        server.reset();
        if (credential != nullptr)
            sq_credential_destroy(credential);
        if (config != nullptr)
            sq_config_destroy(config);
        if (macros != nullptr)
            lm_destroy(macros);
        if (log != nullptr)
            log_destroy(log);
    }
};

// Everything up to the loop is set-up outside the timing. The security text configures the server,
// while method and text make the client's credential, so the two sides must agree. One client
// object serves all iterations.
void run_connects(benchmark::State &state, const std::string &security, const char *method,
                  const std::string &text) {
    start_up();
    Setup setup;
    if (!setup.make(security, method, text)) {
        state.SkipWithError("set-up failed");
        return;
    }
    sq_client_t *client = sq_client_create();
    for (auto _ : state) {
        errstack_t *error = sq_client_connect(client, "127.0.0.1", setup.server->port(), "a", setup.credential,
                                              SQ_QNP_4, 5000, false, false, nullptr, nullptr);
        // The close, which sends the End, runs only after a successful connect, and one check
        // below handles a failure of either.
        if (error == nullptr)
            error = sq_client_close(client);
        if (error != nullptr) {
            es_destroy(error);
            state.SkipWithError("connect failed");
            // Leaves by break rather than return, so that the client is still destroyed below,
            // before setup takes the server down.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    sq_client_destroy(client);
}

void BM_connect_none(benchmark::State &state) { run_connects(state, "None", "", ""); }
// The password appears twice, once in the server's setting after the colon and once as the
// client's credential; change both together.
void BM_connect_sha256_aes256(benchmark::State &state) {
    run_connects(state, "SHA256-AES256:bench-password-7", "SHA256-AES256", "bench-password-7");
}
void BM_connect_tls(benchmark::State &state) {
    if (certificates().empty()) {
        state.SkipWithError("no certificates");
        return;
    }
    // Both certificates are signed by the same CA, and each side's string names that CA file
    // first.
    run_connects(state, "TLS-SHA256-AES256:" + certificate_string("localhost"), "TLS-SHA256-AES256",
                 certificate_string("client"));
}

// A TCP connect and close to the same frame: what the handshake adds is the rest.
void BM_connect_baseline(benchmark::State &state) {
    start_up();
    Setup setup;
    if (!setup.make("None", "", "")) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        tl_socket_t *socket = nullptr;
        if (errstack_t *error =
                tl_socket_connect("127.0.0.1", setup.server->port(), 5000, TL_SOCKET_NODELAY, nullptr, &socket)) {
            es_destroy(error);
            state.SkipWithError("connect failed");
            break;
        }
        // A TCP connect can complete in the listen queue before the server accepts. Waiting for
        // one byte keeps the iteration open until the server has really taken the connection.
        char byte = 0;
        (void)tl_socket_recv(socket, &byte, 1);  // the first byte of the greeting
        tl_socket_close(socket);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Real time is used because a connect is mostly waiting on the other end, which the CPU time of
// this thread would miss.
BENCHMARK(BM_connect_baseline)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_connect_none)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_connect_sha256_aes256)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_connect_tls)->UseRealTime()->MinTime(1.0);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
