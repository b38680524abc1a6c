#include "maintenance/sq_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/sq_strathom.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/journal_fixture.h"
#include "support/assert_capture.h"
#include "support/file_faults.h"
#include "support/sync_thread.h"
#include "threads/tl_deferred_sync.h"

namespace sq_journal_test {

namespace {

using tl_test::ok;
using tl_test::openssl_md5;
using tl_test::read_file;
using tl_test::write_file;

class Journal : public tl_test::JournalTest {
protected:
    sq_journal_t *open(bool raw = false) {
        sq_journal_t *journal = nullptr;
        EXPECT_TRUE(ok(sq_journal_open(path_.c_str(), log_, settings_, statistics_, raw, &journal)));
        return journal;
    }
    void close(sq_journal_t *journal) { EXPECT_TRUE(ok(sq_journal_close(journal, log_, true))); }
    errstack_t *open_error() {
        sq_journal_t *journal = nullptr;
        errstack_t *error = sq_journal_open(path_.c_str(), log_, settings_, statistics_, false, &journal);
        if (journal != nullptr)
            close(journal);
        return error;
    }

    // Checks the header and every block digest of the file with OpenSSL; returns the
    // count byte of each entry block.
    std::vector<uint8_t> check_file() {
        const auto file = read_file(path_);
        EXPECT_EQ(file.size() % 512, 0u);
        EXPECT_GE(file.size(), 512u);
        const uint8_t head[] = {0xAB, 0xED, 0x3C, 0x4B, 0x02, 0x00};
        EXPECT_EQ(std::memcmp(file.data(), head, 6), 0);
        std::vector<uint8_t> digests, counts;
        for (size_t b = 0; b * 512 < file.size(); ++b) {
            const uint8_t *block = &file[b * 512];
            EXPECT_EQ(openssl_md5(block, 496), std::vector<uint8_t>(block + 496, block + 512)) << b;
            if (b > 0) {
                digests.insert(digests.end(), block + 496, block + 512);
                counts.push_back(block[0]);
            }
        }
        EXPECT_EQ(openssl_md5(digests.data(), digests.size()), std::vector<uint8_t>(&file[6], &file[22]));
        for (size_t i = 22; i < 496; ++i)
            EXPECT_EQ(file[i], 0xF1) << i;
        return counts;
    }

    // The open clusters of the journal file as it is, read through a copy: a load of its
    // own path would delete the temporary file of the journal in use.
    std::vector<uint32_t> clusters_on_disk() {
        const std::string copy = path("copy.dat");
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        sq_journal_t *journal = nullptr;
        std::vector<uint32_t> found;
        EXPECT_TRUE(ok(sq_journal_open(copy.c_str(), log_, settings_, statistics_, false, &journal)));
        if (journal != nullptr) {
            found = numbers(sq_journal_get_open_clusters(journal));
            close(journal);
        }
        std::filesystem::remove(copy);
        return found;
    }

    std::string path_ = "";
    void SetUp() override {
        JournalTest::SetUp();
        path_ = path("0000.dat");
    }
};

TEST_F(Journal, EmptyJournalIsTheHeaderAlone) {
    sq_journal_t *journal = open();
    EXPECT_EQ(sq_journal_get_size(journal), 512u);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DISK), 512);
    const auto file = read_file(path_);
    ASSERT_EQ(file.size(), 512u);
    const uint8_t none[] = {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04,
                            0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E};
    EXPECT_EQ(std::memcmp(&file[6], none, 16), 0);
    EXPECT_TRUE(check_file().empty());
    // Opening then closing one cluster and writing leaves the header alone again.
    array_t *one = clusters({7});
    const uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    const uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, one)));
    EXPECT_EQ(read_file(path_).size(), 1024u);
    // Durable on return: the temporary file synced before the rename, the directory after.
    EXPECT_GE(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, 2u);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, 1u);
    sq_journal_add_closed_clusters(journal, one);
    array_destroy(one);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    EXPECT_EQ(read_file(path_), file);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DISK), 512);
    EXPECT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));  // nothing added: no write
    close(journal);
}

