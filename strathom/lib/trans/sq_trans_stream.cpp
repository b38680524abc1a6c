/*
 * Drives the client side of a StreamBLOB transaction: operations write a command byte with its
 * arguments, wait for a reply where the command has one, and keep the offset and length locally. A
 * reading stream holds seeks back and sends its next sequential read ahead; write_pending_seek
 * settles both in front of another command. Raised transport failures become error stacks in
 * guarded, which closes the stream, and an end by the server goes through finish_on_server_end.
 * Asynchronous requests sit in a token table from issue until wait hands them back. A stream must
 * be closed before destruction.
 */
#include "trans/sq_trans_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_client.h"
#include "engine/sq_error.h"
#include "engine/sq_server_features.h"
#include "engine/sq_trans.h"
#include "handle/sq_store_options.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "qnp4/sq_qnp_misc.h"
#include "settings/sq_settings.h"
#include "trans/sq_trans_request_record.h"

static constexpr const char *AS_MODULE = "sq_trans_stream";

// The stream's issued requests by token.
struct sq_trans_stream_tokens {
    // The requests in here belong to the stream: an entry is added when issue receives its token
    // and removed when wait takes the result or a failed issue rolls back. What is left is freed,
    // buffers included, by free_stream.
    std::unordered_map<uint64_t, sq_retrieve_stream_request_t *> requests;
};

