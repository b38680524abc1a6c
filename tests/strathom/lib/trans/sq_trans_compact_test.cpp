// "Compact" over a loopback pair: the client object against the server half on a real
// store (start and finish, the server stopping by itself, a second compaction of the
// store, an unknown control byte, a stopped compaction waiting without using the CPU)
// and against a scripted server (status bytes arriving together or unknown, statistics
// too large for the counts).
#include "trans/sq_trans_compact.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "engine/sq_server_transaction.h"
#include "maintenance/sq_compact.h"
#include "support/assert_capture.h"
#include "maintenance_pair_fixture.h"

namespace sq_trans_compact_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Processor time of the calling thread only: time spent blocked does not count, nor does work on
// other threads. Both readings of an interval have to be taken on the thread being measured.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each test starts a server half with serve_compact(), serve() or script(), drives it from the
// test thread through the client object, and collects the server's result with served(). The store
// holds two BLOBs.
class CompactTransactionTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        MaintenancePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        for (uint8_t byte : {1, 2})
            (void)store_blob(byte, data_pieces(byte * 10u, byte, 3000));
    }
    void serve_compact() {
        serve([this] { return sq_trans_compact_server(server_, log_, session_); });
    }
    // Returns once the client object exists, without waiting for the server's verdict, so a
    // refusal such as BUSY appears only in a later call. The caller has to close the object before
    // destroying it.
    sq_trans_compact_t *open(uint32_t flags = 1) {
        sq_trans_compact_t *compact = nullptr;
        EXPECT_TRUE(ok(sq_trans_compact_client(client_, flags, &compact)));
        return compact;
    }
    // Polls until the server no longer reports running (for up to thirty seconds of pauses).
    bool wait_stopped(sq_trans_compact_t *compact) {
        for (int round = 0; round < 6000; ++round) {
            bool running = true;
            // A failed status read and a timeout both return false, so callers only need to assert
            // the result.
            if (!ok(sq_trans_compact_is_running(compact, &running)))
                return false;
            if (!running)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // A scripted server: reads the opening, then runs `body` and replies success.
    void script(std::function<void()> body) {
        // The lambda copies `body`, since script() returns while the server side is still running.
        // Anything the body captures by reference has to live until served() returns.
        serve([this, body] {
            tr_wait_channel_end(server_, 0);
            body();
            // The outcome goes on channels 1 and 2 here, because channel 0 carries the status
            // bytes of a compaction.
            sq_trans_error_write(server_, nullptr, 1, 2);
            tr_end(server_);
            tr_wait_end(server_);
            tr_finish(server_);
            return 0;
        });
    }
};

TEST_F(CompactTransactionTest, StartThenFinishWithoutAStopEndsTheCompaction) {
    serve_compact();
    sq_trans_compact_t *compact = open();
    ASSERT_TRUE(ok(sq_trans_compact_start(compact)));
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    EXPECT_TRUE(sq_trans_compact_is_closed(compact));
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The compaction was destroyed: a new one can start at once.
    serve_compact();
    // This round never calls start, so finish alone has to complete the exchange.
    compact = open(0);
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(CompactTransactionTest, TheServerReportsStoppedWhenNothingIsLeft) {
    serve_compact();
    sq_trans_compact_t *compact = open();
    ASSERT_TRUE(ok(sq_trans_compact_start(compact)));
    ASSERT_TRUE(wait_stopped(compact));
    // wait_stopped() has already taken in the stopped status, so this second question shows that
    // the answer lasts. Starting from true proves that the call writes the result.
    bool running = true;
    ASSERT_TRUE(ok(sq_trans_compact_is_running(compact, &running)));
    EXPECT_FALSE(running);
    // Nonzero start values make sure that the zero checked below came from the server.
    sq_compact_statistics_t statistics{1, 1, 1};
    ASSERT_TRUE(ok(sq_trans_compact_get_statistics(compact, &statistics)));
    EXPECT_EQ(statistics.remaining, 0u);
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(CompactTransactionTest, ASecondCompactionOfTheStoreIsBusy) {
    sq_session_handle *other = nullptr;
    ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &other)));
    sq_compact_t *running = nullptr;
    // Held locally through a second session with its own transaction, so the server half on
    // session_ finds the store's compaction already taken.
    ASSERT_TRUE(ok(sq_compact_create(sq_session_handle_get_transaction(other), 0, &running, log_)));
    serve_compact();
    sq_trans_compact_t *compact = open();
    expect_error(sq_trans_compact_finish(compact), SQ_ERROR_BUSY, {});
    sq_trans_compact_destroy(compact);
    // A refusal that was sent back to the client counts as a normal end for the server half.
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The compaction goes before the session, whose transaction it was created on.
    EXPECT_TRUE(ok(sq_compact_destroy(running)));
    EXPECT_TRUE(ok(sq_session_handle_destroy(other, log_)));
}

