/*
 * Tests a cluster header: a numbered record with an integrity tag and generation, whose rows each
 * describe a stored chunklet by hash, lengths, body offset, flags and reference count. A fixture
 * builds a fresh settings object, states object and header around each test, and its add helper
 * lays rows end to end in the body. The tests then drive the header through its public calls and
 * compare lookups, counts, summary bits and modified marks with worked values. Misuse is expected
 * to raise an assertion with a given message, whereas bad serialised rows are expected to come
 * back as an error object.
 */
#include "cluster/sq_cluster_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_states.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"

namespace sq_cluster_header_test {

namespace {

using Hash = std::array<uint8_t, 16>;

// The header is created from the settings and states, and a settings change made later still
// alters its answers, so both objects have to outlive it. Tests may change either one through the
// fixture to see how the header reacts.
class ClusterHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        settings_ = sq_settings_create();
        states_ = sq_states_create();
        // The tag has to be in the states before the header is created, because creation copies it
        // from there; CreatedFromSettingsAndStates expects to read 0x1234 back.
        sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 0x1234);
        header_ = sq_cluster_header_create(7, settings_, states_);
    }
    void TearDown() override {
        // Teardown runs in reverse of setup: the header goes before the states and settings it was
        // built from, and the error library is finalised last.
        sq_cluster_header_destroy(header_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        es_finalise();
    }
    // Builds a repeatable 16-byte hash: byte k is seed * 29 + k * 3, cut to 8 bits. Seed 1 starts
    // at 29 and seed 2 at 58, so the small seeds used here already differ in the first byte and
    // never share a partial hash by accident.
    static Hash hash(uint8_t seed) {
        Hash h{};
        for (int k = 0; k < 16; k++)
            h[k] = static_cast<uint8_t>(seed * 29 + k * 3);
        return h;
    }
    // Appends a stored row of `length` bytes at the data end.
    void add(const Hash &h, uint32_t length, uint32_t count, uint32_t flags = 0) {
        // The stored length is 4 bytes more than the data length, so a 100-byte row takes 104
        // bytes of body and the next row starts 104 further on.
        sq_cluster_header_add(header_, length, length, end_, length + 4, h.data(), flags, count);
        end_ += length + 4;
    }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_cluster_header_t *header_ = nullptr;
    // Body offset for the next row. Only the add helper advances it; rows added by calling the
    // header directly leave it alone.
    uint32_t end_ = 0;
};

// Takes the first 8 bytes of a hash as an integer in the machine's own byte order, copying with
// memcpy to avoid an unaligned or aliased read.
uint64_t partial_of(const Hash &h) {
    uint64_t p = 0;
    memcpy(&p, h.data(), 8);
    return p;
}

TEST_F(ClusterHeaderTest, CreatedFromSettingsAndStates) {
    EXPECT_EQ(sq_cluster_header_get_number(header_), 7u);
    EXPECT_EQ(sq_cluster_header_get_integrity_tag(header_), 0x1234u);
    EXPECT_FALSE(sq_cluster_header_is_modified(header_));
    EXPECT_EQ(sq_cluster_header_get_capacity(header_), 1070u);
    EXPECT_EQ(sq_cluster_header_get_compression_function(header_),
              static_cast<uint32_t>(sq_settings_get_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION)));
    // A lower bound only: the size must exceed 34 bytes for each of the 1070 rows of capacity,
    // which is 36380 bytes.
    EXPECT_GT(sq_cluster_header_memory_size(header_), 1070u * 34);
    sq_cluster_header_check(header_, TL_CHECK_FULL);
}

TEST_F(ClusterHeaderTest, PartialHashCollisionCannotBeAdded) {
    Hash a = hash(1);
    Hash b = a;
    b[12] ^= 0xFF;  // differs only after the first 8 bytes
    add(a, 100, 1);
    EXPECT_EQ(sq_cluster_header_find_chunklet(header_, a.data()), 0u);
    // The full lookup compares all 16 bytes and so rejects b, while the partial lookup below lands
    // on row 0 because the first 8 bytes agree. That same match is why adding b asserts although
    // its full hash is new.
    EXPECT_EQ(sq_cluster_header_find_chunklet(header_, b.data()), SQ_CLUSTER_NOT_FOUND);
    EXPECT_EQ(sq_cluster_header_find_partial_hash(header_, partial_of(b)), 0u);
    EXPECT_EQ(sq_cluster_header_find_partial_hash(header_, partial_of(hash(2))), SQ_CLUSTER_NOT_FOUND);
    EXPECT_ASSERTION(add(b, 50, 1), "Chunklet already present in map.");
}

