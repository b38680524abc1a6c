// The BLOB operations of a sub-tree and their shared flush: new BLOBs stored at about
// the same time share one flush of the index, a failed flush fails every store it
// covered and leaves the sub-tree whole, a failed change that rolls the index back
// fails the stores whose elements it took (and those whose elements it left, which
// take them out again), and a flush with nothing changed is no sync.
// A new BLOB's record stored ahead is indexed without being written again once its
// sync returned, freed when the store writes other bytes or never comes, and a store
// whose record could not be written or synced fails and leaves nothing behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "blob/sq_blob_bplus_tree.h"
#include "platform/plat_file.h"
#include "strathom/lib/blob/blob_sub_tree_fixture.h"
#include "support/file_faults.h"
#include "support/sync_thread.h"
#include "threads/tl_deferred_sync.h"
#include "threads/tl_sync_group.h"

namespace sq_blob_store_test {

namespace {

using tl_test::BlobSubTreeTest;
using tl_test::ok;

class BlobStoreTest : public BlobSubTreeTest {
protected:
    // The last failed store_prepared's element may be on disk still (set by whichever
    // thread stored last).
    std::atomic<bool> left_{false};

    // Calls `visit` with each BLOB of the sub-tree opened, in the tree's order.
    template <class Visit>
    void each_stored(Visit visit) {
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
        if (it == nullptr)
            return;
        while (!sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_store_t *store = nullptr;
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
            if (store == nullptr)
                break;
            visit(store);
            sq_blob_store_close(store);
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
        }
        sq_blob_bplus_tree_iterator_destroy(it);
    }

    // Fails `op` on the records' heap file with `error`, `count` times (0: until removed);
    // returns the rule's id.
    static uint32_t fail_records(plat_file_op op, int error, uint32_t count) {
        return tl_test::add_file_fault("*blob_data.dat", op, error, count);
    }

    // Tags of the strands in the sub-tree.
    std::set<uint8_t> stored_seeds() {
        std::set<uint8_t> seeds;
        each_stored([&seeds](sq_blob_store_t *store) { seeds.insert(sq_blob_header_get_tag(store->header)[0]); });
        return seeds;
    }

    // Stores the BLOB of `header` with the one segment `list`, taking both; true when the
    // store returned success.
    bool try_store_taking(sq_blob_header_t *header, sq_blob_chunklet_list_t *list) {
        sq_blob_store_t *store = nullptr;
        errstack_t *error = sq_blob_bplus_tree_store(tree_, header, list, log_, &store);
        const bool stored = error == nullptr;
        if (error != nullptr)
            es_destroy(error);
        if (store != nullptr)
            sq_blob_store_close(store);
        sq_blob_chunklet_list_destroy(list);
        sq_blob_header_destroy(header);
        return stored;
    }

    // Stores BLOB `seed` with one segment; true when the store returned success.
    bool try_store(uint8_t seed) { return try_store_taking(header_for(seed, 4), list_of(0, 4)); }

    // Stores BLOB `seed` ahead of its store (4 entries); NULL when that failed.
    sq_blob_prepared_t *prepare(uint8_t seed) {
        sq_blob_header_t *header = header_for(seed, 4);
        sq_blob_chunklet_list_t *list = list_of(0, 4);
        sq_blob_prepared_t *prepared = nullptr;
        errstack_t *error = sq_blob_bplus_tree_prepare(tree_, header, list, log_, &prepared);
        if (error != nullptr)
            es_destroy(error);
        EXPECT_EQ(error == nullptr, prepared != nullptr);
        sq_blob_chunklet_list_destroy(list);
        sq_blob_header_destroy(header);
        return prepared;
    }

