/*
 * Carries out each handle operation along one of two paths, picked by the handle's type word:
 * through the installed engine's function table for a local store, or through the owned client for
 * a remote one. Calls go in the order create, connect, open, close, disconnect, destroy, and the
 * handle's fields record how far it has come. A local connect fills `observe` and `root`, and the
 * engine's open fills `store`; a remote connect fills `qnp`. The engine pointer is shared by the
 * whole process and loaded afresh at each use, so the engine that opened a store has to stay
 * installed until that store is closed.
 */
#include "handle/sq_handle.h"

#include <atomic>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_client.h"
#include "engine/sq_error.h"
#include "engine/sq_misc.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_trans_ping.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_handle";

namespace {

// NULL means that no engine is installed. The atomic covers the pointer alone, not the table it
// points to.
std::atomic<const sq_handle_local_engine_t *> g_engine{nullptr};

// Log facilities whose level a local connect-and-open raises, and the level.
constexpr uint32_t LOCAL_FACILITY_MASK = 6;
constexpr int LOCAL_FACILITY_LEVEL = 4;

void check_local(const sq_handle *handle) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Not local!");
}

void check_remote(const sq_handle *handle, const char *message) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_REMOTE, "%s", message);
}

bool is_remote(const sq_handle *handle) {
    sq_handle_check(handle);
    return handle->type == SQ_HANDLE_REMOTE;
}

// NULL counts as not lost, so callers can pass an error they have not tested. The answer decides
// whether a disconnect still tries to send "End".
bool lost(const errstack_t *error) { return error != nullptr && es_get_code(error) == SQ_ERROR_NETWORK; }

// `info->differencing` is both input and output: the request is read before connecting and
// replaced by the agreed protocol on success.
errstack_t *connect_remote(sq_handle *handle, sq_connect_info_t *info) {
    const int32_t requested = info->differencing;
    if (errstack_t *error = sq_client_connect(handle->client, rope_get_string(info->host), info->port,
                                              rope_get_string(info->server_name), info->credential, requested,
                                              SQ_HANDLE_CONNECT_TIMEOUT_MS, false, false, handle->log, nullptr))
        return error;
    // The feature list is read from the client after its connect has succeeded, so this test
    // cannot come earlier. Returning here leaves `handle->qnp` and `info->differencing` as they
    // were.
    if (requested == SQ_QNP_4 &&
        !sq_server_features_has(sq_client_get_server_features(handle->client), SQ_SERVER_FEATURES_QNP4))
        return es_create(SQ_ERROR_UNSUPPORTED,
                         "The requested differencing protocol \"%s\" is not supported by the server.",
                         sq_qnp_version_name(requested));
    handle->qnp = sq_client_get_difference_protocol(handle->client);
    info->differencing = handle->qnp;
    return nullptr;
}

// `strathom` starts as NULL and is handed out even on error, so an open that fails without
// producing an object leaves the handle's `store` NULL, which counts as closed.
errstack_t *strathom_open(const char *root, uint32_t, uint32_t, log_t *log, void **store) {
    sq_strathom *strathom = nullptr;
    errstack_t *error = sq_strathom_open_store(root, log, &strathom, nullptr);
    *store = strathom;
    return error;
}

// The close error is held in a local so that the object can be freed before returning. The `store`
// pointer is dead afterwards, whatever the result.
errstack_t *strathom_close(void *store, bool save, log_t *log) {
    auto *strathom = static_cast<sq_strathom *>(store);
    errstack_t *error = sq_strathom_close(strathom, save, log);
    sq_strathom_free(strathom);
    return error;
}

const sq_settings *strathom_settings(void *store) {
    return sq_strathom_get_settings(static_cast<sq_strathom *>(store));
}

sq_strathom *strathom_itself(void *store) { return static_cast<sq_strathom *>(store); }

// Shared by both Strathom getters. The tests after the assertions repeat their conditions, so the
// answer is NULL rather than a call through a null pointer should an assertion return.
sq_strathom *local_strathom(const sq_handle *handle) {
    TL_ASSERT(handle->store != nullptr, "Strathom is not open.");
    const sq_handle_local_engine_t *engine = g_engine.load();
    TL_ASSERT(engine != nullptr && engine->strathom != nullptr, "The local engine does not keep Strathoms.");
    if (handle->store == nullptr || engine == nullptr || engine->strathom == nullptr)
        return nullptr;
    return engine->strathom(handle->store);
}

}  // namespace

