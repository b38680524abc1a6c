// "Liberate" over a loopback pair: the status record on the wire (longer and shorter
// records, the sign-extended state word), the server's checks of a start request
// against the real store before anything is started, and whole conversations through
// the remote liberate handle against the server half driving a stand-in liberate
// engine (the store's own engine plugs into the same table).
#include "trans/sq_trans_liberate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cluster/sq_cluster_cache.h"
#include "containers/array.h"
#include "engine/sq_server_transaction.h"
#include "handle/sq_handle_liberate.h"
#include "handle/sq_session_flush.h"
#include "maintenance/sq_flush.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "trans/sq_trans_flush.h"
#include "maintenance_pair_fixture.h"

namespace sq_trans_liberate_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// The stand-in engine: counts what it was asked and reports a fixed status.
struct FakeRun {
    // The server half bumps these counters while the test body reads them, which is why they are
    // atomic.
    std::atomic<int> created{0}, started{0}, cancelled{0}, finished{0}, destroyed{0};
    std::atomic<uint64_t> clusters{0};
    std::atomic<bool> skip{false};
};
// The engine table below is made of captureless lambdas, which carry no state of their own, so
// what they record has to live in a global that every test shares.
FakeRun fake;
// Only its address matters: it is a non-null engine object to hand out, and the destroy entry
// counts the call without freeing anything.
int fake_object;

// The status entry follows the finish counter: STARTED until finish has been called, IDLE from
// then on. Of its fixed numbers, the tests look for the fifth value (clusters_total, 7) and the
// sixth (clusters_done, 5).
const sq_handle_liberate_engine_t FAKE_ENGINE{
    [] { return static_cast<void *>((++fake.created, &fake_object)); },
    [](void *, sq_transaction *, log_t *, sq_statistics_t *, const array_t *clusters, bool skip) -> errstack_t * {
        ++fake.started;
        // A null list is recorded as 0, so a start without a list can be told from one that names
        // clusters.
        fake.clusters = clusters != nullptr ? array_get_length(clusters) : 0;
        fake.skip = skip;
        return nullptr;
    },
    [](void *, sq_liberate_status_t *status) {
        *status = sq_liberate_status_t{fake.finished != 0 ? SQ_LIBERATE_IDLE : SQ_LIBERATE_STARTED,
                                       100, 3, 2, 7, 5, 1};
    },
    [](void *) { ++fake.cancelled; },
    [](void *) -> errstack_t * {
        // Counting comes first, so a status taken after finish reads IDLE. A cancel counted
        // earlier turns the result into the cancelled error.
        ++fake.finished;
        return fake.cancelled != 0 ? es_create(SQ_ERROR_CANCELLED, "Liberate cancelled by user.") : nullptr;
    },
    [](void *) { ++fake.destroyed; },
};

class LiberateTransactionTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        MaintenancePairTest::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // checked here before store_ is used.
        ASSERT_FALSE(HasFatalFailure());
        for (uint8_t byte : {1, 2})
            (void)store_blob(byte, data_pieces(byte * 10u, byte, 3000));
        // Cluster numbers in requests are judged against this value. At least one cluster must
        // exist, because the tests name cluster 1 as a valid one.
        highest_ = sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(store_));
        ASSERT_GE(highest_, 1u);
        set_reference_counting(0);
        // The counters outlive a test, so they are zeroed here. The recorded cluster count and
        // skip flag need no reset, since each start overwrites them.
        fake.created = fake.started = fake.cancelled = fake.finished = fake.destroyed = 0;
        sq_handle_liberate_set_engine(&FAKE_ENGINE);
    }
    void TearDown() override {
        // The engine is set for the whole process rather than for one handle, so it is withdrawn
        // before the next test.
        sq_handle_liberate_set_engine(nullptr);
        MaintenancePairTest::TearDown();
    }
    // Changes the setting in the store itself: with 0 a liberate may start, with 1 it is refused.
    void set_reference_counting(int64_t value) {
        sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_REFERENCE_COUNTING, value);
    }
    // One call of the server half covers the whole conversation, from the start request through
    // the later commands, so served() is asked for only once the run has ended or been refused.
    void serve_liberate() {
        serve([this] { return sq_trans_liberate_server(server_, log_, session_); });
    }
    // A raw exchange whose reply is the packed record on channel 1.
    errstack_t *raw_packed(const std::vector<std::pair<uint32_t, std::string>> &channels) {
        // Works both for a fresh start request and for a command word in the middle of a
        // conversation, since it only sends the channels and takes one reply. The failed-read
        // check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
        // value.
        send(channels);
        tr_end(client_);
        tr_wait_end(client_);
        errstack_t *reply = nullptr;
        EXPECT_TRUE(ok(sq_trans_error_read_packed(client_, 1, &reply)));
        tr_finish(client_);
        return reply;
    }
    // The status the client reads when the server sends `bytes` on channel 2.
    errstack_t *read_status(const std::string &bytes, sq_liberate_status_t *status, std::string *after) {
        // The bytes are captured by copy, so the server half does not depend on the caller's
        // string.
        serve([this, bytes] {
            tr_write_end(server_, 2, bytes.data(), bytes.size());
            tr_end(server_);
            tr_wait_end(server_);
            tr_finish(server_);
            return 0;
        });
        // The client has nothing to say, but it must still end its turn before the server's bytes
        // can be waited for.
        tr_end(client_);
        tr_wait_end(client_);
        // What the reader leaves on channel 2 is collected straight after it, before the
        // transaction is finished, so a test can see exactly where the reader stopped.
        errstack_t *error = sq_trans_liberate_status_read(client_, status);
        *after = take(2);
        tr_finish(client_);
        EXPECT_EQ(served(), 0);
        return error;
    }
    // A record is a 4-byte length followed by 8-byte values; seven values make 56 bytes, so a
    // plain record takes 60 on the wire. The length is passed separately from the values so that a
    // test can announce more or less than it sends.
    std::string status_bytes(uint32_t length, const std::vector<uint64_t> &values, const std::string &tail = "") {
        std::string bytes = be(length, 4);
        for (uint64_t value : values)
            bytes += be(value, 8);
        return bytes + tail;
    }

    uint32_t highest_ = 0;
};

