// Storing a file through a remote session against the scripted StreamBLOB peer: whole
// files and ranges byte for byte over several rounds of the two buffers, standard
// input through a pipe, a store buffer too small for the parser's reserve (code 9
// before any read), and termination during a copy cancelling the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/miscsys.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_store.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_store_options.h"
#include "platform/plat_file.h"
#include "remote_session_test.h"
#include "support/file_bytes.h"
#include "support/stream_blob_peer.h"
#include "trans/sq_trans_stream.h"

namespace sq_handle_store_test {

namespace {

using Bytes = std::vector<uint8_t>;
using tl_test::expect_error;
using tl_test::ok;

// 4 << 20 is 4194304 bytes, large enough that the reserve leaves room for file data.
constexpr int64_t STORE_BUFFER = 4 << 20;

// Stores real files through sq_handle_store_file and compares what the peer received. Sizes are
// given in terms of room_, so the tests keep to the edges of the buffer when the settings or the
// reserve change.
class StoreFileTest : public tl_test::RemoteSessionTest {
protected:
    // Takes the size from store_buffer_, so a derived fixture changes that field before the base
    // SetUp runs.
    void adjust_settings(sq_settings *settings) override {
        sq_settings_set_integer(settings, SQ_SETTINGS_STORE_BUFFER_SIZE, store_buffer_);
    }
    void SetUp() override {
        RemoteSessionTest::SetUp();
        sq_store_attributes_init(&attributes_);
        sq_store_options_init(&options_);
        const sq_settings *settings = sq_client_get_settings(connection_);
        // The file bytes that one buffer holds: the buffer size cut down to a multiple of 512,
        // less the reserve for the longest chunklet. The division drops the remainder, so 1000
        // would become 512. It is worked out from STORE_BUFFER and therefore fits the fixtures
        // that leave store_buffer_ alone.
        room_ = sq_handle_store_buffer_size(STORE_BUFFER, 1, 512) / 512 * 512 -
                sq_handle_store_reserve(
                    static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)),
                    512);
    }
    void serve_store(const Bytes &tag) {
        // A fresh peer drops the blob and commands of an earlier store, which would otherwise mix
        // with those of the next.
        peer_ = tl_test::StreamBlobPeer{};
        peer_.tag = tag;
        serve([this] { return peer_.serve(server_) ? 0 : -1; });
    }
    // A store on a connection of its own, after an earlier one in the same test.
    void serve_store_anew(const Bytes &tag) {
        // The order matters. reconnect() replaces the pair first, then the connection is pointed
        // at the new client half, and only then does the server half start on its side.
        reconnect();
        connection_->transaction = client_;
        connection_->connection = pair_.client;
        serve_store(tag);
    }
    // Runs one store with the fixture's attributes and options. The caller owns the error that
    // comes back and gets the tag and the byte count through the pointers.
    errstack_t *store(const sq_file_description_t &source, Bytes *tag, uint64_t *bytes_read,
                      sq_store_link_statistics_t *link = nullptr) {
        // sq_handle_store_file gets a bare pointer, so the 16 bytes must exist before the call.
        tag->assign(16, 0);
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        return sq_handle_store_file(&session_, log_, nullptr, &source, &attributes_, &options_, false, false, false,
                                    nullptr, tag->data(), bytes_read, link, &statistics);
    }

    int64_t store_buffer_ = STORE_BUFFER;
    uint64_t room_ = 0;
    sq_store_attributes_t attributes_{};
    sq_store_options_t options_{};
    tl_test::StreamBlobPeer peer_;
};

TEST_F(StoreFileTest, FilesAndRangesByteForByte) {
    ASSERT_GT(room_, 0u);
    // Three full buffers and 777 bytes more, so both buffers are used again and the last one is
    // partly filled.
    const Bytes file = tl_test::random_bytes(room_ * 3 + 777, 21);
    tl_test::write_file(path("source"), file);
    const std::string source_path = path("source");
    struct Case {
        uint64_t offset, length;
    };
    // A length of 0 means up to the end of the file. The cases are the whole file, exactly two
    // buffers, one buffer and 5 bytes from offset 4096, and all but the first 1000 bytes.
    const std::array<Case, 4> cases{{{0, 0}, {0, room_ * 2}, {4096, room_ + 5}, {1000, 0}}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.offset);
        // The tag is random and not a digest of the file, so it can match only if the client hands
        // on what the peer answered.
        const Bytes tag = tl_test::random_bytes(16, static_cast<uint32_t>(test.offset + 1));
        serve_store_anew(tag);
        sq_file_description_t d;
        sq_file_description_init(&d, source_path.c_str());
        d.offset = test.offset;
        d.length = test.length;
        Bytes got;
        uint64_t bytes_read = 0;
        sq_store_link_statistics_t link{};
        ASSERT_TRUE(ok(store(d, &got, &bytes_read, &link)));
        EXPECT_EQ(served(), 0);
        // For the last case this gives room_ * 3 + 777 - 1000 bytes.
        const uint64_t expected = test.length != 0 ? test.length : file.size() - test.offset;
        EXPECT_EQ(bytes_read, expected);
        EXPECT_EQ(got, tag);
        EXPECT_EQ(peer_.blob, Bytes(file.begin() + static_cast<std::ptrdiff_t>(test.offset),
                                    file.begin() + static_cast<std::ptrdiff_t>(test.offset + expected)));
        // Stored counts the file's bytes alone, while written also includes the stream's commands
        // and so must be larger.
        EXPECT_EQ(link.bytes_stored, expected);
        EXPECT_GT(link.bytes_written, expected);
    }
}

