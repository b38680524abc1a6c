/*
 * Carries out the four requests by which a storage server opens, uses and closes a connection of
 * its own to a target server, plus the two checks that refuse a target identical to the source. A
 * client half writes the request to its channels and turns the reply, or a thrown `TransactError`,
 * into an error stack. A server half waits for the whole request, acts on the `sq_client_t` in the
 * caller's `remote` slot and answers over the same transaction. That slot is the state the server
 * halves share: connect fills it, the session requests run over it, and disconnect or
 * `sq_trans_remote_connect_drop` empties it. A session can therefore be opened only after a
 * successful connect.
 */
#include "trans/sq_trans_remote_connect.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "engine/sq_client.h"
#include "engine/sq_config.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/tl_net_addr.h"
#include "net/transact.h"
#include "net/transact_send.h"
#include "platform/plat_file.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_local_blob.h"
#include "trans/sq_trans_transaction.h"

namespace {

// Limits passed to `sq_trans_take` for the client's text channels. The credential channel has the
// same 256 as the others, so the names of a certificate string must fit in it together, colons
// included.
constexpr uint64_t FIELD_MAX = 256;
constexpr uint64_t PROTOCOL_MAX = 15;
// Only a starting value for `port` in the connect server half: a request without a port is
// answered with an error and does not fall back to this.
constexpr uint16_t DEFAULT_PORT = 1062;
// Decides how a credential text is read: with this method it is a list of certificate files, with
// any other it goes to `sq_credential_create` as it came. Compared without regard to case.
constexpr const char *TLS_METHOD = "TLS-SHA256-AES256";

// The text belongs to the rope, so the rope must outlive its use; a missing rope reads as an empty
// string.
const char *text_of(const rope_t *rope) { return rope != nullptr ? rope_get_string(rope) : ""; }

// The directory a path names, canonical when it exists, else as written; compared
// without regard to case as the configuration's paths are.
std::string canonical(const char *path) {
    char resolved[4096];
    if (plat_file_real_path(path, resolved, sizeof resolved))
        return resolved;
    std::string kept = path;
    // Without a resolved path only trailing slashes are evened out: "/data/store//" becomes
    // "/data/store". The size check keeps the root "/" from becoming empty.
    while (kept.size() > 1 && kept.back() == '/')
        kept.pop_back();
    return kept;
}

// Takes ownership of `cause` and frees it: the client sees this one message whatever the resolver
// reported. Both target checks return it.
errstack_t *unresolvable(errstack_t *cause) {
    if (cause != nullptr)
        es_destroy(cause);
    errstack_t *error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Internal reference #%s.", "5B0E2A71");
    es_push(error, "Source server IP address can not be processed.");
    return error;
}

// Either protection is enough: a cipher on the transaction's sender or a secure connection beneath
// it.
bool encrypting(transact_t *transaction) {
    return transaction->sender->cipher != nullptr || cs_is_secure(transact_get_connection(transaction));
}

// Descriptors of the certificate files a TLS credential names, opened beneath the
// virtual server's FileWriteRoot; closed when it goes.
struct opened_files {
    // Descriptors are added as soon as each file is opened, so an error at a later name closes the
    // earlier ones on return.
    std::vector<int> fds;
    ~opened_files() {
        for (int fd : fds)
            (void)os_file_close(fd);
    }
};

// The credential of channels 4 and 5. A certificate string's files are opened
// beneath FileWriteRoot and read through their descriptors, so no name the client
// sends reaches a file outside it.
errstack_t *make_credential(const sq_virtual_server *server, const std::string &method, const std::string &text,
                            sq_credential_t **out) {
    // Other methods carry no file names, so their text needs no opening of files.
    if (!tl_string_equal(method.c_str(), TLS_METHOD, TL_CASE_INSENSITIVE))
        return sq_credential_create(method.c_str(), text.c_str(), out);
    opened_files files;
    std::string through;
    size_t start = 0;
    // Splits at each colon. For "a:b" (size 3) the first pass takes "a" and sets `start` to 2; the
    // second finds no colon, takes "b" up to 3 and sets `start` to 4, which ends the loop. Because
    // the condition is `<=`, an empty text or a trailing colon yields an empty name, which is
    // passed to the open like any other.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string name = text.substr(start, end - start);
        int fd = -1;
        if (errstack_t *error = sq_trans_local_blob_open_file(server, name.c_str(), O_RDONLY, &fd))
            return error;
        files.fds.push_back(fd);
        if (!through.empty())
            through += ':';
        // Rebuilds the list in the same order with descriptor paths in place of names: descriptors
        // 7 and 8 give "/proc/self/fd/7:/proc/self/fd/8".
        through += "/proc/self/fd/" + std::to_string(fd);
        start = end + 1;
    }
    // These paths work only while the descriptors are open; `files` closes them after this call
    // has returned.
    return sq_credential_create(method.c_str(), through.c_str(), out);
}

