/*
 * Holds the source's question whether the target already has a BLOB, and moves it over a channel.
 * create and destroy wrap init and clear, for records on the heap or in caller storage. Writer and
 * reader must agree on the order flags, tag, length, increment. The reader works on an initialised
 * record and changes it once the whole message has been accepted, so a failed read leaves the
 * earlier content in place.
 */
#include "qnp4/sq_qnp4_tag_request.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "qnp4/sq_qnp4_common.h"

static constexpr const char *AS_MODULE = "sq_qnp4_tag_request";

void sq_qnp4_tag_request_init(sq_qnp4_tag_request_t *request, uint16_t flags, const sq_blob_tag_t *tag,
                              uint64_t blob_length, uint32_t increment) {
    request->magic1 = SQ_QNP4_TAG_REQUEST_MAGIC1;
    request->flags = flags;
    sq_qnp4_tag_init_copy(&request->tag, tag);
    request->blob_length = blob_length;
    request->increment = increment;
    request->magic2 = SQ_QNP4_TAG_REQUEST_MAGIC2;
}

void sq_qnp4_tag_request_clear(sq_qnp4_tag_request_t *request) {
    // A second clear of the same record fails here, before the tag could be finalised twice.
    sq_qnp4_tag_request_check(request);
    sq_blob_tag_finalise(&request->tag);
    // The dead words are computed in place as complements: 0x257F70DC becomes 0xDA808F23, which
    // the check rejects.
    request->magic1 = ~SQ_QNP4_TAG_REQUEST_MAGIC1;
    request->magic2 = ~SQ_QNP4_TAG_REQUEST_MAGIC2;
}

sq_qnp4_tag_request_t *sq_qnp4_tag_request_create(uint16_t flags, const sq_blob_tag_t *tag, uint64_t blob_length,
                                                  uint32_t increment) {
    auto *request = new sq_qnp4_tag_request_t{};
    sq_qnp4_tag_request_init(request, flags, tag, blob_length, increment);
    return request;
}

void sq_qnp4_tag_request_destroy(sq_qnp4_tag_request_t *request) {
    sq_qnp4_tag_request_clear(request);
    delete request;
}

void sq_qnp4_tag_request_check(const sq_qnp4_tag_request_t *request) {
    TL_ASSERT(request != nullptr, "NULL object.");
    TL_ASSERT(request->magic1 == SQ_QNP4_TAG_REQUEST_MAGIC1, "Magic 1.");
    TL_ASSERT(request->magic2 == SQ_QNP4_TAG_REQUEST_MAGIC2, "Magic 2.");
}

errstack_t *sq_qnp4_tag_request_write(const sq_qnp4_tag_request_t *request, transact_t *transaction,
                                      uint32_t channel) {
    sq_qnp4_tag_request_check(request);
    std::vector<uint8_t> out;
    // The 14 is 2 bytes of flags, 8 of BLOB length and 4 of increment. With a tag field of 34
    // bytes, 48 is declared.
    sq_qnp4_put_header(&out, SQ_QNP4_TAG_REQUEST, sq_qnp4_tag_size(&request->tag) + 14);
    sq_qnp4_put_be16(&out, request->flags);
    sq_qnp4_tag_put(&out, &request->tag);
    sq_qnp4_put_be64(&out, request->blob_length);
    sq_qnp4_put_be32(&out, request->increment);
    return sq_qnp4_send(transaction, channel, out);
}

errstack_t *sq_qnp4_tag_request_read(transact_t *transaction, uint32_t channel, sq_qnp4_tag_request_t *request) {
    // The record must already be initialised, because on success its existing tag is replaced in
    // place and its magic words are not written again.
    sq_qnp4_tag_request_check(request);
    sq_qnp4_body_t body;
    if (errstack_t *error =
            sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_TAG_REQUEST, SQ_QNP4_TAG_REQUEST, nullptr))
        return error;
    uint16_t flags = 0;
    uint64_t blob_length = 0;
    uint32_t increment = 0;
    sq_blob_tag_t tag;
    // Once the local tag exists, errors are chained through one variable, so that the finalise at
    // the end is reached on success and failure alike.
    sq_blob_tag_init(&tag, nullptr, 0);
    errstack_t *error = sq_qnp4_body_be16(&body, &flags);
    if (error == nullptr)
        error = sq_qnp4_body_tag(&body, &tag);
    if (error == nullptr)
        error = sq_qnp4_body_be64(&body, &blob_length);
    if (error == nullptr)
        error = sq_qnp4_body_be32(&body, &increment);
    if (error == nullptr)
        error = sq_qnp4_body_finish(&body);
    // This comes after the finish step, so a message that fails there does not alter the record
    // either.
    if (error == nullptr) {
        request->flags = flags;
        sq_blob_tag_set(&request->tag, sq_blob_tag_get_data(&tag), sq_blob_tag_get_length(&tag));
        request->blob_length = blob_length;
        request->increment = increment;
    }
    sq_blob_tag_finalise(&tag);
    return error;
}
