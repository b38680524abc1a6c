// The query transactions inside a session: "QueryAllBLOBs" lists a store's BLOBs in
// batches (from a start tag, up to a requested count), "QueryBLOB" gives one BLOB's
// attributes and "QueryBLOBLength" whether a BLOB exists and its length. Client
// halves write the request channels and read the reply; server halves run the
// queries on the connection's local session. Error replies travel on channels 0 and 1.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread; a transaction is used by one thread at a time. Returned error stacks are the
// caller's. Server halves raise tl::TransactError when the transaction package fails.
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_session_handle;
struct transact_t;

// Entries a listing client asks for in one batch.
constexpr uint32_t SQ_TRANS_QUERY_BATCH = 1024;

// Appends one new BLOB attributes record per listed entry to `records` (an array of
// sq_blob_attributes_t *; the records become the caller's). `start` (may be NULL or
// empty) is the tag to list from. A reply whose tag width or count channel is not 4
// bytes is 10021 "Error querying BLOB tag width." / "Error querying BLOB counts.";
// entries whose values a channel does not hold keep the record's defaults.
[[nodiscard]] errstack_t *sq_trans_query_all_blobs_client(transact_t *transaction, const rope_t *start,
                                                          uint32_t count, array_t *records);
// The attributes of `tag`; every output is 0 (extra all ones) unless the query
// succeeded. `summary` receives the three summary values.
[[nodiscard]] errstack_t *sq_trans_query_blob_client(transact_t *transaction, const void *tag, uint64_t tag_length,
                                                     uint32_t *references, uint64_t *length, uint32_t *flags,
                                                     uint32_t summary[3], uint64_t *extra);
// Whether `tag` exists and its length (0 when missing or on error). A reply other than
// exactly "Yes" or "No", or a length channel not of 8 bytes, is 10021 "Error
// retrieving BLOB length.".
[[nodiscard]] errstack_t *sq_trans_query_blob_length_client(transact_t *transaction, const void *tag,
                                                            uint64_t tag_length, bool *exists, uint64_t *length);

// Server halves: always SQ_SERVER_RESULT_OK (errors travel in the error reply). A
// missing or non-local session is 10010 in the reply. The listing streams its entries
// through the session's query iterator (nothing grows with the requested count); a
// count channel of fewer than 4 bytes is code 8 and no entry.
int32_t sq_trans_query_all_blobs_server(transact_t *transaction, log_t *log, sq_session_handle *session);
int32_t sq_trans_query_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session);
int32_t sq_trans_query_blob_length_server(transact_t *transaction, log_t *log, sq_session_handle *session);
// The error of a server half that needs a local session and has none (the caller's);
// NULL when `session` is a local session.
[[nodiscard]] errstack_t *sq_trans_query_need_local_session(const sq_session_handle *session);
