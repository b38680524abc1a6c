// Cluster tree verify on a real store: damage on disk found and repaired from copies
// in other clusters by a pool of verify threads, clusters that stay damaged reported
// and flagged, the one-thread order, table-only walks, failures and cancellation, and
// the end of a waiting online reference verify.
#include "maintenance/sq_verify_cluster_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "damaged_store_fixture.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_verify_references_online.h"
#include "maintenance/sq_verify_thread.h"
#include "platform/plat_file.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"

namespace sq_verify_cluster_tree_test {

namespace {

using damaged_store::Bytes;
using tl_test::ok;
using tl_test::Readback;
using damaged_store::Damage;

// The fields are set by position. The second makes a walk table-only and the third separates the
// full data check from the fast one; the first is set only in the recovery test further down.
constexpr sq_verify_pass_t kFull{false, false, true};
constexpr sq_verify_pass_t kFast{false, false, false};
constexpr sq_verify_pass_t kTableOnly{false, true, false};

class VerifyClusterTreeTest : public damaged_store::DamagedStoreTest {
protected:
    // Called ahead of the walk it is meant for. One thread makes the order of the log predictable;
    // more let clusters be verified side by side.
    void threads(int64_t count) {
        sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_VERIFY_THREAD_COUNT, count);
    }
    sq_cluster_iterator_t *iterator(const std::vector<uint32_t> &numbers) {
        // Handed to the iterator and not destroyed here; the callers destroy just the iterator.
        array_t *array = array_create(sizeof(uint32_t));
        for (uint32_t n : numbers)
            array_append(array, &n);
        // The highest cluster is read at this moment, so the clusters to be walked must have been
        // filled before.
        return sq_cluster_iterator_create_for_array(sq_cluster_view_get_highest_cluster(view_), array);
    }
    // Walks `numbers`; its result, `*corrupt` the clusters that stayed corrupt.
    errstack_t *walk(const std::vector<uint32_t> &numbers, const sq_verify_pass_t &pass, uint32_t *corrupt = nullptr,
                     sq_statistics_t *statistics = nullptr, tl_observe_t *observe = nullptr) {
        sq_cluster_iterator_t *it = iterator(numbers);
        errstack_t *error = sq_verify_cluster_tree(store_, log_, view_, it, statistics, &pass, observe, corrupt);
        // Destroyed whether the walk succeeded or not; a returned error is the caller's to
        // destroy.
        sq_cluster_iterator_destroy(it);
        return error;
    }
    bool table_corrupt(uint32_t cluster) {
        bool set = false;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. If the lookup fails, the answer is false.
        EXPECT_TRUE(ok(sq_cluster_view_test_table_flags(view_, cluster, SQ_CLUSTER_TABLE_CORRUPT, false, &set)));
        return set;
    }
    // The clusters named by the damage warnings, in log order.
    std::vector<uint32_t> damage_order() {
        std::vector<uint32_t> numbers;
        // Log lines can come from verify threads, so the list is read under the capture's own
        // mutex.
        std::lock_guard<std::mutex> hold(captured_.mutex);
        for (const auto &[level, text] : captured_.lines) {
            // Consecutive warnings about one cluster are folded into one: 7, 7, 3 becomes 7, 3. A
            // cluster that comes back later is listed again, so an interleaved order stays
            // visible.
            unsigned n = 0;
            if (std::sscanf(text.c_str(), "Cluster %u contains corrupt data.", &n) == 1 &&
                (numbers.empty() || numbers.back() != n))
                numbers.push_back(n);
        }
        return numbers;
    }
    static std::vector<uint32_t> numbers_of(const std::vector<std::pair<uint32_t, std::vector<Bytes>>> &clusters) {
        std::vector<uint32_t> numbers;
        for (const auto &c : clusters)
            numbers.push_back(c.first);
        return numbers;
    }
    // Fills `count` clusters of 5 chunklets each (seeds from `seed`).
    std::vector<std::pair<uint32_t, std::vector<Bytes>>> fill_clusters(uint32_t count, uint32_t seed) {
        std::vector<std::pair<uint32_t, std::vector<Bytes>>> out;
        for (uint32_t i = 0; i < count; ++i) {
            // Five chunklets take five seeds, so the step of 5 keeps clusters apart: from 1000,
            // cluster 0 starts at 1000 and cluster 1 at 1005. Shared data would act as an
            // unplanned copy and let a repair succeed where a test expects none.
            std::vector<Bytes> data = chunklets(seed + 5 * i, 5);
            // `fill` returns the number of the cluster it wrote, which is kept next to the data
            // for reading back later.
            out.emplace_back(fill(data), data);
        }
        return out;
    }
};

}  // namespace

