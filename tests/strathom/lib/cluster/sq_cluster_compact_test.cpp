// Compaction of complete clusters and truncation of incomplete ones.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cluster_rows_fixture.h"
#include "maintenance/sq_verify_references_online.h"
#include "support/assert_capture.h"

namespace sq_cluster_compact_test {

using namespace cluster_rows;

namespace {

// Drops unreferenced rows from clusters held in memory and completes clusters whose body file
// disagrees with the header. The plain tests build a cluster, set counts or flags, run compaction
// or truncation, then compare rows, placeholders, modification flags and statistics. The two
// parameterised suites first copy the body into a file image, alter image or header to imitate a
// crash, and pass the image to sq_cluster_complete. Offsets in the tests rely on plain_cluster
// storing rows uncompressed, each taking its length plus 4 bytes. Chunklets gather in kept_ in the
// order plain_cluster made them.
class ClusterCompactTest : public RowsTest {
protected:
    // A cluster of plain rows with the given lengths and reference counts.
    sq_cluster_t *plain_cluster(const std::vector<uint32_t> &lengths, const std::vector<uint32_t> &counts,
                                uint32_t seed = 1) {
        // With compression off the layout follows from the lengths alone: 100, 200 and 300 give
        // elements of 104, 204 and 304 bytes at offsets 0, 104 and 308.
        set_compression(0);
        sq_cluster_t *cluster = new_cluster();
        for (size_t i = 0; i < lengths.size(); ++i) {
            const Bytes data = chunklet(seed + uint32_t(i), lengths[i], false);
            // The list grows over the whole test and is not reset per cluster, so kept_[i] is row
            // i only for the first cluster a test builds.
            kept_.push_back(data);
            add(cluster, data, counts[i]);
        }
        // Adding rows modifies the cluster. Clearing that here means the flags a test reads later
        // come from the operation under test.
        sq_cluster_mark_unmodified(cluster);
        return cluster;
    }

    // The same without its body: what an incomplete cluster of the cache looks like.
    sq_cluster_t *incomplete_cluster(const std::vector<uint32_t> &lengths, const std::vector<uint32_t> &counts) {
        // The rows are built with a body first, so that offsets and hashes are real, and only then
        // is the body taken away.
        sq_cluster_t *cluster = plain_cluster(lengths, counts);
        // Detaching hands the body to the caller, who has to destroy it; the header with its rows
        // stays in the cluster.
        sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
        sq_cluster_mark_unmodified(cluster);
        return cluster;
    }

    int64_t stat(int32_t id) { return sq_statistics_get(statistics_, id); }

    std::vector<Bytes> kept_;
};

// The rows start at 0, 104 and 308 and end at 612. Dropping the middle one frees 204 bytes, so the
// last row moves from 308 to 104 and the elements end at 408.
TEST_F(ClusterCompactTest, CompactionReclaimsTheMiddleRow) {
    sq_cluster_t *cluster = plain_cluster({100, 200, 300}, {1, 0, 1});
    // The last row is referenced, so there is no tail to cut and only compaction can free the
    // middle.
    EXPECT_FALSE(sq_cluster_is_truncatable(cluster));
    // The counters start at exactly what this compaction will take off, one chunklet of 204 bytes,
    // so both have to end at zero.
    sq_statistics_set(statistics_, nullptr, SQ_STAT_DELETED_CHUNKLETS, 1);
    sq_statistics_set(statistics_, nullptr, SQ_STAT_DELETED_BYTES, 204);

    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, statistics_, &reclaimed, log_)), "");
    EXPECT_EQ(reclaimed, 204u);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
    EXPECT_EQ(row(cluster, 0).body_offset, 0u);
    EXPECT_EQ(row(cluster, 1).body_offset, 104u);
    EXPECT_EQ(row(cluster, 1).stored_length, 300u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster), 408u);
    ASSERT_EQ(sq_cluster_get_placeholder_count(cluster), 1u);
    // A dropped row leaves the row list but its hash and stored length live on in a placeholder,
    // which the lookup by hash further down does not find.
    const auto dropped = placeholder(cluster, 0);
    EXPECT_EQ(dropped.stored_length, 200u);
    EXPECT_EQ(dropped.flags, SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_COMPACTED);
    EXPECT_EQ(Bytes(dropped.hash.bytes, dropped.hash.bytes + 16), hash_of(kept_[1]));
    // The space after the packed elements holds the compaction fill.
    const uint64_t length = sq_cluster_body_get_length(sq_cluster_get_body(cluster));
    // The body buffer may be longer than the 408 bytes in use, so the loop runs to the buffer's
    // own length rather than the cluster's body length.
    for (uint64_t i = 408; i < length; ++i)
        ASSERT_EQ(body(cluster)[i], 0xFD) << i;

    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, kept_[0]);
    ASSERT_EQ(take_text(read(cluster, 1, &out)), "");
    EXPECT_EQ(out, kept_[2]);
    EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(kept_[2]).data()), 1u);
    EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(kept_[1]).data()), SQ_CLUSTER_NOT_FOUND);

    // No recorded body size was set here, so the body counts as modified but not as rewritten. The
    // next test sets one and gets the third flag as well.
    EXPECT_EQ(sq_cluster_get_modified(cluster), SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY);
    EXPECT_FALSE(sq_cluster_is_verified(cluster));
    EXPECT_EQ(sq_cluster_get_unreferenced_count(cluster), 0u);
    EXPECT_EQ(stat(SQ_STAT_DELETED_CHUNKLETS), 0);
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), 0);
}