TEST_F(ClusterHeaderTest, MovingDataPlaceholderToTheEnd) {
    Hash p = hash(1), r1 = hash(2), r2 = hash(3);
    // This placeholder does not move end_, so r1 still starts at offset 0 and r2 at 104.
    sq_cluster_header_add_data_placeholder(header_, 500, 600, 0, p.data(), SQ_CHUNKLET_FLAG_COMPACTED, 2);
    add(r1, 100, 1);
    add(r2, 200, 1);
    // Index 2 is r2, a real row, and index 3 is one past the last of the three rows; the two
    // misuses have separate messages.
    uint32_t index = 2;
    EXPECT_ASSERTION(sq_cluster_header_move_placeholder_to_end(header_, &index), "Not a placeholder chunklet.");
    index = 3;
    EXPECT_ASSERTION(sq_cluster_header_move_placeholder_to_end(header_, &index), "Chunklet index out of range.");
    // Clears whatever adding the placeholder left in this flag, so that the check after the move
    // shows the move itself does not raise it.
    sq_cluster_header_test_and_clear_newly_corrupt(header_);

    index = 0;
    // The index is passed by pointer and updated to the row's new place. The rows behind it shift
    // down by one, r1 from 1 to 0 and r2 from 2 to 1, and the hash lookups must follow them.
    sq_cluster_header_move_placeholder_to_end(header_, &index);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(sq_cluster_header_find_chunklet(header_, r1.data()), 0u);
    EXPECT_EQ(sq_cluster_header_find_chunklet(header_, r2.data()), 1u);
    EXPECT_EQ(sq_cluster_header_find_chunklet(header_, p.data()), 2u);
    sq_cluster_chunklet_entry_t e;
    sq_cluster_header_get_row(header_, 0, &e);
    EXPECT_EQ(e.stored_length, 100u);
    sq_cluster_header_get_row(header_, 2, &e);
    EXPECT_EQ(e.body_offset, 0u + 104 + 204);  // the end of the moved data
    EXPECT_EQ(e.serialised_length, 0u);
    EXPECT_EQ(e.reference_count, 2u);
    // An exact comparison: the compacted flag given when the placeholder was added is gone after
    // the move.
    EXPECT_EQ(e.flags, SQ_CHUNKLET_FLAG_CORRUPT);
    EXPECT_FALSE(sq_cluster_header_test_and_clear_newly_corrupt(header_));

    // The last row: nothing changes.
    sq_cluster_header_move_placeholder_to_end(header_, &index);
    EXPECT_EQ(index, 2u);
    sq_cluster_header_check(header_, TL_CHECK_FULL);
}

TEST_F(ClusterHeaderTest, SettersMarkOnlyRealChanges) {
    // Both calls store the value already held, so neither may mark the header.
    sq_cluster_header_set_integrity_tag(header_, 0x1234);
    sq_cluster_header_set_generation(header_, 0);
    EXPECT_FALSE(sq_cluster_header_is_modified(header_));
    sq_cluster_header_set_generation(header_, 5);
    EXPECT_EQ(sq_cluster_header_get_modified(header_), SQ_CLUSTER_MODIFIED_HEADER);
    sq_cluster_header_mark_modified(header_, SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN);
    // Nothing was unmarked since the generation change, so this value is the state after both that
    // change and the explicit mark.
    EXPECT_EQ(sq_cluster_header_get_modified(header_), 0x16);
    EXPECT_ASSERTION(sq_cluster_header_mark_modified(header_, SQ_CLUSTER_UNMODIFIED), "Bad modified type.");
    sq_cluster_header_mark_unmodified(header_);

    add(hash(1), 10, 1);
    sq_cluster_header_set_flag(header_, 0, SQ_CHUNKLET_FLAG_META_DATA, false);
    // Clearing a flag that was not set is no change. This also shows that adding a row does not
    // mark the header by itself.
    EXPECT_FALSE(sq_cluster_header_is_modified(header_));
    sq_cluster_header_set_flag(header_, 0, SQ_CHUNKLET_FLAG_DEDUPE, true);
    EXPECT_TRUE(sq_cluster_header_is_modified(header_));
    EXPECT_EQ(sq_cluster_header_get_summary(header_), 0x08);
    EXPECT_ASSERTION(sq_cluster_header_set_flag(header_, 1, SQ_CHUNKLET_FLAG_DEDUPE, true),
                     "Chunklet is out of bounds.");
}

