// Threads store, find, lock and delete BLOBs of a few shared tags over two sub-trees
// while one of them is repaired on the work queue; at the end the references of every
// tag match what the threads did.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_iterator.h"
#include "strathom/lib/blob/blob_tree_instances_fixture.h"

namespace sq_blob_tree_threads_test {

namespace {

using tl_test::BlobTreeInstancesTest;
using tl_test::ok;

// Few tags on purpose: 4 threads of 120 steps make 480 steps over 4 tags, so threads keep meeting
// on the same one.
constexpr int kTags = 4;
constexpr int kThreads = 4;
constexpr int kSteps = 120;

// The helpers that change the tree return true only when a reference was really added or removed,
// so a caller can keep a model of the counts from their answers alone.
class BlobTreeThreadsTest : public BlobTreeInstancesTest {
protected:
    // Takes ownership of the error. The code has to be read before es_destroy, and true means the
    // only refusal the threads accept, SQ_ERROR_UNAVAILABLE.
    static bool again(errstack_t *error) {
        const bool transient = es_get_code(error) == SQ_ERROR_UNAVAILABLE;
        es_destroy(error);
        return transient;
    }
    // One reference of the tag fewer: the instance goes with its last one. False when
    // nothing changed.
    bool drop_reference(uint8_t byte) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        // The find itself asks for the write lock, because the count read below decides between
        // saving and deleting.
        errstack_t *error = sq_blob_tree_find_blob(tree_, tag(byte).data(), SQ_BLOB_LOCK_WRITE, false,
                                                   SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob);
        if (error != nullptr) {
            EXPECT_TRUE(again(error));
            return false;
        }
        // No error and no BLOB means the tag holds nothing at the moment, so the model must stay
        // as it is.
        if (blob == nullptr)
            return false;
        bool done = true;
        // With 3 references the instance is saved with 2; with 1 it is deleted, so a count of 0 is
        // not saved here.
        if (sq_blob_get_reference_count(blob) > 1) {
            sq_blob_subtract_references(blob, 1, 1);
            error = sq_blob_save(blob, log_);
        } else {
            error = sq_blob_tree_delete_blob(tree_, blob, log_);
        }
        if (error != nullptr) {
            EXPECT_TRUE(again(error));
            done = false;
        }
        sq_blob_destroy(blob);
        return done;
    }
    bool add_reference(uint8_t byte) {
        sq_blob_t *blob = make_blob(byte, 3, 10u * byte);  // sub-tree 0 stays in service
        if (blob == nullptr)
            return false;
        errstack_t *error = sq_blob_tree_store_blob(tree_, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_);
        // Destroyed before the error is looked at, so that both outcomes release the BLOB.
        sq_blob_destroy(blob);
        if (error != nullptr) {
            EXPECT_TRUE(again(error));
            return false;
        }
        return true;
    }
    void look(uint8_t byte) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        errstack_t *error = sq_blob_tree_find_blob(tree_, tag(byte).data(), SQ_BLOB_LOCK_READ, false,
                                                   SQ_BLOB_FIND_PARTIAL, log_, &mismatch, &blob);
        if (error != nullptr) {
            EXPECT_TRUE(again(error));
        }
        // Another thread may have deleted the tag, so a null BLOB is fine; one that is found must
        // still hold a reference.
        if (blob != nullptr) {
            EXPECT_GT(sq_blob_get_reference_count(blob), 0u);
            sq_blob_destroy(blob);
        }
    }
};

TEST_F(BlobTreeThreadsTest, ReferencesMatchTheModelAfterConcurrentUseAndRepair) {
    create_files(2);
    // The index is damaged before the tree is opened, and the work queue is started before it too,
    // so that the repair can run while the threads work.
    damage_index(1);
    start_work_queue();
    open();
    // Signed, because a thread may drop a reference and count it before the thread that stored it
    // has counted its own; the values are compared only after the joins.
    std::array<std::atomic<int64_t>, kTags> model{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed seeds, 1 for thread 0 and 7920 for thread 1, repeat each thread's choices from
            // run to run; only the interleaving varies.
            std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
            for (int step = 0; step < kSteps; ++step) {
                const int index = static_cast<int>(random() % kTags);
                const auto byte = static_cast<uint8_t>(0x40 + index);
                switch (random() % 4) {
                case 0:
                case 1:
                    if (add_reference(byte))
                        ++model[index];
                    break;
                case 2:
                    if (drop_reference(byte))
                        --model[index];
                    break;
                default:
                    look(byte);
                    break;
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    ASSERT_TRUE(wait_repairs());
    for (int index = 0; index < kTags; ++index) {
        const auto byte = static_cast<uint8_t>(0x40 + index);
        const sq_blob_tree_query_t q = query(byte);
        EXPECT_EQ(static_cast<int64_t>(q.references), model[index].load()) << "tag " << index;
        // A tag with as many drops as adds must be gone, not left behind with 0 references.
        EXPECT_EQ(q.exists, model[index].load() > 0);
    }
    // Every instance left holds references.
    sq_blob_iterator_t *it = sq_blob_tree_iterate_unreferenced(tree_, nullptr, SQ_BLOB_LOCK_UNLOCKED);
    sq_blob_header_t *header = nullptr;
    uint64_t order = 0;
    EXPECT_TRUE(ok(sq_blob_iterator_next_header(it, log_, &header, &order)));
    // A null header from the first step means that the iterator had nothing to give.
    EXPECT_EQ(header, nullptr);
    sq_blob_iterator_destroy(it);
}

}  // namespace

}  // namespace sq_blob_tree_threads_test
