/*
 * Turns blocks of data into framed, numbered parcels and writes them to a connection. A send
 * compresses the data if its channel asks for it, frames it with a random prefix, a header,
 * padding and two CRCs, then either writes the pieces from where they lie or copies, optionally
 * enciphers and writes one buffer. The running CRC, the cipher, the parcel count and three growing
 * buffers live in the sender and are reused by each send, so two sends on one sender must not
 * overlap. Channel settings and the cipher take effect from the next parcel.
 */
#include "net/transact_send.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_random.h"
#include "compress/compress.h"
#include "crypto/encrypt.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "text/misc.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "transact_send";

namespace {

// Shifts make the byte order independent of the host and need no alignment of the target: 0x1234
// is stored as 0x12, 0x34.
void put_be16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put_be32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Grows `rope` to at least `length` bytes; never shrinks it, so a buffer that has
// seen the largest parcel allocates nothing more.
uint8_t *room(rope_t *rope, uwide length) {
    // The rope may stay longer than this request after an earlier, larger parcel, so callers keep
    // their own byte count and must not take the rope's length for it.
    if (rope_get_length(rope) < length)
        rope_set_length(rope, length);
    return rope_get_data(rope);
}

// Returns a new error that the caller owns. The connection's error is flattened to text and can be
// destroyed once that text is in the new entry; passing it through "%s" keeps percent signs in it
// from being read as a format.
errstack_t *write_failure(transact_send_t *sender) {
    errstack_t *cause = cs_get_write_error(sender->connection);
    errstack_t *error = nullptr;
    if (cause != nullptr) {
        error = es_create(TL_ERROR_NETWORK, "%s", es_text(cause, ES_STYLE_LINES));
        es_destroy(cause);
        es_push(error, "Error writing parcel to client server.");
    } else {
        error = es_create(TL_ERROR_NETWORK, "Error writing parcel to client server.");
    }
    return error;
}

// Guards the index into the per-channel arrays, which have 32 entries, so 31 is the highest
// channel accepted.
void check_channel(uint32_t channel) {
    TL_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
}

}  // namespace

// The prefix fills the fixed 20-byte header up to a whole number of blocks: 4 bytes for a block of
// 8, 12 for a block of 16.
uint32_t transact_prefix_length(uint32_t block) {
    return static_cast<uint32_t>(calcpad(TRANSACT_HEADER_SIZE, block));
}

// Must agree with the total worked out in transact_send_parcel. For 10 data bytes and a block of 8
// it is 4 + 20 + 10 + 2 + 4 = 40.
uint64_t transact_parcel_length(uint64_t data_length, uint32_t block) {
    return transact_prefix_length(block) + TRANSACT_HEADER_SIZE + data_length +
           calcpad(data_length + TRANSACT_TRAILER_SIZE, block) + TRANSACT_TRAILER_SIZE;
}

void transact_send_check(const transact_send_t *sender) {
    TL_ASSERT(sender != nullptr, "NULL transact send object.");
    // Keeps the magic words from being read through a NULL pointer should the assertion return.
    if (sender == nullptr)
        return;
    TL_ASSERT(sender->magic1 == TRANSACT_SEND_MAGIC1, "Invalid transact send magic number 1.");
    TL_ASSERT(sender->magic2 == TRANSACT_SEND_MAGIC2, "Invalid transact send magic number 2.");
}

// The record comes from plain allocation and no constructor runs, so a field added to the struct
// has to be set here too. The second magic word goes in last, when all the rest is in place.
transact_send_t *transact_send_create(cs_t *connection) {
    auto *sender = static_cast<transact_send_t *>(mem_alloc(sizeof(transact_send_t)));
    sender->magic1 = TRANSACT_SEND_MAGIC1;
    sender->connection = connection;
    sender->sent = 0;
    for (uint32_t channel = 0; channel < TRANSACT_CHANNELS; ++channel) {
        sender->compression[channel] = 0;
        sender->checksummed[channel] = true;
    }
    sender->crc = sg_create(SG_CRC32);
    sender->cipher = nullptr;
    sender->random = tl_random_create(ms_random_seed());
    sender->parcel = rope_create(nullptr);
    sender->compressed = rope_create(nullptr);
    sender->ciphered = rope_create(nullptr);
    sender->magic2 = TRANSACT_SEND_MAGIC2;
    return sender;
}

