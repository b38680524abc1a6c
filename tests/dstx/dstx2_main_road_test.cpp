// The main road through the exported interface, against the storage_server program on
// loopback: a corpus of files (empty to large, a GNU tar archive among them) stored as
// BLOBs, read back byte-identical, stored again (same tags; over QNP4 only hashes cross
// the wire), queried (two references each), enumerated (every BLOB once), then
// deleted to the last reference (gone for query and retrieve). Once over QNP4 and once
// over StreamBLOB. Every BLOB costs the server a commit, so the default run keeps to
// about 200 files and a 16 MiB large one; the soak run (label "soak") stores 300 files
// and a 300 MiB one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_main_road_test {

namespace {

using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kQnp = DSTX2_FLAG_QNP | DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;  // 0x241
constexpr uint64_t kStreamBlob = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

// File contents: random (incompressible) or text-like lines (compressible), per seed.
Bytes file_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes data(n);
    if (seed % 3 == 0) {
        static const char *const words[] = {"block ", "cluster ", "index ", "tag ", "stash ", "journal\n", "heap "};
        size_t at = 0;
        while (at < n) {
            const char *word = words[generator() % 7];
            for (const char *c = word; *c != '\0' && at < n; ++c) data[at++] = static_cast<uint8_t>(*c);
            if (at < n && generator() % 5 == 0) data[at++] = static_cast<uint8_t>('0' + generator() % 10);
        }
        return data;
    }
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t word = generator();
        for (size_t j = 0; j < 8 && i + j < n; ++j) data[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return data;
}

// Writes `n` bytes of `file_bytes(n, seed)` in pieces (a large file never sits in memory).
void write_file(const std::string &path, size_t n, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    constexpr size_t kPiece = 8u << 20;
    for (size_t at = 0, part = 0; at < n; at += kPiece, ++part) {
        const Bytes data = file_bytes(std::min(kPiece, n - at), seed * 1000003 + part);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
}

// True when the two files hold the same bytes (compared in pieces).
bool same_file(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1u << 20), q(1u << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
        if (x.gcount() == 0) return true;
    }
}

struct Road {
    const char *name;
    const char *server;  // virtual server
    uint64_t flags;
};

class Dstx2MainRoad : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        std::filesystem::create_directories(dir_ + "/files");
        server_ = std::make_unique<StorageServer>(dir_, dstx_test::kWithPlain);
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
        close_session();
        server_.reset();
        HandleTest::TearDown();
    }

    void open_session(const char *server) {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), server, &handle_, &session_));
        ASSERT_EQ(dstx2_session_get_tag_length(session_, &width_, &m_.text), 0u) << m_.str();
    }
    void close_session() { dstx_test::close_remote_session(m_, &handle_, &session_, !server_dead_); }

    // The corpus: `count` files of mixed sizes (one empty, one of a byte, mostly small,
    // some of megabytes), one of `large` bytes and a GNU tar archive of a part of them.
    std::vector<std::string> make_corpus(int count, size_t large) {
        const std::string root = dir_ + "/corpus";
        std::filesystem::create_directories(root + "/tree/sub");
        std::vector<std::string> files;
        std::mt19937_64 sizes(43);
        for (int i = 0; i < count; ++i) {
            size_t n = 0;
            if (i == 1) n = 1;
            else if (i % 40 == 39) n = (1u << 20) + sizes() % (3u << 20);
            else if (i > 1) n = 64 + sizes() % (i % 4 == 0 ? (256u << 10) : (24u << 10));  // distinct contents
            const std::string name =
                root + (i % 3 == 0 ? "/tree/sub/f" : i % 3 == 1 ? "/tree/f" : "/f") + std::to_string(i);
            write_file(name, n, 100 + static_cast<uint64_t>(i));
            files.push_back(name);
        }
        files.push_back(root + "/large.bin");
        write_file(files.back(), large, 7);
        const std::string command = "tar -cf '" + root + "/tree.tar' -C '" + root + "' tree";
        EXPECT_EQ(std::system(command.c_str()), 0);
        files.push_back(root + "/tree.tar");
        return files;
    }

    // Stores `file` through a file buffer as one BLOB: its tag; adds its link statistics.
    Bytes store(dstx_store *store, dstx_buffer *buffer, const std::string &file, uint64_t flags,
                dstx2_link_statistics *sum, dstx2_operation_statistics *operation) {
        EXPECT_EQ(dstx2_store_start(store, flags, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_buffer_attach_file(buffer, file.c_str(), DSTX2_BUFFER_MODE_READ, 0, 0, &m_.text), 0u)
            << m_.str();
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << file << ": " << m_.str();
        EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        Bytes tag(1 + static_cast<size_t>(width_));
        tag[0] = static_cast<uint8_t>(width_);
        EXPECT_EQ(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
        dstx2_link_statistics link{};
        EXPECT_EQ(dstx2_store_get_link_statistics(store, 0, &link, &m_.text), 0u) << m_.str();
        sum->pre_dedup_bytes += link.pre_dedup_bytes;
        sum->sent_bytes += link.sent_bytes;
        dstx2_operation_statistics step{};
        if (dstx2_store_get_operation_statistics(store, 0, &step, &m_.text) == 0) {
            operation->input_bytes += step.input_bytes;
            operation->unique_bytes += step.unique_bytes;
            operation->unique_compressed_bytes += step.unique_compressed_bytes;
        } else {
            operation->input_bytes = UINT64_MAX;  // not reported by this store
        }
        m_.reset();
        return tag;
    }
    // Every file as a BLOB, in order: the tags (with their width byte).
    std::vector<Bytes> store_all(const std::vector<std::string> &files, uint64_t flags, dstx2_link_statistics *link,
                                 dstx2_operation_statistics *operation) {
        dstx_store *context = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &context, &m_.text), 0u) << m_.str();
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        std::vector<Bytes> tags;
        for (const std::string &file : files) tags.push_back(store(context, buffer, file, flags, link, operation));
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_destroy(context, 0, &m_.text), 0u) << m_.str();
        return tags;
    }
    dstx2_blob_attributes query(const Bytes &tag) {
        Bytes copy = tag;
        dstx2_blob_attributes record{99, 99, 99, reinterpret_cast<dstx_tag *>(copy.data()), 0};
        EXPECT_EQ(dstx2_query_blob_attr(session_, &record, 1, 0, &m_.text), 0u) << m_.str();
        record.tag = nullptr;
        return record;
    }
    // Every BLOB the enumeration lists, with its reference count.
    std::map<Bytes, uint32_t> enumerate() {
        std::map<Bytes, uint32_t> listed;
        dstx_query *walk = nullptr;
        EXPECT_EQ(dstx2_query_blobs_create(session_, 0, &walk, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_query_blobs_start(walk, 0, &m_.text), 0u) << m_.str();
        Bytes tag(1 + static_cast<size_t>(width_));
        tag[0] = static_cast<uint8_t>(width_);
        for (;;) {
            dstx2_blob_attributes record{0, 0, 0, reinterpret_cast<dstx_tag *>(tag.data()), 0};
            if (dstx2_query_blobs_next(walk, &record, 0, &m_.text) != 0) {
                ADD_FAILURE() << m_.take();
                break;
            }
            if (record.reference_count == 0) break;
            EXPECT_EQ(listed.count(tag), 0u) << "listed twice";
            listed[tag] = record.reference_count;
        }
        EXPECT_EQ(dstx2_query_blobs_finish(walk, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_query_blobs_destroy(walk, 0, &m_.text), 0u) << m_.str();
        return listed;
    }

    void run_road(const Road &road, int count, size_t large);

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
    bool server_dead_ = false;  // killed by the test: the session cannot finish cleanly
};

void Dstx2MainRoad::run_road(const Road &road, int count, size_t large) {
    SCOPED_TRACE(road.name);
    const std::vector<std::string> files = make_corpus(count, large);
    open_session(road.server);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t input = 0;
    for (const std::string &file : files) input += std::filesystem::file_size(file);

    dstx2_link_statistics first{}, second{};
    dstx2_operation_statistics first_operation{}, second_operation{};
    const std::vector<Bytes> tags = store_all(files, road.flags, &first, &first_operation);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(first.pre_dedup_bytes, input);

    // Read back byte-identical.
    dstx_retrieve *retrieve = nullptr;
    ASSERT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, &m_.text), 0u) << m_.str();
    const std::string out = dir_ + "/out.bin";
    for (size_t i = 0; i < files.size(); ++i) {
        std::filesystem::remove(out);
        const dstx_tag *tag = reinterpret_cast<const dstx_tag *>(tags[i].data());
        ASSERT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, out.c_str(), nullptr, 0, 0, &m_.text), 0u)
            << files[i] << ": " << m_.str();
        EXPECT_TRUE(same_file(files[i], out)) << files[i];
    }
    ASSERT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();

    // Stored again: the same tags; over QNP4 only hashes cross the wire.
    EXPECT_EQ(store_all(files, road.flags, &second, &second_operation), tags);
    EXPECT_EQ(second.pre_dedup_bytes, input);
    if ((road.flags & DSTX2_FLAG_QNP) != 0) {
        EXPECT_GT(first.sent_bytes, input / 2);
        EXPECT_LT(second.sent_bytes, input / 20) << "input " << input << ", first pass sent " << first.sent_bytes;
    }
    if (second_operation.input_bytes != UINT64_MAX) {
        EXPECT_EQ(second_operation.input_bytes, input);
        // Nothing is new, whichever side cuts the data.
        EXPECT_LT(second_operation.unique_bytes, input / 1000) << "of " << input;
    }

    // Two references each, the lengths of the files; the enumeration lists each once.
    for (size_t i = 0; i < files.size(); ++i) {
        const dstx2_blob_attributes record = query(tags[i]);
        EXPECT_EQ(record.reference_count, 2u) << files[i];
        EXPECT_EQ(record.length, std::filesystem::file_size(files[i])) << files[i];
    }
    const std::map<Bytes, uint32_t> listed = enumerate();
    EXPECT_EQ(listed.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const auto found = listed.find(tags[i]);
        ASSERT_NE(found, listed.end()) << files[i] << " not listed";
        EXPECT_EQ(found->second, 2u) << files[i];
    }

    // Delete every reference: the BLOBs are gone for query and retrieve.
    dstx_delete *del = nullptr;
    ASSERT_EQ(dstx2_delete_create(session_, 0, &del, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_delete_start(del, 0, &m_.text), 0u) << m_.str();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(dstx2_delete_blob(del, reinterpret_cast<const dstx_tag *>(tags[i].data()), 0, 0, &m_.text), 0u)
            << files[i] << ": " << m_.str();
    EXPECT_EQ(dstx2_delete_finish(del, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_delete_destroy(del, 0, &m_.text), 0u) << m_.str();
    for (size_t i = 0; i < files.size(); ++i) {
        const dstx2_blob_attributes record = query(tags[i]);
        EXPECT_EQ(record.reference_count, 0u) << files[i];
        EXPECT_EQ(record.length, 0u) << files[i];
    }
    ASSERT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, &m_.text), 0u) << m_.str();
    for (size_t i = 0; i < files.size(); i += 17) {
        EXPECT_EQ(dstx2_retrieve_start(retrieve, reinterpret_cast<const dstx_tag *>(tags[i].data()), 0, &m_.text),
                  DSTX2_STATUS_BLOB_NOT_FOUND)
            << files[i];
        EXPECT_NE(m_.take().find("is not in the strathom."), std::string::npos);
    }
    ASSERT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_TRUE(enumerate().empty());
}

