// StreamBLOB round trips against the storage_server program on loopback: the client
// half stores bytes and a range of another BLOB by its tag, asks for the tag and the
// operation statistics before closing, and reads the new BLOB back through a second
// stream; a BLOB stored from a shared-memory segment of this process and read back
// into another by the server process, and asynchronous requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_client.h"
#include "engine/sq_trans_ping.h"
#include "handle/sq_store_options.h"
#include "net/transact.h"
#include "os/tl_shared_memory.h"
#include "text/rope.h"
#include "support/storage_server_fixture.h"
#include "trans/sq_trans_stream.h"
#include "trans/sq_trans_transaction.h"

namespace sq_trans_stream_program_test {

namespace {

using tl_test::ok;

std::vector<uint8_t> random_data(size_t length, uint64_t seed) {
    std::vector<uint8_t> data(length);
    std::mt19937_64 generator(seed);
    for (uint8_t &byte : data) byte = static_cast<uint8_t>(generator() >> 23);
    return data;
}

class TransStreamProgramTest : public tl_test::StorageServerChildTest {
protected:
    void SetUp() override {
        StorageServerChildTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        port_ = start_server("server", "", root_);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // The servers go before the segments they may still map.
        drop_client();
        children_.stop_all();
        drop_segments();
        StorageServerChildTest::TearDown();
    }
    // `client_` with a session on the server of the test.
    void connect() { ASSERT_TRUE(ok(StorageServerChildTest::connect(port_))); }
    void finish_session() { EXPECT_TRUE(ok(sq_trans_transaction_finish_client(transaction()))); }
    // After a connection that ended: the server serves a new client, which pings and,
    // given a `tag`, reads `data` back.
    void expect_new_client_served(const std::vector<uint8_t> &tag = {}, const std::vector<uint8_t> &data = {}) {
        drop_client();
        connect();
        EXPECT_TRUE(ok(sq_trans_ping_client(transaction())));
        if (!tag.empty()) {
            EXPECT_TRUE(read_back(tag) == data);
        }
        finish_session();
        drop_client();
    }
    // A plain read of the stream's first 1,000 bytes gives the start of `data`.
    void expect_plain_read(sq_trans_stream_t *stream, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> head(1000);
        uint64_t count = 0;
        ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream, head.data(), head.size(), &count)));
        EXPECT_EQ(count, head.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    }
    std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag) {
        sq_trans_stream_t *stream = nullptr;
        EXPECT_TRUE(ok(open_reader(tag, &stream)));
        if (stream == nullptr) return {};
        std::vector<uint8_t> out(sq_trans_stream_get_length(stream));
        uint64_t got = 0;
        EXPECT_TRUE(ok(sq_trans_stream_read_memory(stream, out.data(), out.size(), &got)));
        EXPECT_EQ(got, out.size());
        EXPECT_TRUE(ok(sq_trans_stream_finish(stream, nullptr)));
        sq_trans_stream_destroy(stream, log_);
        return out;
    }

    // A server whose store queues asynchronous requests (RetrieveStreamRequestLimit 4).
    void start_queueing_store() {
        port_ = start_server("queueing", "RetrieveStreamRequestLimit 4\nRetrieveStreamNetworkBufferSize 4M\n");
        ASSERT_NE(port_, 0);
    }

    // A stream that reads the BLOB of `tag`.
    errstack_t *open_reader(const std::vector<uint8_t> &tag, sq_trans_stream_t **stream) {
        return sq_trans_stream_open(client_, SQ_TRANS_STREAM_OPEN_BLOB, SQ_TRANS_STREAM_READ_ONLY, nullptr, nullptr, 0,
                                    tag.data(), log_, stream);
    }
    // A stream that stores a new BLOB.
    errstack_t *open_writer(sq_trans_stream_t **stream) {
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        return sq_trans_stream_open(client_, SQ_TRANS_STREAM_CREATE_BLOB, SQ_TRANS_STREAM_WRITE_ONLY, &attributes,
                                    &options, 1, nullptr, log_, stream);
    }
    // A stream that stores a new BLOB (`store`) or reads the BLOB of `tag`.
    errstack_t *open_stream(bool store, const std::vector<uint8_t> &tag, sq_trans_stream_t **stream) {
        return store ? open_writer(stream) : open_reader(tag, stream);
    }

    // A segment of `size` bytes made and mapped by this process; `*key` its name.
    tl_shared_memory_t *segment(uint64_t size, std::string *key) {
        rope_t *name = rope_create("");
        tl_shared_memory_t *memory = nullptr;
        EXPECT_TRUE(ok(tl_shared_memory_create("streamprog", size, 0, TL_SHARED_MEMORY_WINDOWS, name)));
        EXPECT_TRUE(ok(tl_shared_memory_attach(name, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_ALL_ACCESS, &memory)));
        *key = rope_get_string(name);
        names_.push_back(name);
        memories_.push_back(memory);
        return memory;
    }
    void drop_segments() {
        for (tl_shared_memory_t *memory : memories_) {
            if (memory == nullptr)
                continue;
            EXPECT_TRUE(ok(tl_shared_memory_unmap(memory)));
            EXPECT_TRUE(ok(tl_shared_memory_remove(memory)));
            tl_shared_memory_free(memory);
        }
        for (rope_t *name : names_) {
            EXPECT_TRUE(ok(tl_shared_memory_unlink(name)));
            rope_destroy(name);
        }
        memories_.clear();
        names_.clear();
    }

    // A stream buffer over `size` bytes of the segment `key`.
    static errstack_t *shared_buffer(const std::string &key, uint64_t size, sq_stream_buffer_t **buffer) {
        rope_t *name = rope_create(key.c_str());
        errstack_t *error = sq_stream_buffer_create_shared(nullptr, name, TL_SHARED_MEMORY_WINDOWS, size, buffer);
        rope_destroy(name);
        return error;
    }
    // A request for `length` bytes at `at` of the stream into `buffer`, which it owns.
    static sq_retrieve_stream_request_t *request(sq_stream_buffer_t *buffer, uint64_t at, uint64_t length) {
        sq_retrieve_stream_request_t *request = sq_retrieve_stream_request_create();
        sq_retrieve_stream_request_set_buffer(request, buffer);
        sq_retrieve_stream_request_set_stream_offset(request, at);
        sq_retrieve_stream_request_set_request_length(request, length);
        return request;
    }
    // Destroys `requests` with their buffers.
    void destroy_requests(const std::vector<sq_retrieve_stream_request_t *> &requests) {
        for (sq_retrieve_stream_request_t *request : requests) {
            sq_stream_buffer_destroy(sq_retrieve_stream_request_get_buffer(request), log_);
            sq_retrieve_stream_request_destroy(request);
        }
    }

    std::vector<rope_t *> names_;
    std::vector<tl_shared_memory_t *> memories_;
    uint16_t port_ = 0;
};

