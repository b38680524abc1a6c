/*
 * Carries errors, numbers, text and session settings between the two ends of a transaction as
 * big-endian fields and wire text on numbered channels. Failures travel in two forms: some
 * functions return an error stack that the caller then owns, others throw tl::TransactError and
 * leave the details in the transaction, from which sq_trans_exception_error builds a stack.
 * Readers that work on bytes already received do not wait, so the end of the channel has to be
 * awaited before them if the whole value is needed. Client and server halves pair up: what
 * sq_trans_error_write sends on two channels, sq_trans_error_read takes back.
 */
#include "engine/sq_trans.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/tl_trans_observe.h"
#include "net/transact.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_trans";

namespace {

constexpr const char *CONNECTION_LOST = "Network connection lost.";

uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t get_be64(const uint8_t *p) { return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4); }

// Fills from the last byte backwards, shifting the value down each turn, so 0x01020304 is stored
// as 01 02 03 04 whatever the host's byte order.
void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// Every byte waiting on the channel.
std::vector<uint8_t> take_available(transact_t *transaction, uint32_t channel) {
    // Sized by what has arrived at this moment and then cut to the count really read. It does not
    // wait, so a caller that needs a complete value must first know that the peer has ended the
    // channel.
    std::vector<uint8_t> bytes(transact_get_available(transaction, channel));
    if (!bytes.empty())
        bytes.resize(transact_read_available(transaction, channel, bytes.data(), bytes.size()));
    return bytes;
}

// Builds the stack for a reply that arrived but cannot be decoded: the specific text first, then
// the same closing line that a lost connection gets. The caller owns the result.
errstack_t *malformed(const char *text) {
    errstack_t *error = es_create(SQ_ERROR_NETWORK, "%s", text);
    es_push(error, "%s", CONNECTION_LOST);
    return error;
}

// The wire text of an error stack ("" for NULL).
std::string wire_text(const errstack_t *error) {
    if (error == nullptr)
        return "";
    return es_text(const_cast<errstack_t *>(error), ES_STYLE_WIRE);
}

// Bridges the two failure styles: a returned error becomes an exception. The stack is destroyed
// because the exception carries none; whoever catches it gets the details from
// sq_trans_exception_error, which reads the transaction's own error.
void raise_if(errstack_t *error) {
    if (error != nullptr) {
        es_destroy(error);
        throw tl::TransactError();
    }
}

}  // namespace

// ---- Error replies --------------------------------------------------------------------

void sq_trans_error_write(transact_t *transaction, const errstack_t *error, uint32_t code_channel,
                          uint32_t text_channel) {
    raise_if(transact_write_be32(transaction, code_channel, static_cast<uint32_t>(es_get_code_or_zero(error))));
    tr_end_channel(transaction, code_channel);
    std::string text = wire_text(error);
    tr_write(transaction, text_channel, text.data(), text.size());
    tr_end_channel(transaction, text_channel);
}

errstack_t *sq_trans_error_read(transact_t *transaction, uint32_t code_channel, uint32_t text_channel) {
    // Both channels must have ended before anything is taken, because take_available returns only
    // what has arrived; without the waits a slow reply would look like a malformed one.
    errstack_t *failure = transact_wait_channel_end(transaction, code_channel);
    if (failure == nullptr)
        failure = transact_wait_channel_end(transaction, text_channel);
    if (failure != nullptr) {
        // The wait's own stack is dropped in favour of one built from the transaction's sticky
        // error, so a lost connection reads the same here as in the catch blocks.
        es_destroy(failure);
        return sq_trans_exception_error(transaction);
    }
    std::vector<uint8_t> code_bytes = take_available(transaction, code_channel);
    if (code_bytes.size() != 4)
        return malformed("Malformed error code returned by server.");
    const auto code = static_cast<int32_t>(get_be32(code_bytes.data()));
    // Code 0 means success, and the text channel is then not looked at.
    if (code == 0)
        return nullptr;
    std::vector<uint8_t> text = take_available(transaction, text_channel);
    if (text.empty())
        return malformed("Malformed error stack returned by server.");
    // The wire text arrives without a terminator, and es_parse takes a C string.
    text.push_back(0);
    errstack_t *error = es_parse(ES_STYLE_WIRE, reinterpret_cast<const char *>(text.data()));
    // The number from the code channel overrides whatever code the parsed text produced.
    es_set_code(error, code);
    return error;
}

