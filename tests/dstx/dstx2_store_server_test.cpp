// Store, stream and whole-file store exports end to end against the storage_server
// program on loopback: buffer arithmetic, the context's state machine, flags computed
// per start, deduplication over QNP4 (only hashes cross the wire for known data),
// whole-file stores and durability across a SIGKILL of the server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "dstx2_blob_reader.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_trans_status.h"

namespace dstx2_store_server_test {

namespace {

using dstx_test::kPassword;
using dstx_test::message_t;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kQnp = DSTX2_FLAG_QNP | DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;  // 0x241
constexpr uint64_t kPlain = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes data(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t word = generator();
        for (size_t j = 0; j < 8 && i + j < n; ++j) data[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return data;
}

void write_file(const std::string &path, const Bytes &data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

class Dstx2StoreServer : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        std::filesystem::create_directories(dir_ + "/files");
        server_ = std::make_unique<StorageServer>(dir_);
        ASSERT_FALSE(HasFatalFailure());
        open_session();
    }
    void TearDown() override {
        close_session();
        server_.reset();
        HandleTest::TearDown();
    }

    void open_session() {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
        ASSERT_EQ(dstx2_session_get_tag_length(session_, &width_, &m_.text), 0u) << m_.str();
    }
    // Whatever the server still answers: every object is freed.
    void close_session() { dstx_test::close_remote_session(m_, &handle_, &session_); }

    struct Stored {
        Bytes tag, data;
    };
    // Stores `data` as one BLOB with QNP on `store` (a context of another session,
    // used on that session's thread); false when any call failed. `tag` gets the tag.
    bool store_small(dstx_store *store, Bytes &data, message_t &m, Bytes *tag) {
        std::vector<uint8_t> held(1 + static_cast<size_t>(width_));
        held[0] = static_cast<uint8_t>(width_);
        dstx_buffer *buffer = nullptr;
        const bool ok = dstx2_store_start(store, kQnp, m.out()) == 0 && dstx2_buffer_create(0, &buffer, nullptr) == 0 &&
                        dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr) == 0 &&
                        dstx2_store_buffer(store, buffer, 0, 0, m.out()) == 0 &&
                        dstx2_buffer_detach(buffer, 0, nullptr) == 0 &&
                        dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(held.data()), m.out()) == 0 &&
                        dstx2_store_finish(store, 0, m.out()) == 0;
        if (buffer != nullptr)
            (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        *tag = Bytes(held.begin() + 1, held.end());
        return ok;
    }
    // Frees the stores and sessions that threads of a test opened, whatever the server
    // still answers.
    static void close_sessions(std::vector<dstx_store *> &stores, std::vector<dstx_handle *> &handles,
                               std::vector<dstx_session *> &sessions) {
        for (size_t s = 0; s < stores.size(); ++s) {
            if (stores[s] != nullptr)
                (void)dstx2_store_destroy(stores[s], 0, nullptr);
            message_t m;
            dstx_test::close_remote_session(m, &handles[s], &sessions[s]);
        }
    }
    // A new server on the same store, after the old one was killed.
    void restart_server() {
        close_session();
        server_ = std::make_unique<StorageServer>(dir_);
        ASSERT_FALSE(HasFatalFailure());
    }
    // Every BLOB of `blobs` reads back byte for byte from the server, `label` naming
    // the set in a failure.
    void expect_read_back(const std::vector<Stored> &blobs, const std::string &label = "") {
        dstx_test::EngineBlobReader reader;
        for (const Stored &b : blobs)
            EXPECT_TRUE(reader.read(server_->port(), "secure", kPassword, b.tag) == b.data) << label;
    }
    // A verify of every BLOB's data, on a session opened for it, finds the store clean.
    void expect_verify_clean() {
        ASSERT_NO_FATAL_FAILURE(open_session());
        dstx_verify *run = nullptr;
        ASSERT_EQ(dstx2_verify_create(session_, 0, &run, &m_.text), 0u) << m_.str();
        int32_t result = -1;
        uint32_t status = dstx2_verify_start(run, 0, &m_.text);
        if (status == 0) status = dstx2_verify_pool(run, DSTX2_VERIFY_BLOB_DATA, &result, 0, &m_.text);
        EXPECT_EQ(status, 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_finish(run, 0, nullptr), 0u);
        (void)dstx2_verify_destroy(run, 0, nullptr);
        EXPECT_EQ(result, DSTX2_VERIFY_STATUS_OK);
        close_session();
    }

