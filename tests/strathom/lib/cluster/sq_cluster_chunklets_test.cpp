/*
 * Checks the table of chunklet rows and placeholders that a cluster keeps in memory, and the
 * serialised part it is written to and loaded from. Field widths, capacity and slot size come from
 * the settings and the recorded states, so tests change those before they make a table. Rows fill
 * a table from the front and placeholders from the top, with tallies of unreferenced, corrupt and
 * dedupe rows kept alongside; the full check recounts them after changes. Serialised parts are
 * compared with digests computed here, then damaged or built by hand to see that loading refuses
 * them.
 */
#include "cluster/sq_cluster_chunklets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "base/errstack.h"
#include "engine/sq_states.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace sq_cluster_chunklets_test {

namespace {

// Settings and states of one store; compression and sizes adjustable before the
// first table is made (the state records the compression function once).
class ClusterChunkletsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        settings_ = sq_settings_create();
        states_ = sq_states_create();
    }
    void TearDown() override {
        // Tables go before the states and settings they were made from.
        for (sq_cluster_chunklets_t *t : tables_)
            sq_cluster_chunklets_destroy(t);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        es_finalise();
    }
    void set(uint64_t number, int64_t value) { sq_settings_set_integer(settings_, number, value); }
    // The fixture owns each table made here, so a test never destroys one itself; duplicates are
    // pushed onto tables_ by the test that makes them.
    sq_cluster_chunklets_t *make() {
        tables_.push_back(sq_cluster_chunklets_create(settings_, states_));
        return tables_.back();
    }
    // A table of capacity 4: body = mean gives d = 1, capacity 2, doubled.
    sq_cluster_chunklets_t *make_small() {
        set(SQ_SETTINGS_CLUSTER_BODY_SIZE, 16384);
        // The capacity is settled when the table is created, so the setting has to be in place
        // first.
        return make();
    }
    // Gives a distinct, predictable hash for each seed, with bytes that count up and wrap at 256.
    // Seed 3 starts at 93, or 0x5D, and ends at 0x6C.
    static std::array<uint8_t, 16> hash(uint8_t seed) {
        std::array<uint8_t, 16> h{};
        for (int k = 0; k < 16; k++)
            h[k] = static_cast<uint8_t>(seed * 31 + k);
        return h;
    }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    std::vector<sq_cluster_chunklets_t *> tables_;
};

// Computes the digest straight from OpenSSL, so the expected value owes nothing to the code under
// test. MD5 always gives 16 bytes, which is why size is not looked at.
std::array<uint8_t, 16> md5(const uint8_t *data, size_t length) {
    std::array<uint8_t, 16> digest{};
    unsigned int size = 0;
    EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

TEST_F(ClusterChunkletsTest, FieldWidthsFollowMaximumChunkletLength) {
    struct Case {
        int64_t maximum;
        uint32_t serialised, stored, input;
    };
    // The serialised length is the stored length plus a 4-byte header, so it can need one byte
    // more than the other two. A maximum of 255 gives 259, which takes two bytes, and 65535 gives
    // 65539, which takes three.
    const Case cases[] = {{255, 2, 1, 1}, {32768, 2, 2, 2}, {65535, 3, 2, 2}, {16777215, 4, 3, 3}};
    for (const Case &c : cases) {
        set(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, c.maximum);
        sq_cluster_chunklets_widths_t w;
        sq_cluster_chunklets_widths(settings_, &w);
        EXPECT_EQ(w.width[0], 4u) << c.maximum;
        EXPECT_EQ(w.width[1], c.serialised) << c.maximum;
        EXPECT_EQ(w.width[2], c.stored) << c.maximum;
        EXPECT_EQ(w.width[3], c.input) << c.maximum;
        EXPECT_EQ(w.width[4], 4u) << c.maximum;
        EXPECT_EQ(w.width[5], 16u) << c.maximum;
        // The 4 bytes of width[0], the reference count, are left out: counts are kept apart from
        // the entries. For a maximum of 255 the entry is 2 + 1 + 1 + 4 + 16 = 24 bytes.
        EXPECT_EQ(sq_cluster_chunklets_entry_size(settings_), c.serialised + c.stored + c.input + 4 + 16);
    }
}

TEST_F(ClusterChunkletsTest, DefaultCapacityIsDoubledByTheRecordedCompression) {
    // 1070 is 535 doubled. This call also records the compression function in the states, which
    // the next check relies on.
    EXPECT_EQ(sq_cluster_chunklets_capacity(settings_, states_), 1070u);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_INITIAL_COMPRESSION_FUNCTION),
              static_cast<uint64_t>(sq_settings_get_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION)));
    // The state, not the setting, decides.
    set(SQ_SETTINGS_COMPRESSION_FUNCTION, 0);
    EXPECT_EQ(sq_cluster_chunklets_capacity(settings_, states_), 1070u);
    // A recorded function of 0 takes the doubling away.
    sq_states_set(states_, SQ_STATES_INITIAL_COMPRESSION_FUNCTION, 0);
    EXPECT_EQ(sq_cluster_chunklets_capacity(settings_, states_), 535u);
    // Mean above the body size: d = 0.
    set(SQ_SETTINGS_CLUSTER_BODY_SIZE, 8192);
    // Even with d = 0 there is room for one row, which the recorded function below doubles to two.
    EXPECT_EQ(sq_cluster_chunklets_capacity(settings_, states_), 1u);
    sq_states_set(states_, SQ_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
    EXPECT_EQ(sq_cluster_chunklets_capacity(settings_, states_), 2u);
}