bool sq_trans_server_reply(transact_t *transaction, log_t *log, errstack_t *error, uint32_t code_channel,
                           uint32_t text_channel) {
    try {
        sq_trans_error_write(transaction, error, code_channel, text_channel);
    } catch (const tl::TransactError &) {
        // The stack was handed over by the caller, so it must be logged and freed here before the
        // exception leaves; otherwise the server's real error would be lost behind the network
        // failure.
        if (error != nullptr) {
            sq_trans_log_error(log, error);
            es_destroy(error);
        }
        throw;
    }
    if (error == nullptr)
        return false;
    sq_trans_log_error(log, error);
    es_destroy(error);
    return true;
}

// Server counterpart of sq_trans_client_choice. A refusal sends no error reply on channels 0 and 1
// and neither waits for the client nor finishes the transaction; the caller learns of it from the
// abort result.
int32_t sq_trans_server_choice_reply(transact_t *transaction, log_t *log, const char *module, const char *refusal) {
    if (refusal != nullptr) {
        log_printf_optional(log, LOG_LEVEL_SEVERE, module, "%s", refusal);
        tr_end(transaction);
        return SQ_SERVER_RESULT_ABORT;
    }
    sq_trans_error_write(transaction, nullptr, 0, 1);
    // The order mirrors the client's: the reply goes out before this side ends, and the
    // transaction is finished only once the client's end has been seen.
    tr_end(transaction);
    tr_wait_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

// Counts the bytes after the size field itself. NULL has just the code, giving 4; a text of 5
// bytes gives 4 for the code, 4 for the text length and 5 for the text, so 13. It must stay in
// step with sq_trans_error_write_packed.
uint32_t sq_trans_error_packed_size(const errstack_t *error) {
    if (error == nullptr)
        return 4;
    return static_cast<uint32_t>(8 + wire_text(error).size());
}

errstack_t *sq_trans_error_write_packed(transact_t *transaction, uint32_t channel, const errstack_t *error) {
    std::string text = wire_text(error);
    // The header is 12 bytes when text follows (size, code, text length) and 8 for NULL, which has
    // no length field. The record is assembled in memory and handed over in one write.
    std::vector<uint8_t> record(text.empty() ? 8 : 12);
    put_be32(record.data(), sq_trans_error_packed_size(error));
    put_be32(record.data() + 4, static_cast<uint32_t>(es_get_code_or_zero(error)));
    if (!text.empty())
        put_be32(record.data() + 8, static_cast<uint32_t>(text.size()));
    record.insert(record.end(), text.begin(), text.end());
    return transact_write(transaction, channel, record.data(), record.size());
}

// Works through the record with a running count of bytes left, so that afterwards the channel
// stands at the next record. Two results come back: the returned stack reports a failure to read
// or a bad record, while `*out` holds the error the peer sent.
errstack_t *sq_trans_error_read_packed(transact_t *transaction, uint32_t channel, errstack_t **out) {
    *out = nullptr;
    uint32_t n = 0;
    uint32_t code = 0;
    if (errstack_t *error = transact_read_be32(transaction, channel, &n))
        return error;
    if (n < 4)  // a record too short for its own code: nothing more belongs to it
        return es_create(SQ_ERROR_NETWORK, "Malformed error record of %u bytes.", n);
    if (errstack_t *error = transact_read_be32(transaction, channel, &code))
        return error;
    // Cannot wrap, since n is at least 4 here. With n = 13 and a text length of 5, left goes 9,
    // then 5 after the length field, then 0 after the text. Had the length claimed 100, only the 5
    // bytes left would be taken; had it claimed 2, the other 3 would be skipped at the end.
    uint64_t left = n - 4;
    if (code != 0 && left >= 4) {
        uint32_t length = 0;
        if (errstack_t *error = transact_read_be32(transaction, channel, &length))
            return error;
        left -= 4;
        // Sized by the peer's words: the text kept is bounded, the rest skipped.
        const uint64_t take = std::min<uint64_t>({length, left, SQ_TRANS_ERROR_TEXT_MAX});
        std::string text(take, '\0');
        bool complete = false;
        uint64_t count = 0;
        if (take != 0) {
            if (errstack_t *error = transact_read(transaction, channel, text.data(), take, &complete, &count))
                return error;
            if (!complete)
                return es_create(SQ_ERROR_NETWORK, "Malformed error record of %u bytes.", n);
        }
        left -= take;
        *out = es_parse(ES_STYLE_WIRE, text.c_str());
        // The record's code field is decisive, not a code found in the text.
        es_set_code(*out, static_cast<int32_t>(code));
    } else if (code != 0) {
        *out = es_create(static_cast<int32_t>(code), "Malformed error record of %u bytes.", n);
    }
    // Drains what the branches above did not use: extra bytes after code 0, a remainder too short
    // for a length field, or text beyond the limit. Left unread, those bytes would be taken for
    // the start of the next record.
    if (left != 0) {
        bool complete = false;
        uint64_t count = 0;
        if (errstack_t *error = transact_read(transaction, channel, nullptr, left, &complete, &count)) {
            // A failed skip withdraws the stack already built, so the caller gets either a
            // returned failure or a value in `*out`, not both to free.
            if (*out != nullptr)
                es_destroy(*out);
            *out = nullptr;
            return error;
        }
    }
    return nullptr;
}

errstack_t *sq_trans_client_reply(transact_t *transaction) {
    errstack_t *error = nullptr;
    try {
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // If the reply was already read and only tr_finish raised, the server's error is kept, as
        // it says more than the network failure. A success reply followed by such a failure is
        // still reported as an error.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

// ---- Failures -------------------------------------------------------------------------

errstack_t *sq_trans_exception_error(transact_t *transaction) {
    errstack_t *sticky = transact_get_error(transaction);
    errstack_t *error =
        sticky != nullptr ? es_copy(sticky) : es_create(SQ_ERROR_NETWORK, "Network transaction exception error.");
    // Done on a copy, so the transaction's sticky error keeps its own code. The original text
    // stays in the stack while callers see one uniform network code.
    es_set_code(error, SQ_ERROR_NETWORK);
    es_push(error, "%s", CONNECTION_LOST);
    return error;
}

void sq_trans_network_error(errstack_t **error) {
    if (*error == nullptr)
        *error = es_create(SQ_ERROR_NETWORK, "Network transaction error.");
    es_set_code(*error, SQ_ERROR_NETWORK);
    es_push(*error, "%s", CONNECTION_LOST);
}

void sq_trans_log_error(log_t *log, errstack_t *error) {
    TL_ASSERT(error != nullptr, "NULL error stack passed.");
    // The assertion reports misuse; this test also covers a missing log, for which nothing is
    // written. The stack is not freed here and stays with the caller.
    if (error == nullptr || log == nullptr)
        return;
    log_error_stack(log, es_get_code(error) < 10000 ? LOG_LEVEL_ERROR : LOG_LEVEL_SEVERE, __FILE__, "", __LINE__,
                    error);
}

// The previous content of the rope is dropped first, so the same rope can be passed in again. Only
// the stream is created and destroyed here; the rope remains the caller's.
void sq_trans_own_banner(rope_t *banner) {
    rope_clear(banner);
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, banner);
    sq_misc_write_banner(stream, false);
    o_stream_destroy(stream);
}

// ---- Values on channels ---------------------------------------------------------------

void sq_trans_read_text(transact_t *transaction, uint32_t channel, uint64_t max, rope_t *text) {
    uint64_t n = transact_get_available(transaction, channel);
    if (n > max)
        n = max;
    // Passed on by length rather than as a C string, so zero bytes within the text do not cut it
    // short, and a read that returns fewer bytes than asked for shortens the result.
    std::string bytes(n, '\0');
    if (n != 0)
        bytes.resize(transact_read_available(transaction, channel, bytes.data(), n));
    rope_set_bytes(text, bytes.data(), bytes.size());
}

void sq_trans_read_text_ended(transact_t *transaction, uint32_t channel, uint64_t max, rope_t *text) {
    tr_wait_channel_end(transaction, channel);
    sq_trans_read_text(transaction, channel, max, text);
}

// Passes the work on and only reshapes a failure: the returned stack is altered in place to the
// network code and the closing line, and ownership goes to the caller.
errstack_t *sq_trans_observe_receive(transact_t *transaction, uint32_t channel, tl_observe_t *observe) {
    errstack_t *error = tl_trans_observe_receive(observe, transaction, channel);
    if (error != nullptr)
        sq_trans_network_error(&error);
    return error;
}

errstack_t *sq_trans_observe_send(transact_t *transaction, uint32_t channel, tl_observe_t *observe) {
    errstack_t *error = tl_trans_observe_send(observe, transaction, channel);
    if (error != nullptr)
        sq_trans_network_error(&error);
    return error;
}

void sq_trans_write_array_u64(transact_t *transaction, uint32_t channel, uint64_t count, const uint64_t *values) {
    // The count travels as 32 bits, so a larger one would be cut and disagree with the number of
    // values that follow.
    TL_ASSERT(count <= 0xFFFFFFFFull, "Too many array elements.");
    raise_if(transact_write_be32(transaction, channel, static_cast<uint32_t>(count)));
    for (uint64_t i = 0; i < count; ++i)
        raise_if(transact_write_be64(transaction, channel, values[i]));
}

void sq_trans_write_array_u32(transact_t *transaction, uint32_t channel, uint64_t count, const uint32_t *values) {
    TL_ASSERT(count <= 0xFFFFFFFFull, "Too many array elements.");
    raise_if(transact_write_be32(transaction, channel, static_cast<uint32_t>(count)));
    for (uint64_t i = 0; i < count; ++i)
        raise_if(transact_write_be32(transaction, channel, values[i]));
}

bool sq_trans_parse_array_u64(const void *buffer, uint64_t length, uint64_t capacity, uint64_t *values,
                              uint64_t *count) {
    // Cleared before any check, so a false return for a short buffer leaves zeros in `values`,
    // though `*count` is then untouched.
    if (capacity != 0)
        std::memset(values, 0, capacity * sizeof(uint64_t));
    if (length < 4)
        return false;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    const uint64_t announced = get_be32(bytes);
    // A longer list than the caller has room for is accepted in part. With capacity 2 and 5
    // announced, 4 + 16 = 20 bytes are enough, two values are copied and `*count` becomes 5, so
    // the caller must not use it as the number of values filled in.
    const uint64_t take = announced < capacity ? announced : capacity;
    if (length < 4 + 8 * take)
        return false;
    for (uint64_t i = 0; i < take; ++i)
        values[i] = get_be64(bytes + 4 + 8 * i);
    *count = announced;
    return true;
}

bool sq_trans_read_array_u64(transact_t *transaction, uint32_t channel, uint64_t expected, uint64_t *values) {
    std::vector<uint8_t> bytes = take_available(transaction, channel);
    // The size test comes first because get_be32 needs 4 bytes. For 3 expected values exactly 28
    // bytes must be there. On a mismatch `values` is left as it was, but the bytes have already
    // been taken from the channel.
    if (bytes.size() < 4 || get_be32(bytes.data()) != expected || bytes.size() - 4 != 8 * expected)
        return false;
    for (uint64_t i = 0; i < expected; ++i)
        values[i] = get_be64(bytes.data() + 4 + 8 * i);
    return true;
}

void sq_trans_read_array_u64_upto(transact_t *transaction, uint32_t channel, uint64_t capacity, uint64_t *values,
                                  uint64_t *count) {
    if (capacity != 0)
        std::memset(values, 0, capacity * sizeof(uint64_t));
    uint32_t announced = 0;
    raise_if(transact_read_be32(transaction, channel, &announced));
    // Values announced beyond the capacity stay unread on the channel. Unlike
    // sq_trans_parse_array_u64, the count reported is the number stored, so capacity 2 with 5
    // announced reports 2.
    const uint64_t take = announced < capacity ? announced : capacity;
    for (uint64_t i = 0; i < take; ++i)
        raise_if(transact_read_be64(transaction, channel, &values[i]));
    *count = take;
}

bool sq_trans_read_array_u32(transact_t *transaction, uint32_t channel, uint64_t capacity, uint32_t *values,
                             uint64_t *count) {
    std::vector<uint8_t> bytes = take_available(transaction, channel);
    if (bytes.size() < 4)
        return false;
    const uint64_t announced = get_be32(bytes.data());
    // Here a list longer than the capacity is refused rather than shortened. The count is held in
    // 64 bits, so 4 * announced cannot overflow for any 32-bit count.
    if (announced > capacity || bytes.size() - 4 != 4 * announced)
        return false;
    for (uint64_t i = 0; i < announced; ++i)
        values[i] = get_be32(bytes.data() + 4 + 4 * i);
    *count = announced;
    return true;
}

// Appends without clearing the rope. An empty array adds nothing, and the values 3, 0 and 7 add
// \"3,0,7\".
void sq_trans_format_u32_list(const array_t *values, rope_t *text) {
    for (uwide i = 0; i < array_get_length(values); ++i)
        rope_append_printf(text, i == 0 ? "%u" : ",%u", *static_cast<const uint32_t *>(array_get(values, i)));
}

errstack_t *sq_trans_parse_u32_list(const char *text, array_t *values) {
    errstack_t *error = nullptr;
    std::string all = text != nullptr ? text : "";
    size_t start = 0;
    // The bound includes the end of the string, so a trailing comma yields one last empty piece,
    // which is skipped. After the final piece start is one past the size, which ends the loop,
    // also for empty or NULL text.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        std::string piece = all.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty())
            continue;
        uint32_t value = 0;
        if (const char *complaint = tl_string_to_u32(piece.c_str(), &value)) {
            // A piece that fails to parse still adds an element, so later values keep their
            // positions: \"3,x,7\" gives 3, 0, 7 and an error naming x. Only the first complaint
            // is kept, so a returned error does not mean the array is unchanged.
            value = 0;
            if (error == nullptr) {
                error = es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", complaint);
                es_push(error, "Error parsing received cluster number \"%s\".", piece.c_str());
            }
        }
        array_append(values, &value);
    }
    return error;
}

void sq_trans_write_operation_statistics(transact_t *transaction, uint32_t channel,
                                         const sq_operation_statistics_t *record) {
    // Three 8-byte numbers at offsets 0, 8 and 16, then the flag at 24, reduced to 0 or 1 because
    // the reader looks at its lowest bit only.
    uint8_t bytes[25];
    put_be64(bytes, record->input_bytes);
    put_be64(bytes + 8, record->unique_bytes_before_compression);
    put_be64(bytes + 16, record->unique_bytes_after_compression);
    bytes[24] = record->valid != 0 ? 1 : 0;
    tr_write(transaction, channel, bytes, sizeof bytes);
}

errstack_t *sq_trans_read_operation_statistics(transact_t *transaction, uint32_t channel,
                                               sq_operation_statistics_t *record) {
    std::vector<uint8_t> bytes = take_available(transaction, channel);
    // The flag byte is optional: 24 bytes are accepted and count as valid, and bytes past the 25th
    // are ignored. With fewer than 24 the record is left untouched.
    if (bytes.size() < 24)
        return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                         "Not all of the operation statistics have been supplied by the server.");
    record->input_bytes = get_be64(bytes.data());
    record->unique_bytes_before_compression = get_be64(bytes.data() + 8);
    record->unique_bytes_after_compression = get_be64(bytes.data() + 16);
    record->valid = bytes.size() > 24 ? (bytes[24] & 1) : 1;
    return nullptr;
}

