/*
 * Parses and applies run-time settings texts and carries the three administration commands. The
 * same two apply functions serve both ends: the client runs them with `apply` false as a check
 * before sending, the server runs them with `apply` true on what it received. Both walk the text
 * through one item parser and act on an item as soon as it is read, so there is no rollback.
 * Server halves wait for the client's end, do the work, reply on channels 0 and 1 and finish the
 * transaction unless the connection is to be dropped.
 */
#include "engine/sq_trans_server_set.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_config.h"
#include "engine/sq_server.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/server.h"
#include "net/tl_network_log.h"
#include "net/transact.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_trans_server_set";

namespace {

// Longest settings text a server half reads from a channel.
constexpr uint64_t SETTINGS_TEXT_MAX = 65536;
constexpr const char *INVALID = "The settings provided are invalid.";

struct Item {
    std::string name;
    std::string value;
};

// Calls `each` (returning an error stack) for every item of `text`; the first error
// ends the walk. `kind` names the text in the malformed-item message.
template <typename Each>
errstack_t *for_each_item(const char *text, const char *kind, Each each) {
    const std::string all = text != nullptr ? text : "";
    size_t start = 0;
    // For "A=1:B=2" the first pass finds ':' at 3, takes "A=1" and moves to 4; the second finds
    // none, takes "B=2" up to the size 7 and moves to 8, which ends the loop. A trailing ':' is
    // therefore accepted, while "A=1::B=2" yields an empty item and fails. NULL and empty texts
    // have no items and succeed.
    while (start < all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string item = all.substr(start, end - start);
        const size_t equals = item.find('=');
        // The name and the value must both be non-empty. The split is at the first '=', so "A=b=c"
        // has the value "b=c"; a value cannot contain ':'.
        if (equals == std::string::npos || equals == 0 || equals + 1 == item.size())
            return es_create(SQ_ERROR_BAD_SETTING, "Invalid single %s \"%s\".", kind, item.c_str());
        if (errstack_t *error = each(Item{item.substr(0, equals), item.substr(equals + 1)}))
            return error;
        start = end + 1;
    }
    return nullptr;
}

bool named(const Item &item, const char *name) { return strcasecmp(item.name.c_str(), name) == 0; }

// Code 9 with `message`, the setting's own line and the common last line.
errstack_t *invalid(const char *message, const char *setting) {
    errstack_t *error = es_create(SQ_ERROR_BAD_SETTING, "%s", message);
    es_push(error, "%s", setting);
    es_push(error, "%s", INVALID);
    return error;
}

// A log severity item; false when `item` names none.
bool severity_item(const Item &item, log_t *log, bool apply, errstack_t **error) {
    // The return value tells whether the name was recognised, `*error` whether its value was good.
    // A caller must look at `*error` after true and try other names after false.
    static constexpr struct {
        const char *name;
        int facility;  // 0: the network log
    } SINKS[] = {{"LogFileSeverity", LOG_FACILITY_FILE},
                 {"LogStreamSeverity", LOG_FACILITY_STREAM},
                 {"LogSystemSeverity", LOG_FACILITY_EVENTLOG},
                 {"NetworkLogSeverity", 0}};
    for (const auto &sink : SINKS) {
        if (!named(item, sink.name))
            continue;
        const log_level level = log_level_from_name(item.value.c_str());
        // The level is checked before `apply` is looked at, so a dry run on the client finds the
        // same bad names as the server.
        if (level > LOG_LEVEL_SILENCE)
            *error = es_create(SQ_ERROR_BAD_SETTING, "%s", INVALID);
        else if (apply && sink.facility == 0)
            tl_network_log_set_level(level);
        else if (apply && log != nullptr)
            log_set_facility_level(log, static_cast<uint8_t>(sink.facility), level);
        return true;
    }
    return false;
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Replies with `error` (taken over; NULL: success) and sends the EOT.
bool reply(transact_t *transaction, log_t *log, errstack_t *error) {
    // The result is true when an error was sent. The transaction is not finished here, so that a
    // caller can abort instead.
    const bool failed = sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    return failed;
}

}  // namespace

errstack_t *sq_trans_server_set_apply(const char *text, server_t *server, log_t *log, bool apply) {
    return for_each_item(text, "setting", [&](const Item &item) -> errstack_t * {
        errstack_t *error = nullptr;
        // Severity names are tried first; what is left must be MaxClients, and other names are
        // refused.
        if (severity_item(item, log, apply, &error))
            return error;
        if (!named(item, "MaxClients"))
            return es_create(SQ_ERROR_BAD_SETTING, "%s is not a run time setting.", item.name.c_str());
        uint32_t count = 0;
        if (const char *complaint = tl_string_to_u32(item.value.c_str(), &count))
            return invalid(complaint, "MaxClients setting invalid.");
        if (count == 0)
            return invalid("Value must be greater than 0.", "MaxClients setting invalid.");
        if (count > SQ_CONFIG_MAX_CLIENTS_LIMIT) {
            char message[96];
            std::snprintf(message, sizeof message, "Maximum number of clients must not be greater than %u.",
                          SQ_CONFIG_MAX_CLIENTS_LIMIT);
            return invalid(message, "MaxClients setting invalid.");
        }
        // The server is needed just for the change itself, which is why a dry run may pass NULL.
        if (apply) {
            TL_ASSERT(server != nullptr, "NULL strathom server.");
            server_set_max_clients(server, count);
        }
        return nullptr;
    });
}

errstack_t *sq_trans_server_set_apply_vserver(const char *text, sq_virtual_server *server, log_t *log, bool apply) {
    return for_each_item(text, "vsetting", [&](const Item &item) -> errstack_t * {
        if (!named(item, "MaxClients"))
            return es_create(SQ_ERROR_BAD_SETTING, "%s is not a run time setting.", item.name.c_str());
        // "Unlimited" in any case keeps this starting value; other texts must parse as a number.
        // The bounds of the server-wide limit do not apply here, so 0 is accepted.
        uint32_t count = SQ_CONFIG_UNLIMITED;
        if (strcasecmp(item.value.c_str(), "Unlimited") != 0)
            if (const char *complaint = tl_string_to_u32(item.value.c_str(), &count))
                return invalid(complaint, "VServer MaxClients setting invalid.");
        // With no virtual server the item has been checked but changes nothing.
        if (!apply || server == nullptr)
            return nullptr;
        // Held until this item is done, so the old text, the connection count and the new limit
        // belong to one moment and the number changes together with its text.
        tl_mutex_hold hold(server->mutex);
        // Copied before the rope is overwritten below, since the log line needs the old value.
        // Both values are lowered, so "Unlimited" is logged and stored as "unlimited".
        const std::string old = lower(server->max_clients != nullptr ? rope_get_string(server->max_clients) : "");
        const std::string now = lower(item.value);
        const char *id = server->id != nullptr ? rope_get_string(server->id) : "";
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "VServer \"%s\" setting MaxClients changed from %s to %s.",
                   id, old.c_str(), now.c_str());
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "VServer \"%s\" current connection count is %u.", id,
                   server->connections);
        server->max_clients_number = count;
        if (server->max_clients == nullptr)
            server->max_clients = rope_create(now.c_str());
        else
            rope_set_string(server->max_clients, now.c_str());
        return nullptr;
    });
}