TEST_F(TransStreamProgramTest, StoresFromTagAndAnswersTagAndStatisticsBeforeTheClose) {
    const std::vector<uint8_t> source = random_data(200000, 11);
    std::vector<uint8_t> source_tag;
    ASSERT_TRUE(ok(store_over_qnp4(port_, source, &source_tag)));
    connect();

    sq_trans_stream_t *stream = nullptr;
    ASSERT_TRUE(ok(open_writer(&stream)));
    const std::vector<uint8_t> head = random_data(70000, 12);
    ASSERT_TRUE(ok(sq_trans_stream_write_memory(stream, head.data(), head.size())));
    uint64_t stored = 0;
    bool corrupt = true;
    ASSERT_TRUE(ok(sq_trans_stream_write_from_tag(stream, source_tag.data(), false, 5000, 100000, &stored, &corrupt)));
    EXPECT_EQ(stored, 100000u);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(sq_trans_stream_get_length(stream), head.size() + 100000);
    std::vector<uint8_t> early(source_tag.size());
    ASSERT_TRUE(ok(sq_trans_stream_tag(stream, early.data())));
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    ASSERT_TRUE(ok(sq_trans_stream_copy_operation_statistics(stream, &statistics)));
    EXPECT_EQ(statistics.valid, 1u);
    std::vector<uint8_t> tag(source_tag.size());
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, tag.data())));
    sq_trans_stream_destroy(stream, log_);
    EXPECT_EQ(early, tag);

    std::vector<uint8_t> expected = head;
    expected.insert(expected.end(), source.begin() + 5000, source.begin() + 105000);
    EXPECT_TRUE(read_back(tag) == expected);
    finish_session();
}

