// Parcels and their sender.
//
// Everything the transaction package sends travels in parcels: a piece of one
// channel's bytes, an end-of-channel mark (EOC) or the end-of-transaction mark (EOT)
// of one transaction. Layout (integers big-endian; B = the cipher's block length, or
// 8 without a cipher; P = calcpad(20, B); K = data length; pad = calcpad(K + 4, B)):
//
//   0           P   random prefix (not checked)
//   P           4   parcel number      (sender's count of parcels sent, from 1)
//   P + 4       4   transaction number
//   P + 8       2   channel (0..31)
//   P + 10      2   flags (TRANSACT_FLAG_*)
//   P + 12      4   data length K (as sent, after compression)
//   P + 16      4   header CRC  = CRC-32 of the P + 16 bytes before it
//   P + 20      K   data
//   P + 20 + K  pad random padding (not checked)
//   end - 4     4   trailer CRC = CRC-32 of prefix, header, header CRC and, unless
//                   flag 8 is set, data and padding
//
// CRC-32 is zlib's. With a cipher the whole parcel is enciphered as one stream
// (AES-CBC, zero IV, no padding, chaining across parcels); P + 20 and the rest are
// each a multiple of B so the receiver can decipher the header part first.
//
// A sender belongs to its transaction object and is used by one thread; no lock.
// Misuse is an assertion of module "transact_send".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct cs_t;
struct encrypt_context;
struct errstack_t;
struct rope_t;
struct sg_instance;
struct tl_random_t;

constexpr uint32_t TRANSACT_SEND_MAGIC1 = 0xD401D24F;
constexpr uint32_t TRANSACT_SEND_MAGIC2 = 0xE3E19A23;
constexpr uint32_t TRANSACT_SEND_DEAD1 = 0x2BFE2DB0;
constexpr uint32_t TRANSACT_SEND_DEAD2 = 0x1C1E65DC;

// Parcel flags.
enum : uint16_t {
    TRANSACT_FLAG_COMPRESSED = 0x0001,  // data starts with a compress header
    TRANSACT_FLAG_EOC = 0x0002,         // sender's last parcel on the channel
    TRANSACT_FLAG_EOT = 0x0004,         // end of transaction: channel 0, no data, never 1 or 2
    TRANSACT_FLAG_NO_CHECKSUM = 0x0008, // trailer CRC covers no data or padding
};

constexpr uint32_t TRANSACT_CHANNELS = 32;
// Block length without a cipher.
constexpr uint32_t TRANSACT_PLAIN_BLOCK = 8;
// Bytes of the header after the prefix: numbers, channel, flags, length, header CRC.
constexpr uint32_t TRANSACT_HEADER_SIZE = 20;
// Offsets of the header fields from the end of the prefix.
constexpr uint32_t TRANSACT_OFFSET_PARCEL = 0;
constexpr uint32_t TRANSACT_OFFSET_TRANSACTION = 4;
constexpr uint32_t TRANSACT_OFFSET_CHANNEL = 8;
constexpr uint32_t TRANSACT_OFFSET_FLAGS = 10;
constexpr uint32_t TRANSACT_OFFSET_LENGTH = 12;
constexpr uint32_t TRANSACT_OFFSET_HEADER_CRC = 16;
constexpr uint32_t TRANSACT_TRAILER_SIZE = 4;
// Most data bytes (before compression) a sender puts into one parcel.
constexpr uint32_t TRANSACT_MAX_PARCEL_DATA = 262144;
// Largest data length a receiver accepts.
constexpr uint32_t TRANSACT_MAX_RECEIVE_LENGTH = 16777216;
// Room a compressed parcel needs beyond its data (the compress header).
constexpr uint32_t TRANSACT_COMPRESS_ROOM = 32;
// Compress header version of compressed parcels.
constexpr uint32_t TRANSACT_COMPRESS_HEADER_VERSION = 2;
// Data length from which a parcel without a cipher leaves in one gathered send of
// header, data and trailer rather than copied whole into the parcel buffer first.
constexpr uint32_t TRANSACT_GATHER_MIN = 4096;

// Prefix length P for block length B: calcpad(20, B).
uint32_t transact_prefix_length(uint32_t block);
// Total parcel length for K data bytes and block length B: P + 24 + K + calcpad(K + 4, B).
uint64_t transact_parcel_length(uint64_t data_length, uint32_t block);

struct transact_send_t {
    uint32_t magic1;
    cs_t *connection;                           // not owned
    uint32_t sent;                              // parcels sent
    uint32_t compression[TRANSACT_CHANNELS];    // compression id per channel, 0 = none
    bool checksummed[TRANSACT_CHANNELS];
    sg_instance *crc;                           // signature type 1, owned
    encrypt_context *cipher;                    // NULL until encryption is on; owned
    tl_random_t *random;                        // owned; seeded at creation
    rope_t *parcel;                             // parcel buffer
    rope_t *compressed;                         // compression buffer
    rope_t *ciphered;                           // cipher output buffer
    uint32_t magic2;
};

// A new sender on `connection` (not owned): nothing sent, every channel uncompressed
// and checksummed, no cipher. Never fails; the caller destroys it.
transact_send_t *transact_send_create(cs_t *connection);
// Frees the CRC, cipher, generator and buffers; the connection stays open.
void transact_send_destroy(transact_send_t *sender);
void transact_send_check(const transact_send_t *sender);

// Builds and writes one parcel of `length` bytes of `data` on `channel` (below 32)
// with `transaction` and `flags` (0, TRANSACT_FLAG_EOC or TRANSACT_FLAG_EOT from
// callers; compression and no-checksum flags are added here). NULL, or 50004 with the
// connection's write error text and "Error writing parcel to client server." (the
// parcel number is used up either way). EOT with EOC or data is an assertion.
[[nodiscard]] errstack_t *transact_send_parcel(transact_send_t *sender, uint32_t channel, uint32_t transaction,
                                               uint16_t flags, const void *data, uint32_t length);
// Parcels sent so far (the last parcel number used).
uint32_t transact_send_get_count(const transact_send_t *sender);

// Compress the channel's parcels with `id` (compress.h). Id 0 asserts "Compress type
// \"none\" not supported."; a channel already compressing asserts "Enabling
// compression when already enabled.".
void transact_send_set_compression(transact_send_t *sender, uint32_t channel, uint32_t id);
// Every channel uncompressed (at finish).
void transact_send_reset_compression(transact_send_t *sender);
// The channel's parcels get flag 8 (trailer CRC without data and padding).
void transact_send_set_no_checksum(transact_send_t *sender, uint32_t channel);
// Every channel checksummed again (at finish).
void transact_send_reset_checksum(transact_send_t *sender);
// Enciphers every later parcel with `cipher_id` and `key` (encrypt.h); a second call
// asserts "transact_send_encrypt: Encryption already on.".
void transact_send_encrypt(transact_send_t *sender, uint32_t cipher_id, const void *key, uwide key_length);
