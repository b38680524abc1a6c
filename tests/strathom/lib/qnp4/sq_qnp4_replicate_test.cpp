// The QNP4 replication source against a scripted target over a loopback transaction
// pair: a BLOB of a real store is settled by its tag or sent as menus, tag replies
// are checked, the target's chunklet requests are limited to what was offered, and
// the outcome lands in the replicate request.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "blob/sq_store_stream.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "handle/sq_replicate_request.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "lib_tellumar_c/net/transact_test_support.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_replicate.h"
#include "qnp4/sq_qnp4_tag_reply.h"
#include "qnp4/sq_qnp4_tag_request.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/session_support.h"

namespace sq_qnp4_replicate_test {

namespace {

using tl_test::ok;

constexpr uint64_t ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

// Two threads share one loopback pair. The source under test runs in the background on the server
// end, while the test thread plays the target by hand on the client end through peer_. A test
// stores a BLOB, calls start_source, answers what the source sends in protocol order, calls
// wait_source and then looks at request_. The background thread works on request_, so its fields
// are read after that wait.
class Qnp4ReplicateTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The algorithm has to be in the settings before create() makes the store. The virtual
        // call reaches an override in a derived fixture because SetUp runs after construction is
        // complete.
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, tag_algorithm());
        ASSERT_TRUE(ok(create()));
        tl_test::open_local_handle(root_, log_, &handle_);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
        pair_.open();
        // The connection roles are the reverse of what one might expect: the scripted target holds
        // the client end and the replicating source the server end.
        peer_ = transact_create(pair_.client);
        source_ = transact_create(pair_.server);
        ASSERT_TRUE(ok(tl_observe_create(&observe_)));
    }
    void TearDown() override {
        // The background thread works with the session, the transaction, the request and the
        // observer, so it must be done before they are destroyed below. The future is still valid
        // here when a failed assertion left the test before wait_source, whose get() makes it
        // invalid.
        if (running_.valid())
            running_.wait();
        if (request_ != nullptr)
            sq_replicate_request_destroy(request_);
        tl_observe_destroy(observe_);
        transact_destroy(peer_);
        transact_destroy(source_);
        pair_.close();
        // The session was created from the handle, so it goes first. The null checks cover a SetUp
        // that stopped part way.
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        if (handle_ != nullptr) {
            EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, log_)));
            sq_handle_destroy(handle_);
        }
        sq_handle_set_local_engine(nullptr);
        StoreTest::TearDown();
    }
    // Decides the shape of the exchange: with hash-of-hashes tags the source opens with a tag
    // request, with sequence tags it goes straight to the menus.
    virtual int64_t tag_algorithm() const { return SQ_TAG_ALGORITHM_HASH_OF_HASHES; }

    // Stores `length` bytes in the local store; the BLOB's tag.
    std::vector<uint8_t> store(size_t length) {
        std::vector<uint8_t> data = tl_test::chunklet(77, static_cast<uint32_t>(length));
        sq_stream_options_t options{1, nullptr, 0};
        sq_store_options_t store_options;
        sq_store_options_init(&store_options);
        sq_store_stream_t *stream = nullptr;
        EXPECT_TRUE(ok(sq_store_stream_open(session_, log_, &options, &store_options, nullptr, &stream)));
        EXPECT_TRUE(ok(sq_store_stream_write(stream, log_, data.data(), data.size(), true)));
        // The finish call below writes the tag through a bare pointer, so the vector needs its
        // full length beforehand.
        std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session_));
        EXPECT_TRUE(ok(sq_store_stream_finish(stream, log_, tag.data())));
        EXPECT_TRUE(ok(sq_store_stream_destroy(stream, log_)));
        return tag;
    }

    // Runs the source for `tag` on the server end.
    void start_source(const std::vector<uint8_t> &tag, bool transient = false, uint32_t menu_size = 1024,
                      uint32_t pending = 6) {
        // The fixture owns the request and destroys it in TearDown. One pointer holds it, so a
        // test starts the source once.
        request_ = sq_replicate_request_create(tag.data(), tag.size(), ALL_ONES, 0, 1, 1);
        sq_blob_tag_t blob;
        sq_blob_tag_init(&blob, tag.data(), tag.size());
        // The properties come from the real store and are looked up before the thread starts.
        // Overwriting the transient flag afterwards lets a test play a transient look-up on a
        // healthy store.
        ASSERT_TRUE(ok(sq_qnp_blob_properties_get(session_, log_, &blob, &properties_)));
        sq_blob_tag_finalise(&blob);
        properties_.transient = transient;
        // The explicit async policy matters: a deferred task would not run until wait_source,
        // while the test thread would already be blocked reading a request nobody had sent. The
        // sizes are captured by value because this function returns while the task runs.
        running_ = std::async(std::launch::async, [this, menu_size, pending] {
            sq_qnp4_replicate(session_, source_, 5, request_, menu_size, pending, &properties_, 1 << 20, observe_,
                              log_);
            // Ends the source's side so that the peer's reads never wait forever.
            (void)transact_end(source_);
        });
    }
    // get() leaves the future invalid, so this is called once for each start. It also orders the
    // source's writes to request_ before the test's checks.
    void wait_source() { running_.get(); }

    // The peer's answer to the tag request: `status` naming `tag`, carrying `carried`.
    void answer_tag(const std::vector<uint8_t> &tag, uint16_t status, errstack_t *carried = nullptr) {
        sq_qnp4_tag_request_t request;
        sq_qnp4_tag_request_init(&request, 0, nullptr, 0, 0);
        ASSERT_TRUE(ok(sq_qnp4_tag_request_read(peer_, SQ_QNP4_CHANNEL_TAG, &request)));
        // Kept in members because the request is cleared two lines on, and tests compare the
        // values after the source has finished.
        last_length_ = request.blob_length;
        last_increment_ = request.increment;
        sq_qnp4_tag_request_clear(&request);
        sq_blob_tag_t named;
        sq_blob_tag_init(&named, tag.data(), tag.size());
        sq_qnp4_tag_reply_t reply;
        sq_qnp4_tag_reply_init(&reply, &named, status, carried);
        ASSERT_TRUE(ok(sq_qnp4_tag_reply_write(&reply, peer_, SQ_QNP4_CHANNEL_TAG)));
        // Without the flush the reply could stay in the channel's buffer while the source waits
        // for it.
        ASSERT_TRUE(ok(transact_flush_channel(peer_, SQ_QNP4_CHANNEL_TAG)));
        sq_qnp4_tag_reply_clear(&reply);
        sq_blob_tag_finalise(&named);
    }
    // Reads one menu into `menu` (initialised by the caller).
    void read_menu(sq_qnp4_menu_request_t *menu) {
        uint32_t code = 0;
        uint32_t length = 0;
        // The header is consumed first, and its code and length tell the menu reader what follows
        // and how much of it to take.
        ASSERT_TRUE(ok(sq_qnp4_header_read(peer_, SQ_QNP4_CHANNEL_MENU, &code, &length)));
        ASSERT_TRUE(ok(sq_qnp4_menu_request_read(peer_, SQ_QNP4_CHANNEL_MENU, code, length, nullptr, menu)));
    }
    // Answers a menu with every entry matched, at `position`, naming `tag` when finished.
    void answer_menu(const sq_qnp4_menu_request_t &menu, uint32_t position, const std::vector<uint8_t> &tag) {
        sq_blob_tag_t named;
        sq_blob_tag_init(&named, tag.data(), tag.size());
        // The tag goes into the reply to a finish menu alone; for an earlier menu a null pointer
        // is passed and the tag argument has no effect.
        const bool finish = sq_qnp4_menu_request_is_finish(&menu);
        sq_qnp4_menu_reply_t reply;
        sq_qnp4_menu_reply_init(&reply, finish, position, static_cast<uint32_t>(menu.entries.size()),
                                finish ? &named : nullptr, nullptr);
        // Matched for each entry tells the source that the target needs no data, so a test can
        // complete a BLOB without serving any chunklets.
        for (auto &outcome : reply.outcomes)
            outcome = {SQ_QNP4_OUTCOME_MATCHED, 1};
        ASSERT_TRUE(ok(sq_qnp4_menu_reply_write(&reply, peer_, SQ_QNP4_CHANNEL_MENU, nullptr)));
        sq_qnp4_menu_reply_clear(&reply);
        sq_blob_tag_finalise(&named);
    }
    // Reads the source's cancel request and answers it; the reason's text.
    std::string answer_cancel() {
        std::string text;
        answer_cancel_into(&text);
        return text;
    }
    // The body is separate from answer_cancel because ASSERT macros return without a value and so
    // need a void function. If one fails, the caller gets an empty string or what was stored so
    // far.
    void answer_cancel_into(std::string *text) {
        uint32_t code = 0;
        uint32_t length = 0;
        // Menus sent before the failure are passed over.
        do {
            ASSERT_TRUE(ok(sq_qnp4_header_read(peer_, SQ_QNP4_CHANNEL_MENU, &code, &length)));
            if (code != SQ_QNP4_CANCEL_REQUEST) {
                // The payload has to be consumed too, or the next header read would start in the
                // middle of this menu.
                ASSERT_TRUE(ok(sq_qnp4_skip(peer_, SQ_QNP4_CHANNEL_MENU, length)));
            }
        } while (code != SQ_QNP4_CANCEL_REQUEST);
        errstack_t *reason = nullptr;
        ASSERT_TRUE(ok(sq_qnp4_cancel_request_read(peer_, SQ_QNP4_CHANNEL_MENU, length, &reason)));
        if (reason != nullptr) {
            *text = es_text(reason, ES_STYLE_ONE_LINE);
            // The text was copied into the string above, so the error can go. A cancel without a
            // reason leaves the string empty.
            es_destroy(reason);
        }
        ASSERT_TRUE(ok(sq_qnp4_cancel_reply_write(peer_, SQ_QNP4_CHANNEL_MENU)));
    }
    // Values come back as text, so tests compare with "1000" or "Yes" and not with numbers.
    std::string observed(const char *name) {
        tl_observe_value_t value{};
        tl_observe_get_value(observe_, name, 0, &value);
        return value.value;
    }
    // The lengths are compared first, so that the byte comparison over tag.size() does not run
    // past a shorter target tag.
    bool tag_is(const std::vector<uint8_t> &tag) {
        return sq_blob_tag_get_length(&request_->target) == tag.size() &&
               sq_blob_tag_bytes_equal(sq_blob_tag_get_data(&request_->target), tag.data(), tag.size());
    }
    int64_t statistic(int32_t id) {
        return sq_statistics_get(sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session_)), id);
    }
    // The null check must be an ASSERT, since the lines below take the error's text and code. The
    // full text is printed with each mismatch.
    void expect_error(int32_t code, const std::string &text) {
        ASSERT_NE(request_->error, nullptr);
        const std::string all = es_text(request_->error, ES_STYLE_ONE_LINE);
        EXPECT_EQ(es_get_code(request_->error), code) << all;
        EXPECT_NE(all.find(text), std::string::npos) << all;
    }

    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
    tl_test::ConnectionPair pair_;
    transact_t *peer_ = nullptr;
    transact_t *source_ = nullptr;
    tl_observe_t *observe_ = nullptr;
    sq_replicate_request *request_ = nullptr;
    // A member and not a local of start_source, because the running source holds a pointer to it
    // after that function has returned.
    sq_qnp_blob_properties_t properties_{};
    std::future<void> running_;
    uint64_t last_length_ = 0;
    uint32_t last_increment_ = 0;
};

