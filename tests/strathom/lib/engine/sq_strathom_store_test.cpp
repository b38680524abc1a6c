// The store's own sequence: create a store directory, open it, close it durably, and
// the refusals before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_table.h"
#include "engine/sq_access.h"
#include "engine/sq_statistics.h"
#include "engine/sq_transaction.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify.h"
#include "support/file_bytes.h"
#include "support/file_faults.h"
#include "support/store_fixture.h"
#include "strathom/lib/blob/stored_blob_fixture.h"
#include "blob/sq_blob_tree.h"

namespace sq_strathom_store_test {

namespace {

namespace fs = std::filesystem;
using tl_test::expect_error;
using tl_test::ok;

class StrathomStoreTest : public tl_test::StoreTest {};

TEST_F(StrathomStoreTest, CreateMakesTheLayoutAndOpenFindsACleanStore) {
    ASSERT_TRUE(ok(create()));
    for (const char *entry : {"blobs", "clusters", "index", "admin", "quarantine", "backup/admin", "journal",
                              "admin/settings.dat", "admin/states.dat", "admin/statistics.dat",
                              "backup/admin/states.dat", "clusters/cluster_table", "clusters/cluster_bodies"})
        EXPECT_TRUE(fs::exists(file(entry))) << entry;
    EXPECT_FALSE(fs::exists(file("admin/file_lock.txt")));
    ASSERT_TRUE(ok(open()));
    EXPECT_FALSE(unclean_);
    EXPECT_TRUE(fs::exists(file("admin/file_lock.txt")));
    EXPECT_NE(sq_strathom_get_opened_time(store_), 0u);
    EXPECT_TRUE(sq_strathom_registry_contains(sq_strathom_registry_get(), store_));
    EXPECT_NE(sq_strathom_get_index(store_), nullptr);
    EXPECT_NE(sq_strathom_get_cluster_cache(store_), nullptr);
    EXPECT_NE(sq_strathom_get_work_queue(store_), nullptr);
    EXPECT_NE(sq_strathom_get_integrity(store_), nullptr);
    EXPECT_NE(sq_strathom_get_blob_tree(store_), nullptr);
    EXPECT_EQ(sq_strathom_get_hash_width(store_), sq_settings_get_hash_width(settings_));
    close(true);
    EXPECT_FALSE(fs::exists(file("admin/file_lock.txt")));
    ASSERT_TRUE(ok(open()));
    EXPECT_FALSE(unclean_);
}

TEST_F(StrathomStoreTest, ExportedOpenIsRefusedAndTouchesNothing) {
    sq_strathom *store = sq_strathom_new(root_.c_str());
    expect_error(sq_strathom_open(store, log_), 7, {"Strathom feature is not supported."});
    EXPECT_FALSE(fs::exists(root_));
    sq_strathom_free(store);
}
}  // namespace

namespace {

// A chunklet stored through a transaction: its data and the cluster holding it.
struct Stored {
    tl_test::Bytes data;
    uint32_t cluster;
};

// Stores `count` chunklets (seeds from `first`, 1 to 4 KiB) through one transaction.
std::vector<Stored> store_chunklets(sq_strathom *store, log_t *log, uint32_t first, uint32_t count) {
    std::vector<Stored> stored;
    sq_transaction *transaction = nullptr;
    EXPECT_TRUE(ok(sq_transaction_start(store, log, &transaction)));
    if (transaction == nullptr)
        return stored;
    EXPECT_TRUE(ok(sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
    for (uint32_t seed = first; seed < first + count; ++seed) {
        Stored s{tl_test::chunklet(seed, 1024 + (seed * 613) % 3072), 0};
        EXPECT_TRUE(ok(tl_test::store_chunklet(transaction, log, s.data, &s.cluster)));
        stored.push_back(s);
    }
    sq_transaction_end_operation(transaction);
    EXPECT_TRUE(ok(sq_transaction_finish(transaction, log)));
    return stored;
}

void expect_intact(sq_strathom *store, log_t *log, const std::vector<Stored> &stored) {
    for (const Stored &s : stored)
        EXPECT_EQ(tl_test::read_chunklet(store, log, s.cluster, s.data), tl_test::Readback::intact) << s.cluster;
}

}  // namespace

TEST_F(StrathomStoreTest, StoredChunkletsStatesAndStatisticsSurviveAReopen) {
    create_and_open();
    const std::vector<Stored> stored = store_chunklets(store_, log_, 1, 60);
    EXPECT_GT(stored.back().cluster, 1u);  // more than one cluster filled
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE, 33);
    sq_statistics_set(sq_strathom_get_statistics(store_), log_, SQ_STAT_DISK, 123456);
    reopen();
    EXPECT_FALSE(unclean_);
    expect_intact(store_, log_, stored);
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE), 33u);
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store_), SQ_STATES_UNCLEAN_SHUTDOWN), 0u);
    EXPECT_GE(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_DISK), 123456);
}