TEST_F(ClusterChunkletsTest, DefaultSlotSizeIs32KiB) {
    // 1070 rows of 26 entry bytes and a 4-byte reference count take 32100 bytes, which leaves 668
    // of the slot for the digests and the rest.
    EXPECT_EQ(sq_cluster_chunklets_slot_size(settings_, states_), 32768u);
}

TEST_F(ClusterChunkletsTest, FieldsAreLittleEndianAndBounded) {
    uint8_t bytes[4] = {};
    // The lowest byte comes first: 0x123456 is stored as 56 34 12, and the fourth byte is not
    // touched.
    sq_cluster_chunklets_write_field(bytes, 3, 0x123456);
    EXPECT_EQ(bytes[0], 0x56);
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(sq_cluster_chunklets_read_field(bytes, 3), 0x123456u);
    // 256 and 0x10000 are the smallest values that no longer fit one and two bytes. Widths 5 and 0
    // are refused whatever the value.
    EXPECT_ASSERTION(sq_cluster_chunklets_write_field(bytes, 1, 256), "Field is out of bounds.");
    EXPECT_ASSERTION(sq_cluster_chunklets_write_field(bytes, 2, 0x10000), "Field is out of bounds.");
    EXPECT_ASSERTION(sq_cluster_chunklets_write_field(bytes, 5, 1), "Unsupported field size.");
    EXPECT_ASSERTION(sq_cluster_chunklets_read_field(bytes, 0), "Unsupported field size.");
}

TEST_F(ClusterChunkletsTest, StoredLengthTooLargeForItsField) {
    set(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 255);
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1);
    // Only the stored length of 256 is too large for its one-byte field. The serialised length of
    // 260 has two bytes and the input length of 10 fits in one, so neither can be what raises the
    // assertion.
    EXPECT_ASSERTION(sq_cluster_chunklets_add(t, 1, 256, 10, 0, 260, 0, h.data()), "Field is out of bounds.");
}

