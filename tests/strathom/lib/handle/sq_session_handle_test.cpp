// Session handles: local sessions over a local transaction on a store opened through
// a local engine handle (operations, statistics, BLOB look-up, finishing after an
// error, the kind checks), and remote sessions over a client connection to the
// stand-in storage server with a real store behind it (TransactionStart and
// TransactionFinish, the state rules, finishing after an error with and without a
// lost connection).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/diagnost.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "blob/sq_blob_lock.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_features.h"
#include "engine/sq_statistics.h"
#include "engine/sq_transaction.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "support/assert_capture.h"
#include "support/dispatch_server.h"
#include "support/session_support.h"
#include "support/store_fixture.h"
#include "text/rope.h"
#include "threads/tl_thread.h"
#include "../engine/trans_test_support.h"

namespace sq_session_handle_test {

namespace {

using tl_test::assertion_of;
using tl_test::expect_error;
using tl_test::ok;

// ---- Local sessions -------------------------------------------------------------------

using LocalSessionTest = tl_test::LocalSessionStoreTest;

// The store reached through the session serves as the yardstick: the transaction, settings, tag
// width and retrieve queue must be the very ones that store reports, while the log must come from
// the handle.
TEST_F(LocalSessionTest, OwnsATransactionOnTheHandlesStrathom) {
    EXPECT_EQ(sq_session_handle_get_type(session_), SQ_SESSION_HANDLE_TYPE_LOCAL);
    EXPECT_EQ(sq_session_handle_get_handle(session_), handle_);
    sq_transaction *transaction = sq_session_handle_get_transaction(session_);
    ASSERT_NE(transaction, nullptr);
    sq_strathom *strathom = sq_session_handle_get_host_strathom(session_);
    EXPECT_EQ(sq_transaction_get_strathom(transaction), strathom);
    EXPECT_EQ(sq_session_handle_get_settings(session_), sq_strathom_get_settings(strathom));
    EXPECT_EQ(sq_session_handle_get_tag_length(session_), sq_strathom_get_tag_width(strathom));
    EXPECT_EQ(sq_session_handle_get_log(session_), sq_handle_get_log(handle_));
    EXPECT_EQ(sq_session_handle_get_retrieve_queue(session_), sq_strathom_get_retrieve_queue(strathom));
    // Local sessions send nothing at start and finish.
    EXPECT_TRUE(ok(sq_session_handle_transaction_start(session_)));
    // Start and finish both succeed on a local session, so callers can run the same sequence
    // without asking for the session's type.
    EXPECT_TRUE(ok(sq_session_handle_transaction_finish(session_)));
}

// Follows one session through start, a refused second start, finish and a new start, then destroys
// it while that last operation is still running.
TEST_F(LocalSessionTest, OneOperationAtATime) {
    ASSERT_TRUE(ok(sq_session_handle_start_operation(session_, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                     SQ_ACCESS_WAIT)));
    EXPECT_TRUE(sq_session_handle_in_operation(session_));
    // The second start comes back as an error and not as an assertion, and the first operation
    // stays open, which is why a single finish is enough to leave the operation below.
    expect_error(sq_session_handle_start_operation(session_, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                   SQ_ACCESS_WAIT),
                 SQ_ERROR_SESSION, {"Already in operation."});
    sq_session_handle_finish_operation(session_);
    EXPECT_FALSE(sq_session_handle_in_operation(session_));
    // A session destroyed in operation still finishes its transaction.
    ASSERT_TRUE(ok(sq_session_handle_start_operation(session_, log_, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_NONE,
                                                     SQ_ACCESS_WAIT)));
    EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
    // Clears the dangling pointer before the create call below fills the same field with a new
    // session.
    session_ = nullptr;
    // Another session can take the exclusive lock afterwards.
    ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
    // Exclusive access conflicts with the shared write that the destroyed session had started, so
    // success here shows that destroying it gave its lock back.
    EXPECT_TRUE(ok(sq_session_handle_start_operation(session_, log_, SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_NONE,
                                                     SQ_ACCESS_WAIT)));
    sq_session_handle_finish_operation(session_);
}

TEST_F(LocalSessionTest, StatisticsAndObserve) {
    sq_statistics_t *statistics = sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session_));
    // Read first so that the check works on the difference, whatever the counter held before:
    // adding 3 and then -1 must leave it at before + 2.
    const int64_t before = sq_statistics_get(statistics, 24);
    sq_session_handle_add_statistic(session_, log_, 24, 3);
    sq_session_handle_add_statistic(session_, log_, 24, -1);
    EXPECT_EQ(sq_statistics_get(statistics, 24), before + 2);

    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    // The session keeps no observer that the test could ask for; the pointer is looked up in the
    // transaction, where setting it on the session must have put it.
    sq_session_handle_set_observe(session_, observe);
    EXPECT_EQ(sq_transaction_get_observe(sq_session_handle_get_transaction(session_)), observe);
    // Detached before it is destroyed, so that the transaction is not left pointing at a freed
    // observer.
    sq_session_handle_set_observe(session_, nullptr);
    tl_observe_destroy(observe);
}