TEST_F(StrathomStoreTest, RefusalsComeBeforeAnyWrite) {
    fs::create_directories(root_);
    std::ofstream(root_ + "stray.txt") << "x";
    expect_error(create(), 2, {"The directory \"" + root_ + "\" is not empty.",
                               "Error creating the Strathom at \"" + root_ + "\"."});
    EXPECT_FALSE(fs::exists(file("admin")));
    fs::remove(root_ + "stray.txt");
    fs::remove(root_);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 1000);
    errstack_t *error = create();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 9) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(StrathomStoreTest, AnOpenStoreCannotBeOpenedAgain) {
    create_and_open();
    sq_strathom *second = nullptr;
    expect_error(sq_strathom_open_store(root_.c_str(), log_, &second, nullptr), 10002,
                 {"The Strathom \"" + root_ + "\" is already open."});
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(fs::exists(file("admin/file_lock.txt")));
}

TEST_F(StrathomStoreTest, ALockFileLeftBehindMeansAnUncleanStop) {
    ASSERT_TRUE(ok(create()));
    std::ofstream(file("admin/file_lock.txt")) << "999999999";
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
    reopen();
    EXPECT_FALSE(unclean_);
}

TEST_F(StrathomStoreTest, AStoreWithoutSettingsIsAnInterruptedCreate) {
    ASSERT_TRUE(ok(create()));
    fs::remove(file("admin/settings.dat"));
    errstack_t *error = open();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 6);
    EXPECT_TRUE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("was not completely created.") !=
                std::string::npos);
    es_destroy(error);
    EXPECT_EQ(store_, nullptr);
    EXPECT_FALSE(fs::exists(file("admin/file_lock.txt")));
}

TEST_F(StrathomStoreTest, CloseWithoutSaveLeavesStatesAndStatistics) {
    create_and_open();
    const auto states = tl_test::read_file(file("admin/states.dat"));
    const auto statistics = tl_test::read_file(file("admin/statistics.dat"));
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE, 44);
    sq_statistics_set(sq_strathom_get_statistics(store_), log_, SQ_STAT_DISK, 99);
    close(false);
    EXPECT_EQ(tl_test::read_file(file("admin/states.dat")), states);
    EXPECT_EQ(tl_test::read_file(file("admin/statistics.dat")), statistics);
    EXPECT_FALSE(fs::exists(file("admin/file_lock.txt")));
}

TEST_F(StrathomStoreTest, CloseReportsTheFirstFailureAndKeepsTheUncleanMark) {
    create_and_open();
    const std::vector<Stored> stored = store_chunklets(store_, log_, 1, 4);
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
    sq_cluster_t *cluster = nullptr;
    ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, 1, 0, &cluster)));
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, cluster, 0)));
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1000000, 0);
    errstack_t *error = sq_strathom_close(store_, true, log_);
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 0, 0);
    sq_strathom_free(store_);
    store_ = nullptr;
    ASSERT_NE(error, nullptr);
    const std::vector<std::string> all = tl_test::entries(error);
    // The cluster side closes before the index: its failure is the one reported.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string &e) {
        return e.find("clusters/cluster_headers") != std::string::npos;
    })) << es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(all.back(), "Error closing the Strathom.");
    EXPECT_EQ(std::count(all.begin(), all.end(), "Error closing the Strathom."), 1);
    es_destroy(error);
    EXPECT_TRUE(fs::exists(file("admin/file_lock.txt")));
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    expect_intact(store_, log_, stored);
}