TEST_F(ClusterChunkletsTest, AddAndGetRoundTrip) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(3);
    // After the reference count come the stored length, the input length, the body offset and the
    // serialised length. The last is 1000 plus the 4-byte header.
    sq_cluster_chunklets_add(t, 7, 1000, 1200, 0, 1004, SQ_CHUNKLET_FLAG_DEDUPE | SQ_CHUNKLET_FLAG_CORRUPT, h.data());
    sq_cluster_chunklet_entry_t e;
    sq_cluster_chunklets_get(t, 0, &e);
    EXPECT_EQ(e.reference_count, 7u);
    EXPECT_EQ(e.body_offset, 0u);
    EXPECT_EQ(e.serialised_length, 1004u);
    EXPECT_EQ(e.stored_length, 1000u);
    EXPECT_EQ(e.input_length, 1200u);
    EXPECT_EQ(e.flags, SQ_CHUNKLET_FLAG_DEDUPE | SQ_CHUNKLET_FLAG_CORRUPT);
    EXPECT_EQ(memcmp(e.hash.bytes, h.data(), 16), 0);
    EXPECT_EQ(sq_cluster_chunklets_get_dedupe_count(t), 1u);
    EXPECT_EQ(sq_cluster_chunklets_get_corrupt_count(t), 1u);
    // Adding a corrupt row raises the mark and the first call takes it down, so the second finds
    // nothing.
    EXPECT_TRUE(sq_cluster_chunklets_test_and_clear_newly_corrupt(t));
    EXPECT_FALSE(sq_cluster_chunklets_test_and_clear_newly_corrupt(t));
    uint64_t partial = 0;
    // The partial hash is the first 8 bytes of the hash, taken in memory order.
    memcpy(&partial, h.data(), 8);
    EXPECT_EQ(sq_cluster_chunklets_get_partial_hash(t, 0), partial);
    EXPECT_EQ(sq_cluster_chunklets_get_element_data_length(t, 0), 1000u);
    EXPECT_EQ(sq_cluster_chunklets_get_element_length(t, 0), 1004u);
    // Two upper-case hex digits for each byte, from 5D for seed 3. The caller has to destroy the
    // rope.
    rope_t *text = sq_cluster_chunklets_hash_text(t, 0);
    EXPECT_STREQ(rope_get_string(text), "5D5E5F606162636465666768696A6B6C");
    rope_destroy(text);
    // With one row, index 1 is the first one out of range.
    EXPECT_ASSERTION(sq_cluster_chunklets_get(t, 1, &e), "Chunklet is out of bounds.");
    // The offset of 1004 follows on from the first row, so the flag is the only thing wrong with
    // this call.
    EXPECT_ASSERTION(sq_cluster_chunklets_add(t, 1, 1, 1, 1004, 5, SQ_CHUNKLET_FLAG_COMPACTED, h.data()),
                     "Must not set compacted flag.");
    EXPECT_ASSERTION(sq_cluster_chunklets_get_compressed_serialised_length(t, 0), "Chunklet is not compressed.");
    // Also shows that the refused calls above left the rows and tallies in agreement.
    sq_cluster_chunklets_check(t, TL_CHECK_FULL);
}

TEST_F(ClusterChunkletsTest, FullTableDropsNewestPlaceholder) {
    sq_cluster_chunklets_t *t = make_small();
    ASSERT_EQ(sq_cluster_chunklets_get_capacity(t), 4u);
    auto a = hash(1), b = hash(2), c = hash(3), d = hash(4), e = hash(5);
    // A placeholder keeps its lengths, hash and metadata flag; COMPRESSED is dropped, and CORRUPT
    // and COMPACTED are set for it, as the read below shows.
    sq_cluster_chunklets_add_placeholder(t, 10, 11, SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_META_DATA,
                                         a.data());
    sq_cluster_chunklets_add_placeholder(t, 20, 21, 0, b.data());
    sq_cluster_chunklets_add(t, 1, 30, 30, 0, 34, 0, c.data());
    sq_cluster_chunklets_add(t, 1, 40, 40, 34, 44, 0, d.data());
    // Placeholders read back top slot first, flags rewritten.
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_chunklets_get_placeholder(t, 0, &entry);
    EXPECT_EQ(entry.stored_length, 10u);
    EXPECT_EQ(entry.flags, SQ_CHUNKLET_FLAG_META_DATA | SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_COMPACTED);
    // A placeholder has no bytes in the body and no references, so both read as 0.
    EXPECT_EQ(entry.serialised_length, 0u);
    EXPECT_EQ(entry.reference_count, 0u);
    sq_cluster_chunklets_get_placeholder(t, 1, &entry);
    EXPECT_EQ(entry.stored_length, 20u);
    // Placeholders are not counted as corrupt rows.
    EXPECT_EQ(sq_cluster_chunklets_get_corrupt_count(t), 0u);

    // Full: a new placeholder changes nothing, a new row takes the newest one's slot.
    sq_cluster_chunklets_add_placeholder(t, 50, 51, 0, e.data());
    // Two rows and two placeholders already fill the four slots, and a placeholder never pushes
    // out another entry.
    EXPECT_EQ(sq_cluster_chunklets_get_placeholder_count(t), 2u);
    // The offset of 78 is where the previous row ends, 34 + 44. The row takes the slot of the
    // placeholder with length 20, so the older one with length 10 is left.
    sq_cluster_chunklets_add(t, 0, 50, 50, 78, 54, 0, e.data());
    EXPECT_EQ(sq_cluster_chunklets_get_count(t), 3u);
    EXPECT_EQ(sq_cluster_chunklets_get_placeholder_count(t), 1u);
    sq_cluster_chunklets_get_placeholder(t, 0, &entry);
    EXPECT_EQ(entry.stored_length, 10u);
    // Three of four slots hold rows. The remaining placeholder does not count against the room, as
    // a row may take its slot, so one row fits and two do not.
    EXPECT_FALSE(sq_cluster_chunklets_has_room(t, 2, false));
    EXPECT_TRUE(sq_cluster_chunklets_has_room(t, 1, false));
    EXPECT_TRUE(sq_cluster_chunklets_has_room(t, 2, true));  // the unreferenced row counts free
    // This fourth row pushes out the last placeholder. After it there is nothing left to give way,
    // and the next add is an assertion.
    sq_cluster_chunklets_add(t, 1, 60, 60, 132, 64, 0, a.data());
    EXPECT_ASSERTION(sq_cluster_chunklets_add(t, 1, 70, 70, 196, 74, 0, b.data()), "Chunklet array is full.");
    sq_cluster_chunklets_check(t, TL_CHECK_FULL);
}