// ---- Session parameters ---------------------------------------------------------------

void sq_trans_format_session_parameters(transact_t *transaction, uint32_t channels, char *buffer) {
    const int n = std::snprintf(buffer, SQ_TRANS_PARAMETERS_SIZE, "%s=%u,%s=%llu", "CHANNELS", channels,
                                "CONNECTION_ID",
                                static_cast<unsigned long long>(cs_get_id(transact_get_connection(transaction))));
    // snprintf returns the length the full text would have had, so a result equal to the buffer
    // size already means the last character was lost to the terminator.
    TL_ASSERT(n >= 0 && n < static_cast<int>(SQ_TRANS_PARAMETERS_SIZE), "Buffer to small.");
}

namespace {

errstack_t *bad_value(const std::string &key, const std::string &value, const char *why) {
    return es_create(SQ_ERROR_NETWORK, "Invalid '%s' value '%s' conversion returned error %s", key.c_str(),
                     value.c_str(), why);
}

// Accepts 32 to 126 only. Bytes from 128 up fail whether char is signed (negative, below 32) or
// unsigned (above 126). Empty text passes.
bool printable(const std::string &text) {
    for (char c : text)
        if (c < 32 || c > 126)
            return false;
    return true;
}

}  // namespace

// Items are applied one by one as they are read, so when a later item is bad the earlier ones have
// already changed the transaction. The first error ends the loop and is returned to the caller.
// For \"CHANNELS=16,CONNECTION_ID=7\" the channel count is set to 16 and the label to 7.
errstack_t *sq_trans_apply_session_parameters(log_t *log, const char *text, version_t peer_version,
                                              transact_t *transaction, bool client) {
    std::string all = text != nullptr ? text : "";
    errstack_t *error = nullptr;
    bool channels_applied = false;
    size_t start = 0;
    while (error == nullptr && start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        std::string item = all.substr(start, comma - start);
        start = comma + 1;
        if (item.empty())
            continue;
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            error = bad_value(item, "", "No value.");
            break;
        }
        // Split at the first equals sign, so a value may itself contain more of them.
        std::string key = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        if (tl_string_equal(key.c_str(), "CHANNELS", TL_CASE_INSENSITIVE)) {
            uint32_t count = 0;
            if (const char *complaint = tl_string_to_u32(value.c_str(), &count))
                error = bad_value(key, value, complaint);
            else if (count == 0)
                error = bad_value(key, value, "Less than or equal to zero.");
            else if (!client && count < SQ_TRANS_HELLO_CHANNELS) {
                // The server's own "Hello" reply needs these channels; a narrower
                // transaction would end the server at its first reply.
                char why[64];
                std::snprintf(why, sizeof why, "Fewer than %u channels.", SQ_TRANS_HELLO_CHANNELS);
                error = bad_value(key, value, why);
            } else if (client && count > SQ_TRANS_CHANNELS)
                error = es_create(SQ_ERROR_NETWORK,
                                  "The session parameter of %u transaction channels exceeds the clients requested "
                                  "channel count of %u.",
                                  count, SQ_TRANS_CHANNELS);
            else {
                const uint32_t set = transact_set_channel_count(transaction, count);
                // Only the client insists on getting the exact count, having already refused
                // anything above its own limit. The server has no upper limit here and accepts
                // what transact_set_channel_count settles on.
                if (client)
                    TL_ASSERT(set == count, "Failed to set supported channels, requested %u, set %u.", count, set);
                channels_applied = true;
            }
        } else if (tl_string_equal(key.c_str(), "CONNECTION_ID", TL_CASE_INSENSITIVE)) {
            // The identifier serves only as a label, so a bad one is logged and passed over
            // instead of failing the session.
            if (printable(value))
                transact_set_label(transaction, value.c_str());
            else
                log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "Unprintable connection identifier received.");
        }
    }
    // The fallback is only for a peer that named no channel count; a count set in the loop must
    // not be overwritten by the default.
    if (error == nullptr && !channels_applied &&
        version_compare(peer_version, version_make(VERSION_ANY, 3, 2, VERSION_ANY))) {
        const uint32_t set = transact_set_channel_count(transaction, SQ_TRANS_CHANNELS);
        TL_ASSERT(set == SQ_TRANS_CHANNELS, "Failed to set supported channels, requested %i, set %i.",
                  static_cast<int>(SQ_TRANS_CHANNELS), static_cast<int>(set));
    }
    return error;
}

