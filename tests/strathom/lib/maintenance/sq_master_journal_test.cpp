/*
 * Drives the master journal through its public calls against real files in a temporary directory,
 * checking slot states, file sizes, log lines and the expected journal count. A journal is lent by
 * a take and goes back by a return, which frees its slot or leaves it pending when entries are
 * still open. Pending entries reach the next open as journals to recover, and recovery done frees
 * them. The expected count lives in a states object that outlasts each reopen, so tests plant a
 * count there before opening and read the outcome afterwards.
 */
#include "maintenance/sq_master_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/tl_quarantine.h"
#include "strathom/lib/maintenance/journal_fixture.h"
#include "support/assert_capture.h"
#include "support/file_faults.h"

namespace sq_master_journal_test {

namespace {

using tl_test::ok;
using tl_test::read_file;
using tl_test::write_file;

// The fixture owns the directory, the quarantine and at most one open master journal. Tests put
// files or a count in place first and then call open(), because the directory is read at that
// point.
class MasterJournal : public tl_test::JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        root_ = dir_ + "/";
        journals_ = root_ + "journal/";
        states_path_ = path("states.dat");
        std::filesystem::create_directory(journals_);
        ASSERT_TRUE(ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 30,
                                            TL_QUARANTINE_EVENTS_UNLIMITED, &quarantine_)));
    }
    // The master journal was opened with the quarantine, so it is closed before the quarantine is
    // destroyed. A null master_ means the test closed it itself or did not open one.
    void TearDown() override {
        if (master_ != nullptr) {
            EXPECT_TRUE(ok(sq_master_journal_close(master_, log_)));
        }
        tl_quarantine_destroy(quarantine_);
        JournalTest::TearDown();
    }
    // Also serves as reopen: a master journal still open is closed first, so what it left on disk
    // is what the new one loads. Clearing master_ before the open keeps TearDown from closing the
    // old one a second time if the open fails. Journal pointers taken earlier must not be used
    // after this.
    void open() {
        if (master_ != nullptr) {
            ASSERT_TRUE(ok(sq_master_journal_close(master_, log_)));
        }
        master_ = nullptr;
        ASSERT_TRUE(ok(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_,
                                              states_path_.c_str(), quarantine_, &master_)));
    }
    // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value; a failed
    // take shows up as a null journal in the caller.
    sq_journal_t *take() {
        sq_journal_t *journal = nullptr;
        EXPECT_TRUE(ok(sq_master_journal_take(master_, log_, &journal)));
        return journal;
    }
    // With keep true, entries still open make the journal pending or join one already pending; a
    // journal without entries becomes free all the same.
    void give_back(sq_journal_t *journal, bool keep) {
        EXPECT_TRUE(ok(sq_master_journal_return(master_, log_, journal, keep)));
    }
    // Writes journal file `number` holding the open clusters.
    void make_journal(uint64_t number, std::initializer_list<uint32_t> open) {
        char name[16];
        std::snprintf(name, sizeof(name), "%04llu.dat", static_cast<unsigned long long>(number));
        sq_journal_t *journal = nullptr;
        ASSERT_TRUE(ok(sq_journal_open((journals_ + name).c_str(), log_, settings_, statistics_, false, &journal)));
        array_t *c = clusters(open);
        ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, c)));
        array_destroy(c);
        ASSERT_TRUE(ok(sq_journal_close(journal, log_, true)));
    }
    // States come in slot order, which need not be the order of file numbers: after a corrupt
    // journal is rewritten, slot 1 can hold number 0.
    std::vector<uint32_t> states() {
        std::vector<uint32_t> out;
        for (uint64_t i = 0; i < sq_master_journal_get_count(master_); ++i)
            out.push_back(sq_master_journal_slot_state(master_, i, nullptr));
        return out;
    }
    uint64_t expected_count() { return sq_states_get(states_, SQ_STATES_MASTER_JOURNAL_COUNT); }

    // Both directory paths end in a slash, so file names are appended to them as they are.
    std::string root_, journals_, states_path_;
    tl_quarantine_t *quarantine_ = nullptr;
    sq_master_journal_t *master_ = nullptr;
};