// Looks up a tag the store does not hold and checks both the error and what happens to the two
// output arguments, which are treated differently: the BLOB pointer is set to null, the store
// pointer is left as it was.
TEST_F(LocalSessionTest, AbsentTagIsCodeFiveAndNoStrathom) {
    // The first two bytes make the tag recognisable and the rest are zero. The array has 32 bytes,
    // so the session's tag length must not exceed that.
    const uint8_t bytes[32] = {0xAB, 0xCD};
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes, sq_session_handle_get_tag_length(session_));
    // A non-null marker that is never dereferenced; with a null start value the check for null
    // below would prove nothing.
    sq_blob_t *blob = reinterpret_cast<sq_blob_t *>(0x1);
    auto *untouched = reinterpret_cast<sq_strathom *>(0x2);
    sq_strathom *strathom = untouched;
    errstack_t *error = sq_session_handle_find_blob(session_, tag, SQ_BLOB_LOCK_READ, log_, &blob, &strathom);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    const std::string text = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_NE(text.find("is not in the strathom."), std::string::npos) << text;
    // A tag of 32 bytes takes 64 hex digits and a terminator, 65 characters, which fits in 80.
    char hex[80] = "";
    sq_blob_tag_to_hex(tag, hex);
    EXPECT_NE(text.find(hex), std::string::npos) << text;
    es_destroy(error);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(strathom, untouched);
    sq_blob_tag_destroy(tag);
}

// Sends a corruption error, a cancellation and a null error through the same session, each of
// which must return success: the result tells whether finishing worked, not whether an error was
// passed in.
TEST_F(LocalSessionTest, FinishAfterErrorWritesAndCountsTheError) {
    rope_t *said = rope_create("");
    o_stream_t *stream = o_stream_create();
    // Whatever is written to the stream collects in the rope, so the searches below run over the
    // combined output of the calls.
    os_att_rope(stream, said);
    dg_tuple_t *counters = dg_create();
    // The test keeps no pointer to the error it creates here, so disposing of it is left to the
    // call.
    EXPECT_TRUE(ok(sq_session_handle_finish_after_error(session_, es_create(SQ_ERROR_CORRUPT, "Bad data."), stream,
                                                        counters)));
    EXPECT_TRUE(ok(sq_session_handle_finish_after_error(session_, es_create(SQ_ERROR_CANCELLED, "Stopped."), stream,
                                                        counters)));
    EXPECT_TRUE(ok(sq_session_handle_finish_after_error(session_, nullptr, stream, counters)));
    const std::string text = rope_get_string(said);
    EXPECT_NE(text.find("E: "), std::string::npos) << text;
    EXPECT_NE(text.find("Bad data."), std::string::npos) << text;
    EXPECT_NE(text.find("S: "), std::string::npos) << text;
    dg_destroy(counters);
    // The stream goes before the rope, because it is still attached to it.
    o_stream_destroy(stream);
    rope_destroy(said);
}