    // Stores BLOB `seed` (4 entries) with the record
    // stored ahead; NULL on success, else the error.
    errstack_t *store_prepared(uint8_t seed, sq_blob_prepared_t *prepared) {
        sq_blob_header_t *header = header_for(seed, 4);
        sq_blob_chunklet_list_t *list = list_of(0, 4);
        sq_blob_store_t *store = nullptr;
        bool left = false;
        errstack_t *error = sq_blob_bplus_tree_store_prepared(tree_, header, list, prepared, log_, &store, &left);
        left_ = left;
        EXPECT_EQ(error == nullptr, store != nullptr);
        EXPECT_FALSE(error == nullptr && left);
        if (store != nullptr)
            sq_blob_store_close(store);
        sq_blob_chunklet_list_destroy(list);
        sq_blob_header_destroy(header);
        return error;
    }

    // The entries of BLOB `seed`'s first segment (0 when it is not there).
    uint64_t entries_of(uint8_t seed) {
        std::vector<uint8_t> tag(tag_width(), seed);
        block_t key{tag.data(), tag.size()};
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
        uint64_t entries = 0;
        if (it != nullptr && !sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_store_t *store = nullptr;
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
            sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
            uint64_t first = 0;
            if (store != nullptr && ok(sq_blob_store_read_chunklets(store, 0, &first, log_, list)))
                entries = sq_blob_chunklet_list_get_count(list);
            sq_blob_chunklet_list_destroy(list);
            if (store != nullptr)
                sq_blob_store_close(store);
        }
        if (it != nullptr)
            sq_blob_bplus_tree_iterator_destroy(it);
        return entries;
    }

    // Closes and reopens the sub-tree's files under the same object.
    void reopen_files() {
        mutex_shared_lock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        sq_blob_bplus_tree_close_files(tree_, log_);
        mutex_shared_unlock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        ASSERT_TRUE(ok(sq_blob_bplus_tree_open(tree_, log_)));
    }

    // BLOB `id` (more than a seed's 255): its tag and first entry follow from the id.
    sq_blob_header_t *header_of(uint16_t id) {
        sq_blob_header_t *header = header_for(0x5A, 4);
        std::vector<uint8_t> tag(sq_blob_header_get_tag(header), sq_blob_header_get_tag(header) + tag_width());
        tag[0] = static_cast<uint8_t>(0x80 | (id >> 8));
        tag[1] = static_cast<uint8_t>(id);
        sq_blob_header_set_tag(header, tag.data());
        return header;
    }
    static uint16_t id_of(const uint8_t *tag) { return static_cast<uint16_t>(((tag[0] & 0x7F) << 8) | tag[1]); }

    // Stores BLOB `id` with one segment of its own; true when the store returned success.
    bool try_store_id(uint16_t id) { return try_store_taking(header_of(id), list_of(id * 4u, 4)); }

    // The ids of the BLOBs in the sub-tree whose segment reads back as stored; a BLOB
    // that reads back otherwise is a failure of the test.
    std::set<uint16_t> stored_ids() {
        std::set<uint16_t> ids;
        each_stored([&](sq_blob_store_t *store) {
            const uint16_t id = id_of(sq_blob_header_get_tag(store->header));
            sq_blob_chunklet_list_t *read = sq_blob_chunklet_list_create(8, false);
            sq_blob_chunklet_list_t *wanted = list_of(id * 4u, 4);
            uint64_t first = 0;
            EXPECT_TRUE(ok(sq_blob_store_read_chunklets(store, 0, &first, log_, read)));
            EXPECT_EQ(first, 0u);
            EXPECT_TRUE(sq_blob_chunklet_list_equal(read, wanted)) << "BLOB " << id;
            EXPECT_TRUE(ids.insert(id).second) << "BLOB " << id << " twice";
            sq_blob_chunklet_list_destroy(wanted);
            sq_blob_chunklet_list_destroy(read);
        });
        return ids;
    }

    // Whether `count` threads wait for the sub-tree's exclusive lock.
    bool writers_waiting(uint64_t count) {
        tl_mutex_lock(&tree_->lock.inner);
        const bool waiting = tree_->lock.waiting_writers >= count;
        tl_mutex_unlock(&tree_->lock.inner);
        return waiting;
    }

