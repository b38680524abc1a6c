// The parsed store on a real store: new and known chunklets, BLOBs sharing data,
// hash-only stores, patterns, meta data, duplicate copies, overwriting, cancel,
// hash collisions at finish, hard termination and stores in parallel.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/miscsys.h"
#include "files/fs_info.h"
#include "parsed_store_fixture.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "support/file_faults.h"
#include "maintenance/sq_verify.h"

namespace sq_store_parsed_test {

namespace {

using tl_test::Bytes;
using tl_test::chunklet;
using tl_test::ok;

// Base of the tests on one open store. Nothing is opened before the test body asks for it, so a
// test that needs another setting changes settings_ first and calls open_store() afterwards.
class StoreParsedTest : public tl_test::ParsedStoreTest {
protected:
    // Creates and opens the store, then begins, in this order, since the stores made through
    // start() and store_blob() need both. The tests for full hashes, the duplicate threshold and
    // cluster reuse set their values before this call.
    void open_store() {
        create_and_open();
        begin();
    }
};

// Sixty chunklets into an empty store: each must count as new, carry the newly-added flag and no
// other, and name a real cluster. The BLOB is read after a reopen, so the result does not rest on
// what the first opening still held in memory.
TEST_F(StoreParsedTest, NewChunkletsAreStoredAndReadBackAfterReopen) {
    open_store();
    const std::vector<Bytes> data = chunklets(1, 60);
    const auto summary = store_blob(data, tag(0x11));
    EXPECT_EQ(summary.chunklets, 60u);
    EXPECT_EQ(summary.new_chunklets, 60u);
    EXPECT_EQ(blob_count(), 1u);
    reopen_store();
    EXPECT_EQ(read_back(tag(0x11)), join(data));
    for (const auto &r : records(tag(0x11))) {
        EXPECT_EQ(r.flags, SQ_BLOB_CHUNKLET_NEWLY_ADDED);
        EXPECT_NE(r.cluster, 0u);
    }
    // One BLOB names this chunklet once, so its row holds exactly one reference. The later tests
    // count up from this.
    EXPECT_EQ(row(records(tag(0x11))[0].cluster, data[0]).references, 1u);
}

// A BLOB and its chunklets count references separately, and a second store of the same tag has to
// raise both: one BLOB with two references, and two references on each of the 40 chunklets.
TEST_F(StoreParsedTest, TheSameBytesAgainAddReferencesAndNoClusterData) {
    open_store();
    const std::vector<Bytes> data = chunklets(2, 40);
    store_blob(data, tag(0x22));
    const auto list = records(tag(0x22));
    ASSERT_EQ(list.size(), data.size());
    // Taken between the two stores. If it is unchanged after the second one, no further cluster
    // was opened for bytes the store already has.
    const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_));
    const int64_t input = stat(SQ_STAT_INPUT_BLOBS);
    const auto summary = store_blob(data, tag(0x22));
    EXPECT_EQ(summary.new_chunklets, 0u);
    EXPECT_EQ(summary.chunklets, data.size());
    EXPECT_EQ(sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_)), highest);
    // The input statistic counts BLOBs offered, not BLOBs kept: it rises by one although the
    // number of BLOBs in the tree stays at one.
    EXPECT_EQ(stat(SQ_STAT_INPUT_BLOBS), input + 1);
    sq_blob_tree_query_t query{};
    ASSERT_TRUE(ok(sq_blob_tree_query_tag(sq_strathom_get_blob_tree(store_), tag(0x22).data(), SQ_BLOB_LOCK_READ,
                                          log_, &query)));
    EXPECT_EQ(query.references, 2u);
    // No record of the second store is left behind: one BLOB in the sub-trees' heaps.
    EXPECT_EQ(sq_blob_tree_get_blob_count(sq_strathom_get_blob_tree(store_)), 1u);
    // The second store is an identical instance: the first takes its reference.
    sq_blob_t *instance = find(tag(0x22));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(sq_blob_get_reference_count(instance), 2u);
    sq_blob_destroy(instance);
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(row(list[i].cluster, data[i]).references, 2u) << i;
    reopen_store();
    EXPECT_EQ(read_back(tag(0x22)), join(data));
}

// The second BLOB is the first 20 chunklets of the first BLOB followed by 20 others, so 20 of its
// 40 chunklets are new.
TEST_F(StoreParsedTest, ABlobSharingHalfItsDataReferencesTheSharedChunklets) {
    open_store();
    const std::vector<Bytes> first = chunklets(3, 40);
    store_blob(first, tag(0x31));
    std::vector<Bytes> second(first.begin(), first.begin() + 20);
    for (const Bytes &b : chunklets(4, 20))
        second.push_back(b);
    const auto summary = store_blob(second, tag(0x32));
    EXPECT_EQ(summary.new_chunklets, 20u);
    const auto list = records(tag(0x32));
    ASSERT_EQ(list.size(), 40u);
    // Positions 0 to 19 were known: no newly-added flag, and a second reference beside the first
    // BLOB's. Only the flag is masked here, so other flags do not matter. Positions 20 to 39
    // belong to this BLOB alone and stay at one reference.
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(list[i].flags & SQ_BLOB_CHUNKLET_NEWLY_ADDED, 0) << i;
        EXPECT_EQ(row(list[i].cluster, second[i]).references, 2u) << i;
    }
    for (size_t i = 20; i < 40; ++i)
        EXPECT_EQ(row(list[i].cluster, second[i]).references, 1u) << i;
    reopen_store();
    EXPECT_EQ(read_back(tag(0x31)), join(first));
    EXPECT_EQ(read_back(tag(0x32)), join(second));
}

