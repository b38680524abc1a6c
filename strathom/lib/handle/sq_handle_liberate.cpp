/*
 * Runs a liberate for a session, either through a replaceable table of engine functions (local) or
 * through requests to the server (remote). The handle ties the steps together: create makes the
 * engine's run object for a local session, start launches the run, progress and cancel act on it,
 * finish collects the result, and destroy releases the object. For remote sessions the handle also
 * keeps the last status received, which answers progress calls once finish has been called.
 */
#include "handle/sq_handle_liberate.h"

#include <atomic>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "maintenance/sq_liberate.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_handle_liberate";

namespace {

// The store's own liberate run; tests may put another engine in its place.
const sq_handle_liberate_engine_t STORE_ENGINE = {
    [] { return static_cast<void *>(sq_liberate_create()); },
    [](void *object, sq_transaction *transaction, log_t *log, sq_statistics_t *statistics, const array_t *clusters,
       bool skip_compaction) {
        return sq_liberate_start(static_cast<sq_liberate_t *>(object), transaction, log, statistics, clusters,
                                 skip_compaction);
    },
    [](void *object, sq_liberate_status_t *status) {
        sq_liberate_get_progress(static_cast<sq_liberate_t *>(object), status);
    },
    [](void *object) { sq_liberate_cancel(static_cast<sq_liberate_t *>(object)); },
    [](void *object) { return sq_liberate_finish(static_cast<sq_liberate_t *>(object)); },
    [](void *object) { sq_liberate_destroy(static_cast<sq_liberate_t *>(object)); },
};

// Starts at the store's own engine and is never set to NULL, because the setter replaces NULL with
// that engine.
std::atomic<const sq_handle_liberate_engine_t *> installed{&STORE_ENGINE};

bool is_local(const sq_handle_liberate *handle) {
    const uint32_t type = sq_session_handle_get_type(handle->session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return false;
}

// Also the answer when the engine's create gave no run object, which leaves `liberate` NULL.
errstack_t *no_engine() {
    return es_create(SQ_ERROR_UNSUPPORTED, "Liberate of a local Strathom is not available.");
}

}  // namespace

// NULL puts the store's own engine back. The calls below load the engine anew each time, so change
// it only while no local liberate handle exists; otherwise one engine would receive an object made
// by another.
void sq_handle_liberate_set_engine(const sq_handle_liberate_engine_t *engine) {
    installed.store(engine != nullptr ? engine : &STORE_ENGINE);
}

void sq_handle_liberate_check(const sq_handle_liberate *handle) {
    TL_ASSERT(handle != nullptr, "Liberate handle NULL check.");
    TL_ASSERT(handle->magic == SQ_HANDLE_LIBERATE_MAGIC1, "Liberate handle mag1 check.");
    TL_ASSERT(handle->magic2 == SQ_HANDLE_LIBERATE_MAGIC2, "Liberate handle mag2 check.");
}

// The session is borrowed: destroy does not release it, and the other calls read its type, so it
// must outlive their use.
sq_handle_liberate *sq_handle_liberate_create(sq_session_handle *session) {
    sq_session_handle_check(session);
    auto *handle = static_cast<sq_handle_liberate *>(mem_alloc(sizeof(sq_handle_liberate)));
    // Value-initialises the raw memory, so `liberate` is NULL and `finished` false unless set
    // later.
    new (handle) sq_handle_liberate{};
    handle->magic = SQ_HANDLE_LIBERATE_MAGIC1;
    handle->magic2 = SQ_HANDLE_LIBERATE_MAGIC2;
    handle->session = session;
    if (is_local(handle))
        if (const sq_handle_liberate_engine_t *engine = installed.load())
            handle->liberate = engine->create();
    return handle;
}

errstack_t *sq_handle_liberate_start(sq_handle_liberate *handle, log_t *log, const array_t *clusters,
                                     bool skip_compaction) {
    sq_handle_liberate_check(handle);
    if (!is_local(handle)) {
        // Lets progress ask the server again when the handle is reused after a finish.
        handle->finished = false;
        return sq_trans_liberate_client(sq_session_handle_get_client(handle->session), clusters, skip_compaction);
    }
    // Tested here for local sessions only; a remote request is sent without this test.
    if (sq_settings_get_integer(sq_session_handle_get_settings(handle->session), SQ_SETTINGS_REFERENCE_COUNTING) == 1)
        return es_create(SQ_ERROR_UNSUPPORTED, "Liberate is only supported when reference counts are disabled.");
    const sq_handle_liberate_engine_t *engine = installed.load();
    if (engine == nullptr || handle->liberate == nullptr)
        return no_engine();
    sq_transaction *transaction = sq_session_handle_get_transaction(handle->session);
    handle->finished = false;
    // The statistics are those of the Strathom behind the session's transaction, so the run counts
    // into the store's own record.
    return engine->start(handle->liberate, transaction, log,
                         sq_strathom_get_statistics(sq_transaction_get_strathom(transaction)), clusters,
                         skip_compaction);
}

errstack_t *sq_handle_liberate_get_progress(sq_handle_liberate *handle, sq_liberate_status_t *status) {
    sq_handle_liberate_check(handle);
    if (is_local(handle)) {
        const sq_handle_liberate_engine_t *engine = installed.load();
        if (engine == nullptr || handle->liberate == nullptr)
            return no_engine();
        engine->get_progress(handle->liberate, status);
        return nullptr;
    }
    errstack_t *error = nullptr;
    // After finish the server is no longer asked, and the status stored by the wait is given out.
    // If a status request fails, the caller gets the error together with whatever `last` holds.
    if (!handle->finished)
        error = sq_trans_liberate_status_client(sq_session_handle_get_client(handle->session), &handle->last);
    *status = handle->last;
    return error;
}

errstack_t *sq_handle_liberate_cancel(sq_handle_liberate *handle) {
    sq_handle_liberate_check(handle);
    if (!is_local(handle))
        return sq_trans_liberate_cancel_client(sq_session_handle_get_client(handle->session));
    const sq_handle_liberate_engine_t *engine = installed.load();
    if (engine == nullptr || handle->liberate == nullptr)
        return no_engine();
    engine->cancel(handle->liberate);
    return nullptr;
}

errstack_t *sq_handle_liberate_finish(sq_handle_liberate *handle) {
    sq_handle_liberate_check(handle);
    // Set before the wait, so even a failed wait stops further status requests until the next
    // start.
    handle->finished = true;
    if (!is_local(handle))
        return sq_trans_liberate_wait_client(sq_session_handle_get_client(handle->session), &handle->last);
    const sq_handle_liberate_engine_t *engine = installed.load();
    if (engine == nullptr || handle->liberate == nullptr)
        return no_engine();
    return engine->finish(handle->liberate);
}

// Neither cancels nor finishes a run itself, and sends nothing for a remote session. It tests
// `liberate` instead of the session type, so the session is not read here.
void sq_handle_liberate_destroy(sq_handle_liberate *handle) {
    sq_handle_liberate_check(handle);
    if (handle->liberate != nullptr)
        if (const sq_handle_liberate_engine_t *engine = installed.load())
            engine->destroy(handle->liberate);
    handle->magic = SQ_HANDLE_LIBERATE_DEAD;
    handle->magic2 = SQ_HANDLE_LIBERATE_DEAD;
    mem_free(handle);
}