// A file (or range) that fits one buffer is read on the caller's thread, a longer one
// by the read-ahead thread; either way the BLOB is the file's bytes. Around the edge:
// empty, one byte, one buffer less one, exactly one, one more, and small ranges of a
// long file; also when the file's length cannot be asked (the read-ahead thread then).
TEST_F(StoreFileTest, FilesAroundOneBufferByteForByte) {
    // With room_ above 1, the case of room_ - 1 bytes is not another empty file.
    ASSERT_GT(room_, 1u);
    struct Case {
        uint64_t size, offset, length;
        bool length_fails;
    };
    // The sixth and seventh cases take a small part of a file of two buffers: 1000 bytes from the
    // middle, then the last 10 bytes through a length of 0. What counts is the range, not the size
    // of the file.
    const std::array<Case, 8> cases{{{0, 0, 0, false},
                                     {1, 0, 0, false},
                                     {room_ - 1, 0, 0, false},
                                     {room_, 0, 0, false},
                                     {room_ + 1, 0, 0, false},
                                     {room_ * 2, 4096, 1000, false},
                                     {room_ * 2, room_ * 2 - 10, 0, false},
                                     {5000, 0, 0, true}}};
    for (const Case &test : cases) {
        SCOPED_TRACE(std::to_string(test.size) + " at " + std::to_string(test.offset));
        const Bytes file = tl_test::random_bytes(test.size, static_cast<uint32_t>(test.size + 3));
        const std::string source_path = path("edge");
        tl_test::write_file(source_path, file);
        const Bytes tag = tl_test::random_bytes(16, static_cast<uint32_t>(test.size + 7));
        serve_store_anew(tag);
        sq_file_description_t d;
        sq_file_description_init(&d, source_path.c_str());
        d.offset = test.offset;
        d.length = test.length;
        if (test.length_fails)
            plat_file_test_fail(PLAT_FILE_OP_LENGTH, EIO, 0, 1000, 0);
        Bytes got;
        uint64_t bytes_read = 0;
        errstack_t *error = store(d, &got, &bytes_read);
        // The failure is taken away before the assertion on the result. A failed ASSERT leaves the
        // test at once and would otherwise leave it set for later tests.
        plat_file_test_fail(PLAT_FILE_OP_LENGTH, 0, 0, 0, 0);
        ASSERT_TRUE(ok(error));
        EXPECT_EQ(served(), 0);
        const uint64_t expected = test.length != 0 ? test.length : file.size() - test.offset;
        EXPECT_EQ(bytes_read, expected);
        EXPECT_EQ(got, tag);
        EXPECT_EQ(peer_.blob, Bytes(file.begin() + static_cast<std::ptrdiff_t>(test.offset),
                                    file.begin() + static_cast<std::ptrdiff_t>(test.offset + expected)));
    }
}

// A file that fits one buffer is read in one read when that read stops at the length
// the open found: a failure set up for any later read of the file never comes.
TEST_F(StoreFileTest, AFileThatFitsOneBufferIsReadOnce) {
    // Keeps room_ - 1 above 1, so that it does not repeat the first size.
    ASSERT_GT(room_, 2u);
    for (const uint64_t size : {uint64_t{1}, uint64_t{3000}, room_ - 1}) {
        SCOPED_TRACE(size);
        const Bytes file = tl_test::random_bytes(size, static_cast<uint32_t>(size + 11));
        const std::string source_path = path("once");
        tl_test::write_file(source_path, file);
        const Bytes tag = tl_test::random_bytes(16, 9);
        serve_store_anew(tag);
        sq_file_description_t d;
        sq_file_description_init(&d, source_path.c_str());
        // The 1 lets the first read through and the reads after it fail with EIO. A store that
        // asked again just to find the end of the file would fail, so success shows that one read
        // was enough.
        plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 1, 1000, 0);
        Bytes got;
        uint64_t bytes_read = 0;
        errstack_t *error = store(d, &got, &bytes_read);
        // Cleared before the assertion, which may leave the test early.
        plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
        ASSERT_TRUE(ok(error));
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(bytes_read, size);
        EXPECT_EQ(got, tag);
        EXPECT_EQ(peer_.blob, file);
    }
}