// The seventh chunklet repeats the sixth while the BLOB is still being stored, so it has to be
// matched against data the same store has just added. The BLOB lists seven chunklets but only six
// are new, and the repeated one holds two references.
TEST_F(StoreParsedTest, AChunkletRepeatedInsideOneBlobIsReferencedTwice) {
    open_store();
    std::vector<Bytes> data = chunklets(5, 6);
    data.push_back(data[5]);  // its copy sits in the cluster held last
    const auto summary = store_blob(data, tag(0x41));
    EXPECT_EQ(summary.new_chunklets, 6u);
    const auto list = records(tag(0x41));
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[6].cluster, list[5].cluster);
    EXPECT_EQ(row(list[5].cluster, data[5]).references, 2u);
    EXPECT_EQ(read_back(tag(0x41)), join(data));
}

TEST_F(StoreParsedTest, OverwritingEndsTheStoreWithCode7) {
    open_store();
    const std::vector<Bytes> data = chunklets(6, 3);
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    sq_parsed_chunklet c = parsed(data[0]);
    ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
    // Moves the position from the end of the first chunklet back to 0, where bytes are already
    // stored. The next chunklet would overwrite them, which the store refuses.
    sq_store_parsed_set_offset(ps, 0);
    sq_parsed_chunklet d = parsed(data[1]);
    errstack_t *error = sq_store_parsed_data(ps, log_, &d);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Store does not support overwriting data."),
              std::string::npos);
    es_destroy(error);
    // The refusal ends the store by itself. That is why it can be destroyed here with neither
    // finish nor cancel, which for a store still running is an assertion.
    EXPECT_TRUE(sq_store_parsed_is_ended(ps));
    sq_store_parsed_destroy(ps, log_);
    EXPECT_EQ(blob_count(), 0u);
}

// Offers four hashes without their bytes. Chunklets 0 and 1 are known from the first BLOB, 2 and 3
// are not, and each kind is tried with length 0 and with its real length.
TEST_F(StoreParsedTest, AHashOnlyStoreReferencesKnownChunkletsAndReportsUnknownOnes) {
    open_store();
    const std::vector<Bytes> data = chunklets(7, 4);
    store_blob({data[0], data[1]}, tag(0x51));
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    // One hash offered to the store: which chunklet it belongs to, the length passed along with
    // it, and whether the store is expected to take it.
    struct Case {
        size_t index;
        uint32_t length;  // 0 matches any
        bool stored;
    };
    const Case cases[] = {{0, 0, true}, {2, 0, false}, {1, static_cast<uint32_t>(data[1].size()), true},
                          {3, static_cast<uint32_t>(data[3].size()), false}};
    uint64_t offset = 0;
    for (const Case &k : cases) {
        sq_parsed_chunklet c = parsed(data[k.index]);
        // With no data pointer the store has only the hash and the length to go by, so it cannot
        // add an unknown chunklet.
        c.data = nullptr;
        c.length = k.length;
        bool stored = false;
        ASSERT_TRUE(ok(sq_store_parsed_hash(ps, log_, &c, 0, &stored)));
        EXPECT_EQ(stored, k.stored) << k.index;
        // A match fills in the length of the stored chunklet. For the first case 0 goes in and the
        // size of data[0] comes out.
        if (stored) {
            offset += data[k.index].size();
            EXPECT_EQ(c.length, data[k.index].size());
        }
        // An unknown hash leaves the offset where it was, so the caller can go on at the same
        // place. Over the four cases the offset is the size of chunklet 0, the same again, the
        // sizes of 0 and 1 together, and the same again.
        EXPECT_EQ(sq_store_parsed_get_offset(ps), offset);
    }
    // The two unknown hashes do not spoil the store: it finishes as a BLOB made of the two
    // chunklets that matched.
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(0x52).data())));
    sq_store_parsed_destroy(ps, log_);
    EXPECT_EQ(read_back(tag(0x52)), join({data[0], data[1]}));
}

// Matching only asks. It tells whether a chunklet is stored and in which cluster, but the offset
// stays at 0 after a hit as well as after a miss, so nothing becomes part of the BLOB.
TEST_F(StoreParsedTest, HashMatchFindsStoredChunkletsWithoutStoring) {
    open_store();
    const std::vector<Bytes> data = chunklets(8, 2);
    store_blob({data[0]}, tag(0x61));
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    bool found = false;
    uint32_t cluster = 0;
    sq_parsed_chunklet known = parsed(data[0]);
    ASSERT_TRUE(ok(sq_store_parsed_match(ps, log_, &known, &found, &cluster)));
    EXPECT_TRUE(found);
    EXPECT_EQ(cluster, records(tag(0x61))[0].cluster);
    sq_parsed_chunklet unknown = parsed(data[1]);
    ASSERT_TRUE(ok(sq_store_parsed_match(ps, log_, &unknown, &found, &cluster)));
    EXPECT_FALSE(found);
    EXPECT_EQ(sq_store_parsed_get_offset(ps), 0u);
    // A store that took no chunklets still has to be finished or cancelled before it is destroyed.
    ASSERT_TRUE(ok(sq_store_parsed_cancel(ps, log_)));
    sq_store_parsed_destroy(ps, log_);
}

// With full hashes kept in the BLOB, a chunklet of one repeated value is described by its record
// alone: cluster 0 and the pattern value. An ordinary chunklet follows it, so that both kinds are
// read back from one BLOB.
TEST_F(StoreParsedTest, PatternChunkletsWithFullHashesNeedNoCluster) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_STORES_FULL_HASH, 1);
    open_store();
    const Bytes fill(2000, 0x5A);
    const Bytes tail = tl_test::chunklet(9, 700);
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    sq_parsed_chunklet c{};
    const Bytes hash = tl_test::hash_of(store_, fill);
    // The chunklet is built by hand because it carries a pattern value. 2000 bytes of 0x5A are the
    // 32-bit value 0x5A5A5A5A repeated 500 times, so bytes and pattern say the same.
    sq_parsed_chunklet_init_checked(&c, fill.data(), 2000, 0, 2000, 2000, SQ_PARSED_CHUNKLET_PATTERN, 0, 0x5A5A5A5A,
                                    hash.data(), hash.size());
    const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_));
    ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
    // Checked before the ordinary chunklet is stored, since that one does need a cluster and could
    // raise the number.
    EXPECT_EQ(sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_)), highest);
    sq_parsed_chunklet t = parsed(tail);
    ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &t)));
    sq_store_parsed_summary_t summary{};
    sq_store_parsed_get_summary(ps, &summary);
    EXPECT_EQ(summary.pattern_chunklets, 1u);
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(0x71).data())));
    sq_store_parsed_destroy(ps, log_);
    const auto list = records(tag(0x71));
    ASSERT_EQ(list.size(), 2u);
    // Cluster 0 stands for no cluster. The 2000 bytes read back below can therefore come only from
    // the pattern and the length in the record.
    EXPECT_EQ(list[0].cluster, 0u);
    EXPECT_EQ(list[0].pattern, 0x5A5A5A5Au);
    EXPECT_EQ(list[0].flags, SQ_BLOB_CHUNKLET_PATTERN);
    Bytes expected = fill;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_back(tag(0x71)), expected);
}

