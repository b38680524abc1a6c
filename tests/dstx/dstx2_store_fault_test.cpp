// Stores against a storage_server child whose file calls fail on command (the fault
// rules of its control file): a store that meets a failing disk fails with an error
// to its own client, the server lives on, and other clients and later stores work
// and read back what was stored; read errors while the store opens are reported and
// never cost a BLOB.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "support/random_data.h"

namespace dstx2_store_fault_test {

namespace {

using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPlain = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

Bytes random_bytes(size_t n, uint64_t seed) { return tl_test::random_data(n, seed); }

// One client: a handle and a session on virtual server "secure".
struct Client {
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    int32_t width = 0;
};

class StoreFaultTest : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        std::filesystem::create_directories(dir_ + "/files");
        faults_ = dir_ + "/faults";
    }
    void TearDown() override {
        for (Client &client : clients_) dstx_test::close_remote_session(m_, &client.handle, &client.session);
        server_.reset();
        HandleTest::TearDown();
    }
    // Starts the server with the fault control file and `settings` for its stores.
    void start(const std::string &settings = "") {
        setenv("TL_FAULTS_FILE", faults_.c_str(), 1);
        server_ = std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile, 0, "127.0.0.1", settings);
        unsetenv("TL_FAULTS_FILE");
    }
    // Ends every client, stops the server cleanly and starts it again over its stores
    // (with the rules of the control file from its first file call on).
    void restart() {
        for (Client &client : clients_) dstx_test::close_remote_session(m_, &client.handle, &client.session);
        clients_.clear();
        server_->stop();
        std::filesystem::remove(faults_ + ".injected");  // the new process counts from 0
        setenv("TL_FAULTS_FILE", faults_.c_str(), 1);
        server_->restart();
        unsetenv("TL_FAULTS_FILE");
    }
    // A client, or NULL when the server refuses it (the message in last_error_).
    Client *try_connect() {
        clients_.emplace_back();
        Client &client = clients_.back();
        dstx_test::message_t &m = m_;
        uint32_t status = dstx2_handle_create_remote("127.0.0.1", server_->port(), 0, DSTX2_SECURITY_SHA256_AES256,
                                                     "secure", dstx_test::kPassword, 0, &client.handle, m.out());
        if (status == 0) status = dstx2_connect(client.handle, 0, m.out());
        if (status == 0) status = dstx2_open(client.handle, DSTX2_FLAG_FOREGROUND, m.out());
        if (status == 0) status = dstx2_session_create(client.handle, 0, &client.session, m.out());
        if (status == 0) status = dstx2_session_start(client.session, 0, m.out());
        if (status == 0) status = dstx2_session_get_tag_length(client.session, &client.width, m.out());
        if (status == 0) return &client;
        last_error_ = m.str();
        return nullptr;
    }
    // Replaces the server's fault rules (empty: none) before its next file call.
    void set_faults(const std::string &rules) {
        const std::string next = faults_ + ".next";
        std::ofstream(next) << rules << "\n";
        std::filesystem::rename(next, faults_);
    }
    uint64_t injected() {
        std::ifstream in(faults_ + ".injected");
        uint64_t total = 0;
        in >> total;
        return total;
    }
    bool server_alive() {
        return server_->pid() > 0 && waitpid(server_->pid(), nullptr, WNOHANG) == 0 && kill(server_->pid(), 0) == 0;
    }
    Client &connect() {
        clients_.emplace_back();
        Client &client = clients_.back();
        dstx_test::open_remote_session(m_, server_->port(), "secure", &client.handle, &client.session);
        EXPECT_EQ(dstx2_session_get_tag_length(client.session, &client.width, m_.out()), 0u) << m_.str();
        return client;
    }
    // Stores `data`, which must succeed, and keeps its tag and bytes in `stored`.
    void store_kept(Client &client, const Bytes &data, std::vector<std::pair<Bytes, Bytes>> *stored) {
        Bytes tag;
        ASSERT_EQ(store(client, data, &tag), 0u) << last_error_;
        stored->emplace_back(tag, data);
    }
    // Stores `data` as one BLOB: 0 and the tag, or the first failing status (the store
    // is then cancelled when it can be, and destroyed).
    uint32_t store(Client &client, const Bytes &data, Bytes *tag) {
        dstx_store *store = nullptr;
        uint32_t status = dstx2_store_create(client.session, 0, &store, m_.out());
        if (status != 0) return status;
        status = dstx2_store_start(store, kPlain, m_.out());
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        constexpr size_t kPiece = 1u << 20;
        for (size_t at = 0; status == 0 && at < data.size(); at += kPiece) {
            const size_t n = std::min(kPiece, data.size() - at);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()) + at, n, 0, nullptr), 0u);
            status = dstx2_store_buffer(store, buffer, 0, 0, m_.out());
            EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        }
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        std::vector<uint8_t> bytes(1 + static_cast<size_t>(client.width));
        bytes[0] = static_cast<uint8_t>(client.width);
        if (status == 0) status = dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(bytes.data()), m_.out());
        if (status == 0) status = dstx2_store_finish(store, 0, m_.out());
        if (status != 0) {
            last_error_ = m_.str();
            (void)dstx2_store_cancel(store, 0, nullptr);
        }
        (void)dstx2_store_destroy(store, 0, nullptr);
        if (status == 0) tag->assign(bytes.begin() + 1, bytes.end());
        return status;
    }
    // Reads the BLOB of `tag` whole: 0 and its bytes, or the failing status.
    uint32_t retrieve(Client &client, const Bytes &tag, Bytes *data) {
        dstx_retrieve *retrieve = nullptr;
        uint32_t status = dstx2_retrieve_create(client.session, 0, &retrieve, m_.out());
        if (status != 0) return status;
        std::vector<uint8_t> bytes(1 + tag.size());
        bytes[0] = static_cast<uint8_t>(tag.size());
        std::copy(tag.begin(), tag.end(), bytes.begin() + 1);
        status = dstx2_retrieve_start(retrieve, reinterpret_cast<dstx_tag *>(bytes.data()), 0, m_.out());
        uint64_t length = 0;
        if (status == 0) status = dstx2_retrieve_get_length(retrieve, 0, &length, m_.out());
        if (status == 0) {
            data->assign(length, 0);
            dstx_buffer *buffer = nullptr;
            EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data->data(), data->size(), 0, nullptr), 0u);
            uint64_t got = 0, left = 0;
            status = dstx2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &left, m_.out());
            if (status == 0 && got != length) status = 1;
            EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        }
        if (status == 0) status = dstx2_retrieve_finish(retrieve, 0, m_.out());
        (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
        return status;
    }

    // Deletes the BLOB of `tag` on the client's session: 0 or the failing status.
    uint32_t remove(Client &client, const Bytes &tag, uint64_t flags = 0) {
        dstx_delete *del = nullptr;
        uint32_t status = dstx2_delete_create(client.session, 0, &del, m_.out());
        if (status != 0) return status;
        std::vector<uint8_t> bytes(1 + tag.size());
        bytes[0] = static_cast<uint8_t>(tag.size());
        std::copy(tag.begin(), tag.end(), bytes.begin() + 1);
        status = dstx2_delete_start(del, 0, m_.out());
        if (status == 0) status = dstx2_delete_blob(del, reinterpret_cast<const dstx_tag *>(bytes.data()), 0, flags, m_.out());
        if (status == 0) status = dstx2_delete_finish(del, 0, m_.out());
        else (void)dstx2_delete_finish(del, 0, nullptr);
        (void)dstx2_delete_destroy(del, 0, nullptr);
        return status;
    }
    // Compacts the store on the client's session: 0 or the failing status.
    uint32_t compact(Client &client) {
        dstx_compact *compact = nullptr;
        uint32_t status = dstx2_compact_create(client.session, 0, &compact, m_.out());
        if (status != 0) return status;
        status = dstx2_compact_start(compact, 1, 0, m_.out());
        if (status == 0) status = dstx2_compact_run(compact, 0, m_.out());
        (void)dstx2_compact_finish(compact, 0, nullptr);
        (void)dstx2_compact_destroy(compact, 0, nullptr);
        return status;
    }

    // The files of the store's cluster bodies: their bytes, and how many are
    // temporaries (".tmp") beside them.
    struct Bodies {
        uint64_t bytes = 0;
        size_t temporaries = 0;
    };
    Bodies bodies() {
        Bodies found;
        const std::filesystem::path root = dir_ + "/store-secure/clusters/cluster_bodies";
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            if (entry.path().extension() == ".tmp") ++found.temporaries;
            found.bytes += entry.file_size();
        }
        return found;
    }
    // The number of BLOBs the store lists, or the failing status as a negative number.
    int64_t listed(Client &client) {
        dstx_query *walk = nullptr;
        uint32_t status = dstx2_query_blobs_create(client.session, 0, &walk, m_.out());
        if (status != 0) return -static_cast<int64_t>(status);
        status = dstx2_query_blobs_start(walk, 0, m_.out());
        int64_t count = 0;
        Bytes tag(1 + static_cast<size_t>(client.width));
        tag[0] = static_cast<uint8_t>(client.width);
        while (status == 0) {
            dstx2_blob_attributes record{0, 0, 0, reinterpret_cast<dstx_tag *>(tag.data()), 0};
            status = dstx2_query_blobs_next(walk, &record, 0, m_.out());
            if (status != 0 || record.reference_count == 0) break;
            ++count;
        }
        if (status == 0) status = dstx2_query_blobs_finish(walk, 0, m_.out());
        (void)dstx2_query_blobs_destroy(walk, 0, nullptr);
        return status == 0 ? count : -static_cast<int64_t>(status);
    }
    // Runs a verify of `depth` on the client's session: its interface status (0 when the
    // verify ran) and the verify status in `*result`.
    uint32_t verify(Client &client, uint64_t depth, int32_t *result) {
        *result = -1;
        dstx_verify *run = nullptr;
        uint32_t status = dstx2_verify_create(client.session, 0, &run, m_.out());
        if (status != 0) return status;
        status = dstx2_verify_start(run, 0, m_.out());
        if (status == 0) status = dstx2_verify_pool(run, depth, result, 0, m_.out());
        const uint32_t finished = dstx2_verify_finish(run, 0, nullptr);
        (void)dstx2_verify_destroy(run, 0, nullptr);
        return status != 0 ? status : finished;
    }
    // Every BLOB of `stored` reads back byte-identical on `client`: the number that did not.
    size_t lost(Client &client, const std::vector<std::pair<Bytes, Bytes>> &stored) {
        size_t missing = 0;
        for (const auto &[tag, data] : stored) {
            Bytes back;
            missing += retrieve(client, tag, &back) != 0 || back != data ? 1 : 0;
        }
        return missing;
    }
    // One rule set under which a single small store is to fail.
    struct FaultCase {
        const char *name;
        const char *rules;
        bool duplicate = false;  // the failing store repeats the first BLOB stored
    };
    // Small stores of one client around one store made under each case's rules: that
    // store fails with an error to its client, never an acknowledgement, and the server
    // serves on; after a SIGKILL of the server right after the stores around them
    // returned, every acknowledged BLOB reads back byte-identical, no other BLOB is
    // listed, and (with `verify_after`) verify finds the store clean.
    void fail_small_stores(const std::vector<FaultCase> &cases, uint64_t seed, bool verify_after) {
        start();
        ASSERT_FALSE(HasFatalFailure());
        Client &client = connect();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::pair<Bytes, Bytes>> stored;
        auto store_small = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const Bytes data = random_bytes(500 + (seed * 7919) % 9000, seed);
                ++seed;
                Bytes tag;
                ASSERT_EQ(store(client, data, &tag), 0u) << last_error_;
                stored.emplace_back(tag, data);
            }
        };
        for (const FaultCase &c : cases) {
            SCOPED_TRACE(c.name);
            store_small(4);
            ASSERT_FALSE(HasFatalFailure());
            set_faults(c.rules);
            const uint64_t injected_before = injected();
            Bytes tag;
            last_error_.clear();
            const Bytes data = c.duplicate ? stored.front().second : random_bytes(3000, seed++);
            const uint32_t status = store(client, data, &tag);
            set_faults("");
            EXPECT_GT(injected(), injected_before);
            EXPECT_NE(status, 0u) << "a store that met a failing disk was acknowledged";
            EXPECT_FALSE(last_error_.empty());
            ASSERT_TRUE(server_alive()) << last_error_;
            store_small(3);
            ASSERT_FALSE(HasFatalFailure());
        }
        EXPECT_EQ(lost(client, stored), 0u);
        EXPECT_EQ(listed(client), static_cast<int64_t>(stored.size())) << m_.str();
        server_->kill_now();
        for (Client &c : clients_) dstx_test::close_remote_session(m_, &c.handle, &c.session);
        clients_.clear();
        std::filesystem::remove(faults_ + ".injected");
        server_->restart();
        ASSERT_FALSE(HasFatalFailure());
        Client &reader = connect();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(lost(reader, stored), 0u);
        EXPECT_EQ(listed(reader), static_cast<int64_t>(stored.size())) << m_.str();
        if (!verify_after) return;
        int32_t result = -1;
        EXPECT_EQ(verify(reader, DSTX2_VERIFY_BLOB_DATA, &result), 0u) << m_.str();
        EXPECT_EQ(result, DSTX2_VERIFY_STATUS_OK);
    }

    std::string faults_;
    std::unique_ptr<StorageServer> server_;
    std::deque<Client> clients_;  // references stay valid as clients are added
    std::string last_error_;
};

}  // namespace