// Calls that make sense for a remote session must stop with an assertion on a local one. To cover
// another call, add a row with its expected message.
TEST_F(LocalSessionTest, RemoteOnlyOperationsAssert) {
    struct Case {
        const char *message;
        // The lambdas in the table capture nothing, so they convert to plain function pointers and
        // take the session as an argument.
        void (*call)(sq_session_handle *);
    };
    static const Case cases[] = {
        {"Cannot check supported features on a local session handle",
         [](sq_session_handle *s) { (void)sq_session_handle_has_server_feature(s, 1); }},
        {"Not a remote session handle!", [](sq_session_handle *s) { (void)sq_session_handle_get_client(s); }},
        {"Not a remote session handle!",
         [](sq_session_handle *s) { (void)sq_session_handle_get_differencing_protocol(s); }},
        {"Not a remote session handle!", [](sq_session_handle *s) { (void)sq_session_handle_get_compression(s); }},
    };
    for (const Case &c : cases) {
        sq_session_handle *session = session_;
        EXPECT_NE(assertion_of([&] { c.call(session); }).find(c.message), std::string::npos) << c.message;
    }
}

// Damages the two magic numbers one after the other, which also fixes the order in which they are
// checked.
TEST_F(LocalSessionTest, BrokenSessionAsserts) {
    // Works on a plain member-by-member copy, so the fixture's own session stays intact for
    // tear-down. The copy shares its pointers and must not be destroyed.
    sq_session_handle copy = *session_;
    copy.magic2 = 0;
    EXPECT_NE(assertion_of([&] { sq_session_handle_check(&copy); }).find("Corrupt Magic 2"), std::string::npos);
    // magic2 is still zero here, so a report about Magic 1 shows that the first number is tested
    // before the second.
    copy.magic = 0;
    EXPECT_NE(assertion_of([&] { sq_session_handle_check(&copy); }).find("Corrupt Magic 1"), std::string::npos);
    EXPECT_NE(assertion_of([] { sq_session_handle_check(nullptr); }).find("NULL session handle"), std::string::npos);
}

TEST_F(LocalSessionTest, HandleWithoutAnOpenStoreCannotMakeSessions) {
    sq_handle *other = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "test", nullptr);
    sq_connect_info_t *info = sq_connect_info_create();
    info->type = SQ_HANDLE_LOCAL;
    rope_set_string(info->root_directory, "/nowhere/");
    // Connecting a local handle succeeds even with this directory, since the store is not opened
    // at this point; the failure is expected later, when a session is made.
    ASSERT_TRUE(ok(sq_handle_connect(other, info)));
    sq_connect_info_destroy(info);
    // Not open: no Strathom to make a transaction on.
    sq_session_handle *session = nullptr;
    EXPECT_NE(assertion_of([&] { (void)sq_session_handle_create(other, log_, &session); })
                  .find("Strathom is not open."),
              std::string::npos);
    // The assertion must come before the output pointer is written, so the caller is not left with
    // a half-made session.
    EXPECT_EQ(session, nullptr);
    sq_handle_destroy(other);
}

// ---- Remote sessions ------------------------------------------------------------------

