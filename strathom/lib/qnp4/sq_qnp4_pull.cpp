/*
 * Carries the request that opens a pull and the two answers a source can give, a reply or an
 * error. Each writer builds its whole command in a byte vector, header first, and sends it in one
 * call. Each reader walks a body opened with the declared length and finishes it before reporting
 * success. The fields carry no names, so writer and reader must keep the same order and widths.
 * Nothing is kept between calls.
 */
#include "qnp4/sq_qnp4_pull.h"

#include <vector>

#include "base/errstack.h"
#include "engine/sq_blob_tag.h"
#include "qnp4/sq_qnp4_common.h"

errstack_t *sq_qnp4_pull_request_write(transact_t *transaction, uint32_t channel,
                                       const sq_qnp4_pull_request_fields_t *fields, const sq_blob_tag_t *tag) {
    std::vector<uint8_t> out;
    // The 22 fixed bytes are flags 4, version 2, pending menus 4, menu size 4 and compression set
    // 8; the tag field brings its own size.
    sq_qnp4_put_header(&out, SQ_QNP4_PULL_REQUEST, sq_qnp4_tag_size(tag) + 22);
    sq_qnp4_put_be32(&out, fields->skip_compression ? 1 : 0);
    sq_qnp4_put_be16(&out, fields->version);
    sq_qnp4_put_be32(&out, fields->pending_menus);
    sq_qnp4_put_be32(&out, fields->menu_size);
    sq_qnp4_put_be64(&out, fields->compression_set);
    sq_qnp4_tag_put(&out, tag);
    return sq_qnp4_send_flush(transaction, channel, out);
}

errstack_t *sq_qnp4_pull_request_read(transact_t *transaction, uint32_t channel,
                                      sq_qnp4_pull_request_fields_t *fields, sq_blob_tag_t **tag) {
    *tag = nullptr;
    sq_qnp4_body_t body;
    if (errstack_t *error =
            sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_PULL_REQUEST, SQ_QNP4_PULL_REQUEST, nullptr))
        return error;
    // 23 is the 22 fixed bytes plus at least one byte of tag field, so the fixed fields below
    // cannot run past the body.
    if (body.left < 23)
        return es_create(SQ_ERROR_PROTOCOL, "Not enough bytes in pull request.");
    uint32_t flags = 0;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &flags))
        return error;
    // A clear bit leaves the field as it was, so the caller must initialise it before the call.
    if ((flags & 1) != 0)
        fields->skip_compression = true;
    if (errstack_t *error = sq_qnp4_body_be16(&body, &fields->version))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &fields->pending_menus))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &fields->menu_size))
        return error;
    if (errstack_t *error = sq_qnp4_body_be64(&body, &fields->compression_set))
        return error;
    // The tag is read into a local so that the caller's pointer stays NULL on every failure; the
    // copy is made only once the whole body has been taken.
    sq_blob_tag_t read;
    sq_blob_tag_init(&read, nullptr, 0);
    errstack_t *error = sq_qnp4_body_tag(&body, &read);
    if (error == nullptr)
        error = sq_qnp4_body_finish(&body);
    if (error == nullptr && sq_blob_tag_get_length(&read) != 0)
        *tag = sq_blob_tag_copy(&read);
    sq_blob_tag_finalise(&read);
    return error;
}

errstack_t *sq_qnp4_pull_reply_write(transact_t *transaction, uint32_t channel, uint16_t version, bool flag) {
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, SQ_QNP4_PULL_REPLY, 6);
    sq_qnp4_put_be32(&out, flag ? 1 : 0);
    sq_qnp4_put_be16(&out, version);
    return sq_qnp4_send_flush(transaction, channel, out);
}

errstack_t *sq_qnp4_pull_reply_read(transact_t *transaction, uint32_t channel, uint16_t *version, bool *flag,
                                    bool *agreed) {
    *agreed = false;
    uint32_t code = 0;
    uint32_t length = 0;
    if (errstack_t *error = sq_qnp4_header_read(transaction, channel, &code, &length))
        return error;
    sq_qnp4_body_t body;
    // The body is opened by hand because the code decides how it is read, and more than one code
    // is acceptable here.
    sq_qnp4_body_init(&body, transaction, channel, length);
    if (code == SQ_QNP4_ERROR) {
        if (length < 4)
            return es_create(SQ_ERROR_PROTOCOL, "Not enough bytes in QNP4 error command.");
        errstack_t *carried = nullptr;
        uint32_t counted = 0;
        if (errstack_t *error = sq_qnp4_body_error(&body, &carried, &counted))
            return error;
        if (errstack_t *error = sq_qnp4_body_finish(&body)) {
            // The carried error has no owner yet, so it is freed when the failure to finish the
            // body is returned in its place.
            if (carried != nullptr)
                es_destroy(carried);
            return error;
        }
        return carried != nullptr ? carried : es_create(SQ_ERROR_PROTOCOL, "The QNP4 source refused the pull.");
    }
    // An unknown code can return NULL, so a caller must test the agreed output as well as the
    // error.
    if (code != SQ_QNP4_PULL_REPLY)
        return sq_qnp4_body_finish(&body);
    if (length < 6)
        return es_create(SQ_ERROR_PROTOCOL, "Not enough bytes in pull reply.");
    uint32_t flags = 0;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &flags))
        return error;
    if (errstack_t *error = sq_qnp4_body_be16(&body, version))
        return error;
    *flag = (flags & 1) != 0;
    // Version and flag are already written if this fails; only the agreed output tells that they
    // may be used.
    if (errstack_t *error = sq_qnp4_body_finish(&body))
        return error;
    *agreed = true;
    return nullptr;
}

errstack_t *sq_qnp4_error_write(transact_t *transaction, uint32_t channel, const errstack_t *error) {
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, SQ_QNP4_ERROR, sq_qnp4_error_size(error));
    sq_qnp4_error_put(&out, error);
    return sq_qnp4_send(transaction, channel, out);
}