// `format` must hold exactly one %s, which receives `text`.
void log_line(log_t *log, log_level level, const char *format, const char *text) {
    log_printf(log, level, __FILE__, "", __LINE__, format, text);
}

// The common end of the small server halves: the error reply (logged and freed),
// the EOT and the finish.
int32_t reply(transact_t *transaction, log_t *log, errstack_t *error, int32_t failed) {
    // `failed` is returned only when there was an error to send; a NULL `error` sends the success
    // reply and gives SQ_SERVER_RESULT_OK. `error` must not be used after this call.
    const bool had = sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return had ? failed : SQ_SERVER_RESULT_OK;
}

}  // namespace

// ---- Client halves ----------------------------------------------------------------------

errstack_t *sq_trans_remote_connect_client(transact_t *transaction, const char *server_id, const char *host,
                                           uint16_t port, const char *method_name, const char *credential_text,
                                           const char *protocol, rope_t *features, int32_t *agreed) {
    uint8_t port_bytes[4];
    // Widened to the four bytes the server insists on: port 1062 (0x0426) is sent as 00 00 04 26.
    en_put_be(port_bytes, port, 4);
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "RemoteConnect");
        tr_write_string_end(transaction, 1, server_id);
        tr_write_string_end(transaction, 2, host);
        tr_write_end(transaction, 3, port_bytes, sizeof port_bytes);
        tr_write_string_end(transaction, 4, method_name);
        tr_write_string_end(transaction, 5, credential_text);
        tr_write_string_end(transaction, 6, protocol);
        tr_end(transaction);
        tr_wait_end(transaction);
        // Channel 3 is filled only by a successful connect; when it is empty, `*agreed` keeps the
        // value the caller gave it.
        if (agreed != nullptr && transact_get_available(transaction, 3) != 0)
            *agreed = sq_qnp_version_parse(sq_trans_take(transaction, 3, PROTOCOL_MAX).c_str());
        if (transact_get_available(transaction, 2) != 0) {
            // The names are read into a rope of our own even when the caller passed no `features`,
            // so the channel is emptied either way.
            rope_t *names = rope_create("");
            tr_read_rope(transaction, 2, names);
            if (features != nullptr)
                rope_set_string(features, rope_get_string(names));
            rope_destroy(names);
        }
        error = sq_trans_error_read(transaction, 0, 1);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // `error` may already hold the server's answer if only the finish threw, so both errors go
        // through `es_keep_first`.
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

namespace {

// Shared by the three requests that have no parameters. Only the name is written here; the rest of
// the exchange is left to `sq_trans_client_reply`, whose result is the caller's.
errstack_t *simple_client(transact_t *transaction, const char *name) {
    try {
        tr_write_string_end(transaction, 0, name);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return sq_trans_client_reply(transaction);
}

}  // namespace

errstack_t *sq_trans_remote_disconnect_client(transact_t *transaction) {
    return simple_client(transaction, "RemoteDisconnect");
}

errstack_t *sq_trans_open_remote_session_client(transact_t *transaction) {
    return simple_client(transaction, "OpenRemoteSession");
}

errstack_t *sq_trans_close_remote_session_client(transact_t *transaction) {
    return simple_client(transaction, "CloseRemoteSession");
}

// ---- Target check -------------------------------------------------------------------------

errstack_t *sq_trans_replicate_check_source(transact_t *source, const char *source_id, const char *target_id,
                                            const char *host, uint16_t port) {
    // The resolved address is ours: it is destroyed right after the comparison, before either
    // return.
    tl_net_addr_t *address = nullptr;
    if (errstack_t *error = tl_net_addr_resolve(host, TL_NET_FAMILY_ANY, true, &address))
        return unresolvable(error);
    cs_t *connection = transact_get_connection(source);
    // All three must match for a refusal. The same host and port with another virtual server ID
    // passes here; whether both IDs share a store is for `sq_trans_replicate_check_target` to find
    // out on the server.
    const bool same = tl_net_addr_equal(address, cs_get_peer_address(connection)) &&
                      port == cs_get_peer_port(connection) && std::strcmp(source_id, target_id) == 0;
    tl_net_addr_destroy(address);
    if (!same)
        return nullptr;
    errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #%s.", "6A93D05E");
    es_push(error, "The source server's IP, port and virtual server must not be identical\nto the destination "
                   "server's IP, port and virtual server.");
    return error;
}

errstack_t *sq_trans_replicate_check_target(transact_t *transaction, const sq_virtual_server *server,
                                            const sq_config *config, const char *target_id, const char *host,
                                            uint16_t port) {
    tl_net_addr_t *address = nullptr;
    if (errstack_t *error = tl_net_addr_resolve(host, TL_NET_FAMILY_ANY, true, &address))
        return unresolvable(error);
    cs_t *connection = transact_get_connection(transaction);
    // Compares with the local end of the client's connection. If the target is elsewhere, its ID
    // means nothing in this server's configuration and there is nothing more to check.
    const bool here = tl_net_addr_equal(address, cs_get_local_address(connection)) &&
                      port == cs_get_local_port(connection);
    tl_net_addr_destroy(address);
    if (!here)
        return nullptr;
    // The target is this very server, so its own configuration must know the ID; an unknown one is
    // refused here, before a connection to ourselves is attempted.
    const sq_virtual_server *target = sq_config_find_by_id(config, target_id);
    if (target == nullptr)
        return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT, "Server does not have a virtual server with an ID of \"%s\".",
                         target_id);
    // Two virtual servers with different IDs can share one root directory, so the directories
    // decide and not the IDs. Two that differ are allowed, even on the same address and port.
    const std::string mine = canonical(text_of(server->sqrootdir));
    const std::string theirs = canonical(text_of(target->sqrootdir));
    if (!tl_string_equal(mine.c_str(), theirs.c_str(), TL_CASE_INSENSITIVE))
        return nullptr;
    errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #%s.", "2F61C4D8");
    es_push(error, "The source and destination virtual servers must not refer to the\nsame strathom.");
    return error;
}

