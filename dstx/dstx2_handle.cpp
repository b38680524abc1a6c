// Handles on remote store servers: creation (three variants), the handle table,
// connect, open, close, disconnect, destroy and the state queries.
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "dstx2_handle.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_credential.h"
#include "engine/sq_error.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_client.h"
#include "engine/sq_qnp.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"

// Runs the life of a handle to a remote store: it is created disconnected, then connected, opened,
// closed, disconnected and destroyed, and its `state` decides which step is accepted next. The
// create exports check their arguments, obtain a credential each in its own way and meet in
// create_remote_internal, which builds the handle and lists it in the shared table. Exports that
// take an existing handle pass it through dstx2_api_check_handle before they read it. Later state
// changes are made under the handle's mutex, while the table has the API mutex. A network error
// during open or close leaves the handle in a lost state, from which dstx2_disconnect leads back
// to the start.
static constexpr const char *AS_MODULE = "dstx2_handle";

namespace {

// Doubles as a marker: dstx2_handle_get_remote_identifier compares the stored text with this one
// to tell that no identifier was reported, so both uses must keep sharing the constant.
constexpr const char *kUnknownIdentifier = "Unknown";
// Accepted by dstx2_connect without effect.
constexpr uint64_t kConnectFlags = 0x10000;
// The longest node string: a virtual server ID as long as the server takes, the
// three file names of a certificate credential and a host name fit well within it.
constexpr size_t kNodeMax = 32768;

// Cuts longer text to fit and always terminates it: the field has 21 bytes, so of a 25-character
// identifier the first 20 characters are kept.
void set_identifier(dstx_handle *handle, const char *text) {
    std::snprintf(handle->remote_identifier, sizeof handle->remote_identifier, "%s", text);
}

// The build shared by the three remote variants. Takes over `credential` when
// `owns_credential`.
uint32_t create_remote_internal(const char *server_name, uint16_t port, const char *server_id,
                                sq_credential_t *credential, uint64_t flags, bool owns_credential,
                                dstx_handle **p_handle) {
    // None of the steps below returns an error, so callers do all their refusing beforehand; once
    // this runs, the handle is built or the process hits TL_FAIL.
    dstx2_api_state_t &state = dstx2_api_state();
    // The memory comes raw from mem_alloc. Assigning an empty dstx_handle clears the fields that
    // are not set below, among them `session_exists`, which close and disconnect test.
    auto *handle = static_cast<dstx_handle *>(mem_alloc(sizeof(dstx_handle)));
    *handle = dstx_handle{};
    handle->magic1 = DSTX2_HANDLE_MAGIC1;
    handle->mutex = tl_mutex_create("DSTX Handle Remote", false, 0);
    handle->info = dstx2_remote_info_create(server_name, port, server_id, credential);
    // With 0 here the credential stays the caller's and dstx2_handle_destroy leaves it alone, so
    // it has to outlive the handle.
    handle->owns_credential = owns_credential ? 1 : 0;
    handle->log = log_create(nullptr, nullptr, nullptr);
    handle->engine = sq_handle_create(SQ_HANDLE_REMOTE, nullptr, state.program_name, nullptr);
    handle->state = DSTX_HANDLE_DISCONNECTED;
    // A handle that has never been connected already holds valid text, so the identifier query can
    // hand out the buffer in any state.
    set_identifier(handle, kUnknownIdentifier);
    handle->creation_flags = flags;
    // Both magic words, at the two ends of the struct, must be in place before the handle is
    // listed, because dstx2_api_check_handle reads them as soon as it finds the entry.
    handle->magic2 = DSTX2_HANDLE_MAGIC2;
    *p_handle = handle;
    // The counter is changed atomically and outside the API mutex; dstx2_handle_destroy takes the
    // one back as its last step.
    state.handle_count.fetch_add(1);
    tl_mutex_hold hold(dstx2_api_mutex());
    const void *info = handle->info;
    // The key is the handle's address itself, not its contents, and the connect info is the value.
    // An address that is already listed means that the table and the live handles have drifted
    // apart, which ends in TL_FAIL rather than in an error for the caller.
    if (hash_table_add(state.handles, &handle, &info) == false) TL_FAIL("Duplicate DSTX handle detected.");
    return 0;
}

// Translates the caller's code to the engine's method number. 0 marks an unknown code, so
// `*method` is usable only when this returns 0.
uint32_t check_method_code(const char *name, int32_t code, uint32_t *method, char **message) {
    *method = dstx2_security_method_from_code(code);
    if (*method != 0) return 0;
    return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                "%s() failed: The 'security_method' argument does not contain a valid security method.", name);
}

