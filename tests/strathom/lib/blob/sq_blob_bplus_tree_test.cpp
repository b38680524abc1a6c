/*
 * Exercises a BLOB sub-tree on real files: storing, segmented chunklet lists, header updates,
 * iteration, verification, repair, defragmentation and shared flushes. Most tests share one path:
 * they create and open the sub-tree through the fixture, store BLOBs, then look them up with an
 * iterator and read them through a store opened from it. Closing and reopening in between shows
 * what really reached the disk. The fixture carries the state they share: tree_, settings_,
 * states_, the captured log and the count of corruption handler calls. A store or iterator has to
 * be released before the sub-tree it came from is closed.
 */
#include "blob/sq_blob_bplus_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/tl_endian.h"
#include "strathom/lib/blob/blob_sub_tree_fixture.h"
#include "blob/sq_blob_bplus_tree_defrag.h"
#include "blob/sq_blob_lock.h"
#include "containers/array.h"
#include "files/o_stream.h"
#include "memory/block.h"
#include "platform/plat_file.h"
#include "storage/tl_quarantine.h"
#include "storage/tl_strand.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "threads/tl_sync_group.h"
#include "threads/tl_thread.h"

namespace sq_blob_bplus_tree_test {

namespace {

using tl_test::BlobSubTreeTest;
using tl_test::expect_error;
using tl_test::ok;

// The tagged header stored at the start of a BLOB's strand, read back directly.
sq_blob_header_t *data_copy_of(sq_blob_bplus_tree_t *tree, sq_blob_store_t *store, log_t *log) {
    // Goes straight to the strand at offset 0, so the result is the copy in the data heap and not
    // the one in the index; tests use the difference to see which of the two an update reached.
    // The block is freed once the header is parsed, and the caller destroys the returned header.
    uint64_t offset = 0;
    block_t data{};
    EXPECT_TRUE(ok(tl_strand_read_at(store->strand, log, &offset, &data, nullptr)));
    const uint8_t *cursor = data.address;
    sq_blob_header_t *header = nullptr;
    EXPECT_TRUE(ok(sq_blob_header_deserialise(tree->tag_width, log, &cursor, data.length, 0, &header)));
    block_free_data(&data);
    return header;
}

// Samples recorded under `name`, from the metrics dump (0 when it has none).
uint64_t metric_count(const char *name) {
    // Works on the printed dump, so it depends on the row layout: the metric name, a space, and
    // later on the same row "count:" followed by the number. The stream writes into the rope, so
    // the text is copied out before both are destroyed.
    o_stream_t *stream = o_stream_create();
    rope_t *collected = rope_create(nullptr);
    os_att_rope(stream, collected);
    tl_metrics_dump(stream, false);
    const std::string text(rope_get_string(collected), rope_get_length(collected));
    o_stream_destroy(stream);
    rope_destroy(collected);
    // The space after the name keeps a metric from matching the row of a longer name that starts
    // the same way.
    const size_t row = text.find(std::string(name) + " ");
    if (row == std::string::npos)
        return 0;
    const size_t count = text.find("count:", row);
    // "count:" has 6 characters. With it at position 40 and the line break at 49, the number is
    // the 49 - 40 - 6 = 3 characters from position 46.
    return std::stoull(text.substr(count + 6, text.find('\n', count) - count - 6));
}

}  // namespace

// Follows the report through three states, not yet open, in service and corrupt, and checks that
// the log notes an incomplete report in the first and last but not in the second.
TEST_F(BlobSubTreeTest, ReportAndReadTiming) {
    ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                             statistics_, space_, 0, on_corruption, this)));
    sq_blob_bplus_tree_report_t report;
    // Filling the struct with 0xFF makes a field that the report leaves untouched show up as
    // nonzero, so the checks for false and 0 below prove that the report wrote them.
    memset(&report, 0xFF, sizeof report);
    sq_blob_bplus_tree_report(tree_, &report, log_);  // not open yet
    EXPECT_FALSE(report.healthy);
    EXPECT_FALSE(report.index_reported);
    EXPECT_EQ(report.index.level_count, 0u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x0000002A report is incomplete."));
    EXPECT_ASSERTION(sq_blob_bplus_tree_report(tree_, nullptr, log_), "Report information pointer NULL.");

    open();
    store_blob(1, 20, 20);
    sq_blob_bplus_tree_report(tree_, &report, log_);
    EXPECT_TRUE(report.healthy);
    EXPECT_TRUE(report.index_reported);
    EXPECT_GE(report.index.level_count, 1u);
    EXPECT_GT(report.index.max_node_cache_memory, 0u);
    // Still one message, from the report before opening: the healthy report added none.
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x0000002A report is incomplete."), 1u);

    // Every read of chunklets is one sample, whatever it finds.
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
    sq_blob_store_t *store = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
    sq_blob_bplus_tree_iterator_destroy(it);
    // The metric is looked up by name alone and may already hold samples from earlier reads, so
    // the test compares against this starting value and not against 0.
    const uint64_t before = metric_count(SQ_BLOB_READ_CHUNKLETS_METRIC);
    sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
    uint64_t first = 0;
    // The BLOB has one segment with entries 0 to 19. Entries 3 and 19 both return that whole
    // segment of 20; entry 20 lies just past the end and returns an empty list without an error,
    // yet still counts as a sample, which gives before + 3.
    for (uint64_t entry : {3u, 19u, 20u}) {
        ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, entry, &first, log_, list)));
        EXPECT_EQ(sq_blob_chunklet_list_get_count(list), entry < 20 ? 20u : 0u);
    }
    EXPECT_EQ(metric_count(SQ_BLOB_READ_CHUNKLETS_METRIC), before + 3);
    sq_blob_chunklet_list_destroy(list);
    sq_blob_store_close(store);

    // A corrupt sub-tree reports itself not healthy.
    std::filesystem::remove(data_path());
    close();
    open_unavailable();
    sq_blob_bplus_tree_report(tree_, &report, log_);
    EXPECT_FALSE(report.healthy);
    // The second message comes from the corrupt sub-tree; the first was logged before it was
    // opened.
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x0000002A report is incomplete."), 2u);
}

