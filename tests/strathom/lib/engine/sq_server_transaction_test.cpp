/*
 * Tests the table of server transactions and the lookups built on it. A call's wire name is turned
 * into a kind, which is also the index of its row, and the kind with the current state then tells
 * whether the call is allowed and which state follows. Kind 0 doubles as the answer for a name
 * that is not found. The tests cover the row contents, both name lookups, one full walk through
 * the states of a connection, and calls made in the wrong state.
 */
#include "engine/sq_server_transaction.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"

namespace sq_server_transaction_test {

namespace {

TEST(ServerTransactionTable, KindIsTheRowIndexInEveryRow) {
    for (uint32_t i = 0; i < SQ_SERVER_TRANSACTION_COUNT; ++i)
        EXPECT_EQ(sq_server_transaction_table[i].kind, i);
    sq_server_transaction_check_table();  // no assertion
}

TEST(ServerTransactionTable, DisplayNames) {
    EXPECT_EQ(sq_server_transaction_from_display_name("Select Diff."), 15u);
    // One letter in the wrong case is enough to miss: the result is 0, the same as for a null
    // name.
    EXPECT_EQ(sq_server_transaction_from_display_name("Select diff."), 0u);
    EXPECT_EQ(sq_server_transaction_from_display_name(nullptr), 0u);
    // 53 is one past the last row, as "defrag" is 52. Display names can be asked for with any
    // number and fall back to "Unknown".
    EXPECT_STREQ(sq_server_transaction_display_name(53), "Unknown");
    EXPECT_STREQ(sq_server_transaction_display_name(0xFFFFFFFF), "Unknown");
    EXPECT_STREQ(sq_server_transaction_display_name(1), "Idle");
    EXPECT_STREQ(sq_server_transaction_display_name(43), "QNP4 Target");
}

TEST(ServerTransactionTable, WireNamesCompareExactly) {
    EXPECT_EQ(sq_server_transaction_from_wire_name("Hello"), SQ_TRANS_HELLO);
    EXPECT_EQ(sq_server_transaction_from_wire_name("hello"), 0u);
    EXPECT_EQ(sq_server_transaction_from_wire_name(""), 0u);
    EXPECT_EQ(sq_server_transaction_from_wire_name("Munge"), 0u);
    EXPECT_EQ(sq_server_transaction_from_wire_name("defrag"), 52u);
    // Round trip over the table: each named row must be found at its own index, so two rows
    // sharing a wire name would fail for one of them.
    for (uint32_t i = 0; i < SQ_SERVER_TRANSACTION_COUNT; ++i) {
        const sq_server_transaction_t &row = sq_server_transaction_table[i];
        if (row.wire_name[0] != '\0') {
            EXPECT_EQ(sq_server_transaction_from_wire_name(row.wire_name), i) << row.wire_name;
        }
    }
}

TEST(ServerTransactionTable, RowsThatCannotBeCalled) {
    for (uint32_t kind : {0u, 1u, 46u}) {
        const sq_server_transaction_t *row = sq_server_transaction_row(kind);
        EXPECT_STREQ(row->wire_name, "");
        EXPECT_EQ(row->allowed_states, 0u);
        EXPECT_EQ(row->next_state, 0u);
        EXPECT_EQ(row->error_code_channel, -1);
        EXPECT_EQ(row->error_text_channel, -1);
    }
    // Unlike the display name lookup, fetching a row asserts on 53, so a caller must check the
    // range of the kind first.
    EXPECT_ASSERTION((void)sq_server_transaction_row(53), "Transaction kind out of range.");
}

TEST(ServerTransactionTable, NormalRoadOfAConnection) {
    struct step_t {
        const char *name;
        uint32_t next;
    };
    // Each step starts in the state the previous one left. SelectDifference drops an open store
    // back to READY, hence the second Open; TransactionFinish leads from the remote session
    // straight back to STORE_OPEN, and Ping keeps the state as it was.
    const step_t road[] = {
        {"Hello", SQ_STATE_HELLO},
        {"SelectServer", SQ_STATE_SERVER_SELECTED},
        {"Authenticate", SQ_STATE_AUTHENTICATED},
        {"SelectCompression", SQ_STATE_COMPRESSION_SELECTED},
        {"SelectDifference", SQ_STATE_READY},
        {"ServerGet", SQ_STATE_READY},
        {"Open", SQ_STATE_STORE_OPEN},
        {"SelectDifference", SQ_STATE_READY},
        {"Open", SQ_STATE_STORE_OPEN},
        {"TransactionStart", SQ_STATE_IN_SESSION},
        {"RemoteConnect", SQ_STATE_REMOTE_CONNECTED},
        {"OpenRemoteSession", SQ_STATE_REMOTE_SESSION},
        {"TransactionFinish", SQ_STATE_STORE_OPEN},
        {"Ping", SQ_STATE_STORE_OPEN},
        {"Close", SQ_STATE_READY},
        {"End", SQ_STATE_ENDED},
    };
    uint32_t state = SQ_STATE_NEW;
    for (const step_t &step : road) {
        uint32_t kind = sq_server_transaction_from_wire_name(step.name);
        // Fatal, since every later step would start from a wrong state.
        ASSERT_TRUE(sq_server_transaction_allowed(kind, state)) << step.name;
        state = sq_server_transaction_next_state(kind, state);
        EXPECT_EQ(state, step.next) << step.name;
    }
}

TEST(ServerTransactionTable, OutOfOrderCalls) {
    EXPECT_FALSE(sq_server_transaction_allowed(SQ_TRANS_HELLO, SQ_STATE_HELLO));  // second Hello
    EXPECT_FALSE(sq_server_transaction_allowed(SQ_TRANS_SELECT_COMPRESSION, SQ_STATE_SERVER_SELECTED));
    // These calls fit in READY alone of the three states tried: the state before it and an open
    // store both refuse them.
    for (const char *name : {"ServerSet", "ServerGet", "ServerReopenLogs"}) {
        uint32_t kind = sq_server_transaction_from_wire_name(name);
        EXPECT_TRUE(sq_server_transaction_allowed(kind, SQ_STATE_READY));
        EXPECT_FALSE(sq_server_transaction_allowed(kind, SQ_STATE_STORE_OPEN));
        EXPECT_FALSE(sq_server_transaction_allowed(kind, SQ_STATE_COMPRESSION_SELECTED));
    }
    // Doubling from 1 tries one state bit at a time, up to and including REMOTE_SESSION.
    for (uint32_t state = 1; state <= SQ_STATE_REMOTE_SESSION; state <<= 1)
        for (uint32_t kind : {0u, 1u, 46u})
            EXPECT_FALSE(sq_server_transaction_allowed(kind, state));
    EXPECT_FALSE(sq_server_transaction_allowed(53, SQ_STATE_READY));
}

TEST(ServerTransactionTable, OnlyTerminateAndConnectionsReportAreLocal) {
    // Names are joined in table order, so the comparison fixes which rows are local and also their
    // order, and a failure prints the whole list.
    std::string local;
    for (const sq_server_transaction_t &row : sq_server_transaction_table)
        if (row.local_only != 0)
            local += std::string(row.wire_name) + ";";
    EXPECT_EQ(local, "ConnectionsReport;Terminate;");
}

}  // namespace

}  // namespace sq_server_transaction_test
