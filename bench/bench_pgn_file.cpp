// File bytes through the remote file object beside the bare storage interface, both into the
// same store: the appliance emulator and a storage_server child ("ost", SHA256-AES256) on one
// loopback address.
//   file_write       pgn::File::write in 128 KiB pieces of bytes new to the store, then close
//                    (every byte stored in BLOBs and its extents recorded over MI);
//   file_read        pgn::File::read in 128 KiB pieces of an image written once;
//   direct_store     dstx2_store_buffer of as many new bytes in 16 MiB buffers (what the
//                    write-behind cache hands over), BLOBs of at most 256 MiB, one session;
//   direct_retrieve  dstx2_retrieve_buffer of those BLOBs in 16 MiB buffers.
// The ratios show what caching, extent messages and per-BLOB sessions cost over the interface.
// Bytes per iteration: TL_BENCH_PGN_FILE_MIB (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/appliance_storage_child.h"
#include "appliance_server.h"
#include "dstx2.h"
#include "pgn_context.h"
#include "pgn_file.h"
#include "pgndstx.h"

namespace {

// Moves an image of image_size() bytes through two paths into the same store and reports bytes per
// second for each. The first benchmark to run builds Setup: the storage server child, the
// emulator, the context for the file path, then one handle and session for the direct path; ready
// turns true only when the direct connection at the end works too. Bytes gives each new image
// content of its own. Order matters at one point: direct_retrieve reads the BLOBs whose tags
// direct_store left in Setup, while file_read writes its own image when there is none.
constexpr const char *kUser = "bench";
constexpr const char *kShare = "share1";
constexpr uint64_t kPiece = 128 << 10;
constexpr uint64_t kBuffer = 16 << 20;
// The sizes nest: 128 pieces make one buffer and 16 buffers one BLOB, so no piece or buffer
// crosses the 16 MiB boundary that Bytes::fill must respect. The default image of 1024 MiB is 8192
// pieces, or 4 BLOBs.
constexpr uint64_t kMaxBlob = 256 << 20;
constexpr uint64_t kStoreFlags = DSTX2_FLAG_FILTER_METADATA | 0x200 | DSTX2_FLAG_QNP;  // as the file's BLOBs

uint64_t image_size() {
    const char *text = std::getenv("TL_BENCH_PGN_FILE_MIB");
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 1024;
    // Zero, or text with no leading number, becomes 1 MiB; 64 gives 64 << 20 = 67108864 bytes.
    // Whole MiB keep the image a multiple of kPiece, which the piece loops rely on.
    return (mib > 0 ? mib : 1) << 20;
}

// Bytes no earlier image holds: one random 16 MiB base, each 16 MiB of an image XORed with
// a key of its own (cheap beside storing, and the same cost on both paths).
class Bytes {
 public:
    Bytes() : base_(kBuffer / 8) {
        // The seed is fixed, so every process has the same base; the content is new only to this
        // process's store, which starts in a fresh directory.
        std::mt19937_64 rng(2046);
        for (uint64_t &word : base_) word = rng();
    }
    // A key no earlier image used.
    uint64_t next_image() { return images_.fetch_add(1) << 32; }
    // n bytes (a multiple of 8, not crossing a 16 MiB boundary) at image offset o.
    void fill(uint64_t image, uint64_t o, uint64_t n, uint8_t *out) const {
        // Multiplying by an odd constant is reversible modulo 2^64, so different pairs of image
        // and block give different keys. For image 1 at offset 32 MiB + 128 KiB the block is 2,
        // the key comes from 0x100000002, and reading starts at base word 131072 / 8 = 16384.
        const uint64_t key = (image | (o / kBuffer)) * 0x9E3779B97F4A7C15ull + 1;
        const uint64_t *from = base_.data() + (o % kBuffer) / 8;
        for (uint64_t i = 0; i < n / 8; i++) {
            const uint64_t word = from[i] ^ key;
            std::memcpy(out + 8 * i, &word, 8);
        }
    }

