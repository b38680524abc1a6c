// Store- and retrieve-stream handles and retrieving to a file on a local session: a
// BLOB stored through the parsed store on the session's transaction read back byte
// for byte (whole, with the final hash check, and ranges), references added to it
// through the session, an absent tag refused with code 5, and BLOBs written through
// the store-stream handle's local stream read back through the retrieve handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/sq_store_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_reference_count.h"
#include "handle/sq_handle_retrieve.h"
#include "handle/sq_handle_retrieve_stream.h"
#include "handle/sq_handle_store_stream.h"
#include "memory/mem_huge_pool.h"
#include "support/file_bytes.h"
#include "support/session_support.h"

namespace sq_handle_retrieve_local_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

// Stores BLOBs on one local session and compares what is read back with the bytes that went in.
// Content enters through a parsed store on the session's transaction or through the store-stream
// handle, and leaves through files or a retrieve stream. The tag links the two sides: store()
// computes it from the content, while the stream's finish hands it back. The tests share the base
// fixture's session and log. A stream handle is opened, written or read, finished or cancelled if
// it stores, and then closed.
class LocalRetrieveTest : public tl_test::LocalSessionStoreTest {
protected:
    void SetUp() override {
        // The pool may already be up, in which case own_huge_pool_ stays false and TearDown leaves
        // the pool running. It is brought up ahead of the base set-up and taken down after the
        // base teardown, so it spans the session's whole life.
        if (!mem_huge_pool_is_initialised())
            own_huge_pool_ = mem_huge_pool_initialise();
        LocalSessionStoreTest::SetUp();
    }
    void TearDown() override {
        // The reverse of SetUp's order: the base fixture lets go of the session while the pool
        // still exists.
        LocalSessionStoreTest::TearDown();
        if (own_huge_pool_)
            mem_huge_pool_finalise();
    }

    // Stores `parts` as one BLOB whose tag is the store's hash of all their bytes.
    Bytes store(const std::vector<Bytes> &parts, Bytes *whole) {
        sq_strathom *strathom = sq_session_handle_get_host_strathom(session_);
        whole->clear();
        // The joined bytes serve twice, as the input of the tag's hash and as the content the
        // caller expects back. Clearing first keeps a reused vector from adding old bytes to
        // either.
        for (const Bytes &p : parts)
            whole->insert(whole->end(), p.begin(), p.end());
        Bytes tag = tl_test::hash_of(strathom, *whole);
        // The finish call gets only a pointer to the tag and no length, so the buffer must be
        // exactly as long as the session's tags. A longer hash is cut here and a shorter one is
        // padded with zeros.
        tag.resize(sq_session_handle_get_tag_length(session_));
        sq_store_options_t options;
        sq_store_options_init(&options);
        sq_parsed_store_t *ps = nullptr;
        EXPECT_TRUE(ok(sq_store_parsed_start(sq_session_handle_get_transaction(session_), &options, log_, &ps)));
        // ASSERT macros return void and cannot be used in a function that returns Bytes, so a
        // failed start is recorded above and this check keeps the null store out of the loop.
        if (ps == nullptr)
            return tag;
        for (const Bytes &data : parts) {
            // Each part becomes one chunklet carrying the hash of that part alone, unlike the tag,
            // which covers all the parts together. The hash lives until the end of the iteration,
            // beyond the store call that uses the chunklet.
            const Bytes hash = tl_test::hash_of(strathom, data);
            const auto length = static_cast<uint32_t>(data.size());
            sq_parsed_chunklet c{};
            sq_parsed_chunklet_init_checked(&c, data.data(), length, 0, length, length, 0, 0, 0, hash.data(),
                                            hash.size());
            EXPECT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
        }
        EXPECT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag.data())));
        sq_store_parsed_destroy(ps, log_);
        return tag;
    }

    bool own_huge_pool_ = false;
};

// Builds repeatable test data: byte j of part i is seed + 31i + 7j + j/256, modulo 256. With seed
// 9, part 1 and j = 300 that is 9 + 31 + 2100 + 1 = 2141, stored as 93. The j/256 term stops the
// pattern from repeating every 256 bytes, and the 31i term gives neighbouring parts different
// bytes.
std::vector<Bytes> parts(size_t count, size_t length, uint8_t seed) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        Bytes b(length);
        for (size_t j = 0; j < length; ++j)
            b[j] = static_cast<uint8_t>(seed + i * 31 + j * 7 + (j >> 8));
        out.push_back(b);
    }
    return out;
}