TEST_F(Qnp4ReplicateTest, HeldWithIncrementSettlesByTagAndCountsTheLength) {
    const std::vector<uint8_t> tag = store(1000);
    // Read before the source starts, so that the later check measures this replication's growth
    // and not the counter's absolute value.
    const int64_t sent = statistic(SQ_STAT_REPLICATE_BLOB_DATA_SENT_SIZE);
    start_source(tag);
    answer_tag(tag, SQ_QNP4_TAG_HELD_INCREMENTED);
    wait_source();
    EXPECT_EQ(last_length_, 1000u);
    EXPECT_EQ(last_increment_, 1u);
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_SETTLED_BY_TAG);
    EXPECT_EQ(request_->error, nullptr);
    EXPECT_TRUE(tag_is(tag));
    EXPECT_EQ(observed("Input bytes"), "1000");
    EXPECT_EQ(observed("Operation stats are valid"), "Yes");
    // The counter grows by the BLOB's whole length, 1000, although it was settled by its tag and
    // no menu was sent.
    EXPECT_EQ(statistic(SQ_STAT_REPLICATE_BLOB_DATA_SENT_SIZE), sent + 1000);
    EXPECT_EQ(transact_get_available(peer_, SQ_QNP4_CHANNEL_MENU), 0u);
}