// Deleting one reference of two leaves the BLOB; deleting all removes it; a flush that
// fails on a dead server still ends the delete run.
TEST_F(Dstx2MainRoad, DeletesCountReferencesAndFinishEndsTheRunEvenWhenItFails) {
    const std::string file = dir_ + "/one.bin";
    write_file(file, 300000, 11);
    open_session("secure");
    ASSERT_FALSE(HasFatalFailure());
    dstx2_link_statistics link{};
    dstx2_operation_statistics operation{};
    const std::vector<Bytes> tags = store_all({file, file}, kQnp, &link, &operation);
    ASSERT_EQ(tags.size(), 2u);
    ASSERT_EQ(tags[0], tags[1]);
    const dstx_tag *tag = reinterpret_cast<const dstx_tag *>(tags[0].data());
    EXPECT_EQ(query(tags[0]).reference_count, 2u);

    dstx_delete *del = nullptr;
    ASSERT_EQ(dstx2_delete_create(session_, 0, &del, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_delete_start(del, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_delete_blob(del, tag, 1, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_delete_finish(del, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_delete_destroy(del, 0, &m_.text), 0u) << m_.str();
    const dstx2_blob_attributes left = query(tags[0]);
    EXPECT_EQ(left.reference_count, 1u);
    EXPECT_EQ(left.length, 300000u);

    ASSERT_EQ(dstx2_delete_create(session_, 0, &del, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_delete_start(del, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_delete_blob(del, tag, 0, 0, &m_.text), 0u) << m_.str();
    server_->kill_now();
    EXPECT_NE(dstx2_delete_finish(del, 0, &m_.text), 0u);
    m_.reset();
    EXPECT_EQ(dstx2_delete_finish(del, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_delete_finish() failed: Delete not started.");
    EXPECT_EQ(dstx2_delete_destroy(del, 0, &m_.text), 0u) << m_.str();
    server_dead_ = true;
}

const Road kQnpRoad{"QNP4", "secure", kQnp};
const Road kStreamBlobRoad{"StreamBLOB", "plain", kStreamBlob};

TEST_F(Dstx2MainRoad, Qnp4) { run_road(kQnpRoad, 200, 16u << 20); }
TEST_F(Dstx2MainRoad, StreamBlob) { run_road(kStreamBlobRoad, 200, 16u << 20); }

// The soak run (label "soak"): a 300 MiB file among the corpus.
TEST_F(Dstx2MainRoad, DISABLED_Qnp4Large) { run_road(kQnpRoad, 300, 300u << 20); }
TEST_F(Dstx2MainRoad, DISABLED_StreamBlobLarge) { run_road(kStreamBlobRoad, 300, 300u << 20); }

}  // namespace

}  // namespace dstx2_main_road_test