// A failing write or sync under the store ends the store that met it with an error
// to its client; the server keeps serving that client and others, stores work again
// once the disk does, and every BLOB stored before and after reads back.
TEST_F(StoreFaultTest, AStoreThatMeetsAFailingDiskFailsAloneAndTheServerServesOn) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char *name;
        const char *rules;
    } cases[] = {
        {"EIO on every write", "op=write,errno=EIO,path=*/store-secure/*"},
        {"EIO on every sync", "op=sync,errno=EIO,path=*/store-secure/*"},
        {"EIO on a share of writes and syncs", "op=write|sync,errno=EIO,path=*/store-secure/*,prob=0.3,seed=5"},
        {"ENOSPC on writes", "op=write,errno=ENOSPC,path=*/store-secure/*"},
    };
    Client &first = connect();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Bytes, Bytes>> stored;  // tag, data
    uint64_t seed = 1, failed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = random_bytes(3u << 20, seed++);
        Bytes tag;
        ASSERT_EQ(store(first, before, &tag), 0u) << last_error_;
        stored.emplace_back(tag, before);
        set_faults(c.rules);
        const uint64_t injected_before = injected();
        const uint32_t status = store(first, random_bytes(12u << 20, seed++), &tag);
        set_faults("");
        EXPECT_GT(injected(), injected_before);
        failed += status != 0 ? 1 : 0;
        std::printf("%s: the store under the fault %s after %llu injected failures\n", c.name,
                    status != 0 ? "failed" : "succeeded", static_cast<unsigned long long>(injected() - injected_before));
        ASSERT_TRUE(server_alive()) << "after the failed store: " << last_error_;
        // The same client and a new one store again.
        Client &other = connect();
        ASSERT_FALSE(HasFatalFailure());
        for (Client *client : {&first, &other}) {
            const Bytes after = random_bytes(2u << 20, seed++);
            ASSERT_EQ(store(*client, after, &tag), 0u) << last_error_;
            stored.emplace_back(tag, after);
        }
    }
    EXPECT_GT(failed, 0u);
    Client &reader = connect();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto &[tag, data] : stored) {
        Bytes back;
        ASSERT_EQ(retrieve(reader, tag, &back), 0u) << m_.str();
        EXPECT_TRUE(back == data);
    }
    ASSERT_TRUE(server_alive());
}

