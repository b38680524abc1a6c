/*
 * Checks the strand store, in which a key leads through a B+ tree index to a chain of data
 * segments in a heap file. The index element holds the key, the user data and the address of the
 * first segment. Tests usually create a system, make strands, close them and open them again by
 * key, so that a read has to walk the stored chain instead of relying on what the first handle had
 * learned. Some go beneath the strand calls, into the index, the heap file's bytes or the sync
 * operation, to set up damage and failures. Strand handles have to be closed or deleted before
 * their system is closed.
 */
#include "storage/tl_strand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "storage/bplustree.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_disk_heap_stats.h"
#include "lib_tellumar_c/storage/tl_strand_test_support.h"
#include "support/assert_capture.h"
#include "support/file_bytes.h"
#include "support/file_faults.h"
#include "text/rope.h"

namespace tl_strand_test {

namespace {

using namespace strand_test;
using tl_test::expect_error;
using tl_test::ok;

// The tests write the offsets of these segments as literals: starts at 0, 100 and 150, end at 175.
// Changing a length in parts_ means changing those numbers too.
class StrandSystemTest : public StrandTest {
protected:
    // The three segments of the usual strand: 100, 50 and 25 bytes.
    std::vector<Bytes> parts_{pattern(100, 1), pattern(50, 2), pattern(25, 3)};

    // Flushes the system, then overwrites four bytes of the heap file at `at`.
    void spoil_heap_at(uint64_t at) {
        // Without the flush the strand's bytes might not be in the file yet, and a later write of
        // held pages could cover the junk again.
        uint64_t ignored = 0;
        ASSERT_TRUE(ok(tl_strand_system_flush(system_, true, log_, &ignored)));
        // Opened for reading and writing together, because a plain output stream would truncate
        // the heap file before the four bytes are written.
        std::fstream file(path("strands_data.dat"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        const char junk[4] = {'\x13', '\x37', '\x13', '\x37'};
        // The stream closes when it goes out of scope, so the junk has reached the file by the
        // time the caller opens a strand.
        file.write(junk, sizeof junk);
    }
};

// Covers the calls that need just a directory and a name, not an open system, before and after the
// files exist.
TEST_F(StrandSystemTest, FilesByName) {
    EXPECT_TRUE(tl_strand_system_absent(dir_.c_str(), kName));
    // Starts as the opposite of the expected answer, so a call that forgot to set it would fail
    // the check.
    bool exists = true;
    ASSERT_TRUE(ok(tl_strand_system_data_exists(dir_.c_str(), kName, nullptr, log_, &exists)));
    EXPECT_FALSE(exists);
    create_system();
    EXPECT_FALSE(tl_strand_system_absent(dir_.c_str(), kName));
    EXPECT_TRUE(std::filesystem::exists(path("strands_data.dat")));
    EXPECT_TRUE(std::filesystem::exists(path("strands_index.dat")));
    ASSERT_TRUE(ok(tl_strand_system_data_exists(dir_.c_str(), kName, nullptr, log_, &exists)));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(ok(tl_strand_system_index_exists(dir_.c_str(), kName, nullptr, log_, &exists)));
    EXPECT_TRUE(exists);
    uint64_t size = 0;
    // The size by name is the sum of three files: heap, index and the index's journal.
    ASSERT_TRUE(ok(tl_strand_system_get_size_by_name(dir_.c_str(), kName, &size, nullptr, log_)));
    EXPECT_EQ(size, std::filesystem::file_size(path("strands_data.dat")) +
                        std::filesystem::file_size(path("strands_index.dat")) +
                        std::filesystem::file_size(path("strands_index_journal.dat")));

    // A second creation over the same files fails and leaves them alone.
    uint64_t ignored = 0;
    errstack_t *again = tl_strand_system_create(dir_.c_str(), nullptr, nullptr, kName, kKeyWidth, kUserWidth,
                                                kNodeSize, kHeapBlock, kHeapGrowth, 0, nullptr, nullptr, log_, &ignored);
    EXPECT_NE(again, nullptr);
    // Errors come back as a stack owned by the caller, with null for success, so an expected
    // failure has to be destroyed as well.
    es_destroy(again);
    EXPECT_TRUE(std::filesystem::exists(path("strands_data.dat")));

    // Data present: nothing to recreate.
    bool created = true;
    ASSERT_TRUE(ok(tl_strand_system_recreate_data(dir_.c_str(), kName, kHeapBlock, kHeapGrowth, 0, nullptr, log_,
                                                  &created)));
    EXPECT_FALSE(created);
    // Data missing: the index goes too and an empty heap file comes back.
    std::filesystem::remove(path("strands_data.dat"));
    // The index left behind holds addresses into the heap file just removed. Kept beside an empty
    // heap, its elements would name segments that no longer exist, so it has to go too.
    ASSERT_TRUE(ok(tl_strand_system_recreate_data(dir_.c_str(), kName, kHeapBlock, kHeapGrowth, 0, nullptr, log_,
                                                  &created)));
    EXPECT_TRUE(created);
    EXPECT_TRUE(std::filesystem::exists(path("strands_data.dat")));
    EXPECT_FALSE(std::filesystem::exists(path("strands_index.dat")));
    EXPECT_TRUE(captured_.contains(path("strands_data.dat") + " was missing, recreated."));
}

// Follows what a handle knows about its chain: everything right after creation, nothing after
// opening, then as much as the reads have passed.
TEST_F(StrandSystemTest, CreatedStrandMapsItsSegments) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    ASSERT_NE(strand, nullptr);
    auto map = map_of(strand);
    // A map has one entry more than there are segments: the last gives the total length with
    // address 0. Here the offsets are 0, 100, 100 + 50 = 150 and 150 + 25 = 175. The assertion
    // also guards the indexing below.
    ASSERT_EQ(map.size(), 4u);
    const uint64_t a1 = map[0].second, a2 = map[1].second, a3 = map[2].second;
    EXPECT_EQ(map, (std::vector<std::pair<uint64_t, uint64_t>>{{0, a1}, {100, a2}, {150, a3}, {175, 0}}));
    EXPECT_TRUE(a1 != 0 && a2 != 0 && a3 != 0 && a1 != a2 && a2 != a3);
    EXPECT_EQ(tl_strand_get_first_address(strand), a1);
    EXPECT_EQ(tl_strand_get_serial(strand), 1u);
    EXPECT_EQ(bytes_of(tl_strand_get_key(strand)), make_key(1));
    EXPECT_EQ(bytes_of(tl_strand_get_user_data(strand)), make_user(7));

    // The offset goes in and comes out. Byte 120 lies in the segment covering 100 to 149, so the
    // call sets the offset back to 100 and hands out all 50 bytes, not the part from 120 on.
    uint64_t offset = 120;
    block_t data{};
    ASSERT_TRUE(ok(tl_strand_read_at(strand, log_, &offset, &data, nullptr)));
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(bytes_of(&data), parts_[1]);
    // The block handed out by a read belongs to the caller, who frees it before using the variable
    // again.
    block_free_data(&data);
    tl_strand_close(strand);

    // Opened afresh: nothing known yet, then everything after a whole read.
    ASSERT_TRUE(ok(open(1, &strand)));
    // Both variables start with wrong values, so the 0 and the false below must have been written
    // by the call.
    uint64_t length = 99;
    bool whole = true;
    EXPECT_FALSE(tl_strand_get_length(strand, &length, &whole));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(whole);
    // Reading the middle segment of a fresh strand walks the chain up to it.
    offset = 120;
    ASSERT_TRUE(ok(tl_strand_read_at(strand, log_, &offset, &data, nullptr)));
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(bytes_of(&data), parts_[1]);
    block_free_data(&data);
    EXPECT_FALSE(tl_strand_get_length(strand, &length, &whole));
    // Two segments are known by now, 100 + 50 = 150 bytes. The third has not been visited, so the
    // length is a lower bound and the call returns false.
    EXPECT_EQ(length, 150u);
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts_));
    EXPECT_TRUE(tl_strand_get_length(strand, &length, &whole));
    EXPECT_EQ(length, 175u);
    EXPECT_EQ(map_of(strand), map);

