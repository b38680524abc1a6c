// The background BLOB verify (scrub work type 2): its batches keep every instance of the
// tag that filled them, corruption is logged and skipped, a failure ends the pass, and
// the worker runs at most VerifyBLOBsThreadCount batches at once.
#include "maintenance/sq_verify_blobs_worker.h"

#include <gtest/gtest.h>

#include <vector>

#include "blob/sq_blob_iterator.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "maintenance/sq_work_queue.h"
#include "strathom/lib/maintenance/verify_fixture.h"
#include "support/assert_capture.h"

namespace sq_verify_blobs_worker_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

// Records the first tag byte of every BLOB it is shown; answers per tag byte.
struct Checker {
    // The check is handed over as a plain function pointer with no context argument, so what it
    // records and how it answers can only live in statics. They outlast a test and must be reset
    // between uses.
    static inline std::vector<uint8_t> seen;
    // The tests store tag bytes from 1 up, so 0 here and in `failing` matches no BLOB and every
    // check passes.
    static inline uint8_t corrupt = 0;  // tag byte reported corrupt
    static inline uint8_t failing = 0;  // tag byte whose check fails
    static errstack_t *check(log_t *, sq_cluster_view_t *, sq_blob_t *blob) {
        sq_blob_tag_t tag{};
        const uint8_t none[1] = {};
        // The tag starts out with no data; the get that follows fills it from the BLOB.
        sq_blob_tag_init(&tag, none, 0);
        sq_blob_get_tag(blob, &tag);
        const uint8_t byte = sq_blob_tag_get_data(&tag)[0];
        // Recorded before either answer is chosen, so a corrupt or failing BLOB shows up in `seen`
        // as well.
        seen.push_back(byte);
        // Compared before `failing`: a byte set in both is answered as corrupt.
        if (byte == corrupt)
            return es_create(SQ_ERROR_CORRUPT, "Corrupt chunklet list.");
        if (byte == failing)
            return es_create(SQ_ERROR_FILE_IO, "Read failed.");
        return nullptr;
    }
    static void reset() {
        seen.clear();
        corrupt = failing = 0;
    }
};

class VerifyBlobsWorkerTest : public tl_test::VerifyStoreTest {
protected:
    void SetUp() override {
        VerifyStoreTest::SetUp();
        Checker::reset();
        start();
    }
    // One batch from the first tag.
    errstack_t *batch(uint64_t size, uint64_t *count, bool *more, sq_blob_tag_t **next) {
        // Each call opens a new iterator with no start tag, so a second batch in the same test
        // meets tag 1 again.
        sq_blob_iterator_t *iterator = sq_blob_tree_iterate_from(tree(), nullptr, SQ_BLOB_LOCK_WRITE);
        errstack_t *error = sq_verify_blobs_loop(iterator, log_, sq_transaction_get_cluster_view(transaction_), size,
                                                 Checker::check, count, more, next);
        // Released on failure too. The error and `*next` stay with the caller.
        sq_blob_iterator_destroy(iterator);
        return error;
    }
};

TEST_F(VerifyBlobsWorkerTest, ABatchOfOneKeepsEveryInstanceOfItsTag) {
    store_instance(1, 11);
    store_instance(1, 12);
    store_instance(1, 13);
    store_instance(2, 21);
    ASSERT_EQ(sq_blob_tree_get_blob_count(tree()), 4u);
    uint64_t count = 0;
    bool more = false;
    sq_blob_tag_t *next = nullptr;
    ASSERT_TRUE(ok(batch(1, &count, &more, &next)));
    // A size of 1 is passed by the first instance already, but the batch may end only between
    // tags: all three instances of tag 1 count, and tag 2 is left.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Checker::seen, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_TRUE(more);
    ASSERT_NE(next, nullptr);
    // The tag where the following batch has to begin. It belongs to the caller, who destroys it.
    EXPECT_EQ(sq_blob_tag_get_data(next)[0], 2);
    sq_blob_tag_destroy(next);
}

