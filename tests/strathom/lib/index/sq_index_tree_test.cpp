/*
 * Tests the index tree by itself, without an array of cycles behind it: a binary tree whose leaves
 * are numbered cycles, each owning the 64-bit partial hashes that start with its prefix. Tests
 * build a small tree, change it through splits, merges, renumbering or placed headers, and read
 * the leaves back. Splits and merges also update the cycle object handed in, so that its header
 * and the tree stay in step. Save and load are checked against the file's bytes: two counts, nine
 * bytes for each node and an MD5 digest, where damaged input has to leave an empty tree.
 */
#include "index/sq_index_tree.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "containers/array.h"
#include "platform/plat_file.h"
#include "strathom/lib/index/index_fixture.h"
#include "support/file_bytes.h"

namespace sq_index_tree_test {

namespace {

using index_fixture::Bytes;
using index_fixture::IndexTest;
using tl_test::ok;

// Prefixes are aligned to the top of the hash: bit 63 decides at the root and bit 62 one level
// below. A set bit leads to the child that comes first in the file.
constexpr uint64_t kTop = uint64_t{1} << 63;
constexpr uint64_t kSecond = uint64_t{1} << 62;

class IndexTreeTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        tree_ = sq_index_tree_create(stats_, settings_, (dir_ + "/").c_str());
    }
    void TearDown() override {
        // The tree was created with the base fixture's stats_ and settings_, so it goes before the
        // base is taken down.
        sq_index_tree_destroy(tree_);
        IndexTest::TearDown();
    }
    std::string file() const { return path("index_tree.dat"); }

    // Writes `body` (count header + node records) with a correct digest appended.
    void write_digested(Bytes body) {
        // The digest covers the counts and the records but not itself. With it correct, a load
        // gets past the checksum and has to judge the body.
        const Bytes digest = tl_test::openssl_md5(body.data(), body.size());
        body.insert(body.end(), digest.begin(), digest.end());
        tl_test::write_file(file(), body);
    }
    // Low byte first, whatever the machine's own order: 41 becomes 29 00 00 00 in hexadecimal.
    static void put32(Bytes *b, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // Nine bytes: the type, then the cycle number and the entry count. In these tests 0 is a
    // branch, with both numbers left at zero, and 255 is a leaf.
    static void record(Bytes *b, uint8_t type, uint32_t cycle = 0, uint32_t entries = 0) {
        b->push_back(type);
        put32(b, cycle);
        put32(b, entries);
    }
    // loaded starts as true, so a load that fails to report its result is caught by the tests that
    // expect false. Damaged input is not an error here: the returned error stack must be empty
    // either way.
    bool load() {
        bool loaded = true;
        EXPECT_TRUE(ok(sq_index_tree_load(tree_, log_, &loaded)));
        return loaded;
    }
    // Starts from one cycle and splits the given ones in turn. Each new cycle gets the next free
    // number, so {0, 0, 1} returns 1, 2 and 3.
    std::vector<uint32_t> split_sequence(std::initializer_list<uint32_t> cycles) {
        sq_index_tree_build(tree_, 1);
        std::vector<uint32_t> added;
        for (uint32_t c : cycles) {
            // The header is built from what the tree holds at this moment, because an earlier
            // split in the list may have lengthened this cycle's prefix.
            sq_cycle_t *object = cycle(c, sq_index_tree_get_mask_bits(tree_, c), sq_index_tree_get_prefix(tree_, c));
            added.push_back(sq_index_tree_split_cycle(tree_, object));
        }
        return added;
    }

    sq_index_tree_t *tree_ = nullptr;
};

// The smallest file there is: 4 + 4 bytes of counts, one record of 9 and a digest of 16 make 33. A
// leaf at the root has no mask bits, so every hash belongs to it.
TEST_F(IndexTreeTest, OneCycleIsARootLeafIn33Bytes) {
    EXPECT_EQ(sq_index_tree_build(tree_, 1), 1u);
    EXPECT_EQ(sq_index_tree_get_mask_bits(tree_, 0), 0u);
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 0), 0u);
    for (uint64_t h : {uint64_t{0}, kTop, ~uint64_t{0}})
        EXPECT_EQ(sq_index_tree_find_cycle(tree_, h), 0u);
    ASSERT_TRUE(ok(sq_index_tree_save(tree_, log_, true)));
    const Bytes bytes = tl_test::read_file(file());
    ASSERT_EQ(bytes.size(), 33u);
    Bytes expected;
    // The first count is of cycles, the second of nodes; here both are 1.
    put32(&expected, 1);
    put32(&expected, 1);
    record(&expected, 255, 0, 0);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 17), expected);
    EXPECT_EQ(Bytes(bytes.begin() + 17, bytes.end()), tl_test::openssl_md5(bytes.data(), 17));
    EXPECT_EQ(stat(SQ_STAT_DISK), 33);
    // The save writes to a second file and renames it over the old one, so nothing by this name
    // may be left after a success.
    EXPECT_FALSE(std::filesystem::exists(file() + ".new"));
}

