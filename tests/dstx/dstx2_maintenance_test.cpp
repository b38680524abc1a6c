// The query, delete, flush, liberate and compact exports against a real storage server on
// loopback over a fresh store: contexts take the session into operation and give it
// back, their state refusals, queries of BLOBs the store does not hold, an empty
// enumeration, deletes the store refuses, flush type checks and the liberate run that
// this server refuses to start, and a compaction run to its end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_maintenance_test {

namespace {

using dstx_test::StorageServer;

// Each test gets its own server and one open session, then takes a single context through create,
// start, work, finish and destroy, checking the code and text of calls made out of order. Most
// calls pass &m_.text directly, which does not free an earlier text as out() would, so a test
// empties m_ with take() or reset() after a refusal it expects.
class Dstx2Maintenance : public dstx_test::HandleTest {
protected:
    // The order is fixed: the server is started on dir_, the session needs the server's port, and
    // the width is asked through the handle that the open call fills in. A fatal failure while
    // opening ends SetUp before the handle is used.
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_);
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
        ASSERT_EQ(dstx2_get_tag_length(handle_, &width_, &m_.text), 0u) << m_.str();
    }
    // Runs SetUp backwards, so that the session is closed while its server is still there to
    // answer.
    void TearDown() override {
        dstx_test::close_remote_session(m_, &handle_, &session_, true);
        server_.reset();
        HandleTest::TearDown();
    }
    int32_t session_state() {
        // If the call fails, the EXPECT reports it and the caller gets -1 instead of an
        // uninitialised number.
        int32_t value = -1;
        EXPECT_EQ(dstx2_session_get_state(session_, &value, 0, nullptr), 0u);
        return value;
    }
    // The session's connection still serves: a flush of the states runs on it.
    void expect_connection_usable() {
        // Needs the session free of other contexts, so callers destroy their own first. The flush
        // is destroyed without a finish, which the exports accept.
        dstx_flush *flush = nullptr;
        ASSERT_EQ(dstx2_flush_create(session_, 0, &flush, &m_.text), 0u) << m_.str();
        ASSERT_EQ(dstx2_flush_start(flush, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_flush(flush, DSTX2_FLUSH_STATES, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_flush_destroy(flush, 0, &m_.text), 0u) << m_.str();
    }
    // A tag of `length` bytes all `byte` (the caller destroys it).
    dstx_tag *tag(uint32_t length, uint8_t byte) {
        dstx_tag *made = nullptr;
        EXPECT_EQ(dstx2_tag_create(&made, length, nullptr), 0u);
        // Byte 0 is the length byte, so the fill starts one byte in: tag(3, 0x42) ends up as 03 42
        // 42 42.
        std::memset(reinterpret_cast<uint8_t *>(made) + 1, byte, length);
        return made;
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
};

// The five records go out in one call and are answered in order until one fails. Records 0 and 1
// come back as zeros, record 2 with its short tag fails the call, and record 3 keeps the values
// set here.
TEST_F(Dstx2Maintenance, AttributesOfBLOBsTheStoreDoesNotHoldAndOfTagsOfAnotherWidth) {
    std::vector<dstx_tag *> tags;
    std::vector<dstx2_blob_attributes> records(5);
    for (int i = 0; i < 5; ++i) {
        // Only the third tag is one byte short. The fill bytes 1 to 5 keep the tags different from
        // each other.
        tags.push_back(tag(static_cast<uint32_t>(i == 2 ? width_ - 1 : width_), static_cast<uint8_t>(i + 1)));
        // The nines and the 77 are markers: a field that still holds its marker was not written by
        // the call.
        records[static_cast<size_t>(i)] = dstx2_blob_attributes{9, 9, 9, tags.back(), 77};
    }
    EXPECT_EQ(dstx2_query_blob_attr(session_, records.data(), 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(records[0].length, 9u);  // count 0 touches nothing
    // The call as a whole returns the failure of record 2, although the two records before it were
    // answered.
    EXPECT_EQ(dstx2_query_blob_attr(session_, records.data(), 5, 0, &m_.text), 174893151u);
    m_.reset();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[static_cast<size_t>(i)].reference_count, 0u);
        EXPECT_EQ(records[static_cast<size_t>(i)].length, 0u);
        EXPECT_EQ(records[static_cast<size_t>(i)].extra_value, 77u);  // left as the caller set it
    }
    EXPECT_EQ(records[2].length, 0u);  // the failing one is cleared
    EXPECT_EQ(records[3].length, 9u);  // the later ones are untouched
    EXPECT_EQ(dstx2_query_blob_attr(session_, nullptr, 1, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_query_blob_attr() failed: A NULL pointer was encountered.");
    // Neither the failed record nor the NULL array takes the session out of its started state.
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
    // The records only point at the tags, so the test destroys all five itself, the short one
    // included.
    for (dstx_tag *made : tags) EXPECT_EQ(dstx2_tag_destroy(made, nullptr), 0u);
}

// Walks one query context through its states twice. The end of the enumeration is no error: next
// returns 0 and hands back a record with a zero reference count and a zeroed tag, which is what a
// caller's loop has to look for.
TEST_F(Dstx2Maintenance, AnEmptyStoreEnumeratesNothing) {
    dstx_query *query = nullptr;
    ASSERT_EQ(dstx2_query_blobs_create(session_, 0, &query, &m_.text), 0u) << m_.str();
    // Creating the context is enough to put the session in operation; the query has not been
    // started yet.
    EXPECT_EQ(session_state(), DSTX_SESSION_IN_OPERATION);
    // Filled with 0xEE so that the zeros expected further down can only come from the call.
    dstx_tag *got = tag(static_cast<uint32_t>(width_), 0xEE);
    dstx2_blob_attributes record{5, 5, 5, got, 5};
    EXPECT_EQ(dstx2_query_blobs_next(query, &record, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_query_blobs_next() failed: Query not started.");
    ASSERT_EQ(dstx2_query_blobs_start(query, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_query_blobs_start(query, 0, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_query_blobs_start() failed: Query already started.");
    ASSERT_EQ(dstx2_query_blobs_next(query, &record, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(record.reference_count, 0u);
    // Skips the length byte and compares the full width, so a tag cleared only in part would fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got) + 1, static_cast<size_t>(width_)),
              std::string(static_cast<size_t>(width_), '\0'));
    // The NULL record is refused without ending the query, since the finish that follows still
    // succeeds.
    EXPECT_EQ(dstx2_query_blobs_next(query, nullptr, 0, &m_.text), 142949813u);
    m_.reset();
    EXPECT_EQ(dstx2_query_blobs_finish(query, 0, &m_.text), 0u) << m_.str();
    // A finished query counts as not started: the second finish returns the same code as a next
    // before the first start. That is also why the query can be started again.
    EXPECT_EQ(dstx2_query_blobs_finish(query, 0, &m_.text), 221647973u);
    m_.reset();
    // Started again and destroyed while started: the iterator goes with it.
    ASSERT_EQ(dstx2_query_blobs_start(query, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_query_blobs_destroy(query, 0, &m_.text), 0u) << m_.str();
    // Destroying the context, not finishing it, is what gives the session back.
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
    EXPECT_EQ(dstx2_tag_destroy(got, nullptr), 0u);
}

// The statistics are read before the start and again after three refused deletes, to show that a
// refused delete is not counted as input.
TEST_F(Dstx2Maintenance, DeletesTheStoreRefusesAddNothingAndFinishFlushes) {
    dstx_delete *del = nullptr;
    ASSERT_EQ(dstx2_delete_create(session_, 0, &del, &m_.text), 0u) << m_.str();
    // Starts at ones, so the zero expected after the refused call shows that the record is cleared
    // even when the call fails.
    dstx2_operation_statistics statistics{1, 1, 1};
    EXPECT_EQ(dstx2_delete_get_operation_statistics(del, 0, &statistics, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_delete_get_operation_statistics() failed: Delete not started.");
    EXPECT_EQ(statistics.input_bytes, 0u);
    dstx_tag *missing = tag(static_cast<uint32_t>(width_), 0x42);
    EXPECT_EQ(dstx2_delete_blob(del, missing, 0, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_delete_blob() failed: Delete not started.");
    ASSERT_EQ(dstx2_delete_start(del, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_delete_start(del, 0, &m_.text), 142886827u);
    m_.reset();
    // The context is started by now, so this refusal comes from the flag value and no longer from
    // the state.
    EXPECT_EQ(dstx2_delete_blob(del, missing, 0, 0x4, &m_.text), 142949813u);  // not a delete flag
    m_.reset();
    // Only a nonzero code and the export's prefix are required here, so the test does not depend
    // on the exact reason given.
    EXPECT_NE(dstx2_delete_blob(del, missing, 1, DSTX2_FLAG_NO_WAIT, &m_.text), 0u);
    EXPECT_NE(m_.take().find("dstx2_delete_blob() failed:"), std::string::npos);
    // A negative third argument gets the same code as the bad flag.
    EXPECT_EQ(dstx2_delete_blob(del, missing, -1, 0, &m_.text), 142949813u);
    m_.reset();
    // Succeeds now that the delete is started, and the zero shows that none of the three refused
    // calls added input bytes.
    ASSERT_EQ(dstx2_delete_get_operation_statistics(del, 0, &statistics, &m_.text), 0u) << m_.str();
    EXPECT_EQ(statistics.input_bytes, 0u);
    EXPECT_EQ(dstx2_delete_finish(del, 0, &m_.text), 0u) << m_.str();
    // The first finish put the context back to not started, so the second one is refused.
    EXPECT_EQ(dstx2_delete_finish(del, 0, &m_.text), 221647973u);
    m_.reset();
    EXPECT_EQ(dstx2_delete_destroy(del, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
    EXPECT_EQ(dstx2_tag_destroy(missing, nullptr), 0u);
}

TEST_F(Dstx2Maintenance, FlushChecksItsTypeAndState) {
    dstx_flush *flush = nullptr;
    ASSERT_EQ(dstx2_flush_create(session_, 0, &flush, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_flush(flush, DSTX2_FLUSH_STATES, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_flush() failed: Flush not started.");
    ASSERT_EQ(dstx2_flush_start(flush, 0, &m_.text), 0u) << m_.str();
    // The type is a bit mask. A mask without bits and the lone bit 1024 are both refused, and
    // neither refusal ends the started flush.
    for (uint64_t bad : {UINT64_C(0), UINT64_C(1024)}) {
        EXPECT_EQ(dstx2_flush(flush, bad, 0, &m_.text), 142949813u);
        EXPECT_EQ(m_.take(), "dstx2_flush() failed: An invalid flush type was requested.");
    }
    // Covers a combination of two types, the bit 0x40 alone, and every bit of DSTX2_FLUSH_TYPE_MAX
    // except 0x40 and 0x80, which the mask 0xC0 removes.
    for (uint64_t good : {DSTX2_FLUSH_BLOB_TREE | DSTX2_FLUSH_STATES, UINT64_C(0x40), DSTX2_FLUSH_TYPE_MAX & ~UINT64_C(0xC0)})
        EXPECT_EQ(dstx2_flush(flush, good, 0, &m_.text), 0u) << good << " " << m_.str();
    EXPECT_EQ(dstx2_flush(flush, DSTX2_FLUSH_CLUSTER_CACHE, DSTX2_FLAG_EMPTY, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_flush_finish(flush, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_flush_destroy(flush, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
}

// A start that fails must not leave the context half started: finish still answers with the not
// started code, and destroy succeeds and frees the session.
TEST_F(Dstx2Maintenance, LiberateThatTheServerCannotStartLeavesTheContextUnstarted) {
    dstx_liberate *liberate = nullptr;
    ASSERT_EQ(dstx2_liberate_create(session_, 0, &liberate, &m_.text), 0u) << m_.str();
    // Set to 5 so that the 0.0 below must have been written by the call. Progress can be read
    // before a start, while cancel is refused then.
    double progress = 5;
    EXPECT_EQ(dstx2_liberate_get_progress(liberate, 0, &progress, &m_.text), 0u) << m_.str();
    EXPECT_EQ(progress, 0.0);
    EXPECT_EQ(dstx2_liberate_cancel(liberate, 0, &m_.text), 221647973u);
    // The text names the state check and not the export that was called, unlike the other refusals
    // here.
    EXPECT_EQ(m_.take(), "liberate_check_started() failed: Liberate not started.");
    EXPECT_EQ(dstx2_liberate_start(liberate, DSTX2_FLAG_SKIP_COMPACT, &m_.text), 62783328u);
    m_.reset();
    // Same code as the cancel before the start, so the failed start changed nothing in the
    // context's state.
    EXPECT_EQ(dstx2_liberate_finish(liberate, 0, &m_.text), 221647973u);
    m_.reset();
    // The connection is still usable after the refusal.
    EXPECT_EQ(dstx2_liberate_destroy(liberate, 0, &m_.text), 0u) << m_.str();
    // Has to come after the destroy, because the helper creates a flush and the session takes one
    // context at a time.
    expect_connection_usable();
}

// Follows a compaction through refused calls, a cancel, a full run and a restart. Unlike a delete
// or a query, a compact context remembers that it was finished: its statistics stay readable, and
// a second finish has a code of its own.
TEST_F(Dstx2Maintenance, CompactRunsToTheEndAndReportsItsStatistics) {
    dstx_compact *compact = nullptr;
    ASSERT_EQ(dstx2_compact_create(session_, 0, &compact, &m_.text), 0u) << m_.str();
    uint64_t stat[2] = {9, 9};
    EXPECT_EQ(dstx2_compact_run(compact, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_compact_run() failed: Compact not started.");
    EXPECT_EQ(dstx2_compact_get_statistics(compact, 0, stat, &m_.text), 221647973u);
    m_.reset();
    // The refused call still cleared the 9 that was in the array.
    EXPECT_EQ(stat[0], 0u);
    // A refused finish still leaves the context finished, and a start is then accepted.
    EXPECT_EQ(dstx2_compact_finish(compact, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_compact_finish() failed: Compact not started.");
    // Type 2 is refused before anything starts, so the start with type 1 right after it is
    // accepted. Type 0 is used further down.
    EXPECT_EQ(dstx2_compact_start(compact, 2, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_compact_start() failed: Invalid compact type 0x2.");
    ASSERT_EQ(dstx2_compact_start(compact, 1, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_start(compact, 1, 0, &m_.text), 142886827u);
    // take() emptied the text before, and this refusal writes none, so no reset is needed here.
    EXPECT_EQ(m_.text, nullptr);
    // A cancel before the run is forgotten.
    EXPECT_EQ(dstx2_compact_cancel(compact, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_run(compact, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_get_statistics(compact, 0, stat, &m_.text), 0u) << m_.str();
    EXPECT_EQ(stat[0], 0u);
    EXPECT_EQ(dstx2_compact_finish(compact, 0, &m_.text), 0u) << m_.str();
    // Statistics can still be read after the finish, though they were refused before the first
    // start.
    EXPECT_EQ(dstx2_compact_get_statistics(compact, 0, stat, &m_.text), 0u) << m_.str();
    EXPECT_EQ(stat[1], 100u);  // nothing to compact, finished
    EXPECT_EQ(dstx2_compact_finish(compact, 0, &m_.text), 180091723u);
    EXPECT_EQ(m_.take(), "dstx2_compact_finish() failed: Compact already finished.");
    // Started again and destroyed without a finish: the transaction is closed with it.
    ASSERT_EQ(dstx2_compact_start(compact, 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_compact_destroy(compact, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
    // The connection goes on.
    expect_connection_usable();
}

// A session carries one context at a time. The flush is never started, yet its mere existence
// makes the delete's create fail until it is destroyed.
TEST_F(Dstx2Maintenance, ContextsNeedAStartedSessionAndHoldItInOperation) {
    dstx_flush *flush = nullptr;
    ASSERT_EQ(dstx2_flush_create(session_, 0, &flush, &m_.text), 0u) << m_.str();
    dstx_delete *del = nullptr;
    EXPECT_EQ(dstx2_delete_create(session_, 0, &del, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_delete_create() failed: Session still in operation.");
    EXPECT_EQ(dstx2_flush_destroy(flush, 0, &m_.text), 0u) << m_.str();
    // Destroying a NULL context is reported as an error with its own code and not silently
    // accepted.
    EXPECT_EQ(dstx2_delete_destroy(nullptr, 0, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_delete_destroy() failed: NULL delete context passed.");
}

}  // namespace

}  // namespace dstx2_maintenance_test
