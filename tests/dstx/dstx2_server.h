// Test helper: the storage_server program as a child process on loopback, on a port of
// the system's choice (read from its "Listening on" line), over stores it creates in
// a directory of the test. Virtual servers, each with a store of its own (making a
// store is most of the start-up time): "secure" (SHA256-AES256 with `kPassword`), and
// on request "plain" (None) and "tls" (TLS-SHA256-AES256). Handles and sessions of
// the interface on them.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dstx2.h"
#include "dstx2_message.h"

namespace dstx_test {

inline constexpr const char *kPassword = "correct-horse-7";

// Polls `ready` every 20 ms until it holds or `limit` has passed: the result of the
// last look. The limit is for a machine that is slow or loaded, never the expected
// time: a test waits for the event it checks, not for a guess of how long it takes.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// The node string of virtual server "secure" on loopback `port` with `password`.
inline std::string secure_node(int32_t port, const std::string &password = kPassword) {
    return "secure/SHA256-AES256:" + password + "@127.0.0.1:" + std::to_string(port);
}

// A remote handle on virtual server "secure" on loopback `port` with `password`: the
// status of dstx2_handle_create_remote, its message in `*text` when `text` is given.
inline uint32_t create_secure_handle(int32_t port, dstx_handle **handle, char **text = nullptr,
                                     const char *password = kPassword) {
    return dstx2_handle_create_remote("127.0.0.1", port, 0, DSTX2_SECURITY_SHA256_AES256, "secure", password, 0,
                                      handle, text);
}

// The build tree's storage_server beside the test program's folder.
inline std::string storage_server_path() {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "tools/storage_server/storage_server").string();
}

// Runs `command` in `dir` with its output in "openssl.log"; fails the test otherwise.
inline void run_in(const std::string &dir, const std::string &command) {
    const std::string quiet = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
    ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

// A CA and, signed by it, "server.pem"/"server.key" for localhost and 127.0.0.1 and
// "client.pem"/"client.key", all made by `openssl req` in `dir` (P-256 keys: quick to make).
inline void make_certificates(const std::string &dir) {
    run_in(dir, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca");
    for (const char *name : {"server", "client"}) {
        const std::string n = name;
        std::ofstream(dir + "/" + n + ".ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        run_in(dir, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n);
        run_in(dir, "openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + n +
                        ".pem -days 2 -extfile " + n + ".ext");
    }
}

// A handle on virtual server `server` of the storage server at `host`:`port` ("secure"
// with `kPassword`, any other without security), connected, the store opened with
// `open_flags` and a session started in it. A step that fails is a fatal failure
// with the interface's message; what was made is in `*handle` and `*session`.
inline void open_remote_session(message_t &m, int32_t port, const char *server, dstx_handle **handle,
                                dstx_session **session, uint64_t open_flags = DSTX2_FLAG_FOREGROUND,
                                const char *host = "127.0.0.1") {
    const bool secure = std::string(server) == "secure";
    ASSERT_EQ(dstx2_handle_create_remote(host, port, 0, secure ? DSTX2_SECURITY_SHA256_AES256 : DSTX2_SECURITY_NONE,
                                         server, secure ? kPassword : nullptr, 0, handle, m.out()),
              0u)
        << m.str();
    ASSERT_EQ(dstx2_connect(*handle, 0, m.out()), 0u) << m.str();
    ASSERT_EQ(dstx2_open(*handle, open_flags, m.out()), 0u) << m.str();
    ASSERT_EQ(dstx2_session_create(*handle, 0, session, m.out()), 0u) << m.str();
    ASSERT_EQ(dstx2_session_start(*session, 0, m.out()), 0u) << m.str();
}

// Stores `data` as one BLOB through a new store context of `session` with `flags`, every
// call expected to succeed: its tag (the length byte, then `width` bytes), and in
// `*unique`, when given, the unique bytes the store added.
inline std::vector<uint8_t> store_whole_blob(message_t &m, dstx_session *session, int32_t width, uint64_t flags,
                                             const std::vector<uint8_t> &data, uint64_t *unique = nullptr) {
    dstx_store *store = nullptr;
    EXPECT_EQ(dstx2_store_create(session, 0, &store, m.out()), 0u) << m.str();
    EXPECT_EQ(dstx2_store_start(store, flags, m.out()), 0u) << m.str();
    dstx_buffer *buffer = nullptr;
    EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()), data.size(), 0, nullptr), 0u);
    EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, m.out()), 0u) << m.str();
    EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
    std::vector<uint8_t> tag(1 + static_cast<size_t>(width));
    tag[0] = static_cast<uint8_t>(width);
    EXPECT_EQ(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), m.out()), 0u) << m.str();
    EXPECT_EQ(dstx2_store_finish(store, 0, m.out()), 0u) << m.str();
    if (unique != nullptr) {
        dstx2_operation_statistics statistics{};
        EXPECT_EQ(dstx2_store_get_operation_statistics(store, 0, &statistics, m.out()), 0u) << m.str();
        *unique = statistics.unique_bytes;
    }
    EXPECT_EQ(dstx2_store_destroy(store, 0, m.out()), 0u) << m.str();
    return tag;
}

