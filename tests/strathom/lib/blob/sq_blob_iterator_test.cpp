// BLOB iterators over several sub-trees: tag order across sub-trees, one per tag,
// complete and partial walks over a sub-tree out of service, sub-trees leaving and
// joining during a walk, listed tags and totals, and the walk over the tags of the
// journals a real master journal recovered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_tree_repair.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "maintenance/sq_journal.h"
#include "maintenance/sq_master_journal.h"
#include "strathom/lib/blob/blob_tree_instances_fixture.h"
#include "threads/tl_mutex.h"

namespace sq_blob_iterator_test {

namespace {

using tl_test::BlobTreeInstancesTest;
using tl_test::ok;

// Fixture with small trees whose BLOBs sit in sub-trees chosen by the test. A BLOB is told apart
// in the checks by its tag byte and its sub-tree number, which is enough as long as no sub-tree
// holds two BLOBs of one tag.
class BlobIteratorTest : public BlobTreeInstancesTest {
protected:
    // Stores a BLOB of tag `byte` in sub-tree `number` (the lower ones are scanned
    // meanwhile, so that the new BLOB goes past them).
    void store_in(uint32_t number, uint8_t byte, uint32_t cluster) {
        // These scans must stay open until the BLOB has been made, because the sub-tree is picked
        // at that moment. For `number` 2, sub-trees 0 and 1 are held by a scan and the BLOB lands
        // in 2; for `number` 0 no scan is opened.
        std::vector<sq_blob_bplus_tree_iterator_t *> scans;
        for (uint32_t i = 0; i < number; ++i) {
            sq_blob_bplus_tree_iterator_t *scan = nullptr;
            ASSERT_TRUE(ok(sq_blob_tree_iterate_sub_tree(tree_, log_, i, &scan)));
            scans.push_back(scan);
        }
        sq_blob_t *blob = make_blob(byte, 1, cluster);
        // The sub-tree is already settled here, before the BLOB is stored, so the scans can be
        // closed ahead of the store.
        ASSERT_EQ(sq_blob_get_sub_tree_number(blob), number);
        for (auto *scan : scans)
            sq_blob_bplus_tree_iterator_destroy(scan);
        store(blob);
    }
    // Sub-trees {A, D}, {B}, {C, D}.
    void make_three() {
        // Tag D is put in two sub-trees on purpose: the five BLOBs have four different tags, which
        // is what separates a walk over instances from a walk with one BLOB per tag.
        create_files(3);
        open();
        store_in(0, 'A', 10);
        store_in(0, 'D', 40);
        store_in(1, 'B', 20);
        store_in(2, 'C', 30);
        store_in(2, 'D', 50);
    }
    // Walks with BLOBs; each as "<tag byte><sub-tree>"; `*end` gets the final code.
    std::vector<std::string> walk(sq_blob_iterator_t *it, int32_t *end = nullptr, int steps = 100) {
        // Stops at the end of the iterator, at an error or after `steps` BLOBs. In the last case
        // `*end` is not written and the iterator stays where it is, so a second call goes on from
        // there.
        std::vector<std::string> out;
        for (int i = 0; i < steps; ++i) {
            sq_blob_t *blob = nullptr;
            errstack_t *error = sq_blob_iterator_next(it, log_, &blob);
            if (error != nullptr || blob == nullptr) {
                // A normal end has no error and gives code 0, so `*end` tells a finished walk from
                // a failed one. The code has to be read before the error is destroyed below.
                if (end != nullptr)
                    *end = es_get_code_or_zero(error);
                if (error != nullptr)
                    es_destroy(error);
                break;
            }
            sq_blob_tag_t t;
            sq_blob_tag_init(&t, nullptr, 0);
            sq_blob_get_tag(blob, &t);
            // A BLOB of tag D from sub-tree 2 becomes "D2".
            out.push_back(std::string(1, static_cast<char>(t.data[0])) + std::to_string(sq_blob_get_sub_tree_number(blob)));
            sq_blob_tag_finalise(&t);
            sq_blob_destroy(blob);
        }
        return out;
    }
    using Tags = std::vector<std::string>;
};

TEST_F(BlobIteratorTest, LiveWalkMergesSubTreesInTagOrder) {
    make_three();
    sq_blob_iterator_t *it = sq_blob_tree_iterate_from(tree_, nullptr, SQ_BLOB_LOCK_READ);
    // Starts at -1 so that the 0 expected below can come only from the walk itself.
    int32_t end = -1;
    // D is present in sub-trees 0 and 2; equal tags come out in the order of their sub-trees, D0
    // before D2.
    EXPECT_EQ(walk(it, &end), (Tags{"A0", "B1", "C2", "D0", "D2"}));
    EXPECT_EQ(end, 0);
    EXPECT_EQ(sq_blob_iterator_get_count(it), 5u);
    EXPECT_EQ(sq_blob_iterator_get_total(it), 5u);
    sq_blob_iterator_destroy(it);
}

TEST_F(BlobIteratorTest, OnePerTagSkipsFurtherInstances) {
    make_three();
    sq_blob_iterator_t *it = sq_blob_tree_iterate_distinct(tree_, nullptr, SQ_BLOB_LOCK_UNLOCKED);
    // The same tree as in the full walk gives four BLOBs instead of five: D0 stands for the tag
    // and D2 is passed over.
    EXPECT_EQ(walk(it), (Tags{"A0", "B1", "C2", "D0"}));
    // The total is checked against the data BLOB statistic, not against the four BLOBs handed out
    // above.
    EXPECT_EQ(sq_blob_iterator_get_total(it), static_cast<uint64_t>(sq_statistics_get(statistics_, SQ_STAT_DATA_BLOBS)));
    sq_blob_iterator_destroy(it);
}

TEST_F(BlobIteratorTest, HeadersComeWithTheirStoreOrder) {
    make_three();
    // The start tag itself belongs to the walk: beginning at C leaves out A and B but not C.
    sq_blob_iterator_t *it = sq_blob_tree_iterate_from(tree_, tag('C').data(), SQ_BLOB_LOCK_UNLOCKED);
    std::string tags;
    for (;;) {
        sq_blob_header_t *header = nullptr;
        uint64_t order = 0;
        ASSERT_TRUE(ok(sq_blob_iterator_next_header(it, log_, &header, &order)));
        if (header == nullptr)
            break;
        // UINT64_MAX must not turn up as the store order of a BLOB that is in the tree.
        EXPECT_NE(order, UINT64_MAX);
        tags += static_cast<char>(sq_blob_header_get_tag(header)[0]);
        sq_blob_header_destroy(header);
    }
    // Both instances of D give a header, one from sub-tree 0 and one from sub-tree 2.
    EXPECT_EQ(tags, "CDD");
    sq_blob_iterator_destroy(it);
}

TEST_F(BlobIteratorTest, SubTreeOutOfServiceFailsCompleteWalksAndEndsPartialOnes) {
    make_three();
    // The index is damaged while the tree is closed, so that the next open meets the damage and
    // leaves sub-tree 1 out of service.
    close();
    damage_index(1);
    open();
    ASSERT_TRUE(sq_blob_tree_is_degraded(tree_));
    sq_blob_iterator_t *complete = sq_blob_tree_iterate_from(tree_, nullptr, SQ_BLOB_LOCK_READ);
    int32_t end = 0;
    // A complete walk gives nothing at all, not even A0 from a sub-tree that is in service, since
    // it could not keep its promise to show each BLOB.
    EXPECT_EQ(walk(complete, &end), Tags{});
    EXPECT_EQ(end, SQ_ERROR_UNAVAILABLE);
    sq_blob_iterator_destroy(complete);
    sq_blob_iterator_t *partial = sq_blob_tree_create_iterator(
        tree_, nullptr, SQ_BLOB_LOCK_READ, SQ_BLOB_ITERATOR_LIVE, SQ_BLOB_ITERATOR_FORWARD, SQ_BLOB_ITERATOR_PARTIAL,
        nullptr, 0, false);
    // Reset, so that the code left by the complete walk cannot satisfy the check on the partial
    // one.
    end = 0;
    // A partial walk leaves out B1 and hands out the rest first; the error arrives only where the
    // end would have been, so the caller still learns that something was left out.
    EXPECT_EQ(walk(partial, &end), (Tags{"A0", "C2", "D0", "D2"}));
    EXPECT_EQ(end, SQ_ERROR_UNAVAILABLE);
    sq_blob_iterator_destroy(partial);
}

TEST_F(BlobIteratorTest, SubTreeLeavingServiceMidWalkFailsTheNextStep) {
    make_three();
    sq_blob_iterator_t *it = sq_blob_tree_iterate_from(tree_, nullptr, SQ_BLOB_LOCK_READ);
    // One step only, so the iterator is in the middle of its walk when sub-tree 1 goes away.
    EXPECT_EQ(walk(it, nullptr, 1), Tags{"A0"});
    sq_blob_tree_queue_repair(tree_, 1, log_);  // out of service (no work queue)
    int32_t end = 0;
    // The very next step fails, although the iterator was opened while the sub-trees were all in
    // service.
    EXPECT_EQ(walk(it, &end), Tags{});
    EXPECT_EQ(end, SQ_ERROR_UNAVAILABLE);
    sq_blob_iterator_destroy(it);
    // No repair is going to bring sub-tree 1 back here, so the test undoes the change by hand and
    // holds the tree's mutex while doing it.
    tl_mutex_lock(tree_->mutex);
    sq_blob_tree_available_increment(tree_, 1);
    tl_mutex_unlock(tree_->mutex);
}

TEST_F(BlobIteratorTest, SubTreeAddedMidWalkJoinsAtTheCurrentTag) {
    create_files(1);
    open();
    store_in(0, 'A', 10);
    store_in(0, 'C', 30);
    sq_blob_iterator_t *it = sq_blob_tree_iterate_from(tree_, nullptr, SQ_BLOB_LOCK_READ);
    EXPECT_EQ(walk(it, nullptr, 1), Tags{"A0"});
    // The second sub-tree comes into being when the walk has already given A0. B and D are then
    // stored in it, both beyond the current tag, so the walk has to pick them up.
    ASSERT_TRUE(ok(sq_blob_tree_grow(tree_, log_, 2)));
    store_in(1, 'B', 20);
    store_in(1, 'D', 40);
    // The new sub-tree is merged by tag rather than appended: B1 comes before C0 of the older
    // sub-tree.
    EXPECT_EQ(walk(it), (Tags{"B1", "C0", "D1"}));
    sq_blob_iterator_destroy(it);
}

TEST_F(BlobIteratorTest, ListedTagsSkipAMissingOneOnce) {
    create_files(1);
    open();
    store_in(0, 'X', 10);
    store_in(0, 'Z', 30);
    array_t *tags = array_create(sizeof(sq_blob_tag_t));
    for (uint8_t byte : {'X', 'Y', 'Z'}) {
        sq_blob_tag_t t;
        sq_blob_tag_init(&t, tag(byte).data(), tag_width());
        array_append(tags, &t);
    }
    sq_blob_iterator_t *it = sq_blob_tree_create_iterator(tree_, nullptr, SQ_BLOB_LOCK_READ, SQ_BLOB_ITERATOR_LISTED,
                                                          SQ_BLOB_ITERATOR_FORWARD, SQ_BLOB_ITERATOR_COMPLETE, tags, 0,
                                                          false);
    // The total is the length of the list, so it counts Y although no such BLOB exists; the walk
    // below gives two.
    EXPECT_EQ(sq_blob_iterator_get_total(it), 3u);
    EXPECT_EQ(walk(it), (Tags{"X0", "Z0"}));
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "BLOB tree list iterator skipped missing BLOB: "), 1u);
    std::string hex;
    // The message shows the tag in hexadecimal, two digits for each byte, and the tag made from
    // 'Y' repeats the byte 0x59 over its full width.
    for (uwide i = 0; i < tag_width(); ++i)
        hex += "59";  // 'Y'
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "BLOB tree list iterator skipped missing BLOB: " + hex + "."));
    sq_blob_iterator_destroy(it);
}