// A corrupt copy does not settle the BLOB, so the source goes on as it would for an absent one. At
// 1024 entries a menu, 20000 bytes fit in one, which is therefore both first and finish.
TEST_F(Qnp4ReplicateTest, CorruptCopyOnTheTargetStillGetsTheMenus) {
    const std::vector<uint8_t> tag = store(20000);
    start_source(tag);
    answer_tag(tag, SQ_QNP4_TAG_CORRUPT);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
    read_menu(&menu);
    EXPECT_TRUE(sq_qnp4_menu_request_is_first(&menu));
    EXPECT_TRUE(sq_qnp4_menu_request_is_finish(&menu));
    EXPECT_EQ(menu.blob_length, 20000u);
    EXPECT_FALSE(menu.entries.empty());
    answer_menu(menu, 0, tag);
    sq_qnp4_menu_request_clear(&menu);
    wait_source();
    EXPECT_EQ(request_->error, nullptr);
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_SENT);
    EXPECT_TRUE(tag_is(tag));
}

TEST_F(Qnp4ReplicateTest, TagReplyNamingAnotherTagFailsBeforeAnyMenu) {
    const std::vector<uint8_t> tag = store(1000);
    std::vector<uint8_t> other = tag;
    // Flipping the bits of one byte keeps the length, so the reply is well formed and differs in
    // the tag's content alone.
    other[0] ^= 0xFF;
    start_source(tag);
    answer_tag(other, SQ_QNP4_TAG_HELD);
    wait_source();
    expect_error(SQ_ERROR_PROTOCOL, "Unexpected BLOB tag.");
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_FAILED_BEFORE_MENUS);
}

