// Stream buffers over caller memory, owned memory and named shared-memory segments
// (mapped on first use, directly or through the server access's counted mappings),
// client-given offsets, lengths and keys refused with errors, and request records.
#include "blob/sq_stream_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_retrieve_stream_request.h"
#include "engine/sq_server_access.h"
#include "log/log.h"
#include "os/tl_shared_memory.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace sq_stream_buffer_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Fixture that gives each test a thread library, a log and a server access, and remembers the
// names of the segments it makes. Tests destroy their own buffers in the body, because a buffer
// may hold a counted mapping in `access_` and its destroy call needs `log_`.
class StreamBufferTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        access_ = sq_server_access_create(log_);
    }
    // Undoes SetUp in reverse: the server access goes before the log it was created with, and the
    // thread library is finalised only after both.
    void TearDown() override {
        sq_server_access_destroy(access_);
        log_destroy(log_);
        for (rope_t *name : segments_) {
            // An unlink error is destroyed rather than reported, so cleaning up a segment does not
            // fail the test; the unlink still needs the name, so the rope is destroyed after it.
            if (errstack_t *error = tl_shared_memory_unlink(name))
                es_destroy(error);
            rope_destroy(name);
        }
        tl_thread_finalise();
        TempDirTest::TearDown();
    }
    // Creates a segment and returns its name, which serves as the key for buffers and attaches.
    // The rope starts empty and is filled in by the create call. It stays owned by `segments_`, so
    // a test must not destroy it. The process id in the base keeps test processes running at the
    // same time apart.
    rope_t *new_segment(uint64_t size) {
        rope_t *name = rope_create("");
        const std::string base = "sq_stream_buffer_test_" + std::to_string(getpid()) + "_";
        // A non-fatal EXPECT, because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(ok(tl_shared_memory_create(base.c_str(), size, 0, TL_SHARED_MEMORY_WINDOWS, name)));
        segments_.push_back(name);
        return name;
    }
    // Creates a shared buffer that the caller must destroy. With a null `access` the buffer maps
    // the segment by itself; otherwise it uses the access's counted mappings. Nothing is mapped
    // here, so `length` may exceed the segment without an error yet.
    sq_stream_buffer_t *shared(sq_server_access_t *access, const rope_t *key, uint64_t length) {
        sq_stream_buffer_t *buffer = nullptr;
        EXPECT_TRUE(ok(sq_stream_buffer_create_shared(access, key, TL_SHARED_MEMORY_WINDOWS, length, &buffer)));
        return buffer;
    }

    log_t *log_ = nullptr;
    sq_server_access_t *access_ = nullptr;
    std::vector<rope_t *> segments_;
};

}  // namespace

TEST_F(StreamBufferTest, AMemoryBufferGivesTheCallersAddressPlusTheOffsetAndLeavesTheMemory) {
    std::vector<uint8_t> memory(1000, 0x5A);
    sq_stream_buffer_t *buffer = sq_stream_buffer_create_memory(memory.data(), memory.size());
    EXPECT_EQ(sq_stream_buffer_get_type(buffer), SQ_STREAM_BUFFER_MEMORY);
    ASSERT_TRUE(ok(sq_stream_buffer_set_offset(buffer, 100)));
    void *address = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
    EXPECT_EQ(address, memory.data() + 100);
    // Remaining is the length less the offset: 1000 - 100 = 900.
    EXPECT_EQ(sq_stream_buffer_get_remaining(buffer), 900u);
    // A memory buffer gives its address out once; a second request is a caller's mistake and
    // asserts. A shared buffer, by contrast, answers repeated requests with the same address.
    EXPECT_ASSERTION((void)sq_stream_buffer_get_address(buffer, &address), "Buffer container is in use.");
    EXPECT_ASSERTION(sq_stream_buffer_get_key(buffer), "Buffer type must be shared.");
    sq_stream_buffer_destroy(buffer, log_);
    EXPECT_EQ(memory[0], 0x5A);  // still the caller's
}

