/*
 * Opens a connection in two exchanges. In the first, client and server swap banners, protocol name
 * and session parameters, and the server adds its features and the address it sees the client at.
 * In the second, the client names a virtual server and the server picks, checks and admits it. The
 * server halves keep one pending error that makes later checks be skipped, and hand it to a shared
 * reply helper that ends the transaction and turns the error into the abort result. The client
 * halves fold a lost connection into the error stack they return.
 */
#include "engine/sq_trans_hello.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/errstack.h"
#include "engine/sq_config.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/tl_net_addr.h"
#include "net/transact.h"
#include "text/rope.h"

namespace {

constexpr uint64_t WHOLE = UINT64_MAX;

std::string own_banner() {
    rope_t *text = rope_create("");
    sq_trans_own_banner(text);
    std::string banner = rope_get_string(text);
    rope_destroy(text);
    return banner;
}

std::string read_text(transact_t *transaction, uint32_t channel, uint64_t max) {
    rope_t *text = rope_create("");
    sq_trans_read_text(transaction, channel, max, text);
    // Copied by length and then cut at the first NUL: the bytes "ab", NUL, "cd" come back as "ab",
    // so checks, comparisons and log lines work on the same text.
    std::string result(reinterpret_cast<const char *>(rope_get_data(text)), rope_get_length(text));
    rope_destroy(text);
    return result.c_str();  // a NUL inside ends the text
}

// The numeric form needs no name lookup. `*error` is overwritten, so the variable passed in must
// not still hold an error; the callers see to that by calling with none pending. The text counts
// when `*error` is null.
std::string address_text(tl_net_addr_t *address, errstack_t **error) {
    rope_t *text = rope_create("");
    *error = tl_net_addr_to_text(address, TL_NET_ADDR_NUMERIC, text);
    std::string result = rope_get_string(text);
    rope_destroy(text);
    return result;
}

// Server halves: the error reply, the EOT and, on success, the finish; an error is
// logged and freed and ends the connection.
int32_t server_reply(transact_t *transaction, log_t *log, errstack_t *error, uint32_t code_channel,
                     uint32_t text_channel) {
    const bool failed = sq_trans_server_reply(transaction, log, error, code_channel, text_channel);
    tr_end(transaction);  // a refused client reads the reply before the connection closes
    if (failed)
        return SQ_SERVER_RESULT_ABORT;
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

// True for an empty text too, so an empty ID or domain passes and leads to the fallback choice.
bool only_of(const std::string &text, const char *allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

// The ID set allows underscore and space, the domain set a colon instead: "my server" is a valid
// ID but no valid domain, and "host:80" is the reverse.
constexpr const char *ID_CHARACTERS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
constexpr const char *DOMAIN_CHARACTERS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:";

// Checks one end's address against a filter (NULL: every address passes).
errstack_t *check_address(tl_net_addr_t *address, const rope_t *filter, const char *rejection) {
    if (filter == nullptr)
        return nullptr;
    bool matched = false;
    // A filter that cannot be evaluated refuses the connection with its own error; it is not
    // treated as a mismatch or as a pass.
    if (errstack_t *error = tl_net_addr_match_filter(address, rope_get_string(filter), &matched)) {
        es_set_code(error, SQ_ERROR_BAD_NETWORK_ARGUMENT);
        es_push(error, "Error matching the address filter.");
        return error;
    }
    if (matched)
        return nullptr;
    errstack_t *error = nullptr;
    std::string text = address_text(address, &error);
    if (error != nullptr)
        return error;
    // `rejection` is a format string and must hold exactly one %s, for the address.
    return es_create(SQ_ERROR_CONNECTION_REJECTED, rejection, text.c_str());
}

}  // namespace

// Sends name, protocol, banner and parameters on channels 0 to 3, then reads the answer from
// channels 4, 6, 7, 8, 1 and 2. The order matters: the banner gives the version, and the version
// is needed to build the features and to apply the server's parameters.
errstack_t *sq_trans_hello_client(transact_t *transaction, log_t *log, rope_t *banner,
                                  sq_server_features_t **features, rope_t *address) {
    *features = nullptr;
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, "Hello");
        tr_write_string(transaction, 1, SQ_TRANS_PROTOCOL);
        tr_write_string(transaction, 2, own_banner().c_str());
        char parameters[SQ_TRANS_PARAMETERS_SIZE];
        sq_trans_format_session_parameters(transaction, SQ_TRANS_CHANNELS, parameters);
        tr_write_string(transaction, 3, parameters);
        tr_end(transaction);
        tr_wait_end(transaction);
        sq_trans_read_text(transaction, 4, WHOLE, banner);
        version_t version = 0;
        error = sq_trans_parse_banner_version(rope_get_string(banner), &version);
        if (error == nullptr) {
            // An empty channel 6 is passed on as null, which keeps a server that sent no feature
            // list distinct from one that sent a list.
            if (transact_get_available(transaction, 6) != 0) {
                rope_t *list = rope_create("");
                sq_trans_read_text(transaction, 6, WHOLE, list);
                *features = sq_server_features_create(log, version, list);
                rope_destroy(list);
            } else {
                *features = sq_server_features_create(log, version, nullptr);
            }
            error = sq_trans_apply_session_parameters(log, read_text(transaction, 7, SQ_TRANS_TEXT_MAX).c_str(),
                                                      version, transaction, true);
            if (error == nullptr) {
                sq_trans_read_text(transaction, 8, WHOLE, address);
                // Read last, so a banner or parameter error found here is returned in place of the
                // server's own reply.
                error = sq_trans_error_read(transaction, 1, 2);
            }
        }
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    // Features may exist already when a later step fails. They are freed here so that the caller
    // owns a set on success alone.
    if (error != nullptr && *features != nullptr) {
        sq_server_features_destroy(*features);
        *features = nullptr;
    }
    return error;
}

int32_t sq_trans_hello_server(transact_t *transaction, log_t *log) {
    return sq_trans_hello_server_withholding(transaction, log, 0);
}

// A failed check does not stop the announcements: banner, parameters and features are written even
// with an error pending, and the first error found is the one sent back.
int32_t sq_trans_hello_server_withholding(transact_t *transaction, log_t *log, uint32_t withheld) {
    errstack_t *error = nullptr;
    try {
        tr_wait_end(transaction);
        const std::string client = read_text(transaction, 2, SQ_TRANS_TEXT_MAX);
        log_printf_optional(log, LOG_LEVEL_DEBUG, "sq_trans_hello", "Client software is \"%s\".", client.c_str());
        version_t version = 0;
        error = sq_trans_parse_banner_version(client.c_str(), &version);
        const std::string parameters = read_text(transaction, 3, SQ_TRANS_TEXT_MAX);
        if (error == nullptr)
            error = sq_trans_apply_session_parameters(log, parameters.c_str(), version, transaction, false);
        char own[SQ_TRANS_PARAMETERS_SIZE];
        // Formatted after the client's parameters were applied, so the answer states the channel
        // count the transaction has by then.
        sq_trans_format_session_parameters(transaction, transact_get_channel_count(transaction), own);
        tr_write_string(transaction, 7, own);
        tr_write_string(transaction, 3, SQ_TRANS_PROTOCOL);
        tr_write_string(transaction, 4, own_banner().c_str());
        const std::string protocol = read_text(transaction, 1, SQ_TRANS_TEXT_MAX);
        if (error == nullptr && protocol != SQ_TRANS_PROTOCOL)
            error = es_create(SQ_ERROR_PROTOCOL_VERSION,
                              "The client requested unknown protocol \"%s\". The server only knows the \"%s\" "
                              "protocol.",
                              protocol.c_str(), SQ_TRANS_PROTOCOL);
        rope_t *bitmap = sq_server_features_own_bitmap_without(withheld);
        tr_write(transaction, 5, rope_get_data(bitmap), rope_get_length(bitmap));
        rope_destroy(bitmap);
        rope_t *names = sq_server_features_own_names_without(withheld);
        tr_write_string(transaction, 6, rope_get_string(names));
        rope_destroy(names);
        if (error == nullptr) {
            // Sent to a client that passed the checks so far; otherwise channel 8 stays empty.
            std::string peer = address_text(cs_get_peer_address(transact_get_connection(transaction)), &error);
            if (error == nullptr)
                tr_write_string(transaction, 8, peer.c_str());
        }
    } catch (const tl::TransactError &) {
        // A pending error still belongs to this function here, so it is logged and freed before
        // the rethrow. The reply call stands outside the try, so an error already handed over is
        // not freed a second time.
        if (error != nullptr) {
            sq_trans_log_error(log, error);
            es_destroy(error);
        }
        throw;
    }
    return server_reply(transaction, log, error, 1, 2);
}

errstack_t *sq_trans_select_server_client(transact_t *transaction, const char *domain, const char *id) {
    // The server drops a connection that sends more than its unauthenticated read
    // limit before the credential; say so before sending rather than lose the link.
    for (const auto &[text, what] : {std::pair{id, "virtual server ID"}, std::pair{domain, "domain"}}) {
        // A null text counts as empty here and is sent as an empty string below. A length of 16384
        // passes, 16385 is refused.
        const size_t length = text != nullptr ? std::strlen(text) : 0;
        if (length > SQ_TRANS_SELECT_TEXT_MAX)
            return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                             "The %s is %zu characters long; at most %llu characters are accepted.", what, length,
                             static_cast<unsigned long long>(SQ_TRANS_SELECT_TEXT_MAX));
    }
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, "SelectServer");
        tr_write_string(transaction, 1, id != nullptr ? id : "");
        tr_write_string(transaction, 2, domain != nullptr ? domain : "");
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