TEST_F(IndexTreeTest, ThreeCyclesLayoutAndFile) {
    // Three leaves need two branches, so 2 * 3 - 1 = 5 nodes. Cycle 0 owns the upper half with one
    // bit; cycles 1 and 2 share the lower half with two bits, 01 and 00.
    sq_index_tree_build(tree_, 3);
    EXPECT_EQ(sq_index_tree_get_node_count(tree_), 5u);
    EXPECT_EQ(sq_index_tree_get_mask_bits(tree_, 0), 1u);
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 0), kTop);
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 1), kSecond);
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 2), 0u);
    EXPECT_EQ(sq_index_tree_get_mask_bits(tree_, 2), 2u);
    EXPECT_EQ(sq_index_tree_find_cycle(tree_, kTop | 5), 0u);
    EXPECT_EQ(sq_index_tree_find_cycle(tree_, kSecond | 5), 1u);
    EXPECT_EQ(sq_index_tree_find_cycle(tree_, 5), 2u);
    // A partner is the other leaf under the same branch. Cycles 1 and 2 have each other, while
    // cycle 0 stands beside a branch and has none.
    EXPECT_EQ(sq_index_tree_get_merge_partner(tree_, 1), 2u);
    EXPECT_EQ(sq_index_tree_get_merge_partner(tree_, 0), SQ_INDEX_TREE_NO_CYCLE);
    EXPECT_FALSE(sq_index_tree_is_deepest(tree_, 0));
    EXPECT_TRUE(sq_index_tree_is_deepest(tree_, 2));
    sq_index_tree_set_entry_count(tree_, log_, 1, 7);
    ASSERT_TRUE(ok(sq_index_tree_save(tree_, log_, false)));
    const Bytes bytes = tl_test::read_file(file());
    // 8 + 5 * 9 + 16 = 69.
    ASSERT_EQ(bytes.size(), 69u);
    Bytes expected;
    put32(&expected, 3);
    put32(&expected, 5);
    // The root comes first, then its upper child, cycle 0, then the branch of the lower half
    // followed by cycles 1 and 2. The 7 set above must appear in cycle 1's record.
    record(&expected, 0);
    record(&expected, 255, 0, 0);
    record(&expected, 0);
    record(&expected, 255, 1, 7);
    record(&expected, 255, 2, 0);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 53), expected);
    EXPECT_EQ(Bytes(bytes.begin() + 53, bytes.end()), tl_test::openssl_md5(bytes.data(), 53));

    // A second tree object does the loading, so what it reports can come only from the file.
    sq_index_tree_t *again = sq_index_tree_create(stats_, settings_, (dir_ + "/").c_str());
    bool loaded = false;
    ASSERT_TRUE(ok(sq_index_tree_load(again, log_, &loaded)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(sq_index_tree_get_entry_count(again, 1), 7u);
    EXPECT_EQ(sq_index_tree_get_prefix(again, 1), kSecond);
    // The records have no field for a threshold, so the loaded tree must work out the same value
    // again from the settings and the cycle number.
    EXPECT_EQ(sq_index_tree_get_split_threshold(again, 2), sq_index_tree_get_split_threshold(tree_, 2));
    EXPECT_EQ(sq_index_tree_get_serialised_size(again), 69u);
    sq_index_tree_destroy(again);
}

TEST_F(IndexTreeTest, ThresholdsLieInTheConfiguredRange) {
    const uint64_t c = sq_cycle_capacity_from_settings(settings_);
    for (uint32_t n = 0; n < 200; ++n) {
        // Depends on nothing but the settings and the number, so no tree has to be built. With a
        // capacity of 1000 the value would have to lie between 450 and 900.
        const uint64_t t = sq_index_tree_threshold_of(settings_, n);
        EXPECT_GE(t, 45 * c / 100);
        EXPECT_LE(t, 90 * c / 100);
    }
}

TEST_F(IndexTreeTest, SplitThenMergeRestores) {
    sq_index_tree_build(tree_, 3);
    sq_cycle_t *object = cycle(1, 2, kSecond);
    const uint64_t threshold = sq_index_tree_get_split_threshold(tree_, 1);
    EXPECT_EQ(sq_index_tree_split_cycle(tree_, object), 3u);
    EXPECT_EQ(sq_cycle_get_mask_bits(object), 3u);
    // The split cycle keeps the upper half of its range: 01 becomes 011, and the new cycle 3 takes
    // 010. The object's header was changed together with the tree.
    EXPECT_EQ(sq_cycle_get_prefix(object), kSecond | (kSecond >> 1));
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 3), kSecond);
    EXPECT_EQ(sq_index_tree_get_merge_partner(tree_, 1), 3u);
    // This hash starts with 011, so it belongs to cycle 1 after the split as well as after the
    // merge.
    sq_cycle_insert(object, nullptr, 9, kSecond | (kSecond >> 1) | 4);
    sq_cycle_t *last = cycle(3, 3, kSecond);
    // The merge undoes the split: cycle 1 survives and its number is returned, while 3, the
    // highest number, goes. No gap is left in the numbering.
    EXPECT_EQ(sq_index_tree_merge(tree_, object, last), 1u);
    EXPECT_EQ(sq_index_tree_get_cycle_count(tree_), 3u);
    EXPECT_EQ(sq_index_tree_get_node_count(tree_), 5u);
    EXPECT_EQ(sq_index_tree_get_mask_bits(tree_, 1), 2u);
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 1), kSecond);
    EXPECT_EQ(sq_cycle_get_prefix(object), kSecond);
    // The count comes from the two images, 1 + 0, and not from the tree, where no count had been
    // set.
    EXPECT_EQ(sq_index_tree_get_entry_count(tree_, 1), 1u);
    EXPECT_EQ(sq_index_tree_get_split_threshold(tree_, 1), threshold);
}

