// The chunklet reply (channel 5, source to target): one requested chunklet with its
// data. Code 204 from layout 3 on, 202 before. Body: BE16 flags, packed error,
// chunklet check record, then, only when no error is carried, the stored bytes of
// the chunklet (compressed length when compressed, else length). Declared length
// record (counted for the layout) + the packed error counted as n + 2 + data bytes.
//
// The record lives in caller storage (init / clear) or on the heap (create /
// destroy); it owns its carried error; its chunklet points into the receive buffer
// its reader was given. Error stacks returned are the caller's. Broken records are
// assertions of module "sq_qnp4_chunklet_reply".
#pragma once

#include <cstdint>

#include "chunking/sq_parsed_chunklet.h"

struct errstack_t;
struct log_t;
struct sq_statistics_t;
struct transact_t;

constexpr uint32_t SQ_QNP4_CHUNKLET_REPLY_MAGIC1 = 0x9139A600;
constexpr uint32_t SQ_QNP4_CHUNKLET_REPLY_MAGIC2 = 0x4D695882;

// "QNP 4 chunklet reply" in the object-type registry.
struct sq_qnp4_chunklet_reply_t {
    uint32_t magic1;
    uint16_t flags;
    errstack_t *error;             // owned
    sq_parsed_chunklet chunklet;   // data points into the reader's buffer
    uint32_t magic2;
};

void sq_qnp4_chunklet_reply_init(sq_qnp4_chunklet_reply_t *reply);
void sq_qnp4_chunklet_reply_clear(sq_qnp4_chunklet_reply_t *reply);
sq_qnp4_chunklet_reply_t *sq_qnp4_chunklet_reply_create();
void sq_qnp4_chunklet_reply_destroy(sq_qnp4_chunklet_reply_t *reply);
// Asserts "NULL object.", "Magic 1.", "Magic 2.".
void sq_qnp4_chunklet_reply_check(const sq_qnp4_chunklet_reply_t *reply);

// Reply flags from a request's flags: bit 1 from the request's bit 0, bit 0 from its
// bit 1.
uint16_t sq_qnp4_chunklet_reply_flags(uint16_t request_flags);
// Writes one reply (queued; the caller flushes): `error` (the caller's) or the
// chunklet's data. A chunklet without data whose stored length is not 0 asserts
// "Chunklet data is missing.". With `statistics`, adds the data bytes to
// SQ_STAT_REPLICATE_CHUNKLETS_DATA_SENT_SIZE and 1 to ..._WITH_DATA_SENT. Logs
// "Chunklet reply write" at Debug_2.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_reply_write(transact_t *transaction, uint32_t channel, uint32_t layout,
                                                       uint16_t flags, const errstack_t *error,
                                                       const sq_parsed_chunklet *chunklet,
                                                       sq_statistics_t *statistics, log_t *log);
// Reads a whole reply (code 202 or 204) into `reply` (initialised; replaced), the
// data into `buffer` of `size` bytes. Data larger than `size` is 10031 "Replication
// settings mismatch" and data the body cannot hold 10031, both before any byte of it
// is read; a short read is 10031 "Timeout waiting for chunklet data.". With
// `statistics`, counts the data received. Logs "Chunklet reply read" at Debug_2.
[[nodiscard]] errstack_t *sq_qnp4_chunklet_reply_read(transact_t *transaction, uint32_t channel, void *buffer,
                                                      uint64_t size, sq_statistics_t *statistics, log_t *log,
                                                      sq_qnp4_chunklet_reply_t *reply);
