// Asynchronous request records of "StreamBLOB": one retrieve request as it travels to
// the server (issue, channel 20) and back with its result (wait, channel 8). All
// fields are big-endian:
//
//   record size  u32  bytes after this field
//   buffer type  u32  SQ_STREAM_BUFFER_MEMORY or SQ_STREAM_BUFFER_SHARED
//   buffer length, buffer offset, BLOB offset, length, token, data length  u64 each
//   segment type u32, key length u32, key    shared-memory buffers only
//   error        packed error record (n, code, text length, text)
//
// The record size is 56 (type, six 8-byte fields and the error's n) + n, plus 8 + key
// length for a shared-memory buffer. A reader skips whatever the record size counts
// beyond the fields it knows, so that the next record stays intact.
//
// Everything read comes from a peer: the record size, the key length and the error's
// words are bounded before anything is allocated, lengths and offsets stay 64-bit, and
// malformed records are errors, never assertions. Functions marked "raising" throw
// tl::TransactError when the transaction package fails. Misuse is an assertion of
// module "sq_trans_request_record".
#pragma once

#include <cstdint>
#include <string>

struct errstack_t;
struct sq_retrieve_stream_request_t;
struct transact_t;

// The fixed part of a record after its size word (type, six 8-byte fields, the
// error's n), and the smallest record size (the fixed part and an error's code).
constexpr uint32_t SQ_TRANS_REQUEST_RECORD_FIXED = 56;
constexpr uint32_t SQ_TRANS_REQUEST_RECORD_MIN = SQ_TRANS_REQUEST_RECORD_FIXED + 4;
// Longest segment key accepted: one name component.
constexpr uint32_t SQ_TRANS_SEGMENT_KEY_MAX = 255;
// Largest record size a reader accepts: a key of the longest kind and an error text
// of the longest kept, with room for the text's own length word.
constexpr uint32_t SQ_TRANS_REQUEST_RECORD_MAX = SQ_TRANS_REQUEST_RECORD_MIN + 8 + SQ_TRANS_SEGMENT_KEY_MAX + 4 + 65536;

// One record's fields. `error` is owned by the record (NULL: no error).
struct sq_trans_request_record_t {
    uint32_t buffer_type = 0;
    uint64_t buffer_length = 0;  // the buffer's total length: its offset plus the bytes after it
    uint64_t buffer_offset = 0;
    uint64_t blob_offset = 0;
    uint64_t length = 0;
    uint64_t token = 0;
    uint64_t data_length = 0;
    uint32_t segment_type = 0;  // shared-memory buffers only
    std::string key;            // shared-memory buffers only
    errstack_t *error = nullptr;
};

// Frees the record's error and empties it.
void sq_trans_request_record_clear(sq_trans_request_record_t *record);

// The record of `request` and its stream buffer (asserts "Invalid buffer type." for a
// buffer of another kind, "Key too long." for a key beyond 0x3FFFFFFE bytes); the
// error is a copy.
void sq_trans_request_record_from_request(const sq_retrieve_stream_request_t *request,
                                          sq_trans_request_record_t *record);

// Appends the encoded record, size word first, to `out`.
void sq_trans_request_record_encode(const sq_trans_request_record_t *record, std::string *out);

// Decodes the `size` bytes after a record's size word (`size` is that word) into
// `*record`, which must be empty. Errors (the caller's): 8 "The %s parameter is too
// small, it is %u, needs to be at least %u." for a record, segment part or key that
// does not fit, 8 "Unknown buffer type 0x%x." for a buffer or segment type this
// system does not know, 10021 "Network transaction error." for an error record that
// does not fit. On failure the record is left empty.
[[nodiscard]] errstack_t *sq_trans_request_record_parse(const uint8_t *body, uint32_t size,
                                                        sq_trans_request_record_t *record);

// Raising: writes the record of `request` on `channel` (not flushed).
void sq_trans_request_record_write(transact_t *transaction, uint32_t channel,
                                   const sq_retrieve_stream_request_t *request);

// Raising: reads one record from `channel`, waiting for its bytes, into the empty
// `*record`. A record size beyond SQ_TRANS_REQUEST_RECORD_MAX is 8 "The %s parameter
// is too large, it is %u, at most %u." and a channel ending inside the record 10021
// "Network transaction error."; both leave the channel out of step with the peer, so
// callers end the exchange. Otherwise as sq_trans_request_record_parse, having
// consumed exactly the record.
[[nodiscard]] errstack_t *sq_trans_request_record_read(transact_t *transaction, uint32_t channel,
                                                       sq_trans_request_record_t *record);