    int32_t session_state() {
        int32_t value = -1;
        EXPECT_EQ(dstx2_session_get_state(session_, &value, 0, nullptr), 0u);
        return value;
    }
    dstx_store *create_store() {
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, &m_.text), 0u) << m_.str();
        return store;
    }
    void destroy(dstx_store *store) { EXPECT_EQ(dstx2_store_destroy(store, 0, &m_.text), 0u) << m_.str(); }

    // The context's tag (width bytes); empty on failure, with the status in `*status`.
    Bytes take_tag(dstx_store *store, uint32_t *status = nullptr) {
        std::vector<uint8_t> tag(1 + static_cast<size_t>(width_));
        tag[0] = static_cast<uint8_t>(width_);
        const uint32_t got = dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &m_.text);
        if (status != nullptr) *status = got;
        else EXPECT_EQ(got, 0u) << m_.str();
        if (got != 0) return {};
        return Bytes(tag.begin() + 1, tag.end());
    }
    // Adds `data` through a memory buffer in pieces of at most `piece` bytes.
    void add(dstx_store *store, const Bytes &data, size_t piece = 4u << 20) {
        dstx_buffer *buffer = nullptr;
        ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            ASSERT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()) + at, n, 0, nullptr), 0u);
            ASSERT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();
            ASSERT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        }
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
    }
    // One BLOB of `data` on `store`: its tag, and the link statistics in `*link`.
    Bytes store_blob(dstx_store *store, const Bytes &data, uint64_t flags, dstx2_link_statistics *link = nullptr) {
        EXPECT_EQ(dstx2_store_start(store, flags, &m_.text), 0u) << m_.str();
        add(store, data);
        Bytes tag = take_tag(store);
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
        if (link != nullptr) {
            EXPECT_EQ(dstx2_store_get_link_statistics(store, 0, link, &m_.text), 0u) << m_.str();
        }
        return tag;
    }
    Bytes store_once(const Bytes &data, uint64_t flags) {
        dstx_store *store = create_store();
        Bytes tag = store_blob(store, data, flags);
        destroy(store);
        return tag;
    }

    // The BLOB `tag` (width bytes) read back whole through a retrieve context.
    Bytes read_back(const Bytes &tag) {
        Bytes full(1, static_cast<uint8_t>(width_));
        full.insert(full.end(), tag.begin(), tag.end());
        dstx_retrieve *retrieve = nullptr;
        EXPECT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_start(retrieve, reinterpret_cast<const dstx_tag *>(full.data()), 0, &m_.text), 0u)
            << m_.str();
        uint64_t length = 0;
        EXPECT_EQ(dstx2_retrieve_get_length(retrieve, 0, &length, &m_.text), 0u) << m_.str();
        Bytes data(length);
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
        uint64_t got = 0;
        uint64_t left = 0;
        if (length != 0) {
            EXPECT_EQ(dstx2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &left, &m_.text), 0u) << m_.str();
        }
        EXPECT_EQ(got, length);
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
        return data;
    }
    void remove_blob(const Bytes &tag) {
        std::vector<uint8_t> wire(1 + tag.size());
        wire[0] = static_cast<uint8_t>(tag.size());
        std::copy(tag.begin(), tag.end(), wire.begin() + 1);
        dstx_delete *del = nullptr;
        ASSERT_EQ(dstx2_delete_create(session_, 0, &del, &m_.text), 0u) << m_.str();
        ASSERT_EQ(dstx2_delete_start(del, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_delete_blob(del, reinterpret_cast<const dstx_tag *>(wire.data()), 0, 0, &m_.text), 0u)
            << m_.str();
        EXPECT_EQ(dstx2_delete_finish(del, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_delete_destroy(del, 0, &m_.text), 0u) << m_.str();
    }
    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
};

TEST_F(Dstx2StoreServer, MemoryBufferLengthsAdvanceThePositionWithoutWrapping) {
    Bytes data = random_bytes(4096, 1);
    dstx_store *store = create_store();
    ASSERT_EQ(dstx2_store_start(store, kPlain, &m_.text), 0u) << m_.str();
    dstx_buffer *buffer = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
    uint64_t position = 0, length = 0;

    ASSERT_EQ(dstx2_buffer_seek(buffer, 1000, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();  // the rest: 3096
    ASSERT_EQ(dstx2_buffer_tell(buffer, 0, &position, nullptr), 0u);
    EXPECT_EQ(position, 4096u);
    ASSERT_EQ(dstx2_store_get_length(store, 0, &length, &m_.text), 0u) << m_.str();
    EXPECT_EQ(length, 3096u);

    ASSERT_EQ(dstx2_buffer_seek(buffer, 1000, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_store_buffer(store, buffer, 96, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_buffer_tell(buffer, 0, &position, nullptr), 0u);
    EXPECT_EQ(position, 1096u);
    ASSERT_EQ(dstx2_store_get_length(store, 0, &length, &m_.text), 0u) << m_.str();
    EXPECT_EQ(length, 3192u);

    // A length that would wrap position + length is past the end too.
    ASSERT_EQ(dstx2_store_buffer(store, buffer, UINT64_MAX - 500, 0, &m_.text), 142949813u);
    EXPECT_NE(m_.take().find("Data length exceeds buffer length."), std::string::npos);
    ASSERT_EQ(dstx2_buffer_tell(buffer, 0, &position, nullptr), 0u);
    EXPECT_EQ(position, 1096u);
    uint32_t status = 0;
    EXPECT_TRUE(take_tag(store, &status).empty());
    EXPECT_EQ(status, 113914472u);
    EXPECT_EQ(m_.take(), "dstx2_store_tag() failed: Store in error.");
    // Finish cancels the failed BLOB and the context carries the next one.
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_store_start(store, kPlain, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_buffer_seek(buffer, 0, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(take_tag(store).size(), static_cast<size_t>(width_));
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
    destroy(store);
}

TEST_F(Dstx2StoreServer, StatesRefuseOutOfOrderCalls) {
    dstx_store *store = create_store();
    EXPECT_EQ(session_state(), DSTX_SESSION_IN_OPERATION);
    uint32_t status = 0;
    EXPECT_TRUE(take_tag(store, &status).empty());
    EXPECT_EQ(status, 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_store_tag() failed: Store not started.");

    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_start(store, kQnp, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_store_start() failed: Store already started.");
    EXPECT_EQ(dstx2_store_destroy(store, 0, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_store_destroy() failed: Store not finished.");
    EXPECT_EQ(session_state(), DSTX_SESSION_IN_OPERATION);
    add(store, random_bytes(100000, 2));
    const Bytes tag = take_tag(store);
    EXPECT_EQ(dstx2_store_start(store, kQnp, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_store_start_internal() failed: Store not finished.");
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(take_tag(store), tag);  // a finished context still hands out its tag
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_store_finish() failed: Store not started.");
    EXPECT_EQ(dstx2_store_cancel(store, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_store_cancel() failed: Store not started.");
    destroy(store);
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
}

TEST_F(Dstx2StoreServer, StartFlagsAreRefusedCleanlyAndNeverLeakIntoTheNextBlob) {
    const Bytes data = random_bytes(300000, 3);
    const Bytes expected = store_once(data, kQnp);
    dstx_store *store = create_store();
    struct Case {
        uint64_t flags;
        const char *text;
    };
    const Case cases[] = {
        {DSTX2_FLAG_SKIP_SOURCE_COMPRESSION,
         "dstx2_store_start_internal failed: Flag DSTX2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
         "with DSTX2_FLAG_QNP."},
        {DSTX2_FLAG_QNP | DSTX2_FLAG_IMMUNITY,
         "dstx2_store_start_internal failed: Flag DSTX2_FLAG_IMMUNITY can not be used with DSTX2_FLAG_QNP."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dstx2_store_start(store, c.flags | DSTX2_FLAG_SKIP_COMPRESSION, &m_.text), 142949813u);
        EXPECT_EQ(m_.take(), c.text);
    }
    // A start with the data check, then a QNP start: nothing of the first remains.
    EXPECT_EQ(store_blob(store, data, DSTX2_FLAG_IMMUNITY), expected);
    EXPECT_EQ(store_blob(store, data, kQnp), expected);
    EXPECT_EQ(dstx2_store_file(store, "missing-file", nullptr, 0, DSTX2_FLAG_IMMUNITY, &m_.text) != 0, true);
    m_.reset();
    EXPECT_EQ(store_blob(store, data, kQnp), expected);
    destroy(store);
}

// Ranges of stored BLOBs are stitched into the new BLOB on both protocols: the bytes
// read back are the range's, the tag is the one a plain store of the same pieces gets,
// and a whole BLOB stitched is the BLOB itself.
TEST_F(Dstx2StoreServer, TagBuffersStoreRangesOfStoredBlobsOnBothProtocols) {
    const Bytes source = random_bytes(400000, 4);
    const Bytes head = random_bytes(50000, 5);
    const Bytes tail = random_bytes(30000, 6);
    Bytes tag = store_once(source, kPlain);
    ASSERT_EQ(store_once(source, kQnp), tag);
    const Bytes head_tag = store_once(head, kPlain);
    tag.insert(tag.begin(), static_cast<uint8_t>(width_));
    const auto *source_tag = reinterpret_cast<const dstx_tag *>(tag.data());
    Bytes expected = head;
    expected.insert(expected.end(), source.begin() + 1000, source.begin() + 151000);
    expected.insert(expected.end(), tail.begin(), tail.end());

    dstx_buffer *buffer = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_attach_tag(buffer, source_tag, 0, nullptr), 0u);
    struct Case {
        const char *name;
        uint64_t flags;
    };
    std::vector<Bytes> pieced;
    for (const Case &c : {Case{"StreamBLOB", kPlain}, Case{"QNP4", kQnp}}) {
        SCOPED_TRACE(c.name);
        dstx_store *store = create_store();
        // The whole source, stitched alone.
        ASSERT_EQ(dstx2_buffer_seek(buffer, 0, 0, nullptr), 0u);
        ASSERT_EQ(dstx2_store_start(store, c.flags, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();
        uint64_t position = 0;
        EXPECT_EQ(dstx2_buffer_tell(buffer, 0, &position, nullptr), 0u);
        EXPECT_EQ(position, source.size());
        EXPECT_EQ(take_tag(store), Bytes(tag.begin() + 1, tag.end()));
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();

        // Data, a range of the source, data.
        ASSERT_EQ(dstx2_store_start(store, c.flags, &m_.text), 0u) << m_.str();
        add(store, head);
        ASSERT_EQ(dstx2_buffer_seek(buffer, 1000, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 150000, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_buffer_tell(buffer, 0, &position, nullptr), 0u);
        EXPECT_EQ(position, 151000u);
        add(store, tail);
        uint64_t length = 0;
        if (c.flags == kPlain) {
            EXPECT_EQ(dstx2_store_get_length(store, 0, &length, &m_.text), 0u) << m_.str();
            EXPECT_EQ(length, expected.size());
        }
        pieced.push_back(take_tag(store));
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
        destroy(store);
        ASSERT_FALSE(pieced.back().empty());
        EXPECT_EQ(read_back(pieced.back()), expected);
    }
    EXPECT_EQ(pieced[0], pieced[1]);

    // Under the data check a stored range is refused before anything is sent.
    dstx_store *store = create_store();
    ASSERT_EQ(dstx2_store_start(store, DSTX2_FLAG_IMMUNITY, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_buffer(store, buffer, 100, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_store_buffer() failed: Invalid flag \"DSTX2_FLAG_IMMUNITY\".");
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();

    // A range the source does not have fails the BLOB. StreamBLOB finds it when the
    // deferred stitch is written, and the context starts again on the same connection;
    // the QNP4 target answers the stitch with the refusal and ends the connection.
    const std::string missing = "The requested segment is not in the source BLOB.";
    ASSERT_EQ(dstx2_buffer_seek(buffer, source.size() + 10, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_store_start(store, kPlain, &m_.text), 0u) << m_.str();
    if (dstx2_store_buffer(store, buffer, 100, 0, &m_.text) == 0) {
        EXPECT_NE(dstx2_store_finish(store, 0, &m_.text), 0u);
    } else {
        EXPECT_EQ(dstx2_store_finish(store, 0, nullptr), 0u);
    }
    EXPECT_NE(m_.take().find(missing), std::string::npos);
    EXPECT_EQ(store_blob(store, head, kPlain), head_tag);
    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    EXPECT_NE(dstx2_store_buffer(store, buffer, 100, 0, &m_.text), 0u);
    EXPECT_NE(m_.take().find(missing), std::string::npos);
    (void)dstx2_store_finish(store, 0, nullptr);
    destroy(store);
    close_session();
    open_session();
    store = create_store();
    EXPECT_EQ(store_blob(store, head, kQnp), head_tag);

    // Adding references travels by tag alone.
    EXPECT_EQ(dstx2_store_increment_reference_count(store, source_tag, 3, 0, &m_.text), 0u) << m_.str();
    m_.reset();
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
    destroy(store);
}

// The target of a QNP4 store publishes what it received on its connection's
// observations, which the server's Status lists.
TEST_F(Dstx2StoreServer, AQnp4TargetPublishesItsObservations) {
    const Bytes data = random_bytes(600000, 21);
    ASSERT_FALSE(store_once(data, kQnp | DSTX2_FLAG_SKIP_COMPRESSION).empty());
    dstx_test::EngineBlobReader client;
    std::vector<std::map<std::string, std::string>> targets;
    client.with_session(server_->port(), "secure", kPassword, [&](sq_session_handle *session, log_t *) {
        array_t *list = array_create(sizeof(tl_observe_t *));
        EXPECT_TRUE(
            tl_test::ok(sq_trans_status(sq_client_get_transaction(sq_session_handle_get_client(session)), list)));
        for (uwide i = 0; i < array_get_length(list); ++i) {
            tl_observe_t *object = *static_cast<tl_observe_t **>(array_get(list, i));
            std::map<std::string, std::string> values;
            for (const char *name : {"QNP version", "Start Time", "Actual Rx (bytes)", "Actual Tx (bytes)",
                                     "Pre-dedup Tx (bytes)", "Skip Compression", "Compressed Chunklets Enabled",
                                     "Operation stats are valid"}) {
                tl_observe_value_t entry;
                tl_observe_get_value(object, name, 0, &entry);
                values[name] = entry.value;
            }
            if (values["QNP version"] == "QNP4") targets.push_back(values);
            tl_observe_destroy(object);
        }
        array_destroy(list);
    });
    ASSERT_EQ(targets.size(), 1u);
    std::map<std::string, std::string> &target = targets[0];
    EXPECT_EQ(target["Pre-dedup Tx (bytes)"], std::to_string(data.size()));
    EXPECT_GT(std::stoull(target["Actual Rx (bytes)"]), data.size() / 2);
    EXPECT_GT(std::stoull(target["Actual Tx (bytes)"]), 0u);
    EXPECT_LT(std::stoull(target["Actual Tx (bytes)"]), data.size() / 10);
    EXPECT_NE(target["Start Time"], "Unavailable");
    EXPECT_EQ(target["Skip Compression"], "Yes");
    EXPECT_EQ(target["Compressed Chunklets Enabled"], "No");
    EXPECT_EQ(target["Operation stats are valid"], "Yes");
}

TEST_F(Dstx2StoreServer, EmptyStoresSucceedOnBothProtocols) {
    dstx_store *store = create_store();
    Bytes data(16);
    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    dstx_buffer *buffer = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_seek(buffer, data.size(), 0, nullptr), 0u);
    EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();  // zero bytes
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
    const Bytes qnp = take_tag(store);
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(store_blob(store, {}, kPlain), qnp);
    destroy(store);
}

TEST_F(Dstx2StoreServer, OneContextPerSessionEvenFromTwoThreads) {
    dstx_store *store = create_store();
    dstx_stream *stream = nullptr;
    EXPECT_EQ(dstx2_stream_create(session_, 0, &stream, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_stream_create() failed: Session still in operation.");
    destroy(store);

    for (int round = 0; round < 20; ++round) {
        dstx_store *made[2] = {nullptr, nullptr};
        uint32_t status[2] = {0, 0};
        char *text[2] = {nullptr, nullptr};
        std::thread first([&] { status[0] = dstx2_store_create(session_, 0, &made[0], &text[0]); });
        std::thread second([&] { status[1] = dstx2_store_create(session_, 0, &made[1], &text[1]); });
        first.join();
        second.join();
        const int winner = status[0] == 0 ? 0 : 1;
        EXPECT_EQ(status[winner], 0u);
        EXPECT_EQ(status[1 - winner], 249413407u);
        ASSERT_NE(text[1 - winner], nullptr);
        EXPECT_EQ(std::string(text[1 - winner]), "dstx2_store_create() failed: Session still in operation.");
        for (char *t : text)
            if (t != nullptr) dstx2_free_error_string(t);
        destroy(made[winner]);
    }
}

TEST_F(Dstx2StoreServer, FileBuffersStoreTheFileAndReportChanges) {
    const Bytes data = random_bytes((3u << 20) + 123, 5);
    const std::string file = dir_ + "/input.bin";
    write_file(file, data);
    const Bytes expected = store_once(data, kQnp);

    dstx_store *store = create_store();
    dstx_buffer *buffer = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_buffer_attach_file(buffer, file.c_str(), DSTX2_BUFFER_MODE_READ, 0, DSTX2_FLAG_NO_OPEN, nullptr),
              0u);
    EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_store_buffer() failed: Buffer has no open file.");
    ASSERT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_attach_file(buffer, file.c_str(), DSTX2_BUFFER_MODE_READ, 0, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_store_buffer(store, buffer, 1000000, 0, &m_.text), 0u) << m_.str();  // a first part
    ASSERT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();        // the rest
    EXPECT_EQ(take_tag(store), expected);
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();

    // Its recorded modification time differs from the file's: changed while read.
    uint64_t mtime = 0;
    ASSERT_EQ(dstx2_get_file_mtime(file.c_str(), &mtime, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_buffer_attach_file_mtime(buffer, file.c_str(), mtime - 1, DSTX2_BUFFER_MODE_READ, 0, 0, nullptr),
              0u);
    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 158004397u);
    EXPECT_EQ(m_.take(), "dstx2_store_buffer() failed: File \"" + file + "\" changed while reading.");
    EXPECT_EQ(take_tag(store), expected);
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
    destroy(store);
}

TEST_F(Dstx2StoreServer, StatisticsOfAStore) {
    dstx_store *store = create_store();
    EXPECT_EQ(dstx2_store_get_link_statistics(store, 0, nullptr, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_store_get_link_statistics() failed: NULL link statistics argument.");
    dstx2_operation_statistics operation{};
    EXPECT_EQ(dstx2_store_get_operation_statistics(store, 0, &operation, &m_.text), 221647973u);
    m_.reset();
    const Bytes data = random_bytes(2u << 20, 6);
    dstx2_link_statistics link{};
    store_blob(store, data, kQnp, &link);
    EXPECT_EQ(link.pre_dedup_bytes, data.size());
    EXPECT_EQ(link.reserved, 0u);
    EXPECT_GT(link.sent_bytes, data.size() / 2);
    EXPECT_GT(link.received_bytes, 0u);
    const uint32_t status = dstx2_store_get_operation_statistics(store, 0, &operation, &m_.text);
    if (status == 0) {
        EXPECT_EQ(operation.input_bytes, data.size());
        EXPECT_GT(operation.unique_bytes, 0u);
    } else {
        EXPECT_TRUE(status == 62783328u || status == 229336895u) << m_.str();
    }
    m_.reset();
    // A count that is not positive is refused before anything is sent.
    Bytes tag = take_tag(store);
    tag.insert(tag.begin(), static_cast<uint8_t>(width_));
    EXPECT_EQ(dstx2_store_increment_reference_count(store, reinterpret_cast<const dstx_tag *>(tag.data()), -1, 0,
                                                    &m_.text),
              142949813u);
    m_.reset();
    destroy(store);
}

TEST_F(Dstx2StoreServer, KnownDataSendsOnlyHashesAndBothProtocolsAgree) {
    std::vector<Bytes> files;
    std::mt19937_64 sizes(7);
    for (int i = 0; i < 300; ++i) {
        size_t n = i == 0 ? 0 : static_cast<size_t>(sizes() % (i % 25 == 0 ? (1u << 20) : (32u << 10)));
        files.push_back(random_bytes(n, 1000 + static_cast<uint64_t>(i)));
    }
    dstx_store *store = create_store();
    uint64_t input = 0, first_sent = 0, second_sent = 0;
    std::vector<Bytes> tags;
    for (const Bytes &file : files) {
        dstx2_link_statistics link{};
        tags.push_back(store_blob(store, file, kQnp, &link));
        input += file.size();
        first_sent += link.sent_bytes;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        dstx2_link_statistics link{};
        EXPECT_EQ(store_blob(store, files[i], kQnp, &link), tags[i]) << i;
        second_sent += link.sent_bytes;
    }
    EXPECT_GT(first_sent, input);
    EXPECT_LT(second_sent, input / 10) << "input " << input << ", first " << first_sent;
    for (size_t i = 0; i < files.size(); i += 37) EXPECT_EQ(store_blob(store, files[i], kPlain), tags[i]) << i;
    destroy(store);
}

TEST_F(Dstx2StoreServer, StreamStatesRefuseOutOfOrderCalls) {
    dstx_stream *stream = nullptr;
    ASSERT_EQ(dstx2_stream_create(session_, 0, &stream, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_stream_finish(stream, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_stream_finish() failed: Stream not started.");
    EXPECT_EQ(dstx2_stream_start(stream, DSTX2_FLAG_SKIP_SOURCE_COMPRESSION, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(),
              "dstx2_stream_start failed: Flag DSTX2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
              "with DSTX2_FLAG_QNP.");
    ASSERT_EQ(dstx2_stream_start(stream, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_stream_start(stream, 0, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_stream_start() failed: Stream already started.");

    dstx_buffer *buffer = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    EXPECT_EQ(dstx2_stream_detach_shared_memory(stream, buffer, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_stream_detach_shared_memory() failed: Buffer is detached.");
    Bytes memory(64);
    ASSERT_EQ(dstx2_buffer_attach_memory(buffer, memory.data(), memory.size(), 0, nullptr), 0u);
    EXPECT_EQ(dstx2_stream_detach_shared_memory(stream, buffer, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_stream_detach_shared_memory() failed: Shared memory buffer required.");
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);

    ASSERT_EQ(dstx2_stream_cancel(stream, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_stream_start(stream, 0, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_stream_start() failed: Already in operation.");
    EXPECT_EQ(dstx2_stream_destroy(stream, 0, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_stream_destroy() failed: Stream not finished.");
    EXPECT_EQ(dstx2_stream_finish(stream, 0, &m_.text), 0u) << m_.str();
    // Finished: the context takes the next stream, which ends as an empty BLOB.
    ASSERT_EQ(dstx2_stream_start(stream, DSTX2_FLAG_FILTER_METADATA, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_stream_finish(stream, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_stream_destroy(stream, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
}

TEST_F(Dstx2StoreServer, WholeFileStores) {
    const Bytes data = random_bytes((5u << 20) + 777, 8);
    const std::string file = dir_ + "/files/whole.bin";
    write_file(file, data);
    const Bytes expected = store_once(data, kQnp);
    const Bytes slice(data.begin() + 4096, data.begin() + 4096 + 1000000);
    const Bytes expected_slice = store_once(slice, kQnp);

    dstx_store *store = create_store();
    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_file(store, file.c_str(), nullptr, 0, kQnp, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_store_file() failed: Store already in operation.");
    EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();

    EXPECT_EQ(dstx2_store_file_mtime(store, file.c_str(), DSTX2_NO_MTIME, nullptr, 0, kQnp, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "Invalid file_mtime supplied.");
    EXPECT_EQ(dstx2_store_file(store, file.c_str(), nullptr, 1000, kQnp | DSTX2_FLAG_BLOCK_SIZE, &m_.text),
              142949813u);
    EXPECT_NE(m_.take().find("The block_size argument is not valid."), std::string::npos);

    struct Case {
        const char *what;
        uint64_t flags;
        std::vector<uint64_t> range;  // empty: none
        const Bytes *expected;
    };
    const Case cases[] = {
        {"whole over QNP4", kQnp, {}, &expected},
        {"range 0/0 is the whole file", kQnp, {0, 0}, &expected},
        {"whole over StreamBLOB", kPlain, {}, &expected},
        {"a range", kQnp, {4096, 1000000}, &expected_slice},
        {"colocated", kPlain | DSTX2_FLAG_COLOCATED, {}, &expected},
        {"aligned direct reads", kQnp | DSTX2_FLAG_BLOCK_SIZE, {}, &expected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dstx2_store_file(store, file.c_str(), c.range.empty() ? nullptr : c.range.data(), 4096, c.flags,
                                   &m_.text),
                  0u)
            << m_.str();
        EXPECT_EQ(take_tag(store), *c.expected);
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 221647973u);
        EXPECT_EQ(m_.take(), "dstx2_store_finish() failed: Store not started.");
    }

    uint64_t mtime = 0;
    ASSERT_EQ(dstx2_get_file_mtime(file.c_str(), &mtime, nullptr), 0u);
    EXPECT_EQ(dstx2_store_file_mtime(store, file.c_str(), mtime, nullptr, 0, kQnp, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_file_mtime(store, file.c_str(), mtime + 1, nullptr, 0, kQnp, &m_.text), 158004397u);
    EXPECT_EQ(m_.take(), "File \"" + file + "\" changed while being stored.");
    EXPECT_EQ(take_tag(store), expected);  // the BLOB exists all the same

    EXPECT_NE(dstx2_store_file(store, (dir_ + "/missing").c_str(), nullptr, 0, kQnp, &m_.text), 0u);
    m_.reset();
    EXPECT_EQ(take_tag(store), expected);  // a failure leaves the context as it was
    destroy(store);
}

TEST_F(Dstx2StoreServer, StoresSurviveASigkillRightAfterTheyReturn) {
    const Bytes data = random_bytes((6u << 20) + 5, 9);
    const Bytes other = random_bytes((2u << 20) + 17, 10);
    const std::string file = dir_ + "/other.bin";
    write_file(file, other);
    const Bytes tag = store_once(data, kQnp);
    dstx_store *store = create_store();
    ASSERT_EQ(dstx2_store_file(store, file.c_str(), nullptr, 0, kQnp, &m_.text), 0u) << m_.str();
    const Bytes file_tag = take_tag(store);
    destroy(store);
    const Bytes plain_tag = store_once(random_bytes(100000, 11), kPlain);

    server_->kill_now();
    ASSERT_NO_FATAL_FAILURE(restart_server());
    dstx_test::EngineBlobReader reader;
    EXPECT_TRUE(reader.read(server_->port(), "secure", kPassword, tag) == data);
    EXPECT_TRUE(reader.read(server_->port(), "secure", kPassword, file_tag) == other);
    EXPECT_TRUE(reader.read(server_->port(), "secure", kPassword, plain_tag) == random_bytes(100000, 11));
}

TEST_F(Dstx2StoreServer, SmallStoresOfConcurrentSessionsAllSurviveASigkillRightAfterTheirFinishesReturn) {
    // Sessions storing small BLOBs side by side share clusters and commit together;
    // each BLOB whose finish has returned is on disk.
    constexpr int kSessions = 4, kBlobs = 10;
    std::vector<std::vector<Stored>> stored(kSessions);
    std::vector<dstx_handle *> handles(kSessions, nullptr);
    std::vector<dstx_session *> sessions(kSessions, nullptr);
    std::vector<dstx_store *> stores(kSessions, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int s = 0; s < kSessions; ++s)
        threads.emplace_back([&, s] {
            message_t m;
            dstx_test::open_remote_session(m, server_->port(), "secure", &handles[s], &sessions[s]);
            if (sessions[s] == nullptr || dstx2_store_create(sessions[s], 0, &stores[s], m.out()) != 0) {
                failures += 1;
                return;
            }
            dstx_store *store = stores[s];
            for (int i = 0; i < kBlobs; ++i) {
                // Every third BLOB repeats another session's: known chunklets in shared clusters.
                const uint64_t seed = i % 3 == 2 ? 1000 + static_cast<uint64_t>(i) : 100 * s + i + 1;
                Bytes data = random_bytes(1000 + static_cast<size_t>((s * 7919 + i * 104729) % 15000), seed);
                Bytes tag;
                if (!store_small(store, data, m, &tag)) {
                    failures += 1;
                    break;
                }
                stored[s].push_back({std::move(tag), std::move(data)});
            }
        });
    for (std::thread &t : threads)
        t.join();
    // The sessions are still open when the server dies under them.
    server_->kill_now();
    close_sessions(stores, handles, sessions);
    ASSERT_EQ(failures.load(), 0);
    ASSERT_NO_FATAL_FAILURE(restart_server());
    for (int s = 0; s < kSessions; ++s) {
        ASSERT_EQ(stored[s].size(), static_cast<size_t>(kBlobs));
        expect_read_back(stored[s], "session " + std::to_string(s));
    }
    expect_verify_clean();
}

TEST_F(Dstx2StoreServer, OneBlobSessionsSurviveSigkillsRightAfterTheirFinishesReturn) {
    // A file stored through the mount is a session of its own: each BLOB's finish is
    // the session's only commit. Three rounds, each ended by a SIGKILL: in the first two
    // the last session is still open, in the third it has ended too (its closing
    // journal records wait for the journal's next write). Each round stores into the
    // store the one before recovered, and every BLOB of all of them reads back.
    std::vector<Stored> stored;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 12; ++i) {
            if (round != 0 || i != 0) {
                close_session();
                ASSERT_NO_FATAL_FAILURE(open_session());
            }
            const uint64_t seed = 7000 + 100 * static_cast<uint64_t>(round) + static_cast<uint64_t>(i);
            Bytes data = random_bytes(300 + static_cast<size_t>((i * 7919 + round * 104729) % 14000), seed);
            Bytes tag = store_once(data, kQnp);
            ASSERT_FALSE(tag.empty());
            stored.push_back({std::move(tag), std::move(data)});
        }
        if (round == 2)
            close_session();
        server_->kill_now();
        ASSERT_NO_FATAL_FAILURE(restart_server());
        expect_read_back(stored);
        ASSERT_NO_FATAL_FAILURE(expect_verify_clean());
        ASSERT_NO_FATAL_FAILURE(open_session());
    }
}

TEST_F(Dstx2StoreServer, AcknowledgedBlobsWhoseJournalRecordsACrashLostReadBackAndVerifyClean) {
    // A small BLOB's journal record is put in place by a directory sync that runs beside
    // the flush committing its index element: a crash may keep the element and lose the
    // record, leaving the journal as it was before. Each round ends that way: the
    // journals are put back as they were before its last stores (a new BLOB and one
    // repeating an earlier BLOB), then the server is killed and restarted.
    const std::filesystem::path journals = std::filesystem::path(dir_) / "store-secure" / "journal";
    const auto snapshot = [&journals] {
        std::map<std::string, std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(journals)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    };
    std::vector<Stored> stored;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            const uint64_t seed = 8000 + 100 * static_cast<uint64_t>(round) + static_cast<uint64_t>(i);
            Bytes data = random_bytes(400 + static_cast<size_t>((i * 7919 + round * 104729) % 12000), seed);
            Bytes tag = store_once(data, kQnp);
            ASSERT_FALSE(tag.empty());
            stored.push_back({std::move(tag), std::move(data)});
        }
        const auto before = snapshot();
        Bytes fresh = random_bytes(2500 + 1000 * static_cast<size_t>(round), 8900 + static_cast<uint64_t>(round));
        Bytes tag = store_once(fresh, kQnp);
        ASSERT_FALSE(tag.empty());
        stored.push_back({std::move(tag), std::move(fresh)});
        const Stored repeated = stored[static_cast<size_t>(round)];
        EXPECT_EQ(store_once(repeated.data, kQnp), repeated.tag);
        server_->kill_now();
        for (const auto &[path, bytes] : before) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_NO_FATAL_FAILURE(restart_server());
        expect_read_back(stored);
        ASSERT_NO_FATAL_FAILURE(expect_verify_clean());
        ASSERT_NO_FATAL_FAILURE(open_session());
    }
}

TEST_F(Dstx2StoreServer, ASigkillAmidConcurrentFinishesLosesNoAcknowledgedBlob) {
    // Sessions store small BLOBs without pause, so their finishes share syncs; the
    // server dies while some finishes are still in flight. Every BLOB whose finish
    // returned before the kill reads back.
    constexpr int kSessions = 4;
    constexpr int kAcknowledgedBeforeKill = 24;
    std::vector<std::vector<Stored>> stored(kSessions);
    std::vector<dstx_handle *> handles(kSessions, nullptr);
    std::vector<dstx_session *> sessions(kSessions, nullptr);
    std::vector<dstx_store *> stores(kSessions, nullptr);
    std::mutex lock;
    std::condition_variable enough;
    int acknowledged = 0, ended = 0, connected = 0;
    std::atomic<bool> killed{false};
    std::atomic<int> failures_before_kill{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s)
        threads.emplace_back([&, s] {
            message_t m;
            dstx_test::open_remote_session(m, server_->port(), "secure", &handles[s], &sessions[s]);
            const bool opened =
                sessions[s] != nullptr && dstx2_store_create(sessions[s], 0, &stores[s], m.out()) == 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                connected += 1;
                enough.notify_all();
            }
            // No session is still connecting when the server is killed (below): a
            // session that could not open is a failure.
            if (!opened && !killed.load())
                failures_before_kill += 1;
            for (int i = 0; opened && i < 200 && !killed.load(); ++i) {
                Bytes data = random_bytes(500 + static_cast<size_t>((s * 7919 + i * 104729) % 12000),
                                         5000 + 100 * static_cast<uint64_t>(s) + static_cast<uint64_t>(i));
                Bytes tag;
                if (!store_small(stores[s], data, m, &tag)) {
                    if (!killed.load())
                        failures_before_kill += 1;
                    break;
                }
                // The finish returned: the BLOB was acknowledged before any kill.
                stored[s].push_back({std::move(tag), std::move(data)});
                std::lock_guard<std::mutex> hold(lock);
                acknowledged += 1;
                enough.notify_all();
            }
            std::lock_guard<std::mutex> hold(lock);
            ended += 1;
            enough.notify_all();
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        // Killed only once every session got through its connect (a session still
        // connecting would meet a dead server), while finishes are in flight.
        enough.wait(hold, [&] {
            return (acknowledged >= kAcknowledgedBeforeKill && connected == kSessions) || ended == kSessions;
        });
    }
    killed = true;
    server_->kill_now();
    for (std::thread &t : threads)
        t.join();
    close_sessions(stores, handles, sessions);
    ASSERT_EQ(failures_before_kill.load(), 0);
    ASSERT_NO_FATAL_FAILURE(restart_server());
    size_t total = 0;
    for (int s = 0; s < kSessions; ++s) {
        total += stored[s].size();
        expect_read_back(stored[s], "session " + std::to_string(s));
    }
    EXPECT_GE(total, static_cast<size_t>(kAcknowledgedBeforeKill));
    expect_verify_clean();
}

namespace {

// Bytes the file system holds for the store's files whose path holds `part` and that end
// in ".dat".
uint64_t allocated_under(const std::string &root, const std::string &part) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        struct stat status {};
        if (entry.is_regular_file() && path.find(part) != std::string::npos && entry.path().extension() == ".dat" &&
            path.find("_dump") == std::string::npos && ::stat(path.c_str(), &status) == 0)
            total += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    return total;
}

}  // namespace

TEST_F(Dstx2StoreServer, SmallBlobsKeepTheHeaderLogToTheLiveClustersAndStoringThemAgainAddsNothing) {
    // One commit per BLOB rewrites the header of the cluster it filled; the slots left
    // behind are given back, so the header log follows the live clusters, and a store
    // of known data (only reference counts change) does not grow it.
    constexpr int kBlobs = 150;
    std::vector<Stored> stored;
    dstx_store *store = create_store();
    for (int i = 0; i < kBlobs; ++i) {
        Bytes data = random_bytes(500 + static_cast<size_t>((i * 7919) % 9000), 5000 + static_cast<uint64_t>(i));
        Bytes tag = store_blob(store, data, kQnp);
        stored.push_back({std::move(tag), std::move(data)});
    }
    const std::string root = dir_;
    // Dead slots are given back by an idle queue worker, which a loaded machine may
    // keep busy for a while: the header log is measured once that has happened.
    const auto settled_headers = [&root](uint64_t bound) {
        uint64_t headers = allocated_under(root, "cluster_headers");
        for (int i = 0; i < 300 && headers > bound; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            headers = allocated_under(root, "cluster_headers");
        }
        return headers;
    };
    const uint64_t bodies = allocated_under(root, "cluster_bodies");
    const uint64_t headers = settled_headers(bodies / 10);
    EXPECT_GT(headers, 0u);
    EXPECT_LE(headers * 10, bodies) << "headers " << headers << " bodies " << bodies;
    for (const Stored &b : stored)
        EXPECT_EQ(store_blob(store, b.data, kQnp), b.tag);
    destroy(store);
    const uint64_t again = settled_headers(headers + 65536);
    EXPECT_LE(again, headers + 65536) << "before " << headers << " after " << again;
    EXPECT_EQ(allocated_under(root, "cluster_bodies"), bodies);

    server_->kill_now();
    ASSERT_NO_FATAL_FAILURE(restart_server());
    expect_read_back(stored);
}

TEST_F(Dstx2StoreServer, AServerKilledBeforeTheReplyIsNeverASuccess) {
    dstx_store *store = create_store();
    ASSERT_EQ(dstx2_store_start(store, kQnp, &m_.text), 0u) << m_.str();
    add(store, random_bytes(4u << 20, 12));
    server_->kill_now();
    uint32_t status = 0;
    EXPECT_TRUE(take_tag(store, &status).empty());
    EXPECT_NE(status, 0u);
    EXPECT_EQ(status, 8107160u) << m_.str();
    m_.reset();
    (void)dstx2_store_finish(store, 0, &m_.text);
    m_.reset();
    destroy(store);
}

}  // namespace

namespace {

// The same server with stores that keep no reference counts, where deleted data
// comes back only through a liberate run.
class Dstx2LiberateServer : public Dstx2StoreServer {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_, 0, 0, "127.0.0.1", "ReferenceCounting_ Disabled");
        ASSERT_FALSE(HasFatalFailure());
        open_session();
    }
    uint64_t store_bytes() {
        uint64_t total = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ + "/store-secure"))
            if (entry.is_regular_file()) total += entry.file_size();
        return total;
    }
};

// Deleted data stays on disk until a liberate run releases what no BLOB uses and
// compacts it away; the progress climbs to 100 and the BLOB kept reads back whole.
TEST_F(Dstx2LiberateServer, ALiberateRunReclaimsDeletedDataAndKeepsTheRest) {
    const Bytes gone = random_bytes(8u << 20, 21);
    const Bytes kept = random_bytes((1u << 20) + 3, 22);
    const Bytes gone_tag = store_once(gone, kPlain);
    const Bytes kept_tag = store_once(kept, kPlain);
    remove_blob(gone_tag);
    const uint64_t before = store_bytes();

    dstx_liberate *liberate = nullptr;
    ASSERT_EQ(dstx2_liberate_create(session_, 0, &liberate, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_liberate_start(liberate, 0, &m_.text), 0u) << m_.str();
    double last = 0;
    for (int i = 0; i < 600 && last < 100; ++i) {
        double progress = -1;
        ASSERT_EQ(dstx2_liberate_get_progress(liberate, 0, &progress, &m_.text), 0u) << m_.str();
        EXPECT_GE(progress, last);
        EXPECT_LE(progress, 100.0);
        last = progress;
        if (last < 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(last, 100.0);
    EXPECT_EQ(dstx2_liberate_finish(liberate, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_liberate_destroy(liberate, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);

    const uint64_t after = store_bytes();
    EXPECT_LT(after + (4u << 20), before) << before << " bytes before, " << after << " after";
    close_session();
    dstx_test::EngineBlobReader reader;
    EXPECT_TRUE(reader.read(server_->port(), "secure", kPassword, kept_tag) == kept);
}

// Small clusters compacted one per batch, so that a compaction lasts long enough for
// a cancel from another thread to land inside the run.
class Dstx2CompactCancelServer : public Dstx2LiberateServer {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_, 0, 0, "127.0.0.1",
                                                  "ReferenceCounting_ Disabled\nClusterBodySize 256K\n"
                                                  "RetrieveMaxGapSize 128K\nCompactClustersBatchCount_ 1");
        ASSERT_FALSE(HasFatalFailure());
        open_session();
    }
    // Releases what no BLOB uses without compacting it.
    void release_unused() {
        dstx_liberate *liberate = nullptr;
        ASSERT_EQ(dstx2_liberate_create(session_, 0, &liberate, &m_.text), 0u) << m_.str();
        ASSERT_EQ(dstx2_liberate_start(liberate, DSTX2_FLAG_SKIP_COMPACT, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_liberate_finish(liberate, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_liberate_destroy(liberate, 0, &m_.text), 0u) << m_.str();
    }
};

// A cancel while the run works through its batches ends the run with the cancel
// status; a later run compacts the rest, and the BLOB kept reads back whole.
TEST_F(Dstx2CompactCancelServer, ACancelDuringTheRunEndsItAndALaterRunFinishes) {
    const Bytes gone = random_bytes(24u << 20, 31);
    const Bytes kept = random_bytes((1u << 20) + 5, 32);
    remove_blob(store_once(gone, kPlain));
    const Bytes kept_tag = store_once(kept, kPlain);
    release_unused();
    const uint64_t before = store_bytes();

    dstx_compact *compact = nullptr;
    ASSERT_EQ(dstx2_compact_create(session_, 0, &compact, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_compact_start(compact, 0, 0, &m_.text), 0u) << m_.str();
    std::atomic<uint32_t> result{1};
    std::atomic<bool> done{false};
    char *run_text = nullptr;
    std::thread runner([&] {
        result = dstx2_compact_run(compact, 0, &run_text);
        done = true;
    });
    // A cancel that arrives before the run has begun is forgotten, so it is repeated
    // until the run ends; the run (about a hundred batches, each written and synced)
    // outlasts many of them.
    while (!done) {
        EXPECT_EQ(dstx2_compact_cancel(compact, 0, &m_.text), 0u) << m_.str();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runner.join();
    EXPECT_EQ(result.load(), 166155565u);
    ASSERT_NE(run_text, nullptr);
    EXPECT_EQ(std::string(run_text), "dstx2_compact_run() failed: Compact cancelled via dstx2_compact_cancel().\n");
    dstx2_free_error_string(run_text);
    (void)dstx2_compact_finish(compact, 0, &m_.text);
    m_.reset();

    ASSERT_EQ(dstx2_compact_start(compact, 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_run(compact, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_finish(compact, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_destroy(compact, 0, &m_.text), 0u) << m_.str();
    EXPECT_LT(store_bytes() + (16u << 20), before);
    close_session();
    dstx_test::EngineBlobReader reader;
    EXPECT_TRUE(reader.read(server_->port(), "secure", kPassword, kept_tag) == kept);
}

// Small clusters compacted one per batch and liberate batches of a few clusters, so
// that each run rebuilds its filter several times and moves live chunklets while the
// stores beside it go on.
class Dstx2HashFirstLiberateServer : public Dstx2LiberateServer {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_, 0, 0, "127.0.0.1",
                                                  "ReferenceCounting_ Disabled\nClusterBodySize 256K\n"
                                                  "RetrieveMaxGapSize 128K\nCompactClustersBatchCount_ 1\n"
                                                  "LiberateClusterCount 4");
        ASSERT_FALSE(HasFatalFailure());
        open_session();
    }
    // One liberate run that compacts, on the main session, its progress polled until
    // 100: the status of the first call that failed (0: none), its text in `*text`.
    uint32_t liberate_once(std::string *text) {
        dstx_liberate *liberate = nullptr;
        uint32_t status = dstx2_liberate_create(session_, 0, &liberate, &m_.text);
        const bool created = status == 0;
        if (status == 0)
            status = dstx2_liberate_start(liberate, 0, &m_.text);
        const bool started = status == 0;
        double progress = 0;
        for (int i = 0; status == 0 && progress < 100 && i < 12000; ++i) {
            status = dstx2_liberate_get_progress(liberate, 0, &progress, &m_.text);
            if (status == 0 && progress < 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (status != 0)
            *text = m_.str();
        if (started) {
            const uint32_t finished = dstx2_liberate_finish(liberate, 0, &m_.text);
            if (status == 0 && finished != 0) {
                status = finished;
                *text = m_.str();
            }
        }
        if (created) {
            EXPECT_EQ(dstx2_liberate_destroy(liberate, 0, &m_.text), 0u) << m_.str();
        }
        return status;
    }
    // Deletes the BLOB `tag` (width bytes) through a delete context of `session` (used
    // on that session's thread); false when any call failed, its text in `m`.
    static bool delete_on(dstx_session *session, const Bytes &tag, message_t &m) {
        std::vector<uint8_t> wire(1 + tag.size());
        wire[0] = static_cast<uint8_t>(tag.size());
        std::copy(tag.begin(), tag.end(), wire.begin() + 1);
        dstx_delete *del = nullptr;
        if (dstx2_delete_create(session, 0, &del, m.out()) != 0)
            return false;
        bool ok = dstx2_delete_start(del, 0, m.out()) == 0;
        if (ok) {
            ok = dstx2_delete_blob(del, reinterpret_cast<const dstx_tag *>(wire.data()), 0, 0, m.out()) == 0;
            // The run is ended also after a failed delete; `m` keeps the first failure.
            message_t finish;
            ok = dstx2_delete_finish(del, 0, (ok ? m : finish).out()) == 0 && ok;
        }
        (void)dstx2_delete_destroy(del, 0, nullptr);
        return ok;
    }
};

// Hash-first stores on three sessions reference chunklets that deletes beside them
// leave unused and that liberate runs release or compaction moves meanwhile: a store
// either fails cleanly or its BLOB reads back byte for byte, also once the server was
// killed. TL_PROPERTY_SEEDS sets the number of rounds (1 by default).
TEST_F(Dstx2HashFirstLiberateServer, HashFirstStoresBesideDeletesAndLiberateRunsKeepEveryLiveBlob) {
    const char *rounds_text = std::getenv("TL_PROPERTY_SEEDS");
    const uint64_t rounds = rounds_text != nullptr ? std::max(1ul, std::strtoul(rounds_text, nullptr, 10)) : 1;
    // Each session stores kBlobs BLOBs and goes on (up to kMostBlobs) until kRunsBeside
    // liberate runs have seen stores of the round end while they ran. Each round but the
    // last keeps kKept of its BLOBs and deletes the rest, so that the runs of the next
    // stay short.
    constexpr int kWriters = 3, kBlobs = 25, kMostBlobs = 50, kRunsBeside = 10, kPieces = 40;
    constexpr size_t kKept = 8;
    std::map<Bytes, Bytes> live;  // tag -> data, of every BLOB of the round stored and not deleted
    std::map<Bytes, Bytes> kept;  // the same of the rounds before
    std::vector<std::string> failed;  // texts of the stores and deletes that failed
    int stores = 0, store_failures = 0, runs = 0;
    std::mutex lock;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Pieces that BLOBs of all sessions share: chunking finds the same chunklets
        // inside each piece wherever it stands in a BLOB.
        std::vector<Bytes> pool;
        for (uint64_t p = 0; p < kPieces; ++p)
            pool.push_back(random_bytes((32u << 10) + (p * 7919 + round * 104729) % (64u << 10),
                                        (1ull << 40) + (round << 20) + p));
        // Bodies of deleted BLOBs (without their headers), which any session may store
        // again: their chunklets are known to the index but no live BLOB uses them.
        std::vector<Bytes> deleted;
        std::vector<dstx_handle *> handles(kWriters, nullptr);
        std::vector<dstx_session *> sessions(kWriters, nullptr);
        std::vector<dstx_store *> writer_stores(kWriters, nullptr);
        std::atomic<int> opened{0}, running{kWriters}, ended{0}, round_runs{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                message_t m;
                dstx_test::open_remote_session(m, server_->port(), "secure", &handles[w], &sessions[w]);
                const bool ready =
                    sessions[w] != nullptr && dstx2_store_create(sessions[w], 0, &writer_stores[w], m.out()) == 0;
                ++opened;
                if (!ready) {
                    ADD_FAILURE() << "session " << w << ": " << m.str();
                    --running;
                    return;
                }
                std::mt19937_64 random(round * 1000 + static_cast<uint64_t>(w) + 1);
                std::vector<std::pair<Bytes, Bytes>> mine;  // tag, body
                for (int b = 0; b < kMostBlobs && (b < kBlobs || round_runs.load() < kRunsBeside); ++b) {
                    const uint64_t unique = (round << 20) + (static_cast<uint64_t>(w) << 10) + static_cast<uint64_t>(b);
                    Bytes body;
                    {
                        std::lock_guard<std::mutex> hold(lock);
                        if (!deleted.empty() && random() % 2 == 0) {
                            const size_t at = random() % deleted.size();
                            body = std::move(deleted[at]);
                            deleted.erase(deleted.begin() + static_cast<std::ptrdiff_t>(at));
                        }
                    }
                    if (body.empty()) {
                        for (uint64_t n = 2 + random() % 3; n > 0; --n) {
                            const Bytes &piece = pool[random() % pool.size()];
                            body.insert(body.end(), piece.begin(), piece.end());
                        }
                        if (random() % 2 == 0) {
                            const Bytes own = random_bytes((8u << 10) + random() % (24u << 10), (2ull << 40) + unique);
                            body.insert(body.begin() + static_cast<std::ptrdiff_t>(random() % body.size()),
                                        own.begin(), own.end());
                        }
                    }
                    // A header of its own makes each BLOB's tag its own.
                    Bytes data = random_bytes(64, (3ull << 40) + unique);
                    data.insert(data.end(), body.begin(), body.end());
                    Bytes tag;
                    const bool ok = store_small(writer_stores[w], data, m, &tag);
                    ++ended;
                    {
                        std::lock_guard<std::mutex> hold(lock);
                        ++stores;
                        if (ok) {
                            EXPECT_TRUE(live.emplace(tag, data).second) << "a tag met twice";
                        } else {
                            ++store_failures;
                            failed.push_back("store: " + m.str());
                        }
                    }
                    if (!ok) {
                        // A clean failure: the context is finished and replaced.
                        (void)dstx2_store_finish(writer_stores[w], 0, nullptr);
                        (void)dstx2_store_destroy(writer_stores[w], 0, nullptr);
                        writer_stores[w] = nullptr;
                        if (dstx2_store_create(sessions[w], 0, &writer_stores[w], m.out()) != 0) {
                            ADD_FAILURE() << "session " << w << ": " << m.str();
                            break;
                        }
                        continue;
                    }
                    mine.emplace_back(std::move(tag), std::move(body));
                    // Every other BLOB, one stored earlier (not the newest) is deleted.
                    if (b % 2 == 1 && mine.size() > 2) {
                        const size_t at = random() % (mine.size() - 1);
                        auto victim = std::move(mine[at]);
                        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
                        {
                            std::lock_guard<std::mutex> hold(lock);
                            live.erase(victim.first);
                        }
                        // The store context keeps the session in operation: it
                        // makes way for the delete context.
                        (void)dstx2_store_destroy(writer_stores[w], 0, nullptr);
                        writer_stores[w] = nullptr;
                        const bool removed = delete_on(sessions[w], victim.first, m);
                        message_t create;
                        if (dstx2_store_create(sessions[w], 0, &writer_stores[w], create.out()) != 0) {
                            ADD_FAILURE() << "session " << w << ": " << create.str();
                            break;
                        }
                        std::lock_guard<std::mutex> hold(lock);
                        if (removed)
                            deleted.push_back(std::move(victim.second));
                        else
                            failed.push_back("delete: " + m.str());
                        EXPECT_TRUE(removed) << m.str();
                    }
                }
                --running;
            });
        // The runs begin once every session can store.
        while (opened.load() < kWriters)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (running.load() > 0) {
            std::string text;
            const int before = ended.load();
            const uint32_t status = liberate_once(&text);
            EXPECT_EQ(status, 0u) << text;
            if (ended.load() != before)
                ++round_runs;
        }
        for (std::thread &t : writers)
            t.join();
        close_sessions(writer_stores, handles, sessions);
        std::string text;
        EXPECT_EQ(liberate_once(&text), 0u) << text;
        runs += round_runs;
        EXPECT_GE(round_runs.load(), 1);
        std::vector<Stored> blobs;
        for (const auto &[tag, data] : live)
            blobs.push_back({tag, data});
        for (const auto &[tag, data] : kept)
            blobs.push_back({tag, data});
        expect_read_back(blobs, "after the liberate runs");
        if (round + 1 < rounds) {
            for (auto &[tag, data] : live) {
                if (kept.size() < kKept * (round + 1))
                    kept.emplace(tag, std::move(data));
                else
                    ASSERT_NO_FATAL_FAILURE(remove_blob(tag));
            }
            live.clear();
        }
    }
    live.insert(kept.begin(), kept.end());
    std::printf("%d stores, %d failed; %d liberate runs beside them; %zu BLOBs live\n", stores, store_failures, runs,
                live.size());
    for (const std::string &text : failed)
        std::printf("  %s\n", text.c_str());
    // Failures are allowed only as a few clean ones.
    EXPECT_LE(store_failures * 10, stores);

    std::vector<Stored> blobs;
    for (const auto &[tag, data] : live)
        blobs.push_back({tag, data});
    close_session();
    server_->kill_now();
    ASSERT_NO_FATAL_FAILURE(restart_server());
    expect_read_back(blobs, "after a restart");
    expect_verify_clean();
}

// Half of the BLOBs of the test below compress: words from a small list.
Bytes text_bytes(size_t n, uint64_t seed) {
    static const char *const words[] = {"cluster ", "body ", "restore ", "chunklet ", "tree\n", "file "};
    std::mt19937_64 generator(seed);
    Bytes data;
    while (data.size() < n) {
        const char *word = words[generator() % 6];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    data.resize(n);
    return data;
}

// Small BLOBs stored one after another share their clusters, and a restore reads them
// back in the same order through one session. The BLOB reads back byte for byte also
// when a delete and a compaction changed the shared cluster between two retrieves.
class Dstx2SharedClusterServer : public Dstx2StoreServer {
protected:
    void compact() {
        dstx_compact *compact = nullptr;
        ASSERT_EQ(dstx2_compact_create(session_, 0, &compact, &m_.text), 0u) << m_.str();
        ASSERT_EQ(dstx2_compact_start(compact, 0, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_compact_run(compact, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_compact_finish(compact, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_compact_destroy(compact, 0, &m_.text), 0u) << m_.str();
    }
    // The BLOB `tag` retrieved into a file, as a restore does, and read from there.
    Bytes retrieve_file(const Bytes &tag) {
        Bytes full(1, static_cast<uint8_t>(width_));
        full.insert(full.end(), tag.begin(), tag.end());
        const std::string path = dir_ + "/files/restored";
        dstx_retrieve *retrieve = nullptr;
        EXPECT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_file(retrieve, reinterpret_cast<const dstx_tag *>(full.data()), nullptr,
                                      path.c_str(), nullptr, 0, 0, &m_.text),
                  0u)
            << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(Dstx2SharedClusterServer, ConsecutiveBlobsOfOneClusterReadBackAcrossDeletesAndCompactions) {
    constexpr size_t kBlobs = 48;
    std::vector<Bytes> data;
    std::vector<Bytes> tags;
    dstx_store *store = create_store();
    for (size_t i = 0; i < kBlobs; ++i) {
        const size_t length = 1500 + 613 * i;
        data.push_back(i % 2 == 0 ? random_bytes(length, 300 + i) : text_bytes(length, 300 + i));
        tags.push_back(store_blob(store, data.back(), 0));
    }
    destroy(store);
    // A server started afresh holds no cluster body: the first retrieves read their
    // stretches from disk, the ones after them the body the cache loaded.
    close_session();
    server_->stop();
    ASSERT_NO_FATAL_FAILURE(server_->restart());
    ASSERT_NO_FATAL_FAILURE(open_session());
    for (size_t i = 0; i < kBlobs; ++i)
        ASSERT_TRUE(retrieve_file(tags[i]) == data[i]) << i;
    // Each delete leaves dead chunklets between live ones of the shared cluster, and the
    // compaction moves the live ones, between two retrieves of neighbours.
    std::vector<bool> gone(kBlobs, false);
    for (size_t i = 0; i + 2 < kBlobs; i += 3) {
        EXPECT_TRUE(retrieve_file(tags[i]) == data[i]) << i;
        remove_blob(tags[i + 1]);
        gone[i + 1] = true;
        compact();
        EXPECT_TRUE(retrieve_file(tags[i + 2]) == data[i + 2]) << i + 2;
        EXPECT_TRUE(retrieve_file(tags[i]) == data[i]) << i;
    }
    close_session();
    server_->stop();
    ASSERT_NO_FATAL_FAILURE(server_->restart());
    ASSERT_NO_FATAL_FAILURE(open_session());
    for (size_t i = 0; i < kBlobs; ++i) {
        if (!gone[i]) {
            EXPECT_TRUE(retrieve_file(tags[i]) == data[i]) << i;
        }
    }
}

}  // namespace

}  // namespace dstx2_store_server_test