TEST_F(ClusterHeaderTest, SuspectRowsAndTheCompactionSetting) {
    Hash a = hash(1), b = hash(2), c = hash(3), d = hash(4);
    add(a, 100, 1);
    add(b, 100, 0);                                // unreferenced
    add(c, 100, 0, SQ_CHUNKLET_FLAG_NOT_INDEXED);  // unreferenced, not in the index
    add(d, 100, 0, SQ_CHUNKLET_FLAG_SUSPECT);      // suspect, count 0
    // Default setting 0: the suspect row is referenced, yet ends no search.
    EXPECT_TRUE(sq_cluster_header_is_referenced(header_, 3));
    EXPECT_EQ(sq_cluster_header_get_unreferenced_count(header_), 2u);
    // Each row takes 104 bytes, so b and c give 2 * 104 = 208. Only b appears in the hash list, as
    // c is not indexed.
    EXPECT_EQ(sq_cluster_header_get_unreferenced_length(header_), 208u);
    array_t *hashes = sq_cluster_header_unreferenced_hashes(header_);
    ASSERT_EQ(array_get_length(hashes), 1u);
    EXPECT_EQ(memcmp(array_get(hashes, 0), b.data(), 16), 0);
    array_destroy(hashes);
    // Row a ends at 104. Row d ends at 416 and counts as referenced, but is passed over here.
    EXPECT_EQ(sq_cluster_header_last_referenced_end(header_), 104u);
    EXPECT_EQ(sq_cluster_header_get_summary(header_), 0x02);

    // Changed on the live settings object after the header was created, and the header follows it
    // at once. Row d now joins b and c: 3 * 104 = 312 bytes, and the hash list holds b and d.
    sq_settings_set_integer(settings_, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES, 1);
    EXPECT_FALSE(sq_cluster_header_is_referenced(header_, 3));
    EXPECT_EQ(sq_cluster_header_get_unreferenced_count(header_), 3u);
    EXPECT_EQ(sq_cluster_header_get_unreferenced_length(header_), 312u);
    hashes = sq_cluster_header_unreferenced_hashes(header_);
    EXPECT_EQ(array_get_length(hashes), 2u);
    array_destroy(hashes);
    // Now the suspect row ends the search.
    EXPECT_EQ(sq_cluster_header_last_referenced_end(header_), 416u);
}

TEST_F(ClusterHeaderTest, SummaryBits) {
    add(hash(1), 10, 1, SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION);
    add(hash(2), 10, 1, SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_RECOUNT);
    EXPECT_EQ(sq_cluster_header_get_summary(header_), 0x04 | 0x10 | 0x40);
}

TEST_F(ClusterHeaderTest, NewlyCorruptAgainstAnOlderHeader) {
    sq_cluster_header_t *older = sq_cluster_header_create(7, settings_, states_);
    Hash a = hash(1), b = hash(2);
    sq_cluster_header_add(older, 10, 10, 0, 14, a.data(), SQ_CHUNKLET_FLAG_CORRUPT, 1);
    sq_cluster_header_add(older, 10, 10, 14, 14, b.data(), 0, 1);
    // An older header's flag is carried over by the update, so it must start clear or the first
    // expectation would not test the row comparison alone.
    sq_cluster_header_test_and_clear_newly_corrupt(older);
    add(a, 10, 1, SQ_CHUNKLET_FLAG_CORRUPT);
    add(b, 10, 1);
    sq_cluster_header_update_newly_corrupt(header_, older);
    EXPECT_FALSE(sq_cluster_header_test_and_clear_newly_corrupt(header_));  // a was corrupt before
    sq_cluster_header_set_flag(header_, 1, SQ_CHUNKLET_FLAG_CORRUPT, true);
    sq_cluster_header_update_newly_corrupt(header_, older);
    EXPECT_TRUE(sq_cluster_header_test_and_clear_newly_corrupt(header_));  // b was sound
    // The older header's own flag carries over, and is cleared there.
    sq_cluster_header_set_flag(header_, 1, SQ_CHUNKLET_FLAG_CORRUPT, false);
    // With b sound again, a is the only corrupt row and it was corrupt before, so a raised flag
    // can now come only from the older header.
    sq_cluster_chunklets_set_newly_corrupt(older->chunklets, true);
    sq_cluster_header_update_newly_corrupt(header_, older);
    EXPECT_TRUE(sq_cluster_header_test_and_clear_newly_corrupt(header_));
    EXPECT_FALSE(sq_cluster_header_test_and_clear_newly_corrupt(older));
    sq_cluster_header_destroy(older);
}

