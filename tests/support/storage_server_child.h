// The storage_server program as child processes of a test or benchmark: its
// configuration text, starting it on a port of the system's choice (read from its
// "Listening on" line), running it to completion (--stop), waiting for or killing
// what was started, and one QNP4 store into it. No GoogleTest here.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_qnp.h"
#include "handle/sq_handle.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_client.h"
#include "trans/sq_trans_transaction.h"

struct log_t;
struct sq_credential_t;

namespace tl_test {

// The program beside the test binary's folder.
inline std::string storage_server_path() {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "tools/storage_server/storage_server").string();
}

// Writes "server.cfg" in `base` for one virtual server "a" with `security`, its store
// in `store` (default: `base`/store/); returns the file's path.
inline std::string write_storage_server_config(const std::string &base, const std::string &security,
                                               std::string store = "") {
    std::filesystem::create_directories(base);
    if (store.empty())
        store = base + "/store/";
    std::ofstream(base + "/server.cfg")
        << "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP 127.0.0.1\nServerIP *\nClientIP *\nPort 0\nMemoryLimit None\n"
           "ServerDir " << base << "/\nLogFile None\nPIDFile " << base << "/server.pid\nUser *\nGroup *\n"
           "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\nHardTerminationTimeout 10\n"
           "LogStreamSeverity Silence\n-----(EndMasterServer)-----\n"
           "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\nSecurity None\n"
           "Compression None\nSQRootDir " << store << "\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
           "AdminEmail a@b\nFileWriteRoot " << base << "/files/\nDomain None\nDomainAlias None\n"
           "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID a\nDesc Server a\nSecurity "
        << security << "\n-----(EndVirtualServer)-----\n=====(EndStrathomServerConfigV1)=====\n";
    return base + "/server.cfg";
}

// Instances started by one test; whatever still runs is killed at destruction.
class StorageServerChildren {
public:
    struct Instance {
        pid_t pid = -1;
        uint16_t port = 0;
    };

    StorageServerChildren() : program_(storage_server_path()) {}
    ~StorageServerChildren() { stop_all(); }
    // Kills and reaps every instance still running.
    void stop_all() {
        for (Instance &instance : running_)
            if (instance.pid > 0) {
                kill(instance.pid, SIGKILL);
                waitpid(instance.pid, nullptr, 0);
                instance.pid = -1;
            }
    }
    StorageServerChildren(const StorageServerChildren &) = delete;
    StorageServerChildren &operator=(const StorageServerChildren &) = delete;

    bool available() const { return std::filesystem::exists(program_); }
    const std::string &program() const { return program_; }