// A meta data chunklet is stored like any other but is no part of the BLOB's own bytes. Of the 300
// bytes of meta data and 900 of data, only the 900 count towards offset and length.
TEST_F(StoreParsedTest, MetaDataKeepsTheOffsetAndFlagsTheBlobFiltered) {
    open_store();
    const Bytes meta = tl_test::chunklet(10, 300);
    const Bytes data = tl_test::chunklet(11, 900);
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    sq_parsed_chunklet m = parsed(meta, SQ_PARSED_CHUNKLET_META_DATA);
    ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &m)));
    // Still 0 after 300 bytes: the data chunklet that follows has to start at the beginning of the
    // BLOB.
    EXPECT_EQ(sq_store_parsed_get_offset(ps), 0u);
    sq_parsed_chunklet d = parsed(data);
    ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &d)));
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(0x81).data())));
    sq_store_parsed_destroy(ps, log_);
    sq_blob_t *blob = find(tag(0x81));
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_FILTERED));
    EXPECT_EQ(sq_blob_get_length(blob), data.size());
    sq_blob_destroy(blob);
    const auto list = records(tag(0x81));
    ASSERT_EQ(list.size(), 2u);
    // The record and the row in the cluster each carry their own meta data flag, so both are
    // checked. The equality also shows that no further flag is set on the record.
    EXPECT_EQ(list[0].flags, SQ_BLOB_CHUNKLET_META_DATA | SQ_BLOB_CHUNKLET_NEWLY_ADDED);
    EXPECT_EQ(row(list[0].cluster, meta).flags & SQ_CHUNKLET_FLAG_META_DATA, SQ_CHUNKLET_FLAG_META_DATA);
    EXPECT_EQ(stat(SQ_STAT_FILTERED_BLOBS), 1);
}

// Stores one chunklet under four tags with the threshold at 3. The third reference brings the
// extra copy, and the fourth store is there to show that going past the threshold does not write
// another.
TEST_F(StoreParsedTest, TheThirdReferenceWritesOneDuplicateCopy) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_DUPLICATE_THRESHOLD, 3);
    open_store();
    const Bytes data = tl_test::chunklet(12, 1500);
    for (uint8_t i = 0; i < 4; ++i)
        store_blob({data}, tag(static_cast<uint8_t>(0x90 + i)));
    const uint32_t original = records(tag(0x90))[0].cluster;
    const tl_test::RowState first = row(original, data);
    // All four references stay on the original row. The copy does not take any of them over.
    EXPECT_EQ(first.references, 4u);
    EXPECT_EQ(first.flags & SQ_CHUNKLET_FLAG_REVERIFY, SQ_CHUNKLET_FLAG_REVERIFY);
    EXPECT_EQ(stat(SQ_STAT_DUPLICATE_CHUNKLETS), 1);
    // No BLOB record names the copy's cluster, so it has to be searched for: every cluster number
    // from 1 to the highest is asked for the chunklet, leaving out the original's.
    uint32_t copies = 0;
    const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_));
    for (uint32_t cluster = 1; cluster <= highest; ++cluster) {
        if (cluster == original)
            continue;
        const tl_test::RowState copy = row(cluster, data);
        if (!copy.present)
            continue;
        ++copies;
        // The copy holds a single reference of its own, however many BLOBs use the chunklet, here
        // one against the original's four.
        EXPECT_EQ(copy.references, 1u);
        EXPECT_EQ(copy.flags & SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED, SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED);
    }
    EXPECT_EQ(copies, 1u);
}

// Cancels a store that has five known and five new chunklets in it. Statistics, chunklet
// references and the number of BLOBs must all be as they were before it started.
TEST_F(StoreParsedTest, CancelGivesEveryReferenceBackAndRecordsNoBlob) {
    open_store();
    const std::vector<Bytes> kept = chunklets(13, 10);
    store_blob(kept, tag(0xA1));
    const auto list = records(tag(0xA1));
    // Both statistics are read after the first BLOB and before the second store, so that they can
    // be compared directly once the cancel is through.
    const int64_t input_chunklets = stat(SQ_STAT_INPUT_CHUNKLETS);
    const int64_t input_bytes = stat(SQ_STAT_INPUT_BYTES);
    // This store counts two references for each chunklet, so a cancel that took back one per
    // chunklet would show up as a count of 2 at the end.
    sq_parsed_store_t *ps = start(options(2));
    ASSERT_NE(ps, nullptr);
    std::vector<Bytes> mixed(kept.begin(), kept.begin() + 5);
    for (const Bytes &b : chunklets(14, 5))
        mixed.push_back(b);
    for (const Bytes &b : mixed) {
        sq_parsed_chunklet c = parsed(b);
        ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
    }
    // Flushed so that the references show in the clusters while the store is still open: one from
    // the first BLOB and two from this store make 3. Without this check the test could pass on a
    // store that never added anything.
    ASSERT_TRUE(ok(sq_store_parsed_flush(ps, log_)));
    EXPECT_EQ(row(list[0].cluster, kept[0]).references, 3u);
    ASSERT_TRUE(ok(sq_store_parsed_cancel(ps, log_)));
    sq_store_parsed_destroy(ps, log_);
    EXPECT_EQ(blob_count(), 1u);
    // The input the cancelled store counted is taken back with its references.
    EXPECT_EQ(stat(SQ_STAT_INPUT_CHUNKLETS), input_chunklets);
    EXPECT_EQ(stat(SQ_STAT_INPUT_BYTES), input_bytes);
    // Goes over all ten chunklets: the first five were raised to 3 and must be back at 1, the
    // other five were not touched and must not have lost their reference.
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(row(list[i].cluster, kept[i]).references, 1u) << i;
    reopen_store();
    EXPECT_EQ(read_back(tag(0xA1)), join(kept));
}

