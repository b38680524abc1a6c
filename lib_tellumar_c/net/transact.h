// Transactions and channels: the transaction object on one connection.
//
// A transaction object lives as long as its connection and carries one transaction
// after another, numbered 1, 2, 3 ... In each transaction each side writes bytes on
// numbered channels (0 .. channel count - 1, 16 at creation), may end a channel
// (EOC), ends its side (EOT), reads what the peer wrote on the same channel numbers,
// waits for the peer's EOT and finishes, which moves both sides to the next number.
// Bytes travel as parcels (net/transact_send.h, net/transact_receive.h).
//
// Writes gather in a per-channel buffer until the channel's buffering regime sends
// them (TRANSACT_REGIME_*); flushing, ending a channel, resetting it and the EOT send
// what is buffered. Values on channels are big-endian; a rope is a BE32 length and
// its bytes.
//
// Two styles. A `transact_` operation returns an error stack (NULL on success; a copy
// of the sticky error when the transaction holds one). A `tr_` operation raises
// tl::TransactError (what(): "tr_error: Transaction package error.") on failure and,
// unless noted, at once when the transaction already holds an error; its caller
// catches tl::TransactError and continues with transact_get_error. The first failure
// is kept as the sticky error: every later operation fails with it until destroy.
//
// One thread at a time uses a transaction and its connection; no lock is taken.
// Programming errors (channel out of range, writing after EOC, a second EOC or EOT,
// finishing or switching encryption/TLS before both EOTs ...) are assertions of
// module "transact". A peer's malformed parcel is a failure of the transaction,
// never an assertion.
#pragma once

#include <cstdint>
#include <exception>

#include "base/tl_types.h"
#include "time/datetime.h"

struct cs_t;
struct errstack_t;
struct o_stream_t;
struct rope_t;
struct tl_observe_t;
struct tl_secure_socket_t;
struct transact_receive_t;
struct transact_send_t;

constexpr uint32_t TRANSACT_MAGIC1 = 0x881C6A04;
constexpr uint32_t TRANSACT_MAGIC2 = 0xFC7559A1;
constexpr uint32_t TRANSACT_DEAD1 = 0x77E395FB;
constexpr uint32_t TRANSACT_DEAD2 = 0x038AA65E;

// The message of a raised transaction-package failure.
constexpr const char *TR_ERROR_MESSAGE = "tr_error: Transaction package error.";

namespace tl {
// Raised by every `tr_` operation; the failure itself is the transaction's sticky error.
class TransactError final : public std::exception {
public:
    const char *what() const noexcept override { return TR_ERROR_MESSAGE; }
};
}  // namespace tl

// Buffering regimes: when a channel's buffered bytes go out.
enum : uint32_t {
    TRANSACT_REGIME_UNBUFFERED = 65,  // at every write
    TRANSACT_REGIME_LINE = 78,        // a newline buffered, or 1,024 bytes
    TRANSACT_REGIME_2K = 92,          // 2,048 bytes
    TRANSACT_REGIME_DEFAULT = 106,    // 20,480 bytes
    TRANSACT_REGIME_128K = 128,       // 131,072 bytes
    TRANSACT_REGIME_256K = 256,       // 262,144 bytes
};

constexpr uint32_t TRANSACT_SLOTS = 32;
constexpr uint32_t TRANSACT_DEFAULT_CHANNELS = 16;
constexpr uint32_t TRANSACT_BUFFER_CAPACITY = 20480;
// Least memory limit for waiting parcels that transact_set_receive_limit sets.
constexpr uint64_t TRANSACT_MINIMUM_RECEIVE_LIMIT = 3276800;

struct transact_t;

// One send channel: the context of its output stream.
struct transact_channel_t {
    transact_t *transaction;
    uint16_t channel;
    bool eoc;                  // this side ended the channel in this transaction
    uint64_t written;          // bytes handed to the channel in this transaction
    rope_t *buffer;            // bytes not yet sent (its length is the capacity)
    uint32_t buffered;
    o_stream_t *stream;        // its single sink is this slot
    uint32_t regime;
};

