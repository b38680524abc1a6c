// Delete on a real store: BLOBs are made through the BLOB tree over chunklets stored
// through the cluster view and inserted into the chunklet index; reference counts
// are read back from the clusters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_delete.h"
#include "base/miscsys.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "index/sq_chunklet_matcher.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "settings/sq_settings_field.h"
#include "support/store_fixture.h"

namespace sq_delete_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

// Every chunklet has this length, so the third one of a BLOB starts at offset 2000.
constexpr uint32_t kLength = 1000;

// The code, and an entry of the stack holding `text`; destroys the stack.
void expect_failure(errstack_t *error, int32_t code, const std::string &text) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), code) << es_text(error, ES_STYLE_ONE_LINE);
    // The text may sit in any entry, since callers can add their own context above the cause;
    // searching entry by entry also keeps a match from spanning two of them.
    const std::vector<std::string> all = tl_test::entries(error);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string &e) { return e.find(text) != std::string::npos; }))
        << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
}

class DeleteTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        // A fatal assertion in the base only returns from the base's SetUp, so the failure has to
        // be checked here before a store is created. configure() runs ahead of create_and_open()
        // so that a derived fixture's settings are in place by then.
        StoreTest::SetUp();
        if (HasFatalFailure())
            return;
        configure();
        create_and_open();
    }
    virtual void configure() {}

    // A test chunklet with what is needed to find it again: its hash and the cluster it was stored
    // in. Tests name a chunk by its position in chunks_.
    struct Chunk {
        Bytes data;
        Bytes hash;
        uint32_t cluster = 0;
    };

    sq_transaction *start() {
        sq_transaction *transaction = nullptr;
        EXPECT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        return transaction;
    }
    void finish(sq_transaction *transaction) { EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_))); }

    // Stores `n` new chunklets, indexes them, and leaves each with count 0.
    void store_chunklets(uint32_t n, uint32_t seed = 100) {
        sq_transaction *transaction = start();
        ASSERT_NE(transaction, nullptr);
        const size_t first = chunks_.size();
        for (uint32_t i = 0; i < n; ++i) {
            Chunk chunk;
            chunk.data = tl_test::chunklet(seed + i, kLength);
            chunk.hash = tl_test::hash_of(store_, chunk.data);
            ASSERT_TRUE(ok(tl_test::store_chunklet(transaction, log_, chunk.data, &chunk.cluster)));
            sq_index_t *index = sq_strathom_get_index(store_);
            // The insert takes the cycle lock of the very hash it adds, so each chunklet locks,
            // inserts and unlocks on its own.
            sq_cycle_lock_t lock{};
            ASSERT_TRUE(ok(sq_index_lock_cycle(index, log_, chunk.hash.data(), &lock)));
            // Only an EXPECT, so that a failed insert still reaches the unlock below.
            EXPECT_TRUE(ok(sq_index_insert(index, log_, &lock, chunk.cluster, chunk.hash.data())));
            sq_index_unlock_cycle(index, log_, &lock);
            chunks_.push_back(chunk);
        }
        finish(transaction);
        // Starting from 0 makes each later count the sum of what make_blob adds. The loop begins
        // at the first new chunk, so counts of chunks stored earlier are kept.
        for (size_t k = first; k < chunks_.size(); ++k)
            set_count(k, 0);
    }
    // A chunk whose hash no cluster holds, placed in the cluster of chunk `like`.
    size_t missing_chunk(size_t like) {
        // The chunk is only appended to chunks_, never stored, so count() gives -1 for it and
        // make_blob leaves its count alone.
        Chunk chunk;
        chunk.data = tl_test::chunklet(9999, kLength);
        chunk.hash = tl_test::hash_of(store_, chunk.data);
        chunk.cluster = chunks_[like].cluster;
        chunks_.push_back(chunk);
        return chunks_.size() - 1;
    }

    // Checks the cluster out, runs the work and checks it in with write-back. A fatal assertion
    // inside the work leaves only that callback, so the cluster is still checked in.
    template <typename Work>
    void with_cluster(uint32_t number, Work work) {
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        sq_cluster_t *cluster = nullptr;
        ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, number, 0, &cluster)));
        ASSERT_NE(cluster, nullptr);
        work(cluster);
        EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, cluster, SQ_CLUSTER_CACHE_WRITE_BACK)));
    }
    // The chunk's count in its cluster; -1 when the cluster no longer holds it.
    int64_t count(size_t k) {
        // Stays -1 as well when the check-out fails, because with_cluster then returns without
        // running the callback.
        int64_t value = -1;
        with_cluster(chunks_[k].cluster, [&](sq_cluster_t *cluster) {
            const uint32_t row = sq_cluster_find_chunklet(cluster, chunks_[k].hash.data());
            if (row != SQ_CLUSTER_NOT_FOUND)
                value = sq_cluster_get_reference_count(cluster, row);
        });
        return value;
    }
    void set_count(size_t k, uint32_t value) {
        with_cluster(chunks_[k].cluster, [&](sq_cluster_t *cluster) {
            const uint32_t row = sq_cluster_find_chunklet(cluster, chunks_[k].hash.data());
            // The chunk must still be in its cluster; a caller that cannot be sure asks count()
            // first, as make_blob does.
            ASSERT_NE(row, SQ_CLUSTER_NOT_FOUND);
            sq_cluster_set_reference_count(cluster, sq_strathom_get_statistics(store_), log_, row, value);
        });
    }

    // One byte repeated over the store's tag width, so different bytes give different tags.
    Bytes tag(uint8_t byte) const { return Bytes(sq_strathom_get_tag_width(store_), byte); }
    sq_blob_tree_t *tree() const { return sq_strathom_get_blob_tree(store_); }

    // Stores a BLOB of the chunks `which` under tag `byte`; each chunk's count in its
    // cluster rises by the chunklet reference count.
    void make_blob(uint8_t byte, const std::vector<size_t> &which, uint32_t references, uint32_t chunklet_references = 1) {
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_tree_new_blob(tree(), log_, sq_strathom_get_hash_width(store_), false, &blob)));
        uint64_t offset = 0;
        for (size_t k : which) {
            const Chunk &chunk = chunks_[k];
            ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, chunk.cluster, 0, chunk.hash.data(), chunk.hash.size(),
                                                kLength, kLength, 0, log_)));
            // The chunklets lie end to end: chunks 0, 1 and 2 go to offsets 0, 1000 and 2000.
            offset += kLength;
        }
        // Cleared before the store, so that the BLOB counts as finished and is not among those
        // unfinished() walks.
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_tag(blob, tag(byte).data());
        // The second count is what the whole BLOB holds on each chunklet, not a figure per
        // reference: with 3 and 2, each chunk's count rises by 2, not by 6.
        sq_blob_set_references(blob, log_, references, chunklet_references);
        EXPECT_TRUE(ok(sq_blob_tree_store_blob(tree(), nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_)));
        sq_blob_destroy(blob);
        for (size_t k : which) {
            // Read afresh for each chunk, so counts of BLOBs that share it add up: 2 from one and
            // 1 from another make 3. A missing chunk gives -1 and is skipped.
            const int64_t now = count(k);
            if (now >= 0)
                set_count(k, static_cast<uint32_t>(now) + chunklet_references);
        }
    }
    sq_blob_tree_query_t query(uint8_t byte) {
        // Zeroed first, so that a query that fails without filling it reads as a tag that does not
        // exist.
        sq_blob_tree_query_t result{};
        EXPECT_TRUE(ok(sq_blob_tree_query_tag(tree(), tag(byte).data(), SQ_BLOB_LOCK_UNLOCKED, log_, &result)));
        return result;
    }
    // Every finished stored copy of the tag (the caller destroys them).
    std::vector<sq_blob_t *> copies(uint8_t byte) {
        return walk(sq_blob_tree_iterate_tag(tree(), tag(byte).data(), SQ_BLOB_LOCK_UNLOCKED, SQ_BLOB_ITERATOR_FORWARD));
    }
    // Every stored BLOB flagged "Cancelled" or "Partial".
    std::vector<sq_blob_t *> unfinished() {
        return walk(sq_blob_tree_iterate_unfinished(tree(), SQ_BLOB_LOCK_UNLOCKED));
    }
    // Takes over the iterator and destroys it at the end of the walk. The BLOBs it returns stay
    // with the caller, who must destroy each one.
    std::vector<sq_blob_t *> walk(sq_blob_iterator_t *iterator) {
        std::vector<sq_blob_t *> out;
        for (;;) {
            sq_blob_t *blob = nullptr;
            EXPECT_TRUE(ok(sq_blob_iterator_next(iterator, log_, &blob)));
            if (blob == nullptr)
                break;
            out.push_back(blob);
        }
        sq_blob_iterator_destroy(iterator);
        return out;
    }
    // The chunks (by index into chunks_) a BLOB lists, matched by hash.
    std::set<size_t> chunks_of(sq_blob_t *blob) {
        std::set<size_t> out;
        // One record serves all chunklets and is filled again on each round, so the hash is copied
        // out before the next one is read.
        sq_blob_chunklet_t *record = sq_blob_new_chunklet(blob);
        Bytes hash(sq_strathom_get_hash_width(store_));
        for (uint64_t i = 0; i < sq_blob_get_chunklet_count(blob); ++i) {
            EXPECT_TRUE(ok(sq_blob_get_chunklet(blob, i, log_, record)));
            sq_blob_chunklet_get_hash(record, hash.data(), hash.size());
            // A hash that matches no entry of chunks_ is left out, and a chunklet listed twice
            // appears once in the set.
            for (size_t k = 0; k < chunks_.size(); ++k)
                if (chunks_[k].hash == hash)
                    out.insert(k);
        }
        sq_blob_chunklet_destroy(record);
        return out;
    }

    // A count of 0 selects the deletion of all references; any other n deletes that many.
    // Compaction is off by default, so emptied chunklets stay in their cluster and count() reads 0
    // for them instead of -1.
    errstack_t *remove(uint8_t byte, uint32_t n, bool wait = true, bool no_compaction = true) {
        sq_blob_tag_t *value = sq_blob_tag_create(tag(byte).data(), sq_strathom_get_tag_width(store_));
        const sq_delete_request_t request{value, n, static_cast<uint8_t>(no_compaction), static_cast<uint8_t>(wait)};
        sq_transaction *transaction = start();
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        errstack_t *error = n == 0 ? sq_delete_blob_all(transaction, log_, &request, &statistics)
                                   : sq_delete_blob_references(transaction, log_, &request, &statistics);
        // The transaction is finished even after a failed delete, and the two results are merged
        // into the one error the caller owns.
        error = es_keep_first(error, sq_transaction_finish(transaction, log_));
        // The request points to this tag, so it is destroyed only once the delete and the
        // transaction are done.
        sq_blob_tag_destroy(value);
        return error;
    }
    int64_t stat(int32_t id) { return sq_statistics_get(sq_strathom_get_statistics(store_), id); }
    // Whether the index still names the chunk's cluster for its hash.
    bool indexed(size_t k) {
        sq_index_t *index = sq_strathom_get_index(store_);
        sq_cycle_lock_t lock{};
        // The lookup below is given this lock, so it is taken first and held until the answer is
        // in. The transaction is there only to supply a cluster view.
        EXPECT_TRUE(ok(sq_index_lock_cycle(index, log_, chunks_[k].hash.data(), &lock)));
        bool found = false;
        sq_transaction *transaction = start();
        EXPECT_TRUE(ok(sq_chunklet_matcher_index_references_cluster(store_, sq_transaction_get_cluster_view(transaction),
                                                                    log_, chunks_[k].cluster, chunks_[k].hash.data(),
                                                                    &lock, &found)));
        sq_index_unlock_cycle(index, log_, &lock);
        finish(transaction);
        return found;
    }

    // Only ever appended to, so an index handed out earlier keeps naming the same chunk.
    std::vector<Chunk> chunks_;
};

}  // namespace