    // Closes and reopens the sub-tree, repairing it when it comes back out of service.
    void reopen() {
        close();
        open_repairing();
    }
};

}  // namespace

TEST_F(BlobStoreTest, AFailedSharedFlushFailsEveryStoreItCoveredAndLosesNothingEarlier) {
    constexpr int kThreads = 4;
    constexpr int kEach = 4;
    create_files();
    open();
    for (uint8_t seed = 1; seed <= 3; ++seed)
        ASSERT_TRUE(try_store(seed));
    // Every commit of the index fails: the index journal never syncs.
    const uint32_t id = tl_test::add_file_fault("*blob_index_journal*", PLAT_FILE_OP_SYNC, EIO, 0);
    ASSERT_NE(id, 0u);
    std::vector<std::thread> threads;
    std::vector<int> stored(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                stored[t] += try_store(static_cast<uint8_t>(10 + t * kEach + i)) ? 1 : 0;
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_GT(plat_file_fault_hits(id), 0u);
    plat_file_fault_remove(id);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(stored[t], 0) << "thread " << t;
    // Once the disk is back: the earlier BLOBs are all there, the failed ones none, and
    // new ones are stored.
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(try_store(40));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 2, 3, 40}));
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

// A store turned away after its element's flush (by its commit gate) takes the element
// out again and flushes that at once; when that flush fails too it says the element may
// still be on disk, as it is after a reopen, for its caller to keep what it names.
TEST_F(BlobStoreTest, AStoreTurnedAwayAfterItsFlushSaysWhetherItsElementMayStillBeOnDisk) {
    create_files();
    open();
    ASSERT_TRUE(try_store(1));
    const struct {
        uint8_t seed;
        bool removal_fails;
    } cases[] = {{10, false}, {11, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.removal_fails ? "the removal's flush fails" : "the removal is flushed");
        sq_blob_prepared_t *prepared = prepare(c.seed);
        ASSERT_NE(prepared, nullptr);
        sq_blob_prepared_set_gate(
            prepared, [](void *) { return es_create(SQ_ERROR_FILE_IO, "gate closed"); }, nullptr);
        // The element's own commit goes through, every later one fails.
        const uint32_t id =
            c.removal_fails ? tl_test::add_file_fault("*blob_index_journal*", PLAT_FILE_OP_SYNC, EIO, 0, 1) : 0;
        errstack_t *error = store_prepared(c.seed, prepared);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_FILE_IO);
        es_destroy(error);
        EXPECT_EQ(left_.load(), c.removal_fails);
        if (id != 0) {
            EXPECT_GT(plat_file_fault_hits(id), 0u);
            plat_file_fault_remove(id);
        }
        reopen();
    }
    // Only the element whose removal never reached the disk came back.
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 11}));
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

TEST_F(BlobStoreTest, FailedDeferredIndexSyncsFailStoresUntilTheJournalMendsTheIndexAndLoseNoStoredBlob) {
    create_files();
    open();
    tl_test::SyncThreadOn sync_thread;  // the index's data-file syncs run on it
    for (uint8_t seed = 1; seed <= 3; ++seed)
        ASSERT_TRUE(try_store(seed));
    reopen();  // no sync left pending
    // The next two syncs of the index's data file fail: the store whose commit left the
    // first to the sync thread is on disk through the index journal; the next flush
    // meets the failure (waiting for that sync before it takes the tree's lock), writes
    // the last commit again from the journal, meets the second failure and fails. The
    // flush after that mends the index and stores again, without a reopen.
    const uint32_t id = tl_test::add_file_fault("*blob_index.dat", PLAT_FILE_OP_SYNC, EIO, 2);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(try_store(4));
    EXPECT_FALSE(try_store(5));
    EXPECT_EQ(plat_file_fault_hits(id), 2u);
    plat_file_fault_remove(id);
    EXPECT_TRUE(try_store(6));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 2, 3, 4, 6}));
    EXPECT_TRUE(try_store(7));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 2, 3, 4, 6, 7}));
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

