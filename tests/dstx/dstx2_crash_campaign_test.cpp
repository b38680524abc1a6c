// Crash rounds against the storage_server program: four sessions store BLOBs of shared
// and own content while a fifth stores and deletes, and the server is killed with
// SIGKILL at a random point of each round, once a random number of its stores were
// acknowledged. After each restart every acknowledged BLOB reads back and a full verify
// finds the store clean; after the last round the server is stopped cleanly and started
// once more, and that start logs no warning. Variants run with failing writes (EIO, a
// full disk) through the file layer's fault rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "dstx2_blob_reader.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_crash_campaign_test {

namespace {

using dstx_test::kPassword;
using dstx_test::message_t;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kQnp = DSTX2_FLAG_QNP | DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;
constexpr uint64_t kStream = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;
constexpr uint64_t kFullVerify = 127;
constexpr int kStorers = 4;

// Log lines the store writes at warning level or above hold one of these marks.
bool is_warning(const std::string &line) {
    for (const char *mark : {" W: ", " E: ", " F: "})
        if (line.find(mark) != std::string::npos)
            return true;
    return false;
}

Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes data(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t word = generator();
        for (size_t j = 0; j < 8 && i + j < n; ++j)
            data[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return data;
}

// A BLOB of one session: pieces of a pool every session draws from (known chunklets in
// shared clusters) between pieces of its own.
Bytes blob_content(std::mt19937_64 &random, uint64_t own_seed) {
    Bytes data;
    const int pieces = 1 + static_cast<int>(random() % 4);
    for (int p = 0; p < pieces; ++p) {
        const bool shared = random() % 2 == 0;
        const size_t size = 512 + static_cast<size_t>(random() % (shared ? 96 * 1024 : 160 * 1024));
        const Bytes piece = random_bytes(size, shared ? 1 + random() % 24 : own_seed * 64 + static_cast<uint64_t>(p));
        data.insert(data.end(), piece.begin(), piece.end());
    }
    return data;
}

struct Stored {
    Bytes tag, data;
};

// What the sessions of a round had acknowledged: the storers' BLOBs, and a count of
// every acknowledged store (the deleter's own too) that a test waits on.
struct Acknowledged {
    std::mutex mutex;
    std::condition_variable stored;
    std::vector<Stored> blobs;
    size_t count = 0;

    void add(Stored blob, std::vector<Stored> *own) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            (own != nullptr ? *own : blobs).push_back(std::move(blob));
            count += 1;
        }
        stored.notify_all();
    }
    size_t stores() {
        std::lock_guard<std::mutex> hold(mutex);
        return count;
    }
    // Waits until at least `target` stores were acknowledged and `also` (when given)
    // holds, looked at with each store and every 50 ms, at most `limit`: whether it came.
    bool wait_for(size_t target, std::chrono::seconds limit, const std::function<bool()> &also = {}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> hold(mutex);
        while (count < target || (also && !also())) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            stored.wait_for(hold, std::chrono::milliseconds(50));
        }
        return true;
    }
};

// Long enough for a sanitizer build on two busy cores: waits end with their event.
constexpr std::chrono::seconds kStoresDeadline{120};

struct Figures {
    int rounds = 0, kills = 0, verifies = 0, verifies_ok = 0;
    uint64_t read_back = 0, lost = 0;
};