// The unreferenced row comes first and the last is referenced, so sq_cluster_compact_or_truncate
// has to compact: the second row moves from 104 to 0.
TEST_F(ClusterCompactTest, CompactionOfAWrittenBodyRewritesItWhole) {
    sq_cluster_t *cluster = plain_cluster({100, 200}, {0, 1});
    // A recorded size other than zero stands for a body already in its file. Moving rows then
    // means the file's old contents no longer match at any kept offset, hence the rewritten flag.
    sq_cluster_set_recorded_body_size(cluster, 512);
    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact_or_truncate(cluster, nullptr, &reclaimed, log_)), "");
    EXPECT_EQ(reclaimed, 104u);
    EXPECT_EQ(sq_cluster_get_modified(cluster),
              SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN);
    // Compaction leaves the recorded size alone, as it tells the length of the file and not of the
    // body in memory.
    EXPECT_EQ(sq_cluster_get_recorded_body_size(cluster), 512u);
    EXPECT_EQ(row(cluster, 0).body_offset, 0u);
    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, kept_[1]);
}

// Rows 1 and 2 form the tail. Cutting at 104 drops 204 + 304 = 508 bytes without reading or moving
// any data, which is why it works on a cluster that has no body.
TEST_F(ClusterCompactTest, TruncationDropsTheUnreferencedTail) {
    sq_cluster_t *cluster = incomplete_cluster({100, 200, 300}, {1, 0, 0});
    sq_cluster_set_recorded_body_size(cluster, 1024);
    ASSERT_TRUE(sq_cluster_is_truncatable(cluster));
    sq_statistics_set(statistics_, nullptr, SQ_STAT_DELETED_BYTES, 1000);
    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact_or_truncate(cluster, statistics_, &reclaimed, log_)), "");
    EXPECT_EQ(reclaimed, 204u + 304u);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 1u);
    EXPECT_EQ(row(cluster, 0).body_offset, 0u);
    EXPECT_EQ(row(cluster, 0).serialised_length, 104u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster), 104u);
    ASSERT_EQ(sq_cluster_get_placeholder_count(cluster), 2u);
    EXPECT_EQ(placeholder(cluster, 0).stored_length, 200u);
    EXPECT_EQ(placeholder(cluster, 1).stored_length, 300u);
    // Only the header changes. The recorded size stays at 1024 while the body length falls to 104,
    // and that difference is what shows the file is still to be cut.
    EXPECT_EQ(sq_cluster_get_modified(cluster), SQ_CLUSTER_MODIFIED_HEADER);
    EXPECT_EQ(sq_cluster_get_recorded_body_size(cluster), 1024u);
    EXPECT_FALSE(sq_cluster_is_complete(cluster));
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), 1000 - 508);
    // This counter was not preset as the byte counter was, so taking off two chunklets brings it
    // below zero.
    EXPECT_EQ(stat(SQ_STAT_DELETED_CHUNKLETS), -2);
    // The one row left is referenced, so a second truncation would find nothing to drop.
    EXPECT_FALSE(sq_cluster_is_truncatable(cluster));
}

