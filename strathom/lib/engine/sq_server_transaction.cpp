/*
 * Holds the protocol's transaction table and the lookups on it, which together form the state
 * machine of a connection. A received name is turned into a kind, the kind is tested against the
 * current state, and after success the next state is taken from the same row. The usual path is
 * Hello, SelectServer, Authenticate, SelectCompression and SelectDifference up to the ready state,
 * then Open, TransactionStart, the session's calls and TransactionFinish. Kinds are used directly
 * as indexes, so everything depends on each row standing at its own kind.
 */
#include "engine/sq_server_transaction.h"

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_server_transaction";

namespace {

constexpr uint32_t IN_SESSION = SQ_STATE_IN_SESSION;
// Sets of states for the `allowed_states` column, where several bits may be set; a connection's
// own state is a single bit.
constexpr uint32_t WORKING = SQ_STATE_READY | SQ_STATE_STORE_OPEN | SQ_STATE_IN_SESSION;  // 0x1c0
constexpr uint32_t OPEN_OR_READY = SQ_STATE_READY | SQ_STATE_STORE_OPEN;                   // 0xc0
constexpr uint32_t KEEP = SQ_STATE_KEEP;

}  // namespace

// Rows 0, 1 and 46 have no wire name and no allowed state, so they can be neither looked up by
// name nor called. TransactionStart is also accepted in the ready state, but TransactionFinish
// always leads to the store-open state. No row accepts the ended state, which makes End final.
const sq_server_transaction_t sq_server_transaction_table[SQ_SERVER_TRANSACTION_COUNT] = {
    {0, "", "Unknown", -1, -1, 0, 0, 0},
    {1, "", "Idle", -1, -1, 0, 0, 0},
    {2, "BLOBReport", "BLOB Report", 0, 1, IN_SESSION, IN_SESSION, 0},
    {3, "DeleteBLOB", "Delete BLOB", 0, 1, IN_SESSION, IN_SESSION, 0},
    {4, "FailureSet", "Failure Set", 0, 1, WORKING, KEEP, 0},
    {5, "FailureUnSet", "Failure Unset", 0, 1, WORKING, KEEP, 0},
    {6, "Flush", "Flush", 0, 1, IN_SESSION, IN_SESSION, 0},
    {7, "Hello", "Hello", 1, 2, SQ_STATE_NEW, SQ_STATE_HELLO, 0},
    {8, "Liberate", "Liberate", 0, 1, IN_SESSION, IN_SESSION, 0},
    {9, "Ping", "Ping", 0, 1, WORKING, KEEP, 0},
    {10, "QueryAllBLOBs", "Query All BLOBs", 0, 1, IN_SESSION, IN_SESSION, 0},
    {11, "QueryBLOB", "Query BLOB", 0, 1, IN_SESSION, IN_SESSION, 0},
    {12, "Report", "Report", 0, 1, IN_SESSION, IN_SESSION, 0},
    {13, "RetrieveLocalBLOB", "Retrieve Local", 0, 1, IN_SESSION, IN_SESSION, 0},
    {14, "SelectServer", "Select Server", 0, 1, SQ_STATE_HELLO, SQ_STATE_SERVER_SELECTED, 0},
    {15, "SelectDifference", "Select Diff.", 0, 1, SQ_STATE_COMPRESSION_SELECTED | SQ_STATE_STORE_OPEN,
     SQ_STATE_READY, 0},
    {16, "Status", "Status", 0, 1, WORKING, KEEP, 0},
    {17, "StoreLocalBLOB", "Store Local", 0, 1, IN_SESSION, IN_SESSION, 0},
    {18, "StreamBLOB", "Stream BLOB", 0, 1, IN_SESSION, IN_SESSION, 0},
    {19, "TransactionStart", "Trans. Start", 0, 1, OPEN_OR_READY, IN_SESSION, 0},
    {20, "TransactionFinish", "Trans. Finish", 0, 1,
     IN_SESSION | SQ_STATE_REMOTE_CONNECTED | SQ_STATE_REMOTE_SESSION, SQ_STATE_STORE_OPEN, 0},
    {21, "Verify", "Verify", 0, 1, IN_SESSION, IN_SESSION, 0},
    {22, "VerifyBLOB", "Verify BLOB", 0, 1, IN_SESSION, IN_SESSION, 0},
    {23, "Open", "Open", 0, 1, OPEN_OR_READY, SQ_STATE_STORE_OPEN, 0},
    {24, "Authenticate", "Authenticate", -1, -1, SQ_STATE_SERVER_SELECTED, SQ_STATE_AUTHENTICATED, 0},
    {25, "SelectCompression", "Select Comp.", 0, 1, SQ_STATE_AUTHENTICATED, SQ_STATE_COMPRESSION_SELECTED, 0},
    {26, "End", "End", 0, 1, WORKING, SQ_STATE_ENDED, 0},
    {27, "SetSettings", "Set Settings", 0, 1, SQ_STATE_STORE_OPEN | IN_SESSION, KEEP, 0},
    {28, "RemoteConnect", "Remote Connect", 0, 1, IN_SESSION, SQ_STATE_REMOTE_CONNECTED, 0},
    {29, "RemoteDisconnect", "Remote Disconnect", 0, 1, SQ_STATE_REMOTE_CONNECTED, IN_SESSION, 0},
    {30, "OpenRemoteSession", "Open Remote Session", 0, 1, SQ_STATE_REMOTE_CONNECTED, SQ_STATE_REMOTE_SESSION, 0},
    {31, "CloseRemoteSession", "Close Remote Session", 0, 1, SQ_STATE_REMOTE_SESSION, SQ_STATE_REMOTE_CONNECTED,
     0},
    {32, "ReplicateBLOB", "Replicate BLOB", 0, 1, SQ_STATE_REMOTE_SESSION, SQ_STATE_REMOTE_SESSION, 0},
    {33, "Close", "Close", 0, 1, OPEN_OR_READY, SQ_STATE_READY, 0},
    {34, "Dump", "Dump", 1, 2, IN_SESSION, IN_SESSION, 0},
    {35, "Compact", "Compact", 1, 2, IN_SESSION, IN_SESSION, 0},
    {36, "ReportSet", "Report Set", 0, 1, IN_SESSION, IN_SESSION, 0},
    {37, "VerifyCluster", "Verify Cluster", 0, 1, IN_SESSION, IN_SESSION, 0},
    {38, "ServerSet", "Server Set", 0, 1, SQ_STATE_READY, KEEP, 0},
    {39, "ServerGet", "Server Get", 0, 1, SQ_STATE_READY, KEEP, 0},
    {40, "StoreParsedTag", "Store Parsed Tag", 0, 1, IN_SESSION, IN_SESSION, 0},
    {41, "WriteFile", "Write File", 0, 1, IN_SESSION, IN_SESSION, 0},
    {42, "ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, SQ_STATE_REMOTE_SESSION, SQ_STATE_REMOTE_SESSION, 0},
    {43, "QNP4Server", "QNP4 Target", -1, -1, IN_SESSION, IN_SESSION, 0},
    {44, "Verify2", "Verify2", 0, 1, IN_SESSION, IN_SESSION, 0},
    {45, "ServerReopenLogs", "Reopen Logs", 0, 1, SQ_STATE_READY, KEEP, 0},
    {46, "", "Munge", -1, -1, 0, 0, 0},
    {47, "QueryBLOBLength", "Query BLOB Length", 0, 1, IN_SESSION, IN_SESSION, 0},
    {48, "ConnectionsReport", "Connections Report", 0, 1, IN_SESSION, IN_SESSION, 1},
    {49, "Terminate", "Terminate", 0, 1, WORKING, KEEP, 1},
    {50, "QNP4Source", "QNP4 Source", -1, -1, IN_SESSION, IN_SESSION, 0},
    {51, "Tunnel", "Tunnel", 2, 2, WORKING, KEEP, 0},
    {52, "defrag", "BLOB Tree Defrag", 0, 0, IN_SESSION, IN_SESSION, 0},
};

const char *sq_server_transaction_display_name(uint32_t kind) {
    return sq_server_transaction_table[kind < SQ_SERVER_TRANSACTION_COUNT ? kind : 0].display_name;
}

// The result 0 is ambiguous: it is returned for the text "Unknown" itself as well as for text that
// matches no row.
uint32_t sq_server_transaction_from_display_name(const char *text) {
    if (text == nullptr)
        return SQ_TRANS_UNKNOWN;
    for (const sq_server_transaction_t &row : sq_server_transaction_table)
        if (std::strcmp(row.display_name, text) == 0)
            return row.kind;
    return SQ_TRANS_UNKNOWN;
}

uint32_t sq_server_transaction_from_wire_name(const char *name) {
    // NULL must not reach strcmp. The empty name is turned away here because it would otherwise
    // compare equal to the blank wire names.
    if (name == nullptr || name[0] == '\0')
        return SQ_TRANS_UNKNOWN;
    for (const sq_server_transaction_t &row : sq_server_transaction_table)
        if (std::strcmp(row.wire_name, name) == 0)
            return row.kind;
    return SQ_TRANS_UNKNOWN;
}

const sq_server_transaction_t *sq_server_transaction_row(uint32_t kind) {
    TL_ASSERT(kind < SQ_SERVER_TRANSACTION_COUNT, "Transaction kind out of range.");
    // The index is limited again after the assertion, so if that returns, the caller gets row 0,
    // which allows no state.
    return &sq_server_transaction_table[kind < SQ_SERVER_TRANSACTION_COUNT ? kind : 0];
}

// A kind out of range is simply not allowed, without an assertion. TransactionStart has the mask
// 0xC0: the ready state 0x40 passes, the session state 0x100 does not. `local_only` is not looked
// at here, so callers have to test it themselves for ConnectionsReport and Terminate.
bool sq_server_transaction_allowed(uint32_t kind, uint32_t state) {
    return kind < SQ_SERVER_TRANSACTION_COUNT && (sq_server_transaction_table[kind].allowed_states & state) != 0;
}

// Does not test whether the call was allowed, so `sq_server_transaction_allowed` has to be asked
// first; the rows that cannot be called would give 0, which is no state at all.
uint32_t sq_server_transaction_next_state(uint32_t kind, uint32_t state) {
    const uint32_t next = sq_server_transaction_row(kind)->next_state;
    // Ping in the store-open state 0x80 has KEEP and stays at 0x80, whereas TransactionStart there
    // moves to 0x100.
    return next == SQ_STATE_KEEP ? state : next;
}

// Rows are placed by position alone, so this catches one that is missing or out of order: without
// row 30, index 30 would hold kind 31 and assert.
void sq_server_transaction_check_table() {
    for (uint32_t i = 0; i < SQ_SERVER_TRANSACTION_COUNT; ++i)
        TL_ASSERT(sq_server_transaction_table[i].kind == i, "Transaction table row %u holds kind %u.", i,
                  sq_server_transaction_table[i].kind);
}
