// Client side of a remote handle (see the header: the exchanges past the TCP
// connection are not built yet).
#include "dstx2_remote.h"

#include <cstring>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "engine/sq_credential.h"
#include "engine/sq_trans_authenticate.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "text/comline.h"
#include "text/rope.h"
#include "text/tl_arg.h"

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

void wipe_and_destroy(rope_t *rope) {
    rope_zero(rope);
    rope_destroy(rope);
}

}  // namespace

dstx2_node_t *dstx2_node_create() {
    auto *node = static_cast<dstx2_node_t *>(mem_alloc(sizeof(dstx2_node_t)));
    *node = dstx2_node_t{rope_create(nullptr), rope_create(nullptr), rope_create(nullptr), rope_create(nullptr),
                         kDefaultPort};
    return node;
}

void dstx2_node_destroy(dstx2_node_t *node) {
    TL_ASSERT(node != nullptr, "Node is NULL.");
    wipe_and_destroy(node->credential);
    for (rope_t *rope : {node->id, node->method, node->domain}) rope_destroy(rope);
    mem_free(node);
}

uint32_t dstx2_node_parse(const char *text, dstx2_node_t *node, rope_t *report) {
    rope_t *args = rope_create_printf("+N%s", text);
    comline_t *cl = cl_create();
    uint32_t result = DSTX2_NODE_PARSED;
    // The parser's report echoes the whole command line, credential included.
    if (rope_t *parser_report = cl_par(cl, rope_get_string(args), 0, nullptr, true)) {
        if (report != nullptr) {
            rope_t *masked = rope_create(nullptr);
            tl_arg_mask_credential(rope_get_string(parser_report), masked);
            rope_append_rope(report, masked);
            rope_destroy(masked);
        }
        wipe_and_destroy(parser_report);
        result = DSTX2_NODE_BAD_COMMAND_LINE;
    } else {
        o_stream_t *stream = o_stream_create();
        rope_t *explanation = rope_create(nullptr);
        os_att_rope(stream, explanation);
        dg_tuple_t *tuple = dg_create();
        bool empty_credential = false;
        bool parsed = tl_arg_process_network(stream, cl, tuple, node->id, node->method, node->domain, &node->port,
                                             node->credential, nullptr, &empty_credential, TL_ARG_PATH_NONE, 'N');
        if (!parsed || rope_get_length(node->domain) == 0) result = DSTX2_NODE_BAD_NODE;
        dg_destroy(tuple);
        os_det(stream, explanation);
        o_stream_destroy(stream);
        wipe_and_destroy(explanation);
    }
    // The command line keeps the node, credential included, as the value of N.
    if (const char *value = cl_g_v(cl, 'N'); value != nullptr)
        std::memset(const_cast<char *>(value), 0, std::strlen(value));
    cl_destroy(cl);
    wipe_and_destroy(args);
    return result;
}

errstack_t *dstx2_node_make_credential(const dstx2_node_t *node, const char *unknown_method_text,
                                       sq_credential_t **out) {
    *out = nullptr;
    uint32_t method = sq_trans_authenticate_method_from_name(rope_get_string(node->method));
    if (method == 0) return es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", unknown_method_text);
    if (method == SQ_SECURITY_TLS_SHA256_AES256)
        return sq_credential_create_certificate_string(method, SQ_CREDENTIAL_FORMAT_CERTIFICATE,
                                                       rope_get_string(node->credential), out);
    *out = sq_credential_create_password(method, rope_get_string(node->credential));
    return nullptr;
}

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

errstack_t *dstx2_engine_connect(dstx2_engine_t *engine, dstx2_connect_info_t *info, uint64_t timeout_ms,
                                 log_t *log) {
    TL_ASSERT(engine->connection == nullptr, "Engine handle is already connected.");
    if (engine->type != DSTX2_ENGINE_REMOTE) return not_built("Local");
    sq_credential_check(info->credential);
    cs_t *connection = nullptr;
    if (errstack_t *error = cs_connect(rope_get_string(info->server_name), info->port, timeout_ms, log,
                                       nullptr, &connection)) {
        // An unreachable server is a network failure whatever the socket said.
        es_push(error, "Unable to connect to server %s port %u.", rope_get_string(info->server_name),
                static_cast<unsigned>(info->port));
        es_set_code(error, SQ_ERROR_NETWORK);
        return error;
    }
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

errstack_t *dstx2_engine_failure_set(dstx2_engine_t *engine, const char *list) {
    TL_ASSERT(engine->connection != nullptr, "Engine handle is not connected.");
    return not_built(list != nullptr ? "FailureSet" : "FailureUnSet");
}

void dstx2_engine_drop(dstx2_engine_t *engine) {
    if (engine->connection == nullptr) return;
    drop(engine->connection);
    engine->connection = nullptr;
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