// The last row decides: it has to exist and be unreferenced. Thus {1, 1, 0} can be cut, {0, 1}
// cannot, an empty cluster has no tail, and {0, 0, 0} can be cut down to nothing.
TEST_F(ClusterCompactTest, TruncatableOnlyWithAnUnreferencedTail) {
    struct Case {
        std::vector<uint32_t> counts;
        bool truncatable;
    };
    const Case cases[] = {
        {{}, false},        {{1, 1}, false},    {{0}, true},
        {{0, 0, 0}, true},  {{1, 0, 1}, false}, {{1, 1, 0}, true},
        {{0, 1}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> lengths(c.counts.size(), 50);
        sq_cluster_t *cluster = incomplete_cluster(lengths, c.counts);
        EXPECT_EQ(sq_cluster_is_truncatable(cluster), c.truncatable) << ::testing::PrintToString(c.counts);
    }
    // A body changed in memory is never truncated.
    sq_cluster_t *changed = plain_cluster({50, 50}, {1, 0}, 70);
    // Being complete does not prevent truncation. The same cluster is refused two lines on only
    // because its body has been marked modified.
    EXPECT_TRUE(sq_cluster_is_truncatable(changed));
    sq_cluster_mark_modified(changed, SQ_CLUSTER_MODIFIED_BODY);
    EXPECT_FALSE(sq_cluster_is_truncatable(changed));
}

// The unreferenced row lies between two referenced ones, so truncation cannot reach it, and
// compaction needs the body to move the last row. Each of the three entry points asserts with its
// own message.
TEST_F(ClusterCompactTest, IncompleteClusterThatCannotBeTruncatedIsAnAssertion) {
    sq_cluster_t *cluster = incomplete_cluster({100, 200, 300}, {1, 0, 1});
    EXPECT_ASSERTION((void)sq_cluster_compact_or_truncate(cluster, nullptr, nullptr, log_), "Cannot truncate.");
    EXPECT_ASSERTION(sq_cluster_truncate(cluster, nullptr, nullptr, log_), "Not truncation.");
    EXPECT_ASSERTION((void)sq_cluster_compact(cluster, nullptr, nullptr, log_),
                     "Cannot compact an incomplete cluster.");
}

TEST_F(ClusterCompactTest, SuspectRowsAreKeptUnlessJudgedByCount) {
    // Setting 0 keeps a suspect row even at count 0, since its count is in doubt. Setting 1 goes
    // by the count alone and drops it.
    for (int setting = 0; setting <= 1; ++setting) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES, setting);
        // The seed is 10 in the first pass and 20 in the second, so the two clusters hold
        // different chunklets.
        sq_cluster_t *cluster = plain_cluster({100, 200, 300}, {1, 0, 1}, 10 * (setting + 1));
        sq_cluster_set_chunklet_flags(cluster, 1, SQ_CHUNKLET_FLAG_SUSPECT, true);
        uint64_t reclaimed = 0;
        ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
        if (setting == 0) {
            EXPECT_EQ(reclaimed, 0u);
            EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 3u);
            // The row is not only kept but still marked suspect, so compaction does not settle the
            // doubt.
            EXPECT_NE(row(cluster, 1).flags & SQ_CHUNKLET_FLAG_SUSPECT, 0u);
        } else {
            EXPECT_EQ(reclaimed, 204u);
            EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
        }
    }
}

TEST_F(ClusterCompactTest, NewPlaceholdersLieAboveOlderOnes) {
    sq_cluster_t *cluster = plain_cluster({100, 200, 300}, {1, 0, 1});
    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
    // After the first pass row 1 is the 300-byte chunklet that used to be row 2. Taking its last
    // reference makes it the next one to go.
    sq_cluster_set_reference_count(cluster, nullptr, nullptr, 1, 0);
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
    // The result covers a single call: 304 for this pass, not 508 for both.
    EXPECT_EQ(reclaimed, 304u);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 1u);
    ASSERT_EQ(sq_cluster_get_placeholder_count(cluster), 2u);
    // The later drop comes first in the placeholder list and pushes the older one to index 1, so a
    // placeholder's index is not stable across compactions.
    EXPECT_EQ(placeholder(cluster, 0).stored_length, 300u);
    EXPECT_EQ(placeholder(cluster, 1).stored_length, 200u);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterCompactTest, CompressedRowsReclaimedCountTheirCompression) {
    // Built without plain_cluster, which would turn compression off.
    sq_cluster_t *cluster = new_cluster();
    const Bytes text = chunklet(30, 3000, true);
    const Bytes noise = chunklet(31, 500, false);
    add(cluster, text, 0);
    add(cluster, noise, 1);
    // Taken before compaction, because afterwards row 0 is the other chunklet and the compressed
    // length could no longer be read from it.
    const auto compressed = row(cluster, 0);
    ASSERT_NE(compressed.flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, statistics_, &reclaimed, log_)), "");
    // What is reclaimed is the space used in the body, that is the compressed length, not the 3004
    // bytes of the element before compression.
    EXPECT_EQ(reclaimed, compressed.serialised_length);
    // The compression totals describe rows still present, so dropping one takes off its count, its
    // input of 3000 + 4 bytes and its output.
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_TOTAL_CHUNKLETS), -1);
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_TOTAL_INPUT_BYTES), -3004);
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_TOTAL_OUTPUT_BYTES), -int64_t(compressed.serialised_length));
    // The placeholder forgets the compression.
    EXPECT_EQ(placeholder(cluster, 0).flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, noise);
}

