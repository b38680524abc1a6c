// Cluster repair on a real store: damaged chunklet bytes on disk are rewritten from
// intact copies held by other clusters and read back byte-identical from the files;
// chunklets without an intact copy stay flagged and refused, never replaced by other
// bytes; unreferenced damage, room, compaction and re-indexing.
#include "maintenance/sq_repair_cluster.h"

#include <gtest/gtest.h>

#include <string>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "damaged_store_fixture.h"
#include "index/sq_chunklet_matcher.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"

namespace sq_repair_cluster_test {

namespace {

using damaged_store::Bytes;
using tl_test::ok;
using tl_test::Readback;

// These helpers work on the store, view and log of the base fixture, so a test has to have them
// open when it calls one.
class RepairClusterTest : public damaged_store::DamagedStoreTest {
protected:
    // The status starts at -1, so a repair that returns without setting it is told apart from the
    // SQ_REPAIR_STATUS values the tests compare with.
    int repair(uint32_t cluster) {
        int status = -1;
        EXPECT_TRUE(ok(sq_repair_cluster_all(store_, view_, cluster, &status, log_)));
        return status;
    }
    void set_setting(uint64_t number, int64_t value) {
        sq_settings_set_integer(sq_strathom_get_settings(store_), number, value);
    }
    // Asks the index whether the hash of `data` has an entry that points to `cluster`. The matcher
    // is handed the lock of the cycle that belongs to this hash, so the lock is taken before the
    // question and released after it.
    bool indexed_for(uint32_t cluster, const Bytes &data) {
        sq_index_t *index = sq_strathom_get_index(store_);
        const Bytes h = hash(data);
        sq_cycle_lock_t lock{};
        EXPECT_TRUE(ok(sq_index_lock_cycle(index, log_, h.data(), &lock)));
        bool found = false;
        EXPECT_TRUE(ok(sq_chunklet_matcher_index_references_cluster(store_, view_, log_, cluster, h.data(), &lock,
                                                                    &found)));
        sq_index_unlock_cycle(index, log_, &lock);
        return found;
    }
    // `text` is a printf format with one %u for the cluster number. The result is cut at 127
    // characters, so a longer message would no longer match the log.
    std::string line(const char *text, uint32_t cluster) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, text, cluster);
        return buffer;
    }
};

}  // namespace