TEST_F(VerifyBlobsWorkerTest, CorruptionIsLoggedAndTheBatchGoesOnAFailureEndsIt) {
    store_instance(1, 11);
    store_instance(2, 21);
    store_instance(3, 31);
    Checker::corrupt = 2;
    uint64_t count = 0;
    // Starts true, so the false expected below must have been written by the loop.
    bool more = true;
    sq_blob_tag_t *next = nullptr;
    ASSERT_TRUE(ok(batch(10, &count, &more, &next)));
    // The corrupt BLOB counts as verified: 3 of 3, and the store is exhausted.
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(more);
    EXPECT_EQ(next, nullptr);
    EXPECT_TRUE(captured_.contains("Verify BLOBs found new corruption in BLOB " + tag_text(2) + "."));
    // Also clears `corrupt`; left at 2 it would win over `failing` for the same tag.
    Checker::reset();
    Checker::failing = 2;
    count = 0;
    tl_test::expect_error(batch(10, &count, &more, &next), SQ_ERROR_FILE_IO, {"Read failed."});
    // Only tag 1 got through; the BLOB whose check failed is not counted.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(next, nullptr);
}

TEST_F(VerifyBlobsWorkerTest, WorkerOverAnEmptyStoreCompletesAndStampsItsFinish) {
    sq_verify_blobs_t *worker = nullptr;
    // A non-null pattern that is never dereferenced: finding null afterwards proves that create
    // clears the slot.
    errstack_t *slot = reinterpret_cast<errstack_t *>(1);
    ASSERT_TRUE(ok(sq_verify_blobs_create(store_, false, log_, &slot, &worker)));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(worker->remaining, 0u);
    EXPECT_EQ(sq_verify_blobs_run(worker, log_), SQ_WORK_STATUS_COMPLETED);
    // Running a worker that has already finished is harmless and gives the same status.
    EXPECT_EQ(sq_verify_blobs_run(worker, log_), SQ_WORK_STATUS_COMPLETED);
    sq_verify_blobs_destroy(worker, log_);
    EXPECT_EQ(slot, nullptr);
    sq_states *states = sq_strathom_get_states(store_);
    EXPECT_TRUE(datetime_is_valid(static_cast<datetime_t>(
        sq_states_get(states, SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME))));
    EXPECT_TRUE(datetime_is_valid(static_cast<datetime_t>(
        sq_states_get(states, SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Verify BLOBs (non-recovery) has started."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Verify BLOBs (non-recovery) is finished."));
}

TEST_F(VerifyBlobsWorkerTest, RunsBeyondTheThreadCountWouldBlock) {
    store_instance(1, 11);
    sq_verify_blobs_t *worker = nullptr;
    ASSERT_TRUE(ok(sq_verify_blobs_create(store_, false, log_, nullptr, &worker)));
    // `done` starts at 1 so that the 0 below must come from the call.
    uint64_t done = 1, remaining = 0;
    ASSERT_TRUE(ok(sq_verify_blobs_progress(worker, &done, &remaining)));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(remaining, 1u);
    // Setting the counter by hand plays the second thread without any timing.
    worker->active = 1;  // another work-queue thread is inside (VerifyBLOBsThreadCount 1)
    EXPECT_EQ(sq_verify_blobs_run(worker, log_), SQ_WORK_STATUS_WOULD_BLOCK);
    // A refused run must not mark the pass as started.
    EXPECT_EQ(worker->started, 0);
    // Taken back before destroy, so that no run is counted as inside any more.
    worker->active = 0;
    sq_verify_blobs_destroy(worker, log_);
    EXPECT_ASSERTION(sq_verify_blobs_check(nullptr), "Verify BLOBs is NULL.");
}

}  // namespace

}  // namespace sq_verify_blobs_worker_test