// A data placeholder is a row with references but no bytes in the body. It has to survive
// compaction as a row, unlike the placeholders left by dropped rows.
TEST_F(ClusterCompactTest, CompactionKeepsCompressedElementsAndDataPlaceholders) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(40, 2000, true);
    const Bytes b = chunklet(41, 700, false);
    const Bytes missing = chunklet(42, 900, false);
    add(cluster, b, 0);
    add(cluster, a, 2);
    ASSERT_TRUE(sq_cluster_add_data_placeholder(cluster, log_, 900, hash_of(missing).data(), true, 3));
    const auto old_a = row(cluster, 1);
    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
    const auto new_a = row(cluster, 0);
    EXPECT_EQ(new_a.body_offset, 0u);
    // Same length and same flags mean that the element was carried over as stored, without being
    // expanded and compressed again.
    EXPECT_EQ(new_a.serialised_length, old_a.serialised_length);
    EXPECT_EQ(new_a.flags, old_a.flags);
    EXPECT_EQ(new_a.reference_count, 2u);
    const auto data_placeholder = row(cluster, 1);
    EXPECT_EQ(data_placeholder.serialised_length, 0u);
    // With a length of zero it takes no space, but its offset still has to follow the packed
    // elements, so it moves to where the row before it ends.
    EXPECT_EQ(data_placeholder.body_offset, new_a.serialised_length);
    EXPECT_EQ(data_placeholder.flags, SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_META_DATA);
    EXPECT_EQ(data_placeholder.reference_count, 3u);
    EXPECT_EQ(data_placeholder.stored_length, 900u);
    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, a);
    EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(missing).data()), 1u);
}

TEST_F(ClusterCompactTest, NewlyCorruptFlagIsCarriedByCompactionOnly) {
    sq_cluster_t *cluster = plain_cluster({100, 200, 300}, {1, 0, 1});
    sq_cluster_set_chunklet_flags(cluster, 0, SQ_CHUNKLET_FLAG_CORRUPT, true);
    // The call clears the mark as it reads it, so this line is also what sets up the first case
    // below.
    ASSERT_TRUE(sq_cluster_test_and_clear_newly_corrupt(cluster));
    // Not newly corrupt before: re-adding the corrupt row does not make it so.
    uint64_t reclaimed = 0;
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
    EXPECT_FALSE(sq_cluster_test_and_clear_newly_corrupt(cluster));
    // Only the kept row counts. The dropped row's placeholder also carries the corrupt flag but is
    // not included.
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 1u);
    // Newly corrupt before: still so after.
    sq_cluster_set_chunklet_flags(cluster, 1, SQ_CHUNKLET_FLAG_CORRUPT, true);
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
    EXPECT_TRUE(sq_cluster_test_and_clear_newly_corrupt(cluster));

    // Truncation sets it exactly when a kept row is corrupt.
    sq_cluster_t *incomplete = incomplete_cluster({100, 200, 300}, {1, 1, 0});
    sq_cluster_set_chunklet_flags(incomplete, 0, SQ_CHUNKLET_FLAG_CORRUPT, true);
    // Cleared on purpose: if the mark is set afterwards, truncation has set it from the corrupt
    // row it kept.
    ASSERT_TRUE(sq_cluster_test_and_clear_newly_corrupt(incomplete));
    sq_cluster_mark_unmodified(incomplete);
    sq_cluster_truncate(incomplete, nullptr, &reclaimed, log_);
    EXPECT_TRUE(sq_cluster_test_and_clear_newly_corrupt(incomplete));
    EXPECT_EQ(reclaimed, 304u);
}

