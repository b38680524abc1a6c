// A writer storing BLOBs through the parsed store is killed at an injected file
// operation (mid-store, or after a finish before the cluster queue or the commit
// wrote), or right after a finish with the cluster queue's writes still to come. After reopening: a BLOB the writer saw committed reads back byte-identical;
// any other BLOB is absent, byte-identical or refused with code 6, never other
// bytes; and no chunklet's reference count is below what the BLOBs hold.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "parsed_store_fixture.h"
#include "support/file_faults.h"

namespace sq_store_parsed_crash_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

constexpr uint32_t kBlobs = 6;

struct Report {
    uint32_t blob;       // 1-based
    uint32_t committed;  // 0: finished only, 1: committed
};

struct Injection {
    plat_file_op op;
    uint32_t skip;
    const char *path = nullptr;  // when set, only calls on the files it matches count and fail
};

class StoreParsedCrashTest : public tl_test::ParsedStoreTest, public ::testing::WithParamInterface<Injection> {
protected:
    // BLOB `n`: half of it shared with BLOB n - 1, half its own.
    static std::vector<Bytes> content(uint32_t n) {
        std::vector<Bytes> out = chunklets(100 + n, 12);
        if (n > 1) {
            const std::vector<Bytes> previous = chunklets(100 + n - 1, 12);
            std::copy(previous.begin() + 6, previous.end(), out.begin());
        }
        return out;
    }

    // Stores BLOBs 1 to kBlobs, committing after every second one, and reports each
    // finish and commit on `fd`. With `kill_after` non-zero the writer dies right after
    // that BLOB's finish: every further file write fails first, so whatever the cluster
    // queue had not written by then never reaches the disk.
    void write_blobs(int fd, uint32_t kill_after) {
        die_on(open());
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store_, log_, &transaction));
        for (uint32_t n = 1; n <= kBlobs; ++n) {
            sq_store_options_t o = options();
            sq_parsed_store_t *ps = nullptr;
            die_on(sq_store_parsed_start(transaction, &o, log_, &ps));
            const std::vector<Bytes> parts = content(n);
            for (const Bytes &b : parts) {
                sq_parsed_chunklet c = parsed(b);
                die_on(sq_store_parsed_data(ps, log_, &c));
            }
            die_on(sq_store_parsed_finish(ps, log_, tag(static_cast<uint8_t>(n)).data()));
            if (n == kill_after) {
                plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1000000, 0);
                plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1000000, 0);
                raise(SIGKILL);
            }
            sq_store_parsed_destroy(ps, log_);
            report(fd, Report{n, 0});
            if (n % 2 == 0) {
                die_on(sq_transaction_commit(transaction, log_));
                for (uint32_t k = n - 1; k <= n; ++k)
                    report(fd, Report{k, 1});
            }
        }
    }

    // After reopening: a committed BLOB reads back byte-identical, any other is absent,
    // byte-identical or refused with code 6, and no chunklet holds fewer references
    // than the BLOBs found.
    void check_after_crash(const std::vector<Report> &reports) {
        ASSERT_TRUE(ok(open()));
        begin();
        std::map<uint32_t, bool> committed;
        for (const Report &r : reports)
            committed[r.blob] = committed[r.blob] || r.committed != 0;
        // (cluster, partial hash) -> references the stored BLOBs hold.
        std::map<std::pair<uint32_t, uint64_t>, uint32_t> held;
        std::map<std::pair<uint32_t, uint64_t>, Bytes> data_of;
        for (uint32_t n = 1; n <= kBlobs; ++n) {
            const bool must = committed[n];
            bool mismatch = false;
            sq_blob_t *blob = nullptr;
            errstack_t *error =
                sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), tag(static_cast<uint8_t>(n)).data(),
                                       SQ_BLOB_LOCK_READ, false, SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob);
            if (error != nullptr) {
                EXPECT_FALSE(must) << n << ": " << es_text(error, ES_STYLE_ONE_LINE);
                es_destroy(error);
                continue;
            }
            if (blob == nullptr) {
                EXPECT_FALSE(must) << "committed BLOB " << n << " is missing";
                continue;
            }
            const std::vector<tl_test::StoredRecord> list = records(blob);
            sq_blob_destroy(blob);
            const std::vector<Bytes> parts = content(n);
            ASSERT_EQ(list.size(), parts.size());
            for (size_t i = 0; i < list.size(); ++i) {
                const auto key = std::make_pair(list[i].cluster, list[i].partial_hash);
                ++held[key];
                data_of[key] = parts[i];
            }
            bool refused = false;
            const Bytes got = read_back(tag(static_cast<uint8_t>(n)), &refused);
            if (must || !refused) {
                EXPECT_EQ(got, join(parts)) << "BLOB " << n << (must ? " (committed)" : "");
            }
        }
        for (const auto &[key, count] : held) {
            const tl_test::RowState state = row(key.first, data_of[key]);
            if (!state.present)
                continue;  // unreadable data was already allowed above
            EXPECT_GE(state.references, count) << "cluster " << key.first;
        }
    }
};