TEST_F(IndexTreeTest, LayoutMovesOnWithEveryChangeOfLeavesAndOnlyThen) {
    sq_index_tree_build(tree_, 3);
    uint64_t layout = sq_index_tree_get_layout(tree_);
    // Compares with the layout seen last and then remembers the new one, so each call speaks for
    // the steps since the call before. It must be called once after each change, or two changes
    // would pass as one.
    const auto moved = [&] {
        const uint64_t now = sq_index_tree_get_layout(tree_);
        const bool changed = now != layout;
        layout = now;
        return changed;
    };
    sq_index_tree_set_entry_count(tree_, log_, 1, 5);
    EXPECT_EQ(sq_index_tree_find_cycle(tree_, kSecond), 1u);
    EXPECT_TRUE(ok(sq_index_tree_save(tree_, log_, false)));
    EXPECT_FALSE(moved()) << "counts, lookups and saves leave the leaves where they are";
    sq_cycle_t *object = cycle(1, 2, kSecond);
    sq_index_tree_split_cycle(tree_, object);
    EXPECT_TRUE(moved()) << "split";
    EXPECT_EQ(sq_index_tree_merge(tree_, object, cycle(3, 3, kSecond)), 1u);
    EXPECT_TRUE(moved()) << "merge";
    // Loads the tree saved before the split, which has the same leaves as the merged one. The
    // layout must move on all the same, so an equal layout is proof of no change, but a new one
    // does not prove a different shape.
    EXPECT_TRUE(load());
    EXPECT_TRUE(moved()) << "load";
    sq_index_tree_build(tree_, 2);
    EXPECT_TRUE(moved()) << "build";
    // The rebuild returns a list that the caller has to destroy, even when nothing in it is of
    // interest.
    array_destroy(sq_index_tree_rebuild(tree_, log_));
    EXPECT_TRUE(moved()) << "rebuild";
}