// Stores other content under a tag already in use. The clash is found at finish, after the
// chunklets have been referenced, so the store has to undo work it had already done.
TEST_F(StoreParsedTest, AHashCollisionAtFinishGivesTheReferencesBack) {
    open_store();
    const std::vector<Bytes> first = chunklets(15, 8);
    store_blob(first, tag(0xB1));
    // Half of the content is shared on purpose: chunklets 0 to 3 gain a second reference from the
    // failing store, and it is these that the check below must find back at 1.
    std::vector<Bytes> other(first.begin(), first.begin() + 4);
    for (const Bytes &b : chunklets(16, 4))
        other.push_back(b);
    errstack_t *error = nullptr;
    store_blob(other, tag(0xB1), &error);  // the tag stands for other content
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_HASH_COLLISION);
    es_destroy(error);
    EXPECT_EQ(stat(SQ_STAT_BLOB_HASH_COLLISION_COUNT), 1);
    // The tag still leads to the first BLOB's list. The failed store has neither replaced nor
    // changed it.
    const auto list = records(tag(0xB1));
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(row(list[i].cluster, first[i]).references, 1u) << i;
    EXPECT_EQ(read_back(tag(0xB1)), join(first));
}

// A finish whose journal entry for the BLOB cannot be written stores no BLOB; the
// references the store added to the chunklets are given back, else they would keep
// them from ever being freed.
TEST_F(StoreParsedTest, AFinishWhoseJournalEntryFailsGivesTheReferencesBack) {
    // The places where writing the journal entry can fail: the write, with an I/O error or a full
    // disk, and the sync that follows it. Each case runs against the same stored BLOB, so each one
    // must leave the counts exactly as it found them.
    const struct {
        const char *path;
        plat_file_op op;
        int error;
        uint32_t count;
    } cases[] = {{"*/journal/*", PLAT_FILE_OP_WRITE, EIO, 0}, {"*/journal/*", PLAT_FILE_OP_WRITE, ENOSPC, 0},
                 {"*/journal/*", PLAT_FILE_OP_SYNC, EIO, 1}};
    open_store();
    const std::vector<Bytes> first = chunklets(17, 8);
    store_blob(first, tag(0xC1));
    const auto list = records(tag(0xC1));
    ASSERT_EQ(list.size(), first.size());
    // Every case uses a new tag, so the finish is that of a new BLOB and not a second reference to
    // an old one. The three cases take 0xC2 to 0xC4, which leaves 0xC5 for the store that succeeds
    // at the end.
    uint8_t next = 0xC2;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " op " << c.op << " errno " << c.error);
        const uint32_t id = tl_test::add_file_fault(c.path, c.op, c.error, c.count);
        ASSERT_NE(id, 0u);
        errstack_t *error = nullptr;
        store_blob(first, tag(next++), &error);  // the same chunklets: no new cluster
        // Proof that the fault was really met. Without it a store that failed for another reason
        // would look the same.
        EXPECT_GT(plat_file_fault_hits(id), 0u);
        // Removed before anything is checked, so that neither the checks nor the next case run
        // into it.
        plat_file_fault_remove(id);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
        EXPECT_EQ(blob_count(), 1u);
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(row(list[i].cluster, first[i]).references, 1u) << i;
    }
    // The counts are checked again after a reopen, so that a reference given back only in memory
    // would be noticed.
    reopen_store();
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(row(list[i].cluster, first[i]).references, 1u) << i;
    EXPECT_EQ(read_back(tag(0xC1)), join(first));
    // The failures must not have left anything in the way of a later store: the same chunklets
    // under an unused tag make the second BLOB.
    store_blob(first, tag(next));
    EXPECT_EQ(blob_count(), 2u);
    EXPECT_EQ(read_back(tag(next)), join(first));
}