namespace {

// Channels of the client's requests.
enum : uint32_t {
    CH_NAME = 0,
    CH_MODE = 1,
    CH_ACCESS = 2,
    CH_CHECK_DATA = 3,
    CH_SHIFT = 4,
    CH_TAG = 5,
    CH_COMMAND = 6,
    // Carries one BE64 whose meaning depends on the command: a byte count for reads and writes, an
    // offset for a seek.
    CH_ARGUMENT = 7,
    // Holds the payload of a plain write and also the length-prefixed segment key of the
    // shared-memory commands.
    CH_DATA = 8,
    CH_FILTER = 9,
    CH_SKIP_COMPRESSION = 10,
    CH_SKIP_DEDUPLICATION = 11,
    CH_SEGMENT_OFFSET = 12,
    CH_BUFFERING = 13,
    CH_ACCEPT_CORRUPT = 14,
    CH_SOURCE_TAG = 15,
    CH_SKIP_COMPACTION = 16,
    CH_SOURCE_LENGTH = 17,
    CH_SOURCE_OFFSET = 18,
    CH_SEGMENT_TYPE = 19,
    // Shared by issue (request count, then records), wait (timeout) and cancel (token).
    CH_REQUESTS = 20,
    CH_NON_BLOCKING_STITCH = 21,
};
// Channels of the server's replies.
enum : uint32_t {
    RX_ERROR_CODE = 0,
    RX_ERROR_TEXT = 1,
    // The BLOB's length after an open, later the byte count of a read; both are BE64.
    RX_COUNT = 2,
    // Besides read data this carries the data of asynchronous results and the fixed-size status
    // words of the segment commands.
    RX_DATA = 3,
    RX_TAG = 4,
    RX_STORED = 5,
    RX_CORRUPT = 6,
    RX_STATISTICS = 7,
    RX_RESULTS = 8,
};

// Channels are numbered from 0, so channel 16 needs a transaction of more than 16 channels, and
// tests against this value are strict. SEGMENT_TYPE_CHANNELS is a minimum instead: with 20
// channels, 19 is the highest.
constexpr uint32_t NARROW_CHANNELS = 16;
constexpr uint32_t SEGMENT_TYPE_CHANNELS = 20;

const char *yes_no(bool value) { return value ? "Yes" : "No"; }

// Fills the array from the last byte backwards, so 0x0102 becomes six zero bytes, 01 and 02
// whatever the host's byte order.
void put_be64(uint8_t *out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Shifts the bytes in from the right: six zero bytes, 01 and 02 give 258.
uint64_t get_be64(const uint8_t *in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | in[i];
    return value;
}

// A NULL feature table counts as a server without features, so create leaves the dependent flags
// off.
bool has_feature(const sq_client_t *client, uint32_t feature) {
    const sq_server_features_t *features = sq_client_get_server_features(client);
    return features != nullptr && sq_server_features_has(features, feature);
}

// Precondition of the operations that talk to the server: `closed` is set once the transaction has
// ended or failed, and no command may be written to it after that.
void check_open(const sq_trans_stream_t *stream) {
    sq_trans_stream_check(stream);
    TL_ASSERT(!stream->closed, "Transaction stream already closed.");
}

// Raising: one command byte, and its BE64 argument when it has one.
void write_command(transact_t *transaction, uint8_t command) { tr_write(transaction, CH_COMMAND, &command, 1); }

// Command byte and argument travel on separate channels with nothing but their order tying them
// together, so an argument left out would make a later one pass for it.
void write_command(transact_t *transaction, uint8_t command, uint64_t argument) {
    write_command(transaction, command);
    uint8_t bytes[8];
    put_be64(bytes, argument);
    tr_write(transaction, CH_ARGUMENT, bytes, sizeof bytes);
}


// Raising: the server has ended the transaction; its error reply, or 10021 when it
// sent none. The stream is closed either way.
errstack_t *finish_on_server_end(sq_trans_stream_t *stream) {
    transact_t *transaction = stream->transaction;
    TL_ASSERT(transact_peer_ended(transaction), "Expecting EOT.");
    // Set ahead of the reads below, which may raise, so that the stream is closed on whichever way
    // this returns.
    stream->closed = true;
    if (transact_get_available(transaction, RX_ERROR_CODE) < 4)
        return es_create(SQ_ERROR_NETWORK, "The transaction was aborted by the server.");
    errstack_t *error = sq_trans_error_read(transaction, RX_ERROR_CODE, RX_ERROR_TEXT);
    tr_end(transaction);
    tr_finish(transaction);
    return error;
}

// Raising: takes the reply of a read, its data as it arrives into `data` (at most
// `wanted` bytes; NULL drops it), then its count. Plain data parcels are read from
// the connection straight into `data`; others are copied out as each comes, which
// keeps the transaction's few reusable parcel buffers in use and in the cache, where
// waiting for the count first held the whole reply in freshly allocated memory. The
// server sends a reply's data before its count and the next reply after it: nothing
// of a later reply is taken. False when the server ended the transaction before the
// count came.
bool receive_reply(transact_t *t, uint8_t *data, uint64_t wanted, uint64_t *taken, uint64_t *sent) {
    *taken = 0;
    *sent = 0;
    for (;;) {
        // Drains what has arrived before looking at the count. Nothing is received between the two
        // looks, so a visible count means that this reply's data, sent ahead of it, was already
        // there to be taken. Bytes beyond `wanted` stay on the channel, and the caller detects
        // them by comparing `*sent` with what it asked for.
        const uint64_t waiting = transact_get_available(t, RX_DATA);
        if (data == nullptr) {
            *taken += tr_skip(t, RX_DATA, waiting);
        } else if (const uint64_t n = std::min(waiting, wanted - *taken); n != 0) {
            *taken += transact_read_available(t, RX_DATA, data + *taken, n);
        }
        if (transact_get_available(t, RX_COUNT) >= 8)
            break;
        // Tested after the count, so a reply that arrived complete together with the server's end
        // is still delivered.
        if (transact_peer_ended(t))
            return false;
        // With nothing of it waiting, the next data parcel lands in place.
        if (data != nullptr && *taken < wanted)
            *taken += tr_receive_parcel_into(t, RX_DATA, data + *taken, wanted - *taken);
        else
            tr_receive_parcel(t);
    }
    uint8_t bytes[8];
    (void)transact_read_available(t, RX_COUNT, bytes, sizeof bytes);
    *sent = get_be64(bytes);
    return true;
}

// Raising: the reply to a read sent ahead that the caller did not take is dropped,
// and the server is sent back to the stream's offset with the next command. False
// (with the server's error) when the server ended the transaction.
bool settle_ahead(sq_trans_stream_t *stream, errstack_t **error) {
    if (stream->ahead == 0)
        return true;
    const uint64_t at = stream->ahead_offset;
    // Cleared before the reply is taken, so that a failure halfway does not leave the read marked
    // as outstanding.
    stream->ahead = 0;
    uint64_t taken = 0;
    uint64_t sent = 0;
    if (!receive_reply(stream->transaction, nullptr, 0, &taken, &sent)) {
        *error = es_keep_first(*error, finish_on_server_end(stream));
        return false;
    }
    // The server now stands where the dropped read stopped. After a read of 100 bytes sent ahead
    // from 200 it stands at 300, so a stream still at 200 needs a seek, while for one at 300 this
    // test adds none.
    if (at + sent != stream->offset)
        stream->seek_pending = true;
    return true;
}

// Raising: the seek a ReadOnly stream holds back, in front of the command that
// follows, after any read sent ahead is settled. False as settle_ahead.
bool write_pending_seek(sq_trans_stream_t *stream, errstack_t **error) {
    // Comes first because settling may itself set seek_pending, and because the dropped reply has
    // to be off the channels before another command's reply is awaited.
    if (!settle_ahead(stream, error))
        return false;
    if (!stream->seek_pending)
        return true;
    // Several set_offset calls since the last command collapse into this single seek to the final
    // offset.
    stream->seek_pending = false;
    write_command(stream->transaction, SQ_TRANS_STREAM_SEEK, stream->offset);
    return true;
}

// Raising: after a command that expects no reply, takes one parcel if one waits and
// ends the stream with the server's error when the server has ended the transaction.
errstack_t *after_command(sq_trans_stream_t *stream) {
    transact_t *transaction = stream->transaction;
    // This does not wait for an answer, so a command the server refuses may pass here and surface
    // at a later command or at the finish.
    if (!transact_peer_ended(transaction))
        (void)tr_receive_pending(transaction);
    return transact_peer_ended(transaction) ? finish_on_server_end(stream) : nullptr;
}

// Runs `body` inside the transaction package's exception frame: a raised failure
// becomes the exception error (kept after an earlier one) and closes the stream.
template <typename Body>
errstack_t *guarded(sq_trans_stream_t *stream, Body &&body) {
    // Errors the body reports through the pointer leave the stream open unless the body closed it
    // itself; only a raised failure closes it here.
    errstack_t *error = nullptr;
    try {
        body(&error);
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(stream->transaction));
        stream->closed = true;
    }
    return error;
}

// Does not flush; on a buffered channel the caller flushes once the last value of its command is
// in place.
void write_be32(transact_t *transaction, uint32_t channel, uint32_t value) {
    uint8_t bytes[4];
    for (int i = 3; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    tr_write(transaction, channel, bytes, sizeof bytes);
}

void write_be64(transact_t *transaction, uint32_t channel, uint64_t value) {
    uint8_t bytes[8];
    put_be64(bytes, value);
    tr_write(transaction, channel, bytes, sizeof bytes);
}

// Raising: waits for a BE32 / BE64 on `channel`; false when the channel ended first.
bool wait_be32(transact_t *transaction, uint32_t channel, uint32_t *value) {
    // On false nothing was consumed and `*value` is untouched. The bytes are widened to unsigned
    // 32 bits before the shift, since a first byte of 0x80 or more shifted by 24 would not fit an
    // int.
    uint8_t bytes[4];
    if (!tr_wait_available(transaction, channel, sizeof bytes))
        return false;
    (void)transact_read_available(transaction, channel, bytes, sizeof bytes);
    *value = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
             static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return true;
}

// Follows the same contract as wait_be32, with eight bytes: a value that has arrived in part is
// not consumed.
bool wait_be64(transact_t *transaction, uint32_t channel, uint64_t *value) {
    uint8_t bytes[8];
    if (!tr_wait_available(transaction, channel, sizeof bytes))
        return false;
    (void)transact_read_available(transaction, channel, bytes, sizeof bytes);
    *value = get_be64(bytes);
    return true;
}

// Raising: the key of a shared-memory command on channel 8, BE32 length first; the
// caller flushes.
void write_key(transact_t *transaction, const char *key) {
    // The terminator is not sent: the key "seg1" travels as 00 00 00 04 followed by its four
    // characters.
    const size_t length = std::strlen(key);
    write_be32(transaction, CH_DATA, static_cast<uint32_t>(length));
    tr_write(transaction, CH_DATA, key, length);
}

// Raising: the segment type (only where channel 19 exists) and the segment offset.
void write_segment_place(transact_t *transaction, int32_t type, uint64_t offset) {
    // With fewer than 20 channels there is nothing to carry the type, and the offset goes alone.
    if (transact_get_channel_count(transaction) >= SEGMENT_TYPE_CHANNELS)
        write_be32(transaction, CH_SEGMENT_TYPE, static_cast<uint32_t>(type));
    write_be64(transaction, CH_SEGMENT_OFFSET, offset);
}

// Raising: a reply channel ended before its value: the server's error when it has
// ended the transaction, else the reply broke the protocol.
errstack_t *reply_missing(sq_trans_stream_t *stream) {
    if (transact_peer_ended(stream->transaction))
        return finish_on_server_end(stream);
    // Unlike the branch above, this one leaves the stream open; ending it is up to the caller.
    return es_create(SQ_ERROR_NETWORK, "Network transaction error.");
}

// Raising: command 4 and the end of the transaction; the server's error.
errstack_t *end_stream(sq_trans_stream_t *stream) {
    transact_t *t = stream->transaction;
    if (transact_peer_ended(t))
        return finish_on_server_end(stream);
    write_command(t, SQ_TRANS_STREAM_END);
    // The reply is read before this side ends, and the server's end is awaited before tr_finish. A
    // raise on the way is left to the surrounding guarded, which closes the stream.
    errstack_t *error = sq_trans_error_read(t, RX_ERROR_CODE, RX_ERROR_TEXT);
    tr_end(t);
    tr_wait_end(t);
    tr_finish(t);
    stream->closed = true;
    return error;
}

// Ends a stream whose channels are no longer in step with the server's, keeping
// `error` first.
errstack_t *end_after(sq_trans_stream_t *stream, errstack_t *error) {
    // A stream closed by a raised failure or by the server's end has no transaction left to take
    // the end command.
    if (stream->closed)
        return error;
    // The frame of the operation that failed has already been left, so the ending runs in a frame
    // of its own.
    return es_keep_first(error, guarded(stream, [&](errstack_t **ended) { *ended = end_stream(stream); }));
}

// Takes the server's feature and a channel 20 to send on, hence a transaction of at least 21
// channels.
bool asynchronous_available(const sq_trans_stream_t *stream) {
    return stream->asynchronous && transact_get_channel_count(stream->transaction) > CH_REQUESTS;
}

// The result record answers `request` when it names the same buffer (kind, offset,
// total length) and the same range of the BLOB.
bool result_matches(const sq_trans_request_record_t &record, const sq_retrieve_stream_request_t *request) {
    // The token finds the request in the table; comparing the remaining fields catches a result
    // made for another buffer or range, whose data would otherwise land in the wrong place.
    const sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(request);
    return buffer != nullptr && record.token == sq_retrieve_stream_request_get_token(request) &&
           record.buffer_type == sq_stream_buffer_get_type(buffer) &&
           record.buffer_offset == sq_stream_buffer_get_offset(buffer) &&
           record.buffer_length == sq_stream_buffer_get_length(buffer) &&
           record.blob_offset == sq_retrieve_stream_request_get_stream_offset(request) &&
           record.length == sq_retrieve_stream_request_get_request_length(request);
}

// The buffer is reached through the request, so it has to go before the request does.
void destroy_request(sq_retrieve_stream_request_t *request, log_t *log) {
    if (sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(request))
        sq_stream_buffer_destroy(buffer, log);
    sq_retrieve_stream_request_destroy(request);
}

void free_stream(sq_trans_stream_t *stream, log_t *log = nullptr) {
    // Requests still in the table are destroyed together with their buffers. On the failure paths
    // of the two opens nothing has been issued yet and the loop does nothing.
    if (stream->tokens != nullptr) {
        for (const auto &[token, request] : stream->tokens->requests)
            destroy_request(request, log);
        delete stream->tokens;
    }
    // Overwriting the marks lets sq_trans_stream_check recognise a stale pointer for as long as
    // the memory has not been reused.
    stream->magic = SQ_TRANS_STREAM_DEAD1;
    stream->magic2 = SQ_TRANS_STREAM_DEAD2;
    mem_free(stream);
}

// Sends nothing: it only records what the connection can do, so a caller may still give up with
// free_stream and leave the transaction as it was.
sq_trans_stream_t *create(sq_client_t *client, uint32_t mode, uint32_t access) {
    auto *stream = static_cast<sq_trans_stream_t *>(mem_alloc(sizeof(sq_trans_stream_t)));
    *stream = sq_trans_stream_t{};
    stream->magic = SQ_TRANS_STREAM_MAGIC1;
    stream->magic2 = SQ_TRANS_STREAM_MAGIC2;
    stream->transaction = sq_client_get_transaction(client);
    stream->mode = mode;
    stream->access = access;
    const bool write = access == SQ_TRANS_STREAM_WRITE_ONLY;
    // Tied to write access, like statistics_supported below: a reading stream has both off
    // whatever the server offers.
    stream->tag_without_close = write && has_feature(client, SQ_SERVER_FEATURES_TAG_AND_FINISH);
    stream->wide_channels = transact_get_channel_count(stream->transaction) > NARROW_CHANNELS;
    stream->asynchronous = has_feature(client, SQ_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE);
    // Channel 21 exists only in transactions of 22 channels or more: with fewer the
    // request is not sent and the stitches block.
    stream->non_blocking_stitch = has_feature(client, SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH) &&
                                  transact_get_channel_count(stream->transaction) > CH_NON_BLOCKING_STITCH;
    stream->settings = sq_client_get_settings(client);
    // Tags are read and written with exactly this many bytes, so a tag buffer passed in by the
    // caller has to be at least this large.
    stream->tag_width = sq_settings_get_tag_width(stream->settings);
    stream->statistics_supported = write && has_feature(client, SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    sq_operation_statistics_init(&stream->statistics);
    // Marks the record as empty until a finished store or a statistics request fills it.
    stream->statistics.valid = 0;
    stream->tokens = new sq_trans_stream_tokens;
    return stream;
}

// Raising: command bytes and small arguments go out at once; data and retrieved
// bytes carry the connection's compression.
void set_channel_modes(transact_t *transaction, int32_t compression) {
    const uint32_t channels = transact_get_channel_count(transaction);
    // These channels carry the few bytes that make up a command; left in a buffer, they would keep
    // the server waiting. Channel 8 is not among them, so the operations flush it themselves once
    // a command's data or key is complete.
    for (uint32_t channel : {CH_TAG, CH_COMMAND, CH_ARGUMENT, CH_SEGMENT_OFFSET})
        transact_set_buffering(transaction, channel, TRANSACT_REGIME_UNBUFFERED, 0);
    if (channels > NARROW_CHANNELS)
        transact_set_buffering(transaction, CH_SKIP_COMPACTION, TRANSACT_REGIME_UNBUFFERED, 0);
    if (channels >= SEGMENT_TYPE_CHANNELS)
        transact_set_buffering(transaction, CH_SEGMENT_TYPE, TRANSACT_REGIME_UNBUFFERED, 0);
    // The setting covers channel 8 on the way out and channel 3 on the way back; 0 leaves both as
    // they are.
    if (compression != 0) {
        tr_set_compression(transaction, CH_DATA, static_cast<uint32_t>(compression));
        tr_set_decompression(transaction, RX_DATA);
    }
}

// Raising: the mode's arguments, in the order the server reads them.
void write_open(sq_trans_stream_t *stream, const sq_store_attributes_t *attributes,
                const sq_store_options_t *options, uint32_t buffering, const void *tag) {
    transact_t *t = stream->transaction;
    const bool create_blob = stream->mode == SQ_TRANS_STREAM_CREATE_BLOB;
    tr_write_string_end(t, CH_NAME, "StreamBLOB");
    tr_write_string_end(t, CH_MODE, create_blob ? "CreateBLOB" : "OpenBLOB");
    tr_write_string_end(t, CH_BUFFERING, yes_no(buffering == 1));
    // Up to here the flag says that the server can stitch without blocking; from here on it says
    // that this stream asked for it. For OpenBLOB, or without the attribute, "No" is sent and the
    // flag drops to false, so sq_trans_stream_write_from_tag waits for its answers.
    if (stream->non_blocking_stitch) {
        const bool wanted = create_blob && attributes != nullptr && attributes->non_blocking_stitch;
        tr_write_string_end(t, CH_NON_BLOCKING_STITCH, yes_no(wanted));
        stream->non_blocking_stitch = wanted;
    }
    tr_write_string_end(t, CH_ACCESS, stream->access == SQ_TRANS_STREAM_WRITE_ONLY ? "WriteOnly" : "ReadOnly");
    if (create_blob) {
        tr_write_string_end(t, CH_CHECK_DATA, options->check_data ? "CheckData" : "DontCheckData");
        const uint8_t filter[4] = {0, 0, 0, static_cast<uint8_t>(attributes->filter_data_type)};
        tr_write_end(t, CH_FILTER, filter, sizeof filter);
        tr_write_string_end(t, CH_SKIP_COMPRESSION, yes_no(options->skip_compression));
        tr_write_string_end(t, CH_SKIP_DEDUPLICATION, yes_no(options->skip_deduplication));
        if (stream->wide_channels)
            tr_write_string_end(t, CH_SKIP_COMPACTION, yes_no(options->skip_compaction));
        // Only the low 16 bits travel, high byte first: 0x1234 goes out as 12 34.
        const auto shift = static_cast<uint16_t>(attributes->shift_word);
        const uint8_t bytes[2] = {static_cast<uint8_t>(shift >> 8), static_cast<uint8_t>(shift)};
        tr_write_end(t, CH_SHIFT, bytes, sizeof bytes);
        // A new BLOB has no tag to send yet, so the tag channel is written for OpenBLOB alone.
        return;
    }
    tr_write_end(t, CH_TAG, tag, stream->tag_width);
}

// Raising: the open's reply, the BLOB's length; false when the server ended the
// transaction instead.
bool read_open_reply(sq_trans_stream_t *stream) {
    transact_t *t = stream->transaction;
    // Waits for the eight bytes together, so a length that has arrived in part is not consumed.
    // CreateBLOB gets no such reply, and the callers use this for OpenBLOB only.
    if (!tr_wait_available(t, RX_COUNT, 8))
        return false;
    uint8_t bytes[8];
    (void)transact_read_available(t, RX_COUNT, bytes, sizeof bytes);
    stream->length = get_be64(bytes);
    return true;
}

// Raising: the reply to a read of at most `wanted` bytes from the offset into `data`
// (the data, then its count): `*count` and the offset advance by what came,
// `*counted` tells that a count came. More than `wanted` is 10021.
errstack_t *read_reply(sq_trans_stream_t *stream, void *data, uint64_t wanted, uint64_t *count, bool *counted) {
    transact_t *t = stream->transaction;
    *counted = false;
    // Unlike receive_reply this waits for the count first, which then bounds the copy into `data`.
    // False leaves `*count` alone, and the caller finds the reason in the server's error reply.
    if (!tr_wait_available(t, RX_COUNT, 8))
        return nullptr;
    *counted = true;
    uint8_t bytes[8];
    (void)transact_read_available(t, RX_COUNT, bytes, sizeof bytes);
    const uint64_t sent = get_be64(bytes);
    // Tested before a byte is copied, because the caller vouches for just `wanted` bytes of room
    // in `data`.
    if (sent > wanted) {
        (void)tr_skip(t, RX_DATA, transact_get_available(t, RX_DATA));
        return es_create(SQ_ERROR_NETWORK, "Server sent too much data.");
    }
    if (sent != 0) {
        bool complete = false;
        uint64_t taken = 0;
        // Returning here leaves `*count` and the offset as they were, even if part of the data has
        // been written to `data`.
        if (errstack_t *error = transact_read(t, RX_DATA, data, sent, &complete, &taken))
            return error;
        if (!complete)
            return sq_qnp_protocol_error("B2F51D04");
    }
    *count = sent;
    stream->offset += sent;
    return nullptr;
}

// Raising: the tag and statistics a finished store sends before its EOT.
errstack_t *read_store_result(sq_trans_stream_t *stream, void *tag) {
    transact_t *t = stream->transaction;
    if (tag != nullptr) {
        // The caller has already waited for the server's end, so whatever tag was sent is here in
        // full. A shorter or longer one is refused before anything is copied into the caller's
        // buffer.
        if (transact_get_available(t, RX_TAG) != stream->tag_width) {
            errstack_t *error = es_create(SQ_ERROR_NETWORK, "Internal reference #A3EB5747.");
            es_push(error, "Error retrieving BLOB tag.");
            return error;
        }
        (void)transact_read_available(t, RX_TAG, tag, stream->tag_width);
    }
    if (!stream->statistics_supported)
        return nullptr;
    errstack_t *error = sq_trans_read_operation_statistics(t, RX_STATISTICS, &stream->statistics);
    // A record that was read in part must not pass for a result later, since
    // sq_trans_stream_copy_operation_statistics hands out whatever is marked valid.
    if (error != nullptr) {
        sq_operation_statistics_init(&stream->statistics);
        stream->statistics.valid = 0;
    }
    return error;
}

}  // namespace

void sq_trans_stream_check(const sq_trans_stream_t *stream) {
    TL_ASSERT(stream != nullptr, "Transaction stream is NULL.");
    // Should the assertion return, this keeps the mark tests below from reading through a NULL
    // pointer.
    if (stream == nullptr)
        return;
    TL_ASSERT(stream->magic == SQ_TRANS_STREAM_MAGIC1, "Transaction stream mag1.");
    TL_ASSERT(stream->magic2 == SQ_TRANS_STREAM_MAGIC2, "Transaction stream mag2.");
}

errstack_t *sq_trans_stream_open(sq_client_t *client, uint32_t mode, uint32_t access,
                                 const sq_store_attributes_t *attributes, const sq_store_options_t *options,
                                 uint32_t buffering, const void *tag, log_t *, sq_trans_stream_t **out) {
    *out = nullptr;
    TL_ASSERT(mode <= SQ_TRANS_STREAM_CREATE_BLOB, "Unknown mode.");
    // Works in both directions: a tag with CreateBLOB is as wrong as OpenBLOB without one.
    TL_ASSERT((mode == SQ_TRANS_STREAM_OPEN_BLOB) == (tag != nullptr), "Stream mode and BLOB tag are incompatible.");
    TL_ASSERT(access <= SQ_TRANS_STREAM_WRITE_ONLY, "Unknown access.");
    TL_ASSERT(!(mode == SQ_TRANS_STREAM_CREATE_BLOB && access == SQ_TRANS_STREAM_READ_ONLY),
              "Illegal mode/access pair.");
    TL_ASSERT(buffering <= 1, "Unknown buffering mode.");
    TL_ASSERT(mode == SQ_TRANS_STREAM_OPEN_BLOB || (attributes != nullptr && options != nullptr),
              "Store attributes and options are required to store.");
    sq_trans_stream_t *stream = create(client, mode, access);
    // Refused before anything is sent: channel 16 is missing, so write_open would have to leave
    // the option out and the server would not learn of it.
    if (mode == SQ_TRANS_STREAM_CREATE_BLOB && options->skip_compaction && !stream->wide_channels) {
        free_stream(stream);
        return es_create(SQ_ERROR_UNSUPPORTED,
                         "The server does not support the skip compaction request.\nTry upgrading the server.");
    }
    // The body leaves its error pointer unused: a refusal by the server is picked up after it, and
    // a raised failure comes back from guarded.
    errstack_t *error = guarded(stream, [&](errstack_t **) {
        // The open's arguments leave in one send.
        const tl::TransactOutputHold hold(stream->transaction);
        set_channel_modes(stream->transaction, sq_client_get_compression(client));
        write_open(stream, attributes, options, buffering, tag);
        if (mode == SQ_TRANS_STREAM_OPEN_BLOB)
            (void)read_open_reply(stream);
    });
    // For OpenBLOB this is the server ending the transaction in place of sending the length.
    // CreateBLOB awaits no reply, so a refusal is noticed here if it has already arrived and
    // otherwise by a later operation.
    if (error == nullptr && !stream->closed && transact_peer_ended(stream->transaction))
        error = guarded(stream, [&](errstack_t **e) { *e = finish_on_server_end(stream); });
    // The server can also end the transaction with a reply that holds no error. Such a stream is
    // closed and of no use, so the caller gets an error instead of the stream.
    if (error != nullptr || stream->closed) {
        free_stream(stream);
        return error != nullptr ? error : es_create(SQ_ERROR_NETWORK, "The transaction was aborted by the server.");
    }
    *out = stream;
    return nullptr;
}

// On success the stream comes back already closed, good for the functions that accept such a
// stream, like sq_trans_stream_destroy. The length is therefore handed out separately, as
// sq_trans_stream_get_length asserts an open stream.
errstack_t *sq_trans_stream_open_read_close(sq_client_t *client, uint32_t buffering, const void *tag, void *data,
                                            uint64_t capacity, void (*meanwhile)(void *), void *context, log_t *,
                                            sq_trans_stream_t **out, uint64_t *length, uint64_t *count) {
    *out = nullptr;
    *length = 0;
    *count = 0;
    TL_ASSERT(tag != nullptr, "Stream mode and BLOB tag are incompatible.");
    TL_ASSERT(buffering <= 1, "Unknown buffering mode.");
    TL_ASSERT(capacity != 0, "Nothing to read.");
    sq_trans_stream_t *stream = create(client, SQ_TRANS_STREAM_OPEN_BLOB, SQ_TRANS_STREAM_READ_ONLY);
    transact_t *t = stream->transaction;
    errstack_t *error = guarded(stream, [&](errstack_t **failed) {
        {
            // The server takes the commands in order and answers each before it
            // reads the next, so the read and the close may follow the open before
            // its reply: a read past the end gets what there is. This side's end goes
            // with them: the server finds it there when it has answered the close
            // (or ended a failed open or read) and waits for nothing more.
            const tl::TransactOutputHold hold(t);
            set_channel_modes(t, sq_client_get_compression(client));
            write_open(stream, nullptr, nullptr, buffering, tag);
            write_command(t, SQ_TRANS_STREAM_READ, capacity);
            write_command(t, SQ_TRANS_STREAM_CLOSE);
            tr_end(t);
        }
        // Called after the scope that held the output back and before the first wait, so the
        // caller's work overlaps with the server's. Of the exceptions it might throw, guarded
        // catches tl::TransactError alone.
        if (meanwhile != nullptr)
            meanwhile(context);
        // A failed open or read ends the transaction with the server's error and no
        // count: the commands behind it are dropped with the transaction.
        bool counted = false;
        if (read_open_reply(stream))
            *failed = read_reply(stream, data, capacity, count, &counted);
        // `capacity` may exceed the BLOB: when 4096 bytes are asked of a BLOB of 1000, a count of
        // 1000 is complete and one of 900 is an error. Without a count there is nothing to
        // compare, and the cases below decide.
        if (*failed == nullptr && counted && *count != std::min(capacity, stream->length))
            *failed = es_create(SQ_ERROR_CORRUPT, "The BLOB ended before its length was retrieved.");
        // The close's reply, or the error with which the server ended the open or
        // the read.
        tr_wait_end(t);
        if (transact_get_available(t, RX_ERROR_CODE) < 4)
            *failed = es_keep_first(*failed,
                                    es_create(SQ_ERROR_NETWORK, "The transaction was aborted by the server."));
        else
            *failed = es_keep_first(*failed, sq_trans_error_read(t, RX_ERROR_CODE, RX_ERROR_TEXT));
        tr_finish(t);
        // The server ended without an error but also without answering the read, which would
        // otherwise look like a successful read of nothing.
        if (*failed == nullptr && !counted)
            *failed = es_create(SQ_ERROR_NETWORK, "The transaction was aborted by the server.");
    });
    // Either tr_finish has run or a failure was raised; in both cases the stream can take no
    // further command.
    stream->closed = true;
    if (error != nullptr) {
        free_stream(stream);
        *count = 0;
        return error;
    }
    *length = stream->length;
    *out = stream;
    return nullptr;
}

// A BLOB of 350 bytes read in steps of 100 shows the flow. The read at 0 goes alone. The one at
// 100 continues it, so a read of 100 at 200 is sent ahead. The one at 200 uses that and sends 50
// ahead for 300. The last read finds those 50 to be the rest of the BLOB, takes them without
// writing a command and returns a count of 50.
errstack_t *sq_trans_stream_read_memory(sq_trans_stream_t *stream, void *data, uint64_t length, uint64_t *count) {
    check_open(stream);
    TL_ASSERT(stream->access == SQ_TRANS_STREAM_READ_ONLY, "Write only access.");
    *count = 0;
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        // The read sent ahead is this one when it starts here and asks for as much, or
        // for the rest of the BLOB when this read asks for more.
        const bool ahead_fits = stream->ahead != 0 && !stream->seek_pending && stream->ahead_offset == stream->offset &&
                                (stream->ahead == length ||
                                 (stream->ahead < length && stream->offset + stream->ahead >= stream->length));
        // Takes two reads of the same size in a row, so a first read, a changed size or a seek in
        // between sends nothing ahead.
        const bool sequential = length != 0 && stream->last_length == length && stream->last_end == stream->offset;
        uint64_t asked = length;
        {
            const tl::TransactOutputHold hold(t);
            if (ahead_fits) {
                // The reply is measured against what was sent ahead, which may be less than
                // `length`; no command is written for this read.
                asked = stream->ahead;
                stream->ahead = 0;
            } else {
                if (!write_pending_seek(stream, error))
                    return;
                write_command(t, SQ_TRANS_STREAM_READ, length);
            }
            // A reader that goes on where its last read of this size ended has the
            // next read on the wire before it takes this reply: the server prepares
            // it meanwhile instead of waiting for the request. Never past the end.
            const uint64_t next = stream->offset + asked;
            // The comparison also keeps the subtraction below from wrapping around.
            if (sequential && next < stream->length) {
                stream->ahead = std::min(length, stream->length - next);
                stream->ahead_offset = next;
                write_command(t, SQ_TRANS_STREAM_READ, stream->ahead);
            }
        }
        stream->last_length = length;
        uint64_t taken = 0;
        uint64_t sent = 0;
        if (receive_reply(t, static_cast<uint8_t *>(data), asked, &taken, &sent)) {
            // At most `asked` bytes have been stored so far, so the caller's buffer was not
            // overrun; what remains is to bring the channels and the server's position back in
            // line.
            if (sent > asked) {
                *error = es_create(SQ_ERROR_NETWORK, "Server sent too much data.");
                // The surplus must not reach a later read: drop it and put the
                // server back at our offset with the next command.
                (void)tr_skip(t, RX_DATA, transact_get_available(t, RX_DATA));
                if (settle_ahead(stream, error))
                    stream->seek_pending = true;
            } else if (taken != sent) {
                *error = sq_qnp_protocol_error("B2F51D03");
            } else {
                *count = sent;
            }
        }
        // settle_ahead may already have finished the transaction and closed the stream, and that
        // must not happen twice.
        if (transact_peer_ended(t) && !stream->closed)
            *error = es_keep_first(*error, finish_on_server_end(stream));
        if (*error == nullptr) {
            stream->offset += *count;
            // Together with last_length this is what lets the next call recognise itself as a
            // continuation.
            stream->last_end = stream->offset;
        } else {
            // After a failure the next read counts as a first one and sends nothing ahead.
            stream->last_length = 0;
        }
    });
}

