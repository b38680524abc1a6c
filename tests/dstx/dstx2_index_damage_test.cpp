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
#include "dstx2_remote_store_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "support/random_data.h"

namespace dstx2_index_damage_test {

namespace {

namespace fs = std::filesystem;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;


Bytes random_bytes(size_t n, uint64_t seed) { return tl_test::random_data(n, seed); }

class IndexDamageTest : public dstx_test::RemoteStoreTest {
protected:
    void SetUp() override {
        RemoteStoreTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_);
    }
    bool server_alive() {
        return server_->pid() > 0 && waitpid(server_->pid(), nullptr, WNOHANG) == 0 && kill(server_->pid(), 0) == 0;
    }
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