TEST_F(LocalRetrieveTest, WholeAndRangesByteForByte) {
    Bytes whole;
    // 40 parts of 3000 bytes make a BLOB of 120000 bytes, the size the range figures below depend
    // on.
    const Bytes tag = store(parts(40, 3000, 9), &whole);
    const std::string target = path("whole");
    sq_file_description_t d;
    sq_file_description_init(&d, target.c_str());
    ASSERT_TRUE(ok(sq_handle_retrieve_file(session_, log_, nullptr, tag.data(), tag.size(), &d, true, nullptr)));
    EXPECT_EQ(tl_test::read_file(target), whole);
    const std::string range = path("range");
    sq_file_description_init(&d, range.c_str());
    // The range starts inside the second part (bytes 3000 to 5999) and asks for 1048576 bytes, far
    // more than remain. The file must therefore hold just the 115500 bytes from offset 4500 to the
    // BLOB's end.
    ASSERT_TRUE(ok(
        sq_handle_retrieve_file_range(session_, log_, nullptr, tag.data(), tag.size(), &d, 4500, 1 << 20, nullptr)));
    EXPECT_EQ(tl_test::read_file(range), Bytes(whole.begin() + 4500, whole.end()));

    sq_handle_retrieve_stream *handle = nullptr;
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_open(session_, log_, tag.data(), tag.size(), 0, false, nullptr, &handle)));
    EXPECT_EQ(sq_handle_retrieve_stream_get_length(handle), whole.size());
    // The read starts where the seek left the position and moves it on by the bytes read, so 100
    // plus 50 must give 150 in the tell below.
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_seek(handle, log_, 100)));
    Bytes got(50);
    uint64_t count = 0;
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_read(handle, log_, got.data(), got.size(), &count)));
    EXPECT_EQ(count, 50u);
    EXPECT_EQ(got, Bytes(whole.begin() + 100, whole.begin() + 150));
    EXPECT_EQ(sq_handle_retrieve_stream_tell(handle), 150u);
    // The refusal must leave the handle usable, because the close after it still has to succeed.
    tl_test::expect_error(sq_handle_retrieve_stream_read_shared(handle, "s", 0, 0, 10, &count),
                          SQ_ERROR_UNSUPPORTED,
                          {"The shared memory interface is not supported in local mode.",
                           "This operation is not supported."});
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_close(handle, log_)));

    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    // Needs a BLOB that exists under this tag, so it relies on the store at the top of the test.
    ASSERT_TRUE(ok(sq_handle_increment_reference_count(session_, log_, tag.data(), tag.size(), 2, false, true, false,
                                                       &statistics)));
}

TEST_F(LocalRetrieveTest, AbsentTagIsCodeFive) {
    // This test stores nothing, so a filler tag will do. It takes its length from the session so
    // that the lookup is what fails, not the tag's size.
    const Bytes tag(sq_session_handle_get_tag_length(session_), 0x33);
    sq_handle_retrieve_stream *handle = nullptr;
    errstack_t *error = sq_handle_retrieve_stream_open(session_, log_, tag.data(), tag.size(), 0, false, nullptr,
                                                       &handle);
    // The code has to be read before the error is destroyed. The handle stays null after a failed
    // open, so there is nothing to close.
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
    EXPECT_EQ(handle, nullptr);
}

// Fetches the whole BLOB with one read into a buffer of the length the handle reports. The buffer
// is then cut to the count actually read, so a short read shows up as a difference in the caller's
// comparison. A failed open gives an empty result besides the recorded failure.
Bytes read_back(sq_session_handle *session, log_t *log, const Bytes &tag) {
    sq_handle_retrieve_stream *handle = nullptr;
    EXPECT_TRUE(ok(sq_handle_retrieve_stream_open(session, log, tag.data(), tag.size(), 0, false, nullptr, &handle)));
    if (handle == nullptr)
        return {};
    Bytes got(sq_handle_retrieve_stream_get_length(handle));
    uint64_t count = 0;
    EXPECT_TRUE(ok(sq_handle_retrieve_stream_read(handle, log, got.data(), got.size(), &count)));
    got.resize(count);
    EXPECT_TRUE(ok(sq_handle_retrieve_stream_close(handle, log)));
    return got;
}