// Builds one BLOB from three segments of 10 chunklets, reopens the sub-tree, then reads forwards,
// backwards and past the end, rewrites a segment and at last deletes the BLOB.
TEST_F(BlobSubTreeTest, StoreWriteAndReadSegments) {
    create_files();
    open();
    // The header announces all 30 chunklets from the start, while the store call below writes just
    // the first 10; the loop appends the rest at 10 and 20, each time exactly where the previous
    // segment ended.
    sq_blob_header_t *header = header_for(7, 30);
    sq_blob_chunklet_list_t *first = list_of(0, 10);
    sq_blob_store_t *store = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, first, log_, &store)));
    // Storing clears the header's modified mark, so the caller's copy counts as saved.
    EXPECT_FALSE(sq_blob_header_is_modified(header));
    for (uint64_t at : {10, 20}) {
        sq_blob_chunklet_list_t *more = list_of(at, 10);
        ASSERT_TRUE(ok(sq_blob_store_write_chunklets(store, at, more, log_)));
        sq_blob_chunklet_list_destroy(more);
    }
    sq_blob_store_close(store);
    close();

    open();
    std::vector<uint8_t> tag(tag_width(), 7);
    // The key block points into the tag vector and is used again after the delete, so the vector
    // has to outlive both lookups.
    block_t key{tag.data(), tag.size()};
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
    ASSERT_FALSE(sq_blob_bplus_tree_iterator_at_end(it));
    sq_blob_header_t *indexed = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_read_header(it, log_, &indexed)));
    // Read from the index without opening the strand: the count of 30 survived the reopen.
    EXPECT_EQ(sq_blob_header_get_chunklet_count(indexed), 30u);
    sq_blob_header_destroy(indexed);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
    sq_blob_bplus_tree_iterator_destroy(it);

    // Entry 25 of segments 10/10/10: three segments read, the third returned.
    sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
    // No segment starts at 99, so a call that failed to set the index would be noticed.
    uint64_t first_index = 99;
    ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 25, &first_index, log_, list)));
    EXPECT_EQ(first_index, 20u);
    sq_blob_chunklet_list_t *wanted = list_of(20, 10);
    EXPECT_TRUE(sq_blob_chunklet_list_equal(list, wanted));
    sq_blob_chunklet_list_destroy(wanted);
    // Finding entry 25 meant passing segments 0 to 9 and 10 to 19 and reading 20 to 29, so the
    // store now knows 10 + 10 + 10 = 30 entries. The next read, for entry 5, goes back to a
    // segment already passed.
    EXPECT_EQ(store->known_entries, 30u);
    ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 5, &first_index, log_, list)));
    EXPECT_EQ(first_index, 0u);
    wanted = list_of(0, 10);
    EXPECT_TRUE(sq_blob_chunklet_list_equal(list, wanted));
    sq_blob_chunklet_list_destroy(wanted);
    // Past the last entry: an empty list.
    ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 30, &first_index, log_, list)));
    EXPECT_EQ(sq_blob_chunklet_list_get_count(list), 0u);

    // Rewriting a whole segment of the same size works; a write into its middle does not.
    sq_blob_chunklet_list_t *again = list_of(0, 10);
    EXPECT_TRUE(ok(sq_blob_store_write_chunklets(store, 0, again, log_)));
    // Ten entries written at 5 would cover 5 to 14, the end of one segment and the start of the
    // next. A write has to start where a segment starts, so this is refused with 10007.
    expect_error(sq_blob_store_write_chunklets(store, 5, again, log_), 10007,
                 {"Unsupported partial chunklet list write."});
    sq_blob_chunklet_list_destroy(again);
    sq_blob_chunklet_list_destroy(list);
    sq_blob_chunklet_list_destroy(first);

    bool deleted = false;
    // No close follows: after a delete the store is no longer the caller's to close. The deleted
    // flag is checked apart from the error, because a delete can return no error and still report
    // the BLOB as not deleted.
    ASSERT_TRUE(ok(sq_blob_store_delete(store, log_, &deleted)));
    EXPECT_TRUE(deleted);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
    EXPECT_TRUE(sq_blob_bplus_tree_iterator_at_end(it));
    sq_blob_bplus_tree_iterator_destroy(it);
    sq_blob_header_destroy(header);
    EXPECT_GT(sq_statistics_get(statistics_, SQ_STAT_DISK), 0);
}

// Two unfinished BLOBs are stored under the same zero key and have to stay separate; one of them
// is then finished and must be found under its real tag.
TEST_F(BlobSubTreeTest, PartialBlobsShareTheZeroTag) {
    create_files();
    open();
    std::vector<sq_blob_store_t *> stores;
    for (int i = 0; i < 2; ++i) {
        sq_blob_header_t *header = header_for(9);
        // With the partial flag set, the tag built from seed 9 is not the key: the lookup below
        // finds both BLOBs under a tag of zero bytes.
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, true, nullptr);
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, nullptr, log_, &store)));
        stores.push_back(store);
        sq_blob_header_destroy(header);
    }
    // The serial tells apart BLOBs that share a key; without different serials the second store
    // would be indistinguishable from the first in the index.
    EXPECT_NE(stores[0]->header->serial, stores[1]->header->serial);
    EXPECT_NE(sq_blob_store_get_address(stores[0]), sq_blob_store_get_address(stores[1]));
    std::vector<uint8_t> zero(tag_width(), 0);
    block_t key{zero.data(), zero.size()};
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
    int visited = 0;
    while (!sq_blob_bplus_tree_iterator_at_end(it)) {
        ++visited;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
    }
    EXPECT_EQ(visited, 2);
    sq_blob_bplus_tree_iterator_destroy(it);

    // Finishing the first moves it to its tag.
    sq_blob_header_t *done = sq_blob_store_copy_header(stores[0]);
    // Clearing the flag and setting the tag are done on a copy of the header. The store's own
    // header still describes the old key until the replace call, which needs the old key to move
    // the index entry.
    sq_blob_header_set_flag(done, SQ_BLOB_FLAG_PARTIAL, false, nullptr);
    std::vector<uint8_t> tag(tag_width(), 0x31);
    sq_blob_header_set_tag(done, tag.data());
    ASSERT_TRUE(ok(sq_blob_store_replace_header(stores[0], done, log_)));
    block_t final_key{tag.data(), tag.size()};
    ASSERT_TRUE(
        ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &final_key, log_, &it)));
    EXPECT_FALSE(sq_blob_bplus_tree_iterator_at_end(it));
    sq_blob_bplus_tree_iterator_destroy(it);
    sq_blob_header_destroy(done);
    for (sq_blob_store_t *store : stores)
        sq_blob_store_close(store);
}

