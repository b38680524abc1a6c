/*
 * Encodes and decodes the request to copy a byte range from a BLOB the target holds. The reader
 * expects a caller that has consumed the frame header and passes the declared length in. It
 * collects the fields in locals and fills the caller's record last, so a failed read leaves that
 * record untouched. The offset and length are passed on as received, with no range check here.
 */
#include "qnp4/sq_qnp4_stitch_request.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "qnp4/sq_qnp4_common.h"

static constexpr const char *AS_MODULE = "sq_qnp4_stitch_request";

void sq_qnp4_stitch_request_init(sq_qnp4_stitch_request_t *request, bool flag, const sq_blob_tag_t *source,
                                 uint64_t offset, uint64_t length) {
    request->magic1 = SQ_QNP4_STITCH_REQUEST_MAGIC1;
    request->flag = flag;
    sq_qnp4_tag_init_copy(&request->source, source);
    request->offset = offset;
    request->length = length;
    request->magic2 = SQ_QNP4_STITCH_REQUEST_MAGIC2;
}

void sq_qnp4_stitch_request_check(const sq_qnp4_stitch_request_t *request) {
    TL_ASSERT(request != nullptr, "NULL object.");
    TL_ASSERT(request->magic1 == SQ_QNP4_STITCH_REQUEST_MAGIC1, "Magic 1.");
    TL_ASSERT(request->magic2 == SQ_QNP4_STITCH_REQUEST_MAGIC2, "Magic 2.");
}

errstack_t *sq_qnp4_stitch_request_write(bool flag, const sq_blob_tag_t *source, uint64_t offset, uint64_t length,
                                         transact_t *transaction, uint32_t channel) {
    std::vector<uint8_t> out;
    // The 18 is 2 bytes of flags plus 8 each for offset and length; the tag field comes on top.
    sq_qnp4_put_header(&out, SQ_QNP4_STITCH_REQUEST, sq_qnp4_tag_size(source) + 18);
    sq_qnp4_put_be16(&out, flag ? 1 : 0);
    sq_qnp4_tag_put(&out, source);
    sq_qnp4_put_be64(&out, offset);
    sq_qnp4_put_be64(&out, length);
    return sq_qnp4_send(transaction, channel, out);
}

errstack_t *sq_qnp4_stitch_request_read(sq_qnp4_stitch_request_t *request, transact_t *transaction,
                                        uint32_t channel, uint32_t declared) {
    // 19 is the 18 fixed bytes plus at least one byte of tag field.
    if (declared < 19)
        return es_create(SQ_ERROR_PROTOCOL, "The package size %u is too small. Should at least be %u.", declared, 19);
    sq_qnp4_body_t body;
    sq_qnp4_body_init(&body, transaction, channel, declared);
    uint16_t flags = 0;
    if (errstack_t *error = sq_qnp4_body_be16(&body, &flags))
        return error;
    sq_blob_tag_t source;
    // From here on errors are kept in a variable and not returned at once, so that the local tag
    // is finalised on each path.
    sq_blob_tag_init(&source, nullptr, 0);
    errstack_t *error = sq_qnp4_body_tag(&body, &source);
    // Offset and length need 16 more bytes. With 25 declared and a tag field of 10, 25 - 2 - 10
    // leaves 13, and the request is refused before either is read.
    if (error == nullptr && body.left < 16)
        error = es_create(SQ_ERROR_PROTOCOL, "The package size %u is too small.", declared);
    uint64_t offset = 0;
    uint64_t length = 0;
    if (error == nullptr)
        error = sq_qnp4_body_be64(&body, &offset);
    if (error == nullptr)
        error = sq_qnp4_body_be64(&body, &length);
    if (error == nullptr)
        error = sq_qnp4_body_finish(&body);
    // init writes the whole record, so the caller's storage needs no earlier init. The local tag
    // is finalised right afterwards.
    if (error == nullptr)
        sq_qnp4_stitch_request_init(request, (flags & 1) != 0, &source, offset, length);
    sq_blob_tag_finalise(&source);
    return error;
}