// Stores past the store's MaxDisk fail with the disk limit error, each to its own
// client; the server lives on and every BLOB stored before reads back to a new client.
TEST_F(StoreFaultTest, StoresPastMaxDiskFailAloneAndTheServerServesOn) {
    start("MaxDisk 40000000");
    ASSERT_FALSE(HasFatalFailure());
    Client &writer = connect();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Bytes, Bytes>> stored;
    uint32_t status = 0;
    for (uint64_t seed = 1; seed <= 12 && status == 0; ++seed) {
        const Bytes data = random_bytes(8u << 20, seed);
        Bytes tag;
        status = store(writer, data, &tag);
        if (status == 0) stored.emplace_back(tag, data);
    }
    ASSERT_NE(status, 0u) << "MaxDisk was never reached";
    EXPECT_NE(last_error_.find("disk usage limit"), std::string::npos) << last_error_;
    ASSERT_TRUE(server_alive()) << last_error_;
    // The failing client goes on with a second failing store, then reads.
    Bytes tag;
    EXPECT_NE(store(writer, random_bytes(8u << 20, 99), &tag), 0u);
    ASSERT_TRUE(server_alive()) << last_error_;
    Client &reader = connect();
    ASSERT_FALSE(HasFatalFailure());
    for (Client *client : {&writer, &reader})
        for (const auto &[blob, data] : stored) {
            Bytes back;
            ASSERT_EQ(retrieve(*client, blob, &back), 0u) << m_.str();
            EXPECT_TRUE(back == data);
        }
    std::printf("MaxDisk: %zu BLOBs stored before the limit, all read back\n", stored.size());
    ASSERT_TRUE(server_alive());
}

