// The storage_server program under load and failure, through the exported interface on
// loopback: mixed data (compressible, random, repeated) stored twice over QNP4 with
// SHA256-AES256 and with TLS (read back byte-identical, the second pass sending only
// hashes), a server SIGKILLed in the middle of a store (the client sees a network
// status, the restarted server's store verifies and holds every earlier BLOB, never
// the partial one), and many connections storing and retrieving at once (every byte
// back, the server's memory bounded, its threads and descriptors back to where they
// were but for the cluster bodies its store keeps open). The default run keeps the
// sizes small; the soak run (label "soak") has 256 MiB of mixed data and 64
// connections.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_server_load_test {

namespace {

using dstx_test::kPassword;
using dstx_test::message_t;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kQnp = DSTX2_FLAG_QNP | DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;
constexpr uint64_t kStreamBlob = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;
constexpr size_t kMiB = 1u << 20;

// Mixed data, one MiB block at a time: text-like (compressible), random, and copies
// of an earlier random block (repeated), by the block's number.
Bytes mixed_block(size_t block, uint64_t seed) {
    Bytes data(kMiB);
    const size_t kind = block % 3;
    std::mt19937_64 generator(seed * 7919 + (kind == 2 ? block - 1 : block));
    if (kind == 0) {
        static const char *const words[] = {"cluster ", "chunklet ", "index ", "journal\n", "tag ", "heap "};
        size_t at = 0;
        while (at < data.size()) {
            for (const char *c = words[generator() % 6]; *c != '\0' && at < data.size(); ++c)
                data[at++] = static_cast<uint8_t>(*c);
        }
        return data;
    }
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t word = generator();
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

Bytes mixed_bytes(size_t n, uint64_t seed) {
    Bytes data;
    data.reserve(n);
    for (size_t block = 0; data.size() < n; ++block) {
        const Bytes piece = mixed_block(block, seed);
        data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(piece.size(), n - data.size())));
    }
    return data;
}

void write_mixed_file(const std::string &path, size_t mib, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    for (size_t block = 0; block < mib; ++block) {
        const Bytes data = mixed_block(block, seed);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
}

bool same_file(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(kMiB), q(kMiB);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
        if (x.gcount() == 0) return true;
    }
}

// One figure of /proc/PID/status ("VmRSS", "Threads"), 0 when absent.
uint64_t proc_status(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// The targets of a process's open descriptors.
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> targets;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    }
    return targets;
}

bool is_cluster_body(const std::string &target) { return target.find("/cluster_bodies/") != std::string::npos; }

// The open descriptors of a process, cluster body files (`bodies`) or the others.
size_t open_descriptors(pid_t pid, bool bodies) {
    size_t count = 0;
    for (const std::string &target : descriptor_targets(pid))
        if (is_cluster_body(target) == bodies) ++count;
    return count;
}

// What a process's descriptors are, by kind: sockets, pipes, anonymous inodes by
// their name, files by their directory. Said when a count is off.
std::string descriptor_kinds(pid_t pid) {
    std::map<std::string, size_t> kinds;
    for (const std::string &target : descriptor_targets(pid)) {
        std::string kind = target;
        if (target.compare(0, 7, "socket:") == 0) kind = "socket";
        else if (target.compare(0, 5, "pipe:") == 0) kind = "pipe";
        else if (target.compare(0, 1, "/") == 0) kind = std::filesystem::path(target).parent_path().string() + "/";
        ++kinds[kind];
    }
    std::string said;
    for (const auto &[kind, count] : kinds) said += "\n  " + std::to_string(count) + " " + kind;
    return said;
}

enum class Method { kPassword, kTls };