TEST_F(IndexTreeTest, CanonicalOrderAndRenumbering) {
    // Cycle 0 splits off 1 and then 2, and cycle 1 splits off 3. That is already the canonical
    // numbering.
    split_sequence({0, 0, 1});
    bool ordered = false;
    array_t *order = sq_index_tree_get_order(tree_, &ordered);
    EXPECT_TRUE(ordered);
    array_destroy(order);

    // The same four leaves reached in another order: here 2 is split off from 1 and 3 from 0, so
    // these two stand swapped against the canonical numbers.
    split_sequence({0, 1, 0});
    order = sq_index_tree_get_order(tree_, &ordered);
    EXPECT_FALSE(ordered);
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    for (uwide i = 0; i < array_get_length(order); ++i) {
        const auto *r = static_cast<const sq_index_tree_order_t *>(array_get(order, i));
        if (r->current != r->canonical)
            moves.emplace_back(r->current, r->canonical);
    }
    EXPECT_EQ(moves, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}, {2, 3}}));
    // Must be read before the renumbering; afterwards this prefix belongs to cycle 3.
    const uint64_t prefix_of_2 = sq_index_tree_get_prefix(tree_, 2);
    sq_index_tree_renumber(tree_, order);
    array_destroy(order);
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 3), prefix_of_2);
    // The prefix moves with the leaf but the threshold does not: it is set anew from the number
    // the leaf has received.
    EXPECT_EQ(sq_index_tree_get_split_threshold(tree_, 3), sq_index_tree_threshold_of(settings_, 3));
    EXPECT_EQ(sq_index_tree_get_split_threshold(tree_, 2), sq_index_tree_threshold_of(settings_, 2));
    order = sq_index_tree_get_order(tree_, &ordered);
    EXPECT_TRUE(ordered);
    array_destroy(order);
}