TEST_F(Journal, EntriesPackWithoutSplittingAcrossBlocks) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_HASH_FUNCTION, 1);  // SHA-1: 20-byte tags
    tag_width_ = sq_settings_get_tag_width(settings_);
    ASSERT_EQ(tag_width_, 20u);  // 30-byte tag entries
    const struct {
        uint32_t tags, clusters;
        std::vector<uint8_t> counts;
    } cases[] = {
        {16, 0, {16}},
        {17, 0, {16, 1}},
        {0, 35, {35}},
        {0, 36, {35, 1}},
        {16, 1, {17}},     // 480 + 14 = 494 of the 495 entry bytes: still one block
        {1, 35, {34, 2}},  // 30 + 33 x 14 = 492; one more would need 506
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tags * 100 + c.clusters);
        std::filesystem::remove(path_);
        sq_journal_t *journal = open();
        for (uint32_t i = 0; i < c.tags; ++i) {
            const sq_blob_tag_t t = tag(static_cast<uint8_t>(i));
            ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &t)));
        }
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t i = 0; i < c.clusters; ++i)
            array_append(numbers, &i);
        ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, numbers)));
        EXPECT_EQ(sq_journal_serialised_blocks(journal->entries, tag_width_), c.counts.size() + 1);
        array_destroy(numbers);
        EXPECT_EQ(check_file(), c.counts);
        EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DISK), static_cast<int64_t>(512 * (c.counts.size() + 1)));
        close(journal);
        sq_statistics_clear(statistics_);
        // The entries read back as written.
        journal = open(true);
        EXPECT_EQ(array_get_length(journal->entries), c.tags + c.clusters);
        close(journal);
    }
}

TEST_F(Journal, ReductionKeepsWhatWasOpenedAndNeverClosed) {
    const struct {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> entries;  // (state, cluster) with sequence = index
        std::vector<uint64_t> kept;                           // sequence numbers
    } cases[] = {
        {"open, open, closed", {{0, 1}, {0, 1}, {1, 1}}, {0}},
        {"open, closed, closed", {{0, 1}, {1, 1}, {1, 1}}, {}},
        {"closed before open", {{1, 1}, {0, 1}}, {1}},
        {"two keys", {{0, 2}, {0, 1}, {1, 2}, {0, 3}}, {1, 3}},
        {"surplus closes", {{0, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 1}}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        array_t *entries = array_create(sizeof(sq_journal_entry_t));
        for (size_t i = 0; i < c.entries.size(); ++i) {
            sq_journal_entry_t e{};
            e.state = c.entries[i].first;
            e.kind = SQ_JOURNAL_KIND_CLUSTER;
            e.cluster = c.entries[i].second;
            e.sequence = i;
            array_append(entries, &e);
        }
        sq_journal_reduce(entries, tag_width_);
        std::vector<uint64_t> kept;
        for (uwide i = 0; i < array_get_length(entries); ++i)
            kept.push_back(static_cast<sq_journal_entry_t *>(array_get(entries, i))->sequence);
        EXPECT_EQ(kept, c.kept);
        array_destroy(entries);
    }
}

TEST_F(Journal, OpenEntriesSurviveAReopenAndClosedOnesAfterTheNextWrite) {
    sq_journal_t *journal = open();
    const sq_blob_tag_t a = tag(1), b = tag(2);
    ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &b)));
    ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &a)));
    array_t *c = clusters({9, 5, 9});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, c)));
    array_destroy(c);
    sq_journal_add_closed_cluster(journal, 9);
    sq_journal_add_closed_blob(journal, &b);
    EXPECT_TRUE(sq_journal_is_cluster_open(journal, 9));  // opened twice, closed once
    EXPECT_FALSE(sq_journal_is_blob_open(journal, &b));
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), (std::vector<uint32_t>{5, 9}));
    close(journal);  // closed entries not written

    journal = open();
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &b));
    array_t *tags = sq_journal_get_open_blobs(journal);
    ASSERT_EQ(array_get_length(tags), 2u);
    const bool a_first = sq_blob_tag_compare_bytes(a.data, b.data, tag_width_) < 0;
    EXPECT_TRUE(sq_blob_tag_equal(static_cast<sq_blob_tag_t *>(array_get(tags, 0)), a_first ? &a : &b));
    array_destroy(tags);
    // A close after the reopen cancels the kept open entry.
    sq_journal_add_closed_blob(journal, &b);
    sq_journal_add_closed_cluster(journal, 9);
    sq_journal_add_closed_cluster(journal, 9);
    sq_journal_add_closed_cluster(journal, 5);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    close(journal);
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), std::vector<uint32_t>{});
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &a));
    EXPECT_FALSE(sq_journal_is_empty(journal));
    ASSERT_TRUE(ok(sq_journal_clear(journal, log_)));
    EXPECT_TRUE(sq_journal_is_empty(journal));
    EXPECT_EQ(read_file(path_).size(), 512u);
    close(journal);
}

