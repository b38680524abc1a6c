// Asynchronous requests of a retrieve stream: the queue limit, issue order and tokens,
// time-outs, cancellation, the memory limit of memory buffers, requests longer than
// their buffers, shared-memory buffers, and a close with requests still held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "os/tl_shared_memory.h"
#include "platform/plat_thread.h"
#include "retrieve_stream_fixture.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace sq_retrieve_stream_requests_test {

namespace {

using tl_test::Bytes;
using tl_test::expect_error;
using tl_test::ok;

// The tests issue requests on a stream over a stored BLOB, collect them with a wait and compare
// the filled buffers with data_, a plain byte copy of the BLOB. A request belongs to the test
// until an issue succeeds, then to the stream, and to the test again once a wait returns it.
// Buffers belong to the stream but are released by the test. Some tests hold the stream's read
// mutex to keep requests unserved while they act on them.
class RetrieveStreamRequestsTest : public tl_test::RetrieveStreamStoreTest {
protected:
    void TearDown() override {
        for (sq_retrieve_stream_request_t *request : collected_)
            sq_retrieve_stream_request_destroy(request);
        // Buffers are given back through stream_, so this must come before the base teardown. A
        // test that closes the stream itself has to leave buffers_ empty.
        for (sq_stream_buffer_t *buffer : buffers_)
            sq_retrieve_stream_release_buffer(stream_, buffer);
        RetrieveStreamStoreTest::TearDown();
    }
    // A store with one BLOB of 10 chunklets of 4000 bytes (tag 1), a stream on it with
    // request limit `limit` and memory limit `memory` (-1: none).
    void prepare(int64_t limit, int64_t memory = -1) {
        start();
        data_ = store_blob(1, data_pieces(500, 10, 4000));
        sq_settings *settings = sq_strathom_get_settings(store_);
        // Both limits are in the store's settings before the stream is opened, so they hold for it
        // from the start.
        sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, limit);
        sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE, memory);
        open_stream(1);
    }
    // Makes a buffer of `length` bytes whose usable part begins at `offset`, and notes it for
    // release in TearDown. It checks with EXPECT because the fatal assertions of GoogleTest cannot
    // be used in a function that returns a value, so a failure yields null.
    sq_stream_buffer_t *memory_buffer(uint64_t length, uint64_t offset = 0) {
        sq_stream_buffer_t *buffer = nullptr;
        EXPECT_TRUE(ok(sq_retrieve_stream_create_buffer(stream_, nullptr, SQ_STREAM_BUFFER_MEMORY, length, offset, 0,
                                                        nullptr, &buffer)));
        if (buffer != nullptr)
            buffers_.push_back(buffer);
        return buffer;
    }
    // The request is not noted for cleanup here. One that is issued comes back through wait(),
    // which notes it; one that is refused must be destroyed by the test, or issued again.
    sq_retrieve_stream_request_t *request(sq_stream_buffer_t *buffer, uint64_t offset, uint64_t length) {
        sq_retrieve_stream_request_t *r = sq_retrieve_stream_request_create();
        sq_retrieve_stream_request_set_buffer(r, buffer);
        sq_retrieve_stream_request_set_stream_offset(r, offset);
        sq_retrieve_stream_request_set_request_length(r, length);
        return r;
    }
    // Every returned request is noted for TearDown, including one that carries an error. Noting it
    // at this point, not at creation, avoids freeing requests that a closing stream still owns.
    sq_retrieve_stream_request_t *wait(int64_t timeout = -1) {
        sq_retrieve_stream_request_t *r = nullptr;
        EXPECT_TRUE(ok(sq_retrieve_stream_wait(stream_, timeout, &r)));
        if (r != nullptr)
            collected_.push_back(r);
        return r;
    }
    // The address already includes the buffer's offset, so the copy begins at the first byte a
    // request writes. Call it before the buffer is released.
    Bytes contents(sq_stream_buffer_t *buffer, uint64_t length) {
        void *address = nullptr;
        EXPECT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
        const auto *bytes = static_cast<const uint8_t *>(address);
        return Bytes(bytes, bytes + length);
    }
    Bytes slice(uint64_t offset, uint64_t length) const {
        return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                     data_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    Bytes data_;
    std::vector<sq_retrieve_stream_request_t *> collected_;
    std::vector<sq_stream_buffer_t *> buffers_;
};

}  // namespace

