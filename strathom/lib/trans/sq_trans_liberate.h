// "Liberate": reclaims the space of unused chunklets of a remote session's store as a
// conversation. The start exchange ("Liberate" on channel 0) carries the cluster list
// (BE64 N, then N BE32 numbers; N = 0 means every cluster) and the skip-compaction
// flag; the server answers with a packed error record on channel 1. After a start
// that succeeded the server stays in its handler and answers unnamed command
// exchanges (a BE32 command word on channel 1): status, cancel and wait, the last of
// which ends the conversation.
//
// Nothing here raises: every operation returns an error stack (the caller's) or NULL.
// A transaction is used by one thread at a time.
#pragma once

#include <cstdint>

#include "maintenance/sq_liberate.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_client_t;
struct sq_session_handle;
struct transact_t;

// A run's progress (maintenance/sq_liberate.h) travels as its seven fields in order, each
// a BE64.

// Command words of the conversation.
constexpr uint32_t SQ_LIBERATE_COMMAND_STATUS = 0x0CDFFA98;
constexpr uint32_t SQ_LIBERATE_COMMAND_CANCEL = 0x0FAA00A4;
constexpr uint32_t SQ_LIBERATE_COMMAND_WAIT = 0x08CA20D5;

// Bytes of the status this side writes; a reader accepts longer ones.
constexpr uint32_t SQ_LIBERATE_STATUS_LENGTH = 56;
// Longest status a reader takes; the bytes it skips are bounded by what was received.
constexpr uint32_t SQ_LIBERATE_STATUS_MAX = 65536;
// How long the server waits for the next command before it checks for termination.
constexpr int64_t SQ_LIBERATE_COMMAND_WAIT_US = 10000000;

// The start exchange. `clusters` (uint32_t elements) may be NULL for every cluster; an
// empty array asserts "Zero length array.". The server's refusal (e.g. code 7 with
// reference counting on) is returned and the connection stays usable.
[[nodiscard]] errstack_t *sq_trans_liberate_client(sq_client_t *client, const array_t *clusters,
                                                   bool skip_compaction);
// The status command; `*status` is written only when the server sent one.
[[nodiscard]] errstack_t *sq_trans_liberate_status_client(sq_client_t *client, sq_liberate_status_t *status);
[[nodiscard]] errstack_t *sq_trans_liberate_cancel_client(sq_client_t *client);
// The wait command: ends the conversation; the final status as for the status command.
[[nodiscard]] errstack_t *sq_trans_liberate_wait_client(sq_client_t *client, sq_liberate_status_t *status);

// The status on channel 2: BE32 length L, the seven values, then L - 56 bytes skipped.
// L below 56 is 10021 "Incomplete liberate status returned." and `*status` is left as
// it was; a status cut short (or L above SQ_LIBERATE_STATUS_MAX) clears `*status` and
// is 10021 as well.
[[nodiscard]] errstack_t *sq_trans_liberate_status_read(transact_t *transaction, sq_liberate_status_t *status);
// Length 56, the state sign-extended from its low 32 bits, then the six counters.
[[nodiscard]] errstack_t *sq_trans_liberate_status_write(transact_t *transaction, const sq_liberate_status_t *status);

// Server half on the connection's session. The start request is checked only after the
// client's EOT: channel 3 must hold exactly 8 + 4N bytes with N at most the store's
// highest cluster, the numbers distinct and each from 1 to the highest cluster, and
// channel 2 exactly the 2-byte flag; otherwise code 8 is the packed reply and nothing
// is started (SQ_SERVER_RESULT_FAILED, as for a start the store refuses). After a
// start the conversation runs until the wait command (SQ_SERVER_RESULT_OK); a lost
// connection or a termination request cancels and finishes the run within one wait
// slice and gives SQ_SERVER_RESULT_ABORT.
int32_t sq_trans_liberate_server(transact_t *transaction, log_t *log, sq_session_handle *session);
