// Client side of a remote handle (see the header: the exchanges past the TCP
// connection are not built yet).
#include "dstx2_remote.h"

#include "base/assertion.h"
#include "engine/sq_credential.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "dstx2_remote";

namespace {

constexpr uint16_t kDefaultPort = 1062;

errstack_t *not_built(const char *transaction) {
    return es_create(SQ_ERROR_UNSUPPORTED, "The \"%s\" transaction is not available in this build.", transaction);
}

// Drops a connection; a failed shutdown is of no interest once it is gone.
void drop(cs_t *connection) {
    if (errstack_t *error = cs_destroy(connection)) es_destroy(error);
}

}  // namespace

dstx2_connect_info_t *dstx2_connect_info_create() {
    auto *info = static_cast<dstx2_connect_info_t *>(mem_alloc(sizeof(dstx2_connect_info_t)));
    *info = dstx2_connect_info_t{DSTX2_ENGINE_LOCAL, rope_create(nullptr), kDefaultPort, rope_create(nullptr), nullptr, 0};
    return info;
}

void dstx2_connect_info_destroy(dstx2_connect_info_t *info) {
    TL_ASSERT(info != nullptr, "Connection information is NULL.");
    rope_destroy(info->server_name);
    rope_destroy(info->server_id);
    mem_free(info);
}

dstx2_engine_t *dstx2_engine_create(uint32_t type, const char *log_name) {
    auto *engine = static_cast<dstx2_engine_t *>(mem_alloc(sizeof(dstx2_engine_t)));
    *engine = dstx2_engine_t{type, log_create(nullptr, log_name, nullptr), nullptr, rope_create(nullptr),
                             rope_create(nullptr), 0};
    return engine;
}

void dstx2_engine_destroy(dstx2_engine_t *engine) {
    TL_ASSERT(engine != nullptr, "Engine handle is NULL.");
    if (engine->connection != nullptr) drop(engine->connection);
    rope_destroy(engine->remote_identifier);
    rope_destroy(engine->reported_address);
    log_destroy(engine->log);
    mem_free(engine);
}

errstack_t *dstx2_engine_connect(dstx2_engine_t *engine, dstx2_connect_info_t *info, log_t *log) {
    TL_ASSERT(engine->connection == nullptr, "Engine handle is already connected.");
    if (engine->type != DSTX2_ENGINE_REMOTE) return not_built("Local");
    sq_credential_check(info->credential);
    cs_t *connection = nullptr;
    if (errstack_t *error = cs_connect(rope_get_string(info->server_name), info->port, DSTX2_CONNECT_TIMEOUT_MS, log,
                                       nullptr, &connection))
        return error;
    // The server is reachable, but the greeting and the "Hello" exchange that
    // would follow do not exist yet: no connection is kept.
    drop(connection);
    return not_built("Hello");
}

errstack_t *dstx2_engine_disconnect(dstx2_engine_t *engine) {
    if (engine->connection == nullptr) return nullptr;
    errstack_t *error = not_built("End");
    drop(engine->connection);
    engine->connection = nullptr;
    rope_clear(engine->remote_identifier);
    rope_clear(engine->reported_address);
    return error;
}

errstack_t *dstx2_engine_open(dstx2_engine_t *engine, uint32_t, log_t *) {
    TL_ASSERT(engine->connection != nullptr, "Engine handle is not connected.");
    return not_built("Open");
}

errstack_t *dstx2_engine_close(dstx2_engine_t *engine, log_t *) {
    TL_ASSERT(engine->connection != nullptr, "Engine handle is not connected.");
    return not_built("Close");
}

errstack_t *dstx2_engine_ping(dstx2_engine_t *engine) {
    if (engine->connection == nullptr) return es_create(SQ_ERROR_NETWORK, "The connection to the server is lost.");
    return not_built("Ping");
}

errstack_t *dstx2_engine_session_create(dstx2_engine_t *engine, log_t *, void **out) {
    TL_ASSERT(engine->connection != nullptr, "Engine handle is not connected.");
    *out = nullptr;
    return not_built("TransactionStart");
}

errstack_t *dstx2_engine_session_start(void *) { return not_built("TransactionStart"); }
errstack_t *dstx2_engine_session_finish(void *) { return not_built("TransactionFinish"); }
errstack_t *dstx2_engine_session_destroy(void *, log_t *) { return nullptr; }
