// A storage_server child over a store whose chunklet index data file was damaged while
// the server was down (zeroed, cut short, overwritten, emptied): the server lives, the
// store opens with its index repaired and repopulated from the clusters, every BLOB
// reads back, old bytes deduplicate at once, new ones are stored, and the index's links
// check keeps it so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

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

namespace dstx2_index_damage_test {

namespace {

namespace fs = std::filesystem;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPlain = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

Bytes random_bytes(size_t n, uint64_t seed) { return tl_test::random_data(n, seed); }

class IndexDamageTest : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_);
    }
    void TearDown() override {
        close();
        server_.reset();
        HandleTest::TearDown();
    }
    void open() {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
        ASSERT_EQ(dstx2_session_get_tag_length(session_, &width_, m_.out()), 0u) << m_.str();
    }
    void close() { dstx_test::close_remote_session(m_, &handle_, &session_); }
    bool server_alive() {
        return server_->pid() > 0 && waitpid(server_->pid(), nullptr, WNOHANG) == 0 && kill(server_->pid(), 0) == 0;
    }
    // Stores `data` as one BLOB: its tag (length byte first) and the unique bytes it added.
    Bytes store(const Bytes &data, uint64_t *unique) {
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_start(store, kPlain, m_.out()), 0u) << m_.str();
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()), data.size(), 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        Bytes tag(1 + static_cast<size_t>(width_));
        tag[0] = static_cast<uint8_t>(width_);
        EXPECT_EQ(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_finish(store, 0, m_.out()), 0u) << m_.str();
        dstx2_operation_statistics statistics{};
        EXPECT_EQ(dstx2_store_get_operation_statistics(store, 0, &statistics, m_.out()), 0u) << m_.str();
        *unique = statistics.unique_bytes;
        EXPECT_EQ(dstx2_store_destroy(store, 0, m_.out()), 0u) << m_.str();
        return tag;
    }
    // The BLOB of `tag` whole; empty when it cannot be read.
    Bytes retrieve(const Bytes &tag) {
        dstx_retrieve *retrieve = nullptr;
        Bytes data;
        if (dstx2_retrieve_create(session_, 0, &retrieve, m_.out()) != 0) return data;
        uint64_t length = 0;
        uint32_t status = dstx2_retrieve_start(retrieve, reinterpret_cast<const dstx_tag *>(tag.data()), 0, m_.out());
        if (status == 0) status = dstx2_retrieve_get_length(retrieve, 0, &length, m_.out());
        if (status == 0) {
            data.assign(length, 0);
            dstx_buffer *buffer = nullptr;
            EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
            uint64_t got = 0, left = 0;
            status = dstx2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &left, m_.out());
            if (got != length) status = 1;
            EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        }
        if (status == 0) status = dstx2_retrieve_finish(retrieve, 0, m_.out());
        (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
        if (status != 0) data.clear();
        return data;
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
};

}  // namespace

TEST_F(IndexDamageTest, ADamagedIndexDataFileIsRepairedAtOpenAndNoBlobIsLost) {
    struct Case {
        const char *name;
        // The new contents of the data file from its old size.
        Bytes (*damage)(uintmax_t size);
    };
    const Case cases[] = {
        {"zeroed", [](uintmax_t size) { return Bytes(size, 0); }},
        {"cut to a few bytes", [](uintmax_t) { return Bytes(5, 0x11); }},
        {"cut to half", [](uintmax_t size) { return random_bytes(size / 2, 7); }},
        {"garbage", [](uintmax_t size) { return random_bytes(size, 9); }},
        {"empty", [](uintmax_t) { return Bytes(); }},
    };
    ASSERT_NO_FATAL_FAILURE(open());
    // The first BLOB fills clusters of its own: only the index leads a later store to them.
    std::vector<std::pair<Bytes, Bytes>> stored;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        uint64_t unique = 0;
        const Bytes data = random_bytes(seed == 1 ? (12u << 20) : (192u << 10) * seed, seed);
        stored.emplace_back(store(data, &unique), data);
    }
    const fs::path file = dir_ + "/store-secure/index/index_data.dat";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close();
        server_->stop();
        ASSERT_TRUE(fs::exists(file));
        const Bytes damaged = c.damage(fs::file_size(file));
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        ASSERT_NO_FATAL_FAILURE(server_->restart());
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(server_alive());
        for (const auto &[tag, data] : stored) EXPECT_TRUE(retrieve(tag) == data);
        // The open repopulated the index: the old bytes deduplicate at once.
        uint64_t unique = 0;
        (void)store(stored.front().second, &unique);
        EXPECT_EQ(unique, 0u) << "stored again after the damage without a verify";
        // The store takes new BLOBs and gives them back.
        const Bytes data = random_bytes(300u << 10, 100 + stored.size());
        const Bytes tag = store(data, &unique);
        EXPECT_GT(unique, 0u);
        EXPECT_TRUE(retrieve(tag) == data);
        stored.emplace_back(tag, data);
        // The index's links check puts back what the damage took: old bytes deduplicate again.
        dstx_verify *verify = nullptr;
        ASSERT_EQ(dstx2_verify_create(session_, 0, &verify, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_start(verify, 0, m_.out()), 0u) << m_.str();
        int32_t status = -1;
        EXPECT_EQ(dstx2_verify_pool(verify, DSTX2_VERIFY_INDEX_CHUNKLET_REFERENCES, &status, 0, m_.out()), 0u)
            << m_.str();
        EXPECT_NE(status, DSTX2_VERIFY_STATUS_ERROR);
        EXPECT_EQ(dstx2_verify_finish(verify, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_destroy(verify, 0, m_.out()), 0u) << m_.str();
        (void)store(stored.front().second, &unique);
        EXPECT_EQ(unique, 0u);
    }
}

// With AutomaticRepopulateIndex_ 0 the open leaves the rebuilt index as it is: old
// bytes are stored again until the links check puts their entries back.
TEST_F(IndexDamageTest, WithoutAutomaticRepopulationOldBytesWaitForTheLinksCheck) {
    server_.reset();
    const std::string off = dir_ + "/off";
    fs::create_directories(off + "/files");
    server_ = std::make_unique<StorageServer>(off, 0, 0, "127.0.0.1", "AutomaticRepopulateIndex_ Disabled");
    ASSERT_NO_FATAL_FAILURE(open());
    uint64_t unique = 0;
    const Bytes data = random_bytes(12u << 20, 1);
    const Bytes tag = store(data, &unique);
    close();
    server_->stop();
    const fs::path file = off + "/store-secure/index/index_data.dat";
    ASSERT_TRUE(fs::exists(file));
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    ASSERT_NO_FATAL_FAILURE(server_->restart());
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(retrieve(tag) == data);
    (void)store(data, &unique);
    EXPECT_GT(unique, data.size() / 2) << "the index was repopulated although the setting is off";
}

}  // namespace dstx2_index_damage_test