// The server process maps both segments: 64 MiB go in through command 8 and come
// back through command 7 byte for byte.
TEST_F(TransStreamProgramTest, A64MiBBLOBStoredFromASegmentReadsBackIntoAnother) {
    constexpr uint64_t SIZE = 64ULL << 20;
    connect();
    std::string source_key, target_key;
    tl_shared_memory_t *source = segment(SIZE, &source_key);
    tl_shared_memory_t *target = segment(SIZE, &target_key);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    auto *in = static_cast<uint8_t *>(tl_shared_memory_get_address(source));
    auto *out = static_cast<uint8_t *>(tl_shared_memory_get_address(target));
    std::mt19937_64 generator(42);
    for (uint64_t i = 0; i < SIZE; i += 8) {
        const uint64_t word = generator();
        std::memcpy(in + i, &word, 8);
    }
    sq_trans_stream_t *stream = nullptr;
    ASSERT_TRUE(ok(open_writer(&stream)));
    for (uint64_t at = 0; at < SIZE; at += SIZE / 4)
        ASSERT_TRUE(ok(sq_trans_stream_write_from_segment(stream, source_key.c_str(), TL_SHARED_MEMORY_WINDOWS, at,
                                                          SIZE / 4)));
    EXPECT_EQ(sq_trans_stream_get_length(stream), SIZE);
    std::vector<uint8_t> tag(stream->tag_width);
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, tag.data())));
    sq_trans_stream_destroy(stream, log_);

    ASSERT_TRUE(ok(open_reader(tag, &stream)));
    ASSERT_EQ(sq_trans_stream_get_length(stream), SIZE);
    uint64_t count = 0;
    ASSERT_TRUE(ok(sq_trans_stream_read_to_segment(stream, target_key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, SIZE,
                                                   &count)));
    EXPECT_EQ(count, SIZE);
    EXPECT_EQ(std::memcmp(in, out, SIZE), 0);
    // Both segments are still the server's until it lets go of them.
    ASSERT_TRUE(ok(sq_trans_stream_release_segment(stream, target_key.c_str())));
    ASSERT_TRUE(ok(sq_trans_stream_release_segment(stream, source_key.c_str())));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, nullptr)));
    sq_trans_stream_destroy(stream, log_);
    finish_session();
}

// A store keeps no queue for asynchronous requests unless RetrieveStreamRequestLimit
// gives it one (the default is 0): the program's refusal travels in the reply, the
// requests stay the caller's and the stream goes on.
TEST_F(TransStreamProgramTest, AnIssueBeyondTheQueueLimitIsRefusedAndTheStreamGoesOn) {
    const std::vector<uint8_t> data = random_data(300000, 21);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(port_, data, &tag)));
    connect();
    sq_trans_stream_t *stream = nullptr;
    ASSERT_TRUE(ok(open_reader(tag, &stream)));
    sq_stream_buffer_t *buffer = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_alloc_memory(4096 + 1000, &buffer)));
    ASSERT_TRUE(ok(sq_stream_buffer_set_offset(buffer, 4096)));
    sq_retrieve_stream_request_t *refused = request(buffer, 0, 1000);
    tl_test::expect_error(sq_trans_stream_issue(stream, &refused, 1), SQ_ERROR_RESOURCE_LIMIT,
                          {"Retrieve stream queue limit reached."});
    EXPECT_EQ(sq_retrieve_stream_request_get_token(refused), 0u);
    destroy_requests({refused});
    ASSERT_FALSE(sq_trans_stream_is_closed(stream));
    ASSERT_NO_FATAL_FAILURE(expect_plain_read(stream, data));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, nullptr)));
    sq_trans_stream_destroy(stream, log_);
}

