// A storage server program child through the interface only, under faults: the store's
// disk limit as deletes and restarts move it, a verify that fixed damage, the index
// after kills, and a volume that fills up.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "support/random_data.h"

namespace dstx2_store_full_test {

namespace {

namespace fs = std::filesystem;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPlain = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

// Bytes that neither compress nor repeat, so that each one lands in a cluster body.
Bytes noise(uint32_t seed, size_t length) { return tl_test::random_data(length, seed); }

// The bytes of all files below `dir` but the disk reserve, which is room kept free.
uint64_t files_size(const std::string &dir) {
    uint64_t total = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "disk_reserve.dat") total += e.file_size();
    return total;
}

class Dstx2FullStore : public dstx_test::HandleTest {
protected:
    void TearDown() override {
        close();
        server_.reset();
        HandleTest::TearDown();
    }
    void open() {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
        ASSERT_EQ(dstx2_get_tag_length(handle_, &width_, m_.out()), 0u) << m_.str();
    }
    void close() { dstx_test::close_remote_session(m_, &handle_, &session_); }

    uint32_t store(const Bytes &data, Bytes *tag) {
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, m_.out()), 0u) << m_.str();
        uint32_t status = dstx2_store_start(store, kPlain, m_.out());
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()), data.size(), 0, nullptr), 0u);
        if (status == 0) status = dstx2_store_buffer(store, buffer, 0, 0, m_.out());
        EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        tag->assign(1 + static_cast<size_t>(width_), 0);
        (*tag)[0] = static_cast<uint8_t>(width_);
        if (status == 0) status = dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag->data()), m_.out());
        if (status == 0) status = dstx2_store_finish(store, 0, m_.out());
        else (void)dstx2_store_cancel(store, 0, nullptr);
        EXPECT_EQ(dstx2_store_destroy(store, 0, nullptr), 0u);
        return status;
    }
    // The BLOB `tag` read back whole; empty when the store refused it.
    Bytes retrieve(const Bytes &tag) {
        dstx_retrieve *r = nullptr;
        EXPECT_EQ(dstx2_retrieve_create(session_, 0, &r, m_.out()), 0u) << m_.str();
        Bytes out;
        if (dstx2_retrieve_start(r, reinterpret_cast<const dstx_tag *>(tag.data()), 0, m_.out()) == 0) {
            uint64_t length = 0;
            EXPECT_EQ(dstx2_retrieve_get_length(r, 0, &length, m_.out()), 0u) << m_.str();
            out.resize(length);
            dstx_buffer *buffer = nullptr;
            EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, out.data(), out.size(), 0, nullptr), 0u);
            uint64_t got = 0, left = 0;
            EXPECT_EQ(dstx2_retrieve_buffer(r, buffer, 0, 0, &got, &left, m_.out()), 0u) << m_.str();
            out.resize(got);
            EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
            EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
            EXPECT_EQ(dstx2_retrieve_finish(r, 0, m_.out()), 0u) << m_.str();
        }
        EXPECT_EQ(dstx2_retrieve_destroy(r, 0, nullptr), 0u);
        return out;
    }
    uint64_t statistic(size_t position) {
        dstx_statistics *s = nullptr;
        dstx2_statistics_record r{};
        EXPECT_EQ(dstx2_statistics_create(session_, 0, &s, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_start(s, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_get(s, &r, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_finish(s, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_destroy(s, 0, m_.out()), 0u) << m_.str();
        return r.value[position];
    }
    uint64_t disk() {
        dstx_statistics *s = nullptr;
        dstx2_statistics_record r{};
        EXPECT_EQ(dstx2_statistics_create(session_, 0, &s, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_start(s, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_get(s, &r, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_finish(s, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_statistics_destroy(s, 0, m_.out()), 0u) << m_.str();
        return r.value[23];
    }
    uint32_t remove(const Bytes &tag) {
        dstx_delete *del = nullptr;
        EXPECT_EQ(dstx2_delete_create(session_, 0, &del, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_delete_start(del, 0, m_.out()), 0u) << m_.str();
        uint32_t status = dstx2_delete_blob(del, reinterpret_cast<const dstx_tag *>(tag.data()), 0, 0, m_.out());
        (void)dstx2_delete_finish(del, 0, nullptr);
        EXPECT_EQ(dstx2_delete_destroy(del, 0, nullptr), 0u);
        return status;
    }
    uint32_t compact() {
        dstx_compact *c = nullptr;
        EXPECT_EQ(dstx2_compact_create(session_, 0, &c, m_.out()), 0u) << m_.str();
        uint32_t status = dstx2_compact_start(c, 1, 0, m_.out());
        if (status == 0) status = dstx2_compact_run(c, 0, m_.out());
        (void)dstx2_compact_finish(c, 0, nullptr);
        EXPECT_EQ(dstx2_compact_destroy(c, 0, nullptr), 0u);
        return status;
    }
    int32_t verify(uint64_t depth, uint32_t *result = nullptr) {
        dstx_verify *v = nullptr;
        int32_t st = -1;
        EXPECT_EQ(dstx2_verify_create(session_, 0, &v, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_start(v, 0, m_.out()), 0u) << m_.str();
        uint32_t r = dstx2_verify_pool(v, depth, &st, DSTX2_FLAG_SKIP_COMPACT, m_.out());
        if (result) *result = r;
        (void)dstx2_verify_finish(v, 0, nullptr);
        EXPECT_EQ(dstx2_verify_destroy(v, 0, nullptr), 0u);
        return st;
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
};

// The disk limit follows what deletes give back, at once and over restarts: stores
// refused at the limit go in again after deletes, without a recount, and the usage the
// store keeps stays the size of its files however often it is opened.
TEST_F(Dstx2FullStore, TheDiskLimitFollowsDeletesAndRestarts) {
    server_ = std::make_unique<StorageServer>(dir_, 0, 0, "127.0.0.1", "MaxDisk 30000000");
    open();
    const std::string root = dir_ + "/store-secure";
    std::vector<Bytes> tags, datas;
    uint32_t status = 0;
    for (uint32_t i = 0; i < 12 && status == 0; ++i) {
        Bytes tag;
        Bytes data = noise(i + 1, 4u << 20);
        status = store(data, &tag);
        if (status == 0) {
            tags.push_back(tag);
            datas.push_back(data);
        }
    }
    ASSERT_EQ(status, DSTX2_STATUS_OUT_OF_RESOURCES) << "the limit was never reached";
    ASSERT_GE(tags.size(), 2u);
    for (size_t i = 0; i + 1 < tags.size(); ++i) EXPECT_EQ(remove(tags[i]), 0u) << m_.str();
    tags.erase(tags.begin(), tags.end() - 1);
    datas.erase(datas.begin(), datas.end() - 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Bytes tag;
        Bytes data = noise(100 + static_cast<uint32_t>(round), 4u << 20);
        ASSERT_EQ(store(data, &tag), 0u) << m_.str();
        tags.push_back(tag);
        datas.push_back(data);
        close();
        server_->stop();
        const double files = static_cast<double>(files_size(root));
        server_->restart();
        open();
        EXPECT_NEAR(static_cast<double>(disk()), files, 0.1 * files);
        ASSERT_EQ(remove(tags.back()), 0u) << m_.str();
        tags.pop_back();
        datas.pop_back();
    }
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]);
    // A recount agrees with the usage the store kept.
    const double kept = static_cast<double>(disk());
    EXPECT_EQ(verify(DSTX2_VERIFY_STATISTICS), DSTX2_VERIFY_STATUS_OK) << m_.str();
    EXPECT_NEAR(static_cast<double>(disk()), kept, 0.1 * kept);
}

// Damage a Full verify finds and fixes is reported as such, not as a clean store; the
// verify after it finds nothing. The BLOBs read back as they were stored throughout.
TEST_F(Dstx2FullStore, AVerifyThatFixedDamageSaysSoAndTheNextIsClean) {
    server_ = std::make_unique<StorageServer>(dir_);
    // The index of the empty store, kept aside.
    server_->stop();
    const std::string index = dir_ + "/store-secure/index";
    fs::copy(index, dir_ + "/empty-index");
    server_->restart();
    open();
    std::vector<Bytes> tags(4), datas;
    for (uint32_t i = 0; i < tags.size(); ++i) {
        datas.push_back(noise(i + 1, 1u << 20));
        ASSERT_EQ(store(datas.back(), &tags[i]), 0u) << m_.str();
    }
    EXPECT_EQ(verify(127), DSTX2_VERIFY_STATUS_OK) << m_.str();
    close();
    server_->stop();
    // The index forgets every chunklet: the empty store's comes back.
    fs::remove_all(index);
    fs::copy(dir_ + "/empty-index", index);
    server_->restart();
    open();
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]);
    uint32_t result = 1;
    EXPECT_EQ(verify(127, &result), DSTX2_VERIFY_STATUS_CORRUPT) << m_.str();
    EXPECT_EQ(result, 0u) << m_.str();
    EXPECT_EQ(verify(127), DSTX2_VERIFY_STATUS_OK) << m_.str();
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]);
}

// After a kill -9 the store's index knows the chunklets of the clusters written before
// it (stores of the same data deduplicate at once, a Full verify finds nothing to fix),
// and the temporary copy of a journal rewrite the kill cut short is removed.
TEST_F(Dstx2FullStore, AfterAKillTheIndexKnowsTheLastClustersAndJournalLeftoversGo) {
    server_ = std::make_unique<StorageServer>(dir_);
    open();
    const std::string journal = dir_ + "/store-secure/journal/";
    std::vector<Bytes> tags, datas;
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t i = 0; i < 3; ++i) {
            tags.emplace_back();
            datas.push_back(noise(10 * round + i + 1, 1u << 20));
            ASSERT_EQ(store(datas.back(), &tags.back()), 0u) << m_.str();
        }
        close();
        server_->kill_now();
        const std::string leftover(4096, 'j');
        std::ofstream(journal + "0000.dat.tmp") << leftover;
        server_->restart();
        open();
        // The journal in use may keep a temporary file of its own there (its previous
        // journal), never the leftover.
        std::ifstream kept(journal + "0000.dat.tmp", std::ios::binary);
        EXPECT_NE(std::string(std::istreambuf_iterator<char>(kept), {}), leftover);
        const uint64_t stored = statistic(3);
        Bytes again;
        ASSERT_EQ(store(datas.back(), &again), 0u) << m_.str();
        EXPECT_EQ(again, tags.back());
        EXPECT_EQ(statistic(3), stored) << "the last BLOB's data was stored again";
        EXPECT_EQ(verify(127), DSTX2_VERIFY_STATUS_OK) << m_.str();
        for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]);
    }
}