TEST_P(StoreParsedCrashTest, KilledWriterLeavesNoWrongBytesAndNoLostReferences) {
    ASSERT_TRUE(ok(create()));
    const Injection inject = GetParam();
    std::vector<Report> reports;
    if (inject.path == nullptr) {
        reports = run_child<Report>(inject.op, inject.skip, 0, [&](int fd) { write_blobs(fd, 0); });
    } else {
        // The rule lives in the child alone: the checks after the crash meet no fault.
        reports = run_child<Report>(PLAT_FILE_OP_COUNT, 0, 0, [&](int fd) {
            if (tl_test::add_file_fault(inject.path, inject.op, EIO, 0, inject.skip) == 0)
                raise(SIGKILL);
            write_blobs(fd, 0);
        });
        // The step failed, and the writer died with it, before the last BLOB was in.
        for (const Report &r : reports)
            EXPECT_LT(r.blob, kBlobs) << "the journal's fault never fired";
    }
    check_after_crash(reports);
}

// The session journal's steps for a BLOB's opening record: the temporary file's write
// and sync, the rename and the directory's sync, each failing for the second and the
// fourth BLOB (the first opening record of a fresh journal also names its clusters).
constexpr const char *kJournalFiles = "*/journal/*";
constexpr const char *kJournalDirectory = "*/journal/*.dat";  // its sync after a rename

const Injection kInjections[] = {
    {PLAT_FILE_OP_WRITE, 3},
    {PLAT_FILE_OP_WRITE, 25},
    {PLAT_FILE_OP_WRITE, 60},
    {PLAT_FILE_OP_SYNC, 2},
    {PLAT_FILE_OP_SYNC, 9},
    {PLAT_FILE_OP_RENAME, 1},
    {PLAT_FILE_OP_WRITE, 2, kJournalFiles},
    {PLAT_FILE_OP_WRITE, 4, kJournalFiles},
    {PLAT_FILE_OP_SYNC, 2, "*/journal/*.tmp"},
    {PLAT_FILE_OP_SYNC, 4, "*/journal/*.tmp"},
    {PLAT_FILE_OP_RENAME, 2, kJournalFiles},
    {PLAT_FILE_OP_RENAME, 4, kJournalFiles},
    {PLAT_FILE_OP_SYNC, 2, kJournalDirectory},
    {PLAT_FILE_OP_SYNC, 4, kJournalDirectory},
};

std::string injection_name(const ::testing::TestParamInfo<Injection> &info) {
    static const char *const names[] = {"open", "read", "write", "seek", "length", "truncate",
                                        "sync", "lock", "close", "stat", "rename"};
    const std::string where = info.param.path == nullptr                              ? ""
                              : std::string(info.param.path) == kJournalDirectory ? "journal_directory_"
                              : std::string(info.param.path) == kJournalFiles     ? "journal_"
                                                                                  : "journal_temporary_";
    return where + names[info.param.op] + "_" + std::to_string(info.param.skip);
}

INSTANTIATE_TEST_SUITE_P(Points, StoreParsedCrashTest, ::testing::ValuesIn(kInjections), injection_name);

}  // namespace

// Killed right after a finish, before the cluster queue wrote what the finish left it:
// after a finish that was not yet committed (BLOBs 1 and 3) and one whose commit was
// still to come (BLOB 4).
class StoreParsedFinishCrashTest : public StoreParsedCrashTest {};

TEST_P(StoreParsedFinishCrashTest, KilledAfterFinishBeforeTheQueueWroteLosesNothingCommitted) {
    ASSERT_TRUE(ok(create()));
    const uint32_t kill_after = GetParam().skip;
    const auto reports = run_child<Report>(PLAT_FILE_OP_COUNT, 0, 0, [&](int fd) { write_blobs(fd, kill_after); });
    for (const Report &r : reports)
        EXPECT_LT(r.blob, kill_after) << "the child went past its kill point";
    check_after_crash(reports);
}

const Injection kFinishes[] = {{PLAT_FILE_OP_COUNT, 1}, {PLAT_FILE_OP_COUNT, 3}, {PLAT_FILE_OP_COUNT, 4}};

INSTANTIATE_TEST_SUITE_P(AfterFinish, StoreParsedFinishCrashTest, ::testing::ValuesIn(kFinishes),
                         [](const ::testing::TestParamInfo<Injection> &info) {
                             return "blob_" + std::to_string(info.param.skip);
                         });

}  // namespace sq_store_parsed_crash_test