TEST_F(MasterJournal, EmptyDirectoryChangesNothingUntilTheFirstTake) {
    open();
    EXPECT_FALSE(sq_states_is_dirty(states_));
    EXPECT_EQ(sq_master_journal_get_count(master_), 0u);
    EXPECT_FALSE(sq_master_journal_needs_recovery(master_));
    EXPECT_FALSE(std::filesystem::exists(states_path_));
    sq_journal_t *journal = take();
    EXPECT_STREQ(sq_journal_get_path(journal), (journals_ + "0000.dat").c_str());
    EXPECT_TRUE(std::filesystem::exists(journals_ + "0000.dat"));
    EXPECT_EQ(expected_count(), 1u);
    EXPECT_TRUE(std::filesystem::exists(states_path_));
    // An empty journal takes 512 bytes; one with an open entry takes 1024, as the settling test
    // shows.
    EXPECT_EQ(sq_master_journal_get_size(master_), 512u);
    give_back(journal, true);
    EXPECT_EQ(states(), std::vector<uint32_t>{SQ_JOURNAL_SLOT_FREE});
    EXPECT_EQ(take(), journal);  // the free one is lent again
    give_back(journal, false);
}

TEST_F(MasterJournal, NewJournalTakesTheLowestFreeNumber) {
    open();
    // Declarators are initialised from left to right, so a, b and c get numbers 0, 1 and 2.
    sq_journal_t *a = take(), *b = take(), *c = take();
    give_back(b, false);  // number 1 is free again, but still its slot's
    sq_journal_t *d = take();
    EXPECT_EQ(d, b);
    sq_journal_t *e = take();
    EXPECT_STREQ(sq_journal_get_path(e), (journals_ + "0003.dat").c_str());
    for (sq_journal_t *j : {a, c, d, e})
        give_back(j, false);
    // Closed by hand instead of through open(), because the files must be changed while no master
    // journal holds them.
    ASSERT_TRUE(ok(sq_master_journal_close(master_, log_)));
    master_ = nullptr;
    // Journals 0 and 2 on disk, both lent: the next take makes number 1.
    std::filesystem::remove(journals_ + "0001.dat");
    std::filesystem::remove(journals_ + "0003.dat");
    // The count must match the two files left; the higher count from the earlier takes would make
    // the open ask for recovery.
    sq_states_set(states_, SQ_STATES_MASTER_JOURNAL_COUNT, 2);
    open();
    sq_journal_t *x = take(), *y = take(), *z = take();
    EXPECT_STREQ(sq_journal_get_path(z), (journals_ + "0001.dat").c_str());
    EXPECT_EQ(expected_count(), 3u);
    for (sq_journal_t *j : {x, y, z})
        give_back(j, false);
}

TEST_F(MasterJournal, ForeignEntriesAreLoggedAndNeverUsed) {
    write_file(journals_ + "notes.txt", {1});
    write_file(journals_ + "x0001.dat", {2});
    write_file(path("elsewhere"), {3});
    // The name is a valid journal name, but the entry is a link. It gets no slot and yet keeps
    // number 0 from being used, and the target's unchanged byte shows that nothing was written
    // through it.
    std::filesystem::create_symlink(path("elsewhere"), journals_ + "0000.dat");
    open();
    for (const char *name : {"notes.txt", "x0001.dat", "0000.dat"})
        EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING,
                                  "Repository contains foreign file \"" + journals_ + name + "\".")) << name;
    EXPECT_EQ(sq_master_journal_get_count(master_), 0u);
    sq_journal_t *journal = take();
    EXPECT_STREQ(sq_journal_get_path(journal), (journals_ + "0001.dat").c_str());  // 0000 is taken by the link
    give_back(journal, false);
    EXPECT_EQ(read_file(path("elsewhere")), std::vector<uint8_t>{3});
    // Starts at a value no call here yields, so the final 42 must come from the successful parse.
    uint64_t number = 99;
    EXPECT_FALSE(sq_master_journal_parse_name("x0001.dat", &number));
    EXPECT_FALSE(sq_master_journal_parse_name("00001.dat", &number));
    EXPECT_TRUE(sq_master_journal_parse_name("0042.dat", &number));
    EXPECT_EQ(number, 42u);
}