    // Past the end.
    offset = 175;
    // The last byte is at 174, so 175 is already past the end. A failed read leaves the block
    // without an address, and there is nothing to free.
    expect_error(tl_strand_read_at(strand, log_, &offset, &data, nullptr), TL_STRAND_ERROR_HEAP,
                 {"Attempt to read past end of strand."});
    EXPECT_EQ(data.address, nullptr);
    tl_strand_close(strand);
    expect_error(open(2, &strand), TL_STRAND_ERROR_NOT_FOUND, {"Strand system does not contain key."});
    // A failed open sets the handle to null, even though the variable still held the strand closed
    // just before.
    EXPECT_EQ(strand, nullptr);
}

// A strand's data lists are stored into one allocation: reading a short strand afresh
// costs one read of the heap file, however many segments it has.
TEST_F(StrandSystemTest, AShortStrandIsReadWithOneFileRead) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    ASSERT_NE(strand, nullptr);
    tl_strand_close(strand);
    ASSERT_TRUE(ok(open(1, &strand)));
    // Sampled after the open, so whatever opening costs is left out and the difference covers the
    // segment reads alone.
    const int64_t before = tl_disk_heap_stats_get(system_->heap->statistics, TL_DHS_READS);
    uint64_t offset = 0;
    for (size_t i = 0; i < parts_.size(); ++i) {
        uint64_t at = offset;
        block_t data{};
        ASSERT_TRUE(ok(tl_strand_read_at(strand, log_, &at, &data, nullptr)));
        EXPECT_EQ(at, offset);
        EXPECT_EQ(bytes_of(&data), parts_[i]) << i;
        // The next segment begins where this one ends, giving reads at 0, 100 and 150.
        offset += data.length;
        block_free_data(&data);
    }
    EXPECT_EQ(tl_disk_heap_stats_get(system_->heap->statistics, TL_DHS_READS) - before, 1);
    tl_strand_close(strand);
}