void transact_send_destroy(transact_send_t *sender) {
    transact_send_check(sender);
    // The first word is stamped dead before the parts are released, so a check made on the sender
    // from here on no longer passes.
    sender->magic1 = TRANSACT_SEND_DEAD1;
    sg_destroy(sender->crc);
    if (sender->cipher != nullptr)
        encrypt_destroy(sender->cipher);
    tl_random_destroy(sender->random);
    rope_destroy(sender->parcel);
    rope_destroy(sender->compressed);
    rope_destroy(sender->ciphered);
    sender->magic2 = TRANSACT_SEND_DEAD2;
    mem_free(sender);
}

// Works in a fixed order: compress, size, header, header CRC, data, padding, trailer CRC, cipher,
// write. The sizes depend on the compressed length, and the CRCs are taken over the plain bytes,
// so neither compression nor the cipher can be moved.
errstack_t *transact_send_parcel(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                                 const void *data, uint32_t length) {
    transact_send_check(sender);
    check_channel(channel);
    sg_reset(sender->crc);
    if (flags & TRANSACT_FLAG_EOT) {
        TL_ASSERT(!(flags & TRANSACT_FLAG_EOC), "transact_send.send_parcel: EOT+EOC.");
        TL_ASSERT(length == 0, "transact.send_parcel: EOT and (blk_len>0).");
    }
    TL_ASSERT(data != nullptr || length == 0, "Buffer is NULL.");

    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Held in 64 bits so that adding the prefix, header, padding and trailer cannot wrap for a
    // length near the 32-bit limit.
    uint64_t data_length = length;
    // The end-of-transaction mark carries no data and goes out uncompressed even if its channel
    // has compression on.
    if (!(flags & TRANSACT_FLAG_EOT) && sender->compression[channel] != 0) {
        // An empty parcel still compresses to a header alone; the compressor wants a buffer.
        static const uint8_t nothing = 0;
        uwide capacity = static_cast<uwide>(length) + TRANSACT_COMPRESS_ROOM;
        uint8_t *target = room(sender->compressed, capacity);
        uwide produced = 0;
        errstack_t *error = compress_buffer_compress(sender->compression[channel], TRANSACT_COMPRESS_HEADER_VERSION,
                                                     bytes != nullptr ? bytes : &nothing, length, target, capacity,
                                                     &produced);
        TL_ASSERT(error == nullptr, "transact_send -> compress_compress_this(): Should never fail.");
        // This return comes before the count is raised, so a parcel that fails here uses up no
        // number.
        if (error != nullptr)
            return error;
        bytes = target;
        data_length = produced;
        flags |= TRANSACT_FLAG_COMPRESSED;
    }
    bool checksummed = sender->checksummed[channel];
    if (!checksummed)
        flags |= TRANSACT_FLAG_NO_CHECKSUM;

    uint32_t block = sender->cipher != nullptr ? static_cast<uint32_t>(encrypt_block_length(sender->cipher))
                                               : TRANSACT_PLAIN_BLOCK;
    uint32_t prefix = transact_prefix_length(block);
    // Prefix and header already fill whole blocks, so the padding rounds up data plus trailer.
    // With 5 data bytes and a block of 8: 4 + 5 + 20 + 4 = 33, the padding is 7 and the total 40.
    uint64_t pad = calcpad(prefix + data_length + TRANSACT_HEADER_SIZE + TRANSACT_TRAILER_SIZE, block);
    uint64_t total = prefix + TRANSACT_HEADER_SIZE + data_length + pad + TRANSACT_TRAILER_SIZE;
    TL_ASSERT(total % block == 0, "transact_send.send_parcel: Length.");

    // Without a cipher a large body leaves from where it lies, between a header and a
    // trailer made in the parcel buffer: the same bytes without copying the body.
    const bool gather = sender->cipher == nullptr && data_length >= TRANSACT_GATHER_MIN;
    // A gathered parcel needs room only for what surrounds the data. For 4096 bytes and a block of
    // 8, the padding is 4 and the buffer holds 4 + 20 + 4 + 4 = 32 bytes of a 4128-byte parcel.
    uint8_t *parcel = room(sender->parcel, gather ? prefix + TRANSACT_HEADER_SIZE + pad + TRANSACT_TRAILER_SIZE : total);
    // Raised before the write, so the first parcel is number 1 and one whose write fails still
    // keeps its number.
    uint32_t number = ++sender->sent;
    tl_random_fill(sender->random, parcel, prefix);
    uint8_t *header = parcel + prefix;
    put_be32(header + TRANSACT_OFFSET_PARCEL, number);
    put_be32(header + TRANSACT_OFFSET_TRANSACTION, transaction);
    put_be16(header + TRANSACT_OFFSET_CHANNEL, static_cast<uint16_t>(channel));
    put_be16(header + TRANSACT_OFFSET_FLAGS, flags);
    put_be32(header + TRANSACT_OFFSET_LENGTH, static_cast<uint32_t>(data_length));
    // Covers the prefix and the first 16 header bytes, so all of these must be in place by now.
    // The same running CRC then carries on into the trailer, first taking in the header CRC
    // itself.
    sg_add_bytes(sender->crc, parcel, prefix + TRANSACT_OFFSET_HEADER_CRC);
    put_be32(header + TRANSACT_OFFSET_HEADER_CRC, sg_retrieve_u32(sender->crc));
    sg_add_bytes(sender->crc, header + TRANSACT_OFFSET_HEADER_CRC, 4);

    uint8_t *body = header + TRANSACT_HEADER_SIZE;
    // With no data the source pointer may be NULL, so the copy is skipped.
    if (data_length > 0 && !gather)
        std::memcpy(body, bytes, data_length);
    if (data_length > 0 && checksummed)
        sg_add_bytes(sender->crc, bytes, data_length);
    // In a gathered parcel the padding and trailer follow the header directly in the buffer, since
    // the data is not there; otherwise they come after the copied data.
    uint8_t *tail = gather ? body : body + data_length;
    TL_ASSERT(pad < block, "transact_send.send_parcel: Padding.");
    tl_random_fill(sender->random, tail, pad);
    if (checksummed)
        sg_add_bytes(sender->crc, tail, pad);
    // Without checksumming, nothing was added since the header CRC, so the trailer then covers
    // just prefix, header and header CRC.
    put_be32(tail + pad, sg_retrieve_u32(sender->crc));

    if (gather) {
        // The order of the pieces is the order on the wire. The middle one points at the caller's
        // data or at the compression buffer.
        const plat_socket_piece_t pieces[] = {{parcel, prefix + TRANSACT_HEADER_SIZE},
                                              {bytes, static_cast<size_t>(data_length)},
                                              {tail, static_cast<size_t>(pad + TRANSACT_TRAILER_SIZE)}};
        if (!cs_write_pieces(sender->connection, pieces, 3))
            return write_failure(sender);
        (void)cs_flush(sender->connection);
        return nullptr;
    }

    const uint8_t *wire = parcel;
    if (sender->cipher != nullptr) {
        // The total is a multiple of the block length, so the output must be exactly as long as
        // the input; any other size is reported as an error and nothing is written.
        uint8_t *output = room(sender->ciphered, total);
        uwide produced = 0;
        bool ok = encrypt_process(sender->cipher, parcel, total, output, rope_get_length(sender->ciphered), &produced);
        TL_ASSERT(ok && produced == total, "transact_send.send_parcel: Encrypted data wrong size.");
        if (!ok || produced != total)
            return es_create(TL_ERROR_NETWORK, "Error writing parcel to client server.");
        wire = output;
    }

    if (!cs_write(sender->connection, wire, static_cast<int64_t>(total)))
        return write_failure(sender);
    (void)cs_flush(sender->connection);
    return nullptr;
}

