/*
 * Carries out both sides of a store cancellation as one exchange on a channel. The source sends
 * its reason and then blocks until the empty reply arrives or something fails. The target reads
 * the request's body after its caller has taken the frame header, and then writes the reply.
 */
#include "qnp4/sq_qnp4_cancel.h"

#include <vector>

#include "base/errstack.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"

errstack_t *sq_qnp4_cancel_request(transact_t *transaction, uint32_t channel, const errstack_t *reason,
                                   int64_t wait_us) {
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, SQ_QNP4_CANCEL_REQUEST, sq_qnp4_error_size(reason));
    sq_qnp4_error_put(&out, reason);
    if (errstack_t *error = sq_qnp4_send_flush(transaction, channel, out))
        return error;
    // The reply may already wait, received with earlier parcels.
    if (transact_get_available(transaction, channel) == 0) {
        // The wait names no channel, so the input that ends it may belong to another one; the
        // channel is therefore tested again before its header is read.
        bool ready = false;
        if (errstack_t *error = transact_wait_input(transaction, wait_us, &ready))
            return error;
        if (!ready)
            return es_create(SQ_ERROR_PROTOCOL, "Timeout waiting for cancel reply.");
        if (transact_get_available(transaction, channel) == 0)
            return sq_qnp4_unexpected_command(0);
    }
    uint32_t code = 0;
    uint32_t length = 0;
    if (errstack_t *error = sq_qnp4_header_read(transaction, channel, &code, &length))
        return error;
    if (code != SQ_QNP4_CANCEL_REPLY || length != 0)
        return sq_qnp4_unexpected_command(code);
    return nullptr;
}

errstack_t *sq_qnp4_cancel_reply_write(transact_t *transaction, uint32_t channel) {
    std::vector<uint8_t> out;
    sq_qnp4_put_header(&out, SQ_QNP4_CANCEL_REPLY, 0);
    return sq_qnp4_send_flush(transaction, channel, out);
}

errstack_t *sq_qnp4_cancel_request_read(transact_t *transaction, uint32_t channel, uint32_t declared,
                                        errstack_t **reason) {
    *reason = nullptr;
    sq_qnp4_body_t body;
    sq_qnp4_body_init(&body, transaction, channel, declared);
    uint32_t counted = 0;
    if (errstack_t *error = sq_qnp4_body_error(&body, reason, &counted))
        return error;
    // The reason may already be held when the finish check fails. It is freed and nulled here, so
    // a caller that gets an error has no reason to release.
    if (errstack_t *error = sq_qnp4_body_finish(&body)) {
        if (*reason != nullptr)
            es_destroy(*reason);
        *reason = nullptr;
        return error;
    }
    return nullptr;
}