 private:
    std::vector<uint64_t> base_;
    std::atomic<uint64_t> images_{1};
};

bool good(uint32_t status, char *message, benchmark::State &state) {
    if (status == 0) return true;
    // The text goes to state before it is freed, so a caller that gets false must not use or free
    // that message again.
    state.SkipWithError(message != nullptr ? message : "storage interface call failed");
    dstx2_free_error_string(message);
    return false;
}

struct Setup {
    Setup() {
        char templ[] = "/tmp/bench_pgn_file.XXXXXX";
        dir = mkdtemp(templ) != nullptr ? templ : "";
        if (dir.empty()) return;
        // The third byte, 1 to 250, comes from the process id to keep concurrent runs mostly
        // apart. Emulator and storage server share this address.
        addr = "127.0." + std::to_string(1 + getpid() % 250) + ".46";
        password = tl_test::run_storage_password();
        storage = std::make_unique<tl_test::ApplianceStorageServer>(tl_test::appliance_storage_server_path(), addr,
                                                                    dir + "/storage", password);
        if (!storage->listening()) return;
        appliance::Options opts;
        opts.addr = addr;
        opts.db_path = dir + "/appliance.db";
        opts.users = {{kUser, password}};
        opts.shares = {kShare};
        opts.open_flags = PGN_OPEN_ENCRYPTED | PGN_OPEN_SHA256_AES256;
        server = std::make_unique<appliance::Server>(opts);
        if (server->start() != 0) return;
        pgndstx_set_storage_password(password);
        context = std::make_unique<pgn::Context>(addr, kShare, kUser, password, false, "", "bench");
        ready = connect_direct();
    }
    ~Setup() {
        // Teardown goes from the dependents to what they stand on: session before handle, clients
        // before the servers they talk to, and the directory last because the emulator's database
        // and the server's storage lie in it.
        if (session != nullptr) {
            dstx2_session_finish(session, 0, nullptr);
            dstx2_session_destroy(session, 0, nullptr);
        }
        if (handle != nullptr) {
            dstx2_disconnect(handle, 0, nullptr);
            dstx2_handle_destroy(handle, 0, nullptr);
        }
        if (credential != nullptr) dstx2_credential_destroy(credential, 0, nullptr);
        for (dstx_tag *tag : tags) dstx2_tag_destroy(tag, nullptr);
        context.reset();
        server.reset();
        storage.reset();
        pgndstx_set_storage_password("");
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // One handle and started session on "ost" for the direct benchmarks.
    bool connect_direct() {
        // The chain stops at the first failing call; objects created before it stay in the
        // members, where the destructor finds and releases them.
        return dstx2_credential_create_password(DSTX2_SECURITY_SHA256_AES256, password.c_str(), 0, &credential,
                                                nullptr) == 0 &&
               dstx2_handle_create_remote_with_credential(addr.c_str(), tl_test::kApplianceStoragePort, 0, "ost",
                                                          credential, 0, &handle, nullptr) == 0 &&
               dstx2_connect(handle, 0, nullptr) == 0 && dstx2_open(handle, 0, nullptr) == 0 &&
               dstx2_get_tag_length(handle, &tag_length, nullptr) == 0 &&
               dstx2_session_create(handle, 0, &session, nullptr) == 0 &&
               dstx2_session_start(session, 0, nullptr) == 0;
    }

    std::string dir, addr, password;
    std::unique_ptr<tl_test::ApplianceStorageServer> storage;
    std::unique_ptr<appliance::Server> server;
    std::unique_ptr<pgn::Context> context;
    dstx_credential *credential = nullptr;
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    int32_t tag_length = 0;
    std::vector<dstx_tag *> tags;  // BLOBs of the last direct store
    std::string read_image;        // a file written once for file_read
    Bytes bytes;
    bool ready = false;
};

Setup &setup() {
    static Setup s;
    return s;
}

// Writes a new image into `path` and closes; false when a call failed.
bool write_file(Setup &s, const std::string &path, uint64_t size, benchmark::State &state) {
    pgn::File file(*s.context, path);
    if (file.open(O_CREAT | O_RDWR, 0644) != 0) {
        state.SkipWithError("open failed");
        return false;
    }
    std::vector<uint8_t> piece(kPiece);
    const uint64_t image = s.bytes.next_image();
    for (uint64_t o = 0; o < size; o += kPiece) {
        s.bytes.fill(image, o, kPiece, piece.data());
        if (file.write(piece.data(), kPiece, o) != int64_t(kPiece)) {
            state.SkipWithError("write failed");
            (void)file.close();
            return false;
        }
    }
    // The write-behind cache may still hold data when write returns, so a failure to store it can
    // first show up here.
    if (file.close() != 0) {
        state.SkipWithError("close failed");
        return false;
    }
    return true;
}

void BM_FileWrite(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("the emulator or the storage server did not start");
        return;
    }
    const uint64_t size = image_size();
    int n = 0;
    // n restarts at 0 in each run of the function, so a repetition writes /w0 again, with new
    // content.
    for (auto _ : state)
        if (!write_file(s, "/w" + std::to_string(n++), size, state)) return;
    state.SetBytesProcessed(int64_t(size) * n);
}
// One iteration already moves the full image. Wall time takes in the servers' work and the waits
// for it.
BENCHMARK(BM_FileWrite)->Name("file_write")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FileRead(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("the emulator or the storage server did not start");
        return;
    }
    const uint64_t size = image_size();
    // Written outside the timed loop and only once: the path is remembered after success, so
    // repetitions read the same file, and a failed write is tried again next time.
    if (s.read_image.empty()) {
        if (!write_file(s, "/r", size, state)) return;
        s.read_image = "/r";
    }
    std::vector<uint8_t> piece(kPiece);
    uint64_t total = 0;
    for (auto _ : state) {
        pgn::File file(*s.context, s.read_image);
        if (file.open(O_RDONLY, 0) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint64_t o = 0; o < size; o += kPiece) {
            if (file.read(piece.data(), kPiece, o) != int64_t(kPiece)) {
                state.SkipWithError("short read");
                (void)file.close();
                return;
            }
            benchmark::DoNotOptimize(piece.data());
        }
        (void)file.close();
        total += size;
    }
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_FileRead)->Name("file_read")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One BLOB of `length` new bytes at image offset `o`; its tag is kept.
bool store_blob(Setup &s, uint64_t image, uint64_t o, uint64_t length, std::vector<uint8_t> &buffer,
                benchmark::State &state) {
    char *message = nullptr;
    dstx_store *store = nullptr;
    if (!good(dstx2_store_create(s.session, 0, &store, &message), message, state)) return false;
    bool ok = good(dstx2_store_start(store, kStoreFlags, &message), message, state);
    for (uint64_t at = 0; ok && at < length; at += kBuffer) {
        // The last buffer may be short: a 40 MiB BLOB goes out as 16, 16 and 8 MiB.
        const uint64_t n = std::min(kBuffer, length - at);
        s.bytes.fill(image, o + at, n, buffer.data());
        dstx_buffer *memory = nullptr;
        ok = good(dstx2_buffer_create(0, &memory, &message), message, state) &&
             good(dstx2_buffer_attach_memory(memory, buffer.data(), n, 0, &message), message, state) &&
             good(dstx2_store_buffer(store, memory, n, 0, &message), message, state);
        if (memory != nullptr) dstx2_buffer_destroy(memory, 0, nullptr);
    }
    dstx_tag *tag = nullptr;
    ok = ok && good(dstx2_tag_create(&tag, uint32_t(s.tag_length), &message), message, state) &&
         good(dstx2_store_tag(store, 0, tag, &message), message, state);
    // Setup owns the tag from here on, whether or not the calls above succeeded; the next
    // direct_store iteration or Setup's destructor destroys it.
    if (tag != nullptr) s.tags.push_back(tag);
    // Finish stands first in the expression so that it runs even when ok is already false; the
    // trailing ok keeps the earlier failure.
    ok = good(dstx2_store_finish(store, 0, &message), message, state) && ok;
    dstx2_store_destroy(store, 0, nullptr);
    return ok;
}