// The BLOB goes from 3 references to 2. Its hold on the chunklets belongs to the BLOB as a whole,
// so their counts stay at 1 until the last reference goes.
TEST_F(DeleteTest, OneOfThreeLowersTheBlobCountAndTouchesNoChunklet) {
    store_chunklets(3);
    make_blob(1, {0, 1, 2}, 3);
    ASSERT_TRUE(ok(remove(1, 1)));
    const sq_blob_tree_query_t after = query(1);
    EXPECT_TRUE(after.exists);
    EXPECT_EQ(after.references, 2u);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(count(k), 1) << k;
}

// Each chunk starts at 2, the BLOB's chunklet count, and drops by all of it to 0 once the third
// reference is gone. The statistic rises by 1 for the BLOB, not by 3 for the references.
TEST_F(DeleteTest, ThreeOfThreeLowersEveryChunkletAndRemovesTheBlob) {
    store_chunklets(3);
    make_blob(1, {0, 1, 2}, 3, 2);
    const int64_t blobs = stat(SQ_STAT_OP_DELETE_BLOB_COUNT);
    ASSERT_TRUE(ok(remove(1, 3)));
    EXPECT_FALSE(query(1).exists);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(count(k), 0) << k;
    EXPECT_EQ(stat(SQ_STAT_OP_DELETE_BLOB_COUNT), blobs + 1);
}