TEST_F(RepairClusterTest, DamagedChunkletsWithIntactCopiesAreRewrittenAndReadBackByteIdentical) {
    const std::vector<Bytes> data = chunklets(1, 6);
    // Six chunklets go into one cluster, and the second fill stores two of them again elsewhere.
    // The clusters must differ, because a copy inside the damaged cluster would not be one held by
    // another cluster.
    const uint32_t damaged = fill(data);
    const uint32_t copies = fill({data[1], data[4]});
    ASSERT_NE(damaged, copies);
    damage(damaged, data[1]);
    damage(damaged, data[4], 1500, "XY");
    // The damage changes only the stored bytes. This pass is what puts the corrupt flag on the
    // rows, and the two assertions confirm it before the repair starts.
    find_damage(damaged);
    ASSERT_NE(flags_of(damaged, data[1]) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    ASSERT_NE(flags_of(damaged, data[4]) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    EXPECT_EQ(repair(damaged), SQ_REPAIR_STATUS_ALL);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, line("Repaired all referenced chunklets in cluster %u.", damaged)),
              2u);  // the cluster's own note on its last row, and the repair's
    // All six are read, not just the repaired two, so a rewrite that spilled over a neighbouring
    // chunklet would show here.
    for (const Bytes &d : data) {
        EXPECT_EQ(read_back(damaged, d), Readback::intact);
        EXPECT_EQ(flags_of(damaged, d) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    }
    // The repair survives a reopen: it reached the files.
    end();
    // After the reopen nothing held in memory by the earlier session can answer the reads; the
    // bytes have to come from the files.
    reopen();
    for (const Bytes &d : data)
        EXPECT_EQ(tl_test::read_chunklet(store_, log_, damaged, d), Readback::intact);
    begin();
}

TEST_F(RepairClusterTest, AChunkletWithoutACopyStaysFlaggedAndRefused) {
    const std::vector<Bytes> data = chunklets(10, 4);
    const uint32_t damaged = fill(data);
    // Only data[0] gets a second copy. Of the two damaged chunklets one can be repaired and
    // data[3] cannot, which makes the expected status SOME.
    fill({data[0]});
    damage(damaged, data[0]);
    damage(damaged, data[3]);
    find_damage(damaged);
    EXPECT_EQ(repair(damaged), SQ_REPAIR_STATUS_SOME);
    EXPECT_TRUE(captured_.contains(line("Repaired some chunklets in cluster %u.", damaged)));
    EXPECT_EQ(read_back(damaged, data[0]), Readback::intact);
    EXPECT_EQ(read_back(damaged, data[3]), Readback::refused);
    EXPECT_NE(flags_of(damaged, data[3]) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    // Nothing at all to copy from: status 2 and nothing logged as repaired.
    captured_.clear();
    // data[0] was repaired by the first run, so data[3] is the only damaged chunklet left and the
    // status drops from SOME to NONE.
    EXPECT_EQ(repair(damaged), SQ_REPAIR_STATUS_NONE);
    EXPECT_FALSE(captured_.contains("Repaired"));
}

TEST_F(RepairClusterTest, AnUnreferencedDamagedChunkletIsACandidateOnlyWhenSuspectCountsAreKept) {
    struct Case {
        int64_t compact_suspect;
        int status;
    };
    for (const Case c : {Case{1, SQ_REPAIR_STATUS_NONE}, Case{0, SQ_REPAIR_STATUS_ALL}}) {
        SCOPED_TRACE(c.compact_suspect);
        set_setting(SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES, c.compact_suspect);
        // The seeds start at 30 for setting 1 and at 20 for setting 0. The two passes therefore
        // use different chunklets, and the second cannot find a copy left behind by the first.
        const std::vector<Bytes> data = chunklets(20 + 10 * uint32_t(c.compact_suspect), 3);
        // A verify skips unreferenced rows: the row is flagged as a read that met the
        // damage would flag it.
        const uint32_t damaged = fill(data, 0, true, [&](sq_cluster_t *cluster) {
            sq_cluster_set_chunklet_flags(cluster, sq_cluster_find_chunklet(cluster, hash(data[1]).data()),
                                          SQ_CHUNKLET_FLAG_CORRUPT, true);
        });
        // An intact copy exists in both passes, so the setting alone decides whether the row is
        // repaired.
        fill({data[1]});
        damage(damaged, data[1]);
        EXPECT_EQ(repair(damaged), c.status);
        // The flag has to agree with the status: it stays when nothing was repaired and is gone
        // after a full repair.
        EXPECT_EQ((flags_of(damaged, data[1]) & SQ_CHUNKLET_FLAG_CORRUPT) != 0, c.status == SQ_REPAIR_STATUS_NONE);
    }
}

TEST_F(RepairClusterTest, ACopyThatDoesNotFitLeavesTheChunkletDamaged) {
    // A row whose data was compacted away needs room at the end of the body.
    struct Case {
        const char *name;
        uint32_t placeholder_length;  // the row's recorded length
        uint32_t live;                // referenced 3900-byte chunklets beside it
        uint32_t dead;                // unreferenced ones
        bool repaired;
    };
    // The first two cases both start with 16 chunklets of 3900 bytes, 62400 in all. Compaction can
    // drop the 8 dead ones in the first case, leaving 31200 bytes and room for the 4000 byte copy,
    // but has nothing to drop in the second. The third has plenty of room, yet its row records
    // 3000 bytes for a copy of 4000.
    const Case cases[] = {
        {"room after compaction", 4000, 8, 8, true},
        {"no room even after compaction", 4000, 16, 0, false},
        {"the copy's length differs from the row's", 3000, 2, 0, false},
    };
    uint32_t seed = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        captured_.clear();
        // The seed moves on past each chunklet that is made, so no case shares data with an
        // earlier one. The first case uses 100 for the lost chunklet, 101 to 108 for the live and
        // 109 to 116 for the dead ones; the second starts at 117.
        const Bytes lost = tl_test::chunklet(seed++, 4000);
        const std::vector<Bytes> live = chunklets(seed, c.live, 3900);
        seed += c.live;
        std::vector<Bytes> all = live;
        const std::vector<Bytes> dead = chunklets(seed, c.dead, 3900);
        seed += c.dead;
        all.insert(all.end(), dead.begin(), dead.end());
        // The callback changes the cluster while it is being filled: the dead chunklets drop to a
        // count of zero, which lets compaction discard them, and the lost chunklet gets a row with
        // a length and a hash but no data.
        const uint32_t damaged = fill(all, 1, true, [&](sq_cluster_t *cluster) {
            for (const Bytes &d : dead)
                sq_cluster_set_reference_count(cluster, sq_strathom_get_statistics(store_), log_,
                                               sq_cluster_find_chunklet(cluster, hash(d).data()), 0);
            const Bytes h = hash(lost);
            EXPECT_TRUE(sq_cluster_add_data_placeholder(cluster, log_, c.placeholder_length, h.data(), false, 1));
        });
        // The copy is available in all three cases, so a NONE status can only come from its
        // failing to fit.
        fill({lost});
        EXPECT_EQ(repair(damaged), c.repaired ? SQ_REPAIR_STATUS_ALL : SQ_REPAIR_STATUS_NONE);
        // A length that differs is reported with the same message as a lack of room.
        EXPECT_EQ(captured_.contains("Cluster body does not have enough space."), !c.repaired);
        EXPECT_EQ(read_back(damaged, lost), c.repaired ? Readback::intact : Readback::refused);
        // Compaction moves data inside the body, so the live chunklets must still read back
        // intact, whether or not the repair succeeded.
        for (const Bytes &d : live)
            EXPECT_EQ(read_back(damaged, d), Readback::intact);
    }
}

TEST_F(RepairClusterTest, ADamagedCopyIsNeverWritten) {
    const std::vector<Bytes> data = chunklets(200, 3);
    const uint32_t damaged = fill(data);
    const uint32_t copies = fill({data[2]});
    damage(damaged, data[2]);
    damage(copies, data[2], 7, "Z");
    // Only the first cluster is searched for damage. The copy is not flagged yet when the repair
    // picks it up, so its bytes have to be checked against the hash before they are used.
    find_damage(damaged);
    EXPECT_EQ(repair(damaged), SQ_REPAIR_STATUS_NONE);
    EXPECT_EQ(read_back(damaged, data[2]), Readback::refused);
    EXPECT_EQ(read_back(copies, data[2]), Readback::refused);
    EXPECT_NE(flags_of(copies, data[2]) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
}

TEST_F(RepairClusterTest, ReindexingClearsTheNotIndexedFlagAndInsertsTheMissingEntries) {
    const std::vector<Bytes> data = chunklets(300, 3);
    // The rows are filled without index entries and flagged to match, which is the state that
    // re-indexing starts from.
    const uint32_t damaged = fill(data, 1, false, [&](sq_cluster_t *cluster) {
        for (const Bytes &d : data)
            sq_cluster_set_chunklet_flags(cluster, sq_cluster_find_chunklet(cluster, hash(d).data()),
                                          SQ_CHUNKLET_FLAG_NOT_INDEXED, true);
    });
    damage(damaged, data[1]);
    find_damage(damaged);
    EXPECT_FALSE(indexed_for(damaged, data[1]));
    // There is no copy of data[1], so the repair restores nothing, but it still enters the damaged
    // chunklet in the index.
    EXPECT_EQ(repair(damaged), SQ_REPAIR_STATUS_NONE);
    EXPECT_EQ(flags_of(damaged, data[1]) & SQ_CHUNKLET_FLAG_NOT_INDEXED, 0u);
    EXPECT_TRUE(indexed_for(damaged, data[1]));
    // Only the chunklets that stayed damaged are entered.
    EXPECT_NE(flags_of(damaged, data[0]) & SQ_CHUNKLET_FLAG_NOT_INDEXED, 0u);
    EXPECT_FALSE(indexed_for(damaged, data[0]));
}

TEST_F(RepairClusterTest, FindCopyWantsAnEmptyRope) {
    const Bytes data = tl_test::chunklet(400, 1000);
    // One character is enough to break the precondition that the caller passes an empty rope to
    // receive the copy.
    rope_t *copy = rope_create("x");
    errstack_t *error = nullptr;
    EXPECT_ASSERTION(error = sq_repair_cluster_find_copy(store_, view_, 1, hash(data).data(), copy, log_),
                     "Chunklet rope should be empty.");
    // The pointer stays null if the assertion ends the call before it returns an error, so it is
    // destroyed only when set.
    if (error != nullptr)
        es_destroy(error);
    rope_destroy(copy);
}

}  // namespace sq_repair_cluster_test