TEST_F(ClusterHeaderTest, CopyReinitialiseAndClear) {
    add(hash(1), 10, 1);
    sq_cluster_header_add_placeholder(header_, 9, 9, hash(2).data(), 0);
    sq_cluster_header_set_generation(header_, 44);
    sq_cluster_header_t *copy = sq_cluster_header_create(9, settings_, states_);
    sq_cluster_header_copy(copy, header_);
    // The copy was created with number 9 and takes 7 from its source.
    EXPECT_EQ(sq_cluster_header_get_number(copy), 7u);
    EXPECT_EQ(sq_cluster_header_get_generation(copy), 44u);
    EXPECT_EQ(sq_cluster_header_get_placeholder_count(copy), 1u);
    EXPECT_EQ(sq_cluster_header_find_chunklet(copy, hash(1).data()), 0u);
    // A placeholder is copied and counted, but a hash lookup does not find it.
    EXPECT_EQ(sq_cluster_header_find_chunklet(copy, hash(2).data()), SQ_CLUSTER_NOT_FOUND);
    // The copy owns a separate row store, so clearing it below leaves the source's rows in place.
    EXPECT_NE(copy->chunklets, header_->chunklets);
    EXPECT_ASSERTION(sq_cluster_header_copy(copy, copy), "Source and destination are the same!");

    sq_cluster_header_clear(copy);
    EXPECT_EQ(sq_cluster_header_get_count(copy), 0u);
    EXPECT_EQ(sq_cluster_header_get_number(copy), 7u);
    EXPECT_EQ(sq_cluster_header_find_chunklet(copy, hash(1).data()), SQ_CLUSTER_NOT_FOUND);

    sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 99);
    // Unlike clear, which keeps the number, this takes a new number and reads the tag from the
    // states again. It also drops the modified mark left by the generation change.
    sq_cluster_header_reinitialise(header_, states_, 12);
    EXPECT_EQ(sq_cluster_header_get_number(header_), 12u);
    EXPECT_EQ(sq_cluster_header_get_integrity_tag(header_), 99u);
    EXPECT_FALSE(sq_cluster_header_is_modified(header_));
    EXPECT_EQ(sq_cluster_header_get_count(header_), 0u);
    EXPECT_EQ(sq_cluster_header_get_placeholder_count(header_), 0u);
    sq_cluster_header_destroy(copy);
}

TEST_F(ClusterHeaderTest, LoadRowsRefusesSharedPartialHashes) {
    // Two rows whose hashes share their first 8 bytes, with valid digests.
    sq_cluster_header_t *other = sq_cluster_header_create(7, settings_, states_);
    Hash a = hash(1);
    Hash b = a;
    b[15] ^= 1;
    // Rows go straight into the row store because the header's own add would assert on the shared
    // partial hash.
    sq_cluster_chunklets_add(other->chunklets, 1, 10, 10, 0, 14, 0, a.data());
    sq_cluster_chunklets_add(other->chunklets, 1, 10, 10, 14, 14, 0, b.data());
    std::vector<uint8_t> part(4096);
    sq_cluster_chunklets_serialise(other->chunklets, part.data(), part.size());
    errstack_t *error = sq_cluster_header_load_rows(header_, part.data(), part.size(), 2, 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    // A refused load leaves no rows behind, and the same header can still take the valid load that
    // follows.
    EXPECT_EQ(sq_cluster_header_get_count(header_), 0u);
    // One row loads and is found.
    sq_cluster_chunklets_reset(other->chunklets);
    sq_cluster_chunklets_add(other->chunklets, 1, 10, 10, 0, 14, 0, a.data());
    sq_cluster_chunklets_serialise(other->chunklets, part.data(), part.size());
    ASSERT_EQ(sq_cluster_header_load_rows(header_, part.data(), part.size(), 1, 0), nullptr);
    EXPECT_EQ(sq_cluster_header_find_chunklet(header_, a.data()), 0u);
    sq_cluster_header_destroy(other);
}

TEST_F(ClusterHeaderTest, CheckSerialisedNamesTheFailedPart) {
    uwide size = sq_cluster_header_slot_size(settings_, states_) - 64;
    ASSERT_EQ(size, 32768u - 64);
    // A hand-built serialised header: summary, no rows.
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = 7;
    const char *failed = nullptr;
    // Failure is reported by a return of 0, with the name of the failed part written through the
    // last argument.
    EXPECT_EQ(sq_cluster_header_check_serialised(settings_, states_, bytes.data(), size, &failed), 0u);
    EXPECT_STREQ(failed, "header summary");
}

TEST_F(ClusterHeaderTest, BrokenRecordsAreAssertions) {
    EXPECT_ASSERTION(sq_cluster_header_get_number(nullptr), "Cluster Header is NULL.");
    header_->magic1 ^= 1;
    EXPECT_ASSERTION(sq_cluster_header_get_number(header_), "Cluster Header MAG1.");
    // Flipping the same bit again restores the value, so the next check sees only magic2 broken.
    header_->magic1 ^= 1;
    header_->magic2 ^= 1;
    EXPECT_ASSERTION(sq_cluster_header_get_number(header_), "Cluster Header MAG2.");
    // Restored before teardown, which still has to destroy this header.
    header_->magic2 ^= 1;
}

}  // namespace

}  // namespace sq_cluster_header_test