TEST_F(Qnp4ReplicateTest, TagStatusOutsideTheTableIsAProtocolError) {
    const std::vector<uint8_t> tag = store(1000);
    start_source(tag);
    // The reply names the right tag, which leaves the status 9 as the one thing to object to.
    answer_tag(tag, 9);
    wait_source();
    expect_error(SQ_ERROR_PROTOCOL, "Invalid replicate tag result.");
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_FAILED_BEFORE_MENUS);
}

TEST_F(Qnp4ReplicateTest, CorruptFailureOfATransientLookUpIsUnavailable) {
    const std::vector<uint8_t> tag = store(1000);
    start_source(tag, true);
    // The target reports corruption, but the source's look-up was marked transient, so the code
    // that reaches the request is UNAVAILABLE instead of CORRUPT.
    answer_tag(tag, SQ_QNP4_TAG_ERROR, es_create(SQ_ERROR_CORRUPT, "BLOB or chunklet data is missing or corrupt."));
    wait_source();
    expect_error(SQ_ERROR_UNAVAILABLE, "Transient Strathom issues prevented replicating BLOB");
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_FAILED_BEFORE_MENUS);
}

TEST_F(Qnp4ReplicateTest, ReplyAtAnotherPositionFailsToVerifyTheOffset) {
    const std::vector<uint8_t> tag = store(20000);
    start_source(tag);
    answer_tag(tag, SQ_QNP4_TAG_ABSENT);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
    read_menu(&menu);
    // The menu starts at position 0 and the reply claims 7, while its tag and outcomes are right.
    // Menus had already gone out, hence FAILED_SENDING below and not FAILED_BEFORE_MENUS.
    answer_menu(menu, 7, tag);
    sq_qnp4_menu_request_clear(&menu);
    wait_source();
    expect_error(SQ_ERROR_SESSION, "Failed to verify offset.");
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_FAILED_SENDING);
}