TEST_F(StreamBufferTest, OffsetsUpToLengthMinusOneAreAcceptedAndOthersRefused) {
    std::vector<uint8_t> memory(64);
    sq_stream_buffer_t *buffer = sq_stream_buffer_create_memory(memory.data(), memory.size());
    EXPECT_TRUE(ok(sq_stream_buffer_set_offset(buffer, 63)));
    // 64 is the length itself and so the first refused offset. UINT64_MAX would slip past a check
    // that added to the offset and wrapped around.
    for (uint64_t offset : {uint64_t{64}, uint64_t{65}, UINT64_MAX}) {
        expect_error(sq_stream_buffer_set_offset(buffer, offset), SQ_ERROR_INVALID_ARGUMENT,
                     {"Offset exceeds length."});
        // A refused offset leaves the earlier one, 63, in place.
        EXPECT_EQ(sq_stream_buffer_get_offset(buffer), 63u);
    }
    sq_stream_buffer_destroy(buffer, log_);
}

TEST_F(StreamBufferTest, OwnedMemoryIsFreedWithTheBufferAndAnImpossibleSizeIsARefusal) {
    sq_stream_buffer_t *buffer = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_alloc_memory(4096, &buffer)));
    void *address = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
    // Writes all 4096 bytes, so that an allocation shorter than asked for would show under a
    // sanitizer.
    std::memset(address, 1, 4096);
    sq_stream_buffer_destroy(buffer, log_);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // a sanitizer ends the process on such a request
    expect_error(sq_stream_buffer_alloc_memory(uint64_t{1} << 62, &buffer), SQ_ERROR_RESOURCE_LIMIT,
                 {"Unable to allocate a stream buffer of 4611686018427387904 bytes."});
    // `buffer` still held the pointer destroyed above, so null here proves that the failed call
    // clears its output.
    EXPECT_EQ(buffer, nullptr);
#endif
    // A zero length is a broken precondition and asserts, unlike a size that is too large, which
    // comes back as an error.
    EXPECT_ASSERTION((void)sq_stream_buffer_alloc_memory(0, &buffer), "Zero buffer length.");
}

TEST_F(StreamBufferTest, ASharedBufferMapsOnlyAtItsFirstAddressRequest) {
    rope_t *key = new_segment(8192);
    sq_stream_buffer_t *never = shared(nullptr, key, 8192);
    sq_stream_buffer_destroy(never, log_);  // nothing was mapped

    sq_stream_buffer_t *buffer = shared(nullptr, key, 8192);
    // Creation records the key, kind and length only; `segment` stays null until an address is
    // asked for.
    EXPECT_EQ(buffer->segment, nullptr);
    EXPECT_EQ(sq_stream_buffer_get_shared_kind(buffer), TL_SHARED_MEMORY_WINDOWS);
    EXPECT_STREQ(rope_get_string(sq_stream_buffer_get_key(buffer)), rope_get_string(key));
    ASSERT_TRUE(ok(sq_stream_buffer_set_offset(buffer, 10)));
    void *first = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &first)));
    ASSERT_NE(buffer->segment, nullptr);
    tl_shared_memory_t *mapped = buffer->segment;
    std::memcpy(first, "data", 4);
    void *second = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &second)));
    EXPECT_EQ(first, second);
    // The second request reuses the mapping made by the first instead of attaching again.
    EXPECT_EQ(buffer->segment, mapped);
    // The bytes reach the segment as another attach sees it.
    tl_shared_memory_t *view = nullptr;
    ASSERT_TRUE(ok(tl_shared_memory_attach(key, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_READ, &view)));
    // The view starts at the segment's first byte, so the buffer's offset of 10 has to be added to
    // find the data.
    EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(tl_shared_memory_get_address(view)) + 10, "data", 4), 0);
    ASSERT_TRUE(ok(tl_shared_memory_unmap(view)));
    ASSERT_TRUE(ok(tl_shared_memory_remove(view)));
    tl_shared_memory_free(view);
    sq_stream_buffer_destroy(buffer, log_);
}

TEST_F(StreamBufferTest, TwoBuffersOfOneKeyThroughTheServerAccessShareOneMappingReleasedTwice) {
    rope_t *key = new_segment(4096);
    sq_stream_buffer_t *a = shared(access_, key, 4096);
    // The lengths differ but the key is the same, and both fit the 4096-byte segment. With both
    // offsets at 0, the one mapping gives equal addresses.
    sq_stream_buffer_t *b = shared(access_, key, 2048);
    void *first = nullptr;
    void *second = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(a, &first)));
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(b, &second)));
    EXPECT_EQ(first, second);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 2u);
    // Each buffer holds one reference, so the count goes 2, 1, 0 as they are destroyed.
    sq_stream_buffer_destroy(a, log_);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 1u);
    sq_stream_buffer_destroy(b, log_);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);
}