// Read errors while the store opens are I/O errors, not damage: 16 BLOBs of finished
// sessions, a clean shutdown, a restart with 10% of the reads under "blobs/" failing.
// Whatever fails meanwhile fails with an error; once the disk reads again every BLOB
// reads back whole, and with reads failing for good the client gets an error.
TEST_F(StoreFaultTest, ReadErrorsAtOpenAreReportedAndNeverDropABlob) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Bytes, Bytes>> stored;
    {
        Client &writer = connect();
        ASSERT_FALSE(HasFatalFailure());
        for (uint64_t seed = 1; seed <= 16; ++seed) {
            ASSERT_NO_FATAL_FAILURE(store_kept(writer, random_bytes((256u << 10) * seed, seed), &stored));
        }
    }
    const auto check_all = [&](const char *when) {
        Client *reader = try_connect();
        ASSERT_NE(reader, nullptr) << when << ": " << last_error_;
        size_t lost = 0;
        for (const auto &[blob, data] : stored) {
            Bytes back;
            const uint32_t status = retrieve(*reader, blob, &back);
            lost += status != 0 || back != data ? 1 : 0;
        }
        EXPECT_EQ(lost, 0u) << when;
    };
    uint64_t faults = 0;
    for (const char *rules : {"op=read,errno=EIO,path=*/blobs/*,prob=0.1,seed=11",
                              "op=read,errno=EIO,path=*/blobs/*,prob=0.1,seed=12",
                              "op=read,errno=EIO,path=*/blobs/*,prob=0.1,seed=13",
                              "op=read,errno=EIO,path=*/blobs/*,prob=0.5,seed=14",
                              "op=read,errno=EIO,path=*/blobs/*"}) {
        SCOPED_TRACE(rules);
        set_faults(rules);
        restart();
        ASSERT_FALSE(HasFatalFailure());
        // Under the fault: every call answers, with data or with an error.
        size_t answered = 0, failed = 0;
        if (Client *client = try_connect()) {
            for (const auto &[blob, data] : stored) {
                Bytes back;
                const uint32_t status = retrieve(*client, blob, &back);
                ++answered;
                failed += status != 0 ? 1 : (back == data ? 0 : 1000);
            }
        } else {
            ++failed;
        }
        EXPECT_LT(failed, 1000u) << "a retrieve returned wrong data";
        ASSERT_TRUE(server_alive());
        set_faults("");
        faults += injected();
        std::printf("%s: %llu failures injected, %zu retrieves answered, %zu failed\n", rules,
                    static_cast<unsigned long long>(injected()), answered, failed);
        check_all("after the fault, same server");
        restart();
        ASSERT_FALSE(HasFatalFailure());
        check_all("after the fault, restarted");
    }
    EXPECT_GT(faults, 0u);
    std::printf("%llu read failures injected, %zu BLOBs checked, lost: 0\n", static_cast<unsigned long long>(faults),
                stored.size());
}