TEST_F(Qnp4ReplicateTest, ChunkletRequestForAChunkletNotOfferedIsRefusedAndCancels) {
    const std::vector<uint8_t> tag = store(20000);
    start_source(tag, false, 2, 2);  // the finish menu waits for replies
    answer_tag(tag, SQ_QNP4_TAG_ABSENT);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
    read_menu(&menu);
    // Asks for a chunklet of another hash, pointing at the first entry's cluster.
    std::vector<sq_parsed_chunklet> entries{menu.entries.front()};
    // The accessor returns a const pointer, hence the cast. The entry changed is the copy in the
    // local vector; its other fields still match what was offered.
    uint8_t *hash = const_cast<uint8_t *>(sq_chunklet_hash_bytes(&entries[0].hash));
    hash[0] ^= 0xFF;
    std::vector<sq_qnp4_outcome_t> outcomes{{SQ_QNP4_OUTCOME_NEEDED, 0}};
    uint32_t count = 0;
    ASSERT_TRUE(ok(sq_qnp4_chunklet_request_write(peer_, SQ_QNP4_CHANNEL_CHUNKLET, 5, false, false, nullptr, entries,
                                                  outcomes, 0, nullptr, &count)));
    sq_qnp4_menu_request_clear(&menu);
    // No data crosses: the source cancels with the reason.
    EXPECT_NE(answer_cancel().find("was not offered"), std::string::npos);
    wait_source();
    // No chunklet reply arrived, not even one carrying an error: the refusal travels as the cancel
    // on the menu channel.
    EXPECT_EQ(transact_get_available(peer_, SQ_QNP4_CHANNEL_CHUNKLET), 0u);
    expect_error(SQ_ERROR_PROTOCOL, "was not offered");
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_FAILED_SENDING);
}

