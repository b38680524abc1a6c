// Conventions every storage transaction shares: the error reply (a BE32 code and the
// error stack's wire text on the row's two error channels), the packed error record
// on one channel, big-endian arrays and number lists, the operation statistics
// record, session parameters, and turning transaction-package failures into error
// stacks.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread; a transaction is used by one thread at a time and nothing here takes a
// lock. Functions marked "raising" throw tl::TransactError (net/transact.h) when the
// transaction package fails; the failure is then the transaction's sticky error.
// Misuse is an assertion of module "sq_trans".
#pragma once

#include <cstdint>

#include "time/version.h"

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_operation_statistics_t;
struct tl_observe_t;
struct transact_t;
struct array_t;

// The storage transaction protocol's name.
constexpr const char *SQ_TRANS_PROTOCOL = "QNSP-V27";
// Most channels a client asks for.
constexpr uint32_t SQ_TRANS_CHANNELS = 32;
// Fewest channels a server accepts from a client: its "Hello" reply fills channels 0 to 8.
constexpr uint32_t SQ_TRANS_HELLO_CHANNELS = 9;
// Longest text result a half reads from a channel, unless its layout says otherwise.
constexpr uint64_t SQ_TRANS_TEXT_MAX = 255;
// Session parameter buffer.
constexpr uint32_t SQ_TRANS_PARAMETERS_SIZE = 256;

// ---- Error replies --------------------------------------------------------------------

// Raising: writes the BE32 code (0 for NULL) on `code_channel` and the stack's wire
// text (empty for NULL) on `text_channel`, and ends both. The stack stays the caller's.
void sq_trans_error_write(transact_t *transaction, const errstack_t *error, uint32_t code_channel,
                          uint32_t text_channel);
// Waits until both channels ended; NULL for code 0, else the peer's error stack with
// the peer's code (the caller's). A code channel not holding exactly 4 bytes is 10021
// "Malformed error code returned by server.", a non-zero code without text 10021
// "Malformed error stack returned by server." (each with "Network connection lost.");
// a lost connection is sq_trans_exception_error.
[[nodiscard]] errstack_t *sq_trans_error_read(transact_t *transaction, uint32_t code_channel, uint32_t text_channel);
// The packed record (n, code, text length, text) on one channel; the transaction's
// write error, if any, is returned.
[[nodiscard]] errstack_t *sq_trans_error_write_packed(transact_t *transaction, uint32_t channel,
                                                      const errstack_t *error);
// n of the record: 4 for NULL, else 8 + the text's length.
uint32_t sq_trans_error_packed_size(const errstack_t *error);
// Longest error text kept from a packed record; longer texts are skipped beyond it.
constexpr uint64_t SQ_TRANS_ERROR_TEXT_MAX = 65536;
// Reads one record into `*out` (NULL for code 0; the caller's); never reads past its
// n bytes, whatever its fields claim, and keeps at most SQ_TRANS_ERROR_TEXT_MAX bytes
// of its text. A failure to read is returned.
[[nodiscard]] errstack_t *sq_trans_error_read_packed(transact_t *transaction, uint32_t channel, errstack_t **out);

// Server halves: writes the error reply of `error` (NULL: success) and takes the
// stack over: it is logged with sq_trans_log_error and freed, also when the write
// raises. True when there was an error.
bool sq_trans_server_reply(transact_t *transaction, log_t *log, errstack_t *error, uint32_t code_channel,
                           uint32_t text_channel);
// Server halves that answer a client's choice: with a `refusal` text it is logged
// at Severe on behalf of `module`, the EOT sent and SQ_SERVER_RESULT_ABORT returned;
// otherwise the empty reply on channels 0 and 1, the EOT, the client's EOT and the
// finish: SQ_SERVER_RESULT_OK.
int32_t sq_trans_server_choice_reply(transact_t *transaction, log_t *log, const char *module, const char *refusal);

// Raising; client halves that answer a server's offer `list`: writes `choice` on
// channel 1 and ends it, sends the EOT, reads the error reply on channels 0 and 1
// into `*error` (the caller's; set before the waits that may raise), copies `list`
// into `offer`, waits for the server's EOT and finishes.
void sq_trans_client_choice(transact_t *transaction, const char *choice, const rope_t *list, rope_t *offer,
                            errstack_t **error);

// The common end of a client half whose request channels are written: sends the
// EOT, waits for the server's, reads the error reply on channels 0 and 1 and
// finishes. NULL, the server's error, or 10021 when the package failed (the caller's).
[[nodiscard]] errstack_t *sq_trans_client_reply(transact_t *transaction);

// ---- Failures -------------------------------------------------------------------------

// A new stack for a raised transaction failure: a copy of the sticky error (or
// "Network transaction exception error."), code 10021, then "Network connection lost.".
[[nodiscard]] errstack_t *sq_trans_exception_error(transact_t *transaction);
// Makes `*error` (created as "Network transaction error." when NULL) code 10021 and
// appends "Network connection lost.".
void sq_trans_network_error(errstack_t **error);
// One line: Error for codes below 10000, else Severe. NULL asserts "NULL error stack passed.".
void sq_trans_log_error(log_t *log, errstack_t *error);