// A failed store leaves its session usable: the session that met the disk limit or a
// failing disk deletes BLOBs, among them those in the clusters the failed store was
// filling, compacts and stores again; the server lives on and every BLOB acknowledged and not
// deleted reads back.
TEST_F(StoreFaultTest, TheSessionOfAFailedStoreDeletesAndStoresOn) {
    const struct {
        const char *name;
        const char *settings;
        const char *rules;  // NULL: the disk limit fails the store
    } cases[] = {
        {"EIO on writes", "", "op=write,errno=EIO,path=*/store-secure/*"},
        {"ENOSPC on writes", "", "op=write,errno=ENOSPC,path=*/store-secure/*"},
        {"EIO on a share of writes and syncs", "", "op=write|sync,errno=EIO,path=*/store-secure/*,prob=0.3,seed=5"},
        {"EIO on a share of all file calls (seed 4)", "", "op=all,errno=EIO,path=*/store-secure/*,prob=0.05,seed=4"},
        {"EIO on a share of all file calls (seed 3)", "", "op=all,errno=EIO,path=*/store-secure/*,prob=0.05,seed=3"},
        {"disk limit (last: the server keeps its settings)", "MaxDisk 20000000", nullptr},
    };
    uint64_t seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (Client &client : clients_) dstx_test::close_remote_session(m_, &client.handle, &client.session);
        clients_.clear();
        server_.reset();
        std::filesystem::remove_all(dir_ + "/store-secure");
        set_faults("");
        std::filesystem::remove(faults_ + ".injected");
        start(c.settings);
        ASSERT_FALSE(HasFatalFailure());
        Client &client = connect();
        ASSERT_FALSE(HasFatalFailure());
        // Small BLOBs that share clusters with each other and with the failing store.
        std::vector<std::pair<Bytes, Bytes>> stored;
        for (int i = 0; i < 6; ++i) {
            ASSERT_NO_FATAL_FAILURE(store_kept(client, random_bytes(512u << 10, seed++), &stored));
        }
        // Larger BLOBs until one fails (the first under a fault rule).
        if (c.rules != nullptr) set_faults(c.rules);
        Bytes tag;
        uint32_t status = 0;
        for (int i = 0; i < 8 && status == 0; ++i) {
            const Bytes data = random_bytes(8u << 20, seed++);
            status = store(client, data, &tag);
            if (status == 0) stored.emplace_back(tag, data);
        }
        set_faults("");
        ASSERT_NE(status, 0u) << "no store failed";
        ASSERT_TRUE(server_alive()) << "after the failed store: " << last_error_;
        // Deletes on the same session, the last BLOBs first: they share the clusters
        // the failed store took.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(remove(client, stored.back().first), 0u) << m_.str();
            ASSERT_TRUE(server_alive()) << "after a delete: " << m_.str();
            stored.pop_back();
        }
        // Compaction gives the room of the failed store and the deleted BLOBs back.
        EXPECT_EQ(compact(client), 0u) << m_.str();
        ASSERT_TRUE(server_alive()) << "after compaction: " << m_.str();
        for (int i = 0; i < 2; ++i) {
            const Bytes data = random_bytes(512u << 10, seed++);
            ASSERT_EQ(store(client, data, &tag), 0u) << last_error_;
            stored.emplace_back(tag, data);
        }
        EXPECT_EQ(remove(client, stored.front().first), 0u) << m_.str();
        stored.erase(stored.begin());
        ASSERT_TRUE(server_alive());
        for (Client *reader : {&client, &connect()}) {
            ASSERT_FALSE(HasFatalFailure());
            for (const auto &[blob, data] : stored) {
                Bytes back;
                ASSERT_EQ(retrieve(*reader, blob, &back), 0u) << m_.str();
                EXPECT_TRUE(back == data);
            }
        }
        ASSERT_TRUE(server_alive());
    }
}