// ---- Server halves ------------------------------------------------------------------------

int32_t sq_trans_remote_connect_server(transact_t *transaction, uint64_t timeout_ms, log_t *log,
                                       const sq_virtual_server *server, const sq_config *config,
                                       const sq_settings *settings, sq_client_t **remote) {
    // The channels are read only after the client's whole request has arrived. From here on
    // `error` acts as a gate: each step runs only while it is NULL, so the first failure is the
    // one reported.
    tr_wait_end(transaction);
    const std::string id = sq_trans_take(transaction, 1, FIELD_MAX);
    const std::string host = sq_trans_take(transaction, 2, FIELD_MAX);
    const std::string method = sq_trans_take(transaction, 4, FIELD_MAX);
    const std::string secret = sq_trans_take(transaction, 5, FIELD_MAX);
    const std::string requested = sq_trans_take(transaction, 6, PROTOCOL_MAX);
    errstack_t *error = nullptr;
    int32_t protocol = SQ_QNP_4;
    // An empty channel 6 means the client has no preference, and SQ_QNP_4 is asked for.
    if (!requested.empty()) {
        protocol = sq_qnp_version_parse(requested.c_str());
        if (protocol == SQ_QNP_UNKNOWN)
            error = es_create(SQ_ERROR_UNSUPPORTED,
                              "The requested differencing protocol \"%s\" is unsupported by the source server.",
                              requested.c_str());
    }
    uint16_t port = DEFAULT_PORT;
    if (error == nullptr) {
        // The limit is larger than the four bytes wanted, so that a value of 5 to 8 bytes shows
        // its true length and is refused. An absent port has length 0 and is refused too.
        const std::string port_bytes = sq_trans_take(transaction, 3, 8);
        if (port_bytes.size() != 4)
            error = es_create(SQ_ERROR_NETWORK, "Error receiving target server port.");
        else
            port = static_cast<uint16_t>(en_get_be(reinterpret_cast<const uint8_t *>(port_bytes.data()), 4));
    }
    if (error == nullptr && *remote != nullptr)
        error = es_create(SQ_ERROR_SESSION, "A remote connection is already open.");
    // Must come before the credential is built and the connection made: a refused target then
    // costs no opened files and no onward traffic.
    if (error == nullptr)
        error = sq_trans_replicate_check_target(transaction, server, config, id.c_str(), host.c_str(), port);
    sq_credential_t *credential = nullptr;
    if (error == nullptr)
        error = make_credential(server, method, secret, &credential);
    // Only a warning, the connect goes on. The TLS method is left out because its text holds file
    // names and no password.
    if (error == nullptr && !secret.empty() && !tl_string_equal(method.c_str(), TLS_METHOD, TL_CASE_INSENSITIVE) &&
        !encrypting(transaction))
        log_line(log, LOG_LEVEL_WARNING,
                 "The credential for the target server \"%s\" was received over a connection that is not encrypted.",
                 host.c_str());
    if (error == nullptr) {
        // The connection outlives this transaction's log: it logs under the connection's.
        *remote = sq_client_create();
        // `*remote` is set before the connect is tried, so a failed attempt leaves a client there
        // for the error path below to drop.
        error = sq_client_connect(*remote, host.c_str(), port, id.c_str(), credential, protocol, timeout_ms, true, true,
                                  log_get_root(log), settings);
    }
    // The credential is ours whether the connect succeeded or not, and is needed no longer than
    // that call.
    if (credential != nullptr)
        sq_credential_destroy(credential);
    if (error == nullptr) {
        transact_t *onward = sq_client_get_transaction(*remote);
        const char *label = transact_get_label(onward);
        if (label != nullptr && label[0] != '\0')
            log_line(log, LOG_LEVEL_INFORMATION, "Remote identifier: \"%s\".", label);
        const sq_server_features_t *features = sq_client_get_server_features(*remote);
        // Without feature information an empty rope stands in, so that the write and the destroy
        // below need no special case.
        rope_t *names = features != nullptr ? sq_server_features_get_names(features) : rope_create("");
        tr_write_rope(transaction, 2, names);
        rope_destroy(names);
        tr_write_string(transaction, 3, sq_qnp_version_name(sq_client_get_difference_protocol(*remote)));
    }
    // Empties the slot before the client learns of the failure, so by then no half-open remote is
    // left behind. `reply` frees `error`.
    if (error != nullptr) {
        sq_trans_remote_connect_drop(remote);
        return reply(transaction, log, error, SQ_SERVER_RESULT_FAILED);
    }
    (void)sq_trans_server_reply(transaction, log, nullptr, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    // `peer` is a rope of our own, destroyed only after the log line has used its text.
    rope_t *peer = cs_get_peer_text(transact_get_connection(sq_client_get_transaction(*remote)));
    log_line(log, LOG_LEVEL_INFORMATION, "Opened remote connection to %s.", text_of(peer));
    rope_destroy(peer);
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_remote_disconnect_server(transact_t *transaction, log_t *log, sq_client_t **remote) {
    tr_wait_end(transaction);
    errstack_t *error = nullptr;
    if (*remote != nullptr && sq_client_is_connected(*remote)) {
        // The peer's text is fetched before the close, while the connection is still there to be
        // asked, and logged afterwards.
        rope_t *peer = cs_get_peer_text(transact_get_connection(sq_client_get_transaction(*remote)));
        error = sq_client_close(*remote);
        log_line(log, LOG_LEVEL_INFORMATION, "Closed remote connection to %s.", text_of(peer));
        rope_destroy(peer);
    }
    // Runs even when the close failed or the connection was already lost: the client object goes
    // in any case and the slot can take a new connect. With no remote at all the request succeeds.
    if (*remote != nullptr) {
        sq_client_destroy(*remote);
        *remote = nullptr;
    }
    return reply(transaction, log, error, SQ_SERVER_RESULT_ABORT);
}

int32_t sq_trans_open_remote_session_server(transact_t *transaction, log_t *log, sq_client_t *remote) {
    tr_wait_end(transaction);
    // The NULL test comes first, as the disconnect and drop paths leave a NULL remote. Opening
    // needs a live connection, so its absence is an error here.
    errstack_t *error = remote != nullptr && sq_client_is_connected(remote)
                            ? sq_trans_transaction_start_client(sq_client_get_transaction(remote))
                            : es_create(SQ_ERROR_SESSION, "No remote connection is open.");
    return reply(transaction, log, error, SQ_SERVER_RESULT_ABORT);
}

int32_t sq_trans_close_remote_session_server(transact_t *transaction, log_t *log, sq_client_t *remote) {
    tr_wait_end(transaction);
    errstack_t *error = nullptr;
    // Unlike opening, closing without a live connection is answered with success: no session is
    // left there to finish.
    if (remote != nullptr && sq_client_is_connected(remote))
        error = sq_trans_transaction_finish_client(sq_client_get_transaction(remote));
    return reply(transaction, log, error, SQ_SERVER_RESULT_ABORT);
}

// Can be called again at no cost, since the slot is cleared and a NULL slot returns at once.
void sq_trans_remote_connect_drop(sq_client_t **remote) {
    if (*remote == nullptr)
        return;
    // An error of the abort has nobody to receive it here, so it is freed; the client is destroyed
    // regardless.
    if (sq_client_is_connected(*remote))
        if (errstack_t *error = sq_client_abort(*remote))
            es_destroy(error);
    sq_client_destroy(*remote);
    *remote = nullptr;
}
