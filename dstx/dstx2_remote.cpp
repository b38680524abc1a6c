// Node texts, connection information and the remote-only steps of handles (see the
// header).
#include "dstx2_remote.h"

#include <cstring>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "engine/sq_client.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_error.h"
#include "engine/sq_trans_failure.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "memory/mem_thin.h"
#include "text/comline.h"
#include "text/rope.h"
#include "text/tl_arg.h"

static constexpr const char *AS_MODULE = "dstx2_remote";

namespace {

// Port of a new node; parsing receives a pointer to the field and can replace it.
constexpr uint16_t kDefaultPort = 1062;

// Zeroes the text before freeing it, so that a credential does not remain in released memory.
void wipe_and_destroy(rope_t *rope) {
    rope_zero(rope);
    rope_destroy(rope);
}

// Drops a client's connection without "End"; its recorded failures are of no interest.
void abort_client(sq_client_t *client) {
    // Makes the call harmless after an orderly close, so callers can use it on every path.
    if (!sq_client_is_connected(client)) return;
    if (errstack_t *error = sq_client_abort(client)) es_destroy(error);
}

}  // namespace

// The node owns its four ropes, and dstx2_node_destroy releases them together with it.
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

// Parses the node as the value of option N on a made-up command line: "abc" becomes "+Nabc".
// `report` is written only when the command-line parser rejects the text. `text` must not be NULL,
// and every temporary copy that may hold the credential is wiped before the return.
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
        // A node without a domain is refused even if the parser accepted it, since there would be
        // nothing to connect to.
        if (!parsed || rope_get_length(node->domain) == 0) result = DSTX2_NODE_BAD_NODE;
        dg_destroy(tuple);
        // The stream is detached and destroyed first, because it writes into the rope that is
        // wiped next.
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

// Certificate security takes the node's credential text as a certificate, which can fail with an
// error; other known methods take it as a password. An unknown method name gives the caller's own
// text as the error and leaves `out` null.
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

sq_connect_info_t *dstx2_remote_info_create(const char *host, uint16_t port, const char *server_id,
                                            sq_credential_t *credential) {
    sq_connect_info_t *info = sq_connect_info_create();
    info->type = SQ_HANDLE_REMOTE;
    rope_set_string(info->host, host);
    info->port = port;
    rope_set_string(info->server_name, server_id);
    // The pointer is stored as it is, without a copy, so the credential must stay valid as long as
    // the info uses it.
    info->credential = credential;
    info->differencing = SQ_QNP_4;
    return info;
}

errstack_t *dstx2_remote_connect(sq_handle *engine, sq_connect_info_t *info) {
    sq_credential_check(info->credential);
    errstack_t *error = sq_handle_connect(engine, info);
    // A failed connect may leave the engine's client connected, so the connection is dropped here;
    // the connect error is what the caller gets.
    if (error != nullptr) abort_client(sq_handle_get_client(engine));
    return error;
}

// A null `list` clears the failure points; any other list, even an empty one, is sent to be set.
// The node is only read and remains the caller's.
errstack_t *dstx2_remote_failure_points(const dstx2_node_t *node, uint64_t timeout_ms, const char *list,
                                        log_t *log) {
    sq_credential_t *credential = nullptr;
    if (errstack_t *error = dstx2_node_make_credential(node, "Invalid security method.", &credential)) return error;
    sq_client_t *client = sq_client_create();
    errstack_t *error = sq_client_connect(client, rope_get_string(node->domain), node->port, rope_get_string(node->id),
                                          credential, SQ_QNP_NONE, timeout_ms, false, false, log, nullptr);
    if (error == nullptr) {
        transact_t *transaction = sq_client_get_transaction(client);
        error = list != nullptr ? sq_trans_failure_set_client(transaction, list)
                                : sq_trans_failure_unset_client(transaction);
        // After a lost connection there is nobody to say "End" to.
        if (error == nullptr || !sq_error_is_network(es_get_code(error)))
            error = es_keep_first(error, sq_client_close(client));
    }
    // Does nothing after a successful close. It matters when the connect failed halfway or a
    // network error skipped the close.
    abort_client(client);
    sq_client_destroy(client);
    // Released after the client, which was given this credential for its connection.
    sq_credential_destroy(credential);
    return error;
}