TEST_F(RetrieveStreamRequestsTest, TheDefaultLimitOfZeroRefusesEveryIssue) {
    prepare(0);
    sq_retrieve_stream_request_t *r = request(memory_buffer(100), 0, 100);
    expect_error(sq_retrieve_stream_issue(stream_, &r, 1), SQ_ERROR_RESOURCE_LIMIT,
                 {"Retrieve stream queue limit reached."});
    // Tokens start at one, so zero means the request never entered the queue. It is still the
    // test's own and is destroyed here.
    EXPECT_EQ(sq_retrieve_stream_request_get_token(r), 0u);
    sq_retrieve_stream_request_destroy(r);
}

TEST_F(RetrieveStreamRequestsTest, RequestsComeBackInIssueOrderWithTokensFromOne) {
    prepare(8);
    // The offsets are out of order on purpose, so returning by position would show. The first read
    // ends exactly at byte 40000, the end of the BLOB; the second covers exactly one chunklet; the
    // third starts 345 bytes into the fourth chunklet.
    const uint64_t offsets[] = {30000, 0, 12345};
    const uint64_t lengths[] = {10000, 4000, 7}; 
    sq_retrieve_stream_request_t *issued[3];
    for (int i = 0; i < 3; ++i) {
        issued[i] = request(memory_buffer(lengths[i]), offsets[i], lengths[i]);
        sq_retrieve_stream_request_set_user_data(issued[i], static_cast<uint64_t>(i));
    }
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, issued, 3)));
    for (int i = 0; i < 3; ++i) {
        sq_retrieve_stream_request_t *r = wait();
        ASSERT_EQ(r, issued[i]);
        // The tokens 1, 2 and 3 follow the position in the issued array.
        EXPECT_EQ(sq_retrieve_stream_request_get_token(r), static_cast<uint64_t>(i + 1));
        EXPECT_EQ(sq_retrieve_stream_request_get_error(r), nullptr);
        EXPECT_EQ(sq_retrieve_stream_request_get_length(r), lengths[i]);
        EXPECT_EQ(contents(sq_retrieve_stream_request_get_buffer(r), lengths[i]), slice(offsets[i], lengths[i]));
    }
}

TEST_F(RetrieveStreamRequestsTest, WaitingWithTimeoutZeroAndNothingServedTimesOut) {
    prepare(4);
    sq_retrieve_stream_request_t *r = nullptr;
    // Nothing was issued, so a wait with no patience must report a time-out instead of blocking.
    expect_error(sq_retrieve_stream_wait(stream_, 0, &r), SQ_ERROR_TIMEOUT,
                 {"Timeout occurred waiting for a retrieve stream request."});
    EXPECT_ASSERTION((void)sq_retrieve_stream_wait(stream_, -2, &r), "Invalid timeout value.");
}

TEST_F(RetrieveStreamRequestsTest, CancellingNeedsAnIssueAndAKnownToken) {
    prepare(4);
    // Before the first issue there are no tokens at all, which gives a different error from a
    // wrong token later on.
    expect_error(sq_retrieve_stream_cancel(stream_, 1), SQ_ERROR_UNSUPPORTED,
                 {"Retrieve requests may only be cancelled after a request has been issued."});
    sq_retrieve_stream_request_t *r = request(memory_buffer(10), 0, 10);
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, &r, 1)));
    // The request is collected first, so that the next cancel meets a stream that has issued
    // something but does not know token 99.
    EXPECT_EQ(wait(), r);
    expect_error(sq_retrieve_stream_cancel(stream_, 99), SQ_ERROR_INVALID_ARGUMENT,
                 {"Unknown retrieve stream token."});
}

TEST_F(RetrieveStreamRequestsTest, ACancelledQueuedRequestComesBackWithTheCancellation) {
    prepare(4);
    // The reads wait for the stream's read mutex while the test holds it.
    tl_mutex_lock(stream_->read_mutex);
    // Service stalls at the first read while the mutex is held, so the second request is sure to
    // be still queued when it is cancelled. Its token is 2, being the second one issued.
    sq_retrieve_stream_request_t *issued[2] = {request(memory_buffer(4000), 0, 4000),
                                               request(memory_buffer(4000), 4000, 4000)};
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, issued, 2)));
    ASSERT_TRUE(ok(sq_retrieve_stream_cancel(stream_, 2)));
    // The mutex must be released before the waits, or the first read could not finish and the
    // waits would not return.
    tl_mutex_unlock(stream_->read_mutex);
    EXPECT_EQ(wait(), issued[0]);
    EXPECT_EQ(sq_retrieve_stream_request_get_error_code(issued[0]), 0);
    // A cancelled request is not dropped: it comes back in its turn with the error attached, so
    // the caller can free it and reuse its buffer.
    EXPECT_EQ(wait(), issued[1]);
    errstack_t *error = sq_retrieve_stream_request_get_error(issued[1]);
    expect_error(error, SQ_ERROR_CANCELLED, {"Retrieve stream request cancelled by client."});
}

