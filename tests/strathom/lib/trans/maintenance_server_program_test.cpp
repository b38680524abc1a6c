// The maintenance rows of the storage_server program end to end, as a child process on
// loopback: a BLOB stored over QNP4 is listed, queried, flushed, compacted around and
// finally deleted through the remote operation handles of a session; a liberate start
// is refused with code 7 and the connection stays usable; a delete whose tag is one
// byte short ends the connection and the BLOB is still there.
#include <gtest/gtest.h>

#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_statistics.h"
#include "engine/sq_trans_ping.h"
#include "blob/sq_delete.h"
#include "engine/sq_blob_tag.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_delete.h"
#include "handle/sq_handle_liberate.h"
#include "handle/sq_handle_query.h"
#include "handle/sq_handle_query_iterator.h"
#include "handle/sq_session_flush.h"
#include "handle/sq_session_handle.h"
#include "maintenance/sq_flush.h"
#include "support/storage_server_child.h"
#include "text/rope.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_compact.h"
#include "trans/sq_trans_transaction.h"
#include "../engine/trans_test_support.h"

namespace maintenance_server_program_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Runs one storage_server child per test and holds at most one connection to it, exposed as a
// remote session so that the handle functions can be called on it. connect() and disconnect() may
// be repeated within a test, which is how a test gets a new connection after the server has ended
// the old one.
class MaintenanceServerProgramTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        // A skip leaves SetUp here, but TearDown still runs, with the credential and the client
        // both still null.
        if (!children_.available())
            GTEST_SKIP() << "storage_server is not built: " << children_.program();
        tl_thread_initialise();
        ASSERT_TRUE(ok(sq_credential_create("", "", &none_)));
        instance_ = children_.start(tl_test::write_storage_server_config(path("srv"), "None"), true);
        // Port 0 means the child did not come up, so there is nothing to connect to.
        ASSERT_NE(instance_.port, 0);
    }
    void TearDown() override {
        // The client goes first, while the child is still running and before the credential it
        // connected with is destroyed.
        if (client_ != nullptr)
            disconnect();
        if (none_ != nullptr)
            sq_credential_destroy(none_);
        children_.stop_all();
        TransPairTest::TearDown();
    }
    // A connection with the store open and a session started, as a remote session.
    void connect() {
        // An ASSERT in this helper returns only from the helper, so callers check
        // HasFatalFailure() before they use the session.
        client_ = sq_client_create();
        ASSERT_TRUE(ok(sq_client_connect(client_, "127.0.0.1", instance_.port, "a", none_, SQ_QNP_4, 10000, false,
                                         false, log_, nullptr)));
        ASSERT_TRUE(ok(sq_client_open(client_, SQ_OPEN_RECOVER_BACKGROUND)));
        ASSERT_TRUE(ok(sq_trans_transaction_start_client(sq_client_get_transaction(client_))));
        // The handle and session are filled in by hand around the connected client. The REMOTE
        // types select the branches that talk to the server, and session_ points at handle_, so
        // both have to live as long as the fixture uses them.
        handle_ = sq_handle{};
        handle_.magic = SQ_HANDLE_MAGIC1;
        handle_.magic2 = SQ_HANDLE_MAGIC2;
        handle_.type = SQ_HANDLE_REMOTE;
        handle_.client = client_;
        session_ = sq_session_handle{};
        session_.magic = SQ_SESSION_HANDLE_MAGIC1;
        session_.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        session_.type = SQ_SESSION_HANDLE_REMOTE;
        session_.handle = &handle_;
        session_.client = client_;
    }
    void disconnect() {
        // The abort's error is freed unchecked, because the server may already have ended the
        // connection, as it does after the malformed delete.
        if (sq_client_is_connected(client_))
            if (errstack_t *dropped = sq_client_abort(client_))
                es_destroy(dropped);
        sq_client_destroy(client_);
        client_ = nullptr;
    }
    // Collects the tags of the BLOBs the server lists, in the order they arrive. A failed step
    // ends the loop too, so the caller then gets the tags read so far.
    std::vector<std::string> list() {
        sq_handle_query_iterator *iterator = nullptr;
        EXPECT_TRUE(ok(sq_handle_query_iterator_create(&session_, log_, &iterator)));
        std::vector<std::string> tags;
        rope_t *tag = rope_create("");
        for (;;) {
            uint32_t references = 0, flags = 0, summary[3];
            uint64_t length = 0, extra = 0;
            errstack_t *error =
                sq_handle_query_iterator_next(iterator, log_, tag, &references, &length, &flags, summary, &extra);
            // The end of the list is not an error: it shows as an empty tag together with zero
            // references.
            if (!ok(error) || (rope_get_length(tag) == 0 && references == 0))
                break;
            // The rope is reused for each row, so its bytes are copied out, with an explicit
            // length because a tag is binary and may contain zero bytes.
            tags.emplace_back(reinterpret_cast<const char *>(rope_get_data(tag)), rope_get_length(tag));
        }
        rope_destroy(tag);
        sq_handle_query_iterator_destroy(iterator);
        return tags;
    }

    tl_test::StorageServerChildren children_;
    tl_test::StorageServerChildren::Instance instance_;
    sq_credential_t *none_ = nullptr;
    sq_client_t *client_ = nullptr;
    sq_handle handle_{};
    sq_session_handle session_{};
};

