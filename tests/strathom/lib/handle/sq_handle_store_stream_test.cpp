// Store-stream handles: the checks at open, the answer of a stream this program does
// not hold yet, and the combinations a stream does not support (code 7 with their
// texts, the stream untouched and the handle still usable). Handles over a given
// stream are made by hand here: their streams are never called on these paths.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/errstack.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_handle_store_stream_test {

namespace {

using tl_test::assertion_of;
using tl_test::expect_error;

// The text expected as the second entry of each refusal, after the entry that names the operation.
constexpr const char *NOT_SUPPORTED = "This operation is not supported.";

// The two sessions carry just the fields set here and have no connection behind them. That is
// enough for paths that refuse or assert before they use a stream.
class StoreStreamHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stacks are set up once for the process, while SetUp runs for each test, hence
        // the question first.
        if (!es_is_initialised()) es_initialise();
        // Both sessions need valid magic numbers at either end, or the session checks could fire
        // before the check a test is about.
        for (sq_session_handle *s : {&local_, &remote_}) {
            *s = sq_session_handle{};
            s->magic = SQ_SESSION_HANDLE_MAGIC1;
            s->magic2 = SQ_SESSION_HANDLE_MAGIC2;
        }
        local_.type = SQ_SESSION_HANDLE_TYPE_LOCAL;
        remote_.type = SQ_SESSION_HANDLE_REMOTE;
        remote_.differencing = 4;
        sq_store_attributes_init(&attributes_);
        sq_store_options_init(&options_);
    }
    // A handle over a stream that is never touched: only its pointer is set.
    sq_handle_store_stream over(sq_session_handle *session, int32_t version) {
        // Exactly one of local, qnp4 and stream gets a pointer, as the handle check demands. A
        // local session decides first, whatever the version; for a remote one version 4 picks qnp4
        // and any other picks stream. The handle points into the fixture, so it must not outlive
        // the test.
        sq_handle_store_stream h{};
        h.magic = SQ_HANDLE_STORE_STREAM_MAGIC1;
        h.magic2 = SQ_HANDLE_STORE_STREAM_MAGIC2;
        h.session = session;
        h.qnp_version = version;
        if (session == &local_)
            h.local = reinterpret_cast<sq_store_stream_t *>(&untouched_);
        else if (version == 4)
            h.qnp4 = reinterpret_cast<sq_qnp4_client_t *>(&untouched_);
        else
            h.stream = reinterpret_cast<sq_trans_stream_t *>(&untouched_);
        return h;
    }

    sq_session_handle local_{};
    sq_session_handle remote_{};
    sq_store_attributes_t attributes_{};
    sq_store_options_t options_{};
    // Stands in place of a stream. A write through one of the cast pointers would change the
    // pattern, which a test can compare afterwards.
    uint64_t untouched_ = 0x5A5A5A5A5A5A5A5Aull;
};