// A store made with a request queue (RetrieveStreamRequestLimit 4) serves
// asynchronous requests through commands 13 to 15: memory buffers at offsets 0 and
// 4096 and a segment of this process come back byte-identical; a fifth request
// outstanding is refused and the stream goes on; a cancelled request still comes back.
TEST_F(TransStreamProgramTest, AQueueingStoreServesAsynchronousRequests) {
    ASSERT_NO_FATAL_FAILURE(start_queueing_store());
    const std::vector<uint8_t> data = random_data(1u << 20, 41);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(port_, data, &tag)));
    connect();
    sq_trans_stream_t *stream = nullptr;
    ASSERT_TRUE(ok(open_reader(tag, &stream)));
    std::string key;
    tl_shared_memory_t *target = segment(65536, &key);
    auto *shared_bytes = static_cast<uint8_t *>(tl_shared_memory_get_address(target));
    struct Asked {
        uint64_t buffer_length, buffer_offset, at, length;
        bool shared;
    };
    const Asked table[] = {{3000, 0, 100, 3000, false},
                           {8192, 4096, 700000, 4000, false},
                           {65536, 1000, 2000, 60000, true},
                           {1u << 20, 0, 0, 1u << 20, false}};
    std::vector<sq_retrieve_stream_request_t *> asked;
    for (const Asked &row : table) {
        sq_stream_buffer_t *buffer = nullptr;
        if (row.shared) {
            ASSERT_TRUE(ok(shared_buffer(key, row.buffer_length, &buffer)));
        } else {
            ASSERT_TRUE(ok(sq_stream_buffer_alloc_memory(row.buffer_length, &buffer)));
        }
        ASSERT_TRUE(ok(sq_stream_buffer_set_offset(buffer, row.buffer_offset)));
        asked.push_back(request(buffer, row.at, row.length));
    }
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream, asked.data(), asked.size())));
    EXPECT_EQ(sq_trans_stream_outstanding(stream), 4u);

    // A fifth outstanding request is beyond the queue: refused, still the caller's.
    sq_stream_buffer_t *extra_buffer = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_alloc_memory(1000, &extra_buffer)));
    sq_retrieve_stream_request_t *extra = request(extra_buffer, 0, 1000);
    tl_test::expect_error(sq_trans_stream_issue(stream, &extra, 1), SQ_ERROR_RESOURCE_LIMIT,
                          {"Retrieve stream queue limit reached."});
    EXPECT_EQ(sq_retrieve_stream_request_get_token(extra), 0u);
    ASSERT_FALSE(sq_trans_stream_is_closed(stream));

    for (size_t i = 0; i < asked.size(); ++i) {
        sq_retrieve_stream_request_t *done = nullptr;
        ASSERT_TRUE(ok(sq_trans_stream_wait(stream, -1, log_, &done)));
        ASSERT_EQ(done, asked[i]);  // results come in issue order
        const Asked &row = table[i];
        EXPECT_EQ(sq_retrieve_stream_request_get_error_code(done), 0);
        EXPECT_EQ(sq_retrieve_stream_request_get_length(done), row.length);
        const uint8_t *bytes = shared_bytes + row.buffer_offset;
        if (!row.shared) {
            void *address = nullptr;
            ASSERT_TRUE(ok(sq_stream_buffer_get_address(sq_retrieve_stream_request_get_buffer(done), &address)));
            bytes = static_cast<const uint8_t *>(address);
        }
        EXPECT_TRUE(std::equal(bytes, bytes + row.length, data.begin() + static_cast<std::ptrdiff_t>(row.at))) << i;
    }
    EXPECT_EQ(sq_trans_stream_outstanding(stream), 0u);

    // Now there is room: the same request is served, or cancelled if the cancel wins.
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream, &extra, 1)));
    if (errstack_t *late = sq_trans_stream_cancel(stream, sq_retrieve_stream_request_get_token(extra)))
        es_destroy(late);  // served before the cancel came
    sq_retrieve_stream_request_t *done = nullptr;
    ASSERT_TRUE(ok(sq_trans_stream_wait(stream, -1, log_, &done)));
    EXPECT_EQ(done, extra);
    const int32_t code = sq_retrieve_stream_request_get_error_code(done);
    EXPECT_TRUE(code == 0 || code == SQ_ERROR_CANCELLED) << code;
    ASSERT_TRUE(ok(sq_trans_stream_release_segment(stream, key.c_str())));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, nullptr)));
    sq_trans_stream_destroy(stream, log_);
    destroy_requests(asked);
    destroy_requests({extra});
}

