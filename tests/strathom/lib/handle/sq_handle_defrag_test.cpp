// Session operations that go where the session's store lives: defragmenting a BLOB
// sub-tree (the engine for a local session, the "defrag" transaction against its
// server half for a remote one) and adding references to a stored BLOB (the parsed
// store locally; a remote session answers code 7 without sending anything).
#include <gtest/gtest.h>

#include "engine/sq_statistics.h"
#include "engine/sq_trans_status.h"
#include "handle/sq_handle_defrag.h"
#include "handle/sq_handle_reference_count.h"
#include "trans/sq_trans_store_parsed.h"
#include "remote_session_test.h"
#include "support/session_support.h"

namespace {

using tl_test::expect_error;
using tl_test::ok;

using LocalSessionDefragTest = tl_test::LocalSessionStoreTest;

TEST_F(LocalSessionDefragTest, DefragmentsASubTreeOfTheStore) {
    ASSERT_TRUE(ok(sq_session_handle_defrag(session_, log_, 0)));
    errstack_t *error = sq_session_handle_defrag(session_, log_, 100000);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
    es_destroy(error);
}

TEST_F(LocalSessionDefragTest, ReferencesOfAnAbsentBlobAreCodeFive) {
    const std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session_), 0x5A);
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    errstack_t *error = sq_handle_increment_reference_count(session_, log_, tag.data(), tag.size(), 1, false, true,
                                                            false, &statistics);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
}

using RemoteSessionDefragTest = tl_test::RemoteSessionTest;

TEST_F(RemoteSessionDefragTest, DefragRunsTheTransactionOnTheServer) {
    serve([this] { return sq_trans_defrag_server(server_, log_, nullptr); });
    errstack_t *error = sq_session_handle_defrag(&session_, log_, 3);
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION);  // the server half has no session
    es_destroy(error);
}

TEST_F(RemoteSessionDefragTest, RemoteReferenceIncrementRunsTheTransactionOnTheServer) {
    const std::vector<uint8_t> tag(16, 1);
    serve([this] { return sq_trans_store_parsed_tag_server(server_, log_, nullptr); });
    errstack_t *error = sq_handle_increment_reference_count(&session_, log_, tag.data(), tag.size(), 1, false, true,
                                                            false, nullptr);
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION);  // the server half has no session
    es_destroy(error);
}

}  // namespace