// A write has to fit the existing segments. At the start of a segment it must have exactly that
// segment's length, and at the end of the strand it adds a new segment.
TEST_F(StrandSystemTest, WritesOverwriteInPlaceOrAppend) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    const auto before = map_of(strand);
    Bytes forty = pattern(40, 9), fifty = pattern(50, 10), tail = pattern(30, 11), twenty = pattern(20, 12);
    block_t b40 = view(forty), b50 = view(fifty), bt = view(tail), b20 = view(twenty);
    // A segment does start at 100, but it holds 50 bytes, so 40 are refused. The next write has
    // the other fault: 120 is inside that segment, not at its start.
    expect_error(tl_strand_write_at(strand, log_, 100, &b40), TL_STRAND_ERROR_INCONSISTENT,
                 {"Attempt to write strand data with different alignment."});
    expect_error(tl_strand_write_at(strand, log_, 120, &b40), TL_STRAND_ERROR_INCONSISTENT,
                 {"Attempt to write strand data unaligned."});
    ASSERT_TRUE(ok(tl_strand_write_at(strand, log_, 100, &b50)));
    EXPECT_EQ(map_of(strand), before);  // in place: no address moved
    // 175 is the end of the strand, so this appends. The new segment starts at 175 and the end
    // moves to 175 + 30 = 205.
    ASSERT_TRUE(ok(tl_strand_write_at(strand, log_, 175, &bt)));
    auto after = map_of(strand);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3].first, 175u);
    EXPECT_NE(after[3].second, 0u);
    EXPECT_EQ(after[4], (std::pair<uint64_t, uint64_t>{205, 0}));
    tl_strand_close(strand);

    // A fresh strand learns the chain as it writes: in place at 150, append at 205.
    ASSERT_TRUE(ok(open(1, &strand)));
    // Has to be 25 bytes long, the length of the segment at 150, or the in-place write would be
    // refused.
    Bytes last = pattern(25, 13);
    block_t bl = view(last);
    ASSERT_TRUE(ok(tl_strand_write_at(strand, log_, 150, &bl)));
    ASSERT_TRUE(ok(tl_strand_write_at(strand, log_, 205, &b20)));
    // After the append at 205 the strand ends at 225. Offset 300 would leave a gap, which is an
    // error and not filled in.
    expect_error(tl_strand_write_at(strand, log_, 300, &b20), TL_STRAND_ERROR_HEAP,
                 {"Attempt to read past end of strand."});
    tl_strand_close(strand);

    ASSERT_TRUE(ok(open(1, &strand)));
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat({parts_[0], fifty, last, tail, twenty}));
    tl_strand_close(strand);
}

// Compares the two ways to change the head of a strand. An update keeps the key and the sizes,
// while replacing the first segment can also give the strand a new key and a first segment of
// another length.
TEST_F(StrandSystemTest, UpdateAndReplaceFirst) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    Bytes ud = make_user(99);
    block_t u = view(ud);
    // A null argument leaves that part as it was: this call changes the user data alone, and the
    // later one with a null in its place changes the first segment alone.
    ASSERT_TRUE(ok(tl_strand_update(strand, &u, nullptr, false, log_)));
    EXPECT_EQ(bytes_of(tl_strand_get_user_data(strand)), ud);
    Bytes first = pattern(100, 20), wrong = pattern(90, 21);
    block_t f = view(first), w = view(wrong);
    // The first segment has 100 bytes, so an update with 90 is refused. The refusal changes
    // nothing that would stop the correct update after it.
    expect_error(tl_strand_update(strand, nullptr, &w, false, log_), TL_STRAND_ERROR_INCONSISTENT,
                 {"Attempt to update user data with incorrect size."});
    ASSERT_TRUE(ok(tl_strand_update(strand, nullptr, &f, false, log_)));
    tl_strand_close(strand);

    ASSERT_TRUE(ok(open(1, &strand)));
    EXPECT_EQ(bytes_of(tl_strand_get_user_data(strand)), ud);
    // With false as the last argument the new first segment must match the old length, and 90
    // against 100 fails. The call with true further down accepts the same 90 bytes.
    expect_error(tl_strand_replace_first(strand, tl_strand_get_key(strand), &u, &w, log_, false),
                 TL_STRAND_ERROR_SIZE, {"Old first data is a different size."});
    // Another key, another size: the rest of the chain stays, offsets shift by -10.
    Bytes key2 = make_key(2);
    Bytes ud2 = make_user(2);
    block_t k2 = view(key2), u2 = view(ud2);
    // Noted before the replacement, to show that the second segment stays at its address while its
    // offset goes from 100 to 90.
    const uint64_t second = map_of(strand)[1].second;
    ASSERT_TRUE(ok(tl_strand_replace_first(strand, &k2, &u2, &w, log_, true)));
    auto map = map_of(strand);
    EXPECT_EQ(map[1], (std::pair<uint64_t, uint64_t>{90, second}));
    EXPECT_EQ(bytes_of(tl_strand_get_key(strand)), key2);
    EXPECT_EQ(tl_strand_get_serial(strand), 1u);
    tl_strand_close(strand);

    // The old key must be gone and the count still 1: the index element was replaced, not joined
    // by a second one leading to the same chain.
    expect_error(open(1, &strand), TL_STRAND_ERROR_NOT_FOUND, {"Strand system does not contain key."});
    ASSERT_TRUE(ok(open(2, &strand)));
    EXPECT_EQ(bytes_of(tl_strand_get_user_data(strand)), ud2);
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat({wrong, parts_[1], parts_[2]}));
    tl_strand_close(strand);
    uint64_t count = 0;
    ASSERT_TRUE(ok(tl_strand_system_count(system_, log_, &count)));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(tl_strand_system_get_strand_count_hint(system_), 1u);
}

// Deletes one of two strands while the other is still open, to show that only the deleted chain
// and its index element go.
TEST_F(StrandSystemTest, DeleteRemovesElementAndChain) {
    create_and_open();
    tl_strand_t *keep = make(1, {pattern(10, 1)});
    tl_strand_t *strand = make(2, parts_);
    EXPECT_EQ(tl_strand_system_get_strand_count_hint(system_), 2u);
    bool deleted = false;
    // The handle is gone once the flag comes back true, so it must not be closed afterwards. The
    // variable is merely reused by the open below.
    ASSERT_TRUE(ok(tl_strand_delete(strand, log_, &deleted)));
    EXPECT_TRUE(deleted);  // and the strand is freed
    EXPECT_EQ(tl_strand_system_get_strand_count_hint(system_), 1u);
    expect_error(open(2, &strand), TL_STRAND_ERROR_NOT_FOUND, {"Strand system does not contain key."});
    // The other strand is untouched.
    Bytes all;
    ASSERT_TRUE(ok(read_all(keep, &all)));
    EXPECT_EQ(all, pattern(10, 1));
    tl_strand_close(keep);
}

