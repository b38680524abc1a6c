// Retrieving to a file through a remote session against the scripted StreamBLOB peer:
// whole BLOBs and ranges byte for byte, ranges cut at the BLOB's end (an offset past
// it writes nothing), the truncation rule, standard output through a pipe, the final
// hash check (a corrupted byte is code 6, the bytes written stay) and termination during
// a copy (10017, the file it made is removed). A whole BLOB's first read comes with the
// open and close; a longer BLOB's rest comes on a second transaction from where that
// read ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/miscsys.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_retrieve.h"
#include "remote_session_test.h"
#include "support/file_bytes.h"
#include "support/stream_blob_peer.h"

namespace sq_handle_retrieve_test {

namespace {

using Bytes = std::vector<uint8_t>;
using tl_test::expect_error;
using tl_test::ok;

class RetrieveFileTest : public tl_test::RemoteSessionTest {
protected:
    void adjust_settings(sq_settings *settings) override {
        // Small buffers: a few hundred KiB take several rounds of the two buffers.
        sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_BUFFER_SIZE, BUFFER);
    }
    // A whole BLOB longer than the first read (half the buffer size) takes a second
    // transaction for the rest; `transactions` 0 serves as many as that needs.
    void serve_blob(const Bytes &blob, int64_t corrupt_at = -1, int transactions = 0) {
        peer_ = tl_test::StreamBlobPeer{};
        peer_.blob = blob;
        peer_.corrupt_at = corrupt_at;
        if (transactions == 0)
            transactions = blob.size() > BUFFER / 2 ? 2 : 1;
        serve([this, transactions] {
            for (int i = 0; i < transactions; ++i)
                if (!peer_.serve(server_))
                    return -1;
            return 0;
        });
    }
    static constexpr size_t BUFFER = 128 * 1024;
    sq_file_description_t describe(const std::string &path) {
        path_ = path;
        sq_file_description_t d;
        sq_file_description_init(&d, path_.c_str());
        return d;
    }

    tl_test::StreamBlobPeer peer_;
    std::string path_;
};

TEST_F(RetrieveFileTest, WholeBlobByteForByteWithTheHashChecked) {
    const Bytes blob = tl_test::random_bytes(700000, 3);
    const Bytes tag = tl_test::md5_of(blob);
    serve_blob(blob);
    sq_file_description_t d = describe(path("whole"));
    ASSERT_TRUE(ok(sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr)));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(tl_test::read_file(path_), blob);
    // The first read came with the open and close; the rest on a second stream from
    // where it ended: no byte is served twice.
    EXPECT_EQ(peer_.data_bytes, blob.size());
    ASSERT_GE(peer_.commands.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(peer_.commands.begin(), peer_.commands.begin() + 3), (std::vector<uint8_t>{1, 5, 3}));
    EXPECT_EQ(peer_.commands.back(), 5);
}

// One session copies BLOB after BLOB, as a restore of a tree does: those one read
// brings whole are copied on the calling thread, larger ones through the threads; the
// files are overwritten (and truncated), each byte for byte with its hash checked.
TEST_F(RetrieveFileTest, BlobAfterBlobOnOneSessionSmallAndLarge) {
    const std::string target = path("tree");
    for (int round = 0; round < 3; ++round) {
        for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{20000}, size_t{128 * 1024},
                                  size_t{128 * 1024 + 1}, size_t{300}}) {
            const Bytes blob = tl_test::random_bytes(size, static_cast<uint32_t>(size + 17 * round));
            const Bytes tag = tl_test::md5_of(blob);
            serve_blob(blob);
            sq_file_description_t d = describe(target + std::to_string(size % 3));
            d.truncate = true;
            ASSERT_TRUE(ok(sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true,
                                                   nullptr)))
                << size;
            EXPECT_EQ(served(), 0) << size;
            EXPECT_EQ(tl_test::read_file(path_), blob) << size;
        }
    }
    // A small BLOB's corruption is caught as a large one's is; its bytes are written.
    const Bytes blob = tl_test::random_bytes(5000, 9);
    const Bytes tag = tl_test::md5_of(blob);
    serve_blob(blob, 4321);
    sq_file_description_t d = describe(path("small-bad"));
    expect_error(sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr),
                 SQ_ERROR_CORRUPT,
                 {"Final hash check failed.", "BLOB or chunklet data is missing or corrupt.",
                  "Error retrieving BLOB to file \"" + path_ + "\"."});
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(tl_test::read_file(path_).size(), blob.size());
}