// Of 2 + 3 references 4 go and 1 is left, whichever copy is emptied first: 2 and then 2 of 3, or 3
// and then 1 of 2. The test therefore asks the surviving copy which pair of chunks it holds and
// expects the other pair at 0.
TEST_F(DeleteTest, CopiesOfTwoAndThreeLoseFourReferences) {
    store_chunklets(4);
    make_blob(1, {0, 1}, 2);
    make_blob(1, {2, 3}, 3);
    std::vector<sq_blob_t *> before = copies(1);
    // Storing the tag twice with different chunklets must give two copies; had they merged, the
    // delete would never cross from one to the other.
    EXPECT_EQ(before.size(), 2u);
    for (sq_blob_t *blob : before)
        sq_blob_destroy(blob);
    ASSERT_TRUE(ok(remove(1, 4)));
    const sq_blob_tree_query_t after = query(1);
    ASSERT_TRUE(after.exists);
    EXPECT_EQ(after.references, 1u);
    std::vector<sq_blob_t *> left = copies(1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(sq_blob_get_reference_count(left[0]), 1u);
    const std::set<size_t> kept = chunks_of(left[0]);
    sq_blob_destroy(left[0]);
    ASSERT_EQ(kept.size(), 2u);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(count(k), kept.count(k) != 0 ? 1 : 0) << k;
}

// Asking for 5 of 3 must fail as a whole: neither the BLOB's references nor the chunklet counts
// may be lowered part of the way.
TEST_F(DeleteTest, MoreReferencesThanStoredGiveCodeEightAndChangeNothing) {
    store_chunklets(2);
    make_blob(1, {0, 1}, 3);
    errstack_t *error = remove(1, 5);
    expect_failure(error, SQ_ERROR_INVALID_ARGUMENT,
                          "The delete reference count argument is higher than the BLOB reference count.");
    EXPECT_EQ(query(1).references, 3u);
    EXPECT_EQ(count(0), 1);
    EXPECT_EQ(count(1), 1);
}

TEST_F(DeleteTest, AnUnknownTagIsCodeFive) {
    expect_failure(remove(7, 1), SQ_ERROR_BLOB_NOT_FOUND, "is not in the strathom.");
    // The same answer is expected from the delete-all request, which goes through another function
    // than the one for a number of references.
    expect_failure(remove(7, 0), SQ_ERROR_BLOB_NOT_FOUND, "is not in the strathom.");
}

TEST_F(DeleteTest, AMissingChunkletIsLoggedAndTheDeleteSucceeds) {
    store_chunklets(3);
    const size_t gone = missing_chunk(1);
    // The missing chunk is listed second, so chunks 1 and 2 reach 0 only if the delete carries on
    // past it.
    make_blob(1, {0, gone, 1, 2}, 1);
    ASSERT_TRUE(ok(remove(1, 1)));
    EXPECT_FALSE(query(1).exists);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Error deleting chunklet with partial hash "), 1u);
    EXPECT_TRUE(captured_.contains("some chunklets were missing. Ignored."));
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(count(k), 0) << k;
}

TEST_F(DeleteTest, ATagLockedElsewhereFailsAtOnceWithoutWait) {
    store_chunklets(1);
    make_blob(1, {0}, 1);
    // The test itself holds the read lock, on the same thread that runs the delete, so the request
    // has to be made without waiting.
    sq_blob_tree_lock_tag(tree(), tag(1).data(), SQ_BLOB_LOCK_READ);
    expect_failure(remove(1, 1, false), SQ_ERROR_BUSY, "BLOB is in use by another operation.");
    sq_blob_tree_unlock_tag(tree(), tag(1).data(), SQ_BLOB_LOCK_READ);
    EXPECT_EQ(query(1).references, 1u);
    EXPECT_EQ(count(0), 1);
}

TEST_F(DeleteTest, DeleteAllRemovesEveryCopy) {
    store_chunklets(4);
    make_blob(1, {0, 1}, 2);
    make_blob(1, {2, 3}, 3);
    // A count of 0 asks for everything: both copies, with 5 references in all, go in one call.
    ASSERT_TRUE(ok(remove(1, 0)));
    EXPECT_FALSE(query(1).exists);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(count(k), 0) << k;
}

// Deleting every reference to a cluster's chunklets compacts them away: their index
// entries go, the store's disk usage falls, and the others read back after reopen.
TEST_F(DeleteTest, EmptiedChunkletsAreCompactedAwayAndTheRestReadBackAfterReopen) {
    store_chunklets(8);
    make_blob(1, {0, 1, 2, 3, 4}, 1);
    make_blob(2, {5, 6, 7}, 1);
    // All the chunks are meant to share one cluster, so that a single compaction drops chunks 0 to
    // 4 and has to keep 5 to 7; the exact rise by 1 below rests on this.
    ASSERT_EQ(chunks_[0].cluster, chunks_[7].cluster);
    ASSERT_TRUE(indexed(0));
    // Taken before the delete, as the checks below compare the statistics with these starting
    // values.
    const int64_t dead = stat(SQ_STAT_DELETED_BYTES);
    const int64_t compactions = stat(SQ_STAT_CLUSTER_COMPACT_COUNT);
    ASSERT_TRUE(ok(remove(1, 1, true, false)));
    EXPECT_FALSE(query(1).exists);
    for (size_t k = 0; k < 5; ++k) {
        // -1 means that the cluster no longer holds the chunklet at all, where the deletes without
        // compaction leave it there with a count of 0.
        EXPECT_EQ(count(k), -1) << k;
        EXPECT_FALSE(indexed(k)) << k;
    }
    // The emptied chunklets' space was taken back at once: no dead bytes are left.
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_COMPACT_COUNT), compactions + 1);
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), dead);
    // After the reopen the surviving chunklets come from what was written to disk, which shows
    // that compaction stored them, their counts and their index entries properly.
    reopen();
    for (size_t k = 5; k < 8; ++k) {
        EXPECT_EQ(tl_test::read_chunklet(store_, log_, chunks_[k].cluster, chunks_[k].data), tl_test::Readback::intact)
            << k;
        EXPECT_TRUE(indexed(k)) << k;
        EXPECT_EQ(count(k), 1) << k;
    }
}

