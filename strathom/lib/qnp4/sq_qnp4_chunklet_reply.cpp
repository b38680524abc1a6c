/*
 * Builds and parses the message that carries one chunklet, or the error that stands in for it. The
 * writer declares the full length first, queues flags, error and check record as one piece, and
 * then queues the data straight from the chunklet's memory. The reader drops what the reply held
 * before, lets read_body parse in the same order, and puts the data into the caller's buffer. That
 * buffer must therefore outlive any use of the reply's chunklet data.
 */
#include "qnp4/sq_qnp4_chunklet_reply.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"

static constexpr const char *AS_MODULE = "sq_qnp4_chunklet_reply";

namespace {

// Parses the fields in wire order. A carried error still counts as a successful read: the function
// returns null, leaves the chunklet's data null and sets reply->error, so callers have to look at
// both.
errstack_t *read_body(sq_qnp4_body_t *body, bool old, void *buffer, uint64_t size, sq_qnp4_chunklet_reply_t *reply,
                      uint64_t *data_length) {
    if (errstack_t *error = sq_qnp4_body_be16(body, &reply->flags))
        return error;
    uint32_t counted = 0;
    if (errstack_t *error = sq_qnp4_body_error(body, &reply->error, &counted))
        return error;
    // The record's bytes are written alike for both codes, but its counted length depends on the
    // layout; for the old code 2 counted bytes are set aside before the record is read.
    if (old) {
        if (errstack_t *error = sq_qnp4_body_reserve(body, 2))
            return error;
    }
    reply->chunklet.data = nullptr;
    uint64_t consumed = 0;
    if (errstack_t *error = sq_qnp4_check_record_read(body, &reply->chunklet, &consumed))
        return error;
    if (reply->error == nullptr) {
        const uint64_t length = sq_qnp4_chunklet_stored_length(&reply->chunklet);
        // The length comes from the peer's record, so it is compared with the buffer before
        // anything is copied: a stored length of 70000 against a size of 65536 ends here.
        if (length > size)
            return es_create(SQ_ERROR_PROTOCOL, "Replication settings mismatch");
        if (errstack_t *error = sq_qnp4_body_bytes(body, buffer, length, "Timeout waiting for chunklet data."))
            return error;
        reply->chunklet.data = buffer;
        *data_length = length;
    }
    return sq_qnp4_body_finish(body);
}

}  // namespace

void sq_qnp4_chunklet_reply_init(sq_qnp4_chunklet_reply_t *reply) {
    reply->magic1 = SQ_QNP4_CHUNKLET_REPLY_MAGIC1;
    reply->flags = 0;
    reply->error = nullptr;
    reply->chunklet = sq_parsed_chunklet{};
    sq_chunklet_hash_init(&reply->chunklet.hash, nullptr, 0);
    reply->magic2 = SQ_QNP4_CHUNKLET_REPLY_MAGIC2;
}

// Inverting both magics makes a second clear, or a later use without a new init, fail the check.
void sq_qnp4_chunklet_reply_clear(sq_qnp4_chunklet_reply_t *reply) {
    sq_qnp4_chunklet_reply_check(reply);
    sq_qnp4_error_drop(&reply->error);
    reply->chunklet.data = nullptr;
    reply->magic1 = ~SQ_QNP4_CHUNKLET_REPLY_MAGIC1;
    reply->magic2 = ~SQ_QNP4_CHUNKLET_REPLY_MAGIC2;
}

sq_qnp4_chunklet_reply_t *sq_qnp4_chunklet_reply_create() {
    auto *reply = new sq_qnp4_chunklet_reply_t{};
    sq_qnp4_chunklet_reply_init(reply);
    return reply;
}

void sq_qnp4_chunklet_reply_destroy(sq_qnp4_chunklet_reply_t *reply) {
    sq_qnp4_chunklet_reply_clear(reply);
    delete reply;
}

void sq_qnp4_chunklet_reply_check(const sq_qnp4_chunklet_reply_t *reply) {
    TL_ASSERT(reply != nullptr, "NULL object.");
    TL_ASSERT(reply->magic1 == SQ_QNP4_CHUNKLET_REPLY_MAGIC1, "Magic 1.");
    TL_ASSERT(reply->magic2 == SQ_QNP4_CHUNKLET_REPLY_MAGIC2, "Magic 2.");
}