TEST_F(MaintenanceServerProgramTest, ASessionListsQueriesFlushesCompactsAndDeletes) {
    std::vector<uint8_t> data(300000);
    // i * 7 alone repeats every 256 bytes; i / 1000 shifts the pattern every 1000 bytes. Byte 1000
    // is (7000 + 1) mod 256 = 89 instead of 88.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 1000);
    std::vector<uint8_t> tag_bytes;
    uint64_t written = 0;
    // This takes the port and not a client, so the BLOB is stored before the session under test
    // exists.
    ASSERT_TRUE(ok(tl_test::qnp4_store_into(instance_.port, none_, data, log_, &tag_bytes, &written)));
    const std::string tag(tag_bytes.begin(), tag_bytes.end());

    connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(list(), std::vector<std::string>{tag});
    bool exists = false;
    uint64_t length = 0;
    ASSERT_TRUE(ok(sq_handle_query_blob_length(&session_, log_, tag.data(), &exists, &length)));
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, data.size());
    EXPECT_TRUE(ok(sq_session_flush(&session_, SQ_FLUSH_BLOB_TREE_ALL | SQ_FLUSH_STATES, false, log_)));

    sq_handle_liberate *liberate = sq_handle_liberate_create(&session_);
    // Start never succeeded, so the liberate handle is destroyed without a finish.
    expect_error(sq_handle_liberate_start(liberate, log_, nullptr, false), SQ_ERROR_UNSUPPORTED, {});
    sq_handle_liberate_destroy(liberate);
    EXPECT_TRUE(ok(sq_trans_ping_client(sq_client_get_transaction(client_))));

    sq_trans_compact_t *compact = nullptr;
    ASSERT_TRUE(ok(sq_trans_compact_client(sq_client_get_transaction(client_), 1, &compact)));
    ASSERT_TRUE(ok(sq_trans_compact_start(compact)));
    // Finish has to come before destroy, which asserts on a compaction that is still open.
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    sq_trans_compact_destroy(compact);

    sq_blob_tag_t *blob = sq_blob_tag_create(tag.data(), tag.size());
    // The fields are tag, count, compaction optional and wait. The count stays 0 because the
    // delete-all call is used, not the counted one.
    sq_delete_request_t request{blob, 0, 1, 1};
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    ASSERT_TRUE(ok(sq_handle_delete_blob_all(&session_, log_, &request, &statistics)));
    // valid is set only when the client read a statistics record, which it does only for a server
    // that announces that feature.
    EXPECT_EQ(statistics.valid, 1u);
    // Repeating the same request shows that the first one removed the BLOB; the error is a reply,
    // so the session can still list afterwards.
    expect_error(sq_handle_delete_blob_all(&session_, log_, &request, &statistics), SQ_ERROR_BLOB_NOT_FOUND, {});
    sq_blob_tag_destroy(blob);
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(ok(sq_trans_transaction_finish_client(sq_client_get_transaction(client_))));
}