class TenuredDeleteTest : public DeleteTest {
protected:
    // Set through the hook, so it is in force before the store is created.
    void configure() override { sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TENURE_THRESHOLD, 10); }
};

TEST_F(TenuredDeleteTest, ATenuredBlobChangesNothing) {
    store_chunklets(2);
    // 10 references with a threshold of 10: reaching the threshold is enough to be tenured. The
    // delete then reports success yet leaves all 10 in place.
    make_blob(1, {0, 1}, 10);
    ASSERT_TRUE(ok(remove(1, 3)));
    EXPECT_EQ(query(1).references, 10u);
    EXPECT_EQ(count(0), 1);
    EXPECT_EQ(count(1), 1);
}

// A hard termination requested while the walk is between two chunklets (on the
// warning of a missing chunklet) stops it; a "Cancelled" BLOB then holds exactly the
// chunklets whose counts were not lowered. Runs in a child: the termination flag
// cannot be cleared.
struct CancelRecord {
    // The child's findings, sent to the parent as plain numbers because its sets cannot cross the
    // process boundary. The child compares the sets itself and passes the verdict in `exact`,
    // which is 1 when they are equal; `held` serves only the failure message.
    int32_t code;
    uint32_t cancelled_blobs;
    uint32_t held;
    uint32_t untouched;
    uint32_t exact;
};