// Makes the index disagree with an open handle, and checks that a delete then refuses to free heap
// data that may belong to another strand.
TEST_F(StrandSystemTest, DeletingAnInconsistentStrandReportsAndFreesIt) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    tl_strand_t *other = make(2, {pattern(10, 5)});
    // The index element of strand 1 now names strand 2's chain.
    Bytes key = make_key(1);
    Bytes ud = make_user(7);
    block_t k = view(key), u = view(ud);
    uint64_t value = 0;
    uint32_t serial = 0;
    ASSERT_TRUE(ok(bplustree_delete(system_->index, &k, 1, log_, &value)));
    ASSERT_TRUE(ok(bplustree_insert(system_->index, &k, &u, tl_strand_get_first_address(other), log_, &serial)));
    // The new element has serial 1, just as the handle does, so the mismatch that the delete finds
    // is the first address.
    ASSERT_EQ(serial, 1u);
    bool deleted = false;
    expect_error(tl_strand_delete(strand, log_, &deleted), TL_STRAND_ERROR_INCONSISTENT, {"Inconsistent strand."});
    // The flag and not the error tells who owns the handle. Here the delete fails yet the handle
    // is freed, so closing it would be a second free. In the stale case further down the flag is
    // false and the caller still closes the strand.
    EXPECT_TRUE(deleted);
    // Nothing of the heap was freed: strand 2 still reads whole.
    Bytes all;
    ASSERT_TRUE(ok(read_all(other, &all)));
    EXPECT_EQ(all, pattern(10, 5));
    tl_strand_close(other);
}

// A reopen starts a new generation of the system. Handles from before it answer with an error
// instead of using addresses they learned earlier, but they still have to be closed.
TEST_F(StrandSystemTest, StrandsOfAnOlderGenerationAreStale) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    EXPECT_FALSE(tl_strand_is_stale(strand));
    ASSERT_TRUE(ok(tl_strand_system_reopen(system_, nullptr, log_)));
    EXPECT_TRUE(tl_strand_is_stale(strand));
    uint64_t offset = 0;
    block_t data{};
    // The reference in the message differs between this read, the whole read, the write and the
    // delete, so the tests pin down which check refused.
    expect_error(tl_strand_read_at(strand, log_, &offset, &data, nullptr), TL_STRAND_ERROR_STALE,
                 {"Strand is stale. Internal reference #75F0A57B."});
    Bytes all;
    expect_error(read_all(strand, &all), TL_STRAND_ERROR_STALE, {"Strand is stale. Internal reference #7792D723."});
    block_t b = view(parts_[0]);
    expect_error(tl_strand_write_at(strand, log_, 0, &b), TL_STRAND_ERROR_STALE,
                 {"Strand is stale. Internal reference #568622BB."});
    // Starts as true so that the false below is known to be set by the call. The strand was not
    // freed and is closed by hand.
    bool deleted = true;
    expect_error(tl_strand_delete(strand, log_, &deleted), TL_STRAND_ERROR_STALE,
                 {"Strand is stale. Internal reference #75078469."});
    EXPECT_FALSE(deleted);
    tl_strand_close(strand);
    // Reopened, the data is all there.
    ASSERT_TRUE(ok(open(1, &strand)));
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts_));
    tl_strand_close(strand);

    // Closing the files: everything reports not open, reopening brings it back.
    ASSERT_TRUE(ok(tl_strand_system_close_files(system_, log_)));
    EXPECT_FALSE(tl_strand_system_is_open(system_));
    expect_error(open(1, &strand), TL_STRAND_ERROR_DATA_NOT_OPEN,
                 {"Strand system data not open. Internal reference #A6AC8B30."});
    ASSERT_TRUE(ok(tl_strand_system_reopen(system_, nullptr, log_)));
    EXPECT_TRUE(tl_strand_system_is_open(system_));
    ASSERT_TRUE(ok(open(1, &strand)));
    tl_strand_close(strand);
}