// Opening entries are durable when their call returns: the temporary file and the
// directory are synced. A write of closing entries alone syncs the temporary file but
// not the directory; a write that also carries an opening entry (one whose own write
// failed) syncs both again. Every write leaves the file holding the journal.
TEST_F(Journal, OnlyWritesWithOpeningEntriesSyncTheDirectory) {
    sq_journal_t *journal = open();
    const sq_blob_tag_t a = tag(1), b = tag(2);
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &a)));
    const uint64_t opening = plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs;
    EXPECT_GE(opening, 2u);

    sq_journal_add_closed_blob(journal, &a);
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, opening - 1);
    check_file();
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_empty(journal));

    // An opening entry whose write failed goes out with the next write, synced in full.
    errstack_t *error = tl_test::while_failing(PLAT_FILE_OP_RENAME, EIO, 0, 1,
                                                [&] { return sq_journal_add_open_blob(journal, log_, &b); });
    EXPECT_FALSE(ok(error));
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, opening);
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &b));
    close(journal);
}

// Clusters the file holds open (their closing entries not written yet) are opened again
// without a write: the file says so already, before and after a crash. A cluster the
// file does not hold open, or one whose closing entry reached the file, is written as
// ever. A journal read back knows what its file holds open.
// An opening entry written unsettled is synced at once, and put in place and made
// durable by the rename and directory sync its settle waits for: the same syncs as a
// synced write. A failed rename or directory sync is the settle's error, and the next
// write syncs the directory again (before it reuses the temporary file too), even one
// of closing entries alone; after a failed rename clusters are not opened again on the
// strength of the file that failed to replace the one in place. With the sync thread
// on, a later write settles the earlier one first.
TEST_F(Journal, AnUnsettledOpeningEntryIsDurableOnceSettledAndItsFailedSyncIsReported) {
    sq_journal_t *journal = open();
    const sq_blob_tag_t a = tag(1), b = tag(2), c = tag(3), d = tag(4);
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &a)));
    const uint64_t opening = plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs;
    sq_journal_add_closed_blob(journal, &a);
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_journal_add_open_blob_unsettled(journal, log_, &b)));
    ASSERT_TRUE(ok(sq_journal_settle(journal, log_)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, opening);
    EXPECT_TRUE(ok(sq_journal_settle(journal, log_)));  // nothing pending
    check_file();
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &b));
    EXPECT_FALSE(sq_journal_is_blob_open(journal, &a));

    // The file's sync passes, the directory's fails.
    errstack_t *error = tl_test::while_failing(PLAT_FILE_OP_SYNC, EIO, 1, 1,
                                                [&] { return sq_journal_add_open_blob_unsettled(journal, log_, &c); });
    ASSERT_TRUE(ok(error));
    EXPECT_FALSE(ok(sq_journal_settle(journal, log_)));
    sq_journal_add_closed_blob(journal, &b);
    syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    // The directory first: until then a crash may bring the exchange back.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, opening + 1);
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &c));
    EXPECT_FALSE(sq_journal_is_blob_open(journal, &b));

    // The rename fails: the file in place stays the previous one until the next write.
    const sq_blob_tag_t e = tag(5);
    array_t *seven = clusters({7});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, seven)));
    sq_journal_add_closed_cluster(journal, 7);
    plat_file_test_fail(PLAT_FILE_OP_RENAME, EIO, 0, 1, 0);
    error = sq_journal_add_open_blob_unsettled(journal, log_, &e);
    plat_file_test_fail(PLAT_FILE_OP_RENAME, 0, 0, 0, 0);
    ASSERT_TRUE(ok(error));
    EXPECT_FALSE(ok(sq_journal_settle(journal, log_)));
    const uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, seven)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, 1u);
    array_destroy(seven);
    sq_journal_add_closed_cluster(journal, 7);
    sq_journal_add_closed_blob(journal, &c);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &e));
    EXPECT_FALSE(sq_journal_is_blob_open(journal, &c));

    {
        tl_test::SyncThreadOn sync_thread;
        ASSERT_TRUE(ok(sq_journal_add_open_blob_unsettled(journal, log_, &d)));
        sq_journal_add_closed_blob(journal, &e);
        ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
        EXPECT_TRUE(ok(sq_journal_settle(journal, log_)));
    }
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_blob_open(journal, &d));
    EXPECT_FALSE(sq_journal_is_blob_open(journal, &e));
    close(journal);
}

