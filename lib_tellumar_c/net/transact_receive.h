// Receiving parcels and the parcel manager.
//
// The receiver is the receiving half of a transaction object (net/transact.h). It
// reads parcels in the layout of net/transact_send.h from the connection, checks their
// numbers and CRCs, deciphers and decompresses them, and keeps each channel's data as
// a queue of parcel buffers until the protocol code reads it; readers copy straight
// out of the queued buffers.
//
// The parcel manager owns those buffers: it hands them out within a memory limit
// (256 MiB by default), keeps up to 50 buffers of 64 KiB and a few larger ones (the
// size of a full data parcel) for reuse, tracks which
// channels have ended and whether the peer's EOT arrived, and knows the receiving
// side's transaction number.
//
// Without a receive thread (how transact_create makes it) a reader that needs bytes
// reads exactly one parcel on its own thread, whatever its channel; parcels of other
// channels wait in memory. With the thread "trans_receive", that thread reads parcels
// as they arrive and readers wait on their channels; it never reads past an EOT until
// the transaction is finished (transact_receive_next).
//
// Locks: the manager's lock before a channel's lock. Every failure of a parcel is
// code 50004 (TL_ERROR_NETWORK) with the texts given below, except "Out of parcel
// space." (50010) and "Channel has EOC set." (-1). Misuse and broken bookkeeping are
// assertions of module "transact_receive".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "threads/tl_mutex.h"

struct condition_t;
struct cs_t;
struct encrypt_context;
struct errstack_t;
struct mutex_variable_t;
struct sg_instance;
struct tl_queue_t;
struct tl_thread_t;

constexpr uint32_t TRANSACT_RECEIVE_MAGIC1 = 0xD4AD15F9;
constexpr uint32_t TRANSACT_RECEIVE_MAGIC2 = 0xE9FE8A6E;
constexpr uint32_t PARCEL_MANAGER_MAGIC1 = 0xE8EE6CD2;
constexpr uint32_t PARCEL_MANAGER_MAGIC2 = 0xD7F10E74;
constexpr uint32_t PARCEL_MANAGER_DEAD1 = 0x1711932D;
constexpr uint32_t PARCEL_MANAGER_DEAD2 = 0x280EF18B;
constexpr uint32_t TRANSACT_RECEIVE_CHANNEL_MAGIC1 = 0xD2601E37;
constexpr uint32_t TRANSACT_RECEIVE_CHANNEL_MAGIC2 = 0xF515823D;
constexpr uint32_t TRANSACT_RECEIVE_CHANNEL_DEAD1 = 0x2D9FE1C8;
constexpr uint32_t TRANSACT_RECEIVE_CHANNEL_DEAD2 = 0x0AEA7DC2;
constexpr uint32_t TRANSACT_RECEIVE_THREAD_MAGIC1 = 0xEAB4AF81;
constexpr uint32_t TRANSACT_RECEIVE_THREAD_MAGIC2 = 0x56AF2AED;
constexpr uint32_t TRANSACT_RECEIVE_THREAD_DEAD1 = 0x154B507E;
constexpr uint32_t TRANSACT_RECEIVE_THREAD_DEAD2 = 0xA950D512;

constexpr uint32_t TRANSACT_RECEIVE_CHANNELS = 32;
// Size of a reusable parcel buffer, and the most of them kept.
constexpr uint64_t PARCEL_BUFFER_STANDARD = 65536;
constexpr uint64_t PARCEL_SPARE_MAX = 50;
// Larger buffers kept for reuse, and the largest kept: freeing and allocating one for
// every full data parcel would let the allocator hand its pages back to the system and
// fault them in again for the next.
constexpr uint32_t PARCEL_LARGE_SPARE_MAX = 4;
constexpr uint64_t PARCEL_LARGE_SPARE_CAPACITY = 524288;
// Bytes a buffer needs beyond its data (its record, rounded as the wire format wants).
constexpr uint64_t PARCEL_BUFFER_OVERHEAD = 23;
constexpr uint64_t PARCEL_DEFAULT_LIMIT = 268435456;
constexpr uint64_t PARCEL_MINIMUM_LIMIT = 3276800;

// Blocking-state values of the parcel manager.
enum : uint64_t {
    PARCEL_STATE_EMPTY = 0,    // nothing held and no EOT
    PARCEL_STATE_READY = 1,    // a parcel held or the EOT received
    PARCEL_STATE_FAILED = 3,   // the receive thread failed (never overwritten)
};

// A parcel's data: `capacity` is the allocation size, the data follows the record.
struct parcel_buffer_t {
    uint64_t capacity;
    uint64_t length;
};
inline uint8_t *parcel_buffer_data(parcel_buffer_t *buffer) { return reinterpret_cast<uint8_t *>(buffer + 1); }