TEST_F(VerifyClusterTreeTest, ManyThreadsRepairEveryDamagedClusterThatHasCopies) {
    threads(8);
    const auto clusters = fill_clusters(24, 1000);
    std::vector<Bytes> copies;
    std::vector<uint32_t> numbers;
    // Every even index, 12 of the 24, gets one chunklet copied. The position i % 5 moves through
    // 0, 2, 4, 1, 3, so repairs are needed at every place in a cluster.
    for (size_t i = 0; i < clusters.size(); ++i) {
        numbers.push_back(clusters[i].first);
        if (i % 2 == 0)
            copies.push_back(clusters[i].second[i % 5]);
    }
    // The 12 copies are split over two further clusters of six. Their numbers are not added to
    // `numbers`, so the repair has to find copies outside the clusters being walked.
    fill(std::vector<Bytes>(copies.begin(), copies.begin() + 6));
    fill(std::vector<Bytes>(copies.begin() + 6, copies.end()));
    std::vector<Damage> damages;
    // Same indexes and positions as the copies above, so no damage is without a source. The offset
    // moves too, from 50 up to 72.
    for (size_t i = 0; i < clusters.size(); i += 2)
        damages.push_back({clusters[i].first, clusters[i].second[i % 5], 50 + uint32_t(i)});
    damage_all(damages);
    // Starts at a value the walk cannot reach with 24 clusters, so the 0 must have been written.
    uint32_t corrupt = 99;
    EXPECT_TRUE(ok(walk(numbers, kFull, &corrupt)));
    EXPECT_EQ(corrupt, 0u);
    write_and_drop();
    // All five chunklets are read in all 24 clusters: a repair must not harm the neighbours of the
    // damaged chunklet, nor the clusters that had no damage.
    for (const auto &[number, data] : clusters) {
        EXPECT_FALSE(table_corrupt(number)) << number;
        for (const Bytes &d : data)
            EXPECT_EQ(read_back(number, d, false), Readback::intact) << number;
    }
    // Two warnings are expected for each of the 12 damaged clusters, 24 in all, and none for the
    // other 12.
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Repaired all referenced chunklets in cluster"), 2 * 12u);
}

TEST_F(VerifyClusterTreeTest, DamageWithoutACopyStaysReportedAndFlaggedCorrupt) {
    threads(3);
    const auto clusters = fill_clusters(6, 2000);
    std::vector<uint32_t> numbers = numbers_of(clusters);
    // Written before the damage is done, so that the copy holds the good bytes.
    fill({clusters[1].second[0]});  // a copy for one of the two damaged chunklets of cluster 2
    // A damage names a cluster, a chunklet's data, an offset and the bytes to write; the last two
    // may be left to their defaults. The data is 2000 bytes long, so offset 1999 checks that
    // verification covers a chunklet to its very end.
    damage_all({{clusters[1].first, clusters[1].second[0]},
                {clusters[1].first, clusters[1].second[3]},
                {clusters[4].first, clusters[4].second[2], 1999, "!"}});  // the last byte
    uint32_t corrupt = 0;
    EXPECT_TRUE(ok(walk(numbers, kFull, &corrupt)));
    // Counts clusters, not chunklets: three chunklets were damaged and one was repaired, which
    // leaves one lost in each of two clusters.
    EXPECT_EQ(corrupt, 2u);
    write_and_drop();
    for (size_t i = 0; i < clusters.size(); ++i) {
        // One lost chunklet is enough to flag the cluster, even where another one in it was
        // repaired.
        EXPECT_EQ(table_corrupt(clusters[i].first), i == 1 || i == 4) << i;
        for (size_t j = 0; j < 5; ++j) {
            // Chunklet 0 of the second cluster was damaged as well but had a copy, so it must read
            // intact. A lost chunklet is refused without making the others in its cluster
            // unreadable.
            const bool lost = (i == 1 && j == 3) || (i == 4 && j == 2);
            EXPECT_EQ(read_back(clusters[i].first, clusters[i].second[j], false),
                      lost ? Readback::refused : Readback::intact)
                << i << " " << j;
        }
    }
}