errstack_t *sq_trans_parse_banner_version(const char *banner, version_t *version) {
    *version = 0;
    // The search stops at the first capital V anywhere in the banner, and the text from that
    // letter on, V included, goes to version_parse. A NULL banner is reported like one without a
    // V.
    const char *v = banner != nullptr ? std::strchr(banner, 'V') : nullptr;
    const char *complaint = v == nullptr ? "Version not found." : version_parse(v, version);
    if (complaint == nullptr)
        return nullptr;
    return es_create(SQ_ERROR_PROTOCOL_VERSION,
                     "The client version could not be determined from the version string \"%s\", error \"%s\".",
                     banner != nullptr ? banner : "", complaint);
}

void sq_trans_client_choice(transact_t *transaction, const char *choice, const rope_t *list, rope_t *offer,
                            errstack_t **error) {
    // Ending channel 1 completes the choice for the server. The reply then comes back on channels
    // 0 and 1, the same pair that sq_trans_server_choice_reply writes.
    tr_write_string_end(transaction, 1, choice);
    tr_end(transaction);
    *error = sq_trans_error_read(transaction, 0, 1);
    // Copied whether or not the server reported an error, and before the waits, so the offer is
    // already filled in if one of them raises.
    rope_set_rope(offer, list);
    tr_wait_end(transaction);
    tr_finish(transaction);
}
