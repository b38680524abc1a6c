// MI messages: the header, the table of the 58 messages with their XDR routines, and the
// synchronous exchange of one request and its reply over an ost_mi session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mi_xdr.h"
#include "ost_mi.h"

// The header in front of every request and reply (36 bytes on the wire).
struct mi_header_t {
    uint64_t reserved1;
    uint64_t time;  // request: seconds since 1970 as a signed 32-bit number, widened
    int32_t kind;   // 0 request, 1 reply
    int32_t id;     // message identifier
    uint64_t reserved2;
    int32_t reserved3;
};
inline constexpr size_t MI_HEADER_WIRE_SIZE = 36;
inline constexpr int32_t MI_KIND_REQUEST = 0;
inline constexpr int32_t MI_KIND_REPLY = 1;
bool_t xdr_mi_header(XDR *xdrs, mi_header_t *hdr);

// A record routine with the record behind an untyped pointer.
typedef bool_t (*mi_xdr_proc_t)(XDR *xdrs, void *rec);

// One row of the table. The client reads the identifier and the two routines; the other
// columns are carried as they are. A row without a request routine takes no request record;
// one without a reply routine has no reply record.
struct mi_msg_desc_t {
    uint32_t id;
    uint32_t version;  // always 9
    uint64_t reserved;  // always 0
    uint64_t flag;
    mi_xdr_proc_t xdr_request;
    uint32_t request_size;
    mi_xdr_proc_t xdr_reply;
    uint32_t reply_size;
};

inline constexpr size_t MI_MSG_COUNT = 58;
extern const mi_msg_desc_t mi_msg_table[MI_MSG_COUNT];

// The row of a message identifier, searched from the first row; null when there is none.
const mi_msg_desc_t *mi_msg_find(uint32_t id);

// Sends one request and decodes its reply. `request` must be given exactly when the row has
// a request routine and `reply` exactly when it has a reply routine (EINVAL otherwise); a
// reply record must be zeroed or freed before the call. Returns 0 when the request went out
// and a reply of kind 1 with the same identifier was decoded (the MI status inside is the
// caller's to examine); EINVAL for a null session; EBADMSG for an unknown identifier (nothing
// sent) or a reply of the wrong kind or identifier (the reply record untouched); ERANGE when
// encoding or decoding fails (a null string, a record beyond 4096 bytes, a malformed reply);
// ENOMEM; EIO when the ost_mi call fails (dropped connection, reply time limit, a non-zero
// ost_mi status). Failures are logged at ERROR through the daemon log. Thread-safe: calls on
// one session are serialised by the session.
int miSendRequest(ost_mi_client_t *session, uint32_t id, void *request, void *reply);

// Releases every string and array that decoding put into `reply` and nulls the pointers; a
// row without a reply routine, an unknown identifier or a null record do nothing. Call once
// after every miSendRequest, whatever its result.
void mi_free_reply(uint32_t id, void *reply);

// Encodes the header and the record into the `size` bytes of `buf` (the rest stays as it
// is); a null routine encodes the header alone. Returns the bytes written, or 0 on failure.
size_t mi_encode(void *buf, size_t size, const mi_header_t *hdr, mi_xdr_proc_t routine, void *rec);

// Decodes a header from the start of `buf` and, when `routine` is given, the record behind
// it. Returns true on success; on failure a partly decoded record is released by its
// routine's free direction.
bool mi_decode_header(const void *buf, size_t size, mi_header_t *hdr);
bool mi_decode(const void *buf, size_t size, mi_header_t *hdr, mi_xdr_proc_t routine, void *rec);
// The record behind a header mi_decode_header has already read (MI_HEADER_WIRE_SIZE bytes):
// a server learns the message, and with it the routine, from the header.
bool mi_decode_body(const void *buf, size_t size, mi_xdr_proc_t routine, void *rec);