TEST_F(BlobStoreTest, ConcurrentStoresShareFlushesAndAllReadBackAfterReopen) {
    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    create_files();
    open();
    const uint64_t syncs_before = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    std::vector<std::thread> threads;
    std::vector<int> stored(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                stored[t] += try_store(static_cast<uint8_t>(1 + t * kEach + i)) ? 1 : 0;
        });
    for (std::thread &thread : threads)
        thread.join();
    // A store syncs the heap and commits the index (its journal, its nodes; a few more
    // when the heap grows): shared commits only lower that.
    EXPECT_LE(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs_before, uint64_t{kThreads * kEach * 4 + 16});
    std::set<uint8_t> wanted;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(stored[t], kEach);
        for (int i = 0; i < kEach; ++i)
            wanted.insert(static_cast<uint8_t>(1 + t * kEach + i));
    }
    reopen();
    EXPECT_EQ(stored_seeds(), wanted);
}

TEST_F(BlobStoreTest, ADataFlushWithNothingChangedSyncsNothing) {
    create_files();
    open();
    ASSERT_TRUE(try_store(1));
    // The store's own flush covered it.
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_flush(tree_, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log_)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);
    // A segment written since is flushed.
    sq_blob_header_t *header = header_for(2, 8);
    sq_blob_chunklet_list_t *first = list_of(0, 4);
    sq_blob_chunklet_list_t *second = list_of(4, 4);
    sq_blob_store_t *store = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, first, log_, &store)));
    ASSERT_TRUE(ok(sq_blob_store_write_chunklets(store, 4, second, log_)));
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_flush(tree_, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log_)));
    EXPECT_GT(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_flush(tree_, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log_)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);
    // The full flush always runs.
    ASSERT_TRUE(ok(sq_blob_bplus_tree_flush(tree_, SQ_BLOB_BPLUS_TREE_FLUSH_ALL, log_)));
    EXPECT_GT(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);
    sq_blob_store_close(store);
    sq_blob_chunklet_list_destroy(first);
    sq_blob_chunklet_list_destroy(second);
    sq_blob_header_destroy(header);
}

TEST_F(BlobStoreTest, AFailedChangeLosesOnlyTheNewBlobsNoFlushCoveredYet) {
    create_files();
    open();
    ASSERT_TRUE(try_store(1));
    const uint64_t flushed = tree_->flush_group->ticket();  // covered by the store's flush
    const uint64_t pending1 = tree_->flush_group->changed();
    const uint64_t pending2 = tree_->flush_group->changed();
    mutex_shared_lock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    sq_blob_bplus_tree_note_loss(tree_);
    mutex_shared_unlock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    const uint64_t later = tree_->flush_group->changed();
    struct Case {
        uint64_t ticket;
        bool lost;
    };
    for (const Case &c : {Case{flushed, false}, Case{pending1, true}, Case{pending2, true}, Case{later, false}})
        EXPECT_EQ(sq_blob_bplus_tree_was_lost(tree_, c.ticket), c.lost) << c.ticket;
    // A loss with nothing pending since the last flush takes nothing.
    ASSERT_TRUE(ok(sq_blob_bplus_tree_flush(tree_, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log_)));
    mutex_shared_lock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    sq_blob_bplus_tree_note_loss(tree_);
    mutex_shared_unlock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    EXPECT_FALSE(sq_blob_bplus_tree_was_lost(tree_, later));
    EXPECT_TRUE(sq_blob_bplus_tree_was_lost(tree_, pending2));
    // The sub-tree still stores.
    EXPECT_TRUE(try_store(2));
}

