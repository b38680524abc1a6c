/*
 * Builds, checks, sends and parses the target's answer to a stitch. The writer works from plain
 * values, while the reader parses a message and wraps the result in a new heap object. Both sides
 * must keep the same field order: byte count, flags, error record. Magic words at both ends of the
 * object let the check reject a pointer to something else.
 */
#include "qnp4/sq_qnp4_stitch_reply.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "qnp4/sq_qnp4_common.h"

static constexpr const char *AS_MODULE = "sq_qnp4_stitch_reply";

sq_qnp4_stitch_reply_t *sq_qnp4_stitch_reply_create(uint64_t bytes, bool flag, errstack_t *error) {
    return new sq_qnp4_stitch_reply_t{SQ_QNP4_STITCH_REPLY_MAGIC1, bytes, flag, error, SQ_QNP4_STITCH_REPLY_MAGIC2};
}

void sq_qnp4_stitch_reply_check(const sq_qnp4_stitch_reply_t *reply) {
    TL_ASSERT(reply != nullptr, "NULL object.");
    TL_ASSERT(reply->magic1 == SQ_QNP4_STITCH_REPLY_MAGIC1, "Magic 1.");
    TL_ASSERT(reply->magic2 == SQ_QNP4_STITCH_REPLY_MAGIC2, "Magic 2.");
}

void sq_qnp4_stitch_reply_destroy(sq_qnp4_stitch_reply_t *reply) {
    sq_qnp4_stitch_reply_check(reply);
    // The dead words are the bitwise complements of the live ones (0x0AF730A0 becomes 0xF508CF5F),
    // so a stamped object does not pass the check.
    reply->magic1 = SQ_QNP4_STITCH_REPLY_DEAD1;
    sq_qnp4_error_drop(&reply->error);
    reply->magic2 = SQ_QNP4_STITCH_REPLY_DEAD2;
    delete reply;
}

errstack_t *sq_qnp4_stitch_reply_write(uint64_t bytes, bool flag, const errstack_t *error, transact_t *transaction,
                                       uint32_t channel) {
    std::vector<uint8_t> out;
    // The 10 is 8 bytes of count plus 2 of flags. On success the error record counts 4, which
    // gives 14, the least the reader accepts.
    sq_qnp4_put_header(&out, SQ_QNP4_STITCH_REPLY, sq_qnp4_error_size(error) + 10);
    sq_qnp4_put_be64(&out, bytes);
    sq_qnp4_put_be16(&out, flag ? 1 : 0);
    sq_qnp4_error_put(&out, error);
    return sq_qnp4_send(transaction, channel, out);
}

errstack_t *sq_qnp4_stitch_reply_read(sq_qnp4_stitch_reply_t **reply, transact_t *transaction, uint32_t channel) {
    *reply = nullptr;
    sq_qnp4_body_t body;
    if (errstack_t *error =
            sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_STITCH_REPLY, SQ_QNP4_STITCH_REPLY, nullptr))
        return error;
    // Kept aside because body.left shrinks as fields are read, and the later message reports the
    // size as declared.
    const uint64_t declared = body.left;
    if (declared < 14)
        return es_create(SQ_ERROR_PROTOCOL, "The package size %u is too small. Should at least be %u.",
                         static_cast<uint32_t>(declared), 14);
    uint64_t bytes = 0;
    // Bit 0 alone is evaluated below; other set bits are ignored.
    uint16_t flags = 0;
    if (errstack_t *error = sq_qnp4_body_be64(&body, &bytes))
        return error;
    if (errstack_t *error = sq_qnp4_body_be16(&body, &flags))
        return error;
    errstack_t *carried = nullptr;
    uint32_t counted = 0;
    if (errstack_t *error = sq_qnp4_body_error(&body, &carried, &counted)) {
        es_push(error, "The package size %u is too small.", static_cast<uint32_t>(declared));
        return error;
    }
    if (errstack_t *error = sq_qnp4_body_finish(&body)) {
        // The carried error has no reply object to own it yet, so it is freed here.
        if (carried != nullptr)
            es_destroy(carried);
        return error;
    }
    *reply = sq_qnp4_stitch_reply_create(bytes, (flags & 1) != 0, carried);
    return nullptr;
}