TEST_F(Journal, ReopeningClustersTheFileHoldsOpenWritesNothing) {
    const auto renames = [] { return plat_file_test_calls(PLAT_FILE_OP_RENAME); };
    const auto open_clusters = [&](sq_journal_t *journal, std::initializer_list<uint32_t> numbers_to_open) {
        array_t *c = clusters(numbers_to_open);
        const uint64_t before = renames();
        EXPECT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, c)));
        array_destroy(c);
        return renames() - before;
    };
    sq_journal_t *journal = open();
    EXPECT_EQ(open_clusters(journal, {4, 7}), 1u);
    sq_journal_add_closed_cluster(journal, 4);
    sq_journal_add_closed_cluster(journal, 7);
    EXPECT_TRUE(sq_journal_is_empty(journal));
    EXPECT_EQ(open_clusters(journal, {7, 4}), 0u);
    EXPECT_EQ(open_clusters(journal, {7}), 0u);  // open twice now: the file says what counts
    EXPECT_EQ(open_clusters(journal, {4, 9}), 1u);
    close(journal);  // a crash: nothing more is written
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), (std::vector<uint32_t>{4, 7, 9}));
    EXPECT_EQ(open_clusters(journal, {9}), 0u);  // read back: the file holds 9 open
    for (uint32_t n : {4u, 4u, 7u, 7u, 9u, 9u})  // each as often as it was opened
        sq_journal_add_closed_cluster(journal, n);
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    EXPECT_EQ(open_clusters(journal, {9}), 1u);  // the file no longer holds it
    sq_journal_add_closed_cluster(journal, 9);
    close(journal);
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), (std::vector<uint32_t>{9}));
    // A failed write leaves the file as it was: the next open of the cluster writes.
    sq_journal_add_closed_cluster(journal, 9);
    errstack_t *error = tl_test::while_failing(PLAT_FILE_OP_RENAME, EIO, 0, 1,
                                                [&] { return sq_journal_write_if_changed(journal, log_); });
    EXPECT_FALSE(ok(error));
    EXPECT_EQ(open_clusters(journal, {9}), 0u);
    close(journal);
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), (std::vector<uint32_t>{9}));
    close(journal);
}