errstack_t *sq_trans_stream_read_to_end(sq_trans_stream_t *stream, void *data, uint64_t length, uint64_t *count) {
    check_open(stream);
    TL_ASSERT(stream->access == SQ_TRANS_STREAM_READ_ONLY, "Write only access.");
    // `length` is the room in `data`. The first half of the condition keeps the subtraction from
    // wrapping when the offset was set beyond the end.
    TL_ASSERT(stream->offset <= stream->length && length >= stream->length - stream->offset,
              "The read must reach the end.");
    *count = 0;
    // At offset 400 of 1000 bytes this is 600. At the end it is 0, and the close is sent without a
    // read in front of it.
    const uint64_t remaining = stream->length - stream->offset;
    transact_t *t = stream->transaction;
    errstack_t *error = guarded(stream, [&](errstack_t **failed) {
        // One round trip instead of two: the server answers the read before it sees
        // the close behind it. Both commands leave in one send.
        const tl::TransactOutputHold hold(t);
        if (!write_pending_seek(stream, failed))
            return;
        if (remaining != 0)
            write_command(t, SQ_TRANS_STREAM_READ, remaining);
        write_command(t, SQ_TRANS_STREAM_CLOSE);
        // If the server ends the transaction instead of answering the read, the wait fails and its
        // error is picked up from the final reply below.
        if (remaining != 0 && tr_wait_available(t, RX_COUNT, 8)) {
            uint8_t bytes[8];
            (void)transact_read_available(t, RX_COUNT, bytes, sizeof bytes);
            const uint64_t sent = get_be64(bytes);
            if (sent > remaining) {
                *failed = es_create(SQ_ERROR_NETWORK, "Server sent too much data.");
                (void)tr_skip(t, RX_DATA, transact_get_available(t, RX_DATA));
            } else if (sent != 0) {
                bool complete = false;
                uint64_t taken = 0;
                *failed = transact_read(t, RX_DATA, data, sent, &complete, &taken);
                if (*failed == nullptr && !complete)
                    *failed = sq_qnp_protocol_error("B2F51D04");
            }
            if (*failed == nullptr) {
                *count = sent;
                stream->offset += sent;
                // `*count` and the offset already hold the shorter figure here, so the caller can
                // tell how much of `data` was filled.
                if (sent != remaining)
                    *failed = es_create(SQ_ERROR_CORRUPT, "The BLOB ended before its length was retrieved.");
            }
        }
        // The close's reply, or the error with which the server ended a failed read.
        tr_wait_end(t);
        *failed = es_keep_first(*failed, sq_trans_error_read(t, RX_ERROR_CODE, RX_ERROR_TEXT));
        tr_end(t);
        tr_finish(t);
        stream->closed = true;
    });
    // Covers a body that raised or returned early as well, so a caller can go straight to
    // sq_trans_stream_destroy.
    stream->closed = true;
    return error;
}