class CancelledDeleteTest : public DeleteTest, public ::testing::WithParamInterface<bool> {
protected:
    // Called from within the delete's own logging, so the request always falls at the missing
    // chunklet and does not depend on timing.
    static void terminate_on_missing(void *, log_level level, const char *, const char *, const char *, const char *,
                                     int, const char *message) {
        if (level == LOG_LEVEL_WARNING && std::strstr(message, "chunklet is missing.") != nullptr)
            ms_request_hard_termination(1);

    }
    CancelRecord run(bool reverse) {
        store_chunklets(6);
        const size_t gone = missing_chunk(0);
        // Three stored chunks lie on each side of the missing one, so a walk from either end has
        // chunklets both before and after the point of termination.
        std::vector<size_t> which = {0, 1, 2, gone, 3, 4, 5};
        make_blob(1, which, 1);
        close(true);  // the child opens the store: threads do not cross a fork
        return crash_child::run<CancelRecord>([&](int fd) {
            die_on(open());
            // Installed after the open, so only what is logged from here on can trigger the
            // termination.
            log_set_callback(log_, &terminate_on_missing, nullptr);
            CancelRecord record{};
            if (!reverse) {
                errstack_t *error = remove(1, 1);
                record.code = es_get_code_or_zero(error);
                if (error != nullptr)
                    es_destroy(error);
            } else {
                // The reverse walk is started directly instead of through remove(), so the test
                // finds the BLOB itself and takes the cluster view and session journal from a
                // transaction of its own.
                sq_transaction *transaction = start();
                bool mismatch = false;
                sq_blob_t *blob = nullptr;
                die_on(sq_blob_tree_find_blob(tree(), tag(1).data(), SQ_BLOB_LOCK_UNLOCKED, false,
                                              SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob));
                errstack_t *error = sq_delete_cancel_store(store_, sq_transaction_get_cluster_view(transaction),
                                                           sq_transaction_get_session_journal(transaction),
                                                           transaction, blob, 1, 1, true, true, log_);
                record.code = es_get_code_or_zero(error);
                if (error != nullptr)
                    es_destroy(error);
                sq_blob_destroy(blob);
                // Only freed: the code under test has been recorded already, and an error on
                // finishing after a termination does not change it.
                if (errstack_t *finished = sq_transaction_finish(transaction, log_))
                    es_destroy(finished);
            }
            std::set<size_t> held;
            for (sq_blob_t *blob : unfinished()) {
                if (sq_blob_test_flag(blob, SQ_BLOB_FLAG_CANCELLED)) {
                    record.cancelled_blobs += 1;
                    // Replaced by each cancelled BLOB in turn, so the comparison is meaningful
                    // only with exactly one, which the parent checks through cancelled_blobs.
                    held = chunks_of(blob);
                    EXPECT_EQ(sq_blob_get_reference_count(blob), 1u);
                    EXPECT_EQ(sq_blob_get_chunklet_reference_count(blob), 1u);
                }
                sq_blob_destroy(blob);
            }
            std::set<size_t> untouched;
            // Stops short of index 6, the missing chunk. If the cancelled BLOB still listed that
            // one, the two sets would differ and `exact` would be 0.
            for (size_t k = 0; k < 6; ++k)
                if (count(k) == 1)
                    untouched.insert(k);
            record.held = static_cast<uint32_t>(held.size());
            record.untouched = static_cast<uint32_t>(untouched.size());
            record.exact = held == untouched ? 1 : 0;
            report(fd, record);
            _exit(0);  // the store stays open: closing checks for termination
        });
    }
};

