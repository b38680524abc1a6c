// Store-stream handles on a remote session over a loopback transaction pair: the
// StreamBLOB branch against a scripted server half (also when the QNP flag meets a
// connection that agreed protocol 0), the QNP4 branch against the scripted QNP4
// target, the link statistics after finish and cancel, and the store-file write
// form, which consumes every new byte on a remote store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sq_client.h"
#include "engine/sq_qnp.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "net/clientsv.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/qnp4_target.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_stream.h"
#include "remote_session_test.h"
#include "support/stream_blob_peer.h"

namespace sq_handle_store_stream_remote_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

using Bytes = std::vector<uint8_t>;
using tl_test::md5_of;

// Equal length and seed are expected to give equal bytes, so a failing run can be repeated with
// the same data.
Bytes pattern(size_t length, uint32_t seed) { return tl_test::random_bytes(length, seed); }
Bytes md5(const Bytes &data) { return md5_of(data); }

// Each test starts the server half first, through serve() or serve_stream_blob(), then drives a
// handle on the client half. What the server recorded in peer_ or in a target is compared after
// served() has returned its result.
class RemoteStoreStreamTest : public tl_test::RemoteSessionTest {
protected:
    void SetUp() override {
        RemoteSessionTest::SetUp();
        sq_store_attributes_init(&attributes_);
        sq_store_options_init(&options_);
    }

    // Only the QNP flag varies between tests. Whether it leads to the QNP4 branch also depends on
    // session_.differencing, which a test therefore sets before it calls this.
    errstack_t *open(bool qnp, sq_handle_store_stream **out) {
        return sq_handle_store_stream_open(&session_, nullptr, &attributes_, &options_, false, false, qnp, nullptr,
                                           out);
    }

    // Server side of a StreamBLOB store whose close answers `tag`.
    void serve_stream_blob(const Bytes &tag) {
        // The tag goes in before serve() starts the peer, because the peer answers the close of
        // the stream with it.
        peer_.tag = tag;
        // The peer's true or false becomes 0 or -1, the number that the tests get back from
        // served().
        serve([this] { return peer_.serve(server_) ? 0 : -1; });
    }

    tl_test::StreamBlobPeer peer_;
    sq_store_attributes_t attributes_{};
    sq_store_options_t options_{};
};

TEST_F(RemoteStoreStreamTest, QnpFlagOnAProtocolZeroConnectionStoresThroughStreamBlob) {
    // The flag asks for QNP while the connection agreed on no QNP protocol. The open must then
    // succeed with a plain stream instead of failing.
    session_.differencing = SQ_QNP_NONE;
    const Bytes data = pattern(200000, 5);
    const Bytes tag = md5(data);
    serve_stream_blob(tag);
    sq_handle_store_stream *handle = nullptr;
    ASSERT_TRUE(ok(open(true, &handle)));
    EXPECT_NE(handle->stream, nullptr);
    EXPECT_FALSE(sq_handle_store_stream_has_ended(handle));
    uint64_t consumed = 0;
    // The data goes in as 150000 bytes through write_at and 50000 through write, so both forms
    // must move the same position. The tell below has to give their sum, 200000.
    ASSERT_TRUE(ok(sq_handle_store_stream_write_at(handle, nullptr, data.data(), 0, 150000, false, &consumed)));
    EXPECT_EQ(consumed, 150000u);
    ASSERT_TRUE(ok(sq_handle_store_stream_write(handle, nullptr, data.data() + 150000, 50000, true)));
    uint64_t offset = 0;
    ASSERT_TRUE(ok(sq_handle_store_stream_tell(handle, &offset)));
    EXPECT_EQ(offset, data.size());
    // finish() takes a bare pointer without a size, so the buffer must already have room for the
    // whole tag, here the 16 bytes of an MD5.
    Bytes got(tag.size());
    ASSERT_TRUE(ok(sq_handle_store_stream_finish(handle, nullptr, got.data())));
    EXPECT_TRUE(sq_handle_store_stream_has_ended(handle));
    // The wait for the server comes before the looks at peer_, which the server half fills while
    // it runs.
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(got, tag);
    EXPECT_EQ(peer_.name, "StreamBLOB");
    EXPECT_EQ(peer_.blob, data);
    sq_store_link_statistics_t link{};
    sq_handle_store_stream_get_link_statistics(handle, &link);
    EXPECT_EQ(link.bytes_stored, data.size());
    EXPECT_EQ(link.spare, 0u);
    // More bytes are written than stored because the stream's commands travel with the data. The
    // answer carrying the tag makes the read count non-zero.
    EXPECT_GT(link.bytes_written, data.size());
    EXPECT_GT(link.bytes_read, 0u);
    ASSERT_TRUE(ok(sq_handle_store_stream_close(handle, nullptr)));
}