// A finish whose BLOB record fails on the records' heap: a new BLOB's record is taken
// out again, so the store's references go back; a duplicate folds into the stored
// instance, whose update may still reach the disk, so they stay (and the error says so).
TEST_F(StoreParsedTest, AFinishWhoseRecordFailsOnTheHeapGivesBackOnlyWhatNoRecordHolds) {
    const struct {
        plat_file_op op;
        int error;
        uint32_t count;
    } faults[] = {{PLAT_FILE_OP_WRITE, EIO, 0}, {PLAT_FILE_OP_WRITE, ENOSPC, 0}, {PLAT_FILE_OP_SYNC, EIO, 1}};
    open_store();
    const std::vector<Bytes> first = chunklets(19, 8);
    store_blob(first, tag(0xD1));
    const auto list = records(tag(0xD1));
    ASSERT_EQ(list.size(), first.size());
    uint32_t expected = 1;  // references of every chunklet
    uint8_t next = 0xD2;
    // The three rounds with new tags leave the chunklets at one reference. The three duplicate
    // rounds each keep theirs, so the count goes to 2, 3 and 4, and 4 is what the checks after the
    // loop expect.
    for (const bool duplicate : {false, true}) {
        for (const auto &f : faults) {
            SCOPED_TRACE(testing::Message() << (duplicate ? "duplicate" : "new") << " op " << f.op << " errno "
                                            << f.error);
            const uint32_t id = tl_test::add_file_fault("*blob_data.dat", f.op, f.error, f.count);
            ASSERT_NE(id, 0u);
            errstack_t *error = nullptr;
            // New rounds use 0xD2 to 0xD4, so each one would create a record. Duplicate rounds use
            // the tag of the stored BLOB and would raise its count instead.
            store_blob(first, duplicate ? tag(0xD1) : tag(next++), &error);  // no new cluster either way
            EXPECT_GT(plat_file_fault_hits(id), 0u);
            plat_file_fault_remove(id);
            ASSERT_NE(error, nullptr);
            const std::string text = es_text(error, ES_STYLE_ONE_LINE);
            // Compares two truths: the text must be there for a duplicate and must be absent for a
            // new BLOB, because only in the first case does the store leave references behind.
            EXPECT_EQ(text.find("references the store added are kept") != std::string::npos, duplicate) << text;
            es_destroy(error);
            EXPECT_EQ(blob_count(), 1u);
            // A fold's update of the instance may or may not reach the disk: the chunklets
            // keep the reference, so that they never hold fewer than the BLOBs name.
            const uint32_t before = expected;
            if (duplicate)
                ++expected;
            sq_blob_tree_query_t query{};
            ASSERT_TRUE(ok(sq_blob_tree_query_tag(sq_strathom_get_blob_tree(store_), tag(0xD1).data(),
                                                  SQ_BLOB_LOCK_READ, log_, &query)));
            // In a new round both bounds are equal, so the BLOB must have exactly its old count.
            // In the first duplicate round 1 and 2 are both accepted for the BLOB, while its
            // chunklets must stand at exactly 2.
            EXPECT_GE(query.references, before);
            EXPECT_LE(query.references, expected);
            for (size_t i = 0; i < first.size(); ++i)
                EXPECT_EQ(row(list[i].cluster, first[i]).references, expected) << i;
        }
    }
    reopen_store();
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(row(list[i].cluster, first[i]).references, expected) << i;
    EXPECT_EQ(read_back(tag(0xD1)), join(first));
    store_blob(first, tag(next));
    EXPECT_EQ(blob_count(), 2u);
    EXPECT_EQ(read_back(tag(next)), join(first));
}

// A store whose cluster writes fail ends; its cancel compacts the rows it added out
// of their clusters, whose rewrite fails too. The rows are gone all the same (the
// close writes the clusters), and so must be their index links: after a clean close
// the links check finds none to fix. The BLOB stored before reads back.
TEST_F(StoreParsedTest, AStoreWhoseClusterWritesFailLeavesNoIndexLinkBehind) {
    open_store();
    const std::vector<Bytes> first = chunklets(21, 30);
    store_blob(first, tag(0xE1));
    // The second pattern is the wider one, so the second round lets the headers fail along with
    // the bodies.
    const char *paths[] = {"*/cluster_bodies/*.dat", "*/clusters/*"};  // bodies; bodies and headers
    uint8_t next = 0xE2;
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        const uint32_t id = tl_test::add_file_fault(path, PLAT_FILE_OP_WRITE, EIO, 0);
        ASSERT_NE(id, 0u);
        errstack_t *error = nullptr;
        // The number serves as seed and as tag. Each round thus brings chunklets the store has not
        // seen, which must be written to a cluster and so meet the fault.
        store_blob(chunklets(next, 40), tag(next), &error);
        ++next;
        EXPECT_GT(plat_file_fault_hits(id), 0u);
        plat_file_fault_remove(id);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
    }
    reopen_store();
    // The links check below is only meaningful after a clean close, so this is made sure of first.
    EXPECT_FALSE(unclean_);
    // Drops the messages logged so far, including those of the failed stores, so that the warnings
    // counted below come from the check alone.
    captured_.clear();
    int status = 0;
    ASSERT_TRUE(ok(sq_verify_run(transaction_, log_, SQ_VERIFY_INDEX_CLUSTER_REFERENCES, false, nullptr, &status)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cycle "), 0u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_back(tag(0xE1)), join(first));
    // The chunklets of the failed stores are stored anew, not matched to a stale link.
    const std::vector<Bytes> again = chunklets(0xE2, 40);
    store_blob(again, tag(0xF1));
    EXPECT_EQ(read_back(tag(0xF1)), join(again));
}

// Three chunklets go in, then termination is requested, and the fourth is refused. The store ends
// itself, but its BLOB object can still be asked for its state.
TEST_F(StoreParsedTest, HardTerminationEndsWith10017AndACancelledBlob) {
    open_store();
    const std::vector<Bytes> data = chunklets(17, 6);
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    for (size_t i = 0; i < 3; ++i) {
        sq_parsed_chunklet c = parsed(data[i]);
        ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
    }
    // The request comes between two calls, so the store notices it at the start of new work and
    // not in the middle of a chunklet.
    ms_request_hard_termination(1);
    sq_parsed_chunklet c = parsed(data[3]);
    errstack_t *error = sq_store_parsed_data(ps, log_, &c);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Hard terminating, operation cancelled."),
              std::string::npos);
    es_destroy(error);
    sq_blob_t *blob = sq_store_parsed_get_blob(ps);
    ASSERT_NE(blob, nullptr);
    // The BLOB is marked cancelled and not partial, and it counts as written. It lists the three
    // chunklets taken before the request and not the refused one.
    EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_CANCELLED));
    EXPECT_FALSE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_PARTIAL));
    EXPECT_TRUE(sq_blob_is_written(blob));
    EXPECT_EQ(sq_blob_get_chunklet_count(blob), 3u);
    sq_store_parsed_destroy(ps, log_);
}