// Changes the reference count alone, once with the heap setting off and once with it on, and
// compares the three places that hold the count: the strand's tagged header, the store's header
// and the index user data.
TEST_F(BlobSubTreeTest, ReferenceCountOnlyChangeGoesToTheIndex) {
    create_files();
    open();
    for (int in_heap = 0; in_heap < 2; ++in_heap) {
        SCOPED_TRACE(in_heap);
        sq_settings_set_integer(settings_, SQ_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, in_heap);
        // The tags differ by pass, 0x40 and 0x41, so the second BLOB does not collide with the
        // first, which stays in the sub-tree.
        sq_blob_header_t *header = header_for(static_cast<uint8_t>(0x40 + in_heap));
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, nullptr, log_, &store)));
        sq_blob_header_set_reference_counts(header, 5, 1);
        ASSERT_TRUE(ok(sq_blob_store_update_header(store, header, false, log_)));
        sq_blob_header_t *data = data_copy_of(tree_, store, log_);
        // The count goes from 1 to 5. With the setting off the heap keeps the old 1 and the index
        // alone has 5, so a reader that trusts the heap copy would see a stale count; with it on
        // both hold 5.
        EXPECT_EQ(sq_blob_header_get_blob_references(data), in_heap == 1 ? 5u : 1u);
        sq_blob_header_destroy(data);
        EXPECT_EQ(sq_blob_header_get_blob_references(store->header), 5u);
        // Rebuilds the header from the strand's index element, user data plus key. It has to show
        // 5 in both passes, whatever the setting.
        ASSERT_TRUE(ok(sq_blob_header_parse(tree_->tag_width, tl_strand_get_user_data(store->strand),
                                            tl_strand_get_key(store->strand), 0, log_, &data)));
        EXPECT_EQ(sq_blob_header_get_blob_references(data), 5u);
        sq_blob_header_destroy(data);
        // A change to the BLOB must leave the sub-tree marked as not verified, or a later quick
        // verification would be skipped although the index has changed.
        EXPECT_FALSE(tree_->quick_verified);
        sq_blob_store_close(store);
        sq_blob_header_destroy(header);
    }
}

namespace {
class BlobSequenceTagTest : public BlobSubTreeTest {
protected:
    // Switches the fixture to sequence tags for the tests of this class; the others keep its
    // default.
    bool sequence_tags() const override { return true; }
};
}  // namespace

TEST_F(BlobSequenceTagTest, SequenceTagsContinueAfterReopen) {
    create_files();
    open();
    // A sequence tag has 16 bytes, all big-endian: 4 zero bytes, 4 bytes of sub-tree number and 8
    // bytes of sequence. In this order a plain byte comparison sorts tags of one sub-tree by
    // sequence, so the largest key carries the highest sequence in use.
    uint8_t tag[16];
    sq_blob_bplus_tree_next_sequence_tag(tree_, tag);
    EXPECT_EQ(en_get_be(tag, 4), 0u);
    EXPECT_EQ(en_get_be(tag + 4, 4), kNumber);
    EXPECT_EQ(en_get_be(tag + 8, 8), 1u);
    // A BLOB whose tag carries sequence 41 is the largest key.
    en_put_be(tag + 8, 41, 8);
    sq_blob_header_t *header = header_for(0);
    sq_blob_header_set_tag(header, tag);
    sq_blob_store_t *store = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, nullptr, log_, &store)));
    sq_blob_store_close(store);
    sq_blob_header_destroy(header);
    close();
    open();
    // The counter is picked up from the stored keys when the sub-tree opens: 41 was stored, so the
    // next is 42. Starting again from 1 would hand out tags that may already be taken.
    sq_blob_bplus_tree_next_sequence_tag(tree_, tag);
    EXPECT_EQ(en_get_be(tag + 8, 8), 42u);
}

// Removes the whole index and follows the sub-tree through its life cycle: opening fails,
// operations are refused, repair rebuilds the index from the data heap, and the BLOBs are listed
// again.
TEST_F(BlobSubTreeTest, MissingIndexPutsTheSubTreeOutOfServiceUntilRepaired) {
    create_files();
    open();
    store_blob(1, 10, 10);
    store_blob(2, 10, 10);
    store_blob(3, 0, 0);
    // A header that counts chunklets but has no list after it is not a whole BLOB.
    store_blob(4, 10, 0);
    close();
    // The prefix test and remove_all cover an index that is a single file as well as one that is a
    // directory of files. The data heap stays, as repair has nothing else to rebuild from.
    for (const auto &entry : std::filesystem::directory_iterator(directory_))
        if (entry.path().filename().string().rfind("blob_index", 0) == 0)
            std::filesystem::remove_all(entry.path());

    open_unavailable();
    EXPECT_EQ(handler_calls_, 1);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Error opening BLOB sub-tree 0x0000002A."), 1u);

    // Later operations fail at once and do not call the handler again.
    sq_blob_header_t *header = header_for(5);
    sq_blob_store_t *store = nullptr;
    errstack_t *error = sq_blob_bplus_tree_store(tree_, header, nullptr, log_, &store);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("temporarily unavailable due to corruption"),
              std::string::npos);
    es_destroy(error);
    EXPECT_EQ(handler_calls_, 1);
    sq_blob_header_destroy(header);

    // Repair with untrusted references gives every BLOB tenure.
    sq_states_set(states_, SQ_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
    // The trusted state was cleared just above and has to be set before repair runs, since repair
    // decides there whether to keep the counts found in the heap.
    repair();
    EXPECT_FALSE(sq_blob_bplus_tree_is_corrupt(tree_));
    // Records that the counts no longer reflect real use, since each repaired BLOB now has the
    // tenure value checked below.
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_BLOB_REFERENCE_COUNTS_INVALID), 1u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x0000002A repair succeeded."));
    // The BLOB it could not keep whole is reported, the whole ones are not.
    EXPECT_EQ(captured_.count(LOG_LEVEL_ERROR, "BLOB sub-tree 0x0000002A repair cannot recover BLOB "), 1u);

    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
    std::vector<uint8_t> seeds;
    while (!sq_blob_bplus_tree_iterator_at_end(it)) {
        sq_blob_header_t *found = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_read_header(it, log_, &found)));
        seeds.push_back(sq_blob_header_get_tag(found)[0]);
        // 4294967295 is 2^32 - 1, the largest 32-bit count, and stands for tenure: the BLOB is
        // kept however many references are dropped.
        EXPECT_EQ(sq_blob_header_get_blob_references(found), 4294967295u);
        sq_blob_header_destroy(found);
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
    }
    sq_blob_bplus_tree_iterator_destroy(it);
    // Iteration follows the keys, so the seeds come out in rising order. BLOB 4 is absent because
    // its header counts 10 chunklets that were not stored, while BLOB 3, with a count of 0, is
    // whole without a list.
    EXPECT_EQ(seeds, (std::vector<uint8_t>{1, 2, 3}));

    // Repaired means verified: a verification has nothing to do.
    ASSERT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE,
                              "BLOB sub-tree 0x0000002A data verify not needed, unchanged since created or rebuilt."));
}