TEST_P(CancelledDeleteTest, HardTerminationMidRangeLeavesACancelledBlobOfTheUndecrementedChunklets) {
    const CancelRecord record = run(GetParam());
    EXPECT_EQ(record.code, SQ_ERROR_CANCELLED);
    EXPECT_EQ(record.cancelled_blobs, 1u);
    // Neither 0 nor all 6: the stop must fall inside the range, or the equality of the two sets
    // would say little about a delete cut in half.
    EXPECT_GT(record.untouched, 0u);
    EXPECT_LT(record.untouched, 6u);
    EXPECT_EQ(record.exact, 1u) << record.held << " held, " << record.untouched << " untouched";
}

INSTANTIATE_TEST_SUITE_P(Directions, CancelledDeleteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Reverse" : "Forward";
                         });

// A child killed at a write in the middle of a delete: after reopen no chunklet's
// count is below what the stored BLOBs hold on it.
struct CrashRecord {
    // How many write calls the child had counted when it reported: once before the delete and once
    // more if the delete completes.
    uint32_t done;
};

// The parameter is the number of writes that still succeed before the failures begin.
class DeleteCrashTest : public DeleteTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DeleteCrashTest, NoChunkletCountFallsBelowWhatBlobsHold) {
    store_chunklets(12);
    // The two BLOBs share chunks 4 to 7. With 2 from the first and 1 from the second, the counts
    // start at 2 for chunks 0 to 3, 3 for 4 to 7 and 1 for 8 to 11.
    std::vector<size_t> first = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<size_t> second = {4, 5, 6, 7, 8, 9, 10, 11};
    make_blob(1, first, 1, 2);
    make_blob(2, second, 1, 1);
    close(true);
    const std::vector<CrashRecord> records = crash_child::run_all<CrashRecord>([&](int fd) {
        die_on(open());
        report(fd, CrashRecord{static_cast<uint32_t>(plat_file_test_calls(PLAT_FILE_OP_WRITE))});
        // Writes of the delete after the parameter's number fail: the child dies there.
        plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, GetParam(), 1000000, 0);
        // Compaction is allowed here, so the failing write may also belong to it and not just to
        // the lowering of counts.
        die_on(remove(1, 1, true, false));
        report(fd, CrashRecord{static_cast<uint32_t>(plat_file_test_calls(PLAT_FILE_OP_WRITE))});
        close(true);
    });
    // One record means that the child died within the delete. Two would mean that it finished, and
    // the parameter would then have to be smaller to test anything.
    ASSERT_EQ(records.size(), 1u) << "the delete ended before its write " << GetParam();
    ASSERT_TRUE(ok(open()));
    std::vector<uint64_t> held(chunks_.size(), 0);
    // Unfinished BLOBs count too, since a delete cut short may leave one that still holds
    // chunklets.
    std::vector<sq_blob_t *> blobs = unfinished();
    for (uint8_t byte : {uint8_t{1}, uint8_t{2}})
        for (sq_blob_t *blob : copies(byte))
            blobs.push_back(blob);
    for (sq_blob_t *blob : blobs) {
        const uint32_t references = sq_blob_get_chunklet_reference_count(blob);
        for (size_t k : chunks_of(blob))
            held[k] += references;
        sq_blob_destroy(blob);
    }
    for (size_t k = 0; k < chunks_.size(); ++k) {
        const int64_t now = count(k);
        // Only a lower bound: a count left too high merely keeps space in use, while one too low
        // could let data go that a BLOB still needs. If only the second BLOB is left, chunk 4
        // needs at least 1, so 1 to 3 pass and 0 fails.
        EXPECT_GE(now, static_cast<int64_t>(held[k])) << "chunklet " << k;
    }
}

// From a failure at the very first write of the delete up to one after six writes have gone
// through, so that the child dies at different stages.
INSTANTIATE_TEST_SUITE_P(Writes, DeleteCrashTest, ::testing::Values(0u, 1u, 3u, 6u));

}  // namespace sq_delete_test