TEST_F(RetrieveStreamRequestsTest, TheMemoryLimitCountsBuffersUntilTheyAreReleased) {
    prepare(4, 10000);
    sq_stream_buffer_t *first = memory_buffer(6000);
    sq_stream_buffer_t *refused = nullptr;
    // 6000 bytes are in use and 5000 more would make 11000, above the limit of 10000.
    expect_error(sq_retrieve_stream_create_buffer(stream_, nullptr, SQ_STREAM_BUFFER_MEMORY, 5000, 0, 0, nullptr,
                                                  &refused),
                 SQ_ERROR_RESOURCE_LIMIT,
                 {"Request would exceed the server's retrieve stream buffer memory limit. Limit 10000, used 6000, "
                  "requested 5000."});
    EXPECT_EQ(refused, nullptr);
    // The buffer is released by hand on the next line, so it leaves the list first; otherwise
    // TearDown would release it a second time.
    buffers_.clear();
    sq_retrieve_stream_release_buffer(stream_, first);
    EXPECT_EQ(stream_->memory_used, 0u);
    // The same 5000 bytes that were refused now fit, because the release took the first 6000 off
    // the count.
    memory_buffer(5000);
    EXPECT_EQ(stream_->memory_used, 5000u);
}

TEST_F(RetrieveStreamRequestsTest, NoLimitStillRefusesMemoryThatCannotBeHad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer ends the process on such a request";
#endif
    prepare(4, -1);
    sq_stream_buffer_t *buffer = nullptr;
    // With no limit set, a request for 2^62 bytes gets as far as the allocation, whose failure
    // must come back as an error and not end the process.
    errstack_t *error = sq_retrieve_stream_create_buffer(stream_, nullptr, SQ_STREAM_BUFFER_MEMORY,
                                                         uint64_t{1} << 62, 0, 0, nullptr, &buffer);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_RESOURCE_LIMIT);
    es_destroy(error);
    // A failed allocation must leave nothing on the count, or later buffers would be refused for
    // memory that nobody holds.
    EXPECT_EQ(stream_->memory_used, 0u);
}

TEST_F(RetrieveStreamRequestsTest, ARequestLongerThanItsBuffersRemainingBytesWritesNothing) {
    prepare(4);
    // Of 1000 bytes, those from 500 on are usable, which leaves room for a request of 500.
    sq_stream_buffer_t *buffer = memory_buffer(1000, 500);
    void *address = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
    // The address points at the offset, so going back 500 bytes reaches the start of the buffer.
    // Filling all of it makes any stray write visible.
    std::memset(static_cast<uint8_t *>(address) - 500, 0xAB, 1000);
    // One byte too many and an exact fit, on the same buffer, test both sides of the bound.
    sq_retrieve_stream_request_t *issued[2] = {request(buffer, 0, 501), request(buffer, 0, 500)};
    // The issue itself succeeds; the length error is reported on the request when it comes back,
    // and the next request is still served.
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, issued, 2)));
    sq_retrieve_stream_request_t *r = wait();
    expect_error(sq_retrieve_stream_request_get_error(r), SQ_ERROR_INVALID_ARGUMENT,
                 {"Request length 501 exceeds the 500 bytes remaining in its buffer."});
    r = wait();
    EXPECT_EQ(sq_retrieve_stream_request_get_error(r), nullptr);
    // The refused request wrote nothing; the second filled the buffer from its offset.
    const auto *bytes = static_cast<const uint8_t *>(address) - 500;
    // The bytes before the offset must stay as they were even after the successful request.
    EXPECT_EQ(Bytes(bytes, bytes + 500), Bytes(500, 0xAB));
    EXPECT_EQ(Bytes(bytes + 500, bytes + 1000), slice(0, 500));
    sq_stream_buffer_t *bad = nullptr;
    // An offset equal to the length is refused too, since it would leave no byte to write.
    expect_error(sq_retrieve_stream_create_buffer(stream_, nullptr, SQ_STREAM_BUFFER_MEMORY, 100, 100, 0, nullptr,
                                                  &bad),
                 SQ_ERROR_INVALID_ARGUMENT, {"Offset exceeds length."});
    // Only the first buffer is counted: its full 1000 bytes, not the 500 after the offset.
    EXPECT_EQ(stream_->memory_used, 1000u);
}

