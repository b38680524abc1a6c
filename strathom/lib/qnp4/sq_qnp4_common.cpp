/*
 * Frames and parses QNP4 messages: an 8-byte header of code and length, then big-endian integers,
 * tags, error records and chunklet records. Writers append to a byte vector with the put functions
 * and hand it to the channel in one send; since the header states the length ahead of the body,
 * size functions work out record sizes beforehand. Readers use a body cursor whose `left` starts
 * at the declared length and falls as counted fields are read, so such a field cannot run past its
 * message, and finishing the body drops what remains. The last functions merge a received chunklet
 * into an expected one and sum up menu replies.
 */
#include "qnp4/sq_qnp4_common.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "net/transact.h"

static constexpr const char *AS_MODULE = "sq_qnp4_common";

namespace {

// Serves two cases: a field that would exceed the declared body, and a channel that ends before
// the bytes asked for have come.
constexpr const char *INCORRECT_BYTES = "Incorrect bytes read QNP4 message.";
// Flags 1, hash width 2, length 4, unfiltered or input length 4, filter or pattern word 8: 19
// bytes. The compressed length adds 4 more when the flag is set.
constexpr uint32_t CHECK_FIXED = 19;      // check record bytes after the length word, hash excluded
// Hash width 2, length 4, filter word 8.
constexpr uint32_t REFERENCE_FIXED = 14;  // the same for a reference record

// The text goes through "%s" so that a percent sign in it is never taken as a format.
errstack_t *protocol(const char *text) { return es_create(SQ_ERROR_PROTOCOL, "%s", text); }

// The value of the record's leading length word, which does not count its own two bytes. A 16-byte
// hash gives 16 + 19 = 35, or 39 when compressed.
uint32_t check_length_word(const sq_parsed_chunklet *chunklet) {
    const uint32_t width = static_cast<uint32_t>(sq_parsed_chunklet_get_hash_width(chunklet));
    return width + CHECK_FIXED + ((chunklet->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? 4 : 0);
}

// For a 16-byte hash 16 + 14 = 30. Compression plays no part, as a reference record carries
// neither flags nor a compressed length.
uint32_t reference_length_word(const sq_parsed_chunklet *chunklet) {
    return static_cast<uint32_t>(sq_parsed_chunklet_get_hash_width(chunklet)) + REFERENCE_FIXED;
}

// Reads `n` (1..8) big-endian bytes.
errstack_t *body_value(sq_qnp4_body_t *body, uint32_t n, uint64_t *value) {
    *value = 0;
    // Checked before reading, so a field too long for this message never eats into the next one on
    // the channel.
    if (body->left < n)
        return protocol(INCORRECT_BYTES);
    uint8_t bytes[8];
    bool complete = false;
    uint64_t count = 0;
    if (errstack_t *error = transact_read(body->transaction, body->channel, bytes, n, &complete, &count))
        return error;
    // The channel can end without an error from transact_read; only `complete` tells that fewer
    // than `n` bytes arrived.
    if (!complete)
        return protocol(INCORRECT_BYTES);
    // Taken off only after a complete read, so a failed read leaves `left` as it was.
    body->left -= n;
    // The first byte read ends up highest: bytes 01 02 give 0x01, then 0x0102. On the failing
    // paths above the value stays 0.
    for (uint32_t i = 0; i < n; ++i)
        *value = *value << 8 | bytes[i];
    return nullptr;
}

// The record length word and hash of both records: `fixed` bytes follow the hash
// (`extra` more for a compressed check record).
errstack_t *record_hash(sq_qnp4_body_t *body, uint16_t record_length, uint16_t width, uint32_t fixed,
                        uint8_t *hash) {
    // Must come before the read below: callers pass a hash buffer of SQ_QNP4_WIDTH_MAX bytes.
    if (width > SQ_QNP4_WIDTH_MAX)
        return es_create(SQ_ERROR_PROTOCOL, "Chunklet hash width %u is larger than the maximum %u.", width,
                         SQ_QNP4_WIDTH_MAX);
    // `fixed` covers every counted byte besides the hash, also those in front of it. Callers
    // subtract width and fixed from the record length afterwards to find trailing bytes, and this
    // test keeps that unsigned subtraction from wrapping.
    if (record_length < width + fixed)
        return es_create(SQ_ERROR_PROTOCOL, "Chunklet record length %u is too small for its fields.", record_length);
    return sq_qnp4_body_bytes(body, hash, width, "Timeout waiting for chunklet hash.");
}

}  // namespace

// ---- Frame and skipping ---------------------------------------------------------------

errstack_t *sq_qnp4_header_write(transact_t *transaction, uint32_t channel, uint32_t code, uint32_t length) {
    // Code and length are packed first so that they leave in one write.
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, code, length);
    return sq_qnp4_send(transaction, channel, out);
}

