// Sessions on an opened handle: at most one per handle, serialised on the handle's
// mutex; operation contexts run inside a started session one at a time.
#include "dstx2_handle.h"
#include "engine/sq_client.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

namespace {

// Shared by start, finish and destroy, which answer DSTX2_STATUS_IN_USE for a busy session.
uint32_t still_in_operation(const char *name, char **message) {
    return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE, "%s() failed: Session still in operation.", name);
}

}  // namespace

// Works on the marks alone and accepts a session in any state. It has to pass before
// session->mutex is used, because that pointer is itself read from the session.
uint32_t dstx2_api_check_session(const char *name, const dstx_session *session, char **text) {
    if (session == nullptr) return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_SESSION, "%s() failed: Invalid NULL session.", name);
    if (session->magic1 != DSTX2_SESSION_MAGIC1 || session->magic2 != DSTX2_SESSION_MAGIC2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_SESSION, "%s() failed: Corrupted DSTX session.", name);
    return 0;
}

// Passes only a session that is started and has no operation running. It takes no lock itself, so
// the answer holds only as long as the caller keeps the state from changing.
uint32_t dstx2_api_check_session_started(const char *name, const dstx_session *session, char **text) {
    if (uint32_t status = dstx2_api_check_session(name, session, text)) return status;
    if (session->state == DSTX_SESSION_IDLE)
        return dstx2_api_refuse(text, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session not started.", name);
    // The text is that of still_in_operation, but the status here is DSTX2_STATUS_SESSION_ERROR
    // and not DSTX2_STATUS_IN_USE, a difference that callers can see.
    if (session->state == DSTX_SESSION_IN_OPERATION)
        return dstx2_api_refuse(text, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session still in operation.", name);
    return 0;
}

extern "C" uint32_t dstx2_session_create(dstx_handle *handle, uint64_t flags, dstx_session **p_dstx_session,
                                         char **message) {
    static constexpr const char *kName = "dstx2_session_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_session, "p_dstx_session", message))
            return status;
        if (handle->state != DSTX_HANDLE_OPENED)
            return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not open.", kName);
        errstack_t *error = nullptr;
        {
            // One hold covers the test of session_exists, the creation and the setting of the
            // flag, so two threads creating at once can't both get a session.
            tl_mutex_hold hold(handle->mutex);
            // Of the refusals in this call, only this one clears the caller's pointer; the others
            // leave it as it was.
            if (handle->session_exists) {
                *p_dstx_session = nullptr;
                return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR,
                            "%s() failed: There is already a session created for this handle.", kName);
            }
            sq_session_handle *session_handle = nullptr;
            // If the engine refuses, session_exists stays 0 and nothing has been allocated here,
            // so the call can be tried again on the same handle.
            error = sq_session_handle_create(handle->engine, handle->log, &session_handle);
            if (error == nullptr) {
                // The new session borrows the handle's mutex and does not own it. It starts idle,
                // so dstx2_session_start must come before any operation.
                auto *session = static_cast<dstx_session *>(mem_alloc(sizeof(dstx_session)));
                *session = dstx_session{DSTX2_SESSION_MAGIC1, handle, handle->mutex, DSTX_SESSION_IDLE, session_handle,
                                        DSTX2_SESSION_MAGIC2};
                handle->session_exists = 1;
                *p_dstx_session = session;
            }
        }
        // The error is turned into a status after the mutex has been released.
        return dstx2_api_status_from(error, kName, message);
    });
}

// Moves an idle session to started by opening a transaction in the engine. The state is tested
// under the mutex, so of two concurrent starts one is refused.
extern "C" uint32_t dstx2_session_start(dstx_session *session, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_session_start";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_session(kName, session, message)) return status;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(session->mutex);
            if (session->state == DSTX_SESSION_STARTED)
                return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session already started.", kName);
            if (session->state == DSTX_SESSION_IN_OPERATION) return still_in_operation(kName, message);
            error = sq_session_handle_transaction_start(session->session_handle);
            // On failure the session stays idle, so it can be started again or destroyed.
            if (error == nullptr) session->state = DSTX_SESSION_STARTED;
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

// Ends the transaction and returns the session to idle, from where it can be started again. An
// operation still running has to end first.
extern "C" uint32_t dstx2_session_finish(dstx_session *session, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_session_finish";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_session(kName, session, message)) return status;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(session->mutex);
            if (session->state == DSTX_SESSION_IDLE)
                return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session already finished.", kName);
            if (session->state == DSTX_SESSION_IN_OPERATION) return still_in_operation(kName, message);
            {
                sq_session_handle *engine = session->session_handle;
                // Only a remote session has a client to pass; for other types the guard gets NULL.
                // Its inner scope limits it to the finishing exchange, so it is gone before the
                // state changes.
                sq_client_ending_exchange bounded(sq_session_handle_get_type(engine) == SQ_SESSION_HANDLE_REMOTE
                                                      ? sq_session_handle_get_client(engine)
                                                      : nullptr);
                error = sq_session_handle_transaction_finish(session->session_handle);
            }
            // After a failed finish the session can therefore be destroyed or started anew, while
            // a second finish is refused as already finished.
            session->state = DSTX_SESSION_IDLE;  // whatever "TransactionFinish" answered
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

// Only an idle session can be destroyed, so a started one has to be finished first. Once the state
// checks are passed the session is gone whatever status comes back, and the caller must not use or
// destroy it again, even on an error.
extern "C" uint32_t dstx2_session_destroy(dstx_session *session, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_session_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_session(kName, session, message)) return status;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(session->mutex);
            if (session->state == DSTX_SESSION_STARTED)
                return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session has been started.", kName);
            if (session->state == DSTX_SESSION_IN_OPERATION) return still_in_operation(kName, message);
            // Read out now because the handle is still needed for the log and the flag while the
            // session is being taken apart.
            dstx_handle *handle = session->handle;
            session->magic1 = DSTX2_SESSION_DEAD1;
            session->magic2 = DSTX2_SESSION_DEAD2;
            error = sq_session_handle_destroy(session->session_handle, handle->log);
            // Cleared even if the engine reported an error, so the handle can get a new session.
            handle->session_exists = 0;
            // The mutex held here belongs to the handle, so freeing the session does not take it
            // away before the hold ends.
            mem_free(session);
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

// Answers in every state. The out-parameter is checked before the session, so with both NULL the
// caller hears about the parameter.
extern "C" uint32_t dstx2_session_get_state(const dstx_session *session, int32_t *p_session_state, uint64_t flags,
                                            char **message) {
    static constexpr const char *kName = "dstx2_session_get_state";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_session_state, "p_session_state", message))
            return status;
        if (uint32_t status = dstx2_api_check_session(kName, session, message)) return status;
        *p_session_state = session->state;
        return 0;
    });
}

// Needs no started session, as the tag length is asked of the handle behind it.
extern "C" uint32_t dstx2_session_get_tag_length(dstx_session *session, int32_t *tag_length, char **message) {
    static constexpr const char *kName = "dstx2_session_get_tag_length";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_session(kName, session, message)) return status;
        // The session's marks say nothing about the handle it points to, so the handle gets its
        // own check before use.
        if (uint32_t status = dstx2_api_check_handle(kName, session->handle, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, tag_length, "tag_length", message)) return status;
        return dstx2_api_get_tag_length(kName, session->handle, tag_length, message);
    });
}