TEST_F(IndexTreeTest, DamagedFilesLoadNothingWithoutError) {
    // No file has been written yet. A missing file is reported in the log, not as an error.
    EXPECT_FALSE(load());
    EXPECT_TRUE(captured_.contains("The index tree was missing."));
    struct Case {
        const char *name;
        Bytes bytes;
        const char *warning;
    };
    Bytes good;
    put32(&good, 1);
    put32(&good, 1);
    record(&good, 255, 0, 0);
    Bytes digested = good;
    const Bytes digest = tl_test::openssl_md5(good.data(), good.size());
    digested.insert(digested.end(), digest.begin(), digest.end());
    Bytes bad_digest = digested;
    // One flipped bit in the digest; size and body stay good, so the checksum is what must refuse
    // the file.
    bad_digest.back() ^= 1;
    Bytes odd = digested;
    odd.push_back(0);
    // A valid size is 24 + 9n bytes with n at least 1. 32 is one byte too short for the smallest
    // tree, and 34 falls between one node and two.
    const std::vector<Case> cases = {
        {"short", Bytes(32, 0), "Index tree has an invalid size."},
        {"odd size", odd, "Index tree has an invalid size."},
        {"bad digest", bad_digest, "Index tree checksum mismatch."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the tree two cycles first, so that the 0 checked below shows that a refused load
        // also clears what was there before.
        sq_index_tree_build(tree_, 2);
        tl_test::write_file(file(), c.bytes);
        EXPECT_FALSE(load());
        EXPECT_TRUE(captured_.contains(c.warning));
        EXPECT_EQ(sq_index_tree_get_cycle_count(tree_), 0u);
    }
}

// Under a matching digest the body is still disk input: malformed trees load nothing.
TEST_F(IndexTreeTest, MalformedBodiesUnderGoodDigestLoadNothing) {
    struct Case {
        const char *name;
        uint32_t cycles;
        uint32_t nodes;
        std::vector<std::array<uint32_t, 3>> records;
    };
    std::vector<std::array<uint32_t, 3>> deep;
    // A chain of 40 branches and one leaf. With 21 cycles the node count fits, 2 * 21 - 1 = 41, so
    // the counts alone do not give the case away.
    for (int i = 0; i < 40; ++i)
        deep.push_back({0, 0, 0});
    deep.push_back({255, 0, 0});
    // Two cycles need three nodes, not one. A leaf at the root ends the tree, so the records after
    // it are left over. Two branches and a single leaf leave children without a record. With one
    // cycle the only valid number is 0, and no two leaves may have the same number.
    const std::vector<Case> cases = {
        {"unknown type", 1, 1, {{7, 0, 0}}},
        {"count disagrees", 2, 1, {{255, 0, 0}}},
        {"unconsumed area", 1, 3, {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}}},
        {"branch runs out", 2, 3, {{0, 0, 0}, {0, 0, 0}, {255, 0, 0}}},
        {"number too large", 1, 1, {{255, 5, 0}}},
        {"number twice", 2, 3, {{0, 0, 0}, {255, 1, 0}, {255, 1, 0}}},
        {"deeper than 32 levels", 21, 41, deep},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body;
        put32(&body, c.cycles);
        put32(&body, c.nodes);
        for (const auto &r : c.records)
            record(&body, static_cast<uint8_t>(r[0]), r[1], r[2]);
        write_digested(body);
        EXPECT_FALSE(load());
        EXPECT_EQ(sq_index_tree_get_cycle_count(tree_), 0u);
    }
}

TEST_F(IndexTreeTest, EntryCountAboveCapacityIsClamped) {
    sq_index_tree_build(tree_, 2);
    const uint64_t c = sq_cycle_capacity_from_settings(settings_);
    // A count that no cycle can hold is cut down to the capacity with a warning; the call goes on
    // and the tree stays usable.
    sq_index_tree_set_entry_count(tree_, log_, 1, c + 1);
    EXPECT_EQ(sq_index_tree_get_entry_count(tree_, 1), c);
    EXPECT_TRUE(captured_.contains("Index tree cycle count too high."));
    sq_index_tree_set_entry_count(tree_, log_, 0, 40);
    EXPECT_FALSE(sq_index_tree_needs_split(tree_, 0));
    // Thresholds end at 90 percent of the capacity, so a full cycle is past its own whatever its
    // number.
    EXPECT_TRUE(sq_index_tree_needs_split(tree_, 1));
    EXPECT_EQ(sq_index_tree_get_total_entries(tree_), c + 40);
}