TEST_F(ClusterChunkletsTest, SuspectFlagMovesUnreferencedRowBetweenTallies) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1), g = hash(2);
    // Row 0 has no references and so enters the tallies with its serialised length of 104; row 1,
    // with three references, stays out of them.
    sq_cluster_chunklets_add(t, 0, 100, 100, 0, 104, 0, h.data());
    sq_cluster_chunklets_add(t, 3, 200, 200, 104, 204, 0, g.data());
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(t, true), 1u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(t, true), 104u);
    sq_cluster_chunklets_set_flags(t, 0, SQ_CHUNKLET_FLAG_SUSPECT);
    // The suspect row has left the tally read with true and is found, with its 104 bytes, in the
    // one read with false.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(t, true), 0u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(t, false), 1u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(t, false), 104u);
    // An unreferenced row that is suspect passes as referenced when asked with false, and as
    // unreferenced when asked with true.
    EXPECT_TRUE(sq_cluster_chunklets_is_referenced(t, 0, false));
    EXPECT_FALSE(sq_cluster_chunklets_is_referenced(t, 0, true));
    sq_cluster_chunklets_check(t, TL_CHECK_FULL);
    sq_cluster_chunklets_set_flags(t, 0, 0);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(t, true), 1u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(t, true), 104u);
    // Reference count changes move rows in and out of the tallies.
    sq_cluster_chunklets_set_reference_count(t, 1, 0);
    // Both rows are now unreferenced, 104 + 204 = 308 bytes; giving row 0 two references below
    // leaves the 204 of row 1.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(t, true), 308u);
    sq_cluster_chunklets_set_reference_count(t, 0, 2);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(t, true), 1u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(t, true), 204u);
    sq_cluster_chunklets_check(t, TL_CHECK_FULL);
}

TEST_F(ClusterChunkletsTest, OverrideChangesReadsOnly) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1), g = hash(2);
    sq_cluster_chunklets_add(t, 0, 100, 100, 0, 104, 0, h.data());
    sq_cluster_chunklets_add(t, 9, 200, 200, 104, 204, 0, g.data());
    sq_cluster_chunklets_set_reference_override(t, 5);
    for (uint32_t i = 0; i < 2; i++) {
        // Stored counts of 0 and 9 both read as 5 while the override is on.
        EXPECT_EQ(sq_cluster_chunklets_get_reference_count(t, i), 5u);
        EXPECT_TRUE(sq_cluster_chunklets_is_referenced(t, i, true));
    }
    // The tally goes by the stored counts, where row 0 still has none.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(t, true), 1u);
    // The first value that does not fit 32 bits. The OFF value below is accepted all the same, as
    // the way to end the override.
    EXPECT_ASSERTION(sq_cluster_chunklets_set_reference_override(t, 0x100000000ULL),
                     "Reference count override must be within the UINT32 range.");
    sq_cluster_chunklets_set_reference_override(t, SQ_CLUSTER_REFERENCE_OVERRIDE_OFF);
    // The stored counts come back unchanged, so the override was not written into the rows.
    EXPECT_EQ(sq_cluster_chunklets_get_reference_count(t, 0), 0u);
    EXPECT_EQ(sq_cluster_chunklets_get_reference_count(t, 1), 9u);
}

