/*
 * Converts a stream retrieve request to and from its big-endian wire record, and moves that record
 * over a transaction channel. Sending goes request, record, byte string, channel; receiving takes
 * a size word, then a body of that size, and parses the body into a record. Encoder and parser
 * must agree on field order, since nothing in the bytes names a field. A record owns its error
 * stack, so it is cleared after use. An error returned by the receiving functions means the record
 * could not be had, while the error inside a record is the request's own.
 */
#include "trans/sq_trans_request_record.h"

#include <algorithm>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_error.h"
#include "engine/sq_trans.h"
#include "net/transact.h"
#include "os/tl_shared_memory.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_trans_request_record";

namespace {

constexpr uint64_t KEY_LENGTH_LIMIT = 0x3FFFFFFE;
// Bytes of the fixed fields that precede the segment part (type and six 8-byte fields).
constexpr uint32_t HEAD = SQ_TRANS_REQUEST_RECORD_FIXED - 4;

void put32(std::string *out, uint32_t value) {
    uint8_t bytes[4];
    en_put_be(bytes, value, 4);
    out->append(reinterpret_cast<const char *>(bytes), 4);
}

void put64(std::string *out, uint64_t value) {
    uint8_t bytes[8];
    en_put_be(bytes, value, 8);
    out->append(reinterpret_cast<const char *>(bytes), 8);
}

// `is` is what the peer supplied and `needs` the bound it missed; both are widened to 64 bits to
// suit the %llu format.
errstack_t *too_small(const char *what, uint64_t is, uint64_t needs) {
    return es_create(SQ_ERROR_INVALID_ARGUMENT, "The %s parameter is too small, it is %llu, needs to be at least %llu.",
                     what, static_cast<unsigned long long>(is), static_cast<unsigned long long>(needs));
}

errstack_t *network_error() { return es_create(SQ_ERROR_NETWORK, "Network transaction error."); }

// A cursor over the record's body; every take is checked by the caller's bounds.
struct Reader {
    const uint8_t *at;
    uint32_t get32() {
        const auto value = static_cast<uint32_t>(en_get_be(at, 4));
        at += 4;
        return value;
    }
    // Taking a value also moves the cursor, so the order of the calls is the wire layout.
    uint64_t get64() {
        const uint64_t value = en_get_be(at, 8);
        at += 8;
        return value;
    }
};

// The packed error in `left` bytes at `in` (its n word first): NULL in `*out` for
// code 0. The text kept is bounded by the record, whatever the words claim.
errstack_t *parse_error(Reader in, uint64_t left, errstack_t **out) {
    *out = nullptr;
    // Room for the n word and the code word is needed before either is read; it also keeps `left -
    // 4` below from wrapping.
    if (left < 8)
        return network_error();
    // n counts the bytes after its own word. With `left` at 30, n may be 4 to 26.
    const uint32_t n = in.get32();
    if (n < 4 || n > left - 4)
        return network_error();
    const uint32_t code = in.get32();
    // Code 0 means no error, and whatever n still counts is ignored.
    if (code == 0)
        return nullptr;
    if (n < 8) {
        *out = es_create(static_cast<int32_t>(code), "Malformed error record of %u bytes.", n);
        return nullptr;
    }
    const uint32_t length = in.get32();
    // The 8 is the code and length words, already inside n. With n = 20 and a claimed length of
    // 100, at most 12 bytes are taken. Copying them to a string also gives es_parse a terminated
    // text.
    const uint64_t take = std::min<uint64_t>({length, n - 8, SQ_TRANS_ERROR_TEXT_MAX});
    const std::string text(reinterpret_cast<const char *>(in.at), take);
    *out = es_parse(ES_STYLE_WIRE, text.c_str());
    if (*out == nullptr)
        *out = es_create(static_cast<int32_t>(code), "Malformed error record of %u bytes.", n);
    // The code word of the record wins over any code the parsed text brought along.
    es_set_code(*out, static_cast<int32_t>(code));
    return nullptr;
}

}  // namespace