// Damaged or foreign files: every case is a clear error, never an assertion or an
// over-read.
TEST_F(Journal, DamagedFilesAreCorruptOrRefused) {
    sq_journal_t *journal = open();
    array_t *c = clusters({1, 2, 3});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, c)));
    array_destroy(c);
    close(journal);
    const auto good = read_file(path_);
    ASSERT_EQ(good.size(), 1024u);

    const struct {
        const char *name;
        void (*damage)(std::vector<uint8_t> &);
        int32_t code;
    } cases[] = {
        {"flipped entry byte", [](std::vector<uint8_t> &f) { f[520] ^= 1; }, SQ_ERROR_CORRUPT},
        {"header digest", [](std::vector<uint8_t> &f) { f[6] ^= 1, seal(&f[0]); }, SQ_ERROR_CORRUPT},
        {"bad magic", [](std::vector<uint8_t> &f) { f[0] = 0x77, seal(&f[0]); }, SQ_ERROR_CORRUPT},
        {"version 3", [](std::vector<uint8_t> &f) { f[4] = 3, seal(&f[0]); }, SQ_ERROR_VERSION_TOO_NEW},
        {"unknown kind", [](std::vector<uint8_t> &f) { f[513 + 1] = 2, reseal(f); }, SQ_ERROR_CORRUPT},
        {"unknown state", [](std::vector<uint8_t> &f) { f[513] = 7, reseal(f); }, SQ_ERROR_CORRUPT},
        {"count past the block", [](std::vector<uint8_t> &f) { f[512] = 40, reseal(f); }, SQ_ERROR_CORRUPT},
        {"empty file", [](std::vector<uint8_t> &f) { f.clear(); }, SQ_ERROR_CORRUPT},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto bytes = good;
        k.damage(bytes);
        write_file(path_, bytes);
        errstack_t *error = open_error();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), k.code);
        if (k.code == SQ_ERROR_VERSION_TOO_NEW) {
            EXPECT_EQ(tl_test::entries(error), (std::vector<std::string>{
                                                   "Unknown journal file format.",
                                                   "You need a newer version of this program to read this Strathom."}));
        }
        es_destroy(error);
    }

    // Magic 1: version 1, the header digest is not checked.
    auto v1 = good;
    v1[0] = 1, v1[1] = v1[2] = v1[3] = 0;
    v1[6] ^= 0xFF;
    seal(&v1[0]);
    write_file(path_, v1);
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), (std::vector<uint32_t>{1, 2, 3}));
    close(journal);

    // Cut inside a block: warned about, then corrupt.
    write_file(path_, std::vector<uint8_t>(good.begin(), good.begin() + 700));
    errstack_t *error = open_error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "The journal file is incomplete, using partial journal."));
}

TEST_F(Journal, LeftoverTemporaryIsDeletedAndFailedWritesKeepTheOldFile) {
    write_file(path_ + ".tmp", std::vector<uint8_t>(100, 0x55));
    sq_journal_t *journal = open();
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    const auto before = read_file(path_);
    for (const plat_file_op op : {PLAT_FILE_OP_OPEN, PLAT_FILE_OP_WRITE, PLAT_FILE_OP_SYNC, PLAT_FILE_OP_RENAME}) {
        SCOPED_TRACE(op);
        plat_file_test_fail(op, ENOSPC, 0, 1, 0);
        array_t *c = clusters({42});
        errstack_t *error = sq_journal_add_open_clusters(journal, log_, c);
        array_destroy(c);
        plat_file_test_fail(op, 0, 0, 0, 0);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
        EXPECT_EQ(read_file(path_), before);
    }
    EXPECT_TRUE(sq_journal_is_cluster_open(journal, 42));  // kept in memory
    EXPECT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    close(journal);
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)), std::vector<uint32_t>{42});
    // Reset makes any file an empty journal.
    close(journal);
    write_file(path_, std::vector<uint8_t>(1536, 0x13));
    EXPECT_TRUE(ok(sq_journal_reset_file(path_.c_str(), log_, settings_, statistics_)));
    journal = open();
    EXPECT_TRUE(sq_journal_is_empty(journal));
    close(journal);
}

