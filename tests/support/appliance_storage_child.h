// The appliance's storage server for tests and benchmarks: the storage_server program as a
// child process listening on port 1062 of one loopback address, with the appliance's two
// virtual servers ("ost", SHA256-AES256, and "ost-no-encrypt", SHA-None) under a password of
// the caller's, over stores it creates in a directory of the caller's. No GoogleTest here.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tl_test {

inline constexpr int kApplianceStoragePort = 1062;

// The program in the build tree this program belongs to (the folder of CMakeCache.txt).
inline std::string appliance_storage_server_path() {
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    while (dir != dir.root_path() && !std::filesystem::exists(dir / "CMakeCache.txt")) dir = dir.parent_path();
    return (dir / "tools/storage_server/storage_server").string();
}

// 32 hexadecimal digits from the kernel's generator: a storage password of one run.
inline std::string run_storage_password() {
    std::random_device random;
    std::string text;
    char digits[9];
    for (int i = 0; i < 4; i++) {
        std::snprintf(digits, sizeof digits, "%08x", unsigned(random()));
        text += digits;
    }
    return text;
}

// One instance, SIGKILLed and reaped at destruction when still running.
class ApplianceStorageServer {
 public:
    // Writes `dir`/server.cfg (owner-only: it holds the password) and starts the program.
    ApplianceStorageServer(const std::string &program, const std::string &addr, const std::string &dir,
                           const std::string &password)
        : program_(program), config_(dir + "/server.cfg") {
        std::filesystem::create_directories(dir);
        {
            std::ofstream out(config_);
            std::filesystem::permissions(config_, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
            out << "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
                   "Arguments None\nListenIP " << addr << "\nServerIP *\nClientIP *\nPort "
                << kApplianceStoragePort << "\nMemoryLimit None\nServerDir " << dir << "/\nLogFile None\n"
                << "PIDFile " << dir << "/storage_server.pid\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
                << "NeedsSuper No\nAdminEmail root@localhost\nHardTerminationTimeout 10\n"
                << "LogStreamSeverity Silence\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
                << "Enabled Yes\nServerIP *\nClientIP *\nSecurity None\nCompression None\nSQRootDir " << dir
                << "/store/\nUser *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail root@localhost\n"
                << "FileWriteRoot " << dir << "/files/\nDomain None\nDomainAlias None\n"
                << "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID ost\nDesc Encrypted\n"
                << "Security SHA256-AES256:" << password << "\nSQRootDir " << dir << "/store-ost/\n"
                << "-----(EndVirtualServer)-----\n-----(BeginVirtualServer)-----\nID ost-no-encrypt\n"
                << "Desc Unencrypted\nSecurity SHA-None:" << password << "\nSQRootDir " << dir
                << "/store-ost-no-encrypt/\n-----(EndVirtualServer)-----\n=====(EndStrathomServerConfigV1)=====\n";
        }
        start();
    }
    ~ApplianceStorageServer() { kill(); }
    ApplianceStorageServer(const ApplianceStorageServer &) = delete;
    ApplianceStorageServer &operator=(const ApplianceStorageServer &) = delete;

    // Starts the program (again) over the same stores: --create makes only stores that are
    // missing. Waits for its listening line; listening() tells whether it came.
    void start() {
        kill();
        listening_ = false;
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            execl(program_.c_str(), program_.c_str(), "-c", config_.c_str(), "--create", static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        FILE *lines = fdopen(out[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, lines) != nullptr)
            if (std::strncmp(line, "Listening on ", 13) == 0) {
                listening_ = true;
                break;
            }
        std::fclose(lines);  // nothing is printed after the listening line
    }
    bool listening() const { return listening_; }
    // SIGKILL, then reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

 private:
    std::string program_, config_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace tl_test