uint32_t transact_send_get_count(const transact_send_t *sender) {
    transact_send_check(sender);
    return sender->sent;
}

void transact_send_set_compression(transact_send_t *sender, uint32_t channel, uint32_t id) {
    transact_send_check(sender);
    check_channel(channel);
    TL_ASSERT(id != 0, "Compress type \"none\" not supported.");
    TL_ASSERT(sender->compression[channel] == 0, "Enabling compression when already enabled.");
    // Repeats both assertions as a condition, so that an id already set is kept even if an
    // assertion returns.
    if (id != 0 && sender->compression[channel] == 0)
        sender->compression[channel] = id;
}

void transact_send_reset_compression(transact_send_t *sender) {
    transact_send_check(sender);
    for (uint32_t &id : sender->compression)
        id = 0;
}

void transact_send_set_no_checksum(transact_send_t *sender, uint32_t channel) {
    transact_send_check(sender);
    check_channel(channel);
    sender->checksummed[channel] = false;
}

void transact_send_reset_checksum(transact_send_t *sender) {
    transact_send_check(sender);
    for (bool &checksummed : sender->checksummed)
        checksummed = true;
}

// Later parcels take their block length from the cipher, so prefix and padding change with it
// while the parcel count runs on. Nothing turns the cipher off again before the sender is
// destroyed.
void transact_send_encrypt(transact_send_t *sender, uint32_t cipher_id, const void *key, uwide key_length) {
    transact_send_check(sender);
    TL_ASSERT(sender->cipher == nullptr, "transact_send_encrypt: Encryption already on.");
    if (sender->cipher != nullptr)
        return;
    sender->cipher = encrypt_create(cipher_id, CRYPT_ACTION_ENCRYPT, key, key_length);
}