// The initialisers are positional and must keep the field order of the table: open, close,
// settings, strathom.
const sq_handle_local_engine_t SQ_HANDLE_STRATHOM_ENGINE{strathom_open, strathom_close, strathom_settings,
                                                         strathom_itself};

// Keeps the pointer and does not copy the table, so the table must outlive its use. Changing the
// engine while a store is open would hand that store to the new engine's close and settings
// functions.
void sq_handle_set_local_engine(const sq_handle_local_engine_t *engine) { g_engine.store(engine); }

// The two magic words are the first and last fields of the handle, so a wrong pointer or a write
// running over either end is likely to show here. The return after the first assertion keeps a
// NULL handle from being read.
void sq_handle_check(const sq_handle *handle) {
    TL_ASSERT(handle != nullptr, "NULL handle!");
    if (handle == nullptr)
        return;
    TL_ASSERT(handle->magic == SQ_HANDLE_MAGIC1, "Invalid handle magic!");
    TL_ASSERT(handle->magic2 == SQ_HANDLE_MAGIC2, "Invalid handle magic2!");
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL || handle->type == SQ_HANDLE_REMOTE, "Invalid handle type.");
}

// The memory is filled field by field, so a field added to the struct must be set here too. Only a
// remote handle gets a client; for a local one the pointer stays NULL, which sq_handle_destroy
// tests.
sq_handle *sq_handle_create(uint32_t type, dg_tuple_t *tuple, const char *event_source, o_stream_t *stream) {
    TL_ASSERT(type == SQ_HANDLE_LOCAL || type == SQ_HANDLE_REMOTE, "Invalid handle type.");
    auto *handle = static_cast<sq_handle *>(mem_alloc(sizeof(sq_handle)));
    handle->magic = SQ_HANDLE_MAGIC1;
    handle->type = type;
    handle->root = nullptr;
    handle->observe = nullptr;
    handle->store = nullptr;
    handle->client = type == SQ_HANDLE_REMOTE ? sq_client_create() : nullptr;
    handle->qnp = 0;
    handle->log = log_create(tuple, event_source, stream);
    handle->magic2 = SQ_HANDLE_MAGIC2;
    return handle;
}

errstack_t *sq_handle_connect(sq_handle *handle, sq_connect_info_t *info) {
    sq_handle_check(handle);
    TL_ASSERT(info != nullptr && info->type == handle->type, "Handle type does not match connection information type");
    if (handle->type == SQ_HANDLE_REMOTE)
        return connect_remote(handle, info);
    TL_ASSERT(handle->root == nullptr, "Handle is already connected.");
    tl_observe_t *observe = nullptr;
    // Created before `root` is set: if this fails, `root` is still NULL and the handle still
    // counts as unconnected.
    if (errstack_t *error = tl_observe_create(&observe))
        return error;
    handle->observe = observe;
    // A copy, because the connection information remains the caller's. A non-NULL `root` is also
    // the mark of a connected local handle, tested by connect and open.
    handle->root = rope_copy(info->root_directory);
    return nullptr;
}

errstack_t *sq_handle_open(sq_handle *handle, uint32_t mode, uint32_t argument, log_t *log) {
    if (is_remote(handle))
        return sq_client_open(handle->client, mode);
    TL_ASSERT(handle->root != nullptr, "Handle is not connected.");
    // A second open would overwrite `store` and lose the only pointer to the store already open.
    TL_ASSERT(handle->store == nullptr, "Strathom is already open.");
    const sq_handle_local_engine_t *engine = g_engine.load();
    if (engine == nullptr)
        return sq_error_feature_unsupported(nullptr, nullptr, nullptr);
    // The engine writes straight into `handle->store`, so sq_handle_is_open follows what the
    // engine left there, even when it returned an error.
    return engine->open(rope_get_string(handle->root), mode, argument, log, &handle->store);
}