// A kill while a session has written clusters leaves them on the journals' recovery
// list; a partial ".tmp" body beside one of them (a rewrite cut short) is settled by the
// next open: removed, the body left as it was, every BLOB read back.
TEST_F(Dstx2FullStore, AfterAKillAPartialBodyBesideAClusterOfTheJournalsGoes) {
    // Without the recovery verify: the check of the journals' clusters is all the open does.
    server_ = std::make_unique<StorageServer>(dir_, 0, 0, "127.0.0.1", "VerifyUncleanShutdown Disabled");
    open();
    std::vector<Bytes> tags, datas;
    for (uint32_t i = 0; i < 3; ++i) {
        tags.emplace_back();
        datas.push_back(noise(40 + i, 1u << 20));
        ASSERT_EQ(store(datas.back(), &tags.back()), 0u) << m_.str();
    }
    server_->kill_now();
    close();
    // The newest body file: its cluster was written by the session the kill cut short.
    fs::path newest;
    for (const auto &entry : fs::recursive_directory_iterator(dir_ + "/store-secure/clusters/cluster_bodies"))
        if (entry.is_regular_file() && entry.path().extension() == ".dat" &&
            (newest.empty() || entry.path().filename() > newest.filename()))
            newest = entry.path();
    ASSERT_FALSE(newest.empty());
    fs::path partial = newest;
    partial.replace_extension(".tmp");
    std::ofstream(partial) << std::string(4096, 'p');
    server_->restart();
    open();
    EXPECT_FALSE(fs::exists(partial)) << partial;
    EXPECT_TRUE(fs::exists(newest));
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]);
}