TEST_F(MaintenanceServerProgramTest, ACompactionOnASecondConnectionIsBusy) {
    connect();
    ASSERT_FALSE(HasFatalFailure());
    sq_trans_compact_t *first = nullptr;
    ASSERT_TRUE(ok(sq_trans_compact_client(sq_client_get_transaction(client_), 0, &first)));
    // Waiting for this answer fixes the order: without it the second connection could reach the
    // store first and the wrong one would be busy.
    ASSERT_TRUE(ok(sq_trans_compact_start(first)));  // answered: the compaction exists

    sq_client_t *other = sq_client_create();
    ASSERT_TRUE(ok(sq_client_connect(other, "127.0.0.1", instance_.port, "a", none_, SQ_QNP_4, 10000, false, false,
                                     log_, nullptr)));
    ASSERT_TRUE(ok(sq_client_open(other, SQ_OPEN_RECOVER_BACKGROUND)));
    transact_t *transaction = sq_client_get_transaction(other);
    ASSERT_TRUE(ok(sq_trans_transaction_start_client(transaction)));
    sq_trans_compact_t *second = nullptr;
    ASSERT_TRUE(ok(sq_trans_compact_client(transaction, 0, &second)));
    // Opening the second compaction succeeds on the client side; the server's refusal only comes
    // to light at finish, which also closes the object so that it can be destroyed.
    expect_error(sq_trans_compact_finish(second), SQ_ERROR_BUSY, {});
    sq_trans_compact_destroy(second);
    EXPECT_TRUE(ok(sq_trans_transaction_finish_client(transaction)));
    if (errstack_t *dropped = sq_client_abort(other))
        es_destroy(dropped);
    sq_client_destroy(other);

    // The first compaction still finishes normally, so the refusal on the other connection did not
    // disturb it.
    EXPECT_TRUE(ok(sq_trans_compact_finish(first)));
    sq_trans_compact_destroy(first);
    EXPECT_TRUE(ok(sq_trans_ping_client(sq_client_get_transaction(client_))));
}

TEST_F(MaintenanceServerProgramTest, AMalformedDeleteEndsTheConnectionAndDeletesNothing) {
    std::vector<uint8_t> data(100000, 0x5A);
    std::vector<uint8_t> tag_bytes;
    uint64_t written = 0;
    ASSERT_TRUE(ok(tl_test::qnp4_store_into(instance_.port, none_, data, log_, &tag_bytes, &written)));
    connect();
    ASSERT_FALSE(HasFatalFailure());
    transact_t *transaction = sq_client_get_transaction(client_);
    // Drops the first byte, leaving a tag one byte shorter than the server expects.
    const std::string short_tag(tag_bytes.begin() + 1, tag_bytes.end());
    const char count[4] = {0, 0, 0, 0};
    // The channels are written directly because the handle functions take a tag object and would
    // not send a short one. Channel 0 names the command, 1 to 4 carry tag, count, compaction word
    // and wait word.
    errstack_t *error = transact_write_string_end(transaction, 0, "DeleteBLOB");
    for (auto [channel, bytes] : {std::pair<uint32_t, std::string>{1, short_tag}, {2, std::string(count, 4)},
                                  {3, "Yes"}, {4, "Yes"}})
        if (error == nullptr)
            error = transact_write(transaction, channel, bytes.data(), bytes.size());
    if (error == nullptr)
        error = transact_end(transaction);
    if (error == nullptr)
        error = transact_wait_end(transaction);
    EXPECT_TRUE(ok(error));
    // The server's end has arrived by now, so zero bytes means that nothing was sent, not that a
    // reply is still on its way.
    EXPECT_EQ(transact_get_available(transaction, 0), 0u);  // no error reply
    EXPECT_EQ(transact_get_available(transaction, 1), 0u);
    if (errstack_t *finished = transact_finish(transaction))
        es_destroy(finished);
    EXPECT_FALSE(ok(sq_trans_ping_client(transaction)));  // the server ended the connection
    disconnect();

    // The old connection is gone, so the list needs a new one; it has to show the full tag of the
    // BLOB stored above.
    connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(list(), std::vector<std::string>{std::string(tag_bytes.begin(), tag_bytes.end())});
}

}  // namespace

}  // namespace maintenance_server_program_test