// The flag selects the kind of verification: true checks the index, false the data. Each kind is
// run twice, and the second run has to be skipped because nothing changed in between.
TEST_F(BlobSubTreeTest, VerificationRunsOncePerChange) {
    create_files();
    open();
    ASSERT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, true, log_)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "BLOB sub-tree 0x0000002A data index verify not needed"), 0u);
    ASSERT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, true, log_)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "BLOB sub-tree 0x0000002A data index verify not needed"), 1u);
    // The index check above does not stand in for the full one: this call still runs, and just the
    // one after it is skipped, hence a count of 1. The two messages differ in the word "index", so
    // neither count includes the other.
    ASSERT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
    ASSERT_TRUE(ok(sq_blob_bplus_tree_verify(tree_, false, log_)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "BLOB sub-tree 0x0000002A data verify not needed"), 1u);
}

// Opening has to choose between up to three directories left by an interrupted switch. Each case
// sets up one combination, opens the sub-tree and uses a marker BLOB to tell which directory was
// taken.
TEST_F(BlobSubTreeTest, DirectoryResolution) {
    // States of D, the defragmentation and the temporary directory: 0 absent, 1
    // directory only, 3 with the data file, 7 complete; which one ends up as D.
    struct Case {
        int d, f, t;
        char expect;  // 'D', 'F', 'T', or 'N' for a new empty sub-tree
    };
    // The rows follow one rule. D stays if it holds the data file, even against a complete copy,
    // as in 3,7,0. If D is absent or empty, the more complete of the other two wins, as T does in
    // 0,3,7, and F wins a tie, as in 0,7,7. With all three present opening fails and the letter is
    // not looked at.
    const Case cases[] = {
        {0, 0, 0, 'N'}, {0, 7, 0, 'F'}, {0, 0, 7, 'T'}, {0, 7, 7, 'F'}, {0, 3, 7, 'T'}, {0, 3, 0, 'F'},
        {0, 1, 3, 'T'}, {0, 1, 0, 'F'}, {1, 7, 0, 'F'}, {1, 7, 7, 'N' /*all three*/}, {1, 0, 7, 'T'},
        {1, 3, 0, 'F'}, {1, 0, 0, 'D'}, {7, 7, 0, 'D'}, {7, 0, 7, 'D'}, {3, 7, 0, 'D'},
    };
    const std::string base = path("blobs/0000002A");
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(index++);
        std::filesystem::remove_all(path("blobs"));
        std::filesystem::create_directories(path("blobs"));
        // Builds one directory in the wanted state, using tree_ for the work, so it has to close
        // the sub-tree before the next call or the open under test. The marker becomes the tag of
        // the single BLOB stored there and identifies the directory after it has been renamed.
        auto make = [&](const std::string &dir, int state, uint8_t marker) {
            if (state == 0)
                return;
            if (state == 1) {
                std::filesystem::create_directories(dir);
                return;
            }
            ASSERT_TRUE(ok(sq_blob_bplus_tree_create_files(dir.c_str(), kNumber, settings_, log_, nullptr)));
            ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, dir.c_str(), settings_, states_,
                                                     statistics_, space_, 0, on_corruption, this)));
            ASSERT_TRUE(ok(sq_blob_bplus_tree_open(tree_, log_)));
            store_blob(marker, 0, 0);
            close();
            // State 3 starts as a complete sub-tree whose index is then removed, so its data file
            // is a real one that repair could use.
            if (state == 3)
                for (const auto &entry : std::filesystem::directory_iterator(dir))
                    if (entry.path().filename().string().rfind("blob_index", 0) == 0)
                        std::filesystem::remove_all(entry.path());
        };
        make(base, c.d, 'D');
        make(base + "_defrag", c.f, 'F');
        make(base + "_temp", c.t, 'T');
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                                 statistics_, space_, 0, on_corruption, this)));
        errstack_t *error = sq_blob_bplus_tree_open(tree_, log_);
        // This outcome is a plain error, 10000, and not the 17 of a corrupt sub-tree: no directory
        // is chosen. The sub-tree is closed here because the continue skips the close at the end
        // of the loop.
        if (c.d != 0 && c.f != 0 && c.t != 0) {
            expect_error(error, 10000, {"Unknown BLOB sub-tree 0x0000002A directory state."});
            close();
            continue;
        }
        // A newly created sub-tree is complete by nature; otherwise the state of the chosen
        // directory decides. For 0,3,0 the choice is F with state 3, which lacks the index, so
        // opening must give 17.
        const bool complete = c.expect == 'N' || (c.expect == 'D' ? c.d : c.expect == 'F' ? c.f : c.t) == 7;
        if (!complete) {
            // The chosen copy lacks its index: out of service until repaired.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(es_get_code(error), 17);
            es_destroy(error);
        } else {
            ASSERT_TRUE(ok(error));
            std::vector<uint8_t> tag(tag_width(), static_cast<uint8_t>(c.expect));
            block_t key{tag.data(), tag.size()};
            sq_blob_bplus_tree_iterator_t *it = nullptr;
            ASSERT_TRUE(ok(
                sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
            // No directory was given the marker 'N', so that lookup has to find nothing, while
            // 'D', 'F' or 'T' has to be found in the directory that was chosen.
            EXPECT_EQ(sq_blob_bplus_tree_iterator_at_end(it), c.expect == 'N');
            sq_blob_bplus_tree_iterator_destroy(it);
        }
        // Holds for the unavailable sub-trees too: the choice is settled and the leftovers are
        // gone even when the chosen copy still needs repair, so the next open does not choose
        // again.
        EXPECT_FALSE(std::filesystem::exists(base + "_defrag"));
        EXPECT_FALSE(std::filesystem::exists(base + "_temp"));
        if (c.expect == 'N') {
            EXPECT_TRUE(captured_.has(LOG_LEVEL_ERROR, "BLOB sub-tree 0x0000002A directory " + directory_ +
                                                           " is missing. Recreating..."));
        }
        close();
        // Drops this case's messages so that a later check cannot be satisfied by an earlier case.
        captured_.clear();
    }
}