errstack_t *sq_handle_close(sq_handle *handle, bool close, bool save, log_t *log) {
    if (is_remote(handle))
        return close ? sq_client_close_store(handle->client) : nullptr;
    TL_ASSERT(close, "Only a remote handle can be left unclosed");
    // Closing without an open store is no error, so cleanup can call this after a failed open or a
    // second time.
    if (handle->store == nullptr)
        return nullptr;
    const sq_handle_local_engine_t *engine = g_engine.load();
    TL_ASSERT(engine != nullptr, "Strathom open without an engine.");
    void *store = handle->store;
    // Cleared before the engine runs, because the engine may free the object even when its close
    // fails. The handle then counts as closed in either case, and no later call reaches the old
    // pointer.
    handle->store = nullptr;
    return engine->close(store, save, log);
}

errstack_t *sq_handle_disconnect(sq_handle *handle) {
    return is_remote(handle) ? sq_client_close(handle->client) : nullptr;
}

errstack_t *sq_handle_disconnect_without_end(sq_handle *handle) {
    return is_remote(handle) ? sq_client_disconnect(handle->client) : nullptr;
}

errstack_t *sq_handle_connect_and_open(sq_handle *handle, sq_connect_info_t *info, uint32_t argument,
                                       uint32_t recovery, log_t *log, o_stream_t *stream) {
    const bool remote = is_remote(handle);
    // The level is set on the handle's own log, not on the `log` argument. A remote handle's log
    // keeps the level it had.
    if (!remote)
        log_set_level(handle->log, LOCAL_FACILITY_MASK, LOCAL_FACILITY_LEVEL);
    const bool say = stream != nullptr && !sq_misc_is_quiet();
    if (remote && say)
        o_stream_printf(stream, "Connecting to server \"%s\"...\n", rope_get_string(info->host));
    // A connect error returns without the disconnect that a failed open gets. After the QNP4
    // refusal the connection is therefore still up, and ending it is left to the caller.
    if (errstack_t *error = sq_handle_connect(handle, info))
        return error;
    // Background is the fallback for request values not named below. With
    // SQ_RECOVERY_REQUEST_DEFAULT, a local handle has `remote` false, so the second condition
    // holds and the mode becomes foreground; a remote handle fails both conditions and stays at
    // background.
    uint32_t mode = SQ_OPEN_RECOVER_BACKGROUND;
    if (recovery == SQ_RECOVERY_REQUEST_FOREGROUND || (recovery == SQ_RECOVERY_REQUEST_DEFAULT && !remote))
        mode = SQ_OPEN_RECOVER_FOREGROUND;
    if (errstack_t *error = sq_handle_open(handle, mode, argument, log)) {
        // Only one error can be returned and the open error is the one that matters, so an error
        // from this disconnect is destroyed rather than leaked.
        errstack_t *dropped = lost(error) ? sq_handle_disconnect_without_end(handle) : sq_handle_disconnect(handle);
        if (dropped != nullptr)
            es_destroy(dropped);
        return error;
    }
    if (!say)
        return nullptr;
    if (remote) {
        o_stream_write_string(stream, "Successfully connected.\n");
        const char *identifier = sq_handle_get_remote_identifier(handle);
        if (identifier[0] != '\0')
            o_stream_printf(stream, "Remote identifier: \"%s\".\n", identifier);
    }
    return nullptr;
}

errstack_t *sq_handle_close_and_disconnect(sq_handle *handle, log_t *log, errstack_t *earlier) {
    const bool remote = is_remote(handle);
    // Read before `earlier` is handed to es_keep_first, which takes it over.
    const bool was_lost = lost(earlier);
    // `!remote` is the close flag: a local handle passes true and its store is closed with saving,
    // while a remote handle passes false, which sends nothing and yields NULL. The close runs even
    // when `earlier` already holds an error.
    errstack_t *result = es_keep_first(earlier, sq_handle_close(handle, !remote, true, log));
    errstack_t *dropped = was_lost ? sq_handle_disconnect_without_end(handle) : sq_handle_disconnect(handle);
    return es_keep_first(result, dropped);
}

// Both magic words are overwritten so that a stale pointer no longer looks like a live handle. The
// log is destroyed after the client, which was given that log at connect.
void sq_handle_destroy(sq_handle *handle) {
    sq_handle_check(handle);
    handle->magic = SQ_HANDLE_DEAD1;
    if (handle->client != nullptr)
        sq_client_destroy(handle->client);
    if (handle->observe != nullptr)
        tl_observe_destroy(handle->observe);
    if (handle->root != nullptr)
        rope_destroy(handle->root);
    log_destroy(handle->log);
    handle->magic2 = SQ_HANDLE_DEAD2;
    mem_free(handle);
}