// A client that shrinks its segment after the server mapped it: the next command 8
// or 7 over the lost range ends that connection, and the server serves on (touching
// the lost pages would have ended the whole process with SIGBUS).
TEST_F(TransStreamProgramTest, ASegmentShrunkByTheClientEndsOnlyItsConnection) {
    constexpr uint64_t SIZE = 1u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 51);
    for (const bool store : {true, false}) {
        SCOPED_TRACE(store ? "command 8" : "command 7");
        std::vector<uint8_t> tag;
        if (!store) {
            ASSERT_TRUE(ok(store_over_qnp4(port_, data, &tag)));
        }
        connect();
        std::string key;
        tl_shared_memory_t *memory = segment(SIZE, &key);
        std::memcpy(tl_shared_memory_get_address(memory), data.data(), SIZE);
        sq_trans_stream_t *stream = nullptr;
        ASSERT_TRUE(ok(open_stream(store, tag, &stream)));
        // The server maps the whole segment for the first command.
        uint64_t count = 0;
        ASSERT_TRUE(ok(store ? sq_trans_stream_write_from_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0,
                                                                  4096)
                             : sq_trans_stream_read_to_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0,
                                                               4096, &count)));
        ASSERT_EQ(ftruncate(memory->mapping, 8192), 0);
        errstack_t *error = store ? sq_trans_stream_write_from_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS,
                                                                      4096, SIZE - 4096)
                                  : sq_trans_stream_read_to_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS,
                                                                    4096, SIZE - 4096, &count);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
        sq_trans_stream_destroy(stream, log_);
        // The server is still there for the next client.
        expect_new_client_served(tag, data);  // `tag` is empty when storing
        drop_segments();
    }
}

// A segment shrunk while the server copies from or into it: the command fails or (if
// the shrink came last) succeeds, and in both cases the server serves on.
TEST_F(TransStreamProgramTest, ASegmentShrunkDuringACommandLeavesTheServerServing) {
    constexpr uint64_t SIZE = 32u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 52);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(port_, data, &tag)));
    for (const bool store : {true, false}) {
        SCOPED_TRACE(store ? "command 8" : "command 7");
        connect();
        std::string key;
        tl_shared_memory_t *memory = segment(SIZE, &key);
        std::memcpy(tl_shared_memory_get_address(memory), data.data(), SIZE);
        sq_trans_stream_t *stream = nullptr;
        ASSERT_TRUE(ok(open_stream(store, tag, &stream)));
        std::thread shrinker([memory] { EXPECT_EQ(ftruncate(memory->mapping, 4096), 0); });
        uint64_t count = 0;
        errstack_t *error = store ? sq_trans_stream_write_from_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS,
                                                                      0, SIZE)
                                  : sq_trans_stream_read_to_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0,
                                                                    SIZE, &count);
        shrinker.join();
        if (error != nullptr)
            es_destroy(error);
        sq_trans_stream_destroy(stream, log_);
        expect_new_client_served();
        drop_segments();
    }
}