// The open after a kill looks only at the clusters written since the index was last
// saved (here at the clean stop before), and still finds what the index lost there.
TEST_F(Dstx2FullStore, AfterAKillOnlyTheClustersWrittenSinceTheIndexWasSavedAreLookedAt) {
    // Small clusters: a BLOB fills several.
    server_ = std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile, 0, "127.0.0.1",
                                              "ClusterBodySize 1M\nRetrieveMaxGapSize 1M");
    open();
    std::vector<Bytes> tags, datas;
    const auto put = [&](uint32_t seed) {
        tags.emplace_back();
        datas.push_back(noise(seed, 1u << 20));
        ASSERT_EQ(store(datas.back(), &tags.back()), 0u) << m_.str();
    };
    for (uint32_t seed = 1; seed <= 8; ++seed) ASSERT_NO_FATAL_FAILURE(put(seed));
    close();
    server_->stop();
    server_->restart();
    open();
    ASSERT_NO_FATAL_FAILURE(put(100));
    close();
    server_->kill_now();
    server_->restart();
    open();
    const uint64_t stored = statistic(3);
    Bytes again;
    ASSERT_EQ(store(datas.back(), &again), 0u) << m_.str();
    EXPECT_EQ(again, tags.back());
    EXPECT_EQ(statistic(3), stored) << "the last BLOB's data was stored again";
    EXPECT_EQ(verify(127), DSTX2_VERIFY_STATUS_OK) << m_.str();
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]);
    close();
    server_->stop();
    std::ifstream log(dir_ + "/master.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const size_t at = text.find("Looking for chunklets the index lost at the unclean stop in ");
    ASSERT_NE(at, std::string::npos) << text;
    unsigned looked = 0, all = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "Looking for chunklets the index lost at the unclean stop in %u of %u", &looked,
                          &all),
              2);
    EXPECT_GT(looked, 0u);
    EXPECT_LT(looked * 3, all) << "the clusters of one BLOB of nine, not all of them";
}