// Copies 60 BLOBs with three threads while another thread updates and deletes them, then switches
// to the copy. Each change has to reach the copy too, whether its BLOB had been copied already or
// not.
TEST_F(BlobSubTreeTest, DefragmentationWhileBlobsChange) {
    tl_thread_initialise();
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT, 3);
    create_files();
    open();
    constexpr int kBlobs = 60;
    for (int i = 0; i < kBlobs; ++i)
        store_blob(static_cast<uint8_t>(i), 10, 10);
    // Started before the changer thread exists, so all its changes fall after the start and have
    // to be carried over.
    ASSERT_TRUE(ok(sq_blob_bplus_tree_defrag_start(tree_, log_)));
    // Meanwhile another thread raises the reference counts of even BLOBs and deletes
    // every fifth, each under its tag lock as the BLOB layer does.
    std::thread changer([&] {
        // The checks in this thread are EXPECT, not ASSERT: an ASSERT returns from the lambda at
        // once and would leave the tag lock and the record reference held.
        for (int i = 0; i < kBlobs; ++i) {
            std::vector<uint8_t> tag(tag_width(), static_cast<uint8_t>(i));
            block_t key{tag.data(), tag.size()};
            // The order matters: reference the record, lock it, change the BLOB, unlock in the
            // same mode, and release the reference last, since the lock belongs to the record.
            sq_blob_record_t *record = sq_blob_space_reference(space_, tag.data());
            const bool remove = i % 5 == 0;
            sq_blob_space_lock(space_, record, tag.data(), remove ? SQ_BLOB_LOCK_DELETE : SQ_BLOB_LOCK_WRITE);
            sq_blob_bplus_tree_iterator_t *it = nullptr;
            sq_blob_store_t *store = nullptr;
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key,
                                                              log_, &it)));
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
            sq_blob_bplus_tree_iterator_destroy(it);
            if (remove) {
                bool deleted = false;
                EXPECT_TRUE(ok(sq_blob_store_delete(store, log_, &deleted)));
            } else {
                // Odd BLOBs are updated with an unchanged header, so they go through the same path
                // and must keep a count of 1; even ones go to 7.
                sq_blob_header_t *header = sq_blob_store_copy_header(store);
                if (i % 2 == 0)
                    sq_blob_header_set_reference_counts(header, 7, 7);
                EXPECT_TRUE(ok(sq_blob_store_update_header(store, header, false, log_)));
                sq_blob_header_destroy(header);
                sq_blob_store_close(store);
            }
            sq_blob_space_unlock(space_, record, tag.data(), remove ? SQ_BLOB_LOCK_DELETE : SQ_BLOB_LOCK_WRITE);
            sq_blob_space_release(space_, record, tag.data());
        }
    });
    errstack_t *error = sq_blob_bplus_tree_defrag_run(tree_, log_);
    // The changer has to be done before the finish call switches directories; it works on the same
    // tree_ and would otherwise run into the switch.
    changer.join();
    ASSERT_TRUE(ok(sq_blob_bplus_tree_defrag_finish(tree_, error, log_)));
    EXPECT_FALSE(std::filesystem::exists(path("blobs/0000002A_defrag")));
    EXPECT_FALSE(std::filesystem::exists(path("blobs/0000002A_temp")));

    // The switched sub-tree holds exactly the BLOBs that remain, in their last state.
    close();
    // Reopening reads the directory that the switch put in place, so the checks below see what is
    // on disk and not the state held in memory.
    open();
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
    std::vector<int> found;
    while (!sq_blob_bplus_tree_iterator_at_end(it)) {
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
        const int i = sq_blob_header_get_tag(store->header)[0];
        found.push_back(i);
        // The count is checked in the heap's header as well as in the store's, so a change that
        // reached just one of the two in the copied sub-tree is noticed.
        sq_blob_header_t *data = data_copy_of(tree_, store, log_);
        EXPECT_EQ(sq_blob_header_get_blob_references(data), i % 2 == 0 ? 7u : 1u) << i;
        EXPECT_EQ(sq_blob_header_get_blob_references(store->header), i % 2 == 0 ? 7u : 1u) << i;
        sq_blob_header_destroy(data);
        sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
        uint64_t first = 0;
        ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 9, &first, log_, list)));
        EXPECT_EQ(sq_blob_chunklet_list_get_count(list), 10u);
        sq_blob_chunklet_list_destroy(list);
        sq_blob_store_close(store);
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
    }
    sq_blob_bplus_tree_iterator_destroy(it);
    // Seeds divisible by 5 were deleted, 12 of 60, so 48 remain in rising order. A missing number
    // means a BLOB lost in the copy, an extra one a delete that was undone by it.
    std::vector<int> expected;
    for (int i = 0; i < kBlobs; ++i)
        if (i % 5 != 0)
            expected.push_back(i);
    EXPECT_EQ(found, expected);
}