uint32_t create_from_node(const char *name, const char *text, dstx2_node_t *node, uint64_t flags,
                          dstx_handle **p_handle, char **message) {
    // The parser writes its explanation into this rope. The rope must live until the message has
    // been formatted from it, and it is destroyed before the first return so that no path leaks
    // it.
    rope_t *report = rope_create(nullptr);
    uint32_t parsed = dstx2_node_parse(text, node, report);
    if (parsed == DSTX2_NODE_BAD_COMMAND_LINE)
        dstx2_api_report_error(message, "%s() failed: %1s", name, rope_get_string(report));
    rope_destroy(report);
    // A bad node gets a fixed text here, unlike a bad command line, whose text came from the
    // report above.
    if (parsed == DSTX2_NODE_BAD_NODE)
        return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT, "%s() failed: Unable to process node argument.", name);
    // Catches the bad command line that was reported above, and any further failure code, for
    // which this function adds no text of its own.
    if (parsed != DSTX2_NODE_PARSED) return DSTX2_STATUS_INVALID_ARGUMENT;
    sq_credential_t *credential = nullptr;
    // The error text is passed in, so an invalid method in a node string reads much like the one
    // from check_method_code. On failure no handle exists yet and only the error has to be
    // converted.
    if (errstack_t *error = dstx2_node_make_credential(
            node, "The 'security_method' argument does not contain a valid security method.", &credential))
        return dstx2_api_status_from(error, name, message);
    // The domain and ID texts belong to the node, which the caller destroys right after this
    // returns. The credential was made for this handle alone, hence the ownership flag.
    return create_remote_internal(rope_get_string(node->domain), node->port, rope_get_string(node->id), credential,
                                  flags, true, p_handle);
}

}  // namespace

// Decides by looking the address up before anything is read through it. A pointer to a destroyed
// handle is therefore refused without touching its freed memory.
uint32_t dstx2_api_check_handle(const char *name, const dstx_handle *handle, char **text) {
    if (handle == nullptr) return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%1s() failed: Invalid NULL handle.", name);
    bool listed = false;
    {
        // The API mutex is held for the lookup only and is free again before a refusal is written.
        // It guards the table, not the handle, so callers still need the handle's own mutex for
        // their work.
        tl_mutex_hold hold(dstx2_api_mutex());
        dstx2_api_state_t &state = dstx2_api_state();
        // A missing table counts as "not listed", so a call made while there is no table gets the
        // ordinary invalid handle answer.
        listed = state.handles != nullptr && hash_table_find(state.handles, &handle) != nullptr;
    }
    if (!listed) return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%1s() failed: Invalid handle.", name);
    // Must stay after the table lookup, since this is the first read of the handle's memory. A
    // mismatch here means that a listed handle was overwritten.
    if (handle->magic1 != DSTX2_HANDLE_MAGIC1 || handle->magic2 != DSTX2_HANDLE_MAGIC2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%1s() failed: Corrupted DSTX handle.", name);
    return 0;
}

uint32_t dstx2_api_get_tag_length(const char *name, dstx_handle *handle, int32_t *tag_length, char **text) {
    // Held across both the state test and the engine call, so the handle cannot be disconnected
    // between them. Callers must not already hold this mutex.
    tl_mutex_hold hold(handle->mutex);
    if (handle->state != DSTX_HANDLE_CONNECTED && handle->state != DSTX_HANDLE_OPENED)
        return dstx2_api_refuse(text, DSTX2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not connected.", name);
    *tag_length = static_cast<int32_t>(sq_handle_get_tag_length(handle->engine));
    return 0;
}

extern "C" uint32_t dstx2_handle_create_remote(const char *servername, int32_t port, uint32_t, int32_t security_method,
                                               const char *serverid, const char *password, uint64_t flags,
                                               dstx_handle **p_dstx_handle, char **message) {
    static constexpr const char *kName = "dstx2_handle_create_remote";
    // The 0 after `flags` is the mask of accepted flags; the create exports accept none.
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, servername, "servername", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, serverid, "serverid", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_handle, "p_dstx_handle", message)) return status;
        // Method and combination are settled before the credential is created, so the refusals
        // have nothing to release.
        uint32_t method = 0;
        if (uint32_t status = check_method_code(kName, security_method, &method, message)) return status;
        // This method cannot be set up from a password here; a handle that uses it needs one of
        // the other create exports, where the credential comes from the caller or from the node
        // string.
        if (method == SQ_SECURITY_TLS_SHA256_AES256)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT, "%s() failed: Unsupported security method.", kName);
        sq_credential_t *credential = sq_credential_create_password(method, password);
        return create_remote_internal(servername, static_cast<uint16_t>(port), serverid, credential, flags, true,
                                      p_dstx_handle);
    });
}

