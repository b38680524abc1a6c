/*
 * Gives callers one object for work on a store, backed either by a transaction it starts itself or
 * by the client borrowed from its handle. The type is fixed at creation and decides which of the
 * two pointers is set; the other stays NULL. Operations of one kind go through a guard that
 * asserts on the other kind, so code serving both must ask for the type first. A local session's
 * transaction lasts from create to destroy, while a remote caller brackets its work with explicit
 * start and finish requests.
 */
#include "handle/sq_session_handle.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_error.h"
#include "engine/sq_server_features.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "handle/sq_handle.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "trans/sq_trans_transaction.h"

static constexpr const char *AS_MODULE = "sq_session_handle";

namespace {

bool is_local(const sq_session_handle *session) {
    sq_session_handle_check(session);
    return session->type == SQ_SESSION_HANDLE_TYPE_LOCAL;
}

// Local-only operations: asserts `message` on a remote session.
bool local_only(const sq_session_handle *session, const char *message) {
    // Returning the answer as well as asserting lets callers back out with a neutral value instead
    // of using a NULL transaction, should the assertion return.
    const bool local = is_local(session);
    TL_ASSERT(local, "%s", message);
    return local;
}

// The mirror of local_only: it keeps callers from using the client pointer, which is NULL on a
// local session.
bool remote_only(const sq_session_handle *session, const char *message) {
    const bool local = is_local(session);
    TL_ASSERT(!local, "%s", message);
    return !local;
}

// Both backing pointers start NULL and the caller fills in the one that fits `type`. `handle` is
// only borrowed and must outlive the session, since later getters go through it.
sq_session_handle *make(sq_handle *handle, uint32_t type) {
    auto *session = static_cast<sq_session_handle *>(mem_alloc(sizeof(sq_session_handle)));
    session->magic = SQ_SESSION_HANDLE_MAGIC1;
    session->handle = handle;
    session->type = type;
    session->transaction = nullptr;
    session->client = nullptr;
    session->differencing = 0;
    session->compression = 0;
    session->magic2 = SQ_SESSION_HANDLE_MAGIC2;
    return session;
}

}  // namespace

void sq_session_handle_check(const sq_session_handle *session) {
    TL_ASSERT(session != nullptr, "NULL session handle");
    // Keeps the magic reads below from dereferencing NULL if the assertion returns.
    if (session == nullptr)
        return;
    TL_ASSERT(session->magic == SQ_SESSION_HANDLE_MAGIC1, "Corrupt Magic 1");
    TL_ASSERT(session->magic2 == SQ_SESSION_HANDLE_MAGIC2, "Corrupt Magic 2");
    TL_ASSERT(session->type == SQ_SESSION_HANDLE_TYPE_LOCAL || session->type == SQ_SESSION_HANDLE_REMOTE,
              "Invalid session handle type.");
}

errstack_t *sq_session_handle_create(sq_handle *handle, log_t *log, sq_session_handle **out) {
    *out = nullptr;
    const uint32_t type = sq_handle_get_type(handle);
    if (type == SQ_HANDLE_REMOTE) {
        // Nothing is sent to the server here, so this branch cannot fail; the remote transaction
        // begins with sq_session_handle_transaction_start. The protocol and compression are
        // copied, so their getters return the values as they stood at creation.
        sq_session_handle *session = make(handle, SQ_SESSION_HANDLE_REMOTE);
        session->client = sq_handle_get_client(handle);
        session->differencing = sq_handle_get_differencing_protocol(handle);
        session->compression = sq_client_get_compression(session->client);
        *out = session;
        return nullptr;
    }
    TL_ASSERT(type == SQ_HANDLE_LOCAL, "Invlaid handle type.");
    sq_transaction *transaction = nullptr;
    // The transaction is started before the session is allocated, so a failure has nothing to free
    // and `*out` stays NULL.
    if (errstack_t *error = sq_transaction_start(sq_handle_get_strathom(handle), log, &transaction))
        return error;
    sq_session_handle *session = make(handle, SQ_SESSION_HANDLE_TYPE_LOCAL);
    session->transaction = transaction;
    *out = session;
    return nullptr;
}

// The session is gone whatever is returned: an error tells that finishing the local transaction
// failed, not that destroy may be called again. A remote session sends nothing here, so its
// transaction must be finished beforehand, and the client stays with the handle.
errstack_t *sq_session_handle_destroy(sq_session_handle *session, log_t *log) {
    errstack_t *error = nullptr;
    if (is_local(session))
        error = sq_transaction_finish(session->transaction, log);
    session->transaction = nullptr;
    session->client = nullptr;
    session->magic = SQ_SESSION_HANDLE_DEAD1;
    session->magic2 = SQ_SESSION_HANDLE_DEAD2;
    mem_free(session);
    return error;
}

// A no-op for a local session, whose transaction has been running since create.
errstack_t *sq_session_handle_transaction_start(sq_session_handle *session) {
    if (is_local(session))
        return nullptr;
    return sq_trans_transaction_start_client(sq_client_get_transaction(session->client));
}

// A no-op for a local session, whose transaction is finished by destroy; calling this does not end
// it.
errstack_t *sq_session_handle_transaction_finish(sq_session_handle *session) {
    if (is_local(session))
        return nullptr;
    return sq_trans_transaction_finish_client(sq_client_get_transaction(session->client));
}