TEST_F(ClusterChunkletsTest, UpdateKeepsCountsAndTallies) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1);
    sq_cluster_chunklets_add(t, 0, 100, 100, 0, 104, SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION, h.data());
    sq_cluster_chunklet_entry_t e;
    sq_cluster_chunklets_get(t, 0, &e);
    struct Step {
        uint32_t count, length, flags;
    };
    // The order matters: each step starts from the row the step before left, so that the row
    // passes through each kind of move between the tallies.
    const Step steps[] = {
        {0, 60, SQ_CHUNKLET_FLAG_COMPRESSED},                            // 0 -> 0, new length
        {0, 60, SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SUSPECT},  // other tally
        {4, 60, SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_RECOUNT},     // 0 -> referenced
        {4, 80, SQ_CHUNKLET_FLAG_DEDUPE},                                 // both referenced
        {0, 80, 0},                                                       // referenced -> 0
    };
    for (const Step &s : steps) {
        e.reference_count = s.count;
        e.serialised_length = s.length;
        e.flags = s.flags;
        // The whole entry is written back; fields that no step sets, such as the stored length,
        // keep the values read at the start.
        sq_cluster_chunklets_update(t, 0, &e);
        sq_cluster_chunklets_check(t, TL_CHECK_FULL);  // recounts against the tallies
    }
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(t, true), 80u);
    // Raised by the third step's CORRUPT flag. It outlives that flag, which the fourth step took
    // away, until it is tested.
    EXPECT_TRUE(sq_cluster_chunklets_test_and_clear_newly_corrupt(t));
}

TEST_F(ClusterChunkletsTest, SerialisedRoundTripRecountsOffsets) {
    sq_cluster_chunklets_t *t = make();
    // Lengths include the 4-byte header, so the second row, with a length of 4, stores no data at
    // all.
    const uint32_t lengths[] = {104, 4, 3000, 77};
    uint32_t offset = 0;
    for (uint32_t i = 0; i < 4; i++) {
        auto h = hash(static_cast<uint8_t>(i + 1));
        sq_cluster_chunklets_add(t, i % 2, lengths[i] - 4, lengths[i], offset, lengths[i],
                                 i == 2 ? uint32_t{SQ_CHUNKLET_FLAG_CORRUPT} : 0u, h.data());
        offset += lengths[i];
    }
    auto p = hash(9);
    sq_cluster_chunklets_add_placeholder(t, 33, 34, 0, p.data());
    uwide length = sq_cluster_chunklets_slot_size(settings_, states_) - 64 - 104;
    std::vector<uint8_t> part(length, 0xAA);
    sq_cluster_chunklets_serialise(t, part.data(), length);
    // Starts non-null, so the null below shows that a successful check clears it.
    const char *failed = "x";
    EXPECT_TRUE(sq_cluster_chunklets_verify_serialised(part.data(), length, 4, &failed));
    EXPECT_EQ(failed, nullptr);
    // Independent digests.
    std::array<uint8_t, 16> refs;
    // With four rows the part holds 16 bytes of reference counts, then their digest at 16, then
    // the rows from 32, and the main digest in the last 16 bytes. The main digest therefore covers
    // length - 48 bytes, unused space included.
    memcpy(refs.data(), part.data() + 16, 16);
    EXPECT_EQ(refs, md5(part.data(), 16));
    std::array<uint8_t, 16> main;
    memcpy(main.data(), part.data() + length - 16, 16);
    EXPECT_EQ(main, md5(part.data() + 32, length - 48));

    sq_cluster_chunklets_t *u = make();
    // The numbers of rows and placeholders are handed in by the caller.
    ASSERT_EQ(sq_cluster_chunklets_load(u, part.data(), length, 4, 1), nullptr);
    offset = 0;
    for (uint32_t i = 0; i < 4; i++) {
        // Offsets are summed again from the serialised lengths in row order: 0, 104, 108 and 3108.
        EXPECT_EQ(sq_cluster_chunklets_get_offset(u, i), offset);
        offset += lengths[i];
    }
    EXPECT_EQ(sq_cluster_chunklets_get_corrupt_count(u), 1u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(u, true), 2u);
    // Rows 0 and 2 were added with i % 2 = 0 references, so their lengths make up the tally.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(u, true), 104u + 3000u);
    // A row that was already corrupt when loaded does not count as newly corrupt.
    EXPECT_FALSE(sq_cluster_chunklets_test_and_clear_newly_corrupt(u));
    sq_cluster_chunklet_entry_t e;
    sq_cluster_chunklets_get_placeholder(u, 0, &e);
    EXPECT_EQ(e.stored_length, 33u);
    sq_cluster_chunklets_check(u, TL_CHECK_FULL);
    // The cached digest is reused: serialising again gives the same bytes.
    std::vector<uint8_t> again(length, 0x55);
    // The two buffers started with different fill, so equal bytes also show that serialise writes
    // the part in full, unused space included.
    sq_cluster_chunklets_serialise(u, again.data(), length);
    EXPECT_EQ(again, part);
}