extern "C" uint32_t dstx2_handle_create_remote_with_credential(const char *servername, int32_t port, uint32_t,
                                                               const char *serverid, const dstx_credential *credential,
                                                               uint64_t flags, dstx_handle **p_dstx_handle,
                                                               char **message) {
    static constexpr const char *kName = "dstx2_handle_create_remote_with_credential";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, servername, "servername", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, serverid, "serverid", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_handle, "p_dstx_handle", message)) return status;
        if (uint32_t status = dstx2_api_check_credential(kName, credential, "credential", message)) return status;
        // Passes the engine credential inside the caller's object with ownership off. One
        // dstx_credential can so serve several handles, and the caller destroys it after the last
        // of them.
        return create_remote_internal(servername, static_cast<uint16_t>(port), serverid, credential->credential, flags,
                                      false, p_dstx_handle);
    });
}

extern "C" uint32_t dstx2_handle_create_remote_string(const char *node, uint32_t, uint64_t flags,
                                                      dstx_handle **p_dstx_handle, char **message) {
    static constexpr const char *kName = "dstx2_handle_create_remote_string";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_handle, "p_dstx_handle", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, node, "node", message)) return status;
        // The limit is inclusive and is tested before any parsing: 32768 characters pass, 32769
        // are refused with both numbers in the message.
        if (const size_t length = std::strlen(node); length > kNodeMax) {
            dstx2_api_report_error(message,
                                   "%s() failed: The node string is %zu characters long; at most %zu are accepted.",
                                   kName, length, kNodeMax);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        // Creating and destroying the node around create_from_node lets that function return from
        // any point without cleaning up the node.
        dstx2_node_t *parts = dstx2_node_create();
        uint32_t status = create_from_node(kName, node, parts, flags, p_dstx_handle, message);
        dstx2_node_destroy(parts);
        return status;
    });
}

extern "C" uint32_t dstx2_handle_create_local(const void *, const void *, const void *, char **message) {
    static constexpr const char *kName = "dstx2_handle_create_local";
    // Refuses without looking at its arguments, so callers that probe for local support get the
    // same answer whatever they pass.
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        dstx2_api_report_error(message, "%s() failed: %s", kName, "Strathom feature is not supported.");
        return DSTX2_STATUS_FEATURE_UNSUPPORTED;
    });
}