// A durable write of the journal in steady use is the kept temporary file written
// whole in place: one write and one sync of it, its exchange with the journal and the
// directory's sync; nothing is opened, and nothing asks for the file's length or the
// volume's. The temporary file then holds the previous journal, and goes with the close.
TEST_F(Journal, DurableWriteCostsOneWriteTwoSyncsAndAnExchange) {
    sq_journal_t *journal = open();
    struct Expected {
        plat_file_op op;
        uint64_t calls;
    };
    const Expected expected[] = {
        {PLAT_FILE_OP_OPEN, 0}, {PLAT_FILE_OP_WRITE, 1}, {PLAT_FILE_OP_SYNC, 2},   {PLAT_FILE_OP_RENAME, 1},
        {PLAT_FILE_OP_STAT, 0}, {PLAT_FILE_OP_LENGTH, 0}, {PLAT_FILE_OP_VOLUME, 0}, {PLAT_FILE_OP_TRUNCATE, 0},
    };
    // The first writes after the open make the temporary file and learn the journal's.
    for (uint32_t cluster : {1u, 2u}) {
        array_t *one = clusters({cluster});
        ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, one)));
        array_destroy(one);
    }
    for (const uint32_t count : {1u, 60u, 300u}) {  // one entry block, two, several
        SCOPED_TRACE(count);
        uint64_t before[PLAT_FILE_OP_COUNT];
        for (uint32_t op = 0; op < PLAT_FILE_OP_COUNT; ++op)
            before[op] = plat_file_test_calls(static_cast<plat_file_op>(op));
        array_t *more = array_create(sizeof(uint32_t));
        for (uint32_t n = 0; n < count; ++n) {
            const uint32_t cluster = count * 1000 + n;
            array_append(more, &cluster);
        }
        const auto previous = read_file(path_);
        ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, more)));
        array_destroy(more);
        for (const Expected &e : expected)
            EXPECT_EQ(plat_file_test_calls(e.op) - before[e.op], e.calls) << e.op;
        EXPECT_EQ(read_file(path_ + ".tmp"), previous);
        EXPECT_EQ(read_file(path_).size(), sq_journal_get_size(journal));
    }
    close(journal);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)).size(), 363u);
    close(journal);
}

// A shorter journal is written over a longer temporary file, which is cut to it.
TEST_F(Journal, AShorterJournalCutsTheTemporaryFile) {
    sq_journal_t *journal = open();
    for (uint32_t round = 0; round < 3; ++round) {  // both files of the pair hold long journals
        array_t *many = array_create(sizeof(uint32_t));
        for (uint32_t n = 0; n < 100; ++n) {
            const uint32_t cluster = round * 1000 + n;
            array_append(many, &cluster);
        }
        ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, many)));
        sq_journal_add_closed_clusters(journal, many);
        array_destroy(many);
    }
    const uint64_t truncations = plat_file_test_calls(PLAT_FILE_OP_TRUNCATE);
    ASSERT_TRUE(ok(sq_journal_clear(journal, log_)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_TRUNCATE) - truncations, 1u);
    EXPECT_EQ(read_file(path_).size(), 512u);
    check_file();
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DISK), 512);
    close(journal);
    journal = open();
    EXPECT_TRUE(sq_journal_is_empty(journal));
    close(journal);
}

// Where the file system refuses the exchange the temporary file is renamed over the
// journal, as ever, and made afresh by the next write; the journal refuses no more.
TEST_F(Journal, ARefusedExchangeFallsBackToARename) {
    for (const int refusal : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(refusal);
        std::filesystem::remove(path_);
        sq_journal_t *journal = open();
        const sq_blob_tag_t a = tag(1), b = tag(2), c = tag(3);
        ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &a)));
        ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &b)));  // a pair in use
        uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
        ASSERT_TRUE(ok(tl_test::while_failing(PLAT_FILE_OP_RENAME, refusal, 0, 1,
                                              [&] { return sq_journal_add_open_blob(journal, log_, &c); })));
        EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, 2u);  // refused, then renamed
        EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
        check_file();
        for (uint8_t seed = 10; seed < 13; ++seed) {
            const sq_blob_tag_t t = tag(seed);
            const uint64_t opens = plat_file_test_calls(PLAT_FILE_OP_OPEN);
            renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
            ASSERT_TRUE(ok(sq_journal_add_open_blob(journal, log_, &t)));
            EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_OPEN) - opens, 1u);
            EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, 1u);
            EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
        }
        close(journal);
        journal = open();
        EXPECT_EQ(array_get_length(journal->entries), 6u);
        close(journal);
    }
}

