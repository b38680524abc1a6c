/*
 * Serves a client that pulls one BLOB from this server. The entry point reads the pull request,
 * hands it to serve, and then closes the transaction step by step while no error has occurred.
 * serve makes its checks before the positive reply, so those failures can still go to the client
 * through refuse; later errors are just returned to the entry point. A refusal also comes back as
 * an error, so it is logged and ends in the abort result.
 */
#include "qnp4/sq_qnp4_source.h"

#include <algorithm>

#include "base/errstack.h"
#include "blob/sq_blob_header.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_replicate_request.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_pull.h"
#include "qnp4/sq_qnp4_replicate.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_target.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_qnp4_source";

namespace {

// Zero takes the fallback; other values are capped but not raised. With a maximum of 65536, asking
// for 100000 gives 65536 and asking for 10 gives 10.
uint32_t bounded(uint32_t asked, uint32_t fallback, uint32_t maximum) {
    return asked == 0 ? fallback : std::min(asked, maximum);
}

// Refuses the pull with a 701 carrying `refusal` (taken over); the refusal is returned.
errstack_t *refuse(transact_t *transaction, errstack_t *refusal) {
    errstack_t *error = sq_qnp4_error_write(transaction, SQ_QNP4_CHANNEL_HELLO, refusal);
    if (error == nullptr)
        error = transact_flush_channel(transaction, SQ_QNP4_CHANNEL_HELLO);
    // A failure to send the refusal is dropped, because the caller gets one error and the refusal
    // is the cause.
    if (error != nullptr)
        es_destroy(error);
    return refusal;
}

errstack_t *serve(sq_session_handle *session, transact_t *transaction, log_t *log,
                  const sq_qnp4_pull_request_fields_t &fields, const sq_blob_tag_t *tag) {
    // The lower of the two versions is used, so the reply does not name a version above the one
    // requested.
    const uint32_t version = std::min<uint32_t>(fields.version, SQ_QNP4_TARGET_VERSION_MAX);
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "QNP4 version %u.", version);
    if (tag == nullptr)
        return refuse(transaction, es_create(SQ_ERROR_PROTOCOL, "NULL BLOB tag."));
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        return refuse(transaction, es_create(SQ_ERROR_SESSION, "QNP4 source needs an open session."));
    if (version < SQ_QNP4_LAYOUT_EXACT)
        return refuse(transaction, es_create(SQ_ERROR_PROTOCOL, "Incompatible QNP4 version."));
    sq_qnp_blob_properties_t properties{};
    // The lookup runs before the reply is written, so its failure can still be answered with a
    // refusal.
    if (errstack_t *error = sq_qnp_blob_properties_get(session, log, tag, &properties))
        return refuse(transaction, error);
    if (errstack_t *error = sq_qnp4_pull_reply_write(transaction, SQ_QNP4_CHANNEL_HELLO,
                                                     static_cast<uint16_t>(version),
                                                     (properties.flags & SQ_BLOB_FLAG_SKIPPED_FILTER) != 0))
        return error;
    if ((properties.flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Source BLOB %s is corrupt, attempting to replicate anyway.", properties.tag_text);
    // The chunklet retrieval decompresses what the requester cannot take.
    sq_replicate_request *request =
        sq_replicate_request_create(sq_blob_tag_get_data(tag), sq_blob_tag_get_length(tag), ~fields.compression_set,
                                    fields.skip_compression ? 1 : 0, 1, 1);
    const sq_settings *settings = sq_session_handle_get_settings(session);
    // The outcome is read from the request object afterwards, and its error has to be fetched
    // before the object is destroyed.
    sq_qnp4_replicate(session, transaction, version, request,
                      bounded(fields.menu_size, SQ_QNP4_MENU_SIZE_DEFAULT, SQ_QNP4_SOURCE_MENU_SIZE_MAX),
                      bounded(fields.pending_menus, SQ_QNP4_PENDING_MENUS_DEFAULT, SQ_QNP4_SOURCE_PENDING_MAX),
                      &properties, sq_qnp4_source_buffer_size(settings), transact_get_observe(transaction), log);
    errstack_t *error = sq_replicate_request_get_error(request);
    sq_replicate_request_destroy(request);
    return error;
}

}  // namespace

uint64_t sq_qnp4_source_buffer_size(const sq_settings *settings) {
    const int64_t size = sq_settings_get_integer(settings, SQ_SETTINGS_REPLICATE_SOURCE_BUFFER_SIZE);
    // The comparison is signed and comes before the subtraction, so a small or negative setting
    // gives 0 and does not wrap. A setting of 1000000 leaves 606784.
    return size > static_cast<int64_t>(SQ_QNP4_SOURCE_BUFFER_RESERVE)
               ? static_cast<uint64_t>(size) - SQ_QNP4_SOURCE_BUFFER_RESERVE
               : 0;
}

int32_t sq_trans_qnp4_source_server(sq_session_handle *session, transact_t *transaction, log_t *log) {
    errstack_t *error = transact_reset_channel(transaction, 0);
    sq_qnp4_pull_request_fields_t fields{};
    sq_blob_tag_t *tag = nullptr;
    if (error == nullptr)
        error = sq_qnp4_pull_request_read(transaction, SQ_QNP4_CHANNEL_HELLO, &fields, &tag);
    if (error == nullptr)
        error = serve(session, transaction, log, fields, tag);
    // serve borrows the tag, so it is freed here whether or not the pull succeeded.
    if (tag != nullptr)
        sq_blob_tag_destroy(tag);
    if (error == nullptr)
        error = transact_end(transaction);
    if (error == nullptr)
        error = transact_wait_end(transaction);
    if (error == nullptr)
        error = transact_finish(transaction);
    if (error == nullptr)
        return SQ_SERVER_RESULT_OK;
    sq_trans_log_error(log, error);
    es_destroy(error);
    return SQ_SERVER_RESULT_ABORT;
}
