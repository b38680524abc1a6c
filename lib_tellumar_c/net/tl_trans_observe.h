// Observation records on transaction channels: how a server reports an observation
// object (base/tl_observe.h) to a client.
//
// Each entry travels as one 209-byte record, copied byte for byte: 81 bytes of
// description (at most 80 characters, NUL-terminated) and 128 bytes of value text
// (zero-filled behind the text). A block is the records back to back; its length is
// a multiple of 209.
//
// A list of objects on one transaction, per object: the block's length as BE32 on
// channel 2, the block on channel 3, one marker byte (1) on channel 4. The receiver
// reads objects while a marker can be had on channel 4; the sender ends the list by
// ending channel 4 (its EOC or the EOT).
//
// Every function holds the object's lock while it reads or changes its entries, so a
// server may send an object while other threads update it. Received texts are always
// kept terminated: a description is cut to 80 and a value to 127 characters.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct rope_t;
struct tl_observe_t;
struct transact_t;

constexpr uint32_t TL_TRANS_OBSERVE_RECORD_SIZE = 209;
constexpr uint32_t TL_TRANS_OBSERVE_LENGTH_CHANNEL = 2;
constexpr uint32_t TL_TRANS_OBSERVE_BLOCK_CHANNEL = 3;
constexpr uint32_t TL_TRANS_OBSERVE_MARKER_CHANNEL = 4;

// Channels 2, 3 and 4 unbuffered (regime 65) with a reserve of 1,024 bytes.
void tl_trans_observe_set_channels(transact_t *transaction);
// A new rope in `*block` (NULL on entry, else asserts "Argument rope must be NULL.";
// the caller destroys it) with the object's records, and its length.
[[nodiscard]] errstack_t *tl_trans_observe_serialise(tl_observe_t *observe, uint32_t *length, rope_t **block);
// A new object in `*observe` (NULL on entry, else asserts "Argument observe must be
// NULL"; the caller destroys it) with one entry per record. A length that is not a
// multiple of 209: -1 "Error de-serialising observation data." (nothing made).
[[nodiscard]] errstack_t *tl_trans_observe_deserialise(uint32_t length, const void *bytes, tl_observe_t **observe);
// Fills the object from every byte waiting on the channel (never waits); nothing
// waiting leaves it unchanged. A count that is not a multiple of 209: -1 "Error
// receiving observation data." (the object keeps its entries).
[[nodiscard]] errstack_t *tl_trans_observe_receive(tl_observe_t *observe, transact_t *transaction, uint32_t channel);
// Sends the object's records on the channel straight from its entries (the channel
// is flushed first); returns the transaction's error.
[[nodiscard]] errstack_t *tl_trans_observe_send(tl_observe_t *observe, transact_t *transaction, uint32_t channel);
// Raising (tl::TransactError): appends to `list` (of tl_observe_t *) one new object per
// object received, until channel 4 ends. A block that does not deserialise ends the
// loop and is returned.
[[nodiscard]] errstack_t *tl_trans_observe_receive_list(array_t *list, transact_t *transaction);
// Raising: sends every object of `list` (of tl_observe_t *) in list order.
void tl_trans_observe_send_list(array_t *list, transact_t *transaction);
