/*
 * Checks which clusters get verified after a store was not closed properly, judged by the list a
 * fake cache records. A test runs sessions against a real master journal on disk, leaves it clean,
 * with open entries, or with its file damaged or gone, then reopens it and loads the clusters.
 * Journalled open entries narrow the check to those clusters, while a lost or unreadable journal
 * widens it to all ten. The same states_ and statistics_ objects go into each reopen, so the
 * unclean flag carries over until a check-point succeeds.
 */
#include "maintenance/sq_integrity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "maintenance/sq_master_journal.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/journal_fixture.h"

namespace sq_integrity_test {

namespace {

using tl_test::ok;
using tl_test::read_file;
using tl_test::write_file;

// A stand-in for the cluster cache: clusters 1..N with their stored tags; loading one
// runs the integrity check seam and records which clusters were checked.
struct FakeCache {
    // Cluster number to stored tag. Being a map, it is walked in ascending order, so `checked`
    // comes out sorted whatever order the journal had.
    std::map<uint32_t, uint32_t> tags;
    std::vector<uint32_t> checked;

    // The context is the cache itself, passed as `this` by load_all. Returning nullptr reports the
    // cluster as intact.
    static errstack_t *check(void *context, uint32_t cluster) {
        static_cast<FakeCache *>(context)->checked.push_back(cluster);
        return nullptr;
    }
    // The tag goes in by address so that a check can store the new one; a second load then finds
    // it up to date.
    void load_all(sq_integrity_t *integrity) {
        for (auto &[number, tag] : tags)
            EXPECT_TRUE(ok(sq_integrity_check_loaded(integrity, number, &tag, check, this)));
    }
};

// Adds a journal directory and ten clusters with tag 0 to the base fixture. The helpers let one
// test go through several sessions on the same files.
class Integrity : public tl_test::JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        root_ = dir_ + "/";
        std::filesystem::create_directory(root_ + "journal");
        for (uint32_t n = 1; n <= 10; ++n)
            cache_.tags[n] = 0;
    }
    void TearDown() override {
        // Comes before the base teardown because closing the master journal still uses log_.
        close_all();
        JournalTest::TearDown();
    }
    // Closes the integrity object and the master journal, as the store's close does.
    void close_all() {
        // The integrity object was created on master_, so it goes first. Both pointers are reset
        // afterwards, which lets open, the tests and TearDown call this repeatedly.
        if (integrity_ != nullptr)
            sq_integrity_destroy(integrity_);
        integrity_ = nullptr;
        if (master_ != nullptr) {
            ASSERT_TRUE(ok(sq_master_journal_close(master_, log_)));
        }
        master_ = nullptr;
    }
    void open(bool unclean) {
        close_all();
        ASSERT_TRUE(ok(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_,
                                              path("states.dat").c_str(), nullptr, &master_)));
        ASSERT_TRUE(ok(sq_integrity_create(master_, log_, statistics_, states_, unclean, &integrity_)));
    }
    // A session that opened clusters and never closed them (the journal stays on disk).
    void crashed_session(std::initializer_list<uint32_t> open_clusters) {
        sq_journal_t *journal = nullptr;
        ASSERT_TRUE(ok(sq_master_journal_take(master_, log_, &journal)));
        array_t *c = clusters(open_clusters);
        ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, c)));
        array_destroy(c);
        // No closing entries were added, so the journal goes back with its clusters still open.
        ASSERT_TRUE(ok(sq_master_journal_return(master_, log_, journal, true)));
    }

    std::string root_;
    sq_master_journal_t *master_ = nullptr;
    sq_integrity_t *integrity_ = nullptr;
    FakeCache cache_;
};

TEST_F(Integrity, CleanOpenChecksNothing) {
    open(false);
    EXPECT_FALSE(sq_integrity_is_checking(integrity_));
    cache_.load_all(integrity_);
    EXPECT_TRUE(cache_.checked.empty());
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_INTEGRITY_TAG), 0u);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_UNCLEAN_SHUTDOWN_COUNT), 0);
}