// After a kill the cluster table lags the headers it caches; the open settles it at
// Information and writes what it settled, so that neither a second kill nor a clean
// close and open find it again. After a clean close the same mismatch is damage: a
// Warning when the cluster is next loaded, and written corrected at the close.
TEST_F(StrathomStoreTest, ALaggingClusterTableIsSettledQuietlyOnlyByTheOpenAfterAKill) {
    struct Case {
        uint8_t flag;  // set in the table, clear in the header
        bool killed;
    };
    struct Lines {
        uint32_t warnings;
        uint32_t notes;
    };
    const std::string stale = "Cluster table: cluster ";
    auto lines = [&] {
        return Lines{static_cast<uint32_t>(captured_.count(LOG_LEVEL_WARNING, stale)),
                     static_cast<uint32_t>(captured_.count(LOG_LEVEL_INFORMATION, stale))};
    };
    for (const Case c : {Case{0x02, true}, Case{0x10, true}, Case{0x02, false}, Case{0x10, false}}) {
        SCOPED_TRACE(std::string(sq_cluster_table_flag_name(c.flag)) + (c.killed ? ", killed" : ", closed"));
        fs::remove_all(root_);
        ASSERT_TRUE(ok(create()));
        const uint32_t cluster = crash_child::run<uint32_t>([&](int fd) {
            sq_strathom *store = nullptr;
            die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
            const std::vector<Stored> stored = store_chunklets(store, log_, 1, 1);
            die_on(sq_strathom_flush(store, SQ_FLUSH_ALL, log_));
            sq_cluster_table_t *table = nullptr;
            die_on(sq_strathom_get_cluster_table(store, &table));
            die_on(sq_cluster_table_set_flags(table, stored[0].cluster, c.flag, true, SQ_CLUSTER_TABLE_QUIET));
            die_on(sq_cluster_table_sync(table));
            report(fd, stored[0].cluster);
            if (c.killed)
                raise(SIGKILL);
            die_on(sq_strathom_close(store, true, log_));
            sq_strathom_free(store);
        });
        ASSERT_NE(cluster, 0u);
        const std::vector<Stored> stored = {{tl_test::chunklet(1, 1024 + 613), cluster}};
        if (c.killed) {
            // The open after the kill settles the table, and is killed in turn.
            captured_.clear();
            const Lines settled = crash_child::run<Lines>([&](int fd) {
                sq_strathom *store = nullptr;
                die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
                report(fd, lines());
                raise(SIGKILL);
            });
            EXPECT_EQ(settled.warnings, 0u);
            EXPECT_EQ(settled.notes, 1u);
        }
        captured_.clear();
        ASSERT_TRUE(ok(open()));
        EXPECT_EQ(unclean_, c.killed);
        expect_intact(store_, log_, stored);
        const Lines found = lines();
        EXPECT_EQ(found.warnings, c.killed ? 0u : 1u);
        EXPECT_EQ(found.notes, 0u);
        captured_.clear();
        reopen();
        EXPECT_FALSE(unclean_);
        expect_intact(store_, log_, stored);
        const Lines again = lines();
        EXPECT_EQ(again.warnings, 0u);
        EXPECT_EQ(again.notes, 0u);
        close(true);
    }
}

// Index links to chunklets that a kill cut short are what the open after the kill
// expects to remove (Information); the same links that an operator's verify finds in
// a store closed cleanly are damage (Warning).
TEST_F(StrathomStoreTest, BadIndexLinksAreExpectedOnlyByTheOpenAfterAKill) {
    const std::string fixed = "Cycle ";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "closed");
        fs::remove_all(root_);
        ASSERT_TRUE(ok(create()));
        const uint32_t written = crash_child::run<uint32_t>([&](int fd) {
            sq_strathom *store = nullptr;
            die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
            const std::vector<Stored> stored = store_chunklets(store, log_, 1, 1);
            // A link to a chunklet the cluster never got.
            sq_index_t *index = sq_strathom_get_index(store);
            const tl_test::Bytes hash = tl_test::hash_of(store, tl_test::chunklet(77, 2000));
            sq_cycle_lock_t lock{};
            die_on(sq_index_lock_cycle(index, log_, hash.data(), &lock));
            errstack_t *inserted = sq_index_insert(index, log_, &lock, stored[0].cluster, hash.data());
            sq_index_unlock_cycle(index, log_, &lock);
            die_on(inserted);
            die_on(sq_strathom_flush(store, SQ_FLUSH_ALL, log_));
            report(fd, uint32_t{1});
            if (killed)
                raise(SIGKILL);
            die_on(sq_strathom_close(store, true, log_));
            sq_strathom_free(store);
        });
        ASSERT_EQ(written, 1u);
        captured_.clear();
        ASSERT_TRUE(ok(open()));
        EXPECT_EQ(unclean_, killed);
        if (!killed) {
            sq_transaction *transaction = nullptr;
            ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
            int status = 0;
            EXPECT_TRUE(ok(sq_verify_run(transaction, log_, SQ_VERIFY_INDEX_CLUSTER_REFERENCES, false, nullptr,
                                         &status)));
            EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
        }
        EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, fixed), killed ? 0u : 1u);
        EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, fixed), killed ? 1u : 0u);
        close(true);
    }
}

