/*
 * Holds the target's answer to a tag request and moves it over a channel. create and destroy wrap
 * init and clear, so heap and caller storage follow the same rules. The writer borrows the record
 * and leaves its error in place; the reader needs an initialised record and hands it the error it
 * parsed. Both use the order tag, result, error.
 */
#include "qnp4/sq_qnp4_tag_reply.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "qnp4/sq_qnp4_common.h"

static constexpr const char *AS_MODULE = "sq_qnp4_tag_reply";

void sq_qnp4_tag_reply_init(sq_qnp4_tag_reply_t *reply, const sq_blob_tag_t *tag, uint16_t result,
                            errstack_t *error) {
    reply->magic1 = SQ_QNP4_TAG_REPLY_MAGIC1;
    sq_qnp4_tag_init_copy(&reply->tag, tag);
    reply->result = result;
    reply->error = error;
    reply->magic2 = SQ_QNP4_TAG_REPLY_MAGIC2;
}

void sq_qnp4_tag_reply_clear(sq_qnp4_tag_reply_t *reply) {
    // The check comes first, so a record that is not live is caught before its error and tag are
    // released.
    sq_qnp4_tag_reply_check(reply);
    sq_qnp4_error_drop(&reply->error);
    sq_blob_tag_finalise(&reply->tag);
    // These are the complements of the live words (0x2EA6B14B becomes 0xD1594EB4). A cleared
    // record needs a new init before it can be used or cleared again.
    reply->magic1 = SQ_QNP4_TAG_REPLY_DEAD1;
    reply->magic2 = SQ_QNP4_TAG_REPLY_DEAD2;
}

sq_qnp4_tag_reply_t *sq_qnp4_tag_reply_create(const sq_blob_tag_t *tag, uint16_t result, errstack_t *error) {
    auto *reply = new sq_qnp4_tag_reply_t{};
    sq_qnp4_tag_reply_init(reply, tag, result, error);
    return reply;
}

void sq_qnp4_tag_reply_destroy(sq_qnp4_tag_reply_t *reply) {
    sq_qnp4_tag_reply_clear(reply);
    delete reply;
}

void sq_qnp4_tag_reply_check(const sq_qnp4_tag_reply_t *reply) {
    TL_ASSERT(reply != nullptr, "NULL object.");
    TL_ASSERT(reply->magic1 == SQ_QNP4_TAG_REPLY_MAGIC1, "Magic 1.");
    TL_ASSERT(reply->magic2 == SQ_QNP4_TAG_REPLY_MAGIC2, "Magic 2.");
}

errstack_t *sq_qnp4_tag_reply_write(const sq_qnp4_tag_reply_t *reply, transact_t *transaction, uint32_t channel) {
    sq_qnp4_tag_reply_check(reply);
    std::vector<uint8_t> out;
    // The 2 is the result field. A tag field of 34 bytes and the 4 counted for an empty error give
    // 40.
    sq_qnp4_put_header(&out, SQ_QNP4_TAG_REPLY, sq_qnp4_tag_size(&reply->tag) + 2 + sq_qnp4_error_size(reply->error));
    sq_qnp4_tag_put(&out, &reply->tag);
    sq_qnp4_put_be16(&out, reply->result);
    sq_qnp4_error_put(&out, reply->error);
    return sq_qnp4_send(transaction, channel, out);
}

errstack_t *sq_qnp4_tag_reply_read(transact_t *transaction, uint32_t channel, sq_qnp4_tag_reply_t *reply) {
    sq_qnp4_tag_reply_check(reply);
    // The old error goes before anything is read, because success overwrites the pointer and would
    // leak it.
    sq_qnp4_error_drop(&reply->error);
    sq_qnp4_body_t body;
    if (errstack_t *error =
            sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_TAG_REPLY, SQ_QNP4_TAG_REPLY, nullptr))
        return error;
    // The tag is read into a local, so a failure leaves the record's tag and result as they were.
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    uint16_t result = 0;
    errstack_t *carried = nullptr;
    uint32_t counted = 0;
    errstack_t *error = sq_qnp4_body_tag(&body, &tag);
    if (error == nullptr)
        error = sq_qnp4_body_be16(&body, &result);
    if (error == nullptr)
        error = sq_qnp4_body_error(&body, &carried, &counted);
    if (error == nullptr)
        error = sq_qnp4_body_finish(&body);
    if (error == nullptr) {
        sq_blob_tag_set(&reply->tag, sq_blob_tag_get_data(&tag), sq_blob_tag_get_length(&tag));
        reply->result = result;
        // Ownership of the parsed error passes to the record here. If a later step failed, the
        // other branch frees it.
        reply->error = carried;
    } else if (carried != nullptr) {
        es_destroy(carried);
    }
    sq_blob_tag_finalise(&tag);
    return error;
}