// Storing data and indexing it are separate steps here: the segments go to the heap and are synced
// first, and a strand is made over their addresses later. In between, the data can also be
// dropped.
TEST_F(StrandSystemTest, DataStoredAheadIsIndexedAsStoredFreedOrStaleAfterAReopen) {
    create_and_open();
    array_t *blocks = blocks_of(parts_);
    const Bytes key = make_key(1), user = make_user(7);
    const block_t k = view(key), u = view(user);
    // The store fills in one address per block and the current generation. No failure count is
    // asked for, so the sync gets the constant in its place.
    auto store_ahead = [&](array_t *addresses, int32_t *generation) {
        EXPECT_TRUE(ok(tl_strand_system_store_data(system_, blocks, log_, addresses, generation, nullptr)));
        EXPECT_TRUE(ok(tl_strand_system_sync_data(system_, log_, TL_DISK_HEAP_ANY_FAILURES)));
    };
    // Stored ahead, synced and indexed: a strand over the very addresses, read back
    // whole after a reopen; no strand is in the index before.
    array_t *addresses = array_create_length(sizeof(uint64_t), array_get_length(blocks));
    // Both later steps, indexing and dropping, take this generation and refuse if the system has
    // been reopened since the store.
    int32_t generation = -1;
    store_ahead(addresses, &generation);
    tl_strand_t *strand = nullptr;
    expect_error(open(1, &strand), TL_STRAND_ERROR_NOT_FOUND, {"Strand system does not contain key."});
    ASSERT_TRUE(ok(tl_strand_create_stored(system_, &k, &u, blocks, addresses, generation, log_, &strand)));
    auto map = map_of(strand);
    ASSERT_EQ(map.size(), 4u);
    // Equal addresses show that the strand took over the stored segments and did not write the
    // data a second time.
    for (uwide i = 0; i < 3; ++i)
        EXPECT_EQ(map[i].second, *static_cast<uint64_t *>(array_get(addresses, i))) << i;
    tl_strand_close(strand);
    ASSERT_TRUE(ok(tl_strand_system_reopen(system_, nullptr, log_)));
    ASSERT_TRUE(ok(open(1, &strand)));
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts_));
    tl_strand_close(strand);
    // Freed again: the heap counts one strand, the one indexed.
    const uint64_t count = tl_strand_system_get_strand_count_hint(system_);
    store_ahead(addresses, &generation);
    EXPECT_EQ(tl_strand_system_get_strand_count_hint(system_), count + 1);
    // Only the address of the first segment is given, not the whole list. The count falling back
    // shows that the stored data no longer counts as a strand.
    ASSERT_TRUE(ok(tl_strand_system_drop_data(system_, *static_cast<uint64_t *>(array_get(addresses, 0)), generation,
                                              log_)));
    EXPECT_EQ(tl_strand_system_get_strand_count_hint(system_), count);
    // Stored before a reopen: stale for both later steps, nothing indexed.
    store_ahead(addresses, &generation);
    ASSERT_TRUE(ok(tl_strand_system_reopen(system_, nullptr, log_)));
    expect_error(tl_strand_create_stored(system_, &k, &u, blocks, addresses, generation, log_, &strand),
                 TL_STRAND_ERROR_STALE, {"Strand is stale. Internal reference #1150DC53."});
    EXPECT_EQ(strand, nullptr);
    expect_error(tl_strand_system_drop_data(system_, *static_cast<uint64_t *>(array_get(addresses, 0)), generation,
                                            log_),
                 TL_STRAND_ERROR_STALE, {"Strand is stale. Internal reference #75078469."});
    uint64_t strands = 0;
    // Uses the count and not the hint, because the hint also rises for data that is stored but not
    // indexed, as seen above.
    ASSERT_TRUE(ok(tl_strand_system_count(system_, log_, &strands)));
    EXPECT_EQ(strands, 1u);
    array_destroy(addresses);
    array_destroy(blocks);
}

// Data stored ahead by one store, another store's data whose sync fails: the first
// store's sync, though the disk works again, fails (the failed sync may have lost its
// pages), and so does every sync until the next store writes again what was written
// since the last good sync; the first store's data is still refused then, as its sync
// is asked about the failure count it saw, and the new store's is on disk.
TEST_F(StrandSystemTest, AFailedHeapSyncFailsTheDataOfEveryStoreWrittenBeforeIt) {
    create_and_open();
    array_t *blocks = blocks_of(parts_);
    // What one store hands back: the segment addresses, in an array that the test destroys at the
    // end, the generation, and the failure count at the time of the store, which its sync has to
    // pass on.
    struct Ahead {
        array_t *addresses = nullptr;
        int32_t generation = 0;
        uint64_t failures = 0;
    };
    auto store_ahead = [&](Ahead *ahead) {
        ahead->addresses = array_create_length(sizeof(uint64_t), array_get_length(blocks));
        EXPECT_TRUE(ok(tl_strand_system_store_data(system_, blocks, log_, ahead->addresses, &ahead->generation,
                                                   &ahead->failures)));
    };
    auto sync = [&](const Ahead &ahead) { return tl_strand_system_sync_data(system_, log_, ahead.failures); };
    Ahead first, second, third;
    store_ahead(&first);
    store_ahead(&second);
    // Both stores ran before any failure and saw the same count, so one failed sync condemns the
    // data of both.
    EXPECT_EQ(first.failures, second.failures);
    // Syncs fail only while the lambda runs. Errors after this point come from what the heap
    // remembers, not from the disk.
    errstack_t *failed = tl_test::while_failing(PLAT_FILE_OP_SYNC, EIO, 0, 1, [&] { return sync(second); });
    EXPECT_NE(failed, nullptr);
    if (failed != nullptr) {
        EXPECT_EQ(es_get_code(failed), TL_STRAND_ERROR_WRITE);
        es_destroy(failed);
    }
    for (const Ahead *ahead : {&first, &second})
        expect_error(sync(*ahead), TL_STRAND_ERROR_WRITE,
                     {"Disk heap test strands heap data file not on disk since an earlier failure."});
    store_ahead(&third);  // mends the heap first
    // If the first store saw n failures, the third sees at least n + 1. That is how the sync below
    // can succeed for the third and still refuse the first, on the same heap.
    EXPECT_GT(third.failures, first.failures);
    EXPECT_TRUE(ok(sync(third)));
    expect_error(sync(first), TL_STRAND_ERROR_WRITE,
                 {"Disk heap test strands heap data file not on disk since an earlier failure."});
    const Bytes key = make_key(3), user = make_user(3);
    const block_t k = view(key), u = view(user);
    tl_strand_t *strand = nullptr;
    ASSERT_TRUE(ok(tl_strand_create_stored(system_, &k, &u, blocks, third.addresses, third.generation, log_, &strand)));
    tl_strand_close(strand);
    // Data whose sync was refused still takes up space in the heap and is dropped by address. This
    // has to happen before the reopen below, after which its generation would be stale.
    for (const Ahead *ahead : {&first, &second})
        EXPECT_TRUE(ok(tl_strand_system_drop_data(system_, *static_cast<uint64_t *>(array_get(ahead->addresses, 0)),
                                                  ahead->generation, log_)));
    ASSERT_TRUE(ok(tl_strand_system_reopen(system_, nullptr, log_)));
    ASSERT_TRUE(ok(open(3, &strand)));
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts_));
    tl_strand_close(strand);
    for (Ahead *ahead : {&first, &second, &third})
        array_destroy(ahead->addresses);
    array_destroy(blocks);
}