// A read that fails is the same error whichever thread reads: code 11 naming the file.
TEST_F(StoreFileTest, AFailingReadFailsTheStoreOnEitherReader) {
    // 3000 bytes fit one buffer and are read on the caller's thread; two buffers need the
    // read-ahead thread, whose error has to reach the caller.
    for (const uint64_t size : {uint64_t{3000}, room_ * 2}) {
        SCOPED_TRACE(size);
        tl_test::write_file(path("failing"), tl_test::random_bytes(size, 31));
        const std::string source_path = path("failing");
        serve_store_anew(Bytes(16, 5));
        sq_file_description_t d;
        sq_file_description_init(&d, source_path.c_str());
        // With 0 here instead of 1, the very first read fails.
        plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1000, 0);
        Bytes tag;
        uint64_t bytes_read = 0;
        errstack_t *error = store(d, &tag, &bytes_read);
        plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_FILE_IO);
        // The entries run from the cause to the outermost step. The read error may stand anywhere
        // among them, but the entry naming the store must be the last.
        const std::vector<std::string> entries = tl_test::entries(error);
        EXPECT_NE(std::find(entries.begin(), entries.end(), "Error reading from file \"" + source_path + "\"."),
                  entries.end());
        EXPECT_EQ(entries.back(), "Error storing file \"" + source_path + "\".");
        es_destroy(error);
        (void)served();
    }
}

TEST_F(StoreFileTest, StandardInputThroughAPipe) {
    const Bytes data = tl_test::random_bytes(room_ * 2 + 99, 22);
    serve_store(Bytes(16, 3));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Descriptor 0 belongs to the whole process, so a copy is kept to put it back afterwards.
    const int saved = dup(0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    // The data is longer than two buffers, more than a pipe can be relied on to hold. Writing it
    // all before the store starts could block for ever, so a thread writes while the store reads.
    std::thread writer([&] {
        size_t at = 0;
        while (at < data.size()) {
            const ssize_t n = write(fds[1], data.data() + at, std::min<size_t>(65536, data.size() - at));
            if (n <= 0)
                break;
            // write() may take less than it was offered, so the position moves by what was really
            // taken.
            at += static_cast<size_t>(n);
        }
        // Closing the write end is what gives the reader its end of file. Without it the store
        // would go on waiting for input.
        close(fds[1]);
    });
    sq_file_description_t d;
    // The name "-" stands for standard input.
    sq_file_description_init(&d, "-");
    Bytes tag;
    uint64_t bytes_read = 0;
    errstack_t *error = store(d, &tag, &bytes_read);
    // The writer uses data and fds by reference and must be done before they go. Standard input is
    // then put back ahead of the assertions, so a failure cannot leave the pipe in its place.
    writer.join();
    dup2(saved, 0);
    close(saved);
    ASSERT_TRUE(ok(error));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(bytes_read, data.size());
    EXPECT_EQ(peer_.blob, data);
}

class SmallStoreBufferTest : public StoreFileTest {
protected:
    void SetUp() override {
        // Set ahead of the base SetUp, which passes it on to the settings. 4096 bytes are less
        // than the parser's reserve needs.
        store_buffer_ = 4096;
        StoreFileTest::SetUp();
    }
};

// The file does not exist, so opening it first would give a file error. The settings error shows
// that the buffer size is checked earlier.
TEST_F(SmallStoreBufferTest, BufferBelowTheReserveFailsBeforeAnyRead) {
    sq_file_description_t d;
    const std::string missing = path("never-opened");
    sq_file_description_init(&d, missing.c_str());
    Bytes tag;
    uint64_t bytes_read = 1;
    expect_error(store(d, &tag, &bytes_read), SQ_ERROR_BAD_SETTING,
                 {"The store buffer size setting is too small.", "Error storing file \"" + missing + "\"."});
    // It started at 1, so the failing store must have set it to 0 itself.
    EXPECT_EQ(bytes_read, 0u);
    // Nothing crossed the connection.
    tr_end(client_);
    // No server half was started in this test, so the test's own thread drives server_. The
    // client's end, sent just before, lets this wait return, and what is left to read must then be
    // nothing.
    tr_wait_end(server_);
    EXPECT_EQ(transact_get_available(server_, 0), 0u);
}

TEST_F(StoreFileTest, TerminationCancelsTheStore) {
    const Bytes file = tl_test::random_bytes(room_ * 3, 23);
    tl_test::write_file(path("source"), file);
    const std::string source_path = path("source");
    serve_store(Bytes(16, 4));
    // The request is in place before the store starts, so the outcome does not depend on timing.
    // The file of three buffers would need several rounds if the store went on.
    ms_request_soft_termination(1);
    sq_file_description_t d;
    sq_file_description_init(&d, source_path.c_str());
    Bytes tag;
    uint64_t bytes_read = 0;
    errstack_t *error = store(d, &tag, &bytes_read);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    es_destroy(error);
    // The peer returns 0 although the store was given up, because cancelling ends the stream in
    // order and does not just drop it.
    EXPECT_EQ(served(), 0);
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(peer_.commands.empty());
    EXPECT_EQ(peer_.commands.back(), SQ_TRANS_STREAM_END);
}

}  // namespace

}  // namespace sq_handle_store_test