// The override makes each row read as having 7 references, so the row with a stored count of 0 is
// kept. The stored counts 3 and 0 have to come through unchanged and not be replaced by 7.
TEST_F(ClusterCompactTest, OverrideSurvivesCompactionWithTheStoredCounts) {
    sq_cluster_t *cluster = plain_cluster({100, 200}, {3, 0});
    sq_cluster_chunklets_set_reference_override(sq_cluster_get_chunklets(cluster), 7);
    // Starts at 1 so that the 0 expected below shows that the function wrote the result.
    uint64_t reclaimed = 1;
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, nullptr, &reclaimed, log_)), "");
    EXPECT_EQ(reclaimed, 0u);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
    EXPECT_EQ(stored_count(cluster, 0), 3u);
    EXPECT_EQ(stored_count(cluster, 1), 0u);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 1), 7u);
}

TEST_F(ClusterCompactTest, CompactionIsDeferredWhileRecountsArePending) {
    sq_cluster_t *cluster = plain_cluster({100, 200}, {1, 0});
    EXPECT_FALSE(sq_cluster_must_defer_compaction(cluster));
    // A row waiting for a recount is not enough to defer. The phase has to be preparing or
    // rebuilding too, and with verifying the same row no longer holds compaction back.
    sq_cluster_set_chunklet_flags(cluster, 0, SQ_CHUNKLET_FLAG_RECOUNT, true);
    EXPECT_FALSE(sq_cluster_must_defer_compaction(cluster));
    for (uint64_t phase : {SQ_RCVOL_PHASE_PREPARING, SQ_RCVOL_PHASE_REBUILDING}) {
        sq_states_set(states_, SQ_STATES_RCVOL_PHASE, phase);
        EXPECT_TRUE(sq_cluster_must_defer_compaction(cluster));
    }
    sq_states_set(states_, SQ_STATES_RCVOL_PHASE, SQ_RCVOL_PHASE_VERIFYING);
    EXPECT_FALSE(sq_cluster_must_defer_compaction(cluster));
}

// A truncation cut short by a crash leaves a header and a body file that disagree on the
// length (here by more than the 512-byte rounding of a body file): the shorter header
// with the old body (its tail the dropped chunklets), or the
// older header with the body already cut. Completing with that body settles the cut when
// the difference is exactly the dropped chunklets, and refuses anything else.
enum class Disk {
    new_header_old_body,      // the tail: the two dropped elements, then 0xFE padding
    new_header_damaged_tail,  // one byte of a dropped element changed
    new_header_foreign_tail,  // the tail holds a chunklet the header never had
    new_header_compressed,    // the second dropped element is a compressed one
    old_header_cut_body,      // rows 1 and 2 (count 0) past the cut body
    old_header_cut_referenced,  // row 1 past the cut body still has a reference
};

struct CutCase {
    // Becomes the suffix of the test's name, so it has to be unique and keep to letters, digits
    // and underscores.
    const char *name;
    Disk disk;
    // When false, completion has to fail and leave both the cluster incomplete and the body with
    // the caller.
    bool settles;
};