// Asynchronous requests into a segment that the client shrinks after the issue: the
// retrieve thread fills private memory, and the bytes reach the segment only when a
// request is handed back. A request handed back before the shrink is byte-identical;
// the ones after it come back with the error, the stream and the server go on (the
// thread writing into the lost pages would have ended the server with SIGBUS).
TEST_F(TransStreamProgramTest, AsynchronousRequestsIntoAShrunkSegmentFailAloneAndTheServerServesOn) {
    ASSERT_NO_FATAL_FAILURE(start_queueing_store());
    // Parts large enough that the thread is still serving the next one at the shrink.
    constexpr uint64_t SIZE = 32u << 20;
    constexpr uint64_t PART = SIZE / 4;
    const std::vector<uint8_t> data = random_data(SIZE, 61);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(port_, data, &tag)));
    connect();
    sq_trans_stream_t *stream = nullptr;
    ASSERT_TRUE(ok(open_reader(tag, &stream)));
    std::string key;
    tl_shared_memory_t *memory = segment(SIZE, &key);
    const auto *shared_bytes = static_cast<const uint8_t *>(tl_shared_memory_get_address(memory));
    std::vector<sq_retrieve_stream_request_t *> asked;
    for (uint64_t i = 0; i < 4; ++i) {
        sq_stream_buffer_t *buffer = nullptr;
        ASSERT_TRUE(ok(shared_buffer(key, SIZE, &buffer)));
        if (i != 0) {
            ASSERT_TRUE(ok(sq_stream_buffer_set_offset(buffer, i * PART)));
        }
        asked.push_back(request(buffer, i * PART, PART));
    }
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream, asked.data(), asked.size())));
    sq_retrieve_stream_request_t *done = nullptr;
    ASSERT_TRUE(ok(sq_trans_stream_wait(stream, -1, log_, &done)));
    ASSERT_EQ(done, asked[0]);
    EXPECT_EQ(sq_retrieve_stream_request_get_error_code(done), 0);
    ASSERT_EQ(sq_retrieve_stream_request_get_length(done), PART);
    EXPECT_TRUE(std::equal(shared_bytes, shared_bytes + PART, data.begin()));

    ASSERT_EQ(ftruncate(memory->mapping, 4096), 0);
    for (size_t i = 1; i < asked.size(); ++i) {
        done = nullptr;
        ASSERT_TRUE(ok(sq_trans_stream_wait(stream, -1, log_, &done))) << i;
        ASSERT_EQ(done, asked[i]);
        errstack_t *error = sq_retrieve_stream_request_get_error(done);
        tl_test::expect_error(error, SQ_ERROR_INVALID_ARGUMENT, {"Buffer length exceeds shared memory segment size."});
        EXPECT_EQ(sq_retrieve_stream_request_get_length(done), 0u);
    }
    // The stream is still in step: plain reads go on.
    ASSERT_NO_FATAL_FAILURE(expect_plain_read(stream, data));
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, nullptr)));
    sq_trans_stream_destroy(stream, log_);
    destroy_requests(asked);
    drop_client();

    // Requests left outstanding when the connection ends go with it; the next client
    // is served.
    connect();
    ASSERT_TRUE(ok(open_reader(tag, &stream)));
    std::string other_key;
    segment(SIZE, &other_key);
    sq_stream_buffer_t *buffer = nullptr;
    ASSERT_TRUE(ok(shared_buffer(other_key, SIZE, &buffer)));
    sq_retrieve_stream_request_t *left = request(buffer, 0, SIZE);
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream, &left, 1)));
    if (errstack_t *ended = sq_trans_stream_finish(stream, nullptr))
        es_destroy(ended);
    sq_trans_stream_destroy(stream, log_);  // with the request it still held
    drop_client();
    connect();
    EXPECT_TRUE(read_back(tag) == data);
    finish_session();
}

// With SharedMemoryModificationCheck on, a command 8 whose bytes the client keeps
// changing while the server stores them fails with code 16 and ends the stream;
// unchanged bytes store as usual. The writer thread changes the segment for as long
// as the command runs, so each try fails unless the server took both digests before
// the writer ran at all: a few tries are allowed.
TEST_F(TransStreamProgramTest, TheModificationCheckCatchesBytesChangedDuringAStore) {
    port_ = start_server("checking", "SharedMemoryModificationCheck Enabled\n");
    ASSERT_NE(port_, 0);
    constexpr uint64_t SIZE = 16u << 20;
    std::string key;
    tl_shared_memory_t *memory = segment(SIZE, &key);
    auto *bytes = static_cast<uint8_t *>(tl_shared_memory_get_address(memory));
    const std::vector<uint8_t> data = random_data(SIZE, 61);
    std::memcpy(bytes, data.data(), SIZE);
    auto store = [&](bool change, std::vector<uint8_t> *tag) {
        connect();
        sq_trans_stream_t *stream = nullptr;
        EXPECT_TRUE(ok(open_writer(&stream)));
        std::atomic<bool> running{change};
        std::thread writer([&] {
            // Volatile: the stores are for another process, not to be optimised away.
            volatile uint8_t *shared = bytes;
            for (uint64_t i = 0; running.load(std::memory_order_relaxed); ++i) {
                const uint64_t at = (i * 4099) % SIZE;
                shared[at] = static_cast<uint8_t>(shared[at] ^ 0x5A);
            }
        });
        errstack_t *error = sq_trans_stream_write_from_segment(stream, key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, SIZE);
        running = false;
        writer.join();
        if (error == nullptr) {
            tag->resize(stream->tag_width);
            error = sq_trans_stream_finish(stream, tag->data());
        }
        sq_trans_stream_destroy(stream, log_);
        drop_client();
        return error;
    };
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store(false, &tag)));
    connect();
    EXPECT_TRUE(read_back(tag) == data);
    drop_client();
    errstack_t *error = nullptr;
    for (int attempt = 0; attempt < 10 && error == nullptr; ++attempt)
        error = store(true, &tag);
    tl_test::expect_error(error, SQ_ERROR_SHARED_MEMORY_CHANGED,
                          {"Data in shared memory buffer changed while being stored."});
}

}  // namespace

}  // namespace sq_trans_stream_program_test