// The server does not answer a write, so success means that the bytes were handed on and no end by
// the server has been seen yet. A refusal may therefore come back from a later call.
errstack_t *sq_trans_stream_write_memory(sq_trans_stream_t *stream, const void *data, uint64_t length) {
    check_open(stream);
    TL_ASSERT(stream->access == SQ_TRANS_STREAM_WRITE_ONLY, "Read only access.");
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        // The byte count goes ahead of the data, since channel 8 itself has no mark for where one
        // write stops and the next begins.
        write_command(t, SQ_TRANS_STREAM_WRITE, length);
        tr_write(t, CH_DATA, data, length);
        // Without the flush the tail of the data could sit in the channel's buffer until a later
        // write.
        tr_flush_channel(t, CH_DATA);
        *error = after_command(stream);
        if (*error == nullptr) {
            stream->offset += length;
            // Overwriting need not extend the BLOB: 20 bytes written at 40 in a stream of 100 move
            // the offset to 60 and leave the length at 100.
            stream->length = std::max(stream->length, stream->offset);
        }
    });
}

errstack_t *sq_trans_stream_set_offset(sq_trans_stream_t *stream, uint64_t offset) {
    check_open(stream);
    // Staying in place costs no command. On a reading stream, a seek that is already held back
    // stays held back.
    if (offset == stream->offset)
        return nullptr;
    // Nothing is sent for a reading stream, so a failure of the seek shows up with the next
    // command. A read sent ahead also stays outstanding until then.
    if (stream->access == SQ_TRANS_STREAM_READ_ONLY) {
        stream->offset = offset;
        stream->seek_pending = true;
        return nullptr;
    }
    return guarded(stream, [&](errstack_t **error) {
        write_command(stream->transaction, SQ_TRANS_STREAM_SEEK, offset);
        *error = after_command(stream);
        // On a writing stream the offset moves only after the command went out and no end by the
        // server was seen, so a failed seek leaves it unchanged.
        if (*error == nullptr)
            stream->offset = offset;
    });
}