// An index file left by an unfinished repair must keep the system from opening, even though its
// regular files were created normally.
TEST_F(StrandSystemTest, LeftoverRepairIndexBlocksOpening) {
    create_system();
    uint64_t size = 0;
    ASSERT_TRUE(ok(bplustree_create(nullptr, nullptr, path("strands_index_rec").c_str(), kNodeSize, kKeyWidth,
                                    kUserWidth, nullptr, log_, &size)));
    EXPECT_FALSE(tl_strand_system_absent(dir_.c_str(), kName));
    expect_error(open_system(), TL_STRAND_ERROR_CORRUPT, {"Strand system open detected unfinished index repair."});
    ASSERT_NE(system_, nullptr);  // handed back for a repair or a close
    EXPECT_FALSE(tl_strand_system_is_open(system_));
    // The width is reported as 0 while no index is open, so callers can't take it for a usable key
    // size.
    EXPECT_EQ(tl_strand_system_get_key_width(system_), 0u);
    tl_strand_t *strand = nullptr;
    // Same call and reference as after closing the files, but with the error code for the index
    // instead of the one for the data.
    expect_error(open(1, &strand), TL_STRAND_ERROR_INDEX_NOT_OPEN,
                 {"Strand system index not open. Internal reference #A6AC8B30."});
}

TEST_F(StrandSystemTest, SystemQueriesFlushAndDumps) {
    create_and_open();
    EXPECT_TRUE(tl_strand_system_is_ready(system_));
    // A null system is a permitted argument here and counts as not open.
    EXPECT_FALSE(tl_strand_system_is_open(nullptr));
    EXPECT_EQ(tl_strand_system_get_key_width(system_), kKeyWidth);
    EXPECT_EQ(tl_strand_system_get_user_data_width(system_), kUserWidth);
    // A pointer that is not null and is never followed: on an empty system the call itself has to
    // set it to null.
    block_t *last = reinterpret_cast<block_t *>(1);
    ASSERT_TRUE(ok(tl_strand_system_get_last_key(system_, log_, &last)));
    EXPECT_EQ(last, nullptr);
    for (uint32_t n : {5u, 3u, 9u})
        tl_strand_close(make(n, {pattern(300, n)}));
    ASSERT_TRUE(ok(tl_strand_system_get_last_key(system_, log_, &last)));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(bytes_of(last), make_key(9));
    // The bytes are freed before the block, because the block holds the only pointer to them here.
    block_free_data(last);
    block_destroy(last);
    uint64_t count = 0;
    ASSERT_TRUE(ok(tl_strand_system_count(system_, log_, &count)));
    EXPECT_EQ(count, 3u);
    uint64_t flushed = 0, size = 0;
    ASSERT_TRUE(ok(tl_strand_system_flush(system_, true, log_, &flushed)));
    ASSERT_TRUE(ok(tl_strand_system_get_size(system_, &size)));
    // Right after a full flush nothing is pending, so the size that the flush reports and the size
    // asked for must agree.
    EXPECT_EQ(size, flushed);
    bplustree_info_t info{};
    tl_strand_system_get_index_statistics(system_, &info);
    EXPECT_EQ(info.level_count, 1u);
    ASSERT_TRUE(ok(tl_strand_system_empty_caches(system_, log_)));

    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    ASSERT_TRUE(ok(tl_strand_system_dump(system_, log_, stream)));
    ASSERT_TRUE(ok(tl_strand_system_dump_free_list(system_, log_, stream)));
    ASSERT_TRUE(ok(tl_strand_system_dump_heap_statistics(system_, log_, stream)));
    // Flushed before the rope is read, so that output still buffered in the stream is included.
    // The stream then goes before the rope it writes to.
    o_stream_flush(stream);
    o_stream_destroy(stream);
    const std::string dumped = rope_get_string(text);
    rope_destroy(text);
    EXPECT_THAT(dumped, ::testing::HasSubstr("STRAND SYSTEM INDEX\n-------------------\n\n"));
    EXPECT_THAT(dumped, ::testing::HasSubstr("\nSTRAND SYSTEM DATA HEAP\n-----------------------\n\n"));
    EXPECT_THAT(dumped, ::testing::HasSubstr("DUMPING DATA FREE LIST\n----------------------\n\n"));

    uint64_t final_size = 0;
    ASSERT_TRUE(ok(tl_strand_system_close(system_, log_, &final_size)));
    // The close has released the system, so the pointer is cleared to keep later code from using
    // it.
    system_ = nullptr;
    uint64_t by_name = 0;
    ASSERT_TRUE(ok(tl_strand_system_get_size_by_name(dir_.c_str(), kName, &by_name, nullptr, log_)));
    EXPECT_EQ(final_size, by_name);
}