errstack_t *sq_qnp4_header_read(transact_t *transaction, uint32_t channel, uint32_t *code, uint32_t *length) {
    *code = 0;
    *length = 0;
    if (errstack_t *error = transact_read_be32(transaction, channel, code))
        return error;
    return transact_read_be32(transaction, channel, length);
}

// The count is signed so that a length cast from an unsigned value above the int64 range shows up
// as negative and is refused. Zero returns without touching the channel. The NULL buffer marks
// bytes nobody wants, and a channel that ends early is a protocol error.
errstack_t *sq_qnp4_skip(transact_t *transaction, uint32_t channel, int64_t count) {
    if (count < 0)
        return protocol(INCORRECT_BYTES);
    if (count == 0)
        return nullptr;
    bool complete = false;
    uint64_t taken = 0;
    if (errstack_t *error =
            transact_read(transaction, channel, nullptr, static_cast<uint64_t>(count), &complete, &taken))
        return error;
    return complete ? nullptr : protocol(INCORRECT_BYTES);
}

// Builds a two-level stack: the received code is the first entry and the general text is pushed on
// top of it.
errstack_t *sq_qnp4_unexpected_command(uint32_t code) {
    errstack_t *error = es_create(SQ_ERROR_PROTOCOL, "Received QNP4 message code %u.", code);
    es_push(error, "Unexpected command received.");
    return error;
}

// ---- Body cursor ------------------------------------------------------------------------

void sq_qnp4_body_init(sq_qnp4_body_t *body, transact_t *transaction, uint32_t channel, uint64_t declared) {
    body->transaction = transaction;
    body->channel = channel;
    body->left = declared;
}

// Accepts a message with either of two codes; a caller expecting just one can pass it twice.
// `received` may be NULL, and is set even when the code is refused, so the caller can still tell
// what came.
errstack_t *sq_qnp4_body_open(sq_qnp4_body_t *body, transact_t *transaction, uint32_t channel, uint32_t code,
                              uint32_t other, uint32_t *received) {
    uint32_t read_code = 0;
    uint32_t length = 0;
    // `left` stays 0 until the code is accepted. After a failure the cursor therefore permits no
    // counted reads, and finishing it skips nothing.
    sq_qnp4_body_init(body, transaction, channel, 0);
    if (errstack_t *error = sq_qnp4_header_read(transaction, channel, &read_code, &length))
        return error;
    if (received != nullptr)
        *received = read_code;
    if (read_code != code && read_code != other)
        return sq_qnp4_unexpected_command(read_code);
    body->left = length;
    return nullptr;
}

// The narrow readers share body_value and narrow its result. The output is written on failure too,
// and is then 0, so callers must look at the error and not at the value.
errstack_t *sq_qnp4_body_u8(sq_qnp4_body_t *body, uint8_t *value) {
    uint64_t wide = 0;
    errstack_t *error = body_value(body, 1, &wide);
    *value = static_cast<uint8_t>(wide);
    return error;
}

errstack_t *sq_qnp4_body_be16(sq_qnp4_body_t *body, uint16_t *value) {
    uint64_t wide = 0;
    errstack_t *error = body_value(body, 2, &wide);
    *value = static_cast<uint16_t>(wide);
    return error;
}

errstack_t *sq_qnp4_body_be32(sq_qnp4_body_t *body, uint32_t *value) {
    uint64_t wide = 0;
    errstack_t *error = body_value(body, 4, &wide);
    *value = static_cast<uint32_t>(wide);
    return error;
}

errstack_t *sq_qnp4_body_be64(sq_qnp4_body_t *body, uint64_t *value) { return body_value(body, 8, value); }