int32_t sq_trans_select_server_server(transact_t *transaction, log_t *log, sq_config *config,
                                      sq_virtual_server **server) {
    *server = nullptr;
    errstack_t *error = nullptr;
    tr_wait_end(transaction);
    const std::string id = read_text(transaction, 1, WHOLE);
    const std::string domain = read_text(transaction, 2, WHOLE);
    log_printf_optional(log, LOG_LEVEL_DEBUG, "sq_trans_hello", "VServer \"%s\" requested on \"%s\".", id.c_str(),
                        domain.c_str());
    // Once the selection is done, `chosen` is non-null whenever `error` is null, which the later
    // steps rely on. An ID that is given must exist; a domain that is empty or unknown falls back
    // to the virtual server "default".
    sq_virtual_server *chosen = nullptr;
    if (!only_of(id, ID_CHARACTERS)) {
        error = es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                          "Server rejected ID argument because it contains a syntax error.");
    } else if (!only_of(domain, DOMAIN_CHARACTERS)) {
        error = es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                          "Server rejected domain argument because it contains a syntax error.");
    } else if (!id.empty()) {
        chosen = sq_config_find_by_id(config, id.c_str());
        if (chosen == nullptr)
            error = es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                              "Server does not have a virtual server with an ID of \"%s\".", id.c_str());
    } else {
        if (!domain.empty())
            chosen = sq_config_find_by_domain(config, domain.c_str());
        if (chosen == nullptr)
            chosen = sq_config_find_by_id(config, "default");
        if (chosen == nullptr)
            error = es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                              "No virtual server ID was explicitly provided and no virtual server called "
                              "\"default\" was found.");
    }
    if (error == nullptr && !chosen->is_enabled)
        error = es_create(SQ_ERROR_VIRTUAL_SERVER_DISABLED, "The virtual server is currently disabled.");
    cs_t *connection = transact_get_connection(transaction);
    if (error == nullptr) {
        log_printf_optional(log, LOG_LEVEL_DEBUG, "sq_trans_hello", "VServer \"%s\" activated (%s).",
                            rope_get_string(chosen->id),
                            chosen->desc != nullptr ? rope_get_string(chosen->desc) : "");
        cs_set_timeout(connection, chosen->timeout_number);
        error = check_address(cs_get_local_address(connection), chosen->server_ip,
                              "Connection rejected because the client's target IP address of %s is not a "
                              "permissible server IP address.");
    }
    if (error == nullptr)
        error = check_address(cs_get_peer_address(connection), chosen->client_ip,
                              "Connection rejected because the client's IP address of %s is not a permissible "
                              "client IP address.");
    // Admission comes last: a connection refused by an earlier check has taken no place and needs
    // no release.
    if (error == nullptr)
        error = sq_config_connect(config, chosen, log);
    // Noted before the reply takes the error over, since the handler must know whether an
    // admission was made.
    const bool admitted = error == nullptr;
    int32_t result = SQ_SERVER_RESULT_ABORT;
    try {
        result = server_reply(transaction, log, error, 0, 1);
    } catch (const tl::TransactError &) {
        // The caller gets no server when the reply throws, so the admission must be undone here.
        if (admitted)
            sq_config_disconnect(config, chosen);
        throw;
    }
    if (result == SQ_SERVER_RESULT_OK)
        *server = chosen;
    return result;
}