TEST_F(VerifyClusterTreeTest, OneThreadVerifiesInIteratorOrder) {
    // With more threads the warnings could arrive in any order and the comparison below would mean
    // nothing.
    threads(1);
    const auto clusters = fill_clusters(5, 3000);
    std::vector<Damage> damages;
    // Every cluster needs damage, since only a damaged one leaves its number in the log.
    for (const auto &c : clusters)
        damages.push_back({c.first, c.second[1]});
    damage_all(damages);
    // Neither rising nor falling, so a walk that sorted the numbers or followed their creation
    // would not match.
    const std::vector<uint32_t> order = {clusters[3].first, clusters[0].first, clusters[4].first, clusters[2].first,
                                         clusters[1].first};
    // Drops whatever the setup logged, leaving only the warnings of this walk.
    captured_.clear();
    // No copies exist, so all five clusters stay damaged and the walk still succeeds: damage is a
    // finding, not a failure of the walk.
    EXPECT_TRUE(ok(walk(order, kFast)));
    EXPECT_EQ(damage_order(), order);
}

TEST_F(VerifyClusterTreeTest, ATableOnlyWalkReadsNoBodyAndAddsNoStatistics) {
    threads(2);
    const auto clusters = fill_clusters(4, 4000);
    // This sits in the chunklet data, where a walk over the table alone must not notice it.
    damage(clusters[2].first, clusters[2].second[0]);
    std::vector<uint32_t> numbers = numbers_of(clusters);
    sq_statistics_t *collected = sq_statistics_create();
    // Taken after the setup and right before the walk, so that a single body request in between
    // would show as a difference.
    const int64_t bodies = sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_CLUSTER_BODY_GET_REQUESTS);
    EXPECT_TRUE(ok(walk(numbers, kTableOnly, nullptr, collected)));
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_CLUSTER_BODY_GET_REQUESTS), bodies);
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        EXPECT_EQ(sq_statistics_get(collected, id), 0) << id;
    // The damage is real but was not looked for, so the flag must still be clear.
    EXPECT_FALSE(table_corrupt(clusters[2].first));
    // A walk that checks the data counts what the undamaged clusters hold.
    numbers.erase(numbers.begin() + 2);
    EXPECT_TRUE(ok(walk(numbers, kFast, nullptr, collected)));
    // Three clusters of five chunklets make 15, at 2000 bytes each 30000 bytes. The totals are
    // exact because the table-only walk left this same object at zero.
    EXPECT_EQ(sq_statistics_get(collected, SQ_STAT_DATA_CHUNKLETS), 15);
    EXPECT_EQ(sq_statistics_get(collected, SQ_STAT_DATA_BYTES), 15 * 2000);
    sq_statistics_destroy(collected);
}