TEST_F(IndexTreeTest, RepairDropsInvalidEntries) {
    sq_index_tree_build(tree_, 2);  // cycle 0 owns the top half
    sq_cycle_t *c = cycle(0, 1, kTop);
    const uint32_t b = buckets();
    sq_cycle_insert(c, nullptr, 5, hash_at(1, 0x80000001, b));  // kept
    sq_cycle_insert(c, nullptr, 6, hash_at(1, 0x80000002, b));  // duplicate below
    sq_cycle_insert(c, nullptr, 6, hash_at(1, 0x80000002, b));
    // 999 lies above the highest valid cluster, which is passed to the repair as 100.
    sq_cycle_insert(c, nullptr, 999, hash_at(2, 0x80000003, b));  // cluster too high
    // The top bit of this hash is clear, so cycle 1 owns it and it has no place in cycle 0.
    sq_cycle_insert(c, nullptr, 7, hash_at(3, 0x00000004, b));    // not owned
    // An entry after a gap in bucket 4.
    uint8_t *bucket = sq_cycle_get_bucket(c, 4);
    // Slot 1 is written directly and slot 0 stays empty, a state that ordinary inserts would not
    // leave. The entry itself is valid, so the repair must keep it and close the gap.
    sq_cycle_bucket_set_entry(bucket, 1, hash_at(4, 0x80000005, b), 8);
    bucket[0] = 2;
    EXPECT_TRUE(sq_index_tree_repair_cycle(tree_, log_, c, true, 100));
    EXPECT_TRUE(captured_.contains("Cycle 0 body corrupt. Fixed."));
    // Three of the six entries remain: one of the two equal ones is kept, and the ones with the
    // high cluster and the foreign hash are gone. The tree's own count has to follow.
    const std::multiset<index_fixture::Entry> expected = {
        {hash_at(1, 0x80000001, b), 5}, {hash_at(1, 0x80000002, b), 6}, {hash_at(4, 0x80000005, b), 8}};
    EXPECT_EQ(index_fixture::entries_of(c), expected);
    EXPECT_EQ(sq_index_tree_get_entry_count(tree_, 0), 3u);
    // A clean cycle with a wrong header is fixed, then reports nothing more.
    sq_cycle_set_prefix(c, 0);
    EXPECT_TRUE(sq_index_tree_repair_cycle(tree_, log_, c, true, 100));
    EXPECT_TRUE(captured_.contains("Cycle 0 header corrupt. Fixed."));
    EXPECT_EQ(sq_cycle_get_prefix(c), kTop);
    // The return value tells whether anything was changed, so a further run over the repaired
    // cycle must give false.
    EXPECT_FALSE(sq_index_tree_repair_cycle(tree_, log_, c, true, 100));
}

TEST_F(IndexTreeTest, RedistributeMovesByOwner) {
    sq_index_tree_build(tree_, 1);
    sq_cycle_t *old_cycle = cycle(0, 0, 0);
    const uint32_t b = buckets();
    sq_cycle_insert(old_cycle, nullptr, 1, hash_at(0, 0x80000000, b));
    sq_cycle_insert(old_cycle, nullptr, 2, hash_at(0, 0x00000001, b));
    sq_cycle_insert(old_cycle, nullptr, 3, hash_at(1, 0x00000002, b));
    // The split changes the tree and the old cycle's header but moves no entries. Until the
    // redistribution, the old cycle still holds two that it no longer owns.
    const uint32_t added = sq_index_tree_split_cycle(tree_, old_cycle);
    sq_cycle_t *new_cycle = cycle(added);
    // The new image needs its prefix and mask bits from the tree before entries are handed over to
    // it.
    sq_index_tree_init_cycle(tree_, new_cycle, added);
    uint64_t kept = 0, moved = 0;
    // Only the hash with its top bit set stays, as the old cycle keeps the upper half: one kept
    // and two moved account for all three entries.
    sq_index_tree_redistribute(tree_, log_, old_cycle, new_cycle, &kept, &moved);
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(sq_cycle_get_entry_count(old_cycle), 1u);
    EXPECT_EQ(sq_cycle_get_entry_count(new_cycle), 2u);
    EXPECT_EQ(sq_cycle_get_prefix(new_cycle), 0u);
    EXPECT_EQ(sq_cycle_get_mask_bits(new_cycle), 1u);
}