struct transact_t {
    uint32_t magic1;
    cs_t *connection;          // not owned
    uint32_t number;           // transaction number
    transact_channel_t channels[TRANSACT_SLOTS];
    bool eot;                  // this side sent its EOT
    errstack_t *error;         // sticky error, owned
    transact_send_t *sender;   // owned
    transact_receive_t *receiver;  // owned
    tl_observe_t *observe;     // owned
    datetime_t touched;
    uint32_t max_parcel;       // 262,144
    uint32_t channel_count;
    rope_t *label;
    uint32_t magic2;
};

namespace tl {
// Holds a transaction's output for its scope (transact_hold_output).
class TransactOutputHold final {
public:
    explicit TransactOutputHold(transact_t *transaction);
    ~TransactOutputHold();
    TransactOutputHold(const TransactOutputHold &) = delete;
    TransactOutputHold &operator=(const TransactOutputHold &) = delete;

private:
    transact_t *transaction_;
};
}  // namespace tl

// ---- Object and settings ------------------------------------------------------------

// A new transaction on `connection` (not owned; it must outlive the transaction).
// Never fails: a failure while making its parts becomes the sticky error.
transact_t *transact_create(cs_t *connection);
// Frees everything it owns and ends TLS on the connection; the connection stays open.
void transact_destroy(transact_t *transaction);
void transact_check(const transact_t *transaction);
// Count 0 asserts "Must have some channels."; above 32 is ignored. Returns the count.
uint32_t transact_set_channel_count(transact_t *transaction, uint32_t count);
uint32_t transact_get_channel_count(const transact_t *transaction);
void transact_set_label(transact_t *transaction, const char *text);
const char *transact_get_label(const transact_t *transaction);
cs_t *transact_get_connection(const transact_t *transaction);
// The sticky error itself (still owned by the transaction), or NULL.
errstack_t *transact_get_error(const transact_t *transaction);
bool transact_has_error(const transact_t *transaction);
// Makes `error` (taken over) the sticky error unless one is held (then it is dropped):
// protocol code marks a transaction failed when the peer broke the protocol.
void transact_set_error(transact_t *transaction, errstack_t *error);
// The current transaction number.
uint32_t transact_get_number(const transact_t *transaction);
// Parcels received and sent over the object's life.
[[nodiscard]] errstack_t *transact_get_parcel_counts(transact_t *transaction, uint32_t *received, uint32_t *sent);
void transact_touch(transact_t *transaction);
// Owned by the transaction; protocol code registers its own observations on it.
tl_observe_t *transact_get_observe(transact_t *transaction);
// Memory limit for waiting parcels: max(bytes, 3,276,800).
void transact_set_receive_limit(transact_t *transaction, uwide bytes);

// ---- Writing --------------------------------------------------------------------------
// tr_write / tr_write_string raise only when the transaction held an error before the
// write; a failure while sending is reported by the next operation.

void tr_write(transact_t *transaction, uint32_t channel, const void *data, uint64_t n);
[[nodiscard]] errstack_t *transact_write(transact_t *transaction, uint32_t channel, const void *data, uint64_t n);
void tr_write_string(transact_t *transaction, uint32_t channel, const char *text);
[[nodiscard]] errstack_t *transact_write_string(transact_t *transaction, uint32_t channel, const char *text);
void tr_write_end(transact_t *transaction, uint32_t channel, const void *data, uint64_t n);
void tr_write_string_end(transact_t *transaction, uint32_t channel, const char *text);
// Ends the channel only when the write succeeded.
[[nodiscard]] errstack_t *transact_write_string_end(transact_t *transaction, uint32_t channel, const char *text);
// The channel's output stream (owned by the transaction), for formatted writing.
o_stream_t *transact_channel_stream(transact_t *transaction, uint32_t channel);
// Sets the regime (an unknown one asserts "Arg." and acts as unbuffered), drops unsent
// bytes and makes the buffer at least reserve + threshold + 1 bytes (never smaller:
// the transaction's end cuts it back to the default capacity).
void transact_set_buffering(transact_t *transaction, uint32_t channel, uint32_t regime, uint32_t reserve);
void tr_flush_channel(transact_t *transaction, uint32_t channel);
[[nodiscard]] errstack_t *transact_flush_channel(transact_t *transaction, uint32_t channel);
// Sends `length` bytes straight from the caller's memory in parcels of at most
// 262,144 bytes (length 0: one empty parcel). With `flush` the buffer goes first;
// otherwise a non-empty buffer asserts "Direct write to unflushed channel.".
[[nodiscard]] errstack_t *transact_write_direct(transact_t *transaction, uint32_t channel, const void *data,
                                                uint32_t length, bool flush);