namespace {

tl_test::Bytes writer_chunklet(uint32_t seed) { return tl_test::chunklet(seed, 1024 + (seed * 613) % 3072); }

class OrphanClusterTest : public StrathomStoreTest {
protected:
    // A store with clusters 1.. (its chunklets `durable_`), closed cleanly; then a writer
    // killed after the body of a new cluster reached the disk and before its header
    // reached the header log (every header log write fails). `cut` bytes come off the
    // end of that body (a body write the kill cut short); unless `journal_names_it`,
    // the journal is put back as the clean close left it: the open checks nothing and
    // the first store to take the cluster meets it. Sets `orphan_` and `body_`.
    void kill_writer_after_new_body(uint32_t cut, bool journal_names_it) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        create_and_open();
        durable_ = store_chunklets(store_, log_, 1, 40);
        close(true);
        const tl_test::Bytes quiet_journal = tl_test::read_file(file("journal/0000.dat"));
        struct Record {
            uint32_t cluster;
            bool fresh;  // a cluster the writer made; for the commit: it failed
        };
        const std::vector<Record> records = crash_child::run_all<Record>([&](int fd) {
            sq_strathom *store = nullptr;
            die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
            const uint32_t highest = sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(store));
            sq_transaction *transaction = nullptr;
            die_on(sq_transaction_start(store, log_, &transaction));
            die_on(sq_transaction_begin_operation(transaction, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT));
            tl_test::add_file_fault(root_ + "clusters/cluster_headers", PLAT_FILE_OP_WRITE, EIO, 0);
            for (uint32_t seed = 1000; seed < 1004; ++seed) {
                uint32_t cluster = 0;
                die_on(tl_test::store_chunklet(transaction, log_, writer_chunklet(seed), &cluster));
                report(fd, Record{cluster, cluster > highest});
            }
            errstack_t *error = sq_transaction_commit(transaction, log_);
            report(fd, Record{0, error != nullptr});
            raise(SIGKILL);
        });
        ASSERT_EQ(records.size(), 5u);
        ASSERT_TRUE(records.back().fresh) << "the header write did not fail";
        ASSERT_TRUE(records.front().fresh);
        orphan_ = records.front().cluster;
        char name[16];
        std::snprintf(name, sizeof name, "%04u.dat", orphan_ - 1);
        body_ = file(std::string("clusters/cluster_bodies/03_0000/02_0000/01_0000/") + name);
        ASSERT_TRUE(fs::exists(body_));
        ASSERT_GT(fs::file_size(body_), cut);
        fs::resize_file(body_, fs::file_size(body_) - cut);
        if (!journal_names_it)
            tl_test::write_file(file("journal/0000.dat"), quiet_journal);
    }
    // Stores after the open fill the orphan's number and go past it; what was durable
    // and what they stored reads back, also after a clean reopen, and a verify is clean.
    void expect_stores_go_on() {
        const std::vector<Stored> later = store_chunklets(store_, log_, 5000, 60);
        ASSERT_EQ(later.size(), 60u);
        ASSERT_TRUE(std::none_of(later.begin(), later.end(), [](const Stored &s) { return s.cluster == 0; }));
        EXPECT_EQ(later.front().cluster, orphan_);
        EXPECT_GT(later.back().cluster, orphan_);
        expect_intact(store_, log_, durable_);
        expect_intact(store_, log_, later);
        reopen();
        EXPECT_FALSE(unclean_);
        expect_intact(store_, log_, durable_);
        expect_intact(store_, log_, later);
        sq_transaction *transaction = nullptr;
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        int status = 0;
        EXPECT_TRUE(ok(sq_verify_run(transaction, log_, SQ_VERIFY_CLUSTERS | SQ_VERIFY_CLUSTER_TABLE, false, nullptr,
                                     &status)));
        EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(captured_.contains("Body size does not match"));
    }

    std::vector<Stored> durable_;
    uint32_t orphan_ = 0;
    std::string body_;
};