// Reads exactly `n` bytes or fails. `short_text` is the error text for a channel that ends early,
// while a request beyond the declared body gets the common text. Callers in this code pass a NULL
// buffer to drop bytes; a length of 0 reads nothing.
errstack_t *sq_qnp4_body_bytes(sq_qnp4_body_t *body, void *buffer, uint64_t n, const char *short_text) {
    if (n == 0)
        return nullptr;
    if (body->left < n)
        return protocol(INCORRECT_BYTES);
    bool complete = false;
    uint64_t count = 0;
    if (errstack_t *error = transact_read(body->transaction, body->channel, buffer, n, &complete, &count))
        return error;
    if (!complete)
        return protocol(short_text);
    body->left -= n;
    return nullptr;
}

// Takes `n` bytes off the count without reading them. They are still on the channel, so the caller
// has to consume them by other means; sq_qnp4_body_finish will no longer skip them.
errstack_t *sq_qnp4_body_reserve(sq_qnp4_body_t *body, uint64_t n) {
    if (body->left < n)
        return protocol(INCORRECT_BYTES);
    body->left -= n;
    return nullptr;
}

// Tests whether `count` items of at least `item_size` bytes can still be in the body, without
// changing the cursor. Dividing avoids the overflow that count * item_size could have: with 100
// bytes left and items of 37, 100 / 37 = 2, so a count of 3 is refused. An item size of 0 passes
// any count.
errstack_t *sq_qnp4_body_hold(const sq_qnp4_body_t *body, uint64_t count, uint64_t item_size) {
    if (item_size != 0 && count > body->left / item_size)
        return es_create(SQ_ERROR_PROTOCOL, "A count of %" PRIu64 " does not fit the %" PRIu64 " bytes left.", count,
                         body->left);
    return nullptr;
}

// Limits how much room is set aside up front on the word of a received count: 50 gives 50, a
// million gives 1024. It is only a hint, so containers must still be able to grow beyond it.
size_t sq_qnp4_reserve_hint(uint64_t count) { return static_cast<size_t>(count < 1024 ? count : 1024); }

// Skips the unread rest so that the next header read starts at a message boundary. `left` is
// cleared first, so calling it again does nothing, even after a failed skip.
errstack_t *sq_qnp4_body_finish(sq_qnp4_body_t *body) {
    const uint64_t left = body->left;
    body->left = 0;
    return sq_qnp4_skip(body->transaction, body->channel, static_cast<int64_t>(left));
}

errstack_t *sq_qnp4_body_tag(sq_qnp4_body_t *body, sq_blob_tag_t *tag) {
    uint8_t length = 0;
    if (errstack_t *error = sq_qnp4_body_u8(body, &length))
        return error;
    // Bounds the length by the local buffer before anything is read into it.
    if (length > SQ_QNP4_WIDTH_MAX)
        return es_create(SQ_ERROR_PROTOCOL, "BLOB tag length %u is larger than the maximum %u.", length,
                         SQ_QNP4_WIDTH_MAX);
    uint8_t bytes[SQ_QNP4_WIDTH_MAX];
    if (errstack_t *error = sq_qnp4_body_bytes(body, bytes, length, "Timeout waiting BLOB tag."))
        return error;
    // Reached only after all bytes have arrived, so a failed read leaves the caller's tag
    // unchanged. A length of 0 sets an empty tag.
    sq_blob_tag_set(tag, bytes, length);
    return nullptr;
}