class RemoteSessionTest : public tl_test::TransPairTest {
protected:
    // Brings up the server side first and the client side after it. The handle is created but not
    // connected, which lets a test change info_ before it calls connect_session.
    void SetUp() override {
        TransPairTest::SetUp();
        root_ = dir_ + "/store/";
        tl_test::start_store_engine(root_, log_);
        // The name "a" ties the parts together: the connect information asks for it, and
        // references() and store_open() look it up in the same configuration.
        load_config(tl_test::config_text(tl_test::virtual_server("a", "SQRootDir " + root_ + "\n")));
        storage_ = std::make_unique<tl_test::DispatchServer>(config_, log_);
        storage_->start();
        ASSERT_TRUE(ok(sq_credential_create("", "", &credential_)));
        // The port is read from the server after start().
        info_ = tl_test::loopback_info(storage_->port(), "a", credential_);
        handle_ = sq_handle_create(SQ_HANDLE_REMOTE, nullptr, "test", nullptr);
    }
    // Takes things down from the client towards the server: session, connection, handle, then the
    // server, and the store engine after the server that uses it.
    void TearDown() override {
        // Null when the test never connected or has already destroyed its session.
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        sq_client_t *client = sq_handle_get_client(handle_);
        // An error from the abort is just freed and does not fail the test, as the connection is
        // being thrown away anyway.
        if (sq_client_is_connected(client))
            if (errstack_t *error = sq_client_abort(client))
                es_destroy(error);
        sq_handle_destroy(handle_);
        storage_.reset();
        sq_connect_info_destroy(info_);
        sq_credential_destroy(credential_);
        tl_test::stop_store_engine();
        TransPairTest::TearDown();
    }
    // A failed ASSERT in a helper returns from the helper alone, so after a failed connect the
    // calling test carries on with session_ still null.
    void connect_session() {
        ASSERT_TRUE(ok(sq_handle_connect(handle_, info_)));
        ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
    }
    // Reads the count straight from the server's state in this process, so the tests see what the
    // server holds and not what the client believes.
    uint64_t references() {
        return sq_server_access_store_references(storage_->state()->access, sq_config_find_by_id(config_, "a"));
    }
    bool store_open() {
        return sq_server_access_is_store_open(storage_->state()->access, sq_config_find_by_id(config_, "a"));
    }
    // Waits (up to thirty seconds) until the server served every connection (its
    // sessions dropped).
    void wait_connections(int count) {
        // 30000 rounds of at least 1 ms each give the thirty seconds; the loop ends early once the
        // count is reached.
        for (int i = 0; i < 30000 && storage_->connections.load() < count; ++i)
            ms_sleep_ms(1);
        EXPECT_GE(storage_->connections.load(), count) << "the server had not served every connection after 30 s";
    }

    std::string root_;
    std::unique_ptr<tl_test::DispatchServer> storage_;
    sq_credential_t *credential_ = nullptr;
    sq_connect_info_t *info_ = nullptr;
    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
};

TEST_F(RemoteSessionTest, TakesTheClientAndWhatWasAgreed) {
    // With info_ unchanged the two sides settle on SQ_QNP_4; the next test lowers the client's
    // offer to compare.
    connect_session();
    EXPECT_EQ(sq_session_handle_get_type(session_), SQ_SESSION_HANDLE_REMOTE);
    EXPECT_EQ(sq_session_handle_get_client(session_), sq_handle_get_client(handle_));
    EXPECT_EQ(sq_session_handle_get_differencing_protocol(session_), SQ_QNP_4);
    EXPECT_EQ(sq_session_handle_get_compression(session_), sq_client_get_compression(sq_handle_get_client(handle_)));
    EXPECT_TRUE(sq_session_handle_has_server_feature(session_, SQ_SERVER_FEATURES_QNP4));
    // The counterpart of the local checks: a remote session has no transaction of its own to hand
    // out, and starting an operation on it asserts instead of returning an error.
    EXPECT_NE(assertion_of([&] { (void)sq_session_handle_get_transaction(session_); })
                  .find("Not a local session handle!"),
              std::string::npos);
    EXPECT_NE(assertion_of([&] {
                  (void)sq_session_handle_start_operation(session_, log_, 0, 0, 0);
              }).find("Cannot start operation on remote session handle!"),
              std::string::npos);
}

TEST_F(RemoteSessionTest, AgreedVersionZeroStaysZero) {
    // Must be set before connect_session, since the version is agreed while connecting.
    info_->differencing = SQ_QNP_NONE;
    connect_session();
    EXPECT_EQ(sq_session_handle_get_differencing_protocol(session_), SQ_QNP_NONE);
}