// A master journal under "<dir>/journals/" whose one journal was given back with the
// tags of `bytes` still open, then reopened: the journal is loaded for recovery.
class JournalTagsIteratorTest : public BlobIteratorTest {
protected:
    // The master journal was opened with the fixture's log, settings, statistics and states, so it
    // is closed before the base class takes those down.
    void TearDown() override {
        close_master();
        BlobIteratorTest::TearDown();
    }
    void open_master() {
        ASSERT_TRUE(ok(sq_master_journal_open(log_, journal_root().c_str(), settings_, statistics_, states_,
                                              path("states.dat").c_str(), nullptr, &master_)));
    }
    void close_master() {
        // A null pointer means nothing is open, so closing twice, once in a test and again in
        // TearDown, does no harm.
        if (master_ != nullptr) {
            EXPECT_TRUE(ok(sq_master_journal_close(master_, log_)));
        }
        master_ = nullptr;
    }
    void leave_open_tags(std::initializer_list<uint8_t> bytes) {
        std::filesystem::create_directories(journal_root());
        open_master();
        sq_journal_t *journal = nullptr;
        ASSERT_TRUE(ok(sq_master_journal_take(master_, log_, &journal)));
        for (uint8_t byte : bytes) {
            sq_blob_tag_t t;
            sq_blob_tag_init(&t, tag(byte).data(), tag_width());
            EXPECT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &t)));
            sq_blob_tag_finalise(&t);
        }
        // The journal goes back with its tags still open; it has to be returned before the master
        // journal is closed.
        ASSERT_TRUE(ok(sq_master_journal_return(master_, log_, journal, true)));
        close_master();
        // Opening again is the step that reads the tags back as work for recovery.
        open_master();
    }
    std::string journal_root() { return path("journals/"); }

    // Null whenever no master journal is open.
    sq_master_journal_t *master_ = nullptr;
};

