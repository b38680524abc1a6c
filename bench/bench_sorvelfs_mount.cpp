// The daemon through a real mount: a storage server and the appliance emulator brought up by
// their launcher on a loopback address, sorvelfs mounted on a temporary directory. Name
// operations per second, and sequential write and read rates through the mount against the
// same copy to a plain local directory (reads from a fresh open). Needs /dev/fuse and the
// right to mount; file contents need the storage interface's store and retrieve exports.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kIoBytes = 1u << 20;

fs::path build_dir() {
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    while (dir != dir.root_path() && !fs::exists(dir / "CMakeCache.txt")) dir = dir.parent_path();
    return dir;
}

fs::path source_dir(const fs::path &build) {
    std::ifstream cache(build / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

bool mounted_at(const std::string &dir) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (target == dir) return true;
    }
    return false;
}

// Runs a shell command; its status matters only where it is checked.
int shell(const std::string &command) { return std::system(command.c_str()); }

// The mounted daemon with its services, for the whole program.
struct Mount {
    std::string work, services, mnt, local, launcher, error;
    pid_t daemon = -1;

    bool start() {
        char tmpl[] = "/tmp/sorvel-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return fail("mkdtemp");
        work = tmpl;
        services = work + "/services";
        mnt = work + "/mnt";
        local = work + "/local";
        fs::create_directories(mnt);
        fs::create_directories(local);
        const fs::path build = build_dir();
        launcher = (source_dir(build) / "tools/appliance/sorvel-appliance-launch.sh").string();
        const std::string cmd = "'" + launcher + "' start 127.0.78.1 '" + services + "' --storage-server '" +
                                (build / "tools/storage_server/storage_server").string() + "' --appliance '" +
                                (build / "tools/appliance/sorvel-appliance").string() + "' >/dev/null 2>&1";
        if (shell(cmd) != 0) return fail("the launcher could not start the services");
        std::string password;
        std::getline(std::ifstream(services + "/password"), password);
        std::ofstream(services + "/sorvelfs.creds", std::ios::app) << "storage_password=" << password << "\n";
        const std::string program = (build / "app/sorvelfs/sorvelfs").string();
        daemon = fork();
        if (daemon == 0) {
            setenv("XDG_DATA_HOME", work.c_str(), 1);
            setenv("XDG_CONFIG_HOME", work.c_str(), 1);
            const std::string creds = "credentials=" + services + "/sorvelfs.creds";
            execl(program.c_str(), "sorvelfs", "-f", "-o", creds.c_str(), mnt.c_str(), nullptr);
            _exit(127);
        }
        for (int tenths = 0; tenths < 300 && !mounted_at(mnt); tenths++) {
            if (waitpid(daemon, nullptr, WNOHANG) == daemon) {
                daemon = -1;
                return fail("sorvelfs ended before mounting");
            }
            usleep(100000);
        }
        return mounted_at(mnt) || fail("sorvelfs did not mount");
    }
    bool fail(const std::string &why) {
        error = why;
        return false;
    }
    ~Mount() {
        if (!mnt.empty() && mounted_at(mnt)) shell("fusermount -u '" + mnt + "'");
        if (daemon > 0) waitpid(daemon, nullptr, 0);
        if (!services.empty() && fs::exists(services))
            shell("'" + launcher + "' stop '" + services + "' >/dev/null 2>&1");
        if (!work.empty()) fs::remove_all(work);
    }
};

Mount *g_mount = nullptr;

void BM_MkdirStatRmdir(benchmark::State &state) {
    const std::string path = g_mount->mnt + "/d";
    struct stat st {};
    for (auto _ : state) {
        if (mkdir(path.c_str(), 0755) != 0 || stat(path.c_str(), &st) != 0 || rmdir(path.c_str()) != 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CreateStatUnlink(benchmark::State &state) {
    const std::string path = g_mount->mnt + "/f";
    struct stat st {};
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || close(fd) != 0 || stat(path.c_str(), &st) != 0 || unlink(path.c_str()) != 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Writes kFileBytes sequentially into the directory given by the argument (0 local, 1 the
// mount), closing the file so that the bytes are stored.
void BM_SequentialWrite(benchmark::State &state) {
    const std::string path = (state.range(0) != 0 ? g_mount->mnt : g_mount->local) + "/seq";
    std::vector<char> block(kIoBytes);
    for (size_t i = 0; i < block.size(); i++) block[i] = char(i * 131 + (i >> 12));
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < kFileBytes; done += block.size()) {
            block[0] = char(done >> 20);  // no two blocks alike
            ok = write(fd, block.data(), block.size()) == ssize_t(block.size());
        }
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

void BM_SequentialRead(benchmark::State &state) {
    const std::string path = (state.range(0) != 0 ? g_mount->mnt : g_mount->local) + "/seq";
    std::vector<char> block(kIoBytes);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);  // a fresh open every round
        size_t total = 0;
        ssize_t n = 0;
        while (fd >= 0 && (n = read(fd, block.data(), block.size())) > 0) total += size_t(n);
        if (fd >= 0) close(fd);
        if (fd < 0 || n < 0 || total != kFileBytes) {
            state.SkipWithError(fd < 0 || n < 0 ? std::strerror(errno) : "short file: run the write benchmark first");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

BENCHMARK(BM_MkdirStatRmdir)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateStatUnlink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SequentialWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Mount mount;
    if (!mount.start()) {
        std::fprintf(stderr, "bench_sorvelfs_mount: %s\n", mount.error.c_str());
        return 1;
    }
    g_mount = &mount;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
