// Chunklet repair: plain rows in place, data placeholders at the end of the body,
// compressed rows by a rebuild that leaves every other element as it was; room
// answers; failures that leave the cluster unchanged.
#include "cluster_repair_harness.h"
#include "support/assert_capture.h"

namespace sq_cluster_repair_test {

using namespace cluster_test;

namespace {

// Tools for breaking a row and comparing what repair makes of it: element() records the good
// bytes, damage() spoils and flags a row, and full_cluster() leaves too little free space for a
// large placeholder.
class ClusterRepairChunkletTest : public ClusterRepairTest {
protected:
    // Overwrites `n` bytes of row i's element data (after the element header).
    void damage(sq_cluster_t *cluster, uint32_t row, uint32_t at = 10, uint32_t n = 8) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster, row, &entry);
        uint8_t *body = sq_cluster_body_get_data(sq_cluster_get_body(cluster));
        // The 4 skips the element header, so with the defaults data bytes 10 to 17 change. Since
        // XOR undoes itself, damaging the same range twice would restore it. The range must lie
        // inside the element, as it is not checked here.
        for (uint32_t k = 0; k < n; k++) body[entry.body_offset + 4 + at + k] ^= 0x5A;
        // Changing body bytes does not tell the header anything, so the flag that marks the row as
        // corrupt is set by hand.
        sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_CORRUPT, true);
    }

    // Gives a copy of the whole stored element, header included and compressed if the row is, so
    // it stays valid for comparison after the body has been moved or rebuilt.
    Bytes element(const sq_cluster_t *cluster, uint32_t row) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster, row, &entry);
        Bytes body = body_bytes(cluster);
        return Bytes(body.begin() + entry.body_offset, body.begin() + entry.body_offset + entry.serialised_length);
    }

    // 16 plain rows of 4000 bytes: 1,472 bytes stay free. Row 3 gets `row3_references`.
    sq_cluster_t *full_cluster(uint32_t row3_references) {
        set_compression(0);
        sq_cluster_t *cluster = new_cluster();
        // With 0 references for row 3 its 4004 bytes can be won back by compaction. With 1
        // reference nothing can.
        for (uint32_t i = 0; i < 16; i++) add(cluster, chunklet(900 + i, 4000, false), i == 3 ? row3_references : 1);
        // 16 * 4004 is 64,064 bytes. This is an EXPECT because a fatal ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(sq_cluster_get_free_bytes(cluster), BODY_SIZE - 16u * 4004u);
        return cluster;
    }
};

TEST_F(ClusterRepairChunkletTest, PlainRowIsRewrittenInPlace) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 3; i++) {
        data.push_back(chunklet(10 + i, 600, false));
        add(cluster, data.back());
    }
    // Must be taken before the damage, as it is the reference for the repaired element.
    const Bytes good = element(cluster, 1);
    damage(cluster, 0);
    damage(cluster, 1);
    // Clears the marks of the setup so that those found later come from the repair.
    sq_cluster_mark_unmodified(cluster);

    uint32_t row = 1;
    ASSERT_TRUE(sq_cluster_repair_chunklet(cluster, log_, &row, data[1].data(), 600));
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(element(cluster, 1), good);
    // Row 0 is still damaged. For the same reason the message about all referenced chunklets has
    // to wait for the second repair.
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);
    // Both bits of the mask must be set. Other bits are left open by this check.
    EXPECT_EQ(sq_cluster_get_modified(cluster) & 0x6, 0x6);
    EXPECT_FALSE(sq_cluster_is_verified(cluster));
    EXPECT_EQ(logged("Repaired chunklet in cluster 7."), 1);
    EXPECT_EQ(logged("Repaired all referenced chunklets in cluster 7."), 0);

    row = 0;
    ASSERT_TRUE(sq_cluster_repair_chunklet(cluster, log_, &row, data[0].data(), 600));
    EXPECT_EQ(logged("Repaired chunklet in cluster 7."), 2);
    EXPECT_EQ(logged("Repaired all referenced chunklets in cluster 7."), 1);
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 0u);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterRepairChunkletTest, DataPlaceholderMovesToTheEnd) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(20, 500, false), p = chunklet(21, 700, false), c = chunklet(22, 300, false);
    add(cluster, a);
    // Enters the row with its hash, length and 2 references but without data, so the body holds
    // nothing for it.
    ASSERT_TRUE(sq_cluster_add_data_placeholder(cluster, log_, 700, hash_of(p).data(), false, 2));
    add(cluster, c);
    const Bytes a_element = element(cluster, 0), c_element = element(cluster, 2);
    ASSERT_TRUE(sq_cluster_get_chunklets(cluster) != nullptr);
    // 704 is the length of the full element: 700 bytes and the 4-byte header.
    EXPECT_EQ(sq_cluster_check_room(cluster, 1, 704), SQ_CLUSTER_ROOM_YES);

    uint32_t row = 1;
    ASSERT_TRUE(sq_cluster_repair_chunklet(cluster, log_, &row, p.data(), 700));
    // The rows a, p, c become a, c, p, and row is updated from 1 to 2. Callers must go on with the
    // new number, as row 1 is now c.
    EXPECT_EQ(row, 2u);
    EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(p).data()), 2u);
    EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(c).data()), 1u);
    EXPECT_EQ(element(cluster, 0), a_element);
    EXPECT_EQ(element(cluster, 1), c_element);
    Bytes got;
    ASSERT_TRUE(element_data(cluster, 2, &got));
    EXPECT_EQ(got, p);
    // The references move along with the row.
    EXPECT_EQ(stored_count(cluster, 2), 2u);
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_get_chunklet(cluster, 2, &entry);
    // Elements lie in row order without gaps. The new one starts after a (504) and c (304), at
    // 808, and the body ends at 1512.
    EXPECT_EQ(entry.body_offset, 504u + 304u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster), 504u + 304u + 704u);
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 0u);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterRepairChunkletTest, RoomAnswers) {
    const Bytes p = chunklet(30, 2000, false);
    sq_cluster_t *tight = full_cluster(1);
    ASSERT_TRUE(sq_cluster_add_data_placeholder(tight, log_, 2000, hash_of(p).data(), false, 1));
    // 4004 bytes are far more than the 1472 free, but this row already has its place in the body
    // and needs no more.
    EXPECT_EQ(sq_cluster_check_room(tight, 0, 4004), SQ_CLUSTER_ROOM_YES);  // a row with data
    EXPECT_EQ(sq_cluster_check_room(tight, 16, 1000), SQ_CLUSTER_ROOM_YES);
    // 2004 bytes exceed the 1472 free, and as each full row is referenced, compaction would not
    // win anything.
    EXPECT_EQ(sq_cluster_check_room(tight, 16, 2004), SQ_CLUSTER_ROOM_NONE);

    sq_cluster_t *reclaimable = full_cluster(0);
    ASSERT_TRUE(sq_cluster_add_data_placeholder(reclaimable, log_, 2000, hash_of(p).data(), false, 1));
    // Dropping row 3 would free 4004 bytes more, 5476 in all, so 2004 would fit after compaction.
    EXPECT_EQ(sq_cluster_check_room(reclaimable, 16, 2004), SQ_CLUSTER_ROOM_AFTER_COMPACTION);
}