// Sessions of one small BLOB each, the last ended just before a kill: the journal still
// names the cluster they filled (closing records wait for the journal's next write), so
// the open after the kill checks that cluster and finds the bytes damaged meanwhile. A
// clean stop leaves nothing named: that open checks no cluster.
TEST_F(Dstx2FullStore, AfterAKillTheClusterTheJournalStillNamesIsCheckedAndItsDamageFound) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        const std::string dir = dir_ + (kill ? "/killed" : "/stopped");
        fs::create_directories(dir);
        server_ = std::make_unique<StorageServer>(dir, dstx_test::kWithLogFile);
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(open());
            Bytes tag;
            ASSERT_EQ(store(noise(60 + i, 6000), &tag), 0u) << m_.str();
            close();
        }
        if (kill)
            server_->kill_now();
        else
            server_->stop();
        // The one body file the sessions filled, damaged amid its chunklets.
        std::vector<fs::path> bodies;
        for (const auto &entry : fs::recursive_directory_iterator(dir + "/store-secure/clusters/cluster_bodies"))
            if (entry.is_regular_file() && entry.path().extension() == ".dat") bodies.push_back(entry.path());
        ASSERT_EQ(bodies.size(), 1u);
        {
            std::fstream file(bodies[0], std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(fs::file_size(bodies[0]) / 2));
            file.write(std::string(64, '\x5A').data(), 64);
        }
        server_->restart();
        ASSERT_NO_FATAL_FAILURE(open());
        close();
        server_->stop();
        server_.reset();
        std::ifstream log(dir + "/master.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        const size_t opening = text.rfind("Opening Strathom");
        ASSERT_NE(opening, std::string::npos) << text;
        const size_t opened = text.find("Opened Strathom", opening);
        ASSERT_NE(opened, std::string::npos) << text;
        const std::string reopen = text.substr(opening, opened - opening);
        EXPECT_EQ(reopen.find("Cluster 1 contains corrupt data") != std::string::npos, kill) << reopen;
    }
}