class Dstx2CrashCampaign : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        std::filesystem::create_directories(dir_ + "/files");
        log_path_ = dir_ + "/master.log";
    }
    void TearDown() override {
        unsetenv("TL_FAULTS");
        server_.reset();
        // A failed campaign keeps its store and log for a look, when asked to.
        const char *keep = std::getenv("TL_CRASH_KEEP");
        if (HasFailure() && keep != nullptr) {
            std::error_code ignored;
            std::filesystem::copy(dir_, std::string(keep) + "/" + std::filesystem::path(dir_).filename().string(),
                                  std::filesystem::copy_options::recursive, ignored);
        }
        HandleTest::TearDown();
    }

    void start_server(const std::string &faults = "") {
        if (faults.empty())
            unsetenv("TL_FAULTS");
        else
            setenv("TL_FAULTS", faults.c_str(), 1);
        log_start_ = std::filesystem::exists(log_path_) ? std::filesystem::file_size(log_path_) : 0;
        server_ = std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile);
        unsetenv("TL_FAULTS");
    }
    // The server's log since its last start.
    std::vector<std::string> log_since_start() {
        std::ifstream in(log_path_);
        in.seekg(static_cast<std::streamoff>(log_start_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // One session storing until `stop` or its first failure; what was acknowledged goes
    // to `out` (to `mine` when given). With `mine` it deletes one reference of each of its
    // earlier BLOBs of `mine` now and then: a delete cut short by the kill may or may not
    // have happened, so its BLOB leaves the list either way. Only this session changes
    // `mine` while it runs.
    void session(uint64_t seed, std::atomic<bool> &stop, Acknowledged &out, std::vector<Stored> *mine) {
        message_t m;
        dstx_handle *handle = nullptr;
        dstx_session *s = nullptr;
        open(m, &handle, &s);
        int32_t width = 0;
        if (s == nullptr || dstx2_session_get_tag_length(s, &width, nullptr) != 0) {
            dstx_test::close_remote_session(m, &handle, &s);
            return;
        }
        std::mt19937_64 random(seed);
        for (uint64_t i = 0; !stop.load(); ++i) {
            if (mine != nullptr && !mine->empty() && random() % 2 == 0) {
                const Stored victim = mine->front();
                mine->erase(mine->begin());
                if (!delete_one(s, victim.tag, m))
                    break;
                continue;
            }
            Bytes data = blob_content(random, seed * 100000 + i);
            Bytes tag;
            if (!store(s, width, random() % 3 == 0 ? kStream : kQnp, data, m, &tag))
                break;
            out.add({std::move(tag), std::move(data)}, mine);
        }
        dstx_test::close_remote_session(m, &handle, &s);
    }
    // Sessions one after another until `stop`: a session ends at its first failure (a
    // failed write, a full disk), and a new one takes its place, after a short pause when
    // it acknowledged nothing.
    void sessions_until(uint64_t seed, std::atomic<bool> &stop, Acknowledged &out, std::vector<Stored> *mine) {
        for (uint64_t n = 0; !stop.load(); ++n) {
            const size_t before = out.stores();
            session(seed + n * 1000003, stop, out, mine);
            if (out.stores() == before && !stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void open(message_t &m, dstx_handle **handle, dstx_session **s) {
        // Not a fatal failure: the server may already be gone.
        const int32_t port = server_->port();
        if (dstx2_handle_create_remote("127.0.0.1", port, 0, DSTX2_SECURITY_SHA256_AES256, "secure", kPassword, 0,
                                       handle, m.out()) != 0 ||
            dstx2_connect(*handle, 0, m.out()) != 0 || dstx2_open(*handle, DSTX2_FLAG_FOREGROUND, m.out()) != 0 ||
            dstx2_session_create(*handle, 0, s, m.out()) != 0 || dstx2_session_start(*s, 0, m.out()) != 0) {
            dstx_test::close_remote_session(m, handle, s);
        }
    }
    static bool store(dstx_session *s, int32_t width, uint64_t flags, Bytes &data, message_t &m, Bytes *tag) {
        dstx_store *context = nullptr;
        if (dstx2_store_create(s, 0, &context, m.out()) != 0)
            return false;
        Bytes held(1 + static_cast<size_t>(width));
        held[0] = static_cast<uint8_t>(width);
        dstx_buffer *buffer = nullptr;
        const bool ok =
            dstx2_store_start(context, flags, m.out()) == 0 && dstx2_buffer_create(0, &buffer, nullptr) == 0 &&
            dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr) == 0 &&
            dstx2_store_buffer(context, buffer, 0, 0, m.out()) == 0 && dstx2_buffer_detach(buffer, 0, nullptr) == 0 &&
            dstx2_store_tag(context, 0, reinterpret_cast<dstx_tag *>(held.data()), m.out()) == 0 &&
            dstx2_store_finish(context, 0, m.out()) == 0;
        if (buffer != nullptr)
            (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        (void)dstx2_store_destroy(context, 0, nullptr);
        *tag = Bytes(held.begin() + 1, held.end());
        return ok;
    }
    static bool delete_one(dstx_session *s, const Bytes &tag, message_t &m) {
        dstx_delete *del = nullptr;
        if (dstx2_delete_create(s, 0, &del, m.out()) != 0)
            return false;
        Bytes held(1 + tag.size());
        held[0] = static_cast<uint8_t>(tag.size());
        std::copy(tag.begin(), tag.end(), held.begin() + 1);
        const bool ok = dstx2_delete_start(del, 0, m.out()) == 0 &&
                        dstx2_delete_blob(del, reinterpret_cast<const dstx_tag *>(held.data()), 1,
                                          DSTX2_FLAG_SKIP_COMPACT, m.out()) == 0 &&
                        dstx2_delete_finish(del, 0, m.out()) == 0;
        (void)dstx2_delete_destroy(del, 0, nullptr);
        return ok;
    }

    // Every acknowledged BLOB not deleted since reads back, all in one connection of the
    // engine's reader; counts go to the figures. The store is opened through the
    // interface first (the open that recovers it).
    void read_back(const std::vector<Stored> &blobs) {
        message_t m;
        dstx_handle *handle = nullptr;
        dstx_session *held = nullptr;
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m, server_->port(), "secure", &handle, &held));
        dstx_test::EngineBlobReader reader;
        reader.with_session(server_->port(), "secure", kPassword, [&](sq_session_handle *session, log_t *log) {
            for (const Stored &b : blobs) {
                figures_.read_back += 1;
                if (dstx_test::EngineBlobReader::read_in(session, log, b.tag) != b.data) {
                    figures_.lost += 1;
                    ADD_FAILURE() << "an acknowledged BLOB of " << b.data.size() << " bytes did not read back";
                }
            }
        });
        dstx_test::close_remote_session(m, &handle, &held);
    }
    // A full verify of the store: OK, and no line of the log since the server's start
    // that warns of damage.
    void expect_full_verify_ok(const std::string &label) {
        message_t m;
        dstx_handle *handle = nullptr;
        dstx_session *s = nullptr;
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m, server_->port(), "secure", &handle, &s));
        dstx_verify *run = nullptr;
        ASSERT_EQ(dstx2_verify_create(s, 0, &run, m.out()), 0u) << m.str();
        int32_t result = -1;
        uint32_t status = dstx2_verify_start(run, 0, m.out());
        if (status == 0)
            status = dstx2_verify_pool(run, kFullVerify, &result, 0, m.out());
        EXPECT_EQ(status, 0u) << m.str();
        (void)dstx2_verify_finish(run, 0, nullptr);
        (void)dstx2_verify_destroy(run, 0, nullptr);
        dstx_test::close_remote_session(m, &handle, &s);
        figures_.verifies += 1;
        if (result == DSTX2_VERIFY_STATUS_OK)
            figures_.verifies_ok += 1;
        EXPECT_EQ(result, DSTX2_VERIFY_STATUS_OK) << label << "\n" << warnings_since_start();
    }
    std::string warnings_since_start() {
        std::string out;
        for (const std::string &line : log_since_start())
            if (is_warning(line))
                out += line + "\n";
        return out;
    }

    // `rounds` rounds of storing and deleting, each ended by a SIGKILL once 1 to
    // `max_stores` stores of the round were acknowledged and 0 to `max_extra_ms` more
    // went by (so that kills land mid-store too), the server of each round started with
    // `faults` (file-layer rules; the restart after a kill runs without). Then a clean
    // stop and start.
    void campaign(int rounds, uint64_t seed, int max_stores, int max_extra_ms, const std::string &faults = "") {
        std::mt19937_64 random(seed);
        std::vector<Stored> kept, own_of_deleter;
        // The store is created without faults: a write failing at creation ends the
        // start, not a round.
        if (!faults.empty()) {
            ASSERT_NO_FATAL_FAILURE(start_server());
            server_->stop();
        }
        ASSERT_NO_FATAL_FAILURE(start_server(faults));
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::atomic<bool> stop{false};
            Acknowledged acknowledged;
            const auto started = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (int c = 0; c <= kStorers; ++c)
                threads.emplace_back([&, c] {
                    sessions_until(seed * 1000 + static_cast<uint64_t>(round) * 10 + static_cast<uint64_t>(c), stop,
                                   acknowledged, c == kStorers ? &own_of_deleter : nullptr);
                });
            const size_t target = 1 + static_cast<size_t>(random() % static_cast<uint64_t>(max_stores));
            const int extra_ms = static_cast<int>(random() % static_cast<uint64_t>(max_extra_ms + 1));
            const bool reached = acknowledged.wait_for(target, kStoresDeadline);
            if (reached)
                std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
            server_->kill_now();
            figures_.kills += 1;
            const auto kill_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            stop = true;
            for (std::thread &t : threads)
                t.join();
            EXPECT_TRUE(reached) << "only " << acknowledged.count << " of " << target
                                 << " stores were acknowledged within " << kStoresDeadline.count()
                                 << " s of the round's start";
            for (Stored &b : acknowledged.blobs)
                kept.push_back(std::move(b));
            // Recovery and the checks run without faults: a failing write at the open
            // is a clear error of that open, not damage a round can be judged by.
            ASSERT_NO_FATAL_FAILURE(start_server());
            std::vector<Stored> all = kept;
            all.insert(all.end(), own_of_deleter.begin(), own_of_deleter.end());
            read_back(all);
            // A failed verify fails the test but not the campaign: its figures count the rest.
            if (!HasFatalFailure())
                expect_full_verify_ok("after the restart of round " + std::to_string(round));
            std::printf("restart after the kill of round %d (%zu stores acknowledged, %d ms after store %zu, %lld ms "
                        "in) logged:\n%s",
                        round, acknowledged.count, extra_ms, target, static_cast<long long>(kill_ms.count()),
                        warnings_since_start().c_str());
            if (HasFatalFailure())
                return;
            figures_.rounds += 1;
            if (!faults.empty() && round + 1 < rounds) {
                server_->stop();
                ASSERT_NO_FATAL_FAILURE(start_server(faults));
            }
        }
        server_->stop();
        ASSERT_NO_FATAL_FAILURE(start_server());
        std::vector<Stored> all = kept;
        all.insert(all.end(), own_of_deleter.begin(), own_of_deleter.end());
        ASSERT_NO_FATAL_FAILURE(read_back(all));
        ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok("after a clean stop and start"));
        EXPECT_EQ(warnings_since_start(), "") << "the start after a clean stop";
        std::printf("crash campaign: %d rounds, %d kills, %llu BLOBs read back, %llu lost, %d of %d verifies OK\n",
                    figures_.rounds, figures_.kills, static_cast<unsigned long long>(figures_.read_back),
                    static_cast<unsigned long long>(figures_.lost), figures_.verifies_ok, figures_.verifies);
        EXPECT_GT(figures_.read_back, 0u) << "no acknowledged BLOB was read back: the campaign tested nothing";
    }

    std::unique_ptr<StorageServer> server_;
    std::string log_path_;
    uint64_t log_start_ = 0;
    Figures figures_;
};

}  // namespace