extern "C" uint32_t dstx2_handle_destroy(dstx_handle *handle, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_handle_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        // Only a disconnected handle may go. After a lost connection or a failed close the caller
        // still has to call dstx2_disconnect first, as it is the call that resets the state.
        if (handle->state != DSTX_HANDLE_DISCONNECTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_STILL_CONNECTED, "%s() failed: The handle is still connected.",
                        kName);
        dstx2_api_state_t &state = dstx2_api_state();
        {
            // Unlisting comes first: from here on dstx2_api_check_handle refuses the address, so
            // no new call gets in while the parts are taken down. The API mutex is released before
            // the handle's mutex is taken.
            tl_mutex_hold hold(dstx2_api_mutex());
            if (!hash_table_remove(state.handles, &handle)) TL_FAIL("Removed invalid DSTX handle!");
        }
        // The mutex outlives the handle's memory, so its pointer is copied out while the handle
        // can still be read.
        tl_mutex_t *mutex = handle->mutex;
        // Waits for a call that still holds the handle's mutex before the engine and the log are
        // destroyed.
        tl_mutex_lock(mutex);
        sq_handle_destroy(handle->engine);
        log_destroy(handle->log);
        sq_credential_t *credential = handle->info->credential;
        // An owned credential is detached from the info, so that destroying the info does not see
        // it, and is then destroyed separately. `owns_credential` is read again afterwards, so the
        // handle must not be freed earlier.
        if (handle->owns_credential) handle->info->credential = nullptr;
        sq_connect_info_destroy(handle->info);
        if (handle->owns_credential) sq_credential_destroy(credential);
        // Overwrites the live marks before the memory is given back, so that leftover bytes no
        // longer look like a handle.
        handle->magic1 = DSTX2_HANDLE_DEAD1;
        handle->magic2 = DSTX2_HANDLE_DEAD2;
        mem_free(handle);
        // Uses the saved pointer, because `handle` is gone by now; the mutex is unlocked before it
        // is destroyed.
        tl_mutex_unlock(mutex);
        tl_mutex_destroy(mutex);
        state.handle_count.fetch_sub(1);
        return 0;
    });
}

