// The transaction table: every kind of transaction of the storage transaction
// protocol with its wire name (what a client writes on channel 0), display name,
// two error channels, the connection states in which it may be called, the state
// that follows a successful call and whether only a client on the server's own host
// may call it. Client halves take their wire name and error channels from their row;
// the server's dispatcher looks received names up here and enforces the states.
//
// Constant data and pure functions: any thread, no lock.
#pragma once

#include <cstdint>

constexpr uint32_t SQ_SERVER_TRANSACTION_COUNT = 53;

// Kinds (row indexes) the protocol code names.
enum : uint32_t {
    SQ_TRANS_UNKNOWN = 0,
    SQ_TRANS_IDLE = 1,
    SQ_TRANS_BLOB_REPORT = 2,
    SQ_TRANS_DELETE_BLOB = 3,
    SQ_TRANS_FAILURE_SET = 4,
    SQ_TRANS_FAILURE_UNSET = 5,
    SQ_TRANS_FLUSH = 6,
    SQ_TRANS_HELLO = 7,
    SQ_TRANS_LIBERATE = 8,
    SQ_TRANS_PING = 9,
    SQ_TRANS_QUERY_ALL_BLOBS = 10,
    SQ_TRANS_QUERY_BLOB = 11,
    SQ_TRANS_REPORT = 12,
    SQ_TRANS_RETRIEVE_LOCAL_BLOB = 13,
    SQ_TRANS_SELECT_SERVER = 14,
    SQ_TRANS_SELECT_DIFFERENCE = 15,
    SQ_TRANS_STATUS = 16,
    SQ_TRANS_STORE_LOCAL_BLOB = 17,
    SQ_TRANS_STREAM_BLOB = 18,
    SQ_TRANS_TRANSACTION_START = 19,
    SQ_TRANS_TRANSACTION_FINISH = 20,
    SQ_TRANS_VERIFY = 21,
    SQ_TRANS_VERIFY_BLOB = 22,
    SQ_TRANS_OPEN = 23,
    SQ_TRANS_AUTHENTICATE = 24,
    SQ_TRANS_SELECT_COMPRESSION = 25,
    SQ_TRANS_END = 26,
    SQ_TRANS_SET_SETTINGS = 27,
    SQ_TRANS_REMOTE_CONNECT = 28,
    SQ_TRANS_REMOTE_DISCONNECT = 29,
    SQ_TRANS_OPEN_REMOTE_SESSION = 30,
    SQ_TRANS_CLOSE_REMOTE_SESSION = 31,
    SQ_TRANS_REPLICATE_BLOB = 32,
    SQ_TRANS_CLOSE = 33,
    SQ_TRANS_DUMP = 34,
    SQ_TRANS_COMPACT = 35,
    SQ_TRANS_REPORT_SET = 36,
    SQ_TRANS_VERIFY_CLUSTER = 37,
    SQ_TRANS_SERVER_SET = 38,
    SQ_TRANS_SERVER_GET = 39,
    SQ_TRANS_STORE_PARSED_TAG = 40,
    SQ_TRANS_WRITE_FILE = 41,
    SQ_TRANS_REPLICATE_BLOB_V2 = 42,
    SQ_TRANS_QNP4_SERVER = 43,
    SQ_TRANS_VERIFY2 = 44,
    SQ_TRANS_SERVER_REOPEN_LOGS = 45,
    SQ_TRANS_MUNGE = 46,
    SQ_TRANS_QUERY_BLOB_LENGTH = 47,
    SQ_TRANS_CONNECTIONS_REPORT = 48,
    SQ_TRANS_TERMINATE = 49,
    SQ_TRANS_QNP4_SOURCE = 50,
    SQ_TRANS_TUNNEL = 51,
    SQ_TRANS_DEFRAG = 52,
};

// Connection states, one bit each; a connection is in exactly one at a time.
enum : uint32_t {
    SQ_STATE_KEEP = 0x001,  // as a next state: keep the current one
    SQ_STATE_NEW = 0x002,
    SQ_STATE_HELLO = 0x004,
    SQ_STATE_SERVER_SELECTED = 0x008,
    SQ_STATE_AUTHENTICATED = 0x010,
    SQ_STATE_COMPRESSION_SELECTED = 0x020,
    SQ_STATE_READY = 0x040,
    SQ_STATE_STORE_OPEN = 0x080,
    SQ_STATE_IN_SESSION = 0x100,
    SQ_STATE_ENDED = 0x200,
    SQ_STATE_REMOTE_CONNECTED = 0x400,
    SQ_STATE_REMOTE_SESSION = 0x800,
};

// Results of a server half to the dispatcher.
enum : int32_t {
    SQ_SERVER_RESULT_OK = 0,      // done: the connection moves to the row's next state
    SQ_SERVER_RESULT_FAILED = 1,  // the state is unchanged; the next request is read
    SQ_SERVER_RESULT_ABORT = 2,   // the connection is to be closed
};

struct sq_server_transaction_t {
    uint32_t kind;           // equal to the row's index
    const char *wire_name;   // "" for rows that cannot be called
    const char *display_name;
    int16_t error_code_channel;  // -1: no error channels
    int16_t error_text_channel;
    uint32_t allowed_states;
    uint32_t next_state;
    uint32_t local_only;
};

extern const sq_server_transaction_t sq_server_transaction_table[SQ_SERVER_TRANSACTION_COUNT];

// The display name of `kind`; "Unknown" (row 0) for 53 or more.
const char *sq_server_transaction_display_name(uint32_t kind);
// The kind of the first row whose display name equals `text` exactly; 0 when none
// does (NULL included).
uint32_t sq_server_transaction_from_display_name(const char *text);
// The kind of the first row whose wire name equals `name` exactly (case matters);
// 0 when none does. Rows without a wire name never match.
uint32_t sq_server_transaction_from_wire_name(const char *name);
// The row of `kind` (below 53, else asserts "Transaction kind out of range.").
const sq_server_transaction_t *sq_server_transaction_row(uint32_t kind);
// True when `kind` may be called in `state` (one state bit).
bool sq_server_transaction_allowed(uint32_t kind, uint32_t state);
// The state after a successful call of `kind` in `state`.
uint32_t sq_server_transaction_next_state(uint32_t kind, uint32_t state);
// Asserts "Transaction table row %u holds kind %u." when a row's kind is not its index.
void sq_server_transaction_check_table();