// How the open after the kill meets the new cluster whose header never reached the log.
struct Orphan {
    const char *name;
    bool journal_names_it;
    uint32_t cut;
};

const Orphan ORPHANS[] = {
    {"checked_whole_body", true, 0},
    {"checked_cut_body", true, 3000},
    {"unchecked_whole_body", false, 0},
    {"unchecked_cut_body", false, 3000},
};

class OrphanClusterCaseTest : public OrphanClusterTest, public ::testing::WithParamInterface<Orphan> {};

// No finished BLOB names the body's rows; whoever meets the cluster first (the open's
// check, or a store) rebuilds its header from the body, and a torn body is rewritten as
// that header describes it, the original kept in the quarantine.
TEST_P(OrphanClusterCaseTest, NewClusterWithoutHeaderIsRebuiltAndStoresGoOn) {
    const Orphan &c = GetParam();
    kill_writer_after_new_body(c.cut, c.journal_names_it);
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    // The number is not new again: its body is the cluster's, not a stale file.
    EXPECT_GE(sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(store_)), orphan_);
    expect_stores_go_on();
    EXPECT_EQ(captured_.contains("after its header was rebuilt"), c.cut != 0);
    EXPECT_FALSE(captured_.contains("Error keeping the original body"));
}

INSTANTIATE_TEST_SUITE_P(Kills, OrphanClusterCaseTest, ::testing::ValuesIn(ORPHANS),
                         [](const ::testing::TestParamInfo<Orphan> &info) { return std::string(info.param.name); });

// A failing disk while the torn body is rewritten: the store that met the cluster gets
// an I/O error (not corruption), the body file stays as it was, and once the disk
// works the next store rebuilds and rewrites it.
TEST_F(OrphanClusterTest, ATornBodyThatCannotBeRewrittenFailsTheStoreWithAnIoError) {
    kill_writer_after_new_body(3000, false);
    const tl_test::Bytes torn = tl_test::read_file(body_);
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    const uint32_t rule = tl_test::add_file_fault(root_ + "clusters/cluster_bodies/", PLAT_FILE_OP_WRITE, EIO, 0);
    sq_transaction *transaction = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
    uint32_t cluster = 0;
    errstack_t *error = tl_test::store_chunklet(transaction, log_, writer_chunklet(9000), &cluster);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_STORE_IO) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    sq_transaction_end_operation(transaction);
    plat_file_fault_remove(rule);
    EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
    EXPECT_EQ(tl_test::read_file(body_), torn);
    EXPECT_TRUE(captured_.contains("Error keeping the original body of cluster"));
    expect_stores_go_on();
}

// A kill while a BLOB sub-tree's index journal was being written leaves a journal the
// open cannot read: the sub-tree's index is rebuilt from its heap by a repair job. The
// open waits for it, so that its recovery, and the sessions after it, find every BLOB
// rather than a sub-tree that is unavailable until the job ends.
class BlobTreeOpenTest : public tl_test::StoredBlobTest {};

TEST_F(BlobTreeOpenTest, ATornIndexJournalIsRepairedBeforeTheOpenGoesOn) {
    start();
    for (uint8_t b = 1; b <= 6; ++b)
        store_blob(b, {tl_test::chunklet(100u + b, 3000)});
    ASSERT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
    transaction_ = nullptr;
    close(true);
    const std::string journal = file("blobs/00000000/blob_index_journal.dat");
    ASSERT_TRUE(fs::exists(journal));
    {
        std::fstream torn(journal, std::ios::in | std::ios::out | std::ios::binary);
        const std::string garbage(4096, '\xA5');
        torn.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    std::ofstream(file("admin/file_lock.txt")) << "999999999";
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_TRUE(captured_.contains("Finalised BLOB sub-tree 0x00000000 repair"));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree()), 6u);
    EXPECT_TRUE(sq_blob_tree_repair_jobs_equal(tree(), 0));
    reopen();
    EXPECT_FALSE(unclean_);
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree()), 6u);
}

}  // namespace

}  // namespace sq_strathom_store_test