TEST_F(StoreParsedTest, FinishingTwiceIsAnAssertion) {
    open_store();
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    const Bytes data = tl_test::chunklet(18, 500);
    sq_parsed_chunklet c = parsed(data);
    ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(0xC1).data())));
    // The dying call runs in a child process. In this process the store has been finished exactly
    // once and can be destroyed as usual.
    EXPECT_DEATH((void)sq_store_parsed_finish(ps, log_, tag(0xC1).data()),
                 "The file has already been stored/cancelled.");
    sq_store_parsed_destroy(ps, log_);
}

TEST_F(StoreParsedTest, DestroyBeforeFinishOrCancelIsAnAssertion) {
    open_store();
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    // Only the child process dies, so here the store is still running and has to be cancelled
    // before the real destroy.
    EXPECT_DEATH(sq_store_parsed_destroy(ps, log_), "Finish or cancel not called.");
    ASSERT_TRUE(ok(sq_store_parsed_cancel(ps, log_)));
    sq_store_parsed_destroy(ps, log_);
}

// Four threads store BLOBs at the same time, each made of the same 30 chunklets followed by 30 of
// its own. They compete for the shared chunklets from the first call on.
TEST_F(StoreParsedTest, SeveralStoresRunInParallelOnSharedData) {
    open_store();
    constexpr int kStores = 4;
    const std::vector<Bytes> shared = chunklets(19, 30);
    std::vector<std::vector<Bytes>> blobs(kStores);
    for (int s = 0; s < kStores; ++s) {
        blobs[s] = shared;
        for (const Bytes &b : chunklets(20 + static_cast<uint32_t>(s), 30))
            blobs[s].push_back(b);
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < kStores; ++s) {
        threads.emplace_back([&, s]() {
            // Each thread works on a transaction of its own and not on the fixture's. An ASSERT
            // that fails in here leaves only this function, so the other threads run on and are
            // still joined.
            sq_transaction *transaction = nullptr;
            ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
            sq_store_options_t o = options();
            sq_parsed_store_t *ps = nullptr;
            ASSERT_TRUE(ok(sq_store_parsed_start(transaction, &o, log_, &ps)));
            for (const Bytes &b : blobs[s]) {
                // Chunklet and hash are locals of the thread. The hash must stay alive until the
                // store has taken the chunklet, so both are made anew in each round of the loop.
                sq_parsed_chunklet c{};
                const Bytes hash = tl_test::hash_of(store_, b);
                const auto length = static_cast<uint32_t>(b.size());
                sq_parsed_chunklet_init_checked(&c, b.data(), length, 0, length, length, 0, 0, 0, hash.data(),
                                                hash.size());
                ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
            }
            ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(static_cast<uint8_t>(0xD0 + s)).data())));
            sq_store_parsed_destroy(ps, log_);
            EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(blob_count(), static_cast<uint64_t>(kStores));
    reopen_store();
    // A set, so that a cluster named by several BLOBs is added up once. If all four BLOBs name one
    // cluster, its row must hold 4 references; with two copies the rows could hold 3 and 1, which
    // is 4 again.
    std::set<uint32_t> holders;
    for (int s = 0; s < kStores; ++s) {
        EXPECT_EQ(read_back(tag(static_cast<uint8_t>(0xD0 + s))), join(blobs[s])) << s;
        holders.insert(records(tag(static_cast<uint8_t>(0xD0 + s)))[0].cluster);
    }
    // Every store referenced the first shared chunklet once; stores that added it at
    // the same moment may have made more than one copy, but no reference is lost.
    uint64_t shared_references = 0;
    for (uint32_t cluster : holders)
        shared_references += row(cluster, shared[0]).references;
    EXPECT_EQ(shared_references, static_cast<uint64_t>(kStores));
}

TEST_F(StoreParsedTest, AddNewStoresWithoutLookupCountedAsBudgetLimited) {
    open_store();
    const Bytes data = tl_test::chunklet(30, 1200);
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    sq_parsed_chunklet c = parsed(data);
    // The last argument asks for the chunklet to be added as new. The price shows everywhere:
    // record, row, BLOB and statistics all mark it as budget limited, while the bytes read back
    // like those of any other BLOB.
    ASSERT_TRUE(ok(sq_store_parsed_data_shallow(ps, log_, &c, true)));
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(0xE2).data())));
    sq_store_parsed_destroy(ps, log_);
    const auto list = records(tag(0xE2));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].flags, SQ_BLOB_CHUNKLET_NEWLY_ADDED | SQ_BLOB_CHUNKLET_BUDGET_LIMITED);
    EXPECT_EQ(row(list[0].cluster, data).flags & SQ_CHUNKLET_FLAG_BUDGET_LIMITED, SQ_CHUNKLET_FLAG_BUDGET_LIMITED);
    sq_blob_t *blob = find(tag(0xE2));
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_BUDGET_LIMITED));
    sq_blob_destroy(blob);
    EXPECT_EQ(stat(SQ_STAT_BUDGET_LIMITED_CHUNKLETS), 1);
    EXPECT_EQ(read_back(tag(0xE2)), data);
}

// The caller names the cluster that should hold the chunklet. If it does, a reference is added; if
// not, the caller decides whether that is an error or a gap to be recorded.
TEST_F(StoreParsedTest, InClusterReferencesTheNamedClusterOrRecordsAMissingChunklet) {
    open_store();
    const std::vector<Bytes> data = chunklets(31, 3);
    store_blob({data[0], data[1]}, tag(0xF1));
    const uint32_t cluster = records(tag(0xF1))[0].cluster;
    sq_parsed_store_t *ps = start(options());
    ASSERT_NE(ps, nullptr);
    // Starts as true, so that the check below shows the call has cleared it.
    bool corrupt = true;
    sq_parsed_chunklet c = parsed(data[0]);
    ASSERT_TRUE(ok(sq_store_parsed_in_cluster(ps, log_, &c, cluster, false, &corrupt)));
    EXPECT_FALSE(corrupt);
    sq_parsed_chunklet missing = parsed(data[2]);
    // data[2] was never stored, so the named cluster cannot hold it. With the flag false this is
    // reported as corruption, yet the store goes on.
    errstack_t *error = sq_store_parsed_in_cluster(ps, log_, &missing, cluster, false, &corrupt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    EXPECT_FALSE(sq_store_parsed_is_ended(ps)) << "code 6 leaves the choice to the caller";
    // The same chunklet again with the flag true: it is accepted as missing. The offset still
    // moves on by its length, so whatever follows keeps its place, and the BLOB is flagged as
    // possibly corrupt.
    ASSERT_TRUE(ok(sq_store_parsed_in_cluster(ps, log_, &missing, cluster, true, &corrupt)));
    EXPECT_EQ(sq_store_parsed_get_offset(ps), data[0].size() + data[2].size());
    EXPECT_TRUE(sq_store_parsed_get_flags(ps) & SQ_BLOB_FLAG_POSSIBLY_CORRUPT);
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(0xF2).data())));
    sq_store_parsed_destroy(ps, log_);
    // One reference from the first BLOB and one from the call that found the chunklet in its
    // cluster.
    EXPECT_EQ(row(cluster, data[0]).references, 2u);
}