TEST_F(ClusterRepairChunkletTest, PlaceholderWithoutRoomFailsUnchanged) {
    const Bytes p = chunklet(31, 2000, false);
    sq_cluster_t *cluster = full_cluster(1);
    ASSERT_TRUE(sq_cluster_add_data_placeholder(cluster, log_, 2000, hash_of(p).data(), false, 1));
    // Move the placeholder into the middle so that a change of order would show.
    add(cluster, chunklet(32, 100, false));
    // The added chunklet takes 104 of the 1472 free bytes. The 1368 left are too few for the 2004
    // that the placeholder needs.
    const Bytes body = body_bytes(cluster);
    const uint64_t length = sq_cluster_get_body_length(cluster);

    uint32_t row = 16;
    EXPECT_FALSE(sq_cluster_repair_chunklet(cluster, log_, &row, p.data(), 2000));
    EXPECT_EQ(row, 16u);
    EXPECT_EQ(logged("Failed to repair chunklet in cluster 7. Cluster body 7 does not have space to repair "
                     "placeholder chunklet."),
              1);
    // The row must not have been moved to the end before the lack of room was found.
    EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(p).data()), 16u);
    EXPECT_EQ(body_bytes(cluster), body);
    EXPECT_EQ(sq_cluster_get_body_length(cluster), length);
    // The placeholder itself is the one corrupt row.
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);
}