TEST_F(ClusterChunkletsTest, ReferenceCountChangeKeepsCachedMainDigest) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1);
    sq_cluster_chunklets_add(t, 1, 10, 10, 0, 14, 0, h.data());
    uwide length = 4096;
    std::vector<uint8_t> part(length);
    sq_cluster_chunklets_serialise(t, part.data(), length);
    EXPECT_EQ(t->main_digest_valid, 1);
    sq_cluster_chunklets_set_reference_count(t, 0, 2);
    // Reference counts lie outside the main digest and have one of their own, so a count can
    // change without the rows being digested again.
    EXPECT_EQ(t->main_digest_valid, 1);
    sq_cluster_chunklets_set_flags(t, 0, SQ_CHUNKLET_FLAG_META_DATA);
    // Flags are part of the row bytes that the main digest covers, so changing one has to drop the
    // cached digest.
    EXPECT_EQ(t->main_digest_valid, 0);
}

// The main digest is taken on from the rows that did not change since the last
// serialise; whatever changed, and wherever, it is the digest of the bytes written.
TEST_F(ClusterChunkletsTest, MainDigestFollowsEveryChangeOfTheRows) {
    sq_cluster_chunklets_t *t = make();
    // Null until the duplicate step makes it; from then on the loop checks both tables after each
    // step.
    sq_cluster_chunklets_t *copy = nullptr;
    uint32_t offset = 0;
    uint8_t seed = 0;
    // The seed and offset are shared by both tables, so adding to the copy moves the offset on for
    // t as well. The reset step sets it back to 0 together with t.
    auto add = [&](sq_cluster_chunklets_t *table) {
        auto h = hash(++seed);
        sq_cluster_chunklets_add(table, 1, 100, 100, offset, 104, 0, h.data());
        offset += 104;
    };
    // The steps build on each other and cannot be reordered: row 20, for one, exists only after
    // the 30 rows are appended.
    struct Step {
        const char *name;
        std::function<void()> change;
    } steps[] = {
        {"empty", [] {}},
        {"first rows", [&] { for (int k = 0; k < 9; k++) add(t); }},
        {"one appended", [&] { add(t); }},
        {"many appended", [&] { for (int k = 0; k < 30; k++) add(t); }},
        {"first row's flags", [&] { sq_cluster_chunklets_set_flags(t, 0, SQ_CHUNKLET_FLAG_META_DATA); }},
        {"appended after", [&] { add(t); }},
        {"a middle row set", [&] {
             sq_cluster_chunklet_entry_t e;
             // Reads the row first and writes it back with one flag more, so that only the flags
             // differ.
             sq_cluster_chunklets_get(t, 20, &e);
             e.flags |= SQ_CHUNKLET_FLAG_META_DATA;
             sq_cluster_chunklets_set(t, 20, &e);
         }},
        {"last row's flags", [&] { sq_cluster_chunklets_set_flags(t, sq_cluster_chunklets_get_count(t) - 1, 0); }},
        {"placeholder", [&] { auto h = hash(200); sq_cluster_chunklets_add_placeholder(t, 7, 7, 0, h.data()); }},
        {"second placeholder", [&] { auto h = hash(201); sq_cluster_chunklets_add_placeholder(t, 8, 8, 0, h.data()); }},
        {"appended before the placeholders", [&] { add(t); }},
        {"reference count only", [&] { sq_cluster_chunklets_set_reference_count(t, 3, 5); }},
        {"duplicate appended to", [&] { copy = sq_cluster_chunklets_duplicate(t); tables_.push_back(copy); add(copy); }},
        {"reset and refilled", [&] { sq_cluster_chunklets_reset(t); offset = 0; for (int k = 0; k < 5; k++) add(t); }},
        {"loaded and appended", [&] {
             std::vector<uint8_t> part(8192);
             sq_cluster_chunklets_serialise(t, part.data(), part.size());
             // Taken before the reset, which clears the count that load needs. The offset is left
             // at 5 * 104 = 520, where the row added after loading belongs.
             const uint32_t n = sq_cluster_chunklets_get_count(t);
             sq_cluster_chunklets_reset(t);
             ASSERT_EQ(sq_cluster_chunklets_load(t, part.data(), part.size(), n, 0), nullptr);
             add(t);
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        for (sq_cluster_chunklets_t *table : {t, copy}) {
            if (table == nullptr)
                continue;
            // The main digest runs on over the unused space, so the same rows give a different
            // digest for each length.
            for (uwide length : {uwide{8192}, uwide{4096}}) {
                std::vector<uint8_t> part(length, 0x55);
                sq_cluster_chunklets_serialise(table, part.data(), length);
                // Rows follow 4 bytes of reference count for each row and the 16-byte digest of
                // those counts; for 10 rows they start at 56.
                const uwide rows_start = 4 * uwide{sq_cluster_chunklets_get_count(table)} + 16;
                std::array<uint8_t, 16> main;
                memcpy(main.data(), part.data() + length - 16, 16);
                EXPECT_EQ(main, md5(part.data() + rows_start, length - 16 - rows_start)) << length;
                // The cached digest goes with the length it was taken for.
                sq_cluster_chunklets_rows_changed(table, sq_cluster_chunklets_get_count(table));
            }
        }
    }
}

TEST_F(ClusterChunkletsTest, DamagedTablePartIsReportedNotRead) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1);
    sq_cluster_chunklets_add(t, 1, 10, 10, 0, 14, 0, h.data());
    uwide length = 2048;
    std::vector<uint8_t> part(length);
    sq_cluster_chunklets_serialise(t, part.data(), length);
    const char *failed = nullptr;
    // Counts whose reference bytes cannot fit the part.
    for (uint32_t count : {0xFFFFFFFFu, 0x40000000u, 509u}) {
        // 509 counts take 2036 bytes, and with their 16-byte digest 2052, more than the 2048 of
        // the part. The two large counts, times 4, would wrap in 32 bits, 0x40000000 to exactly 0,
        // and must still be refused.
        EXPECT_FALSE(sq_cluster_chunklets_verify_serialised(part.data(), length, count, &failed)) << count;
        EXPECT_STREQ(failed, "chunklet reference");
    }
    // One row ends at 4 + 16 + 26 = 46, so byte 100 belongs to no row. The main digest covers it
    // all the same, while the reference digest still matches.
    part[100] ^= 1;  // zero fill
    EXPECT_FALSE(sq_cluster_chunklets_verify_serialised(part.data(), length, 1, &failed));
    EXPECT_STREQ(failed, "chunklet main");

    // Loading refuses counts beyond the capacity or the part, whatever the digests say.
    sq_cluster_chunklets_t *u = make();
    struct Case {
        uint32_t count, placeholders;
    };
    // The capacity is 1070: the first case exceeds it with rows alone, the second with 1000 + 71,
    // and the third has a sum that would wrap to 1 in 32 bits. The last fits the capacity, but 100
    // rows of 30 bytes need 3000 of a 2048-byte part.
    for (Case c : {Case{1071, 0}, Case{1000, 71}, Case{0xFFFFFFFF, 2}, Case{100, 0}}) {
        errstack_t *error = sq_cluster_chunklets_load(u, part.data(), length, c.count, c.placeholders);
        ASSERT_NE(error, nullptr) << c.count;
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        es_destroy(error);
        // A refused load leaves the table empty, not partly filled.
        EXPECT_EQ(sq_cluster_chunklets_get_count(u), 0u);
    }
}