// Two errors must be kept apart: the return value says that reading the record failed, while
// `*out` is the error the peer sent, owned by the caller, or NULL when its code is 0. `counted` is
// the record length without the length word, matching what sq_qnp4_error_put returns.
errstack_t *sq_qnp4_body_error(sq_qnp4_body_t *body, errstack_t **out, uint32_t *counted) {
    *out = nullptr;
    *counted = 0;
    // The length word itself is not counted in the body.
    uint32_t n = 0;
    // Read straight from the channel, since going through the cursor would take four bytes off
    // `left` that the sender did not count.
    if (errstack_t *error = transact_read_be32(body->transaction, body->channel, &n))
        return error;
    // The code alone needs 4 bytes, so anything smaller is malformed; this also keeps n - 4 below
    // from wrapping.
    if (n < 4 || n > body->left)
        return es_create(SQ_ERROR_PROTOCOL, "Malformed QNP4 error record of %u bytes.", n);
    uint32_t code = 0;
    if (errstack_t *error = sq_qnp4_body_be32(body, &code))
        return error;
    uint64_t rest = n - 4;
    std::string text;
    // A text is looked for only with a nonzero code and room for its own length word. For a 5-byte
    // text n is 13: rest is 9 after the code, 5 after the text length and 0 after the text.
    if (code != 0 && rest >= 4) {
        uint32_t length = 0;
        if (errstack_t *error = sq_qnp4_body_be32(body, &length))
            return error;
        rest -= 4;
        // Both limits are needed before the resize: the text must lie within this record, and its
        // memory use stays bounded even when the record is large.
        if (length > rest || length > SQ_QNP4_ERROR_TEXT_MAX)
            return es_create(SQ_ERROR_PROTOCOL, "Malformed QNP4 error record of %u bytes.", n);
        text.resize(length);
        if (errstack_t *error = sq_qnp4_body_bytes(body, text.data(), length, INCORRECT_BYTES))
            return error;
        rest -= length;
    }
    // Drops whatever the branch above did not use, such as the remainder of a record with code 0,
    // so that the cursor stays in step with the record length.
    if (rest != 0) {
        if (errstack_t *error = sq_qnp4_body_bytes(body, nullptr, rest, INCORRECT_BYTES))
            return error;
    }
    if (code != 0) {
        *out = text.empty() ? es_create(static_cast<int32_t>(code), "Malformed error record of %u bytes.", n)
                            : es_parse(ES_STYLE_WIRE, text.c_str());
        // The code field of the record wins over any code that parsing the text may have produced.
        es_set_code(*out, static_cast<int32_t>(code));
    }
    *counted = n;
    return nullptr;
}

// ---- Tag field --------------------------------------------------------------------------

uint32_t sq_qnp4_tag_size(const sq_blob_tag_t *tag) {
    // One length byte plus the tag; a NULL tag takes just the length byte.
    return tag == nullptr ? 1 : static_cast<uint32_t>(sq_blob_tag_get_length(tag)) + 1;
}

// A NULL tag is written like an empty one, as a single 0 byte, so the reader cannot tell them
// apart. The length has to fit in one byte.
void sq_qnp4_tag_put(std::vector<uint8_t> *out, const sq_blob_tag_t *tag) {
    const uint64_t length = tag == nullptr ? 0 : sq_blob_tag_get_length(tag);
    out->push_back(static_cast<uint8_t>(length));
    if (length != 0)
        out->insert(out->end(), sq_blob_tag_get_data(tag), sq_blob_tag_get_data(tag) + length);
}

errstack_t *sq_qnp4_tag_write(transact_t *transaction, uint32_t channel, const sq_blob_tag_t *tag) {
    std::vector<uint8_t> out;
    sq_qnp4_tag_put(&out, tag);
    return sq_qnp4_send(transaction, channel, out);
}

// For a tag that stands outside a counted body. `buffer` must have room for SQ_QNP4_WIDTH_MAX
// bytes, and `*length` stays 0 on failure.
errstack_t *sq_qnp4_tag_read(transact_t *transaction, uint32_t channel, uint8_t *buffer, uint32_t *length) {
    *length = 0;
    sq_qnp4_body_t body;
    // No header declared a length here, so the cursor gets the largest size a tag field can have:
    // the length byte and the widest tag.
    sq_qnp4_body_init(&body, transaction, channel, 1 + SQ_QNP4_WIDTH_MAX);
    uint8_t n = 0;
    if (errstack_t *error = sq_qnp4_body_u8(&body, &n))
        return error;
    if (n > SQ_QNP4_WIDTH_MAX)
        return es_create(SQ_ERROR_PROTOCOL, "BLOB tag length %u is larger than the maximum %u.", n,
                         SQ_QNP4_WIDTH_MAX);
    if (errstack_t *error = sq_qnp4_body_bytes(&body, buffer, n, "Timeout waiting BLOB tag."))
        return error;
    *length = n;
    return nullptr;
}