TEST_F(ClusterRepairChunkletTest, CompressedRowIsReencodedAlone) {
    sq_cluster_t *cluster = new_cluster();
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 4; i++) {
        data.push_back(chunklet(40 + i, 1800, i != 3));
        // Different counts of 1 to 4 per row, so that a rebuild that mixed up the rows would show.
        add(cluster, data.back(), i + 1);
    }
    // Tag and generation belong to the cluster, not to a row. A rebuild that starts from an empty
    // cluster would lose them unless it carries them over.
    sq_cluster_set_integrity_tag(cluster, 0x55);
    sq_cluster_next_generation(cluster);
    sq_cluster_chunklet_entry_t before;
    sq_cluster_get_chunklet(cluster, 1, &before);
    ASSERT_NE(before.flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    const Bytes e0 = element(cluster, 0), e2 = element(cluster, 2), e3 = element(cluster, 3);
    // Hits bytes 40 to 47 of the compressed data.
    damage(cluster, 1, 40);
    (void)sq_cluster_test_and_clear_newly_corrupt(cluster);  // clear before the repair

    uint32_t row = 1;
    ASSERT_TRUE(sq_cluster_repair_chunklet(cluster, log_, &row, data[1].data(), 1800));
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(element(cluster, 0), e0);
    // Later elements keep their bytes (they may sit at another offset).
    EXPECT_EQ(element(cluster, 2), e2);
    EXPECT_EQ(element(cluster, 3), e3);
    Bytes got;
    ASSERT_TRUE(element_data(cluster, 1, &got));
    // The decoded data is what must match. The element bytes of the re-encoded row are not
    // compared.
    EXPECT_EQ(got, data[1]);
    sq_cluster_chunklet_entry_t after;
    sq_cluster_get_chunklet(cluster, 1, &after);
    EXPECT_NE(after.flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    EXPECT_EQ(after.flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(stored_count(cluster, i), i + 1);
    EXPECT_EQ(sq_cluster_get_integrity_tag(cluster), 0x55u);
    EXPECT_EQ(sq_cluster_get_generation(cluster), 1u);
    EXPECT_EQ(sq_cluster_get_modified(cluster) & 0x6, 0x6);
    // The mark was cleared before the repair, so the rebuild must not raise it while it copies the
    // rows.
    EXPECT_FALSE(sq_cluster_test_and_clear_newly_corrupt(cluster));
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterRepairChunkletTest, WrongDataOrLengthIsRefused) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(50, 400, false);
    add(cluster, a);
    damage(cluster, 0);
    const Bytes body = body_bytes(cluster);
    Bytes wrong = a;
    // A single flipped bit at the right length, which can be told from the true chunklet by its
    // content alone.
    wrong[100] ^= 1;
    uint32_t row = 0;
    EXPECT_FALSE(sq_cluster_repair_chunklet(cluster, log_, &row, wrong.data(), 400));
    EXPECT_EQ(logged("Failed to repair chunklet in cluster 7."), 1);
    // The refusal has to come before anything is written to the body.
    EXPECT_EQ(body_bytes(cluster), body);
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);

    // Here the data is right and the length is one short. That breaks the caller's contract and
    // asserts instead of returning false.
    EXPECT_THAT(tl_test::assertion_of([&] { sq_cluster_repair_chunklet(cluster, log_, &row, a.data(), 399); }),
                ::testing::HasSubstr("Length is different!"));
}

TEST_F(ClusterRepairChunkletTest, RepairFromBlock) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(60, 900, true);
    add(cluster, a);
    damage(cluster, 0);
    // The block holds a compressed copy of a stored element: the length 900 in 4 little-endian
    // bytes, then the data.
    Bytes stored(904);
    en_put_le32(stored.data(), 900);
    std::copy(a.begin(), a.end(), stored.begin() + 4);
    Bytes block(2048);
    uwide block_size = 0;
    ASSERT_TRUE(tl_test::ok(compress_buffer_compress(COMPRESS_LZ_JB, 2, stored.data(), stored.size(), block.data(),
                                                     block.size(), &block_size)));
    uint32_t row = 0;
    // A block cut by one byte, or down to 2 bytes, must be refused with the row left corrupt, so
    // that the full block can still repair it.
    EXPECT_FALSE(sq_cluster_repair_chunklet_from_block(cluster, log_, &row, block.data(), uint32_t(block_size) - 1, 900));
    EXPECT_FALSE(sq_cluster_repair_chunklet_from_block(cluster, log_, &row, block.data(), 2, 900));
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);
    EXPECT_TRUE(sq_cluster_repair_chunklet_from_block(cluster, log_, &row, block.data(), uint32_t(block_size), 900));
    Bytes got;
    ASSERT_TRUE(element_data(cluster, 0, &got));
    EXPECT_EQ(got, a);
}

TEST_F(ClusterRepairChunkletTest, RepairByHash) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(70, 400, false), b = chunklet(71, 400, false), gone = chunklet(72, 400, false);
    add(cluster, a);
    add(cluster, b);
    damage(cluster, 1);

    // Values that the call has to overwrite: a row that does not exist and a success that did not
    // happen.
    uint32_t row = 5;
    bool repaired = true;
    sq_cluster_repair_by_hash(cluster, log_, &row, hash_of(gone).data(), gone.data(), 400, &repaired);
    EXPECT_FALSE(repaired);
    // No row has this hash, so the number is set to one that cannot be taken for a row.
    EXPECT_EQ(row, 0xFFFFFFFFu);
    EXPECT_EQ(logged("Failed to repair chunklet in cluster 7. The corrupt chunklet went missing after compaction. "
                     "Internal reference #1CACE048."),
              1);

    // Row a is intact, so this succeeds without a repair or a message. The row is found by its
    // hash, and the 0xFFFFFFFF that goes in plays no part.
    sq_cluster_repair_by_hash(cluster, log_, &row, hash_of(a).data(), a.data(), 400, &repaired);
    EXPECT_TRUE(repaired);
    EXPECT_EQ(row, 0u);
    EXPECT_EQ(logged("Repaired chunklet"), 0);

    sq_cluster_repair_by_hash(cluster, log_, &row, hash_of(b).data(), b.data(), 400, &repaired);
    EXPECT_TRUE(repaired);
    // The call went in with row 0 from the step before and comes out with the row that holds b.
    EXPECT_EQ(row, 1u);
    Bytes got;
    ASSERT_TRUE(element_data(cluster, 1, &got));
    EXPECT_EQ(got, b);
}

}  // namespace

}  // namespace sq_cluster_repair_test