// A failed change between a new BLOB's insertion and its flush fails that store too,
// but a change that failed in the heap rolls the index back not at all (and a commit
// for room in the index's cache may hold the element as well): the element the shared
// flush then writes is taken out again, so that no BLOB reported not stored comes back
// after a reopen to name data its caller has given back.
TEST_F(BlobStoreTest, AStoreFailedByAnotherStoresFailedChangeLeavesNoElementBehind) {
    create_files();
    open();
    ASSERT_TRUE(try_store(1));
    sq_blob_prepared_t *prepared = prepare(10);  // its store writes nothing to the heap
    ASSERT_NE(prepared, nullptr);
    // A change on its way holds back the shared flush of BLOB 10 until BLOB 11's store,
    // whose record write fails, has come and gone.
    tree_->flush_group->arriving();
    const uint64_t before = tree_->flush_group->ticket();
    errstack_t *error = nullptr;
    std::thread storing([&] { error = store_prepared(10, prepared); });
    while (tree_->flush_group->ticket() == before)
        std::this_thread::yield();
    const uint32_t id = fail_records(PLAT_FILE_OP_WRITE, EIO, 1);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(try_store(11));
    EXPECT_EQ(plat_file_fault_hits(id), 1u);
    plat_file_fault_remove(id);
    tree_->flush_group->arrived();
    storing.join();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNAVAILABLE);
    es_destroy(error);
    EXPECT_FALSE(left_.load());
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1}));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1}));
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
    EXPECT_TRUE(try_store(12));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 12}));
}

TEST_F(BlobStoreTest, ARecordStoredAheadIsIndexedWithoutBeingWrittenAgainAndReadsBackAfterReopen) {
    create_files();
    open();
    sq_blob_prepared_t *prepared = prepare(1);
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(sq_blob_bplus_tree_get_blob_count(tree_, log_), 1u);  // in the heap, in no index yet
    EXPECT_TRUE(stored_seeds().empty());
    // The store writes nothing more to the heap, and needs no further sync of it.
    plat_file_fault_t rule{};
    rule.ops = (1u << PLAT_FILE_OP_WRITE) | (1u << PLAT_FILE_OP_SYNC);
    rule.error = EIO;
    rule.path = "*blob_data.dat";
    const uint32_t id = plat_file_fault_add(&rule);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(ok(store_prepared(1, prepared)));
    EXPECT_EQ(plat_file_fault_hits(id), 0u);
    plat_file_fault_remove(id);
    EXPECT_EQ(sq_blob_bplus_tree_get_blob_count(tree_, log_), 1u);
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1}));
    EXPECT_EQ(entries_of(1), 4u);
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

TEST_F(BlobStoreTest, ARecordStoredAheadThatTheStoreCannotUseIsFreed) {
    create_files();
    open();
    // Other bytes (another tag), no store at all, a store after the files were
    // reopened (the record went with the opening it was stored in).
    sq_blob_prepared_t *other = prepare(1);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(ok(store_prepared(2, other)));
    sq_blob_prepared_discard(prepare(3), log_);
    sq_blob_prepared_t *stale = prepare(4);
    ASSERT_NE(stale, nullptr);
    reopen_files();
    EXPECT_TRUE(ok(store_prepared(4, stale)));
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{2, 4}));
    // Only the reopened one's record is left in the heap, named by nothing.
    EXPECT_EQ(sq_blob_bplus_tree_get_blob_count(tree_, log_), 3u);
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{2, 4}));
    EXPECT_EQ(entries_of(2), 4u);
    EXPECT_EQ(entries_of(4), 4u);
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