// Ends what open_remote_session made, whatever the server still answers: the session
// is finished (expected to succeed only with `check_finish`) and destroyed, the handle
// disconnected and destroyed, and both pointers cleared.
inline void close_remote_session(message_t &m, dstx_handle **handle, dstx_session **session,
                                 bool check_finish = false) {
    if (*session != nullptr) {
        const uint32_t finished = dstx2_session_finish(*session, 0, m.out());
        if (check_finish) {
            EXPECT_EQ(finished, 0u) << m.str();
        }
        EXPECT_EQ(dstx2_session_destroy(*session, 0, m.out()), 0u) << m.str();
        *session = nullptr;
    }
    if (*handle != nullptr) {
        (void)dstx2_disconnect(*handle, 0, nullptr);
        EXPECT_EQ(dstx2_handle_destroy(*handle, 0, m.out()), 0u) << m.str();
        *handle = nullptr;
    }
}

// Virtual servers beside "secure"; kWithLogFile: the server logs to "master.log" in its directory;
// kWithOpenConfig: "server.cfg" keeps the mode the umask gives it (else owner-only: it
// holds the password, and the server warns of one others can read); kWithLongStopDeadline:
// a soft stop gives each client 120 s (HardTerminationTimeout) instead of 10 s, so that a
// stop that waited for that deadline stands out from a slow one.
enum : unsigned { kWithPlain = 1, kWithTls = 2, kWithLogFile = 4, kWithOpenConfig = 8, kWithLongStopDeadline = 16 };