// A store on a volume that fills up: the store that no longer fits reports "out of
// disk space" to its client alone; the server serves on, a new client opens the full
// store and reads every acknowledged BLOB back; deletes and compaction run on the full
// volume, and after them stores go in again, also after a restart. Needs root for a
// volume of its own.
TEST_F(Dstx2FullStore, AFullVolumeStaysReadableAndDeletesAndCompactionMakeRoomForStores) {
    if (geteuid() != 0) GTEST_SKIP() << "a small volume of its own needs root";
    const std::string volume = dir_ + "/volume";
    // Twice the room of the default disk reserve (about 17 MB) must be free after the
    // deletes for stores to go in again: half of a 64 MiB volume left that too close.
    fs::create_directory(volume);
    ASSERT_EQ(mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=128m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{volume};
    server_ = std::make_unique<StorageServer>(volume);
    open();
    std::vector<Bytes> tags, datas;
    uint32_t status = 0;
    for (uint32_t i = 0; i < 120 && status == 0; ++i) {
        Bytes tag;
        Bytes data = noise(i + 1, 2u << 20);
        status = store(data, &tag);
        if (status == 0) {
            tags.push_back(tag);
            datas.push_back(data);
        }
    }
    ASSERT_EQ(status, 115654376u) << m_.str();  // "DSTX out of disk space"
    ASSERT_GE(tags.size(), 6u);
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]) << i;
    // A new client on the full volume.
    close();
    open();
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(retrieve(tags[i]), datas[i]) << i;
    Bytes refused;
    EXPECT_NE(store(noise(500, 2u << 20), &refused), 0u);
    // Every other BLOB goes, and compaction gives its room back.
    std::vector<Bytes> kept_tags, kept_datas;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i % 2 == 0) {
            EXPECT_EQ(remove(tags[i]), 0u) << m_.str();
        } else {
            kept_tags.push_back(tags[i]);
            kept_datas.push_back(datas[i]);
        }
    }
    EXPECT_EQ(compact(), 0u) << m_.str();
    for (uint32_t i = 0; i < 2; ++i) {
        kept_tags.emplace_back();
        kept_datas.push_back(noise(600 + i, 2u << 20));
        ASSERT_EQ(store(kept_datas.back(), &kept_tags.back()), 0u) << m_.str();
    }
    close();
    server_->stop();
    server_->restart();
    open();
    kept_tags.emplace_back();
    kept_datas.push_back(noise(700, 2u << 20));
    ASSERT_EQ(store(kept_datas.back(), &kept_tags.back()), 0u) << m_.str();
    for (size_t i = 0; i < kept_tags.size(); ++i) EXPECT_EQ(retrieve(kept_tags[i]), kept_datas[i]) << i;
    EXPECT_EQ(verify(71), DSTX2_VERIFY_STATUS_OK) << m_.str();
    close();
    server_->stop();
}

}  // namespace

}  // namespace dstx2_store_full_test