// Holding the output (cs_hold_output): the parcels of several writes, ends and EOTs
// leave in one send, at the last release or before a read waits for the peer. Every
// hold must be released, by the thread that holds the transaction; a failed send at
// the release becomes the sticky error.
void transact_hold_output(transact_t *transaction);
void transact_release_output(transact_t *transaction);
// Releases one hold leaving what gathered for the connection's next send
// (cs_release_output_carried): a transaction's end that rides with the next request.
void transact_release_output_carried(transact_t *transaction);
// Sends what the hold gathered now (cs_send_held_output), the holds staying in place;
// a failed send becomes the sticky error.
void transact_send_held_output(transact_t *transaction);
// Sends the buffered bytes with EOC on the last parcel (an empty EOC parcel when none);
// a second EOC asserts "EOC already sent.".
void tr_end_channel(transact_t *transaction, uint32_t channel);
[[nodiscard]] errstack_t *transact_end_channel(transact_t *transaction, uint32_t channel);
// Ends this side: every channel's buffered bytes, then the EOT parcel. A second EOT
// asserts "EOT already sent.".
void tr_end(transact_t *transaction);
[[nodiscard]] errstack_t *transact_end(transact_t *transaction);
// Sends the buffered bytes, then makes the channel new for the rest of the
// transaction in both directions (waiting received bytes are discarded).
[[nodiscard]] errstack_t *transact_reset_channel(transact_t *transaction, uint32_t channel);

// ---- Reading --------------------------------------------------------------------------

// Bytes waiting on the channel (0 when the transaction holds an error); never waits.
uint64_t transact_get_available(transact_t *transaction, uint32_t channel);
// Copies / discards up to n waiting bytes; returns the count; never waits.
uint64_t transact_read_available(transact_t *transaction, uint32_t channel, void *buffer, uint64_t n);
uint64_t tr_skip(transact_t *transaction, uint32_t channel, uint64_t n);
// Every waiting byte in a new NUL-terminated buffer (the caller mem_frees it) and its
// length; NULL and 0 when nothing waits. Never waits.
char *tr_read_string(transact_t *transaction, uint32_t channel, uint64_t *length);
// Receives until n bytes wait (true) or the channel ended with fewer (false).
bool tr_wait_available(transact_t *transaction, uint32_t channel, uint64_t n);
// Reads exactly n (>= 1, else asserts "Receive length zero.") bytes, receiving parcels
// as needed; a NULL buffer discards them. `*complete` tells whether all n came before
// the channel ended; `*count` how many were taken.
[[nodiscard]] errstack_t *transact_read(transact_t *transaction, uint32_t channel, void *buffer, uint64_t n,
                                        bool *complete, uint64_t *count);
void tr_wait_channel_end(transact_t *transaction, uint32_t channel);
[[nodiscard]] errstack_t *transact_wait_channel_end(transact_t *transaction, uint32_t channel);
void tr_wait_end(transact_t *transaction);
[[nodiscard]] errstack_t *transact_wait_end(transact_t *transaction);
// Receives exactly one parcel, whatever its channel.
void tr_receive_parcel(transact_t *transaction);
// tr_receive_parcel, except that a plain parcel of `channel` fitting in `room` bytes,
// with nothing of the channel waiting, lands straight at `buffer`
// (transact_receive_parcel_into): returns how many bytes landed there, 0 when the
// parcel went the usual way.
uint64_t tr_receive_parcel_into(transact_t *transaction, uint32_t channel, void *buffer, uint64_t room);
[[nodiscard]] errstack_t *transact_receive_parcel_guarded(transact_t *transaction);
// Receives one parcel if input waits; returns whether it did. After the peer's EOT
// asserts "Called when input stream in EOT state.".
bool tr_receive_pending(transact_t *transaction);
// 1 input waits, 0 none, -1 error. After the peer's EOT asserts "tr_poll: Called when
// input stream in EOT state.".
int tr_poll(transact_t *transaction);
// Waits at most `timeout_us` (negative: no limit) for input and receives one parcel
// when some arrived (`*ready`).
[[nodiscard]] errstack_t *transact_wait_input(transact_t *transaction, int64_t timeout_us, bool *ready);
// The peer's EOC or EOT arrived.
bool transact_channel_ended(transact_t *transaction, uint32_t channel);
bool transact_peer_ended(transact_t *transaction);
// 2 bytes wait, 0 ended, else 1.
int transact_channel_status(transact_t *transaction, uint32_t channel);
void tr_discard_all(transact_t *transaction);
// Wakes a reader blocked on the channel (receive thread only).
void transact_wake_channel(transact_t *transaction, uint32_t channel);