// Two files are found each time. Expecting 3 means a journal is gone, so recovery is needed;
// expecting 1 only warns. Both counts stay as they were. Zero counts as not set and is replaced by
// 2 with a notice.
TEST_F(MasterJournal, ExpectedCountAgainstFilesFound) {
    make_journal(0, {});
    make_journal(1, {});
    const struct {
        uint64_t expected;
        bool recovery;
        uint64_t after;
    } cases[] = {{3, true, 3}, {1, false, 1}, {2, false, 2}, {0, false, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // Cleared for each case, so a warning logged by an earlier open cannot satisfy this one's
        // check.
        captured_.clear();
        sq_states_set(states_, SQ_STATES_MASTER_JOURNAL_COUNT, c.expected);
        open();
        EXPECT_EQ(sq_master_journal_needs_recovery(master_), c.recovery);
        EXPECT_EQ(expected_count(), c.after);
        const std::string warning = "Expected master journal count was " + std::to_string(c.expected) +
                                    ", but there are 2 journal files.";
        EXPECT_EQ(captured_.has(LOG_LEVEL_WARNING, warning), c.expected != 2 && c.expected != 0);
        if (c.expected == 0) {
            EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Master journal count has been set to 2."));
        }
    }
}

// The first journal returned with entries becomes the pending one. The second is merged into it
// and emptied: {1, 2} and {2, 3} give {1, 2, 3}, with cluster 2 held once, and the BLOB tag moves
// along. One file then carries everything the next open must recover.
TEST_F(MasterJournal, ReturnedOpenEntriesMergeIntoThePendingJournal) {
    open();
    sq_journal_t *first = take(), *second = take();
    array_t *a = clusters({1, 2});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(first, log_, a)));
    array_destroy(a);
    const sq_blob_tag_t t = tag(9);
    ASSERT_TRUE(ok(sq_journal_add_open_blob(second, log_, &t)));
    a = clusters({2, 3});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(second, log_, a)));
    array_destroy(a);
    give_back(first, true);
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_PENDING, SQ_JOURNAL_SLOT_ACTIVE}));
    give_back(second, true);
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_PENDING, SQ_JOURNAL_SLOT_FREE}));
    EXPECT_TRUE(sq_journal_is_empty(second));
    // Reading first and second after their return works because the master journal keeps the
    // journal objects in their slots.
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(first)), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(sq_journal_is_blob_open(first, &t));
    // At the next open the pending journal is loaded for recovery.
    open();
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_RECOVERY, SQ_JOURNAL_SLOT_FREE}));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Journal is not empty."));
    EXPECT_EQ(numbers(sq_master_journal_recovered_clusters(master_)), (std::vector<uint32_t>{1, 2, 3}));
    // The array of tags belongs to the caller, who destroys it.
    array_t *tags = sq_master_journal_recovered_tags(master_);
    ASSERT_EQ(array_get_length(tags), 1u);
    EXPECT_TRUE(sq_blob_tag_equal(static_cast<sq_blob_tag_t *>(array_get(tags, 0)), &t));
    array_destroy(tags);
    EXPECT_FALSE(sq_master_journal_none_loaded(master_));
    ASSERT_TRUE(ok(sq_master_journal_recovery_done(master_, log_)));
    EXPECT_TRUE(sq_master_journal_none_loaded(master_));
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_FREE, SQ_JOURNAL_SLOT_FREE}));
}

// Settling clears pending journals alone: a journal loaded for recovery stays, and a
// pending one whose clear fails stays pending with its file, for the next open.
TEST_F(MasterJournal, SettlingClearsPendingJournalsUnlessTheirWriteFails) {
    // Journal 0 is loaded for recovery and so cannot be lent, which is why the take below creates
    // 0001.dat.
    make_journal(0, {7});
    open();
    sq_journal_t *journal = take();
    array_t *a = clusters({4});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, a)));
    array_destroy(a);
    give_back(journal, true);
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_RECOVERY, SQ_JOURNAL_SLOT_PENDING}));
    const uint32_t id = tl_test::add_file_fault("*0001.dat*", PLAT_FILE_OP_WRITE, EIO, 1);
    ASSERT_NE(id, 0u);
    errstack_t *error = sq_master_journal_settle_pending(master_, log_);
    // One hit proves that the error came from the write that clears the journal, not from some
    // earlier step.
    EXPECT_EQ(plat_file_fault_hits(id), 1u);
    plat_file_fault_remove(id);
    EXPECT_NE(error, nullptr);
    if (error != nullptr)
        es_destroy(error);
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_RECOVERY, SQ_JOURNAL_SLOT_PENDING}));
    // Still 1024 bytes, so the entry for cluster 4 survives the failed clear; the retry without
    // the fault cuts the file to 512.
    EXPECT_EQ(std::filesystem::file_size(journals_ + "0001.dat"), 1024u);
    ASSERT_TRUE(ok(sq_master_journal_settle_pending(master_, log_)));
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_RECOVERY, SQ_JOURNAL_SLOT_FREE}));
    EXPECT_EQ(std::filesystem::file_size(journals_ + "0001.dat"), 512u);
    // Only cluster 7 comes back: settling removed 4 for good and left the journal under recovery
    // alone.
    open();
    EXPECT_EQ(numbers(sq_master_journal_recovered_clusters(master_)), (std::vector<uint32_t>{7}));
}