TEST_F(BlobStoreTest, ARecordThatCouldNotBeWrittenOrSyncedFailsItsStoreAndLeavesNothing) {
    // A write fails for as long as the disk does (the store writes afresh and fails
    // again); a sync fails once, as a later sync of the file may return success
    // although the pages the failed one lost never reached the disk.
    struct Case {
        plat_file_op op;
        int error;
        uint32_t count;
    };
    const Case cases[] = {{PLAT_FILE_OP_WRITE, EIO, 0}, {PLAT_FILE_OP_WRITE, ENOSPC, 0}, {PLAT_FILE_OP_SYNC, EIO, 1},
                          {PLAT_FILE_OP_SYNC, ENOSPC, 1}};
    create_files();
    open();
    ASSERT_TRUE(try_store(1));
    uint8_t seed = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " errno " << c.error);
        const uint32_t id = fail_records(c.op, c.error, c.count);
        ASSERT_NE(id, 0u);
        sq_blob_prepared_t *prepared = prepare(seed);
        EXPECT_EQ(prepared == nullptr, c.op == PLAT_FILE_OP_WRITE);
        errstack_t *error = store_prepared(seed, prepared);
        EXPECT_NE(error, nullptr);
        if (error != nullptr)
            es_destroy(error);
        EXPECT_FALSE(left_.load());  // failed before any flush could write its element
        EXPECT_GT(plat_file_fault_hits(id), 0u);
        plat_file_fault_remove(id);
        EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1}));
        ++seed;
    }
    // Once the disk is back nothing failed is there, and the sub-tree stores again.
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1}));
    EXPECT_TRUE(try_store(40));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 40}));
    EXPECT_EQ(entries_of(40), 4u);
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

// The records' heap after a failed write or sync: the store that met it fails, and the
// next store writes again what the heap wrote since its last good sync before its own
// record, so stores go on without a reopen once the disk does (a full disk freed
// again included), and nothing stored before or after is lost.
TEST_F(BlobStoreTest, AFailedRecordWriteOrSyncFailsItsStoreAndTheDiskBackLetsStoresOnWithoutAReopen) {
    struct Case {
        plat_file_op op;
        int error;
        uint32_t count;  // 0: until the rule goes
    };
    const Case cases[] = {{PLAT_FILE_OP_SYNC, EIO, 1}, {PLAT_FILE_OP_SYNC, ENOSPC, 1}, {PLAT_FILE_OP_WRITE, EIO, 1},
                          {PLAT_FILE_OP_WRITE, ENOSPC, 0}};
    create_files();
    open();
    std::set<uint8_t> stored{1};
    ASSERT_TRUE(try_store(1));
    uint8_t seed = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " errno " << c.error);
        const uint32_t id = fail_records(c.op, c.error, c.count);
        ASSERT_NE(id, 0u);
        EXPECT_FALSE(try_store(seed++));
        if (c.count == 0) {  // still full: every store fails, none is left behind
            EXPECT_FALSE(try_store(seed++));
            EXPECT_FALSE(try_store(seed++));
        }
        EXPECT_GT(plat_file_fault_hits(id), 0u);
        plat_file_fault_remove(id);
        EXPECT_EQ(stored_seeds(), stored);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(try_store(seed));
            stored.insert(seed++);
        }
        EXPECT_EQ(stored_seeds(), stored);
    }
    reopen();
    EXPECT_EQ(stored_seeds(), stored);
    for (uint8_t s : stored)
        EXPECT_EQ(entries_of(s), 4u) << int{s};
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

TEST_F(BlobStoreTest, RecordsStoredAheadOnTheSyncThreadByConcurrentStoresAllReadBack) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    create_files();
    open();
    tl_test::SyncThreadOn sync_thread;  // the record syncs run on it
    std::vector<std::thread> threads;
    std::vector<int> stored(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const auto seed = static_cast<uint8_t>(1 + t * kEach + i);
                sq_blob_prepared_t *prepared = prepare(seed);
                // Every third store finds other bytes than those stored ahead.
                errstack_t *error = store_prepared(i % 3 == 2 ? static_cast<uint8_t>(seed + 100) : seed, prepared);
                stored[t] += error == nullptr ? 1 : 0;
                if (error != nullptr)
                    es_destroy(error);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    std::set<uint8_t> wanted;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(stored[t], kEach);
        for (int i = 0; i < kEach; ++i) {
            const auto seed = static_cast<uint8_t>(1 + t * kEach + i);
            wanted.insert(i % 3 == 2 ? static_cast<uint8_t>(seed + 100) : seed);
        }
    }
    // Every record not used was freed again.
    EXPECT_EQ(sq_blob_bplus_tree_get_blob_count(tree_, log_), wanted.size());
    reopen();
    EXPECT_EQ(stored_seeds(), wanted);
    for (uint8_t seed : wanted)
        EXPECT_EQ(entries_of(seed), 4u) << int{seed};
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

