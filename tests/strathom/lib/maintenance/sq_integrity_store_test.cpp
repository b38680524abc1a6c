// Crash recovery on a real store: a writer killed after its open entries reached its
// journal and before its clusters were written leaves the journal for the next open,
// which records the unclean stop and checks exactly the clusters the journal held open;
// a journal that cannot tell (damaged, lost, cut short) makes it check every cluster.
// After the check-point the open after that is clean.
#include "maintenance/sq_integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sq_session_journal.h"
#include "engine/sq_statistics.h"
#include "engine/sq_transaction.h"
#include "maintenance/sq_flush.h"
#include "strathom/lib/maintenance/store_recovery_support.h"
#include "support/file_bytes.h"

namespace sq_integrity_store_test {

namespace {

namespace fs = std::filesystem;
using tl_test::ok;

constexpr uint32_t CLUSTERS = 6;

class IntegrityStoreTest : public tl_test::StoreTest {
protected:
    // A store holding clusters 1..CLUSTERS, closed cleanly.
    void make_store() {
        create_and_open();
        ASSERT_TRUE(ok(tl_test::tag_clusters(store_, log_, 1, CLUSTERS, 0)));
        ASSERT_TRUE(ok(sq_flush(store_, SQ_FLUSH_ALL, false, log_, false)));
        close(true);
    }
    // A child opens the store, journals `open` as open clusters of its session and is
    // killed before it writes them.
    void killed_writer(std::initializer_list<uint32_t> open) {
        auto reports = run_child<int>(PLAT_FILE_OP_WRITE, UINT32_MAX, 0, [&](int fd) {
            sq_strathom *store = nullptr;
            die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
            sq_transaction *transaction = nullptr;
            die_on(sq_transaction_start(store, log_, &transaction));
            array_t *numbers = tl_test::cluster_numbers(open);
            die_on(sq_session_journal_open_clusters(sq_transaction_get_session_journal(transaction), log_, numbers));
            report(fd, 1);
            // Here the clusters themselves would be written.
            raise(SIGKILL);
        });
        ASSERT_EQ(reports.size(), 1u);
    }
    int64_t statistic(uint32_t number) { return sq_statistics_get(sq_strathom_get_statistics(store_), number); }
    std::string journal_file() const { return file("journal/0000.dat"); }
    // Whether a file of the quarantine area holds `text`.
    bool quarantined(const std::string &text) const {
        for (const auto &entry : fs::recursive_directory_iterator(file("quarantine"))) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path());
            const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (body.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(IntegrityStoreTest, KilledWriterHasExactlyItsJournalledClustersChecked) {
    make_store();
    killed_writer({5, 2});
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Journal is not empty."));  // its slot loaded for recovery
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "The Strathom was uncleanly shut down."));
    EXPECT_EQ(statistic(SQ_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
    EXPECT_EQ(tl_test::clusters_checked(captured_), (std::vector<uint32_t>{2, 5}));
    // The check-point ran: journals, unclean state and check plan are cleared.
    sq_integrity_t *integrity = sq_strathom_get_integrity(store_);
    EXPECT_FALSE(sq_integrity_is_checking(integrity));
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store_), SQ_STATES_UNCLEAN_SHUTDOWN), 0u);
    EXPECT_EQ(fs::file_size(journal_file()), 512u);
    captured_.clear();
    reopen();
    EXPECT_FALSE(unclean_);
    EXPECT_FALSE(captured_.contains("uncleanly"));
    EXPECT_TRUE(tl_test::clusters_checked(captured_).empty());
    EXPECT_EQ(statistic(SQ_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
}

// How a journal is made useless after the crash, and what the reopen warns.
struct Damage {
    const char *name;
    void (*damage)(const std::string &file);
    const char *warning;  // %s: the journal file; NULL: none
    bool quarantined;
};

const Damage DAMAGES[] = {
    {"flipped_byte",
     [](const std::string &path) {
         auto bytes = tl_test::read_file(path);
         bytes[530] ^= 0x10;
         tl_test::write_file(path, bytes);
     },
     "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.", true},
    {"deleted", [](const std::string &path) { fs::remove(path); }, nullptr, false},
    {"cut_inside_a_block",
     [](const std::string &path) {
         auto bytes = tl_test::read_file(path);
         bytes.resize(600);
         tl_test::write_file(path, bytes);
     },
     "The journal file is incomplete, using partial journal.", true},
};

class DamagedJournalTest : public IntegrityStoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedJournalTest, MakesTheReopenCheckEveryCluster) {
    const Damage &c = GetParam();
    make_store();
    killed_writer({3});
    ASSERT_EQ(fs::file_size(journal_file()), 1024u);
    c.damage(journal_file());
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_EQ(tl_test::clusters_checked(captured_), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    if (c.warning != nullptr) {
        char line[1024];
        std::snprintf(line, sizeof line, c.warning, journal_file().c_str());
        EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, line));
    }
    if (c.quarantined) {
        EXPECT_TRUE(quarantined("corrupt journal file \"" + journal_file() + "\""));
        EXPECT_EQ(fs::file_size(journal_file()), 512u);  // rewritten empty at the check-point
    }
    captured_.clear();
    reopen();
    EXPECT_FALSE(unclean_);
    EXPECT_TRUE(tl_test::clusters_checked(captured_).empty());
}

INSTANTIATE_TEST_SUITE_P(Journals, DamagedJournalTest, ::testing::ValuesIn(DAMAGES),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

}  // namespace


// A body longer than its header says, its tail not only dropped rows (bytes of a write
// the kill cut short): the recovery rebuilds the header from the body and writes both,
// so the journal is cleared and the next open reads the cluster as it is.
TEST_F(IntegrityStoreTest, BodyLongerThanItsHeaderIsRebuiltByTheRecovery) {
    make_store();
    killed_writer({3});
    const std::string body = file("clusters/cluster_bodies/03_0000/02_0000/01_0000/0002.dat");
    ASSERT_TRUE(fs::exists(body));
    ASSERT_EQ(fs::file_size(body), 0u);
    std::ofstream(body, std::ios::binary) << std::string(4096, 'Z');
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_EQ(tl_test::clusters_checked(captured_), (std::vector<uint32_t>{3}));
    EXPECT_FALSE(captured_.contains("could not be verified"));
    EXPECT_FALSE(sq_integrity_is_checking(sq_strathom_get_integrity(store_)));
    EXPECT_EQ(fs::file_size(body), 0u);
    captured_.clear();
    reopen();
    EXPECT_FALSE(unclean_);
    EXPECT_TRUE(tl_test::clusters_checked(captured_).empty());
    EXPECT_EQ(tl_test::cluster_tags(store_, log_, CLUSTERS).size(), CLUSTERS);
    EXPECT_FALSE(captured_.contains("Body size does not match"));
}

}  // namespace sq_integrity_store_test