TEST_F(MasterJournal, CorruptJournalIsQuarantinedAndRewrittenAtRecoveryDone) {
    make_journal(0, {4});
    make_journal(1, {5});
    auto bytes = read_file(journals_ + "0000.dat");
    // Offset 520 lies beyond the 512 bytes of an empty journal, in the part added by the open
    // entry. Flipping one bit is sure to change the byte, and bytes stays as the corrupt image for
    // the comparisons below.
    bytes[520] ^= 0x40;
    write_file(journals_ + "0000.dat", bytes);
    // Matches the two files, so the need for recovery comes from the journals themselves and not
    // from the count.
    sq_states_set(states_, SQ_STATES_MASTER_JOURNAL_COUNT, 2);
    open();
    EXPECT_TRUE(sq_master_journal_needs_recovery(master_));
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_CORRUPT, SQ_JOURNAL_SLOT_RECOVERY}));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Journal file \"" + journals_ +
                                                     "0000.dat\" is corrupt. Internal reference #27E3DAEE."));
    EXPECT_GT(sq_statistics_get(statistics_, SQ_STAT_QUARANTINE_DISK), 0);
    // Searches the whole quarantine tree for an exact copy, so the test does not depend on how it
    // names or nests its files.
    bool event = false;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path("quarantine")))
        event = event || (entry.is_regular_file() && read_file(entry.path().string()) == bytes);
    EXPECT_TRUE(event);
    EXPECT_EQ(read_file(journals_ + "0000.dat"), bytes);  // left until recovery is done
    // Each file is 1024 bytes long, so the total leaves the corrupt journal out.
    EXPECT_EQ(sq_master_journal_get_size(master_), 1024u);
    ASSERT_TRUE(ok(sq_master_journal_recovery_done(master_, log_)));
    EXPECT_FALSE(sq_master_journal_needs_recovery(master_));
    EXPECT_EQ(states(), (std::vector<uint32_t>{SQ_JOURNAL_SLOT_FREE, SQ_JOURNAL_SLOT_FREE}));
    // Preset to 9 so that the 0 read back is known to have been written by the call.
    uint64_t number = 9;
    sq_master_journal_slot_state(master_, 1, &number);
    EXPECT_EQ(number, 0u);  // reloaded at the end
    EXPECT_EQ(read_file(journals_ + "0000.dat").size(), 512u);
}

TEST_F(MasterJournal, MissingDirectoryIsRecreatedAndNeedsRecovery) {
    // This remove only deletes an empty directory, which holds here as no journal has been made
    // yet.
    std::filesystem::remove(journals_);
    open();
    EXPECT_TRUE(std::filesystem::is_directory(journals_));
    EXPECT_TRUE(sq_master_journal_needs_recovery(master_));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Journal directory is missing. Recreating..."));
}

// Ten thousand directory entries: made in memory where the system offers it.
class MasterJournalInMemory : public MasterJournal {
protected:
    // The variable is set before the base set-up builds its paths, and it stays set for the rest
    // of the process. Without /dev/shm the test runs in the usual temporary directory.
    void SetUp() override {
        if (std::filesystem::is_directory("/dev/shm"))
            setenv("TMPDIR", "/dev/shm", 1);
        MasterJournal::SetUp();
    }
};

TEST_F(MasterJournalInMemory, AllNumbersInUseIsAnError) {
    // From 0000 to 9999 these are all 10000 four-digit names. Directories are foreign entries, so
    // no slot is loaded for them, yet every number is taken.
    for (int i = 0; i <= 9999; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "%04d.dat", i);
        std::filesystem::create_directory(journals_ + name);  // foreign, but the name is taken
    }
    open();
    sq_journal_t *journal = nullptr;
    // Called directly because the take() helper expects success; the journal pointer must stay
    // null on failure.
    errstack_t *error = sq_master_journal_take(master_, log_, &journal);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_FULL);
    es_destroy(error);
    EXPECT_EQ(journal, nullptr);
}

// The first return frees the slot, so a second return of the same journal finds it no longer
// active and trips the assertion, whose text is captured and searched.
TEST_F(MasterJournal, MisuseAsserts) {
    open();
    sq_journal_t *journal = take();
    give_back(journal, false);
    EXPECT_NE(tl_test::assertion_of([&] { es_destroy(sq_master_journal_return(master_, log_, journal, false)); })
                  .find("Journal is not currently active."),
              std::string::npos);
}

}  // namespace

}  // namespace sq_master_journal_test