TEST_F(ClusterChunkletsTest, LoadRefusesRowsBreakingTheRules) {
    sq_cluster_chunklets_t *t = make();
    uwide length = 2048;
    struct Case {
        uint32_t stored, serialised, flags;
        bool placeholder;
    };
    const Case cases[] = {
        {40000, 40004, 0, false},                                                       // above the maximum
        {10, 14, SQ_CHUNKLET_FLAG_COMPACTED, false},                                     // compacted row in use
        {10, 14, SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION, false},
        {10, 2, 0, false},                                                               // shorter than its header
        {10, 0, SQ_CHUNKLET_FLAG_COMPACTED, true},                                       // placeholder without 0x2
    };
    for (const Case &c : cases) {
        // Build the part by hand: one row or one placeholder.
        std::vector<uint8_t> part(length, 0);
        uint32_t n = c.placeholder ? 0 : 1;
        // The row starts after the reference counts and their digest, at 20 for one row. Without
        // rows the placeholder comes right after the digest, at 16.
        uint8_t *row = part.data() + 4 * n + 16;
        if (!c.placeholder)
            part[0] = 1;  // reference count 1
        // With the default widths the three lengths take two bytes each, which puts the flags at
        // byte 6. The input length and the hash stay 0.
        sq_cluster_chunklets_write_field(row, 2, c.serialised);
        sq_cluster_chunklets_write_field(row + 2, 2, c.stored);
        memcpy(row + 6, &c.flags, 4);
        errstack_t *error = sq_cluster_chunklets_load(t, part.data(), length, n, c.placeholder ? 1 : 0);
        ASSERT_NE(error, nullptr) << c.flags;
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        es_destroy(error);
        EXPECT_EQ(sq_cluster_chunklets_get_count(t), 0u);
    }
}