// Swaps the two low bits and drops the rest: 1 gives 2, 2 gives 1, 3 stays 3, and 5 (bit 0 with
// the compressed bit 4) gives 2.
uint16_t sq_qnp4_chunklet_reply_flags(uint16_t request_flags) {
    return static_cast<uint16_t>(((request_flags & 1) != 0 ? 2 : 0) | ((request_flags & 2) != 0 ? 1 : 0));
}

errstack_t *sq_qnp4_chunklet_reply_write(transact_t *transaction, uint32_t channel, uint32_t layout, uint16_t flags,
                                         const errstack_t *error, const sq_parsed_chunklet *chunklet,
                                         sq_statistics_t *statistics, log_t *log) {
    const uint32_t data_length = error == nullptr ? sq_qnp4_chunklet_stored_length(chunklet) : 0;
    TL_ASSERT(data_length == 0 || chunklet->data != nullptr, "Chunklet data is missing.");
    // The sum is made in 64 bits so that the assertion below sees a total too large for the
    // header's 32-bit field before the cast could cut it.
    const uint64_t length = static_cast<uint64_t>(sq_qnp4_check_record_counted(chunklet, layout)) +
                            sq_qnp4_error_size(error) + 2 + data_length;
    TL_ASSERT(length <= UINT32_MAX, "Chunklet reply too large.");
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, layout >= SQ_QNP4_LAYOUT_EXACT ? SQ_QNP4_CHUNKLET_REPLY : SQ_QNP4_CHUNKLET_REPLY_OLD,
                       static_cast<uint32_t>(length));
    sq_qnp4_put_be16(&out, flags);
    sq_qnp4_error_put(&out, error);
    sq_qnp4_check_record_put(&out, chunklet);
    if (errstack_t *failure = sq_qnp4_send(transaction, channel, out))
        return failure;
    if (data_length != 0) {
        if (errstack_t *failure = transact_write(transaction, channel, chunklet->data, data_length))
            return failure;
        if (statistics != nullptr)
            sq_statistics_add_2(statistics, log, SQ_STAT_REPLICATE_CHUNKLETS_DATA_SENT_SIZE, data_length,
                                SQ_STAT_REPLICATE_CHUNKLETS_WITH_DATA_SENT, 1);
    }
    log_printf_optional(log, LOG_LEVEL_DEBUG_2, AS_MODULE, "Chunklet reply write");
    return nullptr;
}

errstack_t *sq_qnp4_chunklet_reply_read(transact_t *transaction, uint32_t channel, void *buffer, uint64_t size,
                                        sq_statistics_t *statistics, log_t *log, sq_qnp4_chunklet_reply_t *reply) {
    sq_qnp4_chunklet_reply_check(reply);
    sq_qnp4_error_drop(&reply->error);
    sq_qnp4_body_t body;
    uint32_t code = 0;
    errstack_t *error = sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_CHUNKLET_REPLY,
                                          SQ_QNP4_CHUNKLET_REPLY_OLD, &code);
    uint64_t data_length = 0;
    if (error == nullptr)
        error = read_body(&body, code == SQ_QNP4_CHUNKLET_REPLY_OLD, buffer, size, reply, &data_length);
    // A failure can come after the carried error was parsed or the data pointer set. Both are
    // undone, so a failed read leaves neither in the reply.
    if (error != nullptr) {
        sq_qnp4_error_drop(&reply->error);
        reply->chunklet.data = nullptr;
        return error;
    }
    if (statistics != nullptr && data_length != 0)
        sq_statistics_add_2(statistics, log, SQ_STAT_REPLICATE_CHUNKLETS_DATA_RECEIVED_SIZE,
                            static_cast<int64_t>(data_length), SQ_STAT_REPLICATE_CHUNKLETS_WITH_DATA_RECEIVED, 1);
    log_printf_optional(log, LOG_LEVEL_DEBUG_2, AS_MODULE, "Chunklet reply read");
    return nullptr;
}
