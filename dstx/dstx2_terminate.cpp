// Terminate exports: a context on a remote session that asks the server to end one of
// its client connections, or all of them but the caller's. The server accepts the
// request only from its own host.
#include "dstx2_operation.h"
#include "engine/sq_client.h"
#include "engine/sq_trans_terminate.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "text/tl_string.h"
#include "threads/tl_mutex_hold.h"

// Lets a caller with a started remote session have client connections ended through that session's
// client transaction. Creation enters an operation on the session and destruction leaves it, so
// each context needs its destroy call. In between, both terminate calls take the context's mutex
// and go through one helper, where identifier 0 stands for all connections. Errors from the engine
// come back as error stacks and are turned into a status and message at the export.
struct dstx_terminate {
    uint32_t magic1;
    // Borrowed: destroying the context does not free the session, but it still uses it to leave
    // the operation, so the session must outlive the context.
    dstx_session *session;
    tl_mutex_t *mutex;  // "DSTX Terminate"
    uint32_t magic2;
};

namespace {

// A live context carries these two values in its first and last fields. The dead values are their
// bitwise complements, so a destroyed context can match neither.
constexpr uint32_t kTerminateMagic1 = 0x8137AE24;
constexpr uint32_t kTerminateMagic2 = 0x976AEFCC;
constexpr uint32_t kTerminateDead1 = 0x7EC851DB;
constexpr uint32_t kTerminateDead2 = 0x68951033;

uint32_t check(const char *name, const dstx_terminate *terminate, char **text) {
    if (terminate == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL terminate context passed.",
                                name);
    // Either field being wrong is enough to refuse, so damage at one end of the structure is
    // noticed even if the other end is intact.
    if (terminate->magic1 != kTerminateMagic1 || terminate->magic2 != kTerminateMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted terminate context passed.",
                                name);
    return 0;
}

template <typename Work>
uint32_t on_terminate(const char *name, dstx_terminate *terminate, uint64_t flags, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, 0, [&]() -> uint32_t {
        // The work runs only after this check passes, which is why the lambdas handed in may
        // dereference the context without testing it.
        if (uint32_t status = check(name, terminate, text)) return status;
        return work();
    });
}

// Takes no lock itself; both callers hold the context's mutex around it. The returned error stack
// is null on success and otherwise has to be converted by the caller.
errstack_t *terminate_id(dstx_terminate *terminate, uint64_t id) {
    sq_session_handle *session = terminate->session->session_handle;
    return sq_trans_terminate_client(sq_client_get_transaction(sq_session_handle_get_client(session)), id);
}

}  // namespace

extern "C" uint32_t dstx2_terminate_create(dstx_session *session, uint64_t flags, dstx_terminate **p_dstx_terminate,
                                           char **message) {
    static constexpr const char *kName = "dstx2_terminate_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_terminate, "p_dstx_terminate", message))
            return status;
        // This has to come before the type test below, which reads session->session_handle.
        if (uint32_t status = dstx2_api_check_session_started(kName, session, message)) return status;
        if (sq_session_handle_get_type(session->session_handle) != SQ_SESSION_HANDLE_REMOTE)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Session handle must be connected to a remote DSTX server.", kName);
        // Entered only after the last test that can refuse, so no error return leaves the session
        // with an operation that nobody would leave.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *terminate = static_cast<dstx_terminate *>(mem_alloc(sizeof(dstx_terminate)));
        *terminate = dstx_terminate{kTerminateMagic1, session, tl_mutex_create("DSTX Terminate", false, TL_MUTEX_RANK_NONE),
                                    kTerminateMagic2};
        *p_dstx_terminate = terminate;
        return 0;
    });
}

extern "C" uint32_t dstx2_terminate_all_connections(dstx_terminate *terminate, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_terminate_all_connections";
    return on_terminate(kName, terminate, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(terminate->mutex);
        return dstx2_api_status_from(terminate_id(terminate, 0), kName, message);
    });
}

extern "C" uint32_t dstx2_terminate_connection_id(dstx_terminate *terminate, const char *connection_id,
                                                  uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_terminate_connection_id";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        // The text is checked before the context, so this export calls check itself instead of
        // using on_terminate. If both are null, the error names connection_id.
        if (uint32_t status = dstx2_api_check_parameter(kName, connection_id, "connection_id", message)) return status;
        if (uint32_t status = check(kName, terminate, message)) return status;
        tl_mutex_hold hold(terminate->mutex);
        uint64_t id = 0;
        if (const char *reason = tl_string_to_u64(connection_id, &id))
            return dstx2_api_status_from(es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", reason), kName, message);
        // An identifier of 0 would reach terminate_id as the request to end all connections, so
        // the text "0" must be stopped here.
        if (id == 0)
            return dstx2_api_status_from(es_create(SQ_ERROR_INVALID_ARGUMENT, "Connection identifier cannot be 0."),
                                         kName, message);
        return dstx2_api_status_from(terminate_id(terminate, id), kName, message);
    });
}

extern "C" uint32_t dstx2_terminate_destroy(dstx_terminate *terminate, uint64_t flags, char **message) {
    return on_terminate("dstx2_terminate_destroy", terminate, flags, message, [&]() -> uint32_t {
        // Runs without the mutex, since the mutex is about to be destroyed; the caller must make
        // sure no other call is still using the context. The session is read from the context, so
        // leaving has to precede the free.
        dstx2_operation_leave(terminate->session);
        tl_mutex_destroy(terminate->mutex);
        terminate->magic1 = kTerminateDead1;
        terminate->magic2 = kTerminateDead2;
        mem_free(terminate);
        return 0;
    });
}