// A sub-tree that was created but not opened refuses work with 17, the same code as a corrupt one,
// but the message differs and the corruption handler is not called: being closed is not damage.
TEST_F(BlobSubTreeTest, ClosedSubTreeRefusesDataOperations) {
    ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                             statistics_, space_, 0, on_corruption, this)));
    sq_blob_header_t *header = header_for(1);
    sq_blob_store_t *store = nullptr;
    errstack_t *error = sq_blob_bplus_tree_store(tree_, header, nullptr, log_, &store);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("BLOB sub-tree 0x0000002A files not open."),
              std::string::npos);
    es_destroy(error);
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    error = sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17);
    es_destroy(error);
    EXPECT_EQ(handler_calls_, 0);
    sq_blob_header_destroy(header);
}

// The index itself is intact here; the copy under the rebuild name alone is enough to put the
// sub-tree out of service, since it shows that a repair did not finish.
TEST_F(BlobSubTreeTest, LeftoverRebuildIndexIsRepaired) {
    create_files();
    open();
    for (uint8_t seed = 1; seed <= 4; ++seed)
        store_blob(seed, 10, 10);
    close();
    // An interrupted repair leaves the index being rebuilt behind.
    for (const auto &entry : std::filesystem::directory_iterator(directory_)) {
        // "blob_index" has 10 characters, so substr(10) keeps whatever follows it: an empty rest
        // gives "blob_index_rec", and a suffix is carried over behind "_rec".
        const std::string name = entry.path().filename().string();
        if (name.rfind("blob_index", 0) == 0)
            std::filesystem::copy(entry.path(), directory_ + "blob_index_rec" + name.substr(10),
                                  std::filesystem::copy_options::recursive);
    }
    open_unavailable();
    EXPECT_EQ(handler_calls_, 1);
    repair();
    int blobs = 0;
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
    while (!sq_blob_bplus_tree_iterator_at_end(it)) {
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
        sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
        uint64_t first = 0;
        // Entry 9 is the last of 10, so the read proves that the chunklet list came through repair
        // in full and not just the header.
        ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 9, &first, log_, list)));
        EXPECT_EQ(sq_blob_chunklet_list_get_count(list), 10u);
        sq_blob_chunklet_list_destroy(list);
        sq_blob_store_close(store);
        ++blobs;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
    }
    sq_blob_bplus_tree_iterator_destroy(it);
    EXPECT_EQ(blobs, 4);
    EXPECT_EQ(handler_calls_, 1);
}

// Copies the pieces of an open store into a quarantine event and counts the files that result.
TEST_F(BlobSubTreeTest, QuarantineAttachesTheBlobsBlocks) {
    create_files();
    open();
    store_blob(5, 10, 10);
    std::vector<uint8_t> tag(tag_width(), 5);
    block_t key{tag.data(), tag.size()};
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    sq_blob_store_t *store = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
    sq_blob_bplus_tree_iterator_destroy(it);
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 22, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "BLOB test", &event)));
    ASSERT_TRUE(ok(sq_blob_store_quarantine(event, store, log_)));
    // The event is ended before the quarantine that it belongs to, and both before the files are
    // counted, so the count does not depend on anything still being written.
    tl_quarantine_event_destroy(event, log_, nullptr);
    tl_quarantine_destroy(quarantine);
    EXPECT_EQ(captured_.count(LOG_LEVEL_ERROR, "BLOB store failed to attach"), 0u);
    // The two header copies and at least the index node and the data blocks.
    size_t files = 0;
    // Directories are passed over; the sum counts regular files at any depth.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path("quarantine")))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_GE(files, 4u);
    sq_blob_store_close(store);
}

// Pins the translation from the module's own codes to the engine's. Several codes share one engine
// code, so the failure message names the module code. No row yields 17, the code that other tests
// get from a sub-tree that is closed or corrupt.
TEST(BlobSubTreeCodesTest, ModuleCodesMapToEngineCodes) {
    struct Row {
        std::vector<int32_t> codes;
        int32_t engine;
    };
    const Row rows[] = {
        {{201, 202, 221, 222, 301, 302, 321, 322, 331, 332, 333}, 10007},
        {{203, 211, 303, 311, 312, 341, 351, 371, 391}, 6},
        {{212}, 10004},
        {{213}, 10005},
        {{214, 399, 12345}, 10000},
        {{223}, 10014},
        {{224}, 10009},
        {{231}, 5},
        {{232}, 9},
        {{241, 361}, 1},
        {{251}, 10017},
    };
    for (const Row &row : rows)
        for (int32_t code : row.codes)
            EXPECT_EQ(sq_blob_bplus_tree_map_code(code), row.engine) << code;
}