// A write failing at any step of the pair in use (the write, the cut, the file's sync,
// the exchange, the directory's sync) leaves a whole journal at its path, the old one
// or the new one, and the next write puts the journal in place.
TEST_F(Journal, AFailedStepLeavesAWholeJournalAndTheNextWriteWorks) {
    const struct {
        const char *name;
        plat_file_op op;
        uint32_t skip;
        uint32_t partial;
        bool shrink;  // the failing write is shorter than the temporary file
    } cases[] = {
        {"write", PLAT_FILE_OP_WRITE, 0, 0, false},
        {"write, part of it done", PLAT_FILE_OP_WRITE, 0, 700, false},
        {"cut", PLAT_FILE_OP_TRUNCATE, 0, 0, true},
        {"file sync", PLAT_FILE_OP_SYNC, 0, 0, false},
        {"exchange", PLAT_FILE_OP_RENAME, 0, 0, false},
        {"directory sync", PLAT_FILE_OP_SYNC, 1, 0, false},
    };
    for (const auto &k : cases) {
        for (const int error_number : {EIO, ENOSPC}) {
            SCOPED_TRACE(std::string(k.name) + "/" + std::to_string(error_number));
            std::filesystem::remove(path_);
            sq_journal_t *journal = open();
            for (uint32_t round = 0; round < 3; ++round) {  // the pair in use, the journal growing
                array_t *some = array_create(sizeof(uint32_t));
                for (uint32_t n = 0; n < 36; ++n) {
                    const uint32_t cluster = round * 100 + n;
                    array_append(some, &cluster);
                }
                ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, some)));
                if (k.shrink)
                    sq_journal_add_closed_clusters(journal, some);
                array_destroy(some);
            }
            const auto old_file = read_file(path_);
            array_t *more = clusters({1000});
            errstack_t *error = tl_test::while_failing(
                k.op, error_number, k.skip, 1, [&] { return sq_journal_add_open_clusters(journal, log_, more); },
                k.partial);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(sq_strathom_is_out_of_disk(error), error_number == ENOSPC) << es_get_code(error);
            es_destroy(error);
            if (k.op == PLAT_FILE_OP_SYNC && k.skip == 1)
                EXPECT_EQ(clusters_on_disk().size(), 109u);  // exchanged, not known durable
            else
                EXPECT_EQ(read_file(path_), old_file);
            // The next write puts the journal in place, and so do the ones after it.
            array_t *last = clusters({2000});
            ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, last)));
            array_destroy(last);
            ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, more)));
            array_destroy(more);
            check_file();
            EXPECT_EQ(clusters_on_disk().size(), k.shrink ? 2u : 110u);
            close(journal);
            journal = open();
            const auto open_clusters = numbers(sq_journal_get_open_clusters(journal));
            EXPECT_EQ(open_clusters.size(), k.shrink ? 2u : 110u);
            EXPECT_EQ(open_clusters.back(), 2000u);
            close(journal);
        }
    }
}

// A full volume is told apart from other failures of a journal write, whichever call
// of it fails: the store gives its disk reserve back on the first and tries again.
TEST_F(Journal, AFullVolumeIsReportedAsOutOfDiskWhicheverCallFails) {
    sq_journal_t *journal = open();
    const auto before = read_file(path_);
    uint32_t cluster = 500;
    for (const plat_file_op op : {PLAT_FILE_OP_OPEN, PLAT_FILE_OP_WRITE, PLAT_FILE_OP_SYNC}) {
        for (const int error_number : {ENOSPC, EIO}) {
            SCOPED_TRACE(std::to_string(op) + "/" + std::to_string(error_number));
            plat_file_test_fail(op, error_number, 0, 1, 0);
            array_t *c = clusters({cluster++});
            errstack_t *error = sq_journal_add_open_clusters(journal, log_, c);
            array_destroy(c);
            plat_file_test_fail(op, 0, 0, 0, 0);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(sq_strathom_is_out_of_disk(error), error_number == ENOSPC) << es_get_code(error);
            es_destroy(error);
            EXPECT_EQ(read_file(path_), before);
        }
    }
    ASSERT_TRUE(ok(sq_journal_write_if_changed(journal, log_)));
    close(journal);
    journal = open();
    EXPECT_EQ(numbers(sq_journal_get_open_clusters(journal)).size(), 6u);
    close(journal);
}

TEST_F(Journal, SymbolicLinkIsNeverWrittenThrough) {
    const std::string target = path("target");
    write_file(target, {1, 2, 3});
    std::filesystem::create_symlink(target, path_);
    errstack_t *error = open_error();
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{1, 2, 3}));
}