// A compaction whose rewrite of cluster bodies fails leaves its session usable and no
// partial body behind: the same session deletes BLOBs of those clusters and compacts
// them once the disk writes again, the server lives on, and every kept BLOB reads
// back, also after a restart.
TEST_F(StoreFaultTest, AFailedCompactionLeavesItsSessionUsableAndNoPartialBody) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    Client &client = connect();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Bytes, Bytes>> stored;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        ASSERT_NO_FATAL_FAILURE(store_kept(client, random_bytes(768u << 10, seed), &stored));
    }
    // The first BLOBs go, their clusters left for the compaction: what follows them in
    // their clusters must move.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(remove(client, stored.front().first, DSTX2_FLAG_SKIP_COMPACT), 0u) << m_.str();
        stored.erase(stored.begin());
    }
    set_faults("op=write|truncate,errno=EIO,path=*/cluster_bodies/*,partial=65536");
    const uint32_t failed = compact(client);
    const std::string failure = m_.str();
    set_faults("");
    const uint64_t faults = injected();
    EXPECT_NE(failed, 0u) << "the compaction met no failing write";
    EXPECT_GT(faults, 0u);
    ASSERT_TRUE(server_alive()) << "after the failed compaction: " << failure;
    EXPECT_EQ(bodies().temporaries, 0u) << "a partial body was left behind";
    // The same session deletes in the clusters the failed compaction took, and compacts.
    EXPECT_EQ(remove(client, stored.front().first, DSTX2_FLAG_SKIP_COMPACT), 0u) << m_.str();
    stored.erase(stored.begin());
    ASSERT_TRUE(server_alive()) << "after a delete: " << m_.str();
    EXPECT_EQ(compact(client), 0u) << m_.str();
    ASSERT_TRUE(server_alive()) << "after compaction: " << m_.str();
    for (uint64_t seed = 20; seed < 22; ++seed) {
        ASSERT_NO_FATAL_FAILURE(store_kept(client, random_bytes(512u << 10, seed), &stored));
    }
    EXPECT_EQ(lost(client, stored), 0u);
    EXPECT_EQ(lost(connect(), stored), 0u);
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lost(connect(), stored), 0u);
    EXPECT_EQ(bodies().temporaries, 0u);
    std::printf("failed compaction: %llu failures injected, %zu BLOBs checked, lost: 0\n",
                static_cast<unsigned long long>(faults), stored.size());
}

// A store cancelled after its cluster write-back failed gives its references back: once
// every BLOB is deleted and the store compacted, the bytes it had added are gone too.
TEST_F(StoreFaultTest, AStoreCancelledUnderFailingWritesGivesItsReferencesBack) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    Client &client = connect();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Bytes, Bytes>> stored;
    for (uint64_t seed = 1; seed <= 2; ++seed) {
        ASSERT_NO_FATAL_FAILURE(store_kept(client, random_bytes(1u << 20, seed), &stored));
    }
    // Bodies fail to write: the store fills its first cluster in memory and fails when
    // it goes to disk.
    set_faults("op=write,errno=EIO,path=*/cluster_bodies/*");
    Bytes tag;
    const uint32_t failed = store(client, random_bytes(24u << 20, 3), &tag);
    const uint64_t faults = injected();
    set_faults("");
    ASSERT_NE(failed, 0u) << "the store met no failing write";
    ASSERT_TRUE(server_alive()) << last_error_;
    EXPECT_EQ(lost(client, stored), 0u);
    for (const auto &[blob, data] : stored) EXPECT_EQ(remove(client, blob), 0u) << m_.str();
    EXPECT_EQ(compact(client), 0u) << m_.str();
    restart();
    ASSERT_FALSE(HasFatalFailure());
    const Bodies left = bodies();
    std::printf("cancelled store: %llu failures injected, %llu body bytes left after deleting all and compacting\n",
                static_cast<unsigned long long>(faults), static_cast<unsigned long long>(left.bytes));
    EXPECT_LT(left.bytes, 1u << 20) << "the cancelled store's chunklets kept their references";
    // The store takes BLOBs again.
    Client &again = connect();
    ASSERT_FALSE(HasFatalFailure());
    const Bytes data = random_bytes(1u << 20, 4);
    ASSERT_EQ(store(again, data, &tag), 0u) << last_error_;
    EXPECT_EQ(lost(again, {{tag, data}}), 0u);
}