// Adds references to a whole BLOB by its tag, without offering any data. The BLOB starts at 1 and
// gains 3, which gives 4.
TEST_F(StoreParsedTest, IncrementAddsBlobReferencesOrReportsAMissingBlob) {
    open_store();
    store_blob(chunklets(32, 4), tag(0xF5));
    sq_operation_statistics_t statistics{};
    sq_operation_statistics_init(&statistics);
    ASSERT_TRUE(ok(sq_store_parsed_increment_tag(transaction_, log_, tag(0xF5).data(), 3, false, false, false,
                                                 &statistics)));
    EXPECT_GT(statistics.input_bytes, 0u);
    sq_blob_tree_query_t query{};
    ASSERT_TRUE(ok(sq_blob_tree_query_tag(sq_strathom_get_blob_tree(store_), tag(0xF5).data(), SQ_BLOB_LOCK_READ,
                                          log_, &query)));
    EXPECT_EQ(query.references, 4u);
    // An unknown tag is an error and not a new BLOB. The call also does without statistics here.
    errstack_t *error =
        sq_store_parsed_increment_tag(transaction_, log_, tag(0xF6).data(), 1, false, false, false, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
    // The failed call must not leave its operation open on the transaction, which the fixture goes
    // on using.
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

}  // namespace

namespace {

// The unique bytes (before compression) the parsed store reports.
uint64_t unique_bytes_of(sq_parsed_store_t *ps) {
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    sq_store_parsed_get_statistics(ps, &statistics);
    return statistics.unique_bytes_before_compression;
}

}  // namespace

// New bytes count for the store that adds them, also when the matcher leaves the
// cluster they went into for a copy elsewhere, and never for a later store that only
// references them.
TEST_F(StoreParsedTest, UniqueBytesCountForTheStoreThatAddedThem) {
    open_store();
    const std::vector<Bytes> older = chunklets(7, 80);  // more than one cluster holds
    store_blob(older, tag(0x71));
    const std::vector<Bytes> fresh = chunklets(8, 2);
    // Stores the chunklets under the tag and returns the unique bytes. They are read after the
    // finish, when the store has nothing left to add, and before the destroy, which ends the store
    // object.
    const auto store = [&](const std::vector<Bytes> &data, uint8_t t) {
        sq_parsed_store_t *ps = start(options());
        for (const Bytes &d : data) {
            sq_parsed_chunklet c = parsed(d);
            EXPECT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
        }
        EXPECT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(t).data())));
        const uint64_t unique = unique_bytes_of(ps);
        sq_store_parsed_destroy(ps, log_);
        return unique;
    };
    // Two new chunklets, then one the matcher finds in the older BLOB's cluster.
    const uint64_t with_old = store({fresh[0], fresh[1], older[0]}, 0x72);
    EXPECT_GE(with_old, fresh[0].size() + fresh[1].size());
    // The same two new chunklets' sizes, alone in another store.
    const std::vector<Bytes> alike = {chunklet(901, static_cast<uint32_t>(fresh[0].size())),
                                      chunklet(902, static_cast<uint32_t>(fresh[1].size()))};
    // Two other chunklets of the same sizes, with no old one after them, must give the same
    // number. So the old chunklet added nothing to the count and took nothing away.
    EXPECT_EQ(store(alike, 0x73), with_old);
    // Referencing them again adds nothing new.
    EXPECT_EQ(store({fresh[0], fresh[1]}, 0x74), 0u);
    EXPECT_EQ(store({fresh[1]}, 0x75), 0u);
}

namespace {

// With StoreCompactClusters a cluster offered for reuse first gives back the chunklets
// nothing references any more: they leave the cluster, the referenced ones stay, and
// the new chunklets read back.
TEST_F(StoreParsedTest, AReusedClusterIsCompactedBeforeItTakesNewChunklets) {
    // Both settings are needed: one lets later stores put chunklets into clusters that already
    // exist, the other has such a cluster compacted first.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS, 1);
    sq_settings_set_integer(settings_, SQ_SETTINGS_STORE_COMPACT_CLUSTERS, 1);
    open_store();
    const std::vector<Bytes> first = chunklets(71, 4);
    store_blob(first, tag(0x71));
    const uint32_t cluster = records(tag(0x71))[0].cluster;
    {
        // Makes an unreferenced chunklet by hand: the second of four gets the reference count 0
        // directly in its cluster, while the BLOB's list still names it. The cluster is checked in
        // with write back, so the change is still there after the reopen.
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        sq_cluster_t *held = nullptr;
        ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, cluster, SQ_CLUSTER_CACHE_COMPLETE, &held)));
        ASSERT_NE(held, nullptr);
        const Bytes hash = tl_test::hash_of(store_, first[1]);
        sq_cluster_set_reference_count(held, sq_strathom_get_statistics(store_), log_,
                                       sq_cluster_find_chunklet(held, hash.data()), 0);
        ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
    }
    reopen_store();
    // Read after the reopen and just before the store under test, so that the difference of one
    // belongs to that store.
    const int64_t reused = stat(SQ_STAT_CLUSTER_COMPACTED_REUSE_COUNT);
    const std::vector<Bytes> second = chunklets(72, 2);
    store_blob(second, tag(0x72));
    // Everything below depends on the new chunklets having gone into this very cluster, so the
    // test stops here if they went elsewhere.
    ASSERT_EQ(records(tag(0x72))[0].cluster, cluster);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_COMPACTED_REUSE_COUNT), reused + 1);
    EXPECT_FALSE(row(cluster, first[1]).present);
    // Compaction removes by reference count and must leave the other three rows with the one
    // reference each had.
    for (const Bytes &data : {first[0], first[2], first[3]})
        EXPECT_EQ(row(cluster, data).references, 1u);
    reopen_store();
    EXPECT_EQ(read_back(tag(0x72)), join(second));
    EXPECT_FALSE(row(cluster, first[1]).present);
}