TEST_F(StreamBufferTest, ASegmentSmallerThanItsBufferIsAnErrorAndStaysUnmapped) {
    rope_t *key = new_segment(4096);  // whole pages: 4096 bytes
    // Runs the direct and the counted path alike. The cast is needed because a braced list of a
    // bare nullptr and a pointer has no common type to deduce.
    for (sq_server_access_t *access : {static_cast<sq_server_access_t *>(nullptr), access_}) {
        sq_stream_buffer_t *buffer = shared(access, key, 4097);
        void *address = nullptr;
        expect_error(sq_stream_buffer_get_address(buffer, &address), SQ_ERROR_INVALID_ARGUMENT,
                     {"Buffer length exceeds shared memory segment size."});
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(buffer->segment, nullptr);
        // The counted path must give back any reference it took before it found the segment one
        // byte too short.
        EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);
        sq_stream_buffer_destroy(buffer, log_);
    }
}

// A staged buffer hands out private memory and never maps the segment for it; its
// bytes reach the segment at the offset only through the descriptor, and a segment
// shrunk meanwhile is an error instead of a fault. Staged memory is freed with the
// buffer whether it was written or not.
TEST_F(StreamBufferTest, AStagedBufferWritesItsBytesIntoTheSegmentOnlyWhenAsked) {
    rope_t *key = new_segment(16384);
    tl_shared_memory_t *view = nullptr;
    // A separate mapping that stands for the client's side: it shows what has really reached the
    // segment, and its descriptor is used below to shrink it.
    ASSERT_TRUE(ok(tl_shared_memory_attach(key, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_ALL_ACCESS, &view)));
    auto *bytes = static_cast<uint8_t *>(tl_shared_memory_get_address(view));
    std::memset(bytes, 0, 16384);

    sq_stream_buffer_t *buffer = shared(access_, key, 16384);
    ASSERT_TRUE(ok(sq_stream_buffer_set_offset(buffer, 5000)));
    // The staging size is the smaller of the request and what remains after the offset:
    // min(1073741824, 16384 - 5000) = 11384.
    ASSERT_TRUE(ok(sq_stream_buffer_stage(buffer, 1u << 30)));  // held to the 11384 remaining
    EXPECT_EQ(buffer->staging_length, 16384u - 5000u);
    void *address = nullptr;
    ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
    // The address is the start of the staging memory, without the offset of 5000 added; the offset
    // applies only when the bytes are written to the segment.
    EXPECT_EQ(address, buffer->staging);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);
    std::memcpy(address, "staged bytes", 12);
    EXPECT_EQ(bytes[5000], 0);
    ASSERT_TRUE(ok(sq_stream_buffer_write_staged(buffer, 12)));
    EXPECT_EQ(std::memcmp(bytes + 5000, "staged bytes", 12), 0);
    // Just the 12 bytes asked for are copied, 5000 to 5011, so the next one is still zero.
    EXPECT_EQ(bytes[5012], 0);
    // The first write takes a counted reference, which the buffer keeps until it is destroyed.
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 1u);

    // The client shrinks its segment: the next write is refused, nothing faults.
    ASSERT_EQ(ftruncate(view->mapping, 4096), 0);
    // The segment now ends at 4096, before the write's start at 5000. Storing through a mapping
    // beyond the end of its file would raise SIGBUS, so the size has to be checked again on each
    // write, not just at the first.
    expect_error(sq_stream_buffer_write_staged(buffer, 12), SQ_ERROR_INVALID_ARGUMENT,
                 {"Buffer length exceeds shared memory segment size."});
    sq_stream_buffer_destroy(buffer, log_);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);

    // Staged and never written: no mapping was made, the memory goes with the buffer.
    sq_stream_buffer_t *unwritten = shared(access_, key, 65536);
    // The buffer's 65536 bytes exceed the segment, yet staging succeeds because the size is
    // compared only when the segment is used.
    ASSERT_TRUE(ok(sq_stream_buffer_stage(unwritten, 0)));
    // A request of 0 is raised to one byte.
    EXPECT_EQ(unwritten->staging_length, 1u);
    sq_stream_buffer_destroy(unwritten, log_);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);

    ASSERT_TRUE(ok(tl_shared_memory_unmap(view)));
    ASSERT_TRUE(ok(tl_shared_memory_remove(view)));
    tl_shared_memory_free(view);
}

