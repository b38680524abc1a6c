#include "qnp4/sq_qnp4_source.h"

#include <algorithm>

#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_lock.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_pull.h"
#include "qnp4/sq_qnp4_target.h"

namespace {

// The BLOB the request names, looked up and released again: NULL when held.
errstack_t *look_up(sq_session_handle *session, const sq_blob_tag_t *tag, log_t *log) {
    if (tag == nullptr || sq_blob_tag_get_length(tag) == 0)
        return es_create(SQ_ERROR_PROTOCOL, "NULL BLOB tag.");
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        return es_create(SQ_ERROR_SESSION, "QNP4 source needs an open session.");
    if (sq_blob_tag_get_length(tag) != sq_session_handle_get_tag_length(session))
        return es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB tag of %llu bytes is not this store's tag width.",
                         static_cast<unsigned long long>(sq_blob_tag_get_length(tag)));
    sq_blob_t *blob = nullptr;
    sq_strathom *strathom = nullptr;
    errstack_t *error = sq_session_handle_find_blob(session, tag, SQ_BLOB_LOCK_READ, log, &blob, &strathom);
    if (error != nullptr)
        return error;
    sq_blob_unlock(blob);
    sq_blob_destroy(blob);
    return nullptr;
}

}  // namespace

int32_t sq_trans_qnp4_source_server(sq_session_handle *session, transact_t *transaction, log_t *log) {
    errstack_t *error = transact_reset_channel(transaction, 0);
    sq_qnp4_pull_request_fields_t fields{};
    sq_blob_tag_t *tag = nullptr;
    if (error == nullptr)
        error = sq_qnp4_pull_request_read(transaction, SQ_QNP4_CHANNEL_HELLO, &fields, &tag);
    if (error == nullptr) {
        const uint32_t version = std::min<uint32_t>(fields.version, SQ_QNP4_TARGET_VERSION_MAX);
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "QNP4 version %u.", version);
        errstack_t *refusal = look_up(session, tag, log);
        if (refusal == nullptr)
            refusal = es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
        error = sq_qnp4_error_write(transaction, SQ_QNP4_CHANNEL_HELLO, refusal);
        if (error == nullptr)
            error = transact_flush_channel(transaction, SQ_QNP4_CHANNEL_HELLO);
        if (error == nullptr)
            error = refusal;
        else
            es_destroy(refusal);
    }
    if (tag != nullptr)
        sq_blob_tag_destroy(tag);
    sq_trans_log_error(log, error);
    es_destroy(error);
    return SQ_SERVER_RESULT_ABORT;
}
