// "Compact": steers the compaction of a remote session's store through one long-lived
// transaction. The client opens it (options "K" or empty on channel 1, then the name),
// sends single control bytes on channel 2 ('S' start, 'P' stop, 'T' statistics) while
// the server reports its state on channel 0 ('S' running, 'P' stopped) and answers 'T'
// with three BE64 values on channels 3 to 5; the client's EOT closes the transaction
// and the server replies with the error reply on channels 1 and 2.
//
// The client object and the server half each use their transaction from one thread.
// Returned error stacks are the caller's. Misuse is an assertion of module
// "sq_trans_compact". The server half raises tl::TransactError when the package fails
// (after destroying its compaction).
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_compact_statistics_t;
struct sq_session_handle;
struct transact_t;

constexpr uint32_t SQ_TRANS_COMPACT_MAGIC1 = 0xDFC22BDB;
constexpr uint32_t SQ_TRANS_COMPACT_MAGIC2 = 0xEEC0CB9F;
constexpr uint32_t SQ_TRANS_COMPACT_DEAD1 = 0x203DD424;
constexpr uint32_t SQ_TRANS_COMPACT_DEAD2 = 0x113F3460;

// Status and control bytes.
constexpr uint8_t SQ_TRANS_COMPACT_START = 'S';
constexpr uint8_t SQ_TRANS_COMPACT_STOP = 'P';
constexpr uint8_t SQ_TRANS_COMPACT_STATISTICS = 'T';

// How long a stopped compaction waits for the next control byte before it checks for
// termination.
constexpr int64_t SQ_TRANS_COMPACT_WAIT_US = 10000000;

// "compact transaction": the client side.
struct sq_trans_compact_t {
    uint32_t magic;
    transact_t *transaction;  // the session's, not owned
    uint8_t closed;           // finished or failed
    uint8_t status;           // last status the server reported
    uint32_t magic2;
};

// Opens the transaction (flags 0 or 1, else "Unknown compact flags.") and makes the
// object in `*out` (the caller's); it is closed at once when the transaction holds an
// error. A write failure is returned and nothing is made.
[[nodiscard]] errstack_t *sq_trans_compact_client(transact_t *transaction, uint32_t flags, sq_trans_compact_t **out);
// Control bytes; a closed object asserts "Compact transaction must not be closed.".
// When the server ended the transaction the object is closed and its error returned.
[[nodiscard]] errstack_t *sq_trans_compact_start(sq_trans_compact_t *compact);
[[nodiscard]] errstack_t *sq_trans_compact_stop(sq_trans_compact_t *compact);
// True while the server last reported 'S'; never waits. An unknown status byte ends the
// transaction: -1 "Client received unknown status code %hhu.".
[[nodiscard]] errstack_t *sq_trans_compact_is_running(sq_trans_compact_t *compact, bool *running);
// Asks 'T'. The two cluster counts keep 0 for a value of 0xFFFFFFFF or more.
[[nodiscard]] errstack_t *sq_trans_compact_get_statistics(sq_trans_compact_t *compact,
                                                          sq_compact_statistics_t *statistics);
// Ends the transaction and returns the server's error ("Compact transaction already
// closed." on a closed object); the object is closed afterwards.
[[nodiscard]] errstack_t *sq_trans_compact_finish(sq_trans_compact_t *compact);
bool sq_trans_compact_is_closed(const sq_trans_compact_t *compact);
// Frees a closed object ("Compact transaction must be closed.").
void sq_trans_compact_destroy(sq_trans_compact_t *compact);
// Asserts "Compact transaction is NULL.", "Compact transaction MAG1.", "Compact
// transaction MAG2.".
void sq_trans_compact_check(const sq_trans_compact_t *compact);
// A whole compaction with flag 1, polling every 500 ms; a termination request ends it
// with `*cancelled` set and no error.
[[nodiscard]] errstack_t *sq_trans_compact_run(transact_t *transaction, bool *cancelled);

// Server half on the connection's session: always SQ_SERVER_RESULT_OK. A second
// compaction of the store is 10019 in the reply. While stopped it waits for input in
// slices of SQ_TRANS_COMPACT_WAIT_US; a termination request ends it with 10017.
int32_t sq_trans_compact_server(transact_t *transaction, log_t *log, sq_session_handle *session);