TEST_F(LiberateTransactionTest, StatusRecordsAreReadWhateverTheirLengthAndShortOnesAreRefused) {
    sq_liberate_status_t status{};
    std::string after;
    // A longer record: the seven values, then its own 8 bytes skipped.
    ASSERT_TRUE(ok(read_status(status_bytes(64, {1, 2, 3, 4, 5, 6, 7}, "EIGHTBYT") + "NEXT", &status, &after)));
    // The first and last of the seven values are checked, and the untouched "NEXT" shows that
    // exactly 64 bytes were consumed after the length: 56 of values and 8 skipped.
    EXPECT_EQ(status.state, 1u);
    EXPECT_EQ(status.batches, 7u);
    EXPECT_EQ(after, "NEXT");

    // Sentinel values, so that a refusal that leaves the caller's status alone can be told from
    // one that clears it.
    const sq_liberate_status_t kept{9, 9, 9, 9, 9, 9, 9};
    status = kept;
    // 55 is one byte less than the seven values need, so the length alone is enough to refuse the
    // record, although all 56 bytes follow it.
    expect_error(read_status(status_bytes(55, {1, 2, 3, 4, 5, 6, 7}), &status, &after), SQ_ERROR_NETWORK,
                 {"Incomplete liberate status returned."});
    EXPECT_EQ(status.clusters_per_batch, 9u);  // left as it was

    // A record cut short clears what was read.
    expect_error(read_status(status_bytes(56, {1, 2, 3}), &status, &after), SQ_ERROR_NETWORK, {});
    EXPECT_EQ(status.clusters_per_batch, 0u);
    // Here all seven values arrive, but the length promises 4 more bytes and only 2 come. The
    // failed skip must clear the status as well, or the caller would see values from a broken
    // record.
    expect_error(read_status(status_bytes(60, {1, 2, 3, 4, 5, 6, 7}, "xy"), &status, &after), SQ_ERROR_NETWORK, {});
    EXPECT_EQ(status.batches, 0u);
}

TEST_F(LiberateTransactionTest, AStateWordWithItsTopBitSetSurvivesTheSignExtension) {
    // The state is a 32-bit word sent in 8 bytes. With the top bit set the upper half is filled
    // with ones, giving 0xFFFFFFFF80000001, and the reader must return the original 0x80000001.
    const sq_liberate_status_t sent{0x80000001u, 2, 3, 4, 5, 6, 7};
    serve([this, &sent] {
        // Twice: the first record is looked at byte by byte, the second read back.
        EXPECT_TRUE(ok(sq_trans_liberate_status_write(server_, &sent)));
        EXPECT_TRUE(ok(sq_trans_liberate_status_write(server_, &sent)));
        tr_end(server_);
        tr_wait_end(server_);
        tr_finish(server_);
        return 0;
    });
    tr_end(client_);
    tr_wait_end(client_);
    // Two records of 4 + 56 bytes each. Taking the first 60 raw leaves the second whole for the
    // reader below.
    ASSERT_EQ(transact_get_available(client_, 2), 120u);
    std::string first(60, '\0');
    ASSERT_EQ(transact_read_available(client_, 2, first.data(), first.size()), 60u);
    // The length does not count its own 4 bytes.
    EXPECT_EQ(be(first.substr(0, 4)), 56u);
    EXPECT_EQ(be(first.substr(4, 8)), 0xFFFFFFFF80000001ull);
    sq_liberate_status_t got{};
    ASSERT_TRUE(ok(sq_trans_liberate_status_read(client_, &got)));
    tr_finish(client_);
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(got.state, 0x80000001u);
    EXPECT_EQ(got.clusters_done, 6u);
}