extern "C" uint32_t dstx2_connect(dstx_handle *handle, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_connect";
    return dstx2_api_call(kName, message, true, flags, kConnectFlags, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        // Lost and failed handles are refused here as well, not just connected ones: they need
        // dstx2_disconnect before a new attempt.
        if (handle->state != DSTX_HANDLE_DISCONNECTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_STILL_CONNECTED, "%s() failed: The handle is already connected.",
                        kName);
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(handle->mutex);
            handle->info->differencing = SQ_QNP_4;  // an earlier connection may have lowered it
            error = dstx2_remote_connect(handle->engine, handle->info);
            // On failure the state stays disconnected, so the caller may simply call dstx2_connect
            // again or destroy the handle.
            if (error == nullptr) {
                handle->state = DSTX_HANDLE_CONNECTED;
                const char *identifier = sq_handle_get_remote_identifier(handle->engine);
                // A server that reports nothing leaves "Unknown" in place, which dstx2_disconnect
                // restored after any earlier connection. The identifier query later turns that
                // into "unsupported".
                if (identifier[0] != '\0') set_identifier(handle, identifier);
            }
        }
        // The error is converted after the block above has ended, so the handle's mutex is not
        // held while the message is built.
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_open(dstx_handle *handle, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_open";
    return dstx2_api_call(kName, message, true, flags, DSTX2_FLAG_FOREGROUND | DSTX2_FLAG_BACKGROUND, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(handle->mutex);
            // Opened is tested on its own to give a repeated open its own status; the next test
            // would call the same handle "not connected".
            if (handle->state == DSTX_HANDLE_OPENED)
                return dstx2_api_refuse(message, DSTX2_STATUS_DSTX_OPEN_ERROR, "%s() failed: The handle is already opened.", kName);
            if (handle->state != DSTX_HANDLE_CONNECTED)
                return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not connected.",
                            kName);
            // Background recovery is the default. With both flags set, the foreground one wins.
            uint32_t mode = (flags & DSTX2_FLAG_FOREGROUND) != 0 ? SQ_OPEN_RECOVER_FOREGROUND : SQ_OPEN_RECOVER_BACKGROUND;
            error = sq_handle_open(handle->engine, mode, 0, handle->log);
            // Other errors than network ones leave the state at connected, so the open can be
            // tried again on the same connection.
            if (error == nullptr) handle->state = DSTX_HANDLE_OPENED;
            else if (sq_error_is_network(es_get_code(error))) handle->state = DSTX_HANDLE_CONNECTION_LOST;
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_close(dstx_handle *handle, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_close";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(handle->mutex);
            // Covers every state but opened, including a handle that was never connected. The text
            // is copied as it stands, without the function name that other refusals carry.
            if (handle->state != DSTX_HANDLE_OPENED) {
                dstx2_api_copy_error_string(message, "Handle is closed.");
                return DSTX2_STATUS_HANDLE_CLOSED;
            }
            // A handle with a session is not closed: the engine is not called and the state stays
            // opened, so close can be repeated once the session is gone.
            if (handle->session_exists) {
                error = es_create(SQ_ERROR_SESSION, "There is an open session.");
            } else {
                // Has to be constructed before the close and lasts to the end of this branch, so
                // it spans the whole exchange.
                sq_client_ending_exchange bounded(sq_handle_get_client(handle->engine));
                error = sq_handle_close(handle->engine, true, true, handle->log);
                // Success goes back to connected, ready for another open. Either failure state is
                // refused by open and close alike, which leaves dstx2_disconnect as the way on.
                if (error == nullptr) handle->state = DSTX_HANDLE_CONNECTED;
                else if (sq_error_is_network(es_get_code(error))) handle->state = DSTX_HANDLE_CONNECTION_LOST;
                else handle->state = DSTX_HANDLE_FAILED;
            }
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_disconnect(dstx_handle *handle, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_disconnect";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        // An open remote handle may be disconnected directly, without dstx2_close; only other
        // handle types must be closed first.
        if (handle->state == DSTX_HANDLE_OPENED && sq_handle_get_type(handle->engine) != SQ_HANDLE_REMOTE)
            return dstx2_api_refuse(message, DSTX2_STATUS_DSTX_OPEN_ERROR, "%s() failed: The handle is still opened.", kName);
        if (handle->state == DSTX_HANDLE_DISCONNECTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not connected.", kName);
        // The session works through this handle's connection, so it has to be finished before the
        // connection is given up.
        if (handle->session_exists)
            return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: There is an unfinished session.", kName);
        // Stays null when the client is no longer connected, so disconnecting after a lost
        // connection reports no error.
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(handle->mutex);
            // A lost connection may already be gone; there is nobody left to say "End" to.
            if (sq_client_t *client = sq_handle_get_client(handle->engine); sq_client_is_connected(client)) {
                sq_client_ending_exchange bounded(client);
                error = sq_handle_disconnect(handle->engine);
            }
            // Identifier and state are reset even if the exchange failed, so the handle can be
            // connected again or destroyed although this call may return an error.
            set_identifier(handle, kUnknownIdentifier);
            handle->state = DSTX_HANDLE_DISCONNECTED;  // whatever "End" answered
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_handle_get_state(const dstx_handle *handle, int32_t *p_handle_state, uint64_t flags,
                                           char **message) {
    static constexpr const char *kName = "dstx2_handle_get_state";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_handle_state, "p_handle_state", message))
            return status;
        // The output is written only after this check, so a refused call leaves `*p_handle_state`
        // as it was.
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        *p_handle_state = handle->state;
        return 0;
    });
}

extern "C" uint32_t dstx2_handle_is_valid(dstx_handle *handle, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_handle_is_valid";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(handle->mutex);
            // Only a connected handle is pinged. In any other state, opened and disconnected
            // included, the answer rests on the table and the magic words alone.
            if (sq_handle_get_type(handle->engine) == SQ_HANDLE_REMOTE && handle->state == DSTX_HANDLE_CONNECTED)
                error = sq_handle_ping(handle->engine);
        }
        if (error == nullptr) {
            // Clears the message on success, so a caller that reuses its variable does not see an
            // older text.
            if (message != nullptr) *message = nullptr;
            return 0;
        }
        // The status derived from the error is dropped on purpose: every failed ping is answered
        // as an invalid handle, and the cause is found in the message only.
        uint32_t ignored = 0;
        dstx2_api_error_from_stack(error, kName, &ignored, message);
        return DSTX2_STATUS_INVALID_HANDLE;
    });
}

extern "C" uint32_t dstx2_handle_get_remote_identifier(dstx_handle *handle, uint64_t flags, const char **p_identifier,
                                                       char **message) {
    static constexpr const char *kName = "dstx2_handle_get_remote_identifier";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_identifier, "p_identifier", message)) return status;
        // The caller receives a pointer into the handle, not a copy. The text changes with the
        // next connect or disconnect, and the pointer dies with the handle.
        tl_mutex_hold hold(handle->mutex);
        *p_identifier = handle->remote_identifier;
        // The pointer has been stored by now, so even a refused caller can read the text, which is
        // "Unknown" after a disconnect.
        if (handle->state != DSTX_HANDLE_CONNECTED && handle->state != DSTX_HANDLE_OPENED)
            return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: This handle must be connected.",
                        kName);
        // The unsupported status comes without a message here, as the call itself did what was
        // asked.
        return std::strcmp(handle->remote_identifier, kUnknownIdentifier) == 0 ? DSTX2_STATUS_FEATURE_UNSUPPORTED : 0;
    });
}