// One connection with a started session. Each client has its own message holder so
// that clients may run on threads of their own.
class Client {
public:
    Client(const std::string &dir, int32_t port, Method method = Method::kPassword) {
        if (method == Method::kTls) {
            const std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
            ok_ = dstx2_credential_create_certificate_files(DSTX2_SECURITY_TLS_SHA256_AES256,
                                                            DSTX2_CERTIFICATE_FORMAT_PEM, ca.c_str(), cert.c_str(),
                                                            key.c_str(), nullptr, 0, &credential_, m_.out()) == 0 &&
                  dstx2_handle_create_remote_with_credential("127.0.0.1", port, 0, "tls", credential_, 0, &handle_,
                                                             m_.out()) == 0;
        } else {
            ok_ = dstx2_handle_create_remote("127.0.0.1", port, 0, DSTX2_SECURITY_SHA256_AES256, "secure", kPassword,
                                             0, &handle_, m_.out()) == 0;
        }
        ok_ = ok_ && dstx2_connect(handle_, 0, m_.out()) == 0 && dstx2_open(handle_, DSTX2_FLAG_FOREGROUND, m_.out()) == 0 &&
              dstx2_session_create(handle_, 0, &session_, m_.out()) == 0 &&
              dstx2_session_start(session_, 0, m_.out()) == 0 &&
              dstx2_session_get_tag_length(session_, &width_, m_.out()) == 0;
        EXPECT_TRUE(ok_) << m_.str();
    }
    ~Client() {
        if (session_ != nullptr) {
            const uint32_t finished = dstx2_session_finish(session_, 0, m_.out());
            if (!server_gone_) {
                EXPECT_EQ(finished, 0u) << m_.str();
            }
            EXPECT_EQ(dstx2_session_destroy(session_, 0, m_.out()), 0u) << m_.str();
        }
        if (handle_ != nullptr) {
            (void)dstx2_disconnect(handle_, 0, nullptr);
            EXPECT_EQ(dstx2_handle_destroy(handle_, 0, m_.out()), 0u) << m_.str();
        }
        if (credential_ != nullptr) {
            EXPECT_EQ(dstx2_credential_destroy(credential_, 0, nullptr), 0u);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ok() const { return ok_; }
    void server_gone() { server_gone_ = true; }
    dstx_session *session() { return session_; }
    message_t &m() { return m_; }
    Bytes empty_tag() const {
        Bytes tag(1 + static_cast<size_t>(width_), 0);
        tag[0] = static_cast<uint8_t>(width_);
        return tag;
    }

    // Stores `data` (or the file `file`) as one BLOB: its tag object; adds the link
    // figures to `link` when given.
    Bytes store(const Bytes *data, const std::string &file, uint64_t flags, dstx2_link_statistics *link = nullptr) {
        dstx_store *store = nullptr;
        Bytes tag = empty_tag();
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_start(store, flags, m_.out()), 0u) << m_.str();
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        if (data != nullptr) {
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data->data()), data->size(), 0, nullptr),
                      0u);
        } else {
            EXPECT_EQ(dstx2_buffer_attach_file(buffer, file.c_str(), DSTX2_BUFFER_MODE_READ, 0, 0, m_.out()), 0u)
                << m_.str();
        }
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_tag(store, 0, as_tag(tag), m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_finish(store, 0, m_.out()), 0u) << m_.str();
        if (link != nullptr) {
            dstx2_link_statistics step{};
            EXPECT_EQ(dstx2_store_get_link_statistics(store, 0, &step, m_.out()), 0u) << m_.str();
            link->pre_dedup_bytes += step.pre_dedup_bytes;
            link->sent_bytes += step.sent_bytes;
        }
        EXPECT_EQ(dstx2_store_destroy(store, 0, m_.out()), 0u) << m_.str();
        return tag;
    }
    Bytes store(const Bytes &data, uint64_t flags) { return store(&data, "", flags); }

    // The BLOB `tag` through StreamBLOB, read in pieces of at most 3 MiB; at most
    // `size` bytes (one more tells a longer BLOB).
    Bytes retrieve(const Bytes &tag, size_t size) {
        dstx_retrieve *retrieve = nullptr;
        EXPECT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_start(retrieve, as_tag(tag), 0, m_.out()), 0u) << m_.str();
        Bytes data(size + 1);
        size_t at = 0;
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        for (;;) {
            const size_t piece = std::min<size_t>(3 * kMiB, data.size() - at);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data.data() + at, piece, 0, nullptr), 0u);
            uint64_t got = 0, remaining = 0;
            const uint32_t status = dstx2_retrieve_buffer(retrieve, buffer, piece, 0, &got, &remaining, m_.out());
            EXPECT_EQ(status, 0u) << m_.str();
            EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
            at += got;
            if (status != 0 || got == 0 || remaining == 0 || at == data.size()) break;
        }
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, m_.out()), 0u) << m_.str();
        data.resize(at);
        return data;
    }
    void retrieve_file(const Bytes &tag, const std::string &out) {
        dstx_retrieve *retrieve = nullptr;
        ASSERT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_file(retrieve, as_tag(tag), nullptr, out.c_str(), nullptr, 0, 0, m_.out()), 0u)
            << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, m_.out()), 0u) << m_.str();
    }
    // Every BLOB the store lists.
    std::set<Bytes> enumerate() {
        std::set<Bytes> listed;
        dstx_query *walk = nullptr;
        EXPECT_EQ(dstx2_query_blobs_create(session_, 0, &walk, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_query_blobs_start(walk, 0, m_.out()), 0u) << m_.str();
        Bytes tag = empty_tag();
        for (;;) {
            dstx2_blob_attributes record{0, 0, 0, as_tag(tag), 0};
            if (dstx2_query_blobs_next(walk, &record, 0, m_.out()) != 0) {
                ADD_FAILURE() << m_.str();
                break;
            }
            if (record.reference_count == 0) break;
            listed.insert(tag);
        }
        EXPECT_EQ(dstx2_query_blobs_finish(walk, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_query_blobs_destroy(walk, 0, m_.out()), 0u) << m_.str();
        return listed;
    }

    static dstx_tag *as_tag(Bytes &tag) { return reinterpret_cast<dstx_tag *>(tag.data()); }
    static const dstx_tag *as_tag(const Bytes &tag) { return reinterpret_cast<const dstx_tag *>(tag.data()); }

private:
    message_t m_;
    dstx_credential *credential_ = nullptr;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
    bool ok_ = false;
    bool server_gone_ = false;
};

class Dstx2ServerLoad : public dstx_test::HandleTest {
protected:
    void TearDown() override {
        server_.reset();
        HandleTest::TearDown();
    }
    void start_server(unsigned with = 0, unsigned max_clients = 0) {
        std::filesystem::create_directories(dir_ + "/files");
        server_ = std::make_unique<StorageServer>(dir_, with, max_clients);
    }

    void mixed_twice(Method method, size_t mib);
    void concurrent(int clients, int rounds, size_t unique_bytes);

    std::unique_ptr<StorageServer> server_;
};

// ---- Mixed data stored twice -----------------------------------------------------------

void Dstx2ServerLoad::mixed_twice(Method method, size_t mib) {
    if (method == Method::kTls) dstx_test::make_certificates(dir_);
    ASSERT_FALSE(HasFatalFailure());
    start_server(method == Method::kTls ? dstx_test::kWithTls : 0u);
    ASSERT_FALSE(HasFatalFailure());
    const std::string file = dir_ + "/mixed.bin";
    write_mixed_file(file, mib, 5);
    const uint64_t input = mib * kMiB;
    Client client(dir_, server_->port(), method);
    ASSERT_TRUE(client.ok());

    dstx2_link_statistics first{}, second{};
    const Bytes tag = client.store(nullptr, file, kQnp, &first);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(first.pre_dedup_bytes, input);
    // A third of the data repeats a third: the first pass already sends less.
    EXPECT_LT(first.sent_bytes, input);

    std::ifstream in(file, std::ios::binary);
    const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(client.retrieve(tag, original.size()) == original) << "StreamBLOB read differs";
    const std::string out = dir_ + "/files/back.bin";
    client.retrieve_file(tag, out);
    EXPECT_TRUE(same_file(file, out)) << "file read differs";

    EXPECT_EQ(client.store(nullptr, file, kQnp, &second), tag);
    EXPECT_EQ(second.pre_dedup_bytes, input);
    EXPECT_LT(second.sent_bytes, input / 100) << "first pass sent " << first.sent_bytes;
    RecordProperty("first_sent_bytes", std::to_string(first.sent_bytes));
    RecordProperty("second_sent_bytes", std::to_string(second.sent_bytes));
}

struct MethodCase {
    const char *name;
    Method method;
};

class Dstx2ServerLoadMethods : public Dstx2ServerLoad, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(Dstx2ServerLoadMethods, MixedDataStoredTwiceOverQnp4) { mixed_twice(GetParam().method, 16); }
TEST_P(Dstx2ServerLoadMethods, DISABLED_MixedDataStoredTwiceOverQnp4Large) { mixed_twice(GetParam().method, 256); }

INSTANTIATE_TEST_SUITE_P(Security, Dstx2ServerLoadMethods,
                         ::testing::Values(MethodCase{"Sha256Aes256", Method::kPassword},
                                           MethodCase{"Tls", Method::kTls}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A server killed in the middle of a store ------------------------------------------

TEST_F(Dstx2ServerLoad, ServerKilledMidStoreRestartsWithEveryEarlierBlob) {
    start_server();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Bytes> data, tags;
    {
        Client client(dir_, server_->port());
        ASSERT_TRUE(client.ok());
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            data.push_back(mixed_bytes(2 * kMiB + seed * 1000, seed));
            tags.push_back(client.store(data.back(), seed == 2 ? kStreamBlob : kQnp));
        }
        ASSERT_FALSE(HasFailure());

        // A store under way: its first 4 MiB are with the server when it is killed.
        const Bytes big = mixed_bytes(8 * kMiB, 9);
        message_t &m = client.m();
        dstx_store *store = nullptr;
        ASSERT_EQ(dstx2_store_create(client.session(), 0, &store, m.out()), 0u) << m.str();
        ASSERT_EQ(dstx2_store_start(store, kQnp, m.out()), 0u) << m.str();
        dstx_buffer *buffer = nullptr;
        ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        ASSERT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(big.data()), 4 * kMiB, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, m.out()), 0u) << m.str();
        EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        server_->kill_now();
        client.server_gone();
        ASSERT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(big.data()) + 4 * kMiB, 4 * kMiB, 0,
                                             nullptr),
                  0u);
        uint32_t status = dstx2_store_buffer(store, buffer, 0, 0, m.out());
        if (status == 0) {
            Bytes tag = client.empty_tag();
            status = dstx2_store_tag(store, 0, Client::as_tag(tag), m.out());
        }
        if (status == 0) status = dstx2_store_finish(store, 0, m.out());
        EXPECT_EQ(status, DSTX2_STATUS_NETWORK_ERROR) << m.str();
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        (void)dstx2_store_finish(store, 0, nullptr);
        EXPECT_EQ(dstx2_store_destroy(store, 0, m.out()), 0u) << m.str();
    }

    // The same directories again: the store opens, verifies and holds what it held.
    start_server();
    ASSERT_FALSE(HasFatalFailure());
    Client client(dir_, server_->port());
    ASSERT_TRUE(client.ok());
    message_t &m = client.m();
    dstx_verify *verify = nullptr;
    ASSERT_EQ(dstx2_verify_create(client.session(), 0, &verify, m.out()), 0u) << m.str();
    ASSERT_EQ(dstx2_verify_start(verify, 0, m.out()), 0u) << m.str();
    int32_t verified = -1;
    EXPECT_EQ(dstx2_verify_pool(verify, 71, &verified, DSTX2_FLAG_SKIP_COMPACT, m.out()), 0u) << m.str();
    EXPECT_EQ(verified, DSTX2_VERIFY_STATUS_OK);
    EXPECT_EQ(dstx2_verify_finish(verify, 0, m.out()), 0u) << m.str();
    EXPECT_EQ(dstx2_verify_destroy(verify, 0, m.out()), 0u) << m.str();
    for (size_t i = 0; i < tags.size(); ++i)
        EXPECT_TRUE(client.retrieve(tags[i], data[i].size()) == data[i]) << "BLOB " << i;
    EXPECT_EQ(client.enumerate(), std::set<Bytes>(tags.begin(), tags.end()));
}