TEST_F(LiberateTransactionTest, AStoreWithReferenceCountsRefusesTheStartAndTheConnectionGoesOn) {
    set_reference_counting(1);
    sq_handle_liberate *liberate = sq_handle_liberate_create(&remote_);
    serve_liberate();
    expect_error(sq_handle_liberate_start(liberate, log_, nullptr, false), SQ_ERROR_UNSUPPORTED,
                 {"Liberate is only supported when reference counts are disabled."});
    // The refusal is a failed transaction, not an aborted one, which is what lets the connection
    // be used again.
    EXPECT_EQ(served(), SQ_SERVER_RESULT_FAILED);
    sq_handle_liberate_destroy(liberate);
    EXPECT_EQ(fake.started, 0);
    // A flush over the same connection succeeds only if the refused start left both ends at a
    // transaction boundary.
    serve([this] { return sq_trans_flush_server(server_, log_, session_); });
    EXPECT_TRUE(ok(sq_session_flush(&remote_, SQ_FLUSH_STATES, false, log_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(LiberateTransactionTest, StartRequestsThatDoNotFitTheStoreAreRefusedBeforeAnythingStarts) {
    const std::string flag = be(0, 2);
    // Added in 64 bits, so the sum cannot wrap before it is encoded.
    const uint64_t over = highest_ + 1ull;
    struct Case {
        const char *name;
        std::string clusters;
        std::string flag;
    };
    // A well-formed list is an 8-byte count followed by that many 4-byte numbers, each from 1 to
    // the highest cluster and none repeated; the flag is 2 bytes. The huge count matters because
    // count times 4 would wrap around in 64 bits, so it cannot be trusted to size anything.
    const std::vector<Case> cases = {
        {"count cut short", be(0, 7), flag},
        {"count without its numbers", be(2, 8) + be(1, 4), flag},
        {"numbers beyond the count", be(1, 8) + be(1, 4) + be(1, 4), flag},
        {"count above the highest cluster", be(over, 8), flag},
        {"huge count", be(UINT64_MAX, 8), flag},
        {"cluster 0", be(1, 8) + be(0, 4), flag},
        {"cluster above the highest", be(1, 8) + be(over, 4), flag},
        {"a cluster twice", be(2, 8) + be(1, 4) + be(1, 4), flag},
        {"flag of 1 byte", be(0, 8), be(0, 1)},
        {"no flag", be(0, 8), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is a new transaction on the same connection, so each one also relies on the
        // refusal before it having left the stream in order.
        serve_liberate();
        std::vector<std::pair<uint32_t, std::string>> channels{{0, "Liberate"}, {3, c.clusters}};
        // An empty flag means that channel 2 is not sent at all, as opposed to being sent with the
        // wrong size.
        if (!c.flag.empty())
            channels.emplace_back(2, c.flag);
        expect_error(raw_packed(channels), SQ_ERROR_INVALID_ARGUMENT, {});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_FAILED);
    }
    // Not even an engine object may be created for a bad request, so the checks have to come
    // before the engine's create entry.
    EXPECT_EQ(fake.created, 0);
    EXPECT_EQ(fake.started, 0);
}

TEST_F(LiberateTransactionTest, AConversationRunsToTheWaitCommandAndUnknownWordsDoNotEndIt) {
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t first = 1;
    array_append(clusters, &first);
    sq_handle_liberate *liberate = sq_handle_liberate_create(&remote_);
    serve_liberate();
    ASSERT_TRUE(ok(sq_handle_liberate_start(liberate, log_, clusters, true)));
    // The list belongs to the test and is freed while the run is still open, so start must have
    // finished with it by the time it returns.
    array_destroy(clusters);
    EXPECT_EQ(fake.started, 1);
    EXPECT_EQ(fake.clusters, 1u);
    EXPECT_TRUE(fake.skip);

    sq_liberate_status_t status{};
    ASSERT_TRUE(ok(sq_handle_liberate_get_progress(liberate, &status)));
    EXPECT_EQ(status.state, SQ_LIBERATE_STARTED);
    EXPECT_EQ(status.clusters_total, 7u);

    // These words go out beneath the handle, between its own exchanges. The server must answer
    // each with an error and wait for the next command; otherwise the cancel further down would
    // fail.
    for (uint32_t word : {0u, 0x12345678u, SQ_LIBERATE_COMMAND_WAIT + 1}) {
        SCOPED_TRACE(word);
        expect_error(raw_packed({{1, be(word, 4)}}), SQ_ERROR_UNSUPPORTED, {"Unknown liberate command."});
    }
    // Three bytes are too few for a 4-byte command word, and get the same answer as an unknown
    // one.
    expect_error(raw_packed({{1, "abc"}}), SQ_ERROR_UNSUPPORTED, {"Unknown liberate command."});

    ASSERT_TRUE(ok(sq_handle_liberate_cancel(liberate)));
    EXPECT_EQ(fake.cancelled, 1);
    expect_error(sq_handle_liberate_finish(liberate), SQ_ERROR_CANCELLED, {"Liberate cancelled by user."});
    // The cancelled error is the run's outcome delivered to the client, so the server's
    // transaction still counts as a success.
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(fake.destroyed, 1);

    // After the finish the last status is answered without any exchange.
    const uint64_t written = cs_get_bytes_written(pair_.client);
    // Cleared first, so that the values checked below must come from the handle and not from the
    // earlier call.
    status = sq_liberate_status_t{};
    ASSERT_TRUE(ok(sq_handle_liberate_get_progress(liberate, &status)));
    EXPECT_EQ(cs_get_bytes_written(pair_.client), written);
    sq_handle_liberate_destroy(liberate);
    // The wait after a cancel sends no status; the one before it was kept.
    EXPECT_EQ(status.state, SQ_LIBERATE_STARTED);
}

TEST_F(LiberateTransactionTest, AFinishedRunSendsItsFinalStatus) {
    sq_handle_liberate *liberate = sq_handle_liberate_create(&remote_);
    serve_liberate();
    ASSERT_TRUE(ok(sq_handle_liberate_start(liberate, log_, nullptr, false)));
    EXPECT_EQ(fake.clusters, 0u);
    ASSERT_TRUE(ok(sq_handle_liberate_finish(liberate)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    sq_liberate_status_t status{};
    ASSERT_TRUE(ok(sq_handle_liberate_get_progress(liberate, &status)));
    // IDLE can only have been read after the engine's finish entry ran, so this is the final
    // status and not an earlier one.
    EXPECT_EQ(status.state, SQ_LIBERATE_IDLE);
    EXPECT_EQ(status.clusters_done, 5u);
    sq_handle_liberate_destroy(liberate);
}

TEST_F(LiberateTransactionTest, AClientThatVanishesMidRunHasItsRunCancelledAndFinished) {
    sq_handle_liberate *liberate = sq_handle_liberate_create(&remote_);
    serve_liberate();
    ASSERT_TRUE(ok(sq_handle_liberate_start(liberate, log_, nullptr, false)));
    // No cancel or finish is called on the handle. The server is left with an open run when the
    // connection drops and has to end it by itself, with exactly one call each to cancel, finish
    // and destroy.
    sq_handle_liberate_destroy(liberate);
    drop_client_end();
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_EQ(fake.cancelled, 1);
    EXPECT_EQ(fake.finished, 1);
    EXPECT_EQ(fake.destroyed, 1);
}

TEST_F(LiberateTransactionTest, LocalStartsNeedNoReferenceCounts) {
    sq_handle_liberate_set_engine(nullptr);
    sq_handle_liberate *liberate = sq_handle_liberate_create(session_);
    set_reference_counting(1);
    expect_error(sq_handle_liberate_start(liberate, log_, nullptr, false), SQ_ERROR_UNSUPPORTED,
                 {"Liberate is only supported when reference counts are disabled."});
    sq_handle_liberate_destroy(liberate);
}

TEST_F(LiberateTransactionTest, AnEmptyClusterArrayIsABrokenPrecondition) {
    array_t *none = array_create(sizeof(uint32_t));
    // A start without a list passes null, so an array of length zero is a caller's mistake. No
    // server half is running here, so the assertion has to fire without any reply from the other
    // end.
    EXPECT_ASSERTION((void)sq_trans_liberate_client(client_wrapper_, none, false), "Zero length array.");
    array_destroy(none);
}

}  // namespace

}  // namespace sq_trans_liberate_test