// A sub-tree written when index user data held the 41-byte short header: opening it
// widens the index's user data once, and the BLOBs keep their version-1 headers.
TEST_F(BlobSubTreeTest, NarrowIndexUserDataIsUpgradedAtOpen) {
    constexpr uint32_t kLegacyShortSize = 41;
    ASSERT_TRUE(std::filesystem::create_directories(directory_));
    uint64_t size = 0;
    // Builds the files through the strand layer, because creating them as a sub-tree would not
    // allow the user data size to be chosen. The tag width matches the fixture's, so the sub-tree
    // can open the result.
    ASSERT_TRUE(ok(tl_strand_system_create(directory_.c_str(), nullptr, nullptr, SQ_BLOB_BPLUS_TREE_STRANDS,
                                           static_cast<uint32_t>(tag_width()), kLegacyShortSize, 4096, 256, 64, 0,
                                           nullptr, nullptr, log_, &size)));
    tl_strand_system_t *strands = nullptr;
    ASSERT_TRUE(ok(tl_strand_system_open(&strands, directory_.c_str(), nullptr, SQ_BLOB_BPLUS_TREE_STRANDS, 0,
                                         "legacy", 16, 16, 256, 64, 0, nullptr, nullptr, log_)));
    for (uint8_t seed = 1; seed <= 3; ++seed) {
        // A version-1 short header: 8 zero bytes, length, chunklets, references, flags.
        std::vector<uint8_t> legacy(kLegacyShortSize, 0);
        // The length takes bytes 8 to 15, the chunklet count 16 to 23 and the references 24 to 27.
        // The count stays 0, so no chunklet list has to follow the header. Length and references
        // depend on the seed, 2000 and 2 for seed 2, so mixed-up BLOBs would show.
        en_put_be(legacy.data() + 8, 1000u * seed, 8);
        en_put_be(legacy.data() + 24, seed, 4);
        std::vector<uint8_t> tag(tag_width(), seed);
        block_t short_block{legacy.data(), legacy.size()};
        block_t key{tag.data(), tag.size()};
        sq_blob_header_t *header = nullptr;
        ASSERT_TRUE(ok(sq_blob_header_parse(tag.size(), &short_block, &key, 0, nullptr, &header)));
        block_t tagged{}, short_form{};
        sq_blob_header_serialise_tagged(header, true, &tagged, &short_form);
        // The header was parsed from the old form and has to serialise back to 41 bytes; a longer
        // form would not fit the narrow user data that this test needs.
        ASSERT_EQ(short_form.length, kLegacyShortSize);
        array_t *blocks = array_create(sizeof(block_t));
        array_append(blocks, &tagged);
        tl_strand_t *strand = nullptr;
        ASSERT_TRUE(ok(tl_strand_create_flushed(strands, &key, &short_block, blocks, log_, &strand)));
        tl_strand_close(strand);
        array_destroy(blocks);
        block_free_data(&tagged);
        block_free_data(&short_form);
        sq_blob_header_destroy(header);
    }
    // The strand system is closed before the sub-tree opens the same files below.
    ASSERT_TRUE(ok(tl_strand_system_close(strands, log_, &size)));

    // The first pass upgrades the index, the second opens the upgraded files. The log is not
    // cleared in between, so a count of 1 in both passes means that the second open did not
    // upgrade again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        open();
        EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Upgrading BLOB sub-tree 0x0000002A index"), 1u);
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        ASSERT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
        uint8_t seed = 0;
        while (!sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_header_t *found = nullptr;
            ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_read_header(it, log_, &found)));
            // Present in the second pass alone, as it is stored at the end of the first. It has
            // the current header version 3 next to the untouched version 1 ones, and is skipped so
            // that seed counts the old BLOBs.
            if (sq_blob_header_get_tag(found)[0] == 9) {  // stored after the upgrade
                EXPECT_EQ(sq_blob_header_get_version(found), 3u);
                sq_blob_header_destroy(found);
                ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
                continue;
            }
            ++seed;
            EXPECT_EQ(sq_blob_header_get_tag(found)[0], seed);
            EXPECT_EQ(sq_blob_header_get_version(found), 1u);
            EXPECT_EQ(sq_blob_header_get_length(found), 1000u * seed);
            EXPECT_EQ(sq_blob_header_get_blob_references(found), seed);
            sq_blob_header_destroy(found);
            ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
        }
        sq_blob_bplus_tree_iterator_destroy(it);
        // Three old BLOBs in each pass: the upgrade neither lost nor repeated one.
        EXPECT_EQ(seed, 3);
        // A new BLOB fits the widened user data.
        if (pass == 0)
            store_blob(9, 5, 5);
        close();
    }
}

namespace {

// A delete after the defragmentation copied the BLOB also deletes the copy. Reads fail
// from the k-th on during the delete (the range covers the reads of deleting the copy):
// whenever the BLOB is gone from the sub-tree but its copy could not be deleted, the
// delete reports it not deleted and the switch to the copy is refused, so the BLOB
// never comes back.
TEST_F(BlobSubTreeTest, DeleteWhoseCopyRemainsIsNotReportedDone) {
    tl_thread_initialise();
    int copy_remained = 0;
    // Each value of k moves the first failing read one step further into the delete, so the
    // failure strikes at different stages. Each round starts from new files, because the previous
    // one may have left the sub-tree corrupt.
    for (uint32_t k = 5; k < 9; ++k) {
        SCOPED_TRACE(k);
        create_files();
        open();
        for (uint8_t seed = 1; seed <= 3; ++seed)
            store_blob(seed, 10, 10);
        ASSERT_TRUE(ok(sq_blob_bplus_tree_defrag_start(tree_, log_)));
        // Run without the finish call: the copy now holds all three BLOBs, but the sub-tree still
        // works from the original directory, which is the moment when a delete has two places to
        // clear.
        ASSERT_TRUE(ok(sq_blob_bplus_tree_defrag_run(tree_, log_)));

        std::vector<uint8_t> tag(tag_width(), 2);
        block_t key{tag.data(), tag.size()};
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
        sq_blob_bplus_tree_iterator_destroy(it);
        // Armed after the iterator and the store are open, so k counts reads of the delete alone,
        // and disarmed right after it so that the finish call meets no injected failure.
        plat_file_test_fail(PLAT_FILE_OP_READ, EIO, k, 100, 0);
        bool deleted = false;
        errstack_t *error = sq_blob_store_delete(store, log_, &deleted);
        plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
        // Taken before the finish call, so it describes what the delete did and not what finishing
        // may add.
        const bool corrupt = sq_blob_bplus_tree_is_corrupt(tree_);
        errstack_t *finished = sq_blob_bplus_tree_defrag_finish(tree_, nullptr, log_);
        // No error, not corrupt, yet not deleted: the original is gone and the copy remains.
        // Finishing must then return an error, since switching would bring the BLOB back.
        if (!deleted && error == nullptr && !corrupt) {
            ++copy_remained;
            ASSERT_NE(finished, nullptr);  // never switched to the copy that still holds it
        }
        // Covers both a complete delete and one whose copy remained: in either case the BLOB has
        // left the sub-tree, and the reopened one must not show it.
        const bool gone = error == nullptr && !corrupt;
        sq_blob_bplus_tree_drop_error(error);
        sq_blob_bplus_tree_drop_error(finished);
        EXPECT_FALSE(std::filesystem::exists(path("blobs/0000002A_defrag")));
        close();
        if (gone) {
            // Whichever directory is in service now, the deleted BLOB does not come back.
            open();
            ASSERT_TRUE(
                ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
            EXPECT_TRUE(sq_blob_bplus_tree_iterator_at_end(it));
            sq_blob_bplus_tree_iterator_destroy(it);
            close();
        }
        std::filesystem::remove_all(path("blobs"));
    }
    // Guards the test itself: if no k hit the case in question, the assertion inside the loop
    // would not have run and the test would pass without checking anything.
    EXPECT_GT(copy_remained, 0);
}

}  // namespace

}  // namespace sq_blob_bplus_tree_test