// Takes over `error`, which the caller must not use afterwards. With no error it simply finishes;
// after an ordinary error it writes the error out and still finishes, so the returned stack
// concerns the finish alone. NULL therefore does not mean that the work before it succeeded.
errstack_t *sq_session_handle_finish_after_error(sq_session_handle *session, errstack_t *error, o_stream_t *stream,
                                                 dg_tuple_t *counters) {
    sq_session_handle_check(session);
    if (error != nullptr) {
        // The code has to be read now, because the next call destroys the stack.
        const bool lost = sq_error_is_network(es_get_code(error));
        sq_error_write_stack_destroy(stream, counters, &error);
        if (lost)  // a "TransactionFinish" could only fail again on a dead connection
            return nullptr;
    }
    return sq_session_handle_transaction_finish(session);
}

// ---- Local only -------------------------------------------------------------------

errstack_t *sq_session_handle_start_operation(sq_session_handle *session, log_t *log, uint32_t mode, uint32_t kind,
                                              uint32_t how) {
    if (!local_only(session, "Cannot start operation on remote session handle!"))
        return nullptr;
    return sq_transaction_begin_operation(session->transaction, log, mode, kind, how);
}

// False can also mean a remote session, if the assertion in the guard returns.
bool sq_session_handle_in_operation(const sq_session_handle *session) {
    if (!local_only(session, "Cannot check operation on remote session handle!"))
        return false;
    return sq_transaction_in_operation(session->transaction);
}

void sq_session_handle_finish_operation(sq_session_handle *session) {
    if (local_only(session, "Cannot finish operation on remote session handle!"))
        sq_transaction_end_operation(session->transaction);
}

// The count goes to the statistics of the store that the session's transaction belongs to.
void sq_session_handle_add_statistic(sq_session_handle *session, log_t *log, int32_t id, int64_t delta) {
    if (local_only(session, "Cannot add statisitics to remote session handle!"))
        sq_statistics_add(sq_strathom_get_statistics(sq_transaction_get_strathom(session->transaction)), log, id,
                          delta);
}

// On success `*strathom` is the store that was searched, the one behind the session's transaction.
// On a lookup error `*strathom` is left as the caller had it, so read it only after a NULL return.
errstack_t *sq_session_handle_find_blob(sq_session_handle *session, const sq_blob_tag_t *tag, uint32_t lock_type,
                                        log_t *log, sq_blob_t **blob, sq_strathom **strathom) {
    if (!local_only(session, "Cannot find BLOB on remote session handle!")) {
        *blob = nullptr;
        *strathom = nullptr;
        return nullptr;
    }
    sq_strathom *store = sq_transaction_get_strathom(session->transaction);
    errstack_t *error = sq_strathom_find_blob_by_tag(store, tag, lock_type, log, blob);
    if (error != nullptr) {
        // Callers may rely on an error meaning there is no BLOB to release.
        TL_ASSERT(*blob == nullptr, "Can only have BLOB when no error detected.");
        return error;
    }
    *strathom = store;
    return nullptr;
}

sq_transaction *sq_session_handle_get_transaction(const sq_session_handle *session) {
    return local_only(session, "Not a local session handle!") ? session->transaction : nullptr;
}

void sq_session_handle_set_observe(sq_session_handle *session, tl_observe_t *observe) {
    if (local_only(session, "Cannot set observe on remote session handle!"))
        sq_transaction_set_observe(session->transaction, observe);
}

// Taken from the handle's host store, not from the transaction's store that
// sq_session_handle_find_blob searches.
sq_retrieve_queue_t *sq_session_handle_get_retrieve_queue(const sq_session_handle *session) {
    if (!local_only(session, "Cannot get retrieve queue on remote session handle!"))
        return nullptr;
    return sq_strathom_get_retrieve_queue(sq_handle_get_host_strathom(session->handle));
}

// ---- Remote only ------------------------------------------------------------------

bool sq_session_handle_has_server_feature(const sq_session_handle *session, uint32_t feature) {
    // Features belong to a server, so asking on a local session asserts; sq_session_flush and
    // sq_handle_verify test the type before they ask.
    if (!remote_only(session, "Cannot check supported features on a local session handle"))
        return false;
    return sq_server_features_has(sq_client_get_server_features(session->client), feature);
}

// The client belongs to the handle, so the caller must not free it.
sq_client_t *sq_session_handle_get_client(const sq_session_handle *session) {
    return remote_only(session, "Not a remote session handle!") ? session->client : nullptr;
}

int32_t sq_session_handle_get_differencing_protocol(const sq_session_handle *session) {
    return remote_only(session, "Not a remote session handle!") ? session->differencing : 0;
}

int32_t sq_session_handle_get_compression(const sq_session_handle *session) {
    return remote_only(session, "Not a remote session handle!") ? session->compression : 0;
}

// ---- Either kind ------------------------------------------------------------------

sq_handle *sq_session_handle_get_handle(const sq_session_handle *session) {
    sq_session_handle_check(session);
    return session->handle;
}

uint32_t sq_session_handle_get_type(const sq_session_handle *session) {
    sq_session_handle_check(session);
    return session->type;
}

// This getter and the ones below work for both kinds: each checks the session, then asks the
// handle, so they hold no state of their own.
sq_strathom *sq_session_handle_get_host_strathom(const sq_session_handle *session) {
    return sq_handle_get_host_strathom(sq_session_handle_get_handle(session));
}

const sq_settings *sq_session_handle_get_settings(const sq_session_handle *session) {
    return sq_handle_get_settings(sq_session_handle_get_handle(session));
}

uint64_t sq_session_handle_get_tag_length(const sq_session_handle *session) {
    return sq_handle_get_tag_length(sq_session_handle_get_handle(session));
}

log_t *sq_session_handle_get_log(const sq_session_handle *session) {
    return sq_handle_get_log(sq_session_handle_get_handle(session));
}