uint32_t sq_handle_get_type(const sq_handle *handle) {
    sq_handle_check(handle);
    return handle->type;
}

log_t *sq_handle_get_log(const sq_handle *handle) {
    sq_handle_check(handle);
    return handle->log;
}

const char *sq_handle_get_root(const sq_handle *handle) {
    check_local(handle);
    return handle->root != nullptr ? rope_get_string(handle->root) : "";
}

bool sq_handle_is_open(const sq_handle *handle) {
    check_local(handle);
    return handle->store != nullptr;
}

sq_strathom *sq_handle_get_strathom(const sq_handle *handle) {
    check_local(handle);
    return local_strathom(handle);
}

sq_strathom *sq_handle_get_host_strathom(const sq_handle *handle) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Cannot get host strathom on remote handle!");
    // Gives NULL for a remote handle should the assertion above return.
    return handle->type == SQ_HANDLE_LOCAL ? local_strathom(handle) : nullptr;
}

const sq_settings *sq_handle_get_settings(const sq_handle *handle) {
    if (is_remote(handle))
        return sq_client_get_settings(handle->client);
    TL_ASSERT(handle->store != nullptr, "Strathom is not open.");
    // The engine pointer is not tested here: an open store presumes that its engine is still
    // installed.
    return g_engine.load()->settings(handle->store);
}

uint64_t sq_handle_get_tag_length(const sq_handle *handle) {
    return sq_settings_get_tag_width(sq_handle_get_settings(handle));
}

// The observation object comes from connect, not from open, so an observer can be attached before
// the store is opened and stay attached until after it is closed.
errstack_t *sq_handle_attach_observe(sq_handle *handle, tl_observe_t *observe) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Cannot attach observe on remote handle!");
    TL_ASSERT(handle->observe != nullptr, "Handle is not connected.");
    return tl_observe_attach(handle->observe, observe);
}

errstack_t *sq_handle_detach_observe(sq_handle *handle, tl_observe_t *observe) {
    sq_handle_check(handle);
    TL_ASSERT(handle->type == SQ_HANDLE_LOCAL, "Cannot detach observe on remote handle!");
    TL_ASSERT(handle->observe != nullptr, "Handle is not connected.");
    return tl_observe_detach(handle->observe, observe);
}

sq_client_t *sq_handle_get_client(const sq_handle *handle) {
    check_remote(handle, "Not remote!");
    return handle->client;
}

// The value is 0 from creation until a connect has succeeded.
int32_t sq_handle_get_differencing_protocol(const sq_handle *handle) {
    check_remote(handle, "Not REMOTE!");
    return handle->qnp;
}

const char *sq_handle_get_remote_identifier(const sq_handle *handle) {
    check_remote(handle, "Not remote!");
    return transact_get_label(sq_client_get_transaction(handle->client));
}

const char *sq_handle_get_reported_address(const sq_handle *handle) {
    check_remote(handle, "Not remote!");
    return rope_get_string(sq_client_get_reported_address(handle->client));
}

errstack_t *sq_handle_ping(sq_handle *handle) {
    check_remote(handle, "Not remote!");
    return sq_trans_ping_client(sq_client_get_transaction(handle->client));
}

bool sq_handle_set_socket_option(sq_handle *handle, int32_t option, int32_t value) {
    sq_handle_check(handle);
    // sq_handle_check has already limited the type to two values, so not local means remote, and
    // `client` is set.
    TL_ASSERT(handle->type != SQ_HANDLE_LOCAL, "Socket options cannot be set on a local handle.");
    return sq_client_set_socket_option(handle->client, option, value);
}

void sq_handle_set_read_timeout(sq_handle *handle, uint64_t milliseconds) {
    check_remote(handle, "Not remote!");
    sq_client_set_read_timeout(handle->client, milliseconds);
}

void sq_handle_set_connect_limit(sq_handle *handle, uint64_t milliseconds) {
    check_remote(handle, "Not remote!");
    sq_client_set_connect_limit(handle->client, milliseconds);
}

void sq_handle_set_write_timeout(sq_handle *handle, uint64_t milliseconds) {
    check_remote(handle, "Not remote!");
    sq_client_set_write_timeout(handle->client, milliseconds);
}