errstack_t *sq_trans_server_set(transact_t *transaction, const char *server_text, const char *vserver_text) {
    // Both dry runs come before the first write, so a bad text costs no exchange and leaves the
    // transaction untouched.
    if (errstack_t *error = sq_trans_server_set_apply(server_text, nullptr, nullptr, false))
        return error;
    if (errstack_t *error = sq_trans_server_set_apply_vserver(vserver_text, nullptr, nullptr, false))
        return error;
    try {
        tr_write_string_end(transaction, 0, "ServerSet");
        tr_write_string_end(transaction, 1, server_text);
        tr_write_string_end(transaction, 2, vserver_text);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return sq_trans_client_reply(transaction);
}

errstack_t *sq_trans_server_get(transact_t *transaction, rope_t *text, bool flag) {
    try {
        tr_write_string_end(transaction, 3, flag ? "Yes" : "No");
        tr_write_string_end(transaction, 0, "ServerGet");
        tr_end(transaction);
        tr_wait_end(transaction);
        errstack_t *error = sq_trans_error_read(transaction, 0, 1);
        // On an error reply `text` is left as the caller passed it.
        if (error == nullptr)
            sq_trans_read_text(transaction, 2, SETTINGS_TEXT_MAX, text);
        tr_finish(transaction);
        return error;
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
}

errstack_t *sq_trans_server_reopen_logs(transact_t *transaction) {
    try {
        tr_write_string_end(transaction, 0, "ServerReopenLogs");
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return sq_trans_client_reply(transaction);
}

int32_t sq_trans_server_set_server(transact_t *transaction, server_t *server, sq_virtual_server *vserver, log_t *log) {
    tr_wait_end(transaction);
    rope_t *server_text = rope_create("");
    rope_t *vserver_text = rope_create("");
    sq_trans_read_text(transaction, 1, SETTINGS_TEXT_MAX, server_text);
    sq_trans_read_text(transaction, 2, SETTINGS_TEXT_MAX, vserver_text);
    errstack_t *error = nullptr;
    // An empty server text skips the host check, which lets a remote client change the limit of
    // its own virtual server.
    if (rope_get_length(server_text) != 0)  // server-wide: only from the server's own host
        error = sq_server_check_local(transaction, "Server Set");
    // Server-wide items act on the server's own log, while the virtual server's change is reported
    // to `log`.
    if (error == nullptr)
        error = sq_trans_server_set_apply(rope_get_string(server_text), server, server->log, true);
    // Runs after the whole server text succeeded. If this part fails, the server-wide changes made
    // above remain in force.
    if (error == nullptr)
        error = sq_trans_server_set_apply_vserver(rope_get_string(vserver_text), vserver, log, true);
    rope_destroy(server_text);
    rope_destroy(vserver_text);
    // The texts are already freed here, so both ways out are covered. An abort returns without
    // finishing the transaction.
    if (reply(transaction, log, error))
        return SQ_SERVER_RESULT_ABORT;
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_server_get_server(transact_t *transaction, server_t *, sq_server_state_t *, log_t *log) {
    tr_wait_end(transaction);
    // The flag ("No" on channel 3 clears it) selects the form of the text; the
    // configuration has no text of its server part to give.
    tr_write_string_end(transaction, 2, "");
    (void)reply(transaction, log, nullptr);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_server_reopen_logs_server(transact_t *transaction, server_t *server, log_t *log) {
    tr_wait_end(transaction);
    errstack_t *refused = sq_server_check_local(transaction, "Reopen Logs");
    // A refusal ends the connection, whereas a failure to reopen the file is sent to the client as
    // an error and the result is still SQ_SERVER_RESULT_OK.
    if (refused != nullptr) {
        (void)reply(transaction, log, refused);
        return SQ_SERVER_RESULT_ABORT;
    }
    (void)reply(transaction, log, log_reopen_file(server->log));
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