TEST_F(CompactTransactionTest, AnUnknownControlByteEndsTheCompactionWithAnError) {
    serve_compact();
    sq_trans_compact_t *compact = open();
    const char byte = 'X';
    // Client control bytes travel on channel 2. The byte is written past the client object and
    // flushed, so that it reaches the server before finish; 'X' is 88, the number in the expected
    // message.
    tr_write(client_, 2, &byte, 1);
    tr_flush_channel(client_, 2);
    expect_error(sq_trans_compact_finish(compact), -1, {"Server received unknown control code 88."});
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(CompactTransactionTest, AStoppedCompactionWaitsWithoutUsingTheProcessor) {
    double used = -1;
    serve([this, &used] {
        // Both readings are taken inside the lambda, on the serving thread, so the test thread's
        // own work is left out.
        const double before = thread_cpu_seconds();
        const int32_t result = sq_trans_compact_server(server_, log_, session_);
        used = thread_cpu_seconds() - before;
        return result;
    });
    sq_trans_compact_t *compact = open();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    sq_trans_compact_destroy(compact);
    // served() has to come before `used` is read, since the serving thread writes it.
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_LT(used, 0.5) << "seconds of processor time";  // a busy loop would use close to the two seconds
}

TEST_F(CompactTransactionTest, AClientThatVanishesEndsTheCompaction) {
    // The client vanishes once right after opening and once after the server has answered start.
    for (bool started : {false, true}) {
        SCOPED_TRACE(started);
        serve_compact();
        sq_trans_compact_t *compact = open();
        if (started) {
            ASSERT_TRUE(ok(sq_trans_compact_start(compact)));
        }
        // Marks the object closed by hand, so destroy passes its assertion although no finish was
        // ever sent to the server.
        compact->closed = 1;
        sq_trans_compact_destroy(compact);
        drop_client_end();
        EXPECT_EQ(served(), -1);  // the transport failure goes up to the dispatcher
        // drop_client_end() left no client end, so the next round needs a new pair.
        reconnect_wrapped();
    }
    // Nothing is left running: the store takes a new compaction.
    sq_compact_t *again = nullptr;
    // A compaction left behind by either round would make this fail as busy.
    ASSERT_TRUE(ok(sq_compact_create(sq_session_handle_get_transaction(session_), 0, &again, log_)));
    EXPECT_TRUE(ok(sq_compact_destroy(again)));
}

TEST_F(CompactTransactionTest, StatusBytesWaitingTogetherLeaveTheLastOne) {
    script([this] {
        tr_write(server_, 0, "SP", 2);
        tr_flush_channel(server_, 0);
        // Holds back script's success reply until the client has ended, so only the two status
        // bytes are waiting when the client looks.
        tr_wait_end(server_);
    });
    sq_trans_compact_t *compact = open();
    // Without this wait the client might see 'S' alone and the test would no longer cover two
    // bytes read in one go.
    ASSERT_TRUE(tr_wait_available(client_, 0, 2));  // both waiting before the client looks
    bool running = true;
    ASSERT_TRUE(ok(sq_trans_compact_is_running(compact, &running)));
    EXPECT_FALSE(running);
    EXPECT_EQ(compact->status, 'P');
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), 0);
}

TEST_F(CompactTransactionTest, AnUnknownStatusByteClosesTheClient) {
    // script() is not used because it ends with a success reply; this peer sends none and ends
    // after the client does.
    serve([this] {
        tr_wait_channel_end(server_, 0);
        tr_write(server_, 0, "Z", 1);
        tr_flush_channel(server_, 0);
        tr_wait_end(server_);
        tr_end(server_);
        tr_finish(server_);
        return 0;
    });
    sq_trans_compact_t *compact = open();
    errstack_t *error = nullptr;
    bool running = true;
    // Up to thirty seconds of pauses for the status byte to arrive.
    for (int round = 0; round < 6000 && error == nullptr && !sq_trans_compact_is_closed(compact); ++round) {
        error = sq_trans_compact_is_running(compact, &running);
        if (error == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 'Z' is 90. The error also closes the object, so it is destroyed below without a finish.
    expect_error(error, -1, {"Client received unknown status code 90."});
    EXPECT_FALSE(running);
    EXPECT_TRUE(sq_trans_compact_is_closed(compact));
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), 0);
}

TEST_F(CompactTransactionTest, CountsThatDoNotFitThirtyTwoBitsArriveAsZero) {
    script([this] {
        // The client asks with a control byte on channel 2, and the numbers are sent only after
        // that. A failed ASSERT leaves just this body, so script still replies and the client is
        // not left waiting.
        ASSERT_TRUE(tr_wait_available(server_, 2, 1));
        // Channel 3 carries the compacted count, 4 the remaining count, 5 the reclaimed bytes. 1
        // << 32 is 4294967296, one more than 32 bits can hold, so it becomes 0; 5 fits; reclaimed
        // is 64 bits wide and keeps 7 << 32 = 30064771072.
        for (auto [channel, value] : {std::pair<uint32_t, uint64_t>{3, 1ull << 32}, {4, 5}, {5, 7ull << 32}}) {
            const std::string bytes = be(value, 8);
            tr_write(server_, channel, bytes.data(), bytes.size());
            tr_flush_channel(server_, channel);
        }
        tr_wait_end(server_);
    });
    sq_trans_compact_t *compact = open();
    sq_compact_statistics_t statistics{};
    ASSERT_TRUE(ok(sq_trans_compact_get_statistics(compact, &statistics)));
    EXPECT_EQ(statistics.compacted, 0u);
    EXPECT_EQ(statistics.remaining, 5u);
    EXPECT_EQ(statistics.reclaimed, 7ull << 32);
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), 0);
}

TEST_F(CompactTransactionTest, AnOpenObjectCannotBeDestroyed) {
    serve_compact();
    sq_trans_compact_t *compact = open();
    EXPECT_ASSERTION(sq_trans_compact_destroy(compact), "Compact transaction must be closed.");
    // The rejected destroy left the object intact, so it can still be finished; after that a
    // second finish is the misuse and destroy is allowed.
    EXPECT_TRUE(ok(sq_trans_compact_finish(compact)));
    EXPECT_ASSERTION((void)sq_trans_compact_finish(compact), "Compact transaction already closed.");
    sq_trans_compact_destroy(compact);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

}  // namespace

}  // namespace sq_trans_compact_test