TEST_F(VerifyClusterTreeTest, AFailingThreadStopsTheWalkAtTheNextDispatch) {
    threads(1);
    const auto clusters = fill_clusters(6, 5000);
    std::vector<uint32_t> numbers = numbers_of(clusters);
    // The walk has to go to the files for these clusters; data still held in memory would let it
    // pass without meeting the failing reads.
    write_and_drop();
    sq_statistics_t *collected = sq_statistics_create();
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1000000, 0);
    errstack_t *error = walk(numbers, kFast, nullptr, collected);
    // Switched off before the first assertion, because a fatal one would leave the test with reads
    // still failing during teardown.
    plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
    ASSERT_NE(error, nullptr);
    // A read that fails says nothing about the data, so it must end the walk with its own error
    // and not be passed off as corruption.
    EXPECT_NE(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    EXPECT_EQ(sq_statistics_get(collected, SQ_STAT_DATA_CHUNKLETS), 0);  // no cluster got through
    sq_statistics_destroy(collected);
}

TEST_F(VerifyClusterTreeTest, CancellationStopsTheFeed) {
    threads(2);
    const auto clusters = fill_clusters(6, 6000);
    std::vector<uint32_t> numbers = numbers_of(clusters);
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    // Set before the walk begins, so the point where it stops does not depend on how fast the
    // threads are.
    tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "TRUE", 0);
    sq_statistics_t *collected = sq_statistics_create();
    errstack_t *error = walk(numbers, kFast, nullptr, collected, observe);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10017);
    es_destroy(error);
    // The first cluster was handed out before the first progress step; it finished.
    EXPECT_EQ(sq_statistics_get(collected, SQ_STAT_DATA_CHUNKLETS), 5);
    sq_statistics_destroy(collected);
    tl_observe_destroy(observe);
}