TEST_F(BlobStoreTest, StoresWaitingToAddTheirBlobsShareTheFlushThatFindsThemWaiting) {
    constexpr int kStores = 6;
    create_files();
    open();
    ASSERT_TRUE(try_store_id(1));
    // Only one more commit of the index may succeed: the second fails.
    const uint32_t id = tl_test::add_file_fault("*blob_index_journal*", PLAT_FILE_OP_SYNC, EIO, 0, 1);
    ASSERT_NE(id, 0u);
    // The stores all wait for the lock this thread holds, each announced on its way.
    mutex_shared_lock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    std::vector<std::thread> threads;
    std::vector<int> stored(kStores, 0);
    for (int i = 0; i < kStores; ++i)
        threads.emplace_back([&, i] { stored[i] = try_store_id(static_cast<uint16_t>(10 + i)) ? 1 : 0; });
    while (!writers_waiting(kStores))
        std::this_thread::yield();
    mutex_shared_unlock(&tree_->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    for (std::thread &thread : threads)
        thread.join();
    // One commit covered them all, whichever of them led it.
    EXPECT_EQ(plat_file_fault_hits(id), 0u);
    plat_file_fault_remove(id);
    for (int i = 0; i < kStores; ++i)
        EXPECT_EQ(stored[i], 1) << "store " << i;
    reopen();
    EXPECT_EQ(stored_ids(), (std::set<uint16_t>{1, 10, 11, 12, 13, 14, 15}));
}

TEST_F(BlobStoreTest, EightThreadsOfFiftyStoresAllReadBackAfterReopenAndVerify) {
    constexpr int kThreads = 8, kEach = 50;
    create_files();
    open();
    std::vector<std::thread> threads;
    std::vector<int> stored(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                stored[t] += try_store_id(static_cast<uint16_t>(1 + t * kEach + i)) ? 1 : 0;
        });
    for (std::thread &thread : threads)
        thread.join();
    std::set<uint16_t> wanted;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(stored[t], kEach) << "thread " << t;
        for (int i = 0; i < kEach; ++i)
            wanted.insert(static_cast<uint16_t>(1 + t * kEach + i));
    }
    reopen();
    EXPECT_EQ(stored_ids(), wanted);
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

// A new BLOB's data goes in ahead of its store while other threads hold the sub-tree
// shared (lookups, or a shared flush syncing its journal); its store then indexes it.
TEST_F(BlobStoreTest, DataStoredAheadGoesInWhileTheSubTreeIsHeldShared) {
    create_files();
    open();
    ASSERT_TRUE(try_store(1));
    mutex_shared_lock(&tree_->lock, MUTEX_SHARED_LOCK_SHARED);
    sq_blob_prepared_t *prepared = nullptr;
    std::thread writer([&] { prepared = prepare(2); });
    writer.join();  // would wait for the shared hold if it took the lock exclusively
    mutex_shared_unlock(&tree_->lock, MUTEX_SHARED_LOCK_SHARED);
    ASSERT_NE(prepared, nullptr);
    ASSERT_TRUE(ok(store_prepared(2, prepared)));
    reopen();
    EXPECT_EQ(stored_seeds(), (std::set<uint8_t>{1, 2}));
    EXPECT_EQ(entries_of(2), 4u);
    EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
}