TEST_F(Integrity, UncleanWithCleanJournalsChecksNoClusterButAdvancesTheTag) {
    // Sets the flag directly, with no journal entries behind it, to separate a past unclean
    // shutdown from a crash found by this open.
    sq_states_set(states_, SQ_STATES_UNCLEAN_SHUTDOWN, 1);
    open(false);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "The Strathom has been shut down uncleanly in the past and verify "
                                                 "has not yet\ncompleted."));
    EXPECT_TRUE(sq_integrity_is_checking(integrity_));
    EXPECT_FALSE(sq_integrity_is_checking_all(integrity_));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_INTEGRITY_TAG), 1u);
    cache_.load_all(integrity_);
    EXPECT_TRUE(cache_.checked.empty());
}

TEST_F(Integrity, RecoveryChecksExactlyTheJournalledClustersOnceThenTheCheckPointClears) {
    open(false);
    // The duplicates are deliberate: 7 appears twice here and 3 in both sessions, yet the expected
    // list is 3, 7, 9.
    crashed_session({7, 3, 7});
    crashed_session({3, 9});  // merged into the pending journal
    open(true);               // the next open after the crash
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_UNCLEAN_SHUTDOWN), 1u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "The Strathom was uncleanly shut down."));
    EXPECT_EQ(sq_master_journal_slot_state(master_, 0, nullptr), SQ_JOURNAL_SLOT_RECOVERY);
    cache_.load_all(integrity_);
    cache_.load_all(integrity_);  // loaded again: already carries the new tag
    EXPECT_EQ(cache_.checked, (std::vector<uint32_t>{3, 7, 9}));
    ASSERT_TRUE(ok(sq_integrity_checkpoint(integrity_, log_)));
    EXPECT_FALSE(sq_integrity_is_checking(integrity_));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_UNCLEAN_SHUTDOWN), 0u);
    EXPECT_FALSE(sq_master_journal_needs_recovery(master_));
    EXPECT_TRUE(sq_master_journal_none_loaded(master_));
    open(false);
    EXPECT_FALSE(sq_integrity_is_checking(integrity_));
}

TEST_F(Integrity, LostJournalChecksEveryClusterAndAFailedCheckPointKeepsTheState) {
    open(false);
    crashed_session({2});
    // Closed first, so that the file is removed from under a finished session and the loss is met
    // by the next open.
    close_all();
    std::filesystem::remove(root_ + "journal/0000.dat");  // expected 1, found 0
    open(true);
    EXPECT_TRUE(sq_integrity_is_checking_all(integrity_));
    cache_.load_all(integrity_);
    EXPECT_EQ(cache_.checked.size(), 10u);
    // The states file cannot be written: the check-point fails and changes nothing.
    std::filesystem::remove(path("states.dat"));
    // A directory can be neither opened for writing nor replaced by renaming a file over it. The
    // file put inside also keeps it from being removed as an empty directory.
    std::filesystem::create_directory(path("states.dat"));
    write_file(path("states.dat") + "/keep", {1});
    errstack_t *error = sq_integrity_checkpoint(integrity_, log_);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_TRUE(sq_integrity_is_checking_all(integrity_));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_UNCLEAN_SHUTDOWN), 1u);
    EXPECT_TRUE(sq_master_journal_needs_recovery(master_));
    // Dropping the clusters ends the check of all of them but not the checking state itself, which
    // is why the two queries differ here.
    sq_integrity_drop_clusters(integrity_);
    EXPECT_FALSE(sq_integrity_is_checking_all(integrity_));
    EXPECT_TRUE(sq_integrity_is_checking(integrity_));
}