// A volume that takes no more bytes (writes and allocations fail with ENOSPC): the store
// fails with "out of disk space" to its client, and that client still reads, lists and
// verifies, as does a client that connects meanwhile (its session only reads); once the
// volume takes bytes again deletes and compaction run and stores go in, and every BLOB
// acknowledged reads back byte-identical.
TEST_F(StoreFaultTest, AFullVolumeFailsTheStoreAndLeavesTheStoreReadable) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    Client &client = connect();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<Bytes, Bytes>> stored;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        ASSERT_NO_FATAL_FAILURE(store_kept(client, random_bytes(1u << 20, seed), &stored));
    }
    set_faults("op=write|truncate,errno=ENOSPC,path=*/store-secure/*");
    Bytes tag;
    const uint32_t failed = store(client, random_bytes(12u << 20, 5), &tag);
    EXPECT_NE(failed, 0u);
    EXPECT_NE(std::string(dstx2_strerror(failed)).find("out of disk space"), std::string::npos)
        << dstx2_strerror(failed) << ": " << last_error_;
    ASSERT_TRUE(server_alive()) << last_error_;
    // Full: reads, the listing and a verify of the BLOB data keep working.
    EXPECT_EQ(lost(client, stored), 0u);
    EXPECT_EQ(listed(client), static_cast<int64_t>(stored.size())) << m_.str();
    int32_t result = -1;
    EXPECT_EQ(verify(client, DSTX2_VERIFY_BLOB_DATA, &result), 0u) << m_.str();
    EXPECT_EQ(result, DSTX2_VERIFY_STATUS_OK);
    // A new client on the full volume gets a session that reads, lists and verifies,
    // and is refused stores and deletes with "out of disk space".
    Client *late = try_connect();
    ASSERT_NE(late, nullptr) << last_error_;
    EXPECT_EQ(lost(*late, stored), 0u);
    EXPECT_EQ(listed(*late), static_cast<int64_t>(stored.size())) << m_.str();
    EXPECT_EQ(verify(*late, DSTX2_VERIFY_BLOB_DATA, &result), 0u) << m_.str();
    EXPECT_EQ(result, DSTX2_VERIFY_STATUS_OK);
    const uint32_t refused_store = store(*late, random_bytes(1u << 20, 6), &tag);
    EXPECT_NE(std::string(dstx2_strerror(refused_store)).find("out of disk space"), std::string::npos)
        << dstx2_strerror(refused_store) << ": " << last_error_;
    const uint32_t refused_delete = remove(*late, stored.front().first);
    EXPECT_NE(std::string(dstx2_strerror(refused_delete)).find("out of disk space"), std::string::npos)
        << dstx2_strerror(refused_delete) << ": " << m_.str();
    ASSERT_TRUE(server_alive()) << last_error_;
    // A delete on the full volume answers (it may fail for space) and changes nothing
    // acknowledged when it fails.
    const uint32_t deleted = remove(client, stored.front().first);
    if (deleted == 0) stored.erase(stored.begin());
    ASSERT_TRUE(server_alive()) << m_.str();
    const uint64_t injected_total = injected();
    set_faults("");
    // Room again: deletes and compaction run, stores go in.
    EXPECT_EQ(remove(client, stored.front().first), 0u) << m_.str();
    stored.erase(stored.begin());
    EXPECT_EQ(compact(client), 0u) << m_.str();
    for (Client *writer : {&client, &connect()}) {
        ASSERT_FALSE(HasFatalFailure());
        const Bytes data = random_bytes(2u << 20, 10 + stored.size());
        ASSERT_EQ(store(*writer, data, &tag), 0u) << last_error_;
        stored.emplace_back(tag, data);
    }
    EXPECT_EQ(lost(client, stored), 0u);
    restart();
    ASSERT_FALSE(HasFatalFailure());
    Client &reader = connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lost(reader, stored), 0u);
    EXPECT_EQ(verify(reader, DSTX2_VERIFY_BLOB_DATA, &result), 0u) << m_.str();
    EXPECT_EQ(result, DSTX2_VERIFY_STATUS_OK);
    std::printf("full volume: %llu failures injected, the delete on it %s, %zu BLOBs checked, lost: 0\n",
                static_cast<unsigned long long>(injected_total), deleted == 0 ? "ran" : "failed", stored.size());
}

// A small BLOB's commit syncs its cluster's body and the header log side by side: a
// failure of either fails that store with an error to its client, never an
// acknowledgement, and after a SIGKILL of the server right after the stores around it
// returned, every acknowledged BLOB reads back byte-identical.
TEST_F(StoreFaultTest, ASmallStoreWhoseClusterSyncFailsIsNeverAcknowledgedAndLosesNothingAcknowledged) {
    fail_small_stores(
        {
            {"EIO on the body sync", "op=sync,errno=EIO,path=*/cluster_bodies/*"},
            {"EIO on the header log sync", "op=sync,errno=EIO,path=*/cluster_headers/*"},
            {"ENOSPC on the body sync", "op=sync,errno=ENOSPC,path=*/cluster_bodies/*"},
            {"ENOSPC on the header log sync", "op=sync,errno=ENOSPC,path=*/cluster_headers/*"},
        },
        100, false);
}