namespace sq_blob_bplus_tree_test {

namespace {

// The BLOB references the index holds for `header`'s tag, read through an iterator.
errstack_t *indexed_references(sq_blob_bplus_tree_t *tree, const sq_blob_header_t *header, log_t *log,
                               uint32_t *references) {
    // The key borrows the header's tag, so the header has to outlive the lookup; its own counts
    // are not looked at. A missing BLOB gives error 5, and the references are written on success
    // alone. The iterator is destroyed on both outcomes.
    block_t key{header->tag, header->tag_width};
    sq_blob_bplus_tree_iterator_t *walk = nullptr;
    errstack_t *error = sq_blob_bplus_tree_iterator_create(tree, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log, &walk);
    if (error != nullptr)
        return error;
    sq_blob_header_t *read = nullptr;
    if (sq_blob_bplus_tree_iterator_at_end(walk))
        error = es_create(5, "No BLOB with the tag.");
    else
        error = sq_blob_bplus_tree_iterator_read_header(walk, log, &read);
    if (error == nullptr) {
        *references = sq_blob_header_get_blob_references(read);
        sq_blob_header_destroy(read);
    }
    sq_blob_bplus_tree_iterator_destroy(walk);
    return error;
}

}  // namespace

// A BLOB's own flush makes its changes durable and does not wait for (or flush) the
// changes other BLOBs made since, which their own flushes carry.
TEST_F(BlobSubTreeTest, AStoreFlushesItsOwnChangesOnly) {
    // The two tickets tell how far flushing has come: the flush group's ticket moves on with each
    // change, and durable_ticket is the last one known to be on disk. Equal values mean that
    // nothing is waiting.
    create_files();
    open();
    sq_blob_header_t *first_header = header_for(0x51);
    sq_blob_header_t *second_header = header_for(0x52);
    sq_blob_store_t *first = nullptr;
    sq_blob_store_t *second = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, first_header, nullptr, log_, &first)));
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, second_header, nullptr, log_, &second)));
    // Both new BLOBs are durable once stored: nothing is owed for them.
    const uint64_t durable = tree_->durable_ticket;
    EXPECT_EQ(durable, tree_->flush_group->ticket());
    sq_blob_header_set_reference_counts(second_header, 7, 1);
    // The true argument defers the flush, so the change takes a new ticket while durable_ticket
    // stays behind.
    ASSERT_TRUE(ok(sq_blob_store_update_header(second, second_header, true, log_)));
    EXPECT_GT(tree_->flush_group->ticket(), durable);
    // The first store's own changes are already durable, so its flush returns without moving
    // durable_ticket; the second store's flush then has to catch up with the latest ticket.
    ASSERT_TRUE(ok(sq_blob_store_flush(first, log_)));
    EXPECT_EQ(tree_->durable_ticket, durable);  // no flush for the other BLOB's change
    ASSERT_TRUE(ok(sq_blob_store_flush(second, log_)));
    EXPECT_EQ(tree_->durable_ticket, tree_->flush_group->ticket());
    sq_blob_store_close(first);
    sq_blob_store_close(second);
    // The deferred change is on disk: a reopened sub-tree reads it from the index.
    close();
    open();
    uint32_t references = 0;
    // The header serves as the source of the tag; the 7 has to come from the index on disk.
    ASSERT_TRUE(ok(indexed_references(tree_, second_header, log_, &references)));
    EXPECT_EQ(references, 7u);
    sq_blob_header_destroy(first_header);
    sq_blob_header_destroy(second_header);
}

// A header update flushed at once under the sub-tree's lock counts as the shared
// flush of every change made so far: a store's flush after it has nothing to do.
TEST_F(BlobSubTreeTest, AnUpdateFlushedAtOnceCoversTheSharedFlush) {
    create_files();
    open();
    sq_blob_header_t *first_header = header_for(0x53);
    sq_blob_header_t *second_header = header_for(0x54);
    sq_blob_store_t *first = nullptr;
    sq_blob_store_t *second = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, first_header, nullptr, log_, &first)));
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, second_header, nullptr, log_, &second)));
    sq_blob_header_set_reference_counts(first_header, 3, 1);
    // The first update defers its flush and the second, with false, flushes at once. That one
    // flush has to cover both, so the tickets are equal below although no store was flushed by
    // hand.
    ASSERT_TRUE(ok(sq_blob_store_update_header(first, first_header, true, log_)));
    sq_blob_header_set_reference_counts(second_header, 4, 1);
    ASSERT_TRUE(ok(sq_blob_store_update_header(second, second_header, false, log_)));
    EXPECT_EQ(tree_->durable_ticket, tree_->flush_group->ticket());
    sq_blob_store_close(first);
    sq_blob_store_close(second);
    close();
    open();
    // Expects 3 for the first BLOB and 4 for the second. The 3 matters most, since it was deferred
    // and reached the disk through the other BLOB's flush.
    for (sq_blob_header_t *header : {first_header, second_header}) {
        uint32_t references = 0;
        ASSERT_TRUE(ok(indexed_references(tree_, header, log_, &references)));
        EXPECT_EQ(references, sq_blob_header_get_blob_references(header));
    }
    sq_blob_header_destroy(first_header);
    sq_blob_header_destroy(second_header);
}

}  // namespace sq_blob_bplus_tree_test