struct transact_receive_channel_t {
    uint32_t magic1;
    uint32_t channel;
    tl_queue_t *queue;              // parcel_buffer_t pointers, oldest first
    bool eoc;                       // EOC received (or the EOT)
    tl_mutex_t lock;                // "transact receive channel mutex"
    parcel_buffer_t *current;       // taken off the queue, partly read
    uint64_t offset;                // read offset in `current`
    bool woken;                     // releases a blocked reader (thread only)
    condition_t *signal;            // bound to `lock`
    uint64_t waiting;               // bytes received and not yet read or discarded
    uint32_t magic2;
};

struct parcel_manager_t {
    uint32_t magic1;
    uint32_t transaction;           // the receiving side's transaction number
    tl_mutex_t lock;                // "transact receive parcel lock"
    tl_queue_t *spares;             // 64 KiB buffers kept for reuse
    parcel_buffer_t *large_spares[PARCEL_LARGE_SPARE_MAX];  // larger ones, first `large_spare_count`
    uint32_t large_spare_count;
    transact_receive_channel_t channels[TRANSACT_RECEIVE_CHANNELS];
    uint32_t held;                  // buffers queued on channels and not consumed
    mutex_variable_t *blocking;     // PARCEL_STATE_*
    mutex_variable_t *memory;       // allocation sizes of buffers handed out
    uint64_t limit;
    bool eot;
    uint32_t magic2;
};

struct transact_receive_t;

struct transact_receive_thread_t {
    uint32_t magic1;
    volatile bool finished;
    bool stop;                      // set by the owner, polled by the thread: atomic access only
    tl_thread_t *thread;            // "trans_receive"
    mutex_variable_t *eot;          // "transact receive eot variable": 2 = paused after an EOT
    transact_receive_t *receiver;
    tl_mutex_t *lock;               // "transact_rx"
    uint64_t error_count;           // 0 or 1, read and written atomically
    errstack_t *error;              // the thread's failure, owned
    uint32_t magic2;
};

struct transact_receive_t {
    uint32_t magic1;
    cs_t *connection;               // not owned
    uint32_t received;              // parcels whose header passed its CRC check
    bool decompress[TRANSACT_RECEIVE_CHANNELS];
    sg_instance *crc;               // signature type 1, owned
    encrypt_context *cipher;        // deciphering context, NULL until switched on
    uint32_t prefix;                // P
    uint32_t block;                 // B
    uint32_t header_length;         // P + 20
    uint8_t *header;                // header part as read
    uint8_t *plain_header;          // header part deciphered
    parcel_manager_t *manager;      // owned
    transact_receive_thread_t *thread;  // owned; NULL without the thread
    // Where a plain parcel of `direct_channel` may land without a parcel buffer
    // during transact_receive_parcel_into (NULL otherwise), and what landed.
    uint8_t *direct;
    uint64_t direct_room;
    uint32_t direct_channel;
    uint64_t direct_placed;
    uint32_t magic2;
};

// ---- Parcel manager ----------------------------------------------------------------
// Used by the receiver; exposed for tests. Thread-safe.

// A new manager (transaction 1, limit 256 MiB), or 10009/50010 when a mutex variable
// cannot be made.
[[nodiscard]] errstack_t *parcel_manager_create(parcel_manager_t **out);
// Frees every queued and spare buffer and the manager.
void parcel_manager_destroy(parcel_manager_t *manager);
void parcel_manager_check(const parcel_manager_t *manager);
// A buffer for `n` bytes (length n) of max(n + 23, 65536) bytes, or a larger spare
// that fits (counted at its capacity); beyond the limit 50010 "Out of parcel space.". With `wait`, first waits (1 s slices, checking for
// termination) until the memory in use leaves room.
[[nodiscard]] errstack_t *parcel_manager_allocate(parcel_manager_t *manager, uint64_t n, bool wait,
                                                  parcel_buffer_t **out);
// Gives a buffer back; `from_channel` when it came off a channel (held - 1).
void parcel_manager_release(parcel_manager_t *manager, parcel_buffer_t *buffer, bool from_channel);
// Queues the buffer on `channel` (taking it); -1 "Channel has EOC set." after its EOC
// (the buffer then stays the caller's).
[[nodiscard]] errstack_t *parcel_manager_add(parcel_manager_t *manager, uint32_t channel, parcel_buffer_t *buffer);
uint64_t parcel_manager_memory_in_use(parcel_manager_t *manager);
// Bytes of the buffers kept for reuse (not counted as in use).
uint64_t parcel_manager_spare_bytes(parcel_manager_t *manager);

// ---- Receiver ----------------------------------------------------------------------
// Channels at or above 32 assert "Channel out of range!".

// A new receiver on `connection` (not owned), with the receive thread when asked.
[[nodiscard]] errstack_t *transact_receive_create(cs_t *connection, bool with_thread, transact_receive_t **out);
// Stops the thread (its error is dropped) and frees everything.
void transact_receive_destroy(transact_receive_t *receiver);
void transact_receive_check(const transact_receive_t *receiver);