TEST_F(RetrieveStreamRequestsTest, ASharedBufferReceivesTheDataOfItsRequest) {
    prepare(4);
    rope_t *key = rope_create("");
    // The process number keeps test processes that run at the same time from using the same name.
    const std::string base = "sq_retrieve_stream_test_" + std::to_string(getpid()) + "_";
    ASSERT_TRUE(ok(tl_shared_memory_create(base.c_str(), 8192, 0, TL_SHARED_MEMORY_WINDOWS, key)));
    sq_stream_buffer_t *buffer = nullptr;
    // The offset of 100 leaves 8092 of the 8192 bytes, enough for the request of 8000.
    ASSERT_TRUE(ok(sq_retrieve_stream_create_buffer(stream_, nullptr, SQ_STREAM_BUFFER_SHARED, 8192, 100,
                                                    TL_SHARED_MEMORY_WINDOWS, key, &buffer)));
    buffers_.push_back(buffer);
    sq_retrieve_stream_request_t *r = request(buffer, 1000, 8000);
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, &r, 1)));
    EXPECT_EQ(wait(), r);
    EXPECT_EQ(sq_retrieve_stream_request_get_error(r), nullptr);
    tl_shared_memory_t *view = nullptr;
    // The data is read through a second mapping attached by key, which shows that it reached the
    // shared segment and not just memory private to the stream.
    ASSERT_TRUE(ok(tl_shared_memory_attach(key, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_READ, &view)));
    // This address is the start of the segment, unlike that of a stream buffer, so the offset is
    // added by hand.
    const auto *bytes = static_cast<const uint8_t *>(tl_shared_memory_get_address(view)) + 100;
    EXPECT_EQ(Bytes(bytes, bytes + 8000), slice(1000, 8000));
    ASSERT_TRUE(ok(tl_shared_memory_unmap(view)));
    ASSERT_TRUE(ok(tl_shared_memory_remove(view)));
    tl_shared_memory_free(view);
    // Unlinking needs the key, so the rope is destroyed last.
    EXPECT_TRUE(ok(tl_shared_memory_unlink(key)));
    rope_destroy(key);
}

TEST_F(RetrieveStreamRequestsTest, ClosingWithUnservedRequestsWarnsAndFreesThem) {
    prepare(4, 100000);
    // Holding the mutex keeps the first request from being read while both are being issued.
    tl_mutex_lock(stream_->read_mutex);
    sq_stream_buffer_t *held = nullptr;
    // This buffer is created directly and not through memory_buffer(), so it is absent from
    // buffers_; the close frees it, and TearDown must not release it again.
    ASSERT_TRUE(ok(sq_retrieve_stream_create_buffer(stream_, nullptr, SQ_STREAM_BUFFER_MEMORY, 4000, 0, 0, nullptr,
                                                    &held)));
    sq_retrieve_stream_request_t *issued[2] = {request(held, 0, 4000), request(held, 0, 10)};
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, issued, 2)));
    // The close needs the stream's thread to be able to finish, so the mutex is let go first.
    // Served or not, the requests were never collected and still count as held.
    tl_mutex_unlock(stream_->read_mutex);
    sq_retrieve_stream_close(stream_);  // requests and their buffer go with it
    // Cleared so that teardown does not use the closed stream.
    stream_ = nullptr;
    // Two requests are held, but the warning is given once for the stream.
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING,
                              "Retrieve stream destroyed while holding at least one retrieve stream request."),
              1u);
}