TEST_F(LocalRetrieveTest, LocalStoreStreamWritesWhatTheRetrieveHandleReads) {
    Bytes whole;
    for (const Bytes &p : parts(70, 4099, 21))
        whole.insert(whole.end(), p.begin(), p.end());
    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    sq_store_options_t options;
    sq_store_options_init(&options);
    sq_handle_store_stream *handle = nullptr;
    ASSERT_TRUE(ok(
        sq_handle_store_stream_open(session_, log_, &attributes, &options, false, false, false, nullptr, &handle)));
    // Uneven pieces, the last one final.
    size_t at = 0;
    // The pieces grow as 1, 10, 37, 118, 361 and so on, so writes end at irregular places. For the
    // 286930 bytes here ten of them cover 132823 bytes, and the eleventh is cut from 265717 to the
    // 154107 left. Only that one makes at + n equal the total, so the final flag is set exactly
    // once.
    for (size_t piece = 1; at < whole.size(); piece = piece * 3 + 7) {
        const size_t n = std::min(piece, whole.size() - at);
        ASSERT_TRUE(ok(sq_handle_store_stream_write(handle, log_, whole.data() + at, n, at + n == whole.size())));
        at += n;
    }
    uint64_t offset = 0, length = 0;
    ASSERT_TRUE(ok(sq_handle_store_stream_tell(handle, &offset)));
    ASSERT_TRUE(ok(sq_handle_store_stream_get_length(handle, &length)));
    EXPECT_EQ(offset, whole.size());
    EXPECT_EQ(length, whole.size());
    // The final write alone does not end the store; that takes the finish below, after which the
    // same query must answer true.
    EXPECT_FALSE(sq_handle_store_stream_has_ended(handle));
    // Sized before the call because finish writes the tag through a bare pointer.
    Bytes tag(sq_session_handle_get_tag_length(session_));
    ASSERT_TRUE(ok(sq_handle_store_stream_finish(handle, log_, tag.data())));
    EXPECT_TRUE(sq_handle_store_stream_has_ended(handle));
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    // The statistics can still be read after finish, but must be asked for before close, which is
    // the handle's last use.
    EXPECT_TRUE(ok(sq_handle_store_stream_get_operation_statistics(handle, &statistics)));
    ASSERT_TRUE(ok(sq_handle_store_stream_close(handle, log_)));
    EXPECT_EQ(read_back(session_, log_, tag), whole);

    // A cancelled store leaves no BLOB behind.
    ASSERT_TRUE(ok(
        sq_handle_store_stream_open(session_, log_, &attributes, &options, false, false, false, nullptr, &handle)));
    const Bytes other = parts(1, 50000, 77)[0];
    ASSERT_TRUE(ok(sq_handle_store_stream_write(handle, log_, other.data(), other.size(), false)));
    Bytes cancelled_tag(tag.size());
    // The tag of the bytes written so far is taken before the cancel, since the lookup at the end
    // of the test needs it to show that nothing was kept.
    ASSERT_TRUE(ok(sq_handle_store_stream_tag(handle, log_, cancelled_tag.data())));
    ASSERT_TRUE(ok(sq_handle_store_stream_cancel(handle, log_)));
    // Cancelling ends the store but does not replace the close.
    ASSERT_TRUE(ok(sq_handle_store_stream_close(handle, log_)));
    sq_handle_retrieve_stream *retrieve = nullptr;
    errstack_t *error = sq_handle_retrieve_stream_open(session_, log_, cancelled_tag.data(), cancelled_tag.size(), 0,
                                                       false, nullptr, &retrieve);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
}

TEST_F(LocalRetrieveTest, ShiftedLocalStoreLeavesTheCallersBytesAlone) {
    const Bytes data = parts(1, 20000, 5)[0];
    // A separate copy to compare with, because a shift done in place on the caller's buffer would
    // otherwise change both sides of the check.
    const Bytes before = data;
    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    attributes.shift_word = 1;
    sq_store_options_t options;
    sq_store_options_init(&options);
    sq_handle_store_stream *handle = nullptr;
    ASSERT_TRUE(ok(
        sq_handle_store_stream_open(session_, log_, &attributes, &options, false, false, false, nullptr, &handle)));
    ASSERT_TRUE(ok(sq_handle_store_stream_write(handle, log_, data.data(), data.size(), true)));
    EXPECT_EQ(data, before);
    Bytes tag(sq_session_handle_get_tag_length(session_));
    ASSERT_TRUE(ok(sq_handle_store_stream_finish(handle, log_, tag.data())));
    ASSERT_TRUE(ok(sq_handle_store_stream_close(handle, log_)));
    // What is stored is the shifted data: each little-endian 16-bit element plus one.
    Bytes shifted = data;
    // Works out the expected bytes independently of the store. The first pair is 5 and 12, read as
    // 0x0C05, which becomes 0x0C06 and is written back as 6 and 12. A low byte of 0xFF carries
    // into the high byte, and 0xFFFF wraps to 0. The loop condition would leave an odd last byte
    // unchanged; 20000 bytes have none.
    for (size_t i = 0; i + 1 < shifted.size(); i += 2) {
        const uint16_t v = static_cast<uint16_t>(shifted[i] | shifted[i + 1] << 8) + 1;
        shifted[i] = static_cast<uint8_t>(v);
        shifted[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    EXPECT_EQ(read_back(session_, log_, tag), shifted);
}

}  // namespace

}  // namespace sq_handle_retrieve_local_test