    // Runs the program with `arguments` to completion; its exit status.
    int run(const std::vector<std::string> &arguments) {
        const pid_t pid = spawn(arguments, nullptr);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Starts a serving instance and reads its port (0 when it never listened). A store
    // it creates takes the settings file `settings` when one is named.
    Instance start(const std::string &config, bool create = false, const std::string &settings = "") {
        std::vector<std::string> arguments{"-c", config};
        if (create)
            arguments.emplace_back("--create");
        if (create && !settings.empty()) {
            arguments.emplace_back("--settings");
            arguments.emplace_back(settings);
        }
        int out = -1;
        Instance instance;
        instance.pid = spawn(arguments, &out);
        running_.push_back(instance);
        FILE *lines = fdopen(out, "r");
        char line[256];
        while (std::fgets(line, sizeof line, lines) != nullptr) {
            unsigned port = 0;
            if (std::sscanf(line, "Listening on 127.0.0.1 port %u", &port) == 1) {
                instance.port = static_cast<uint16_t>(port);
                break;
            }
        }
        std::fclose(lines);  // nothing is printed after the listening line
        running_.back() = instance;
        return instance;
    }
    // Waits for an instance to exit; its exit status.
    int wait_exit(Instance &instance) {
        int status = 0;
        waitpid(instance.pid, &status, 0);
        for (Instance &kept : running_)
            if (kept.pid == instance.pid)
                kept.pid = -1;
        instance.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t spawn(const std::vector<std::string> &arguments, int *out) {
        int fds[2] = {-1, -1};
        if (out != nullptr && pipe(fds) != 0)
            return -1;
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // A test that aborts takes its servers with it: one left running would
            // hold the test's output open and the runner would wait for its time-out.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(126);
            if (out != nullptr) {
                dup2(fds[1], 1);
                close(fds[0]);
                close(fds[1]);
            }
            std::vector<char *> argv{program_.data()};
            for (const std::string &argument : arguments)
                argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(program_.c_str(), argv.data());
            _exit(127);
        }
        if (out != nullptr) {
            close(fds[1]);
            *out = fds[0];
        }
        return pid;
    }

    std::string program_;
    std::vector<Instance> running_;
};

// Aborts the connection of `client` if it is still up, then destroys the client.
inline void drop_client(sq_client_t *client) {
    if (sq_client_is_connected(client))
        if (errstack_t *dropped = sq_client_abort(client))
            es_destroy(dropped);
    sq_client_destroy(client);
}

// A new client in `*client` (always; the caller drops it) connected to virtual server
// "a" of the instance on `port` over QNP4, the store open and a session started. The
// first failure.
[[nodiscard]] inline errstack_t *connect_session(uint16_t port, const sq_credential_t *credential, log_t *log,
                                                 sq_client_t **client) {
    *client = sq_client_create();
    errstack_t *error = sq_client_connect(*client, "127.0.0.1", port, "a", credential, SQ_QNP_4, 10000, false, false,
                                          log, nullptr);
    if (error == nullptr)
        error = sq_client_open(*client, SQ_OPEN_RECOVER_BACKGROUND);
    if (error == nullptr)
        error = sq_trans_transaction_start_client(sq_client_get_transaction(*client));
    return error;
}

// One QNP4 store of `data` into virtual server "a" of the instance on `port`, in a
// connection and session of its own: the BLOB's tag in `*tag` and the bytes the
// client wrote to the connection meanwhile in `*written`. The first error.
inline errstack_t *qnp4_store_into(uint16_t port, const sq_credential_t *credential, const std::vector<uint8_t> &data,
                                   log_t *log, std::vector<uint8_t> *tag, uint64_t *written) {
    sq_client_t *client = sq_client_create();
    errstack_t *error = sq_client_connect(client, "127.0.0.1", port, "a", credential, SQ_QNP_4, 10000, false, false,
                                          log, nullptr);
    if (error == nullptr)
        error = sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND);
    transact_t *transaction = sq_client_get_transaction(client);
    const uint64_t before = error == nullptr ? cs_get_bytes_written(transact_get_connection(transaction)) : 0;
    if (error == nullptr)
        error = sq_trans_transaction_start_client(transaction);
    sq_qnp4_client_t *stream = nullptr;
    if (error == nullptr)
        error = sq_qnp4_client_open(client, 1, false, false, false, 0, log, SQ_QNP4_CLIENT_BUFFER_CAPACITY, &stream);
    constexpr size_t STEP = 4u << 20;
    for (size_t at = 0; error == nullptr && at < data.size(); at += STEP) {
        const size_t n = std::min(STEP, data.size() - at);
        error = sq_qnp4_client_write(stream, data.data() + at, n,
                                     at + n == data.size() ? SQ_QNP4_WRITE_FINISH : SQ_QNP4_WRITE_DATA);
    }
    if (error == nullptr) {
        tag->resize(stream->tag_width);
        sq_qnp4_client_get_tag(stream, tag->data());
        error = transact_end(transaction);
    }
    if (error == nullptr)
        error = transact_wait_end(transaction);
    if (error == nullptr)
        error = transact_finish(transaction);
    if (stream != nullptr) {
        if (sq_qnp4_client_is_active(stream))
            stream->state = SQ_QNP4_CLIENT_FAILED;
        sq_qnp4_client_destroy(stream);
    }
    if (error == nullptr)
        error = sq_trans_transaction_finish_client(transaction);
    if (error == nullptr)
        *written = cs_get_bytes_written(transact_get_connection(transaction)) - before;
    if (error == nullptr)
        error = sq_client_close_store(client);
    if (error == nullptr)
        error = sq_client_close(client);
    drop_client(client);
    return error;
}

}  // namespace tl_test