// Reads at random offsets and lengths (1 byte to 4 MiB, unbuffered, buffered and
// through requests) equal a byte-array model of a BLOB of data, pattern and hole
// chunklets of mixed lengths, for several seeds.
TEST_F(RetrieveStreamRequestsTest, RandomReadsInEveryModeEqualTheModel) {
    start();
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 16);
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 65536);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        // Fixed seeds give the same sequence on every run, so a failure can be repeated from the
        // seed, mode and step in its message.
        std::mt19937_64 random(seed);
        std::vector<tl_test::Piece> pieces;
        for (int i = 0; i < 300; ++i) {
            const auto length = static_cast<uint32_t>(1 + random() % 4096);
            // About one piece in eight has no data but a pattern value, and about a third of those
            // have the value zero, which makes a hole.
            if (random() % 8 == 0)
                pieces.push_back(tl_test::Piece{{}, static_cast<uint32_t>(random() % 3 == 0 ? 0 : random()), length});
            else
                pieces.push_back(tl_test::Piece{tl_test::chunklet(seed * 1000 + static_cast<uint32_t>(i), length)});
        }
        // Each seed stores its BLOB under its own tag, 21 to 23, as all three stay in the same
        // store.
        const auto tag_byte = static_cast<uint8_t>(20 + seed);
        data_ = store_blob(tag_byte, pieces);
        // Mode 0 reads unbuffered, mode 1 buffered, and mode 2 sends requests to an unbuffered
        // stream.
        for (uint32_t mode = 0; mode < 3; ++mode) {
            open_stream(tag_byte, mode == 1 ? SQ_RETRIEVE_STREAM_BUFFERED : SQ_RETRIEVE_STREAM_UNBUFFERED);
            for (int i = 0; i < 25; ++i) {
                // Offsets may lie up to 99 bytes past the end, where a read must succeed and
                // return nothing.
                const uint64_t offset = random() % (data_.size() + 100);
                // A quarter of the reads may be up to 4 MiB long. The BLOB has at most 300 * 4096
                // = 1228800 bytes, so many of these run over its end.
                const uint64_t length = random() % 4 == 0 ? 1 + random() % (4u << 20) : 1 + random() % 20000;
                // Reads are cut at the end of the BLOB: with 600000 bytes, 20000 asked for at
                // offset 599990 give 10.
                const uint64_t expected = offset >= data_.size() ? 0 : std::min(length, data_.size() - offset);
                if (mode < 2) {
                    ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, offset)));
                    const Bytes got = read(length);
                    ASSERT_EQ(got.size(), expected) << seed << " " << mode << " " << i;
                    ASSERT_TRUE(got == slice(offset, expected)) << seed << " " << mode << " " << i;
                    continue;
                }
                sq_retrieve_stream_request_t *r = request(memory_buffer(length), offset, length);
                ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, &r, 1)));
                ASSERT_EQ(wait(), r);
                ASSERT_EQ(sq_retrieve_stream_request_get_error(r), nullptr);
                // A request that runs over the end is no error; its length reports the bytes
                // delivered, which may be fewer than its buffer holds.
                ASSERT_EQ(sq_retrieve_stream_request_get_length(r), expected);
                ASSERT_TRUE(contents(sq_retrieve_stream_request_get_buffer(r), expected) == slice(offset, expected));
            }
            // Buffers are released while their stream is still open, and the list is emptied so
            // that the next mode and TearDown do not release them through another stream.
            for (sq_stream_buffer_t *buffer : buffers_)
                sq_retrieve_stream_release_buffer(stream_, buffer);
            buffers_.clear();
            sq_retrieve_stream_close(stream_);
            stream_ = nullptr;
        }
    }
}

TEST_F(RetrieveStreamRequestsTest, AnIssueWhoseThreadCannotStartIsARefusalAndLeavesTheStreamIdle) {
    prepare(4);
    sq_retrieve_stream_request_t *r = request(memory_buffer(100), 0, 100);
    // Makes the next thread creation fail. It is switched off again before the checks, so that a
    // failed check cannot leave it on for later tests.
    plat_thread_test_fail_creates(1);
    errstack_t *error = sq_retrieve_stream_issue(stream_, &r, 1);
    plat_thread_test_fail_creates(0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_RESOURCE_LIMIT);
    es_destroy(error);
    // The state must fall back to idle; if it stayed marked as started, a later issue would queue
    // requests that no thread serves.
    EXPECT_EQ(stream_->thread_state, SQ_RETRIEVE_STREAM_THREAD_IDLE);
    EXPECT_EQ(stream_->thread, nullptr);
    // The refused request was left unnumbered and still belongs to the test, which is why the same
    // object can be issued again below.
    EXPECT_EQ(sq_retrieve_stream_request_get_token(r), 0u);
    // A later issue starts the thread and serves the request.
    ASSERT_TRUE(ok(sq_retrieve_stream_issue(stream_, &r, 1)));
    EXPECT_EQ(wait(), r);
    EXPECT_EQ(contents(sq_retrieve_stream_request_get_buffer(r), 100), slice(0, 100));
}

}  // namespace sq_retrieve_stream_requests_test
