// The daemon through a real mount: a storage server and the appliance emulator brought up by
// their launcher on a loopback address, sorvelfs mounted on a temporary directory. Name
// operations per second, and sequential write and read rates through the mount against the
// same copy to a plain local directory (reads from a fresh open), beside the rates of the
// storage interface itself against the same storage server in the same run: direct_store
// (dstx2_store_buffer in 16 MiB buffers, one BLOB) and direct_retrieve (the storage server's
// retrieve of that BLOB). Every round writes bytes new to the store, so deduplication does
// not flatter a rate. Random 4 KiB reads of the written file against the local copy's.
// Sequential writes also go to a null file system (this program again, taking every write
// and keeping nothing, mounted with the daemon's options): what FUSE alone lets a mount
// reach on the machine.
// Targets: reads through the mount at least 70% of direct_retrieve, writes at least 60% of
// direct_store, random reads at least a tenth of the local copy's rate. Needs /dev/fuse and
// the right to mount.
#define FUSE_USE_VERSION 26
#include <benchmark/benchmark.h>
#include <fuse.h>
#include <fcntl.h>
#include <signal.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tools/appliance/launcher_support.h"
#include "dstx2.h"

namespace fs = std::filesystem;

namespace {

using appliance_test::build_dir;
using appliance_test::mounted_at;
using appliance_test::source_dir;

constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kIoBytes = 1u << 20;
constexpr size_t kBuffer = 16u << 20;
// The loopback address of the services; BENCH_SORVELFS_ADDR chooses another.
const char *const kAddr = std::getenv("BENCH_SORVELFS_ADDR") != nullptr ? std::getenv("BENCH_SORVELFS_ADDR")
                                                                         : "127.0.78.1";
constexpr int kStoragePort = 1062;
// The virtual server and the flags the daemon's BLOBs use when the appliance asks for no
// encryption (the launcher's emulator does not).
constexpr const char *kVirtualServer = "ost-no-encrypt";
constexpr uint64_t kStoreFlags = DSTX2_FLAG_FILTER_METADATA | 0x200 | DSTX2_FLAG_QNP;

// Bytes no earlier round wrote: a random 1 MiB base, each MiB XORed with a key of its own.
class Bytes {
 public:
    Bytes() : base_(kIoBytes / 8) {
        std::mt19937_64 rng(4711);
        for (uint64_t &word : base_) word = rng();
    }
    uint64_t next_round() { return ++round_ << 32; }
    // kIoBytes bytes of round `round` at the MiB `mib`.
    void fill(uint64_t round, uint64_t mib, char *out) const {
        const uint64_t key = (round | mib) * 0x9E3779B97F4A7C15ull + 1;
        for (size_t i = 0; i < base_.size(); i++) {
            const uint64_t word = base_[i] ^ key;
            std::memcpy(out + 8 * i, &word, 8);
        }
    }

