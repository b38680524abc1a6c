// Transaction stream: the client half of "StreamBLOB", which moves the bytes of one
// BLOB as a plain stream between this program and a Strathom server. It is the remote
// side of a retrieve-stream handle (OpenBLOB mode, ReadOnly access) and of a
// store-stream handle that does not use QNP (CreateBLOB mode, WriteOnly access).
//
// One stream carries one transaction on the client's connection: the open exchange
// (mode, access and the mode's arguments), then commands, each one byte on channel 6
// with its BE64 argument on channel 7: 1 read, 2 write, 3 seek, 4 end (abandon the
// BLOB), 5 close (finish; a store gets its tag and operation statistics back), 10
// store from tag (a range of another BLOB by reference), 11 tag without closing and
// 12 operation statistics. Writes are not acknowledged: a server failure shows at a
// later command or at close, when the server has ended the transaction with its error
// reply.
//
// A client on the server's own machine may move the bulk data through named
// shared-memory segments instead (7 read into a segment, 8 write from one, 9 remove
// one): only the segment's key, type, offset and length travel. A retrieve may also
// queue asynchronous reads (13 issue, 14 wait for one result, 15 cancel), each known
// by the 64-bit token the server gives it; the stream owns an issued request until
// its result has been collected.
//
// Every operation that talks to the server catches the transaction package's failure:
// it becomes 10021 "Network connection lost." and closes the stream (no EOT is sent;
// the connection is not usable afterwards). A command's own error and the server's
// error are joined keeping the first. After any failed call the stream may be closed:
// callers ask sq_trans_stream_is_closed before another command.
//
// Runs on the caller's thread; one thread at a time per stream (the caller
// serialises); no lock. Every wait blocks until the bytes, the channel's end or the
// transaction's end arrives, or the connection fails. Returned error stacks are the
// caller's. Misuse is an assertion of module "sq_trans_stream"; every operation but
// is-closed, copy-statistics and destroy asserts "Transaction stream already closed."
// on a closed stream.
#pragma once

#include <cstdint>

#include "engine/sq_statistics.h"

struct errstack_t;
struct log_t;
struct sq_client_t;
struct sq_settings;
struct sq_store_attributes_t;
struct sq_store_options_t;
struct sq_retrieve_stream_request_t;
struct sq_trans_stream_tokens;
struct transact_t;

constexpr uint32_t SQ_TRANS_STREAM_MAGIC1 = 0xDFE17E65;
constexpr uint32_t SQ_TRANS_STREAM_MAGIC2 = 0xEF44F28C;
constexpr uint32_t SQ_TRANS_STREAM_DEAD1 = 0x201E819A;
constexpr uint32_t SQ_TRANS_STREAM_DEAD2 = 0x10BB0D73;

enum : uint32_t {
    SQ_TRANS_STREAM_OPEN_BLOB = 0,    // read an existing BLOB
    SQ_TRANS_STREAM_CREATE_BLOB = 1,  // store a new BLOB
};
enum : uint32_t {
    SQ_TRANS_STREAM_READ_ONLY = 0,
    SQ_TRANS_STREAM_WRITE_ONLY = 1,
};

// Command bytes on channel 6.
enum : uint8_t {
    SQ_TRANS_STREAM_READ = 1,
    SQ_TRANS_STREAM_WRITE = 2,
    SQ_TRANS_STREAM_SEEK = 3,
    SQ_TRANS_STREAM_END = 4,
    SQ_TRANS_STREAM_CLOSE = 5,
    SQ_TRANS_STREAM_READ_SEGMENT = 7,
    SQ_TRANS_STREAM_WRITE_SEGMENT = 8,
    SQ_TRANS_STREAM_RELEASE_SEGMENT = 9,
    SQ_TRANS_STREAM_STORE_FROM_TAG = 10,
    SQ_TRANS_STREAM_GET_TAG = 11,
    SQ_TRANS_STREAM_STATISTICS = 12,
    SQ_TRANS_STREAM_ISSUE = 13,
    SQ_TRANS_STREAM_WAIT = 14,
    SQ_TRANS_STREAM_CANCEL = 15,
};