// Initializes `tag` from the source's bytes; a NULL source gives an empty tag.
void sq_qnp4_tag_init_copy(sq_blob_tag_t *tag, const sq_blob_tag_t *source) {
    sq_blob_tag_init(tag, source != nullptr ? sq_blob_tag_get_data(source) : nullptr,
                     source != nullptr ? sq_blob_tag_get_length(source) : 0);
}

// Clears the caller's pointer as well, so a repeated call does nothing.
void sq_qnp4_error_drop(errstack_t **error) {
    if (*error != nullptr)
        es_destroy(*error);
    *error = nullptr;
}

// ---- Packing helpers --------------------------------------------------------------------

void sq_qnp4_put_be16(std::vector<uint8_t> *out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void sq_qnp4_put_be32(std::vector<uint8_t> *out, uint32_t value) {
    // Highest byte first: 0x01020304 is appended as 01 02 03 04. The shift is signed because the
    // loop ends when it drops below 0.
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

void sq_qnp4_put_be64(std::vector<uint8_t> *out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

// `length` counts the bytes after these eight; sq_qnp4_body_open takes it as the size of the body.
void sq_qnp4_put_header(std::vector<uint8_t> *out, uint32_t code, uint32_t length) {
    sq_qnp4_put_be32(out, code);
    sq_qnp4_put_be32(out, length);
}

// An empty vector is no error and causes no write.
errstack_t *sq_qnp4_send(transact_t *transaction, uint32_t channel, const std::vector<uint8_t> &out) {
    if (out.empty())
        return nullptr;
    return transact_write(transaction, channel, out.data(), out.size());
}

// Flushes even when `out` is empty, which pushes out earlier writes on the channel. After a failed
// write there is no flush.
errstack_t *sq_qnp4_send_flush(transact_t *transaction, uint32_t channel, const std::vector<uint8_t> &out) {
    if (errstack_t *error = sq_qnp4_send(transaction, channel, out))
        return error;
    return transact_flush_channel(transaction, channel);
}

// The size without the record's own length word: 4 for the code alone, or 4 + 4 + text length, so
// a 5-byte text gives 13. An error whose text is empty also takes 4, and the reader then makes a
// replacement text for its code.
uint32_t sq_qnp4_error_size(const errstack_t *error) {
    if (error == nullptr)
        return 4;
    const char *text = es_text(const_cast<errstack_t *>(error), ES_STYLE_WIRE);
    return text[0] == '\0' ? 4 : static_cast<uint32_t>(8 + std::strlen(text));
}

// Appends n + 4 bytes but returns n, as the leading length word is not counted. A caller adding up
// a body length has to follow the same rule, because sq_qnp4_body_error reads that word outside
// the count.
uint32_t sq_qnp4_error_put(std::vector<uint8_t> *out, const errstack_t *error) {
    const uint32_t n = sq_qnp4_error_size(error);
    sq_qnp4_put_be32(out, n);
    sq_qnp4_put_be32(out, static_cast<uint32_t>(es_get_code_or_zero(error)));
    // A size above 4 means there is a text of n - 8 bytes, at least 1. It is written without a
    // terminating zero, its length going ahead of it.
    if (n > 4) {
        const char *text = es_text(const_cast<errstack_t *>(error), ES_STYLE_WIRE);
        sq_qnp4_put_be32(out, n - 8);
        out->insert(out->end(), text, text + (n - 8));
    }
    return n;
}

// ---- Chunklet records -------------------------------------------------------------------

uint32_t sq_qnp4_check_record_size(const sq_parsed_chunklet *chunklet) { return check_length_word(chunklet) + 2; }
// Two more than is written, 39 where the record takes 37. It is a figure for counting only and
// must not be used to size or walk the bytes.
uint32_t sq_qnp4_check_record_size_old(const sq_parsed_chunklet *chunklet) { return check_length_word(chunklet) + 4; }
uint32_t sq_qnp4_reference_record_size(const sq_parsed_chunklet *chunklet) {
    return reference_length_word(chunklet) + 2;
}
uint32_t sq_qnp4_reference_record_size_old(const sq_parsed_chunklet *chunklet) {
    return reference_length_word(chunklet) + 4;
}

// What a record adds to a declared body length under the given layout. The record's bytes are the
// same in both cases; only the count differs, so sender and receiver must use the same layout
// number.
uint32_t sq_qnp4_check_record_counted(const sq_parsed_chunklet *chunklet, uint32_t layout) {
    return layout >= SQ_QNP4_LAYOUT_EXACT ? sq_qnp4_check_record_size(chunklet)
                                          : sq_qnp4_check_record_size_old(chunklet);
}

// The same choice for reference records: with a 16-byte hash 32 from the exact layout on, 34
// before it.
uint32_t sq_qnp4_reference_record_counted(const sq_parsed_chunklet *chunklet, uint32_t layout) {
    return layout >= SQ_QNP4_LAYOUT_EXACT ? sq_qnp4_reference_record_size(chunklet)
                                          : sq_qnp4_reference_record_size_old(chunklet);
}

// The number of data bytes that go with the chunklet: the compressed length counts only when the
// flag is set.
uint32_t sq_qnp4_chunklet_stored_length(const sq_parsed_chunklet *chunklet) {
    return (chunklet->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? chunklet->compressed_length : chunklet->length;
}

void sq_qnp4_check_record_put(std::vector<uint8_t> *out, const sq_parsed_chunklet *chunklet) {
    const bool meta = (chunklet->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0;
    const bool pattern = (chunklet->flags & SQ_PARSED_CHUNKLET_PATTERN) != 0;
    const bool compressed = (chunklet->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0;
    // One 4-byte slot holds the input length for meta data and the unfiltered length otherwise. A
    // nonzero unfiltered length on a meta data chunklet would be lost, as the reader sets it to 0.
    TL_ASSERT(!meta || chunklet->unfiltered_length == 0, "Unfiltered length is incorrect.");
    const uint32_t width = static_cast<uint32_t>(sq_parsed_chunklet_get_hash_width(chunklet));
    sq_qnp4_put_be16(out, static_cast<uint16_t>(check_length_word(chunklet)));
    // One byte travels, so flags above the low eight bits do not reach the peer.
    out->push_back(static_cast<uint8_t>(chunklet->flags));
    sq_qnp4_put_be16(out, static_cast<uint16_t>(width));
    const uint8_t *hash = sq_chunklet_hash_bytes(&chunklet->hash);
    out->insert(out->end(), hash, hash + width);
    sq_qnp4_put_be32(out, chunklet->length);
    sq_qnp4_put_be32(out, meta ? chunklet->input_length : chunklet->unfiltered_length);
    // This slot is shared as well: the pattern flag decides which of the two words it holds, and
    // the reader uses the same flag to put it back.
    sq_qnp4_put_be64(out, pattern ? chunklet->pattern_word : chunklet->filter_word);
    if (compressed)
        sq_qnp4_put_be32(out, chunklet->compressed_length);
}

// The short form, with just hash, length and filter word. The order must match
// sq_qnp4_reference_record_read.
void sq_qnp4_reference_record_put(std::vector<uint8_t> *out, const sq_parsed_chunklet *chunklet) {
    const uint32_t width = static_cast<uint32_t>(sq_parsed_chunklet_get_hash_width(chunklet));
    sq_qnp4_put_be16(out, static_cast<uint16_t>(reference_length_word(chunklet)));
    sq_qnp4_put_be16(out, static_cast<uint16_t>(width));
    const uint8_t *hash = sq_chunklet_hash_bytes(&chunklet->hash);
    out->insert(out->end(), hash, hash + width);
    sq_qnp4_put_be32(out, chunklet->length);
    sq_qnp4_put_be64(out, chunklet->filter_word);
}

errstack_t *sq_qnp4_check_record_write(transact_t *transaction, uint32_t channel, const sq_parsed_chunklet *chunklet) {
    std::vector<uint8_t> out;
    sq_qnp4_check_record_put(&out, chunklet);
    return sq_qnp4_send(transaction, channel, out);
}

errstack_t *sq_qnp4_reference_record_write(transact_t *transaction, uint32_t channel,
                                           const sq_parsed_chunklet *chunklet) {
    std::vector<uint8_t> out;
    sq_qnp4_reference_record_put(&out, chunklet);
    return sq_qnp4_send(transaction, channel, out);
}

// Parses one record into `chunklet`, which must already hold a meaningful `data` pointer because
// that is carried over. On failure the chunklet is untouched and `consumed` is 0. On success
// `consumed` includes the length word, so 37 for an uncompressed record with a 16-byte hash.
errstack_t *sq_qnp4_check_record_read(sq_qnp4_body_t *body, sq_parsed_chunklet *chunklet, uint64_t *consumed) {
    *consumed = 0;
    const uint64_t before = body->left;
    uint16_t record_length = 0;
    uint8_t flags = 0;
    uint16_t width = 0;
    if (errstack_t *error = sq_qnp4_body_be16(body, &record_length))
        return error;
    if (errstack_t *error = sq_qnp4_body_u8(body, &flags))
        return error;
    if (errstack_t *error = sq_qnp4_body_be16(body, &width))
        return error;
    const bool compressed = (flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0;
    // The record must fit what is left of the body: its length word counts the
    // three bytes already read.
    if (static_cast<uint64_t>(record_length) > body->left + 3)
        return protocol(INCORRECT_BYTES);
    uint8_t hash[SQ_QNP4_WIDTH_MAX];
    if (errstack_t *error = record_hash(body, record_length, width, CHECK_FIXED + (compressed ? 4 : 0), hash))
        return error;
    uint32_t length = 0;
    uint32_t second = 0;
    uint64_t word = 0;
    uint32_t compressed_length = 0;
    if (errstack_t *error = sq_qnp4_body_be32(body, &length))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(body, &second))
        return error;
    if (errstack_t *error = sq_qnp4_body_be64(body, &word))
        return error;
    if (compressed) {
        if (errstack_t *error = sq_qnp4_body_be32(body, &compressed_length))
            return error;
    }
    // A record may be longer than the known fields, and the surplus is skipped: length 40 with a
    // 16-byte hash leaves 40 - 16 - 19 = 5. It cannot go negative, as record_hash has checked the
    // minimum with the same terms.
    const uint64_t extra = record_length - width - CHECK_FIXED - (compressed ? 4 : 0);
    if (errstack_t *error = sq_qnp4_body_bytes(body, nullptr, extra, INCORRECT_BYTES))
        return error;
    const bool meta = (flags & SQ_PARSED_CHUNKLET_META_DATA) != 0;
    const bool pattern = (flags & SQ_PARSED_CHUNKLET_PATTERN) != 0;
    // Built aside and copied only once initialization succeeds. The meta data flag steers the
    // second length into input or unfiltered length; without it the input length equals the
    // length. The pattern flag steers the word, of which the low 32 bits are kept.
    sq_parsed_chunklet fresh;
    if (errstack_t *error = sq_parsed_chunklet_init(
            &fresh, chunklet->data, length, compressed_length, meta ? second : length, meta ? 0 : second, flags,
            pattern ? 0 : static_cast<uint32_t>(word), pattern ? static_cast<uint32_t>(word) : 0, hash, width))
        return error;
    *chunklet = fresh;
    *consumed = before - body->left;
    return nullptr;
}

errstack_t *sq_qnp4_reference_record_read(sq_qnp4_body_t *body, sq_parsed_chunklet *chunklet, uint64_t *consumed) {
    *consumed = 0;
    const uint64_t before = body->left;
    uint16_t record_length = 0;
    uint16_t width = 0;
    if (errstack_t *error = sq_qnp4_body_be16(body, &record_length))
        return error;
    if (errstack_t *error = sq_qnp4_body_be16(body, &width))
        return error;
    // Only the 2-byte width has been read of what the length word counts, hence 2 here and not 3
    // as in a check record.
    if (static_cast<uint64_t>(record_length) > body->left + 2)
        return protocol(INCORRECT_BYTES);
    uint8_t hash[SQ_QNP4_WIDTH_MAX];
    if (errstack_t *error = record_hash(body, record_length, width, REFERENCE_FIXED, hash))
        return error;
    uint32_t length = 0;
    uint64_t filter = 0;
    if (errstack_t *error = sq_qnp4_body_be32(body, &length))
        return error;
    if (errstack_t *error = sq_qnp4_body_be64(body, &filter))
        return error;
    // Skips surplus bytes of a longer record; record_hash has ruled out a negative difference.
    if (errstack_t *error =
            sq_qnp4_body_bytes(body, nullptr, record_length - width - REFERENCE_FIXED, INCORRECT_BYTES))
        return error;
    // The record has no flags, compressed length or pattern, so these become 0 and the input
    // length equals the length. The caller's data pointer is carried over here too.
    sq_parsed_chunklet fresh;
    if (errstack_t *error = sq_parsed_chunklet_init(&fresh, chunklet->data, length, 0, length, 0, 0,
                                                    static_cast<uint32_t>(filter), 0, hash, width))
        return error;
    *chunklet = fresh;
    *consumed = before - body->left;
    return nullptr;
}

// ---- Chunklets and menus ------------------------------------------------------------------

errstack_t *sq_qnp4_chunklet_accept(const sq_parsed_chunklet *received, sq_parsed_chunklet *expected) {
    if (!sq_chunklet_hash_equal(&received->hash, &expected->hash))
        return protocol("Incompatible hashes during replicate.");
    if (received->data == nullptr)
        return protocol("Received chunklet missing chunklet data.");
    const bool received_compressed = (received->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0;
    const bool expected_compressed = (expected->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0;
    // Lengths are compared only when both sides are compressed or both are not. When the forms
    // differ the difference is accepted, and the received form is taken over below.
    if (received_compressed == expected_compressed) {
        if (received_compressed && received->compressed_length != expected->compressed_length)
            return protocol("Incompatible chunklet compressed lengths during replication.");
        if (received->length != expected->length)
            return protocol("Incompatible chunklet lengths during replication.");
    }
    // Bits in this mask come from the received chunklet and the rest stay: expected 0x2A and
    // received 0x45 give 0x22 | 0x05 = 0x27.
    constexpr uint32_t taken = 0x1C | 0x01;
    expected->flags = (expected->flags & ~taken) | (received->flags & taken);
    expected->compressed_length = received_compressed ? received->compressed_length : 0;
    // Tests the merged flags, so it has to follow the merge.
    if ((expected->flags & SQ_PARSED_CHUNKLET_META_DATA) != 0)
        expected->input_length = received->input_length;
    // Only the pointer is taken, so the received buffer must stay valid for as long as `expected`
    // is used.
    expected->data = received->data;
    return sq_parsed_chunklet_validate(expected);
}

// Pairs chunklets and outcomes by position, so both lists must have the same length and order. It
// adds to the counters without resetting them, which lets a caller total several menus but
// requires it to set them to 0 first. `covered` grows by the stored length of each chunklet,
// matched or not.
void sq_qnp4_menu_reply_tally(const std::vector<sq_parsed_chunklet> &chunklets,
                              const std::vector<sq_qnp4_outcome_t> &outcomes, uint64_t *matched, uint64_t *covered) {
    TL_ASSERT(chunklets.size() == outcomes.size(), "Menus replies match request.");
    for (size_t i = 0; i < chunklets.size(); ++i) {
        if (outcomes[i].word == SQ_QNP4_OUTCOME_MATCHED)
            ++*matched;
        *covered += sq_qnp4_chunklet_stored_length(&chunklets[i]);
    }
}

void sq_qnp4_observe_operation_statistics(tl_observe_t *observe, const sq_operation_statistics_t *statistics) {
    TL_ASSERT(observe != nullptr, "NULL observe object.");
    // NULL statistics count as not valid; then only the "No" row is reported and no numbers
    // follow.
    const bool valid = statistics != nullptr && statistics->valid != 0;
    tl_observe_set_value(observe, "Operation stats are valid", valid ? "Yes" : "No", 0);
    if (!valid)
        return;
    const struct {
        const char *name;
        uint64_t value;
    } rows[] = {{"Input bytes", statistics->input_bytes},
                {"Unique bytes pre-compression", statistics->unique_bytes_before_compression},
                {"Unique bytes post-compression", statistics->unique_bytes_after_compression}};
    for (const auto &row : rows) {
        // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIu64, row.value);
        tl_observe_set_value(observe, row.name, text, 0);
    }
}