class CutCompleteTest : public ClusterCompactTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutCompleteTest, CompletionSettlesOnlyADroppedTail) {
    const CutCase c = GetParam();
    const bool referenced = c.disk == Disk::old_header_cut_referenced;
    // The elements span 0 to 104, 104 to 708 and 708 to 1012. In the referenced case row 1 has a
    // count of 1, so a body cut at 104 has lost data that is still needed.
    sq_cluster_t *cluster = plain_cluster({100, 600, 300}, {1, referenced ? 1u : 0u, 0});
    if (c.disk == Disk::new_header_compressed) {
        // Row 2 a compressed element instead.
        sq_cluster_t *other = new_cluster(true, kNumber + 1);
        add(other, kept_[0]);
        add(other, kept_[1], 0);
        const Bytes squeezable = chunklet(50, 300, true);
        // Compression was turned off by plain_cluster, so the block is compressed by hand and
        // added as it is.
        ASSERT_TRUE(add_block(other, squeezable, compress(element_of(squeezable), 7), 0));
        sq_cluster_mark_unmodified(other);
        cluster = other;
    }
    if (c.disk == Disk::new_header_foreign_tail) {
        sq_cluster_t *other = plain_cluster({100, 600, 300}, {1, 0, 0}, 1);
        // The same rows, but the last element is of a chunklet the header never had.
        const Bytes foreign = chunklet(77, 300, false);
        // Only the body bytes change; the header still has the hash of the original row 2. The
        // tail is therefore a well-formed element of the right length, and only its hash tells it
        // apart.
        std::memcpy(body(other) + 708, element_of(foreign).data(), 304);
        cluster = other;
    }
    const uint64_t data_end = sq_cluster_get_body_length(cluster);
    // Rounded up to a multiple of 512: 1012 becomes 1024.
    const uint64_t file_length = (data_end + 511) / 512 * 512;
    Bytes file(file_length, 0xFE);
    std::memcpy(file.data(), body(cluster), data_end);
    // Byte 154 lies inside row 1's element, which runs from 104 to 708.
    if (c.disk == Disk::new_header_damaged_tail)
        file[104 + 50] ^= 0x01;
    // The bytes are in the file image by now. From here the cluster is only a header, as if loaded
    // from disk.
    sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
    sq_cluster_mark_unmodified(cluster);
    const bool old_header = c.disk == Disk::old_header_cut_body || referenced;
    if (old_header) {
        file.resize(104);  // cut where row 1 begins
    } else {
        sq_cluster_truncate(cluster, statistics_, nullptr, log_);
        // Stands for the shorter header having been written, so a flag seen after completion was
        // set by completion.
        sq_cluster_mark_unmodified(cluster);
    }
    sq_cluster_body_t *on_disk = nullptr;
    ASSERT_EQ(take_text(sq_cluster_body_create_sized(log_, "00000000", file.size(), &on_disk)), "");
    std::memcpy(sq_cluster_body_get_data(on_disk), file.data(), file.size());

    const std::string error = take_text(sq_cluster_complete(cluster, log_, statistics_, on_disk, false, nullptr));
    if (!c.settles) {
        EXPECT_THAT(error, ::testing::HasSubstr("Body size does not match header body size"));
        EXPECT_FALSE(sq_cluster_is_complete(cluster));
        // A refused body stays with the caller. After a success the test no longer frees it.
        sq_cluster_body_destroy(on_disk);
        return;
    }
    ASSERT_EQ(error, "");
    // Both kinds of crash have to end in the same cluster: row 0 kept, rows 1 and 2 as
    // placeholders and a body of 104 bytes.
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 1u);
    EXPECT_EQ(sq_cluster_get_placeholder_count(cluster), 2u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster), 104u);
    EXPECT_EQ(sq_cluster_body_get_length(sq_cluster_get_body(cluster)), 104u);
    // The old header's rows were dropped here: the header is to be written; a body
    // longer than the header is to be cut, which the recorded size tells.
    EXPECT_EQ(sq_cluster_get_modified(cluster), old_header ? SQ_CLUSTER_MODIFIED_HEADER : SQ_CLUSTER_UNMODIFIED);
    EXPECT_EQ(sq_cluster_get_recorded_body_size(cluster), old_header ? 0u : file_length);
    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, kept_[0]);
    ASSERT_EQ(take_text(sq_cluster_verify(cluster, log_, context(), true)), "");
}

const CutCase kCutCases[] = {
    {"new_header_old_body", Disk::new_header_old_body, true},
    {"new_header_damaged_tail", Disk::new_header_damaged_tail, false},
    {"new_header_foreign_tail", Disk::new_header_foreign_tail, false},
    {"new_header_compressed", Disk::new_header_compressed, true},
    {"old_header_cut_body", Disk::old_header_cut_body, true},
    {"old_header_cut_referenced", Disk::old_header_cut_referenced, false},
};

