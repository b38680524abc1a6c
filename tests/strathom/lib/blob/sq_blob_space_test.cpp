/*
 * Checks the table of BLOB records that holders of the same tag share, and the Read, Write and
 * Delete locks on them. A holder first takes a reference, then locks, unlocks and releases in that
 * order; the last release gives the record back to the pool. Delete also waits until holders that
 * do not themselves want to delete have let go of their references. The threaded tests watch the
 * `delete_requests` count to know that a deleter is waiting before they check that it was not let
 * through.
 */
#include "blob/sq_blob_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_blob_lock.h"
#include "containers/hash_table.h"
#include "containers/object_pool.h"
#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace sq_blob_space_test {

namespace {

// Tag width in bytes, used both for the tags made here and for the space, which has to be told the
// same width.
constexpr uint64_t kWidth = 16;
using Tag = std::array<uint8_t, kWidth>;

// Different seeds give different tags, since each byte is the seed.
Tag tag_of(uint8_t seed) {
    Tag tag{};
    tag.fill(seed);
    return tag;
}

// Time for a thread that was wrongly let through to show it. Only before checking that
// something did NOT happen, once the thread is known to wait (see `eventually`): a
// slow machine makes such a check miss a fault, never fail a correct store.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Waits up to thirty seconds for `done` to hold: what other threads must reach before a
// check, however loaded the machine.
template <typename Done>
bool eventually(Done done) {
    // At most 6000 pauses of 5 ms, thirty seconds of sleep in all; it ends early as soon as `done`
    // holds.
    for (int i = 0; i < 6000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more, so that a condition met during the last pause still counts.
    return done();
}

class BlobSpaceTest : public testing::Test {
protected:
    void SetUp() override {
        // The error stack is shared by the whole process, so it is set up only by the first test
        // that finds it missing.
        if (!es_is_initialised()) es_initialise();
        // Four records to start with; the counts of free records in the tests are measured from
        // this.
        space_ = sq_blob_space_create(4, kWidth);
    }
    void TearDown() override { sq_blob_space_destroy(space_); }

    // Reads the pool directly, because a record handed back is visible only there.
    uwide free_records() const { return object_pool_count(space_->pool); }

    sq_blob_space_t *space_ = nullptr;
};

}  // namespace

TEST_F(BlobSpaceTest, ReferencesShareOneRecord) {
    const Tag tag = tag_of(1);
    EXPECT_EQ(sq_blob_space_find(space_, tag.data()), nullptr);
    // Looking up a tag is not a reference and leaves the total alone.
    EXPECT_EQ(space_->take_total, 0u);
    sq_blob_record_t *a = sq_blob_space_reference(space_, tag.data());
    sq_blob_record_t *b = sq_blob_space_reference(space_, tag.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(sq_blob_space_find(space_, tag.data()), a);
    // Two references to one tag use one record of the four.
    EXPECT_EQ(free_records(), 3u);
    EXPECT_EQ(sq_blob_record_bump_change_count(a), 1u);
    sq_blob_space_release(space_, a, tag.data());
    sq_blob_space_release(space_, b, tag.data());
    EXPECT_EQ(sq_blob_space_find(space_, tag.data()), nullptr);
    EXPECT_EQ(free_records(), 4u);
    // The totals count requests, not records: two taken and two dropped for a single record.
    EXPECT_EQ(space_->take_total, 2u);
    EXPECT_EQ(space_->drop_total, 2u);

    // Referenced again, the tag starts with a change count of 0.
    sq_blob_record_t *again = sq_blob_space_reference(space_, tag.data());
    // The count of 1 reached above went away with the last reference, so a change count means
    // something only while the tag stays referenced.
    EXPECT_EQ(sq_blob_record_get_change_count(again), 0u);
    sq_blob_space_release(space_, again, tag.data());
}

TEST_F(BlobSpaceTest, MoreTagsThanRecords) {
    std::vector<Tag> tags;
    std::vector<sq_blob_record_t *> records;
    // Nine tags against four records: the space has to grow instead of failing or waiting.
    for (uint8_t i = 0; i < 9; ++i) {
        tags.push_back(tag_of(i));
        records.push_back(sq_blob_space_reference(space_, tags.back().data()));
    }
    EXPECT_EQ(free_records(), 0u);
    EXPECT_EQ(hash_table_count(space_->tags), 9u);
    for (size_t i = 0; i < tags.size(); ++i)
        sq_blob_space_release(space_, records[i], tags[i].data());
    // The records added on the way are kept in the pool, so nine are free now and not four.
    EXPECT_EQ(free_records(), 9u);
}

TEST_F(BlobSpaceTest, TryLocks) {
    const Tag tag = tag_of(2);
    sq_blob_record_t *mine = sq_blob_space_reference(space_, tag.data());
    // Both pointers lead to the same record. The two references stand for two holders, and a lock
    // belongs to the record, not to the pointer.
    sq_blob_record_t *other = sq_blob_space_reference(space_, tag.data());
    ASSERT_TRUE(sq_blob_space_try_lock(space_, other, tag.data(), SQ_BLOB_LOCK_READ));
    EXPECT_TRUE(sq_blob_space_try_lock(space_, mine, tag.data(), SQ_BLOB_LOCK_READ));
    sq_blob_space_unlock(space_, mine, tag.data(), SQ_BLOB_LOCK_READ);
    // The other holder still has its Read lock; two readers may share, a reader and a writer may
    // not.
    EXPECT_FALSE(sq_blob_space_try_lock(space_, mine, tag.data(), SQ_BLOB_LOCK_WRITE));
    sq_blob_space_unlock(space_, other, tag.data(), SQ_BLOB_LOCK_READ);

    ASSERT_TRUE(sq_blob_space_try_lock(space_, other, tag.data(), SQ_BLOB_LOCK_WRITE));
    EXPECT_FALSE(sq_blob_space_try_lock(space_, mine, tag.data(), SQ_BLOB_LOCK_READ));
    sq_blob_space_unlock(space_, other, tag.data(), SQ_BLOB_LOCK_WRITE);

    // Delete beside another holder: false at once, counts as they were.
    EXPECT_FALSE(sq_blob_space_try_lock(space_, mine, tag.data(), SQ_BLOB_LOCK_DELETE));
    // A refused Delete has to take its request back, or the record would look as if a deleter were
    // still waiting.
    EXPECT_EQ(atomic32_get(&mine->delete_requests), 0);
    EXPECT_EQ(atomic32_get(&mine->locks), 0);
    sq_blob_space_release(space_, other, tag.data());
    // With the other reference gone, this holder is the last one and Delete is granted at once.
    EXPECT_TRUE(sq_blob_space_try_lock(space_, mine, tag.data(), SQ_BLOB_LOCK_DELETE));
    // The request stays counted for as long as the Delete lock is held.
    EXPECT_EQ(atomic32_get(&mine->delete_requests), 1);
    sq_blob_space_unlock(space_, mine, tag.data(), SQ_BLOB_LOCK_DELETE);
    sq_blob_space_release(space_, mine, tag.data());

    EXPECT_ASSERTION(sq_blob_space_try_lock(space_, mine, tag.data(), 4), "Unknown BLOB lock type 4.");
}

TEST_F(BlobSpaceTest, DeleteWaitsForTheOtherHolders) {
    const Tag tag = tag_of(3);
    sq_blob_record_t *first = sq_blob_space_reference(space_, tag.data());
    sq_blob_record_t *second = sq_blob_space_reference(space_, tag.data());
    // Three references and no lock: the deleter is held up by the references alone.
    sq_blob_record_t *deleter = sq_blob_space_reference(space_, tag.data());
    std::atomic<bool> granted{false};
    std::thread thread([&] {
        sq_blob_space_lock(space_, deleter, tag.data(), SQ_BLOB_LOCK_DELETE);
        granted = true;
    });
    // The request is counted before the wait begins, so a count of 1 shows that the thread has
    // reached the lock call.
    EXPECT_TRUE(eventually([&] { return atomic32_get(&deleter->delete_requests) == 1; }))
        << "the deleter never asked for Delete";
    settle();
    EXPECT_FALSE(granted);
    // One of the two other references is gone, which must not be enough.
    sq_blob_space_release(space_, first, tag.data());
    settle();
    EXPECT_FALSE(granted);
    sq_blob_space_release(space_, second, tag.data());
    thread.join();
    EXPECT_TRUE(granted);
    sq_blob_space_unlock(space_, deleter, tag.data(), SQ_BLOB_LOCK_DELETE);
    sq_blob_space_release(space_, deleter, tag.data());
}

TEST_F(BlobSpaceTest, DeletersWaitingOnAReaderGoOneAfterAnother) {
    const Tag tag = tag_of(4);
    sq_blob_record_t *reader = sq_blob_space_reference(space_, tag.data());
    sq_blob_space_lock(space_, reader, tag.data(), SQ_BLOB_LOCK_READ);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    // Each deleter holds a reference of its own, so if a deleter waited for the other one's
    // reference, both would wait for ever.
    auto deleter = [&] {
        sq_blob_record_t *record = sq_blob_space_reference(space_, tag.data());
        sq_blob_space_lock(space_, record, tag.data(), SQ_BLOB_LOCK_DELETE);
        // Would be 2 if both deleters were inside at once; `most` keeps the highest value seen.
        int now = ++inside;
        most = std::max(most.load(), now);
        // Staying inside for a while gives the second deleter time to get in if the lock fails to
        // keep it out.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        sq_blob_space_unlock(space_, record, tag.data(), SQ_BLOB_LOCK_DELETE);
        sq_blob_space_release(space_, record, tag.data());
        ++done;
    };
    std::thread a(deleter);
    std::thread b(deleter);
    // One request for each deleter, so both are waiting when the reader starts to let go.
    EXPECT_TRUE(eventually([&] { return atomic32_get(&reader->delete_requests) == 2; }));
    EXPECT_EQ(done, 0);
    // Dropping the read lock alone is not enough: the reader still holds a reference.
    sq_blob_space_unlock(space_, reader, tag.data(), SQ_BLOB_LOCK_READ);
    settle();
    EXPECT_EQ(done, 0);
    sq_blob_space_release(space_, reader, tag.data());
    a.join();
    b.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(most, 1);
    // The deleters released the last references, so the tag is gone from the space.
    EXPECT_EQ(sq_blob_space_find(space_, tag.data()), nullptr);
}

TEST_F(BlobSpaceTest, DeleteWaitsForAWriterOfAnotherDeleter) {
    // Two holders that both delete: one first takes Write (as a delete path reading
    // the BLOB does), the other's Delete must wait for that lock without spinning.
    const Tag tag = tag_of(5);
    sq_blob_record_t *writer = sq_blob_space_reference(space_, tag.data());
    sq_blob_record_t *deleter = sq_blob_space_reference(space_, tag.data());
    // The lock is taken before the other thread starts, so the deleter is sure to meet it.
    sq_blob_space_lock(space_, writer, tag.data(), SQ_BLOB_LOCK_WRITE);
    std::atomic<bool> granted{false};
    std::thread thread([&] {
        sq_blob_space_lock(space_, deleter, tag.data(), SQ_BLOB_LOCK_DELETE);
        granted = true;
    });
    EXPECT_TRUE(eventually([&] { return atomic32_get(&deleter->delete_requests) == 1; }))
        << "the deleter never asked for Delete";
    settle();
    EXPECT_FALSE(granted);
    // Unlocked first and released after, so the deleter stays blocked by the reference until the
    // second step.
    sq_blob_space_unlock(space_, writer, tag.data(), SQ_BLOB_LOCK_WRITE);
    sq_blob_space_release(space_, writer, tag.data());
    thread.join();
    EXPECT_TRUE(granted);
    sq_blob_space_unlock(space_, deleter, tag.data(), SQ_BLOB_LOCK_DELETE);
    sq_blob_space_release(space_, deleter, tag.data());
}

TEST_F(BlobSpaceTest, RelockMovesTheLock) {
    const Tag old_tag = tag_of(6), new_tag = tag_of(7);
    sq_blob_record_t *old_record = sq_blob_space_reference(space_, old_tag.data());
    sq_blob_record_t *new_record = sq_blob_space_reference(space_, new_tag.data());
    sq_blob_space_lock(space_, old_record, old_tag.data(), SQ_BLOB_LOCK_WRITE);
    // Needs a reference on both records: the Write lock leaves the old one and is held on the new
    // one afterwards.
    sq_blob_space_relock(space_, old_record, old_tag.data(), new_record, new_tag.data(), SQ_BLOB_LOCK_WRITE);
    // A fresh reference to the old tag can get Write at once only if nothing of the moved lock is
    // left there.
    sq_blob_record_t *probe = sq_blob_space_reference(space_, old_tag.data());
    EXPECT_TRUE(sq_blob_space_try_lock(space_, probe, old_tag.data(), SQ_BLOB_LOCK_WRITE));
    sq_blob_space_unlock(space_, probe, old_tag.data(), SQ_BLOB_LOCK_WRITE);
    sq_blob_space_release(space_, probe, old_tag.data());
    // The refused call must not disturb the lock on the new record, which is unlocked below as
    // usual.
    EXPECT_ASSERTION(sq_blob_space_relock(space_, old_record, nullptr, new_record, new_tag.data(), 2),
                     "NULL old BLOB tag.");
    sq_blob_space_unlock(space_, new_record, new_tag.data(), SQ_BLOB_LOCK_WRITE);
    sq_blob_space_release(space_, old_record, old_tag.data());
    sq_blob_space_release(space_, new_record, new_tag.data());
}

TEST_F(BlobSpaceTest, StatisticsText) {
    // A byte with letters in hexadecimal shows that the printed tag is in capitals.
    const Tag tag = tag_of(0xAB);
    sq_blob_record_t *record = sq_blob_space_reference(space_, tag.data());
    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    sq_blob_space_print(space_, stream);
    o_stream_destroy(stream);
    std::string hex;
    // Two digits for each of the 16 tag bytes, 32 in all.
    for (int i = 0; i < 16; ++i)
        hex += "AB";
    // One reference taken and none dropped, with one of the four records in use, gives the figures
    // 1, 0, 1 and 3.
    EXPECT_EQ(std::string(rope_get_string(text)),
              "Total Volatile Reference Take Requests:  1\nTotal Volatile Referenced Drop Requests: 0\n"
              "Current Number of Referenced Tags:       1\nCurrent Number of Free Records:          3\n"
              "\nBLOB Space Referenced Tags: \nTag " +
                  hex + " Volatile Reference Count:          1\n\n");
    rope_destroy(text);
    sq_blob_space_release(space_, record, tag.data());
}

}  // namespace sq_blob_space_test