TEST_F(JournalTagsIteratorTest, RecoveredTagsAreWalkedAndAMissingOneSkipped) {
    make_three();
    // The tags are given out of order, and Y has no BLOB, so the walk has to sort them and cope
    // with the gap.
    leave_open_tags({'D', 'Y', 'B'});
    // The journal could be read, so the recovered tags are enough and no walk over the whole tree
    // is called for.
    ASSERT_FALSE(sq_master_journal_needs_recovery(master_));
    ASSERT_FALSE(sq_master_journal_none_loaded(master_));
    sq_blob_iterator_t *it = sq_blob_tree_iterate_journal_tags(tree_, master_, nullptr, SQ_BLOB_LOCK_READ);
    EXPECT_EQ(sq_blob_iterator_get_total(it), 3u);
    // Tag order, one instance per tag (D in slot order), Y skipped.
    EXPECT_EQ(walk(it), (Tags{"B1", "D0"}));
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "BLOB tree list iterator skipped missing BLOB: "), 1u);
    sq_blob_iterator_destroy(it);
    // Once recovery is done no tags are left to walk.
    ASSERT_TRUE(ok(sq_master_journal_recovery_done(master_, log_)));
    it = sq_blob_tree_iterate_journal_tags(tree_, master_, nullptr, SQ_BLOB_LOCK_READ);
    EXPECT_EQ(walk(it), Tags{});
    sq_blob_iterator_destroy(it);
}

