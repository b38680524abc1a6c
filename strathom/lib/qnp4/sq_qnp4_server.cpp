/*
 * Carries the two messages that settle a store transaction's options: the client's flags and
 * highest layout, and the server's limits with its compress header version. Writers build a whole
 * frame and flush it. Readers first zero their outputs, then accept shorter bodies from older
 * peers by falling back to a default, and finish whatever is left of the body. The header version
 * read here decides, in the last function, whether chunklets may travel compressed.
 */
#include "qnp4/sq_qnp4_server.h"

#include <vector>

#include "base/errstack.h"
#include "qnp4/sq_qnp4_common.h"

namespace {

// The length is narrowed to 32 bits to match the format's %u.
errstack_t *too_small(uint64_t length, uint32_t least) {
    return es_create(SQ_ERROR_PROTOCOL, "The package size %u is too small. Should at least be %u.",
                     static_cast<uint32_t>(length), least);
}

}  // namespace

errstack_t *sq_qnp4_client_answer_write(transact_t *transaction, uint32_t channel, uint32_t flags, uint16_t version) {
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, SQ_QNP4_CLIENT_ANSWER, 6);
    sq_qnp4_put_be32(&out, flags);
    sq_qnp4_put_be16(&out, version);
    return sq_qnp4_send_flush(transaction, channel, out);
}

errstack_t *sq_qnp4_client_answer_read(transact_t *transaction, uint32_t channel, uint32_t *flags,
                                       uint16_t *version) {
    *flags = 0;
    *version = 0;
    sq_qnp4_body_t body;
    if (errstack_t *error =
            sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_CLIENT_ANSWER, SQ_QNP4_CLIENT_ANSWER, nullptr))
        return error;
    if (body.left < 4)
        return too_small(body.left, 4);
    if (errstack_t *error = sq_qnp4_body_be32(&body, flags))
        return error;
    // The four flag bytes are already taken, so a declared length of 4 or 5 leaves 0 or 1 here and
    // means layout 2.
    if (body.left < 2)
        *version = 2;
    else if (errstack_t *error = sq_qnp4_body_be16(&body, version))
        return error;
    return sq_qnp4_body_finish(&body);
}

errstack_t *sq_qnp4_server_hello_write(transact_t *transaction, uint32_t channel, uint32_t pending_menus,
                                       uint32_t menu_size, uint32_t header_version) {
    std::vector<uint8_t> out;
    // Three fields of 4 bytes each.
    sq_qnp4_put_header(&out, SQ_QNP4_SERVER_HELLO, 12);
    sq_qnp4_put_be32(&out, pending_menus);
    sq_qnp4_put_be32(&out, menu_size);
    sq_qnp4_put_be32(&out, header_version);
    return sq_qnp4_send_flush(transaction, channel, out);
}

errstack_t *sq_qnp4_server_hello_read(transact_t *transaction, uint32_t channel, uint32_t *pending_menus,
                                      uint32_t *menu_size, uint32_t *header_version) {
    *pending_menus = 0;
    *menu_size = 0;
    *header_version = 0;
    sq_qnp4_body_t body;
    if (errstack_t *error =
            sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_SERVER_HELLO, SQ_QNP4_SERVER_HELLO, nullptr))
        return error;
    if (body.left < 8)
        return es_create(SQ_ERROR_PROTOCOL, "Incorrect bytes read QNP4 message.");
    if (body.left < 12 && body.left > 8)
        return es_create(SQ_ERROR_PROTOCOL, "Received QNP4 server configuration is corrupt.");
    if (errstack_t *error = sq_qnp4_body_be32(&body, pending_menus))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(&body, menu_size))
        return error;
    // The checks above leave two cases after the first two fields: nothing for a length of 8, or
    // at least 4 bytes for 12 and more.
    if (body.left >= 4) {
        if (errstack_t *error = sq_qnp4_body_be32(&body, header_version))
            return error;
    }
    return sq_qnp4_body_finish(&body);
}

// A configuration of 8 bytes leaves the version at 0, so such a server gets uncompressed
// chunklets.
bool sq_qnp4_server_takes_compressed(uint32_t header_version) { return header_version >= 2; }