// Widening the user data changes the index elements. The segments must come through unchanged, and
// the system must be usable without reopening it by hand.
TEST_F(StrandSystemTest, UserDataUpgradeKeepsEveryStrand) {
    create_and_open();
    tl_strand_close(make(1, parts_, 0x31));
    tl_strand_close(make(2, {pattern(7, 2)}, 0x32));
    tl_strand_t *stale = nullptr;
    // Opened before the upgrade on purpose: the upgrade makes existing handles stale, as a reopen
    // does, and they still need closing.
    ASSERT_TRUE(ok(open(1, &stale)));
    uint64_t node_size = 0;
    ASSERT_TRUE(ok(tl_strand_system_upgrade_user_data(system_, nullptr, nullptr, &node_size, 12, 16, 16, log_,
                                                      "upgrade", nullptr)));
    EXPECT_GE(node_size, kNodeSize);
    EXPECT_TRUE(tl_strand_is_stale(stale));
    tl_strand_close(stale);
    EXPECT_EQ(tl_strand_system_get_user_data_width(system_), 12u);
    // The index written under the upgrade name must not stay behind once the upgrade is finished.
    EXPECT_FALSE(std::filesystem::exists(path("strands_index_user_data_upgrade.dat")));
    tl_strand_t *strand = nullptr;
    ASSERT_TRUE(ok(open(1, &strand)));
    Bytes expected = make_user(0x31);
    // The stored user data keeps its bytes at the front, and the bytes added to reach 12 read as
    // zero.
    expected.resize(12, 0);
    EXPECT_EQ(bytes_of(tl_strand_get_user_data(strand)), expected);
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts_));
    tl_strand_close(strand);
}

// Damage on disk is an error, never a crash, an over-read or wrong bytes.
TEST_F(StrandSystemTest, DamagedDataIsReported) {
    create_and_open();
    tl_strand_t *strand = make(1, {pattern(600, 1), pattern(40, 2)});
    const uint64_t first = tl_strand_get_first_address(strand);
    tl_strand_close(strand);

    // An index element naming no data list at all.
    Bytes key = make_key(7);
    Bytes ud = make_user(0);
    block_t k = view(key), u = view(ud);
    uint32_t serial = 0;
    // The address is three bytes into a real data list, so what is found there is not a proper
    // header. Opening still works, because the bad address shows only when a segment is read.
    ASSERT_TRUE(ok(bplustree_insert(system_->index, &k, &u, first + 3, log_, &serial)));
    ASSERT_TRUE(ok(open(7, &strand)));
    Bytes all;
    errstack_t *error = read_all(strand, &all);
    ASSERT_NE(error, nullptr);
    // Accepts any error code, since which check fails first depends on the bytes that happen to
    // lie at that address.
    EXPECT_NE(es_get_code(error), 0);
    es_destroy(error);
    EXPECT_TRUE(all.empty());
    tl_strand_close(strand);

    // An element without a first segment is not an empty strand.
    Bytes key8 = make_key(8);
    block_t k8 = view(key8);
    ASSERT_TRUE(ok(bplustree_insert(system_->index, &k8, &u, 0, log_, &serial)));
    ASSERT_TRUE(ok(open(8, &strand)));
    // Address 0 marks the end of a chain. As a first address it gives the code for corruption,
    // while reading past the end of a sound strand gives the same message with the heap code.
    expect_error(read_all(strand, &all), TL_STRAND_ERROR_CORRUPT, {"Attempt to read past end of strand."});
    tl_strand_close(strand);

    // Flipped bytes inside the first segment's data.
    spoil_heap_at(first + 200);
    // The junk went to 200 bytes behind the first address, beyond the headers and well within the
    // 600 bytes of the segment, so the chain can still be followed but the content is wrong.
    ASSERT_TRUE(ok(open(1, &strand)));
    error = read_all(strand, &all);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_STRAND_ERROR_DATA) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    uint64_t offset = 0;
    block_t data{};
    error = tl_strand_read_at(strand, log_, &offset, &data, nullptr);
    EXPECT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_EQ(data.address, nullptr);
    tl_strand_close(strand);
}

// A first-segment source as an owner keeps one: the first segment of a strand is
// `pattern(length, u)` for the first byte u of its user data.
struct FirstSource {
    Bytes key;
    bool fail = false;
    int calls = 0;

    static errstack_t *make(void *context, const block_t *key, const block_t *user_data, uint64_t length,
                            uint8_t **bytes) {
        auto *source = static_cast<FirstSource *>(context);
        ++source->calls;
        // Refusing other keys checks that the system passes the key of the strand being read. On
        // failure the output pointer is left alone.
        if (source->fail || bytes_of(key) != source->key)
            return es_create(TL_STRAND_ERROR_INCONSISTENT, "No first segment for that strand.");
        const Bytes made = pattern(length, user_data->address[0]);
        *bytes = static_cast<uint8_t *>(mem_alloc(length));
        // The pattern is a local vector that ends with this call, so its bytes are copied into a
        // buffer that can be handed over.
        std::memcpy(*bytes, made.data(), length);
        return nullptr;
    }
};

