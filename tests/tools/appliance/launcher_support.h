// Test support for the appliance launcher script: the build and source trees a test
// program finds it in, a shell command's exit status and output, and the start and
// stop verbs over a services directory, with the services the launch recorded. The
// launched services outlive the script: a test adopts them (adopt_services) so that it
// can reap them.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace appliance_test {

// The build tree this test program belongs to (the folder of CMakeCache.txt).
inline std::filesystem::path build_dir() {
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    while (dir != dir.root_path() && !std::filesystem::exists(dir / "CMakeCache.txt")) dir = dir.parent_path();
    return dir;
}

// The source tree the build tree was configured from.
inline std::filesystem::path source_dir(const std::filesystem::path &build) {
    std::ifstream cache(build / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True while a file system is mounted at `dir` (an absolute path, as the kernel lists it).
inline bool mounted_at(const std::string &dir) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (target == dir) return true;
    }
    return false;
}

// Exit status of the shell command `command` (-1 when it did not exit); its output,
// standard error included, in `*out`.
inline int run(const std::string &command, std::string *out) {
    out->clear();
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out->append(chunk, n);
    const int raw = pclose(pipe);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The launcher of this source tree, starting the storage server and the appliance
// emulator of this build tree.
class Launcher {
 public:
    Launcher() {
        const std::filesystem::path build = build_dir();
        script_ = (source_dir(build) / "tools/appliance/sorvel-appliance-launch.sh").string();
        storage_server_ = (build / "tools/storage_server/storage_server").string();
        appliance_ = (build / "tools/appliance/sorvel-appliance").string();
    }

    // What a launch needs, for a test to check that all of it is there.
    std::vector<std::string> files() const { return {script_, storage_server_, appliance_}; }
    const std::string &appliance() const { return appliance_; }

    // Brings both services up on loopback address `addr`, their files in `dir`;
    // `options` are more launcher options, each with a space before it. The script's
    // exit status; what it said in `*out`.
    int start(const std::string &addr, const std::string &dir, const std::string &options, std::string *out) const {
        return run("'" + script_ + "' start " + addr + " '" + dir + "' --storage-server '" + storage_server_ +
                       "' --appliance '" + appliance_ + "'" + options,
                   out);
    }
    // Stops what a start recorded in `dir`.
    int stop(const std::string &dir, std::string *out) const { return run("'" + script_ + "' stop '" + dir + "'", out); }

    // Makes this process the one the launched services are handed to when the script
    // ends, so that it can reap them; the result of prctl.
    static int adopt_services() { return prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Collects every adopted child that has ended.
    static void reap() {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // The services a start recorded in `dir`, by name, in the order they started.
    static std::vector<std::pair<std::string, pid_t>> services(const std::string &dir) {
        std::vector<std::pair<std::string, pid_t>> found;
        std::ifstream in(dir + "/pids");
        std::string name;
        pid_t pid = 0;
        while (in >> name >> pid) found.emplace_back(name, pid);
        return found;
    }
    // The process of service `name` recorded in `dir`, 0 when there is none.
    static pid_t service_pid(const std::string &dir, const std::string &name) {
        pid_t found = 0;
        for (const auto &[service, pid] : services(dir))
            if (service == name) found = pid;
        return found;
    }

 private:
    std::string script_;
    std::string storage_server_;
    std::string appliance_;
};

}  // namespace appliance_test