// A small BLOB's record is written and synced beside its session's journal entry and
// indexed only once that sync returned: a record that cannot be written, or whose
// sync fails even once, fails that store; verify finds the store clean afterwards. A
// failed new record gives its store's references back; a repeated BLOB whose update of
// the stored instance failed leaves them with the instance, which must still read back
// after the SIGKILL whether or not its update reached the disk.
TEST_F(StoreFaultTest, ASmallStoreWhoseBlobRecordFailsIsNeverAcknowledgedAndLosesNothingAcknowledged) {
    fail_small_stores(
        {
            {"EIO on the record's writes", "op=write,errno=EIO,path=*/blob_data.dat"},
            {"ENOSPC on the record's writes", "op=write,errno=ENOSPC,path=*/blob_data.dat"},
            {"EIO on one record sync", "op=sync,errno=EIO,path=*/blob_data.dat,count=1"},
            {"ENOSPC on one record sync", "op=sync,errno=ENOSPC,path=*/blob_data.dat,count=1"},
            {"EIO on the record's writes of a repeated BLOB", "op=write,errno=EIO,path=*/blob_data.dat", true},
            {"ENOSPC on the record's writes of a repeated BLOB", "op=write,errno=ENOSPC,path=*/blob_data.dat", true},
            {"EIO on one record sync of a repeated BLOB", "op=sync,errno=EIO,path=*/blob_data.dat,count=1", true},
        },
        300, true);
}

// The records' heap after a failed write or sync may have lost pages that later syncs
// report written: the store that met the failure fails, the next store writes again
// what the heap wrote since its last good sync before its own record, and once the
// disk works stores are acknowledged again without a restart; after a SIGKILL every
// acknowledged BLOB reads back and verify finds the store clean.
TEST_F(StoreFaultTest, StoresAfterAFailedRecordWriteOrSyncGoOnOnceTheDiskWorksAndLoseNothing) {
    fail_small_stores(
        {
            {"EIO on every record sync", "op=sync,errno=EIO,path=*/blob_data.dat"},
            {"EIO on a record write that partly went out", "op=write,errno=EIO,path=*/blob_data.dat,partial=100"},
            {"ENOSPC on every record sync", "op=sync,errno=ENOSPC,path=*/blob_data.dat"},
        },
        700, true);
}

// A small BLOB's journal entry is written while its clusters' writes and syncs run,
// and the rename and directory sync that put it in place run beside the index flush:
// an entry that cannot be written, synced or put in place fails that store although
// its clusters (and its index element) reached the disk, and a cluster sync that fails
// while the entry went in fails it too; none leaves a BLOB that reads as stored that
// was not (a repeated BLOB's stored instance keeps the reference it gained), and verify
// finds the store clean.
TEST_F(StoreFaultTest, ASmallStoreWhoseJournalEntryFailsIsNeverAcknowledgedAndLosesNothingAcknowledged) {
    fail_small_stores(
        {
            {"EIO on the journal's writes", "op=write,errno=EIO,path=*/journal/*.tmp"},
            {"ENOSPC on the journal's writes", "op=write,errno=ENOSPC,path=*/journal/*.tmp"},
            {"EIO on the journal's writes for a repeated BLOB", "op=write,errno=EIO,path=*/journal/*.tmp", true},
            {"ENOSPC on the journal's writes for a repeated BLOB", "op=write,errno=ENOSPC,path=*/journal/*.tmp",
             true},
            {"EIO on one journal sync", "op=sync,errno=EIO,path=*/journal/*.tmp,count=1"},
            {"EIO on one journal sync for a repeated BLOB", "op=sync,errno=EIO,path=*/journal/*.tmp,count=1", true},
            {"ENOSPC on one journal sync", "op=sync,errno=ENOSPC,path=*/journal/*.tmp,count=1"},
            {"EIO on the journal's rename", "op=rename,errno=EIO,path=*/journal/*,count=1"},
            {"EIO on the journal's rename for a repeated BLOB", "op=rename,errno=EIO,path=*/journal/*,count=1", true},
            {"EIO on the journal directory's sync", "op=sync,errno=EIO,path=*/journal/*.dat,count=1"},
            {"ENOSPC on the journal directory's sync", "op=sync,errno=ENOSPC,path=*/journal/*.dat,count=1"},
            {"EIO on the journal directory's sync of a repeated BLOB", "op=sync,errno=EIO,path=*/journal/*.dat,count=1",
             true},
            {"EIO on the body sync", "op=sync,errno=EIO,path=*/cluster_bodies/*"},
            {"ENOSPC on the header log sync", "op=sync,errno=ENOSPC,path=*/cluster_headers/*"},
        },
        500, true);
}

}  // namespace dstx2_store_fault_test