// Status texts of commands 8 and 9 on channel 3, 8 bytes each.
constexpr const char *SQ_TRANS_STREAM_COMPLETE = "Complete";
constexpr const char *SQ_TRANS_STREAM_BUSY = "BusyBusy";
constexpr const char *SQ_TRANS_STREAM_NOT_FOUND = "NotFound";
constexpr uint64_t SQ_TRANS_STREAM_STATUS_SIZE = 8;

// "transaction stream" in the object-type registry. Fields belong to this module.
struct sq_trans_stream_t {
    uint32_t magic;
    transact_t *transaction;        // the client's; not owned
    uint32_t mode;                  // SQ_TRANS_STREAM_OPEN_BLOB or _CREATE_BLOB
    uint32_t access;                // SQ_TRANS_STREAM_READ_ONLY or _WRITE_ONLY
    bool tag_without_close;         // server has tag-and-finish and access is write
    bool wide_channels;             // more than 16 channels: channel 16 may be used
    bool asynchronous;              // server has asynchronous retrieves
    bool non_blocking_stitch;       // server has it and the store asked for it
    const sq_settings *settings;    // of the server's store (the client's); not owned
    uint64_t tag_width;
    uint64_t offset;                // current position in the BLOB
    bool seek_pending;              // ReadOnly: the server is not yet at `offset` (its seek goes with the next command)
    // ReadOnly: a read of `ahead` bytes from `ahead_offset` sent before the caller asked
    // for it (0: none), and where the last read asked for how much (what tells a
    // sequential reader).
    uint64_t ahead;
    uint64_t ahead_offset;
    uint64_t last_end;
    uint64_t last_length;
    uint64_t length;                // OpenBLOB: from the server; CreateBLOB: highest offset written
    bool closed;                    // the transaction has ended
    bool statistics_supported;      // server has store operation statistics and access is write
    sq_operation_statistics_t statistics;  // filled at close
    sq_trans_stream_tokens *tokens;        // issued requests by token; owned
    uint32_t magic2;
};

// Asserts "Transaction stream is NULL.", "Transaction stream mag1.", "Transaction
// stream mag2.".
void sq_trans_stream_check(const sq_trans_stream_t *stream);

// Runs the open exchange on `client`'s transaction and makes `*out` (the caller's;
// NULL on failure). OpenBLOB needs `tag` (the store's tag width of bytes) and waits
// for the BLOB's length; CreateBLOB takes no tag and awaits nothing. `buffering` is 0
// or 1 (channel 13). `attributes` and `options` are used in CreateBLOB mode only.
// Skip compaction on a transaction of 16 channels or fewer is code 7 "The server does
// not support the skip compaction request.\nTry upgrading the server." before
// anything is sent. Asserts "Stream mode and BLOB tag are incompatible.", "Unknown
// mode.", "Unknown access.", "Illegal mode/access pair.", "Unknown buffering mode.".
[[nodiscard]] errstack_t *sq_trans_stream_open(sq_client_t *client, uint32_t mode, uint32_t access,
                                               const sq_store_attributes_t *attributes,
                                               const sq_store_options_t *options, uint32_t buffering,
                                               const void *tag, log_t *log, sq_trans_stream_t **out);

// Command 1 (ReadOnly, else asserts "Write only access."): asks for `length` bytes;
// `*count` is what the server sent (offset advanced by it). A count above `length` is
// 10021 "Server sent too much data." (the surplus is dropped and the server sent back
// to the stream's offset with the next command, so the next read gets the right
// bytes), fewer bytes than the count 10021 with "Internal reference #B2F51D03."; both
// leave the stream open. A read of as many bytes as the last, from where it ended,
// also sends the read after it (at most to the BLOB's end) before it takes its reply;
// the next call takes that reply when it goes on from there with the same length (or
// asks for the rest and more), else any other command first drops it.
[[nodiscard]] errstack_t *sq_trans_stream_read_memory(sq_trans_stream_t *stream, void *data, uint64_t length,
                                                      uint64_t *count);