class StorageServer {
public:
    // Serves from `dir` (which must exist) on the loopback address `listen`; `max_clients`
    // 0 keeps the default limit. kWithTls adds "tls" over the certificates of
    // `make_certificates(dir)`. Stores the server creates take `store_settings` ("name
    // value" lines; empty: the defaults).
    explicit StorageServer(const std::string &dir, unsigned with = 0, unsigned max_clients = 0,
                           const std::string &listen = "127.0.0.1", const std::string &store_settings = "")
        : dir_(dir) {
        if (!store_settings.empty())
            std::ofstream(dir + "/store.settings") << "=====(BeginStrathomSettingsV2)=====\n"
                                                   << store_settings << "\n=====(EndStrathomSettingsV2)=====\n";
        std::ofstream config(dir + "/server.cfg");
        config << "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
                  "Arguments None\nListenIP "
               << listen << "\nServerIP *\nClientIP *\nPort 0\nMemoryLimit None\n"
                  "ServerDir "
               << dir << "/\nLogFile " << ((with & kWithLogFile) != 0 ? dir + "/master.log" : std::string("None"))
               << "\nPIDFile " << dir << "/server.pid\nUser *\nGroup *\n";
        if (max_clients != 0) config << "MaxClients " << max_clients << "\n";
        config << "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\nHardTerminationTimeout "
               << ((with & kWithLongStopDeadline) != 0 ? 120 : 10)
               << "\nLogStreamSeverity Silence\n-----(EndMasterServer)-----\n"
                  "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\nSecurity None\n"
                  "Compression None\nSQRootDir "
               << dir << "/store/\nUser *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot " << dir
               << "/files/\nDomain None\nDomainAlias None\n-----(EndDefaultSettings)-----\n";
        add_server(config, "secure", std::string("SHA256-AES256:") + kPassword);
        if ((with & kWithPlain) != 0) add_server(config, "plain", "None");
        if ((with & kWithTls) != 0)
            add_server(config, "tls",
                       "TLS-SHA256-AES256:" + dir + "/ca.pem:" + dir + "/server.pem:" + dir + "/server.key");
        config << "=====(EndStrathomServerConfigV1)=====\n";
        config.close();
        if ((with & kWithOpenConfig) == 0)
            std::filesystem::permissions(dir + "/server.cfg",
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        start();
    }
    ~StorageServer() { kill_now(); }
    StorageServer(const StorageServer &) = delete;
    StorageServer &operator=(const StorageServer &) = delete;

    int32_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // SIGKILL and reap: the server vanishes without a word to its clients.
    void kill_now() { end_with(SIGKILL); }
    // A soft termination, waited for: the stores are closed cleanly.
    void stop() { end_with(SIGINT); }
    // SIGSTOP, returning once the server has stopped: the signal lands after kill()
    // returns, and until then the server may still answer. False if it did not stop.
    bool pause() {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
        return wait_until([this] {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t name_end = line.rfind(')');  // the state follows the program name
            return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T';
        });
    }
    // Bytes that reached the server's connections and that it has not read yet: while
    // it is paused, whatever a peer sends it piles up there, so a test sees that a
    // request was sent.
    uint64_t unread_input() const {
        uint64_t unread = 0;
        for_each_connection([&unread](const std::string &, uint64_t queued) { unread += queued; });
        return unread;
    }
    // The server's connections that it has not closed yet (those its peer closed
    // included).
    size_t open_connections() const {
        size_t open = 0;
        for_each_connection([&open](const std::string &state, uint64_t) {
            open += state == "01" || state == "08" ? 1 : 0;  // established, or closed by the peer only
        });
        return open;
    }
    // Serves the same stores again after stop() or kill_now(), on a new port.
    void restart() {
        ASSERT_LE(pid_, 0) << "the server is still running";
        port_ = 0;
        start();
    }

private:
    // Calls `visit(state, unread bytes)` for each socket of the server's connections (on
    // its port, not listening), as /proc/net/tcp shows them.
    template <typename Visit>
    void for_each_connection(Visit visit) const {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const size_t colon = local.find(':'), queue_colon = queues.find(':');
            if (colon == std::string::npos || queue_colon == std::string::npos || state == "0A") continue;  // listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(port_)) continue;
            visit(state, std::stoull(queues.substr(queue_colon + 1), nullptr, 16));
        }
    }
    // A server a test left stopped (SIGSTOP, a tracer) is continued first; one that
    // has not ended a minute later fails the test and is killed, never waited for
    // without end.
    void end_with(int signal) {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        kill(pid_, SIGCONT);
        if (!wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) != 0; })) {
            ADD_FAILURE() << "the storage server did not end within a minute of signal " << signal;
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    void add_server(std::ofstream &config, const std::string &id, const std::string &security) {
        config << "-----(BeginVirtualServer)-----\nID " << id << "\nDesc Server " << id << "\nSecurity " << security
               << "\nSQRootDir " << dir_ << "/store-" << id << "/\n-----(EndVirtualServer)-----\n";
    }
    void start() {
        const std::string program = storage_server_path();
        ASSERT_TRUE(std::filesystem::exists(program)) << program;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string config = dir_ + "/server.cfg";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test process that dies without its destructors (a signal) takes the
            // server with it: an orphan would hold the test runner's output pipe open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const std::string settings = dir_ + "/store.settings";
            if (std::filesystem::exists(settings))
                execl(program.c_str(), program.c_str(), "-c", config.c_str(), "--create", "--settings",
                      settings.c_str(), static_cast<char *>(nullptr));
            else
                execl(program.c_str(), program.c_str(), "-c", config.c_str(), "--create",
                      static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        FILE *lines = fdopen(fds[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, lines) != nullptr) {
            unsigned port = 0;
            if (std::sscanf(line, "Listening on %*s port %u", &port) == 1) {
                port_ = static_cast<int32_t>(port);
                break;
            }
        }
        std::fclose(lines);  // nothing is printed after the listening line
        ASSERT_NE(port_, 0) << "storage_server did not start";
    }

    std::string dir_;
    pid_t pid_ = -1;
    int32_t port_ = 0;
};

}  // namespace dstx_test