// A flush that commits only new BLOBs, whose data was synced before they were
// indexed, does not sync the heap again; one after a segment was written does.
TEST_F(BlobStoreTest, AFlushOfNewBlobsAloneLeavesTheHeapAloneAndOneAfterASegmentSyncsIt) {
    create_files();
    open();
    ASSERT_TRUE(try_store(1));  // its flush synced whatever the opening left
    sq_blob_prepared_t *prepared = prepare(2);  // its data synced at once (no sync thread)
    ASSERT_NE(prepared, nullptr);
    const uint32_t id = fail_records(PLAT_FILE_OP_SYNC, EIO, 0);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(ok(store_prepared(2, prepared)));
    EXPECT_EQ(plat_file_fault_hits(id), 0u);
    // A segment written to the heap: the flush that makes it durable syncs the heap.
    sq_blob_header_t *header = header_for(3, 8);
    sq_blob_chunklet_list_t *first = list_of(0, 4);
    sq_blob_chunklet_list_t *second = list_of(4, 4);
    sq_blob_store_t *store = nullptr;
    plat_file_fault_remove(id);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, first, log_, &store)));
    ASSERT_TRUE(ok(sq_blob_store_write_chunklets(store, 4, second, log_)));
    const uint32_t again = fail_records(PLAT_FILE_OP_SYNC, EIO, 0);
    errstack_t *error = sq_blob_store_flush(store, log_);
    EXPECT_NE(error, nullptr);
    if (error != nullptr)
        es_destroy(error);
    EXPECT_GT(plat_file_fault_hits(again), 0u);
    plat_file_fault_remove(again);
    sq_blob_store_close(store);
    sq_blob_chunklet_list_destroy(first);
    sq_blob_chunklet_list_destroy(second);
    sq_blob_header_destroy(header);
    reopen();
    EXPECT_EQ(entries_of(2), 4u);
}

TEST_F(BlobStoreTest, OneFailedSharedCommitFailsTheStoresItCoveredAndNoOther) {
    // Eight threads store at once while another walks the sub-tree over and over (the
    // walks go on while a commit's journal is flushed); one commit of the index, amid
    // them, cannot write or sync its journal. A thread waits for each store's commit
    // before the next, so that commit covered at most one store of each thread: those
    // fail, every other store returns success, every walk succeeds, and a reopened
    // sub-tree holds exactly the stores that did.
    constexpr int kThreads = 8, kEach = 12;
    struct Case {
        const char *name;
        plat_file_op op;
        int error;
    };
    for (const Case &c : {Case{"journal sync fails", PLAT_FILE_OP_SYNC, EIO},
                          Case{"journal write finds the disk full", PLAT_FILE_OP_WRITE, ENOSPC},
                          Case{"journal write fails", PLAT_FILE_OP_WRITE, EIO}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(directory_);
        create_files();
        open();
        ASSERT_TRUE(try_store_id(1));
        const uint32_t id = tl_test::add_file_fault("*blob_index_journal*", c.op, c.error, 1, 5);
        ASSERT_NE(id, 0u);
        std::vector<std::thread> threads;
        std::vector<std::vector<uint16_t>> stored(kThreads);
        std::atomic<int> failed{0};
        std::atomic<int> running{kThreads};
        std::atomic<int> walks{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const auto blob = static_cast<uint16_t>(100 + t * kEach + i);
                    if (try_store_id(blob))
                        stored[t].push_back(blob);
                    else
                        failed += 1;
                }
                running -= 1;
            });
        std::thread walker([&] {
            do {
                each_stored([](sq_blob_store_t *) {});
                walks += 1;
            } while (running.load() > 0);
        });
        for (std::thread &thread : threads)
            thread.join();
        walker.join();
        EXPECT_GT(walks.load(), 0);
        EXPECT_EQ(plat_file_fault_hits(id), 1u);
        plat_file_fault_remove(id);
        EXPECT_GE(failed.load(), 1);
        EXPECT_LE(failed.load(), kThreads);
        std::set<uint16_t> wanted{1};
        for (int t = 0; t < kThreads; ++t)
            wanted.insert(stored[t].begin(), stored[t].end());
        reopen();
        EXPECT_EQ(stored_ids(), wanted);
        EXPECT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
        close();
    }
}

}  // namespace sq_blob_store_test