// Rounds from TL_CRASH_ROUNDS when set (the soak runs take more), else `fallback`.
int rounds_or(int fallback) {
    const char *rounds = std::getenv("TL_CRASH_ROUNDS");
    return rounds != nullptr ? std::atoi(rounds) : fallback;
}

// A few rounds of each in the default run; the soak label runs them again with ten.
TEST_F(Dstx2CrashCampaign, KillsWhileSessionsStoreAndDeleteLoseNothingAndLeaveNoDamage) {
    campaign(rounds_or(2), 1, 8, 500);
}

TEST_F(Dstx2CrashCampaign, KillsWhileWritesFailWithEioLoseNothingAndLeaveNoDamage) {
    campaign(rounds_or(2), 2, 8, 500, "op=write,errno=EIO,prob=0.05,seed=7,path=*/store-secure/*");
}

// Each round's server counts its writes from its start: some 20 stores are acknowledged
// before the disk is full, so the kill comes after at most 8 of them.
TEST_F(Dstx2CrashCampaign, KillsAfterTheDiskRanFullLoseNothingAndLeaveNoDamage) {
    campaign(rounds_or(2), 3, 8, 500, "op=write,errno=ENOSPC,after=300,path=*/store-secure/*");
}

// Sessions store while 5% of the store's writes fail, until some of their stores were
// acknowledged and some writes had failed; then the failures stop (the control file
// emptied) and the server is stopped cleanly: the next start finds no journal to
// recover and warns of nothing, every acknowledged BLOB reads back and a full verify
// finds the store OK.
TEST_F(Dstx2CrashCampaign, ACleanStopAfterWritesFailedWithEioLeavesNothingToRecover) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    server_->stop();
    const std::string control = dir_ + "/faults";
    std::ofstream(control) << "op=write,errno=EIO,prob=0.05,seed=7,path=*/store-secure/*\n";
    setenv("TL_FAULTS_FILE", control.c_str(), 1);
    start_server();
    unsetenv("TL_FAULTS_FILE");
    if (HasFatalFailure())
        return;
    std::atomic<bool> stop{false};
    Acknowledged acknowledged;
    std::vector<std::thread> threads;
    for (int c = 0; c < kStorers; ++c)
        threads.emplace_back(
            [&, c] { sessions_until(7000 + static_cast<uint64_t>(c) * 100, stop, acknowledged, nullptr); });
    const std::string injected = control + ".injected";
    const bool reached =
        acknowledged.wait_for(8, kStoresDeadline, [&] { return std::filesystem::exists(injected); });
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(reached) << acknowledged.count << " stores acknowledged (8 wanted), failures "
                         << (std::filesystem::exists(injected) ? "" : "not ") << "injected, within "
                         << kStoresDeadline.count() << " s";
    std::ofstream(control, std::ios::trunc).close();
    server_->stop();
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(read_back(acknowledged.blobs));  // opens the store
    EXPECT_GT(acknowledged.blobs.size(), 0u);
    EXPECT_TRUE(std::filesystem::exists(injected));  // failures were injected
    EXPECT_EQ(warnings_since_start(), "") << "the start after a clean stop";
    ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok("after a clean stop that followed write faults"));
}

// Soak: many rounds (TL_CRASH_ROUNDS, seed TL_CRASH_SEED), kills after up to 24 stores
// and up to 3 s more; with TL_CRASH_KEEP a failed run's store and log are copied there.
TEST_F(Dstx2CrashCampaign, DISABLED_ManyRounds) {
    const char *seed = std::getenv("TL_CRASH_SEED");
    campaign(rounds_or(30), seed != nullptr ? std::strtoull(seed, nullptr, 10) : 11, 24, 3000);
}

}  // namespace dstx2_crash_campaign_test