// A target that ended its side of the chunklet channel gets the replies of its last
// request, then the channel ended from the source's side as well, and the BLOB still
// completes.
TEST_F(Qnp4ReplicateTest, ChunkletChannelEndedByTheTargetIsEndedAfterTheLastReplies) {
    const std::vector<uint8_t> tag = store(20000);
    start_source(tag);
    answer_tag(tag, SQ_QNP4_TAG_ABSENT);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
    read_menu(&menu);
    // The rest relies on a single menu: it lists the whole BLOB, so one request can ask for
    // everything before the channel is ended.
    ASSERT_TRUE(sq_qnp4_menu_request_is_finish(&menu));
    // The request and the channel's end travel in one parcel: the request is made on a
    // scratch connection and its bytes written here unflushed.
    std::vector<sq_qnp4_outcome_t> outcomes(menu.entries.size(), {SQ_QNP4_OUTCOME_NEEDED, 0});
    // Set by the request writer and used below as the number of replies to read.
    uint32_t count = 0;
    tl_test::ConnectionPair scratch;
    scratch.open();
    transact_t *writer = transact_create(scratch.client);
    transact_t *reader = transact_create(scratch.server);
    ASSERT_TRUE(ok(sq_qnp4_chunklet_request_write(writer, SQ_QNP4_CHANNEL_CHUNKLET, 5, false, false, nullptr,
                                                  menu.entries, outcomes, 0, nullptr, &count)));
    ASSERT_TRUE(ok(transact_end(writer)));
    // Waiting for the writer's end makes sure the whole request has arrived, so the available
    // count taken next is its full size.
    ASSERT_TRUE(ok(transact_wait_end(reader)));
    std::vector<uint8_t> bytes(transact_get_available(reader, SQ_QNP4_CHANNEL_CHUNKLET));
    ASSERT_EQ(transact_read_available(reader, SQ_QNP4_CHANNEL_CHUNKLET, bytes.data(), bytes.size()), bytes.size());
    transact_destroy(writer);
    transact_destroy(reader);
    scratch.close();
    // Left unflushed on purpose, so that the request leaves together with the channel's end that
    // follows.
    tr_write(peer_, SQ_QNP4_CHANNEL_CHUNKLET, bytes.data(), bytes.size());
    ASSERT_TRUE(ok(transact_end_channel(peer_, SQ_QNP4_CHANNEL_CHUNKLET)));
    // No chunklet can be longer than the 20000-byte BLOB, so 1 MiB is ample for each reply's data.
    std::vector<uint8_t> buffer(1 << 20);
    for (uint32_t i = 0; i < count; ++i) {
        sq_qnp4_chunklet_reply_t reply;
        sq_qnp4_chunklet_reply_init(&reply);
        ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_read(peer_, SQ_QNP4_CHANNEL_CHUNKLET, buffer.data(), buffer.size(),
                                                   nullptr, nullptr, &reply)));
        EXPECT_EQ(reply.error, nullptr);
        sq_qnp4_chunklet_reply_clear(&reply);
    }
    // The source waits for the menu reply now: a channel it did not end stays open
    // (bounded only so that such a fault fails rather than hangs).
    for (int i = 0; i < 300 && !transact_channel_ended(peer_, SQ_QNP4_CHANNEL_CHUNKLET); ++i) {
        // The flag is not examined; the wait is there to take in input, and the loop condition
        // looks at the channel itself.
        bool ready = false;
        ASSERT_TRUE(ok(transact_wait_input(peer_, 100000, &ready)));
    }
    EXPECT_TRUE(transact_channel_ended(peer_, SQ_QNP4_CHANNEL_CHUNKLET));
    EXPECT_EQ(transact_get_available(peer_, SQ_QNP4_CHANNEL_CHUNKLET), 0u);
    // Answered only after the channel checks. An earlier answer would let the source finish and
    // end its whole side, and the channel would then look ended whether or not the source had
    // closed it for the target's sake.
    answer_menu(menu, 0, tag);
    sq_qnp4_menu_request_clear(&menu);
    wait_source();
    EXPECT_EQ(request_->error, nullptr);
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_SENT);
}

// Repeats the whole set-up with sequence tags, by which the source cannot ask the target whether
// it holds the BLOB.
class Qnp4ReplicateSequenceTagTest : public Qnp4ReplicateTest {
protected:
    int64_t tag_algorithm() const override { return SQ_TAG_ALGORITHM_SEQUENCE; }
};

TEST_F(Qnp4ReplicateSequenceTagTest, SendsNoTagRequestAndTakesTheTargetsTag) {
    const std::vector<uint8_t> tag = store(20000);
    // Same length as the local tag but other bytes, so the final check can tell the target's tag
    // from the source's own.
    std::vector<uint8_t> theirs(tag.size(), 0x42);
    start_source(tag);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
    read_menu(&menu);
    // The first menu is already here and nothing came on the tag channel before it. The same check
    // after the source has ended covers a late request.
    EXPECT_EQ(transact_get_available(peer_, SQ_QNP4_CHANNEL_TAG), 0u);
    answer_menu(menu, 0, theirs);
    sq_qnp4_menu_request_clear(&menu);
    wait_source();
    EXPECT_EQ(request_->error, nullptr);
    EXPECT_EQ(request_->outcome, SQ_REPLICATE_SENT);
    EXPECT_TRUE(tag_is(theirs));
    EXPECT_EQ(transact_get_available(peer_, SQ_QNP4_CHANNEL_TAG), 0u);
}

}  // namespace

}  // namespace sq_qnp4_replicate_test