// A write killed at each of its writes, syncs and name changes leaves the old or the new
// journal: the first write after the open, which makes its temporary file, and one
// into the temporary file kept from the writes before.
TEST_F(Journal, CrashAtEveryWriteAndSyncLeavesOldOrNew) {
    sq_journal_t *journal = open();
    array_t *c = clusters({1, 2});
    ASSERT_TRUE(ok(sq_journal_add_open_clusters(journal, log_, c)));
    array_destroy(c);
    close(journal);
    const auto old_file = read_file(path_);
    int crashes = 0;
    const struct {
        uint32_t earlier;  // writes of the child before the one killed
        plat_file_op op;
    } runs[] = {
        {0, PLAT_FILE_OP_WRITE}, {0, PLAT_FILE_OP_SYNC}, {0, PLAT_FILE_OP_RENAME},
        {2, PLAT_FILE_OP_WRITE}, {2, PLAT_FILE_OP_SYNC}, {2, PLAT_FILE_OP_RENAME},
    };
    for (const auto &run : runs) {
        const uint32_t earlier = run.earlier;
        const plat_file_op op = run.op;
        for (uint32_t skip = 0;; ++skip) {
            bool finished = false;
            for (const uint32_t partial : {0u, 300u}) {
                SCOPED_TRACE(std::to_string(earlier) + "/" + std::to_string(op) + "/" + std::to_string(skip) + "/" +
                             std::to_string(partial));
                int pipe_fds[2];
                ASSERT_EQ(pipe(pipe_fds), 0);
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ::close(pipe_fds[0]);
                    sq_journal_t *j = nullptr;
                    if (sq_journal_open(path_.c_str(), nullptr, settings_, statistics_, false, &j) != nullptr)
                        _exit(3);
                    for (uint32_t n = 50; n < 50 + earlier; ++n) {
                        array_t *one = clusters({n});
                        if (sq_journal_add_open_clusters(j, nullptr, one) != nullptr)
                            _exit(4);
                        array_destroy(one);
                    }
                    array_t *more = array_create(sizeof(uint32_t));
                    for (uint32_t n = 100; n < 160; ++n)  // two entry blocks
                        array_append(more, &n);
                    plat_file_test_fail(op, EIO, skip, 1, partial);
                    errstack_t *error = sq_journal_add_open_clusters(j, nullptr, more);
                    const char done = error == nullptr ? 'n' : 'f';
                    (void)!write(pipe_fds[1], &done, 1);
                    raise(SIGKILL);
                    _exit(0);
                }
                ::close(pipe_fds[1]);
                char done = 0;
                (void)!read(pipe_fds[0], &done, 1);
                ::close(pipe_fds[0]);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                journal = open();
                ASSERT_NE(journal, nullptr);
                const auto open_clusters = numbers(sq_journal_get_open_clusters(journal));
                close(journal);
                if (done == 'n') {
                    EXPECT_EQ(open_clusters.size(), 62u + earlier);  // the new journal
                    finished = true;
                } else {
                    // Killed inside the write: the old journal, or the new one when
                    // only the directory sync after the exchange failed.
                    EXPECT_TRUE(open_clusters.size() == 2u + earlier || open_clusters.size() == 62u + earlier)
                        << open_clusters.size();
                    ++crashes;
                }
                write_file(path_, old_file);
            }
            if (finished)
                break;
        }
    }
    EXPECT_GE(crashes, 12);
}

TEST_F(Journal, MisuseAsserts) {
    sq_journal_t *journal = open();
    array_t *wide = array_create(8);
    EXPECT_NE(tl_test::assertion_of([&] { es_destroy(sq_journal_add_open_clusters(journal, log_, wide)); })
                  .find("Array is wrong type."),
              std::string::npos);
    array_destroy(wide);
    close(journal);
    EXPECT_NE(tl_test::assertion_of([&] { sq_journal_check(nullptr); }).find("Journal is NULL."), std::string::npos);
}

}  // namespace

}  // namespace sq_journal_test