// Follows the server's reference count through two rounds: 1 after the first start, still 1 after
// the refused one, 0 after finish, then 1 and 0 again.
TEST_F(RemoteSessionTest, StartWithoutOpenOpensTheStoreAndFinishReleasesIt) {
    connect_session();
    // Connecting and creating a session do not open the store; the start does.
    EXPECT_FALSE(store_open());
    ASSERT_TRUE(ok(sq_session_handle_transaction_start(session_)));
    EXPECT_TRUE(store_open());
    EXPECT_EQ(references(), 1u);
    // A second start is refused by the state rules; the session stays.
    expect_error(sq_session_handle_transaction_start(session_), SQ_ERROR_SESSION,
                 {"Invalid transaction order, \"TransactionStart\" cannot be called in this sequence."});
    EXPECT_EQ(references(), 1u);
    ASSERT_TRUE(ok(sq_session_handle_transaction_finish(session_)));
    EXPECT_EQ(references(), 0u);
    // And again: the connection is usable for the next session.
    ASSERT_TRUE(ok(sq_session_handle_transaction_start(session_)));
    EXPECT_EQ(references(), 1u);
    // With no error, stream or counters this acts as a plain finish and must release the reference
    // as well.
    EXPECT_TRUE(ok(sq_session_handle_finish_after_error(session_, nullptr, nullptr, nullptr)));
    EXPECT_EQ(references(), 0u);
}

TEST_F(RemoteSessionTest, FinishWithoutSessionIsRefused) {
    connect_session();
    // One error has to carry both texts, the reason for the refusal and the statement that
    // finishing failed.
    expect_error(sq_session_handle_transaction_finish(session_), SQ_ERROR_SESSION,
                 {"Invalid transaction order, \"TransactionFinish\" cannot be called in this sequence.",
                  "Unable to finish the current transaction."});
}

// The error's code decides whether a finish is sent: after SQ_ERROR_NETWORK the server keeps its
// reference, after SQ_ERROR_CORRUPT it lets go.
TEST_F(RemoteSessionTest, NoFinishAfterALostConnection) {
    connect_session();
    ASSERT_TRUE(ok(sq_session_handle_transaction_start(session_)));
    rope_t *said = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, said);
    // The connection is still up: had a finish been sent, the reference would go.
    errstack_t *lost = es_create(SQ_ERROR_NETWORK, "Network connection lost.");
    EXPECT_TRUE(ok(sq_session_handle_finish_after_error(session_, lost, stream, nullptr)));
    EXPECT_EQ(references(), 1u);
    // Leaving out the finish does not leave out the report, which is still written to the stream.
    EXPECT_NE(std::string(rope_get_string(said)).find("S: "), std::string::npos);
    // Any other error still ends the server's session.
    EXPECT_TRUE(ok(sq_session_handle_finish_after_error(session_, es_create(SQ_ERROR_CORRUPT, "Bad."), stream,
                                                        nullptr)));
    EXPECT_EQ(references(), 0u);
    o_stream_destroy(stream);
    rope_destroy(said);
}

TEST_F(RemoteSessionTest, ConnectionEndingInASessionGivesTheReferenceBack) {
    connect_session();
    ASSERT_TRUE(ok(sq_session_handle_transaction_start(session_)));
    EXPECT_EQ(references(), 1u);
    // No finish is sent before this, so giving the reference back is left to the server once the
    // connection ends.
    ASSERT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
    // Keeps TearDown from destroying the session a second time.
    session_ = nullptr;
    ASSERT_TRUE(ok(sq_handle_disconnect_without_end(handle_)));
    // The server notices the end of the connection in its own time, so reading the count without
    // waiting could still find 1.
    wait_connections(1);
    EXPECT_EQ(references(), 0u);
}

}  // namespace

}  // namespace sq_session_handle_test