TEST_F(StreamBufferTest, KeysNotOfThePlatformsSegmentNameFormAreRefused) {
    struct Case {
        const char *key;
        bool valid;
    };
    // A valid key is a slash, a base of at least one character without another slash, and six
    // letters or digits. "/xAbC12z" has the shortest base, "/AbC12z" has none left once the six
    // are taken, and "/base_AbC-2z" has a dash among its last six.
    static constexpr Case cases[] = {
        {"/base_AbC12z", true},   {"/xAbC12z", true},          {"base_AbC12z", false},
        {"/AbC12z", false},       {"/../etc/passwdAbC12z", false}, {"/a/bAbC12z", false},
        {"/base_AbC-2z", false},  {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sq_stream_buffer_key_is_valid(c.key), c.valid) << c.key;
        rope_t *key = rope_create(c.key);
        sq_stream_buffer_t *buffer = nullptr;
        // The valid names belong to no segment made here; creation still succeeds because it
        // checks the form and does not map.
        errstack_t *error = sq_stream_buffer_create_shared(access_, key, TL_SHARED_MEMORY_WINDOWS, 64, &buffer);
        if (c.valid) {
            EXPECT_TRUE(ok(error)) << c.key;
            sq_stream_buffer_destroy(buffer, log_);
        } else {
            expect_error(error, SQ_ERROR_INVALID_ARGUMENT,
                         {std::string("Invalid shared memory segment name \"") + c.key + "\"."});
            EXPECT_EQ(buffer, nullptr);
        }
        rope_destroy(key);
    }
}

TEST_F(StreamBufferTest, AMissingSegmentOrAnUnknownKindIsTheMappingsError) {
    // The six X's satisfy the name form, so the key passes creation and the failure comes from the
    // mapping.
    rope_t *key = rope_create("/sq_stream_buffer_test_noneXXXXXX");
    for (uint32_t kind : {uint32_t{TL_SHARED_MEMORY_WINDOWS}, uint32_t{TL_SHARED_MEMORY_POSIX}}) {
        sq_stream_buffer_t *buffer = nullptr;
        // Creation accepts either kind; the kind is judged when the address is requested.
        ASSERT_TRUE(ok(sq_stream_buffer_create_shared(nullptr, key, kind, 64, &buffer)));
        void *address = nullptr;
        errstack_t *error = sq_stream_buffer_get_address(buffer, &address);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
        es_destroy(error);
        EXPECT_EQ(buffer->segment, nullptr);
        sq_stream_buffer_destroy(buffer, log_);
    }
    rope_destroy(key);
}

TEST_F(StreamBufferTest, ANewRequestIsZeroAndKeepsOnlyTheLastErrorHandingOutCopies) {
    sq_retrieve_stream_request_t *request = sq_retrieve_stream_request_create();
    EXPECT_EQ(sq_retrieve_stream_request_get_buffer(request), nullptr);
    EXPECT_EQ(sq_retrieve_stream_request_get_token(request), 0u);
    EXPECT_EQ(sq_retrieve_stream_request_get_error(request), nullptr);
    sq_retrieve_stream_request_set_stream_offset(request, 5);
    sq_retrieve_stream_request_set_request_length(request, 6);
    sq_retrieve_stream_request_set_user_data(request, 7);
    EXPECT_EQ(sq_retrieve_stream_request_get_stream_offset(request), 5u);
    EXPECT_EQ(sq_retrieve_stream_request_get_request_length(request), 6u);
    EXPECT_EQ(sq_retrieve_stream_request_get_user_data(request), 7u);
    sq_retrieve_stream_request_set_error(request, es_create(6, "First."));
    // The request owns the errors it is given: the second replaces the first, and neither is
    // destroyed by the test.
    sq_retrieve_stream_request_set_error(request, es_create(8, "Second."));
    errstack_t *a = sq_retrieve_stream_request_get_error(request);
    errstack_t *b = sq_retrieve_stream_request_get_error(request);
    // Each get returns a separate copy that belongs to the caller, so using up `a` leaves `b` and
    // the request's own error intact.
    EXPECT_NE(a, b);
    expect_error(a, 8, {"Second."});
    expect_error(b, 8, {"Second."});
    sq_retrieve_stream_request_destroy(request);
    EXPECT_ASSERTION(sq_retrieve_stream_request_check(nullptr), "Retrieve stream request is NULL.");
}

}  // namespace sq_stream_buffer_test