 private:
    std::vector<uint64_t> base_;
    uint64_t round_ = 0;
};

// The null file system: a root directory in which every name is an empty regular file that
// takes any write.
int null_getattr(const char *path, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    const bool root = std::strcmp(path, "/") == 0;
    st->st_mode = root ? S_IFDIR | 0755 : S_IFREG | 0644;
    st->st_nlink = root ? 2 : 1;
    return 0;
}
int null_create(const char *, mode_t, fuse_file_info *) { return 0; }
int null_truncate(const char *, off_t) { return 0; }
int null_write(const char *, const char *, size_t n, off_t, fuse_file_info *) { return int(n); }

int run_null_fs(const char *dir) {
    fuse_operations ops{};  // an open without its operation succeeds
    ops.getattr = null_getattr;
    ops.create = null_create;
    ops.truncate = null_truncate;
    ops.write = null_write;
    char name[] = "bench-null-fs", foreground[] = "-f", option[] = "-obig_writes";
    std::string mountpoint = dir;
    char *args[] = {name, foreground, option, mountpoint.data(), nullptr};
    return fuse_main(4, args, &ops, nullptr);
}

// Runs a shell command; its status matters only where it is checked.
int shell(const std::string &command) { return std::system(command.c_str()); }

// The mounted daemon with its services, for the whole program.
struct Mount {
    std::string work, services, mnt, local, null_mnt, launcher, error, password;
    pid_t daemon = -1;
    pid_t null_fs = -1;
    Bytes bytes;
    // A session of the storage interface on the same storage server, for the direct rates.
    dstx_credential *credential = nullptr;
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    int32_t tag_length = 0;
    dstx_tag *tag = nullptr;  // the BLOB of the last direct store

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
        const std::string cmd = "'" + launcher + "' start " + kAddr + " '" + services + "' --storage-server '" +
                                (build / "tools/storage_server/storage_server").string() + "' --appliance '" +
                                (build / "tools/appliance/sorvel-appliance").string() + "' >/dev/null 2>&1";
        if (shell(cmd) != 0) return fail("the launcher could not start the services");
        std::getline(std::ifstream(services + "/password"), password);
        // Daemon settings to compare ("KEY=value" lines), from the file BENCH_SORVELFS_SETTINGS names.
        if (const char *settings = std::getenv("BENCH_SORVELFS_SETTINGS"); settings != nullptr) {
            fs::create_directories(work + "/kestovafs");
            fs::copy_file(settings, work + "/kestovafs/ZENTAVOPlugin.conf");
        }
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
        if (!mounted_at(mnt)) return fail("sorvelfs did not mount");
        null_mnt = work + "/null";
        fs::create_directories(null_mnt);
        null_fs = fork();
        if (null_fs == 0) {
            execl("/proc/self/exe", "bench_sorvelfs_mount", "--null-fs", null_mnt.c_str(), nullptr);
            _exit(127);
        }
        for (int tenths = 0; tenths < 100 && !mounted_at(null_mnt); tenths++) usleep(100000);
        if (!mounted_at(null_mnt)) {
            kill(null_fs, SIGKILL);  // the wait at the end must not wait for it
            return fail("the null file system did not mount");
        }
        char *message = nullptr;
        const bool ok =
            dstx2_credential_create_password(DSTX2_SECURITY_SHA_NONE, password.c_str(), 0, &credential, &message) == 0 &&
            dstx2_handle_create_remote_with_credential(kAddr, kStoragePort, 0, kVirtualServer, credential, 0, &handle,
                                                       &message) == 0 &&
            dstx2_connect(handle, 0, &message) == 0 && dstx2_open(handle, 0, &message) == 0 &&
            dstx2_get_tag_length(handle, &tag_length, &message) == 0 &&
            dstx2_session_create(handle, 0, &session, &message) == 0 && dstx2_session_start(session, 0, &message) == 0;
        if (!ok) {
            fail(std::string("no storage interface session on the storage server: ") +
                 (message != nullptr ? message : "no message"));
            dstx2_free_error_string(message);
            return false;
        }
        return true;
    }
    bool fail(const std::string &why) {
        error = why;
        return false;
    }
    ~Mount() {
        if (tag != nullptr) dstx2_tag_destroy(tag, nullptr);
        if (session != nullptr) {
            dstx2_session_finish(session, 0, nullptr);
            dstx2_session_destroy(session, 0, nullptr);
        }
        if (handle != nullptr) {
            dstx2_disconnect(handle, 0, nullptr);
            dstx2_handle_destroy(handle, 0, nullptr);
        }
        if (credential != nullptr) dstx2_credential_destroy(credential, 0, nullptr);
        if (!mnt.empty() && mounted_at(mnt)) shell("fusermount -u '" + mnt + "'");
        if (daemon > 0) waitpid(daemon, nullptr, 0);
        if (!null_mnt.empty() && mounted_at(null_mnt)) shell("fusermount -u '" + null_mnt + "'");
        if (null_fs > 0) waitpid(null_fs, nullptr, 0);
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
// mount, 2 the null file system, 3 local with an fdatasync before the close), closing the
// file so that the bytes are stored. A close in the mount returns once the storage server
// has the bytes on disk: 3 is the local rate with that promise, 0 the page cache's.
void BM_SequentialWrite(benchmark::State &state) {
    const int64_t kind = state.range(0);
    const std::string &dir = kind == 2 ? g_mount->null_mnt : kind == 1 ? g_mount->mnt : g_mount->local;
    const std::string path = dir + "/seq";
    std::vector<char> block(kIoBytes);
    for (auto _ : state) {
        const uint64_t round = g_mount->bytes.next_round();
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < kFileBytes; done += block.size()) {
            g_mount->bytes.fill(round, done / kIoBytes, block.data());
            ok = write(fd, block.data(), block.size()) == ssize_t(block.size());
        }
        if (ok && kind == 3) ok = fdatasync(fd) == 0;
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

// 4 KiB reads at random offsets of the file the write benchmark left (0 local, 1 the mount),
// one open for the whole run; the local file's pages are dropped first, so that both read
// from their stores.
void BM_RandomRead(benchmark::State &state) {
    const std::string path = (state.range(0) != 0 ? g_mount->mnt : g_mount->local) + "/seq";
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError(std::strerror(errno));
        return;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::mt19937_64 random(7);
    char block[4096];
    for (auto _ : state) {
        const off_t at = off_t(random() % (kFileBytes / sizeof block) * sizeof block);
        if (pread(fd, block, sizeof block, at) != ssize_t(sizeof block)) {
            state.SkipWithError("short or failed read: run the write benchmark first");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations() * sizeof block));
}

// A fresh open and close of the file the write benchmark left, reading nothing: the fixed
// cost of every read round.
void BM_OpenClose(benchmark::State &state) {
    const std::string path = g_mount->mnt + "/seq";
    char byte = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        const bool ok = fd >= 0 && (state.range(0) == 0 || read(fd, &byte, 1) == 1);
        if (fd >= 0) close(fd);
        if (!ok) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

bool good(uint32_t status, char *message, benchmark::State &state) {
    if (status == 0) return true;
    state.SkipWithError(message != nullptr ? message : "storage interface call failed");
    dstx2_free_error_string(message);
    return false;
}

// kFileBytes of new bytes stored as one BLOB through dstx2_store_buffer; its tag is kept.
void BM_DirectStore(benchmark::State &state) {
    Mount &m = *g_mount;
    std::vector<char> buffer(kBuffer);
    char *message = nullptr;
    for (auto _ : state) {
        const uint64_t round = m.bytes.next_round();
        dstx_store *store = nullptr;
        bool ok = good(dstx2_store_create(m.session, 0, &store, &message), message, state) &&
                  good(dstx2_store_start(store, kStoreFlags, &message), message, state);
        for (size_t at = 0; ok && at < kFileBytes; at += kBuffer) {
            for (size_t mib = 0; mib < kBuffer / kIoBytes; mib++)
                m.bytes.fill(round, (at + mib * kIoBytes) / kIoBytes, buffer.data() + mib * kIoBytes);
            dstx_buffer *memory = nullptr;
            ok = good(dstx2_buffer_create(0, &memory, &message), message, state) &&
                 good(dstx2_buffer_attach_memory(memory, buffer.data(), kBuffer, 0, &message), message, state) &&
                 good(dstx2_store_buffer(store, memory, kBuffer, 0, &message), message, state);
            if (memory != nullptr) dstx2_buffer_destroy(memory, 0, nullptr);
        }
        if (m.tag != nullptr) dstx2_tag_destroy(m.tag, nullptr);
        m.tag = nullptr;
        ok = ok && good(dstx2_tag_create(&m.tag, uint32_t(m.tag_length), &message), message, state) &&
             good(dstx2_store_tag(store, 0, m.tag, &message), message, state);
        if (store != nullptr) {
            ok = good(dstx2_store_finish(store, 0, &message), message, state) && ok;
            dstx2_store_destroy(store, 0, nullptr);
        }
        if (!ok) break;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

// The storage server's retrieve rate: the BLOB of direct_store read back in 16 MiB buffers.
void BM_DirectRetrieve(benchmark::State &state) {
    Mount &m = *g_mount;
    if (m.tag == nullptr) {
        state.SkipWithError("no BLOB stored (direct_store runs first)");
        return;
    }
    std::vector<char> buffer(kBuffer);
    char *message = nullptr;
    uint64_t total = 0;
    for (auto _ : state) {
        dstx_retrieve *retrieve = nullptr;
        bool ok = good(dstx2_retrieve_create(m.session, 0, &retrieve, &message), message, state) &&
                  good(dstx2_retrieve_start(retrieve, m.tag, 0, &message), message, state);
        for (uint64_t remaining = 1; ok && remaining > 0;) {
            dstx_buffer *memory = nullptr;
            uint64_t got = 0;
            ok = good(dstx2_buffer_create(0, &memory, &message), message, state) &&
                 good(dstx2_buffer_attach_memory(memory, buffer.data(), kBuffer, 0, &message), message, state) &&
                 good(dstx2_retrieve_buffer(retrieve, memory, kBuffer, 0, &got, &remaining, &message), message, state);
            if (memory != nullptr) dstx2_buffer_destroy(memory, 0, nullptr);
            benchmark::DoNotOptimize(buffer.data());
            total += got;
            if (ok && got == 0) break;
        }
        if (retrieve != nullptr) {
            dstx2_retrieve_finish(retrieve, 0, nullptr);
            dstx2_retrieve_destroy(retrieve, 0, nullptr);
        }
        if (!ok) break;
    }
    state.SetBytesProcessed(int64_t(total));
}

// The BLOB of direct_store read in 2 MiB pieces with a seek each, over `streams` connections
// at once (piece i on connection i mod streams): what a reader of pieces can get.
void BM_DirectPieces(benchmark::State &state) {
    Mount &m = *g_mount;
    if (m.tag == nullptr) {
        state.SkipWithError("no BLOB stored (direct_store runs first)");
        return;
    }
    const int streams = int(state.range(0));
    constexpr uint64_t kPiece = 2u << 20;
    struct Stream {
        dstx_handle *handle = nullptr;
        dstx_session *session = nullptr;
    };
    std::vector<Stream> s(streams);
    char *message = nullptr;
    for (Stream &one : s) {
        const bool ok =
            good(dstx2_handle_create_remote_with_credential(kAddr, kStoragePort, 0, kVirtualServer, m.credential, 0,
                                                            &one.handle, &message), message, state) &&
            good(dstx2_connect(one.handle, 0, &message), message, state) &&
            good(dstx2_open(one.handle, 0, &message), message, state) &&
            good(dstx2_session_create(one.handle, 0, &one.session, &message), message, state) &&
            good(dstx2_session_start(one.session, 0, &message), message, state);
        if (!ok) return;
    }
    std::vector<std::vector<char>> buffers(streams, std::vector<char>(kPiece));
    uint64_t total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<uint64_t> got(streams, 0);
        for (int i = 0; i < streams; i++)
            threads.emplace_back([&, i] {
                dstx_retrieve *retrieve = nullptr;
                char *msg = nullptr;
                if (dstx2_retrieve_create(s[i].session, 0, &retrieve, &msg) != 0 ||
                    dstx2_retrieve_start(retrieve, m.tag, 0, &msg) != 0) {
                    dstx2_free_error_string(msg);
                    return;
                }
                for (uint64_t at = i * kPiece; at < kFileBytes; at += streams * kPiece) {
                    uint64_t remaining = 0, n = 0;
                    dstx_buffer *memory = nullptr;
                    if (dstx2_retrieve_seek(retrieve, at, 0, &remaining, nullptr) != 0 ||
                        dstx2_buffer_create(0, &memory, nullptr) != 0 ||
                        dstx2_buffer_attach_memory(memory, buffers[i].data(), kPiece, 0, nullptr) != 0 ||
                        dstx2_retrieve_buffer(retrieve, memory, kPiece, 0, &n, &remaining, nullptr) != 0) {
                        if (memory != nullptr) dstx2_buffer_destroy(memory, 0, nullptr);
                        break;
                    }
                    dstx2_buffer_destroy(memory, 0, nullptr);
                    got[i] += n;
                }
                dstx2_retrieve_finish(retrieve, 0, nullptr);
                dstx2_retrieve_destroy(retrieve, 0, nullptr);
            });
        for (std::thread &t : threads) t.join();
        for (uint64_t g : got) total += g;
    }
    for (Stream &one : s) {
        dstx2_session_finish(one.session, 0, nullptr);
        dstx2_session_destroy(one.session, 0, nullptr);
        dstx2_disconnect(one.handle, 0, nullptr);
        dstx2_handle_destroy(one.handle, 0, nullptr);
    }
    state.SetBytesProcessed(int64_t(total));
}

BENCHMARK(BM_MkdirStatRmdir)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateStatUnlink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SequentialWrite)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenClose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectStore)->Name("direct_store")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectRetrieve)->Name("direct_retrieve")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectPieces)->Name("direct_pieces")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--null-fs") == 0) return run_null_fs(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (dstx2_initialize("bench_sorvelfs_mount", nullptr) != 0) {
        std::fprintf(stderr, "bench_sorvelfs_mount: the storage interface did not initialise\n");
        return 1;
    }
    int rc = 0;
    {
        Mount mount;
        if (mount.start()) {
            g_mount = &mount;
            benchmark::RunSpecifiedBenchmarks();
            g_mount = nullptr;
        } else {
            std::fprintf(stderr, "bench_sorvelfs_mount: %s\n", mount.error.c_str());
            rc = 1;
        }
    }
    dstx2_finalize(nullptr);
    benchmark::Shutdown();
    return rc;
}