// The record must be initialised beforehand, because its error pointer is read. Afterwards it
// holds default values and can be filled again.
void sq_trans_request_record_clear(sq_trans_request_record_t *record) {
    if (record->error != nullptr)
        es_destroy(record->error);
    *record = sq_trans_request_record_t{};
}

void sq_trans_request_record_from_request(const sq_retrieve_stream_request_t *request,
                                          sq_trans_request_record_t *record) {
    sq_retrieve_stream_request_check(request);
    const sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(request);
    sq_stream_buffer_check(buffer);
    // Destroys an error left from an earlier use before the fields are overwritten.
    sq_trans_request_record_clear(record);
    record->buffer_type = sq_stream_buffer_get_type(buffer);
    TL_ASSERT(record->buffer_type == SQ_STREAM_BUFFER_MEMORY || record->buffer_type == SQ_STREAM_BUFFER_SHARED,
              "Invalid buffer type.");
    record->buffer_length = sq_stream_buffer_get_length(buffer);
    record->buffer_offset = sq_stream_buffer_get_offset(buffer);
    record->blob_offset = sq_retrieve_stream_request_get_stream_offset(request);
    record->length = sq_retrieve_stream_request_get_request_length(request);
    record->token = sq_retrieve_stream_request_get_token(request);
    record->data_length = sq_retrieve_stream_request_get_length(request);
    // For a memory buffer, the segment type and key keep their cleared values, and the encoder
    // leaves both out.
    if (record->buffer_type == SQ_STREAM_BUFFER_SHARED) {
        record->segment_type = sq_stream_buffer_get_shared_kind(buffer);
        record->key = rope_get_string(sq_stream_buffer_get_key(buffer));
    }
    // From here the stack counts as the record's, and clearing the record destroys it.
    record->error = sq_retrieve_stream_request_get_error(request);
}

// Appends to `out` without emptying it first. The record itself is left unchanged.
void sq_trans_request_record_encode(const sq_trans_request_record_t *record, std::string *out) {
    const bool shared = record->buffer_type == SQ_STREAM_BUFFER_SHARED;
    TL_ASSERT(shared || record->buffer_type == SQ_STREAM_BUFFER_MEMORY, "Invalid buffer type.");
    // Keeps the key length within the 32-bit words written below.
    TL_ASSERT(record->key.size() <= KEY_LENGTH_LIMIT, "Key too long.");
    const std::string text = record->error != nullptr ? es_text(record->error, ES_STYLE_WIRE) : "";
    const uint32_t n = sq_trans_error_packed_size(record->error);
    // The size word does not count its own 4 bytes. A shared segment adds its type, its key length
    // and the key, so a 3-byte key adds 11.
    put32(out, SQ_TRANS_REQUEST_RECORD_FIXED + (shared ? 8 + static_cast<uint32_t>(record->key.size()) : 0) + n);
    put32(out, record->buffer_type);
    // These six fields go out in the order the parser takes them.
    for (uint64_t field : {record->buffer_length, record->buffer_offset, record->blob_offset, record->length,
                           record->token, record->data_length})
        put64(out, field);
    if (shared) {
        put32(out, record->segment_type);
        put32(out, static_cast<uint32_t>(record->key.size()));
        out->append(record->key);
    }
    // n has to match what follows: 4 for the code alone, or 8 plus the text size when there is an
    // error.
    put32(out, n);
    put32(out, static_cast<uint32_t>(es_get_code_or_zero(record->error)));
    if (record->error != nullptr) {
        put32(out, static_cast<uint32_t>(text.size()));
        out->append(text);
    }
}