TEST_F(JournalTagsIteratorTest, LostJournalsWalkEveryTagOnce) {
    make_three();
    leave_open_tags({'B'});
    // The master journal is closed before its files are removed, and the open that follows finds
    // them gone.
    close_master();
    // The journals are gone: which BLOBs were open is unknown, so every tag is walked.
    std::filesystem::remove_all(journal_root() + "journal");
    open_master();
    ASSERT_TRUE(sq_master_journal_needs_recovery(master_));
    sq_blob_iterator_t *it = sq_blob_tree_iterate_journal_tags(tree_, master_, nullptr, SQ_BLOB_LOCK_READ);
    // The result is that of a one-per-tag walk over the whole tree: D2 is left out, and so the
    // single tag noted earlier, B, no longer limits anything.
    EXPECT_EQ(walk(it), (Tags{"A0", "B1", "C2", "D0"}));
    sq_blob_iterator_destroy(it);
}

TEST_F(BlobIteratorTest, OneTagWalksBackwardNewestFirst) {
    create_files(1);
    open();
    // Two instances of one tag, told apart by their first cluster, 10 for the older and 20 for the
    // newer.
    store(make_blob('T', 1, 10));
    store(make_blob('T', 1, 20));
    sq_blob_iterator_t *it =
        sq_blob_tree_iterate_tag(tree_, tag('T').data(), SQ_BLOB_LOCK_READ, SQ_BLOB_ITERATOR_BACKWARD);
    std::vector<uint32_t> clusters;
    for (;;) {
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_iterator_next(it, log_, &blob)));
        if (blob == nullptr)
            break;
        clusters.push_back(first_cluster(blob));
        sq_blob_destroy(blob);
    }
    EXPECT_EQ(clusters, (std::vector<uint32_t>{20, 10}));
    // A walk over one tag offers no total. The death test runs the call in a child process, so the
    // iterator here is unharmed and is still destroyed below.
    EXPECT_DEATH((void)sq_blob_iterator_get_total(it), "Unsupported iterator mode.");
    sq_blob_iterator_destroy(it);
}

}  // namespace

}  // namespace sq_blob_iterator_test
