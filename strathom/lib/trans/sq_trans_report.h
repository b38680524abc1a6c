// The report transactions between a storage server and its client: "Report" (and the
// server half of "ReportSet", the same report in a second channel layout) carries a
// report record with its text; "BLOBReport" carries the per-BLOB table of the BLOBs
// report in batches of at most SQ_TRANS_BLOB_REPORT_BATCH records; "ConnectionsReport"
// (local peers only, checked by the dispatcher) carries the server's client connections
// per virtual server. The reports themselves come from the report module.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread; a transaction is used by one thread at a time. Returned error stacks are the
// caller's. Whatever a peer sends, a client half never reads past the bytes received:
// a count or length that does not fit them is a malformed reply (code 10021). Server
// halves raise tl::TransactError when the package fails.
#pragma once

#include <cstdint>

#include "time/datetime.h"

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_config;
struct sq_report_t;
struct sq_session_handle;
struct transact_t;

// Records per "BLOBReport" transaction.
constexpr uint32_t SQ_TRANS_BLOB_REPORT_BATCH = 1000;
// Fixed bytes of one BLOBs report record; the tag follows.
constexpr uint32_t SQ_TRANS_BLOB_REPORT_RECORD = 73;
// Widest tag a BLOBs report record may carry.
constexpr uint32_t SQ_TRANS_BLOB_REPORT_TAG_MAX = 32;

// The wire text of a report type ("Full", "Sum", "Quick", "IndexTree", "Settings",
// "Stats"); NULL for a type without one.
const char *sq_trans_report_type_text(uint32_t type);
// The server's reading of a type text (exact match); false for any other text.
bool sq_trans_report_type_parse(const char *text, uint32_t *type);

// Fills `report` (its fields, statistics, states, settings, text and times) from a
// "Report" of `type`; a type without wire text asserts "Unknown type.". A server that
// sent none of the statistics, states and index marker is code 7 "The client and
// server report transactions are incompatible.\nTry upgrading the server."; arrays or
// settings that do not parse are 10021 "Error retrieving report values.".
[[nodiscard]] errstack_t *sq_trans_report_client(transact_t *transaction, uint32_t type, sq_report_t *report);
// Server half of "Report" (`report_set` false) and "ReportSet" (true) on the
// connection's session; `server_start` is the server's start time. Always
// SQ_SERVER_RESULT_OK once the reply is written.
int32_t sq_trans_report_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                               datetime_t server_start, bool report_set);

// Parses a report array (BE32 count, then BE64 values) into `capacity` values: values
// beyond the capacity are ignored, missing ones are 0. False when fewer than 4 bytes
// or fewer values than min(count, capacity) arrived.
bool sq_trans_report_parse_array(const void *bytes, uint64_t length, uint64_t capacity, int64_t *values);

// One batch of the BLOBs report as the client received it.
struct sq_trans_blob_report_batch_t {
    array_t *rows;           // of sq_report_blob_row_t *, owned
    rope_t *path;            // the store's root directory on the server
    datetime_t creation;     // 0 when the server sent no times
    datetime_t upgrade;
    datetime_t opened;
    datetime_t server_start;
};
sq_trans_blob_report_batch_t *sq_trans_blob_report_batch_create();
// Frees the rows (the batch stays usable).
void sq_trans_blob_report_batch_clear(sq_trans_blob_report_batch_t *batch);
void sq_trans_blob_report_batch_destroy(sq_trans_blob_report_batch_t *batch);

// Decodes exactly `count` records filling `length` bytes into rows appended to `rows`
// (of sq_report_blob_row_t *, the caller's). A count or a tag width (1 to 32) that
// does not fit the bytes, or bytes left over, is 10021 "Malformed BLOBs report
// returned by server."; the rows decoded before stay appended.
[[nodiscard]] errstack_t *sq_trans_blob_report_decode(const uint8_t *bytes, uint64_t length, uint64_t count,
                                                      array_t *rows);
// One "BLOBReport" batch: the records after `start` (empty or NULL: from the first
// BLOB), skipping the first `skip` records that carry the start tag itself. The batch
// is cleared first; on failure it holds no rows.
[[nodiscard]] errstack_t *sq_trans_blob_report_client(transact_t *transaction, const rope_t *start, uint32_t skip,
                                                      sq_trans_blob_report_batch_t *batch);
// Server half of "BLOBReport" on the connection's session. A start tag that is not
// the session's tag width is code 10018. When the start tag has gone since the last
// batch, the first record after it is kept: skipping ends there. Always
// SQ_SERVER_RESULT_OK once the reply is written.
int32_t sq_trans_blob_report_server(transact_t *transaction, log_t *log, sq_session_handle *session);

// One entry of the connections report as the client received it.
struct sq_trans_connection_entry_t {
    rope_t *id;
    rope_t *name;
    uint32_t count;
};
// Appends the entries to `entries` (of sq_trans_connection_entry_t, their ropes the
// caller's: sq_trans_connection_entries_clear) and sets `*time` to the server's time.
// Counts or lengths that do not fit the bytes received are 10021 with "Network
// connection lost.".
[[nodiscard]] errstack_t *sq_trans_connections_report_client(transact_t *transaction, datetime_t *time,
                                                             array_t *entries);
// Frees the entries' ropes and empties the array.
void sq_trans_connection_entries_clear(array_t *entries);
// Server half of "ConnectionsReport": the virtual servers of `config` that have
// connections of their own. Always SQ_SERVER_RESULT_OK once the reply is written.
int32_t sq_trans_connections_report_server(transact_t *transaction, log_t *log, const sq_config *config);
