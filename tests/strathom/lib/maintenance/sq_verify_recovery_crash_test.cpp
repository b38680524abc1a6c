// A store killed (SIGKILL) in the middle of a store or a delete: the next open runs the
// recovery verify over what the journals left open before it hands the store out. It
// removes what a cut-short delete left, clears the journals and the unclean state, and
// every BLOB whose store completed before the kill reads back byte for byte; the BLOB
// in flight either reads back whole or is not there.
#include <gtest/gtest.h>

#include <cstring>

#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_delete.h"
#include "engine/sq_states.h"
#include "maintenance/sq_master_journal.h"
#include "platform/plat_file.h"
#include "strathom/lib/blob/store_stream_fixture.h"

namespace sq_verify_recovery_crash_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

constexpr size_t BLOB_BYTES = 50000;
constexpr uint32_t COMPLETED = 3;

// What the child reports: a BLOB whose store returned (its tag and seed).
struct Stored {
    uint8_t tag[SQ_BLOB_TAG_MAX];
    uint32_t seed;
    uint32_t in_flight;  // 1: the BLOB of the interrupted store or delete
};

enum class Cut { store_half, store_after_finish, delete_write };

struct Case {
    const char *name;
    Cut cut;
    uint32_t skip;        // writes let through before the injected failure (delete)
    bool leaves_partial;  // the kill comes after the last reference went, before the BLOB left the tree
};

class VerifyRecoveryCrashTest : public tl_test::StoreStreamTest, public ::testing::WithParamInterface<Case> {
protected:
    Stored record(const Bytes &tag, uint32_t seed, bool in_flight) {
        Stored s{};
        std::memcpy(s.tag, tag.data(), tag.size());
        s.seed = seed;
        s.in_flight = in_flight ? 1 : 0;
        return s;
    }
    Bytes tag_of(const Stored &s) { return Bytes(s.tag, s.tag + tag_width()); }
    errstack_t *delete_all(const Bytes &tag) {
        sq_blob_tag_t *value = sq_blob_tag_create(tag.data(), tag.size());
        const sq_delete_request_t request{value, 0, 0, 1};
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        errstack_t *error =
            sq_delete_blob_all(sq_session_handle_get_transaction(session_), log_, &request, &statistics);
        sq_blob_tag_destroy(value);
        return error;
    }
    // No BLOB without a reference is left in the tree.
    bool no_partial_blobs() {
        sq_blob_iterator_t *iterator =
            sq_blob_tree_iterate_unreferenced(sq_strathom_get_blob_tree(strathom()), nullptr, SQ_BLOB_LOCK_READ);
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_iterator_next(iterator, log_, &blob)));
        const bool none = blob == nullptr;
        if (blob != nullptr)
            sq_blob_destroy(blob);
        sq_blob_iterator_destroy(iterator);
        return none;
    }
};

TEST_P(VerifyRecoveryCrashTest, ReopenRecoversAndCompletedBlobsReadBack) {
    const Case c = GetParam();
    close_session();
    const auto reports = run_child<Stored>(PLAT_FILE_OP_WRITE, UINT32_MAX, 0, [&](int fd) {
        open_session();
        for (uint32_t seed = 1; seed <= COMPLETED; ++seed)
            report(fd, record(store(tl_test::random_bytes(seed, BLOB_BYTES)), seed, false));
        const uint32_t seed = COMPLETED + 1;
        const Bytes data = tl_test::random_bytes(seed, BLOB_BYTES);
        switch (c.cut) {
            case Cut::store_half:
                open_stream();
                write(Bytes(data.begin(), data.begin() + BLOB_BYTES / 2));
                break;
            case Cut::store_after_finish:
                report(fd, record(store(data), seed, true));
                break;
            case Cut::delete_write: {
                const Bytes tag = store(data);
                report(fd, record(tag, seed, true));
                plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, c.skip, 1000000, 0);
                die_on(delete_all(tag));
                break;
            }
        }
        raise(SIGKILL);
    });
    ASSERT_GE(reports.size(), COMPLETED);
    captured_.clear();
    open_session();
    ASSERT_NE(session_, nullptr);
    EXPECT_TRUE(captured_.contains("Verifying what was open at the unclean stop of the Strathom."));
    sq_strathom *store = strathom();
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store), SQ_STATES_UNCLEAN_SHUTDOWN), 0u);
    sq_master_journal_t *master = sq_strathom_get_master_journal(store);
    EXPECT_FALSE(sq_master_journal_needs_recovery(master));
    EXPECT_TRUE(sq_master_journal_none_loaded(master));
    EXPECT_TRUE(no_partial_blobs());
    if (c.leaves_partial) {
        EXPECT_TRUE(captured_.contains("Removed partially deleted BLOB "));
    }
    for (const Stored &s : reports) {
        SCOPED_TRACE(s.seed);
        const Bytes tag = tag_of(s);
        const Bytes data = tl_test::random_bytes(s.seed, BLOB_BYTES);
        if (s.in_flight == 0) {
            EXPECT_TRUE(read_back(tag) == data);
        } else if (holds(tag)) {
            EXPECT_TRUE(read_back(tag) == data);
        }
    }
    // A clean close leaves nothing for the next open to recover.
    reopen_session();
    captured_.clear();
    reopen_session();
    EXPECT_FALSE(captured_.contains("Verifying what was open at the unclean stop of the Strathom."));
}

const Case kCases[] = {
    {"store_half", Cut::store_half, 0, false},
    {"store_after_finish", Cut::store_after_finish, 0, false},
    {"delete_write_0", Cut::delete_write, 0, false},
    {"delete_write_2", Cut::delete_write, 2, false},
    {"delete_write_6", Cut::delete_write, 6, true},
};

INSTANTIATE_TEST_SUITE_P(Kills, VerifyRecoveryCrashTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace sq_verify_recovery_crash_test