// These refusals are assertions, not returned errors, so the test looks for the text in what the
// assertion said.
TEST_F(StoreStreamHandleTest, QnpRefusesOptionsItCannotHonour) {
    struct Case {
        void (*set)(sq_store_options_t *);
        const char *message;
    };
    // Each case spoils one option of an otherwise default set, so the message can be tied to that
    // option alone.
    const std::array<Case, 3> cases{{
        {[](sq_store_options_t *o) { o->check_data = true; }, "Cannot specify both QNP and check data."},
        {[](sq_store_options_t *o) { o->initial_reference_count = 2; },
         "QNP currently does not support this feature."},
        {[](sq_store_options_t *o) { o->skip_deduplication = true; }, "Cannot specify both QNP and skip de-dupe."},
    }};
    for (const Case &c : cases) {
        // Options are initialised anew for each case. Otherwise check_data from the first case
        // would still be set in the second and hide its message.
        sq_store_options_t options;
        sq_store_options_init(&options);
        c.set(&options);
        sq_handle_store_stream *handle = nullptr;
        const std::string fired = assertion_of([&] {
            (void)sq_handle_store_stream_open(&local_, nullptr, &attributes_, &options, false, false, true, nullptr,
                                              &handle);
        });
        EXPECT_NE(fired.find(c.message), std::string::npos) << fired;
        // The assertion fires before a handle is handed out, so the caller has nothing to close.
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(StoreStreamHandleTest, QnpStoreRefusesSeekTellAndSharedMemory) {
    sq_handle_store_stream h = over(&remote_, 4);
    // The odd start value shows that a refused tell still writes its result: 77 becomes 0.
    uint64_t offset = 77;
    expect_error(sq_handle_store_stream_seek(&h, nullptr, 10), SQ_ERROR_UNSUPPORTED,
                 {"Seeking in a QNP store is not supported.", NOT_SUPPORTED});
    expect_error(sq_handle_store_stream_tell(&h, &offset), SQ_ERROR_UNSUPPORTED,
                 {"The tell operation is not supported in a QNP store.", NOT_SUPPORTED});
    EXPECT_EQ(offset, 0u);
    expect_error(sq_handle_store_stream_write_shared(&h, "seg", 0, 0, 10), SQ_ERROR_UNSUPPORTED,
                 {"The shared memory interface is not supported in a QNP store.", NOT_SUPPORTED});
    expect_error(sq_handle_store_stream_release_shared(&h, nullptr, "seg"), SQ_ERROR_UNSUPPORTED,
                 {"The shared memory interface is not supported in a QNP store.", NOT_SUPPORTED});
    // None of the four refused calls wrote through the qnp4 pointer.
    EXPECT_EQ(untouched_, 0x5A5A5A5A5A5A5A5Aull);
    // A refused shared write must not be counted as stored bytes.
    EXPECT_EQ(h.bytes_stored, 0u);
    sq_handle_store_stream_check(&h);  // still a sound handle
    EXPECT_EQ(sq_handle_store_stream_flush(&h, nullptr), nullptr);  // nothing to flush remotely
}

TEST_F(StoreStreamHandleTest, LocalStoreRefusesSharedMemory) {
    // The same two shared memory calls as in the QNP test are refused here with a text of their
    // own, so the local case is told apart from the QNP case.
    sq_handle_store_stream h = over(&local_, 0);
    expect_error(sq_handle_store_stream_write_shared(&h, "seg", 0, 0, 10), SQ_ERROR_UNSUPPORTED,
                 {"The shared memory interface is not supported in local mode.", NOT_SUPPORTED});
    expect_error(sq_handle_store_stream_release_shared(&h, nullptr, "seg"), SQ_ERROR_UNSUPPORTED,
                 {"The shared memory interface is not supported in local mode.", NOT_SUPPORTED});
    EXPECT_TRUE(sq_handle_store_stream_can_tag(&h));
    // Asking a local store for link statistics counts as misuse: it asserts, where the shared
    // memory calls return an error.
    EXPECT_NE(assertion_of([&] {
                  sq_store_link_statistics_t record{};
                  sq_handle_store_stream_get_link_statistics(&h, &record);
              }).find("Link statistics are only available on remote stores."),
              std::string::npos);
}

TEST_F(StoreStreamHandleTest, BrokenHandlesAssert) {
    struct Case {
        // The second argument is a spare non-null pointer. The functions are lambdas without
        // captures, as a plain function pointer needs, so anything they use has to be passed in.
        void (*spoil)(sq_handle_store_stream *, sq_qnp4_client_t *);
        const char *message;
    };
    // Each case breaks one rule of a sound QNP4 handle. Clearing qnp4 leaves no stream at all,
    // setting stream as well leaves two, and version 5 is not a known one.
    const std::array<Case, 5> cases{{
        {[](sq_handle_store_stream *h, sq_qnp4_client_t *) { h->magic = 0; }, "Store stream handle mag1."},
        {[](sq_handle_store_stream *h, sq_qnp4_client_t *) { h->magic2 = 0; }, "Store stream handle mag2."},
        {[](sq_handle_store_stream *h, sq_qnp4_client_t *) { h->qnp4 = nullptr; }, "Store stream is NULL."},
        {[](sq_handle_store_stream *h, sq_qnp4_client_t *q) { h->stream = reinterpret_cast<sq_trans_stream_t *>(q); },
         "Store stream is mixed."},
        {[](sq_handle_store_stream *h, sq_qnp4_client_t *) { h->qnp_version = 5; }, "Invalid QNP Version"},
    }};
    for (const Case &c : cases) {
        // A new handle for each case keeps one case's damage out of the next.
        sq_handle_store_stream h = over(&remote_, 4);
        c.spoil(&h, h.qnp4);
        uint64_t offset = 0;
        // On a sound handle tell returns an error for a QNP store and does not assert, so an
        // assertion here can come only from the handle check that precedes it.
        const std::string fired = assertion_of([&] { (void)sq_handle_store_stream_tell(&h, &offset); });
        EXPECT_NE(fired.find(c.message), std::string::npos) << c.message << ": " << fired;
    }
    // A null handle has no field to spoil, so it goes to the check directly.
    EXPECT_NE(assertion_of([] { sq_handle_store_stream_check(nullptr); }).find("Store stream handle is NULL."),
              std::string::npos);
}

}  // namespace

}  // namespace sq_handle_store_stream_test