// ---- Typed values ---------------------------------------------------------------------
// Writes return a copy of the sticky error (NULL when none). Reads wait; a channel
// that ends early gives 50004 "Error reading %llu byte value." (which becomes the
// sticky error).

[[nodiscard]] errstack_t *transact_write_u8(transact_t *transaction, uint32_t channel, uint8_t value);
[[nodiscard]] errstack_t *transact_write_be16(transact_t *transaction, uint32_t channel, uint16_t value);
[[nodiscard]] errstack_t *transact_write_be32(transact_t *transaction, uint32_t channel, uint32_t value);
[[nodiscard]] errstack_t *transact_write_be64(transact_t *transaction, uint32_t channel, uint64_t value);
[[nodiscard]] errstack_t *transact_read_u8(transact_t *transaction, uint32_t channel, uint8_t *value);
[[nodiscard]] errstack_t *transact_read_be16(transact_t *transaction, uint32_t channel, uint16_t *value);
[[nodiscard]] errstack_t *transact_read_be32(transact_t *transaction, uint32_t channel, uint32_t *value);
[[nodiscard]] errstack_t *transact_read_be64(transact_t *transaction, uint32_t channel, uint64_t *value);
// From waiting bytes only; fewer than 4 gives "Error reading %llu byte value." (the
// bytes taken are consumed).
[[nodiscard]] errstack_t *transact_read_be32_available(transact_t *transaction, uint32_t channel, uint32_t *value);
// BE32 length (modulo 2^32; 0 for NULL) and the bytes.
void tr_write_rope(transact_t *transaction, uint32_t channel, const rope_t *rope);
[[nodiscard]] errstack_t *transact_write_rope(transact_t *transaction, uint32_t channel, const rope_t *rope);
// Into an empty rope (else asserts "Not empty."). A channel that ends early is the
// failure "Error reading %llu byte value.".
void tr_read_rope(transact_t *transaction, uint32_t channel, rope_t *rope);
[[nodiscard]] errstack_t *transact_read_rope(transact_t *transaction, uint32_t channel, rope_t *rope);

// ---- Switches (per channel and transaction; back to defaults at finish) --------------

// Compress what this side sends on the channel: before any byte was written on it
// ("Channel used."), once, id not 0.
void tr_set_compression(transact_t *transaction, uint32_t channel, uint32_t compression);
// Decompress what arrives on the channel: while nothing waits ("Channel used."), once.
void tr_set_decompression(transact_t *transaction, uint32_t channel);
// Parcels this side sends on the channel carry flag 8 (no data checksum).
[[nodiscard]] errstack_t *transact_set_no_checksum(transact_t *transaction, uint32_t channel);
// From the next transaction on, every parcel in both directions is enciphered. Only
// between both EOTs and the finish ("EOT not yet received.", "EOT not yet sent.").
void tr_set_encryption(transact_t *transaction, uint32_t cipher_id, const void *key, uwide key_length);
// Starts TLS on the connection, between both EOTs and the finish. tr_secure_client
// raises only for an error held before; otherwise it returns the TLS result.
[[nodiscard]] errstack_t *tr_secure_client(transact_t *transaction, const tl_secure_socket_t *credentials);
[[nodiscard]] errstack_t *transact_secure_server(transact_t *transaction, const tl_secure_socket_t *credentials);

// ---- Finishing -------------------------------------------------------------------------

// After both EOTs (asserts "EOT not yet received.", "EOT not yet sent."): number + 1,
// every channel back to regime 106, uncompressed and checksummed; data of the finished
// transaction still waiting is discarded. transact_finish does nothing but return a
// copy when an error is held.
void tr_finish(transact_t *transaction);
[[nodiscard]] errstack_t *transact_finish(transact_t *transaction);