// The disk reserve follows the volume's free space, reported through the fault seam: a
// roomy volume holds none; once the free space falls below the watch level the next
// store makes it and goes in; on a volume with no more than twice the reserve free a
// store goes in while the reserve is held and is refused as out of disk space once it
// was given back; what was stored reads back after a reopen, which gives the reserve
// back on a roomy volume.
TEST_F(StoreParsedTest, TheDiskReserveIsMadeWhenTheVolumeRunsShortAndWithoutItTheLastRoomRefusesStores) {
    open_store();
    // The two figures the test steps around: the size of the reserve, and the free space below
    // which a store makes it. Both come from the store's settings, so the limits below follow
    // them.
    const uint64_t size = sq_strathom_disk_reserve_size(sq_strathom_get_settings(store_));
    const uint64_t watch = sq_strathom_disk_reserve_watch(sq_strathom_get_settings(store_));
    uint64_t room = 0;
    ASSERT_TRUE(ok(fs_get_free_space(root_.c_str(), &room)));
    // The limit stands in for a volume running short, so the real volume must have room to spare:
    // 64 MiB above the watch level, or the first store would already meet a short volume.
    if (room < watch + (uint64_t{64} << 20))
        GTEST_SKIP() << "the test's volume is itself short of space";
    // Lifts the limit on every way out, also when an ASSERT returns early. The limit is not tied
    // to this store object, so it would otherwise go on after the test.
    struct Unlimit {
        ~Unlimit() { plat_volume_test_limit_free(UINT64_MAX); }
    } unlimit;
    const std::string reserve = file("admin/disk_reserve.dat");
    // Measures what the reserve really occupies, not the length of the file, because only
    // allocated blocks keep space back. A missing file counts as 0.
    const auto held = [&] {
        plat_file_status_t status{};
        return plat_file_stat(reserve.c_str(), &status) == PLAT_FILE_STAT_OK ? status.allocated : uint64_t{0};
    };
    EXPECT_FALSE(std::filesystem::exists(reserve));
    std::vector<std::vector<Bytes>> stored;
    stored.push_back(chunklets(81, 8));
    store_blob(stored.back(), tag(0x81));
    EXPECT_FALSE(std::filesystem::exists(reserve));
    EXPECT_EQ(stat(SQ_STAT_DISK_RESERVE), 0);

    // One byte below the watch level is enough for the next store to make the reserve.
    plat_volume_test_limit_free(watch - 1);
    stored.push_back(chunklets(82, 8));
    store_blob(stored.back(), tag(0x82));
    EXPECT_GE(held(), size);
    EXPECT_EQ(stat(SQ_STAT_DISK_RESERVE), static_cast<int64_t>(held()));

    // Twice the reserve is the most free space that still counts as too little. This store goes in
    // only because the reserve is held; the loop below tries the same limit without it.
    plat_volume_test_limit_free(2 * size);
    stored.push_back(chunklets(83, 8));
    store_blob(stored.back(), tag(0x83));
    // A delete on a volume with less than the reserve free gives it back.
    plat_volume_test_limit_free(size - 1);
    sq_strathom_disk_reserve_make_room(store_, log_);
    EXPECT_FALSE(std::filesystem::exists(reserve));
    EXPECT_EQ(stat(SQ_STAT_DISK_RESERVE), 0);
    // Tries both ends of the refused range, just under the reserve and exactly twice its size.
    // Each refusal leaves the store pointer null, so there is nothing to destroy, and makes no
    // reserve file.
    for (const uint64_t left : {size - 1, 2 * size}) {
        plat_volume_test_limit_free(left);
        const sq_store_options_t o = options();
        sq_parsed_store_t *ps = nullptr;
        errstack_t *error = sq_store_parsed_start(transaction_, &o, log_, &ps);
        ASSERT_NE(error, nullptr) << left;
        EXPECT_EQ(es_get_code(error), SQ_ERROR_OUT_OF_DISK);
        EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Strathom volume is out of disk space"),
                  std::string::npos);
        es_destroy(error);
        EXPECT_EQ(ps, nullptr);
        EXPECT_FALSE(std::filesystem::exists(reserve));
    }
    // Room for the reserve twice over: the next store makes it again.
    plat_volume_test_limit_free(2 * size + 1);
    stored.push_back(chunklets(84, 8));
    store_blob(stored.back(), tag(0x84));
    EXPECT_GE(held(), size);

    // Lifted before the reopen, so that the store finds a roomy volume and gives the reserve back.
    plat_volume_test_limit_free(UINT64_MAX);
    reopen_store();
    EXPECT_FALSE(std::filesystem::exists(reserve));
    EXPECT_EQ(stat(SQ_STAT_DISK_RESERVE), 0);
    // Tags were handed out in the order of `stored`, 0x81 to 0x84, so the index gives the tag. The
    // refused stores used none.
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(read_back(tag(static_cast<uint8_t>(0x81 + i))), join(stored[i])) << i;
}

}  // namespace

}  // namespace sq_store_parsed_test