extern "C" uint32_t dstx2_handle_get_reported_address(dstx_handle *handle, uint64_t flags,
                                                      const char **p_reported_address, char **message) {
    static constexpr const char *kName = "dstx2_handle_get_reported_address";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_reported_address, "p_reported_address", message))
            return status;
        if (sq_handle_get_type(handle->engine) != SQ_HANDLE_REMOTE)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: The handle is not remote.", kName);
        if (handle->state != DSTX_HANDLE_CONNECTED && handle->state != DSTX_HANDLE_OPENED)
            return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not connected.", kName);
        tl_mutex_hold hold(handle->mutex);
        *p_reported_address = sq_handle_get_reported_address(handle->engine);
        // An empty address means that the server reported none. The output then already points to
        // that empty text, so callers should go by the status.
        if (**p_reported_address == '\0')
            return dstx2_api_refuse(message, DSTX2_STATUS_FEATURE_UNSUPPORTED, "%s() failed: The server did not report our IP.",
                        kName);
        return 0;
    });
}

extern "C" uint32_t dstx2_handle_set_socket_option(dstx_handle *handle, int32_t option, int32_t value,
                                                   uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_handle_set_socket_option";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        if (sq_handle_get_type(handle->engine) != SQ_HANDLE_REMOTE)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: The handle is not remote.", kName);
        // Must come before the cast below: -1 would turn into 18446744073709551615, a practically
        // endless timeout.
        if (value < 0)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    ("%s() failed: The value " + std::to_string(value) + " is negative.").c_str(), kName);
        // The options go to the engine under the mutex, so they do not change in the middle of a
        // connect or another call that holds it.
        tl_mutex_hold hold(handle->mutex);
        const auto ms = static_cast<uint64_t>(value);
        switch (option) {
        // The three timeouts are passed on whether or not the handle is connected, unlike the TCP
        // options further down.
        case DSTX2_SOCKET_OPTION_CONNECT_TIMEOUT:
            sq_handle_set_connect_limit(handle->engine, ms);
            return 0;
        case DSTX2_SOCKET_OPTION_READ_IDLE_TIMEOUT:
            sq_handle_set_read_timeout(handle->engine, ms);
            return 0;
        case DSTX2_SOCKET_OPTION_WRITE_STALL_TIMEOUT:
            sq_handle_set_write_timeout(handle->engine, ms);
            return 0;
        case DSTX2_SOCKET_OPTION_TCP_NODELAY:
        case DSTX2_SOCKET_OPTION_TCP_KEEPALIVE:
        case DSTX2_SOCKET_OPTION_TCP_SEND_BUFFER:
        case DSTX2_SOCKET_OPTION_TCP_RECEIVE_BUFFER:
            // Asks the client rather than `state`, so what counts is whether there is a connection
            // now.
            if (sq_client_is_connected(sq_handle_get_client(handle->engine)))
                return dstx2_api_refuse(message, DSTX2_STATUS_HANDLE_STILL_CONNECTED,
                                        "%s() failed: TCP options cannot change on a connected handle.", kName);
            (void)sq_handle_set_socket_option(handle->engine, option, value);
            return 0;
        default:
            // The number is put into the format text itself and only the name is left for "%s".
            // Option 99 gives "%s() failed: Unknown option 99." before the name is filled in; the
            // temporary string lives until the call returns.
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    ("%s() failed: Unknown option " + std::to_string(option) + ".").c_str(), kName);
        }
    });
}

extern "C" uint32_t dstx2_get_tag_length(dstx_handle *handle, int32_t *tag_length, char **message) {
    static constexpr const char *kName = "dstx2_get_tag_length";
    // This export has no flags argument, hence `false` and the two zeros.
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, handle, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, tag_length, "tag_length", message)) return status;
        // The mutex is left to the helper, which takes it itself, so it must not be held here.
        return dstx2_api_get_tag_length(kName, handle, tag_length, message);
    });
}