// Ends the transaction with the end command in place of the close, so no tag or statistics are
// read. The stream is closed afterwards but still has to be destroyed.
errstack_t *sq_trans_stream_cancel_store(sq_trans_stream_t *stream) {
    check_open(stream);
    return guarded(stream, [&](errstack_t **error) { *error = end_stream(stream); });
}

errstack_t *sq_trans_stream_finish(sq_trans_stream_t *stream, void *tag) {
    check_open(stream);
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        // Needed even though no data follows: the reply to a read sent ahead has to be taken
        // first. When this fails, the server's error is already in `*error`.
        if (!write_pending_seek(stream, error))
            return;
        write_command(t, SQ_TRANS_STREAM_CLOSE);
        tr_wait_end(t);
        *error = sq_trans_error_read(t, RX_ERROR_CODE, RX_ERROR_TEXT);
        // Runs after the server's end has arrived, which read_store_result relies on, and before
        // tr_finish gives the transaction up. `tag` may be NULL when the caller has no use for it.
        if (*error == nullptr && stream->mode == SQ_TRANS_STREAM_CREATE_BLOB)
            *error = read_store_result(stream, tag);
        // The server has ended: finishing keeps the connection usable whatever
        // the reply held.
        tr_end(t);
        tr_finish(t);
        stream->closed = true;
    });
}