TEST_F(VerifyClusterTreeTest, OnlyAWalkOverEveryClusterEndsAWaitingReferenceVerify) {
    sq_states *states = sq_strathom_get_states(store_);
    const uint32_t number = fill(chunklets(7000, 2));
    write_and_drop();
    struct Case {
        const char *name;
        bool every;
        std::vector<uint32_t> list;
        // `phase` is stored before the walk and `after` is what must be found once it has ended.
        uint64_t phase;
        uint64_t after;
    };
    // Only the first case may change the phase. The second shows that a rebuild in progress is
    // left alone, and the last two that a list does not stand for every cluster, whether it names
    // a stored one or nothing at all.
    const Case cases[] = {
        {"every number, waiting", true, {}, SQ_RCVOL_PHASE_VERIFYING, SQ_RCVOL_PHASE_IDLE},
        {"every number, rebuilding", true, {}, SQ_RCVOL_PHASE_REBUILDING, SQ_RCVOL_PHASE_REBUILDING},
        {"a list", false, {number}, SQ_RCVOL_PHASE_VERIFYING, SQ_RCVOL_PHASE_VERIFYING},
        {"an empty list", false, {}, SQ_RCVOL_PHASE_VERIFYING, SQ_RCVOL_PHASE_VERIFYING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        captured_.clear();
        // Set anew for each case, since the first one leaves the phase idle.
        sq_states_set(states, SQ_STATES_RCVOL_PHASE, c.phase);
        sq_cluster_iterator_t *it =
            c.every ? sq_cluster_iterator_create_all_numbers(sq_cluster_cache_get_header_log(cache()),
                                                             sq_cluster_view_get_highest_cluster(view_))
                    : iterator(c.list);
        // The statistics, the observer and the corrupt count are all optional. A table-only pass
        // is enough to end the waiting verify.
        EXPECT_TRUE(ok(sq_verify_cluster_tree(store_, log_, view_, it, nullptr, &kTableOnly, nullptr, nullptr)));
        sq_cluster_iterator_destroy(it);
        EXPECT_EQ(sq_states_get(states, SQ_STATES_RCVOL_PHASE), c.after);
        // The message must appear exactly when the phase changed, so a silent change fails the
        // test just as a false announcement does.
        EXPECT_EQ(captured_.contains("RCVOL has been completed by a cluster table verify."), c.after != c.phase);
    }
    // The last case leaves the phase at verifying; it is returned to idle before teardown.
    sq_states_set(states, SQ_STATES_RCVOL_PHASE, SQ_RCVOL_PHASE_IDLE);
}

TEST_F(VerifyClusterTreeTest, ARecoveryWalkTrustsTheClustersOwnFlags) {
    threads(2);
    const std::vector<Bytes> flagged = chunklets(8000, 3);
    const std::vector<Bytes> unflagged = chunklets(8100, 3);
    // The callback marks the middle chunklet as corrupt while the cluster is being built, so its
    // record already carries the flag when the walk meets it.
    const uint32_t a = fill(flagged, 1, true, [&](sq_cluster_t *cluster) {
        sq_cluster_set_chunklet_flags(cluster, sq_cluster_find_chunklet(cluster, hash(flagged[1]).data()),
                                      SQ_CHUNKLET_FLAG_CORRUPT, true);
    });
    const uint32_t b = fill(unflagged);
    // Both damaged chunklets get a good copy, so whatever differs in the outcome is due to the
    // flag and not to a missing source.
    fill({flagged[1], unflagged[2]});
    damage_all({{a, flagged[1]}, {b, unflagged[2]}});
    const sq_verify_pass_t recovery{true, false, false};
    uint32_t corrupt = 9;
    EXPECT_TRUE(ok(walk({a, b}, recovery, &corrupt)));
    // Zero although `b` is still damaged: this pass goes by the flags and does not learn of it.
    EXPECT_EQ(corrupt, 0u);
    write_and_drop();
    EXPECT_EQ(read_back(a, flagged[1], false), Readback::intact);  // flagged: repaired from its copy
    EXPECT_EQ(read_back(b, unflagged[2], false), Readback::refused);  // not flagged: left for a data check
}

TEST_F(VerifyClusterTreeTest, VerifyThreadChecksItsRecord) {
    // All zero, so the first marker fails. Setting it below lets the check get as far as the
    // second, which proves that both are looked at, in that order.
    sq_verify_thread_t thread{};
    EXPECT_ASSERTION(sq_verify_thread_check(nullptr), "Thread is NULL.");
    EXPECT_ASSERTION(sq_verify_thread_check(&thread), "Mag1.");
    thread.magic1 = SQ_VERIFY_THREAD_MAGIC1;
    EXPECT_ASSERTION(sq_verify_thread_check(&thread), "Mag2.");
}

// Random damage to chunklet bytes in the body files of clusters that share some
// chunklets: after a full verify every chunklet that kept one intact instance reads
// back byte-identical everywhere, and every other one is refused and flagged, its
// cluster flagged corrupt. Never different bytes. TL_PROPERTY_SEEDS sets the number of
// seeds (3 by default).
TEST_F(VerifyClusterTreeTest, RandomDamageIsRepairedOrReportedNeverReadAsOtherBytes) {
    const char *text = std::getenv("TL_PROPERTY_SEEDS");
    // Text that does not start with a number converts to 0, and then the loop runs no seed at all.
    const uint32_t seeds = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : 3;
    // Counts on across seeds because they share one store: each uses 24 new chunklets, 50000 to
    // 50023 and then from 50024. If data were repeated, an instance from an earlier seed could
    // repair damage that this one expects to be lost.
    uint32_t next_data = 50000;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        // The generator gives the same sequence for the same seed, so the number in the trace is
        // enough to repeat a failing round with the same library.
        std::mt19937 random(seed);
        threads(1 + random() % 4);
        // Six clusters of four chunklets; copies of about half of them in two more.
        struct Instance {
            // One stored occurrence of a chunklet: the cluster that holds it and its index in
            // `data`. Two instances with the same index are copies of each other.
            uint32_t cluster;
            size_t chunklet;
        };
        std::vector<Bytes> data;
        std::vector<Instance> instances;
        std::vector<uint32_t> numbers;
        for (uint32_t c = 0; c < 6; ++c) {
            std::vector<Bytes> batch;
            // Sizes run from 500 to 2999 bytes, so offsets and lengths differ from chunklet to
            // chunklet.
            for (uint32_t i = 0; i < 4; ++i)
                batch.push_back(tl_test::chunklet(next_data++, 500 + random() % 2500));
            const uint32_t number = fill(batch);
            numbers.push_back(number);
            for (const Bytes &d : batch) {
                // The size is read before the chunklet is appended, so it is the index that
                // chunklet is about to get; swapping the two lines would shift every instance by
                // one.
                instances.push_back({number, data.size()});
                data.push_back(d);
            }
        }
        std::vector<Bytes> copies[2];
        std::vector<size_t> copied[2];
        // A chunklet gets at most one extra copy, and its index's parity picks the cluster for it.
        // `copies` and `copied` grow together, so each stored copy can be traced back to its
        // original.
        for (size_t i = 0; i < data.size(); ++i)
            if (random() % 2 == 0) {
                copies[i % 2].push_back(data[i]);
                copied[i % 2].push_back(i);
            }
        for (int k = 0; k < 2; ++k) {
            // No even or no odd index may have been drawn; then there is nothing to store and that
            // cluster is not made.
            if (copies[k].empty())
                continue;
            const uint32_t number = fill(copies[k]);
            numbers.push_back(number);
            for (size_t i : copied[k])
                instances.push_back({number, i});
        }
        // Damage: 1 to 8 random instances, a few bytes each inside their data.
        std::vector<bool> damaged(instances.size(), false);
        std::vector<Damage> damages;
        const uint32_t count = 1 + random() % 8;
        for (uint32_t n = 0; n < count; ++n) {
            // The same instance can be drawn more than once; it simply stays marked as damaged.
            const size_t which = random() % instances.size();
            const Bytes &d = data[instances[which].chunklet];
            const uint32_t at = random() % uint32_t(d.size());
            std::string bytes(1 + random() % 4, '\0');
            for (char &b : bytes)
                b = char(random());
            // Cuts the damage at the end of the chunklet: with 500 bytes of data, offset 498 and 4
            // bytes, 2 are left. As the offset is below the size, at least one always remains.
            bytes.resize(std::min<size_t>(bytes.size(), d.size() - at));
            // Random bytes can equal the ones already there. Such a write damages nothing, and
            // marking it would make the model expect a loss that never happened.
            bool changes = false;
            for (size_t j = 0; j < bytes.size(); ++j)
                changes = changes || uint8_t(bytes[j]) != d[at + j];
            if (!changes)
                continue;
            damaged[which] = true;
            damages.push_back({instances[which].cluster, d, at, bytes});
        }
        damage_all(damages);
        // The clusters holding the copies are in the list as well, so a copy may be verified
        // before or after the original that needs it.
        std::shuffle(numbers.begin(), numbers.end(), random);
        // Full and fast passes are held to the same result, so either may be drawn.
        EXPECT_TRUE(ok(walk(numbers, random() % 2 == 0 ? kFull : kFast)));
        write_and_drop();
        // A chunklet survives when one of its instances was left intact.
        std::vector<bool> survives(data.size(), false);
        // With the original damaged and its copy intact the chunklet survives; with both damaged,
        // or with no copy, it does not.
        for (size_t i = 0; i < instances.size(); ++i)
            survives[instances[i].chunklet] = survives[instances[i].chunklet] || !damaged[i];
        for (const Instance &instance : instances) {
            const Readback got = read_back(instance.cluster, data[instance.chunklet], false);
            // The comparison with the expected result covers these two as well; checked apart,
            // they tell wrong bytes and a vanished chunklet from a mere failure to repair.
            EXPECT_NE(got, Readback::wrong);
            EXPECT_NE(got, Readback::absent);
            EXPECT_EQ(got, survives[instance.chunklet] ? Readback::intact : Readback::refused)
                << instance.cluster << " " << instance.chunklet;
            // Refusing is not enough: the loss must also be recorded, on the chunklet and in the
            // cluster table.
            if (got == Readback::refused) {
                EXPECT_NE(flags_of(instance.cluster, data[instance.chunklet]) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
                EXPECT_TRUE(table_corrupt(instance.cluster));
            }
        }
    }
}

}  // namespace sq_verify_cluster_tree_test