INSTANTIATE_TEST_SUITE_P(Disks, CutCompleteTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// A rewrite cut short by a crash: the compacted cluster's header on disk, its body file
// still the older one (rows 1 and 3 dropped). Completing with that body redoes the
// rewrite when each kept row's element is there, hashed, with only dropped chunklets
// around them, and refuses anything else.
enum class Older {
    whole,             // the older body as it was written
    damaged_kept,      // one byte of kept row 2 changed
    damaged_dropped,   // one byte of dropped row 1 changed
    foreign_dropped,   // row 1's element holds a chunklet the header never had
    kept_missing,      // cut short before kept row 2
};

struct RedoCase {
    const char *name;
    Older older;
    // When true, completion packs the older body again. When false, it has to refuse the body,
    // even where only dropped data is damaged.
    bool redone;
};

class RewriteCompleteTest : public ClusterCompactTest, public ::testing::WithParamInterface<RedoCase> {};

TEST_P(RewriteCompleteTest, CompletionRedoesOnlyAWholeRewrite) {
    const RedoCase c = GetParam();
    // Rows 0 and 2 are kept. The elements start at 0, 104, 708 and 1012 and end at 1216, so the
    // file image is 1536 bytes long.
    sq_cluster_t *cluster = plain_cluster({100, 600, 300, 200}, {1, 0, 1, 0});
    const uint64_t data_end = sq_cluster_get_body_length(cluster);
    ASSERT_EQ(data_end, 104u + 604 + 304 + 204);
    Bytes file((data_end + 511) / 512 * 512, 0xFE);
    std::memcpy(file.data(), body(cluster), data_end);
    switch (c.older) {
    case Older::damaged_kept:
        // Byte 758 lies in kept row 2, which runs from 708 to 1012.
        file[708 + 50] ^= 0x01;
        break;
    case Older::damaged_dropped:
        file[104 + 50] ^= 0x01;
        break;
    case Older::foreign_dropped: {
        const Bytes foreign = element_of(chunklet(77, 600, false));
        // The foreign element is 604 bytes like the one it replaces, so the rows around it stay
        // whole and only the hash differs.
        std::memcpy(file.data() + 104, foreign.data(), foreign.size());
        break;
    }
    case Older::kept_missing:
        // Still longer than the 512 bytes of the new header, so the length alone does not show
        // that a kept row is gone.
        file.resize(708);
        break;
    case Older::whole:
        break;
    }
    // Has to come after the image was copied, since compaction moves the rows in the cluster's own
    // body.
    ASSERT_EQ(take_text(sq_cluster_compact(cluster, statistics_, nullptr, log_)), "");
    sq_cluster_round_body(cluster);  // as the header is written
    sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
    sq_cluster_mark_unmodified(cluster);
    ASSERT_EQ(sq_cluster_get_body_length(cluster), 512u);  // 408 bytes of rows
    sq_cluster_body_t *on_disk = nullptr;
    ASSERT_EQ(take_text(sq_cluster_body_create_sized(log_, "00000000", file.size(), &on_disk)), "");
    std::memcpy(sq_cluster_body_get_data(on_disk), file.data(), file.size());

    const std::string error = take_text(sq_cluster_complete(cluster, log_, statistics_, on_disk, false, nullptr));
    if (!c.redone) {
        EXPECT_THAT(error, ::testing::HasSubstr("Body size does not match header body size"));
        EXPECT_FALSE(sq_cluster_is_complete(cluster));
        sq_cluster_body_destroy(on_disk);
        return;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(sq_cluster_body_get_length(sq_cluster_get_body(cluster)), 512u);
    // The body is to be written whole; the file keeps the older length until then.
    EXPECT_EQ(sq_cluster_get_modified(cluster), SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY |
                                                    SQ_CLUSTER_MODIFIED_BODY_REWRITTEN);
    // The two lengths differ until the body is written: 1536 bytes in the file against 512 in
    // memory.
    EXPECT_EQ(sq_cluster_get_recorded_body_size(cluster), file.size());
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, kept_[0]);
    // This row was at 708 in the older body and is read at 104 now, so a correct result shows that
    // its element was moved and not just looked up.
    ASSERT_EQ(take_text(read(cluster, 1, &out)), "");
    EXPECT_EQ(out, kept_[2]);
    ASSERT_EQ(take_text(sq_cluster_verify(cluster, log_, context(), true)), "");
}

// Each refused case spoils the body in one way only, so a check that is lost makes exactly its own
// case fail.
const RedoCase kRedoCases[] = {
    {"whole", Older::whole, true},
    {"damaged_kept", Older::damaged_kept, false},
    {"damaged_dropped", Older::damaged_dropped, false},
    {"foreign_dropped", Older::foreign_dropped, false},
    {"kept_missing", Older::kept_missing, false},
};

INSTANTIATE_TEST_SUITE_P(Olders, RewriteCompleteTest, ::testing::ValuesIn(kRedoCases),
                         [](const ::testing::TestParamInfo<RedoCase> &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace sq_cluster_compact_test