// The data goes into the segment and just a count comes back on the connection. `offset` is a
// place in the segment; the place in the BLOB is the stream's own offset.
errstack_t *sq_trans_stream_read_to_segment(sq_trans_stream_t *stream, const char *segment, int32_t type,
                                            uint64_t offset, uint64_t length, uint64_t *count) {
    check_open(stream);
    TL_ASSERT(stream->access == SQ_TRANS_STREAM_READ_ONLY, "Write only access.");
    TL_ASSERT(segment != nullptr, "Missing shared memory key.");
    *count = 0;
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        if (!write_pending_seek(stream, error))
            return;
        write_command(t, SQ_TRANS_STREAM_READ_SEGMENT);
        write_segment_place(t, type, offset);
        write_be64(t, CH_ARGUMENT, length);
        write_key(t, segment);
        // The key is the last part of the command, and channel 8 is not set to unbuffered, so
        // without the flush the server might wait for it.
        tr_flush_channel(t, CH_DATA);
        uint64_t read = 0;
        if (!wait_be64(t, RX_COUNT, &read)) {
            *error = reply_missing(stream);
            return;
        }
        if (read > length)
            *error = es_create(SQ_ERROR_NETWORK, "Server sent too much data.");
        // A count can arrive together with the server's end. If that end carries an error, it wins
        // over the count, and `*count` and the offset stay put.
        if (transact_peer_ended(t))
            *error = es_keep_first(*error, finish_on_server_end(stream));
        if (*error == nullptr) {
            *count = read;
            stream->offset += read;
        }
    });
}

// Unlike sq_trans_stream_write_memory this waits for an answer, so after a success the caller may
// reuse the segment.
errstack_t *sq_trans_stream_write_from_segment(sq_trans_stream_t *stream, const char *segment, int32_t type,
                                               uint64_t offset, uint64_t length) {
    check_open(stream);
    TL_ASSERT(stream->access == SQ_TRANS_STREAM_WRITE_ONLY, "Read only access.");
    TL_ASSERT(segment != nullptr, "Missing shared memory key.");
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        write_command(t, SQ_TRANS_STREAM_WRITE_SEGMENT, length);
        write_segment_place(t, type, offset);
        write_key(t, segment);
        tr_flush_channel(t, CH_DATA);
        // The status is always "Complete"; it says that the server is done with the
        // segment. A failure follows as the end of the transaction.
        if (!tr_wait_available(t, RX_DATA, SQ_TRANS_STREAM_STATUS_SIZE)) {
            *error = reply_missing(stream);
            return;
        }
        (void)tr_skip(t, RX_DATA, SQ_TRANS_STREAM_STATUS_SIZE);
        if (transact_peer_ended(t))
            *error = finish_on_server_end(stream);
        // The status carries no count: on success the whole `length` is taken as written, and the
        // BLOB's length grows only if the new offset passes it.
        if (*error == nullptr) {
            stream->offset += length;
            stream->length = std::max(stream->length, stream->offset);
        }
    });
}

// Has no access check, as both reading and storing streams may have used a segment. On a storing
// stream write_pending_seek finds nothing to do.
errstack_t *sq_trans_stream_release_segment(sq_trans_stream_t *stream, const char *segment) {
    check_open(stream);
    TL_ASSERT(segment != nullptr, "Missing shared memory key.");
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        if (!write_pending_seek(stream, error))
            return;
        write_command(t, SQ_TRANS_STREAM_RELEASE_SEGMENT);
        write_key(t, segment);
        tr_flush_channel(t, CH_DATA);
        if (tr_wait_available(t, RX_DATA, SQ_TRANS_STREAM_STATUS_SIZE)) {
            std::string status(SQ_TRANS_STREAM_STATUS_SIZE, '\0');
            (void)transact_read_available(t, RX_DATA, status.data(), status.size());
            // Busy and not found are ordinary answers that leave the stream open for another
            // attempt. An unknown status is raised instead, which makes guarded close the stream.
            if (status == SQ_TRANS_STREAM_BUSY) {
                *error = es_create(SQ_ERROR_BUSY, "The shared memory segment \"%s\" is currently in use.", segment);
            } else if (status == SQ_TRANS_STREAM_NOT_FOUND) {
                *error = es_create(TL_ERROR_NOT_FOUND, "The shared memory segment \"%s\" can not be found.", segment);
            } else if (status != SQ_TRANS_STREAM_COMPLETE) {
                // The error is attached to the transaction before the throw because guarded builds
                // its result from the transaction, not from the exception.
                transact_set_error(t, es_create(SQ_ERROR_NETWORK, "Unknown shared memory status received."));
                throw tl::TransactError();
            }
        }
        if (transact_peer_ended(t))
            *error = es_keep_first(*error, finish_on_server_end(stream));
    });
}

// On success the requests pass to the stream, which frees those still in its table when it is
// destroyed. On failure the entries made by this call are taken out again and the requests stay
// with the caller.
errstack_t *sq_trans_stream_issue(sq_trans_stream_t *stream, sq_retrieve_stream_request_t *const *requests,
                                  uint64_t count) {
    check_open(stream);
    TL_ASSERT(stream->access != SQ_TRANS_STREAM_WRITE_ONLY, "Write only access.");
    if (!asynchronous_available(stream))
        return es_create(SQ_ERROR_UNSUPPORTED, "The asynchronous retrieve operation is not supported by the server.");
    TL_ASSERT(count != 0, "No requests.");
    TL_ASSERT(count <= UINT32_MAX, "Too many requests.");
    transact_t *t = stream->transaction;
    auto &table = stream->tokens->requests;
    std::vector<uint64_t> entered;
    errstack_t *error = guarded(stream, [&](errstack_t **failed) {
        // The records are collected before the command is written, so an assertion about a
        // request's buffer comes before anything of this command is on its way.
        std::string bytes;
        for (uint64_t i = 0; i < count; ++i) {
            sq_trans_request_record_t record;
            sq_trans_request_record_from_request(requests[i], &record);
            sq_trans_request_record_encode(&record, &bytes);
            sq_trans_request_record_clear(&record);
        }
        if (!write_pending_seek(stream, failed))
            return;
        write_command(t, SQ_TRANS_STREAM_ISSUE);
        write_be32(t, CH_REQUESTS, static_cast<uint32_t>(count));
        tr_write(t, CH_REQUESTS, bytes.data(), bytes.size());
        tr_flush_channel(t, CH_REQUESTS);
        uint32_t results = 0;
        if (!wait_be32(t, RX_RESULTS, &results)) {
            *failed = reply_missing(stream);
            return;
        }
        // Zero is let through because an error record is expected to explain it. Another number
        // that differs from `count`, such as 2 for 3 requests, leaves tokens that cannot be
        // assigned.
        if (results != count && results != 0) {
            *failed = es_create(SQ_ERROR_INVALID_ARGUMENT,
                                "The number of asynchronous results does not match the number of requests. Number "
                                "issued %llu, received %u.",
                                static_cast<unsigned long long>(count), results);
            return;
        }
        for (uint32_t j = 0; j < results; ++j) {
            uint64_t token = 0;
            if (!wait_be64(t, RX_RESULTS, &token)) {
                *failed = reply_missing(stream);
                return;
            }
            // Zero stands for a request without a token, which is also what the rollback below
            // sets. A token already in the table would make two requests share one entry.
            if (token == 0 || table.count(token) != 0) {
                *failed = es_create(SQ_ERROR_INTERNAL, token == 0 ? "Internal reference #DE44EFE1."
                                                                  : "Internal reference #1A02E4F0.");
                es_push(*failed, token == 0 ? "Request token 0x%llx is invalid." : "Request token 0x%llx is already in use.",
                        static_cast<unsigned long long>(token));
                return;
            }
            // Tokens arrive in the order of the requests, so the one read in round j belongs to
            // requests[j].
            sq_retrieve_stream_request_set_token(requests[j], token);
            table.emplace(token, requests[j]);
            entered.push_back(token);
        }
        errstack_t *server_error = nullptr;
        // `unread` says that the error record itself could not be read, as opposed to
        // `server_error`, which is what the record contained. It is dropped in favour of what
        // reply_missing finds.
        if (errstack_t *unread = sq_trans_error_read_packed(t, RX_RESULTS, &server_error)) {
            es_destroy(unread);
            *failed = reply_missing(stream);
            return;
        }
        // Without this, a reply of no tokens and no error would look like a successful issue of
        // nothing.
        if (server_error == nullptr && results == 0)
            server_error = es_create(SQ_ERROR_INTERNAL, "Error expected, none received.");
        *failed = server_error;
        if (transact_peer_ended(t))
            *failed = es_keep_first(*failed, finish_on_server_end(stream));
    });
    if (error == nullptr)
        return nullptr;
    // Undoes just this call. If the second of three tokens is rejected, the first is removed and
    // its request set back to 0, while requests from earlier calls stay in the table.
    for (uint64_t token : entered) {
        auto at = table.find(token);
        TL_ASSERT(at != table.end(), "Token not found in hash table.");
        if (at == table.end())
            continue;
        sq_retrieve_stream_request_set_token(at->second, 0);
        table.erase(at);
    }
    const int32_t code = es_get_code(error);
    // These are the codes of the mismatches found above, after which unread tokens may still be
    // waiting on channel 8. An error from the server with one of these codes ends the stream as
    // well.
    if (code == SQ_ERROR_INTERNAL || code == SQ_ERROR_INVALID_ARGUMENT)
        error = end_after(stream, error);
    return error;
}