// A caller that keeps the copy buffers (a retrieve context) has the same two reused
// by every large BLOB; a BLOB copied inline leaves them as they are; a failed copy
// frees them, and the next one takes new ones.
TEST_F(RetrieveFileTest, KeptBuffersServeBlobAfterBlobAndAFailureFreesThem) {
    sq_handle_retrieve_buffers kept{};
    void *first[2] = {nullptr, nullptr};
    struct Step {
        size_t size;
        int64_t corrupt_at;
        bool range;
    };
    const Step steps[] = {{300000, -1, false}, {5000, -1, false}, {700000, -1, false}, {128 * 1024 + 1, -1, true},
                          {400000, 1234, false}, {200000, -1, false}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE(i);
        const Bytes blob = tl_test::random_bytes(step.size, static_cast<uint32_t>(i + 40));
        const Bytes tag = tl_test::md5_of(blob);
        serve_blob(blob, step.corrupt_at, step.range ? 1 : 0);
        sq_file_description_t d = describe(path("kept" + std::to_string(i)));
        errstack_t *error =
            step.range ? sq_handle_retrieve_file_range(&session_, log_, nullptr, tag.data(), tag.size(), &d, 0,
                                                       step.size, nullptr, &kept)
                       : sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr,
                                                 &kept);
        EXPECT_EQ(served(), 0);
        if (step.corrupt_at >= 0) {
            EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
            es_destroy(error);
            EXPECT_EQ(kept.buffers[0], nullptr);
            EXPECT_EQ(kept.buffers[1], nullptr);
            continue;
        }
        ASSERT_TRUE(ok(error));
        EXPECT_EQ(tl_test::read_file(path_), blob);
        ASSERT_NE(kept.buffers[0], nullptr);
        ASSERT_NE(kept.buffers[1], nullptr);
        EXPECT_NE(kept.size, 0u);
        if (first[0] == nullptr) {
            first[0] = kept.buffers[0];
            first[1] = kept.buffers[1];
        } else if (i < 4) {
            EXPECT_EQ(kept.buffers[0], first[0]);
            EXPECT_EQ(kept.buffers[1], first[1]);
        }
    }
    sq_handle_retrieve_buffers_release(&kept);
    EXPECT_EQ(kept.buffers[0], nullptr);
    EXPECT_EQ(kept.size, 0u);
    sq_handle_retrieve_buffers_release(&kept);  // twice is harmless
}

TEST_F(RetrieveFileTest, CorruptDataFailsTheFinalHashCheck) {
    const Bytes blob = tl_test::random_bytes(300000, 4);
    const Bytes tag = tl_test::md5_of(blob);
    serve_blob(blob, 123456);
    sq_file_description_t d = describe(path("bad"));
    expect_error(sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr),
                 SQ_ERROR_CORRUPT,
                 {"Final hash check failed.", "BLOB or chunklet data is missing or corrupt.",
                  "Error retrieving BLOB to file \"" + path_ + "\"."});
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(tl_test::read_file(path_).size(), blob.size());  // the data written stays
    // Without verification the same bytes are taken as they come.
    serve_blob(blob, 123456);
    ASSERT_TRUE(ok(sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, false, nullptr)));
    EXPECT_EQ(served(), 0);
}

TEST_F(RetrieveFileTest, RangesStopAtTheBlobsEnd) {
    const Bytes blob = tl_test::random_bytes(400000, 5);
    const Bytes tag = tl_test::md5_of(blob);
    struct Case {
        uint64_t offset, length;
        uint64_t expected;
    };
    const std::array<Case, 5> cases{{
        {0, 400000, 400000},
        {1000, 5000, 5000},
        {123457, 1000000, 400000 - 123457},
        {400000, 10, 0},
        {500000, 10, 0},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.offset);
        reconnect();
        connection_->transaction = client_;
        connection_->connection = pair_.client;
        serve_blob(blob, -1, 1);
        sq_file_description_t d = describe(path("range" + std::to_string(test.offset)));
        ASSERT_TRUE(ok(sq_handle_retrieve_file_range(&session_, log_, nullptr, tag.data(), tag.size(), &d,
                                                     test.offset, test.length, nullptr)));
        EXPECT_EQ(served(), 0);
        const Bytes got = tl_test::read_file(path_);
        ASSERT_EQ(got.size(), test.expected);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), blob.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min(test.offset, blob.size()))));
    }
}

TEST_F(RetrieveFileTest, TruncationOnlyOfALongerFile) {
    const Bytes blob = tl_test::random_bytes(100000, 6);
    const Bytes tag = tl_test::md5_of(blob);
    struct Case {
        size_t existing;
        bool truncate;
        size_t expected;
    };
    const std::array<Case, 4> cases{{
        {300000, true, 4096 + 100000},
        {300000, false, 300000},
        {50000, true, 4096 + 100000},
        {0, true, 4096 + 100000},
    }};
    for (const Case &test : cases) {
        reconnect();
        connection_->transaction = client_;
        connection_->connection = pair_.client;
        serve_blob(blob);
        sq_file_description_t d = describe(path("t" + std::to_string(test.existing) + (test.truncate ? "y" : "n")));
        const Bytes before(test.existing, 0xEE);
        if (test.existing != 0)
            tl_test::write_file(path_, before);
        d.offset = 4096;
        d.truncate = test.truncate;
        ASSERT_TRUE(ok(sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr)));
        EXPECT_EQ(served(), 0);
        const Bytes got = tl_test::read_file(path_);
        ASSERT_EQ(got.size(), test.expected);
        EXPECT_TRUE(std::equal(blob.begin(), blob.end(), got.begin() + 4096));
    }
}

TEST_F(RetrieveFileTest, StandardOutputThroughAPipe) {
    const Bytes blob = tl_test::random_bytes(250000, 7);
    const Bytes tag = tl_test::md5_of(blob);
    serve_blob(blob, -1, 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(1);
    ASSERT_EQ(dup2(fds[1], 1), 1);
    close(fds[1]);
    Bytes got;
    std::thread reader([&] {
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            got.insert(got.end(), buffer, buffer + n);
    });
    sq_file_description_t d = describe("-");
    d.truncate = true;  // never applied to standard output
    errstack_t *error = sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr);
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(ok(error));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(got, blob);
}

TEST_F(RetrieveFileTest, TerminationStopsTheCopy) {
    const Bytes blob = tl_test::random_bytes(400000, 8);
    const Bytes tag = tl_test::md5_of(blob);
    serve_blob(blob);
    ms_request_soft_termination(1);
    sq_file_description_t d = describe(path("stopped"));
    errstack_t *error = sq_handle_retrieve_file(&session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    es_destroy(error);
    EXPECT_EQ(served(), 0);  // the stream was still closed
    // The file the cancelled copy made is not left behind cut short.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace

}  // namespace sq_handle_retrieve_test