// OpenBLOB (ReadOnly) of `tag`, command 1 for `capacity` bytes (not 0, "Nothing to
// read."), command 5 and this side's EOT in one send, and their replies in one
// exchange: the BLOB's length (`*length`), its first min(capacity, length) bytes into
// `data` (`*count`), and in `*out` a stream that is closed already, for
// sq_trans_stream_destroy. A failed open or read gives the server's error and no
// stream (the close's error likewise); too much data 10021, too few bytes code 6 "The
// BLOB ended before its length was retrieved.", a transaction ended without an error
// reply 10021. `meanwhile` (may be NULL) runs with `context` once the request has
// left, while the server answers; it must not use the connection.
[[nodiscard]] errstack_t *sq_trans_stream_open_read_close(sq_client_t *client, uint32_t buffering, const void *tag,
                                                          void *data, uint64_t capacity, void (*meanwhile)(void *),
                                                          void *context, log_t *log, sq_trans_stream_t **out,
                                                          uint64_t *length, uint64_t *count);
// Commands 1 and 5 at once (ReadOnly): the rest of the BLOB into `data` (room for
// `length`, at least what lies after the offset, else asserts "The read must reach
// the end.") and the end of the transaction; the server delivers a read whole, so the
// close goes out without waiting for the data. `*count` is what the server sent; the
// stream is closed afterwards whatever happened. Too much data is 10021 "Server sent
// too much data.", too little code 6 "The BLOB ended before its length was
// retrieved."; a failed read's or close's error is the server's (the first kept).
[[nodiscard]] errstack_t *sq_trans_stream_read_to_end(sq_trans_stream_t *stream, void *data, uint64_t length,
                                                      uint64_t *count);
// Command 2 (WriteOnly, else asserts "Read only access."): sends `length` bytes;
// offset advanced, length raised to it. Not acknowledged.
[[nodiscard]] errstack_t *sq_trans_stream_write_memory(sq_trans_stream_t *stream, const void *data,
                                                       uint64_t length);
// Command 3, only when `offset` differs from the current one. The length stays. On a
// ReadOnly stream the command waits for the next one and leaves in its send: a random read
// then costs one send and one server wake-up instead of two.
[[nodiscard]] errstack_t *sq_trans_stream_set_offset(sq_trans_stream_t *stream, uint64_t offset);
// Command 4: abandons the BLOB, ends the transaction and closes the stream; the
// server's error.
[[nodiscard]] errstack_t *sq_trans_stream_cancel_store(sq_trans_stream_t *stream);
// Command 5: ends the transaction and closes the stream. A store with `tag` given gets
// the tag (exactly tag-width bytes, else 10021 "Error retrieving BLOB tag."), and,
// when the server has them, the operation statistics (fewer than 24 bytes: 10026
// "Not all of the operation statistics have been supplied by the server.").
[[nodiscard]] errstack_t *sq_trans_stream_finish(sq_trans_stream_t *stream, void *tag);

// Command 7 (ReadOnly, else asserts "Write only access."): the server reads `length`
// bytes at the stream's offset into the segment `segment` (of `type`; sent with 20
// channels or more, else the server takes type 1) at `offset`; `*count` is what it
// read, and the offset advances by it. A count above `length` is 10021 "Server sent
// too much data.".
[[nodiscard]] errstack_t *sq_trans_stream_read_to_segment(sq_trans_stream_t *stream, const char *segment,
                                                          int32_t type, uint64_t offset, uint64_t length,
                                                          uint64_t *count);
// Command 8 (WriteOnly, else asserts "Read only access."): the server stores `length`
// bytes of the segment at `offset`; the offset advances by them, the length is raised
// to it. The segment must not change until the call returns.
[[nodiscard]] errstack_t *sq_trans_stream_write_from_segment(sq_trans_stream_t *stream, const char *segment,
                                                             int32_t type, uint64_t offset, uint64_t length);