// ---- Many connections at once ----------------------------------------------------------

// The server's RSS bound between loads: what its store's caches may hold at their
// default bounds (cluster headers and bodies 128 MiB each, index read, new and disk
// buffers 8, 8 and 50 MiB, the second header cache's buffer 20 MiB: 342 MiB) and
// 170 MiB for the rest. The freed memory of a load goes back to the system, not to
// arenas that keep it: before, it crept up by about 100 MiB per 128 MiB of new data
// in the large case (460 MiB after the first round, 890 after the eighth). A sanitized
// build (the server too) keeps shadow memory and freed blocks besides.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kRssBoundKb = 6u << 20;
#else
constexpr uint64_t kRssBoundKb = 512u << 10;
#endif

void Dstx2ServerLoad::concurrent(int clients, int rounds, size_t unique_bytes) {
    start_server(0, static_cast<unsigned>(clients) + 8);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t pid = server_->pid();
    const Bytes shared = mixed_bytes(unique_bytes, 77);
    // One connection first, so that what the server starts once is running.
    {
        Client warm(dir_, server_->port());
        ASSERT_TRUE(warm.ok());
        EXPECT_TRUE(warm.retrieve(warm.store(shared, kQnp), shared.size()) == shared);
    }
    ASSERT_FALSE(HasFailure());
    const uint64_t threads = proc_status(pid, "Threads");
    const size_t descriptors = open_descriptors(pid, false);
    const std::string kinds_before = descriptor_kinds(pid);

    std::vector<std::vector<Bytes>> tags(static_cast<size_t>(clients));
    uint64_t rss_first = 0;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int c = 0; c < clients; ++c) {
            workers.emplace_back([&, c] {
                Client client(dir_, server_->port());
                if (!client.ok()) {
                    ++failures;
                    return;
                }
                // QNP4 and StreamBLOB by turns; shared data dedups across clients.
                const uint64_t flags = (c + round) % 2 == 0 ? kQnp : kStreamBlob;
                const Bytes unique = mixed_bytes(unique_bytes, 1000 + static_cast<uint64_t>(round * clients + c));
                const Bytes shared_tag = client.store(shared, flags);
                const Bytes unique_tag = client.store(unique, flags);
                if (client.retrieve(shared_tag, shared.size()) != shared) ++failures;
                if (client.retrieve(unique_tag, unique.size()) != unique) ++failures;
                tags[static_cast<size_t>(c)].push_back(unique_tag);
            });
        }
        for (std::thread &worker : workers) worker.join();
        EXPECT_EQ(failures.load(), 0) << "round " << round;
        const uint64_t rss = proc_status(pid, "VmRSS");
        if (round == 0) rss_first = rss;
        // The server's memory is its caches, its allocator's arenas and what its
        // connections left: bounded, and not doubling while the store keeps growing.
        EXPECT_LT(rss, kRssBoundKb) << "kB after round " << round;
        EXPECT_LT(rss, 2 * rss_first) << "kB after round " << round << ", " << rss_first << " after the first";
        RecordProperty("rss_kb_round_" + std::to_string(round), static_cast<int>(rss));
    }
    ASSERT_FALSE(HasFailure());

    // Every BLOB reads back once all are done; the connections' threads and
    // descriptors are gone.
    Client check(dir_, server_->port());
    ASSERT_TRUE(check.ok());
    for (int c = 0; c < clients; ++c)
        for (int round = 0; round < rounds; ++round)
            EXPECT_TRUE(check.retrieve(tags[static_cast<size_t>(c)][static_cast<size_t>(round)], unique_bytes) ==
                        mixed_bytes(unique_bytes, 1000 + static_cast<uint64_t>(round * clients + c)))
                << "client " << c << " round " << round;
    EXPECT_EQ(check.enumerate().size(), static_cast<size_t>(clients * rounds) + 1);
    // `check` holds one connection of its own.
    EXPECT_TRUE(dstx_test::wait_until([&] { return proc_status(pid, "Threads") <= threads + 1; }))
        << proc_status(pid, "Threads") << " threads, " << threads << " before";
    EXPECT_TRUE(dstx_test::wait_until([&] { return open_descriptors(pid, false) <= descriptors + 1; }))
        << open_descriptors(pid, false) << " descriptors besides cluster bodies, " << descriptors
        << " before:" << kinds_before << "\nnow:" << descriptor_kinds(pid);
    // Cluster body files are the store's cache, not the connections': up to 128 stay
    // open for range reads and 16 between in-place writes, and the idle close comes
    // only after writes, so `check`'s reads leave up to that many open.
    EXPECT_LE(open_descriptors(pid, true), 128u + 16u) << descriptor_kinds(pid);
}

TEST_F(Dstx2ServerLoad, ConcurrentConnectionsStoreAndRetrieve) { concurrent(16, 2, 512u << 10); }
TEST_F(Dstx2ServerLoad, DISABLED_ConcurrentConnectionsStoreAndRetrieveLarge) { concurrent(64, 6, 2 * kMiB); }

}  // namespace

}  // namespace dstx2_server_load_test