// `body` starts after the size word and must hold `size` bytes. `record` is assigned only once
// everything has parsed, so a failure leaves it as it was.
errstack_t *sq_trans_request_record_parse(const uint8_t *body, uint32_t size, sq_trans_request_record_t *record) {
    // The final assignment would overwrite an error pointer without destroying it, hence the
    // demand for an empty record.
    TL_ASSERT(record->error == nullptr, "pp_request_error must be a pointer to NULL.");
    TL_ASSERT(record->key.empty(), "p_shared_memory_key must be an empty rope.");
    if (size < SQ_TRANS_REQUEST_RECORD_MIN)
        return too_small("request size", size, SQ_TRANS_REQUEST_RECORD_MIN);
    Reader in{body};
    sq_trans_request_record_t got;
    got.buffer_type = in.get32();
    if (got.buffer_type != SQ_STREAM_BUFFER_MEMORY && got.buffer_type != SQ_STREAM_BUFFER_SHARED)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", got.buffer_type);
    got.buffer_length = in.get64();
    got.buffer_offset = in.get64();
    got.blob_offset = in.get64();
    got.length = in.get64();
    got.token = in.get64();
    got.data_length = in.get64();
    // Bytes after the fixed fields, the error record included.
    uint64_t left = size - HEAD;
    if (got.buffer_type == SQ_STREAM_BUFFER_SHARED) {
        // Bytes beyond the smallest record, which are all that the segment part may use. Measuring
        // from the minimum keeps room for the error record behind the key.
        const uint64_t segment_room = size - SQ_TRANS_REQUEST_RECORD_MIN;
        if (segment_room < 8)
            return too_small("shared memory size", segment_room, 8);
        got.segment_type = in.get32();
        if (got.segment_type < TL_SHARED_MEMORY_POSIX || got.segment_type > TL_SHARED_MEMORY_XSI)
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", got.segment_type);
        const uint32_t key_length = in.get32();
        // With 20 bytes of segment room the key may have 12; a claimed 13 is refused before any of
        // it is copied.
        if (key_length > segment_room - 8)
            return too_small("shared memory key", segment_room - 8, key_length);
        got.key.assign(reinterpret_cast<const char *>(in.at), key_length);
        in.at += key_length;
        // Cannot wrap, because the key check has bounded this sum by the segment room.
        left -= 8 + key_length;
    }
    // What the size counts beyond the error record is skipped with the body.
    if (errstack_t *error = parse_error(in, left, &got.error))
        return error;
    *record = std::move(got);
    // The error pointer now belongs to the caller's record, to be released by clearing it.
    return nullptr;
}

void sq_trans_request_record_write(transact_t *transaction, uint32_t channel,
                                   const sq_retrieve_stream_request_t *request) {
    sq_trans_request_record_t record;
    sq_trans_request_record_from_request(request, &record);
    std::string bytes;
    sq_trans_request_record_encode(&record, &bytes);
    // The encoded bytes stand on their own, so the record can go before they are written.
    sq_trans_request_record_clear(&record);
    tr_write(transaction, channel, bytes.data(), bytes.size());
}

// `record` must come without an error or key, as the parser asserts. A size outside the limits is
// refused with the body still unread in the channel.
errstack_t *sq_trans_request_record_read(transact_t *transaction, uint32_t channel,
                                         sq_trans_request_record_t *record) {
    uint8_t size_bytes[4];
    if (!tr_wait_available(transaction, channel, sizeof size_bytes))
        return network_error();
    (void)transact_read_available(transaction, channel, size_bytes, sizeof size_bytes);
    const auto size = static_cast<uint32_t>(en_get_be(size_bytes, 4));
    // Checked before the body is allocated, so the peer's number cannot ask for more memory than
    // the maximum.
    if (size > SQ_TRANS_REQUEST_RECORD_MAX)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "The %s parameter is too large, it is %u, at most %u.",
                         "request size", size, SQ_TRANS_REQUEST_RECORD_MAX);
    if (size < SQ_TRANS_REQUEST_RECORD_MIN)
        return too_small("request size", size, SQ_TRANS_REQUEST_RECORD_MIN);
    std::string body(size, '\0');
    // Waits for the whole body, so the parser never sees a partial record.
    if (!tr_wait_available(transaction, channel, size))
        return network_error();
    (void)transact_read_available(transaction, channel, body.data(), size);
    return sq_trans_request_record_parse(reinterpret_cast<const uint8_t *>(body.data()), size, record);
}