// A writer killed after its open entries reached the journal and before it wrote its
// clusters: the reopen checks exactly those clusters, and after the check-point the
// next open is clean.
TEST_F(Integrity, WriterKilledAfterJournallingIsRecoveredAtReopen) {
    open(false);
    // The child's changes to states_ stay in its own memory, so the states file is the way its
    // journal count gets back to the parent.
    ASSERT_TRUE(ok(sq_states_write(states_, log_, statistics_, path("states.dat").c_str(), true)));
    close_all();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves through _exit or the signal, never by returning, so the test
        // framework's cleanup does not run twice.
        sq_master_journal_t *master = nullptr;
        sq_journal_t *journal = nullptr;
        array_t *c = clusters({8, 4});
        if (sq_master_journal_open(nullptr, root_.c_str(), settings_, statistics_, states_,
                                   path("states.dat").c_str(), nullptr, &master) != nullptr ||
            sq_master_journal_take(master, nullptr, &journal) != nullptr ||
            sq_journal_add_open_clusters(journal, nullptr, c) != nullptr)
            _exit(3);
        // Here the clusters themselves would be written.
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed setup step exits with 3 instead of dying by the signal, and so fails here with the
    // status printed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(ok(sq_states_read(states_, log_, statistics_, path("states.dat").c_str(), false)));
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_MASTER_JOURNAL_COUNT), 1u);
    open(true);  // the store's open sequence found it was not closed
    EXPECT_EQ(sq_master_journal_slot_state(master_, 0, nullptr), SQ_JOURNAL_SLOT_RECOVERY);
    // A journal in recovery is not a lost one: this stays false, whereas the test with the deleted
    // file sees true.
    EXPECT_FALSE(sq_master_journal_needs_recovery(master_));
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_UNCLEAN_SHUTDOWN), 1u);
    cache_.load_all(integrity_);
    EXPECT_EQ(cache_.checked, (std::vector<uint32_t>{4, 8}));
    ASSERT_TRUE(ok(sq_integrity_checkpoint(integrity_, log_)));
    open(false);
    EXPECT_FALSE(sq_integrity_is_checking(integrity_));
    // The list still holds 4 and 8 from the load before the check-point.
    cache_.checked.clear();
    cache_.load_all(integrity_);
    EXPECT_TRUE(cache_.checked.empty());
}

// A journal that cannot tell what was written makes the reopen check every cluster.
TEST_F(Integrity, DamagedOrLostJournalChecksEveryCluster) {
    const struct {
        const char *name;
        void (*damage)(const std::string &file);
        // May hold one %s for the file's path; nullptr means no message is looked for.
        const char *log_line;
    } cases[] = {
        {"flipped byte",
         [](const std::string &file) {
             auto bytes = read_file(file);
             // The second block starts at 512 with its count byte, and the single 14-byte entry
             // fills 513 to 526. Byte 530 lies past it, but the block's digest covers it too.
             bytes[530] ^= 0x10;
             write_file(file, bytes);
         },
         "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE."},
        {"deleted", [](const std::string &file) { std::filesystem::remove(file); }, nullptr},
        {"cut inside a block",
         [](const std::string &file) {
             auto bytes = read_file(file);
             // Keeps the whole 512-byte header and 88 bytes of the entry block.
             bytes.resize(600);
             write_file(file, bytes);
         },
         "The journal file is incomplete, using partial journal."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ + "journal");
        std::filesystem::create_directory(root_ + "journal");
        // The directory was just emptied, so a count left from the previous case would stand for
        // files that are gone.
        sq_states_set(states_, SQ_STATES_MASTER_JOURNAL_COUNT, 0);
        open(false);
        crashed_session({5});
        close_all();
        const std::string file = root_ + "journal/0000.dat";
        c.damage(file);
        // Drops earlier messages, so a match below must come from this reopen.
        captured_.clear();
        open(true);
        EXPECT_TRUE(sq_integrity_is_checking_all(integrity_));
        if (c.log_line != nullptr) {
            char line[512];
            // A format without %s ignores the extra argument.
            std::snprintf(line, sizeof(line), c.log_line, file.c_str());
            EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, line));
        }
        // The deleted case leaves no file whose slot could be marked corrupt.
        if (std::string(c.name) != "deleted") {
            EXPECT_EQ(sq_master_journal_slot_state(master_, 0, nullptr), SQ_JOURNAL_SLOT_CORRUPT);
        }
        // The cache outlives the cases; its clusters go back to tag 0, as in SetUp, instead of
        // keeping the tags stored by the previous case.
        for (auto &entry : cache_.tags)
            entry.second = 0;
        cache_.checked.clear();
        cache_.load_all(integrity_);
        EXPECT_EQ(cache_.checked.size(), cache_.tags.size());
    }
}

}  // namespace

}  // namespace sq_integrity_test