// A first data list whose bytes were torn by a crash in its rewrite fails its checksum:
// with the owner's source the strand reads on (rebuilt first segment, the rest of the
// chain from the heap) without writing, and the next update of the first segment
// mends it on disk.
TEST_F(StrandSystemTest, AFirstSegmentFailingItsChecksumIsRebuiltByTheSourceUntilUpdated) {
    create_and_open();
    // The first segment and the user data are both made from 7, because the source rebuilds the
    // segment from the first user data byte. Any other value would give different bytes and the
    // comparison would fail.
    const std::vector<Bytes> parts{pattern(100, 7), parts_[1], parts_[2]};
    tl_strand_t *strand = make(1, parts, 7);
    const uint64_t first = tl_strand_get_first_address(strand);
    tl_strand_close(strand);
    tl_strand_close(make(2, parts_, 9));
    // Payload of the first block: behind the span header (28), the data-list header (44)
    // and the block's lead marker (4).
    spoil_heap_at(first + 80);
    // The headers take 28 + 44 + 4 = 76 bytes, so offset 80 hit bytes 4 to 7 of the payload. The
    // headers stay readable and it is the checksum that fails.
    Bytes all;
    ASSERT_TRUE(ok(open(1, &strand)));
    expect_error(read_all(strand, &all), TL_STRAND_ERROR_DATA,
                 {"Disk heap discovered user data with an incorrect checksum."});
    tl_strand_close(strand);

    FirstSource source{make_key(1)};
    source.fail = true;
    // The system calls back with this pointer, so the source has to outlive its registration. It
    // is a local variable and is unregistered near the end of the test.
    tl_strand_system_set_first_source(system_, &FirstSource::make, &source);
    ASSERT_TRUE(ok(open(1, &strand)));
    // When the source fails too, the caller gets the original checksum error and not the source's
    // own. The call count below shows that it was asked.
    expect_error(read_all(strand, &all), TL_STRAND_ERROR_DATA,
                 {"Disk heap discovered user data with an incorrect checksum."});
    tl_strand_close(strand);
    EXPECT_EQ(source.calls, 1);

    source.fail = false;
    // Taken before the rebuilding reads, to compare the whole file with afterwards.
    const std::vector<uint8_t> torn = tl_test::read_file(path("strands_data.dat"));
    ASSERT_TRUE(ok(open(1, &strand)));
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts));
    // The rebuilt segment counts with its full 100 bytes, so the offsets after it are right and
    // the strand still ends at 175.
    EXPECT_EQ(map_of(strand).back(), (std::pair<uint64_t, uint64_t>{175, 0}));
    uint64_t offset = 10;
    block_t data{};
    ASSERT_TRUE(ok(tl_strand_read_at(strand, log_, &offset, &data, nullptr)));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(bytes_of(&data), parts[0]);
    block_free_data(&data);
    tl_strand_close(strand);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Strand system test strands: first data list at " +
                                                     std::to_string(first) +
                                                     " failed its checksum; rebuilt from its index element."));
    EXPECT_EQ(tl_test::read_file(path("strands_data.dat")), torn);  // reads write nothing
    // Sound strands never ask the source.
    const int calls = source.calls;
    // Strand 2 has a first segment that the source could not produce, and a key that it refuses,
    // so an unneeded call would show up as a wrong count.
    ASSERT_TRUE(ok(open(2, &strand)));
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat(parts_));
    tl_strand_close(strand);
    EXPECT_EQ(source.calls, calls);

    // A strand just opened learns its first segment's length through the source.
    const Bytes mended = pattern(100, 8);
    block_t m = view(mended);
    ASSERT_TRUE(ok(open(1, &strand)));
    // The update needs the old length to check the new one against, and this handle has not read
    // anything yet. It must read the damaged segment, which works only through the source.
    ASSERT_TRUE(ok(tl_strand_update(strand, nullptr, &m, false, log_)));
    tl_strand_close(strand);
    // With the source removed, the read below rests on the file alone. The source would also have
    // made the bytes for 7, not the 8 written by the update.
    tl_strand_system_set_first_source(system_, nullptr, nullptr);
    ASSERT_TRUE(ok(open(1, &strand)));
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, concat({mended, parts[1], parts[2]}));
    tl_strand_close(strand);
}

// The macro catches each assertion, so the test goes on with the same system and strand. The casts
// to void discard return values that are never produced.
TEST_F(StrandSystemTest, MisuseIsAnAssertion) {
    create_and_open();
    tl_strand_t *strand = make(1, parts_);
    uint64_t size = 0;
    EXPECT_ASSERTION((void)tl_strand_system_close(system_, log_, &size),
                     "Attempting to close strand system with open strands.");
    // The strand is still open here as well, yet the message is about the pointer: arguments are
    // checked before the open strands are counted.
    EXPECT_ASSERTION((void)tl_strand_system_close(system_, log_, nullptr), "Pointer p_final_size is NULL.");
    EXPECT_ASSERTION((void)tl_strand_get_length(strand, nullptr, nullptr), "Pointer p_num_bytes is NULL.");
    EXPECT_ASSERTION((void)tl_strand_read_at(strand, log_, nullptr, nullptr, nullptr), "Pointer p_offset is NULL.");
    EXPECT_ASSERTION((void)tl_strand_open(system_, nullptr, log_, nullptr), "Passed NULL handle.");
    EXPECT_ASSERTION(tl_strand_system_check(nullptr), "Strand system is NULL.");
    EXPECT_ASSERTION(tl_strand_check(nullptr), "NULL strand pointer.");
    // The mark is spoiled in a copy, which leaves the real strand fit to be closed. The copy
    // shares the original's pointers and must not be closed itself.
    tl_strand_t copy = *strand;
    copy.magic2 = 0;
    EXPECT_ASSERTION(tl_strand_check(&copy), "Strand Mag2.");
    tl_strand_close(strand);
}

}  // namespace

}  // namespace tl_strand_test