// A failure of the retrieve itself is not the return value: the call succeeds and the error is
// attached to the request, where the caller has to look for it. With a success the request and its
// buffer belong to the caller again.
errstack_t *sq_trans_stream_wait(sq_trans_stream_t *stream, int32_t timeout_ms, log_t *log,
                                 sq_retrieve_stream_request_t **request) {
    check_open(stream);
    TL_ASSERT(stream->access != SQ_TRANS_STREAM_WRITE_ONLY, "Write only access.");
    *request = nullptr;
    if (!asynchronous_available(stream))
        return es_create(SQ_ERROR_UNSUPPORTED, "The asynchronous retrieve operation is not supported by the server.");
    transact_t *t = stream->transaction;
    auto &table = stream->tokens->requests;
    sq_retrieve_stream_request_t *found = nullptr;
    bool out_of_step = false;
    errstack_t *error = guarded(stream, [&](errstack_t **failed) {
        if (!write_pending_seek(stream, failed))
            return;
        write_command(t, SQ_TRANS_STREAM_WAIT);
        // The signed timeout travels as its 32-bit pattern, so -1 goes out as FF FF FF FF.
        write_be32(t, CH_REQUESTS, static_cast<uint32_t>(timeout_ms));
        tr_flush_channel(t, CH_REQUESTS);
        errstack_t *server_error = nullptr;
        if (errstack_t *unread = sq_trans_error_read_packed(t, RX_RESULTS, &server_error)) {
            es_destroy(unread);
            *failed = reply_missing(stream);
            return;
        }
        // A server error takes the place of the record, so nothing more is read and the table
        // keeps its requests.
        if (server_error != nullptr) {
            *failed = server_error;
            if (transact_peer_ended(t))
                *failed = es_keep_first(*failed, finish_on_server_end(stream));
            return;
        }
        sq_trans_request_record_t record;
        if (errstack_t *malformed = sq_trans_request_record_read(t, RX_RESULTS, &record)) {
            if (transact_peer_ended(t)) {
                es_destroy(malformed);
                *failed = finish_on_server_end(stream);
            } else {
                *failed = malformed;
                out_of_step = true;  // the data that may follow cannot be told apart
            }
            return;
        }
        // Data the result carries on channel 3, dropped unless it reaches the buffer.
        uint64_t unread = record.buffer_type == SQ_STREAM_BUFFER_MEMORY ? record.data_length : 0;
        auto at = table.find(record.token);
        if (at == table.end()) {
            *failed = es_create(SQ_ERROR_INVALID_ARGUMENT, "Request token 0x%llx is invalid.",
                                static_cast<unsigned long long>(record.token));
        } else {
            found = at->second;
            // From here the request is in the hands of this call: it is either returned or, when a
            // later step fails, destroyed at the end.
            table.erase(at);
            sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(found);
            // Identity and size are both settled before the buffer's address is asked for, so no
            // data is written for a result that does not fit its request.
            if (!result_matches(record, found)) {
                *failed = es_create(SQ_ERROR_INTERNAL, "Internal reference #1212ABD1.");
            } else if (record.data_length > sq_stream_buffer_get_remaining(buffer) ||
                       record.data_length > record.length) {
                *failed = es_create(SQ_ERROR_NETWORK, "Server sent too much data.");
            } else {
                // The error moves to the request; clearing the record's pointer keeps
                // sq_trans_request_record_clear from freeing what the request now holds.
                sq_retrieve_stream_request_set_error(found, record.error);
                record.error = nullptr;
                sq_retrieve_stream_request_set_length(found, record.data_length);
                // Zero for a shared-memory buffer, whose result brings no data on channel 3.
                if (unread != 0) {
                    void *address = nullptr;
                    *failed = sq_stream_buffer_get_address(buffer, &address);
                    if (*failed == nullptr) {
                        bool complete = false;
                        uint64_t taken = 0;
                        *failed = transact_read(t, RX_DATA, address, unread, &complete, &taken);
                        if (*failed == nullptr && !complete)
                            *failed = sq_qnp_protocol_error("B2F51D03");
                        // transact_read has dealt with the data, successfully or not. If the
                        // address could not be had, `unread` keeps its value and the data is
                        // dropped below.
                        unread = 0;
                    }
                }
            }
        }
        sq_trans_request_record_clear(&record);
        // Keeps channel 3 in step: bytes left there would be taken for the data of the next read
        // or result. The NULL target discards them, and the error that led here is the one
        // reported.
        if (unread != 0) {
            bool complete = false;
            uint64_t taken = 0;
            if (errstack_t *lost = transact_read(t, RX_DATA, nullptr, unread, &complete, &taken))
                es_destroy(lost);
        }
        if (transact_peer_ended(t))
            *failed = es_keep_first(*failed, finish_on_server_end(stream));
    });
    if (error == nullptr) {
        *request = found;
        return nullptr;
    }
    // The request has left the table, so neither the stream nor the caller would free it any more.
    if (found != nullptr)
        destroy_request(found, log);
    return out_of_step ? end_after(stream, error) : error;
}

// The request stays in the table and counts as outstanding until sq_trans_stream_wait takes it or
// the stream is destroyed.
errstack_t *sq_trans_stream_cancel(sq_trans_stream_t *stream, uint64_t token) {
    check_open(stream);
    TL_ASSERT(stream->access != SQ_TRANS_STREAM_WRITE_ONLY, "Write only access.");
    if (!asynchronous_available(stream))
        return es_create(SQ_ERROR_UNSUPPORTED, "The asynchronous retrieve operation is not supported by the server.");
    // Decided locally, so a token of 0 or one whose result was already collected is refused
    // without a round trip.
    if (stream->tokens->requests.count(token) == 0)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Request token 0x%llx is invalid.",
                         static_cast<unsigned long long>(token));
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **failed) {
        if (!write_pending_seek(stream, failed))
            return;
        write_command(t, SQ_TRANS_STREAM_CANCEL);
        write_be64(t, CH_REQUESTS, token);
        tr_flush_channel(t, CH_REQUESTS);
        errstack_t *server_error = nullptr;
        if (errstack_t *unread = sq_trans_error_read_packed(t, RX_RESULTS, &server_error)) {
            es_destroy(unread);
            *failed = reply_missing(stream);
            return;
        }
        *failed = server_error;
        if (transact_peer_ended(t))
            *failed = es_keep_first(*failed, finish_on_server_end(stream));
    });
}