void BM_DirectStore(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("the emulator or the storage server did not start");
        return;
    }
    const uint64_t size = image_size();
    std::vector<uint8_t> buffer(kBuffer);
    uint64_t total = 0;
    for (auto _ : state) {
        for (dstx_tag *tag : s.tags) dstx2_tag_destroy(tag, nullptr);
        s.tags.clear();
        const uint64_t image = s.bytes.next_image();
        for (uint64_t o = 0; o < size; o += kMaxBlob)
            if (!store_blob(s, image, o, std::min(kMaxBlob, size - o), buffer, state)) return;
        total += size;
    }
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_DirectStore)->Name("direct_store")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DirectRetrieve(benchmark::State &state) {
    Setup &s = setup();
    // Benchmarks run in the order of their registration, so direct_store has filled tags by now
    // unless it was filtered out or failed.
    if (!s.ready || s.tags.empty()) {
        state.SkipWithError("no BLOBs stored (direct_store runs first)");
        return;
    }
    std::vector<uint8_t> buffer(kBuffer);
    uint64_t total = 0;
    char *message = nullptr;
    for (auto _ : state) {
        for (const dstx_tag *tag : s.tags) {
            dstx_retrieve *retrieve = nullptr;
            bool ok = good(dstx2_retrieve_create(s.session, 0, &retrieve, &message), message, state) &&
                      good(dstx2_retrieve_start(retrieve, tag, 0, &message), message, state);
            // remaining starts at 1 only to enter the loop; a successful retrieve call then sets
            // it to what is left, and 0 ends the BLOB.
            for (uint64_t remaining = 1; ok && remaining > 0;) {
                dstx_buffer *memory = nullptr;
                uint64_t got = 0;
                ok = good(dstx2_buffer_create(0, &memory, &message), message, state) &&
                     good(dstx2_buffer_attach_memory(memory, buffer.data(), kBuffer, 0, &message), message, state) &&
                     good(dstx2_retrieve_buffer(retrieve, memory, kBuffer, 0, &got, &remaining, &message), message,
                          state);
                if (memory != nullptr) dstx2_buffer_destroy(memory, 0, nullptr);
                benchmark::DoNotOptimize(buffer.data());
                total += got;
                // Without this, a call that succeeds with no bytes while remaining stays above 0
                // would repeat forever.
                if (ok && got == 0) break;
            }
            // Runs after a failure too, ahead of the return below, so that the shared session is
            // not left with an open retrieve.
            if (retrieve != nullptr) {
                dstx2_retrieve_finish(retrieve, 0, nullptr);
                dstx2_retrieve_destroy(retrieve, 0, nullptr);
            }
            if (!ok) return;
        }
    }
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_DirectRetrieve)->Name("direct_retrieve")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