TEST_F(RemoteStoreStreamTest, CancelClearsBytesStoredAndKeepsBytesWritten) {
    session_.differencing = SQ_QNP_4;  // without the QNP flag: StreamBLOB all the same
    // An empty tag will do, since this test cancels the store and compares no tag.
    serve_stream_blob({});
    sq_handle_store_stream *handle = nullptr;
    ASSERT_TRUE(ok(open(false, &handle)));
    const Bytes data = pattern(50000, 8);
    ASSERT_TRUE(ok(sq_handle_store_stream_write(handle, nullptr, data.data(), data.size(), false)));
    ASSERT_TRUE(ok(sq_handle_store_stream_cancel(handle, nullptr)));
    EXPECT_EQ(served(), 0);
    // Cancelling still closes the conversation in order: the last command the peer saw is the end
    // of the stream, and served() gave 0.
    EXPECT_EQ(peer_.commands.back(), SQ_TRANS_STREAM_END);
    sq_store_link_statistics_t link{};
    sq_handle_store_stream_get_link_statistics(handle, &link);
    // The 50000 bytes did cross the link, so the written count keeps them, while nothing counts as
    // stored after a cancel.
    EXPECT_EQ(link.bytes_stored, 0u);
    EXPECT_GT(link.bytes_written, data.size());
    EXPECT_TRUE(sq_handle_store_stream_has_ended(handle));
    ASSERT_TRUE(ok(sq_handle_store_stream_close(handle, nullptr)));
}

TEST_F(RemoteStoreStreamTest, QnpFourStoreThroughTheHandle) {
    session_.differencing = SQ_QNP_4;
    tl_test::Qnp4Target target;
    // The lambda holds target by reference, so served() has to be called before target goes out of
    // scope.
    serve([&] {
        target.serve(server_);
        // After the QNP4 exchange the server half waits for the client's end, sends its own if it
        // has not yet done so, and finishes. Both halves can then move on to the same next
        // transaction, which the last check of the test compares.
        tr_wait_end(server_);
        if (!server_->eot)
            tr_end(server_);
        tr_finish(server_);
        return 0;
    });
    const Bytes data = pattern(1 << 20, 11);
    sq_handle_store_stream *handle = nullptr;
    ASSERT_TRUE(ok(open(true, &handle)));
    EXPECT_NE(handle->qnp4, nullptr);
    uint64_t offset = 1;
    expect_error(sq_handle_store_stream_tell(handle, &offset), SQ_ERROR_UNSUPPORTED,
                 {"The tell operation is not supported in a QNP store.", "This operation is not supported."});
    // The data is 1048576 bytes, which makes three writes of 300000 and a last one of 148576.
    for (size_t at = 0; at < data.size(); at += 300000) {
        const size_t n = std::min<size_t>(300000, data.size() - at);
        ASSERT_TRUE(ok(sq_handle_store_stream_write(handle, nullptr, data.data() + at, n, false)));
    }
    // A file store's last read at the end of its file is empty: nothing reaches the client.
    uint64_t consumed = 1;
    ASSERT_TRUE(ok(sq_handle_store_stream_write_at(handle, nullptr, data.data(), 0, 0, false, &consumed)));
    // consumed started at 1, so the 0 must have been written by the call.
    EXPECT_EQ(consumed, 0u);
    uint64_t length = 0;
    ASSERT_TRUE(ok(sq_handle_store_stream_get_length(handle, &length)));
    EXPECT_EQ(length, data.size());
    Bytes tag(16);
    ASSERT_TRUE(ok(sq_handle_store_stream_finish(handle, nullptr, tag.data())));
    EXPECT_TRUE(sq_handle_store_stream_has_ended(handle));
    sq_store_link_statistics_t link{};
    sq_handle_store_stream_get_link_statistics(handle, &link);
    EXPECT_EQ(link.bytes_stored, data.size());
    ASSERT_TRUE(ok(sq_handle_store_stream_close(handle, nullptr)));
    // The target's record is complete once the server half has returned, so this comes before the
    // checks on it.
    EXPECT_EQ(served(), 0);
    ASSERT_TRUE(ok(target.record.error));
    // The tag that finish() gave the client must be the MD5 of the plain data, however the data
    // travelled.
    EXPECT_EQ(tag, md5(data));
    EXPECT_EQ(target.record.plain_bytes, data.size());
    // The connection goes on with the next transaction.
    EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));
}

}  // namespace

}  // namespace sq_handle_store_stream_remote_test