// Sets `banner` to this program's banner without underline (name, edition, version).
void sq_trans_own_banner(rope_t *banner);

// ---- Values on channels ---------------------------------------------------------------

// Reads the bytes already received on `channel`, at most `max`, into `text` (set, not
// appended); the rest is left waiting. Never waits.
void sq_trans_read_text(transact_t *transaction, uint32_t channel, uint64_t max, rope_t *text);
// Raising: waits until the peer ended `channel`, then sq_trans_read_text.
void sq_trans_read_text_ended(transact_t *transaction, uint32_t channel, uint64_t max, rope_t *text);
// Observation records on `channel`; a failure is 10021 with "Network connection lost.".
[[nodiscard]] errstack_t *sq_trans_observe_receive(transact_t *transaction, uint32_t channel, tl_observe_t *observe);
[[nodiscard]] errstack_t *sq_trans_observe_send(transact_t *transaction, uint32_t channel, tl_observe_t *observe);
// Raising: a BE32 count and the values. A count above 0xFFFFFFFF asserts "Too many
// array elements.".
void sq_trans_write_array_u64(transact_t *transaction, uint32_t channel, uint64_t count, const uint64_t *values);
void sq_trans_write_array_u32(transact_t *transaction, uint32_t channel, uint64_t count, const uint32_t *values);
// From a byte buffer: zero-fills `capacity` values; false when fewer than 4 bytes or
// fewer than 4 + 8 * min(count, capacity); else copies min(count, capacity) values
// and reports the announced count.
bool sq_trans_parse_array_u64(const void *buffer, uint64_t length, uint64_t capacity, uint64_t *values,
                              uint64_t *count);
// From the received bytes: false unless the count equals `expected` and exactly
// 8 * count bytes follow it.
bool sq_trans_read_array_u64(transact_t *transaction, uint32_t channel, uint64_t expected, uint64_t *values);
// Raising: reads the count and min(count, capacity) values (waiting for them),
// zero-fills the rest of the capacity; `*count` is the number read.
void sq_trans_read_array_u64_upto(transact_t *transaction, uint32_t channel, uint64_t capacity, uint64_t *values,
                                  uint64_t *count);
// From the received bytes: false when the count exceeds `capacity` or exactly
// 4 * count bytes do not follow it.
bool sq_trans_read_array_u32(transact_t *transaction, uint32_t channel, uint64_t capacity, uint32_t *values,
                             uint64_t *count);
// Appends "%u" of each element of `values` (array of uint32_t) joined by ",".
void sq_trans_format_u32_list(const array_t *values, rope_t *text);
// Appends each comma-separated piece (empty ones skipped) of `text` to `values`
// (array of uint32_t). The first piece that is not a u32 gives code 8 with the
// parser's text and "Error parsing received cluster number \"%s\"."; its value is
// appended as 0 and the rest is still parsed.
[[nodiscard]] errstack_t *sq_trans_parse_u32_list(const char *text, array_t *values);
// Raising: three BE64 values and the valid byte.
void sq_trans_write_operation_statistics(transact_t *transaction, uint32_t channel,
                                         const sq_operation_statistics_t *record);
// From the received bytes: fewer than 24 is 10026 "Not all of the operation
// statistics have been supplied by the server."; a 25th byte's bit 0 is the valid
// flag; exactly 24 bytes read as valid.
[[nodiscard]] errstack_t *sq_trans_read_operation_statistics(transact_t *transaction, uint32_t channel,
                                                             sq_operation_statistics_t *record);

// ---- Session parameters ---------------------------------------------------------------

// Formats "CHANNELS=%u,CONNECTION_ID=%llu" of `channels` and the transaction's
// connection into `buffer` (SQ_TRANS_PARAMETERS_SIZE bytes); a longer text asserts
// "Buffer to small.".
void sq_trans_format_session_parameters(transact_t *transaction, uint32_t channels, char *buffer);
// Applies a peer's comma-separated KEY=VALUE items ("CHANNELS", "CONNECTION_ID"; keys
// ignore case, unknown keys are skipped). Errors are 10021 "Invalid '%s' value '%s'
// conversion returned error %s", on the client (`client`) also "The session
// parameter of %u transaction channels exceeds the clients requested channel count
// of %u.", on the server a value below SQ_TRANS_HELLO_CHANNELS the same 10021 with
// "Fewer than %u channels." (the count is then kept); an unprintable identifier is logged at Information and skipped. Without a
// "CHANNELS" item a peer of version 3.2 or later gets 32 channels.
[[nodiscard]] errstack_t *sq_trans_apply_session_parameters(log_t *log, const char *text, version_t peer_version,
                                                            transact_t *transaction, bool client);
// The version after the first "V" of a program banner; 10022 "The client version
// could not be determined from the version string \"%s\", error \"%s\"." otherwise.
[[nodiscard]] errstack_t *sq_trans_parse_banner_version(const char *banner, version_t *version);