TEST_F(IndexTreeTest, RebuildFromHeaders) {
    // Four cycles of a two-level tree; the header of cycle 2 was lost.
    sq_index_tree_build(tree_, 1);
    // Each call stands for one cycle's header: number, mask bits, prefix and entry count. The
    // rebuild then fits the leaves together.
    sq_index_tree_place_cycle(tree_, 0, 2, kTop | kSecond, 3);
    sq_index_tree_place_cycle(tree_, 1, 2, kSecond, 4);
    sq_index_tree_place_cycle(tree_, 3, 2, 0, 5);
    array_t *changed = sq_index_tree_rebuild(tree_, log_);
    // The list names the cycles whose place differs from what was put in. Only the lost cycle 2 is
    // on it; the other three stay where their headers say.
    ASSERT_EQ(array_get_length(changed), 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(changed, 0)), 2u);
    array_destroy(changed);
    EXPECT_TRUE(captured_.contains("Index tree rebuilt. Unfortunately 1 out of 4 cycles were lost."));
    EXPECT_EQ(sq_index_tree_get_prefix(tree_, 2), kTop);  // first free child, breadth-first
    EXPECT_EQ(sq_index_tree_get_entry_count(tree_, 3), 5u);
    EXPECT_EQ(sq_index_tree_get_node_count(tree_), 7u);

    // Headers that agree rebuild without changes; a lone deep leaf moves up.
    sq_index_tree_build(tree_, 1);
    sq_index_tree_place_cycle(tree_, 0, 1, kTop, 0);
    // Cycle 1 claims three bits, but nothing else lies in the lower half. One bit is enough to
    // tell it from cycle 0, so it moves up and counts as the one changed cycle.
    sq_index_tree_place_cycle(tree_, 1, 3, 0, 0);
    changed = sq_index_tree_rebuild(tree_, log_);
    EXPECT_EQ(array_get_length(changed), 1u);
    array_destroy(changed);
    EXPECT_EQ(sq_index_tree_get_mask_bits(tree_, 1), 1u);
    EXPECT_EQ(sq_index_tree_get_node_count(tree_), 3u);
}

// A save that fails at any step (short write, sync, rename) leaves the old file whole
// and the recorded size unchanged; the next save succeeds.
TEST_F(IndexTreeTest, FailedSaveKeepsTheOldFile) {
    sq_index_tree_build(tree_, 1);
    ASSERT_TRUE(ok(sq_index_tree_save(tree_, log_, true)));
    const Bytes before = tl_test::read_file(file());
    // The tree now differs from the saved one, and a save that got through would leave 69 bytes
    // instead of 33.
    sq_index_tree_build(tree_, 3);
    struct Fault {
        const char *name;
        plat_file_op op;
        int error;
        uint32_t partial;
    };
    // The short write stops after 20 of 69 bytes. The other two cases fail after the writing,
    // where the new content is complete but must not yet count as saved.
    const std::array<Fault, 3> faults = {{{"short write", PLAT_FILE_OP_WRITE, ENOSPC, 20},
                                          {"sync", PLAT_FILE_OP_SYNC, EIO, 0},
                                          {"rename", PLAT_FILE_OP_RENAME, EIO, 0}}};
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        plat_file_test_fail(f.op, f.error, 0, 1, f.partial);
        errstack_t *error = sq_index_tree_save(tree_, log_, true);
        // Cleared before the checks, so that the fault cannot reach the next case or the final
        // save.
        plat_file_test_fail(f.op, 0, 0, 0, 0);
        EXPECT_NE(error, nullptr);
        es_destroy(error);
        EXPECT_EQ(tl_test::read_file(file()), before);
        EXPECT_EQ(sq_index_tree_get_serialised_size(tree_), 33u);
        EXPECT_EQ(stat(SQ_STAT_DISK), 33);
    }
    // Whatever the failed attempts left beside the file must not stand in the way of this save.
    ASSERT_TRUE(ok(sq_index_tree_save(tree_, log_, true)));
    EXPECT_EQ(tl_test::read_file(file()).size(), 69u);
    // The new size replaces the old one; added to it, the figure would be 33 + 69 = 102.
    EXPECT_EQ(stat(SQ_STAT_DISK), 69);
}

}  // namespace

}  // namespace sq_index_tree_test