// Reads, checks and stores one parcel from the connection. `thread` is the thread
// state when the receive thread calls it, else NULL. Reports the manager's
// transaction number and whether the parcel was the EOT. Failures (50004): "Remote
// server closed connection while reading header." / "... data block+crc." (or the
// connection's read error), "Inbound parcel header CRC check failed.", "Parcel has bad
// parcel num.", "Parcel has bad transact number.", "Parcel has bad channel number.",
// "Parcel has EOT + non-zero block length.", "Parcel has EOT + EOC.", "Parcel has EOT
// + Compress.", "Received compressed inbound parcel for an uncompressed channel.",
// "Received uncompressed inbound parcel for a compressed channel.", "Parcel has length
// that is too big (sanity check).", "Parcel has length beyond what the peer may
// send." (a parcel larger than the connection's read limit still allows; nothing is
// allocated for it), "Inbound parcel trailer CRC check failed.", a
// decompression error with "Inbound parcel did not decompress properly.".
[[nodiscard]] errstack_t *transact_receive_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread,
                                                  uint32_t *transaction, bool *eot);
// Without the thread: transact_receive_parcel, except that a parcel of `channel`
// that is neither compressed nor enciphered, fits in `room` bytes and has nothing of
// its channel waiting before it is read from the connection straight into `buffer`
// (checked as any other): `*placed` counts its bytes, which are the caller's and never
// wait on the channel; on a failure `*placed` is 0 and the buffer's bytes are
// undefined. Saves the copy through a parcel buffer for bulk data. With the thread:
// transact_receive_next_parcel, `*placed` 0.
[[nodiscard]] errstack_t *transact_receive_parcel_into(transact_receive_t *receiver, uint32_t channel, void *buffer,
                                                       uint64_t room, uint64_t *placed, uint32_t *transaction,
                                                       bool *eot);
// Without the thread: transact_receive_parcel. With it: waits until a parcel is held
// or the EOT arrived; the thread's error if it failed.
[[nodiscard]] errstack_t *transact_receive_next_parcel(transact_receive_t *receiver, uint32_t *transaction,
                                                       bool *eot);
// Without the thread: one parcel when nothing waits on `channel` and it has not
// ended. With it: waits until bytes wait, the channel ends or it is woken.
[[nodiscard]] errstack_t *transact_receive_for_channel(transact_receive_t *receiver, uint32_t channel,
                                                       uint32_t *transaction, bool *eot);
// Receives until the channel's EOC or the EOT; `*ended` true then.
[[nodiscard]] errstack_t *transact_receive_wait_channel_end(transact_receive_t *receiver, uint32_t channel,
                                                            bool *ended);
// Whether input waits now. Not ready with a recorded read error: -1 "Client server
// read error detected during receive poll".
[[nodiscard]] errstack_t *transact_receive_poll(transact_receive_t *receiver, bool *ready);
// Waits at most `timeout_us` (negative: no limit; checks for termination every
// second) for input, then as transact_receive_poll.
[[nodiscard]] errstack_t *transact_receive_wait_input(transact_receive_t *receiver, int64_t timeout_us,
                                                      bool *ready);

uint64_t transact_receive_get_available(transact_receive_t *receiver, uint32_t channel);
// Copy / skip up to n waiting bytes; return the count. Never wait.
uint64_t transact_receive_read_available(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n);
uint64_t transact_receive_discard(transact_receive_t *receiver, uint32_t channel, uint64_t n);
// Discards every waiting byte of every channel; a buffer still held afterwards
// asserts "Data still in parcel manager.".
void transact_receive_discard_all(transact_receive_t *receiver);
// True when the EOT arrived or the channel's EOC.
bool transact_receive_channel_ended(transact_receive_t *receiver, uint32_t channel);
bool transact_receive_eot_received(transact_receive_t *receiver);

// Decompress the channel's parcels. Asserts "Twice." and "Decompression cannot be
// turned on with data waiting.".
void transact_receive_set_decompression(transact_receive_t *receiver, uint32_t channel);
void transact_receive_reset_decompression(transact_receive_t *receiver);
// Deciphers every later parcel; a second call asserts "Decryption already on.".
void transact_receive_set_decryption(transact_receive_t *receiver, uint32_t cipher_id, const void *key,
                                     uwide key_length);
// Memory limit for waiting parcels: max(bytes, 3,276,800).
void transact_receive_set_limit(transact_receive_t *receiver, uint64_t bytes);

// At finish: when the EOT arrived, discards the finished transaction's data, clears
// every EOC and moves to the next number (unaccounted memory asserts "Memory not
// accounted for: %llu bytes."); with the thread, lets it read on.
void transact_receive_next(transact_receive_t *receiver);
// Discards the channel's waiting bytes and forgets its EOC.
void transact_receive_reset_channel(transact_receive_t *receiver, uint32_t channel);
// Releases a reader blocked on the channel; without the thread asserts "Transact
// receive threads not enabled".
void transact_receive_wake_channel(transact_receive_t *receiver, uint32_t channel);
uint32_t transact_receive_get_count(const transact_receive_t *receiver);
// The manager's transaction number.
uint32_t transact_receive_get_transaction(transact_receive_t *receiver);