TEST_F(ClusterChunkletsTest, CopyAndDuplicate) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(1);
    sq_cluster_chunklets_add(t, 0, 10, 10, 0, 14, SQ_CHUNKLET_FLAG_DEDUPE, h.data());
    sq_cluster_chunklets_add_placeholder(t, 5, 5, 0, h.data());
    // Duplicate makes its table from the source alone, while copy below fills a table that already
    // exists.
    sq_cluster_chunklets_t *d = sq_cluster_chunklets_duplicate(t);
    tables_.push_back(d);
    sq_cluster_chunklets_t *c = make();
    sq_cluster_chunklets_copy(c, t);
    for (sq_cluster_chunklets_t *x : {c, d}) {
        // Each copy has row storage of its own, so changing or destroying one leaves the others as
        // they were.
        EXPECT_NE(x->rows, t->rows);
        EXPECT_EQ(sq_cluster_chunklets_get_count(x), 1u);
        EXPECT_EQ(sq_cluster_chunklets_get_placeholder_count(x), 1u);
        EXPECT_EQ(sq_cluster_chunklets_get_dedupe_count(x), 1u);
        EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(x, true), 14u);
        EXPECT_EQ(memcmp(sq_cluster_chunklets_get_hash(x, 0), h.data(), 16), 0);
    }
    sq_cluster_chunklets_reset(c);
    EXPECT_EQ(sq_cluster_chunklets_get_count(c), 0u);
    EXPECT_EQ(sq_cluster_chunklets_get_dedupe_count(c), 0u);
    // The size follows the capacity and not the rows in use, so the reset does not lower it: 1070
    // * 34 = 36380 bytes plus the record itself.
    EXPECT_EQ(sq_cluster_chunklets_memory_size(c), 1070u * (26 + 8) + sizeof(sq_cluster_chunklets_t));
}

// A pooled cluster's table outlives a change of the chunklet-size settings; the copy
// that compaction takes of it must keep the table's own layout.
TEST_F(ClusterChunkletsTest, DuplicateKeepsTheLayoutOfTheTableAfterTheSettingsMoved) {
    sq_cluster_chunklets_t *t = make();
    auto h = hash(2);
    sq_cluster_chunklets_add(t, 0, 10, 10, 0, 14, 0, h.data());
    const uint32_t capacity = sq_cluster_chunklets_get_capacity(t);
    set(SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 1024);
    set(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 4096);
    // Makes sure the new settings really lead to another capacity; otherwise the comparison below
    // would prove nothing.
    ASSERT_NE(sq_cluster_chunklets_capacity(settings_, states_), capacity);
    sq_cluster_chunklets_t *d = sq_cluster_chunklets_duplicate(t);
    tables_.push_back(d);
    EXPECT_EQ(sq_cluster_chunklets_get_capacity(d), capacity);
    EXPECT_EQ(d->entry_size, t->entry_size);
    EXPECT_EQ(sq_cluster_chunklets_get_count(d), 1u);
    EXPECT_EQ(memcmp(sq_cluster_chunklets_get_hash(d, 0), h.data(), 16), 0);
}

TEST_F(ClusterChunkletsTest, BrokenRecordsAreAssertions) {
    sq_cluster_chunklets_t *t = make();
    EXPECT_ASSERTION(sq_cluster_chunklets_get_count(nullptr), "Cluster_Chunklets is NULL.");
    // Flipping one bit breaks the mark and flipping it again restores it. Each field is put back
    // before the next is broken, so that each check meets only its own fault and TearDown gets an
    // intact table to destroy.
    t->magic1 ^= 1;
    EXPECT_ASSERTION(sq_cluster_chunklets_get_count(t), "Cluster_Chunklets MAG1.");
    t->magic1 ^= 1;
    t->magic2 ^= 1;
    EXPECT_ASSERTION(sq_cluster_chunklets_get_count(t), "Cluster_Chunklets MAG2.");
    t->magic2 ^= 1;
    // One more than the capacity of 1070, though the table has no rows.
    t->placeholder_count = 1071;
    EXPECT_ASSERTION(sq_cluster_chunklets_get_count(t), "Invalid chunklet count.");
    t->placeholder_count = 0;
    // One unreferenced row in a table of none cannot be right.
    t->unreferenced_count = 1;
    EXPECT_ASSERTION(sq_cluster_chunklets_get_count(t), "Unreferenced chunklet count exceeds chunklet count.");
    t->unreferenced_count = 0;
}

}  // namespace

}  // namespace sq_cluster_chunklets_test