// Command 9: the server lets go of the segment. 10019 "The shared memory segment \"%s\"
// is currently in use." while another transaction holds it, 50005 "... can not be
// found." when it has none; the stream stays open with both.
[[nodiscard]] errstack_t *sq_trans_stream_release_segment(sq_trans_stream_t *stream, const char *segment);

// Command 13 (not WriteOnly, else asserts "Write only access."; 1 to 2^32-1 requests,
// else asserts "No requests." / "Too many requests."): queues the `count` requests
// (BLOB offset, length and stream buffer set, token 0) on the server. On success each
// has its token and belongs to the stream until sq_trans_stream_wait returns it. On
// failure the requests stay the caller's with token 0. Without the server's feature
// (or channel 20) code 7 "The asynchronous retrieve operation is not supported by the
// server.". A reply that does not fit the requests (count, token 0 or one in use, a
// count of 0 without an error: 1 "Error expected, none received.") and the server's
// errors of code 1 or 8 also end the stream.
[[nodiscard]] errstack_t *sq_trans_stream_issue(sq_trans_stream_t *stream,
                                                sq_retrieve_stream_request_t *const *requests, uint64_t count);
// Command 14: the next completed request, the caller's again, in `*request` (its
// data, data length and error set), waiting up to `timeout_ms` (-1: no limit) on the
// server. A result that does not fit a request issued here is an error and its data
// is dropped; a request met that way is destroyed with its buffer.
[[nodiscard]] errstack_t *sq_trans_stream_wait(sq_trans_stream_t *stream, int32_t timeout_ms, log_t *log,
                                               sq_retrieve_stream_request_t **request);
// Command 15: the server cancels the request `token` (8 "Request token 0x%llx is
// invalid." when it was not issued here); its result is still collected by a wait.
[[nodiscard]] errstack_t *sq_trans_stream_cancel(sq_trans_stream_t *stream, uint64_t token);
// Issued requests whose result has not been collected.
uint64_t sq_trans_stream_outstanding(const sq_trans_stream_t *stream);

// Command 10 (WriteOnly): `length` bytes at `offset` of the BLOB `source_tag` (tag
// width bytes) become the next bytes of the store. `*stored` and `*corrupt_matched`
// are the server's answer; with non-blocking stitch a non-empty range is not answered
// and counts whole. Offset and length advance by the bytes stored; both results are
// 0 on failure. A transaction without channels 14 to 18 is code 7 before anything is
// sent.
[[nodiscard]] errstack_t *sq_trans_stream_write_from_tag(sq_trans_stream_t *stream, const void *source_tag,
                                                         bool accept_corrupt, uint64_t offset, uint64_t length,
                                                         uint64_t *stored, bool *corrupt_matched);
// Command 11: the tag of the BLOB stored so far into `tag` (tag width bytes). Code 7
// "The server does not support access to the tag without closing the stream." without
// the server feature (nothing sent); a tag that does not come is 10021 "Error
// retrieving BLOB tag." (stream open) or the server's error when it ended.
[[nodiscard]] errstack_t *sq_trans_stream_tag(sq_trans_stream_t *stream, void *tag);
// Command 12 while the stream is open (a store on a server with the feature, else
// code 7 and nothing sent), then the statistics into `record`: on a closed stream
// those received at close. No valid statistics: code 7 "Strathom feature is not
// supported.". Fewer than 24 bytes from a server that goes on is 10026.
[[nodiscard]] errstack_t *sq_trans_stream_copy_operation_statistics(sq_trans_stream_t *stream,
                                                                    sq_operation_statistics_t *record);

uint64_t sq_trans_stream_get_offset(const sq_trans_stream_t *stream);
uint64_t sq_trans_stream_get_length(const sq_trans_stream_t *stream);
// True when the offset is at or past the length.
bool sq_trans_stream_at_end(const sq_trans_stream_t *stream);
// Asserts only the magic words.
bool sq_trans_stream_is_closed(const sq_trans_stream_t *stream);
// Frees a closed stream (an open one asserts "Transaction stream is still open."),
// with the requests it still owns and their stream buffers.
void sq_trans_stream_destroy(sq_trans_stream_t *stream, log_t *log);