errstack_t *sq_trans_stream_write_from_tag(sq_trans_stream_t *stream, const void *source_tag, bool accept_corrupt,
                                           uint64_t offset, uint64_t length, uint64_t *stored,
                                           bool *corrupt_matched) {
    check_open(stream);
    TL_ASSERT(stream->access == SQ_TRANS_STREAM_WRITE_ONLY, "Read only access.");
    TL_ASSERT(source_tag != nullptr, "Inconsistent BLOB tag width.");
    *stored = 0;
    *corrupt_matched = false;
    transact_t *t = stream->transaction;
    // The command's arguments travel on channels 14 to 18.
    if (transact_get_channel_count(t) <= CH_SOURCE_OFFSET)
        return es_create(SQ_ERROR_UNSUPPORTED, "The server does not support storing from a tag.");
    uint64_t count = 0;
    bool corrupt = false;
    errstack_t *error = guarded(stream, [&](errstack_t **failed) {
        write_command(t, SQ_TRANS_STREAM_STORE_FROM_TAG);
        tr_write_string(t, CH_ACCEPT_CORRUPT, yes_no(accept_corrupt));
        // Channels 14, 15, 17 and 18 are not set to unbuffered, so each value is followed by a
        // flush of its own channel.
        tr_flush_channel(t, CH_ACCEPT_CORRUPT);
        tr_write(t, CH_SOURCE_TAG, source_tag, stream->tag_width);
        tr_flush_channel(t, CH_SOURCE_TAG);
        uint8_t bytes[8];
        put_be64(bytes, offset);
        tr_write(t, CH_SOURCE_OFFSET, bytes, sizeof bytes);
        tr_flush_channel(t, CH_SOURCE_OFFSET);
        put_be64(bytes, length);
        tr_write(t, CH_SOURCE_LENGTH, bytes, sizeof bytes);
        tr_flush_channel(t, CH_SOURCE_LENGTH);
        // A length of 0 takes the waiting path even when the stream asked for non-blocking
        // stitches.
        if (length != 0 && stream->non_blocking_stitch) {
            // Not answered: the whole range counts as stored.
            count = length;
            (void)tr_receive_pending(t);
        } else if (tr_wait_available(t, RX_STORED, 8)) {
            (void)transact_read_available(t, RX_STORED, bytes, sizeof bytes);
            count = get_be64(bytes);
            // The flag follows the count at once: "Yes" or "No".
            char flag[4] = {};
            // "No" has two bytes and "Yes" three, so waiting for three at once would stall on
            // "No". Two are read first and a third only after a 'Y'; the zero-filled array ends
            // the string in both cases.
            if (tr_wait_available(t, RX_CORRUPT, 2)) {
                (void)transact_read_available(t, RX_CORRUPT, flag, 2);
                if (flag[0] == 'Y' && tr_wait_available(t, RX_CORRUPT, 1))
                    (void)transact_read_available(t, RX_CORRUPT, flag + 2, 1);
            }
            corrupt = std::strcmp(flag, "Yes") == 0;
        }
        if (transact_peer_ended(t))
            *failed = es_keep_first(*failed, finish_on_server_end(stream));
        if (*failed == nullptr) {
            // Advances by the stored count, which comes from the server on the waiting path and
            // need not equal `length`.
            stream->offset += count;
            stream->length = std::max(stream->length, stream->offset);
        }
    });
    // After a failure the outputs keep 0 and false, even if a count had already been read.
    if (error == nullptr) {
        *stored = count;
        *corrupt_matched = corrupt;
    }
    return error;
}

// Asks for the tag of what has been stored so far. The stream stays open and its offset does not
// change, so storing can go on.
errstack_t *sq_trans_stream_tag(sq_trans_stream_t *stream, void *tag) {
    check_open(stream);
    TL_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
    // create leaves this flag off for reading streams, so they are refused here too, before
    // anything is sent.
    if (!stream->tag_without_close)
        return es_create(SQ_ERROR_UNSUPPORTED,
                         "The server does not support access to the tag without closing the stream.");
    transact_t *t = stream->transaction;
    return guarded(stream, [&](errstack_t **error) {
        write_command(t, SQ_TRANS_STREAM_GET_TAG);
        if (stream->mode != SQ_TRANS_STREAM_CREATE_BLOB)
            return;
        // Waits for a whole tag, so the caller's buffer is not filled in part.
        if (tr_wait_available(t, RX_TAG, stream->tag_width)) {
            (void)transact_read_available(t, RX_TAG, tag, stream->tag_width);
        } else if (transact_peer_ended(t)) {
            *error = finish_on_server_end(stream);
        } else {
            *error = es_create(SQ_ERROR_NETWORK, "Internal reference #B7E9A711.");
            es_push(*error, "Error retrieving BLOB tag.");
        }
    });
}

// There are two sources: an open stream asks the server for the current figures, while a closed
// one falls back on what the finish received.
errstack_t *sq_trans_stream_copy_operation_statistics(sq_trans_stream_t *stream, sq_operation_statistics_t *record) {
    sq_trans_stream_check(stream);
    sq_operation_statistics_check(record);
    if (!stream->closed) {
        if (!stream->statistics_supported)
            return es_create(SQ_ERROR_UNSUPPORTED, "The server does not support access to the operation statistics.");
        if (stream->mode == SQ_TRANS_STREAM_OPEN_BLOB)
            return es_create(SQ_ERROR_UNSUPPORTED,
                             "Operation statistics are only available when storing data to the server.");
        transact_t *t = stream->transaction;
        errstack_t *error = guarded(stream, [&](errstack_t **failed) {
            write_command(t, SQ_TRANS_STREAM_STATISTICS);
            uint8_t bytes[24];
            // Three BE64 values make 24 bytes, awaited as a whole so that a partial record is not
            // decoded.
            if (tr_wait_available(t, RX_STATISTICS, sizeof bytes)) {
                (void)transact_read_available(t, RX_STATISTICS, bytes, sizeof bytes);
                stream->statistics.input_bytes = get_be64(bytes);
                stream->statistics.unique_bytes_before_compression = get_be64(bytes + 8);
                stream->statistics.unique_bytes_after_compression = get_be64(bytes + 16);
                stream->statistics.valid = 1;
                return;
            }
            // Throws away figures from an earlier request, so that they cannot be handed out as
            // current after this failure.
            sq_operation_statistics_init(&stream->statistics);
            stream->statistics.valid = 0;
            if (transact_peer_ended(t)) {
                *failed = finish_on_server_end(stream);
                return;
            }
            *failed = es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                                "Not all of the operation statistics have been supplied by the server.");
        });
        if (error != nullptr)
            return error;
    }
    // Reached by a closed stream that received no figures, for instance one that was cancelled or
    // that was reading.
    if (stream->statistics.valid == 0)
        return es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
    sq_operation_statistics_copy(record, &stream->statistics);
    return nullptr;
}

// This is the local position, including a seek that has not been sent yet; a read sent ahead does
// not show in it.
uint64_t sq_trans_stream_get_offset(const sq_trans_stream_t *stream) {
    check_open(stream);
    return stream->offset;
}

// For an opened BLOB this starts as the length the server reported, and writes that pass the end
// raise it.
uint64_t sq_trans_stream_get_length(const sq_trans_stream_t *stream) {
    check_open(stream);
    return stream->length;
}

// Not a test for equality, because sq_trans_stream_set_offset accepts a place beyond the end.
bool sq_trans_stream_at_end(const sq_trans_stream_t *stream) {
    check_open(stream);
    return stream->offset >= stream->length;
}

// Uses the plain check instead of check_open, so that it can be asked after a failure has closed
// the stream.
bool sq_trans_stream_is_closed(const sq_trans_stream_t *stream) {
    sq_trans_stream_check(stream);
    return stream->closed;
}

// Works on a closed stream as well: requests that were not collected stay in the table until the
// stream is destroyed.
uint64_t sq_trans_stream_outstanding(const sq_trans_stream_t *stream) {
    sq_trans_stream_check(stream);
    return stream->tokens->requests.size();
}

// The stream has to be closed first, by a finish, a cancel or a failure. Requests still in the
// table are destroyed with their buffers, so pointers to them are invalid afterwards.
void sq_trans_stream_destroy(sq_trans_stream_t *stream, log_t *log) {
    sq_trans_stream_check(stream);
    TL_ASSERT(stream->closed, "Transaction stream is still open.");
    free_stream(stream, log);
}
