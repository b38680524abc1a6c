// The colocated pair "StoreLocalBLOB" and "RetrieveLocalBLOB": when a client and its
// storage server share a machine, the client names a file and the server itself reads
// it into a new BLOB, or writes a BLOB into it, so the bytes never cross the
// connection. Arguments travel one per channel (texts without terminator, "Yes"/"No"
// flags, decimal numbers, raw big-endian integers); the error reply comes back on
// channels 0 and 1.
//
// Every file a client names is opened beneath its virtual server's FileWriteRoot only
// (a name relative to it, or an absolute one that starts with it): never through
// "..", a symbolic link, the console "-", a FIFO, socket or device, or the store's
// SQRootDir. Every refusal has the same text, whatever lies behind the name.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread; a transaction is used by one thread at a time. Returned error stacks are the
// caller's. Server halves raise tl::TransactError when the transaction package fails.
#pragma once

#include <cstdint>

#include "handle/sq_store_options.h"

struct errstack_t;
struct log_t;
struct sq_file_description_t;
struct sq_operation_statistics_t;
struct sq_session_handle;
struct sq_virtual_server;
struct transact_t;

// Client of "StoreLocalBLOB": the file of `file` (offset, length, block size, direct
// and second flag) stored with `attributes` (filter type, shift) and `options`; up to
// `tag_size` bytes of the new tag go to `tag`. With `statistics_feature` (the server
// has SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS) the record `statistics` (may be
// NULL) is filled and marked valid when the server sent it; otherwise it is left
// cleared. A server that ended without a reply is 10021 "Malformed error code
// returned by server.".
[[nodiscard]] errstack_t *sq_trans_store_local_blob_client(transact_t *transaction,
                                                           const sq_file_description_t *file,
                                                           const sq_store_attributes_t *attributes,
                                                           const sq_store_options_t *options, bool statistics_feature,
                                                           void *tag, uint64_t tag_size,
                                                           sq_operation_statistics_t *statistics);
// Client of "RetrieveLocalBLOB": the BLOB `tag` written into the file of `file` (at its
// offset; its truncate and second flags), the range (offset, length) of the BLOB with
// `random_access`, else the whole BLOB checked against its tag with `integrity`.
[[nodiscard]] errstack_t *sq_trans_retrieve_local_blob_client(transact_t *transaction,
                                                              const sq_file_description_t *file, const void *tag,
                                                              uint64_t tag_length, bool random_access,
                                                              uint64_t offset, uint64_t length, bool integrity);

// Server halves: SQ_SERVER_RESULT_OK once the reply is sent (store and retrieve
// errors, a refused file name and a missing session travel in it), or
// SQ_SERVER_RESULT_ABORT when an argument was malformed: that is logged at Severe and
// the transaction ended without a reply. `server` is the connection's virtual server.
int32_t sq_trans_store_local_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                         const sq_virtual_server *server);
int32_t sq_trans_retrieve_local_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                            const sq_virtual_server *server);

// Opens `name` for the colocated pair beneath `server`'s FileWriteRoot with `flags`
// (O_* values) into `*fd`. Refused names are code 8 "The file \"%s\" is not
// available: the server reads and writes files only beneath its file root."; a
// missing file beneath the root is code 11 with the system's reason.
[[nodiscard]] errstack_t *sq_trans_local_blob_open_file(const sq_virtual_server *server, const char *name,
                                                        int flags, int *fd);
